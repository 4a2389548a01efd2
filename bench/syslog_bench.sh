#!/usr/bin/env bash
# What a stalled syslog collector costs NBD clients: the mean time of
# `nbdinfo --size` of a RAM disk from qnbd without a collector and, in the
# same run, from qnbd logging (level "dbg") to a TCP collector whose listen
# queue is full (connects to it hang). Prints both and their ratio.
#
#   bash bench/syslog_bench.sh [build-dir]     (default build/rel; a Release build)
# Environment: RUNS (default 20).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/rel}"
qnbd="$build/src/opt/qnbd/qnbd"
runs="${RUNS:-20}"
py=/usr/bin/python3

source "$root/bench/nbd_bench_lib.sh"
bench_init syslog_bench nbdinfo "$py"
[ -x "$qnbd" ] || { echo "syslog_bench: $qnbd not built (cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo)" >&2; exit 1; }

# The stalled collector: a listen queue of one, filled by connections nobody
# accepts; it prints its port, then waits to be stopped.
"$py" - >"$work/collector.port" <<'EOF' &
import signal, socket, sys
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(0)
port = srv.getsockname()[1]
fillers = []
for _ in range(4):
    c = socket.socket()
    c.setblocking(False)
    c.connect_ex(("127.0.0.1", port))
    fillers.append(c)
print(port, flush=True)
signal.pause()
EOF
pids+=($!)
for _ in $(seq 50); do [ -s "$work/collector.port" ] && break; sleep 0.1; done
c_port="$(head -1 "$work/collector.port")"

# qnbd on a free port (q_port) logging at level "dbg"; further arguments go
# to qnbd. Held open like start_held does, on its own descriptor.
start_logging_qnbd() {
  local name="$1"
  shift
  q_port="$(free_port)"
  printf '[qnbd]\nnbd_server_port=%s\nnbd_readonly=true\n[debug]\nshell_server_port=0\nhttp_server_port=0\n' \
    "$q_port" >"$work/$name.ini"
  start_held "$work/$name.log" env QN_LOG_LEVEL=dbg "$qnbd" -q -c "$work/$name.ini" -s "nbd_server_port=$q_port" "$@"
  wait_port "$q_port"
}

# Mean seconds of one `nbdinfo --size` of a 64 MiB RAM disk over $runs runs.
mean_size_time() {
  local u="nbd://127.0.0.1:$1/$(enc 'dev://umem_disk?size=64M')" start end i
  nbdinfo --size "$u" >/dev/null
  start=$(date +%s.%N)
  for i in $(seq "$runs"); do nbdinfo --size "$u" >/dev/null; done
  end=$(date +%s.%N)
  python3 -c "print('%.4f' % (($end - $start) / $runs))"
}

start_logging_qnbd plain
plain=$(mean_size_time "$q_port")

start_logging_qnbd stalled -n "tcp://127.0.0.1:$c_port"
stalled=$(mean_size_time "$q_port")

echo
printf '%-40s %10s\n' "nbdinfo --size of a RAM disk" "seconds"
printf '%-40s %10s\n' "no collector" "$plain"
printf '%-40s %10s\n' "TCP collector with a full listen queue" "$stalled"
printf '%-40s %10s\n' "ratio stalled / none" "$(ratio "$stalled" "$plain")"
