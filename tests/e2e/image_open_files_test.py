#!/usr/bin/env python3
"""The built qnbd against image names that would hold its threads or its
descriptors: FIFOs (and symlinks to them) named as VHD and VHDX images,
opened by more connections than the service has threads; VMDK descriptors of
many extents and split raw sets of many files, opened by many connections
from one address and from several. Every other client is still accepted
and served, and each refusal says why.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import md_fixture as md
import qnbd_e2e as q

NBD_REP_ACK, NBD_REP_INFO = 1, 3


def go(port, name, source="127.0.0.1", timeout=60):
    """NBD_OPT_GO for name over a raw connection from the address source:
    (socket, None) once entered (the socket stays open and holds the
    export), else (None, the server's refusal text)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    try:
        q.recv_exact(s, 18)
        s.sendall(struct.pack(">I", 3))
        data = struct.pack(">I", len(name)) + name.encode() + struct.pack(">H", 0)
        s.sendall(b"IHAVEOPT" + struct.pack(">II", 7, len(data)) + data)
        while True:
            _, _, kind, n = struct.unpack(">QIII", q.recv_exact(s, 20))
            payload = q.recv_exact(s, n)
            if kind != NBD_REP_INFO:
                break
        if kind == NBD_REP_ACK:
            return s, None
        s.close()
        return None, payload.decode(errors="replace")
    except BaseException:
        s.close()
        raise


def read_at(s, off, n):
    s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, 1, off, n))
    magic, err, _ = struct.unpack(">IIQ", q.recv_exact(s, 16))
    if (magic, err) != (0x67446698, 0):
        raise ConnectionError(f"read answered {magic:#x} error {err}")
    return q.recv_exact(s, n)


def proc_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def soft_fd_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


def many_extents(path, extents):
    lines = ["# Disk DescriptorFile", "version=1", "CID=12345678", "parentCID=ffffffff",
             'createType="twoGbMaxExtentFlat"', "", "# Extent description"]
    lines += ['RW 8 FLAT "part.raw" 0'] * extents
    lines += ["", "# The Disk Data Base", "#DDB", "", 'ddb.virtualHWVersion = "4"', 'ddb.adapterType = "ide"', ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


@unittest.skipUnless(q.have("qemu-img", "split"), "qemu-img or split missing")
class ImageOpenFiles(unittest.TestCase):
    # The service raises its open-file limit to the hard one. Its image
    # files take at most half of it, those of one client address a quarter
    # of that: with this limit at least, one address may open a set of 999
    # split files (1,998 descriptors).
    LEAST = 16384

    @classmethod
    def setUpClass(cls):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < cls.LEAST:
            raise unittest.SkipTest(f"open-file limit {hard} below {cls.LEAST}")
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_imgfd_")
        d = cls.tmp
        q.write_random(os.path.join(d, "disk.raw"), q.MiB, seed=5)
        cls.raw = q.read_bytes(os.path.join(d, "disk.raw"))
        q.run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", "disk.raw", "good.qcow2"], cwd=d)
        q.write_random(os.path.join(d, "part.raw"), 4096, seed=6)
        os.mkfifo(os.path.join(d, "fifo.vhd"))
        os.mkfifo(os.path.join(d, "fifo.vhdx"))
        os.symlink("fifo.vhd", os.path.join(d, "link.vhd"))
        os.symlink("fifo.vhdx", os.path.join(d, "link.vhdx"))
        many_extents(os.path.join(d, "x10000.vmdk"), 10000)
        os.mkdir(os.path.join(d, "split"))
        q.write_random(os.path.join(d, "split", "set.raw"), 999 * 512, seed=8)
        q.run(["split", "-d", "-a", "3", "-b", "512", "set.raw", "set."], cwd=os.path.join(d, "split"))
        cls.set_name = os.path.join(d, "split", "set.000")
        # A set over the split files (and a plain copy of them).
        cls.set_project = md.project(os.path.join(d, "split", "set.qni"), "raid_raw", ["set.000", "set.raw"],
                                     "[raid_conf]\ntype=raid1")
        # A set of as many plain members as one set may list.
        os.mkdir(os.path.join(d, "wide"))
        for i in range(128):
            q.write_random(os.path.join(d, "wide", f"m{i}.raw"), 4096, seed=100 + i)
        cls.wide = md.project(os.path.join(d, "wide", "wide.qni"), "raid_raw", [f"m{i}.raw" for i in range(128)],
                              "[raid_conf]\ntype=raid0\nchunk=4096")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start(self, name):
        srv = q.Server(self.tmp, name)
        self.addCleanup(srv.stop, signal.SIGKILL)
        self.assertTrue(srv.wait_ready(), srv.log_text(3000))
        self.limit = soft_fd_limit(srv.proc.pid)
        self.assertGreaterEqual(self.limit, self.LEAST)
        self.share = self.limit // 8
        return srv

    def assert_served(self, srv, source):
        """A fresh client from source is greeted at once and reads an image."""
        start = time.monotonic()
        s, why = go(srv.port, os.path.join(self.tmp, "good.qcow2"), source, timeout=30)
        self.assertIsNone(why)
        try:
            self.assertEqual(read_at(s, 4096, 65536), self.raw[4096:4096 + 65536])
        finally:
            s.close()
        self.assertLess(time.monotonic() - start, 30)

    def test_fifos_named_as_images_are_refused_at_once(self):
        """1,300 connections (more than the service has threads for
        clients) each name a FIFO, or a symlink to one, as a VHD or VHDX
        image: each is refused as no regular file, none waits; every other
        client is served meanwhile and after, and SIGTERM ends the service
        at once."""
        srv = self.start("fifo")
        names = [os.path.join(self.tmp, n) for n in ("fifo.vhd", "fifo.vhdx", "link.vhd", "link.vhdx")]

        def attempt(i):
            _, why = go(srv.port, names[i % len(names)], timeout=60)
            return why

        with ThreadPoolExecutor(64) as pool:
            refusals = list(pool.map(attempt, range(1300)))
        self.assertEqual([w for w in refusals if w is None or "is not a regular file" not in w], [])
        self.assertIn(f"image file {names[0]} is not a regular file", refusals)
        for source in ("127.0.0.1", "127.0.0.2"):
            self.assert_served(srv, source)
        # No thread was left behind in an open.
        self.assertLess(proc_field(srv.proc.pid, "Threads"), 64, srv.log_text(2000))
        start = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        srv.proc.wait(timeout=60)
        self.assertLess(time.monotonic() - start, 20)

    def test_many_file_images_leave_descriptors_to_every_other_client(self):
        """Connections of one address to VMDK descriptors of 10,000 extents
        and to a split raw set of 999 files take at most that address's share
        of the image descriptors, other addresses at most the budget of all
        images; the refusals name the budget, a fresh client from another
        address is served, and every descriptor is given back at the end."""
        srv = self.start("fds")
        fits = os.path.join(self.tmp, "fits.vmdk")
        many_extents(fits, self.share // 2 - 1)  # two opens of one address fit
        pid = srv.proc.pid
        before = fd_count(pid)
        held = []
        try:
            # Over one address's share in one open.
            for _ in range(2):
                s, why = go(srv.port, os.path.join(self.tmp, "x10000.vmdk"))
                self.assertIsNone(s)
                self.assertIn(f"10001 files in one image: more than {self.share} are not served", why)
            # Two opens fit the share; then nothing more for this address.
            for _ in range(2):
                s, why = go(srv.port, fits)
                self.assertIsNotNone(s, why)
                held.append(s)
            for _ in range(10):
                s, why = go(srv.port, self.set_name)
                self.assertIsNone(s)
                self.assertIn("image file descriptor budget spent", why)
                self.assertIn("share of one client address", why)
            # Other addresses take the rest of the budget of all images.
            refused = []
            for i in range(3, 12):
                s, why = go(srv.port, self.set_name, f"127.0.0.{i}")
                if s is not None:
                    held.append(s)
                    self.assertEqual(len(read_at(s, 998 * 512, 512)), 512)
                else:
                    refused.append(why)
            self.assertTrue(refused)
            self.assertIn("budget of all images", refused[0])
            self.assertLessEqual(fd_count(pid) - before, self.limit // 2 + 64)
            self.assert_served(srv, "127.0.0.2")
        finally:
            for s in held:
                s.close()
        deadline = time.monotonic() + 60
        while fd_count(pid) > before + 8 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(fd_count(pid), before + 8)
        # What was given back is there again for the address that held it.
        s, why = go(srv.port, self.set_name)
        self.assertIsNotNone(s, why)
        s.close()

    def test_images_inside_a_set_are_charged_to_the_address_that_opens_the_set(self):
        """The split files that a set's member holds are charged to the
        address that opened the set, as those of an image opened directly:
        that address cannot take a second share through the set, and the set
        takes nothing from another address that opens it."""
        srv = self.start("inset")
        s, why = go(srv.port, self.set_project)
        self.assertIsNotNone(s, why)
        try:
            self.assertEqual(len(read_at(s, 998 * 512, 512)), 512)
            t, why = go(srv.port, self.set_name)
            self.assertIsNone(t)
            self.assertIn("share of one client address", why)
            t, why = go(srv.port, self.set_project, "127.0.0.2")
            self.assertIsNotNone(t, why)
            t.close()
        finally:
            s.close()

    def test_members_of_sets_take_their_descriptors_from_the_budget(self):
        """Connections of one address to a set of 128 plain members hold
        a descriptor per member: they stop at that address's share with
        the budget named, long before the process runs out, and a client
        of another address is still served."""
        srv = self.start("wide")
        pid = srv.proc.pid
        before = fd_count(pid)
        held, why = [], None
        try:
            while len(held) < 200:
                s, why = go(srv.port, self.wide)
                if s is None:
                    break
                held.append(s)
            self.assertIsNotNone(why, "200 connections of one address each held a set")
            self.assertIn("image file descriptor budget spent", why)
            self.assertIn("share of one client address", why)
            self.assertLessEqual(fd_count(pid) - before, self.share + 2 * len(held) + 64)
            self.assertEqual(len(read_at(held[0], 127 * 4096, 4096)), 4096)
            self.assert_served(srv, "127.0.0.2")
        finally:
            for s in held:
                s.close()


if __name__ == "__main__":
    unittest.main()
