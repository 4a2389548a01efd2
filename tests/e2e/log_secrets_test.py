#!/usr/bin/env python3
"""Secrets and peers' bytes at the log boundary, end to end: NBD clients open
ftp:// (user and password in the URL or as keys) and http:// names (a web
server's own signed query, a web server whose reply headers hold ESC, CR and
DEL) with the transfer trace on, the web console gets page tokens in brackets
and quotes, and a qnsd server answers with an error text that would forge a
log line. No secret reaches the log file, the syslog collector, the web
console's log view, the terminal with the shell's "llog", or a pcap log file;
no raw control byte reaches them, and no forged line starts a line.

Run with /usr/bin/python3 (python3-pyftpdlib, python3-lz4)."""
import base64
import http.server
import json
import os
import re
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnbd_e2e as e2e  # noqa: E402
from log_records_test import fields, walk  # noqa: E402

try:
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer
except ImportError:  # pragma: no cover - reported as a skip
    FTPHandler = None

HERE = os.path.dirname(os.path.abspath(__file__))
QNSD_PEER = os.path.join(HERE, "qnsd_peer.py")
SIZE = 1 << 20

# Secrets in the forms the names carry them; every spelling of each is looked for.
FTP_PW1 = "Ft1+secret/x"
FTP_PW2 = "Ft2-secret"
API_KEY = "Ak3-secret"
SIGNATURE = "Sg4+secret="
TOKEN_BRACKETS = "Tk5-secret"
TOKEN_QUOTES = "Tk6-secret"
# Passed on to a web server under a key name with a letter percent-encoded.
KEY_ENCODED = "Pk7-secret"
# A token given as the user part of an http:// name, with no password.
USER_TOKEN = "Tu8-secret"
# The same, given as the "username" key with no password.
KEY_USER_TOKEN = "Tu10-secret"
WEB_USER, WEB_PW = "eve", "Pw9-secret"
# The Basic credentials the service sends for them, which the web server echoes.
BASIC_TOKEN = base64.b64encode(f"{USER_TOKEN}:".encode()).decode()
BASIC_PAIR = base64.b64encode(f"{WEB_USER}:{WEB_PW}".encode()).decode()
BASIC_KEY_TOKEN = base64.b64encode(f"{KEY_USER_TOKEN}:".encode()).decode()
SECRETS = [FTP_PW1, FTP_PW2, API_KEY, SIGNATURE, TOKEN_BRACKETS, TOKEN_QUOTES, KEY_ENCODED, USER_TOKEN, WEB_PW,
           BASIC_TOKEN, BASIC_PAIR, KEY_USER_TOKEN, BASIC_KEY_TOKEN]

FORGED = "2026-01-01 00:00:00.000000 CRIT  1 --- [main] bdsrv forged_line"
PEER_TEXT = "refused\r\n" + FORGED + "\x1b[2J\x1b]0;owned\x07\x7f"
BAD_BYTES = [b"\r", b"\x1b[2J", b"\x1b]0", b"\x07", b"\x7f"]


def spellings(secret):
    enc = quote(secret, safe="")
    lower = re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), enc)
    return {secret, enc, lower, quote(secret, safe="/")}


class HostileWeb(http.server.BaseHTTPRequestHandler):
    """A web server with ranges whose every reply carries header bytes meant
    for the operator's terminal and log."""
    protocol_version = "HTTP/1.1"
    data = b""

    def log_message(self, *a):
        pass

    def do_GET(self):
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        a, b = (int(m.group(1)), min(int(m.group(2)), len(self.data) - 1)) if m else (0, len(self.data) - 1)
        self.send_response(206 if m else 200)
        self.send_header("X-Note", "\x1b[2J\x1b]0;owned\x07 red\rCRIT forged\x7f")
        if "Authorization" in self.headers:
            # What some servers do: the credential they got, echoed back.
            self.send_header("X-Seen", self.headers["Authorization"])
        if m:
            self.send_header("Content-Range", f"bytes {a}-{b}/{len(self.data)}")
        self.send_header("Content-Length", str(b - a + 1))
        self.end_headers()
        self.wfile.write(self.data[a:b + 1])


class Web(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def curl(port, target):
    r = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", "-", "--max-time", "20",
                        f"http://127.0.0.1:{port}{target}"], capture_output=True, timeout=60)
    return r.stdout


@unittest.skipUnless(os.access(e2e.QNBD, os.X_OK), "qnbd not built")
@unittest.skipUnless(e2e.have("nbdinfo", "curl", "capinfos"), "nbdinfo, curl or capinfos missing")
@unittest.skipUnless(FTPHandler is not None, "python3-pyftpdlib missing")
class LogBoundary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmpdir = tempfile.TemporaryDirectory(prefix="qnbd_log_secrets_")
        cls.tmp = cls.tmpdir.name
        cls.www = os.path.join(cls.tmp, "www")
        os.mkdir(cls.www)
        cls.img = os.path.join(cls.www, "disk.img")
        e2e.write_random(cls.img, SIZE, seed=5)
        with open(cls.img, "rb") as f:
            HostileWeb.data = f.read()
        cls.stops = []

        auth = DummyAuthorizer()
        auth.add_user("alice", FTP_PW1, cls.www, perm="elr")
        auth.add_user("bob", FTP_PW2, cls.www, perm="elr")
        handler = type("Handler", (FTPHandler,), {"authorizer": auth, "auth_failed_timeout": 0})
        cls.ftp = ThreadedFTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.ftp.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
        cls.stops.append(cls.ftp.close_all)

        cls.web = Web(("127.0.0.1", 0), HostileWeb)
        threading.Thread(target=cls.web.serve_forever, daemon=True).start()
        cls.stops.append(cls.web.shutdown)

        cls.lighttpd, cls.lighttpd_port = e2e.start_lighttpd(cls.tmp, cls.www)
        if cls.lighttpd is not None:
            cls.stops.append(cls.lighttpd.kill)

        cls.qnsd_log = os.path.join(cls.tmp, "qnsd.jsonl")
        cls.qnsd_err = open(os.path.join(cls.tmp, "qnsd.err"), "wb")
        cls.qnsd = subprocess.Popen([e2e.SYSTEM_PYTHON, QNSD_PEER, "--root", cls.www, "--log", cls.qnsd_log,
                                     "--fault", "errtext@open:*", "--error-text",
                                     PEER_TEXT.encode("unicode_escape").decode()],
                                    stdout=subprocess.PIPE, stderr=cls.qnsd_err, env=e2e.env())
        cls.qnsd_port = int(cls.qnsd.stdout.readline())
        cls.stops.append(cls.qnsd.kill)

    @classmethod
    def tearDownClass(cls):
        for stop in reversed(cls.stops):
            stop()
        cls.qnsd.wait()
        cls.qnsd.stdout.close()
        cls.qnsd_err.close()
        if cls.lighttpd is not None:
            cls.lighttpd.wait()
        cls.tmpdir.cleanup()

    def names(self):
        """The export names of the table: (name, opens)."""
        ftp = self.ftp.address[1]
        web = self.web.server_address[1]
        enc1 = FTP_PW1.replace("+", "%2B").replace("/", "%2F")
        out = [
            (f"ftp://alice:{enc1}@127.0.0.1:{ftp}/disk.img?debug=1", True),
            (f"ftp://127.0.0.1:{ftp}/disk.img?username=bob&password={FTP_PW2}&debug=1", True),
            (f"http://127.0.0.1:{web}/disk.img?debug=1", True),
            (f"http://127.0.0.1:{web}/disk.img?pass%77ord={KEY_ENCODED}&debug=1", True),
            (f"http://{USER_TOKEN}@127.0.0.1:{web}/disk.img?debug=1", True),
            (f"http://127.0.0.1:{web}/disk.img?username={KEY_USER_TOKEN}&debug=1", True),
            (f"http://{WEB_USER}:{WEB_PW}@127.0.0.1:{web}/disk.img?debug=1", True),
            (f"qnp://127.0.0.1:{self.qnsd_port}/disk.img", False),
        ]
        if self.lighttpd is not None:
            sig = SIGNATURE.replace("+", "%2B").replace("=", "%3D")
            out.append((f"http://127.0.0.1:{self.lighttpd_port}/disk.img?api_key={API_KEY}"
                        f"&X-Amz-Signature={sig}&debug=1", True))
        return out

    def run_table(self, srv):
        for name, opens in self.names():
            r = e2e.run(["nbdinfo", "--size", srv.uri(name)], timeout=120)
            if opens:
                self.assertEqual((r.returncode, r.stdout.strip()), (0, str(SIZE)), name + r.stderr)
            else:
                self.assertNotEqual(r.returncode, 0, name)
        # The web console logs every request's query, as sent, at the verbose level.
        if srv.http_port:
            for token in (f"[{TOKEN_BRACKETS}]", f'"{TOKEN_QUOTES}"', f"%5B{TOKEN_BRACKETS}%5D"):
                with socket.create_connection(("127.0.0.1", srv.http_port), timeout=20) as s:
                    s.sendall(f"GET /cmd?token={token}&command=echo HTTP/1.0\r\n"
                              f"Host: 127.0.0.1:{srv.http_port}\r\n\r\n".encode())
                    while s.recv(4096):
                        pass

    def check(self, sink, data):
        for secret in SECRETS:
            for s in spellings(secret):
                self.assertNotIn(s.encode(), data, f"{secret} as {s} in {sink}")
        for bad in BAD_BYTES:
            at = data.find(bad)
            self.assertEqual(at, -1, f"{bad!r} in {sink}: {data[max(0, at - 300):at + 100]!r}")
        for line in data.split(b"\n"):
            self.assertFalse(line.lstrip(b"\0").startswith(FORGED.encode()), f"forged line in {sink}")

    def test_text_sinks_console_and_llog(self):
        collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        collector.bind(("127.0.0.1", 0))
        collector.settimeout(0.2)
        self.addCleanup(collector.close)
        datagrams = []
        done = threading.Event()

        def collect():
            while not done.is_set():
                try:
                    datagrams.append(collector.recv(65536))
                except socket.timeout:
                    pass

        reader = threading.Thread(target=collect)
        reader.start()
        log_file = os.path.join(self.tmp, "qnbd-text.log")
        srv = e2e.Server(self.tmp, "text", http_port=e2e.free_port(),
                         args=["-l", "verb", "-o", log_file, "-n", f"udp://127.0.0.1:{collector.getsockname()[1]}"])
        feed = []
        try:
            self.assertTrue(srv.wait_ready(), srv.log_text())
            self.assertTrue(e2e.wait_port(srv.http_port, srv.proc))
            page = curl(srv.http_port, "/")
            token = re.search(rb'id="token" value="([0-9a-f]{32})"', page).group(1).decode()

            def drain():
                # Each poll logs a little of its own: a few rounds take what came.
                for _ in range(30):
                    got = json.loads(curl(srv.http_port, f"/log?token={token}"))
                    feed.extend(e["log"] for e in got)
                    if len(got) < 5:
                        return

            drain()
            self.run_table(srv)
            drain()
            srv.send("show llog")
            time.sleep(1)
        finally:
            srv.stop()
            time.sleep(0.5)
            done.set()
            reader.join()
        with open(log_file, "rb") as f:
            written = f.read()
        sent = b"\n".join(datagrams)
        terminal = srv.log_text().encode()
        # The traces and the peer's text are there, escaped and masked.
        for want in (b"curl > PASS ***", b"curl > USER alice", b"[token=[***]&command=echo]",
                     b'[token="***"&command=echo]', b"curl < X-Note: \\x1b[2J\\x1b]0;owned\\x07 red\\r",
                     b"\\r\\n" + FORGED.encode() + b"\\x1b[2J", b"curl < X-Seen: Basic ***"):
            self.assertIn(want, written)
        if self.lighttpd is not None:
            self.assertIn(b"curl > GET /disk.img?*** HTTP/1.1", written)
        self.assertIn(b"curl > PASS ***", sent)
        self.assertTrue(any("PASS ***" in t for t in feed), feed[-20:])
        self.assertTrue(any(FORGED in t for t in feed))
        for sink, data in (("log file", written), ("syslog", sent), ("console view", "\n".join(feed).encode()),
                           # The shell ends its own lines with CR LF; the logger colours by level.
                           ("terminal and llog", re.sub(rb"\x1b\[[0-9;]*m", b"", terminal).replace(b"\r\n", b"\n"))):
            self.check(sink, data)

    def test_pcap_records(self):
        pcap = os.path.join(self.tmp, "qnbd.pcap")
        srv = e2e.Server(self.tmp, "pcap", args=["-l", "dbg", "-o", pcap])
        try:
            self.assertTrue(srv.wait_ready(), srv.log_text())
            self.run_table(srv)
        finally:
            srv.stop()
        r = e2e.run(["capinfos", "-c", "-M", pcap])
        self.assertEqual(r.returncode, 0, r.stderr)
        msgs = "".join(fields(rec)["msg"] for _, _, rec in walk(pcap)[1]).encode()
        self.assertIn(b"curl > PASS ***", msgs)
        self.assertIn(FORGED.encode(), msgs)
        self.check("pcap", msgs)


def go_refusal(port, name):
    """The reply type and text of an NBD_OPT_GO of name, fixed newstyle."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        got = b""
        while len(got) < 18:
            part = s.recv(18 - len(got))
            if not part:
                raise ConnectionError("closed in the greeting")
            got += part
        s.sendall((3).to_bytes(4, "big"))
        data = len(name).to_bytes(4, "big") + name + (0).to_bytes(2, "big")
        s.sendall(b"IHAVEOPT" + (7).to_bytes(4, "big") + len(data).to_bytes(4, "big") + data)
        f = s.makefile("rb")
        while True:
            head = f.read(20)
            kind, n = int.from_bytes(head[12:16], "big"), int.from_bytes(head[16:20], "big")
            text = f.read(n)
            if kind != 3:
                return kind, text


@unittest.skipUnless(os.access(e2e.QNBD, os.X_OK), "qnbd not built")
class ProjectTexts(unittest.TestCase):
    """What the service says about a project it opens: a refusal tells the
    client why, in a text about layers it did not name (the members, whose
    names hold the service's own secrets, such as a member's cipher key),
    and the log traces the project's name and a write cache's source. No
    secret of either reaches the client or the log, also one too short to be
    masked by its value."""

    KEY = "5ec12e7004050607a8090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"

    def test_member_and_name_secrets_stay_out_of_refusals_and_log(self):
        with tempfile.TemporaryDirectory(prefix="qnbd_refusals_") as tmp:
            member = os.path.join(tmp, "d0.raw")
            e2e.write_random(member, SIZE, seed=3)
            projects = {
                # Members of two sector sizes: the refusal names the second.
                "sectors.qni": f"1=d0.raw?sector_size=4096\n2={member}?sector_size=512&alg=aes&key={self.KEY}\n",
                "plain.qni": "1=d0.raw\n",
            }
            for name, members in projects.items():
                with open(os.path.join(tmp, name), "w") as f:
                    f.write("[base]\ntype=raid_raw\n[raid_conf]\ntype=raid0\n[raid_dlist]\n" + members)
            # (name, what the refusal says, secrets): a secret of three bytes
            # under a key name with a letter encoded has no keyword to mask it.
            # A write cache over a web server that is not there traces its
            # source's name when that cannot be opened.
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                dead = s.getsockname()[1]
            table = [
                (os.path.join(tmp, "sectors.qni"), b"sector_size mismatch", [self.KEY]),
                (os.path.join(tmp, "plain.qni?p%61ssword=Zq7"), b"unknown query key", ["Zq7"]),
                (os.path.join(tmp, "plain.qni?pass%77ord=Zq8&x"), b"unknown query key", ["Zq8"]),
                (f"http://127.0.0.1:{dead}/d.img?wcache=memory&p%61ssword=Zq5", b"", ["Zq5"]),
            ]
            srv = e2e.Server(tmp, "refusals", args=["-l", "dbg"])
            try:
                self.assertTrue(srv.wait_ready(), srv.log_text())
                for name, why, secrets in table:
                    kind, text = go_refusal(srv.port, name.encode())
                    self.assertGreaterEqual(kind, 1 << 31, text)
                    self.assertIn(why, text)
                    if name.endswith(".qni"):
                        for secret in secrets:
                            self.assertNotIn(secret.encode(), text, name)
            finally:
                srv.stop()
            log = srv.log_text()
            self.assertIn("qni_open()", log)
            self.assertIn("bd_open2s url=", log)
            for _, _, secrets in table:
                for secret in secrets:
                    self.assertNotIn(secret, log)

if __name__ == "__main__":
    unittest.main(verbosity=2)
