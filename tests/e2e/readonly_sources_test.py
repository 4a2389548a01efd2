#!/usr/bin/env python3
"""Sources that cannot be written, on a read-write server: disk images
(qcow2, VMDK, VHD made by qemu-img) and a file served over HTTP by lighttpd
are served read-only, as a read-only server serves them: nbdinfo shows the
export read-only, nbdcopy reads it whole, and a write is refused with EPERM
while the source stays as it was. A RAID set with one such member is served
read-only as a whole: no write reaches its writable members, also when the
member is a qnz image, which opens for writing at its end only.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import errno
import itertools
import json
import os
import shutil
import sys
import tempfile
import unittest

import qnz_image
from qnbd_e2e import (LIGHTTPD, MiB, QNBD, Server, have, nbdsh, read_bytes, run, start_lighttpd, write_answers,
                      write_random)

@unittest.skipUnless(os.access(QNBD, os.X_OK), "qnbd not built")
@unittest.skipUnless(have("nbdinfo", "nbdcopy", "nbdsh", "qemu-img"), "libnbd tools or qemu-img missing")
class ReadOnlySources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_e2e_rosrc_")
        cls.raw = os.path.join(cls.tmp, "disk.raw")
        write_random(cls.raw, 4 * MiB, 11)
        cls.web, cls.web_port = (None, 0)
        if os.access(LIGHTTPD, os.X_OK):
            www = os.path.join(cls.tmp, "www")
            os.mkdir(www)
            shutil.copyfile(cls.raw, os.path.join(www, "disk.raw"))
            cls.web, cls.web_port = start_lighttpd(cls.tmp, www)
            if cls.web is None:
                raise RuntimeError("lighttpd did not start")
        cls.rw = Server(cls.tmp, "rw", readonly=False)
        if not cls.rw.wait_ready():
            print(cls.rw.log_text(4000), file=sys.stderr)
            cls.rw.stop()
            raise RuntimeError("qnbd did not start")

    @classmethod
    def tearDownClass(cls):
        code = cls.rw.stop()
        if cls.web is not None:
            cls.web.terminate()
            cls.web.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        if code != 0:
            raise AssertionError(f"qnbd exit status {code}")

    def sources(self):
        """(what, export name, file that must not change or None)."""
        out = []
        for fmt, ext in [("qcow2", "qcow2"), ("vmdk", "vmdk"), ("vpc", "vhd")]:
            img = os.path.join(self.tmp, f"disk.{ext}")
            if not os.path.exists(img):
                r = run(["qemu-img", "convert", "-f", "raw", "-O", fmt, self.raw, img])
                self.assertEqual(r.returncode, 0, r.stderr)
            out.append((fmt, img, img))
        if self.web is not None:
            out.append(("http", f"http://127.0.0.1:{self.web_port}/disk.raw", None))
        else:
            print("lighttpd missing: no http:// source", file=sys.stderr)
        return out

    def test_unwritable_sources_are_served_read_only(self):
        want = read_bytes(self.raw)
        for what, name, path in self.sources():
            with self.subTest(source=what):
                before = read_bytes(path) if path else None
                r = run(["nbdinfo", "--json", self.rw.uri(name)])
                self.assertEqual(r.returncode, 0, f"{r.stderr}\n{self.rw.log_text(3000)}")
                e = json.loads(r.stdout)["exports"][0]
                self.assertTrue(e["is_read_only"])
                self.assertFalse(e["can_flush"])
                # vpc rounds the size up to its geometry: the data is the
                # source's, the rest zeros.
                self.assertGreaterEqual(e["export-size"], len(want))
                out = os.path.join(self.tmp, f"copy_{what}.raw")
                r = run(["nbdcopy", self.rw.uri(name), out])
                self.assertEqual(r.returncode, 0, r.stderr)
                got = read_bytes(out)
                self.assertEqual(got[:len(want)], want)
                self.assertEqual(got[len(want):].count(0), len(got) - len(want))
                r = write_answers(self.rw.uri(name))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, rf"REFUSED (EPERM|{errno.EPERM})\b")
                if path:
                    self.assertEqual(read_bytes(path), before)
        # The server itself stays read-write: a plain file takes writes.
        plain = os.path.join(self.tmp, "plain.img")
        write_random(plain, MiB, 2)
        r = nbdsh(self.rw.uri(plain), "assert not h.is_read_only()\nh.pwrite(b'\\xee' * 512, 0)")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_bytes(plain, 0, 512), b"\xee" * 512)


    def test_set_with_an_unwritable_member_is_read_only_as_a_whole(self):
        want = read_bytes(self.raw)
        qcow = os.path.join(self.tmp, "member.qcow2")
        if not os.path.exists(qcow):
            r = run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", self.raw, qcow])
            self.assertEqual(r.returncode, 0, r.stderr)
        # A qnz image opens for writing (its writer appends), but no write
        # inside it can succeed.
        qnz = os.path.join(self.tmp, "member.qnz")
        with open(qnz, "wb") as f:
            f.write(qnz_image.encode(want)[0])
        for img, level in itertools.product((qcow, qnz), ("raid1", "raid0", "raid5_ls")):
            with self.subTest(member=os.path.basename(img), level=level):
                before = read_bytes(img)
                d = tempfile.mkdtemp(dir=self.tmp)
                plain = os.path.join(d, "plain.raw")
                shutil.copyfile(self.raw, plain)
                qni = os.path.join(d, "set.qni")
                with open(qni, "w") as f:
                    f.write(f"[base]\ntype=raid_raw\n[raid_conf]\ntype={level}\nchunk=64k\n"
                            f"[raid_dlist]\nd0=plain.raw\nd1={img}\n")
                r = run(["nbdinfo", "--json", self.rw.uri(qni)])
                self.assertEqual(r.returncode, 0, f"{r.stderr}\n{self.rw.log_text(3000)}")
                self.assertTrue(json.loads(r.stdout)["exports"][0]["is_read_only"])
                if level == "raid1":
                    out = os.path.join(d, "copy.raw")
                    r = run(["nbdcopy", self.rw.uri(qni), out])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(read_bytes(out), want)
                r = write_answers(self.rw.uri(qni), (0, 65536, 512 * 3 + 100))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("WROTE", r.stdout)
                self.assertEqual(read_bytes(plain), want, "a writable member changed")
                self.assertEqual(read_bytes(img), before, "the image changed")

if __name__ == "__main__":
    unittest.main(verbosity=2)
