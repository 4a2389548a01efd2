#!/usr/bin/env bash
# Cost of the "aff4" driver: one file served read-only by one qnbd twice, as
# "disk.aff4" through the stand-in AFF4 library (a raw file behind the six
# entry points) and as "disk.img" through the file driver, next to nbdkit's
# file plugin, all in the same run: fio's nbd engine (random 4 KiB reads at 1
# and 16 jobs, sequential 1 MiB reads at 4 jobs) and nbdcopy to null:. Prints
# the raw numbers and the ratios aff4/file and aff4/nbdkit (above 1: faster).
#
#   bash bench/aff4_bench.sh [build-dir]    (default build/rel, built with tests
#                                            on, so tests/aff4_stub exists)
# Environment: RUNTIME (seconds per fio run, default 10), SIZE_MB (default 1024).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/rel}" && pwd)" # absolute: qnbd changes to its own directory
qnbd="$build/src/opt/qnbd/qnbd"
stub="$build/tests/aff4_stub/full"
runtime="${RUNTIME:-10}"
size_mb="${SIZE_MB:-1024}"

source "$root/bench/nbd_bench_lib.sh"
bench_init aff4_bench fio nbdcopy nbdkit python3
[ -x "$qnbd" ] || { echo "aff4_bench: $qnbd not built" >&2; exit 1; }
[ -f "$stub/libaff4.dll" ] || { echo "aff4_bench: $stub/libaff4.dll not built (-DQNBD_TESTS=ON)" >&2; exit 1; }

img="$work/disk.img"
echo "aff4_bench: writing a ${size_mb} MiB file"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$img"
ln "$img" "$work/disk.aff4" # the same bytes under the name the aff4 driver takes
cat "$img" >/dev/null       # every server reads from the page cache

start_qnbd true LD_LIBRARY_PATH="$stub"
k_port="$(free_port)"
nbdkit --foreground --readonly --port="$k_port" --ipaddr=127.0.0.1 file "$img" &
pids+=($!)
wait_port "$q_port"
wait_port "$k_port"

declare -A uri=(
  [aff4]="nbd://127.0.0.1:$q_port/$work/disk.aff4"
  [file]="nbd://127.0.0.1:$q_port/$img"
  [nbdkit]="nbd://127.0.0.1:$k_port/"
)
servers=(aff4 file nbdkit)
tests=("randread 4k x1" "randread 4k x16" "read 1m x4" "nbdcopy")
units=("IOPS" "IOPS" "MiB/s" "MiB/s")
declare -A result

measure_all "${servers[@]}"

echo
printf '%-18s %-6s %12s %12s %12s %12s %12s\n' test unit "qnbd aff4" "qnbd file" nbdkit aff4/file aff4/nbdkit
for i in "${!tests[@]}"; do
  t="${tests[$i]}"
  a=${result["aff4|$t"]} f=${result["file|$t"]} k=${result["nbdkit|$t"]}
  printf '%-18s %-6s %12s %12s %12s %12s %12s\n' "$t" "${units[$i]}" "$a" "$f" "$k" "$(ratio "$a" "$f")" \
    "$(ratio "$a" "$k")"
done
