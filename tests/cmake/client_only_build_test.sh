#!/usr/bin/env bash
# A client-only build (tests and benchmarks off) in a clean directory, with
# nothing on PATH but cmake, ninja, clang, lld and the ar that clang's
# package brings, and GoogleTest and Benchmark switched off for
# find_package: it configures, builds the driver and the example, and the
# driver is the same bytes as this build's.
#   client_only_build_test.sh SOURCE_DIR WORK_DIR THIS_BUILDS_LOGGER_EFI CMAKE NINJA CLANG CLANGXX LLD_LINK LLD_LINK_16 LD_LLD_16
set -uo pipefail
src=$1 work=$2 reference=$3
shift 3
rm -rf "$work"
mkdir -p "$work/bin"
for t in "$@" "$(command -v ar)"; do ln -s "$t" "$work/bin/$(basename "$t")"; done
only() { env -i HOME="$work" PATH="$work/bin" "$@"; }
fail() {
  echo "FAIL: $*"
  exit 1
}
only sh -c 'command -v qemu-system-x86_64 || command -v python3 || command -v g++' && fail "PATH is not bare"
only cmake -S "$src" -B "$work/build" -G Ninja -DLOGGER_TESTS=OFF -DLOGGER_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure failed"; }
only cmake --build "$work/build" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; fail "build failed"; }
for image in logger.efi logsample.efi; do
  [ -s "$work/build/efi/$image" ] || fail "no $image"
done
cmp "$work/build/efi/logger.efi" "$reference" || fail "logger.efi differs from the full build's"
echo "PASS: client-only build in $work/build"
