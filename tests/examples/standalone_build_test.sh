#!/usr/bin/env bash
# The example built in a folder outside the checkout by one route, twice: by
# the README's lines for it, run as they stand with LOGGER_SDK naming the
# checkout, and by the example's own Makefile; the README's build is then
# run on OVMF after the driver by scripts/run-tool.sh:
#   standalone_build_test.sh llvm|gnu|mingw LOGGER_EFI WORK_DIR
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
mkdir -p "$dir/readme" "$dir/make"
cp "$repo/examples/log_sample.c" "$dir/readme/"
cp "$repo/examples/log_sample.c" "$repo/examples/Makefile" "$dir/make/"

# The README's sh block whose first command is the route's compiler.
case $toolchain in
llvm) first=clang ;;
gnu) first=gcc ;;
mingw) first=x86_64-w64-mingw32-gcc ;;
*) fail "unknown route" ;;
esac
awk -v first="$first" '
  /^```sh$/ { inside = 1; n = 0; next }
  /^```$/ { if (inside && pick) exit; inside = 0; pick = 0; next }
  inside { if (n++ == 0) pick = ($1 == first); if (pick) print }
' "$repo/README.md" >"$dir/readme/build.sh"
[ -s "$dir/readme/build.sh" ] || fail "the README has no block of lines starting with $first"
cat "$dir/readme/build.sh"
(cd "$dir/readme" && LOGGER_SDK=$repo bash -e build.sh) || fail "the README's lines failed"
[ -s "$dir/readme/logsample.efi" ] || fail "the README's lines made no logsample.efi"
make -C "$dir/make" TOOLCHAIN="$toolchain" LOGGER_SDK="$repo" || fail "make failed"
[ -s "$dir/make/logsample.efi" ] || fail "make made no logsample.efi"

rm -rf "$work"
"$repo/scripts/run-tool.sh" "$dir/readme/logsample.efi" --driver "$driver" --log SAMPLE.LOG --keep "$work" ||
  fail "run-tool.sh exited $?"
# The driver has the second interface: every line after its time.
want=$'sample: diagnostic run started\nsample: memory pattern test passed\nsample: 3 of 3 checks passed'
got=$(MTOOLS_SKIP_CHECK=1 mtype -i "$work/tool.img@@1048576" ::/SAMPLE.LOG)
time='^\[ *[0-9]+\.[0-9]{3}\] '
[ "$(grep -cvE "$time" <<<"$got")" -eq 0 ] || fail "SAMPLE.LOG has a line without its time: $got"
[ "$(sed -E "s/$time//" <<<"$got")" = "$want" ] || fail "SAMPLE.LOG is not the sample's"
echo "PASS ($toolchain)"
