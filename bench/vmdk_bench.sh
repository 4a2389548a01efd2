#!/usr/bin/env bash
# Making a streamOptimized VMDK image: qnbd's stream writer (nbdcopy -R 1 into a
# writable ".vmdk" export, deflate levels 1 and 6, with 1, 2, 4 and 8 deflate
# threads) next to qemu-img convert -O vmdk -o subformat=streamOptimized, on the
# same mixed source (half random, half text) in the same run. The writer
# deflates on one thread per processor qnbd may run on: the server is pinned
# to the first T processors (taskset) for the runs with T threads. Prints MiB/s of
# source, image sizes and the ratios qnbd/qemu-img (speed above 1: qnbd is
# faster; size below 1: qnbd is smaller). Every image is checked with qemu-img
# compare, and the images of one level must have the same sha256 whatever the
# thread count (the descriptor, whose content ids are random, left out).
#
#   bash bench/vmdk_bench.sh [build-dir]     (default build/rel; an optimised build)
# Environment: SIZE_MB (default 1024, a multiple of 8), THREADS (default "1 2 4 8").
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/rel}"
qnbd="$build/src/opt/qnbd/qnbd"
size_mb="${SIZE_MB:-1024}"

# shellcheck source=bench/nbd_bench_lib.sh
. "$root/bench/nbd_bench_lib.sh"
bench_init vmdk_bench nbdcopy qemu-img python3
[ -x "$qnbd" ] || { echo "vmdk_bench: $qnbd not built (cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo)" >&2; exit 1; }

src="$work/src.raw"
echo "vmdk_bench: writing a ${size_mb} MiB source (half random, half text)"
python3 - "$src" "$size_mb" <<'EOF'
import os, random, sys
path, size_mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(5000)]
lines = []
n = 0
while n < 4 << 20:
    line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + "\n"
    lines.append(line)
    n += len(line)
text = "".join(lines).encode()[:4 << 20]
with open(path, "wb") as f:
    for i in range(size_mb // 8):  # 4 MiB random, 4 MiB text, in turn
        f.write(os.urandom(4 << 20))
        f.write(text)
EOF
cat "$src" >/dev/null # from the page cache for every writer
size=$((size_mb * 1024 * 1024))

start_qnbd false
wait_port "$q_port"
qnbd_pid="${pids[-1]}"

now() { date +%s.%N; }
# sha256 of an image without its descriptor (sectors 1 to 20).
digest() { { head -c 512 "$1"; tail -c +$((21 * 512 + 1)) "$1"; } | sha256sum | cut -c1-16; }
declare -A mibs bytes sums
threads_list="${THREADS:-1 2 4 8}"
for t in $threads_list; do
  [ "$t" -le "$(nproc)" ] || { echo "vmdk_bench: $t threads need $t processors; this machine has $(nproc)" >&2; exit 1; }
done
writers=()

for level in 1 6; do
  for threads in $threads_list; do
    w="qnbd${level}_$threads"
    writers+=("$w")
    img="$work/$w.vmdk"
    : >"$img"
    name="$(enc "$img?fsize=$size&pack_level=$level")"
    taskset -a -p -c "0-$((threads - 1))" "$qnbd_pid" >/dev/null
    echo "vmdk_bench: qnbd level $level, $threads threads"
    t0=$(now)
    nbdcopy -R 1 "$src" "nbd://127.0.0.1:$q_port/$name"
    t1=$(now)
    # Finished and let go of: the writer syncs and closes the image after the client has gone.
    until qemu-img info -f vmdk "$img" >/dev/null 2>&1; do sleep 0.05; done
    mibs[$w]=$(python3 -c "print('%.1f' % ($size_mb / ($t1 - $t0)))")
    bytes[$w]=$(stat -c %s "$img")
    sums[$w]=$(digest "$img")
    qemu-img compare -q -f raw -F vmdk "$src" "$img"
    first="qnbd${level}_${threads_list%% *}"
    [ "${sums[$w]}" = "${sums[$first]}" ] || { echo "vmdk_bench: $w differs from $first" >&2; exit 1; }
    rm -f "$img"
  done
done

echo "vmdk_bench: qemu-img convert"
img="$work/qemu.vmdk"
t0=$(now)
qemu-img convert -f raw -O vmdk -o subformat=streamOptimized "$src" "$img"
t1=$(now)
mibs[qemu]=$(python3 -c "print('%.1f' % ($size_mb / ($t1 - $t0)))")
bytes[qemu]=$(stat -c %s "$img")
qemu-img compare -q -f raw -F vmdk "$src" "$img"

echo
printf '%-28s %10s %14s %18s %16s %16s\n' writer MiB/s "image bytes" "sha256 (no desc.)" "speed/qemu-img" \
  "size/qemu-img"
for w in "${writers[@]}" qemu; do
  label="qemu-img convert"
  if [ "$w" != qemu ]; then
    level="${w#qnbd}"
    label="qnbd, level ${level%%_*}, ${level#*_} threads"
  fi
  printf '%-28s %10s %14s %18s %16s %16s\n' "$label" "${mibs[$w]}" "${bytes[$w]}" "${sums[$w]:--}" \
    "$(ratio "${mibs[$w]}" "${mibs[qemu]}")" "$(ratio "${bytes[$w]}" "${bytes[qemu]}")"
done
