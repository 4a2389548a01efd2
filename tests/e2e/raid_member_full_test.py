#!/usr/bin/env python3
"""RAID5 and RAID6 sets some of whose members lie on small file systems
(tmpfs mounts of their own in a user namespace) that fill up while clients
connect, write and read, one connection after another. Every read in every
connection returns the last acknowledged bytes of each block (or the bytes of
a write that failed since), never other bytes; once a write fails, the set
is degraded for every later connection (writes refused), and the log names
the member. A later member filling up in a new connection must never make
it rebuild from the parity that the first failure left stale.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import os
import random
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import md_fixture as md  # noqa: E402
from qnbd_e2e import Server, can_mount_tmpfs, qnbd_in_namespace  # noqa: E402

try:
    import nbd
except ImportError:  # run by another Python than the system's
    nbd = None

MEMBER = 4 << 20
CHUNK = 16384
BLOCK = 4096
CONNECTIONS = 40
OPS = 24  # per connection: writes and reads mixed


@unittest.skipUnless(nbd is not None and can_mount_tmpfs(), "python3-libnbd missing or no tmpfs in a user namespace")
class RaidMemberFull(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_raidfull_")
        # (set, level option, members: tmpfs size in KiB or 0 for a plain file)
        cls.sets = [("r5", "raid5_ls", [0, 384, 768]), ("r6", "raid6_ls", [0, 256, 512, 1024])]
        mounts, files = [], []
        for name, option, sizes in cls.sets:
            members = []
            for i, kib in enumerate(sizes):
                if kib == 0:
                    path = os.path.join(cls.tmp, f"{name}_m{i}.raw")
                    with open(path, "wb") as f:
                        f.truncate(MEMBER)
                else:
                    mnt = os.path.join(cls.tmp, f"{name}_fs{i}")
                    os.mkdir(mnt)
                    mounts.append(f"mount -t tmpfs -o size={kib}k none {mnt}")
                    path = os.path.join(mnt, f"m{i}.raw")
                    files.append(path)
                members.append(path)
            md.raw_project(os.path.join(cls.tmp, f"{name}.qni"), option, members, CHUNK)
        # qnbd in a user and mount namespace of its own, its small file systems
        # mounted and its members created there first.
        wrapper = qnbd_in_namespace(cls.tmp, mounts + [f"truncate -s {MEMBER} {p}" for p in files])
        cls.srv = Server(cls.tmp, readonly=False, exe=wrapper)
        assert cls.srv.wait_ready(), cls.srv.log_text(4000)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check(self, h, off, acked, maybe, where):
        got = bytes(h.pread(BLOCK, off))
        ok = got == acked.get(off, bytes(BLOCK)) or got in maybe.get(off, ())
        self.assertTrue(ok, f"{where}: block at {off} holds bytes nobody wrote or a later write replaced")

    def run_set(self, name):
        export = os.path.join(self.tmp, f"{name}.qni")
        rng = random.Random(name)
        acked, maybe = {}, {}  # block offset -> last acknowledged bytes / bytes of failed writes since
        size = None
        failed_at = None  # the connection whose write failed first
        for conn in range(CONNECTIONS):
            h = self.srv.connect(export)
            try:
                size = h.get_size()
                for _ in range(OPS):
                    off = rng.randrange(size // BLOCK) * BLOCK
                    if rng.random() < 0.6:
                        data = rng.randbytes(BLOCK)
                        try:
                            h.pwrite(data, off)
                            self.assertIsNone(failed_at, f"connection {conn}: a write was taken by a degraded "
                                                         f"set (first failure in connection {failed_at})")
                            acked[off] = data
                            maybe.pop(off, None)
                        except nbd.Error:
                            if failed_at is None:
                                failed_at = conn
                            maybe.setdefault(off, set()).add(data)
                    else:
                        try:
                            self.check(h, off, acked, maybe, f"connection {conn}")
                        except nbd.Error:
                            pass  # an error is an answer; other bytes are not
            finally:
                h.shutdown()
        self.assertIsNotNone(failed_at, "no member filled up")
        # Fresh connections read every block.
        for conn in range(2):
            h = self.srv.connect(export)
            try:
                for off in range(0, size, BLOCK):
                    try:
                        self.check(h, off, acked, maybe, f"final reader {conn}")
                    except nbd.Error:
                        pass
            finally:
                h.shutdown()
        log = self.srv.log_text()
        named = re.search(rf"member idx=\d \[{re.escape(self.tmp)}/{name}_fs\d/m\d\.raw\] failed: the set is degraded",
                          log)
        self.assertTrue(named, "the log names the failed member and says the set is degraded")

    def test_raid5(self):
        self.run_set("r5")

    def test_raid6(self):
        self.run_set("r6")


if __name__ == "__main__":
    unittest.main()
