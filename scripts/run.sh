#!/usr/bin/env bash
# Builds the release build and starts qnbd in the foreground with the ini file
# beside the executable (NBD on port 10809 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QNBD_BUILD:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNBD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/src/opt/qnbd/qnbd" ]; then
  exec "$build/src/opt/qnbd/qnbd" "$@"
fi
echo "qnbd: the libraries are built; the service executable arrives with its issue." >&2
