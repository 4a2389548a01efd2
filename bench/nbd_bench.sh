#!/usr/bin/env bash
# NBD read throughput of qnbd next to nbdkit's file plugin and qemu-nbd: one
# 1 GiB file served read-only by each on loopback, measured in the same run
# with fio's nbd engine (random 4 KiB reads at 1 and 16 jobs, sequential 1 MiB
# reads at 4 jobs) and nbdcopy of the whole export to null:. Prints the raw
# numbers and a table of ratios qnbd/peer (above 1: qnbd is faster).
#
#   bash bench/nbd_bench.sh [build-dir]     (default build/rel; a Release build)
# Environment: RUNTIME (seconds per fio run, default 10), SIZE_MB (default 1024).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/rel}"
qnbd="$build/src/opt/qnbd/qnbd"
runtime="${RUNTIME:-10}"
size_mb="${SIZE_MB:-1024}"

for tool in fio nbdcopy nbdkit qemu-nbd python3; do
  command -v "$tool" >/dev/null || { echo "nbd_bench: $tool is missing" >&2; exit 1; }
done
[ -x "$qnbd" ] || { echo "nbd_bench: $qnbd not built (cmake -DCMAKE_BUILD_TYPE=Release)" >&2; exit 1; }

work="$(mktemp -d /tmp/qnbd_bench_XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/bench/nbd_bench_lib.sh"

img="$work/disk.img"
echo "nbd_bench: writing a ${size_mb} MiB file"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$img"
cat "$img" >/dev/null # every server reads from the page cache

# qnbd: read-only, its log kept quiet; stdin held open for its terminal shell.
q_port="$(free_port)"
printf '[qnbd]\nnbd_server_port=%s\nnbd_readonly=true\n[debug]\nshell_server_port=0\nhttp_server_port=0\n[log]\nlevel=err\n' \
  "$q_port" >"$work/qnbd.ini"
start_held "$work/qnbd.log" env QN_LOG_LEVEL=err "$qnbd" -q -c "$work/qnbd.ini" -s "nbd_server_port=$q_port"
k_port="$(free_port)"
nbdkit --foreground --readonly --port="$k_port" --ipaddr=127.0.0.1 file "$img" &
pids+=($!)
m_port="$(free_port)"
qemu-nbd --read-only --persistent --shared=0 --format=raw --bind=127.0.0.1 --port="$m_port" --export-name=disk "$img" &
pids+=($!)
wait_port "$q_port"
wait_port "$k_port"
wait_port "$m_port"

declare -A uri=(
  [qnbd]="nbd://127.0.0.1:$q_port/$img"
  [nbdkit]="nbd://127.0.0.1:$k_port/"
  [qemu-nbd]="nbd://127.0.0.1:$m_port/disk"
)
servers=(qnbd nbdkit qemu-nbd)
tests=("randread 4k x1" "randread 4k x16" "read 1m x4" "nbdcopy")
declare -A result

for s in "${servers[@]}"; do
  echo "nbd_bench: $s"
  result["$s|randread 4k x1"]=$(run_fio "${uri[$s]}" randread 4k 1 iops)
  result["$s|randread 4k x16"]=$(run_fio "${uri[$s]}" randread 4k 16 iops)
  result["$s|read 1m x4"]=$(run_fio "${uri[$s]}" read 1m 4 mibs)
  result["$s|nbdcopy"]=$(run_copy "${uri[$s]}")
done

units=("IOPS" "IOPS" "MiB/s" "MiB/s")
echo
printf '%-18s %-6s %12s %12s %12s %14s %14s\n' test unit qnbd nbdkit qemu-nbd qnbd/nbdkit qnbd/qemu-nbd
for i in "${!tests[@]}"; do
  t="${tests[$i]}"
  q=${result["qnbd|$t"]} k=${result["nbdkit|$t"]} m=${result["qemu-nbd|$t"]}
  printf '%-18s %-6s %12s %12s %12s %14s %14s\n' "$t" "${units[$i]}" "$q" "$k" "$m" \
    "$(ratio "$q" "$k")" "$(ratio "$q" "$m")"
done
