#!/usr/bin/env bash
# Runs one fuzz target for longer than the test suite does (15 s each there).
#
# usage: scripts/fuzz.sh TARGET [SECONDS]
#   TARGET   format | device_path | protocol
#   SECONDS  how long to fuzz, 300 by default
#
# Each target lives with what it fuzzes (tests/README.md): protocol in
# tests/driver, format in tests/print, device_path in tests/volume, as
# TARGET_fuzzer.cpp beside its seeds (TARGET_fuzzer.corpus/) and dictionary
# (TARGET_fuzzer.dict). The corpus it grows stays in
# build/tests/AREA/work/TARGET/corpus and is picked up again by the next run
# and by the test suite's; a crashing input lands in
# build/tests/AREA/work/TARGET/artifacts. To replay one:
#   build/tests/AREA/TARGET_fuzzer FILE
# (with PROTOCOL_FUZZ_TRACE=1 the protocol target prints each step, with
# =calls each firmware call too). Worth keeping as a seed once fixed: copy
# it to tests/AREA/TARGET_fuzzer.corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-}
seconds=${2:-300}
case "$target" in
  protocol) area=driver ;;
  format) area=print ;;
  device_path) area=volume ;;
  *) echo "usage: $0 {format|device_path|protocol} [SECONDS]" >&2; exit 2 ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "SECONDS must be a whole number" >&2; exit 2; }

scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target clang_host
# The same run as the suite's fuzz.TARGET, for SECONDS (cmake/LoggerFuzz.cmake).
exec "build/tests/$area/$target.run" "$seconds"
