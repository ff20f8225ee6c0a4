#!/usr/bin/env bash
# Formats Velmora's C++ sources with the tree's .clang-format.
#   scripts/format.sh          rewrites the files that differ
#   scripts/format.sh --check  changes nothing: lists the files that differ
#                              and exits 1 when there are any
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || "$top/scripts/deps.sh" test

mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
differ=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then
    differ+=("$f")
  fi
done
if [ "$check" = 1 ]; then
  if [ ${#differ[@]} -gt 0 ]; then
    echo "Not formatted (run scripts/format.sh):"
    printf '  %s\n' "${differ[@]}"
    exit 1
  fi
  exit 0
fi
for f in "${differ[@]}"; do
  clang-format --style=file -i "$f"
  echo "formatted $f"
done
