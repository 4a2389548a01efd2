"""Hostile disk images served over NBD: each damaged image (made by the real
tools and cut or patched in the smallest way that shows the fault) fails its
reads with EIO or is refused at open, never hands out a byte that is not in
the file, and never takes the server down: after each one the same server
serves a good image byte for byte. Then 300 opens and closes of each image
kind leave the server's resident memory flat, and its clean exit (which in
the sanitizer build runs the leak check) ends with status 0."""
import errno
import os
import shutil
import struct
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnbd_e2e as q  # noqa: E402

try:
    import nbd
except ImportError:  # run by another Python than the system's
    nbd = None

SIZE = 3 * q.MiB
PIECE = 65536
CHUNK = 32768  # ewfacquire's default chunk: 64 sectors
# Rounds of opens: the fewest that still show the smallest growth this guards
# against, libewf's 32 KiB chunk buffer per read of a missing chunk (two of
# the damaged images): 270 measured rounds make that 17 MiB, twice the bound,
# while the allocator's own noise stays within 3 MiB. About a minute under the
# sanitizers on a loaded machine.
OPENS = int(os.environ.get("QNBD_E2E_OPENS", "300"))


def sh(cwd, *args):
    r = q.run(list(args), cwd=cwd)
    if r.returncode != 0:
        raise RuntimeError(f"{args}: {r.stderr}")


def patch(path, fn):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        fn(data)
        f.seek(0)
        f.write(data)
        f.truncate(len(data))


def ewf_entry_out_of_order(d):
    """Entry 5 of the first chunk table: compressed at offset 0, with the
    table's checksum made right."""
    t = d.index(b"table\0")
    n = struct.unpack_from("<I", d, t + 76)[0]
    e = t + 76 + 24
    struct.pack_into("<I", d, e + 4 * 5, 0x80000000)
    struct.pack_into("<I", d, e + 4 * n, zlib.adler32(bytes(d[e:e + 4 * n])))


def ewf_data_spoilt(d):
    """Eight bytes of chunk data overwritten: that chunk fails its checksum."""
    d[1500000:1500008] = b"XXXXXXXX"


def ewf_cut_in_table(d):
    """The file cut inside the checksum of its first chunk table, the table's
    copy gone with it."""
    t = d.index(b"table\0")
    n = struct.unpack_from("<I", d, t + 76)[0]
    del d[t + 76 + 24 + 4 * n + 2:]


def vdi_header_only(d):
    """Everything after the block map gone: the map points past the end."""
    data_off = struct.unpack_from("<I", d, 344)[0]
    del d[data_off:]


def vdi_block_extra(d):
    struct.pack_into("<I", d, 380, 512)


# name, source, mutation, the pieces (by offset) whose reads must fail
DAMAGED = [
    ("cut300.qcow2", "good.qcow2", ["truncate", "-s", "-300"], {SIZE - PIECE}),
    ("cut30k.qcow2", "good.qcow2", ["truncate", "-s", "-30000"], {SIZE - PIECE}),
    ("table.E01", "good.E01", ewf_entry_out_of_order, {4 * CHUNK // PIECE * PIECE}),
    ("crc.E01", "good.E01", ewf_data_spoilt, {(1500000 - 1851) // PIECE * PIECE}),
    ("cuttable.E01", "good.E01", ewf_cut_in_table, set(range(0, SIZE, PIECE))),
    # Cut inside its chunk data: libewf, left to itself, leaks a chunk buffer
    # on each read of the missing chunks.
    ("cutdata.E01", "good.E01", ["truncate", "-s", "300000"], set(range(0, SIZE, PIECE))),
    ("bare.vdi", "good.vdi", vdi_header_only, set(range(0, SIZE, PIECE))),
]
# name, source, mutation: images refused at open
REFUSED = [
    ("cut13.E01", "good.E01", ["truncate", "-s", "13"]),
    ("cut512.E01", "good.E01", ["truncate", "-s", "512"]),
    ("extra.vdi", "good.vdi", vdi_block_extra),
]
GOOD = ["good.qcow2", "good.vmdk", "good.vhd", "good.vhdx", "good.E01", "good.000", "good.vdi"]


def connect(uri):
    h = nbd.NBD()
    h.connect_uri(uri)
    return h


def read_all(h, size):
    """The device read in pieces: {offset: bytes or the errno of the read}."""
    out = {}
    for off in range(0, size, PIECE):
        n = min(PIECE, size - off)
        try:
            out[off] = bytes(h.pread(n, off))
        except nbd.Error as e:
            out[off] = e.errno  # the name ("EIO") of the NBD error
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@unittest.skipUnless(nbd is not None and q.have("qemu-img", "ewfacquire", "truncate"),
                     "python3-libnbd, qemu-img or ewfacquire missing")
class HostileImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_hostile_")
        d = cls.tmp
        q.write_random(os.path.join(d, "disk.raw"), SIZE, seed=7)
        cls.raw = q.read_bytes(os.path.join(d, "disk.raw"))
        conv = ["qemu-img", "convert", "-f", "raw"]
        sh(d, *conv, "-O", "qcow2", "disk.raw", "good.qcow2")
        sh(d, *conv, "-O", "vmdk", "disk.raw", "good.vmdk")
        sh(d, *conv, "-O", "vpc", "-o", "force_size=on", "disk.raw", "good.vhd")
        sh(d, *conv, "-O", "vhdx", "disk.raw", "good.vhdx")
        sh(d, *conv, "-O", "vdi", "disk.raw", "good.vdi")
        sh(d, "ewfacquire", "-u", "-q", "-t", "good", "-c", "none", "disk.raw")
        shutil.copy(os.path.join(d, "disk.raw"), os.path.join(d, "good.000"))
        for name, source, mutate, *_ in DAMAGED + REFUSED:
            cls.hostile(name, source, mutate)
        cls.server = q.Server(d, env_extra=cls.lean_asan())
        if not cls.server.wait_ready():
            raise RuntimeError("qnbd did not start: " + cls.server.log_text(3000))

    @staticmethod
    def lean_asan():
        """The sanitizer keeps freed memory in quarantine (256 MiB by default),
        which would hide the memory curve; leaks are still found."""
        base = q.env().get("ASAN_OPTIONS", "")
        return {"ASAN_OPTIONS": base + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"}

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.tmp, name)

    @classmethod
    def hostile(cls, name, source, mutate):
        """A copy of source, damaged by mutate (a shell word list or a
        function of the file's bytes)."""
        shutil.copy(cls.path(source), cls.path(name))
        if callable(mutate):
            patch(cls.path(name), mutate)
        else:
            sh(cls.tmp, *mutate, name)

    def assert_serving(self):
        """The same server still serves a good image byte for byte."""
        self.assertTrue(self.server.alive(), self.server.log_text(3000))
        h = connect(self.server.uri(self.path("good.qcow2")))
        got = b"".join(h.pread(q.MiB, off) for off in range(0, SIZE, q.MiB))
        h.shutdown()
        self.assertTrue(got == self.raw, "the good image does not read back")

    def test_damaged_reads_fail_with_eio(self):
        """Each damaged image opens, the reads that need what is missing or
        out of bounds fail with EIO, and every other read is the source's
        bytes."""
        for name, _, _, failing in DAMAGED:
            with self.subTest(name):
                h = connect(self.server.uri(self.path(name)))
                self.assertEqual(h.get_size(), SIZE)
                pieces = read_all(h, SIZE)
                h.shutdown()
                for off, got in pieces.items():
                    if off in failing:
                        self.assertIn(got, ("EIO", errno.EIO), f"{name} at {off}")
                    else:
                        self.assertIsInstance(got, bytes, f"{name} at {off}: {got}")
                        self.assertTrue(got == self.raw[off:off + PIECE], f"{name} at {off}: not the source's bytes")
                self.assert_serving()

    def test_unusable_images_are_refused(self):
        """Images that cannot be read right are refused at open."""
        for name, _, _ in REFUSED:
            with self.subTest(name):
                with self.assertRaises(nbd.Error):
                    connect(self.server.uri(self.path(name)))
                self.assert_serving()

    def test_many_opens_keep_memory_flat(self):
        """Every image kind, good, damaged and refused, opened and closed
        OPENS times (a damaged one read where it fails): the server's
        resident memory after the last round is within a few MiB of where it
        stood after the first tenth."""
        good = [self.server.uri(self.path(n)) for n in GOOD]
        damaged = [(self.server.uri(self.path(n)), min(failing)) for n, _, _, failing in DAMAGED]
        refused = [self.server.uri(self.path(n)) for n, *_ in REFUSED]

        def one_round():
            for uri in good:
                h = connect(uri)
                self.assertEqual(len(h.pread(4096, PIECE)), 4096)
                h.shutdown()
            for uri, off in damaged:
                h = connect(uri)
                with self.assertRaises(nbd.Error, msg=uri):
                    h.pread(PIECE, off)
                h.shutdown()
            for uri in refused:
                with self.assertRaises(nbd.Error):
                    connect(uri)

        one_round()  # every library loaded and warmed once
        base = None
        t0 = time.time()
        for i in range(OPENS):
            if i == OPENS // 10:
                base = rss_kib(self.server.proc.pid)
            one_round()
        grown = rss_kib(self.server.proc.pid) - base
        kinds = len(good) + len(damaged) + len(refused)
        print(f"{OPENS} x {kinds} opens in {time.time() - t0:.0f} s: RSS grew {grown} KiB", file=sys.stderr)
        self.assertLess(grown, 8 * 1024, "resident memory grows with the opens")
        self.assert_serving()

    def test_zz_clean_exit_reports_no_leak(self):
        """Run last: the stop ends the process with status 0 (the sanitizer
        build's leak check turns a leak into its own status and report)."""
        self.assert_serving()
        rc = self.server.stop()
        log = self.server.log_text()
        self.assertNotIn("LeakSanitizer", log, log[-4000:])
        self.assertEqual(rc, 0, log[-4000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
