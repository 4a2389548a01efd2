#!/usr/bin/env python3
"""qnz and VDI images served by the built qnbd. qnz images written through
the block layer (the writer of lib_libblock_bdrv_qnz_test) and by the
independent writer of qnz_image.py are read back identical with nbdinfo,
nbdcopy, qemu-img and nbdsh; damaged images are refused or fail only the
reads that touch the damage; a read-write server refuses writes into a qnz
export and leaves the image and its side file as they were. VDI images made
by qemu-img (dynamic, static, 6 GiB with data beyond 4 GiB) read back as
qemu-img converts them, and a read-write server serves them read-only.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd and
tests/lib_libblock_bdrv_qnz_test)."""
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnz_image  # noqa: E402
from qnbd_e2e import BIN_DIR, MiB, QNBD, Server, env, have, nbdsh, read_bytes, run, write_answers  # noqa: E402

WRITER = os.path.join(BIN_DIR, "tests", "lib_libblock_bdrv_qnz_test")


def source(path, size, seed):
    """Half random, half runs: blocks that pack and blocks that do not."""
    rng = random.Random(seed)
    half = size // 2
    with open(path, "wb") as f:
        f.write(rng.randbytes(half))
        left = size - half
        while left > 0:
            n = min(left, MiB)
            f.write(bytes([rng.randrange(4)]) * n)
            left -= n


def write_qnz(raw, image, codec=1, block_len=65536, finish=True):
    """raw -> image through the block layer (bd_open2s, SET_PACK_PARAM, bd_pwrite, FINISH)."""
    r = subprocess.run([WRITER, "--gtest_filter=QnzDrv.WriterTool"], capture_output=True, text=True, timeout=300,
                       env=env(QNZ_WRITE_SRC=raw, QNZ_WRITE_DST=image, QNZ_WRITE_CODEC=str(codec),
                               QNZ_WRITE_BLOCK_LEN=str(block_len), QNZ_WRITE_FINISH="1" if finish else "0"))
    if r.returncode != 0 or "[  PASSED  ] 1 test" not in r.stdout:
        raise AssertionError(f"qnz writer failed:\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MiB), b""):
            h.update(chunk)
    return h.hexdigest()


@unittest.skipUnless(os.access(QNBD, os.X_OK) and os.access(WRITER, os.X_OK), "qnbd or the qnz writer not built")
@unittest.skipUnless(have("nbdinfo", "nbdcopy", "nbdsh", "qemu-img", "qemu-io"), "libnbd tools or qemu-utils missing")
class QnzVdi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_e2e_qnz_")
        # Not a whole number of blocks (the last one is short), but of sectors:
        # qemu's NBD client does not take exports of other sizes.
        cls.raw = os.path.join(cls.tmp, "src.raw")
        source(cls.raw, 24 * MiB + 1536, 1)
        cls.ro = Server(cls.tmp, "ro", readonly=True)
        cls.rw = Server(cls.tmp, "rw", readonly=False)
        if not (cls.ro.wait_ready() and cls.rw.wait_ready()):
            print(cls.ro.log_text()[-4000:], cls.rw.log_text()[-4000:], file=sys.stderr)
            cls.ro.stop()
            cls.rw.stop()
            raise RuntimeError("qnbd did not start")

    @classmethod
    def tearDownClass(cls):
        codes = (cls.ro.stop(), cls.rw.stop())
        shutil.rmtree(cls.tmp, ignore_errors=True)
        if codes != (0, 0):
            raise AssertionError(f"qnbd exit statuses {codes}")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def check(self, r, what, server=None):
        server = server or self.ro
        self.assertEqual(r.returncode, 0, f"{what}: {r.stdout}\n{r.stderr}\n--- log tail:\n{server.log_text()[-3000:]}")

    def size_of(self, server, export):
        r = run(["nbdinfo", "--json", server.uri(export)])
        self.check(r, "nbdinfo", server)
        return json.loads(r.stdout)["exports"][0]["export-size"]

    def assert_copies_identical(self, export, want, server=None):
        server = server or self.ro
        self.assertEqual(self.size_of(server, export), os.path.getsize(want))
        out = self.path("copy.nbdcopy")
        self.check(run(["nbdcopy", server.uri(export), out]), "nbdcopy", server)
        self.assertEqual(sha256(out), sha256(want), f"nbdcopy of {export}")
        out2 = self.path("copy.qemu")
        self.check(run(["qemu-img", "convert", "-O", "raw", server.uri(export), out2]), "qemu-img convert", server)
        self.assertEqual(sha256(out2), sha256(want), f"qemu-img convert of {export}")

    def test_qnz_images_read_back_identical(self):
        engine = [("lz4_64k.qnz", 1, 65536, True), ("none_4099.qnz", 0, 4099, False), ("lz4_1m.qnz", 1, MiB, True)]
        for name, codec, bl, finish in engine:
            with self.subTest(name):
                write_qnz(self.raw, self.path(name), codec, bl, finish)
                self.assertEqual(os.path.exists(self.path(name) + "_off"), not finish)
                # The independent reader agrees with the engine's bytes.
                with open(self.path(name), "rb") as f:
                    side = read_bytes(self.path(name) + "_off") if not finish else None
                    self.assertEqual(hashlib.sha256(qnz_image.decode(f.read(), side)).hexdigest(), sha256(self.raw))
                self.assert_copies_identical(self.path(name), self.raw)
        # What the engine never writes: big-endian, a small index step in the trailer.
        with open(self.raw, "rb") as f:
            image, _ = qnz_image.encode(f.read(), big=True, block_len=4099, off_blksize=40 * 4099)
        with open(self.path("be.QNZ"), "wb") as f:
            f.write(image)
        self.assert_copies_identical(self.path("be.QNZ"), self.raw)

    def test_random_reads_on_a_300_mib_image(self):
        raw, img = self.path("big.raw"), self.path("big.qnz")
        source(raw, 300 * MiB, 2)
        write_qnz(raw, img)
        h = qnz_image.parse_header(read_bytes(img, 0, 64))
        self.assertNotEqual(h["off_cache"], 0)  # 128 MiB steps: a trailer with two entries
        self.assertEqual(self.size_of(self.ro, img), 300 * MiB)
        rng = random.Random(3)
        reads = [(rng.randrange(300 * MiB - 70000), rng.randrange(1, 70000)) for _ in range(150)]
        reads += [(300 * MiB - 100, 100), (128 * MiB - 10, 20), (256 * MiB, 4096)]
        script = ("import json\nres = []\n"
                  f"for off, n in {reads!r}:\n"
                  "    res.append(h.pread(n, off).hex())\n"
                  "print(json.dumps(res))\n")
        r = nbdsh(self.ro.uri(img), script, timeout=300)
        self.check(r, "nbdsh random reads")
        got = json.loads(r.stdout)
        with open(raw, "rb") as f:
            for (off, n), data in zip(reads, got):
                f.seek(off)
                self.assertEqual(bytes.fromhex(data), f.read(n), f"read {off}+{n}")
        os.unlink(raw)
        os.unlink(img)

    def test_damaged_qnz_images(self):
        good = qnz_image.encode(b"\x07" * 300000, block_len=4099, off_blksize=8 * 4099)[0]
        bad_block_len = bytearray(good)
        bad_block_len[12:16] = b"\0\0\0\0"
        cases = [("short.qnz", good[:40], "Invalid file head data."),
                 ("magic.qnz", b"QNZ9" + good[4:], "Invalid magic or cookie."),
                 ("blocklen.qnz", bytes(bad_block_len), "block_len=0 error")]
        for name, data, text in cases:
            with self.subTest(name):
                with open(self.path(name), "wb") as f:
                    f.write(data)
                r = run(["nbdinfo", "--json", self.ro.uri(self.path(name))])
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(text, self.ro.log_text())
        # One damaged record: only the reads that touch it fail.
        data = bytearray(qnz_image.encode(bytes(random.Random(4).randbytes(20 * 4099)), block_len=4099,
                                          off_blksize=4 * 4099)[0])
        at = 64
        for _ in range(9):
            at += 8 + (struct.unpack("<I", data[at:at + 4])[0] + 3) // 4 * 4
        zlen = struct.unpack("<I", data[at:at + 4])[0]
        data[at + 4:at + 4 + zlen] = b"\xff" * zlen
        with open(self.path("rec.qnz"), "wb") as f:
            f.write(data)
        script = ("def ok(n, off):\n"
                  "    try:\n"
                  "        h.pread(n, off)\n"
                  "        return 1\n"
                  "    except nbd.Error:\n"
                  "        return 0\n"
                  "print([ok(100, 9 * 4099 + 5), ok(4099, 8 * 4099), ok(4099, 12 * 4099), ok(3, 2 * 4099),"
                  " ok(9000, 8 * 4099 + 10), ok(4099, 10 * 4099)])\n")
        r = nbdsh(self.ro.uri(self.path("rec.qnz")), script)
        self.check(r, "nbdsh")
        self.assertEqual(r.stdout.strip(), "[0, 1, 1, 1, 0, 1]")

    def test_read_write_server_refuses_qnz_writes(self):
        # Whole blocks and not finished: the image could still grow, so the
        # writable open takes its side file.
        raw, img = self.path("rw.raw"), self.path("rw.qnz")
        source(raw, 16 * MiB, 5)
        write_qnz(raw, img, 1, 65536, finish=False)
        before = (sha256(img), sha256(img + "_off"))
        r = run(["qemu-io", "-f", "raw", "-c", "write -P 0x5a 65536 65536", self.rw.uri(img)])
        self.assertTrue(r.returncode != 0 or "fail" in (r.stdout + r.stderr).lower(), r.stdout + r.stderr)
        self.assertEqual((sha256(img), sha256(img + "_off")), before)
        r = run(["nbdcopy", raw, self.rw.uri(img)])
        self.assertNotEqual(r.returncode, 0, "nbdcopy into a qnz export")
        self.assertEqual((sha256(img), sha256(img + "_off")), before)
        self.assert_copies_identical(img, raw, self.rw)
        self.assertEqual((sha256(img), sha256(img + "_off")), before)
        # Every qnz image is a read-only export of a read-write server: a
        # write gets EPERM, before the image sees it.
        final = self.path("final.qnz")
        write_qnz(self.raw, final)
        r = write_answers(self.rw.uri(final), size=512, check="assert h.is_read_only()")
        self.check(r, "nbdsh write", self.rw)
        self.assertEqual(r.stdout.split(), ["REFUSED", "EPERM"])

    def test_read_write_server_leaves_finished_images_untouched(self):
        # Finished images of each kind, each in a directory of its own: with
        # a trailer and whole blocks (still open to appends through the block
        # interface), without a trailer (too short for an index point), and
        # final (a short last block). Refused writes and reopens on a
        # read-write server change no byte of any file, and make none.
        raw = self.path("fin.raw")
        source(raw, 4 * MiB, 6)
        kinds = [("trailer", 4 * MiB, 65536, 2 * 65536), ("small", 4 * MiB, 65536, 0x8000000),
                 ("final", 4 * MiB - 512, 65536, 2 * 65536)]
        for name, size, bl, step in kinds:
            with self.subTest(name):
                d = self.path("fin_" + name)
                os.mkdir(d)
                img = os.path.join(d, name + ".qnz")
                with open(raw, "rb") as f:
                    image, _ = qnz_image.encode(f.read(size), block_len=bl, off_blksize=step)
                with open(img, "wb") as f:
                    f.write(image)
                want = self.path("fin_want.raw")
                with open(raw, "rb") as f, open(want, "wb") as w:
                    w.write(f.read(size))

                def snapshot():
                    return {n: sha256(os.path.join(d, n)) for n in sorted(os.listdir(d))}

                before = snapshot()
                self.assertEqual(list(before), [name + ".qnz"])
                r = run(["qemu-io", "-f", "raw", "-c", "write -P 0x5a 65536 4096", self.rw.uri(img)])
                self.assertTrue(r.returncode != 0 or "fail" in (r.stdout + r.stderr).lower(), r.stdout + r.stderr)
                self.assertEqual(snapshot(), before, "after a refused write")
                r = nbdsh(self.rw.uri(img), "print(h.is_read_only(), h.get_size())")
                self.check(r, "nbdsh reopen", self.rw)
                self.assertIn("True", r.stdout, "a qnz image is a read-only export")
                self.assertEqual(snapshot(), before, "after a reopen")
                self.assert_copies_identical(img, want, self.rw)
                self.assertEqual(snapshot(), before, "after reads")

    def test_vdi_images_made_by_qemu_img(self):
        for name, opts in (("dyn.vdi", []), ("static.VDI", ["-o", "static=on"])):
            with self.subTest(name):
                vdi, raw = self.path(name), self.path(name + ".raw")
                self.check(run(["qemu-img", "convert", "-f", "raw", "-O", "vdi", *opts, self.raw, vdi]), "make vdi")
                self.check(run(["qemu-img", "convert", "-f", "vdi", "-O", "raw", vdi, raw]), "vdi to raw")
                self.assert_copies_identical(vdi, raw)
        # A read-write server serves a VDI image read-only.
        r = run(["nbdinfo", "--json", self.rw.uri(self.path("dyn.vdi"))])
        self.check(r, "nbdinfo", self.rw)
        self.assertTrue(json.loads(r.stdout)["exports"][0]["is_read_only"])
        self.assertIn("Only read-only open files are supported", self.rw.log_text())

    def test_vdi_larger_than_4_gib(self):
        vdi = self.path("six.vdi")
        self.check(run(["qemu-img", "create", "-f", "vdi", vdi, "6G"]), "qemu-img create")
        r = run(["qemu-io", "-f", "vdi", "-c", "write -P 0x5a 4608M 1M", "-c", "write -P 0x33 6143M 1M", vdi])
        self.check(r, "qemu-io")
        self.assertEqual(self.size_of(self.ro, vdi), 6 << 30)
        script = ("print(h.pread(4096, 4608 * 2**20 - 2048).hex())\n"
                  "print(h.pread(2**20, 6143 * 2**20).hex())\n"
                  "print(h.pread(4096, 3 * 2**30).hex())\n")
        r = nbdsh(self.ro.uri(vdi), script)
        self.check(r, "nbdsh")
        lines = r.stdout.split()
        self.assertEqual(bytes.fromhex(lines[0]), b"\0" * 2048 + b"\x5a" * 2048)
        self.assertEqual(bytes.fromhex(lines[1]), b"\x33" * MiB)
        self.assertEqual(bytes.fromhex(lines[2]), b"\0" * 4096)
        # The whole disk against qemu's own VDI reader.
        r = run(["qemu-img", "compare", "-f", "vdi", "-F", "raw", vdi, self.ro.uri(vdi)], timeout=600)
        self.check(r, "qemu-img compare")


if __name__ == "__main__":
    unittest.main(verbosity=2)
