#!/usr/bin/env bash
# Coverage-guided fuzzing of the parsers of outside bytes: builds the libFuzzer
# harnesses of tests/fuzz with clang (ASan+UBSan), runs each for SECONDS with a
# per-input time limit and a memory limit, merges what adds coverage into
# tests/fuzz/corpus/NAME, and fails on any crash, sanitizer report, leak,
# time-out or out-of-memory, printing the reproducing input.
#   bash scripts/fuzz.sh [SECONDS] [NAME...]   run (default 60 s, every harness)
#   bash scripts/fuzz.sh --list                name every harness
# FUZZ_JOBS=N runs N harnesses at once (default 1); FUZZ_TIMEOUT (s, per
# input, default 60) and FUZZ_RSS_MB (default 2048) set the limits;
# FUZZ_MERGE=0 leaves the repository's corpora as they are.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_dir=$root/tests/fuzz
build=$root/build/fuzz

all_names() {
  for f in "$fuzz_dir"/*_fuzz.cpp; do
    f=${f##*/}
    echo "${f%_fuzz.cpp}"
  done
}

if [ "${1:-}" = "--list" ]; then
  all_names
  exit 0
fi

seconds=60
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
names=("$@")
[ ${#names[@]} -eq 0 ] && mapfile -t names < <(all_names)
for n in "${names[@]}"; do
  if [ ! -f "$fuzz_dir/${n}_fuzz.cpp" ]; then
    echo "fuzz: no harness $n (see --list)" >&2
    exit 2
  fi
done

jobs=${FUZZ_JOBS:-1}
# The time-out finds hangs: an image at the bounds the drivers allow (a VMDK
# grain directory of 35,000 entries, a VHDX table of 450 MiB) takes up to
# 50 s to open in the instrumented build on a busy machine, under 1 s in the
# optimised one.
timeout=${FUZZ_TIMEOUT:-60}
rss=${FUZZ_RSS_MB:-2048}
merge=${FUZZ_MERGE:-1}

for tool in clang clang++; do
  if ! command -v $tool >/dev/null; then
    echo "fuzz: $tool is missing (bash scripts/setup.sh installs it)" >&2
    exit 2
  fi
done

# Build: every library instrumented for coverage and the sanitizers (the top
# CMakeLists does that under QNBD_FUZZ), asserts kept.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DQNBD_FUZZ=ON -DQNBD_TESTS=OFF -DQNBD_SANITIZE=OFF -DQNBD_WERROR=OFF "${launcher[@]}" >/dev/null ||
    exit 2
fi
targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
if ! cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-3}" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log" >&2
  echo "fuzz: build failed (full log: $build/build.log)" >&2
  exit 2
fi

# The harnesses that sandbox themselves write only beneath their working
# folder: the run starts in the worktree, and libFuzzer's merge keeps its
# control file beneath it too (in /tmp the sandboxed inner merge could not
# write it, and the merge would add nothing).
cd "$root" || exit 2
export TMPDIR=$build/tmp
mkdir -p "$TMPDIR"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0:allow_user_segv_handler=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# Leaks of the third-party image libraries themselves (named in the file).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$fuzz_dir/lsan.supp:print_suppressions=0}

# One harness: fuzz in a work corpus seeded from the repository's, then merge
# what adds coverage back. Writes its result line to $build/result/NAME.
run_one() {
  local n=$1
  local bin=$build/tests/fuzz/fuzz_$n
  local seeds=$fuzz_dir/corpus/$n work=$build/corpus/$n art=$build/artifacts/$n/ log=$build/log/$n.log
  mkdir -p "$seeds" "$work" "$art" "$build/log" "$build/result"
  rm -f "$art"*
  "$bin" "$work" "$seeds" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss" \
    -malloc_limit_mb="$rss" -print_final_stats=1 -artifact_prefix="$art" >"$log" 2>&1
  local rc=$?
  local execs cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  if [ $rc -ne 0 ]; then
    echo "FAIL $n exit $rc execs ${execs:-?} cov ${cov:-?} ft ${ft:-?}" >"$build/result/$n"
    return
  fi
  if [ "$merge" = 1 ]; then
    "$bin" -merge=1 -timeout="$timeout" -rss_limit_mb="$rss" -malloc_limit_mb="$rss" "$seeds" "$work" \
      >>"$log" 2>&1
  fi
  echo "ok   $n execs ${execs:-?} cov ${cov:-?} ft ${ft:-?}" >"$build/result/$n"
}

rm -rf "$build/result"
running=0
for n in "${names[@]}"; do
  run_one "$n" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for n in "${names[@]}"; do
  line=$(cat "$build/result/$n" 2>/dev/null || echo "FAIL $n no result")
  echo "fuzz: $line"
  case $line in
    FAIL*)
      failed=1
      log=$build/log/$n.log
      echo "---- $n: the fault (full log: $log)"
      grep -m 1 -A 30 -E '^==[0-9]+==|runtime error|ALARM|out-of-memory|deadly signal' "$log" | head -n 40
      for input in "$build/artifacts/$n/"*; do
        [ -f "$input" ] || continue
        echo "---- reproducing input: $input ($(stat -c %s "$input") bytes)"
        od -A x -t x1z -v "$input" | head -n 16
        echo "---- replay: $build/tests/fuzz/fuzz_$n $input"
      done
      ;;
  esac
done
exit $failed
