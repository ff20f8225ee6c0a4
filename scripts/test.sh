#!/usr/bin/env bash
# Installs what is missing, builds Velmora with its tests and runs the whole
# suite. Extra arguments go to ctest (e.g. -R Overdub).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$top/build-test}"

"$top/scripts/deps.sh" test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      ${VELMORA_CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
