#!/usr/bin/env python3
"""The memory qnz images cost one qnbd and the bytes a new connection is
served: 100,000 blocks of 2 bytes held by the decoded-block cache take what
they are charged, a sparse image whose record claims 256 MiB costs no
resident memory on two connections, an image whose index lists a million
points costs eight connections far less than a copy each, writable opens
that append nothing keep no record buffer of a block's size, and an image
rewritten or grown in place while a connection keeps it open is served anew
to the next connection.
Memory is counted as the resident peak (reset before each count), which load
cannot change.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import os
import random
import shutil
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnz_image  # noqa: E402
from qnbd_e2e import MiB, QNBD, Server, env, status_kib  # noqa: E402

try:
    import nbd
except ImportError:  # run by another Python than the system's
    nbd = None


@unittest.skipUnless(os.access(QNBD, os.X_OK) and nbd is not None, "qnbd not built or python3-libnbd missing")
class QnzCache(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_e2e_qnzc_")
        # The sanitizer's quarantine of freed memory (256 MiB by default)
        # would hide what the service holds; leaks are still found.
        asan = env().get("ASAN_OPTIONS", "")
        cls.server = Server(cls.tmp, "ro", readonly=True,
                            env_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"})
        if not cls.server.wait_ready():
            print(cls.server.log_text()[-4000:], file=sys.stderr)
            cls.server.stop()
            raise RuntimeError("qnbd did not start")

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        if code != 0:
            raise AssertionError(f"qnbd exit status {code}")

    def connect(self, path):
        return self.server.connect(path)

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def reset_peak(self):
        """The resident peak starts again from what is resident now."""
        with open(f"/proc/{self.server.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        return status_kib(self.server.proc.pid, "VmRSS")

    def peak(self):
        return status_kib(self.server.proc.pid, "VmHWM")

    def test_tiny_blocks_take_what_they_are_charged(self):
        # Each block held by the cache once took a mapping of a page of its
        # own while it was charged its 2 bytes and a little bookkeeping.
        raw = random.Random(3).randbytes(200000)
        path = self.write("tiny.qnz", qnz_image.encode(raw, block_len=2)[0])
        h = self.connect(path)
        self.assertEqual(h.pread(4096, 0), raw[:4096])  # the connection's own buffers first
        before = self.reset_peak()
        for i in range(0, len(raw), 2):
            self.assertEqual(h.pread(1, i + 1), raw[i + 1:i + 2], i)
        grown = self.peak() - before
        h.shutdown()
        self.assertLess(grown, 320 * 1024, f"the resident peak grew by {grown} KiB")

    def test_a_record_claiming_more_than_the_file_holds_costs_nothing(self):
        # One block of 128 MiB whose record claims 256 MiB: the file is as
        # long as the claim but holds a few KiB, the rest is a hole.
        bl = 128 * MiB
        claim = 2 * bl
        path = os.path.join(self.tmp, "sparse.qnz")
        with open(path, "wb") as f:
            f.write(qnz_image.pack_header(block_len=bl, file_len=bl) + struct.pack("<I", claim))
            f.write(b"\x1f" * 4096)  # an LZ4 token asking for more literals than follow
            f.seek(qnz_image.HEAD + 4 + claim)
            f.write(struct.pack("<I", claim))
        self.assertLess(os.stat(path).st_blocks * 512, 64 * 1024)
        before = self.reset_peak()
        conns = [self.connect(path) for _ in range(2)]
        for _ in range(3):
            for h in conns:
                for off, n in ((0, 4096), (bl - 512, 512), (MiB, 2 * MiB)):
                    with self.assertRaises(nbd.Error):
                        h.pread(n, off)
        grown = self.peak() - before
        for h in conns:
            h.shutdown()
        self.assertLess(grown, 128 * 1024, f"the resident peak grew by {grown} KiB")
        self.assertTrue(self.server.alive())

    def test_an_index_of_a_million_points_is_not_held_by_every_connection(self):
        # Blocks of 4 bytes and an index point at every block: a 20 MiB
        # file whose trailer (or side file) lists a million record offsets,
        # 8 MiB that each connection once read whole and kept.
        raw = random.Random(5).randbytes(4 * MiB)
        image, side = qnz_image.encode(raw, pack_type=0, block_len=4, off_blksize=4, index="side")
        trailer, _ = qnz_image.encode(raw, pack_type=0, block_len=4, off_blksize=4)
        rng = random.Random(6)
        for where, data in (("trailer", trailer), ("side file", image)):
            with self.subTest(where):
                path = self.write(f"points_{where[0]}.qnz", data)
                if where == "side file":
                    with open(path + "_off", "wb") as f:
                        f.write(side)
                before = self.reset_peak()
                conns = [self.connect(path) for _ in range(8)]
                for h in conns:
                    for off in [len(raw) - 3] + [rng.randrange(len(raw) - 40) for _ in range(20)]:
                        n = min(40, len(raw) - off)
                        self.assertEqual(h.pread(n, off), raw[off:off + n], off)
                grown = self.peak() - before
                for h in conns:
                    h.shutdown()
                self.assertLess(grown, 24 * 1024, f"the resident peak grew by {grown} KiB")

    def test_writable_opens_keep_no_record_buffer_they_do_not_append_with(self):
        # Unfinished images of 64 MiB blocks, with one record behind
        # file_len = 0 as a writer that died would leave it: its length
        # words are in place, its bytes a hole. Every writable open looks at
        # it for the true end. Then an image of stored 8 MiB blocks, a part
        # of each read by a connection of its own (the cache holds the
        # blocks): a writable open that appends nothing needs no 16 MiB
        # append buffer. Eight connections stay open in each case.
        bl = 64 * MiB
        tails = [("a claim above what LZ4 packs a block to", 1, 2 * bl), ("a whole block, stored", 0, bl)]
        raw = random.Random(8).randbytes(64 * MiB)
        asan = env().get("ASAN_OPTIONS", "")
        rw = Server(self.tmp, "rw", readonly=False,
                    env_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"})
        try:
            self.assertTrue(rw.wait_ready(), rw.log_text()[-3000:])
            cases = []
            for i, (name, pack_type, zlen) in enumerate(tails):
                path = os.path.join(self.tmp, f"tail_{i}.qnz")
                with open(path, "wb") as f:
                    f.write(qnz_image.pack_header(pack_type=pack_type, block_len=bl, file_len=0))
                    f.write(struct.pack("<I", zlen))
                    f.seek(qnz_image.HEAD + 4 + zlen)
                    f.write(struct.pack("<I", zlen))
                self.assertLess(os.stat(path).st_blocks * 512, 64 * 1024)
                cases.append((name, path, [[]] * 8, 100))
            parts = [[(i * 8 * MiB + 4096, 4096)] for i in range(8)]
            cases.append(("blocks read in part", self.write("rw_blocks.qnz", qnz_image.encode(
                raw, pack_type=0, block_len=8 * MiB)[0]), parts, 100))
            for name, path, reads, most in cases:
                with self.subTest(name):
                    with open(f"/proc/{rw.proc.pid}/clear_refs", "w") as f:
                        f.write("5")
                    before = status_kib(rw.proc.pid, "VmRSS")
                    conns = []
                    for own in reads:
                        h = rw.connect(path)
                        conns.append(h)
                        for off, n in own:
                            self.assertEqual(h.pread(n, off), raw[off:off + n])
                    grown = status_kib(rw.proc.pid, "VmHWM") - before
                    for h in conns:
                        h.shutdown()
                    self.assertLess(grown, most * 1024, f"the resident peak grew by {grown} KiB")
            self.assertTrue(rw.alive())
        finally:
            self.assertEqual(rw.stop(), 0)

    def test_an_image_changed_in_place_is_served_anew(self):
        # The same guid before and after: only the file's state tells the
        # images apart. Reads of parts of blocks go through the cache.
        rng = random.Random(4)
        bl = 4096
        cases = [
            ("rewritten, same size", rng.randbytes(5 * bl + 100), rng.randbytes(5 * bl + 100), 0),
            ("grown", rng.randbytes(2 * bl + 100), None, 1),
        ]
        for name, old, new, pack_type in cases:
            if new is None:
                new = old[:2 * bl] + rng.randbytes(3 * bl)
            with self.subTest(name):
                path = self.write(f"changed_{pack_type}.qnz", qnz_image.encode(old, pack_type=pack_type,
                                                                                block_len=bl)[0])
                keeper = self.connect(path)
                parts = [(off, 40) for off in range(50, len(old), bl)]
                for off, n in parts:
                    self.assertEqual(keeper.pread(n, off), old[off:off + n])
                stamp = os.stat(path).st_mtime_ns
                time.sleep(0.05)  # a file clock tick, so the rewrite has a time of its own
                with open(path, "r+b") as f:
                    f.write(qnz_image.encode(new, pack_type=pack_type, block_len=bl)[0])
                    f.truncate()
                self.assertNotEqual(os.stat(path).st_mtime_ns, stamp)
                fresh = self.connect(path)
                self.assertEqual(fresh.get_size(), len(new))
                for off, n in parts + [(len(new) - 10, 10)]:
                    self.assertEqual(fresh.pread(n, off), new[off:off + n], off)
                fresh.shutdown()
                keeper.shutdown()


if __name__ == "__main__":
    unittest.main(verbosity=2)
