#!/usr/bin/env python3
""".aff4 exports served by the built qnbd through the stand-in AFF4 library
(tests/lib/libblock/aff4_stub, a raw file behind the six entry points): sizes
and copies checked with nbdinfo, nbdcopy and nbdsh, short library reads, read
and open failures with and without errno, a read-write server, a missing
library, a library without AFF4_read, and 16 first opens at once.

The library is loaded once per process, so every case runs a qnbd of its own
with LD_LIBRARY_PATH naming the stand-in's directory (never qnbd's own).
Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd and
tests/aff4_stub)."""
import errno
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from qnbd_e2e import BIN_DIR, MiB, QNBD, Server, env, have, nbdsh, read_bytes, run, write_random

STUB = os.path.join(BIN_DIR, "tests", "aff4_stub")
FULL = os.path.join(STUB, "full")      # libaff4.dll with all six entry points
NOREAD = os.path.join(STUB, "noread")  # libaff4.dll without AFF4_read
SIZE = 3000123                         # not a whole number of sectors


@unittest.skipUnless(os.access(QNBD, os.X_OK), "qnbd not built")
@unittest.skipUnless(os.path.exists(os.path.join(FULL, "libaff4.dll")), "stand-in AFF4 library not built")
@unittest.skipUnless(have("nbdinfo", "nbdcopy", "nbdsh"), "libnbd tools missing")
class Aff4Exports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_e2e_aff4_")
        cls.img = os.path.join(cls.tmp, "x.aff4")
        write_random(cls.img, SIZE)
        cls.upper = os.path.join(cls.tmp, "Y.AFF4")
        shutil.copyfile(cls.img, cls.upper)
        cls.nolib = os.path.join(cls.tmp, "nolib")  # a loader path without the library
        os.mkdir(cls.nolib)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def serve(self, lib_dir, readonly=True, **knobs):
        """A fresh qnbd at log level dbg loading the library from lib_dir,
        with the stand-in's knobs (AFF4_STUB_<name>) set; stopped (status 0
        expected) when the test ends."""
        extra = {"LD_LIBRARY_PATH": lib_dir}
        extra.update({f"AFF4_STUB_{k.upper()}": str(v) for k, v in knobs.items()})
        server = Server(self.tmp, self.id().rsplit(".", 1)[-1], readonly=readonly, args=["-l", "dbg"],
                        env_extra=extra)
        if not server.wait_ready():
            server.stop()
            self.fail("qnbd did not start: " + server.log_text()[-3000:])

        def stop():
            code = server.stop()
            self.assertEqual(code, 0, server.log_text()[-3000:])
        self.addCleanup(stop)
        return server

    def info(self, server, export):
        r = run(["nbdinfo", "--json", server.uri(export)])
        self.assertEqual(r.returncode, 0, f"{r.stderr}\n{server.log_text()[-3000:]}")
        return json.loads(r.stdout)["exports"][0]

    def assert_copy(self, server, export, expect):
        out = os.path.join(self.tmp, "copy.out")
        r = run(["nbdcopy", server.uri(export), out])
        self.assertEqual(r.returncode, 0, f"{r.stderr}\n{server.log_text()[-3000:]}")
        self.assertTrue(read_bytes(out) == expect, "copy differs")
        os.unlink(out)

    def test_images_are_served_read_only_and_byte_for_byte(self):
        server = self.serve(FULL)
        data = read_bytes(self.img)
        for path in (self.img, self.upper):
            with self.subTest(path=os.path.basename(path)):
                e = self.info(server, path)
                self.assertEqual((e["export-size"], e["is_read_only"]), (SIZE, True))
                self.assert_copy(server, path, data)
        # A file the library cannot open: the client is refused, the handle logged.
        missing = os.path.join(self.tmp, "missing.aff4")
        self.assertNotEqual(run(["nbdinfo", server.uri(missing)]).returncode, 0)
        self.assertIn(f"open [{missing}] h=-1 errno={errno.ENOENT}", server.log_text())
        self.assertEqual(server.log_text().count("aff4_version=["), 1)

    @unittest.skipUnless(have("parted"), "parted missing")
    def test_partition_of_an_image(self):
        part = os.path.join(self.tmp, "parted.aff4")
        write_random(part, 12 * MiB)
        r = run(["parted", "-s", part, "mklabel", "msdos", "mkpart", "primary", "1MiB", "5MiB",
                 "mkpart", "primary", "5MiB", "9MiB"])
        self.assertEqual(r.returncode, 0, r.stderr)
        server = self.serve(FULL)
        self.assertEqual(self.info(server, part + "?vol_idx=2")["export-size"], 4 * MiB)
        self.assert_copy(server, part + "?vol_idx=2", read_bytes(part, 5 * MiB, 4 * MiB))

    def test_short_library_reads_are_read_on(self):
        # At most 1000 bytes per call: every sector and every request needs several.
        server = self.serve(FULL, max_read=1000)
        self.assert_copy(server, self.img, read_bytes(self.img))

    def test_read_failures_reach_the_client_as_eio(self):
        # A library failure that leaves errno at 0 is still an I/O error, not success.
        for read_errno, logged in ((errno.EIO, "error: Input/output error"), (0, "error: AFF4_read failed")):
            with self.subTest(read_errno=read_errno):
                server = self.serve(FULL, fail_at=1000000, read_errno=read_errno)
                r = nbdsh(server.uri(self.img), "\n".join([
                    "import errno",
                    f"assert h.pread(4096, 0) == open({self.img!r}, 'rb').read(4096)",
                    "try:",
                    "    h.pread(4096, 999424)",
                    "    print('no error')",
                    "except nbd.Error as e:",
                    "    print('errno', e.errno)",
                ]))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.strip(), "errno EIO", server.log_text()[-3000:])
                self.assertIn(logged, server.log_text())

    def test_open_failure_without_errno_is_a_failure(self):
        server = self.serve(FULL, open_errno=0)
        self.assertNotEqual(run(["nbdinfo", server.uri(self.img)]).returncode, 0)
        log = server.log_text()
        self.assertIn(f"open [{self.img}] h=-1 errno=0", log)
        self.assertIn("err:AFF4_open failed", log)

    def test_names_over_fifos_and_devices_are_refused_at_once(self):
        """The library would wait in its open of a FIFO for a writer: a FIFO,
        a symlink to one and a symlink to a device under an image's name are
        refused at once, without the library, and the service stops at once."""
        fifo = os.path.join(self.tmp, "fifo.aff4")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        names = [fifo]
        for link, target in (("link.aff4", fifo), ("zero.aff4", "/dev/zero")):
            path = os.path.join(self.tmp, link)
            if not os.path.lexists(path):
                os.symlink(target, path)
            names.append(path)
        server = self.serve(FULL)
        for path in names:
            with self.subTest(path=os.path.basename(path)):
                r = run(["nbdinfo", server.uri(path)], timeout=60)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(f"image file {path} is not a regular file", server.log_text())
        self.assertEqual(self.info(server, self.img)["export-size"], SIZE)

    def test_read_write_server_serves_it_read_only(self):
        server = self.serve(FULL, readonly=False)
        r = run(["nbdinfo", "--json", server.uri(self.img)])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(json.loads(r.stdout)["exports"][0]["is_read_only"])
        self.assertIn("Only read-only operations are supported", server.log_text())

    def test_missing_library_fails_every_open_and_is_tried_once(self):
        server = self.serve(self.nolib)
        for _ in range(2):
            self.assertNotEqual(run(["nbdinfo", server.uri(self.img)]).returncode, 0)
        log = server.log_text()
        self.assertGreaterEqual(log.count("libaff4 init failed"), 2, log[-3000:])
        self.assertEqual(log.count("os_dlopen2 libaff4.dll error: "), 1, log[-3000:])

    def test_library_without_read_is_refused(self):
        server = self.serve(NOREAD)
        self.assertNotEqual(run(["nbdinfo", server.uri(self.img)]).returncode, 0)
        log = server.log_text()
        self.assertIn("os_dlsym AFF4_read failed", log)
        self.assertIn("libaff4 init failed", log)

    def test_concurrent_first_opens_wait_for_one_load(self):
        # The stand-in aborts the process on a second AFF4_init and on an
        # AFF4_open while AFF4_init is still sleeping.
        server = self.serve(FULL, init_delay_ms=300)
        procs = [subprocess.Popen(["nbdinfo", "--size", server.uri(self.img)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env()) for _ in range(16)]
        results = [p.communicate(timeout=120) + (p.returncode,) for p in procs]
        for out, err, code in results:
            self.assertEqual((code, out.strip()), (0, str(SIZE)), f"{err}\n{server.log_text()[-3000:]}")
        self.assertTrue(server.alive())
        self.assertEqual(server.log_text().count("aff4_version=["), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
