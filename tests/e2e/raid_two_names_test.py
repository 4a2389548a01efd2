#!/usr/bin/env python3
"""Two names of RAID storage served at once, and a set whose member is a set
of its own that fails.

Two opens at once are one set only when every role they both name lies in
the same storage and shows the same bytes: a project with one member swapped
for another file, for a cache over it or for a cipher over it is another set
over the same storage, and only the name opened first takes writes; one md set named as raid_mdadm and as raid_raw
windows of its members is one set (the control: one project named twice).
Writers on both names at once, then every name that took writes reads the
model of every acknowledged write, and every stripe of the members adds up.

A member that is itself a set (a RAID0 project, one of whose members lies on
a small file system that fills up) fails when a write to it fails; once every
connection closed, later connections find the outer set degraded still: it
takes no writes, and no read returns bytes other than those acknowledged.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import md_fixture as md  # noqa: E402
from qnbd_e2e import Server, can_mount_tmpfs, have, qnbd_in_namespace  # noqa: E402

try:
    import nbd
except ImportError:  # run by another Python than the system's
    nbd = None

CHUNK = 16384
BLOCK = 4096
WRITES = 60  # per writer


def xor_zero(areas):
    """Whether the RAID5 rows of these data areas add up to zero."""
    total = 0
    for a in areas:
        total ^= int.from_bytes(a, "little")
    return total == 0


def raw_project(path, option, members):
    return md.raw_project(path, option, members, CHUNK)


def writer(srv, export, blocks, seed, acked, refused):
    """One connection writing WRITES blocks of its own lane; what it was
    acknowledged goes to acked, the number refused to refused."""
    rng = random.Random(seed)
    h = srv.connect(export)
    try:
        for _ in range(WRITES):
            off = rng.choice(blocks) * BLOCK
            data = rng.randbytes(BLOCK)
            try:
                h.pwrite(data, off)
                acked[off] = data
            except nbd.Error:
                refused.append(off)
        try:
            h.flush()
        except nbd.Error:
            pass
    finally:
        h.shutdown()


@unittest.skipUnless(nbd is not None, "python3-libnbd missing")
class TwoNamesAtOnce(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_raid2n_")
        cls.srv = Server(cls.tmp, readonly=False)
        assert cls.srv.wait_ready(), cls.srv.log_text()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def read_all(self, export):
        h = self.srv.connect(export)
        try:
            size = h.get_size()
            return b"".join(bytes(h.pread(min(65536, size - o), o)) for o in range(0, size, 65536))
        finally:
            h.shutdown()

    def both(self, first, second, start, one_set, areas):
        """Writers on both names at once (each in lanes of its own); start is
        the set's bytes before. Returns what each name was acknowledged."""
        size = len(start)
        # Both opens are held while the writers run: the first name's open
        # comes first.
        holds = [self.srv.connect(first)]
        holds.append(self.srv.connect(second))
        try:
            acked = [{}, {}]
            refused = [[], []]
            lanes = [[b for b in range(size // BLOCK) if b % 2 == k] for k in range(2)]
            threads = [threading.Thread(target=writer, args=(self.srv, name, lanes[k], f"{name}/{k}", acked[k],
                                                             refused[k]))
                       for k, name in enumerate((first, second))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=300)
        finally:
            for h in holds:
                h.shutdown()
        self.assertTrue(acked[0], "the name opened first takes writes")
        self.assertEqual(len(refused[0]), 0, "the name opened first takes writes")
        if one_set:
            self.assertEqual(len(refused[1]), 0, "one set under two names takes writes under both")
        else:
            self.assertEqual(len(acked[1]), 0, "another set over the same storage takes no writes while the first "
                                               "is open")
        model = bytearray(start)
        for a in acked:
            for off, data in a.items():
                model[off:off + BLOCK] = data
        for k, name in enumerate((first, second)):
            if acked[k]:
                got = self.read_all(name)
                wrong = sum(1 for x, y in zip(got, model) if x != y)
                self.assertEqual(wrong, 0, f"{name}: bytes other than the acknowledged ones")
        if areas is not None:
            self.assertTrue(xor_zero(areas()), "every stripe of the members adds up")

    def pair(self, kind):
        """A RAID5 project x over three new files and the project y of this
        kind beside it; and for each, the data areas its stripes lie in
        (None: a cache holds part of them)."""
        d = tempfile.mkdtemp(dir=self.tmp)
        members = []
        for name in ("m0.raw", "m1.raw", "m2.raw", "o.raw"):
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.truncate(4 * CHUNK * 2)
            members.append(path)
        names = [os.path.basename(m) for m in members]
        x = raw_project(os.path.join(d, "x.qni"), "raid5_ls", names[:3])
        y_members = {"same": None, "other": ["o.raw"] + names[1:3],
                     "cache": [f"{names[0]}?wcache={os.path.join(d, 'm0.cache')}"] + names[1:3],
                     "cipher": [f"{names[0]}?alg=aes&key={'0123456789abcdef' * 4}"] + names[1:3],
                     "swapped": [names[1], names[0], names[2]]}[kind]
        y = x if y_members is None else raw_project(os.path.join(d, "y.qni"), "raid5_ls", y_members)

        def files(paths):
            def read():
                out = []
                for m in paths:
                    with open(m, "rb") as f:
                        out.append(f.read())
                return out
            return read
        y_areas = {"other": files([members[3]] + members[1:3]), "cache": None, "cipher": None}.get(
            kind, files(members[:3]))
        return x, y, files(members[:3]), y_areas

    def test_two_names_at_once(self):
        cases = [
            ("one project named twice", "same", True),
            ("another file in a role", "other", False),
            ("a cache over a role's member", "cache", False),
            ("a cipher over a role's member", "cipher", False),
            ("two roles swapped", "swapped", False),
        ]
        for what, kind, one_set in cases:
            for y_first in (False, True):
                with self.subTest(what, y_first=y_first):
                    x, y, x_areas, y_areas = self.pair(kind)
                    # The bytes each name shows before: a cipher shows
                    # the members' zeros as other bytes.
                    if y_first:
                        self.both(y, x, self.read_all(y), one_set, y_areas)
                    else:
                        self.both(x, y, self.read_all(x), one_set, x_areas)

    def test_md_set_as_mdadm_and_as_raw_windows(self):
        d = tempfile.mkdtemp(dir=self.tmp)
        n = 3
        src = os.urandom((n - 1) * CHUNK * 4)
        paths = md.write_set(d, "1.2", 5, 2, n, CHUNK, src)
        member = len(src) // (n - 1)
        mdadm = md.project(os.path.join(d, "md.qni"), "raid_mdadm", [os.path.basename(p) for p in paths])
        # md 1.2 places the data 16 sectors into each member.
        raw = raw_project(os.path.join(d, "raw.qni"), "raid5_ls",
                          [f"{os.path.basename(p)}?sector_offset=16" for p in paths])

        def areas():
            out = []
            for p in paths:
                with open(p, "rb") as f:
                    f.seek(16 * 512)
                    out.append(f.read(member))
            return out
        for first, second in ((mdadm, raw), (raw, mdadm)):
            with self.subTest(f"{os.path.basename(first)} first"):
                start = self.read_all(first)
                self.assertEqual(start, self.read_all(second), "one set's bytes under both names")
                self.both(first, second, start, True, areas)
        if have("mdadm"):
            for p in paths:
                r = subprocess.run(["mdadm", "--examine", p], capture_output=True, text=True)
                self.assertIn("raid5", r.stdout, "the superblocks are as they were")


MEMBER = 1 << 20


@unittest.skipUnless(nbd is not None and can_mount_tmpfs(), "python3-libnbd missing or no tmpfs in a user namespace")
class NestedMemberFull(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_raidnest_")
        mnt = os.path.join(cls.tmp, "small")
        os.mkdir(mnt)
        cls.full = os.path.join(mnt, "n0.raw")
        plain = [os.path.join(cls.tmp, n) for n in ("n1.raw", "p1.raw", "p2.raw", "q1.raw")]
        for p, size in zip(plain, (MEMBER // 2, MEMBER, MEMBER, MEMBER)):
            with open(p, "wb") as f:
                f.truncate(size)
        inner = os.path.join(cls.tmp, "inner.qni")
        raw_project(inner, "raid0", [cls.full, plain[0]])
        # Two outer sets over the same nested member would be two sets over
        # one storage: each test has its own inner set.
        inner1 = os.path.join(cls.tmp, "inner1.qni")
        mnt1 = os.path.join(cls.tmp, "small1")
        os.mkdir(mnt1)
        cls.full1 = os.path.join(mnt1, "n0.raw")
        n11 = os.path.join(cls.tmp, "n11.raw")
        with open(n11, "wb") as f:
            f.truncate(MEMBER // 2)
        raw_project(inner1, "raid0", [cls.full1, n11])
        cls.r5 = raw_project(os.path.join(cls.tmp, "r5.qni"), "raid5_ls", [inner, plain[1], plain[2]])
        cls.r5_less = raw_project(os.path.join(cls.tmp, "r5_less.qni"), "raid5_ls",
                                  [inner, plain[1], "raid://slot/missing"])
        cls.r1 = raw_project(os.path.join(cls.tmp, "r1.qni"), "raid1", [inner1, plain[3]])
        wrapper = qnbd_in_namespace(cls.tmp, [
            f"mount -t tmpfs -o size=160k none {mnt}", f"mount -t tmpfs -o size=160k none {mnt1}",
            f"truncate -s {MEMBER // 2} {cls.full}", f"truncate -s {MEMBER // 2} {cls.full1}"])
        cls.srv = Server(cls.tmp, readonly=False, exe=wrapper)
        assert cls.srv.wait_ready(), cls.srv.log_text(4000)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_reads(self, export, acked, maybe, where):
        try:
            h = self.srv.connect(export)
        except nbd.Error:
            return  # refused: an answer
        try:
            size = h.get_size()
            for off in range(0, size, BLOCK):
                try:
                    got = bytes(h.pread(BLOCK, off))
                except nbd.Error:
                    continue
                ok = got == acked.get(off, bytes(BLOCK)) or got in maybe.get(off, ())
                self.assertTrue(ok, f"{where}: block at {off} holds bytes nobody wrote or a later write replaced")
        finally:
            h.shutdown()

    def run_set(self, export, full, others=()):
        rng = random.Random(export)
        acked, maybe = {}, {}
        failed = False
        for conn in range(12):
            h = self.srv.connect(export)
            try:
                size = h.get_size()
                for _ in range(40):
                    off = rng.randrange(size // BLOCK) * BLOCK
                    data = rng.randbytes(BLOCK)
                    try:
                        h.pwrite(data, off)
                        self.assertFalse(failed, "a write was taken by a degraded set")
                        acked[off] = data
                        maybe.pop(off, None)
                    except nbd.Error:
                        failed = True
                        maybe.setdefault(off, set()).add(data)
            finally:
                h.shutdown()
            if failed:
                break
        self.assertTrue(failed, "the nested member's file system did not fill up")
        # Every open closed: the nested set's with them.
        self.assertTrue(self.srv.wait_released(full), "the nested member is still open")
        h = self.srv.connect(export)
        try:
            with self.assertRaises(nbd.Error, msg="the set takes writes again after every open closed"):
                h.pwrite(bytes(BLOCK), 0)
        finally:
            h.shutdown()
        self.check_reads(export, acked, maybe, "a later connection")
        for other in others:
            self.check_reads(other, acked, maybe, os.path.basename(other))

    def test_raid5_over_a_nested_member(self):
        self.run_set(self.r5, self.full, [self.r5_less])

    def test_raid1_over_a_nested_member(self):
        self.run_set(self.r1, self.full1)


if __name__ == "__main__":
    unittest.main()
