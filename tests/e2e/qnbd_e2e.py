"""Shared helpers of the end-to-end tests: where the built qnbd is, the
environment every peer runs in, ephemeral ports and the one wait for a port,
test files, and a qnbd server started and stopped by the test.

Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import ctypes
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from urllib.parse import quote

BIN_DIR = os.environ.get("QNBD_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("QNBD_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
QNBD = os.path.join(BIN_DIR, "src", "opt", "qnbd", "qnbd")
# Debian's Python modules (nbd, lz4, crcmod, cryptography, selenium) live here.
SYSTEM_PYTHON = "/usr/bin/python3"
SYSTEM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
MiB = 1 << 20


def env(**extra):
    """The environment of qnbd and of every peer: no proxies, no log-level
    overrides, the fault handler (not the sanitizer) owns SEGV, and the
    system's tools (nbdsh runs on the system's Python) come first."""
    e = dict(os.environ)
    e.setdefault("ASAN_OPTIONS", "detect_leaks=1:halt_on_error=1:allow_user_segv_handler=1")
    for k in ("QN_LOG_LEVEL", "QN_LOG_SH", "QN_LOG_DBG", "http_proxy", "https_proxy", "HTTP_PROXY",
              "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        e.pop(k, None)
    e["PATH"] = SYSTEM_PATH + ":" + e.get("PATH", "")
    e.update(extra)
    return e


def _bindable(port):
    for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        with socket.socket(family) as s:
            try:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((host, port))
            except OSError:
                return False
    return True


def free_port():
    """A port nobody listens on now; servers are never given a fixed one.
    It lies below the kernel's ephemeral range: a port the kernel handed out
    could be taken by any outgoing connection (another test's) before the
    server binds it, which a busy run does meet."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        first = 32768
    pick = random.SystemRandom()
    if first > 12000:
        for _ in range(200):
            port = pick.randrange(10000, first)
            if _bindable(port):
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, timeout=60, host="127.0.0.1"):
    """True once host:port accepts a connection; False when proc ended first
    or the time ran out (a hang bound: a loaded machine starts slowly)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def have(*tools):
    return all(shutil.which(t, path=SYSTEM_PATH) for t in tools)


def write_random(path, size, seed=None):
    """A file of size bytes: random (seed None) or a reproducible pattern,
    written in 1 MiB blocks."""
    with open(path, "wb") as f:
        if seed is None:
            left = size
            while left > 0:
                n = min(left, MiB)
                f.write(os.urandom(n))
                left -= n
            return
        for base in range(0, size, MiB):
            n = min(size - base, MiB)
            f.write(bytes(((j * seed) + (j >> 9)) & 0xFF for j in range(base, base + n)))


def read_bytes(path, off=0, n=-1):
    with open(path, "rb") as f:
        f.seek(off)
        return f.read(n)


def recv_exact(s, n):
    """n bytes from socket s (in reads of at most 1 MiB); ConnectionError
    when the peer closes first."""
    out = bytearray()
    while len(out) < n:
        part = s.recv(min(n - len(out), MiB))
        if not part:
            raise ConnectionError(f"closed after {len(out)} of {n} bytes")
        out += part
    return bytes(out)


def status_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB ("VmRSS", "VmHWM", "VmPeak"):
    what the process really holds, which load cannot change (a Server runs
    without transparent huge pages, so a touched page counts 4 KiB, not the
    2 MiB a machine set to "always" would give it). An AssertionError when
    the process has no such line (it has ended)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"process {pid} shows no {field}")


def strace_attach(pid, paths, calls, inject=None, out=os.devnull, timeout=60):
    """strace attached to every thread of process pid (and the threads it
    makes), for the calls (a list: "pwrite64,fsync") it makes on the files
    at paths (named before they exist is fine): listed in out, and inject,
    when given, applied to them ("fsync:signal=KILL:when=3",
    "close:delay_enter=1000000"; strace counts each call on its own).
    Returns the strace process once every thread is traced (wait for it:
    it ends with the traced process), or None when it could not attach.
    strace does not end the traced process when it ends itself."""
    args = ["strace", "-f", "-q", "-o", out, "-p", str(pid), "-e", f"trace={calls}"]
    for path in paths:
        args += ["-P", path]
    if inject:
        args += ["-e", f"inject={inject}"]
    tracer = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tracer_of(task):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                return next((line.split()[1] for line in f if line.startswith("TracerPid:")), "")
        except OSError:
            return None  # the thread has ended

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and tracer.poll() is None:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            break
        if all(tracer_of(t) in (str(tracer.pid), None) for t in tasks):
            return tracer
        time.sleep(0.02)
    tracer.kill()
    tracer.wait()
    return None


def run(args, timeout=120, **kw):
    """A peer run to its end, its output captured as text."""
    kw.setdefault("env", env())
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


def nbdsh(uri, script, timeout=60):
    return run(["nbdsh", "-u", uri, "-c", script], timeout=timeout)


def write_answers(uri, offsets=(0,), size=4096, check=""):
    """What the server answers to a write of size bytes at each offset, one
    line each: "WROTE" or "REFUSED <errno name or number>". libnbd's strict
    mode is off, so the write reaches the server even on a read-only export.
    check is Python run on the handle first (asserts of its own)."""
    return nbdsh(uri, "\n".join([
        check,
        "h.set_strict_mode(0)",
        f"for off in {tuple(offsets)!r}:",
        "    try:",
        f"        h.pwrite(b'\\xee' * {size}, off)",
        "        print('WROTE')",
        "    except nbd.Error as e:",
        "        print('REFUSED', e.errno)",
    ]))


def nbd_uri(port, export):
    return f"nbd://127.0.0.1:{port}/{quote(export, safe='/')}"


LIGHTTPD = "/usr/sbin/lighttpd"


def start_lighttpd(tmp, docroot, extra=""):
    """lighttpd serving docroot on a free port of 127.0.0.1 (ranges included):
    (process, port), or (None, 0) when it did not come up. extra: more lines
    of its configuration."""
    port = free_port()
    conf = os.path.join(tmp, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{docroot}"\nserver.bind = "127.0.0.1"\nserver.port = {port}\n'
                f'server.errorlog = "{tmp}/lighttpd.err"\n{extra}')
    proc = subprocess.Popen([LIGHTTPD, "-D", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env())
    if not wait_port(port, proc, 30):
        proc.kill()
        proc.wait()
        return None, 0
    return proc, port


def qnbd_in_namespace(dirname, steps):
    """A script in dirname that starts qnbd (with the arguments it is given)
    in a user and mount namespace of its own, after the shell steps (such as
    small tmpfs mounts and the member files on them) ran there: for Server's
    exe."""
    path = os.path.join(dirname, "qnbd_small_fs.sh")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec unshare -rm sh -c '" + " && ".join(list(steps) + ['exec "$0" "$@"']) +
                f"' {QNBD} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def can_mount_tmpfs():
    """True when a small tmpfs can be mounted in a user namespace (a file
    system the tests can fill)."""
    if not have("unshare"):
        return False
    d = tempfile.mkdtemp(prefix="qnbd_mnt_")
    try:
        r = subprocess.run(["unshare", "-rm", "sh", "-c", f"mount -t tmpfs -o size=64k none {d}"],
                           capture_output=True, timeout=30)
        return r.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False
    finally:
        shutil.rmtree(d, ignore_errors=True)


def write_ini(path, nbd_port, readonly=True, shell_port=0, http_port=0, extra=""):
    """A qnbd.ini for a test server: its own NBD port, consoles off unless asked."""
    with open(path, "w") as f:
        f.write(f"[qnbd]\nnbd_server_port={nbd_port}\nnbd_readonly={'true' if readonly else 'false'}\n"
                f"[debug]\nshell_server_port={shell_port}\nhttp_server_port={http_port}\n{extra}")
    return path


def _no_huge_pages():
    """Run in the child before exec: no transparent huge pages for this
    process and what it starts (PR_SET_THP_DISABLE is kept across exec)."""
    ctypes.CDLL(None, use_errno=True).prctl(41, 1, 0, 0, 0)


class Server:
    """A qnbd process in the foreground on ports of its own; stdin stays an
    open pipe, so the terminal shell waits instead of ending the process.
    Its output goes to a log file, printed by the test when it fails.

    ini_extra is appended to the ini after the [debug] section (start it with
    a section header of its own); args are added to the command line;
    env_extra adds to the environment; port picks the NBD port (a test of a
    port already taken)."""

    def __init__(self, tmp, name="qnbd", readonly=True, ini_extra="", args=(), env_extra=None,
                 shell_port=0, http_port=0, exe=None, cwd=None, port=None):
        self.port = port or free_port()
        self.shell_port = shell_port
        self.http_port = http_port
        self.dir = tmp
        self.ini = write_ini(os.path.join(tmp, f"{name}.ini"), self.port, readonly, shell_port, http_port,
                             ini_extra)
        self.log_path = os.path.join(tmp, f"{name}.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [exe or QNBD, "-q", "-c", self.ini, "-s", f"nbd_server_port={self.port}", *args],
            stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT,
            env=env(**(env_extra or {})), cwd=cwd, preexec_fn=_no_huge_pages)

    def wait_ready(self, timeout=60):
        return wait_port(self.port, self.proc, timeout)

    def uri(self, export):
        return nbd_uri(self.port, export)

    def connect(self, export):
        """A python3-libnbd handle connected to export, its name sent as it is."""
        import nbd
        h = nbd.NBD()
        h.set_export_name(export)
        h.connect_tcp("127.0.0.1", str(self.port))
        return h

    def qemu_json(self, export):
        return "json:" + json.dumps({"driver": "raw", "file": {
            "driver": "nbd", "server": {"type": "inet", "host": "127.0.0.1", "port": str(self.port)},
            "export": export}})

    def send(self, line):
        """A line typed at the service's terminal shell."""
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def alive(self):
        return self.proc.poll() is None

    def wait_released(self, path, timeout=60):
        """Waits until the service holds no descriptor on path: a client that
        left does not wait for its connection's device to be closed, and a
        writer finishes its file only then. True when released in time."""
        want = os.path.realpath(path)
        fds = f"/proc/{self.proc.pid}/fd"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            held = False
            try:
                for fd in os.listdir(fds):
                    try:
                        if os.readlink(os.path.join(fds, fd)) == want:
                            held = True
                            break
                    except OSError:
                        pass
            except OSError:
                return True  # the service has ended
            if not held:
                return True
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Stops the service (SIGTERM by default) and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        if not self.log.closed:
            self.log.close()
        return self.proc.returncode

    def log_text(self, tail=None):
        with open(self.log_path, "rb") as f:
            text = f.read().decode(errors="replace")
        return text if tail is None else text[-tail:]
