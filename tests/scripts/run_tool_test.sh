#!/usr/bin/env bash
# scripts/run-tool.sh on OVMF, one case per run:
#   run_tool_test.sh CASE EFI_DIR WORK_DIR [EFI_DIR_OF_ANOTHER_ARCH]
# sample    the example client logs SAMPLE.LOG on the tool's volume, beside a file put there
# usb       the same from a read-only boot disk: the log is on the DIAGLOGS stick
# no_log    a tool that runs and logs nothing: exit 5
# not_run   an image the firmware cannot start (another architecture's): exit 4
set -uo pipefail
case_=$1 efi=$2 work=$3 other=${4:-}
repo=$(cd "$(dirname "$0")/../.." && pwd)
export MTOOLS_SKIP_CHECK=1
rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "FAIL ($case_): $*"
  exit 1
}
run() { # expected status, then run-tool's arguments
  local want=$1
  shift
  "$repo/scripts/run-tool.sh" "$@" --driver "$efi/logger.efi" --keep "$work/run" >"$work/out.txt" 2>&1
  got=$?
  cat "$work/out.txt"
  [ "$got" -eq "$want" ] || fail "run-tool.sh exited $got, expected $want"
}
sample_log=$'sample: diagnostic run started\nsample: memory pattern test passed\nsample: 3 of 3 checks passed'
time='^\[ *[0-9]+\.[0-9]{3}\] ' # the driver has the second interface: each line after its time
expect_log() { # image, then the file that must hold the sample's lines
  local got
  got=$(mtype -i "$work/run/$1" "::/$2")
  [ "$(grep -cvE "$time" <<<"$got")" -eq 0 ] && [ "$(sed -E "s/$time//" <<<"$got")" = "$sample_log" ] ||
    fail "$1 lacks the sample's $2"
  # What run-tool printed as read back is that file, whole.
  [ "$(sed -n "/^== $2 read back/,/^== /p" "$work/out.txt" | sed '1d;$d')" = "$got" ] ||
    fail "run-tool.sh did not print $2 as it is on the disk"
}

case $case_ in
sample)
  # A file put beside the tool is on its volume and is not taken for a log.
  run 0 "$efi/logsample.efi" --log SAMPLE.LOG --put "$efi/logger.map=INPUT.DAT"
  expect_log tool.img SAMPLE.LOG
  cmp <(mtype -i "$work/run/tool.img" ::/INPUT.DAT) "$efi/logger.map" || fail "INPUT.DAT is not the file put"
  grep -q "INPUT.DAT read back" "$work/out.txt" && fail "a file put was printed as a log"
  grep -q "log: SAMPLE.LOG$" "$work/out.txt" || fail "run-tool.sh named another log"
  ;;
usb)
  run 0 "$efi/logsample.efi" --usb
  expect_log logs.img SAMPLE.LOG
  mdir -b -i "$work/run/tool.img" ::/ | grep -qi SAMPLE.LOG && fail "the read-only boot disk got a log"
  ;;
no_log)
  run 5 "$efi/shelltool.efi" -- locate
  grep -q "^CALL locate 0" "$work/out.txt" || fail "the tool did not run"
  grep -q "left no log" "$work/out.txt" || fail "no word of the missing log"
  ;;
not_run)
  run 4 "$other/logsample.efi"
  grep -q "did not start" "$work/out.txt" || fail "no word of the tool not starting"
  ;;
*) fail "unknown case" ;;
esac
echo "PASS ($case_)"
