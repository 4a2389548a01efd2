"""The memory that open images hold, for the whole service: sixteen
connections each to a qcow2 image of 2 MiB clusters (as qemu-img writes
them) and to an EWF image of 16 MiB chunks (the largest ewfacquire writes),
each reading every unit, grow the service by no more than its one image
memory budget; the opens past it are refused with the reason, and the
resident memory falls back once the connections close. The opens of one
client address hold at most three quarters of the budget: another address
is still served, also by a set of images whose reads that address was
refused."""
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import md_fixture as md  # noqa: E402
import qnbd_e2e as q  # noqa: E402
from image_open_files_test import go, read_at  # noqa: E402

try:
    import nbd
except ImportError:  # run by another Python than the system's
    nbd = None

CONNECTIONS = 16
GiB = 1 << 30


def budget():
    """The service's default: a quarter of the machine's memory, at most 1 GiB."""
    with open("/proc/meminfo") as f:
        total = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemTotal:"))
    return min(GiB, total // 4)


def connect_from(port, export, source):
    """A python3-libnbd handle on export, over a connection from the address
    source."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    h = nbd.NBD()
    h.set_export_name(export)
    h.connect_socket(s.detach())  # the handle owns the socket, also when this fails
    return h


def sh(cwd, cmd):
    r = q.run(["bash", "-c", cmd], cwd=cwd, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd}: {r.stderr}")


@unittest.skipUnless(nbd is not None and q.have("qemu-img", "qemu-io", "ewfacquire", "nbdinfo"),
                     "python3-libnbd, qemu-img, qemu-io, ewfacquire or nbdinfo missing")
class ImageMemoryBudget(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_imgmem_")
        d = cls.tmp
        sh(d, "qemu-img create -q -f qcow2 -o cluster_size=2M big.qcow2 1G && "
              "qemu-io -f qcow2 -c 'write -P 0x5a 0 86M' big.qcow2 >/dev/null")
        q.write_random(os.path.join(d, "disk.raw"), 144 * q.MiB)
        sh(d, "ewfacquire -u -q -t big16m -b 32768 -c none disk.raw && rm -f disk.raw")
        # Small chunks: an open of little memory, and chunk tables of more
        # (65,534 entries each); a set over a copy of it.
        sh(d, "truncate -s 1G zero.raw && ewfacquire -u -q -t small -b 16 -c best zero.raw && rm -f zero.raw && "
              "cp small.E01 member.E01")
        cls.set = md.project(os.path.join(d, "set.qni"), "raid_raw", ["member.E01"], "[raid_conf]\ntype=jbod")
        # The sanitizer's quarantine would keep freed memory resident.
        asan = q.env().get("ASAN_OPTIONS", "")
        cls.server = q.Server(d, env_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=1"
                                            ":thread_local_quarantine_size_kb=64"})
        if not cls.server.wait_ready():
            raise RuntimeError("qnbd did not start: " + cls.server.log_text(3000))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def rss(self):
        return q.status_kib(self.server.proc.pid, "VmRSS") * 1024

    def test_a_set_refused_memory_stays_whole_for_other_addresses(self):
        """127.0.0.1 opens images, largest first, until each is refused for
        its share, and a set of one EWF image while there is room for it:
        its read of the set is refused for want of memory (ENOMEM), and the
        image is not failed for the set: 127.0.0.2 opens the set and reads
        it. Once all close, the whole budget is free again."""
        if budget() < 800 * q.MiB:
            self.skipTest(f"a budget of {budget() >> 20} MiB holds no open of the qcow2 image")
        # A service of its own: its refusals are not the other tests' to count.
        srv = q.Server(self.tmp, "set")
        self.addCleanup(srv.stop)
        self.assertTrue(srv.wait_ready(), srv.log_text(3000))
        images = ("big.qcow2", "big16m.E01", "set", "small.E01")
        held, in_set = [], None
        try:
            for name in images:
                while len(held) < 240:
                    s, why = go(srv.port, self.set if name == "set" else os.path.join(self.tmp, name), "127.0.0.1")
                    if s is None:
                        self.assertIn("image memory budget: ", why)
                        if name != "set" or not held:
                            break
                        held.pop().close()  # the last large one makes room for the set
                        continue
                    held.append(s)
                    if name == "set":
                        in_set = s
                        break
            self.assertIsNotNone(in_set)
            self.assertLess(len(held), 240, "the share never ran out")
            with self.assertRaisesRegex(ConnectionError, "error 12$"):
                read_at(in_set, 0, 4096)
            s, why = go(srv.port, self.set, "127.0.0.2")
            self.assertIsNone(why)
            held.append(s)
            self.assertEqual(read_at(s, 512 * q.MiB, 4096), bytes(4096))
        finally:
            for s in held:
                s.close()
        for name in ("big.qcow2", "big16m.E01", "small.E01", "member.E01"):
            self.assertTrue(srv.wait_released(os.path.join(self.tmp, name)), name)
        # Two opens of the largest image fit in the budget: nothing is held.
        s, why = go(srv.port, os.path.join(self.tmp, "big.qcow2"), "127.0.0.3")
        self.assertIsNone(why)
        t, why = go(srv.port, os.path.join(self.tmp, "big.qcow2"), "127.0.0.4")
        s.close()
        self.assertIsNone(why)
        t.close()

    def test_connections_share_one_budget_and_give_it_back(self):
        images = {"big.qcow2": 2 * q.MiB, "big16m.E01": 16 * q.MiB}
        base = self.rss()
        held, refused, peak = [], {}, 0
        for i in range(CONNECTIONS):
            for j, (name, unit) in enumerate(images.items()):
                # Each from an address of its own: together they may hold
                # the whole budget, one address only three quarters of it.
                source = f"127.0.0.{2 * i + j + 1}"
                try:
                    h = connect_from(self.server.port, os.path.join(self.tmp, name), source)
                except nbd.Error:
                    refused[name] = refused.get(name, 0) + 1
                    continue
                held.append(h)
                for at in range(0, min(h.get_size(), 160 * q.MiB), unit):
                    self.assertEqual(len(h.pread(4096, at)), 4096)
                peak = max(peak, self.rss() - base)
        print(f"{len(held)} connections served, refused {refused}; grew {peak >> 20} MiB at most",
              file=sys.stderr)
        self.assertTrue(held and refused, "every open served or none")
        # The reason, in the log and to the client.
        self.assertEqual(self.server.log_text().count("image memory budget: "), sum(refused.values()))
        r = q.run(["nbdinfo", self.server.uri(os.path.join(self.tmp, "big.qcow2"))], env=q.env(LIBNBD_DEBUG="1"))
        said = [ln for ln in r.stderr.splitlines() if "server error message" in ln]
        self.assertTrue(any("image memory budget: this qcow image may hold" in ln for ln in said), r.stderr[-2000:])
        # The budget, and what the sanitizer adds to it (a shadow byte for
        # every eight) and the connections' own buffers.
        self.assertLess(peak, budget() * 9 // 8 + 96 * q.MiB)
        for h in held:
            h.shutdown()
        for name in images:
            self.assertTrue(self.server.wait_released(os.path.join(self.tmp, name)))
        deadline = time.monotonic() + 60
        while self.rss() - base >= 256 * q.MiB and time.monotonic() < deadline:
            time.sleep(0.2)
        left = self.rss() - base
        print(f"{left >> 20} MiB more resident after they closed", file=sys.stderr)
        self.assertLess(left, 256 * q.MiB, "memory stays resident after every connection closed")
        # And the budget is free again.
        h = nbd.NBD()
        h.connect_uri(self.server.uri(os.path.join(self.tmp, "big16m.E01")))
        h.shutdown()

    def test_one_address_holds_at_most_three_quarters_of_the_budget(self):
        share = budget() - budget() // 4
        if budget() < 800 * q.MiB:
            self.skipTest(f"a budget of {budget() >> 20} MiB holds no two opens of the qcow2 image")
        qcow = os.path.join(self.tmp, "big.qcow2")
        held = []
        try:
            # 127.0.0.1 opens until its share is held, and is told so.
            why = None
            while why is None and len(held) < 8:
                s, why = go(self.server.port, qcow, "127.0.0.1")
                if s is not None:
                    held.append(s)
            self.assertTrue(held, why)
            self.assertIsNotNone(why, "one address held eight opens")
            m = re.fullmatch(r"image memory budget: this qcow image may hold (\d+) MiB, the opens of this client "
                             r"address hold (\d+) MiB of the (\d+) MiB one address may hold", why)
            self.assertIsNotNone(m, why)
            cost, mine, limit = (int(g) for g in m.groups())
            self.assertEqual(limit, (share + q.MiB - 1) >> 20)
            self.assertGreater(cost + mine, limit)
            # Another address is still served while it holds that.
            s, why = go(self.server.port, qcow, "127.0.0.2")
            self.assertIsNone(why)
            held.append(s)
            self.assertEqual(read_at(s, 0, 4096), b"\x5a" * 4096)
            self.assertEqual(read_at(held[0], 85 * q.MiB, 4096), b"\x5a" * 4096)
        finally:
            for s in held:
                s.close()
        self.assertTrue(self.server.wait_released(qcow))


if __name__ == "__main__":
    unittest.main(verbosity=2)
