#!/usr/bin/env bash
# Reads of compressed and VDI images through qnbd, measured in one run: one
# 1 GiB source (half random, half compressible) served by one qnbd as a raw
# file, as qnz images (LZ4, 64 KiB and 1 MiB blocks) and as a VDI image, and
# the same VDI by qemu-nbd. Each export: nbdcopy to null: and fio's nbd engine
# (iodepth 1) with random 4 KiB reads at 1 and 16 jobs. Prints the numbers and
# the ratios qnz/raw and VDI qnbd/qemu-nbd (above 1: the first is faster).
#
#   bash bench/qnz_bench.sh [build-dir]   (default build/rel, built with -DQNBD_TESTS=ON:
#                                          its qnz writer is tests/lib_libblock_bdrv_qnz_test)
# Environment: RUNTIME (seconds per fio run, default 10), SIZE_MB (default 1024).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/rel}" && pwd)" # absolute: qnbd changes to its own directory
qnbd="$build/src/opt/qnbd/qnbd"
writer="$build/tests/lib_libblock_bdrv_qnz_test"
runtime="${RUNTIME:-10}"
size_mb="${SIZE_MB:-1024}"

source "$root/bench/nbd_bench_lib.sh"
bench_init qnz_bench fio nbdcopy qemu-nbd qemu-img python3
[ -x "$qnbd" ] || { echo "qnz_bench: $qnbd not built" >&2; exit 1; }
[ -x "$writer" ] || { echo "qnz_bench: $writer not built (-DQNBD_TESTS=ON)" >&2; exit 1; }

raw="$work/disk.raw"
half=$((size_mb * 1024 * 1024 / 2))
echo "qnz_bench: writing a ${size_mb} MiB source and its images"
{
  head -c "$half" /dev/urandom
  (yes "block $RANDOM of a compressible half, the same line again and again" || true) | head -c "$half"
} >"$raw"
write_qnz() {
  QNZ_WRITE_SRC="$raw" QNZ_WRITE_DST="$1" QNZ_WRITE_CODEC=1 QNZ_WRITE_BLOCK_LEN="$2" \
    "$writer" --gtest_filter=QnzDrv.WriterTool >"$work/writer.log" 2>&1 ||
    { cat "$work/writer.log" >&2; exit 1; }
}
write_qnz "$work/disk64k.qnz" 65536
write_qnz "$work/disk1m.qnz" 1048576
qemu-img convert -f raw -O vdi "$raw" "$work/disk.vdi"
cat "$work"/* >/dev/null # every server reads from the page cache
ls -l "$work"

start_qnbd true
m_port="$(free_port)"
qemu-nbd --read-only --persistent --shared=0 --format=vdi --bind=127.0.0.1 --port="$m_port" --export-name=disk \
  "$work/disk.vdi" &
pids+=($!)
wait_port "$q_port"
wait_port "$m_port"

declare -A uri=(
  [raw]="nbd://127.0.0.1:$q_port/$raw"
  [qnz64k]="nbd://127.0.0.1:$q_port/$work/disk64k.qnz"
  [qnz1m]="nbd://127.0.0.1:$q_port/$work/disk1m.qnz"
  [vdi]="nbd://127.0.0.1:$q_port/$work/disk.vdi"
  [vdi-qemu]="nbd://127.0.0.1:$m_port/disk"
)
exports=(raw qnz64k qnz1m vdi vdi-qemu)
tests=("nbdcopy" "randread 4k x1" "randread 4k x16")
units=("MiB/s" "IOPS" "IOPS")
declare -A result

measure_all "${exports[@]}"

echo
printf '%-16s %-6s %10s %10s %10s %10s %10s %12s %12s %14s\n' test unit raw qnz64k qnz1m vdi vdi-qemu \
  qnz64k/raw qnz1m/raw vdi/qemu-nbd
for i in "${!tests[@]}"; do
  t="${tests[$i]}"
  r=${result["raw|$t"]} a=${result["qnz64k|$t"]} b=${result["qnz1m|$t"]} v=${result["vdi|$t"]} m=${result["vdi-qemu|$t"]}
  printf '%-16s %-6s %10s %10s %10s %10s %10s %12s %12s %14s\n' "$t" "${units[$i]}" "$r" "$a" "$b" "$v" "$m" \
    "$(ratio "$a" "$r")" "$(ratio "$b" "$r")" "$(ratio "$v" "$m")"
done
