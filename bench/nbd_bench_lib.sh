# Shared by the NBD benchmarks (sourced): ports, fio and nbdcopy runs, ratios.
# The caller sets size_mb (MiB read by fio and copied by nbdcopy) and runtime
# (seconds per fio run), and runs with set -euo pipefail.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  exit 1
}

# One fio run: the summed IOPS (random) or MiB/s (sequential).
run_fio() {
  local u="$1" rw="$2" bs="$3" jobs="$4" metric="$5"
  fio --name=b --ioengine=nbd --uri="$u" --rw="$rw" --bs="$bs" --numjobs="$jobs" --iodepth=1 \
    --size="${size_mb}m" --time_based --runtime="$runtime" --ramp_time=1 --group_reporting \
    --output-format=json 2>/dev/null |
    python3 -c "import json,sys; t=sys.stdin.read(); r=json.loads(t[t.index('{'):])['jobs'][0]['read']; print('%.1f' % (r['iops'] if sys.argv[1]=='iops' else r['bw_bytes']/1048576))" "$metric"
}

# MiB/s of nbdcopy of the whole export to null:.
run_copy() {
  local start end
  start=$(date +%s.%N)
  nbdcopy "$1" null:
  end=$(date +%s.%N)
  python3 -c "print('%.1f' % ($size_mb / ($end - $start)))"
}

# Starts a server in the background (its pid appended to pids) with its
# output in a log file and its standard input a fifo that this shell holds
# open on descriptor 3 until it exits, so the terminal shell of qnbd waits
# instead of ending the process, and no helper process is left to wait for.
#   start_held LOG CMD [ARG...]
start_held() {
  local log="$1"
  shift
  local fifo="$log.stdin"
  mkfifo "$fifo"
  "$@" <"$fifo" >"$log" 2>&1 &
  pids+=($!)
  exec 3>"$fifo"
}

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
