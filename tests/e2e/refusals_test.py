#!/usr/bin/env python3
"""Refused exports as a user meets them with nbdinfo: each refusal gets the
reply class that fits (the name names nothing, a value of the name is bad,
the service may not or will not serve it), nbdinfo prints that class's error,
LIBNBD_DEBUG=1 shows the server's reason, and the service's log holds it.

One table of refused names, read by every server it applies to; a row is a
name, the class of its reply, a piece of its reason and, where the name
holds one, a secret that neither the reply nor the log may show. A
permission row needs a service that runs as another user (setpriv, as
root): without one it is skipped; the HTTP rows need lighttpd.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import errno
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

import md_fixture

from qnbd_e2e import (LIGHTTPD, MiB, QNBD, Server, env, have, nbdsh, read_bytes, run, start_lighttpd, write_answers,
                      write_random)

# What nbdinfo prints for each reply class (libnbd turns the class into an
# errno): NBD_REP_ERR_UNKNOWN, NBD_REP_ERR_INVALID, NBD_REP_ERR_POLICY.
UNKNOWN = os.strerror(errno.ENOENT)
INVALID = os.strerror(errno.EINVAL)
POLICY = os.strerror(errno.ENOTSUP)

HERE = os.path.dirname(os.path.abspath(__file__))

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
        # A disk without a partition table: partition 1 is the whole disk.
        cls.plain = os.path.join(cls.tmp, "plain.img")
        with open(cls.plain, "wb") as f:
            f.truncate(MiB)
        cls.folder = os.path.join(cls.tmp, "folder")
        os.mkdir(cls.folder)
        cls.web, cls.web_port = (None, 0)
        if os.access(LIGHTTPD, os.X_OK):
            www = os.path.join(cls.tmp, "www")
            os.makedirs(os.path.join(www, "keyed"))
            shutil.copyfile(cls.plain, os.path.join(www, "plain.img"))
            shutil.copyfile(cls.plain, os.path.join(www, "keyed", "plain.img"))
            # Files under keyed/ are served only to a query holding the server's own key.
            cls.web, cls.web_port = start_lighttpd(
                cls.tmp, www, 'server.modules += ("mod_access")\n'
                '$HTTP["url"] =~ "^/keyed/" { $HTTP["querystring"] !~ "(^|&)key=K7(&|$)" '
                '{ url.access-deny = ("") } }\n')
        # A qnsd server that does not have the file asked for.
        cls.qnsd = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "qnsd_peer.py"), "--root", cls.folder],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env())
        cls.qnsd_port = int(cls.qnsd.stdout.readline())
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
        if cls.web is not None:
            cls.web.terminate()
            cls.web.wait()
        cls.qnsd.kill()
        cls.qnsd.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def rows(self):
        """(what, name, servers, class, a piece of the reason[, a secret]) for each refused name."""
        missing = os.path.join(self.tmp, "missing.img")
        both = ("rw", "ro")
        key = "ab" * 32
        rows = [
            ("missing file", missing, both, UNKNOWN, os.strerror(errno.ENOENT)),
            ("partition past the table", f"{self.disk}?vol_idx=3", both, INVALID, "vol_idx"),
            ("cache of another source", f"{self.other_src}?wcache={self.cache}", ("rw",), POLICY,
             "caches another source"),
            ("RAID set with a member gone", self.set_one_gone, both, POLICY, "gone_member.img"),
            ("file the service may not read", self.secret, ("other",), POLICY, os.strerror(errno.EACCES)),
            # Names that would be served as something they are not.
            ("short disk key", f"{self.plain}?alg=aes&key=abcd", both, INVALID, "key must be 64 hex digits", "abcd"),
            ("cipher nothing has", f"{self.plain}?alg=rot13&key={key}", both, INVALID, "alg must be aes", key),
            ("cipher left empty (an unset shell variable)", f"{self.plain}?alg=&key={key}", both, INVALID,
             'query key "alg" has no value', key),
            ("key nothing reads", f"{self.plain}?vol_ixd=1", both, INVALID, 'unknown query key "vol_ixd"'),
            ("key in upper case", f"{self.plain}?VOL_IDX=1", both, INVALID, 'unknown query key "VOL_IDX"'),
            ("key given twice", f"{self.disk}?vol_idx=1&vol_idx=2", both, INVALID,
             'query key "vol_idx" given twice with different values'),
            ("number that is not one", f"{self.disk}?vol_idx=2;x=1", both, INVALID,
             'query key "vol_idx" takes a whole number'),
            ("partition of a disk without a table", f"{self.plain}?vol_idx=3", both, INVALID,
             "vol_idx=3 valid values: 0-1"),
            ("partition number left empty (an unset shell variable)", f"{self.disk}?vol_idx=", both, INVALID,
             'query key "vol_idx" has no value'),
            ("offset past the end of its partition", f"{self.disk}?vol_idx=1&sector_offset=2048", both, INVALID,
             "sector_offset=2048 is not inside partition 1 (2048 sectors)"),
            ("empty name", "", both, INVALID, "empty device name: ask for an absolute path"),
            ("missing file on a qnsd server", f"qnp://127.0.0.1:{self.qnsd_port}/nothere.img", both, UNKNOWN,
             os.strerror(errno.ENOENT)),
            ("directory", self.folder, both, POLICY, "is a directory"),
            ("mistyped RAM disk", "dev://umem_dsk?size=1M", both, UNKNOWN,
             'no device "umem_dsk": dev:// names umem_disk (RAM disk) or kmem_disk'),
            ("key nothing reads, remote", "qnp://user:Pw7-secret@127.0.0.1:1/x.img?vol_ixd=1", both, INVALID,
             'unknown query key "vol_ixd"', "Pw7-secret"),
        ]
        if self.web is not None:
            web = f"http://127.0.0.1:{self.web_port}"
            rows += [
                # The disk key of a cipher left empty is never the web server's own key.
                ("cipher left empty on a URL", f"{web}/keyed/plain.img?alg=&key=K7", both, INVALID,
                 'query key "alg" has no value', "key=K7"),
                ("missing file on a web server", f"{web}/nothere.img?password=Pw8-secret", both, UNKNOWN,
                 "(HTTP 404)", "Pw8-secret"),
                ("key of this service in upper case on a URL", f"{web}/plain.img?VOL_IDX=1", both, INVALID,
                 'unknown query key "VOL_IDX"'),
                ("web file whose server wants its own key", f"{web}/keyed/plain.img?alt=media", both, POLICY,
                 "(HTTP 403)"),
                # A remote file is its own bytes: the refusal says an image there is not decoded.
                ("partition 2 of a web file", f"{web}/plain.img?vol_idx=2", both, INVALID,
                 "a disk image there is not decoded"),
            ]
        return rows

    def server(self, key):
        return self.other if key == "other" else self.servers[key]

    def test_each_refusal_gets_its_class_and_its_reason(self):
        if self.web is None:
            print("lighttpd missing: no http:// rows", file=sys.stderr)
        for what, name, keys, cls_text, reason, *secret in self.rows():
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
                    for s in secret:
                        self.assertFalse([ln for ln in said if s in ln], said)
                        self.assertNotIn(s, srv.log_text())

    def test_the_rows_are_served_where_they_are_right(self):
        # The names beside the refused ones work: the refusals come from the
        # values, not from the files or the servers.
        # Every key the layer reads, each given once or twice alike, still opens.
        keys = f"{self.plain}?vol_idx=1&sector_offset=8&sector_size=512&flags=sync&vol_idx=1"
        served = [("rw", f"{self.disk}?vol_idx=2", MiB), ("ro", f"{self.disk}?vol_idx=2", MiB),
                  ("rw", f"{self.base}?wcache={self.cache}", 2 * MiB),
                  ("rw", keys, MiB - 4096), ("ro", keys, MiB - 4096),
                  # No table: partition 1 is the whole disk.
                  ("ro", f"{self.plain}?vol_idx=1", MiB),
                  # Partition 1 from its sector 8, not the whole disk from sector 8.
                  ("ro", f"{self.disk}?vol_idx=1&sector_offset=8", MiB - 4096)]
        if self.web is not None:
            # The URL's own key goes to its server, which serves the file only with it.
            web = f"http://127.0.0.1:{self.web_port}"
            served += [("ro", f"{web}/keyed/plain.img?alt=media&key=K7", MiB),
                       # With alg, key is the disk's; the server's is passed with a letter percent-encoded.
                       ("ro", f"{web}/keyed/plain.img?alg=aes&key={'ab' * 32}&%6Bey=K7", MiB)]
        for key, name, size in served:
            with self.subTest(name=name, server=key):
                r = run(["nbdinfo", "--size", self.servers[key].uri(name)], timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr + self.servers[key].log_text(tail=2000))
                self.assertEqual(int(r.stdout), size)

    def test_a_cipher_without_key_is_served_with_a_warning(self):
        # As asked, with the all-zero key, but never in silence.
        srv = self.servers["ro"]
        warning = "alg=aes without key, so the device is decrypted with the all-zero key"
        seen = srv.log_text().count(warning)
        r = run(["nbdinfo", "--size", srv.uri(f"{self.plain}?alg=aes")], timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(int(r.stdout), MiB)
        self.assertGreater(srv.log_text().count(warning), seen, srv.log_text(tail=2000))

    def test_a_name_refused_after_the_open_changes_no_file(self):
        # The window of a writer's name is refused before the writer stores
        # anything: an empty VMDK stays empty, a write cache and its project
        # are not made.
        folder = os.path.join(self.tmp, "untouched")
        os.mkdir(folder)
        vmdk = os.path.join(folder, "new.vmdk")
        open(vmdk, "wb").close()
        src = os.path.join(folder, "src.img")
        write_random(src, MiB, 9)
        before = {n: read_bytes(os.path.join(folder, n)) for n in os.listdir(folder)}
        for name in (f"{vmdk}?fsize={MiB}&sector_offset=4096",
                     f"{src}?wcache={os.path.join(folder, 'src.cache')}&sector_offset=4096"):
            with self.subTest(name=name):
                r = run(["nbdinfo", "--json", self.servers["rw"].uri(name)], timeout=60)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(INVALID, r.stderr)
                after = {n: read_bytes(os.path.join(folder, n)) for n in os.listdir(folder)}
                self.assertEqual(sorted(after), sorted(before))
                self.assertTrue(after == before, "a file changed")

    def test_sources_that_take_no_writes_are_read_only_on_a_read_write_server(self):
        # A finished qnz image and a RAID5 set missing a member open for
        # writing, but no write inside them could succeed: the export says
        # read-only and a write gets EPERM, not EINVAL with no reason.
        folder = os.path.join(self.tmp, "no_writes")
        os.mkdir(folder)
        raw = os.path.join(folder, "raw.img")
        write_random(raw, MiB, 11)
        qnz = os.path.join(folder, "disk.qnz")
        r = run(["/usr/bin/python3", os.path.join(HERE, "qnz_image.py"), "write", raw, qnz])
        self.assertEqual(r.returncode, 0, r.stderr)
        members = []
        for i in range(3):
            members.append(os.path.join(folder, f"m{i}.raw"))
            with open(members[-1], "wb") as f:
                f.truncate(MiB)
        members[1] = "raid://slot/missing"
        degraded = md_fixture.project(os.path.join(folder, "degraded.qni"), "raid_raw", members,
                                      "[raid_conf]\ntype=raid5_ls\nchunk=64k\n")
        srv = self.servers["rw"]
        for name, why in [(qnz, "written at its end only"), (degraded, "raid5 degraded write not supported")]:
            with self.subTest(name=name):
                before = [read_bytes(m) for m in members if os.path.exists(m)] + [read_bytes(qnz)]
                r = run(["nbdinfo", "--json", srv.uri(name)], timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(json.loads(r.stdout)["exports"][0]["is_read_only"], r.stdout)
                r = write_answers(srv.uri(name), size=512)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, rf"REFUSED (EPERM|{errno.EPERM})\b")
                self.assertIn(why, srv.log_text())
                self.assertEqual([read_bytes(m) for m in members if os.path.exists(m)] + [read_bytes(qnz)], before)

    @unittest.skipUnless(can_run_as_other_user(), "needs root and setpriv")
    def test_file_the_service_may_only_read_is_served_read_only(self):
        # A read-write server whose user may read the file but not write it
        # serves it read-only (as a read-only server would) instead of
        # refusing it; the log says why it is read-only.
        path = os.path.join(self.tmp, "readable.img")
        write_random(path, MiB, 9)
        os.chmod(path, 0o644)
        before = read_bytes(path)
        r = write_answers(self.other.uri(path), size=512, check="\n".join([
            "assert h.is_read_only()",
            f"assert h.pread({MiB}, 0) == open({path!r}, 'rb').read()"]))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, rf"REFUSED (EPERM|{errno.EPERM})\b")
        self.assertEqual(read_bytes(path), before)
        self.assertIn("read-only", self.other.log_text())
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)


if __name__ == "__main__":
    unittest.main(verbosity=2)
