#!/usr/bin/env bash
# The example copied out of the checkout with the client header (and, for
# the GNU route, elf2efi.py and its link script), built by its own Makefile,
# then run on OVMF after the driver by scripts/run-tool.sh:
#   standalone_build_test.sh llvm|gnu LOGGER_EFI WORK_DIR
set -uo pipefail
toolchain=$1 driver=$2 work=$3
repo=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
  echo "FAIL ($toolchain): $*"
  exit 1
}
# Outside the checkout, so that nothing of it is found by a relative path.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/sample" "$dir/sdk/vuvovuvu" "$dir/tools"
cp "$repo/examples/log_sample.c" "$repo/examples/Makefile" "$dir/sample/"
cp "$repo/include/vuvovuvu/logger_protocol.h" "$dir/sdk/vuvovuvu/"
cp "$repo/tools/elf2efi.py" "$repo/tools/elf-efi.lds" "$dir/tools/"
make -C "$dir/sample" TOOLCHAIN="$toolchain" HEADER_DIR="$dir/sdk" ELF2EFI="$dir/tools/elf2efi.py" \
  LDSCRIPT="$dir/tools/elf-efi.lds" || fail "make failed"
[ -s "$dir/sample/logsample.efi" ] || fail "no logsample.efi"
rm -rf "$work"
"$repo/scripts/run-tool.sh" "$dir/sample/logsample.efi" --driver "$driver" --log SAMPLE.LOG --keep "$work" ||
  fail "run-tool.sh exited $?"
# The driver has the second interface: every line after its time.
want=$'sample: diagnostic run started\nsample: memory pattern test passed\nsample: 3 of 3 checks passed'
got=$(MTOOLS_SKIP_CHECK=1 mtype -i "$work/tool.img" ::/SAMPLE.LOG)
time='^\[ *[0-9]+\.[0-9]{3}\] '
[ "$(grep -cvE "$time" <<<"$got")" -eq 0 ] || fail "SAMPLE.LOG has a line without its time: $got"
[ "$(sed -E "s/$time//" <<<"$got")" = "$want" ] || fail "SAMPLE.LOG is not the sample's"
echo "PASS ($toolchain)"
