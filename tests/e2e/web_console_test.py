#!/usr/bin/env python3
"""The debug web console of the built qnbd, end to end with curl: exact
headers, the login rule (401 for missing, wrong and half-matched
credentials), the open icon and the
closed paths behind it, commands decoded once and answered whole as valid
JSON, the page token and a foreign Host or Origin (403, nothing run),
settings changed through "/update" as an NBD client sees them, the log feed
(new records, then "[]", valid JSON under thousands of records), no request
text as markup nor raw in the log, the page token and the login's password
in no log sink at the verbose and debug levels, 414, 32 concurrent clients,
loopback-only listening, the "-s" port and the ends through "exit" and
SIGTERM with status 0.

Each instance runs on ports of its own with a temporary ini.
Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from qnbd_e2e import QNBD, Server, free_port, have, run, wait_port


def curl(port, target, *args, user=None, timeout=30):
    """(status, headers text, body bytes) of one GET through curl."""
    cmd = ["curl", "-sS", "--path-as-is", "--noproxy", "*", "-D", "-", "-o", "-", "--max-time", "20"]
    if user is not None:
        cmd += ["-u", user]
    cmd += [*args, f"http://127.0.0.1:{port}{target}"]
    r = subprocess.run(cmd, capture_output=True, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError(f"curl {target[:80]} failed: {r.stderr.decode(errors='replace')}")
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    text = head.decode()
    status = int(text.split(" ", 2)[1])
    return status, text + "\r\n\r\n", body


def start(tmp, name, http_extra="", args=(), env_extra=None, http_port=None):
    port = free_port() if http_port is None else http_port
    # The extra keys follow the [debug] section's own lines.
    s = Server(tmp, name, ini_extra=http_extra, args=args, env_extra=env_extra, http_port=port)
    if not s.wait_ready():
        print(s.log_text(4000), file=sys.stderr)
        raise RuntimeError("qnbd did not start")
    return s


class WebConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not have("curl", "nbdinfo", "ss"):
            raise unittest.SkipTest("curl, nbdinfo or ss missing")
        cls.tmpdir = tempfile.TemporaryDirectory(prefix="qnbd_web_")
        cls.tmp = cls.tmpdir.name
        cls.big = ('"\\' * 20480)  # 40 KiB of quotes and backslashes
        cls.srv = start(cls.tmp, "open", env_extra={"QNBD_WEB_BIG": cls.big})
        cls.port = cls.srv.http_port
        status, _, body = curl(cls.port, "/")
        m = re.search(rb'id="token" value="([0-9a-f]{32})"', body)
        if status != 200 or m is None:
            raise RuntimeError("no page token")
        cls.token = m.group(1).decode()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.tmpdir.cleanup()

    def tearDown(self):
        if any(e for _, e in getattr(self._outcome, "errors", []) if e):
            print(self.srv.log_text(4000), file=sys.stderr)

    def cmd(self, encoded, token=None):
        status, head, body = curl(self.port, f"/cmd?token={token or self.token}&command={encoded}")
        return status, head, body

    def test_page_headers_are_exact(self):
        status, head, body = curl(self.port, "/")
        self.assertEqual(status, 200)
        masked = re.sub(r"Date: [^\r]*", "Date: X", head)
        self.assertEqual(masked, "HTTP/1.1 200 Output Follows\r\nServer: TAVIK Http Server\r\n"
                                 "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
                                 "Date: X\r\n"
                                 "Connection: close\r\nContent-Type: text/html\r\n"
                                 "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n\r\n")
        self.assertIn(b"<title>QNBD Web Debug Tool</title>", body)
        self.assertIn(b"qnbd&gt;", body)
        for tab in (b"Console", b"Log View", b"Settings"):
            self.assertIn(tab, body)
        # Nothing is fetched from elsewhere.
        self.assertIsNone(re.search(rb"(src|href)=\"(https?:)?//", body))

    def test_commands_are_decoded_once_and_answered_whole(self):
        status, head, body = self.cmd("echo%20a%2Bb%2525")
        self.assertEqual(status, 200)
        self.assertIn("Content-Type: application/json\r\n", head)
        self.assertIn("X-Content-Type-Options: nosniff\r\n", head)
        self.assertEqual(json.loads(body), [{"resp": "a+b%25\n"}])

        two = json.loads(self.cmd("show%20info%3Bshow%20dvar")[2])
        self.assertEqual(len(two), 2)
        self.assertIn("ver=1.2.6.0", two[0]["resp"])
        self.assertIn("nbd_readonly_flag=", two[1]["resp"])

        self.assertEqual(json.loads(self.cmd("%23%20a%20comment")[2]), [])

        env = json.loads(self.cmd("env")[2])
        self.assertEqual(len(env), 1)
        self.assertIn("QNBD_WEB_BIG=" + self.big + "\n", env[0]["resp"])

        long_cmd = "echo%20" + "x" * 4100
        self.assertEqual(self.cmd(long_cmd)[0], 414)

    def test_bad_token_is_refused_and_runs_nothing(self):
        marker = os.path.join(self.tmp, "ran")
        for token in ("0" * 32, "", self.token[:-1]):
            status, head, body = self.cmd(f"system2%20%22touch%20{marker}%22", token=token or "x")
            self.assertEqual(status, 403, body)
            self.assertIn("Content-Type: application/json", head)
            status, _, _ = curl(self.port, f"/update?token={token}&name=nbd_readonly_flag&value=0")
            self.assertEqual(status, 403)
            self.assertEqual(curl(self.port, f"/log?token={token}")[0], 403)
        self.assertFalse(os.path.exists(marker))
        conf = {e["name"]: e["value"] for e in json.loads(curl(self.port, "/config")[2])}
        self.assertEqual(conf["nbd_readonly_flag"], "1")

    def test_foreign_host_or_origin_is_refused_and_runs_nothing(self):
        # A page under another name (DNS pointed at this host) or on another
        # site must neither read the page's token nor run anything.
        marker = os.path.join(self.tmp, "foreign")
        touch = f"/cmd?token={self.token}&command=system2%20%22touch%20{marker}%22"
        own = f"http://127.0.0.1:{self.port}"
        refused = [
            ("/", ["-H", "Host: evil.example"]),
            ("/", ["-H", f"Host: evil.example:{self.port}"]),
            ("/", ["-H", "Host: 127.0.0.1.evil.example"]),
            ("/", ["-H", "Host: localhost.evil.example"]),
            ("/config", ["-H", "Host: evil.example"]),
            (touch, ["-H", "Host: evil.example"]),
            (touch, ["-H", "Host: " + "a" * 300]),
            (touch, ["-H", "Origin: http://evil.example"]),
            (touch, ["-H", "Origin: null"]),
            (touch, ["-H", f"Origin: http://localhost:{self.port}"]),
            (touch, ["-H", f"Origin: https://127.0.0.1:{self.port}"]),
            (f"/update?token={self.token}&name=nbd_readonly_flag&value=0", ["-H", "Origin: http://evil.example"]),
            (f"/log?token={self.token}", ["-H", "Origin: http://evil.example"]),
        ]
        for target, args in refused:
            status, _, body = curl(self.port, target, *args)
            self.assertEqual(status, 403, (target[:40], args))
            self.assertNotIn(self.token.encode(), body)
        # A second Host (curl sends one only) is not taken for the first.
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            s.sendall(f"GET {touch} HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n".encode())
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 403 "))
        self.assertFalse(os.path.exists(marker))
        conf = {e["name"]: e["value"] for e in json.loads(curl(self.port, "/config")[2])}
        self.assertEqual(conf["nbd_readonly_flag"], "1")
        # The console's own names and its own page are served.
        for args in (["-H", f"Host: localhost:{self.port}"], ["-H", f"Host: [::1]:{self.port}"],
                     ["-H", f"Host: 127.0.0.2:{self.port}"], ["-H", f"Origin: {own}"]):
            status, _, body = curl(self.port, f"/cmd?token={self.token}&command=echo%20ok", *args)
            self.assertEqual((status, json.loads(body)), (200, [{"resp": "ok\n"}]), args)

    def test_request_text_reaches_the_log_escaped(self):
        for request in (b"GET \x1b[31mred\x07 HTTP/1.0\r\n\r\n",
                        b"GET / HTTP/1.0\r\nHost: \x1b[31mred\x07\r\n\r\n"):
            with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
                s.sendall(request)
                s.shutdown(socket.SHUT_WR)
                while s.recv(4096):
                    pass
        for _ in range(100):
            log = self.srv.log_text()
            if log.count("\\x1b[31mred\\x07") >= 2:
                break
            time.sleep(0.1)
        self.assertGreaterEqual(log.count("\\x1b[31mred\\x07"), 2, log[-3000:])
        self.assertNotIn("\x1b[31mred", log)
        self.assertNotIn("\x07", log)

    def test_update_changes_what_nbd_clients_get(self):
        img = os.path.join(self.tmp, "disk.img")
        with open(img, "wb") as f:
            f.truncate(1 << 20)

        def read_only():
            r = run(["nbdinfo", "--json", self.srv.uri(img)], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)["exports"][0]["is_read_only"]

        self.assertTrue(read_only())
        try:
            _, head, body = curl(self.port, f"/update?token={self.token}&name=nbd_readonly_flag&value=0")
            self.assertEqual(json.loads(body), {"success": True, "msg": "ok"})
            self.assertFalse(read_only())
            conf = {e["name"]: e for e in json.loads(curl(self.port, "/config")[2])}
            self.assertEqual(conf["nbd_readonly_flag"]["value"], "0")
            self.assertEqual(conf["nbd_readonly_flag"]["range"], "0/1")

            _, head, body = curl(self.port, f"/update?token={self.token}&name=nosuch&value=1")
            self.assertEqual(json.loads(body), {"success": False,
                                                "msg": "The set variable 'nosuch' does not exist"})
            _, _, body = curl(self.port, f"/update?token={self.token}&name=nbd_readonly_flag&value={'1' * 64}")
            self.assertFalse(json.loads(body)["success"])
        finally:
            curl(self.port, f"/update?token={self.token}&name=nbd_readonly_flag&value=1")

    def drain_log(self):
        for _ in range(400):
            if json.loads(curl(self.port, f"/log?token={self.token}")[2]) == []:
                return
        self.fail("the log feed did not drain")

    def test_log_feed(self):
        self.drain_log()
        self.cmd("call%20tlog")
        first = json.loads(curl(self.port, f"/log?token={self.token}")[2])
        texts = [e["log"] for e in first]
        self.assertTrue(any("log_error" in t for t in texts), texts[-10:])
        for e in first:
            self.assertIn(e["level"], ("debug", "info", "warning", "error"))
        self.assertEqual([e["level"] for e in first if "log_error" in e["log"]], ["error"])
        self.assertEqual([e["level"] for e in first if "log_info" in e["log"]], ["info"])
        # Nothing logged since: an empty list (the poll itself logs nothing).
        self.assertEqual(json.loads(curl(self.port, f"/log?token={self.token}")[2]), [])

        # Thousands of records (quotes and backslashes in some): every answer
        # stays valid JSON within its limit, until the feed is drained.
        line = "%3B".join(["call%20tlog"] * 360)
        for _ in range(3):
            self.cmd(line)
        self.cmd("echo%20%22q%5C%22%22%3Bcall%20nosuch%5C%5C%22")
        total = 0
        for _ in range(400):
            status, _, body = curl(self.port, f"/log?token={self.token}")
            self.assertEqual(status, 200)
            self.assertLessEqual(len(body), 16384)
            got = json.loads(body)
            if not got:
                break
            total += len(got)
        self.assertEqual(json.loads(curl(self.port, f"/log?token={self.token}")[2]), [])
        # The channel's ring keeps the newest records it has room for.
        self.assertGreater(total, 300)

    def test_request_text_never_becomes_markup(self):
        status, _, body = curl(self.port, "/?title=%3Cscript%3Ealert(1)%3C/script%3E&token_value=%3Cb%3E")
        self.assertEqual(status, 200)
        self.assertNotIn(b"alert(1)", body)
        self.assertNotIn(b"<b>", body)
        self.assertIn(b"<title>QNBD Web Debug Tool</title>", body)
        status, head, body = curl(self.port, f"/update?token={self.token}&name=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E"
                                             "&value=1")
        self.assertIn("Content-Type: application/json\r\n", head)
        self.assertIn("X-Content-Type-Options: nosniff\r\n", head)
        self.assertEqual(json.loads(body)["msg"], "The set variable '<img src=x onerror=alert(1)>' does not exist")

    def test_limits_and_unknown_paths(self):
        self.assertEqual(curl(self.port, "/" + "a" * 20480)[0], 414)
        self.assertEqual(curl(self.port, "/", "-H", "X-Big: " + "b" * 70000)[0], 431)
        self.assertEqual(curl(self.port, "/%2e%2e/cmd")[0], 404)
        status, head, body = curl(self.port, "/", "-X", "DELETE")
        self.assertEqual(status, 501)
        self.assertTrue(head.startswith("HTTP/1.1 501 Not Implemented\r\n"))
        self.assertEqual(body, b"\n<B>ERROR : Method Not Implemented</B>\n\nDELETE")
        # An unread body does not cost the reply.
        body_file = os.path.join(self.tmp, "body")
        with open(body_file, "wb") as f:
            f.write(b"z" * 200000)
        status, _, body = curl(self.port, "/config", "-X", "POST", "--data-binary", "@" + body_file)
        self.assertEqual(status, 200)
        self.assertIn(b"nbd_readonly_flag", body)

    def test_icon_is_a_valid_ico(self):
        status, head, body = curl(self.port, "/favicon.ico")
        self.assertEqual(status, 200)
        self.assertIn("Content-Type: image/x-icon", head)
        reserved, kind, count = int.from_bytes(body[0:2], "little"), int.from_bytes(body[2:4], "little"), \
            int.from_bytes(body[4:6], "little")
        self.assertEqual((reserved, kind, count), (0, 1, 1))
        size = int.from_bytes(body[14:18], "little")
        offset = int.from_bytes(body[18:22], "little")
        self.assertEqual(offset + size, len(body))
        self.assertEqual(int.from_bytes(body[offset:offset + 4], "little"), 40)

    def test_concurrent_clients(self):
        results = {}

        def one(i):
            try:
                results[i] = json.loads(self.cmd(f"echo%20client{i}")[2])
            except Exception as e:  # noqa: BLE001 - reported below
                results[i] = e

        threads = [threading.Thread(target=one, args=(i,)) for i in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for i in range(32):
            self.assertEqual(results.get(i), [{"resp": f"client{i}\n"}])

    def test_listens_on_loopback_only(self):
        r = run(["ss", "-ltnH", f"sport = :{self.port}"])
        local = sorted(line.split()[3].rsplit(":", 1)[0] for line in r.stdout.splitlines() if line.strip())
        self.assertEqual(local, ["127.0.0.1", "[::1]"])


class SecretsNeverLogged(unittest.TestCase):
    """At the verbose and debug levels every request's query is logged: the
    page token and the login's password reach neither the log file, nor the
    terminal, nor a syslog collector."""

    def setUp(self):
        if not have("curl"):
            self.skipTest("curl missing")
        self.tmpdir = tempfile.TemporaryDirectory(prefix="qnbd_web_secret_")
        self.collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.collector.bind(("127.0.0.1", 0))
        self.addCleanup(self.collector.close)
        self.addCleanup(self.tmpdir.cleanup)

    def received(self):
        out = b""
        self.collector.settimeout(1.0)
        while True:
            try:
                out += self.collector.recv(65536) + b"\n"
            except socket.timeout:
                return out

    def test_token_and_password_are_masked_at_every_level(self):
        pwd = "Pw-8f3e1c"
        for level in ("verb", "dbg"):
            with self.subTest(level=level):
                log_file = os.path.join(self.tmpdir.name, f"{level}.log")
                srv = start(self.tmpdir.name, level, f"http_server_user=u\nhttp_server_pwd={pwd}\n",
                            args=("-l", level, "-o", log_file,
                                  "-n", f"udp://127.0.0.1:{self.collector.getsockname()[1]}"))
                try:
                    status, _, body = curl(srv.http_port, "/", user=f"u:{pwd}")
                    token = re.search(rb'id="token" value="([0-9a-f]{32})"', body).group(1).decode()
                    for target in (f"/?token={token}", f"/cmd?token={token}&command=echo%20hi",
                                   f"/config?token={token}", f"/metrics?token={token}",
                                   f"/update?token={token}&name=no_such_setting&value=1"):
                        status, _, body = curl(srv.http_port, target, user=f"u:{pwd}")
                        self.assertEqual(status, 200, target)
                    self.assertIn(b'"success" : false', body, "the update failed")
                finally:
                    srv.stop()
                sent = self.received()
                with open(log_file, "rb") as f:
                    written = f.read()
                terminal = srv.log_text().encode()
                self.assertIn(b"token=***", written)
                self.assertIn(b"token=***", sent)
                for sink, text in (("log file", written), ("collector", sent), ("terminal", terminal)):
                    self.assertNotIn(token.encode(), text, sink)
                    self.assertNotIn(pwd.encode(), text, sink)


class Login(unittest.TestCase):
    def setUp(self):
        if not have("curl"):
            self.skipTest("curl missing")
        self.tmpdir = tempfile.TemporaryDirectory(prefix="qnbd_web_login_")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        self.tmpdir.cleanup()

    def test_credentials(self):
        both = start(self.tmpdir.name, "both", "http_server_user=u\nhttp_server_pwd=p\n")
        half = start(self.tmpdir.name, "half", "http_server_user=u\n")
        off = start(self.tmpdir.name, "off")
        self.servers += [both, half, off]
        cases = [
            (both, None, 401), (both, "u:wrong", 401), (both, "x:p", 401), (both, "u:", 401), (both, "u:p", 200),
            # With only a user configured the password must still match (empty).
            (half, None, 401), (half, "u:x", 401), (half, "x:", 401), (half, "u:", 200),
            (both, "u:" + "p" * 150, 401),
        ]
        # Without a login the Authorization header is not looked at.
        cases += [(off, "u:" + "p" * 150, 200), (off, "x" * 300 + ":y", 200)]
        for srv, user, want in cases:
            status, head, _ = curl(srv.http_port, "/config", user=user)
            self.assertEqual(status, want, (srv.dir, user))
            if want == 401:
                self.assertIn('WWW-Authenticate: Basic realm="tavik"\r\n', head)
                self.assertTrue(head.startswith("HTTP/1.1 401 Please Authenticate\r\n"))
        # The icon is open; the paths normalised through it are not.
        self.assertEqual(curl(both.http_port, "/favicon.ico")[0], 200)
        self.assertEqual(curl(both.http_port, "/favicon.ico/../cmd")[0], 401)
        self.assertEqual(curl(both.http_port, "/favicon.ico/../config", user="u:p")[0], 200)


class Flood(unittest.TestCase):
    """2,000 slow connections to each console of a service with the usual
    1,024 descriptors: NBD clients are still served meanwhile, and each
    console answers a fresh request once the flood stops."""

    def test_slow_connections_cannot_take_the_service(self):
        if not have("curl", "nbdinfo"):
            self.skipTest("curl or nbdinfo missing")
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4500:
            self.skipTest("too few descriptors for the flood")
        tmp = tempfile.TemporaryDirectory(prefix="qnbd_web_flood_")
        self.addCleanup(tmp.cleanup)
        # The service starts with 1,024 descriptors; the test needs more.
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            srv = Server(tmp.name, "flood", http_port=free_port(), shell_port=free_port())
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(8192, hard) if hard != resource.RLIM_INFINITY
                                                        else 8192, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        flood = []
        try:
            self.assertTrue(srv.wait_ready())
            self.assertTrue(wait_port(srv.http_port, srv.proc))
            self.assertTrue(wait_port(srv.shell_port, srv.proc))
            for port in (srv.http_port, srv.shell_port):
                for _ in range(2000):
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", port))
                    flood.append(s)
            time.sleep(2)
            for s in flood:  # the first byte of a head that never ends
                try:
                    s.send(b"G")
                except OSError:
                    pass
            disk = "dev://umem_disk?size=16M"
            for _ in range(3):
                r = run(["nbdinfo", "--size", srv.uri(disk)], timeout=120)
                self.assertEqual((r.returncode, r.stdout.strip()), (0, str(16 << 20)), r.stderr)
        finally:
            for s in flood:
                s.close()
        try:
            # Fresh requests are answered once the flood has gone.
            status = None
            for _ in range(120):
                try:
                    status = curl(srv.http_port, "/config", timeout=30)[0]
                except AssertionError:
                    status = None
                if status == 200:
                    break
                time.sleep(0.5)
            self.assertEqual(status, 200)
            # The shell's places may still be held by flood connections it
            # took from its backlog after the test closed them: a connection
            # is closed unanswered until their sessions have seen the end.
            reply = b""
            for _ in range(120):
                reply = b""
                with socket.create_connection(("127.0.0.1", srv.shell_port), timeout=30) as s:
                    s.sendall(b"echo stillhere\0")
                    while not reply.endswith(b"\0"):
                        part = s.recv(4096)
                        if not part:
                            break
                        reply += part
                if b"stillhere" in reply:
                    break
                time.sleep(0.5)
            self.assertIn(b"stillhere", reply)
            self.assertTrue(srv.alive())
        finally:
            code = srv.stop()
        self.assertEqual(code, 0, srv.log_text()[-3000:])


class PageFile(unittest.TestCase):
    def test_debug_html_beside_the_executable_replaces_the_page(self):
        if not have("curl"):
            self.skipTest("curl missing")
        with tempfile.TemporaryDirectory(prefix="qnbd_web_page_") as tmp:
            exe = os.path.join(tmp, "qnbd")
            shutil.copyfile(QNBD, exe)
            os.chmod(exe, 0o755)
            with open(os.path.join(tmp, "debug.html"), "w") as f:
                f.write("<p>$title|$sh_psa|$token_value|$other</p>")
            srv = Server(tmp, "page", http_port=free_port(), exe=exe)
            try:
                self.assertTrue(srv.wait_ready())
                self.assertTrue(wait_port(srv.http_port, srv.proc))
                status, _, body = curl(srv.http_port, "/?other=%3Cb%3E&title=x")
                self.assertEqual(status, 200)
                self.assertRegex(body.decode(), r"^<p>QNBD Web Debug Tool\|qnbd&gt;\|[0-9a-f]{32}\|\$other</p>$")
            finally:
                code = srv.stop()
            self.assertEqual(code, 0, srv.log_text()[-3000:])
            self.assertIn("load debug.html ok", srv.log_text())


class Lifecycle(unittest.TestCase):
    def setUp(self):
        if not have("curl"):
            self.skipTest("curl missing")
        self.tmpdir = tempfile.TemporaryDirectory(prefix="qnbd_web_life_")

    def tearDown(self):
        self.tmpdir.cleanup()

    def assert_clean(self, srv, code):
        log = srv.log_text()
        self.assertEqual(code, 0, log[-4000:])
        self.assertNotIn("AddressSanitizer", log)
        self.assertNotIn("LeakSanitizer", log)

    def test_s_option_port_wins_and_exit_through_cmd(self):
        port = free_port()
        srv = Server(self.tmpdir.name, "sopt", http_port=0, args=["-s", f"http_server_port={port}"])
        try:
            self.assertTrue(srv.wait_ready())
            self.assertTrue(wait_port(port, srv.proc))
            _, _, body = curl(port, "/")
            token = re.search(rb'id="token" value="([0-9a-f]{32})"', body).group(1).decode()
            status, _, body = curl(port, f"/cmd?token={token}&command=exit")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body), [{"resp": ""}])
            code = srv.proc.wait(timeout=30)
        finally:
            code = srv.stop()
        self.assert_clean(srv, code)

    def test_sigterm_with_an_idle_connection(self):
        srv = start(self.tmpdir.name, "term")
        idle = socket.create_connection(("127.0.0.1", srv.http_port))
        try:
            idle.sendall(b"GET /con")  # a request that never ends
            time.sleep(0.5)
            start_t = time.time()
            code = srv.stop(signal.SIGTERM)
            self.assertLess(time.time() - start_t, 15)
        finally:
            idle.close()
        self.assert_clean(srv, code)


if __name__ == "__main__":
    unittest.main()
