#!/usr/bin/env bash
# Instructions per WriteLog call, counted by callgrind inside WriteLog and
# everything it calls, against the zero-cost firmware of writelog_count.
# Prints one table per build of the driver's code, each with a row per text
# size, with and without auto-flush and with the echo off (no auto-flush),
# and a fit of a fixed cost plus a cost per text byte:
#   host build         logger_core as the tests use it (host compiler, CMake flags)
#   image flags        the image's compiler and x64 flags (cmake/Efi.cmake), built for the host
#
#   bench/count_writelog.sh [build dir]      (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
calls=${CALLS:-200}
sizes=(16 80 319 4096)

command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/setup.sh installs it)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is missing (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Total instructions of WriteLog over all calls of one run, divided by the
# calls. Every call does the same work, so the division is exact.
count() {
  local program=$1
  shift
  local out=$work/callgrind.out
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect='WriteLog*' "$program" "$1" "$2" "$calls" "${@:3}" >/dev/null 2>"$work/log" ||
    { cat "$work/log" >&2; exit 1; }
  local total
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "$out")
  [ -n "$total" ] || { echo "no instruction total in callgrind output" >&2; exit 1; }
  [ $(( total % calls )) -eq 0 ] || echo "note: calls differ in cost ($total over $calls)" >&2
  echo $(( total / calls ))
}

status=0
for variant in "host build:writelog_count" "image flags:writelog_count_image_flags"; do
  label=${variant%%:*}
  program=$build/bench/${variant#*:}
  if [ ! -x "$program" ]; then
    echo "$program is missing: cmake --build $build" >&2
    status=1
    continue
  fi
  results=$work/results
  : >"$results"
  # Mode 0: no auto-flush, 1: auto-flush, 2: no auto-flush and the echo off.
  for mode in 0 1 2; do
    for size in "${sizes[@]}"; do
      if [ "$mode" = 2 ]; then
        echo "$mode $size $(count "$program" "$size" 0 quiet)" >>"$results"
      else
        echo "$mode $size $(count "$program" "$size" "$mode")" >>"$results"
      fi
    done
  done
  python3 - "$results" "$label" <<'EOF' || status=1
import sys

rows = [tuple(int(v) for v in line.split()) for line in open(sys.argv[1])]
label = sys.argv[2]
by = {(f, n): ir for f, n, ir in rows}
sizes = sorted({n for _, n, _ in rows})

def fit(points):
    # Least squares: instructions = fixed + per_byte * bytes.
    k = len(points)
    sx = sum(x for x, _ in points); sy = sum(y for _, y in points)
    sxx = sum(x * x for x, _ in points); sxy = sum(x * y for x, y in points)
    slope = (k * sxy - sx * sy) / (k * sxx - sx * sx)
    return (sy - slope * sx) / k, slope

print(f"Instructions per WriteLog, {label} (callgrind, zero-cost firmware, text without a final line feed)")
print()
print(f"{'text bytes':>10} {'no auto-flush':>14} {'auto-flush':>11} {'echo off':>9}")
for n in sizes:
    print(f"{n:>10} {by[(0, n)]:>14} {by[(1, n)]:>11} {by[(2, n)]:>9}")
print()
# The console copy stops at 319 characters, so the echo grows only up to
# there; past it only the length count sees the bytes (Write is free here).
worst_fixed = worst_slope = 0
for f, name in ((0, "no auto-flush"), (1, "auto-flush"), (2, "echo off")):
    fixed, slope = fit([(n, by[(f, n)]) for n in sizes if n <= 319])
    tail = (by[(f, 4096)] - by[(f, 319)]) / (4096 - 319)
    allfixed, allslope = fit([(n, by[(f, n)]) for n in sizes])
    worst_fixed = max(worst_fixed, fixed)
    worst_slope = max(worst_slope, slope, tail)
    print(f"{name:>13}: 16..319 bytes {fixed:5.0f} + {slope:4.2f}/byte; "
          f"319..4096 bytes {tail:4.2f}/byte; least squares over all four {allfixed:5.0f} + {allslope:4.2f}/byte")
met = worst_fixed < 600 and worst_slope <= 6
print()
print(f"target fixed < 600 and <= 6 per byte: {'met' if met else 'MISSED'} "
      f"(worst fixed {worst_fixed:.0f}, worst per byte {worst_slope:.2f})")
print()
EOF
done
exit $status
