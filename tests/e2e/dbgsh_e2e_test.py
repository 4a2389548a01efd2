#!/usr/bin/env python3
"""The debug shell of the built qnbd, end to end: a raw protocol peer (socat)
gets "\\r\\n" lines and exactly one NUL; what a browser sends for a web
page's no-cors POST or text/plain form closes the session and runs nothing;
16 idle sessions (sending empty lines only) give their places to new ones
after 30 s; "-e" prints each command's reply and
exits 0, and exits non-zero when no instance answers; a line of 8191 bytes
closes the connection; "exit" from a connection ends the process with status
0; the terminal shell on a pseudo-terminal completes "sh" to "show ", walks
the history, ends on "q" (status 0) and on Ctrl-C (status 1); "-e sh" gives
an interactive prompt.

Each instance runs on ports of its own with a temporary ini.
Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from qnbd_e2e import QNBD, Server, free_port, wait_port, write_ini
from qnbd_e2e import env as shared_env
ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")


def env():
    return shared_env(TERM="xterm")


def run_e(ini, cmd, timeout=60):
    return subprocess.run([QNBD, "-q", "-c", ini, "-e", cmd], capture_output=True, env=env(),
                          stdin=subprocess.DEVNULL, timeout=timeout)


class Pty:
    """A process whose standard files are a new pseudo-terminal."""

    def __init__(self, args):
        self.master, slave = pty.openpty()
        os.set_blocking(self.master, False)
        self.proc = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, env=env(),
                                     start_new_session=True)
        os.close(slave)
        self.screen = b""
        self.pos = 0

    def type(self, data):
        os.write(self.master, data)

    def expect(self, text, timeout=20):
        """Waits for text (ANSI sequences removed) after the previous match."""
        want = text.encode() if isinstance(text, str) else text
        end = time.time() + timeout
        while True:
            plain = ANSI.sub(b"", self.screen)
            at = plain.find(want, self.pos)
            if at >= 0:
                self.pos = at + len(want)
                return True
            left = end - time.time()
            if left <= 0:
                return False
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    return False
                if not chunk:
                    return False
                self.screen += chunk

    def wait(self, timeout=30):
        end = time.time() + timeout
        while self.proc.poll() is None and time.time() < end:
            r, _, _ = select.select([self.master], [], [], 0.2)
            if r:
                try:
                    self.screen += os.read(self.master, 65536)
                except OSError:
                    pass
        if self.proc.poll() is None:
            self.proc.kill()
        return self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)

    def text(self):
        return ANSI.sub(b"", self.screen).decode(errors="replace")[-3000:]


@unittest.skipUnless(os.path.exists(QNBD), "qnbd is not built")
class DebugShellServer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        # The shell on a port of its own; the terminal session waits on stdin.
        self.svc = Server(self.tmp.name, "dbgsh", shell_port=free_port(), env_extra={"TERM": "xterm"})
        self.assertTrue(wait_port(self.svc.shell_port, self.svc.proc), self.svc.log_text(3000))

    def tearDown(self):
        self.svc.stop()
        self.tmp.cleanup()

    @unittest.skipUnless(shutil.which("socat"), "socat missing")
    def test_socat_gets_crlf_lines_and_one_nul(self):
        r = subprocess.run(["socat", "-t", "5", "-", f"TCP:127.0.0.1:{self.svc.shell_port}"],
                           input=b"show info\0", capture_output=True, timeout=30)
        out = r.stdout
        self.assertTrue(out.startswith(b"ver=1.2.6.0\r\nver_date=2026-7-14\r\n"), out)
        self.assertEqual(out.count(b"\0"), 1, out)
        self.assertTrue(out.endswith(b"\r\n\0"), out)
        self.assertNotIn(b"\n", out.replace(b"\r\n", b""), out)

    def session_ends(self, s, timeout=20):
        """The bytes the shell sends until it closes the connection; None
        when it is still open after timeout."""
        s.settimeout(timeout)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got
                got += chunk
        except ConnectionResetError:  # closed with the request's rest unread
            return got
        except socket.timeout:
            return None

    @staticmethod
    def reply(s, line):
        """The reply to one line, up to its end (a NUL)."""
        s.sendall(line)
        s.settimeout(20)
        got = b""
        while not got.endswith(b"\0"):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got

    def test_browser_requests_close_the_session_and_run_nothing(self):
        marker = os.path.join(self.tmp.name, "marker")
        body = f'system2 "touch {marker}"'
        head = ("POST / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://evil.example\r\n"
                "User-Agent: Mozilla/5.0\r\nAccept: */*\r\n").format(port=self.svc.shell_port)
        cases = {
            # fetch(url, {mode: "no-cors", method: "POST", body: ...})
            "no-cors fetch": (head + f"Content-Type: text/plain;charset=UTF-8\r\nContent-Length: {len(body) + 1}"
                              f"\r\n\r\n{body}\n").encode(),
            # <form enctype="text/plain">: the field "name=value" as the body
            "text/plain form": (head + "Content-Type: text/plain\r\nCache-Control: max-age=0\r\n\r\n"
                                f"{body}\r\n=\r\n").encode(),
            # A session that began as a shell session: its header line ends it.
            "header line": b"echo first\0Content-Type: text/plain\r\n\r\n" + body.encode() + b"\0",
            # Methods beyond a form's, in any case, and the HTTP/2 preface.
            "PROPFIND": f"PROPFIND / HTTP/1.1\r\nHost: x\r\n\r\n{body}\n".encode(),
            "lowercase post": f"post / HTTP/1.1\n{body}\n".encode(),
            "HTTP/2 preface": f"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n{body}\n".encode(),
            # https:// to this port: a TLS hello whose session ticket (handed
            # out by a hostile server under the same name earlier) holds lines.
            "TLS hello": (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(0x40, 0x60))
                          + b"\x00\x29\x01\x0a\n" + body.encode() + b"\n\x00\x17\x00\x00"),
        }
        for name, request in cases.items():
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.svc.shell_port), timeout=20) as s:
                    s.sendall(request)
                    got = self.session_ends(s)
                self.assertIsNotNone(got, "the connection stays open")
                self.assertEqual(got, b"first\r\n\0" if name == "header line" else b"")
                time.sleep(0.5)
                self.assertFalse(os.path.exists(marker), "the body ran")
        log = self.svc.log_text()
        self.assertEqual(log.count("an HTTP request reached the shell, connection closed"), 6, log[-3000:])
        self.assertEqual(log.count("another protocol's bytes reached the shell, connection closed"), 1, log[-3000:])
        self.assertIn("[POST / HTTP/1.1]", log)
        # The shell itself is unharmed.
        with socket.create_connection(("127.0.0.1", self.svc.shell_port), timeout=20) as s:
            self.assertEqual(self.reply(s, b"echo ok\0"), b"ok\r\n\0")

    def test_idle_sessions_give_their_places_to_new_ones(self):
        # After one command each session sends only empty lines (each one
        # repeats that command): no sign of anyone there, so it is idle.
        idle = []
        try:
            for _ in range(16):
                s = socket.create_connection(("127.0.0.1", self.svc.shell_port), timeout=20)
                idle.append(s)
                self.assertEqual(self.reply(s, b"echo here\0"), b"here\r\n\0")
            began = time.monotonic()
            with socket.create_connection(("127.0.0.1", self.svc.shell_port), timeout=20) as s:
                self.assertEqual(self.session_ends(s), b"", "every place is held by a session idle for less")
            empty = (b"\0", b"\n", b"  \0")
            while time.monotonic() - began < 31:
                for i, s in enumerate(idle):
                    s.sendall(empty[i % len(empty)])
                time.sleep(3.0)
            with socket.create_connection(("127.0.0.1", self.svc.shell_port), timeout=20) as s:
                reply = self.reply(s, b"help\0")
            self.assertIn(b"Show the status of the program", reply)
            # The longest-idle session (the first) was told why it ended.
            said = self.session_ends(idle[0], timeout=5)
            self.assertIsNotNone(said, "the first idle session is still open")
            self.assertIn(b"session closed: idle", said)
        finally:
            for s in idle:
                s.close()

    def test_e_prints_both_replies_and_exits_zero(self):
        r = run_e(self.svc.ini, "show info;show dvar")
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(out.startswith("ver=1.2.6.0\nver_date=2026-7-14\n"), out)
        self.assertIn("\nos_start_time=", out)
        self.assertIn("\nlog.level=", out)  # the second reply follows the first
        self.assertNotIn("\r", out)
        # Lines that run no command are answered too, so nothing gets out of step.
        r = run_e(self.svc.ini, "# note;X=1;echo \"a;b\";echo c")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.decode(), "a;b\nc\n")
        r = run_e(self.svc.ini, "echo 'unclosed;echo late")  # refused whole, with one reply end
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.decode(), "")

    def test_line_of_8191_bytes_closes_the_connection(self):
        with socket.create_connection(("127.0.0.1", self.svc.shell_port), timeout=20) as s:
            s.sendall(b"echo " + b"a" * 8185 + b"\0")  # 8190 bytes: answered
            got = b""
            while not got.endswith(b"\0"):
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed on a line of 8190 bytes")
                got += chunk
            s.sendall(b"echo " + b"a" * 8186 + b"\0")
            self.assertEqual(s.recv(65536), b"")

    def test_exit_from_a_connection_ends_the_process_with_zero(self):
        idle = socket.create_connection(("127.0.0.1", self.svc.shell_port), timeout=20)
        with socket.create_connection(("127.0.0.1", self.svc.shell_port), timeout=20) as s:
            s.sendall(b"exit\0")
            self.assertEqual(s.recv(16), b"\0")
            self.assertEqual(s.recv(16), b"")
        self.assertEqual(idle.recv(16), b"")
        idle.close()
        self.assertEqual(self.svc.proc.wait(timeout=30), 0, self.svc.log_text(3000))

    def test_e_sh_is_an_interactive_prompt(self):
        t = Pty([QNBD, "-q", "-c", self.svc.ini, "-e", "sh"])
        try:
            self.assertTrue(t.expect("qnbd>"), t.text())
            t.type(b"show info\r")
            self.assertTrue(t.expect("ver=1.2.6.0"), t.text())
            self.assertTrue(t.expect("qnbd>"), t.text())
            t.type(b"q\r")
            self.assertEqual(t.wait(), 0, t.text())
        finally:
            t.close()


@unittest.skipUnless(os.path.exists(QNBD), "qnbd is not built")
class DebugShellClientAlone(unittest.TestCase):
    def test_e_without_a_running_instance_fails(self):
        with tempfile.TemporaryDirectory() as d:
            r = run_e(write_ini(os.path.join(d, "dbgsh.ini"), free_port(), shell_port=free_port()), "show info")
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.stdout.decode().strip(), "")


@unittest.skipUnless(os.path.exists(QNBD), "qnbd is not built")
class TerminalShell(unittest.TestCase):
    def start(self, d):
        ini = write_ini(os.path.join(d, "dbgsh.ini"), free_port())
        t = Pty([QNBD, "-q", "-c", ini])
        self.addCleanup(t.close)
        self.assertTrue(t.expect("Type `help` to learn how to use prompt"), t.text())
        self.assertTrue(t.expect("qnbd>"), t.text())
        return t

    def test_completion_history_and_q(self):
        with tempfile.TemporaryDirectory() as d:
            t = self.start(d)
            t.type(b"sh\t")
            self.assertTrue(t.expect("qnbd>show "), t.text())
            t.type(b"\r")
            self.assertTrue(t.expect("Show the status of the program"), t.text())
            t.type(b"show info\r")
            self.assertTrue(t.expect("ver=1.2.6.0"), t.text())
            t.type(b"\x1b[A")  # the last line comes back
            self.assertTrue(t.expect("qnbd>show info"), t.text())
            t.type(b"\r")
            self.assertTrue(t.expect("ver=1.2.6.0"), t.text())
            t.type(b"\x04")  # Ctrl-D on an empty line: the prompt again
            self.assertTrue(t.expect("qnbd>"), t.text())
            t.type(b"q\r")  # "q" is taken as "e", the alias of exit
            self.assertEqual(t.wait(), 0, t.text())

    def test_ctrl_c_ends_with_one(self):
        with tempfile.TemporaryDirectory() as d:
            t = self.start(d)
            t.type(b"sho\x03")
            self.assertEqual(t.wait(), 1, t.text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
