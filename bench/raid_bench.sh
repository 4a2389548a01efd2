#!/usr/bin/env bash
# Reads through qnbd's RAID sets and write cache next to the same data as one
# raw file, in one run of one qnbd: the raw file, RAID0 over 4 members
# (raid_raw), RAID5 over 5 members with md 1.2 superblocks (512 KiB chunks),
# the same RAID5 with one member missing (every read of it rebuilt from
# parity), an md 1.2 RAID5 over 4 members with 64 KiB chunks, whole and with
# one member missing, and the raw file under "?wcache=memory". fio's nbd
# engine (random 4 KiB reads at 1 and 16 jobs, sequential 1 MiB reads at 4
# jobs) and nbdcopy to null:; prints the numbers and each export's ratio to
# the raw file (1.00: as fast). Then writes: nbdcopy of the file into a raw
# file, a RAID0 and an md RAID5 of 4 members each (64 KiB chunks, 4 MiB
# requests: all but the ends of each request are whole RAID5 stripes), with
# the RAID5/RAID0 ratio.
#
#   bash bench/raid_bench.sh [build-dir [base-build-dir]]
# build-dir: default build/rel (an optimised build). With a base build, a
# second qnbd from it serves the same files and every read is measured on
# both, one right after the other (A/B in one run): a second table gives the
# base's numbers and ratios, and the last one each export's new/base ratio.
# Environment: RUNTIME (seconds per fio run, default 10), SIZE_MB (default
# 1024), EXPORTS (the read exports, default all), TESTS (the read tests,
# ";"-separated, default all), REPEAT (runs of each read on each server, the
# servers taking turns; the median is printed; default 1), WRITES=0 leaves
# the write row out.
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/rel}"
qnbd="$build/src/opt/qnbd/qnbd"
base_qnbd="${2:+$2/src/opt/qnbd/qnbd}"
runtime="${RUNTIME:-10}"
size_mb="${SIZE_MB:-1024}"

source "$root/bench/nbd_bench_lib.sh"
bench_init raid_bench fio nbdcopy python3
[ -x "$qnbd" ] || { echo "raid_bench: $qnbd not built" >&2; exit 1; }
[ -z "$base_qnbd" ] || [ -x "$base_qnbd" ] || { echo "raid_bench: $base_qnbd not built" >&2; exit 1; }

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
data_off = 2048  # md 1.2 data offset, in sectors
def write_raid5(prefix, n, c, m):
    """An md 1.2 RAID5 (left-symmetric) of n members of m data bytes each,
    chunks of c bytes, holding the file; a short last stripe is padded with zeros."""
    uuid = os.urandom(16)
    fs = [open(os.path.join(work, f"{prefix}_{i}.img"), "wb") for i in range(n)]
    for i, f in enumerate(fs):
        f.write(bytes(4096))
        f.write(md.sb1(5, 2, n, c // 512, m // 512, data_off, m // 512, 8, i, i, uuid))
        f.seek(data_off * 512)
    src.seek(0)
    for s in range(m // c):
        p, _, data = md.stripe_roles(5, 2, n, s)
        pv = 0
        for role in data:
            b = src.read(c).ljust(c, b"\0")
            fs[role].write(b)
            pv ^= int.from_bytes(b, "little")
        fs[p].write(pv.to_bytes(c, "little"))
    for f in fs:
        f.write(bytes(12288))
        f.close()
# RAID5, 5 members, 512 KiB chunks.
n = 5
write_raid5("r5", n, chunk, size // (n - 1))
def qni(name, text):
    with open(os.path.join(work, name), "w") as f:
        f.write(text)
qni("r0.qni", "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid0\nchunk=512k\n[raid_dlist]\n" +
    "".join(f"{i}=r0_{i}.raw\n" for i in range(4)))
qni("r5.qni", "[base]\ntype=raid_mdadm\n[raid_dlist]\n" + "".join(f"{i}=r5_{i}.img\n" for i in range(n)))
qni("r5deg.qni", "[base]\ntype=raid_mdadm\n[raid_dlist]\n0=raid://slot/missing\n" +
    "".join(f"{i}=r5_{i}.img\n" for i in range(1, n)))
# RAID5, 4 members, 64 KiB chunks: a 1 MiB request spans 16 chunks over 6 stripes.
n4, c4 = 4, 65536
write_raid5("r54", n4, c4, -(-size // (n4 - 1) // c4) * c4)
qni("r54.qni", "[base]\ntype=raid_mdadm\n[raid_dlist]\n" + "".join(f"{i}=r54_{i}.img\n" for i in range(n4)))
qni("r54deg.qni", "[base]\ntype=raid_mdadm\n[raid_dlist]\n0=raid://slot/missing\n" +
    "".join(f"{i}=r54_{i}.img\n" for i in range(1, n4)))
# Write targets: empty members of 4-member sets and a file, all of the size.
for i in range(4):
    with open(os.path.join(work, f"w0_{i}.raw"), "wb") as f:
        f.truncate(size // 4)
wn = 4
wmember = -(-size // (wn - 1) // 65536) * 65536  # whole chunks, room for all of the file
wuuid = os.urandom(16)
for i in range(wn):
    with open(os.path.join(work, f"w5_{i}.img"), "wb") as f:
        f.write(bytes(4096))
        f.write(md.sb1(5, 2, wn, 128, wmember // 512, data_off, wmember // 512, 8, i, i, wuuid))
        f.truncate(data_off * 512 + wmember + 12288)
with open(os.path.join(work, "w.raw"), "wb") as f:
    f.truncate(size)
qni("w0.qni", "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid0\nchunk=64k\n[raid_dlist]\n" +
    "".join(f"{i}=w0_{i}.raw\n" for i in range(4)))
qni("w5.qni", "[base]\ntype=raid_mdadm\n[raid_dlist]\n" + "".join(f"{i}=w5_{i}.img\n" for i in range(wn)))
EOF
cat "$work"/*.img "$work"/*.raw >/dev/null # everything from the page cache

declare -A file=(
  [raw]="disk.img" [raid0]="r0.qni" [raid5]="r5.qni" [raid5-1]="r5deg.qni"
  [r5x4]="r54.qni" [r5x4-1]="r54deg.qni" [wcache]="disk.img?wcache=memory"
)
read -r -a exports <<<"${EXPORTS:-raw raid0 raid5 raid5-1 r5x4 r5x4-1 wcache}"
[ "${exports[0]}" = raw ] || exports=(raw "${exports[@]}")
IFS=';' read -r -a tests <<<"${TESTS:-randread 4k x1;randread 4k x16;read 1m x4;nbdcopy}"
declare -A uri result port

servers=(new)
start_qnbd false
wait_port "$q_port"
port[new]=$q_port
if [ -n "$base_qnbd" ]; then
  servers+=(base)
  qnbd="$base_qnbd" q_name=qnbd_base start_qnbd false
  port[base]=$q_port
  wait_port "$q_port"
fi
for v in "${servers[@]}"; do
  for e in "${exports[@]}"; do uri["$e@$v"]="nbd://127.0.0.1:${port[$v]}/$(enc "$work/${file[$e]}" /)"; done
done

# Each test of each export on every server, the servers one right after the
# other, so that a change of the machine's load meets both alike.
for e in "${exports[@]}"; do
  echo "raid_bench: $e (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  for t in "${tests[@]}"; do
    declare -A runs=()
    for ((k = 0; k < ${REPEAT:-1}; k++)); do
      for v in "${servers[@]}"; do runs[$v]+=" $(measure "${uri["$e@$v"]}" "$t")"; done
    done
    for v in "${servers[@]}"; do
      result["$e@$v|$t"]=$(python3 -c 'import statistics, sys; print("%.1f" % statistics.median(map(float, sys.argv[1:])))' ${runs[$v]})
      [ "${REPEAT:-1}" = 1 ] || echo "  $t $v:${runs[$v]}"
    done
    unset runs
  done
done

unit_of() { [[ $1 == rand* ]] && echo IOPS || echo MiB/s; }
for v in "${servers[@]}"; do
  echo
  echo "qnbd $v ($([ "$v" = new ] && echo "$qnbd" || echo "$base_qnbd"))"
  printf '%-16s %-6s' test unit
  for e in "${exports[@]}"; do printf ' %10s' "$e"; done
  for e in "${exports[@]:1}"; do printf ' %9s' "$e/raw"; done
  echo
  for t in "${tests[@]}"; do
    printf '%-16s %-6s' "$t" "$(unit_of "$t")"
    for e in "${exports[@]}"; do printf ' %10s' "${result["$e@$v|$t"]}"; done
    for e in "${exports[@]:1}"; do
      printf ' %9s' "$(ratio "${result["$e@$v|$t"]}" "${result["raw@$v|$t"]}")"
    done
    echo
  done
done
if [ -n "$base_qnbd" ]; then
  echo
  echo "new/base"
  printf '%-16s' test
  for e in "${exports[@]}"; do printf ' %10s' "$e"; done
  echo
  for t in "${tests[@]}"; do
    printf '%-16s' "$t"
    for e in "${exports[@]}"; do printf ' %10s' "$(ratio "${result["$e@new|$t"]}" "${result["$e@base|$t"]}")"; done
    echo
  done
fi
echo "raid_bench: load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
[ "${WRITES:-1}" != 0 ] || exit 0
q_port=${port[new]}

# Writes: the file copied into each target in 4 MiB requests.
declare -A wuri=(
  [raw]="nbd://127.0.0.1:$q_port/$(enc "$work/w.raw" /)"
  [raid0]="nbd://127.0.0.1:$q_port/$(enc "$work/w0.qni" /)"
  [raid5]="nbd://127.0.0.1:$q_port/$(enc "$work/w5.qni" /)"
)
declare -A wres
for e in raw raid0 raid5; do
  echo "raid_bench: write $e"
  start=$(date +%s.%N)
  nbdcopy --request-size=$((4 * 1024 * 1024)) "$work/disk.img" "${wuri[$e]}"
  end=$(date +%s.%N)
  wres[$e]=$(python3 -c "print('%.1f' % ($size_mb / ($end - $start)))")
done
# The RAID5 copy holds the data, with md's parity: read it back whole.
cmp -n "$((size_mb * 1024 * 1024))" <(nbdcopy "${wuri[raid5]}" - 2>/dev/null) "$work/disk.img" >/dev/null ||
  { echo "raid_bench: RAID5 write differs" >&2; exit 1; }
echo
printf '%-24s %-6s %10s %10s %10s %11s %9s %9s\n' test unit raw raid0 raid5 raid5/raid0 raid0/raw raid5/raw
printf '%-24s %-6s %10s %10s %10s %11s %9s %9s\n' "nbdcopy write" MiB/s "${wres[raw]}" "${wres[raid0]}" "${wres[raid5]}" \
  "$(ratio "${wres[raid5]}" "${wres[raid0]}")" "$(ratio "${wres[raid0]}" "${wres[raw]}")" \
  "$(ratio "${wres[raid5]}" "${wres[raw]}")"
