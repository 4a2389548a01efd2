#!/usr/bin/env python3
"""What a newcomer meets first, on the built qnbd: "nbdinfo --list" succeeds
when the kernel names disks that have no device node (the list leaves them
out), "set" prints every settable variable with its help text and never
"(null)", a fault record names the platform the service runs on, and a
mistyped export name is refused with its reason instead of being served as
something else.

The device list is read from a fixture sysfs and mount table through the
lister's test hook (QN_LSBLK_ROOT).
Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import json
import os
import subprocess
import tempfile
import unittest

from qnbd_e2e import QNBD, Server, env, free_port, have, run

READONLY_HELP = "set nbd_readonly_flag [0|1] -- Set exports read-only (1) or read-write (0) for new connections"


def spit(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def e_cmd(server, cmd):
    """Command lines sent to the running instance's debug shell with "-e"."""
    return subprocess.run([QNBD, "-q", "-c", server.ini, "-e", cmd], capture_output=True, text=True,
                          env=env(), stdin=subprocess.DEVNULL, timeout=60)


class FirstUse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(QNBD, os.X_OK):
            raise unittest.SkipTest(f"{QNBD} not built")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        self.tmp.cleanup()

    def start(self, **kw):
        s = Server(self.dir, **kw)
        self.servers.append(s)
        self.assertTrue(s.wait_ready(), s.log_text())
        return s

    def test_list_leaves_out_disks_without_a_node(self):
        if not have("nbdinfo"):
            self.skipTest("nbdinfo missing")
        root = os.path.join(self.dir, "fixture")
        block = os.path.join(root, "sys", "block")
        # A disk and its partition that the kernel knows and no /dev node
        # holds, the way a container or a missing udev shows them.
        for name in ("qnbdnonode0", "qnbdnonode0/qnbdnonode0p1"):
            spit(os.path.join(block, name, "size"), "2048\n")
            spit(os.path.join(block, name, "dev"), "252:%d\n" % (0 if "p1" not in name else 1))
        spit(os.path.join(block, "qnbdnonode0", "qnbdnonode0p1", "partition"), "1\n")
        spit(os.path.join(root, "mountinfo"), "27 1 252:1 / /mnt/nonode rw - ext4 /dev/qnbdnonode0p1 rw\n")
        s = self.start(env_extra={"QN_LSBLK_ROOT": root})
        r = run(["nbdinfo", "--list", "--json", f"nbd://127.0.0.1:{s.port}"], timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr + s.log_text(tail=2000))
        names = [e["export-name"] for e in json.loads(r.stdout)["exports"]]
        self.assertFalse([n for n in names if "qnbdnonode" in n], names)
        # Only the memory devices of this machine can be listed beside the fixture.
        self.assertTrue(set(names) <= {"/dev/ram", "/dev/pmem"}, names)

    def test_set_prints_help_texts_and_no_null(self):
        s = self.start(shell_port=free_port())
        r = e_cmd(s, "set")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(READONLY_HELP + "\n", r.stdout)
        self.assertNotIn("(null)", r.stdout)

    def test_names_not_served_as_something_else(self):
        """A name that would be served as something it is not (a short key, a
        key typo, a directory, a mistyped RAM disk) is refused on read-only
        and read-write servers alike; the service's log says why, and the
        reason reaches the client (shown by LIBNBD_DEBUG=1)."""
        if not have("nbdinfo"):
            self.skipTest("nbdinfo missing")
        disk = os.path.join(self.dir, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(1 << 20)
        os.mkdir(os.path.join(self.dir, "folder"))
        refused = [
            (disk + "?alg=aes&key=abcd", "key must be 64 hex digits"),
            (disk + "?alg=rot13&key=" + "ab" * 32, "alg must be aes"),
            (disk + "?vol_ixd=1", 'unknown query key "vol_ixd"'),
            (disk + "?vol_idx=3", "vol_idx=3 valid values: 1-1"),
            (os.path.join(self.dir, "folder"), "is a directory"),
            ("dev://umem_dsk?size=1M", 'no device "umem_dsk": dev:// names umem_disk (RAM disk) or kmem_disk'),
            (os.path.join(self.dir, "missing.img"), "No such file or directory"),
        ]
        for readonly in (True, False):
            s = self.start(name=f"qnbd_ro{int(readonly)}", readonly=readonly)
            for name, reason in refused:
                with self.subTest(name=name, readonly=readonly):
                    r = run(["nbdinfo", "--json", s.uri(name)], timeout=60, env=env(LIBNBD_DEBUG="1"))
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertIn(reason, r.stderr)
                    self.assertIn(reason, s.log_text())
            # Every key the layer reads still opens.
            ok = run(["nbdinfo", "--json", s.uri(disk + "?vol_idx=1&sector_offset=8&sector_size=512&flags=sync")],
                     timeout=60)
            self.assertEqual(ok.returncode, 0, ok.stderr + s.log_text(tail=2000))
            self.assertEqual(json.loads(ok.stdout)["exports"][0]["export-size"], (1 << 20) - 4096)

    def test_fault_record_names_linux(self):
        s = self.start(shell_port=free_port())
        e_cmd(s, "call null")
        self.assertEqual(s.stop(), 254, s.log_text())
        self.assertIn("Info: os=linux app_arch=x86_64 app_ver=1.2.6.0", s.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
