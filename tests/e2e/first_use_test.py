#!/usr/bin/env python3
"""What a newcomer meets first, on the built qnbd: "nbdinfo --list" succeeds
when the kernel names disks that have no device node (the list leaves them
out), "set" prints every settable variable with its help text and never
"(null)", and a fault record names the platform the service runs on.
(Mistyped export names are refused in refusals_test.py's table.)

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

    def test_fault_record_names_linux(self):
        s = self.start(shell_port=free_port())
        e_cmd(s, "call null")
        self.assertEqual(s.stop(), 254, s.log_text())
        self.assertIn("Info: os=linux app_arch=x86_64 app_ver=1.2.6.0", s.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
