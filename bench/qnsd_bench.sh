#!/usr/bin/env bash
# Remote qnsd reads through qnbd next to a local export and to the server's own
# rate: one 1 GiB random file served by the tests' qnsd peer
# (tests/e2e/qnsd_peer.py) and, in the same run, nbdcopy (one connection) to
# null: of qnbd's "qnp://...?pack=none" and "?pack=lz4" exports and of qnbd's
# local export of the same file, then the peer read by a plain Python client
# with the same 2 MiB positional requests. Prints MiB/s and the ratios.
#
#   bash bench/qnsd_bench.sh [build-dir]     (default build/rel; a Release build)
# Environment: SIZE_MB (default 1024).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/rel}"
qnbd="$build/src/opt/qnbd/qnbd"
peer="$root/tests/e2e/qnsd_peer.py"
size_mb="${SIZE_MB:-1024}"
py=/usr/bin/python3

source "$root/bench/nbd_bench_lib.sh"
bench_init qnsd_bench nbdcopy "$py"
[ -x "$qnbd" ] || { echo "qnsd_bench: $qnbd not built (cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo)" >&2; exit 1; }

img="$work/disk.img"
echo "qnsd_bench: writing a ${size_mb} MiB file"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$img"
cat "$img" >/dev/null # every reader takes it from the page cache

"$py" "$peer" --root "$work" >"$work/peer.port" 2>"$work/peer.err" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/peer.port" ] && break; sleep 0.1; done
p_port="$(head -1 "$work/peer.port")"

start_qnbd true
wait_port "$q_port"
wait_port "$p_port"

remote="qnp://127.0.0.1:$p_port/disk.img"

# The peer's own rate: 2 MiB positional reads (command 29), codec "none".
peer_rate() {
  "$py" - "$root/tests/e2e" "$p_port" "$size_mb" <<'EOF'
import socket, struct, sys, time
sys.path.insert(0, sys.argv[1])
from qnsd_peer import a_str, a_u32, a_u64, a_bin, table, parse_table
port, size = int(sys.argv[2]), int(sys.argv[3]) << 20
s = socket.create_connection(("127.0.0.1", port))
def call(cmd, rows):
    s.sendall(b"QN\x01" + bytes([cmd]) + table(rows))
    head = b""
    while len(head) < 8:
        head += s.recv(8 - len(head))
    n = ((struct.unpack(">I", head[4:])[0] & 0xFFFFFF) + 3 & ~3) - 4
    buf = bytearray(n)
    view, got = memoryview(buf), 0
    while got < n:
        got += s.recv_into(view[got:], n - got)
    return parse_table(head[4:] + bytes(buf))
call(1, [a_str("user", ":"), a_str("passwd", "")])
call(20, [a_u64("fd", 0), a_u32("cmd", 10001), a_u32("len", 5), a_bin("data", b"none\0")])
fd = call(10, [a_str("path", "/disk.img"), a_u64("mode", 1)])["fd"]
start, off = time.time(), 0
while off < size:
    r = call(29, [a_u64("fd", fd), a_u32("len", 2 << 20), a_u64("offset", off)])
    if not r["len"]:
        break
    off += r["len"]
print("%.1f" % ((off >> 20) / (time.time() - start)))
EOF
}

declare -A result
echo "qnsd_bench: qnp pack=none";  result[none]=$(run_copy "nbd://127.0.0.1:$q_port/$(enc "$remote?pack=none")" --connections=1)
echo "qnsd_bench: qnp pack=lz4";   result[lz4]=$(run_copy "nbd://127.0.0.1:$q_port/$(enc "$remote?pack=lz4")" --connections=1)
echo "qnsd_bench: local export";   result[local]=$(run_copy "nbd://127.0.0.1:$q_port/$(enc "$img")" --connections=1)
echo "qnsd_bench: peer, plain client"; result[peer]=$(peer_rate)

echo
printf '%-28s %10s %12s %12s\n' "read path" "MiB/s" "/local" "/peer"
for k in none lz4 local peer; do
  case $k in
    none) name="qnbd qnp:// pack=none" ;;
    lz4) name="qnbd qnp:// pack=lz4" ;;
    local) name="qnbd local file" ;;
    peer) name="peer, plain Python client" ;;
  esac
  v=${result[$k]}
  printf '%-28s %10s %12s %12s\n' "$name" "$v" \
    "$(ratio "$v" "${result[local]}")" "$(ratio "$v" "${result[peer]}")"
done
