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
import time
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
    slot i belongs to owner i % 8. uri may be a list of names of one
    device: connection c uses the name c % its length. Returns the model of
    the device's bytes for the ranges written (a bytearray of size, None
    where untouched)."""
    uris = [uri] if isinstance(uri, str) else uri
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
        h.connect_uri(uris[0])
        for c in range(CONNS):
            owner(c, h)
        h.shutdown()
    else:
        handles = []
        for c in range(conns):
            h = nbd.NBD()
            h.connect_uri(uris[c % len(uris)])
            handles.append(h)
        threads = [threading.Thread(target=owner, args=(c, handles[c])) for c in range(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for h in handles:
            h.shutdown()
    return model, errors


def fill_race(read_uri, write_uri, rounds, span, seed=2):
    """rounds rounds of one connection reading span bytes at round * span
    (not read before, so the read fills the cache) while another writes a
    random piece of the same span after a random pause. Returns the writes
    as (offset, bytes)."""
    rng = random.Random(seed)
    reader, writer = nbd.NBD(), nbd.NBD()
    reader.connect_uri(read_uri)
    writer.connect_uri(write_uri)
    start = threading.Barrier(2)
    writes = []
    errors = []

    def read_rounds():
        try:
            for k in range(rounds):
                start.wait()
                reader.pread(span, k * span)
        except Exception as e:  # reported by the test thread
            errors.append(repr(e))
            start.abort()

    t = threading.Thread(target=read_rounds)
    t.start()
    try:
        for k in range(rounds):
            off = k * span + rng.randrange(0, span - 65536, 512)
            data = rng.randbytes(rng.choice((512, 4096, 65536)))
            pause = rng.random() * 0.002
            start.wait()
            time.sleep(pause)
            writer.pwrite(data, off)
            writes.append((off, data))
    except threading.BrokenBarrierError:
        pass
    t.join()
    reader.shutdown()
    writer.shutdown()
    return writes, errors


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

    def test_reads_that_fill_a_cache_lose_no_write(self):
        """wcache_read=1: a read of a block the cache does not hold copies it
        from the source; a write of that block acknowledged meanwhile on
        another connection stays. Directly over a file, and as the members
        of a RAID5 set, whose parity must still match its data (every
        member left out in turn reads the same)."""
        d = tempfile.mkdtemp(dir=self.tmp)
        base = os.path.join(d, "base.img")
        with open(base, "wb") as f:
            f.truncate(64 * MiB)
        export = f"{base}?wcache={os.path.join(d, 'fill.cache')}&wcache_read=1"
        writes, errors = fill_race(self.srv.uri(export), self.srv.uri(export), 64, MiB)
        self.assertEqual(errors, [], self.srv.log_text(3000))
        got = read_all(self.srv.uri(export), 64 * MiB)
        lost = [off for off, data in writes if got[off:off + len(data)] != data]
        self.assertEqual(lost, [], f"{len(lost)} of {len(writes)} acknowledged writes lost")

        members = []
        for i in range(3):
            m = os.path.join(d, f"m{i}.raw")
            with open(m, "wb") as f:
                f.truncate(24 * MiB)
            members.append(f"{m}?wcache={os.path.join(d, f'm{i}.cache')}&wcache_read=1")
        extra = "[raid_conf]\ntype=raid5_ls\nchunk=64k\n"
        qni = md.project(os.path.join(d, "r5.qni"), "raid_raw", members, extra)
        size = 48 * MiB
        writes, errors = fill_race(self.srv.uri(qni), self.srv.uri(qni), 24, 2 * MiB, seed=3)
        self.assertEqual(errors, [], self.srv.log_text(3000))
        model = bytearray(read_all(self.srv.uri(qni), size))
        lost = [off for off, data in writes if model[off:off + len(data)] != data]
        self.assertEqual(lost, [], f"{len(lost)} of {len(writes)} acknowledged set writes lost")
        for gone in range(3):
            deg = md.project(os.path.join(d, f"deg{gone}.qni"), "raid_raw",
                             ["raid://slot/missing" if i == gone else m for i, m in enumerate(members)], extra)
            got = read_all(self.srv.uri(deg), size)
            bad = [off for off in range(0, size, 512) if got[off:off + 512] != model[off:off + 512]]
            self.assertEqual(bad, [], f"without member {gone}: {len(bad)} sectors disagree with parity")

    def test_one_set_through_two_names(self):
        """One md RAID1 served through two projects that list its members in
        opposite order: eight connections, split between the names, write
        their halves of shared sectors; nothing is lost and both copies
        hold every write."""
        d = tempfile.mkdtemp(dir=self.tmp)
        before = os.urandom(64 * 1024)
        paths = md.write_set(d, "1.2", 1, 0, 2, 65536, before)
        names = [os.path.basename(p) for p in paths]
        one = md.project(os.path.join(d, "one.qni"), "raid_mdadm", names)
        two = md.project(os.path.join(d, "two.qni"), "raid_mdadm", names[::-1])
        model, errors = hammer([self.srv.uri(one), self.srv.uri(two)], len(before), 256)
        self.assertEqual(errors, [], self.srv.log_text(3000))
        expect = bytearray(before)
        for off, b in model.items():
            expect[off] = b
        for export in (one, two):
            got = read_all(self.srv.uri(export), len(before))
            bad = [off for off in range(len(before)) if got[off] != expect[off]]
            self.assertEqual(len(bad), 0, f"{export}: {len(bad)} bytes differ, first at {bad[:4]}")
        for p in paths:  # md 1.2: data 16 sectors in
            self.assertEqual(read_bytes(p, 16 * 512, len(before)), bytes(expect), p)


if __name__ == "__main__":
    unittest.main()
