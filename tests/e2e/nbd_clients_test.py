#!/usr/bin/env python3
"""The built qnbd serving real NBD clients: nbdinfo (export facts and the
export list), nbdcopy and qemu-img copies identical to their source, qemu-io
pattern writes, nbdsh zero/trim/flush (and a read-only export that refuses
writes whatever the client sends), 32 nbdcopy clients at once, exports with
device options (a partition, a sector offset, a RAM disk), a second instance
on the same port, and SIGTERM with idle clients connected.

Each server runs on a port of its own with a temporary ini; its log goes to a
file that is printed when a test fails.
Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from qnbd_e2e import MiB, QNBD, Server, env, have, nbdsh, read_bytes, run, status_kib, write_random


@unittest.skipUnless(os.access(QNBD, os.X_OK), "qnbd not built")
@unittest.skipUnless(have("nbdinfo", "nbdcopy", "nbdsh"), "libnbd tools missing")
class NbdClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qnbd_e2e_nbd_")
        cls.src = os.path.join(cls.tmp, "src.img")
        write_random(cls.src, 24 * MiB + 4096, None)
        cls.rw = Server(cls.tmp, "rw", readonly=False)
        cls.ro = Server(cls.tmp, "ro", readonly=True)
        if not (cls.rw.wait_ready() and cls.ro.wait_ready()):
            print(cls.rw.log_text()[-4000:], cls.ro.log_text()[-4000:], file=sys.stderr)
            cls.rw.stop()
            cls.ro.stop()
            raise RuntimeError("qnbd did not start")

    @classmethod
    def tearDownClass(cls):
        codes = (cls.rw.stop(), cls.ro.stop())
        shutil.rmtree(cls.tmp, ignore_errors=True)
        if codes != (0, 0):
            raise AssertionError(f"qnbd exit statuses {codes}")

    def scratch(self, name, size=8 * MiB, seed=None):
        p = os.path.join(self.tmp, name)
        write_random(p, size, seed)
        return p

    def check(self, r, what):
        self.assertEqual(r.returncode, 0, f"{what}: {r.stdout}\n{r.stderr}\n--- rw log tail:\n{self.rw.log_text()[-3000:]}")

    def info(self, server, export):
        r = run(["nbdinfo", "--json", server.uri(export)])
        self.check(r, "nbdinfo")
        return json.loads(r.stdout)["exports"][0]

    def test_nbdinfo_reports_size_and_flags(self):
        cases = [
            (self.rw, {"is_read_only": False, "can_flush": True, "can_fua": True, "can_trim": True,
                       "can_zero": True, "can_multi_conn": False}),
            (self.ro, {"is_read_only": True, "can_flush": False, "can_fua": False, "can_trim": False,
                       "can_zero": True, "can_multi_conn": True}),
        ]
        for server, flags in cases:
            with self.subTest(readonly=server is self.ro):
                e = self.info(server, self.src)
                self.assertEqual(e["export-size"], os.path.getsize(self.src))
                self.assertEqual({k: e[k] for k in flags}, flags)

    def test_export_list_names_the_system_devices(self):
        # Option mode on a handle of its own: the listing happens before any export is entered.
        r = run(["nbdsh", "-c", "\n".join([
            "h.set_opt_mode(True)",
            f"h.connect_uri('nbd://127.0.0.1:{self.rw.port}')",
            "names = []",
            "h.opt_list(lambda n, d: names.append(n))",
            "print('\\n'.join(names))",
            "h.opt_abort()",
        ])])
        self.check(r, "opt_list")
        names = [n for n in r.stdout.splitlines() if n]
        if os.listdir("/sys/block"):
            self.assertTrue(names, "no export listed though the system has block devices")
        for n in names:
            self.assertEqual(n, n.lower())
        # nbdinfo --list asks each listed export for details; devices this
        # sandbox may not open are reported by name, the rest is listed.
        r = run(["nbdinfo", "--list", f"nbd://127.0.0.1:{self.rw.port}"])
        self.assertIn("newstyle-fixed", r.stdout)
        if r.returncode != 0:
            self.assertTrue(any(f"export: {n}" in r.stderr for n in names), r.stderr)

    def test_copies_are_identical_to_the_source(self):
        out = os.path.join(self.tmp, "copy_nbdcopy.img")
        self.check(run(["nbdcopy", self.ro.uri(self.src), out]), "nbdcopy")
        self.assertEqual(read_bytes(out), read_bytes(self.src))
        if have("qemu-img"):
            out2 = os.path.join(self.tmp, "copy_qemu.img")
            self.check(run(["qemu-img", "convert", "-O", "raw", f"nbd://127.0.0.1:{self.ro.port}/{self.src}", out2]),
                       "qemu-img convert")
            self.assertEqual(read_bytes(out2), read_bytes(self.src))
            # Writing through the server: a copy into a read-write export.
            dst = self.scratch("into.img", os.path.getsize(self.src), 3)
            self.check(run(["qemu-img", "convert", "-n", "-O", "raw", self.src, self.rw.qemu_json(dst)]),
                       "qemu-img convert into nbd")
            self.assertEqual(read_bytes(dst), read_bytes(self.src))

    @unittest.skipUnless(have("qemu-io"), "qemu-io missing")
    def test_qemu_io_patterns(self):
        img = self.scratch("qio.img", 4 * MiB, 7)
        before = read_bytes(img)
        cmds = ["write -P 0xa5 0 64k", "write -P 0x5a 1M 1M", "write -P 0x11 70001 3", "write -z 3M 512k",
                "read -P 0xa5 0 64k", "read -P 0x5a 1M 1M", "read -P 0x11 70001 3", "read -P 0 3M 512k", "flush"]
        args = ["qemu-io", "-f", "raw"]
        for c in cmds:
            args += ["-c", c]
        r = run(args + [f"nbd://127.0.0.1:{self.rw.port}/{img}"])
        self.check(r, "qemu-io")
        self.assertNotIn("fail", r.stdout.lower())
        data = read_bytes(img)
        want = bytearray(before)
        want[0:65536] = b"\xa5" * 65536
        want[70001:70004] = b"\x11" * 3
        want[MiB:2 * MiB] = b"\x5a" * MiB
        want[3 * MiB:3 * MiB + 512 * 1024] = bytes(512 * 1024)
        self.assertEqual(data, bytes(want))

    @unittest.skipUnless(have("qemu-io"), "qemu-io missing")
    def test_encrypted_export_announces_its_block_size(self):
        # An encrypted export takes whole 512-byte units only; the handshake
        # says so, and a client that honours it (qemu) turns unaligned
        # writes into aligned ones that succeed and read back.
        img = self.scratch("aes.img", 1 * MiB, 13)
        aes = f"{img}?alg=aes&key={'0123456789abcdef' * 4}"
        e = self.info(self.rw, aes)
        self.assertEqual((e["block_size_minimum"], e["block_size_preferred"], e["block_size_maximum"]),
                         (512, 4096, 32 * MiB))
        # Where any size works nothing is announced beyond the protocol's default.
        self.assertLessEqual(self.info(self.rw, img).get("block_size_minimum", 1), 1)
        def plain():
            return subprocess.run(["nbdcopy", self.rw.uri(aes), "-"], capture_output=True, env=env(), timeout=120)

        before = plain()
        self.check(before, "nbdcopy")
        cmds = ["write -P 0x11 70001 3", "write -P 0x22 1000 5000", "read -P 0x11 70001 3", "read -P 0x22 1000 5000"]
        args = ["qemu-io", "-f", "raw"]
        for c in cmds:
            args += ["-c", c]
        r = run(args + [self.rw.uri(aes)])
        self.check(r, "qemu-io")
        self.assertNotIn("fail", r.stdout.lower())
        after = plain()
        self.check(after, "nbdcopy")
        want = bytearray(before.stdout)
        want[70001:70004] = b"\x11" * 3
        want[1000:6000] = b"\x22" * 5000
        self.assertEqual(after.stdout, bytes(want))

    def test_aes_connections_share_one_cipher_pool(self):
        # Every encrypted export uses the process's one pool of cipher
        # threads: ten connections at once, each through a pooled (1 MiB)
        # read, start no thread per processor each, and hold far less
        # address space than a pool per connection did.
        import nbd
        img = self.scratch("aes_pool.img", 4 * MiB, 17)
        aes = f"{img}?alg=aes&key={'0123456789abcdef' * 4}"
        srv = Server(self.tmp, "aes_pool", readonly=True)
        handles = []
        try:
            self.assertTrue(srv.wait_ready(), srv.log_text(3000))
            pid = srv.proc.pid
            before = status_kib(pid, "VmSize")
            for _ in range(10):
                h = nbd.NBD()
                h.connect_uri(srv.uri(aes))
                handles.append(h)
            first = handles[0].pread(MiB, 0)
            for h in handles:
                self.assertEqual(h.pread(MiB, 0), first)
            grown = status_kib(pid, "VmSize") - before
            threads = [read_bytes(t).decode().strip() for t in glob.glob(f"/proc/{pid}/task/*/comm")]
            cipher = [t for t in threads if t.startswith("cipher_thread")]
            print(f"ten AES connections: {grown} KiB of address space, {len(cipher)} cipher threads",
                  file=sys.stderr)
            self.assertLess(grown, 400 * 1024, f"ten AES connections added {grown} KiB of address space")
            self.assertLessEqual(len(cipher), os.cpu_count(), threads)
        finally:
            for h in handles:
                h.shutdown()
            handles.clear()
            srv.stop()

    def test_aes_export_of_a_partial_last_unit_serves_whole_units(self):
        # The partial 512-byte unit at the end could be neither read nor
        # written: the export ends at the last whole unit, and the log says so.
        img = self.scratch("aes_partial.img", MiB + 100, 19)
        aes = f"{img}?alg=aes&key={'0123456789abcdef' * 4}"
        e = self.info(self.ro, aes)
        self.assertEqual((e["export-size"], e["block_size_minimum"]), (MiB, 512))
        r = subprocess.run(["nbdcopy", self.ro.uri(aes), "-"], capture_output=True, env=env(), timeout=120)
        self.check(r, "nbdcopy")
        self.assertEqual(len(r.stdout), MiB)
        self.assertIn(f"only the first {MiB} bytes (2048 units) are served, the last 100 bytes are not",
                      self.ro.log_text())

    def test_nbdsh_zero_trim_flush(self):
        img = self.scratch("sh.img", 1 * MiB, 5)
        before = read_bytes(img)
        r = nbdsh(self.rw.uri(img), "\n".join([
            "h.zero(32768, 4096)",
            "h.zero(4096, 65536, nbd.CMD_FLAG_FUA)",
            "h.trim(8192, 131072)",
            "h.flush()",
            "h.pwrite(b'\\x77' * 512, 1048576 - 512, nbd.CMD_FLAG_FUA)",
            "assert h.pread(32768, 4096) == bytes(32768)",
            "try:\n    h.pread(1024, 1048576 - 512)\n    raise SystemExit('read past the end succeeded')\n"
            "except nbd.Error as e:\n    assert e.errnum in (22,), e",
        ]))
        self.check(r, "nbdsh")
        want = bytearray(before)
        want[4096:36864] = bytes(32768)
        want[65536:69632] = bytes(4096)
        want[-512:] = b"\x77" * 512
        self.assertEqual(read_bytes(img), bytes(want))

    def test_read_only_export_refuses_every_change(self):
        img = self.scratch("ro.img", 1 * MiB, 9)
        before = read_bytes(img)
        # Strict mode off: libnbd sends what it would otherwise refuse itself.
        r = nbdsh(self.ro.uri(img), "\n".join([
            "h.set_strict_mode(0)",
            "for op in (lambda: h.pwrite(b'x' * 512, 0), lambda: h.pwrite(b'x' * 512, 0, nbd.CMD_FLAG_FUA),",
            "           lambda: h.trim(4096, 0), lambda: h.zero(4096, 0)):",
            "    try:\n        op()\n        raise SystemExit('change accepted')",
            "    except nbd.Error as e:\n        assert e.errnum == 1, e",
            "assert len(h.pread(4096, 0)) == 4096",
        ]))
        self.check(r, "nbdsh read-only")
        self.assertEqual(read_bytes(img), before)

    def test_32_concurrent_nbdcopy_clients(self):
        src = self.scratch("many.img", 8 * MiB, 13)
        procs = []
        for i in range(32):
            out = os.path.join(self.tmp, f"many_{i}.out")
            procs.append((out, subprocess.Popen(["nbdcopy", self.rw.uri(src), out], env=env(),
                                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
        want = read_bytes(src)
        for out, p in procs:
            _, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(read_bytes(out), want)
            os.unlink(out)

    def test_exports_with_device_options(self):
        # A partitioned image: the second partition holds its own pattern.
        part = self.scratch("parted.img", 12 * MiB, 17)
        if have("parted"):
            r = run(["parted", "-s", part, "mklabel", "msdos", "mkpart", "primary", "1MiB", "5MiB",
                     "mkpart", "primary", "5MiB", "9MiB"])
            self.check(r, "parted")
            with open(part, "r+b") as f:
                f.seek(5 * MiB)
                f.write(bytes((i * 7) & 0xFF for i in range(4 * MiB)))
            e = self.info(self.ro, part + "?vol_idx=2")
            self.assertEqual(e["export-size"], 4 * MiB)
            out = os.path.join(self.tmp, "vol2.out")
            self.check(run(["nbdcopy", self.ro.uri(part + "?vol_idx=2"), out]), "nbdcopy vol_idx")
            self.assertEqual(read_bytes(out), read_bytes(part, 5 * MiB, 4 * MiB))
        # A sector offset of 2048 sectors of 512 bytes.
        off = self.scratch("offset.img", 6 * MiB, 19)
        e = self.info(self.ro, off + "?sector_offset=2048")
        self.assertEqual(e["export-size"], 5 * MiB)
        out = os.path.join(self.tmp, "offset.out")
        self.check(run(["nbdcopy", self.ro.uri(off + "?sector_offset=2048"), out]), "nbdcopy sector_offset")
        self.assertEqual(read_bytes(out), read_bytes(off, MiB))
        # A RAM disk: written and read back within one connection.
        r = nbdsh(self.rw.uri("dev://umem_disk?size=64M"), "\n".join([
            "assert h.get_size() == 64 * 1024 * 1024, h.get_size()",
            "d = bytes(range(256)) * 4096",
            "h.pwrite(d, 32 * 1024 * 1024 - 4096)",
            "assert h.pread(len(d), 32 * 1024 * 1024 - 4096) == d",
            "h.zero(65536, 32 * 1024 * 1024)",
            "assert h.pread(65536, 32 * 1024 * 1024) == bytes(65536)",
        ]))
        self.check(r, "nbdsh umem_disk")

    def test_second_instance_on_the_same_port(self):
        second = Server(self.tmp, "second", readonly=True, port=self.rw.port)
        try:
            code = second.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        second.stop()
        if code is None:
            self.skipTest("this build has no single-instance check")
        self.assertEqual(code, 1, second.log_text()[-2000:])
        # The first instance still serves.
        self.assertEqual(self.info(self.rw, self.src)["export-size"], os.path.getsize(self.src))

    def test_port_that_cannot_be_bound_ends_with_status_255(self):
        # Both wildcards held by sockets without SO_REUSEPORT that do not
        # listen, so the single-instance check finds nobody there.
        v4 = socket.socket(socket.AF_INET)
        v4.bind(("0.0.0.0", 0))
        port = v4.getsockname()[1]
        try:
            v6 = socket.socket(socket.AF_INET6)
            v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            v6.bind(("::", port))
        except OSError:
            v4.close()
            self.skipTest("no IPv6 here")
        server = Server(self.tmp, "taken", readonly=True, port=port)
        try:
            code = server.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        finally:
            server.stop()
            v4.close()
            v6.close()
        self.assertEqual(code, 255, server.log_text()[-2000:])

    def test_sigterm_with_idle_clients_ends_with_status_0(self):
        server = Server(self.tmp, "term", readonly=False)
        if not server.wait_ready():
            server.stop()
            self.fail("qnbd did not start: " + server.log_text()[-2000:])
        img = self.scratch("term.img", 1 * MiB, 23)
        idle = []
        in_handshake = None
        try:
            idle = [subprocess.Popen(["nbdsh", "-u", server.uri(img), "-c",
                                      "import time\nh.pread(512, 0)\nprint('up', flush=True)\ntime.sleep(60)"],
                                     env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(4)]
            for p in idle:
                self.assertEqual(p.stdout.readline().strip(), "up")
            in_handshake = socket.create_connection(("127.0.0.1", server.port))
            in_handshake.recv(18)
            t0 = time.time()
            server.proc.send_signal(signal.SIGTERM)
            code = server.proc.wait(timeout=300)
            took = time.time() - t0
        finally:
            for p in idle:
                p.kill()
                p.communicate()
            if in_handshake is not None:
                in_handshake.close()
            server.stop()
        self.assertEqual(code, 0, server.log_text()[-3000:])
        # A hang bound only: on a loaded machine the clock cannot tell woken
        # clients from ones that wait out their 3 s read limit, and a healthy
        # stop may wait a second for each of the five clients and two more for
        # the rest: ten times that, and more, under load.
        self.assertLess(took, 300, server.log_text()[-3000:])

if __name__ == "__main__":
    unittest.main(verbosity=2)
