#!/usr/bin/env python3
"""qnbd's command line on the built binary: version, usage, the "-s" keys,
the configuration dump, bad options, "-q", the ini found beside the
executable from another working directory, a copied binary without an ini
(defaults, no console listening), settings, ports and log files that cannot
be read (status 1, naming the file or key), a second instance on the same
NBD port, and the daemon: its parent, its thread names, its port served
right after its start, its log file, its clean stop on SIGTERM and on "exit"
from a debug shell session.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import ctypes
import errno
import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from qnbd_e2e import QNBD, SOURCE_DIR, env, free_port, wait_port
from qnbd_e2e import run as run_peer

BANNER = "qnbd-linux-x86_64 v1.2.6.0 (2026-7-14) - TAVIK Network Block Device Service\n"
USAGE = (
    "Usage: qnbd [opt] [arguments] ...\n"
    "\t-c [config_file]  set config file\n"
    "\t-p dump current config\n"
    "\t-s [list|key=val] Set configuration options\n"
    "\t-e [\"cmd;...\"] execute string 'cmd'\n"
    "\t-v show version\n"
    "\t-q Do not display the startup banner and copyright message\n"
    "\t-d Run as a daemon\n"
    "\t-o [log_file]     set output log file\n"
    "\t-l [log_level]    set log level: verb, dbg, info, warn, err\n"
    "\t-h display this help\n"
)
KEYS = ["nbd_server_port", "nbd_readonly_flag", "http_server_port", "debug_server_port", "daemon_close_all_fd"]

PR_SET_CHILD_SUBREAPER = 36


def read(path):
    with open(path) as f:
        return f.read()


def write_ini(directory, extra=""):
    port = free_port()
    with open(os.path.join(directory, "qnbd.ini"), "w") as f:
        f.write(f"[qnbd]\nnbd_server_port={port}\n{extra}")
    return port


def listening_ports(pid):
    """The TCP ports the process pid listens on (its own sockets only)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def run(*args, exe=QNBD, cwd=None, timeout=30):
    return run_peer([exe, *args], cwd=cwd, timeout=timeout)


class Cli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(QNBD, os.X_OK):
            raise unittest.SkipTest(f"{QNBD} not built")

    def test_version(self):
        r = run("-v")
        self.assertEqual((r.returncode, r.stdout), (0, "1.2.6.0\n"), r.stderr)

    def test_help_prints_banner_and_exact_usage(self):
        r = run("-h")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith(BANNER), r.stderr)
        self.assertTrue(r.stderr.endswith(USAGE), r.stderr)
        self.assertEqual(r.stderr.count("\n"), 2 + USAGE.count("\n"), "banner, copyright line, usage")
        self.assertEqual(r.stdout, "")

    def test_quiet_hides_the_banner(self):
        r = run("-q", "-h")
        self.assertEqual((r.returncode, r.stderr), (0, USAGE))

    def test_setting_list(self):
        r = run("-s", "list")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "support the following key settings\n" + "".join(k + "\n" for k in KEYS))

    def test_bad_options_end_with_one(self):
        for args in (["-x"], ["-i"], ["-u"], ["-w"], ["-c"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(USAGE, r.stderr)

    def test_dump_from_the_ini_beside_the_executable_started_elsewhere(self):
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "bin", "qnbd")
            os.mkdir(os.path.dirname(exe))
            shutil.copy2(QNBD, exe)
            with open(os.path.join(d, "bin", "qnbd.ini"), "w") as f:
                f.write("[qnbd]\nnbd_server_port=12345\n[debug]\nshell_server_port=7001\n"
                        "shell_server_addr=\"127.0.0.1;::1\"\npanic_dump_dir=dumps\n")
            elsewhere = os.path.join(d, "elsewhere")
            os.mkdir(elsewhere)
            r = run("-q", "-p", "-s", "HTTP_SERVER_PORT=7002", exe=exe, cwd=elsewhere)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines()[:7], [
                "nbd_server_port=12345",
                "nbd_server_address=''",
                "http_server_port=7002",
                "http_server_addr=''",
                "debug_server_port=7001",
                "debug_server_addr='127.0.0.1;::1'",
                "panic_dump_dir=dumps",
            ])
            self.assertIn("log_level=dbg", r.stdout)
            self.assertNotIn(BANNER, r.stderr)

    def test_dump_without_any_ini_keeps_the_builtin_defaults_with_both_consoles_off(self):
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "qnbd")
            shutil.copy2(QNBD, exe)
            r = run("-q", "-p", exe=exe, cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines()[:7], [
                "nbd_server_port=10809", "nbd_server_address=''", "http_server_port=0", "http_server_addr=''",
                "debug_server_port=0", "debug_server_addr=''", "panic_dump_dir=''"])
            self.assertIn("the debug shell and web console stay off", r.stderr)

    def test_copied_binary_without_ini_serves_nbd_and_opens_no_console(self):
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "qnbd")
            shutil.copy2(QNBD, exe)
            port = free_port()
            proc = subprocess.Popen([exe, "-q", "-s", f"nbd_server_port={port}"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env())
            try:
                self.assertTrue(wait_port(port, proc), "the NBD port is served")
                ports = listening_ports(proc.pid)
                self.assertIn(port, ports)
                self.assertEqual(ports & {6780, 6781}, set(), "a console listens without a settings file")
                self.assertEqual(ports, {port})
            finally:
                proc.send_signal(signal.SIGTERM)
                out, _ = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 0, out)
            self.assertIn(b"the debug shell and web console stay off", out)

    def test_settings_that_cannot_be_read_stop_the_start(self):
        with tempfile.TemporaryDirectory() as d:
            port = free_port()
            bad_port_ini = os.path.join(d, "bad_port.ini")
            with open(bad_port_ini, "w") as f:
                f.write(f"[qnbd]\nnbd_server_port=abc\n[debug]\nshell_server_port={free_port()}\n")
            good_ini = os.path.join(d, "good.ini")
            with open(good_ini, "w") as f:
                f.write(f"[qnbd]\nnbd_server_port={port}\n")
            missing = os.path.join(d, "missing.ini")

            def ini(name, text):
                path = os.path.join(d, name)
                with open(path, "w") as f:
                    f.write(f"[qnbd]\nnbd_server_port={port}\n{text}")
                return path

            top_ini = os.path.join(d, "top.ini")
            with open(top_ini, "w") as f:
                f.write(f"nbd_readonly=false\n[qnbd]\nnbd_server_port={port}\n")

            cases = [
                (["-c", missing], [missing, os.strerror(errno.ENOENT)]),
                (["-c", d], [d, os.strerror(errno.EISDIR)]),
                (["-c", bad_port_ini], ["nbd_server_port=abc", bad_port_ini]),
                (["-c", good_ini, "-s", "nbd_server_port=abc"], ["nbd_server_port=abc"]),
                (["-c", good_ini, "-s", "debug_server_port=70000"], ["debug_server_port=70000"]),
                (["-c", good_ini, "-s", "nbd_readonly_flag=off"], ["nbd_readonly_flag=off"]),
                # The ini's name given to -s, and a key nothing knows: never dropped in silence.
                (["-c", good_ini, "-s", "nbd_readonly=false"], ['"nbd_readonly"', "nbd_readonly_flag"]),
                (["-c", good_ini, "-s", "nbd_port=10810"], ['"nbd_port"', "nbd_server_port"]),
                (["-c", good_ini, "-o", os.path.join(missing, "x.log")],
                 [os.path.join(missing, "x.log"), os.strerror(errno.ENOENT)]),
                (["-c", good_ini, "-o", d], [d, os.strerror(errno.EISDIR)]),
                # Keys nothing reads in a section the service reads: the file, the line, the key meant.
                (["-c", ini("addr.ini", "nbd_server_address=127.0.0.1\n")],
                 ["addr.ini] line 3", '"nbd_server_address"', "listens on every local address"]),
                (["-c", ini("typo.ini", "\nnbd_readonyl=false\n")],
                 ["typo.ini] line 4", '"nbd_readonyl"', "nbd_readonly in [qnbd]"]),
                (["-c", ini("debug.ini", "[debug]\nshell_server_prot=6781\n")],
                 ["debug.ini] line 4", '"shell_server_prot" in [debug]', "shell_server_port in [debug]"]),
                (["-c", ini("log.ini", "[log]\nlevel=chatty\n")], ["log.ini] line 4", "level=chatty"]),
                (["-c", ini("syslog.ini", "[log]\nsyslog=bogus://x\n")], ["syslog.ini] line 4", "bogus://x"]),
                # Lines that do not read, keys set twice or before any header: the file, the line, the
                # line quoted (control bytes escaped), what was meant where that is plain.
                (["-c", ini("noeq.ini", "nbd_readonly false\n")],
                 ['noeq.ini] line 3: "nbd_readonly false" is no [section] header', "(meant: nbd_readonly=false)"]),
                (["-c", ini("open.ini", "[debug\nshell_server_port=0\n")],
                 ['open.ini] line 3: "[debug" is no [section] header', "(meant: [debug])"]),
                (["-c", ini("note.ini", "[debug] ; consoles\n")],
                 ['note.ini] line 3: "[debug] ; consoles"', "(meant: [debug] on a line of its own)"]),
                (["-c", ini("ctl.ini", "\x1b]0;pwned\x07 x\n")], ['ctl.ini] line 3: "\\x1b]0;pwned\\x07 x"']),
                (["-c", ini("twice.ini", "nbd_readonly=false\n[debug]\n[qnbd]\nnbd_readonly=true\n")],
                 ['twice.ini] line 6: key "nbd_readonly" in [qnbd] is set again (also at line 3']),
                (["-c", top_ini], ['top.ini] line 1: key "nbd_readonly" stands before any section header',
                                   "(meant: nbd_readonly in [qnbd])"]),
                # A NUL cuts the line short: what stood after it is not read in silence.
                (["-c", ini("nul.ini", "\0nbd_readonly false\n")], ['nul.ini] line 3: "\\x00nbd_readonly false"']),
                (["-c", ini("shut.ini", "[qnbd]]\n")], ['shut.ini] line 3: "[qnbd]]" is no [section] header',
                                                      "(meant: [qnbd] on a line of its own)"]),
                # Arguments that would do nothing.
                (["-c", good_ini, "/data/disk.img"], ['"/data/disk.img" is not an option']),
                (["-c", good_ini, "-l", "chatty"], ["-l chatty"]),
                (["-c", good_ini, "-n", "bogus://x"], ["-n bogus://x"]),
            ]
            for args, named in cases:
                with self.subTest(args=args):
                    # Nothing may be started: the run ends by itself, with 1.
                    r = run("-q", *args, timeout=60)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    for text in named:
                        self.assertIn(text, r.stderr)
                    self.assertNotIn("General failure", r.stderr)
                    # Errors come in colour; the file's own escape sequence and bell must not.
                    self.assertNotIn("\x1b]", r.stderr)
                    self.assertNotIn("\x07", r.stderr)
                    with self.assertRaises(OSError):
                        socket.create_connection(("127.0.0.1", port), timeout=2).close()

    def test_secret_in_a_settings_line_that_stops_the_start_reaches_no_sink(self):
        # Every spelling of a password the reader cannot take, at the debug level, on the console, in
        # the log file and at a syslog collector; the logger reads the same file for its [log] first.
        spellings = [
            b"[debug]\nhttp_server_pwd hunter2\n",
            b"[debug]\nHTTP_SERVER_PWD\thunter2\r\n",
            b"[debug]\nhttp_server_pwd\rhunter2\n",
            b"[debug]\nset http_server_pwd hunter2\n",
            b"[debug]\nhttp_server_pwd\\\nhunter2\n",
            b"[debug]\nhttp_server_pwd=\nhunter2\n",
            b"[qnbd password hunter2\n",
            b"[debug] http_server_pwd hunter2\n",
            b"[debug]\nhttp_server_pwd hunter2 ; old=x\nhttp_server_pwd hunter2 ; old=x\n",
            b"http_server_pwd hunter2 ; old=x\n",
            b"[log]\ndebug=1\nkey hunter2\n",
            b"[debug]\nhttp_server_pwd=hunter2\x00 rest\n",
        ]
        with tempfile.TemporaryDirectory() as d:
            port = free_port()
            for body in spellings:
                with self.subTest(body=body):
                    ini = os.path.join(d, "secret.ini")
                    log_file = os.path.join(d, "secret.log")
                    with open(ini, "wb") as f:
                        f.write(b"[qnbd]\nnbd_server_port=%d\n" % port + body)
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as collector:
                        collector.bind(("127.0.0.1", 0))
                        collector.settimeout(0.5)
                        r = run("-c", ini, "-l", "dbg", "-o", log_file,
                                "-n", f"udp://127.0.0.1:{collector.getsockname()[1]}", timeout=60)
                        sent = b""
                        try:
                            while True:
                                sent += collector.recv(65536)
                        except socket.timeout:
                            pass
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("secret.ini] line", r.stderr)
                    with open(log_file, "rb") as f:
                        written = f.read()
                    os.unlink(log_file)
                    self.assertIn(b"secret.ini] line", written)
                    self.assertIn(b"secret.ini] line", sent)
                    for sink, data in (("console", r.stderr.encode()), ("stdout", r.stdout.encode()),
                                       ("log file", written), ("syslog", sent)):
                        self.assertNotIn(b"hunter2", data, sink)

    def test_second_instance_on_the_same_port_exits_one(self):
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "qnbd")
            shutil.copy2(QNBD, exe)
            port = write_ini(d)
            first = subprocess.Popen([exe, "-q"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env())
            try:
                self.assertTrue(wait_port(port, first), "the first instance listens")
                r = run("-q", exe=exe)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"NBD port {port} is in use", r.stderr)
                self.assertIsNone(first.poll(), "the first instance keeps running")
            finally:
                first.send_signal(signal.SIGTERM)
                out, err = first.communicate(timeout=20)
            self.assertEqual(first.returncode, 0, err)

    def test_port_held_by_another_program_exits_one_naming_the_port(self):
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "qnbd")
            shutil.copy2(QNBD, exe)
            port = write_ini(d)
            with socket.socket() as other:
                other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                other.bind(("127.0.0.1", port))
                other.listen()
                r = run("-q", exe=exe, timeout=60)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(f"NBD port {port} is in use", r.stderr)
            self.assertNotIn("one instance", r.stderr)

    def test_an_address_of_the_nbd_port_that_cannot_be_bound_stops_the_start(self):
        # A client socket holds the port number on 127.0.0.1: nothing listens
        # there, so no instance answers, but 0.0.0.0 cannot be bound. Serving
        # on [::] alone would refuse every IPv4 client in silence.
        with tempfile.TemporaryDirectory() as d, socket.socket() as peer, socket.socket() as holder:
            peer.bind(("127.0.0.1", 0))
            peer.listen()
            holder.bind(("127.0.0.1", 0))
            holder.connect(peer.getsockname())
            port = holder.getsockname()[1]
            conf = os.path.join(d, "q.ini")
            with open(conf, "w") as f:
                f.write(f"[qnbd]\nnbd_server_port={port}\n")
            r = run("-q", "-c", conf, timeout=60)
            self.assertEqual(r.returncode, 255, r.stderr)
            self.assertIn(f"0.0.0.0:{port}", r.stderr)
            self.assertIn(os.strerror(errno.EADDRINUSE), r.stderr)

    def test_the_build_keeps_an_edited_ini(self):
        # The step the build runs after linking: it places the shipped file,
        # replaces it while it is unedited, and keeps a user's edits.
        script = os.path.join(SOURCE_DIR, "cmake", "place_settings.cmake")
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "src.ini"), os.path.join(d, "qnbd.ini")

            def build(shipped):
                with open(src, "w") as f:
                    f.write(shipped)
                r = subprocess.run(["cmake", f"-DSRC={src}", f"-DDST={dst}", "-P", script], capture_output=True,
                                   text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                return read(dst)

            self.assertEqual(build("[qnbd]\nnbd_readonly=true\n"), "[qnbd]\nnbd_readonly=true\n")
            self.assertEqual(build("[qnbd]\nnbd_readonly=true\n; v2\n"), "[qnbd]\nnbd_readonly=true\n; v2\n",
                             "an unedited copy follows the shipped file")
            with open(dst, "w") as f:
                f.write("[qnbd]\nnbd_readonly=false\n")
            self.assertEqual(build("[qnbd]\nnbd_readonly=true\n; v3\n"), "[qnbd]\nnbd_readonly=false\n",
                             "an edited copy is kept")
            self.assertEqual(read(dst + ".shipped"), "[qnbd]\nnbd_readonly=true\n; v3\n")
            # A link to settings kept elsewhere stays a link, even while they
            # are the shipped file's bytes (the user edits them later).
            own = os.path.join(d, "own.ini")
            shutil.copyfile(dst + ".shipped", own)
            os.remove(dst)
            os.symlink(own, dst)
            build("[qnbd]\nnbd_readonly=true\n; v4\n")
            self.assertTrue(os.path.islink(dst), "the link is kept")
            self.assertEqual(read(own), "[qnbd]\nnbd_readonly=true\n; v3\n")

    def test_relative_settings_path_not_found_names_the_full_path(self):
        r = run("-q", "-c", "no-such-dir/my.ini", timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(os.path.join(os.path.dirname(QNBD), "no-such-dir", "my.ini"), r.stderr)

    def test_shipped_ini_sits_beside_the_built_executable(self):
        ini = os.path.join(os.path.dirname(QNBD), "qnbd.ini")
        self.assertTrue(os.path.isfile(ini))
        r = run("-q", "-p", cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[:3], ["nbd_server_port=10809", "nbd_server_address=''",
                                                     "http_server_port=0"])


class Daemon(unittest.TestCase):
    """The daemon's parent is 1 or the nearest subreaper: this test process
    makes itself one, so it can reap the daemon and read its exit status."""

    @classmethod
    def setUpClass(cls):
        if not os.access(QNBD, os.X_OK):
            raise unittest.SkipTest(f"{QNBD} not built")
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise unittest.SkipTest("no child subreaper")

    def reap_others(self, keep):
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0 or pid == keep:
                return

    def find_daemon(self, exe):
        deadline = time.time() + 60
        while time.time() < deadline:
            for p in glob.glob("/proc/[0-9]*"):
                pid = int(os.path.basename(p))
                try:
                    stat = read(f"{p}/stat")
                    if os.readlink(f"{p}/exe") != exe:
                        continue
                except OSError:
                    continue
                state, ppid = stat.rsplit(")", 1)[1].split()[:2]
                if int(ppid) == os.getpid() and state != "Z":
                    return pid
            time.sleep(0.05)
        self.fail("no daemon found")

    @staticmethod
    def std_files(pid):
        out = []
        for fd in (0, 1, 2):
            try:
                out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                out.append(None)
        return out

    def test_daemon_detaches_names_its_threads_and_stops_on_term(self):
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "qnbd")
            shutil.copy2(QNBD, exe)
            write_ini(d)
            r = run("-q", "-d", exe=exe, cwd="/")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
            pid = self.find_daemon(exe)
            try:
                ppid = int(read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()[1])
                self.assertIn(ppid, (1, os.getpid()))
                self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), d, "the executable's directory")
                # The standard files become /dev/null just after the fork.
                deadline = time.time() + 60
                while time.time() < deadline and self.std_files(pid) != ["/dev/null"] * 3:
                    time.sleep(0.02)
                self.assertEqual(self.std_files(pid), ["/dev/null"] * 3)
                deadline = time.time() + 60
                names = []
                while time.time() < deadline:
                    names = sorted(read(t).strip() for t in glob.glob(f"/proc/{pid}/task/*/comm"))
                    # A new thread shows the program's name until it has named itself.
                    if any(n.startswith("app_stop_") for n in names):
                        break
                    time.sleep(0.05)
                self.assertIn("qnbd", names, "the main thread keeps the program's name")
                others = [n for n in names if n != "qnbd"]
                self.assertTrue(any(n.startswith("app_stop_") for n in others), names)
                for n in others:
                    self.assertRegex(n, r"^[a-z_]+_[0-9a-f]{4}$", "registered name and its suffix")
            finally:
                os.kill(pid, signal.SIGTERM)
            _, status = os.waitpid(pid, 0)
            self.reap_others(pid)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            self.assertFalse(os.path.exists(f"/proc/{pid}"))

    def test_daemon_serves_right_after_its_parents_return(self):
        """A script that starts the daemon and connects right after it must be
        greeted after retrying for a moment at most (a bound a loaded machine
        meets)."""
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "qnbd")
            shutil.copy2(QNBD, exe)
            port = write_ini(d, "[debug]\nshell_server_port=0\nhttp_server_port=0\n")
            r = run("-q", "-d", exe=exe, cwd="/")
            returned = time.monotonic()
            greeted, tries = None, 0
            while greeted is None and time.monotonic() - returned < 10:
                tries += 1
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                        s.settimeout(10)
                        if s.recv(18).startswith(b"NBDMAGIC"):
                            greeted = time.monotonic() - returned
                except OSError:
                    time.sleep(0.005)
            pid = self.find_daemon(exe)
            os.kill(pid, signal.SIGTERM)
            _, status = os.waitpid(pid, 0)
            self.reap_others(pid)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNotNone(greeted, f"no NBD greeting within 10 s ({tries} tries)")
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_daemon_writes_its_log_file_and_ends_after_a_debug_shell_exit(self):
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "qnbd")
            shutil.copy2(QNBD, exe)
            shell_port = free_port()
            write_ini(d, f"[debug]\nshell_server_port={shell_port}\n")
            r = run("-q", "-d", "-o", "qnbd.log", "-l", "verb", exe=exe, cwd="/")
            self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
            pid = self.find_daemon(exe)
            try:
                self.assertTrue(wait_port(shell_port), "the debug shell listens")
                with socket.create_connection(("127.0.0.1", shell_port), timeout=10) as s:
                    s.sendall(b"exit\0")
                    reply = b""
                    while b"\0" not in reply:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        reply += chunk
            except BaseException:
                os.kill(pid, signal.SIGKILL)
                raise
            _, status = os.waitpid(pid, 0)
            self.reap_others(pid)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            # A relative log file lies beside the executable; the daemon writes
            # to the file it reopened after the fork.
            lines = read(os.path.join(d, "qnbd.log")).splitlines()
            self.assertTrue(any(BANNER.strip() in l for l in lines), lines[:5])
            self.assertTrue(any("run_as_daemon loop..." in l for l in lines))
            # The main thread ends the libraries only once the session that
            # ran the stop has ended.
            session = [i for i, l in enumerate(lines) if "[netsh_srv_" in l]
            lib_exit = [i for i, l in enumerate(lines) if "app_lib_exit" in l and "<==" in l]
            self.assertTrue(session and lib_exit, lines[-10:])
            self.assertGreater(lib_exit[-1], session[-1], "\n".join(lines[-15:]))

    def test_foreground_stops_on_each_exit_signal_with_zero(self):
        with tempfile.TemporaryDirectory() as d:
            exe = os.path.join(d, "qnbd")
            shutil.copy2(QNBD, exe)
            write_ini(d)
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
                with self.subTest(sig=sig.name):
                    p = subprocess.Popen([exe, "-q"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, env=env())
                    # The stop thread exists once the start-up is over.
                    deadline = time.time() + 60
                    while time.time() < deadline:
                        if any(read(t).startswith("app_stop_")
                               for t in glob.glob(f"/proc/{p.pid}/task/*/comm")):
                            break
                        time.sleep(0.05)
                    p.send_signal(sig)
                    out, err = p.communicate(timeout=20)
                    self.assertEqual(p.returncode, 0, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
