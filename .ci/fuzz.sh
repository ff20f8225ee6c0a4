#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given number of seconds,
# each from its own seed corpus when it has one. Outside CI the inputs that
# reached new code are merged back into the target's seeds folder (only
# those that add coverage), so the next run starts where this one ended;
# commit them when they are worth keeping.
set -euo pipefail
build="$1"
seconds="$2"
top="$(cd "$(dirname "$0")/.." && pwd)"
export QT_QPA_PLATFORM=offscreen
# The desktop libraries' own leaks, as in the sanitizer run of the suite.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$top/.ci/lsan.supp:print_suppressions=0}"
found=0
for target in $(find "$build/fuzz" -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort); do
  found=1
  name="$(basename "$target")"
  corpus="$(mktemp -d)"
  seeds="$top/fuzz/${name#fuzz_}/seeds"
  [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
  echo "-- $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 "$corpus"
  if [ -z "${CI:-}" ]; then
    mkdir -p "$seeds"
    "$target" -merge=1 "$seeds" "$corpus" 2>&1 | grep -E '^MERGE-OUTER: [0-9]+ new files' || true
  fi
  rm -rf "$corpus"
done
[ "$found" = 1 ] || echo "no fuzz targets built"
