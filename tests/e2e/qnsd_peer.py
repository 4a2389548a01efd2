#!/usr/bin/env python3
"""A qnsd file server for the tests, written from the protocol's byte layouts
(frame: "QN", version, command, then a payload table of named, typed,
big-endian attributes aligned to 4 bytes). It serves the files under --root,
binds 127.0.0.1:0 (or --host ::1), prints its port on the first line of standard output and
logs one JSON line per request (command, fields, data length) to --log.

It misbehaves on demand: --fault KIND@OP:N acts on the N-th request of kind
OP (read, write, open, info; counted over all connections; N "*": every one). KIND is one of
late:S (reply after S seconds), truncate (half a frame, then close),
badmagic, badattr:V (V = dataoff, name, child, toplen), bigdata (read data
longer than asked), biglen (reply "len" above what was asked), drop (close
without a reply), silent (never reply), dup (the reply twice), huge (info
gives a size of 2^63), stale:FORM:S (read: first a stale reply, then S
seconds later, in a segment of its own, the real one; FORM prev is the
previous reply sent on the connection, nolen a read reply without "len",
long one that carries 4096 bytes more than asked), errtext (an error reply,
errno 5, whose text is --error-text: Python escapes such as \\r, \\n and
\\x1b give the raw bytes).

Run with /usr/bin/python3 (Debian's python3-lz4)."""
import argparse
import base64
import hashlib
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

import lz4.block

T_ARRAY, T_TABLE, T_BINARY, T_STRING, T_U64, T_U32, T_U16, T_U8 = 1, 2, 3, 4, 5, 6, 7, 8
NAMED = 0x80000000

OP_OF_CMD = {12: "read", 29: "read", 13: "write", 30: "write", 10: "open", 19: "info"}


def ver_tuple(text):
    return tuple(int(p) for p in text.split(".") if p.isdigit())


# ---- payload ----

def attr(type_id, name, data):
    """One named attribute, padded to 4 bytes."""
    n = name.encode()
    doff = 4 + ((len(n) + 6) & ~3)
    length = doff + len(data)
    out = struct.pack(">IH", NAMED | (type_id << 24) | length, len(n)) + n + b"\0"
    out += b"\0" * (doff - len(out)) + data
    return out + b"\0" * (-len(out) % 4)


def a_u32(name, v):
    return attr(T_U32, name, struct.pack(">I", v & 0xFFFFFFFF))


def a_u64(name, v):
    return attr(T_U64, name, struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF))


def a_str(name, text):
    return attr(T_STRING, name, text.encode() + b"\0")


def a_bin(name, data):
    return attr(T_BINARY, name, data)


def table(children):
    body = b"".join(children)
    return struct.pack(">I", (T_TABLE << 24) | (4 + len(body))) + body


def parse_table(payload):
    """Children of a request's top table: {name: value}."""
    fields = {}
    pos = 4
    end = len(payload)
    while pos + 4 <= end:
        word, = struct.unpack_from(">I", payload, pos)
        length = word & 0xFFFFFF
        if length < 4 or pos + length > end:
            break
        type_id = (word >> 24) & 0x7F
        if word & NAMED:
            nlen, = struct.unpack_from(">H", payload, pos + 4)
            name = payload[pos + 6:pos + 6 + nlen].decode(errors="replace")
            doff = 4 + ((nlen + 6) & ~3)
        else:
            name, doff = "", 4
        data = payload[pos + doff:pos + length]
        if type_id == T_U32:
            value = struct.unpack(">I", data)[0]
        elif type_id == T_U64:
            value = struct.unpack(">Q", data)[0]
        elif type_id == T_STRING:
            value = data[:-1].decode(errors="replace")
        else:
            value = bytes(data)
        fields.setdefault(name, value)
        pos += (length + 3) & ~3
    return fields


# ---- codecs ----

def pack(codec, data):
    if codec == "lz4":
        return lz4.block.compress(data, store_size=False)
    return data


def unpack(codec, data, size):
    if codec == "lz4":
        return lz4.block.decompress(data, uncompressed_size=size) if data else b""
    return data


# ---- server ----

class Faults:
    def __init__(self, items):
        self.lock = threading.Lock()
        self.counts = {}
        self.table = {}
        for item in items:
            kind, _, where = item.partition("@")
            op, _, n = where.partition(":")
            self.table[(op, n if n == "*" else int(n))] = kind

    def take(self, cmd):
        op = OP_OF_CMD.get(cmd)
        if op is None:
            return None
        with self.lock:
            self.counts[op] = self.counts.get(op, 0) + 1
            return self.table.get((op, self.counts[op]), self.table.get((op, "*")))


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.f = open(path, "a", buffering=1) if path else None

    def write(self, rec):
        if self.f is None:
            return
        with self.lock:
            self.f.write(json.dumps(rec) + "\n")


class Session(socketserver.BaseRequestHandler):
    def setup(self):
        cfg = self.server.cfg
        if cfg.tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cfg.tls_cert, cfg.tls_key)
            self.request = ctx.wrap_socket(self.request, server_side=True)
        self.codec = "none"
        self.files = {}
        self.next_fd = 3
        self.user = None
        self.cert = ""
        self.logged_in = not cfg.user
        self.conn_id = id(self)
        self.last_frame = b""

    # -- frames --
    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.request.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def send(self, data):
        self.request.sendall(data)

    def reply(self, cmd, rows, errno=0, errstr="", fault=None, extra_row=None):
        cfg = self.server.cfg
        head_rows = [a_u32("errno", errno), a_str("errno_str", errstr)]
        if fault and fault.startswith("badattr:") and extra_row is not None:
            kind = fault.split(":", 1)[1]
            name, type_id, good = extra_row
            nb = name.encode()
            if kind == "dataoff":
                doff = 4 + ((len(nb) + 6) & ~3)
                bad = struct.pack(">IH", NAMED | (type_id << 24) | (doff - 1), len(nb)) + nb + b"\0"
                bad += b"\0" * (-len(bad) % 4)
                rows = [bad] + rows
            elif kind == "name":
                bad = struct.pack(">IH", NAMED | (type_id << 24) | 8, len(nb)) + nb + b"\0"
                bad += b"\0" * (-len(bad) % 4)
                rows = [bad] + rows
            elif kind == "child":
                rows = [r for r in rows if r is not good]
                rows.append(struct.pack(">I", NAMED | (type_id << 24) | 0x1000) + good[4:])
            elif kind == "toplen":
                self.send(b"QN" + bytes([cfg.frame_version, cmd]) + struct.pack(">I", (T_TABLE << 24) | 2))
                return
        frame = self.frame(cmd, head_rows + rows)
        if fault == "badmagic":
            frame = b"QX" + frame[2:]
        if fault == "truncate":
            self.send(frame[:8 + (len(frame) - 8) // 2])
            raise ConnectionAbortedError("truncate")
        if fault == "dup":
            frame += frame
        self.send(frame)
        self.last_frame = frame

    def frame(self, cmd, rows):
        return b"QN" + bytes([self.server.cfg.frame_version, cmd]) + table(rows)

    def error(self, cmd, errno, text, fault=None):
        self.reply(cmd, [], errno, text, fault)

    # -- requests --
    def handle(self):
        cfg = self.server.cfg
        try:
            while True:
                head = self.recv_exact(8)
                if head is None:
                    return
                if head[:2] != b"QN":
                    return
                cmd = head[3]
                length = struct.unpack(">I", head[4:])[0] & 0xFFFFFF
                rest = self.recv_exact(((length + 3) & ~3) - 4) if length > 4 else b""
                if rest is None:
                    return
                fields = parse_table(head[4:] + rest)
                data = fields.get("data")
                logged = {k: (v if not isinstance(v, bytes) else len(v)) for k, v in fields.items()
                          if k not in ("passwd", "lkey")}
                if cmd in (8, 20) and isinstance(data, bytes):
                    logged["data"] = data.split(b"\0", 1)[0].decode(errors="replace")
                self.server.log.write({"conn": self.conn_id, "cmd": cmd, "fields": logged,
                                       "data_len": len(data) if isinstance(data, bytes) else 0})
                fault = self.server.faults.take(cmd)
                if fault == "drop":
                    return
                if fault == "silent":
                    while self.request.recv(65536):
                        pass
                    return
                if fault and fault.startswith("late:"):
                    time.sleep(float(fault.split(":", 1)[1]))
                    fault = None
                if fault == "errtext":
                    self.error(cmd, 5, cfg.error_text)
                    continue
                if cmd == 2:
                    return
                self.dispatch(cmd, fields, fault)
        except (ConnectionError, OSError, ssl.SSLError):
            return
        finally:
            for f in self.files.values():
                os.close(f["fd"])

    def dispatch(self, cmd, f, fault):
        cfg = self.server.cfg
        if cmd == 1:
            return self.login1(f)
        if cmd == 90:
            self.user = f.get("user", "")
            self.cert = os.urandom(16).hex()
            return self.reply(cmd, [a_u32("ver", 1), a_str("cert", self.cert)])
        if cmd == 91:
            want = hashlib.sha1(("PLOVA" + (self.user or "") + cfg.password + self.cert).encode()).hexdigest()
            if self.user == cfg.user and f.get("lkey") == want:
                self.logged_in = True
                return self.reply(cmd, [])
            return self.error(cmd, 13, "Wrong user or password")
        if not self.logged_in:
            return self.error(cmd, 1, "authentication required")
        if cmd == 4:
            info = "ver=[%s]\nplat=[%s]\narch=[x86_64]\nbit=[64]\norder=[little]\nis_root=[0]\n" % (
                cfg.ver, cfg.plat)
            return self.reply(cmd, [a_str("info", info)])
        if cmd == 20:
            return self.fctl(cmd, f)
        if cmd == 10:
            return self.open(cmd, f, fault)
        fd = f.get("fd", 0)
        ent = self.files.get(fd)
        if cmd in (11, 12, 13, 14, 15, 16, 19, 29, 30) and ent is None:
            return self.error(cmd, 9, "Bad file descriptor")
        if cmd in (29, 30) and ver_tuple(cfg.ver) < (1, 6, 4):
            return self.error(cmd, 95, "unsupported")
        if cmd == 11:
            os.close(ent["fd"])
            del self.files[fd]
            return self.reply(cmd, [])
        if cmd in (12, 29):
            return self.read(cmd, f, ent, fault)
        if cmd in (13, 30):
            return self.write(cmd, f, ent, fault)
        if cmd == 14:
            os.fsync(ent["fd"])
            return self.reply(cmd, [])
        if cmd == 15:
            whence = f.get("mode", 0)
            off = f.get("offset", 0)
            if off >= 1 << 63:
                off -= 1 << 64
            try:
                ent["pos"] = os.lseek(ent["fd"], off, whence if whence < 1 << 63 else 0)
            except OSError as e:
                return self.error(cmd, e.errno, e.strerror)
            return self.reply(cmd, [a_u64("offset", ent["pos"])])
        if cmd == 16:
            os.ftruncate(ent["fd"], f.get("len", 0))
            return self.reply(cmd, [])
        if cmd == 19:
            size = 1 << 63 if fault == "huge" else os.fstat(ent["fd"]).st_size
            good = a_u32("type", 2)
            return self.reply(cmd, [good, a_u64("len", size), a_u64("offset", ent["pos"]),
                                    a_u32("sector_bytes", 512), a_str("info", "qnsd file")],
                              fault=fault, extra_row=("type", T_U32, good))
        return self.error(cmd, 95, "unsupported")

    def login1(self, f):
        cfg = self.server.cfg
        if not cfg.user:
            return self.reply(1, [a_u32("os_type", 2)])
        user, pwd = f.get("user", ""), f.get("passwd", "")
        if user == ":" and pwd == "":
            return self.error(1, 1, "authentication required")
        want = "{SHA}" + base64.b64encode(hashlib.sha1(cfg.password.encode()).digest()).decode()
        if user == cfg.user and pwd == want:
            self.logged_in = True
            return self.reply(1, [a_u32("os_type", 2)])
        return self.error(1, 13, "Wrong user or password")

    def fctl(self, cmd, f):
        cfg = self.server.cfg
        code = f.get("cmd", 0)
        data = f.get("data", b"")
        if code == 10001:
            name = data.split(b"\0", 1)[0].decode(errors="replace")
            if name not in ("none", "lz4"):
                return self.error(cmd, 22, "unsupported codec " + name)
            self.codec = name
            return self.reply(cmd, [])
        if code == 10002:
            if cfg.ping_delay:
                time.sleep(cfg.ping_delay / 1000.0)
            if cfg.ping_error:
                return self.error(cmd, 95, cfg.ping_error)
            return self.reply(cmd, [])
        if code in (10100, 10105):
            return self.reply(cmd, [])
        return self.error(cmd, 95, "unsupported")

    def open(self, cmd, f, fault):
        cfg = self.server.cfg
        path = f.get("path", "")
        mode = f.get("mode", 0)
        full = os.path.normpath(os.path.join(cfg.root, path.lstrip("/")))
        if not full.startswith(os.path.abspath(cfg.root)):
            return self.error(cmd, 13, "Permission denied", fault)
        flags = os.O_RDWR if mode & 0x4 else (os.O_WRONLY if mode & 0x2 else os.O_RDONLY)
        if mode & 0x8:
            flags |= os.O_CREAT
        try:
            fd = os.open(full, flags, 0o644)
        except OSError as e:
            return self.error(cmd, e.errno, "%s: %s" % (e.strerror, path), fault)
        rfd = self.next_fd
        self.next_fd += 1
        self.files[rfd] = {"fd": fd, "pos": 0}
        good = a_u64("fd", rfd)
        return self.reply(cmd, [good], fault=fault, extra_row=("fd", T_U64, good))

    def read(self, cmd, f, ent, fault):
        n = f.get("len", 0)
        if cmd == 29:
            ent["pos"] = f.get("offset", 0)
        if fault and fault.startswith("stale:"):
            _, form, delay = fault.split(":")
            ok = [a_u32("errno", 0), a_str("errno_str", "")]
            if form == "prev":
                stale = self.last_frame
            elif form == "nolen":
                data = os.pread(ent["fd"], n, ent["pos"])
                stale = self.frame(cmd, ok + [a_u32("flags", 0), a_bin("data", pack(self.codec, data))])
            else:
                data = os.pread(ent["fd"], n + 4096, ent["pos"])
                stale = self.frame(cmd, ok + [a_u32("len", len(data)), a_u32("flags", 0),
                                              a_bin("data", pack(self.codec, data))])
            self.send(stale)
            time.sleep(float(delay))
            fault = None
        data = os.pread(ent["fd"], n, ent["pos"])
        ent["pos"] += len(data)
        plain = len(data)
        if fault == "bigdata":
            data += os.urandom(4096)
        if fault == "biglen":
            plain = n + 1
        packed = pack(self.codec, data)
        good = a_u32("len", plain)
        return self.reply(cmd, [good, a_u32("flags", 0), a_bin("data", packed)], fault=fault,
                          extra_row=("len", T_U32, good))

    def write(self, cmd, f, ent, fault):
        n = f.get("len", 0)
        if cmd == 30:
            ent["pos"] = f.get("offset", 0)
        try:
            data = unpack(self.codec, f.get("data", b""), n)
        except Exception:
            return self.error(cmd, 22, "bad packed data", fault)
        if len(data) != n:
            return self.error(cmd, 22, "packed data does not match len", fault)
        written = os.pwrite(ent["fd"], data, ent["pos"])
        ent["pos"] += written
        if fault == "biglen":
            written = n + 1
        good = a_u32("len", written)
        return self.reply(cmd, [good], fault=fault, extra_row=("len", T_U32, good))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--host", default="127.0.0.1", help="127.0.0.1 or ::1")
    ap.add_argument("--port", type=int, default=0, help="0: one the system picks")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--frame-version", type=int, default=1, choices=(1, 2))
    ap.add_argument("--ver", default="1.8.2")
    ap.add_argument("--plat", default="linux")
    ap.add_argument("--ping-error", default="")
    ap.add_argument("--ping-delay", type=int, default=0, help="ms")
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--error-text", default="I/O error", help="the text of an errtext fault, Python escapes")
    ap.add_argument("--log", default="")
    ap.add_argument("--tls-cert", default="")
    ap.add_argument("--tls-key", default="")
    cfg = ap.parse_args()
    cfg.root = os.path.abspath(cfg.root)
    cfg.error_text = cfg.error_text.encode("latin-1").decode("unicode_escape")
    srv = (Server6 if ":" in cfg.host else Server)((cfg.host, cfg.port), Session)
    srv.cfg = cfg
    srv.faults = Faults(cfg.fault)
    srv.log = Log(cfg.log)
    print(srv.server_address[1], flush=True)
    try:
        srv.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        srv.server_close()


if __name__ == "__main__":
    main()
