#!/usr/bin/env python3
"""The secrets the service holds for open devices, against clients that try
to fill what every client shares: connections from one address hold as many
secret values as they may (http:// names full of token keys, which the web
server gets), and a client from another address still opens a name with a
token; an open with more values than one open may hold is refused with the
cap named. With the registry that full, connections flooding refused
options whose names hold secrets do not stall a plain NBD_OPT_GO from
another client (the bound only detects a hang).

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import os
import re
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qnbd_e2e import QNBD, Server, have, recv_exact, start_lighttpd, write_random  # noqa: E402

SIZE = 1 << 16


def caps():
    """What one open and one address may hold, as log_guard.h defines them."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "lib", "libpal", "string",
                          "log_guard.h")
    with open(header) as f:
        defs = dict(re.findall(r"^\s*(LOG_SECRET_\w+)\s*=\s*([^,]+),", f.read(), re.M))

    def value(name):
        return eval(re.sub(r"LOG_SECRET_\w+", lambda m: str(value(m.group(0))), defs[name]).replace("/", "//"))

    return value("LOG_SECRET_MAX_OPEN_HELD"), value("LOG_SECRET_MAX_OWNER_HELD")


PER_OPEN, PER_ADDRESS = caps()


def handshake(port, source=None, timeout=60):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    recv_exact(s, 18)
    s.sendall(struct.pack(">I", 3))
    return s


def go_option(name):
    data = struct.pack(">I", len(name)) + name + struct.pack(">H", 0)
    return b"IHAVEOPT" + struct.pack(">II", 7, len(data)) + data


def go_answer(s):
    """The final reply of an NBD_OPT_GO: (type, its data)."""
    while True:
        _, _, kind, n = struct.unpack(">QIII", recv_exact(s, 20))
        data = recv_exact(s, n)
        if kind != 3:
            return kind, data


def go(port, name, source=None):
    """A connection that enters name; (socket left open, reply type, text)."""
    s = handshake(port, source)
    s.sendall(go_option(name))
    kind, data = go_answer(s)
    return s, kind, data[4:].decode(errors="replace") if kind != 1 else ""


@unittest.skipUnless(os.access(QNBD, os.X_OK), "qnbd not built")
@unittest.skipUnless(have("lighttpd"), "lighttpd missing")
class SecretShares(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmpdir = tempfile.TemporaryDirectory(prefix="qnbd_secret_shares_")
        cls.tmp = cls.tmpdir.name
        www = os.path.join(cls.tmp, "www")
        os.mkdir(www)
        write_random(os.path.join(www, "disk.img"), SIZE, seed=7)
        cls.web, cls.web_port = start_lighttpd(cls.tmp, www)
        if cls.web is None:
            raise unittest.SkipTest("lighttpd did not start")
        cls.srv = Server(cls.tmp, "shares")
        if not cls.srv.wait_ready():
            cls.web.kill()
            raise RuntimeError("qnbd did not start: " + cls.srv.log_text(4000))
        cls.held = []

    @classmethod
    def tearDownClass(cls):
        for s in cls.held:
            s.close()
        cls.srv.stop()
        cls.web.kill()
        cls.web.wait()
        cls.tmpdir.cleanup()

    def tearDown(self):
        if any(e for _, e in getattr(self._outcome, "errors", []) if e):
            print(self.srv.log_text(4000), file=sys.stderr)

    def name(self, tag, values):
        """An http:// name with values secret keys, all starting "zz" (the
        worst case for a prefix index), each unique to the tag."""
        keys = "&".join(f"k{i}_token=zz{tag}x{i:03d}secret" for i in range(values))
        return f"http://127.0.0.1:{self.web_port}/disk.img?{keys}".encode()

    def fill(self):
        """Connections of 127.0.0.1 holding the most values they may; the
        first one refused names the address's cap."""
        if self.held:
            return
        for c in range(PER_ADDRESS // PER_OPEN + 2):
            s, kind, text = go(self.srv.port, self.name(f"c{c:03d}", PER_OPEN))
            if kind != 1:
                s.close()
                self.assertIn(f"at most {PER_ADDRESS}", text)
                self.assertGreaterEqual(c, 35)
                return
            self.held.append(s)
        self.fail("one address held more secret values than its share")

    def test_one_address_leaves_room_for_the_secrets_of_others(self):
        self.fill()
        # One open past its own share is refused, with the cap named.
        s, kind, text = go(self.srv.port, self.name("big", PER_OPEN + 1), source="127.0.0.3")
        s.close()
        self.assertNotEqual(kind, 1)
        self.assertIn(f"at most {PER_OPEN}", text)
        # Another address opens a name with a token.
        s, kind, text = go(self.srv.port, self.name("other", 1), source="127.0.0.2")
        s.close()
        self.assertEqual(kind, 1, text)

    def test_refused_options_with_secrets_do_not_stall_a_plain_go(self):
        self.fill()
        stop = threading.Event()
        answered = [0]

        def flood(i):
            # RAM disks refuse an unknown key: each option registers the
            # token, logs the refusal and lets the value go.
            try:
                with handshake(self.srv.port, source=f"127.0.1.{i + 1}") as s:
                    n = 0
                    while not stop.is_set() and n < 400:
                        name = f"dev://umem_disk?size=1M&zz_token=zzflood{i:02d}x{n:04d}".encode()
                        s.sendall(go_option(name) * 8)
                        for _ in range(8):
                            go_answer(s)
                            answered[0] += 1
                        n += 8
            except OSError:
                pass

        threads = [threading.Thread(target=flood, args=(i,)) for i in range(32)]
        for t in threads:
            t.start()
        try:
            time.sleep(1)
            start = time.monotonic()
            s, kind, text = go(self.srv.port, b"dev://umem_disk?size=1M", source="127.0.0.4")
            took = time.monotonic() - start
            s.close()
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=120)
        self.assertEqual(kind, 1, text)
        self.assertGreater(answered[0], 0)
        # A hang detector: a healthy run answers in well under a second.
        self.assertLess(took, 30, f"plain GO took {took:.1f} s")


if __name__ == "__main__":
    unittest.main(verbosity=2)
