#!/usr/bin/env python3
"""The README's shell recipes, run as written against the built qnbd.

Every ```sh block of README.md is a recipe unless the line before it is an
HTML comment that starts with "<!-- not a recipe". A recipe's
`bash scripts/run.sh ARGS` line is the server it needs: the test starts the
built qnbd with those arguments (no such line: a server as `bash
scripts/run.sh` starts it; none when the comment before the block starts
with "<!-- recipe without a server": the recipe starts its own, whose
process the test ends if the recipe did not). The other lines run in one bash with errexit, each
pipeline judged by its last command as at a terminal, from the source tree,
with the machine's fixed places moved to the test's own: /tmp to a temporary
directory, the well-known ports (10809, 6780, 6781, 6688) to free ones, and
build/release's qnbd to the tested build's. The service's closes of the VMDK
images a recipe names are slowed down (strace), as on a busy machine. A comment "# prints TEXT" on a
line says what the recipe's output holds.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import os
import re
import shlex
import signal
import subprocess
import tempfile
import unittest
from urllib.parse import quote

from qnbd_e2e import LIGHTTPD, QNBD, SOURCE_DIR, Server, env, free_port, have, nbdsh, run, start_lighttpd, \
    strace_attach

README = os.path.join(SOURCE_DIR, "README.md")
RUN_SH = "bash scripts/run.sh"
PEERS = ("nbdinfo", "nbdcopy", "nbdsh", "qemu-img", "qemu-io", "tshark", "curl", "xxd", "parted", "ss")
CLOSE_DELAY_US = 1000000  # how long the service takes to close a VMDK image a recipe writes


def recipes(text):
    """(line number, first line of a comment before it, lines) of every sh block."""
    out = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```sh":
            prev = next((lines[j].strip() for j in range(i - 1, -1, -1) if lines[j].strip()), "")
            start = i + 1
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                i += 1
            out.append((start, prev, lines[start:i]))
        i += 1
    return out


class Places:
    """The test's own stand-ins for the README's fixed paths and ports."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.nbd = free_port()
        self.http = free_port()
        self.shell = free_port()
        self.qnsd = free_port()

    def text(self, s):
        s = s.replace("/tmp/", self.tmp + "/").replace("--root /tmp ", f"--root {self.tmp} ")
        s = s.replace("%2Ftmp%2F", quote(self.tmp + "/", safe=""))
        s = re.sub(r"nbd://127\.0\.0\.1(?=[/\s'\"]|$)", f"nbd://127.0.0.1:{self.nbd}", s)
        s = s.replace('"port":"10809"', f'"port":"{self.nbd}"').replace("10809", str(self.nbd))
        s = s.replace("6780", str(self.http)).replace("6781", str(self.shell))
        s = s.replace("--port 6688", f"--port {self.qnsd}").replace("/127.0.0.1/6688", f"/127.0.0.1/{self.qnsd}")
        s = s.replace("qnp%3A%2F%2F127.0.0.1%2F", f"qnp%3A%2F%2F127.0.0.1%3A{self.qnsd}%2F")
        s = s.replace("build/release/src/opt/qnbd/qnbd", QNBD)
        return s


def strip_comment(line):
    """The command of a line without its trailing "# ..." (quotes respected)."""
    lex = shlex.shlex(line, posix=True, punctuation_chars=False)
    lex.whitespace_split = True
    lex.commenters = "#"
    return " ".join(shlex.quote(t) for t in lex)


class ReadmeRecipes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(QNBD, os.X_OK):
            raise unittest.SkipTest(f"{QNBD} not built")
        missing = [p for p in PEERS if not have(p) and not os.path.exists(f"/usr/sbin/{p}")]
        if missing:
            raise unittest.SkipTest(f"peers missing: {missing}")
        with open(README) as f:
            cls.blocks = recipes(f.read())

    def test_every_recipe_does_what_the_readme_says(self):
        ran = 0
        for lineno, prev, lines in self.blocks:
            if prev.startswith("<!-- not a recipe"):
                continue
            with self.subTest(line=lineno):
                self.run_recipe(lineno, lines, server=not prev.startswith("<!-- recipe without a server"))
                ran += 1
        self.assertGreater(ran, 0, "README.md holds no recipe")

    def test_an_image_on_a_web_server_is_served_as_its_file_as_the_readme_says(self):
        # The README's table: a web server's file is served byte for byte;
        # local image files alone are decoded.
        if not os.access(LIGHTTPD, os.X_OK) or not have("qemu-img"):
            self.skipTest("lighttpd or qemu-img missing")
        with tempfile.TemporaryDirectory() as tmp:
            www = os.path.join(tmp, "www")
            os.mkdir(www)
            image = os.path.join(www, "disk.qcow2")
            self.assertEqual(run(["qemu-img", "create", "-q", "-f", "qcow2", image, "64M"]).returncode, 0)
            web, port = start_lighttpd(tmp, www)
            self.assertIsNotNone(web, "lighttpd did not start")
            server = Server(tmp)
            try:
                self.assertTrue(server.wait_ready(), server.log_text(4000))
                local = run(["nbdinfo", "--size", server.uri(image)], timeout=60)
                self.assertEqual(int(local.stdout), 64 << 20, local.stderr)  # decoded: the disk inside
                remote = f"http://127.0.0.1:{port}/disk.qcow2"
                r = run(["nbdinfo", "--size", server.uri(remote)], timeout=60)
                self.assertEqual(int(r.stdout), os.path.getsize(image), r.stderr)  # the container file
                head = nbdsh(server.uri(remote), "print(h.pread(4, 0).hex())")
                self.assertEqual(head.stdout.strip(), b"QFI\xfb".hex(), head.stderr)
                r = run(["nbdinfo", "--size", server.uri(remote + "?vol_idx=2")], timeout=60,
                        env=env(LIBNBD_DEBUG="1"))
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("a disk image there is not decoded", r.stderr)
            finally:
                server.stop()
                web.terminate()
                web.wait()

    @staticmethod
    def end_listener(port):
        """Kills whatever a recipe left listening on port (a daemon it started)."""
        r = subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True, text=True)
        for pid in set(re.findall(r"pid=(\d+)", r.stdout)):
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass

    def run_recipe(self, lineno, lines, server=True):
        with tempfile.TemporaryDirectory() as tmp:
            places = Places(tmp)
            args, script, wants = [], [], []
            for line in lines:
                m = re.search(r"#.*?\bprints (.+)$", line)
                if m:
                    wants.append(m.group(1).split(":")[0].strip())
                if line.startswith(RUN_SH):
                    args = shlex.split(places.text(strip_comment(line[len(RUN_SH):])))
                    continue
                script.append(places.text(line))
            server = Server(tmp, args=args, port=places.nbd) if server else None
            tracer = None
            try:
                if server is not None:
                    self.assertTrue(server.wait_ready(), f"README line {lineno}: the server did not start\n"
                                    + server.log_text(4000))
                # A busy machine, where the service lets go of an image a while
                # after it wrote its last byte: a recipe must wait for what
                # says the writer is done, not for the bytes it sees.
                images = sorted(set(re.findall(r"(?<![\w%:/])/[^\s'\"()]+?\.vmdk\b", "\n".join(script))))
                if images and have("strace") and server is not None:
                    tracer = strace_attach(server.proc.pid, images, "close", f"close:delay_enter={CLOSE_DELAY_US}")
                    self.assertIsNotNone(tracer, "strace did not attach")
                # Output to a file, not a pipe: what the recipe leaves running
                # in the background would hold a pipe open past its end.
                out_path = os.path.join(tmp, "recipe.out")
                with open(out_path, "w") as out_file:
                    proc = subprocess.Popen(["bash", "-e", "-c", "\n".join(script)], cwd=SOURCE_DIR,
                                            env=env(), stdout=out_file, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, start_new_session=True)
                try:
                    proc.wait(timeout=300)
                finally:
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)  # what the recipe left in the background
                    except ProcessLookupError:
                        pass
                    proc.wait()
                with open(out_path) as f:
                    out = f.read()
                where = f"README line {lineno}:\n" + "\n".join(script) + "\n--- output\n" + out
                self.assertEqual(proc.returncode, 0, where + "\n--- server\n"
                                 + (server.log_text(4000) if server is not None else ""))
                for want in wants:
                    self.assertIn(want, out, where)
            finally:
                if server is not None:
                    server.stop()
                else:
                    self.end_listener(places.nbd)
                if tracer is not None:
                    tracer.wait()


if __name__ == "__main__":
    unittest.main()
