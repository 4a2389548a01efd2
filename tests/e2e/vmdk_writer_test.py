#!/usr/bin/env python3
"""Making streamOptimized VMDK images through a read-write qnbd: nbdcopy
(one request at a time) and qemu-img write sources of several shapes and
levels into writable ".vmdk" exports; qemu-img (check, compare, convert),
vmdkinfo, qemu-nbd and qnbd's own read-only export then read back the same
bytes. Also: an unfinished image continued on a later connection, one
continued after its service was killed following a flush, the service's
memory for a disk of 4 TiB and for writes scattered one per grain table,
kills (strace) at every write and sync of a new image's flushes,
complete images (ours and qemu-img's) that refuse writes and stay
unchanged, and the open errors a client is told.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import hashlib
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest

import nbd

from qnbd_e2e import (MiB, Server, env, free_port, have, read_bytes, run, status_kib, strace_attach, wait_port,
                      write_random)

GRAIN = 65536
PEERS = ("nbdcopy", "nbdinfo", "qemu-img", "qemu-nbd", "vmdkinfo")
CALLS = "pwrite64,fsync"  # how the writer stores and syncs, as strace names the calls


def export(path, fsize=None, level=None, extra=""):
    q = []
    if fsize is not None:
        q.append(f"fsize={fsize}")
    if level is not None:
        q.append(f"pack_level={level}")
    return path + ("?" + "&".join(q) if q else "") + extra


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def empty(path):
    open(path, "wb").close()
    return path


def check_layout(test, image, source):
    """Header fields, descriptor lines, grain entries (0 exactly for the
    source's zero grains) and the end-of-stream marker closing the file."""
    f = read_bytes(image)
    src = read_bytes(source)
    size = len(src)
    cap = (size + 511) // 512
    magic, version, flags, capacity, grain, desc_off, desc_size, gtes, rgd, gd, overhead = struct.unpack_from(
        "<4sIIQQQQIQQQ", f, 0)
    test.assertEqual((magic, version, flags, capacity, grain, desc_off, desc_size, gtes, rgd, gd),
                     (b"KDMV", 3, 0x30001, cap, 128, 1, 20, 512, 0, 21))
    test.assertEqual(f[73:79], b"\n \r\n\x01\x00")
    test.assertEqual(f[79:91], bytes(12))
    desc = f[512:21 * 512].rstrip(b"\0").decode()
    lines = desc.split("\n")
    test.assertEqual(lines[0], "# Disk DescriptorFile")
    test.assertIn('createType="streamOptimized"', lines)
    test.assertIn(f'RW {cap} SPARSE "{os.path.basename(image)}"', lines)
    test.assertEqual(lines[-1], 'ddb.toolsVersion = "2147483647"')
    grains = (cap + 127) // 128
    tables = (grains + 511) // 512
    test.assertEqual(overhead, 21 + (tables * 4 + 511) // 512 + tables * 4)
    last = 0
    for g in range(grains):
        gt = struct.unpack_from("<I", f, gd * 512 + (g // 512) * 4)[0]
        entry = struct.unpack_from("<I", f, gt * 512 + (g % 512) * 4)[0]
        zero = src[g * GRAIN:(g + 1) * GRAIN].count(0) == len(src[g * GRAIN:(g + 1) * GRAIN])
        test.assertEqual(entry == 0, zero, f"grain {g}")
        if entry:
            lba, n = struct.unpack_from("<QI", f, entry * 512)
            test.assertEqual(lba, g * 128)
            last = max(last, (entry * 512 + 12 + n + 511) // 512 * 512)
    test.assertEqual(len(f), last + 512)
    test.assertEqual(f[last:], bytes(512))


@unittest.skipUnless(have(*PEERS), "needs " + ", ".join(PEERS))
class VmdkWriterE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qnbd_vmdk_")
        cls.rw = Server(cls.tmp.name, "rw", readonly=False)
        cls.ro = Server(cls.tmp.name, "ro", readonly=True)
        if not (cls.rw.wait_ready() and cls.ro.wait_ready()):
            raise RuntimeError("qnbd did not start:\n" + cls.rw.log_text(4000) + cls.ro.log_text(4000))

    @classmethod
    def tearDownClass(cls):
        cls.rw.stop()
        cls.ro.stop()
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def ok(self, r):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.rw.log_text(3000))
        return r.stdout

    def read_back(self, uri, want):
        """The export's bytes: the source's, then zeros up to the next sector."""
        out = self.path("back.raw")
        self.ok(run(["nbdcopy", uri, out]))
        back = read_bytes(out)
        self.assertLess(len(back) - len(want), 512)
        self.assertTrue(back[:len(want)] == want)
        self.assertEqual(back[len(want):], bytes(len(back) - len(want)))

    def assert_readers_agree(self, image, source):
        self.assertTrue(self.rw.wait_released(image), self.rw.log_text(3000))
        self.assertIn("Images are identical.",
                      self.ok(run(["qemu-img", "compare", "-f", "raw", "-F", "vmdk", source, image])))
        self.assertIn("No errors were found", self.ok(run(["qemu-img", "check", image])))
        self.assertIn("Stream optimized", self.ok(run(["vmdkinfo", image])))
        want = read_bytes(source)
        raw = self.path("converted.raw")
        self.ok(run(["qemu-img", "convert", "-f", "vmdk", "-O", "raw", image, raw]))
        back = read_bytes(raw)
        self.assertTrue(back[:len(want)] == want and back[len(want):] == bytes(len(back) - len(want)))
        self.read_back(self.ro.uri(image), want)
        port = free_port()
        qn = subprocess.Popen(["qemu-nbd", "-r", "-t", "-e", "8", "-f", "vmdk", "-p", str(port), "-b", "127.0.0.1",
                               "-x", "img", image], env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_port(port, qn))
            self.read_back(f"nbd://127.0.0.1:{port}/img", want)
        finally:
            qn.terminate()
            qn.wait()
        check_layout(self, image, source)

    def test_sources_and_levels(self):
        one = self.path("one.raw")
        write_random(one, MiB)
        holes = self.path("holes.raw")
        with open(holes, "wb") as f:
            f.write(os.urandom(3 * MiB))
            f.seek(10 * MiB + 100)  # a sparse hole of whole and partial grains
            f.write(os.urandom(5 * MiB))
            f.write(bytes(4 * MiB))
            f.write(os.urandom(40 * MiB + 12345 - f.tell()))
        zeros = self.path("zeros.raw")
        with open(zeros, "wb") as f:
            f.truncate(16 * MiB)
            f.seek(7 * MiB + 3)
            f.write(os.urandom(1000))
        for source, level in ((one, 0), (holes, 1), (zeros, 9)):
            with self.subTest(source=os.path.basename(source), level=level):
                size = os.path.getsize(source)
                image = empty(self.path(os.path.basename(source) + f".{level}.vmdk"))
                name = export(image, size, level)
                # The whole disk is the export's size from the first open on.
                self.assertEqual(self.ok(run(["nbdinfo", "--size", self.rw.uri(name)])).strip(), str(size))
                # Several requests in flight may arrive out of order: one at a time.
                self.ok(run(["nbdcopy", "-R", "1", source, self.rw.uri(name)], timeout=300))
                self.assertEqual(self.ok(run(["nbdinfo", "--size", self.rw.uri(name)])).strip(), str(size))
                self.assert_readers_agree(image, source)
        image = empty(self.path("qemu_convert.vmdk"))
        self.ok(run(["qemu-img", "convert", "-n", "-f", "raw", one, self.rw.qemu_json(export(image, MiB, 0))]))
        self.assert_readers_agree(image, one)

    def test_resume(self):
        size = 300000 + 333  # not a whole number of sectors
        source = self.path("resume.raw")
        write_random(source, size)
        data = read_bytes(source)
        image = empty(self.path("resume.vmdk"))
        h = nbd.NBD()
        h.connect_uri(self.rw.uri(export(image, size, 9)))
        h.pwrite(data[:100000], 0)
        h.shutdown()
        self.assertTrue(self.rw.wait_released(image))
        f = read_bytes(image)
        self.assertEqual(f[:4], b"kdmv")
        self.assertEqual(struct.unpack_from("<Q", f, 79)[0], GRAIN)  # one whole grain taken
        self.assertNotEqual(run(["vmdkinfo", image]).returncode, 0)

        # A copy whose next-grain field was set back onto its stored grain:
        # continuing it would overwrite that grain. Refused, with the reason,
        # and left as it was.
        setback = self.path("setback.vmdk")
        with open(setback, "wb") as out:
            out.write(f[:87] + struct.pack("<I", struct.unpack_from("<Q", f, 64)[0]) + f[91:])
        before = sha256(setback)
        r = run(["nbdinfo", "--size", self.rw.uri(export(setback, size))], env=env(LIBNBD_DEBUG="1"))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("server error message: VMDK image cannot be continued: grain table entry out of order", r.stderr)
        self.assertEqual(sha256(setback), before)

        h = nbd.NBD()
        h.connect_uri(self.rw.uri(export(image, size, 1)))
        self.assertEqual(h.get_size(), size)
        with self.assertRaises(nbd.Error) as cm:
            h.pwrite(data[:512], 0)
        self.assertEqual(cm.exception.errno, "EINVAL")
        self.assertIn("Only supports tail write data", self.rw.log_text())
        h.pwrite(data[GRAIN:], GRAIN)
        h.shutdown()
        self.assertTrue(self.rw.wait_released(image))
        self.assertEqual(read_bytes(image, 91, 1), b"\x09")  # the stored level won
        self.assert_readers_agree(image, source)

        # The size of an image is fixed when it is made.
        other = empty(self.path("other.vmdk"))
        h = nbd.NBD()
        h.connect_uri(self.rw.uri(export(other, 8192)))
        h.shutdown()
        self.assertTrue(self.rw.wait_released(other))
        with self.assertRaises(nbd.Error):
            nbd.NBD().connect_uri(self.rw.uri(export(other, 4096)))

    def own_server(self, name, env_extra=None):
        srv = Server(self.tmp.name, name, readonly=False, env_extra=env_extra)
        self.addCleanup(srv.stop)
        self.assertTrue(srv.wait_ready(), srv.log_text(4000))
        return srv

    def test_flush_survives_a_killed_service(self):
        """A flush is acknowledged once the image continues from there: the
        service killed after it (grains stored since then included) leaves
        an image that the next connection finishes."""
        size = 3 * MiB + 1000
        source = self.path("killed.raw")
        write_random(source, size)
        data = read_bytes(source)
        image = empty(self.path("killed.vmdk"))
        srv = self.own_server("killed")
        h = nbd.NBD()
        h.connect_uri(srv.uri(export(image, size, 6)))
        self.assertTrue(h.can_flush())
        h.pwrite(data[:MiB + 5000], 0)
        h.flush()
        h.pwrite(data[MiB + 5000:2 * MiB + 300], MiB + 5000)
        srv.stop(signal.SIGKILL)
        f = read_bytes(image, 0, 91)
        self.assertEqual(f[:4], b"kdmv")
        taken = struct.unpack_from("<Q", f, 79)[0]
        self.assertEqual(taken, MiB)  # up to the last whole grain at the flush

        h = nbd.NBD()
        h.connect_uri(self.rw.uri(export(image, size)))
        h.pwrite(data[taken:], taken)
        h.shutdown()
        self.assert_readers_agree(image, source)

    def traced(self, srv, image, out=os.devnull, inject=None):
        """strace on the service's calls on image (see strace_attach)."""
        tracer = strace_attach(srv.proc.pid, [image], CALLS, inject, out)
        self.assertIsNotNone(tracer, "strace did not attach")
        self.addCleanup(tracer.wait)
        return tracer

    def calls_of_a_whole_run(self, name, image, drive, size):
        """The service's calls on image (strace) as drive(srv, image) takes
        it, uninterrupted, to its size and the service then stops: the
        trace's lines and how many of each of CALLS it holds."""
        srv = self.own_server(name)
        trace = self.path(name + ".trace")
        tracer = self.traced(srv, image, trace)
        self.assertEqual(drive(srv, image), size)
        self.assertTrue(srv.wait_released(image))
        srv.stop()
        tracer.wait(timeout=60)
        with open(trace) as f:
            lines = f.read().splitlines()
        return lines, {c: sum(1 for line in lines if f" {c}(" in line) for c in CALLS.split(",")}

    def test_kills_inside_flushes(self):
        """SIGKILL as the service makes each write and each sync of a new
        image's flushes (and of the close after them): every kill leaves an
        image that the next connection continues from no earlier than the
        last flush acknowledged, and finishes to the source's bytes."""
        if not have("strace"):
            self.skipTest("strace missing")
        size = 8 * GRAIN + 1000
        source = self.path("kills.raw")
        write_random(source, size)
        data = read_bytes(source)
        ends = (3 * GRAIN + 10, 6 * GRAIN + 10, size)  # a flush after each: mid-grain, mid-grain, complete

        def drive(srv, image):
            """The writes and flushes; the bytes the last completed flush took."""
            acked = 0
            try:
                h = nbd.NBD()
                h.connect_uri(srv.uri(export(image, size, 6)))
                start = 0
                for end in ends:
                    h.pwrite(data[start:end], start)
                    h.flush()
                    acked = end if end == size else end // GRAIN * GRAIN
                    start = end
                h.shutdown()
            except nbd.Error:
                pass  # killed
            return acked

        # Which calls the writer makes: its open stores the new image's
        # directory, descriptor and header (three writes, no sync) before the
        # client is served; every call after them is a kill point.
        lines, counts = self.calls_of_a_whole_run("kills_ref", empty(self.path("kills_ref.vmdk")), drive, size)
        self.assertGreater(counts["pwrite64"], 12, "\n".join(lines))
        self.assertGreater(counts["fsync"], 4, "\n".join(lines))
        points = [("pwrite64", n) for n in range(4, counts["pwrite64"] + 1)]
        points += [("fsync", n) for n in range(1, counts["fsync"] + 1)]
        for call, n in points:
            point = f"{call} {n}"
            with self.subTest(kill=point):
                image = empty(self.path("kills.vmdk"))
                srv = self.own_server("kills")
                self.traced(srv, image, inject=f"{call}:signal=KILL:when={n}")
                acked = drive(srv, image)
                self.assertEqual(srv.proc.wait(timeout=60), -signal.SIGKILL, f"not killed at {point}")
                f = read_bytes(image)
                if f[:4] == b"KDMV":
                    taken = size
                else:
                    self.assertEqual(f[:4], b"kdmv")
                    taken = struct.unpack_from("<Q", f, 79)[0]
                self.assertGreaterEqual(taken, acked, f"a kill at {point} lost what a flush acknowledged")
                h = nbd.NBD()
                h.connect_uri(self.rw.uri(export(image, size)))  # refused: the test fails here
                if taken < size:
                    h.pwrite(data[taken:], taken)
                h.shutdown()
                self.assertTrue(self.rw.wait_released(image))
                self.assertIn("Images are identical.",
                              self.ok(run(["qemu-img", "compare", "-f", "raw", "-F", "vmdk", source, image])))
                srv.stop()

    def test_kills_inside_the_flush_of_a_hostile_resume(self):
        """An unfinished image whose every grain table names one grain past
        the bytes taken (the first one: the grain stored) is continued, and
        the service killed as it makes each sync and each write of the
        flush that clears those entries (and of the close): every kill
        leaves an image that continues from no earlier than the last flush
        acknowledged and finishes to the source's bytes."""
        if not have("strace"):
            self.skipTest("strace missing")
        tables = 64
        size = tables * 512 * GRAIN
        source = self.path("stale.raw")
        data = os.urandom(65 * GRAIN)
        last = os.urandom(512)
        with open(source, "wb") as f:
            f.truncate(size)
            f.write(data)
            f.seek(size - 512)
            f.write(last)
        planted = self.path("stale-planted.vmdk")
        h = nbd.NBD()
        h.connect_uri(self.rw.uri(export(empty(planted), size, 1)))
        h.pwrite(data[:GRAIN], 0)
        h.shutdown()
        self.assertTrue(self.rw.wait_released(planted))
        with open(planted, "r+b") as f:
            head = f.read(512)
            self.assertEqual(struct.unpack_from("<Q", head, 79)[0], GRAIN)
            gd = struct.unpack_from("<Q", head, 56)[0] * 512
            f.seek(gd)
            gts = struct.unpack(f"<{tables}I", f.read(4 * tables))
            f.seek(gts[0] * 512)
            stored = f.read(4)
            for t in range(tables):
                f.seek(gts[t] * 512 + 4 * (5 if t == 0 else t % 512))
                f.write(stored)

        def drive(srv, image):
            """65 grains and a flush, then the last sector and a flush: the
            bytes the last completed flush took."""
            acked = GRAIN
            try:
                h = nbd.NBD()
                h.connect_uri(srv.uri(export(image, size)))
                h.pwrite(data[GRAIN:], GRAIN)
                h.flush()
                acked = len(data)
                h.pwrite(last, size - 512)
                h.flush()
                acked = size
                h.shutdown()
            except nbd.Error:
                pass  # killed
            return acked

        image = self.path("stale-ref.vmdk")
        shutil.copy(planted, image)
        lines, counts = self.calls_of_a_whole_run("stale_ref", image, drive, size)
        self.assertGreater(counts["pwrite64"], 64, "\n".join(lines))
        self.assertEqual(counts["fsync"], 6, "\n".join(lines))  # two per flush and at the close: none for the writes
        # The grains' writes are alike: the first, one amid them, then every
        # call from the last grain's on.
        points = [("pwrite64", n) for n in (1, 32, *range(64, counts["pwrite64"] + 1))]
        points += [("fsync", n) for n in range(1, counts["fsync"] + 1)]
        for call, n in points:
            point = f"{call} {n}"
            with self.subTest(kill=point):
                image = self.path("stale.vmdk")
                shutil.copy(planted, image)
                srv = self.own_server("stale")
                self.traced(srv, image, inject=f"{call}:signal=KILL:when={n}")
                acked = drive(srv, image)
                self.assertEqual(srv.proc.wait(timeout=60), -signal.SIGKILL, f"not killed at {point}")
                f = read_bytes(image, 0, 512)
                taken = size if f[:4] == b"KDMV" else struct.unpack_from("<Q", f, 79)[0]
                self.assertGreaterEqual(taken, acked, f"a kill at {point} lost what a flush acknowledged")
                h = nbd.NBD()
                h.connect_uri(self.rw.uri(export(image, size)))  # refused: the test fails here
                if taken < len(data):
                    h.pwrite(data[taken:], taken)
                if taken < size:
                    h.pwrite(last, size - 512)
                h.shutdown()
                self.assertTrue(self.rw.wait_released(image))
                self.assertIn("Images are identical.",
                              self.ok(run(["qemu-img", "compare", "-f", "raw", "-F", "vmdk", source, image])))
                srv.stop()

    def test_large_disk_memory(self):
        """A disk of 4 TiB costs the service no more memory than a small one:
        no grain tables are held until grains are written. Left unfinished,
        then finished by its last sector (zeros: no grain stored), the image
        reads as 4 TiB of zeros."""
        size = 4 << 40
        srv = self.own_server("large")
        before = status_kib(srv.proc.pid, "VmHWM")
        image = empty(self.path("large.vmdk"))
        name = export(image, size)
        h = nbd.NBD()
        h.connect_uri(srv.uri(name))
        self.assertEqual(h.get_size(), size)
        h.shutdown()
        self.assertTrue(srv.wait_released(image))
        self.assertEqual(read_bytes(image, 0, 4), b"kdmv")
        h = nbd.NBD()
        h.connect_uri(srv.uri(name))
        h.pwrite(bytes(512), size - 512)
        h.shutdown()
        self.assertTrue(srv.wait_released(image))
        grown = status_kib(srv.proc.pid, "VmHWM") - before
        self.assertLess(grown, 64 * 1024, f"peak resident memory grew by {grown} KiB")
        self.assertEqual(read_bytes(image, 0, 4), b"KDMV")
        self.assertLess(os.stat(image).st_blocks * 512, 8 * MiB)  # the directory, not 256 MiB of tables
        self.assertIn("No errors were found", self.ok(run(["qemu-img", "check", image], timeout=600)))
        self.assertIn("Stream optimized", self.ok(run(["vmdkinfo", image])))

    def test_scattered_writes_memory(self):
        """An unfinished image whose header gives tables of 65536 entries
        over one-sector grains (256 KiB a table), continued by a client that
        writes one sector into each table's stretch: the service holds a
        bounded number of tables, not one per write (250 MiB here)."""
        gtes, tables = 65536, 1000
        stretch = gtes * 512
        size = tables * stretch
        gd_sectors = (tables * 4 + 511) // 512
        gt_sectors = gtes * 4 // 512
        overhead = 21 + gd_sectors + tables * gt_sectors
        image = self.path("scattered.vmdk")
        with open(image, "wb") as f:
            h = bytearray(512)
            struct.pack_into("<4sIIQQQQIQQQ", h, 0, b"kdmv", 3, 0x30001, size // 512, 1, 1, 20, gtes, 0, 21,
                             overhead)
            h[73:79] = b"\n \r\n\x01\x00"
            struct.pack_into("<QIB", h, 79, 0, overhead, 1)
            f.write(h)
            f.seek(21 * 512)
            f.write(b"".join(struct.pack("<I", 21 + gd_sectors + t * gt_sectors) for t in range(tables)))
            f.truncate(overhead * 512)
        asan = env().get("ASAN_OPTIONS", "")
        srv = self.own_server("scattered", {"ASAN_OPTIONS": asan + ":quarantine_size_mb=1"
                                            ":thread_local_quarantine_size_kb=64"})
        before = status_kib(srv.proc.pid, "VmHWM")
        h = nbd.NBD()
        h.connect_uri(srv.uri(export(image, size)))
        sector = os.urandom(512)
        for t in range(tables):
            h.pwrite(sector, t * stretch)
        h.flush()
        grown = status_kib(srv.proc.pid, "VmHWM") - before
        self.assertLess(grown, 64 * 1024, f"peak resident memory grew by {grown} KiB")
        h.pwrite(sector, size - 512)
        h.shutdown()
        self.assertTrue(srv.wait_released(image))
        self.assertEqual(read_bytes(image, 0, 4), b"KDMV")

    def test_complete_images_refuse_writes(self):
        source = self.path("complete.raw")
        write_random(source, 2 * MiB)
        ours = empty(self.path("ours.vmdk"))
        self.ok(run(["nbdcopy", "-R", "1", source, self.rw.uri(export(ours, 2 * MiB, 6))]))
        self.assertTrue(self.rw.wait_released(ours))
        sparse, stream = self.path("qemu_sparse.vmdk"), self.path("qemu_stream.vmdk")
        self.ok(run(["qemu-img", "convert", "-f", "raw", "-O", "vmdk", source, sparse]))
        self.ok(run(["qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=streamOptimized",
                     source, stream]))
        for image in (ours, sparse, stream):
            with self.subTest(image=os.path.basename(image)):
                before = sha256(image)
                try:
                    h = nbd.NBD()
                    h.connect_uri(self.rw.uri(export(image, 2 * MiB)))
                except nbd.Error:
                    pass  # refused at open: just as good
                else:
                    for off in (0, MiB):
                        with self.assertRaises(nbd.Error):
                            h.pwrite(b"\xAA" * 4096, off)
                    h.shutdown()
                self.assertEqual(sha256(image), before)

    def test_open_errors(self):
        hundred = self.path("hundred.vmdk")
        with open(hundred, "wb") as f:
            f.write(b"x" * 100)
        fresh = empty(self.path("fresh.vmdk"))
        missing = self.path("missing.vmdk")
        # A file whose header was never stored (a writer killed while it
        # opened the new image, or a file of another kind): bytes behind zeros.
        unstored = self.path("unstored.vmdk")
        with open(unstored, "wb") as f:
            f.seek(26 * 512)
            f.write(os.urandom(4096))
        cases = (
            (export(unstored, 4096),
             "VMDK image cannot be continued: header all zeros (its writer stopped before it stored a first header)"),
            (export(fresh), "Only supports read-only"),
            (export(hundred, 4096), "Invalid file head data."),
            (export(fresh, 4096, 10), "Memory allocation failed."),
            (export(missing, 4096), None),
        )
        for name, text in cases:
            with self.subTest(name=name):
                r = run(["nbdinfo", "--size", self.rw.uri(name)], env=env(LIBNBD_DEBUG="1"))
                self.assertNotEqual(r.returncode, 0)
                if text is not None:
                    self.assertIn(f"server error message: {text}", r.stderr)
        self.assertFalse(os.path.exists(missing))
        self.assertEqual(os.path.getsize(fresh), 0)

        busy = empty(self.path("busy.vmdk"))
        first = nbd.NBD()
        first.connect_uri(self.rw.uri(export(busy, MiB)))
        try:
            r = run(["nbdinfo", "--size", self.rw.uri(export(busy, MiB))], env=env(LIBNBD_DEBUG="1"))
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("server error message: image is in use", r.stderr)
        finally:
            first.shutdown()


if __name__ == "__main__":
    unittest.main()
