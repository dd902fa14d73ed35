#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12.
set -euo pipefail

packages=(cmake ninja-build g++ clang lld llvm python3
          googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev valgrind
          qemu-system-x86 ovmf mtools dosfstools locales sbsigntool openssl clang-format)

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
