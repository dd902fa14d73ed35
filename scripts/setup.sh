#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12.
set -euo pipefail

# The AArch64 and RISC-V machines: QEMU's arm and misc systems, AAVMF
# (qemu-efi-aarch64), U-Boot's QEMU builds, and OpenSBI, the machine-mode
# firmware U-Boot runs on under RISC-V. rsyslog is the syslog server the
# network scenarios start in the foreground; MinGW-w64 is a tool author's
# compiler the example's tests build with. lld-16 links the RISC-V images
# (cmake/Tools.cmake).
packages=(cmake ninja-build g++ clang lld lld-16 llvm python3
          googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev valgrind
          qemu-system-x86 ovmf mtools dosfstools locales sbsigntool openssl faketime clang-format
          qemu-system-arm qemu-efi-aarch64 qemu-system-misc u-boot-qemu opensbi
          rsyslog gcc-mingw-w64-x86-64)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
