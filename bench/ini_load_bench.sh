#!/usr/bin/env bash
# What reading a large ini file costs: the time iniparser_load takes for a
# file of KEYS distinct keys in one section and for one of KEYS sections of
# one key each (every value is then looked up and checked). With BASE set to
# a git revision, the same program is also built with that revision's
# dictionary (src/lib/libconf/ini/dictionary.cpp) in place of this tree's,
# and both are timed in turn: the ratio base/this says what the change
# gained.
#
#   bash bench/ini_load_bench.sh [build-dir]     (default build/rel; a Release build)
# Environment: KEYS (default 100000), RUNS (loads timed per case, the median
# printed; default 3), BASE (a revision to compare against; none by default).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/rel}"
keys="${KEYS:-100000}"
runs="${RUNS:-3}"
base="${BASE:-}"
libs=("$build/src/lib/libconf/libconf.a" "$build/src/lib/liblog/liblog.a" "$build/src/lib/libpal/libpal.a")
for lib in "${libs[@]}"; do
  [ -f "$lib" ] || { echo "ini_load_bench: $lib not built (cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/bench.cpp" <<'CPP'
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libconf/ini/iniparser.h"

static double now()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Median seconds of a load of path; exits when a value is not found. */
static double load_time(const char *path, int keys, bool sections, int runs)
{
  std::vector<double> times;
  for (int r = 0; r < runs; r++) {
    const double t0 = now();
    ini_dictionary *d = iniparser_load(path);
    times.push_back(now() - t0);
    if (d == nullptr) {
      fprintf(stderr, "load of %s failed\n", path);
      exit(1);
    }
    for (int i = 0; i < keys; i++) {
      const std::string key = sections ? "s" + std::to_string(i) + "\tkey" : "s\tkey" + std::to_string(i);
      const char *v = ini_dict_get(d, key.c_str(), nullptr);
      if (v == nullptr || v != "v" + std::to_string(i)) {
        fprintf(stderr, "%s: %s not found\n", path, key.c_str());
        exit(1);
      }
    }
    ini_dict_free(d);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int main(int argc, char **argv)
{
  if (argc < 5) return 2;
  const int keys = atoi(argv[3]), runs = atoi(argv[4]);
  printf("%-8s %d keys, one section   %10.3f s\n", argv[0] + std::string(argv[0]).rfind('/') + 1, keys,
         load_time(argv[1], keys, false, runs));
  printf("%-8s %d sections, one key   %10.3f s\n", argv[0] + std::string(argv[0]).rfind('/') + 1, keys,
         load_time(argv[2], keys, true, runs));
  return 0;
}
CPP

awk -v n="$keys" 'BEGIN { print "[s]"; for (i = 0; i < n; i++) print "key" i " = v" i }' >"$work/keys.ini"
awk -v n="$keys" 'BEGIN { for (i = 0; i < n; i++) { print "[s" i "]"; print "key = v" i } }' >"$work/sections.ini"

link=("${libs[@]}" "${libs[@]}" $(pkg-config --libs libxxhash) -lpthread -ldl)
g++ -std=c++20 -O2 -I"$root/src/lib" "$work/bench.cpp" "${link[@]}" -o "$work/this"
"$work/this" "$work/keys.ini" "$work/sections.ini" "$keys" "$runs" | tee "$work/this.out"
[ -n "$base" ] || exit 0

# The base's dictionary, linked ahead of the library so its definitions are the ones taken.
git -C "$root" show "$base:src/lib/libconf/ini/dictionary.cpp" >"$work/base_dictionary.cpp"
g++ -std=c++20 -O2 -I"$root/src/lib" -c "$work/base_dictionary.cpp" -o "$work/base_dictionary.o"
g++ -std=c++20 -O2 -I"$root/src/lib" "$work/bench.cpp" "$work/base_dictionary.o" "${link[@]}" -o "$work/base"
"$work/base" "$work/keys.ini" "$work/sections.ini" "$keys" "$runs" | tee "$work/base.out"
paste "$work/base.out" "$work/this.out" |
  awk '{ split($0, p, "\t"); nb = split(p[1], b, " "); nt = split(p[2], t, " ");
         printf "ratio base/this, %s %s %s %s %10.1f\n", b[2], b[3], b[4], b[5], b[nb - 1] / t[nt - 1] }'
