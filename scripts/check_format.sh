#!/usr/bin/env bash
# Fails when a C or C++ source differs from what clang-format makes of it
# under .clang-format. With --fix, formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$clang_format" ]; then
  echo "clang-format not found; scripts/setup.sh installs it" >&2
  exit 1
fi

if [ "${1:-}" = "--fix" ]; then
  shift
  exec "$clang_format" -i "$@"
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' '*.hpp' '*.cc')
else
  mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) \
                       -print | sed 's|^\./||' | sort)
fi

bad=0
checked=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  checked=$((checked + 1))
  if ! "$clang_format" --dry-run --Werror "$f" 2>/dev/null; then
    echo "not formatted: $f"
    "$clang_format" "$f" | diff -u "$f" - | head -20 || true
    bad=$((bad + 1))
  fi
done
if [ $bad -gt 0 ]; then
  echo "$bad file(s) not formatted; scripts/check_format.sh --fix FILE... formats them"
  exit 1
fi
echo "format: $checked file(s) formatted"
