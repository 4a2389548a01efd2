#!/usr/bin/env bash
# What the secrets the service holds cost every log message: the time to
# clean (mask and escape) a 4 KiB text with no secret registered, with one
# value held, and with the most the registry holds (16,384 held values, all
# starting alike, "zz...", the text full of near misses of them), and what
# holding and releasing one open's values costs then. Prints the times and
# the ratios full/one (near 1 when masking is linear in the text whatever is
# held) and full/none (nothing registered skips the scan for values).
#
#   bash bench/log_mask_bench.sh [build-dir]     (default build/rel; a Release build)
# Environment: RUNS (cleanings timed per case, default 2000).
# A benchmark, not a test: it is never run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/rel}"
runs="${RUNS:-2000}"
lib="$build/src/lib/libpal/libpal.a"
[ -f "$lib" ] || { echo "log_mask_bench: $lib not built (cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/bench.cpp" <<'CPP'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "libpal/string/log_guard.h"

static double now()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Seconds per cleaning of the 4 KiB text. */
static double clean_time(const std::string &text, int runs)
{
  std::string buf(8192, '\0');
  const double t0 = now();
  for (int i = 0; i < runs; i++) {
    memcpy(buf.data(), text.data(), text.size());
    log_text_clean(buf.data(), text.size(), buf.size());
  }
  return (now() - t0) / runs;
}

int main(int argc, char **argv)
{
  const int runs = argc > 1 ? atoi(argv[1]) : 2000;
  /* "zz" pairs and near-misses of the held values, never a whole one. */
  std::string text;
  while (text.size() < 4096) text += "zzzz-0000-zzz-zz ";
  text.resize(4096);
  const double none = clean_time(text, runs);
  log_secret_hold *lone = nullptr;
  log_secret_hold_add(&lone, "zzzz-lone-secret-value", 22);
  const double one = clean_time(text, runs);
  log_secret_release(lone);
  log_secret_clear();

  std::vector<log_secret_hold *> holds;
  size_t held = 0;
  for (int o = 0; held < LOG_SECRET_MAX_HELD; o++) {
    log_secret_hold *h = nullptr;
    for (int v = 0; v < LOG_SECRET_MAX_OPEN_HELD && held < LOG_SECRET_MAX_HELD; v++, held++) {
      char value[64];
      snprintf(value, sizeof value, "zzzz-%05zu-secret-value", held);
      if (log_secret_hold_add(&h, value, strlen(value)) != 0) {
        fprintf(stderr, "hold refused at %zu\n", held);
        return 1;
      }
    }
    holds.push_back(h);
  }
  const double full = clean_time(text, runs);

  /* One more open's values held and released, with the registry full. */
  log_secret_release(holds.back());
  holds.pop_back();
  const double t0 = now();
  const int opens = 50;
  for (int o = 0; o < opens; o++) {
    log_secret_hold *h = nullptr;
    for (int v = 0; v < LOG_SECRET_MAX_OPEN_HELD; v++) {
      char value[64];
      snprintf(value, sizeof value, "zzzz-open%02d-%02d-value", o, v);
      log_secret_hold_add(&h, value, strlen(value));
    }
    log_secret_release(h);
  }
  const double per_open = (now() - t0) / opens;

  printf("%-40s %12.1f us\n", "clean 4 KiB, nothing registered", none * 1e6);
  printf("%-40s %12.1f us\n", "clean 4 KiB, one value held", one * 1e6);
  printf("%-40s %12.1f us\n", "clean 4 KiB, 16,384 values held", full * 1e6);
  printf("%-40s %12.2f\n", "ratio full/one", full / one);
  printf("%-40s %12.2f\n", "ratio full/none", full / none);
  printf("%-40s %12.1f ms\n", "hold + release of 64 values (full)", per_open * 1e3);
  for (log_secret_hold *h : holds) log_secret_release(h);
  return 0;
}
CPP

g++ -std=c++20 -O2 -I"$root/src/lib" "$work/bench.cpp" "$lib" $(pkg-config --libs libxxhash) -lpthread -ldl -o "$work/bench"
"$work/bench" "$runs"
