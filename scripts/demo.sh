#!/bin/bash
# Builds logger.efi and the sample client, boots them on OVMF under QEMU with
# the serial console shown here, and prints the log file read back from the
# disk image. Installs what a fresh Debian machine lacks (as root, or through
# sudo). BUILD_DIR (default: build) and BOOT_SECONDS (default: 120) can be set.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
limit=${BOOT_SECONDS:-120}
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd

"$repo/scripts/setup.sh"
export PATH=$PATH:/usr/sbin  # mkfs.fat
export MTOOLS_SKIP_CHECK=1

echo "== building in $build"
cmake -S "$repo" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target images

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/demo.img
# The test client boots first and loads \logger.efi from this volume, then
# starts \SAMPLE.EFI, which logs through the driver into SAMPLE.LOG.
mkfs.fat -C -n DEMO "$img" 2048 >/dev/null
mmd -i "$img" ::/EFI ::/EFI/BOOT
mcopy -i "$img" "$build/efi/fwclient.efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$img" "$build/efi/logger.efi" ::/logger.efi
mcopy -i "$img" "$build/efi/logsample.efi" ::/SAMPLE.EFI
printf 'sample\0FWLOG.TXT\0FWLOG2.TXT\0' >"$work/FWTEST.DAT"
mcopy -i "$img" "$work/FWTEST.DAT" ::/FWTEST.DAT
cp "$ovmf_vars" "$work/vars.fd"

echo "== booting OVMF (serial console below; powers off by itself, limit ${limit}s)"
status=0
# The filter drops the terminal's colour and clear-screen sequences.
timeout "$limit" qemu-system-x86_64 -machine q35 -accel tcg -m 256 -smp 1 \
  -nodefaults -display none -no-reboot -net none -monitor none -serial stdio \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -drive if=none,id=disk,format=raw,file="$img" \
  -device virtio-blk-pci,drive=disk,bootindex=0 </dev/null |
  sed -u 's/\x1b\[[0-9;=?]*[A-Za-z]//g' || status=$?
if [ "$status" -ne 0 ]; then
  echo "== QEMU did not finish cleanly within ${limit}s (status $status)" >&2
  exit 1
fi

echo "== SAMPLE.LOG read back from the disk image:"
mtype -i "$img" ::/SAMPLE.LOG
