#!/usr/bin/env python3
"""Refused exports as a user meets them with nbdinfo: each refusal gets the
reply class that fits (the name names nothing, a value of the name is bad,
the service may not or will not serve it), nbdinfo prints that class's error,
LIBNBD_DEBUG=1 shows the server's reason, and the service's log holds it.

One table of refused names, read by every server it applies to; a row is a
name, the class of its reply and a piece of its reason. A permission row
needs a service that runs as another user (setpriv, as root): without one it
is skipped.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import errno
import os
import shutil
import stat
import struct
import sys
import tempfile
import unittest

import md_fixture

from qnbd_e2e import MiB, QNBD, Server, env, have, nbdsh, read_bytes, run, write_random

# What nbdinfo prints for each reply class (libnbd turns the class into an
# errno): NBD_REP_ERR_UNKNOWN, NBD_REP_ERR_INVALID, NBD_REP_ERR_POLICY.
UNKNOWN = os.strerror(errno.ENOENT)
INVALID = os.strerror(errno.EINVAL)
POLICY = os.strerror(errno.ENOTSUP)

# The user the service runs as for the permission rows.
OTHER_UID = 65534


def mbr_disk(path, parts, size):
    """A disk image with an MBR of the given (start sector, sectors) partitions."""
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(446)
        for start, count in parts:
            f.write(struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", start, count))
        f.seek(510)
        f.write(b"\x55\xaa")


def can_run_as_other_user():
    return os.geteuid() == 0 and have("setpriv")


@unittest.skipUnless(os.access(QNBD, os.X_OK), "qnbd not built")
@unittest.skipUnless(have("nbdinfo", "nbdsh"), "libnbd tools missing")
class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_e2e_refusals_")
        # The other user's service reaches the files here, and no further.
        os.chmod(cls.tmp, 0o755)
        cls.servers = {"rw": Server(cls.tmp, "rw", readonly=False), "ro": Server(cls.tmp, "ro", readonly=True)}
        cls.other = None
        if can_run_as_other_user():
            wrapper = os.path.join(cls.tmp, "as_other_user.sh")
            with open(wrapper, "w") as f:
                f.write(f'#!/bin/sh\nexec setpriv --reuid={OTHER_UID} --regid={OTHER_UID} --clear-groups '
                        f'"{QNBD}" "$@"\n')
            os.chmod(wrapper, 0o755)
            cls.other = Server(cls.tmp, "other", readonly=False, exe=wrapper, cwd=cls.tmp)
        started = [s for s in [*cls.servers.values(), cls.other] if s is not None]
        if not all(s.wait_ready() for s in started):
            for s in started:
                print(s.log_text(4000), file=sys.stderr)
                s.stop()
            raise RuntimeError("qnbd did not start")

        cls.disk = os.path.join(cls.tmp, "two_parts.img")
        mbr_disk(cls.disk, [(2048, 2048), (4096, 2048)], 4 * MiB)
        cls.secret = os.path.join(cls.tmp, "secret.img")
        write_random(cls.secret, MiB, 3)
        os.chmod(cls.secret, 0o600)
        # A write cache of one source, then asked to cache another.
        cls.base = os.path.join(cls.tmp, "base.img")
        write_random(cls.base, 2 * MiB, 5)
        cls.other_src = os.path.join(cls.tmp, "other_src.img")
        shutil.copyfile(cls.base, cls.other_src)
        cls.cache = os.path.join(cls.tmp, "base.cache")
        # A RAID set whose second member is gone: the set's name names a
        # project that is there, so the refusal is not "no such export".
        cls.set_one_gone = md_fixture.project(os.path.join(cls.tmp, "one_gone.qni"), "raid_raw",
                                              [cls.disk, os.path.join(cls.tmp, "gone_member.img")],
                                              "[raid_conf]\ntype=raid0\nchunk=64k\n")
        r = nbdsh(cls.servers["rw"].uri(f"{cls.base}?wcache={cls.cache}"), "h.pwrite(b'\\x61' * 512, 0)")
        if r.returncode != 0:
            raise RuntimeError(f"write cache not made: {r.stderr}")

    @classmethod
    def tearDownClass(cls):
        for s in [*cls.servers.values(), cls.other]:
            if s is not None:
                s.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def rows(self):
        """(what, name, servers, class, a piece of the reason) for each refused name."""
        missing = os.path.join(self.tmp, "missing.img")
        both = ("rw", "ro")
        return [
            ("missing file", missing, both, UNKNOWN, os.strerror(errno.ENOENT)),
            ("partition past the table", f"{self.disk}?vol_idx=3", both, INVALID, "vol_idx"),
            ("cache of another source", f"{self.other_src}?wcache={self.cache}", ("rw",), POLICY,
             "caches another source"),
            ("RAID set with a member gone", self.set_one_gone, both, POLICY, "gone_member.img"),
            ("file the service may not read", self.secret, ("other",), POLICY, os.strerror(errno.EACCES)),
        ]

    def server(self, key):
        return self.other if key == "other" else self.servers[key]

    def test_each_refusal_gets_its_class_and_its_reason(self):
        for what, name, keys, cls_text, reason in self.rows():
            for key in keys:
                with self.subTest(what=what, server=key):
                    srv = self.server(key)
                    if srv is None:
                        self.skipTest("no service as another user (needs root and setpriv)")
                    seen = srv.log_text().count(reason)
                    r = run(["nbdinfo", "--json", srv.uri(name)], timeout=60)
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertIn(cls_text, r.stderr)
                    self.assertIn(name.rsplit("/", 1)[-1].split("?")[0], r.stderr)
                    # What the README tells a user to run to see the reason.
                    r = run(["nbdinfo", "--json", srv.uri(name)], timeout=60, env=env(LIBNBD_DEBUG="1"))
                    said = [ln for ln in r.stderr.splitlines() if "server error message" in ln]
                    self.assertTrue(any(reason in ln for ln in said), said)
                    self.assertGreater(srv.log_text().count(reason), seen, srv.log_text(3000))

    def test_the_rows_are_served_where_they_are_right(self):
        # The names beside the refused ones work: the refusals come from the
        # values, not from the files or the servers.
        for key, name in [("rw", f"{self.disk}?vol_idx=2"), ("ro", f"{self.disk}?vol_idx=2"),
                          ("rw", f"{self.base}?wcache={self.cache}")]:
            with self.subTest(name=name, server=key):
                r = run(["nbdinfo", "--size", self.servers[key].uri(name)], timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)

    @unittest.skipUnless(can_run_as_other_user(), "needs root and setpriv")
    def test_file_the_service_may_only_read_is_served_read_only(self):
        # A read-write server whose user may read the file but not write it
        # serves it read-only (as a read-only server would) instead of
        # refusing it; the log says why it is read-only.
        path = os.path.join(self.tmp, "readable.img")
        write_random(path, MiB, 9)
        os.chmod(path, 0o644)
        before = read_bytes(path)
        r = nbdsh(self.other.uri(path), "\n".join([
            "assert h.is_read_only()",
            f"assert h.pread({MiB}, 0) == open({path!r}, 'rb').read()",
            # The write goes to the server: libnbd's own check would refuse it first.
            "h.set_strict_mode(0)",
            "try:",
            "    h.pwrite(b'x' * 512, 0)",
            "    print('WROTE')",
            "except nbd.Error as e:",
            "    print('REFUSED', e.errno)",
        ]))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, rf"REFUSED (EPERM|{errno.EPERM})\b")
        self.assertEqual(read_bytes(path), before)
        self.assertIn("read-only", self.other.log_text())
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)


if __name__ == "__main__":
    unittest.main(verbosity=2)
