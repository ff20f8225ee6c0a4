#!/usr/bin/env bash
# Installs what is missing, builds Velmora and starts it. Recordings and the
# files it plays are named relative to the folder you start it from.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$top/build}"

"$top/scripts/deps.sh" run
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF >/dev/null
cmake --build "$build" --target velmora
exec "$build/app/velmora" "$@"
