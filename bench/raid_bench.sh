#!/usr/bin/env bash
# Reads through qnbd's RAID sets and write cache next to the same data as one
# raw file, in one run of one qnbd: the raw file, RAID0 over 4 members
# (raid_raw), RAID5 over 5 members with md 1.2 superblocks, the same RAID5 with
# one member missing (every read of it rebuilt from parity), and the raw file
# under "?wcache=memory". fio's nbd engine (random 4 KiB reads at 1 and 16
# jobs, sequential 1 MiB reads at 4 jobs) and nbdcopy to null:; prints the
# numbers and each export's ratio to the raw file (1.00: as fast).
#
#   bash bench/raid_bench.sh [build-dir]     (default build/rel; an optimised build)
# Environment: RUNTIME (seconds per fio run, default 10), SIZE_MB (default 1024).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/rel}"
qnbd="$build/src/opt/qnbd/qnbd"
runtime="${RUNTIME:-10}"
size_mb="${SIZE_MB:-1024}"

source "$root/bench/nbd_bench_lib.sh"
bench_init raid_bench fio nbdcopy python3
[ -x "$qnbd" ] || { echo "raid_bench: $qnbd not built" >&2; exit 1; }

echo "raid_bench: writing ${size_mb} MiB as a file, a RAID0 and an md RAID5 set"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/disk.img"
# Members written stripe by stripe with md's layout (tests/e2e/md_fixture.py).
PYTHONPATH="$root/tests/e2e" python3 - "$work" <<'EOF'
import os, sys
import md_fixture as md
work = sys.argv[1]
chunk = 512 * 1024
src = open(os.path.join(work, "disk.img"), "rb")
size = os.path.getsize(os.path.join(work, "disk.img"))
# RAID0, 4 members, no superblocks.
r0 = [open(os.path.join(work, f"r0_{i}.raw"), "wb") for i in range(4)]
for k in range(size // chunk):
    r0[k % 4].write(src.read(chunk))
for f in r0:
    f.close()
# RAID5 left-symmetric, 5 members, md 1.2 (data at sector 2048).
n, data_off = 5, 2048
member = size // (n - 1)
uuid = os.urandom(16)
r5 = [open(os.path.join(work, f"r5_{i}.img"), "wb") for i in range(n)]
for i, f in enumerate(r5):
    f.write(bytes(4096))
    f.write(md.sb1(5, 2, n, chunk // 512, member // 512, data_off, member // 512, 8, i, i, uuid))
    f.seek(data_off * 512)
src.seek(0)
for s in range(member // chunk):
    p, _, data = md.stripe_roles(5, 2, n, s)
    pv = 0
    for role in data:
        c = src.read(chunk)
        r5[role].write(c)
        pv ^= int.from_bytes(c, "little")
    r5[p].write(pv.to_bytes(chunk, "little"))
for f in r5:
    f.write(bytes(12288))
    f.close()
def qni(name, text):
    with open(os.path.join(work, name), "w") as f:
        f.write(text)
qni("r0.qni", "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid0\nchunk=512k\n[raid_dlist]\n" +
    "".join(f"{i}=r0_{i}.raw\n" for i in range(4)))
qni("r5.qni", "[base]\ntype=raid_mdadm\n[raid_dlist]\n" + "".join(f"{i}=r5_{i}.img\n" for i in range(n)))
qni("r5deg.qni", "[base]\ntype=raid_mdadm\n[raid_dlist]\n0=raid://slot/missing\n" +
    "".join(f"{i}=r5_{i}.img\n" for i in range(1, n)))
EOF
cat "$work"/*.img "$work"/*.raw >/dev/null # everything from the page cache

start_qnbd true
wait_port "$q_port"

declare -A uri=(
  [raw]="nbd://127.0.0.1:$q_port/$(enc "$work/disk.img" /)"
  [raid0]="nbd://127.0.0.1:$q_port/$(enc "$work/r0.qni" /)"
  [raid5]="nbd://127.0.0.1:$q_port/$(enc "$work/r5.qni" /)"
  [raid5-1]="nbd://127.0.0.1:$q_port/$(enc "$work/r5deg.qni" /)"
  [wcache]="nbd://127.0.0.1:$q_port/$(enc "$work/disk.img?wcache=memory" /)"
)
exports=(raw raid0 raid5 raid5-1 wcache)
tests=("randread 4k x1" "randread 4k x16" "read 1m x4" "nbdcopy")
declare -A result

measure_all "${exports[@]}"

units=("IOPS" "IOPS" "MiB/s" "MiB/s")
echo
printf '%-16s %-6s' test unit
for e in "${exports[@]}"; do printf ' %10s' "$e"; done
for e in "${exports[@]:1}"; do printf ' %9s' "$e/raw"; done
echo
for i in "${!tests[@]}"; do
  t="${tests[$i]}"
  printf '%-16s %-6s' "$t" "${units[$i]}"
  for e in "${exports[@]}"; do printf ' %10s' "${result["$e|$t"]}"; done
  for e in "${exports[@]:1}"; do
    printf ' %9s' "$(ratio "${result["$e|$t"]}" "${result["raw|$t"]}")"
  done
  echo
done
