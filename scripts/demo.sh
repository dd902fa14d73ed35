#!/bin/bash
# Builds logger.efi and the sample client, logsample.efi, and runs the sample
# through scripts/run-tool.sh: OVMF under QEMU, the UEFI Shell loads the
# driver and starts the sample, the serial console is shown here, and the
# log is printed as read back from the disk image. Installs what a fresh
# Debian machine lacks (as root, or through sudo). BUILD_DIR (default:
# build) and BOOT_SECONDS (default: 120) can be set.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}

"$repo/scripts/setup.sh"
echo "== building in $build"
cmake -S "$repo" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target images
BUILD_DIR=$build exec "$repo/scripts/run-tool.sh" "$build/efi/logsample.efi" --log SAMPLE.LOG \
  --timeout "${BOOT_SECONDS:-120}"
