#!/usr/bin/env python3
"""RAID sets whose members fail while they are served, and sets nested so
that their stripe locks could wait on each other.

A member cut short (to nothing, to half) while clients write to the set:
every acknowledged byte reads back as written (or as a write that failed
since), never as zeros, in the writing connections and in later ones;
RAID1, 5 and 6 keep serving every block, RAID0 (the control) answers the
blocks of the cut member with EIO.

Sets A = [a0, a1, missing, B] and B = [b0, b1, missing, P], where P (of
A's geometry) names a0 and a1 in A's roles and no other. A set never joins
a record it holds, so A is a record of its own, locked before B's and B's
before P's: readers of both on stripe 0, round after round, are each
answered with the bytes that set reads alone (or EIO), none waits for
ever, no thread or descriptor is left once they close, and SIGTERM ends
the service promptly.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import errno
import os
import random
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import md_fixture as md  # noqa: E402
from qnbd_e2e import Server  # noqa: E402

try:
    import nbd
except ImportError:  # run by another Python than the system's
    nbd = None

MEMBER = 2 << 20
CHUNK = 16384
BLOCK = 4096
WRITERS = 4
OPS = 60  # per writer, reads of its own blocks mixed in
HANG = 120  # seconds: only a hang takes this long
READERS = 4  # of each nested set at once


def project(path, option, members):
    return md.raw_project(path, option, members, CHUNK)


def is_eio(e):
    """libnbd names the error number (or gives it)."""
    return e.errno in ("EIO", errno.EIO)


def members_of(d, prefix, n):
    paths = []
    for i in range(n):
        p = os.path.join(d, f"{prefix}{i}.raw")
        with open(p, "wb") as f:
            f.truncate(MEMBER)
        paths.append(p)
    return paths


def answered_in_time(fn, timeout=HANG):
    """fn() on a thread: its result, or the exception it raised; None when
    it is still running after timeout (a hang)."""
    out = []
    t = threading.Thread(target=lambda: out.append(_call(fn)), daemon=True)
    t.start()
    t.join(timeout)
    return out[0] if out else None


def _call(fn):
    try:
        return fn()
    except Exception as e:  # an answer too
        return e


@unittest.skipUnless(nbd is not None, "python3-libnbd missing")
class MembersCutShortWhileServed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_raidcut_")
        cls.srv = Server(cls.tmp, readonly=False)
        assert cls.srv.wait_ready(), cls.srv.log_text(4000)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def writer(self, h, blocks, seed, redundant, acked, maybe, cut, bad, errors):
        """One connection: writes to its own blocks, reading them back in
        between; the main thread cuts a member once enough were taken."""
        rng = random.Random(seed)
        try:
            for _ in range(OPS):
                off = rng.choice(blocks) * BLOCK
                if rng.random() < 0.6:
                    data = rng.randbytes(BLOCK)
                    try:
                        h.pwrite(data, off)
                        acked[off] = data
                        maybe.pop(off, None)
                    except nbd.Error:
                        maybe.setdefault(off, []).append(data)
                    if len(acked) >= WRITERS * 8:
                        cut.set()
                    continue
                try:
                    got = bytes(h.pread(BLOCK, off))
                except nbd.Error as e:
                    if redundant or not is_eio(e):
                        bad.append(f"read at {off}: {e}")
                    continue
                if got != acked.get(off, bytes(BLOCK)) and got not in maybe.get(off, ()):
                    bad.append(f"read at {off}: bytes nobody wrote there")
        except Exception as e:  # reported by the test thread
            errors.append(repr(e))

    def check_all(self, h, acked, maybe):
        """Every block h serves: the number answered with EIO."""
        refused = 0
        for off in range(0, h.get_size(), BLOCK):
            try:
                got = bytes(h.pread(BLOCK, off))
            except nbd.Error as e:
                self.assertTrue(is_eio(e), f"block at {off}: {e}")
                refused += 1
                continue
            self.assertTrue(got == acked.get(off, bytes(BLOCK)) or got in maybe.get(off, ()),
                            f"block at {off}: bytes nobody wrote there (zeros: {got == bytes(BLOCK)})")
        return refused

    def run_case(self, option, n, keep, redundant):
        d = tempfile.mkdtemp(dir=self.tmp)
        paths = members_of(d, "m", n)
        export = project(os.path.join(d, "set.qni"), option, paths)
        # Every connection but the last opens the set before the cut.
        handles = [self.srv.connect(export) for _ in range(WRITERS + 1)]
        size = handles[0].get_size()
        nblocks = size // BLOCK
        acked, maybe, bad, errors = {}, {}, [], []
        cut = threading.Event()
        threads = [threading.Thread(target=self.writer,
                                    args=(handles[k], list(range(k, nblocks, WRITERS)), f"{option}/{keep}/{k}",
                                          redundant, acked, maybe, cut, bad, errors))
                   for k in range(WRITERS)]
        for t in threads:
            t.start()
        self.assertTrue(cut.wait(HANG), "the writers took no writes")
        os.truncate(paths[1], keep)
        for t in threads:
            t.join(HANG)
            self.assertFalse(t.is_alive(), "a writer hangs")
        self.assertEqual(errors, [], self.srv.log_text(3000))
        self.assertEqual(bad, [], "reads in the writing connections")
        for h in handles[:WRITERS]:
            h.shutdown()
        # A connection that did not write reads every block.
        h = handles[WRITERS]
        try:
            refused = self.check_all(h, acked, maybe)
            with self.assertRaises(nbd.Error, msg="a set missing a member takes no writes"):
                h.pwrite(bytes(BLOCK), 0)
        finally:
            h.shutdown()
        if redundant:
            self.assertEqual(refused, 0, "a set that can rebuild serves every block")
        else:
            self.assertGreater(refused, 0, "the cut member's blocks are not served")
        # And one that opens the set now, every earlier one closed: the cut
        # member (to nothing too) is still the member that failed. A set that
        # can rebuild opens at its size and serves every block as
        # acknowledged; one that cannot may refuse to open.
        try:
            h = self.srv.connect(export)
        except nbd.Error:
            self.assertFalse(redundant, "a set that can rebuild opens after the cut")
            return
        try:
            self.assertEqual(h.get_size(), size, "the set opened after the cut")
            refused = self.check_all(h, acked, maybe)
        finally:
            h.shutdown()
        if redundant:
            self.assertEqual(refused, 0, "a set opened after the cut serves every block")

    def test_cut_members(self):
        for option, n, redundant in (("raid1", 2, True), ("raid5_ls", 3, True), ("raid6_ls", 4, True),
                                     ("raid0", 3, False)):
            for keep in (0, MEMBER // 2):
                with self.subTest(option=option, keep=keep):
                    self.run_case(option, n, keep, redundant)


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


@unittest.skipUnless(nbd is not None, "python3-libnbd missing")
class NestedSetsThatReachEachOther(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qnbd_raidnest_")
        a0, a1, b0, b1 = members_of(self.tmp, "d", 4)
        # Written once, so that the reads have something to rebuild.
        with open(a0, "r+b") as f:
            f.write(os.urandom(MEMBER))
        gap = "raid://slot/missing"
        p = project(os.path.join(self.tmp, "p.qni"), "raid6_ls", [a0, a1, gap, gap])
        self.b = project(os.path.join(self.tmp, "b.qni"), "raid6_ls", [b0, b1, gap, p])
        self.a = project(os.path.join(self.tmp, "a.qni"), "raid6_ls", [a0, a1, gap, self.b])
        # Two opens that reach each other: A2 over Q (B's members in B's
        # roles), C over R (A2's members in A2's roles).
        a2, = members_of(self.tmp, "e", 1)
        self.a2_own = a2  # held by A2's open alone
        q = project(os.path.join(self.tmp, "q.qni"), "raid6_ls", [b0, b1, gap, gap])
        r = project(os.path.join(self.tmp, "r.qni"), "raid6_ls", [a0, a1, gap, gap])
        self.a2 = project(os.path.join(self.tmp, "a2.qni"), "raid6_ls", [a0, a1, a2, q])
        self.c = project(os.path.join(self.tmp, "c.qni"), "raid6_ls", [b0, b1, gap, r])
        self.srv = Server(self.tmp, readonly=False)
        assert self.srv.wait_ready(), self.srv.log_text(4000)

    def tearDown(self):
        self.srv.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def read_stripe0(self, export):
        h = self.srv.connect(export)
        try:
            return bytes(h.pread(CHUNK * 2, 0))
        finally:
            h.shutdown()

    def test_no_reader_waits_for_ever(self):
        # A first client of B, so that the threads and descriptors counted
        # next are those of a service that has served it.
        alone = {}
        for export in (self.b, self.a):
            alone[export] = answered_in_time(lambda: self.read_stripe0(export))
            self.assertTrue(isinstance(alone[export], bytes), f"{str(alone[export])[:200]}\n{self.srv.log_text(3000)}")
        base_threads, base_fds = counts(self.srv.proc.pid)
        for round_ in range(10):
            # Readers of both at once, every one on stripe 0.
            readers = [(e, k) for e in (self.a, self.b) for k in range(READERS)]
            got = {}
            threads = [threading.Thread(target=lambda r=r: got.__setitem__(r, answered_in_time(
                lambda: self.read_stripe0(r[0])))) for r in readers]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for (export, k), answer in got.items():
                name = "A" if export == self.a else "B"
                self.assertIsNotNone(answer, f"round {round_}: reader {k} of {name} hangs")
                if isinstance(answer, nbd.Error):
                    self.assertTrue(is_eio(answer), f"round {round_}: reader {k} of {name}: {answer}")
                else:
                    self.assertTrue(isinstance(answer, bytes), f"round {round_}: reader {k} of {name}: {str(answer)[:200]}")
                    self.assertTrue(answer == alone[export], f"round {round_}: reader {k} of {name} read other bytes")
        # Every thread and descriptor of those clients goes with them.
        deadline = time.monotonic() + HANG
        while time.monotonic() < deadline and counts(self.srv.proc.pid) > (base_threads, base_fds):
            time.sleep(0.1)
        threads_now, fds_now = counts(self.srv.proc.pid)
        self.assertLessEqual(threads_now, base_threads, "threads left behind")
        self.assertLessEqual(fds_now, base_fds, "descriptors left behind")
        t0 = time.monotonic()
        self.srv.stop()
        self.assertLess(time.monotonic() - t0, 30, "SIGTERM waits on the readers")

    def test_a_cycle_of_two_opens_is_refused(self):
        h = self.srv.connect(self.a2)
        try:
            self.assertEqual(len(h.pread(CHUNK * 2, 0)), CHUNK * 2)
            refused = answered_in_time(lambda: self.read_stripe0(self.c))
            self.assertTrue(isinstance(refused, nbd.Error), f"C opened while A2 is open: {str(refused)[:200]}")
            self.assertEqual(len(h.pread(CHUNK * 2, 0)), CHUNK * 2, "A2 stops serving")
        finally:
            h.shutdown()
        self.assertIn("raid6 set reaches a set under it whose stripes reach its own", self.srv.log_text())
        # A2 closed (a client that leaves does not wait for its device to
        # close), nothing reaches C's sets the other way.
        self.assertTrue(self.srv.wait_released(self.a2_own), "A2 stays open after its client left")
        served = answered_in_time(lambda: self.read_stripe0(self.c))
        self.assertTrue(isinstance(served, bytes), f"{str(served)[:200]}\n{self.srv.log_text(3000)}")


if __name__ == "__main__":
    unittest.main()
