#!/usr/bin/env python3
"""Log records of the running service: a ".pcap" log file read back by
capinfos, tshark, tcpdump and a walk of our own (modes "a" and "w", the size
cap, the daemon start, a text file that is no capture), and the UDP record
collector that checks each datagram's envelope, CRC-8 and RC4 encipherment.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import ctypes
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnbd_e2e as e2e  # noqa: E402

UMEM = "dev://umem_disk?size=1M"
TLOG = ["log_debug\n", "log_info\n", "log_notice\n", "log_warn\n", "log_error\n", "log_crit2\n"]
HEADER = bytes.fromhex("d4c3b2a102000400" "0000000000000000" "00000100" "93000000")
KEY = bytes.fromhex("5c1e93a07f2b64d8e0a1773c9b4f2d16")
PR_SET_CHILD_SUBREAPER = 36


def walk(path):
    """(header, [(sec, usec, record)]) of a little-endian pcap of log
    records; each record is what the packet holds: pid, tid, level, texts."""
    data = e2e.read_bytes(path)
    assert len(data) >= 24, len(data)
    off, packets = 24, []
    while off < len(data):
        assert off + 16 <= len(data), f"torn packet header at {off}"
        sec, usec, caplen, length = struct.unpack_from("<IIII", data, off)
        assert caplen == length
        assert off + 16 + caplen <= len(data), f"torn packet at {off}"
        packets.append((sec, usec, data[off + 16:off + 16 + caplen]))
        off += 16 + caplen
    return data[:24], packets


def fields(rec):
    """pid, tid, level and the six texts of a record without its time."""
    pid, tid, level = struct.unpack_from("<IIB", rec, 0)
    texts = rec[9:].split(b"\0")[:6]
    return dict(pid=pid, tid=tid, level=level, tag=texts[0].decode(), tid_name=texts[1].decode(),
                file=texts[2].decode(), line=texts[3].decode(), func=texts[4].decode(),
                msg=texts[5].decode(errors="replace"))


def capinfos_count(path):
    r = e2e.run(["capinfos", "-c", "-M", path])
    for line in r.stdout.splitlines():
        if line.startswith("Number of packets:"):
            return int(line.split(":")[1])
    raise AssertionError(r.stdout + r.stderr)


class Pcap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(e2e.QNBD, os.X_OK):
            raise unittest.SkipTest(f"{e2e.QNBD} not built")
        if not e2e.have("nbdinfo", "capinfos", "tshark", "tcpdump"):
            raise unittest.SkipTest("nbdinfo, capinfos, tshark or tcpdump missing")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qnbd_pcap_")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def serve(self, pcap, ini_extra="", args=(), lines=("call tlog",), opens=1):
        """A foreground run: opens of the RAM disk, the lines, then "exit"."""
        srv = e2e.Server(self.tmp, ini_extra=ini_extra, args=["-o", pcap, *args])
        try:
            self.assertTrue(srv.wait_ready(), srv.log_text())
            for _ in range(opens):
                r = e2e.run(["nbdinfo", "--size", srv.uri(UMEM)])
                self.assertEqual((r.returncode, r.stdout.strip()), (0, "1048576"), r.stderr)
            for line in lines:
                srv.send(line)
            srv.send("exit")
            srv.proc.wait(timeout=30)
            self.assertEqual(srv.proc.returncode, 0, srv.log_text())
        finally:
            srv.stop()
        return srv

    def test_records_of_a_run_agree_in_every_reader(self):
        pcap = os.path.join(self.tmp, "q.pcap")
        srv = self.serve(pcap)
        header, packets = walk(pcap)
        self.assertEqual(header, HEADER)
        recs = [fields(p[2]) for p in packets]
        self.assertTrue(recs)
        self.assertEqual({r["pid"] for r in recs}, {srv.proc.pid})
        times = [p[0] * 1000000 + p[1] for p in packets]
        self.assertEqual(times, sorted(times), "times never go back")

        opens = [r for r in recs if r["msg"] == f"open [{UMEM}] size=1048576\n"]
        self.assertEqual(len(opens), 1, [r["msg"] for r in recs])
        self.assertEqual((opens[0]["tag"], opens[0]["level"]), ("bdsrv", 6))
        self.assertRegex(opens[0]["tid_name"], r"^clisrv_[0-9a-f]{4}")
        tlog = [(r["msg"], r["level"]) for r in recs if r["func"] == "fvar_tlog_func"]
        self.assertEqual(tlog, list(zip(TLOG, [7, 6, 5, 4, 3, 2])))
        self.assertFalse([r for r in recs if r["msg"] == "log_verb\n"])
        self.assertFalse([r for r in recs if r["tag"] in ("net", "bsv")])

        # capinfos, tshark and tcpdump see the same packets.
        self.assertEqual(capinfos_count(pcap), len(packets))
        r = e2e.run(["tshark", "-r", pcap, "-T", "fields", "-e", "frame.time_epoch", "-e", "frame.len"])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [l.split("\t") for l in r.stdout.splitlines()]
        self.assertEqual([int(n) for _, n in rows], [len(p[2]) for p in packets])
        self.assertEqual([round(float(t) * 1000000) for t, _ in rows], times)
        copy = os.path.join(self.tmp, "copy.pcap")
        r = e2e.run(["tcpdump", "-r", pcap, "-w", copy])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(walk(copy)[1], packets)

    def test_append_and_write_modes(self):
        pcap = os.path.join(self.tmp, "m.pcap")
        self.serve(pcap, ini_extra="[log]\nfile_mode=a\n")
        first = len(walk(pcap)[1])
        self.serve(pcap, ini_extra="[log]\nfile_mode=a\n", lines=("call tlog", "call tlog"))
        header, both = walk(pcap)
        self.assertEqual(header, HEADER)
        self.assertEqual(len(both), first + first + 6, "one header, the counts add")
        self.assertEqual(e2e.read_bytes(pcap).count(HEADER[:4]), 1)
        self.assertEqual(capinfos_count(pcap), len(both))
        self.serve(pcap, ini_extra="[log]\nfile_mode=w\n")
        self.assertEqual(len(walk(pcap)[1]), first, "mode w starts afresh")

    def test_size_cap_keeps_whole_packets(self):
        pcap = os.path.join(self.tmp, "c.pcap")
        self.serve(pcap, ini_extra="[log]\nfile_size=16k\n", args=["-l", "verb"], lines=["call tlog"] * 40,
                   opens=3)
        size = os.path.getsize(pcap)
        self.assertLess(size, 16 * 1024)
        header, packets = walk(pcap)
        self.assertEqual(header, HEADER)
        self.assertGreater(len(packets), 20)
        self.assertEqual(capinfos_count(pcap), len(packets))
        self.assertIn("log_verb\n", [fields(p[2])["msg"] for p in packets])

    def test_text_file_named_pcap_is_left_untouched(self):
        pcap = os.path.join(self.tmp, "notes.pcap")
        with open(pcap, "w") as f:
            f.write("these are notes, not a capture\n")
        # The log asked for cannot be written: the service does not start.
        srv = e2e.Server(self.tmp, ini_extra="[log]\nfile_mode=a\n", args=["-o", pcap])
        try:
            self.assertEqual(srv.proc.wait(timeout=60), 1, srv.log_text())
        finally:
            srv.stop()
        self.assertIn(f"log file [{pcap}] cannot be opened", srv.log_text())
        self.assertNotIn("General failure", srv.log_text())
        with open(pcap) as f:
            self.assertEqual(f.read(), "these are notes, not a capture\n")

    def test_daemon_keeps_writing_its_pcap(self):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            self.skipTest("no child subreaper")
        pcap = os.path.join(self.tmp, "d.pcap")
        port = e2e.free_port()
        ini = e2e.write_ini(os.path.join(self.tmp, "d.ini"), port)
        r = e2e.run([e2e.QNBD, "-q", "-d", "-c", ini, "-s", f"nbd_server_port={port}", "-s",
                     "daemon_close_all_fd=1", "-o", pcap], cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(e2e.wait_port(port), "the daemon serves")
        r = e2e.run(["nbdinfo", "--size", e2e.nbd_uri(port, UMEM)])
        self.assertEqual(r.returncode, 0, r.stderr)
        deadline = time.time() + 60
        daemon = None
        while daemon is None and time.time() < deadline:
            for _, _, rec in walk(pcap)[1]:
                f = fields(rec)
                if f["msg"] == f"open [{UMEM}] size=1048576\n":
                    daemon = f["pid"]
            time.sleep(0.05)
        self.assertIsNotNone(daemon, "the daemon's records reach the file")
        os.kill(daemon, signal.SIGTERM)
        _, status = os.waitpid(daemon, 0)
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        header, packets = walk(pcap)
        self.assertEqual(header, HEADER)
        self.assertEqual(e2e.read_bytes(pcap).count(HEADER[:4]), 1)
        self.assertEqual(capinfos_count(pcap), len(packets))
        pids = {fields(p[2])["pid"] for p in packets}
        self.assertIn(daemon, pids)


class Collector(unittest.TestCase):
    """A UDP collector that checks each datagram as a collector must."""

    @classmethod
    def setUpClass(cls):
        if not os.access(e2e.QNBD, os.X_OK):
            raise unittest.SkipTest(f"{e2e.QNBD} not built")
        try:
            import crcmod.predefined  # noqa: F401
            from cryptography.hazmat.primitives.ciphers import Cipher  # noqa: F401
        except ImportError as e:
            raise unittest.SkipTest(f"run with /usr/bin/python3 and python3-crcmod: {e}")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qnbd_udp_")
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def tearDown(self):
        self.sock.close()
        subprocess.run(["rm", "-rf", self.tmp])

    def receive(self, wait=1.0):
        out = []
        self.sock.settimeout(wait)
        while True:
            try:
                out.append(self.sock.recv(4096))
            except socket.timeout:
                return out

    @staticmethod
    def decipher(d):
        from cryptography.hazmat.primitives.ciphers import Cipher
        try:
            from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
        except ImportError:
            from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
        dec = Cipher(ARC4(KEY), mode=None).decryptor()
        return d[:4] + dec.update(d[4:]) + dec.finalize()

    def check(self, d, pid, started, enciphered=False):
        """The envelope's fields; returns the carried log record's fields."""
        import crcmod.predefined
        self.assertEqual(d[:3], b"bsv")
        self.assertEqual(d[3], 0x06 if enciphered else 0x02)
        if enciphered:
            d = self.decipher(d)
        length, body_type = struct.unpack_from("<HH", d, 4)
        self.assertEqual(length, len(d))
        self.assertLessEqual(len(d), 1472)
        crc = crcmod.predefined.mkCrcFun("crc-8")
        self.assertEqual(crc(d[3:-1]), d[-1], "CRC-8 over offsets 3 to length - 2")
        self.assertEqual(body_type, 5)
        sid, bid, stime, ver_id, app_id, os_id, arch_id, type_id = struct.unpack_from("<QQQIHBBH", d, 8)
        self.assertEqual((ver_id, app_id, os_id, arch_id, type_id), (0x01020600, 2, 3, 1, 1))
        self.assertTrue(started[0] - 1 <= stime <= started[1] + 1, (stime, started))
        rest = d[42:-1]
        host, rec = rest.split(b"\0", 1)
        self.assertEqual(host.decode(), socket.gethostname() or "none")
        sec, usec = struct.unpack_from("<QI", rec, 0)
        self.assertTrue(started[0] - 1 <= sec <= time.time() + 1)
        f = fields(rec[12:])
        if pid is not None:
            self.assertEqual(f["pid"], pid)
        return f

    def start(self, scheme="udp"):
        before = int(time.time())
        srv = e2e.Server(self.tmp, ini_extra=f"[log]\nbsvlog={scheme}://127.0.0.1:{self.port}\n")
        self.assertTrue(srv.wait_ready(), srv.log_text())
        return srv, (before, int(time.time()))

    def fault_datagrams(self, scheme):
        srv, started = self.start(scheme)
        try:
            srv.send("call tlog")
            self.assertEqual(self.receive(1.5), [], "plain records stay home")
            srv.send("call null")
            srv.proc.wait(timeout=30)
            self.assertEqual(srv.proc.returncode, 254, srv.log_text())
        finally:
            srv.stop()
        got = self.receive(1.5)
        self.assertEqual(len(got), 2, got)
        recs = [self.check(d, srv.proc.pid, started, enciphered=(scheme == "udps")) for d in got]
        self.assertEqual([r["level"] for r in recs], [2, 2])
        self.assertIn("signo=", recs[1]["msg"])
        return got

    def test_fault_records_reach_the_collector(self):
        self.fault_datagrams("udp")

    def test_udps_enciphers_the_same_envelope(self):
        for d in self.fault_datagrams("udps"):
            self.assertEqual(d[:4], b"bsv\x06")
            self.assertNotEqual(self.decipher(d)[4:], d[4:])

    def test_daemon_sends_its_command_line(self):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            self.skipTest("no child subreaper")
        port = e2e.free_port()
        ini = e2e.write_ini(os.path.join(self.tmp, "d.ini"), port,
                            extra=f"[log]\nbsvlog=udp://127.0.0.1:{self.port}\n")
        before = int(time.time())
        r = e2e.run([e2e.QNBD, "-q", "-d", "-c", ini, "-s", f"nbd_server_port={port}"], cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(e2e.wait_port(port))
        got = self.receive(2.0)
        daemon = None
        try:
            self.assertEqual(len(got), 1, got)
            f = self.check(got[0], None, (before, int(time.time())))
            self.assertTrue(f["msg"].startswith("cmdline=["), f["msg"])
            self.assertIn("-d", f["msg"])
            self.assertEqual(f["level"], 7)
        finally:
            # The daemon is this process's child now (subreaper): find it by its port.
            for p in os.listdir("/proc"):
                if p.isdigit():
                    try:
                        with open(f"/proc/{p}/cmdline") as f:
                            mine = f"nbd_server_port={port}" in f.read()
                        if mine and os.readlink(f"/proc/{p}/exe") == os.path.realpath(e2e.QNBD):
                            daemon = int(p)
                    except OSError:
                        pass
            if daemon:
                os.kill(daemon, signal.SIGTERM)
                os.waitpid(daemon, 0)


if __name__ == "__main__":
    unittest.main()
