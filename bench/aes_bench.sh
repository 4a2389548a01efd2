#!/usr/bin/env bash
# Read throughput of an AES-256-XTS export ("?alg=aes&key=K") next to the
# same file served plain, by this build and, when given, by another build of
# qnbd (an earlier one, to compare the cipher's changes), in the same run:
# fio's nbd engine (sequential 1 MiB reads at 1 and 4 jobs, random 4 KiB
# reads at 16 jobs) and nbdcopy of the whole export to null:. Prints the raw
# numbers and the ratios AES/plain and this build/other build.
#
#   bash bench/aes_bench.sh [build-dir] [other-build-dir]   (default build/rel)
# Environment: RUNTIME (seconds per fio run, default 10), SIZE_MB (default 512).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/rel}"
other="${2:-}"
qnbd="$build/src/opt/qnbd/qnbd"
runtime="${RUNTIME:-10}"
size_mb="${SIZE_MB:-512}"

source "$root/bench/nbd_bench_lib.sh"
bench_init aes_bench fio nbdcopy python3
[ -x "$qnbd" ] || { echo "aes_bench: $qnbd not built" >&2; exit 1; }

img="$work/disk.img"
echo "aes_bench: writing a ${size_mb} MiB file"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$img"
cat "$img" >/dev/null
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
aes_name="$(enc "$img?alg=aes&key=$key")"

q_name=this start_qnbd true
this_port="$q_port"
declare -A uri=([plain]="nbd://127.0.0.1:$this_port/$(enc "$img")" [aes]="nbd://127.0.0.1:$this_port/$aes_name")
servers=(plain aes)
if [ -n "$other" ]; then
  qnbd="$other/src/opt/qnbd/qnbd" q_name=other start_qnbd true
  uri[aes-other]="nbd://127.0.0.1:$q_port/$aes_name"
  servers+=(aes-other)
  wait_port "$q_port"
fi
wait_port "$this_port"

tests=("read 1m x1" "read 1m x4" "randread 4k x16" "nbdcopy")
units=("MiB/s" "MiB/s" "IOPS" "MiB/s")
declare -A result
measure_all "${servers[@]}"

echo
printf '%-16s %-6s %10s %10s %10s %10s %12s\n' test unit plain aes aes-other aes/plain this/other
for i in "${!tests[@]}"; do
  t="${tests[$i]}"
  p=${result["plain|$t"]} a=${result["aes|$t"]} o=${result["aes-other|$t"]:-}
  printf '%-16s %-6s %10s %10s %10s %10s %12s\n' "$t" "${units[$i]}" "$p" "$a" "${o:--}" "$(ratio "$a" "$p")" \
    "$([ -n "$o" ] && ratio "$a" "$o" || echo -)"
done
