#!/usr/bin/env python3
"""A write cache caches one source: two clients that name the same cache
file over one web URL with two tokens (each token its own image on the web
server) never share it. The second is refused (or served its own source),
never the first one's writes or bytes: while the first is open, after it
closed, and after the service restarted. Another spelling of the first
source (its query's keys in another order) is the first source. The cache
and the project beside it are for the service's user only, the cache file
holds no text of its source, no token reaches the log, and a cache file
whose record an earlier writer wrote with the token masked is not served.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import os
import shutil
import stat
import struct
import tempfile
import unittest
import zlib

from qnbd_e2e import LIGHTTPD, MiB, QNBD, Server, have, start_lighttpd, write_random

try:
    import nbd
except ImportError:
    nbd = None

TOKEN_A = "tokA-7f3e9c51"
TOKEN_B = "tokB-1c2d8e04"
SIZE = 4 * MiB


@unittest.skipUnless(os.access(QNBD, os.X_OK), "qnbd not built")
@unittest.skipUnless(nbd is not None and have("nbdinfo"), "python3-libnbd missing")
@unittest.skipUnless(os.access(LIGHTTPD, os.X_OK), "lighttpd missing")
class CacheSources(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qnbd_e2e_cache_sources_")
        www = os.path.join(self.tmp, "www")
        os.mkdir(www)
        self.a, self.b = os.path.join(www, "a.img"), os.path.join(www, "b.img")
        write_random(self.a, SIZE, 11)
        write_random(self.b, SIZE, 12)
        write_random(os.path.join(www, "c.img"), SIZE, 13)
        # One URL, /img: the token in its query picks the image; a token
        # written as the log's mask is one more.
        rules = ", ".join(f'"^/img\\?(.*&)?token={t}(&.*)?$" => "/{n}.img"'
                          for t, n in ((TOKEN_A, "a"), (TOKEN_B, "b"), ("\\*\\*\\*", "c")))
        self.web, port = start_lighttpd(self.tmp, www,
                                        f'server.modules += ("mod_rewrite")\nurl.rewrite-once = ( {rules} )\n')
        if self.web is None:
            self.skipTest("lighttpd did not start")
        self.url = f"http://127.0.0.1:{port}/img"
        self.cache = os.path.join(self.tmp, "c", "img.cache")
        self.srv = None

    def tearDown(self):
        if self.srv is not None:
            self.srv.stop()
        self.web.terminate()
        self.web.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self):
        if self.srv is not None:
            self.srv.stop()
        self.srv = Server(self.tmp, "qnbd", readonly=False)
        self.assertTrue(self.srv.wait_ready(), self.srv.log_text(4000))

    def export(self, query):
        return f"{self.url}?{query}&wcache={self.cache}"

    def open(self, query):
        """A connection to the cache over the source of query, or None when
        the service refuses it."""
        try:
            return self.srv.connect(self.export(query))
        except nbd.Error:
            return None

    def served_own(self, query, own, written=None):
        """The export of query is refused, or every byte it serves is its own
        source's (with written at 0 when given): True."""
        h = self.open(query)
        if h is None:
            return True
        try:
            expect = bytearray(own)
            if written is not None:
                expect[:len(written)] = written
            return h.pread(SIZE, 0) == bytes(expect)
        finally:
            h.shutdown()

    def test_two_tokens_never_share_one_cache(self):
        with open(self.a, "rb") as f:
            a = f.read()
        with open(self.b, "rb") as f:
            b = f.read()
        mark = b"\xA5" * 8192
        first, spelled = f"token={TOKEN_A}&v=1", f"v=1&token={TOKEN_A}"
        second = f"token={TOKEN_B}&v=1"
        self.start()
        h = self.open(first)
        self.assertIsNotNone(h, self.srv.log_text(4000))
        self.assertEqual(h.pread(MiB, MiB), a[MiB:2 * MiB])
        h.pwrite(mark, 0)
        h.flush()
        for what in ("while the first is open", "after it closed", "after a restart"):
            with self.subTest(what=what):
                if what == "after it closed":
                    h.shutdown()
                    self.assertTrue(self.srv.wait_released(self.cache))
                elif what == "after a restart":
                    self.start()
                self.assertTrue(self.served_own(second, b), "the second token was served the first one's bytes")
                # The first source, spelled either way, still reads its own writes.
                if what != "while the first is open":
                    for query in (first, spelled):
                        g = self.open(query)
                        self.assertIsNotNone(g, self.srv.log_text(4000))
                        self.assertEqual(g.pread(SIZE, 0), mark + a[len(mark):])
                        g.shutdown()
                        self.assertTrue(self.srv.wait_released(self.cache))

        # What the files hold, and who may read them.
        proj = os.path.splitext(self.cache)[0] + ".qni"
        for path in (self.cache, proj):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        with open(proj) as f:
            self.assertIn(f"token={TOKEN_A}", f.read())
        with open(self.cache, "rb") as f:
            data = f.read()
        for text in (TOKEN_A, TOKEN_B, "token=", "***", "/img"):
            self.assertNotIn(text.encode(), data)
        log = self.srv.log_text()
        for token in (TOKEN_A, TOKEN_B):
            self.assertNotIn(token, log)

    def test_records_that_may_name_another_source_are_not_served(self):
        """An earlier writer recorded the log form of the source as it was
        named: with a token masked it stands for every token, a token
        written as the mask looks like one masked, and a project's source
        lacks the keys the project's URL adds. Such a file serves none of
        them, and is left as it was."""
        self.start()
        h = self.open(f"token={TOKEN_A}")
        self.assertIsNotNone(h, self.srv.log_text(4000))
        h.pwrite(b"\x5A" * 4096, 0)
        h.flush()
        h.shutdown()
        self.assertTrue(self.srv.wait_released(self.cache))
        with open(self.cache, "rb") as f:
            made = bytearray(f.read())
        at = 24 + 8 * ((SIZE + MiB - 1) // MiB)
        self.assertEqual(made[at:at + 4], b"QNIH")
        rlen = struct.unpack_from("<I", made, at + 4)[0]
        proj = os.path.join(self.tmp, "p.qni")
        with open(proj, "w") as f:
            f.write(f"[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file={self.url}\ncache_file={self.cache}\n")
        cases = (
            ("a masked token", f"{self.url}?token=***",
             (self.export(f"token={TOKEN_A}"), self.export(f"token={TOKEN_B}"))),
            ("a token written as the mask", f"{self.url}?token=***", (self.export("token=***"),)),
            ("a project's source without the project's query", self.url, (f"{proj}?token={TOKEN_B}",)),
        )
        for what, recorded, exports in cases:
            with self.subTest(what=what):
                data = bytearray(made)
                name = recorded.encode()
                head = bytearray(b"QNIS" + struct.pack("<IQII", rlen, SIZE, len(name), 0))
                struct.pack_into("<I", head, 20, zlib.crc32(bytes(name), zlib.crc32(bytes(head))))
                data[at:at + rlen] = (head + name).ljust(rlen, b"\0")
                with open(self.cache, "wb") as f:
                    f.write(data)
                for export in exports:
                    seen = self.srv.log_text().count("records its source without its secrets")
                    try:
                        h = self.srv.connect(export)
                    except nbd.Error:
                        h = None
                    if h is not None:
                        h.shutdown()
                    self.assertIsNone(h, f"{export} was served a cache recorded for {recorded}")
                    self.assertGreater(self.srv.log_text().count("records its source without its secrets"), seen)
                with open(self.cache, "rb") as f:
                    self.assertEqual(f.read(), bytes(data))

if __name__ == "__main__":
    unittest.main()
