#!/usr/bin/env bash
# Cost of the disk-image driver's reads: one qcow2 image written twice by
# qemu-img from the same data (plain and compressed), served read-only by one
# qnbd and by qemu-nbd (one process per image), all in the same run: fio's nbd
# engine (random 4 KiB reads at 1 and 16 jobs) and nbdcopy to null:. Prints
# the raw numbers and the ratios qnbd/qemu-nbd (above 1: faster). The
# compressed image shows the driver's own check of each compressed cluster.
#
#   bash bench/image_bench.sh [build-dir]    (default build/rel)
# Environment: RUNTIME (seconds per fio run, default 10), SIZE_MB (default 512).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/rel}" && pwd)" # absolute: qnbd changes to its own directory
qnbd="$build/src/opt/qnbd/qnbd"
runtime="${RUNTIME:-10}"
size_mb="${SIZE_MB:-512}"

source "$root/bench/nbd_bench_lib.sh"
bench_init image_bench fio nbdcopy qemu-img qemu-nbd python3
[ -x "$qnbd" ] || { echo "image_bench: $qnbd not built" >&2; exit 1; }

# Text that deflate shrinks about fourfold, as a used disk's does: every
# compressed cluster has a real stream to inflate.
raw="$work/disk.raw"
echo "image_bench: writing a ${size_mb} MiB disk and its qcow2 images"
python3 - "$raw" "$size_mb" <<'EOF'
import random, sys
rng = random.Random(1)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(4096)]
with open(sys.argv[1], "wb") as f:
    block = b" ".join(rng.choice(words) for _ in range(300000))[: 1 << 20]
    for i in range(int(sys.argv[2])):
        f.write(block[i % 97:] + block[: i % 97])
EOF
qemu-img convert -f raw -O qcow2 "$raw" "$work/plain.qcow2"
qemu-img convert -f raw -O qcow2 -c "$raw" "$work/packed.qcow2"
rm -f "$raw"
cat "$work/plain.qcow2" "$work/packed.qcow2" >/dev/null # every server reads from the page cache

start_qnbd true
declare -A uri=(
  [qnbd-plain]="nbd://127.0.0.1:$q_port/$work/plain.qcow2"
  [qnbd-packed]="nbd://127.0.0.1:$q_port/$work/packed.qcow2"
)
for kind in plain packed; do
  port="$(free_port)"
  qemu-nbd --read-only --persistent --shared=32 --format=qcow2 --bind=127.0.0.1 --port="$port" \
    "$work/$kind.qcow2" &
  pids+=($!)
  wait_port "$port"
  uri[qemu-$kind]="nbd://127.0.0.1:$port/"
done
wait_port "$q_port"

servers=(qnbd-plain qemu-plain qnbd-packed qemu-packed)
tests=("randread 4k x1" "randread 4k x16" "nbdcopy")
units=("IOPS" "IOPS" "MiB/s")
declare -A result

measure_all "${servers[@]}"

echo
printf '%-18s %-6s %-7s %12s %12s %12s\n' test unit image qnbd qemu-nbd qnbd/qemu
for i in "${!tests[@]}"; do
  t="${tests[$i]}"
  for kind in plain packed; do
    a=${result["qnbd-$kind|$t"]} b=${result["qemu-$kind|$t"]}
    printf '%-18s %-6s %-7s %12s %12s %12s\n' "$t" "${units[$i]}" "$kind" "$a" "$b" "$(ratio "$a" "$b")"
  done
done
