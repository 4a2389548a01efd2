#!/usr/bin/env bash
# Builds and runs every test through CTest. QNBD_TEST_TYPE picks the build:
#   asan (default)  Debug with AddressSanitizer + UndefinedBehaviorSanitizer;
#                   any sanitizer report fails the run (build/asan)
#   release         the optimised RelWithDebInfo build that scripts/run.sh
#                   ships, with the tests (build/rel)
# Both build with -Werror: a warning fails the run.
# Arguments are passed on to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
type=${QNBD_TEST_TYPE:-asan}
case "$type" in
  asan) build=${QNBD_TEST_BUILD:-build/asan}; flags=(-DCMAKE_BUILD_TYPE=Debug -DQNBD_SANITIZE=ON) ;;
  release) build=${QNBD_TEST_BUILD:-build/rel}; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNBD_SANITIZE=OFF) ;;
  *) echo "test: QNBD_TEST_TYPE is asan or release, not '$type'" >&2; exit 2 ;;
esac
jobs=$(nproc)
echo "test: $type build in $build"
cmake -S . -B "$build" "${flags[@]}" -DQNBD_TESTS=ON -DQNBD_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0:allow_user_segv_handler=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
