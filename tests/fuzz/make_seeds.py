#!/usr/bin/env python3
"""Seed inputs of the image fuzz harnesses, made by the real tools and by the
tests' own fixture writers (qemu-img, ewfacquire, split, the md and qnz
fixture writers of tests/e2e, partitioning tools, and a read-write qnbd for
the VMDK writer's unfinished images), packed as the harnesses read them:
  u8 variant, u64 seed, then per file a u32 length and the bytes
(all little-endian; see tests/fuzz/fuzz_common.h). Small contents keep the
seeds small. Writes tests/fuzz/corpus/NAME/seed-*; names given on the command
line limit it to those harnesses.

Run with /usr/bin/python3; the VMDK writer's and the NBD server's seeds need
QNBD_BINARY_DIR (a build tree holding src/opt/qnbd/qnbd) and python3-libnbd."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import md_fixture  # noqa: E402
import qnz_image  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")


def sparse(data):
    """A file as extents {u32 offset, u32 n, n bytes} of its non-zero runs
    (gaps under 64 bytes kept), and {size, 0} for its length."""
    out = b""
    pos, n = 0, len(data)
    while pos < n:
        while pos < n and data[pos] == 0:
            pos += 1
        if pos >= n:
            break
        end = pos
        zeros = 0
        while end < n and zeros < 64:
            zeros = zeros + 1 if data[end] == 0 else 0
            end += 1
        end -= zeros
        out += struct.pack("<II", pos, end - pos) + data[pos:end]
        pos = end
    return out + struct.pack("<II", n, 0)


def pack(variant, seed, files, holes=False):
    """holes: the files go as sparse extents (variant bit 7)."""
    out = struct.pack("<BQ", variant | (0x80 if holes else 0), seed)
    for f in files:
        f = sparse(f) if holes else f
        out += struct.pack("<I", len(f)) + f
    return out


def put(harness, name, data):
    d = os.path.join(CORPUS, harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def sh(cmd, cwd):
    subprocess.run(cmd, shell=True, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def contents(n, seed=1):
    """Bytes that compress in part: a counter pattern, zeros, text."""
    b = bytearray()
    i = seed
    while len(b) < n // 3:
        i = (i * 1103515245 + 12345) & 0x7FFFFFFF
        b += struct.pack("<I", i)
    b += bytes(n // 3)
    line = 0
    while len(b) < n:
        b += f"line {line} of the text part\n".encode()
        line += 1
    return bytes(b[:n])


def qemu_images(tmp):
    raw = os.path.join(tmp, "src.raw")
    with open(raw, "wb") as f:
        f.write(contents(32 * 1024))
    small = "-o cluster_size=512"
    rows = [
        # harness, seed name, qemu-img options, out name, variant
        ("qcow", "v1", "-O qcow", "img.qcow", 0),
        ("qcow", "v2", f"-O qcow2 -o compat=0.10,cluster_size=512", "img.qcow2", 1),
        ("qcow", "v3", f"-O qcow2 -o compat=1.1,cluster_size=512", "img.qcow2", 1),
        ("qcow", "v3c", f"-c -O qcow2 {small}", "img.qcow2", 1),
        ("vhd", "dyn", "-O vpc -o force_size=on", "img.vhd", 0),
        ("vhd", "fixed", "-O vpc -o subformat=fixed,force_size=on", "img.vhd", 0),
        ("vhd", "vhdx", "-O vhdx -o block_size=1M", "img.vhdx", 1),
        ("vdi", "dyn", "-O vdi", "img.vdi", 0),
        ("vdi", "static", "-O vdi -o static=on", "img.vdi", 1),
        ("vmdk", "sparse", "-O vmdk", "img.vmdk", 0),
        ("vmdk", "stream", "-O vmdk -o subformat=streamOptimized", "img.vmdk", 0),
    ]
    for harness, name, opts, out, variant in rows:
        path = os.path.join(tmp, out)
        if os.path.exists(path):
            os.unlink(path)
        sh(f"qemu-img convert -f raw {opts} src.raw {out}", tmp)
        put(harness, name, pack(variant, 0x0001000200030004, [read(path)], holes=True))
    # Descriptors with extent files, named as the harness names them.
    for name, sub, extents in [("split", "twoGbMaxExtentSparse", ["img-s001.vmdk"]),
                               ("flat", "monolithicFlat", [None, None, "img-flat.vmdk"])]:
        for f in os.listdir(tmp):
            if f.startswith("img"):
                os.unlink(os.path.join(tmp, f))
        sh(f"qemu-img convert -f raw -O vmdk -o subformat={sub} src.raw img.vmdk", tmp)
        files = [read(os.path.join(tmp, "img.vmdk"))]
        for e in extents:
            files.append(read(os.path.join(tmp, e)) if e else b"")
        put("vmdk", name, pack(0, 0x0001000200030004, files, holes=True))


def ewf_images(tmp):
    """One compressed segment of real contents, and sets of several segments
    (1 MiB each at least) of zeros, stored uncompressed and sent with holes."""
    with open(os.path.join(tmp, "small.raw"), "wb") as f:
        f.write(contents(96 * 1024))
    with open(os.path.join(tmp, "zeros.raw"), "wb") as f:
        f.truncate(5 << 19)
    rows = [("e01", "-f encase6 -c deflate:fast", "small", "E", 0), ("smart", "-f smart -c deflate:best", "small", "s", 1),
            ("ex01", "-f encase7-v2 -c deflate:fast", "small", "Ex", 2),
            ("e01_set", "-f encase6 -c none", "zeros", "E", 0), ("s01_set", "-f smart -c none", "zeros", "s", 1),
            ("ex01_set", "-f encase7-v2 -c none", "zeros", "Ex", 2), ("linen", "-f linen6 -c none", "zeros", "E", 0)]
    for name, opts, src, ext, variant in rows:
        for f in os.listdir(tmp):
            if f.startswith("seg"):
                os.unlink(os.path.join(tmp, f))
        sh(f"ewfacquire -u -q -t seg {opts} -S 1MiB -b 64 {src}.raw", tmp)
        segs = sorted(f for f in os.listdir(tmp) if f.startswith("seg."))
        files = [read(os.path.join(tmp, s)) for s in segs[:4]]
        if files:
            put("ewf", name, pack(variant, 0x0001000200030004, files, holes=src == "zeros"))


def split_raw(tmp):
    data = contents(5000)
    pieces = [data[i:i + 1500] for i in range(0, len(data), 1500)]
    put("splitraw", "from000", pack(0, 0x0000001000000200, pieces))
    put("splitraw", "from001", pack(1, 0x0000001000000200, pieces))


def qnz(tmp):
    raw = contents(20000)
    img, _ = qnz_image.encode(raw, block_len=4096, off_blksize=8192, index="trailer")
    put("qnz", "trailer", pack(0, 0x0000000100001000, [img]))
    img, side = qnz_image.encode(raw, block_len=4096, off_blksize=8192, index="side")
    put("qnz", "side", pack(0, 0x0000000100001000, [img, side]))
    img, _ = qnz_image.encode(raw, big=True, pack_type=0, block_len=4096, off_blksize=8192, index="trailer")
    put("qnz", "big_none", pack(1, 0x0000000100001000, [img]))


def qni(tmp):
    a, b, c = contents(8192, 1), contents(8192, 2), contents(8192, 3)
    for name, text in [("jbod", "[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n1=a.raw\n2=b.raw\n"),
                       ("raid0", "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid0\nchunk=4k\n[raid_dlist]\n"
                                 "1=a.raw\n2=b.raw\n3=c.raw\n"),
                       ("raid5", "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid5_ls\nchunk=4k\n[raid_dlist]\n"
                                 "1=a.raw\n2=b.raw\n3=c.raw\n")]:
        put("qni", name, pack(0, 0x0000000100001000, [text.encode(), a, b, c]))
    # A cache file: its header and table (QNI0, sector, block, source size),
    # as the cache writes them; one block cached.
    src = contents(16 * 1024) + bytes(48 * 1024)
    block = 64 * 1024
    head = b"QNI0" + struct.pack("<IIIQ", 1, 512, block, len(src))
    table = struct.pack("<Q", 0)
    put("qni", "cache_empty", pack(1, 0x0000000100001000, [src, head + table], holes=True))
    put("qni", "cache_rw", pack(3, 0x0000000100001000, [src, head + table], holes=True))
    # The source record after the table: a salt and a keyed digest (QNIH),
    # or the log form an earlier writer recorded (QNIS).
    at = len(head + table)
    for tag, magic, payload in (("cache_digest", b"QNIH", bytes(range(36))), ("cache_named", b"QNIS", b"/src.raw")):
        rlen = (at + 24 + len(payload) + 4095) // 4096 * 4096 - at
        rec = bytearray(magic + struct.pack("<IQII", rlen, len(src), len(payload), 0))
        struct.pack_into("<I", rec, 20, zlib.crc32(payload, zlib.crc32(bytes(rec))))
        record = bytes(rec) + payload + bytes(rlen - 24 - len(payload))
        put("qni", tag, pack(3, 0x0000000100001000, [src, head + table + record], holes=True))


def raid(tmp):
    data_devs = {0: lambda n: n, 1: lambda n: 1, 5: lambda n: n - 1, 6: lambda n: n - 2, 10: lambda n: n // 2}
    for meta, level, layout, n in [("1.2", 5, 2, 3), ("1.1", 1, 0, 2), ("1.0", 0, 0, 2), ("1.2", 6, 2, 4),
                                   ("1.2", 10, 0x102, 4), ("0.90", 5, 2, 3)]:
        d = tempfile.mkdtemp(dir=tmp)
        src = contents(data_devs[level](n) * 2 * 4096)
        files = [read(p) for p in md_fixture.write_set(d, meta, level, layout, n, 4096, src, uuid=b"U" * 16)]
        name = f"md{meta.replace('.', '')}_l{level}_{n}"
        put("raid", name, pack(0, 0x0000000100001000, files, holes=True))
        if level in (1, 5, 6):  # degraded: the last member missing, its slot listed
            put("raid", name + "_degraded", pack(1, 0x0000000100001000, files[:-1], holes=True))


def part(tmp):
    size = 8 << 20
    rows = [
        ("dos", "sfdisk", "label: dos\nstart=4, size=4, type=83\nstart=8, size=64, type=5\n"
                          "start=10, size=8, type=83\nstart=20, size=8, type=83\nstart=30, size=8, type=83\n"),
        ("gpt", "sfdisk", "label: gpt\nstart=2048, size=4096\nstart=6144, size=4096\n"),
    ]
    for name, tool, script in rows:
        img = os.path.join(tmp, f"{name}.img")
        with open(img, "wb") as f:
            f.truncate(size)
        subprocess.run([tool, img], input=script.encode(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ["PATH"]))
        data = read(img)
        keep = data[:512 * 1024].rstrip(b"\0")
        keep += bytes(-len(keep) % 512)
        # GPT keeps its backup at the end: the disk reads as zeros past the input.
        extra = (size - len(keep)) // 512
        put("part", name, struct.pack("<BI", 0, extra) + keep)
    for tool_name, cmd in [("apple", "mklabel mac mkpart p1 1MiB 3MiB"), ("amiga", "mklabel amiga mkpart p1 1MiB 3MiB"),
                           ("sgi", "mklabel dvh mkpart primary 4096s 10239s")]:
        img = os.path.join(tmp, f"{tool_name}.img")
        with open(img, "wb") as f:
            f.truncate(size)
        r = subprocess.run(f"PATH=/usr/sbin:/sbin:$PATH parted -s {img} {cmd}", shell=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            continue
        data = read(img)
        keep = data[:512 * 1024].rstrip(b"\0")
        keep += bytes(-len(keep) % 512)
        put("part", tool_name, struct.pack("<BI", 0, (size - len(keep)) // 512) + keep)


def vmdk_writer(tmp):
    """Unfinished images as a read-write qnbd leaves them after a client's writes."""
    import nbd
    from qnbd_e2e import Server
    srv = Server(tmp, "rw", readonly=False)
    try:
        if not srv.wait_ready():
            raise RuntimeError("qnbd did not start: " + srv.log_text(4000))
        data = contents(4000) + bytes(296000)
        for name, fsize, level, n in [("one_grain", 300000, 9, 100000), ("two_grains", 300333, 1, 140000),
                                      ("nothing", 65536 * 3, 6, 1000)]:
            image = os.path.join(tmp, name + ".vmdk")
            open(image, "wb").close()
            h = nbd.NBD()
            h.connect_uri(srv.uri(f"{image}?fsize={fsize}&pack_level={level}"))
            h.pwrite(data[:n], 0)
            h.shutdown()
            if not srv.wait_released(image):
                raise RuntimeError("image not released: " + image)
            put("vmdk_writer", name, pack(0, fsize, [read(image)], holes=True))
            put("vmdk_writer", name + "_finish", pack(1, fsize, [read(image)], holes=True))
    finally:
        srv.stop()


class Recorder:
    """A relay on an ephemeral local port to a server's port that keeps what
    the client sent."""

    def __init__(self, port):
        import socket
        import threading
        self.sent = b""
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]

        def pump(src, dst, keep):
            while True:
                try:
                    b = src.recv(65536)
                except OSError:
                    b = b""
                if not b:
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    return
                if keep:
                    self.sent += b
                dst.sendall(b)

        def run():
            c, _ = self.lsock.accept()
            s = socket.create_connection(("127.0.0.1", port))
            up = threading.Thread(target=pump, args=(c, s, True))
            up.start()
            pump(s, c, False)
            up.join()
            c.close()
            s.close()

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def done(self):
        self.thread.join(60)
        self.lsock.close()
        return self.sent


def nbd_server(tmp):
    """The NBD server harness's input is a mode byte (bit 0 read-only, bit 1
    a nearly spent buffer budget of (byte >> 2) * 64 KiB) and then what a
    client sends: here what python3-libnbd (the library of nbdinfo, nbdcopy
    and nbdsh) sent to a read-write qnbd through a recording relay, given
    with the modes that make the server answer it otherwise (read-only
    refusals, READs in pieces, a WRITE drained and refused). Only the option
    libnbd never sends (NBD_OPT_INFO asking for NBD_INFO_EXPORT by name) is
    written here by hand."""
    import nbd
    from qnbd_e2e import Server
    srv = Server(tmp, "nbd", readonly=False)
    disk = "dev://umem_disk?size=1M"
    crypt = disk + "&alg=aes&key=" + "00112233445566778899aabbccddeeff" * 2

    def record(session, strict=True):
        rec = Recorder(srv.port)
        h = nbd.NBD()
        if not strict:
            h.set_strict_mode(0)
        try:
            session(h, lambda: h.connect_tcp("127.0.0.1", str(rec.port)))
        except nbd.Error as e:
            if os.environ.get("SEEDS_DEBUG"):
                print(session.__name__, e)
        try:
            h.shutdown()
        except nbd.Error:
            pass
        del h
        return rec.done()

    def requests(h):
        h.pwrite(contents(9000), 0, nbd.CMD_FLAG_FUA)
        h.pread(4096, 0)
        h.trim(65536, 65536)
        h.zero(8192, 131072)
        h.flush()
        # Above the connection's own 128 KiB: from the shared budget, or in pieces.
        h.pread(300 * 1024, 512 * 1024)

    def go(h, connect):
        h.set_opt_mode(True)
        connect()
        h.opt_list(lambda name, desc: 0)
        h.set_export_name(disk)
        h.opt_info()
        h.opt_go()
        requests(h)

    def crypt_info(h, connect):
        h.set_opt_mode(True)
        h.set_request_block_size(True)
        h.set_full_info(True)
        connect()
        h.set_export_name(crypt)
        h.opt_info()
        h.opt_go()
        h.pwrite(contents(8192), 4096)
        h.pread(8192, 4096)

    def refused(h, connect):
        h.set_opt_mode(True)
        connect()
        for name in ["dev://nosuch?size=1M", "dev://umem_disk?size=lots", "dev://umem_disk?size=1M&alg=aes&key=zz",
                     "http://user:hunter22@127.0.0.1:1/d.img?connect_timeout=1", "x" * 9000]:
            try:
                h.set_export_name(name)
                h.opt_info()
            except nbd.Error:
                pass
        h.opt_abort()

    def export_name(h, connect):
        # No fixed newstyle, no zeroes flag: NBD_OPT_EXPORT_NAME and the padded reply.
        h.set_handshake_flags(0)
        h.set_request_structured_replies(False)
        h.set_export_name(disk)
        connect()
        h.pwrite(b"\xa5" * 512, 0)
        h.pread(512, 1024 * 1024 - 512)
        h.zero(4096, 1024 * 1024 - 4096, nbd.CMD_FLAG_FUA)

    def big_write(h, connect):
        # One payload above the connection's own 128 KiB.
        h.set_export_name(disk)
        connect()
        h.pwrite(contents(132 * 1024), 0)

    def beyond(h, connect):
        # Requests a strict client would not send: past the end, unknown flags.
        h.set_export_name(disk)
        connect()
        for call in [lambda: h.pread(4096, 1024 * 1024 - 2048), lambda: h.pwrite(b"x" * 4096, 1024 * 1024),
                     lambda: h.trim(4096, 1024 * 1024), lambda: h.pread(512, 0, 0x80)]:
            try:
                call()
            except nbd.Error:
                pass

    try:
        if not srv.wait_ready():
            raise RuntimeError("qnbd did not start: " + srv.log_text(4000))
        sessions = {"go": record(go), "crypt_info": record(crypt_info), "refused": record(refused),
                    "export_name": record(export_name), "beyond": record(beyond, strict=False),
                    "big_write": record(big_write)}
    finally:
        srv.stop()
    for mode, what in [(0, "rw"), (1, "ro"), (2, "no_budget"), (6, "budget_64k")]:
        put("nbd_server", f"go_{what}", bytes([mode]) + sessions["go"])
    for name in ["crypt_info", "refused", "export_name", "beyond"]:
        put("nbd_server", name, bytes([0]) + sessions[name])
    # The payload grows the buffer until no budget is left: drained and refused.
    put("nbd_server", "big_write_no_budget", bytes([2]) + sessions["big_write"])
    put("nbd_server", "export_name_ro", bytes([1]) + sessions["export_name"])
    # NBD_OPT_INFO asking for NBD_INFO_EXPORT and NBD_INFO_BLOCK_SIZE by name, then NBD_OPT_GO.
    name = crypt.encode()
    opt = lambda code, data: struct.pack(">QII", 0x49484156454F5054, code, len(data)) + data
    info = struct.pack(">I", len(name)) + name + struct.pack(">HHH", 2, 0, 3)
    put("nbd_server", "info_export_by_name",
        bytes([0]) + struct.pack(">I", 3) + opt(6, info) + opt(7, info) +
        struct.pack(">IHHQQI", 0x25609513, 0, 0, 1, 0, 4096) + struct.pack(">IHHQQI", 0x25609513, 0, 2, 2, 0, 0))


MAKERS = {"qemu": qemu_images, "ewf": ewf_images, "splitraw": split_raw, "qnz": qnz, "qni": qni, "raid": raid,
          "part": part, "vmdk_writer": vmdk_writer, "nbd_server": nbd_server}

if __name__ == "__main__":
    want = sys.argv[1:] or list(MAKERS)
    for key in want:
        with tempfile.TemporaryDirectory(prefix="qnbd_seeds_") as tmp:
            MAKERS[key](tmp)
            print("seeds:", key)
