#!/usr/bin/env bash
# Boots a UEFI tool on OVMF under QEMU with the logging driver loaded before
# it, shows the serial console, and prints the log the tool left, read back
# from the disk image.
usage() {
  cat <<'EOF'
usage: scripts/run-tool.sh TOOL.efi [options] [-- ARGUMENTS...]

The tool, the driver and a startup.nsh go on a FAT disk; OVMF (q35,
OVMF_CODE_4M.fd and a copy of OVMF_VARS_4M.fd, software emulation) finds no
boot loader there and starts its UEFI Shell, which runs
  load logger.efi
  TOOL.efi ARGUMENTS...
and powers off. ARGUMENTS go to the tool on the Shell's command line.

options:
  --driver FILE    the driver image (default: $BUILD_DIR/efi/logger.efi,
                   BUILD_DIR defaults to build/ in the checkout)
  --usb            the tool and the driver on a read-only boot disk, the
                   log on a USB stick labelled DIAGLOGS (qemu-xhci,
                   usb-storage), as on a machine booted from read-only media
  --put FILE[=NAME]
                   also copy FILE to the tool's volume, as NAME
  --log NAME       the log file to expect (default: any file the run created)
  --keep DIR       keep the disk images, the serial log and QEMU's command
                   line in DIR (default: a temporary directory, removed)
  --timeout SECS   stop QEMU after SECS seconds (default: 120)

exit status: 0 when the driver loaded, the tool returned 0 and left a log;
  1 bad usage or a missing program or file, 2 QEMU failed or timed out or
  the Shell did not reach the script's end, 3 the driver did not load,
  4 the tool did not start or returned an error, 5 the tool left no log.
EOF
}
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
export PATH=$PATH:/usr/sbin # mkfs.fat
export MTOOLS_SKIP_CHECK=1

die() {
  echo "run-tool: $*" >&2
  exit 1
}

tool= driver=$build/efi/logger.efi usb=0 log= keep= limit=120
puts=() args=()
while [ $# -gt 0 ]; do
  case $1 in
  --driver) driver=${2:?--driver needs a file}; shift 2 ;;
  --usb) usb=1; shift ;;
  --put) puts+=("${2:?--put needs a file}"); shift 2 ;;
  --log) log=${2:?--log needs a name}; shift 2 ;;
  --keep) keep=${2:?--keep needs a directory}; shift 2 ;;
  --timeout) limit=${2:?--timeout needs seconds}; shift 2 ;;
  -h | --help) usage; exit 0 ;;
  --) shift; args=("$@"); break ;;
  -*) usage >&2; exit 1 ;;
  *) [ -z "$tool" ] || die "one tool at a time (got $tool and $1)"; tool=$1; shift ;;
  esac
done
[ -n "$tool" ] || { usage >&2; exit 1; }
[ -f "$tool" ] || die "no such tool: $tool"
[ -f "$driver" ] || die "no driver image at $driver (build it: cmake -S . -B build && cmake --build build)"
for p in qemu-system-x86_64 mkfs.fat mcopy mdir mtype; do
  command -v "$p" >/dev/null || die "$p is missing; apt-get install qemu-system-x86 ovmf mtools dosfstools"
done
[ -f "$ovmf_code" ] && [ -f "$ovmf_vars" ] || die "OVMF is missing; apt-get install ovmf"

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
  rm -f "$work"/{tool,logs}.img "$work"/serial.log
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

name=$(basename "$tool")
toolimg=$work/tool.img
mkfs.fat -C -n TOOL "$toolimg" 4096 >/dev/null
mcopy -i "$toolimg" "$driver" ::/logger.efi
mcopy -i "$toolimg" "$tool" "::/$name"
for p in "${puts[@]}"; do
  src=${p%%=*}
  dst=$(basename "$src")
  [ "$src" = "$p" ] || dst=${p#*=}
  [ -f "$src" ] || die "no such file: $src"
  mcopy -i "$toolimg" "$src" "::/$dst"
done
# The Shell runs \startup.nsh from fs0:, the first volume it maps: the
# tool's, the only one the firmware connects (the stick waits for the
# driver to connect it).
{
  printf 'fs0:\r\nload logger.efi\r\n'
  printf '%s' "$name"
  for a in "${args[@]}"; do printf ' %s' "$a"; done
  printf '\r\necho RUN-TOOL status %%lasterror%%\r\nreset -s\r\n'
} >"$work/startup.nsh"
mcopy -i "$toolimg" "$work/startup.nsh" ::/startup.nsh

logimg=$toolimg
disks=(-drive "if=none,id=tool,format=raw,file=$toolimg" -device virtio-blk-pci,drive=tool,bootindex=0)
if [ "$usb" = 1 ]; then
  logimg=$work/logs.img
  mkfs.fat -C -n DIAGLOGS "$logimg" 2048 >/dev/null
  disks=(-drive "if=none,id=tool,format=raw,readonly=on,file=$toolimg" -device virtio-blk-pci,drive=tool,bootindex=0
    -device qemu-xhci,id=xhci -drive "if=none,id=logs,format=raw,file=$logimg" -device usb-storage,bus=xhci.0,drive=logs)
fi
files() { mdir -b -i "$1" ::/ 2>/dev/null | sed 's|^::/||' | sort; }
before=$(files "$logimg")

cp "$ovmf_vars" "$work/vars.fd"
cmd=(qemu-system-x86_64 -machine q35 -accel tcg -m 256 -smp 1 -nodefaults -display none -no-reboot
  -net none -monitor none -serial stdio
  -drive "if=pflash,format=raw,unit=0,readonly=on,file=$ovmf_code"
  -drive "if=pflash,format=raw,unit=1,file=$work/vars.fd" "${disks[@]}")
echo "${cmd[*]}" >"$work/qemu-cmd.txt"

echo "== booting OVMF: load logger.efi, then $name (serial console below, limit ${limit}s)"
serial=$work/serial.raw
: >"$serial"
# Keys for the Shell come through a FIFO held open here, so QEMU's stdin
# never ends.
mkfifo "$work/keys"
exec 3<>"$work/keys"
timeout "$limit" "${cmd[@]}" <&3 >"$serial" 2>"$work/qemu.log" &
qemu=$!
# The console as a terminal shows it, without the Shell's colour and
# clear-screen sequences.
strip() { sed -u 's/\x1b\[[0-9;?=]*[A-Za-z]//g'; }
tail -s 0.1 -f --pid=$qemu "$serial" | strip &
viewer=$!
# The Shell waits 5 seconds before startup.nsh unless a key comes; a tool
# it cannot start ends the script at its prompt, where reset -s is typed.
keyed=0
while kill -0 $qemu 2>/dev/null; do
  if [ $keyed = 0 ] && grep -q "any other key to continue" "$serial"; then
    printf ' ' >&3
    keyed=1
  fi
  if grep -q "^Script Error Status" "$serial"; then
    printf 'reset -s\r' >&3
    break
  fi
  sleep 0.1
done
status=0
wait $qemu || status=$?
wait $viewer || true
exec 3>&-
strip <"$serial" | tr -d '\r' >"$work/serial.log"

if [ "$status" -ne 0 ]; then
  [ "$status" -eq 124 ] && echo "run-tool: QEMU still ran after ${limit}s; stopped" >&2
  echo "run-tool: QEMU exited with $status: $(cat "$work/qemu.log")" >&2
  exit 2
fi

echo
# What the run created on the log volume, read back.
after=$(files "$logimg")
made=$(comm -13 <(echo "$before") <(echo "$after"))
for f in $made; do
  echo "== $f read back from the disk image:"
  mtype -i "$logimg" "::/$f"
done

if ! grep -q "Image 'FS0:\\\\logger.efi' loaded at .* - Success" "$work/serial.log"; then
  echo "run-tool: the driver did not load: $(grep -A1 '> load logger.efi' "$work/serial.log" | tail -1)" >&2
  exit 3
fi
if grep -q "^Script Error Status" "$work/serial.log"; then
  echo "run-tool: $name did not start: $(grep '^Script Error Status' "$work/serial.log")" >&2
  exit 4
fi
if ! grep -q '^RUN-TOOL status ' "$work/serial.log"; then
  echo "run-tool: the Shell did not reach the end of startup.nsh" >&2
  exit 2
fi
result=$(sed -n 's/^RUN-TOOL status \(.*\)$/\1/p' "$work/serial.log" | tail -1)
if [ $((result)) -ne 0 ]; then
  echo "run-tool: $name did not start or returned an error: status $result" >&2
  exit 4
fi
if [ -n "$log" ]; then
  if ! grep -qixF "$log" <<<"$made"; then
    echo "run-tool: $name left no $log (created: ${made:-nothing})" >&2
    exit 5
  fi
elif [ -z "$made" ]; then
  echo "run-tool: $name left no log on the $([ "$usb" = 1 ] && echo DIAGLOGS stick || echo tool\'s volume)" >&2
  exit 5
fi
echo "== $name ran, status $result; log: $(echo $made)"
