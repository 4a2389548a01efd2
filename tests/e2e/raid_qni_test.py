#!/usr/bin/env python3
"""RAID sets described by ".qni" projects and write caches over read-only
images, served by a read-write qnbd. md member images come from md_fixture
(md's layouts and superblocks); mdadm --examine and grub-fstest, which nobody
here wrote, prove each fixture kind before qnbd reads it. NBD clients
(nbdinfo, nbdcopy, nbdsh, qemu-io) then read and write through qnbd.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import hashlib
import os
import random
import shutil
import signal
import struct
import tempfile
import unittest
import zlib

import md_fixture as md
from qnbd_e2e import MiB, Server, have, read_bytes, run, status_kib

CHUNK = 65536
PEERS = ("nbdcopy", "nbdinfo", "nbdsh", "mdadm", "grub-fstest", "qemu-io")

# (metadata, level, layout, members): every level and layout the engine serves.
MD_SETS = [
    ("1.2", 5, 2, 4), ("1.2", 5, 0, 3), ("1.1", 5, 1, 4), ("1.0", 5, 3, 5),
    ("1.2", 6, 2, 5), ("1.2", 6, 0, 5), ("1.1", 6, 1, 6), ("1.0", 6, 3, 4),
    ("1.2", 6, 16, 5), ("1.2", 6, 17, 5), ("1.2", 6, 18, 6), ("1.2", 6, 19, 5),
    ("0.90", 5, 2, 4), ("0.90", 6, 2, 4), ("0.90", 1, 0, 2),
    ("1.2", 0, 0, 3), ("1.2", 1, 0, 3), ("1.2", 4, 0, 4), ("1.2", 10, 0x102, 4), ("1.0", 10, 0x102, 6),
    ("1.2", -1, 0, 3),
]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def data_devs(level, n):
    return {-1: n, 0: n, 1: 1, 4: n - 1, 5: n - 1, 6: n - 2, 10: n // 2}[level]


def max_missing(level, n):
    return {1: n - 1, 4: 1, 5: 1, 6: 2, 10: 1}.get(level, 0)


@unittest.skipUnless(have(*PEERS), "peers missing: " + " ".join(PEERS))
class RaidQni(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_raid_")
        cls.cache_dir = os.path.join(cls.tmp, "qncache")
        cls.srv = Server(cls.tmp, readonly=False, env_extra={"QN_CACHE": cls.cache_dir})
        assert cls.srv.wait_ready(), cls.srv.log_text()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.tmp)

    def copy(self, export, server=None):
        out = os.path.join(self.dir, "out.raw")
        r = run(["nbdcopy", (server or self.srv).uri(export), out])
        self.assertEqual(r.returncode, 0, r.stderr + (server or self.srv).log_text(3000))
        return read_bytes(out)

    def size(self, export):
        r = run(["nbdinfo", "--size", self.srv.uri(export)])
        return r

    def make_md(self, meta, level, layout, n, stripes=3, prefix="m", **kw):
        src = os.urandom(data_devs(level, n) * CHUNK * stripes)
        paths = md.write_set(self.dir, meta, level, layout, n, CHUNK, src, prefix=prefix, **kw)
        with open(os.path.join(self.dir, prefix + "src.raw"), "wb") as f:
            f.write(src)
        return src, paths

    def grub_cmp(self, members, src_path, sectors):
        r = run(["grub-fstest", "-c", str(len(members)), *members, "cmp", f"(md/md0)0+{sectors}", src_path])
        return r.returncode

    def test_md_sets_read_whole_and_degraded(self):
        seen = set()
        for meta, level, layout, n in MD_SETS:
            with self.subTest(meta=meta, level=level, layout=layout, n=n):
                self.dir = tempfile.mkdtemp(dir=self.tmp)
                src, paths = self.make_md(meta, level, layout, n)
                if (meta, level) not in seen:
                    seen.add((meta, level))
                    ex = run(["mdadm", "--examine", paths[-1]]).stdout
                    self.assertRegex(ex, r"Checksum : \w+ - correct")
                    if meta != "0.90":
                        self.assertIn(f"Device Role : Active device {n - 1}", ex)
                # grub reads the levels and layouts it knows (not RAID6 16-19):
                # the fixture is md's layout.
                if level in (0, 1, 4, 5, 6, 10) and layout < 16:
                    self.assertEqual(self.grub_cmp(paths, os.path.join(self.dir, "msrc.raw"), len(src) // 512), 0)
                shuffled = paths[:]
                random.Random(n + level).shuffle(shuffled)
                qni = md.project(os.path.join(self.dir, "set.qni"), "raid_mdadm", [os.path.basename(p) for p in shuffled])
                r = self.size(qni)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(int(r.stdout), len(src))
                self.assertEqual(self.copy(qni), src)
                lose = max_missing(level, n)
                if lose == 0:
                    continue
                gone = [0] if level == 10 else list(range(lose))
                members = ["raid://slot/missing" if i in gone else os.path.basename(paths[i]) for i in range(n)]
                qni = md.project(os.path.join(self.dir, "deg.qni"), "raid_mdadm", members)
                self.assertEqual(self.copy(qni), src)
                if level == 6 and lose == 2 and layout < 16:
                    # Two members gone: the rebuild uses Q, and grub agrees with the fixture.
                    rest = [p for i, p in enumerate(paths) if i not in gone]
                    self.assertEqual(self.grub_cmp(rest, os.path.join(self.dir, "msrc.raw"), len(src) // 512), 0)

    def test_raw_sets(self):
        for name, level, layout, n in [("raid5_ls", 5, 2, 4), ("raid6_la", 6, 0, 5), ("raid10", 10, 0, 4),
                                       ("raid0", 0, 0, 3), ("jbod", -1, 0, 2), ("raid4", 4, 0, 3)]:
            with self.subTest(option=name):
                d = data_devs(level, n)
                src = os.urandom(d * CHUNK * 4)
                areas = md.place(level, layout, n, CHUNK, src, len(src) // d)
                names = []
                for i, a in enumerate(areas):
                    with open(os.path.join(self.dir, f"{name}_{i}.raw"), "wb") as f:
                        f.write(a)
                    names.append(f"{name}_{i}.raw")
                qni = md.project(os.path.join(self.dir, f"{name}.QNI"), "raid_raw", names,
                              f"[raid_conf]\ntype={name.upper()}\nchunk=64k\n")
                self.assertEqual(self.copy(qni), src)

    def test_writes_across_chunks_and_degraded(self):
        src, paths = self.make_md("1.2", 5, 2, 4, stripes=4)
        qni = md.project(os.path.join(self.dir, "w.qni"), "raid_mdadm", [os.path.basename(p) for p in paths])
        expect = bytearray(src)
        for off, length, pat in [(CHUNK - 1024, 4096, 0x41), (3 * CHUNK - 512, CHUNK + 1024, 0x42), (777, 100, 0x43)]:
            r = run(["qemu-io", "-f", "raw", "-c", f"write -P {pat} {off} {length}", self.srv.qemu_json(qni)])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotIn("error", r.stdout.lower())
            expect[off:off + length] = bytes([pat]) * length
        self.assertEqual(self.copy(qni), bytes(expect))
        patched = os.path.join(self.dir, "patched.raw")
        with open(patched, "wb") as f:
            f.write(expect)
        # md's parity was kept: grub rebuilds every member from the others.
        for gone in range(4):
            rest = [p for i, p in enumerate(paths) if i != gone]
            self.assertEqual(self.grub_cmp(rest, patched, len(src) // 512), 0, f"member {gone} gone")
        # A set with a member missing refuses writes at every level (the
        # member would come back stale); the full set still reads as before.
        deg = md.project(os.path.join(self.dir, "d5.qni"), "raid_mdadm",
                      ["raid://slot/missing"] + [os.path.basename(p) for p in paths[1:]])
        r = run(["qemu-io", "-f", "raw", "-c", "write -P 0x44 0 4096", self.srv.qemu_json(deg)])
        self.assertTrue(r.returncode != 0 or "error" in (r.stdout + r.stderr).lower(), r.stdout)
        self.assertEqual(self.copy(deg), bytes(expect))
        for level, layout, n, gone in [(1, 0, 2, 1), (10, 0x102, 4, 2)]:
            src1, paths1 = self.make_md("1.2", level, layout, n, prefix=f"r{level}_")
            members = [os.path.basename(p) for p in paths1]
            members[gone] = "RAID://Slot/Missing"
            deg1 = md.project(os.path.join(self.dir, f"d{level}.qni"), "raid_mdadm", members)
            before = self.srv.log_text().count(f"raid{level} degraded write not supported, missing disks=1")
            r = run(["qemu-io", "-f", "raw", "-c", "write -P 0x45 512 4096", self.srv.qemu_json(deg1)])
            self.assertTrue(r.returncode != 0 or "error" in (r.stdout + r.stderr).lower(), r.stdout)
            self.assertGreater(self.srv.log_text().count(f"raid{level} degraded write not supported, missing disks=1"),
                               before)
            full = md.project(os.path.join(self.dir, f"f{level}.qni"), "raid_mdadm", [os.path.basename(p) for p in paths1])
            self.assertEqual(self.copy(full), src1)

    def test_sets_over_a_degraded_set_refuse_writes(self):
        """A set one of whose members is a set missing a member takes no
        writes at all: every write is refused before any member changes,
        whatever the level and wherever the degraded set is listed, and a
        fresh connection reads what was there. A write cache over the
        degraded set still takes writes, into the cache only."""
        src, inner = self.make_md("1.2", 1, 0, 2, prefix="i")
        md.project(os.path.join(self.dir, "inner.qni"), "raid_mdadm",
                   ["raid://slot/missing", os.path.basename(inner[1])])
        files = list(inner)
        for name in "abc":
            files.append(os.path.join(self.dir, f"{name}.raw"))
            with open(files[-1], "wb") as f:
                f.write(os.urandom(len(src)))
        sets = [("raid0", ["a.raw", "inner.qni"]), ("raid1", ["a.raw", "inner.qni"]),
                ("raid1", ["inner.qni", "a.raw"]), ("raid5_ls", ["a.raw", "b.raw", "inner.qni"]),
                ("raid10", ["a.raw", "inner.qni", "b.raw", "c.raw"])]
        for i, (level, members) in enumerate(sets):
            with self.subTest(level=level, members=members):
                qni = md.project(os.path.join(self.dir, f"over{i}.qni"), "raid_raw", members,
                                 f"[raid_conf]\ntype={level}\nchunk=64k\n")
                before = self.copy(qni)
                shas = [sha256(p) for p in files]
                size = len(before)
                refused = self.srv.log_text().count("takes no writes: raid1 degraded write not supported")
                for off, length in [(0, 2 * CHUNK), (1000, 3000), (CHUNK - 256, 512), (size - 512, 512)]:
                    r = run(["qemu-io", "-f", "raw", "-c", f"write -P 0x71 {off} {length}", self.srv.qemu_json(qni)])
                    self.assertTrue(r.returncode != 0 or "error" in (r.stdout + r.stderr).lower(),
                                    f"write {off}+{length} acknowledged: {r.stdout}")
                self.assertGreater(self.srv.log_text().count("takes no writes: raid1 degraded write not supported"),
                                   refused)
                self.assertEqual([sha256(p) for p in files], shas, "a member changed")
                self.assertEqual(self.copy(qni), before)
        cached = os.path.join(self.dir, "inner.qni") + "?wcache=" + os.path.join(self.dir, "wc", "inner.cache")
        shas = [sha256(p) for p in files]
        r = run(["qemu-io", "-f", "raw", "-c", "write -P 0x72 1000 3000", self.srv.qemu_json(cached)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("error", r.stdout.lower())
        expect = bytearray(src)
        expect[1000:4000] = b"\x72" * 3000
        self.assertEqual(self.copy(cached), bytes(expect))
        self.assertEqual([sha256(p) for p in files], shas, "the cache wrote through")

    def test_raid6_writes_keep_md_syndrome(self):
        """Writes into a RAID6 set whose syndrome slots differ from the data
        order (layout 0): grub rebuilds the data from any two-member loss."""
        src, paths = self.make_md("1.2", 6, 0, 5, stripes=3)
        qni = md.project(os.path.join(self.dir, "w6.qni"), "raid_mdadm", [os.path.basename(p) for p in paths])
        expect = bytearray(src)
        for off, length, pat in [(CHUNK - 2048, 6144, 0x51), (4 * CHUNK + 512, 2 * CHUNK, 0x52)]:
            r = run(["qemu-io", "-f", "raw", "-c", f"write -P {pat} {off} {length}", self.srv.qemu_json(qni)])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            expect[off:off + length] = bytes([pat]) * length
        patched = os.path.join(self.dir, "patched6.raw")
        with open(patched, "wb") as f:
            f.write(expect)
        for gone in [(0, 1), (1, 3), (2, 4), (0, 4)]:
            rest = [p for i, p in enumerate(paths) if i not in gone]
            self.assertEqual(self.grub_cmp(rest, patched, len(src) // 512), 0, f"members {gone} gone")

    def test_large_member_sectors(self):
        src, paths = self.make_md("1.2", 0, 0, 2)
        qni = md.project(os.path.join(self.dir, "s.qni"), "raid_mdadm",
                      [os.path.basename(p) + "?sector_size=4096" for p in paths])
        self.assertEqual(self.copy(qni), src)
        before = read_bytes(paths[0])
        r = run(["qemu-io", "-f", "raw", "-c", "write -P 0x66 1024 512", self.srv.qemu_json(qni)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        after = read_bytes(paths[0])
        changed = [i for i in range(0, len(after), 512) if after[i:i + 512] != before[i:i + 512]]
        self.assertEqual(changed, [16 * 512 + 1024])

    def test_open_errors(self):
        src, paths = self.make_md("1.2", 5, 2, 3)
        names = [os.path.basename(p) for p in paths]
        other_src, other = self.make_md("1.2", 5, 2, 3, prefix="x")
        with open(os.path.join(self.dir, "junk.img"), "wb") as f:
            f.write(os.urandom(200000))
        stale = self.make_md("1.2", 1, 0, 2, prefix="s", events={0: 5})
        with open(stale[1][0], "r+b") as f:
            f.seek(16 * 512)
            f.write(os.urandom(len(stale[0])))
        cases = [
            (md.project(os.path.join(self.dir, "e1.qni"), "raid_raw",
                     [names[0], "raid://slot/missing", "raid://slot/missing"], "[raid_conf]\ntype=raid5_ls\n"),
             "missing disks=2 exceeds limit=1 for raid5"),
            (md.project(os.path.join(self.dir, "e2.qni"), "raid_raw", ["raid://slot/missing"] * 2 + names[:2],
                     "[raid_conf]\ntype=raid10\n"), "raid10 degraded invalid, mirror pair 0 lost 2 disks"),
            (md.project(os.path.join(self.dir, "e3.qni"), "raid_raw", names, "[raid_conf]\ntype=raid7\n"),
             "invalid raid option: [raid7]"),
            (md.project(os.path.join(self.dir, "e4.qni"), "raid_mdadm", [names[0], "junk.img"]),
             "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)"),
            (md.project(os.path.join(self.dir, "e6.qni"), "raid_mdadm", [names[0], names[1], os.path.basename(other[2])]),
             "mdadm set uuid not match"),
        ]
        lv = self.make_md("1.2", 1, 0, 3, prefix="l")
        cases.append((md.project(os.path.join(self.dir, "e5.qni"), "raid_mdadm", [names[0], os.path.basename(lv[1][0])]),
                      "mdadm level not match"))
        for qni, text in cases:
            with self.subTest(text=text):
                before = self.srv.log_text().count(text)
                r = self.size(qni)
                self.assertNotEqual(r.returncode, 0)
                # The reason goes to the client as the option error's text, and to the log.
                self.assertGreater(self.srv.log_text().count(text), before)
        # A RAID1 whose role 0 is behind serves role 1's bytes.
        qni = md.project(os.path.join(self.dir, "stale.qni"), "raid_mdadm", [os.path.basename(p) for p in stale[1]])
        self.assertEqual(self.copy(qni), stale[0])

    def test_md_superblocks_refused(self):
        """Superblocks the layouts cannot serve, or that do not describe one
        current set, are refused at open (texts in the log)."""
        bad = "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)"
        cases = [
            ("misplaced super_offset", 5, 2, 3, dict(super_offset=0), bad),
            ("reshape in progress", 5, 2, 3, dict(feature=4), bad),
            ("spare member", 5, 2, 3, dict(role_of_dev=0xFFFF), bad),
            ("two members on one role", 5, 2, 3, dict(role_of_dev=0), "mdadm role 0 held by two members"),
            ("raid10 far copies", 10, 0x102, 4, dict(layout=0x201), "not supported"),
            ("raid5 layout 4", 5, 2, 3, dict(layout=4), "not supported"),
            ("zero chunk", 5, 2, 3, dict(chunk=0), "not supported"),
        ]
        for what, level, layout, n, change, text in cases:
            with self.subTest(what):
                self.dir = tempfile.mkdtemp(dir=self.tmp)
                src, paths = self.make_md("1.2", level, layout, n)
                # Changed on every member, or (roles) on member 1 only.
                for i, p in enumerate(paths):
                    if "role_of_dev" in change and i != 1:
                        continue
                    md.patch_sb1(p, 4096, **change)
                if "super_offset" not in change:
                    self.assertIn("correct", run(["mdadm", "--examine", paths[1]]).stdout)
                qni = md.project(os.path.join(self.dir, "r.qni"), "raid_mdadm", [os.path.basename(p) for p in paths])
                before = self.srv.log_text().count(text)
                self.assertNotEqual(self.size(qni).returncode, 0)
                self.assertGreater(self.srv.log_text().count(text), before)
        # A 0.90 superblock whose checksum is wrong.
        self.dir = tempfile.mkdtemp(dir=self.tmp)
        src, paths = self.make_md("0.90", 1, 0, 2)
        size = os.path.getsize(paths[0])
        with open(paths[0], "r+b") as f:
            f.seek((size // 65536) * 65536 - 65536 + 152)
            f.write(b"\0\0\0\0")
        self.assertIn("expected", run(["mdadm", "--examine", paths[0]]).stdout)
        qni = md.project(os.path.join(self.dir, "c.qni"), "raid_mdadm", [os.path.basename(p) for p in paths])
        self.assertNotEqual(self.size(qni).returncode, 0)
        # A RAID1 member still recovering holds old data: the other copy serves.
        self.dir = tempfile.mkdtemp(dir=self.tmp)
        src, paths = self.make_md("1.2", 1, 0, 2)
        md.patch_sb1(paths[0], 4096, feature=2, recovery_offset=8)
        with open(paths[0], "r+b") as f:
            f.seek(16 * 512)
            f.write(os.urandom(len(src)))
        qni = md.project(os.path.join(self.dir, "rec.qni"), "raid_mdadm", [os.path.basename(p) for p in paths])
        self.assertEqual(self.copy(qni), src)

    def refused(self, qni, text):
        before = self.srv.log_text().count(text)
        r = self.size(qni)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertGreater(self.srv.log_text().count(text), before, self.srv.log_text(3000))
        self.assertTrue(self.srv.alive())

    def test_hostile_md_sets(self):
        """Members whose superblocks disagree with each other or with the
        member they are on: refused at open with the reason, never served
        with parts of a reply left unread."""
        near = (1 << 63) - 16
        cases = [
            # (what, level, layout, n, {member: changes}, listed members or None for all, text)
            ("data size below the component size", 5, 2, 3, {1: dict(data_size=100)}, None,
             "mdadm component size"),
            ("component size past every member", 1, 0, 2, {0: dict(size=1 << 40), 1: dict(size=1 << 40)}, None,
             "mdadm component size"),
            ("data offset past the member", 5, 2, 3, {0: dict(data_offset=near)}, None, "beyond the member's"),
            ("data size past the member", 0, 0, 2, {1: dict(data_size=near)}, None, "beyond the member's"),
            ("chunks that disagree", 5, 2, 3, {2: dict(chunk=64)}, None, "mdadm chunk not match"),
            ("layouts that disagree", 5, 2, 3, {2: dict(layout=0)}, None, "mdadm layout not match"),
            ("member counts that disagree", 5, 2, 3, {2: dict(raid_disks=4)}, None, "mdadm ndisks not match"),
            ("raid6 of one disk", 6, 2, 4, {0: dict(raid_disks=1)}, [0], "raid6 needs at least 3 disks, has 1"),
        ]
        for what, level, layout, n, changes, listed, text in cases:
            with self.subTest(what):
                self.dir = tempfile.mkdtemp(dir=self.tmp)
                src, paths = self.make_md("1.2", level, layout, n)
                for i, change in changes.items():
                    md.patch_sb1(paths[i], 4096, **change)
                names = [os.path.basename(paths[i]) for i in (listed if listed is not None else range(n))]
                self.refused(md.project(os.path.join(self.dir, "h.qni"), "raid_mdadm", names), text)

    def test_md090_striped_and_linear_read_as_grub_and_md(self):
        """0.90 RAID0 and linear sets leave the size 0: each member's data
        runs up to its superblock. RAID0 reads as GRUB reads it, size 0 or
        not; linear (which GRUB does not read) as md lays it out."""
        for level, size_kib in [(0, None), (0, 0), (-1, 0)]:
            with self.subTest(level=level, size_kib=size_kib):
                self.dir = tempfile.mkdtemp(dir=self.tmp)
                src, paths = self.make_md("0.90", level, 0, 3)
                sb_off = (os.path.getsize(paths[0]) // 65536) * 65536 - 65536
                if size_kib is not None:
                    for p in paths:
                        with open(p, "r+b") as f:
                            f.seek(sb_off)
                            sb = bytearray(f.read(4096))
                            struct.pack_into("<I", sb, 32, size_kib)
                            struct.pack_into("<I", sb, 152, md._csum(sb, 4096, 152))
                            f.seek(sb_off)
                            f.write(sb)
                qni = md.project(os.path.join(self.dir, "s.qni"), "raid_mdadm", [os.path.basename(p) for p in paths])
                got = self.copy(qni)
                if level == -1:
                    self.assertEqual(got, b"".join(read_bytes(p, 0, sb_off) for p in paths))
                    continue
                sectors = len(got) // 512
                out = os.path.join(self.dir, "grub.raw")
                r = run(["grub-fstest", "-c", "3", *paths, "cp", f"(md/md0)0+{sectors}", out])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read_bytes(out), got)
                r = run(["grub-fstest", "-c", "3", *paths, "cp", f"(md/md0)0+{sectors + 1}", out])
                self.assertIn("beyond the total sectors", r.stderr)

    def test_projects_that_cannot_be_a_device(self):
        src, paths = self.make_md("1.2", 5, 2, 3)
        names = [os.path.basename(p) for p in paths]
        d = self.dir

        def text(name, body):
            with open(os.path.join(d, name), "w") as f:
                f.write(body)
            return os.path.join(d, name)

        loop = text("loop.qni", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=loop.qni\ncache_file=memory\n")
        self_raid = md.project(os.path.join(d, "self.qni"), "raid_raw", [names[0], "self.qni"],
                            "[raid_conf]\ntype=raid1\n")
        pair_a = md.project(os.path.join(d, "a.qni"), "raid_raw", ["b.qni"], "[raid_conf]\ntype=jbod\n")
        md.project(os.path.join(d, "b.qni"), "raid_raw", ["a.qni"], "[raid_conf]\ntype=jbod\n")
        cache_c = text("c.qni", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=r.qni\ncache_file=memory\n")
        md.project(os.path.join(d, "r.qni"), "raid_raw", ["c.qni", names[1]], "[raid_conf]\ntype=raid1\n")
        empty = text("empty.qni", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=\ncache_file=memory\n")
        one5 = md.project(os.path.join(d, "one5.qni"), "raid_raw", [names[0]], "[raid_conf]\ntype=raid5_ls\n")
        # A chain of distinct projects deeper than the service nests.
        chain = os.path.basename(paths[0])
        for i in range(12):
            chain = os.path.basename(text(f"chain{i}.qni", "[base]\ntype=cache_wfile\n[cache_wfile]\n"
                                                          f"raw_file={chain}\ncache_file=memory\n"))
        for qni, reason in [(loop, "lists itself"), (self_raid, "lists itself"), (pair_a, "lists itself"),
                            (cache_c, "lists itself"), (empty, "names no raw_file"),
                            (one5, "raid5 needs at least 2 disks, has 1"),
                            (os.path.join(d, chain), "qni nesting too deep")]:
            with self.subTest(os.path.basename(qni)):
                self.refused(qni, reason)
        # Two entries under one key name are two members.
        dup = os.path.join(d, "dup.qni")
        with open(dup, "w") as f:
            f.write("[base]\ntype=raid_mdadm\n[raid_dlist]\n" + "".join(f"d={n}\n" for n in names))
        self.assertEqual(self.copy(dup), src)


@unittest.skipUnless(have("nbdcopy", "nbdsh", "nbdinfo"), "libnbd tools missing")
class WriteCache(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qnbd_wcache_")
        self.cache_dir = os.path.join(self.tmp, "qncache")
        self.base = os.path.join(self.tmp, "base.img")
        with open(self.base, "wb") as f:
            f.write(os.urandom(3 * MiB + 4096))
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def server(self, readonly=False):
        s = Server(self.tmp, name=f"q{len(self.servers)}", readonly=readonly, env_extra={"QN_CACHE": self.cache_dir})
        self.servers.append(s)
        self.assertTrue(s.wait_ready(), s.log_text())
        return s

    def write(self, srv, export, off, data):
        r = run(["nbdsh", "-u", srv.uri(export), "-c", f"h.pwrite({data!r}, {off}); h.flush()"])
        self.assertEqual(r.returncode, 0, r.stderr + srv.log_text(2000))

    def read(self, srv, export):
        out = os.path.join(self.tmp, "out.raw")
        r = run(["nbdcopy", srv.uri(export), out])
        self.assertEqual(r.returncode, 0, r.stderr + srv.log_text(2000))
        return read_bytes(out)

    def test_cache_file_and_reopen(self):
        srv = self.server()
        sha = sha256(self.base)
        cache = os.path.join(self.tmp, "c", "x.cache")
        export = f"{self.base}?wcache={cache}"
        expect = bytearray(read_bytes(self.base))
        for off, data in [(MiB - 512, b"\xAB" * 1024), (3 * MiB + 512, b"\xCD" * 512)]:
            self.write(srv, export, off, data)
            expect[off:off + len(data)] = data
        self.assertEqual(sha256(self.base), sha)
        head = read_bytes(cache, 0, 24)
        self.assertEqual(struct.unpack("<4sHHIIQ", head), (b"QNI0", 1, 0, 512, 0x100000, len(expect)))
        # Header, table and source record fill the first page; three copies follow.
        self.assertEqual(os.path.getsize(cache), 4096 + 3 * MiB)
        self.assertEqual(self.read(srv, export), bytes(expect))
        proj = os.path.join(self.tmp, "c", "x.qni")
        with open(proj) as f:
            self.assertIn(f"raw_file={self.base}\n", f.read())
        srv.stop()
        srv2 = self.server()
        self.assertEqual(self.read(srv2, proj), bytes(expect))
        self.assertEqual(self.read(srv2, export), bytes(expect))

        # QNI1: the same cache in big-endian order reads the same.
        be = bytearray(read_bytes(cache))
        be[0:4] = b"QNI1"
        # The source record after the table too (length, source size, name
        # length; its CRC-32 covers the record as stored).
        at = 24 + 8 * 4
        for fmt, off in ([("H", 4), ("H", 6), ("I", 8), ("I", 12), ("Q", 16)] + [("Q", 24 + 8 * i) for i in range(4)]
                         + [("I", at + 4), ("Q", at + 8), ("I", at + 16)]):
            v = struct.unpack_from("<" + fmt, be, off)[0]
            struct.pack_into(">" + fmt, be, off, v)
        name_len = struct.unpack_from(">I", be, at + 16)[0]
        crc = zlib.crc32(bytes(be[at + 24:at + 24 + name_len]), zlib.crc32(bytes(be[at:at + 20]) + bytes(4)))
        struct.pack_into(">I", be, at + 20, crc)
        cache_be = os.path.join(self.tmp, "c", "be.cache")
        with open(cache_be, "wb") as f:
            f.write(be)
        self.write(srv2, f"{self.base}?wcache={cache_be}", 2 * MiB, b"\xEE" * 512)
        expect[2 * MiB:2 * MiB + 512] = b"\xEE" * 512
        self.assertEqual(self.read(srv2, f"{self.base}?wcache={cache_be}"), bytes(expect))
        self.assertEqual(struct.unpack_from(">Q", read_bytes(cache_be), 24 + 16)[0], 4096 + 3 * MiB)

        # A source of another size.
        with open(self.base, "ab") as f:
            f.write(bytes(512))
        r = run(["nbdinfo", "--size", srv2.uri(export)])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("mismatch file_size", srv2.log_text(20000))

    def test_default_name_memory_and_read_only(self):
        srv = self.server()
        export = f"{self.base}?wcache="
        self.write(srv, export, 0, b"\x11" * 512)
        name = "%x.cache" % zlib.crc32(export.encode())
        self.assertTrue(os.path.exists(os.path.join(self.cache_dir, name)), os.listdir(self.cache_dir))
        self.assertTrue(os.path.exists(os.path.join(self.cache_dir, name[:-len(".cache")] + ".qni")))
        mem = f"{self.base}?wcache=memory"
        self.write(srv, mem, 0, b"\x22" * 512)
        self.assertEqual(self.read(srv, mem), read_bytes(self.base))
        ro = self.server(readonly=True)
        cache = os.path.join(self.tmp, "ro", "y.cache")
        self.assertEqual(self.read(ro, f"{self.base}?wcache={cache}"), read_bytes(self.base))
        self.assertFalse(os.path.exists(cache))
        # A cache named like a project keeps its data: no project over it.
        named = os.path.join(self.tmp, "p", "z.qni")
        self.write(srv, f"{self.base}?wcache={named}", 0, b"\x33" * 512)
        self.assertEqual(read_bytes(named, 0, 4), b"QNI0")
        # The extension comes from the file name only.
        dotted = os.path.join(self.tmp, "v1.d", "cache")
        self.write(srv, f"{self.base}?wcache={dotted}", 0, b"\x44" * 512)
        self.assertTrue(os.path.exists(dotted + ".qni"))

    def test_refused_open_keeps_the_project(self):
        """A cache in use for one source, or of another size, refuses another
        source and leaves the project beside it byte for byte."""
        srv = self.server()
        cache = os.path.join(self.tmp, "k", "k.cache")
        proj = os.path.join(self.tmp, "k", "k.qni")
        self.write(srv, f"{self.base}?wcache={cache}", 0, b"\x61" * 512)
        before = read_bytes(proj)
        other = os.path.join(self.tmp, "other.img")
        shutil.copyfile(self.base, other)
        small = os.path.join(self.tmp, "small.img")
        with open(small, "wb") as f:
            f.write(bytes(MiB))
        # Held open by one connection while the others try.
        import nbd
        h = nbd.NBD()
        h.connect_uri(srv.uri(f"{self.base}?wcache={cache}"))
        # A busy cache, or one of another source, is refused by policy (not
        # "no such export"); the reason goes to the client's option reply and
        # to the log.
        for src, text, client in [(other, "is busy: in use for another source", "policy"),
                                  (small, "mismatch file_size", "policy")]:
            seen = srv.log_text().count(text)
            r = run(["nbdinfo", "--size", srv.uri(f"{src}?wcache={cache}")])
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(client, r.stderr)
            self.assertGreater(srv.log_text().count(text), seen)
            self.assertEqual(read_bytes(proj), before)
        h.shutdown()
        # Closed, the cache still caches its own source only.
        r = run(["nbdinfo", "--size", srv.uri(f"{other}?wcache={cache}")])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("caches another source", srv.log_text())
        self.assertEqual(read_bytes(proj), before)
        self.assertEqual(self.read(srv, proj)[:512], b"\x61" * 512)

    def test_odd_sized_base_copies_whole(self):
        srv = self.server()
        odd = os.path.join(self.tmp, "odd.img")
        data = os.urandom(MiB + 777)
        with open(odd, "wb") as f:
            f.write(data)
        export = f"{odd}?wcache={os.path.join(self.tmp, 'odd.cache')}"
        self.assertEqual(self.read(srv, export), data)
        self.write(srv, export, len(data) - 300, b"\x7E" * 300)
        self.assertEqual(self.read(srv, export), data[:-300] + b"\x7E" * 300)

    def test_colliding_default_names(self):
        """Two export names whose default cache names (CRC-32) are the same:
        the second is refused instead of served the first one's blocks."""
        other = os.path.join(self.tmp, "b2.img")
        shutil.copyfile(self.base, other)
        # Letters, not digits: names that differ in digits only span too few
        # CRC bits to ever meet.
        # The names differ in a link's name (a query key nothing reads would be
        # refused); only the two links of the pair found are made.
        rng = random.Random(7)
        letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
        first, second = {}, {}
        pair = None
        for _ in range(2000000):
            a = os.path.join(self.tmp, "a" + "".join(rng.choices(letters, k=10))) + "?wcache="
            b = os.path.join(self.tmp, "b" + "".join(rng.choices(letters, k=10))) + "?wcache="
            ca, cb = zlib.crc32(a.encode()), zlib.crc32(b.encode())
            if ca in second:
                pair = (second[ca], a)
            elif cb in first:
                pair = (first[cb], b)
            if pair:
                break
            first[ca], second[cb] = a, b
        self.assertIsNotNone(pair)
        for name in pair:
            link = name.split("?")[0]
            os.symlink(self.base if os.path.basename(link).startswith("a") else other, link)
        srv = self.server()
        self.write(srv, pair[0], 0, b"\x5C" * 512)
        r = run(["nbdinfo", "--size", srv.uri(pair[1])])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("caches another source", srv.log_text())
        self.assertEqual(self.read(srv, pair[0])[:512], b"\x5C" * 512)

    def test_kill_after_flush_keeps_every_flushed_write(self):
        srv = self.server()
        export = f"{self.base}?wcache={os.path.join(self.tmp, 'kill.cache')}"
        import nbd
        h = nbd.NBD()
        h.connect_uri(srv.uri(export))
        expect = bytearray(read_bytes(self.base))
        rng = random.Random(5)
        for _ in range(40):
            off = rng.randrange(len(expect) - 70000)
            data = rng.randbytes(rng.randrange(1, 70000))
            h.pwrite(data, off)
            expect[off:off + len(data)] = data
        h.flush()
        srv.stop(signal.SIGKILL)
        srv2 = self.server()
        self.assertEqual(self.read(srv2, export), bytes(expect))

    def test_huge_sources_keep_memory_flat(self):
        """Caches over a 1 PiB qcow2 and a 256 PiB RAM disk: the service's
        resident memory grows by what is written, not by the source's size."""
        if not have("qemu-img"):
            self.skipTest("qemu-img missing")
        img = os.path.join(self.tmp, "huge.qcow2")
        self.assertEqual(run(["qemu-img", "create", "-q", "-f", "qcow2", img, "1P"]).returncode, 0)
        srv = self.server()

        def rss():
            return status_kib(srv.proc.pid, "VmRSS") * 1024

        self.write(srv, f"{self.base}?wcache=memory", 0, b"\x01" * 512)
        before = rss()
        exports = [f"{img}?wcache={os.path.join(self.tmp, 'huge.cache')}", "dev://umem_disk?size=256P&wcache=memory"]
        far = (1 << 50) - 4096
        for export in exports:
            # One connection: a memory cache lives as long as its connection.
            r = run(["nbdsh", "-u", srv.uri(export), "-c",
                     f"h.pwrite(b'\\x33' * 4096, 0); h.pwrite(b'\\x34' * 4096, {far}); h.flush(); "
                     f"assert h.pread(4096, {far}) == b'\\x34' * 4096; assert h.pread(4096, 0) == b'\\x33' * 4096"])
            self.assertEqual(r.returncode, 0, r.stderr + srv.log_text(2000))
        self.assertTrue(srv.alive())
        self.assertLess(rss() - before, 256 * MiB)


if __name__ == "__main__":
    unittest.main()
