# Shared by the NBD benchmarks (sourced): the work directory, ports, qnbd and
# other servers, fio and nbdcopy runs, ratios. The caller sets qnbd (the
# binary), size_mb (MiB read by fio and copied by nbdcopy) and runtime
# (seconds per fio run), and runs with set -euo pipefail.

# Checks that every tool is there, then makes the work directory (work),
# removed at exit after every process in pids is stopped.
#   bench_init NAME TOOL...
bench_init() {
  local name="$1" tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing" >&2; exit 1; }
  done
  work="$(mktemp -d "/tmp/${name}_XXXXXX")"
  pids=()
  held=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local fd
  for fd in "${held[@]}"; do exec {fd}>&-; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  exit 1
}

# One fio run: the summed IOPS (random) or MiB/s (sequential), of the reads
# or, for "write" and "randwrite", of the writes.
run_fio() {
  local u="$1" rw="$2" bs="$3" jobs="$4" metric="$5"
  fio --name=b --ioengine=nbd --uri="$u" --rw="$rw" --bs="$bs" --numjobs="$jobs" --iodepth=1 \
    --size="${size_mb}m" --time_based --runtime="$runtime" --ramp_time=1 --group_reporting \
    --output-format=json 2>/dev/null |
    python3 -c "import json,sys; t=sys.stdin.read(); r=json.loads(t[t.index('{'):])['jobs'][0]['write' if 'write' in sys.argv[2] else 'read']; print('%.1f' % (r['iops'] if sys.argv[1]=='iops' else r['bw_bytes']/1048576))" "$metric" "$rw"
}

# One named measurement of an export: "nbdcopy", or "RW BS xJOBS" for fio
# (IOPS for random reads, MiB/s otherwise), e.g. "randread 4k x16".
measure() {
  local u="$1" rw bs jobs
  [ "$2" = nbdcopy ] && { run_copy "$u"; return; }
  read -r rw bs jobs <<<"$2"
  run_fio "$u" "$rw" "$bs" "${jobs#x}" "$([[ $rw == rand* ]] && echo iops || echo mibs)"
}

# Every test of $tests on each named export of $uri, into result["NAME|TEST"]
# (the caller declares the three arrays).
#   measure_all NAME...
measure_all() {
  local n t
  for n in "$@"; do
    echo "$(basename "$0" .sh): $n"
    for t in "${tests[@]}"; do result["$n|$t"]=$(measure "${uri[$n]}" "$t"); done
  done
}

# MiB/s of nbdcopy of the whole export to null:; further arguments go to nbdcopy.
#   run_copy URI [NBDCOPY_ARG...]
run_copy() {
  local start end
  start=$(date +%s.%N)
  nbdcopy "${@:2}" "$1" null:
  end=$(date +%s.%N)
  python3 -c "print('%.1f' % ($size_mb / ($end - $start)))"
}

# Starts a server in the background (its pid appended to pids) with its
# output in a log file and its standard input a fifo that this shell holds
# open on a descriptor of its own (in held) until it exits, so the terminal
# shell of qnbd waits instead of ending the process, and no helper process is
# left to wait for. Several servers can be held at once.
#   start_held LOG CMD [ARG...]
start_held() {
  local log="$1" fd
  shift
  local fifo="$log.stdin"
  mkfifo "$fifo"
  "$@" <"$fifo" >"$log" 2>&1 &
  pids+=($!)
  exec {fd}>"$fifo"
  held+=("$fd")
}

# qnbd on a free port (q_port), its log quiet, held by start_held; RO is
# "true" for a read-only server. Further arguments are extra environment.
# q_name (default qnbd) names its ini and log files in work, so that a second
# server (another build's, qnbd=...) can run beside the first.
#   [qnbd=BINARY q_name=NAME] start_qnbd RO [VAR=VALUE...]
start_qnbd() {
  local ro="$1" name="${q_name:-qnbd}"
  shift
  q_port="$(free_port)"
  printf '[qnbd]\nnbd_server_port=%s\nnbd_readonly=%s\n[debug]\nshell_server_port=0\nhttp_server_port=0\n[log]\nlevel=err\n' \
    "$q_port" "$ro" >"$work/$name.ini"
  start_held "$work/$name.log" env "$@" QN_LOG_LEVEL=err "$qnbd" -q -c "$work/$name.ini" -s "nbd_server_port=$q_port"
}

# TEXT percent-encoded for a URL; SAFE: characters left as they are (none by default).
#   enc TEXT [SAFE]
enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=sys.argv[2]))' "$1" "${2:-}"; }

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
