#!/usr/bin/env bash
# Builds the sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test through CTest. Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QNBD_TEST_BUILD:-build/asan}
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQNBD_SANITIZE=ON -DQNBD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0:allow_user_segv_handler=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
