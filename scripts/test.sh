#!/usr/bin/env bash
# The whole test suite: the format check, host tests, image checks, firmware
# scenarios in QEMU/OVMF, and the host tests again under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check_format.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DLOGGER_SANITIZE=ON -DLOGGER_FIRMWARE_TESTS=OFF -DLOGGER_PORT_IMAGES=OFF
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -LE firmware
