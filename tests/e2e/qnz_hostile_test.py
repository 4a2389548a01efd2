#!/usr/bin/env python3
"""Hostile and damaged qnz images served by one qnbd: images of both byte
orders cut at every structure boundary and one byte either side, headers
with huge block and file lengths, and block length 1. Each is read whole and
at random: every read gives the source's bytes or fails with an error, the
server stays up and serves a good image afterwards, and eight connections to
the costliest image an open accepts (blocks of the largest length in a small
file) raise the server's VmPeak by less than 256 MiB.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import os
import random
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnz_image  # noqa: E402
from qnbd_e2e import MiB, QNBD, Server, status_kib  # noqa: E402

try:
    import nbd
except ImportError:  # run by another Python than the system's
    nbd = None


def boundaries(image, big):
    """Every structure boundary of an image: header end, each record's two
    length words and data end, the trailer's start, entries and end."""
    o = ">" if big else "<"
    h = qnz_image.parse_header(image)
    end = h["off_cache"] or len(image)
    cuts = [0, 4, 12, 24, 48, qnz_image.HEAD]
    f = qnz_image.HEAD
    while f < end:
        zlen, = struct.unpack(o + "I", image[f:f + 4])
        body = (zlen + 3) & ~3
        cuts += [f + 4, f + 4 + zlen, f + 4 + body, f + 8 + body]
        f += 8 + body
    if h["off_cache"]:
        cuts += [end + 4, len(image) - 4, len(image)]
    return sorted({c + d for c in cuts for d in (-1, 0, 1) if 0 < c + d < len(image)})


@unittest.skipUnless(os.access(QNBD, os.X_OK) and nbd is not None, "qnbd not built or python3-libnbd missing")
class QnzHostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_e2e_qnzh_")
        cls.server = Server(cls.tmp, "ro", readonly=True)
        if not cls.server.wait_ready():
            print(cls.server.log_text()[-4000:], file=sys.stderr)
            cls.server.stop()
            raise RuntimeError("qnbd did not start")
        rng = random.Random(5)
        cls.raw = rng.randbytes(3000) + bytes(3000) + rng.randbytes(1500)
        cls.good = os.path.join(cls.tmp, "good.qnz")
        with open(cls.good, "wb") as f:
            f.write(qnz_image.encode(cls.raw, block_len=1024, off_blksize=2048)[0])

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        if code != 0:
            raise AssertionError(f"qnbd exit status {code}")

    def connect(self, path):
        return self.server.connect(path)

    def read_checked(self, path, want, rng):
        """Opens path; every read that succeeds must give want's bytes.
        False when the open is refused."""
        try:
            h = self.connect(path)
        except nbd.Error:
            return False
        try:
            size = h.get_size()
            self.assertLessEqual(size, len(want), path)
            reads = [(0, size)] + [(o, rng.randrange(1, 3000)) for o in (rng.randrange(size) for _ in range(12))]
            for off, n in reads:
                n = min(n, size - off)
                if n <= 0:
                    continue
                try:
                    got = h.pread(n, off)
                except nbd.Error:
                    continue
                self.assertEqual(got, want[off:off + n], f"{path}: {off}+{n}")
        finally:
            h.shutdown()
        return True

    def assert_serves_good(self):
        self.assertTrue(self.server.alive(), self.server.log_text()[-3000:])
        h = self.connect(self.good)
        self.assertEqual(h.pread(len(self.raw), 0), self.raw)
        h.shutdown()

    def test_cut_at_every_boundary_both_orders(self):
        rng = random.Random(7)
        for big in (False, True):
            for index in ("trailer", "none"):
                image = qnz_image.encode(self.raw, big=big, block_len=1024, off_blksize=2048, index=index)[0]
                for cut in boundaries(image, big):
                    path = os.path.join(self.tmp, f"cut_{int(big)}_{index}_{cut}.qnz")
                    with open(path, "wb") as f:
                        f.write(image[:cut])
                    with self.subTest(big=big, index=index, cut=cut):
                        self.read_checked(path, self.raw, rng)
                    os.unlink(path)
        self.assert_serves_good()

    def test_hostile_headers(self):
        rng = random.Random(8)
        one = qnz_image.encode(self.raw[:700], pack_type=0, block_len=1, off_blksize=64)[0]
        cases = [
            ("block_len 1, file_len near 2^62", qnz_image.pack_header(block_len=1, file_len=(1 << 62) - 3), False),
            ("big-endian, the same", qnz_image.pack_header(big=True, block_len=1, file_len=(1 << 62) - 3), False),
            ("block_len 1 GiB", qnz_image.pack_header(block_len=1 << 30, file_len=1 << 30)
             + qnz_image.record(b"\0" * 8), False),
            ("block_len above the limit", qnz_image.pack_header(block_len=(128 << 20) + 1, file_len=1), False),
            ("file_len 2^60", qnz_image.pack_header(block_len=1024, file_len=1 << 60) + one[64:], False),
            ("block_len 1", one, True),
        ]
        for name, data, opens in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp, "hdr.qnz")
                with open(path, "wb") as f:
                    f.write(data)
                self.assertEqual(self.read_checked(path, self.raw[:700], rng), opens)
        self.assertIn("the largest block the decoded-block cache", self.server.log_text())
        self.assert_serves_good()

    def test_memory_of_eight_connections_to_the_costliest_image(self):
        # Blocks of the largest length an open accepts, packed small: a file
        # of well under 4 MiB that unpacks to 512 MiB.
        bl = 128 << 20
        packed = qnz_image.compress(bytes(bl), 1)
        worst = os.path.join(self.tmp, "worst.qnz")
        with open(worst, "wb") as f:
            f.write(qnz_image.pack_header(block_len=bl, file_len=4 * bl) + qnz_image.record(packed) * 4)
        # Eight connections to a good image first: the threads, their stacks
        # and their allocator arenas are the server's, not the image's.
        warm = [self.connect(self.good) for _ in range(8)]
        for h in warm:
            self.assertEqual(h.pread(4096, 1000), self.raw[1000:5096])
        for h in warm:
            h.shutdown()
        before = status_kib(self.server.proc.pid, "VmPeak")
        conns = [self.connect(worst) for _ in range(8)]
        rng = random.Random(9)
        for _ in range(3):
            for h in conns:
                off = rng.randrange(4 * bl - 4096)
                self.assertEqual(h.pread(4096, off), bytes(4096))
        for h in conns:
            h.shutdown()
        grown = status_kib(self.server.proc.pid, "VmPeak") - before
        self.assertLess(grown, 256 * 1024, f"VmPeak grew by {grown} KiB")
        self.assert_serves_good()


if __name__ == "__main__":
    unittest.main(verbosity=2)
