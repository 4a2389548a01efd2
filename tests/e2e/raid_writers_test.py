#!/usr/bin/env python3
"""Several NBD connections writing to one md set at once, each through its
own open of the set: random, unaligned and stripe-crossing requests into
lanes that share chunks and stripes. Afterwards every byte is checked against
the model, read back through qnbd, through GRUB's md reader (grub-fstest)
with all members and with each member (each pair for RAID6) left out, and
through qnbd's own degraded read. One connection doing the same is the
control.

Lanes do not end on sector borders, so two connections write parts of one
sector (the block layer's partial-sector lock keeps both), and one set's
members have 4096-byte sectors (the member bridging lock keeps both).

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import itertools
import os
import random
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import md_fixture as md  # noqa: E402
from qnbd_e2e import Server, have, run  # noqa: E402

try:
    import nbd
except ImportError:  # run by another Python than the system's
    nbd = None

CHUNK = 16384
STRIPES = 3
CONNECTIONS = 8
WRITES = 80  # per connection
LANE = 7424  # bytes a connection owns in turn: crosses sector, chunk and stripe borders

# (name, level, layout, members, member suffix)
SETS = [("raid1", 1, 0, 2, ""), ("raid5_la", 5, 0, 4, ""), ("raid5_ra", 5, 1, 4, ""), ("raid5_ls", 5, 2, 4, ""),
        ("raid5_rs", 5, 3, 4, ""), ("raid6_ls", 6, 2, 5, ""), ("raid10", 10, 0x102, 4, ""),
        ("raid5_ls 4k", 5, 2, 4, "?sector_size=4096")]


def data_devs(level, n):
    return {1: 1, 5: n - 1, 6: n - 2, 10: n // 2}[level]


def writer(uri, lanes, size, seed, model, errors):
    """One connection: WRITES requests inside its own lanes: a piece of the
    sector a lane shares with the one before or after, or a random
    unaligned piece of a lane."""
    rng = random.Random(seed)
    h = nbd.NBD()
    try:
        h.connect_uri(uri)
        for _ in range(WRITES):
            start = rng.choice(lanes)
            end = min(start + LANE, size)
            kind = rng.randrange(3)
            if kind == 0:  # the lane's first sector, shared with the lane before
                off, length = start, rng.randrange(1, 512 - start % 512 + 1)
            elif kind == 1 and end % 512:  # its last sector, shared with the lane after
                length = rng.randrange(1, end % 512 + 1)
                off = end - length
            else:
                off = start + rng.randrange(0, end - start)
                length = rng.randrange(1, end - off + 1)
            data = rng.randbytes(length)
            h.pwrite(data, off)
            model[off:off + length] = data
        h.flush()
    except Exception as e:  # reported by the test thread
        errors.append(repr(e))
    finally:
        h.shutdown()


@unittest.skipUnless(nbd is not None and have("grub-fstest"), "python3-libnbd or grub-fstest missing")
class RaidWriters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_raidw_")
        cls.srv = Server(cls.tmp, readonly=False)
        assert cls.srv.wait_ready(), cls.srv.log_text()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def read_all(self, export, size):
        h = nbd.NBD()
        h.connect_uri(self.srv.uri(export))
        try:
            self.assertEqual(h.get_size(), size)
            return b"".join(h.pread(min(65536, size - o), o) for o in range(0, size, 65536))
        finally:
            h.shutdown()

    def grub_cmp(self, members, model_path, sectors):
        r = run(["grub-fstest", "-c", str(len(members)), *members, "cmp", f"(md/md0)0+{sectors}", model_path])
        return r.returncode

    def write_and_check(self, name, level, layout, n, suffix, connections):
        d = tempfile.mkdtemp(dir=self.tmp)
        # Mirrors get as many lanes as the striped sets.
        src = os.urandom(data_devs(level, n) * CHUNK * STRIPES * (4 if level in (1, 10) else 1))
        size = len(src)
        paths = md.write_set(d, "1.2", level, layout, n, CHUNK, src)
        qni = md.project(os.path.join(d, "set.qni"), "raid_mdadm", [os.path.basename(p) + suffix for p in paths])
        model = bytearray(src)
        lanes = [[o for o in range(0, size, LANE) if (o // LANE) % connections == k] for k in range(connections)]
        errors = []
        threads = [threading.Thread(target=writer, args=(self.srv.uri(qni), lanes[k], size,
                                                         f"{name}/{k}/{connections}", model, errors))
                   for k in range(connections)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        self.assertEqual(errors, [], self.srv.log_text(3000))
        self.assertEqual(self.read_all(qni, size), bytes(model), "read back through qnbd")
        model_path = os.path.join(d, "model.raw")
        with open(model_path, "wb") as f:
            f.write(model)
        self.assertEqual(self.grub_cmp(paths, model_path, size // 512), 0, "grub, all members")
        lose = {1: 1, 5: 1, 6: 2, 10: 1}[level]
        for gone in itertools.combinations(range(n), lose):
            rest = [p for i, p in enumerate(paths) if i not in gone]
            self.assertEqual(self.grub_cmp(rest, model_path, size // 512), 0, f"grub without {gone}")
            deg = md.project(os.path.join(d, "deg.qni"), "raid_mdadm", ["raid://slot/missing" if i in gone
                                                       else os.path.basename(p) + suffix
                                                       for i, p in enumerate(paths)])
            self.assertEqual(self.read_all(deg, size), bytes(model), f"qnbd without {gone}")

    def test_concurrent_writers(self):
        for name, level, layout, n, suffix in SETS:
            with self.subTest(name):
                self.write_and_check(name, level, layout, n, suffix, CONNECTIONS)

    def test_one_writer_control(self):
        for name, level, layout, n, suffix in SETS[3:6]:
            with self.subTest(name):
                self.write_and_check(name, level, layout, n, suffix, 1)


if __name__ == "__main__":
    unittest.main()
