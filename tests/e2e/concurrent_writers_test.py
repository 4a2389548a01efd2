#!/usr/bin/env python3
"""Several NBD connections writing one device at once, through python3-libnbd
(a client nobody here wrote): every connection owns its own bytes of every
sector, writes them in random, unaligned, sub-sector pieces, and afterwards
every byte of the device must be what the connections wrote. A single
connection doing the same writes is the control.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import os
import random
import shutil
import tempfile
import threading
import unittest

import md_fixture as md
from qnbd_e2e import MiB, Server, have, read_bytes

try:
    import nbd
except ImportError:  # python3-libnbd
    nbd = None

CONNS = 8
WRITES = 300


def hammer(uri, size, slot, conns=CONNS, writes=WRITES, seed=1):
    """conns connections (at once, or one after the other when conns is 1
    and the owners are still 8) write random pieces of the slots they own:
    slot i belongs to owner i % 8. Returns the model of the device's bytes
    for the ranges written (a bytearray of size, None where untouched)."""
    model = {}
    errors = []

    def owner(c, handle):
        rng = random.Random(seed * 100 + c)
        owned = [i for i in range(size // slot) if i % CONNS == c]
        mine = {}
        for _ in range(writes):
            s = rng.choice(owned)
            off = rng.randrange(slot)
            n = rng.randrange(1, slot - off + 1) if slot < 512 else slot
            if slot >= 512:
                off = 0
            data = rng.randbytes(n)
            try:
                handle.pwrite(data, s * slot + off)
            except nbd.Error as e:
                errors.append(f"owner {c}: {e}")
                return
            for k, b in enumerate(data):
                mine[s * slot + off + k] = b
        handle.flush()
        model.update(mine)

    if conns == 1:
        h = nbd.NBD()
        h.connect_uri(uri)
        for c in range(CONNS):
            owner(c, h)
        h.shutdown()
    else:
        handles = []
        for _ in range(conns):
            h = nbd.NBD()
            h.connect_uri(uri)
            handles.append(h)
        threads = [threading.Thread(target=owner, args=(c, handles[c])) for c in range(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for h in handles:
            h.shutdown()
    return model, errors


def read_all(uri, size):
    h = nbd.NBD()
    h.connect_uri(uri)
    out = bytearray()
    for off in range(0, size, MiB):
        out += h.pread(min(MiB, size - off), off)
    h.shutdown()
    return bytes(out)


@unittest.skipUnless(nbd is not None and have("nbdinfo"), "python3-libnbd missing")
class ConcurrentWriters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_conc_")
        cls.srv = Server(cls.tmp, readonly=False, env_extra={"QN_CACHE": os.path.join(cls.tmp, "qncache")})
        assert cls.srv.wait_ready(), cls.srv.log_text()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check(self, export, size, before, slot, conns, members=()):
        """Writes through conns connections, then compares the export (and
        each mirror member, when given) with the model."""
        model, errors = hammer(self.srv.uri(export), size, slot, conns=conns)
        self.assertEqual(errors, [], self.srv.log_text(3000))
        expect = bytearray(before)
        for off, b in model.items():
            expect[off] = b
        got = read_all(self.srv.uri(export), size)
        bad = [off for off in range(size) if got[off] != expect[off]]
        self.assertEqual(len(bad), 0, f"{len(bad)} bytes differ, first at {bad[:4]}")
        for m in members:
            self.assertEqual(read_bytes(m, 0, size), bytes(expect), m)

    def targets(self, d):
        """(name, export, size, bytes before, mirror member paths): stacked
        devices whose members have 4096-byte sectors, and a write cache."""
        size = 2 * MiB
        before = os.urandom(size)
        out = []
        for level, n in (("raid1", 2), ("raid0", 2)):
            names = []
            for i in range(n):
                p = os.path.join(d, f"{level}_{i}.raw")
                with open(p, "wb") as f:
                    f.write(before if level == "raid1" else bytes(size // n))
                names.append(os.path.basename(p) + "?sector_size=4096")
            extra = f"[raid_conf]\ntype={level}\nchunk=64k\n"
            qni = md.project(os.path.join(d, f"{level}.qni"), "raid_raw", names, extra)
            if level == "raid0":
                # Fill the set through one connection: the bytes before.
                h = nbd.NBD()
                h.connect_uri(self.srv.uri(qni))
                h.pwrite(before, 0)
                h.shutdown()
            mirrors = [os.path.join(d, f"raid1_{i}.raw") for i in range(n)] if level == "raid1" else []
            out.append((level, qni, size, before, mirrors))
        # A write cache over a raw file: connections race for the first copy
        # of each block as well.
        base = os.path.join(d, "base.img")
        with open(base, "wb") as f:
            f.write(before)
        out.append(("wcache", f"{base}?wcache={os.path.join(d, 'w.cache')}", size, before, []))
        return out

    def test_sub_sector_and_sector_writes_from_eight_connections(self):
        for conns in (1, CONNS):
            for slot in (64, 512):
                d = tempfile.mkdtemp(dir=self.tmp)
                for name, export, size, before, members in self.targets(d):
                    with self.subTest(target=name, slot=slot, conns=conns):
                        self.check(export, size, before, slot, conns, members)


if __name__ == "__main__":
    unittest.main()
