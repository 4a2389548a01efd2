#!/usr/bin/env python3
"""The built qnbd against clients that mean harm or simply push limits: an
export name that would inject header lines into an HTTP request (a socat
listener records what it gets), names that would forge log lines or flood the
log, a RAM disk of 1023 TiB, qemu-io writes with flushes on a RAM disk, a
read-write open that fails in directories that do not exist, two
connections racing sub-sector writes on a loop device, WRITEs that hold back
their last bytes, cheap requests that would keep large buffers for good,
slow readers of large replies, one address pinning the whole payload budget
with held-back WRITEs, slowly taken READs or READs of a web server that never
answers, one address churning handshakes to take every place, one address
holding every place with idle connections, and floods of NBD_OPT_LIST.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import contextlib
import http.server
import os
import resource
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from qnbd_e2e import (QNBD, Server, env, free_port, have, read_bytes, recv_exact, run, status_kib, wait_port,
                      write_answers)


@contextlib.contextmanager
def stalled_web(size, ranged=None):
    """A web server on 127.0.0.1 that answers the length probe with size
    (and at most the first 64 KiB of the body) and never answers a ranged
    read while the block runs; ranged, a semaphore when given, is released
    at each such read. Yields its "http://127.0.0.1:PORT"."""
    release = threading.Event()

    class Stall(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.headers.get("Range"):
                if ranged is not None:
                    ranged.release()
                release.wait(600)  # never answers a read while the test runs
                return
            # The length probe ends at the first bytes of the body.
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            try:
                self.wfile.write(b"s" * min(size, 65536))
            except OSError:
                pass
            self.close_connection = True

    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stall)
    web.daemon_threads = True
    threading.Thread(target=web.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{web.server_address[1]}"
    finally:
        release.set()
        web.shutdown()
        web.server_close()


def go_raw(port, name):
    """NBD_OPT_GO with any name, over a raw socket (libnbd's tools refuse
    names over 4096 bytes): the option reply's type."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        greeting = b""
        while len(greeting) < 18:
            greeting += s.recv(18 - len(greeting))
        s.sendall(struct.pack(">I", 3))
        data = struct.pack(">I", len(name)) + name + struct.pack(">H", 0)
        s.sendall(b"IHAVEOPT" + struct.pack(">II", 7, len(data)) + data)
        head = b""
        while len(head) < 20:
            part = s.recv(20 - len(head))
            if not part:
                return None
            head += part
        return struct.unpack(">QIII", head)[2]


def go_and_read(port, name, length, source=None):
    """A raw connection (from the address source, when given) that enters
    name with NBD_OPT_GO, reads length bytes from offset 0 (the data is
    dropped as it comes) and stays open."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60,
                                 source_address=(source, 0) if source else None)
    recv_exact(s, 18)
    s.sendall(struct.pack(">I", 3))
    data = struct.pack(">I", len(name)) + name + struct.pack(">H", 0)
    s.sendall(b"IHAVEOPT" + struct.pack(">II", 7, len(data)) + data)
    while True:
        _, _, kind, n = struct.unpack(">QIII", recv_exact(s, 20))
        recv_exact(s, n)
        if kind != 3:
            break
    if kind != 1:
        raise ConnectionError(f"NBD_OPT_GO answered {kind:#x}")
    s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, 1, 0, length))
    magic, err, _ = struct.unpack(">IIQ", recv_exact(s, 16))
    if (magic, err) != (0x67446698, 0):
        raise ConnectionError(f"read answered {magic:#x} error {err}")
    left = length
    while left > 0:
        part = s.recv(min(left, 1 << 20))
        if not part:
            raise ConnectionError("closed in the data")
        left -= len(part)
    return s


def raise_fd_limit(test, want):
    """At least want open files for this process and the servers it starts;
    the test is skipped when the hard limit is lower."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            test.skipTest(f"open-file limit {hard} below {want}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def cpu_seconds(pid):
    """User plus system CPU time the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@unittest.skipUnless(os.access(QNBD, os.X_OK), "qnbd not built")
@unittest.skipUnless(have("nbdinfo", "nbdsh"), "libnbd tools missing")
class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_e2e_hostile_")
        cls.ro = Server(cls.tmp, "ro", readonly=True)
        cls.rw = Server(cls.tmp, "rw", readonly=False)
        if not (cls.ro.wait_ready() and cls.rw.wait_ready()):
            print(cls.ro.log_text(4000), cls.rw.log_text(4000), file=sys.stderr)
            cls.ro.stop()
            cls.rw.stop()
            raise RuntimeError("qnbd did not start")

    @classmethod
    def tearDownClass(cls):
        cls.ro.stop()
        cls.rw.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tearDown(self):
        if any(e for _, e in getattr(self._outcome, "errors", []) if e):
            print(self.ro.log_text(4000), self.rw.log_text(4000), file=sys.stderr)

    def test_cookie_cannot_inject_lines_into_a_request(self):
        if not have("socat"):
            self.skipTest("socat missing")
        port = free_port()
        got = os.path.join(self.tmp, "socat_received")
        marker = os.path.join(self.tmp, "injected")
        listener = subprocess.Popen(["socat", "-u", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                                     f"OPEN:{got},creat,append"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_port(port, listener))
            os.truncate(got, 0) if os.path.exists(got) else None
            name = (f"http://127.0.0.1:{port}/x?cookie=a%0d%0asystem2%20%22touch%20{marker}%22%0d%0ab")
            r = run(["nbdinfo", self.ro.uri(name)], timeout=60)
            self.assertNotEqual(r.returncode, 0, r.stdout)
            time.sleep(0.3)
        finally:
            listener.terminate()
            listener.wait()
        received = read_bytes(got) if os.path.exists(got) else b""
        self.assertNotIn(b"system2", received)
        self.assertNotIn(b"\r\nsystem2", received)
        self.assertFalse(os.path.exists(marker))
        self.assertIn('control byte 0x0d in "cookie" refused', self.ro.log_text())

    def test_names_cannot_forge_or_flood_log_lines(self):
        forged = os.path.join(self.tmp, "no.img") + "\n12:00:00 [1] CRIT forged_record_here"
        run(["nbdinfo", self.ro.uri(forged)], timeout=60)
        long_name = os.path.join(self.tmp, "long_" + "n" * 8100 + ".img")
        before = self.ro.log_text()
        self.assertGreaterEqual(go_raw(self.ro.port, long_name.encode()), 0x80000000)
        time.sleep(0.3)
        log = self.ro.log_text()
        for line in log.splitlines():
            self.assertFalse(line.startswith("12:00:00 [1] CRIT"), line)
        self.assertIn("no.img\\n12:00:00 [1] CRIT forged_record_here", log)
        added = log[len(before):]
        self.assertEqual(sum(1 for l in added.splitlines() if "long_nnnn" in l), 1, added[-3000:])
        self.assertNotIn("need_size", added)
        self.assertLess(len(added), 4096)

    def test_huge_ram_disk_opens_and_closes_with_little_memory(self):
        before = status_kib(self.rw.proc.pid, "VmRSS")
        r = run(["nbdinfo", "--size", self.rw.uri("dev://umem_disk?size=1023T")], timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(int(r.stdout.strip()), 1023 << 40)
        time.sleep(0.2)
        self.assertLess(status_kib(self.rw.proc.pid, "VmRSS") - before, 64 * 1024)

    def test_idle_connections_give_back_large_request_buffers(self):
        # 100 connections, each idle after one 32 MiB read, would hold 3.2 GB
        # if each kept the buffer of its largest request. A server of its
        # own, whose sanitizer (when built with one) holds freed memory back
        # only briefly, so resident memory counts what the server keeps.
        img = os.path.join(self.tmp, "big_sparse.img")
        with open(img, "wb") as f:
            f.truncate(64 << 20)
        asan = env().get("ASAN_OPTIONS", "")
        srv = Server(self.tmp, "buffers", env_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=16"})
        conns = []
        try:
            self.assertTrue(srv.wait_ready())
            for _ in range(100):
                conns.append(go_and_read(srv.port, img.encode(), 32 << 20))
            rss = status_kib(srv.proc.pid, "VmRSS")
            self.assertLess(rss, 200 * 1024, f"{rss} KiB resident with 100 idle connections")
            # The connections still serve.
            conns[0].close()
            conns[0] = go_and_read(srv.port, img.encode(), 4096)
        finally:
            for c in conns:
                c.close()
            code = srv.stop()
        self.assertEqual(code, 0, srv.log_text(4000))

    def test_dripping_handshakes_lock_no_client_out(self):
        # 1,100 connections send their handshake a byte every 2.5 s, each
        # byte within the read limit: more than the server serves at once.
        # The handshake has one deadline, so 20 s on every one of them has
        # been closed and a new client is served. A server of its own.
        count, step, span = 1100, 2.5, 20.0
        raise_fd_limit(self, count + 256)
        img = os.path.join(self.tmp, "drip.img")
        with open(img, "wb") as f:
            f.truncate(1 << 20)
        srv = Server(self.tmp, "drip")
        socks = []
        try:
            self.assertTrue(srv.wait_ready())
            handshake = struct.pack(">I", 3) + b"IHAVEOPT" + struct.pack(">II", 7, 6) + struct.pack(">IH", 0, 0)
            start = time.monotonic()
            for _ in range(count):
                socks.append(socket.create_connection(("127.0.0.1", srv.port), timeout=10))
            sent = 0
            while time.monotonic() - start < span:
                for s in socks:
                    try:
                        s.send(handshake[sent:sent + 1], socket.MSG_NOSIGNAL)
                    except OSError:
                        pass  # closed by the server
                sent = min(sent + 1, len(handshake) - 1)
                time.sleep(step)
            r = run(["nbdinfo", "--size", srv.uri(img)], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr + srv.log_text(3000))
            self.assertEqual(r.stdout.strip(), str(1 << 20))
            # Every dripping connection is ended by the server: after the
            # greeting comes the end of the stream (or a reset). One the
            # server took from its backlog only when others had ended has its
            # deadline from then on; the bound only detects a hang.
            left = set(socks)
            for s in socks:
                s.setblocking(False)
            bound = time.monotonic() + 120
            while left and time.monotonic() < bound:
                for s in list(left):
                    try:
                        while s.recv(4096):
                            pass
                        left.discard(s)
                    except BlockingIOError:
                        pass
                    except OSError:
                        left.discard(s)
                if left:
                    time.sleep(0.5)
            self.assertEqual(len(left), 0)
        finally:
            for s in socks:
                s.close()
            code = srv.stop()
        self.assertEqual(code, 0, srv.log_text(4000))

    def test_half_sent_requests_are_closed_idle_connections_kept(self):
        # After a whole request, one connection stays idle; two others drip
        # a byte every 2 s, each within the read limit: one a request header
        # that never ends, one the payload of a WRITE. A request has a
        # deadline from its first byte on, so the dripping ones are closed;
        # the idle one (a kernel client between requests) is still served.
        name = b"dev://umem_disk?size=1M"
        idle = go_and_read(self.rw.port, name, 512)
        header = go_and_read(self.rw.port, name, 512)
        payload = go_and_read(self.rw.port, name, 512)
        header.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, 2, 0, 512)[:4])
        payload.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 1, 3, 0, 4096) + b"p" * 16)
        dripping = {"header": header, "payload": payload}
        closed = {}
        dripped = {"header": 0, "payload": 0}
        start = time.monotonic()
        # The deadline is about 10 s; 120 s only detects a server that never ends them.
        while len(closed) < len(dripping) and time.monotonic() - start < 120:
            for what, s in dripping.items():
                if what in closed:
                    continue
                try:
                    s.send(b"\0", socket.MSG_NOSIGNAL)
                    dripped[what] += 1
                    s.setblocking(False)
                    if s.recv(64) == b"":
                        closed[what] = time.monotonic() - start
                except BlockingIOError:
                    pass
                except OSError:
                    closed[what] = time.monotonic() - start
                finally:
                    s.setblocking(True)
            time.sleep(2.0)
        self.assertEqual(sorted(closed), ["header", "payload"], f"still open after 120 s: {closed}")
        # Closed while the header was still part-sent, not for what its
        # completion would have made of it.
        self.assertLess(dripped["header"], 24, closed)
        idle.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, 4, 0, 512))
        magic, err, handle = struct.unpack(">IIQ", recv_exact(idle, 16))
        self.assertEqual((magic, err, handle), (0x67446698, 0, 4))
        self.assertEqual(len(recv_exact(idle, 512)), 512)
        for s in (idle, header, payload):
            s.close()

    def test_dripped_writes_hold_no_more_than_the_payload_budget(self):
        # 40 connections each send a 32 MiB WRITE header and all but 300
        # bytes of its payload, then drip a byte now and then: 1.25 GiB
        # announced. Payload memory comes from one shared budget, so the
        # service grows by far less, and other clients are served
        # meanwhile. A server of its own, whose sanitizer (when built with
        # one) holds freed memory back only briefly.
        count, length, rest = 40, 32 << 20, 300
        img = os.path.join(self.tmp, "budget.img")
        with open(img, "wb") as f:
            f.truncate(64 << 20)
        asan = env().get("ASAN_OPTIONS", "")
        srv = Server(self.tmp, "budget", readonly=False,
                     env_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=16"})
        conns = []
        try:
            self.assertTrue(srv.wait_ready())
            for _ in range(count):
                conns.append(go_and_read(srv.port, img.encode(), 512))
            before = status_kib(srv.proc.pid, "VmRSS")
            chunk = b"w" * (1 << 20)
            # Built before the drip begins: the drippers must not wait for
            # this thread (a dripped byte due every read limit would be late).
            whole = struct.pack(">IHHQQI", 0x25609513, 0, 1, 7, 0, length) + chunk * (length // len(chunk))
            sent = threading.Semaphore(0)
            stop = threading.Event()

            def send_all_but_rest_then_drip(s, handle):
                try:
                    s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 1, handle, 0, length))
                    left = length - rest
                    while left > 0:
                        n = min(left, len(chunk))
                        s.sendall(chunk[:n])
                        left -= n
                    sent.release()
                    # A byte a second: well within the read limit on a busy machine.
                    while not stop.wait(1.0):
                        s.send(b"w", socket.MSG_NOSIGNAL)
                except OSError:
                    pass  # closed by the server, or by the test's end

            senders = [threading.Thread(target=send_all_but_rest_then_drip, args=(s, 100 + i), daemon=True)
                       for i, s in enumerate(conns)]
            for t in senders:
                t.start()
            try:
                # A hang bound: the server reads or drops every payload.
                for _ in senders:
                    self.assertTrue(sent.acquire(timeout=300), "payloads not taken in")
                grown = 0
                for _ in range(4):
                    time.sleep(2.0)
                    grown = max(grown, status_kib(srv.proc.pid, "VmRSS") - before)
                self.assertLess(grown, 512 * 1024, f"{grown} KiB more resident")
                # Other clients are served meanwhile: an export opened, a
                # write and a read that fit a connection's own buffer.
                r = run(["nbdinfo", "--size", srv.uri(img)], timeout=60)
                self.assertEqual((r.returncode, r.stdout.strip()), (0, str(64 << 20)), r.stderr)
                r = write_answers(srv.uri(img), offsets=(40 << 20,), size=64 << 10)
                self.assertEqual(r.stdout.split(), ["WROTE"], r.stderr)
                go_and_read(srv.port, img.encode(), 64 << 10).close()
                # A whole WRITE that finds the budget spent waits for it a
                # while, then is answered ENOMEM; its payload is dropped, so
                # the next request is read as one.
                with go_and_read(srv.port, img.encode(), 512) as s:
                    s.sendall(whole)
                    s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, 8, 0, 512))
                    self.assertEqual(struct.unpack(">IIQ", recv_exact(s, 16)), (0x67446698, 12, 7))
                    self.assertEqual(struct.unpack(">IIQ", recv_exact(s, 16)), (0x67446698, 0, 8))
                    self.assertEqual(len(recv_exact(s, 512)), 512)
                self.assertTrue(all(t.is_alive() for t in senders), "a dripping connection was closed")
            finally:
                stop.set()
            # The dripping connections gone, the whole budget is back: a
            # request of the largest size goes through.
            for s in conns:
                s.close()
            conns = []
            r = write_answers(srv.uri(img), offsets=(0,), size=length)
            self.assertEqual(r.stdout.split(), ["WROTE"], r.stderr + srv.log_text(3000))
        finally:
            for s in conns:
                s.close()
            code = srv.stop()
        self.assertEqual(code, 0, srv.log_text(4000))

    def test_kept_buffers_give_the_budget_to_a_waiting_write(self):
        # 140 connections each send one 2 MiB WRITE, so each keeps a 2 MiB
        # buffer, then a small READ every half second, too often to ever be
        # idle: together their kept buffers hold the whole payload budget.
        # A 4 MiB WRITE from another connection still goes through: while it
        # waits for the budget, the kept buffers give theirs back; once they
        # are gone, all of the budget is back.
        count, big = 140, 2 << 20
        img = os.path.join(self.tmp, "kept.img")
        with open(img, "wb") as f:
            f.truncate(32 << 20)
        asan = env().get("ASAN_OPTIONS", "")
        srv = Server(self.tmp, "kept", readonly=False,
                     env_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=16"})
        conns = []
        stop = threading.Event()
        ready = threading.Semaphore(0)
        payload = b"k" * big

        def hold(s, handle):
            try:
                s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 1, handle, 0, big) + payload)
                recv_exact(s, 16)  # ENOMEM for the last few: the budget is spent
                ready.release()
                while not stop.wait(0.5):
                    s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, handle, 0, 512))
                    recv_exact(s, 16 + 512)
            except (OSError, ConnectionError):
                pass  # closed by the test's end

        try:
            self.assertTrue(srv.wait_ready())
            for _ in range(count):
                conns.append(go_and_read(srv.port, img.encode(), 512))
            holders = [threading.Thread(target=hold, args=(s, 100 + i), daemon=True) for i, s in enumerate(conns)]
            for t in holders:
                t.start()
            for _ in holders:
                self.assertTrue(ready.acquire(timeout=300), "2 MiB writes not answered")
            with go_and_read(srv.port, img.encode(), 512) as s:
                s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 1, 7, 0, 2 * big) + payload + payload)
                self.assertEqual(struct.unpack(">IIQ", recv_exact(s, 16)), (0x67446698, 0, 7))
            self.assertTrue(all(t.is_alive() for t in holders), "a holding connection was closed")
            stop.set()
            for s in conns:
                s.close()
            conns = []
            for t in holders:
                t.join(timeout=60)
            # Every holder gone, the whole budget is back: eight WRITEs of
            # the largest size at once (together just below the budget) are
            # all taken in, none waits for another.
            time.sleep(1.0)
            writers = [go_and_read(srv.port, img.encode(), 512) for _ in range(8)]
            conns = writers
            whole = struct.pack(">IHHQQI", 0x25609513, 0, 1, 9, 0, 32 << 20) + payload * 16
            senders = [threading.Thread(target=s.sendall, args=(whole,), daemon=True) for s in writers]
            for t in senders:
                t.start()
            for s in writers:
                self.assertEqual(struct.unpack(">IIQ", recv_exact(s, 16)), (0x67446698, 0, 9))
        finally:
            stop.set()
            for s in conns:
                s.close()
            code = srv.stop()
        self.assertEqual(code, 0, srv.log_text(4000))

    def test_slow_readers_of_large_replies_leave_reads_to_others(self):
        # Nine connections each ask for a 32 MiB READ and take its reply at
        # 64 KiB a second: their replies, waiting in their buffers, hold the
        # whole payload budget for minutes. Other clients' large READs are
        # still answered, with the right data.
        img = os.path.join(self.tmp, "slow_readers.img")
        pattern = bytes(range(256)) * (16 << 10)
        with open(img, "wb") as f:
            f.write(pattern)
            f.truncate(64 << 20)
        asan = env().get("ASAN_OPTIONS", "")
        srv = Server(self.tmp, "slow_readers", env_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=16"})
        conns = []
        stop = threading.Event()

        def read_slowly(s):
            try:
                while not stop.wait(1.0):
                    s.recv(64 << 10)
            except OSError:
                pass  # closed by the test's end

        try:
            self.assertTrue(srv.wait_ready())
            for i in range(9):
                s = go_and_read(srv.port, img.encode(), 512)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, 100 + i, 0, 32 << 20))
                conns.append(s)
            readers = [threading.Thread(target=read_slowly, args=(s,), daemon=True) for s in conns]
            for t in readers:
                t.start()
            time.sleep(2.0)  # every slow reply read from the device and waiting
            for length in (len(pattern), 1 << 20):
                with go_and_read(srv.port, img.encode(), 512) as s:
                    s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, 7, 0, length))
                    self.assertEqual(struct.unpack(">IIQ", recv_exact(s, 16)), (0x67446698, 0, 7))
                    self.assertEqual(recv_exact(s, length), pattern[:length])
                    # The connection stays in step.
                    s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, 8, 4096, 512))
                    self.assertEqual(struct.unpack(">IIQ", recv_exact(s, 16)), (0x67446698, 0, 8))
                    self.assertEqual(recv_exact(s, 512), pattern[4096:4608])
        finally:
            stop.set()
            for s in conns:
                s.close()
            code = srv.stop()
        self.assertEqual(code, 0, srv.log_text(4000))

    def test_an_address_pinning_the_payload_budget_gives_way_to_another(self):
        # 127.0.0.1 pins the whole payload budget (256 MiB) with eight 32 MiB
        # requests and one of 1.125 MiB: WRITEs whose payload it sends in
        # part, then a byte a second; READs whose replies it takes at 64 KiB
        # a second; or READs of a web server it runs, which never answers a
        # read. A writer on 127.0.0.2 still has its 1 MiB writes
        # acknowledged: the address above its share gives way, by as many of
        # its pinned connections as the writer needs, not all of them.
        img = os.path.join(self.tmp, "pinned.img")
        with open(img, "wb") as f:
            f.truncate(320 << 20)
        sizes = [32 << 20] * 8 + [(1 << 20) + (128 << 10)]
        with stalled_web(320 << 20) as web:
            stalled = f"{web}/img?read_timeout=100000".encode()
            for kind in ("write", "read", "source"):
                with self.subTest(kind=kind):
                    self.pin_budget_then_write(kind, img, stalled, sizes)

    def pin_budget_then_write(self, kind, img, stalled, sizes):
        asan = env().get("ASAN_OPTIONS", "")
        srv = Server(self.tmp, f"pinned_{kind}", readonly=False,
                     env_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=16"})
        stop = threading.Event()
        pins = []
        closed = []
        try:
            self.assertTrue(srv.wait_ready())
            for i, size in enumerate(sizes):
                if kind == "write":
                    s = go_and_read(srv.port, img.encode(), 512)
                    # All but the last 4 KiB for the small one, half of each
                    # large one: either way its buffer has grown to the
                    # whole length.
                    sent = size - 4096 if size < (2 << 20) else size // 2
                    s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 1, 100 + i, i * size, size) + b"p" * sent)
                else:
                    s = go_and_read(srv.port, img.encode() if kind == "read" else stalled, 0)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
                    s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, 100 + i, i * size, size))
                pins.append(s)

            def keep_pinned(s):
                # Within the read and write limits, so each pin lasts until
                # the server drops it.
                try:
                    while not stop.wait(1.0 if kind == "write" else 0.25):
                        if kind == "write":
                            s.send(b"p", socket.MSG_NOSIGNAL)
                            continue
                        try:
                            if s.recv(16 << 10) == b"":
                                break
                        except TimeoutError:
                            pass  # a reply taken whole, or none coming yet
                except OSError:
                    pass
                if not stop.is_set():
                    closed.append(s)

            for s in pins:
                s.settimeout(1.0)
                threading.Thread(target=keep_pinned, args=(s,), daemon=True).start()
            time.sleep(2.0)  # every pin taken in, and older than any healthy request
            s = go_and_read(srv.port, img.encode(), 512, source="127.0.0.2")
            with s:
                s.settimeout(60)  # a hang bound
                payload = b"w" * (1 << 20)
                for handle in range(1, 6):
                    s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 1, handle, 300 << 20, len(payload)) + payload)
                    self.assertEqual(struct.unpack(">IIQ", recv_exact(s, 16)), (0x67446698, 0, handle))
                self.assertEqual(read_bytes(img, 300 << 20, len(payload)), payload)
            bound = time.monotonic() + 30  # a hang bound: a pin sees its close within a few passes
            while not closed and time.monotonic() < bound:
                time.sleep(0.2)
            self.assertGreater(len(closed), 0, "no pinned connection of 127.0.0.1 was closed")
            self.assertLess(len(closed), len(pins), "every pinned connection was closed")
        finally:
            stop.set()
            for s in pins:
                s.close()
            code = srv.stop()
        self.assertEqual(code, 0, srv.log_text(4000))

    def test_one_address_churning_handshakes_leaves_places_to_others(self):
        # 127.0.0.1 keeps more connections open than the server has places,
        # drips their handshakes so that they last until the handshake
        # deadline, and opens a new one as each is closed (at the deadline,
        # or at once when no place is left).
        # A client on 127.0.0.2 is still served: an address holding more
        # than its share gives a place to one that holds less.
        count = 1100
        raise_fd_limit(self, count + 256)
        img = os.path.join(self.tmp, "share.img")
        with open(img, "wb") as f:
            f.truncate(1 << 20)
        srv = Server(self.tmp, "share")
        stop = threading.Event()
        filled = threading.Event()
        refused = [0]  # churned connections closed before any greeting: no place was left
        handshake = struct.pack(">I", 3) + b"IHAVEOPT" + struct.pack(">II", 7, 6) + struct.pack(">IH", 0, 0)

        def churn():
            sel = selectors.DefaultSelector()

            def connect():
                try:
                    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
                except OSError:
                    return
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ, data=[False, 0])  # greeted, bytes dripped

            for _ in range(count):
                connect()
            filled.set()
            dripped = time.monotonic()
            while not stop.is_set():
                if time.monotonic() - dripped >= 1.0:
                    # A byte of the handshake a second, each within the read
                    # limit: a connection lasts until the handshake deadline.
                    dripped = time.monotonic()
                    for key in list(sel.get_map().values()):
                        at = key.data[1]
                        try:
                            key.fileobj.send(handshake[at:at + 1], socket.MSG_NOSIGNAL)
                            key.data[1] = min(at + 1, len(handshake) - 1)
                        except OSError:
                            pass  # closed by the server: seen below
                for key, _ in sel.select(timeout=0.2):
                    s = key.fileobj
                    try:
                        data = s.recv(4096)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if data:
                        key.data[0] = True
                        continue
                    if not key.data[0]:
                        refused[0] += 1
                    sel.unregister(s)
                    s.close()
                    connect()
            for key in list(sel.get_map().values()):
                key.fileobj.close()
            sel.close()

        churner = threading.Thread(target=churn)
        try:
            self.assertTrue(srv.wait_ready())
            churner.start()
            self.assertTrue(filled.wait(120))
            bound = time.monotonic() + 120  # a hang bound: the server takes in its backlog
            while refused[0] == 0 and time.monotonic() < bound:
                time.sleep(0.2)
            self.assertGreater(refused[0], 0, "the server never had every place taken")
            before = refused[0]
            served = 0
            for _ in range(10):
                try:
                    go_and_read(srv.port, img.encode(), 4096, source="127.0.0.2").close()
                    served += 1
                except OSError:
                    pass
                time.sleep(1.0)  # the tries span a handshake deadline of the churned connections
            self.assertGreaterEqual(served, 9, srv.log_text(3000))
            # Meanwhile every place was taken: 127.0.0.1 kept finding none left.
            self.assertGreater(refused[0], before)
        finally:
            stop.set()
            if churner.is_alive():
                churner.join()
            code = srv.stop()
        self.assertEqual(code, 0, srv.log_text(4000))

    def test_an_address_alone_uses_every_place_and_yields_idle_ones(self):
        # 127.0.0.1 enters an export on as many connections as the server
        # has places: alone, it is served on every one. A client on
        # 127.0.0.2 then finds no place until one of them has been idle
        # between requests for 30 s; then the one idle the longest gives
        # its place away, and the others are still served.
        count = 1024
        raise_fd_limit(self, 2 * count + 256)
        img = os.path.join(self.tmp, "yield.img")
        with open(img, "wb") as f:
            f.truncate(1 << 20)
        srv = Server(self.tmp, "yield")
        conns = []
        try:
            self.assertTrue(srv.wait_ready())
            for _ in range(count):
                conns.append(go_and_read(srv.port, img.encode(), 4096))
            began = time.monotonic()
            with self.assertRaises(OSError):
                go_and_read(srv.port, img.encode(), 4096, source="127.0.0.2")
            time.sleep(max(0.0, 31 - (time.monotonic() - began)))
            go_and_read(srv.port, img.encode(), 4096, source="127.0.0.2").close()
            conns[0].settimeout(10)
            self.assertEqual(conns[0].recv(16), b"", "the longest-idle connection is still open")
            for i, s in ((1, conns[1]), (count - 1, conns[-1])):
                s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, i, 0, 512))
                self.assertEqual(struct.unpack(">IIQ", recv_exact(s, 16)), (0x67446698, 0, i))
                self.assertEqual(len(recv_exact(s, 512)), 512)
        finally:
            for s in conns:
                s.close()
            code = srv.stop()
        self.assertEqual(code, 0, srv.log_text(4000))

    def test_export_list_floods_cost_little_cpu(self):
        # 8 connections each send 4,000 NBD_OPT_LIST at once. The list is
        # built once and kept briefly, so each answer costs far less server
        # CPU than building it (or the flood is cut off before it costs).
        per, conns = 4000, 8
        pid = self.ro.proc.pid
        answered = [0] * conns

        def flood(i):
            with socket.create_connection(("127.0.0.1", self.ro.port), timeout=60) as s:
                recv_exact(s, 18)
                s.sendall(struct.pack(">I", 3) + (b"IHAVEOPT" + struct.pack(">II", 3, 0)) * per)
                try:
                    while answered[i] < per:
                        _, _, kind, n = struct.unpack(">QIII", recv_exact(s, 20))
                        recv_exact(s, n)
                        if kind == 1:
                            answered[i] += 1
                except OSError:
                    pass  # cut off

        before = cpu_seconds(pid)
        threads = [threading.Thread(target=flood, args=(i,)) for i in range(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        used = cpu_seconds(pid) - before
        total = sum(answered)
        self.assertGreater(total, 0)
        self.assertLess(used / total, 0.0005, f"{used:.2f} s of CPU for {total} answers")

    @unittest.skipUnless(have("qemu-io"), "qemu-io missing")
    def test_qemu_io_writes_and_flushes_a_ram_disk(self):
        # One qemu-io run is one connection: its RAM disk lives as long as it.
        r = run(["qemu-io", "-f", "raw", self.rw.qemu_json("dev://umem_disk?size=64M"),
                 "-c", "write -P 0xab 0 1M", "-c", "write -f -P 0xcd 1M 64k", "-c", "flush",
                 "-c", "read -P 0xab 0 1M", "-c", "read -P 0xcd 1M 64k", "-c", "read -P 0 2M 4k"],
                timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("failed", r.stdout + r.stderr)
        self.assertNotIn("Pattern verification failed", r.stdout)

    def test_stop_ends_reads_pinned_on_a_stalled_http_server(self):
        ranged = threading.Semaphore(0)
        with stalled_web(65536, ranged) as web:
            export = f"{web}/img?read_timeout=100000"
            srv = Server(self.tmp, "stall", readonly=True)
            clients = []
            try:
                self.assertTrue(srv.wait_ready())
                for _ in range(6):
                    clients.append(subprocess.Popen(
                        ["nbdsh", "-u", srv.uri(export), "-c", "h.pread(512, 4096)"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env()))
                self.assertTrue(ranged.acquire(timeout=120), srv.log_text(3000))
                time.sleep(2.0)  # the other clients are waiting for their reads too
                status = srv.stop()
                self.assertEqual(status, 0, srv.log_text(3000))
                # Without the stop reaching the transfers each pinned thread
                # would keep its worker past the pool's second of grace, which
                # the pool logs (at the debug level these servers run at).
                self.assertNotIn("os_thread_wait_kill_exit", srv.log_text(), srv.log_text(3000))
            finally:
                srv.stop()
                for c in clients:
                    c.kill()
                    c.wait()

    def test_open_on_a_silent_web_server_ends_at_the_handshake_deadline(self):
        # The export names a web server that accepts and never answers, with
        # the longest read limit a name may ask for. The open is part of the
        # handshake, so it ends with the handshake's 10 s, not after 600 s.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        try:
            name = f"http://127.0.0.1:{silent.getsockname()[1]}/img?read_timeout=600".encode()
            start = time.monotonic()
            with socket.create_connection(("127.0.0.1", self.ro.port), timeout=300) as s:
                recv_exact(s, 18)
                s.sendall(struct.pack(">I", 3))
                data = struct.pack(">I", len(name)) + name + struct.pack(">H", 0)
                s.sendall(b"IHAVEOPT" + struct.pack(">II", 7, len(data)) + data)
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
            took = time.monotonic() - start
        finally:
            silent.close()
        # 120 s only detects an open that waits out its read limit.
        self.assertLess(took, 120, self.ro.log_text(3000))

    def test_failed_read_write_open_makes_no_directories(self):
        top = os.path.join(self.tmp, "nodirs")
        r = run(["nbdinfo", self.rw.uri(os.path.join(top, "a", "b", "c.img"))], timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(top))

    @unittest.skipUnless(os.geteuid() == 0 and have("losetup"), "needs root and losetup")
    def test_two_connections_racing_sub_sector_writes_lose_nothing(self):
        img = os.path.join(self.tmp, "loop.img")
        with open(img, "wb") as f:
            f.truncate(512 * 512)
        r = run(["losetup", "-f", "--show", img])
        if r.returncode != 0 or not r.stdout.startswith("/dev/loop"):
            self.skipTest("no loop device here")
        dev = r.stdout.strip()
        try:
            import nbd
            handles = []
            for _ in range(2):
                h = nbd.NBD()
                h.connect_uri(self.rw.uri(dev))
                handles.append(h)
            for rnd in range(30):
                va, vb = 2 * rnd + 1, 2 * rnd + 2

                def writer(h, start, value):
                    # Pipelined, so the server's two connections write at once.
                    for s in range(512):
                        h.aio_pwrite(nbd.Buffer.from_bytearray(bytearray([value]) * 256), s * 512 + start)
                    while h.aio_in_flight() > 0:
                        h.poll(-1)

                ts = [threading.Thread(target=writer, args=(handles[0], 0, va)),
                      threading.Thread(target=writer, args=(handles[1], 256, vb))]
                for t in ts:
                    t.start()
                for t in ts:
                    t.join()
                data = handles[0].pread(512 * 512, 0)
                lost = sum(1 for s in range(512) if data[s * 512:s * 512 + 256] != bytes([va]) * 256
                           or data[s * 512 + 256:s * 512 + 512] != bytes([vb]) * 256)
                self.assertEqual(lost, 0, f"round {rnd}: {lost} sectors lost an update")
            for h in handles:
                h.shutdown()
        finally:
            run(["losetup", "-d", dev])


if __name__ == "__main__":
    unittest.main(verbosity=2)
