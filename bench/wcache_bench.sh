#!/usr/bin/env bash
# Writes and reads through qnbd's write cache ("?wcache=" over a raw file)
# next to the peers that do the same, in one run: nbdkit's cow filter over
# the same file, and qemu-nbd over a qcow2 overlay whose backing file is the
# same file, and, last, qnbd serving the file itself (what the request path
# costs without a cache). fio's nbd engine at iodepth 1: sequential 1 MiB
# writes (MiB/s), random 4 KiB writes and reads (IOPS); each server starts
# with an empty cache or overlay. Prints the numbers and the cache's ratio to
# each (1.00: as fast, above 1: faster).
#
#   bash bench/wcache_bench.sh [build-dir]     (default build/rel; an optimised build)
# Environment: RUNTIME (seconds per fio run, default 10), SIZE_MB (default 512).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/rel}"
qnbd="$build/src/opt/qnbd/qnbd"
runtime="${RUNTIME:-10}"
size_mb="${SIZE_MB:-512}"

source "$root/bench/nbd_bench_lib.sh"
bench_init wcache_bench fio nbdkit qemu-nbd qemu-img python3
[ -x "$qnbd" ] || { echo "wcache_bench: $qnbd not built" >&2; exit 1; }

echo "wcache_bench: writing a ${size_mb} MiB source"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/base.img"
cat "$work/base.img" >/dev/null # from the page cache

tests=("write 1m x1" "randwrite 4k x1" "randread 4k x1")
declare -A result

# One server per peer, each with a fresh cache: qnbd, nbdkit cow, qemu-nbd
# qcow2; then qnbd without a cache (it writes the source: last).
for peer in qnbd cow qcow2 raw; do
  echo "wcache_bench: $peer"
  rm -f "$work/q.cache" "$work/q.qni" "$work/overlay.qcow2" "$work"/*.stdin
  port="$(free_port)"
  case "$peer" in
    qnbd | raw)
      start_qnbd false
      port="$q_port"
      name="$work/base.img"
      [ "$peer" = qnbd ] && name="$name?wcache=$work/q.cache"
      u="nbd://127.0.0.1:$port/$(enc "$name" /)"
      ;;
    cow)
      start_held "$work/cow.log" nbdkit -f -i 127.0.0.1 -p "$port" --filter=cow file "$work/base.img"
      u="nbd://127.0.0.1:$port/"
      ;;
    qcow2)
      qemu-img create -q -f qcow2 -b "$work/base.img" -F raw "$work/overlay.qcow2"
      start_held "$work/qemu.log" qemu-nbd -f qcow2 -b 127.0.0.1 -p "$port" -x "" -t "$work/overlay.qcow2"
      u="nbd://127.0.0.1:$port/"
      ;;
  esac
  wait_port "$port"
  for t in "${tests[@]}"; do result["$peer|$t"]=$(measure "$u" "$t"); done
  kill "${pids[-1]}"
  wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
done

echo
printf '| %-24s | %9s | %10s | %10s | %9s | %6s | %8s | %6s |\n' test qnbd "nbdkit cow" "qemu qcow2" "qnbd raw" /cow /qcow2 /raw
printf '| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n'
for t in "${tests[@]}"; do
  q="${result[qnbd|$t]}" c="${result[cow|$t]}" k="${result[qcow2|$t]}" r="${result[raw|$t]}"
  unit=$([[ $t == rand* ]] && echo IOPS || echo MiB/s)
  printf '| %-24s | %9s | %10s | %10s | %9s | %6s | %8s | %6s |\n' "$t ($unit)" "$q" "$c" "$k" "$r" \
    "$(ratio "$q" "$c")" "$(ratio "$q" "$k")" "$(ratio "$q" "$r")"
done
