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

source "$root/bench/nbd_bench_lib.sh"
bench_init nbd_bench fio nbdcopy nbdkit qemu-nbd python3
[ -x "$qnbd" ] || { echo "nbd_bench: $qnbd not built (cmake -DCMAKE_BUILD_TYPE=Release)" >&2; exit 1; }

img="$work/disk.img"
echo "nbd_bench: writing a ${size_mb} MiB file"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$img"
cat "$img" >/dev/null # every server reads from the page cache

# qnbd: read-only, its log kept quiet; stdin held open for its terminal shell.
start_qnbd true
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

measure_all "${servers[@]}"

units=("IOPS" "IOPS" "MiB/s" "MiB/s")
echo
printf '%-18s %-6s %12s %12s %12s %14s %14s\n' test unit qnbd nbdkit qemu-nbd qnbd/nbdkit qnbd/qemu-nbd
for i in "${!tests[@]}"; do
  t="${tests[$i]}"
  q=${result["qnbd|$t"]} k=${result["nbdkit|$t"]} m=${result["qemu-nbd|$t"]}
  printf '%-18s %-6s %12s %12s %12s %14s %14s\n' "$t" "${units[$i]}" "$q" "$k" "$m" \
    "$(ratio "$q" "$k")" "$(ratio "$q" "$m")"
done
