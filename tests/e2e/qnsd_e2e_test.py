#!/usr/bin/env python3
"""Remote qnsd files through qnbd: NBD clients read and write a file that our
own qnsd peer (qnsd_peer.py) serves, over "qnp://" and "qnps://".

Copies must be identical whatever the server looks like (codec, version gates,
frame version, login kind, platform, a slow round trip, TLS); writes must land
exactly in the served file; open failures must reach the NBD client as the
server's text or the client's own; and a peer that misbehaves in the middle
of I/O must give an NBD error without taking qnbd down, without a late reply
being read as the answer to a later request, and without holding up SIGTERM.
Run with /usr/bin/python3 (python3-libnbd, python3-lz4)."""
import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from qnbd_e2e import MiB, QNBD, SYSTEM_PYTHON, Server, env, have, nbdsh, read_bytes, run, write_random

try:
    import nbd
except ImportError:  # pragma: no cover - reported as a skip
    nbd = None

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "qnsd_peer.py")
SIZE = 8 * MiB + 1536
PASSWORD = "p@:%/w0rd"


def is_eio(e):
    """An nbd.Error that is EIO (libnbd gives the name or the number)."""
    return e.errno in (errno.EIO, "EIO")


class Peer:
    """qnsd_peer.py on an ephemeral port, serving root; its request log is
    read back as a list of records."""

    def __init__(self, tmp, root, *args):
        self.log_path = tempfile.mktemp(prefix="peer_", suffix=".jsonl", dir=tmp)
        self.err = open(self.log_path + ".err", "wb")
        self.proc = subprocess.Popen([SYSTEM_PYTHON, PEER, "--root", root, "--log", self.log_path, *args],
                                     stdout=subprocess.PIPE, stderr=self.err, env=env())
        self.port = int(self.proc.stdout.readline())

    def url(self, path="/img", query="", scheme="qnp", userinfo=""):
        return f"{scheme}://{userinfo}127.0.0.1:{self.port}{path}{query}"

    def records(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def cmds(self):
        return [r["cmd"] for r in self.records()]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.err.close()


@unittest.skipUnless(os.access(QNBD, os.X_OK), "qnbd not built")
@unittest.skipUnless(have("nbdinfo", "nbdcopy", "nbdsh", "qemu-io", "openssl"), "peers missing")
@unittest.skipUnless(nbd is not None, "python3-libnbd missing")
class QnsdRemoteFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_e2e_qnsd_")
        cls.root = os.path.join(cls.tmp, "root")
        os.mkdir(cls.root)
        cls.img = os.path.join(cls.root, "img")
        write_random(cls.img, SIZE)
        # A client ini with a session whose password needs encoding in a URL.
        cls.conf = os.path.join(cls.tmp, "conf")
        os.mkdir(cls.conf)
        # Found once at start-up, read again at every open: it must exist now.
        with open(os.path.join(cls.conf, "qn_client.ini"), "w") as f:
            f.write("[conf]\n")
        cls.rw = Server(cls.tmp, "rw", readonly=False, env_extra={"QN_ENV_CONF_DIR": cls.conf})
        cls.ro = Server(cls.tmp, "ro", readonly=True)
        if not (cls.rw.wait_ready() and cls.ro.wait_ready()):
            print(cls.rw.log_text(4000), cls.ro.log_text(4000), file=sys.stderr)
            cls.tearDownClass()
            raise RuntimeError("qnbd did not start")
        cls.cert = os.path.join(cls.tmp, "cert.pem")
        cls.key = os.path.join(cls.tmp, "key.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.key, "-out", cls.cert,
             "-days", "2", "-subj", "/CN=127.0.0.1"], check=True)

    @classmethod
    def tearDownClass(cls):
        codes = [s.stop() for s in (cls.rw, cls.ro)]
        logs = cls.rw.log_text() + cls.ro.log_text()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        # Stopped by SIGTERM, both end cleanly (under ASan: no report), and no
        # password ever reached their logs.
        assert codes == [0, 0], (codes, logs[-4000:])
        assert PASSWORD not in logs and "p%40" not in logs, "password in the log"

    def setUp(self):
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.stop()

    def peer(self, *args, root=None):
        p = Peer(self.tmp, root or self.root, *args)
        self.peers.append(p)
        return p

    def copy(self, server, export, timeout=120):
        out = os.path.join(self.tmp, "out.img")
        if os.path.exists(out):
            os.unlink(out)
        r = run(["nbdcopy", server.uri(export), out], timeout=timeout)
        return r, out

    def assert_same(self, out):
        with open(out, "rb") as a, open(self.img, "rb") as b:
            self.assertTrue(a.read() == b.read(), "copy differs from the served file")

    def write_client_ini(self, port, user, pwd, ssl=0):
        with open(os.path.join(self.conf, "qn_client.ini"), "w") as f:
            f.write(f"[session/far]\nprot=qnp\nip=127.0.0.1\nport={port}\nuse_ssl={ssl}\n"
                    f"user={user}\npwd={pwd}\n")

    # ---- copies ----

    def test_copies_are_identical(self):
        def reads(p):
            return [r for r in p.records() if r["cmd"] in (12, 29)]

        def check_lz4(p):
            self.assertIn("lz4", [r["fields"].get("data") for r in p.records() if r["cmd"] == 20])

        def check_none(p):
            self.assertIn("none", [r["fields"].get("data") for r in p.records() if r["cmd"] == 20])

        def check_pos(p):
            self.assertTrue(reads(p) and all(r["cmd"] == 29 for r in reads(p)))

        def check_seek(p):
            cmds = p.cmds()
            self.assertNotIn(29, cmds)
            self.assertIn(12, cmds)
            # every read at an offset is one seek, then plain reads
            seeks = [r for r in p.records() if r["cmd"] == 15 and r["fields"]["offset"] > 0]
            self.assertTrue(seeks)

        def check_windows(p):
            recs = p.records()
            for conn in {r["conn"] for r in recs if r["cmd"] in (12, 29)}:
                mine = [r for r in recs if r["conn"] == conn]
                first_read = next(i for i, r in enumerate(mine) if r["cmd"] in (12, 29))
                tmo = [r for r in mine[:first_read] if r["cmd"] == 20 and r["fields"]["cmd"] == 10100]
                self.assertEqual([r["fields"]["data"] for r in tmo], ["14000"])

        def check_slow(p):
            self.assertTrue(all(r["fields"]["len"] <= 16384 for r in reads(p)))

        def check_login2(p):
            self.assertIn(91, p.cmds())

        tls = ["--tls-cert", self.cert, "--tls-key", self.key]
        rows = [
            ("pack lz4", [], "?pack=lz4", "qnp", check_lz4),
            ("pack none", [], "?pack=none", "qnp", check_none),
            ("server 1.8.2", ["--ver", "1.8.2"], "", "qnp", check_pos),
            ("server 1.6.3", ["--ver", "1.6.3"], "", "qnp", check_seek),
            ("frame version 1", ["--frame-version", "1"], "", "qnp", None),
            ("frame version 2", ["--frame-version", "2"], "", "qnp", None),
            ("windows server", ["--plat", "windows"], "", "qnp", check_windows),
            ("120 ms round trip", ["--ping-delay", "120"], "", "qnp", check_slow),
            ("qnps", tls, "", "qnps", None),
            ("probe unsupported", ["--ping-error", "cmd 10002 unsupported"], "", "qnp", None),
        ]
        for name, args, query, scheme, check in rows:
            with self.subTest(name):
                p = self.peer(*args)
                r, out = self.copy(self.rw, p.url(query=query, scheme=scheme))
                self.assertEqual(r.returncode, 0, r.stderr + self.rw.log_text(2000))
                self.assert_same(out)
                if check:
                    check(p)

    def test_passwords_through_a_client_ini_session(self):
        for frame_version, login_cmd in (("1", 1), ("2", 91)):
            with self.subTest(frame_version=frame_version):
                p = self.peer("--user", "alice", "--password", PASSWORD, "--frame-version", frame_version)
                self.write_client_ini(p.port, "alice", PASSWORD)
                r, out = self.copy(self.rw, "///far/img")
                self.assertEqual(r.returncode, 0, r.stderr + self.rw.log_text(2000))
                self.assert_same(out)
                self.assertIn(login_cmd, p.cmds())

    # ---- writes ----

    def test_unaligned_writes_land_exactly_flush_sends_14(self):
        root = os.path.join(self.tmp, "wroot")
        os.makedirs(root, exist_ok=True)
        target = os.path.join(root, "img")
        shutil.copyfile(self.img, target)
        p = self.peer("--plat", "windows", root=root)
        export = p.url()
        r = run(["qemu-io", "-f", "raw", self.rw.qemu_json(export),
                 "-c", "write -P 0xab 1000 3000", "-c", "write -P 0xcd 5000001 70001",
                 "-c", "write -P 0x11 %d 1536" % (SIZE - 1536)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        want = bytearray(read_bytes(self.img))
        want[1000:4000] = b"\xab" * 3000
        want[5000001:5070002] = b"\xcd" * 70001
        want[SIZE - 1536:] = b"\x11" * 1536
        self.assertTrue(read_bytes(target) == bytes(want), "served file differs from the writes")
        # A Windows server gets the fd write time-out once, before the first write.
        recs = p.records()
        first = next(i for i, r in enumerate(recs) if r["cmd"] in (13, 30))
        conn = recs[first]["conn"]
        tmo = [r["fields"]["data"] for r in recs if r["conn"] == conn and r["cmd"] == 20
               and r["fields"]["cmd"] == 10105]
        self.assertEqual(tmo, ["8000"])
        self.assertTrue(any(r["cmd"] == 20 and r["fields"]["cmd"] == 10105 for r in recs[:first]))
        before = p.cmds().count(14)
        r = nbdsh(self.rw.uri(export), "h.flush()")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(p.cmds().count(14), before)

    def test_read_only_export_opens_read_only_and_writes_nothing(self):
        p = self.peer()
        r = nbdsh(self.ro.uri(p.url()),
                  "assert h.is_read_only()\n"
                  "assert len(h.pread(4096, 0)) == 4096\n"
                  "try:\n    h.pwrite(b'x' * 512, 0)\n    raise SystemExit(3)\nexcept nbd.Error:\n    pass\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        opens = [r["fields"]["mode"] for r in p.records() if r["cmd"] == 10]
        self.assertTrue(opens and all(m & 0x7 == 1 for m in opens), opens)
        self.assertFalse({13, 30} & set(p.cmds()))

    # ---- open failures ----

    def test_open_errors_reach_the_client(self):
        def server_message(export):
            r = run(["nbdinfo", self.rw.uri(export)], env=env(LIBNBD_DEBUG="1"), timeout=60)
            self.assertNotEqual(r.returncode, 0)
            lines = [l for l in r.stderr.splitlines() if "server error message:" in l]
            return lines[-1] if lines else r.stderr[-500:]

        p = self.peer("--user", "alice", "--password", PASSWORD)
        self.assertIn("Wrong user or password",
                      server_message(p.url(userinfo="alice:wrong@")))
        p = self.peer()
        self.assertIn("No such file or directory: /missing", server_message(p.url("/missing")))
        for fault in ("badmagic", "badattr:dataoff", "badattr:name", "badattr:child", "badattr:toplen"):
            with self.subTest(fault):
                p = self.peer("--fault", fault + "@info:*")
                self.assertIn("read data content error", server_message(p.url()))
        p = self.peer("--fault", "silent@info:*")
        self.assertIn("read data timeout", server_message(p.url(query="?read_timeout=1")))
        # A length beyond any device says so (it once failed with the text "Success.").
        p = self.peer("--fault", "huge@info:*")
        msg = server_message(p.url())
        self.assertIn("beyond the largest device", msg)
        self.assertNotIn("Success", msg)

    # ---- faults during I/O ----

    def test_faults_during_io(self):
        A, B = 0, 4 * MiB + 512
        want_a = read_bytes(self.img, A, 4096)
        want_b = read_bytes(self.img, B, 4096)
        # kind, next request on the same connection fails at once
        # (the late reply comes well after the client's time-out, even on a
        # loaded machine)
        # (a reply that does not answer its read may be a late answer to an
        # earlier one: it ends the connection too)
        rows = [("late:8", True), ("truncate", True), ("badmagic", True), ("drop", True), ("silent", True),
                ("bigdata", True), ("badattr:dataoff", True), ("badattr:child", True)]
        for kind, broken in rows:
            with self.subTest(kind):
                p = self.peer("--fault", kind + "@read:2")
                h = nbd.NBD()
                h.connect_uri(self.rw.uri(p.url(query="?read_timeout=2")))
                self.assertEqual(h.pread(4096, A), want_a)
                with self.assertRaises(nbd.Error) as failed:
                    h.pread(4096, B)
                # A remote failure is an I/O error to the client, not a wrong request.
                self.assertTrue(is_eio(failed.exception), (kind, failed.exception.errno))
                if broken:
                    with self.assertRaises(nbd.Error):
                        h.pread(4096, B)
                    # No wait for another reply: the read was never sent.
                    fault_conn = [r for r in p.records() if r["cmd"] in (12, 29)][1]["conn"]
                    sent = [r for r in p.records() if r["cmd"] in (12, 29) and r["conn"] == fault_conn]
                    self.assertEqual(len(sent), 2, kind)
                else:
                    self.assertEqual(h.pread(4096, B), want_b)
                h.shutdown()
                h2 = nbd.NBD()
                h2.connect_uri(self.rw.uri(p.url()))
                self.assertEqual(h2.pread(4096, B), want_b)
                h2.shutdown()
                self.assertTrue(self.rw.alive())

    def test_write_reply_claiming_more_than_sent_is_an_error(self):
        root = os.path.join(self.tmp, "broot")
        os.makedirs(root, exist_ok=True)
        write_random(os.path.join(root, "img"), MiB)
        p = self.peer("--fault", "biglen@write:1", root=root)
        h = nbd.NBD()
        h.connect_uri(self.rw.uri(p.url()))
        with self.assertRaises(nbd.Error):
            h.pwrite(b"\x42" * 4096, 8192)
        h.shutdown()
        self.assertTrue(self.rw.alive())

    def test_nbdcopy_over_a_dropped_connection_fails(self):
        p = self.peer("--fault", "drop@read:3")
        r, _ = self.copy(self.rw, p.url())
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(self.rw.alive())

    def test_sigterm_during_a_silent_request(self):
        srv = Server(self.tmp, "term", readonly=True)
        self.assertTrue(srv.wait_ready())
        p = self.peer("--fault", "silent@read:1")
        h = nbd.NBD()
        # The longest time-out there is: a stop that waited for it would take 600 s.
        h.connect_uri(srv.uri(p.url(query="?read_timeout=600")))
        buf = nbd.Buffer(4096)
        h.aio_pread(buf, 0)
        deadline = time.time() + 120
        while not [r for r in p.records() if r["cmd"] in (12, 29)] and time.time() < deadline:
            time.sleep(0.05)  # until the request waits for the silent server
        t0 = time.time()
        code = srv.stop(timeout=300)
        self.assertEqual(code, 0, srv.log_text(3000))
        self.assertLess(time.time() - t0, 120)
        del h

    def test_a_duplicated_reply_never_shifts_later_reads(self):
        # Over TLS both copies come in one record: the second one is already
        # taken off the socket, decrypted, when the next request would go out.
        # There the reads are alike (aligned, of one length), so the copy of
        # one answer would pass for the answer to the next.
        tls = ["--tls-cert", self.cert, "--tls-key", self.key]
        for scheme, args, offsets in (("qnp", [], [0, 4 * MiB + 512, 2 * MiB, 6 * MiB]),
                                      ("qnps", tls, [0, 4 * MiB, 2 * MiB, 6 * MiB])):
            want = {o: read_bytes(self.img, o, 4096) for o in offsets}
            with self.subTest(scheme):
                p = self.peer("--fault", "dup@read:2", *args)
                h = nbd.NBD()
                h.connect_uri(self.rw.uri(p.url(scheme=scheme)))
                for o in offsets:
                    # Every read gives its own bytes or fails; never the bytes of the read before.
                    try:
                        got = h.pread(4096, o)
                    except nbd.Error as e:
                        self.assertTrue(is_eio(e), e.errno)
                        continue
                    self.assertEqual(got, want[o], (scheme, o))
                h.shutdown()
                self.assertTrue(self.rw.alive())

    def test_stale_replies_never_shift_later_reads(self):
        # The second read's answer is first a stale reply, then, half a second
        # later in a segment of its own, the real one: the previous reply sent,
        # a read reply without "len", one longer than asked. The reads differ
        # in length, as a stale reply of a read of the same kind and length
        # carries nothing that tells it from the answer.
        reads = [(0, 4096), (4 * MiB + 512, 8192), (2 * MiB, 8192), (6 * MiB, 8192), (MiB, 4096)]
        want = {o: read_bytes(self.img, o, n) for o, n in reads}
        for form in ("prev", "nolen", "long"):
            with self.subTest(form):
                p = self.peer("--fault", "stale:%s:0.5@read:2" % form)
                h = nbd.NBD()
                h.connect_uri(self.rw.uri(p.url()))
                outcome = []
                for o, n in reads:
                    # Every read gives its own bytes or fails; never another offset's bytes.
                    try:
                        got = h.pread(n, o)
                    except nbd.Error as e:
                        self.assertTrue(is_eio(e), e.errno)
                        outcome.append("EIO")
                        continue
                    self.assertEqual(got, want[o], (form, o))
                    outcome.append("ok")
                self.assertEqual(outcome[:2], ["ok", "EIO"], form)
                h.shutdown()
                h2 = nbd.NBD()
                h2.connect_uri(self.rw.uri(p.url()))
                self.assertEqual(h2.pread(8192, 2 * MiB), want[2 * MiB])
                h2.shutdown()
                self.assertTrue(self.rw.alive())

    def test_ipv6_addresses_and_schemes_in_any_case(self):
        p6 = self.peer("--host", "::1")
        p = self.peer()
        ptls = self.peer("--tls-cert", self.cert, "--tls-key", self.key)
        want = read_bytes(self.img, 8192, 4096)
        rows = [
            ("IPv6 address", f"qnp://[::1]:{p6.port}/img"),
            ("upper-case scheme", p.url(scheme="QNP")),
            ("mixed-case TLS scheme", ptls.url(scheme="QnPs")),
        ]
        for name, export in rows:
            with self.subTest(name):
                r = nbdsh(self.rw.uri(export), "assert h.pread(4096, 8192) == %r\n" % want)
                self.assertEqual(r.returncode, 0, r.stderr + self.rw.log_text(2000))
        # A client ini session whose "ip" is an IPv6 address.
        for ip in ("::1", "[::1]"):
            with self.subTest(ini_ip=ip):
                with open(os.path.join(self.conf, "qn_client.ini"), "w") as f:
                    f.write(f"[session/far]\nprot=qnp\nip={ip}\nport={p6.port}\nuse_ssl=0\n")
                r = nbdsh(self.rw.uri("///far/img"), "assert h.pread(4096, 8192) == %r\n" % want)
                self.assertEqual(r.returncode, 0, r.stderr + self.rw.log_text(2000))


if __name__ == "__main__":
    unittest.main(verbosity=2)
