#!/usr/bin/env bash
# scripts/run-tool.sh on OVMF, one case per run, each a use the docs give:
#   run_tool_test.sh CASE EFI_DIR WORK_DIR [EFI_DIR_OF_ANOTHER_ARCH]
# sample          the example client logs SAMPLE.LOG on the tool's volume, beside files put there, one in folders
# usb             the same from a read-only boot disk: the log is on the DIAGLOGS stick
# no_log          a tool that runs and logs nothing: exit 5
# returned_error  no driver loaded: the sample runs and returns EFI_NOT_FOUND, exit 4
# not_run         an image the firmware cannot start (another architecture's): exit 4
# not_loaded      a driver image the firmware cannot start: exit 3
# option          --load option: a Driver#### entry, a reset, commands around the tool
# session         a startup script of the author's own that loads the driver, adds it as Driver####, resets
#                 and runs the tool again; then a second run on the kept variable store loads nothing itself,
#                 and runs the tool after --reboot
# builds_driver   no driver image: a client-only build is made first, and said so
# first_only      --first-interface-only: the sample falls back to the first interface; the script behind it
set -uo pipefail
case_=$1 efi=$2 work=$3 other=${4:-}
repo=$(cd "$(dirname "$0")/../.." && pwd)
export MTOOLS_SKIP_CHECK=1
rm -rf "$work"
mkdir -p "$work"
guid=64549510-6B66-4B26-90EA-8FA92E7A0354

fail() {
  echo "FAIL ($case_): $*"
  exit 1
}
run() { # expected status, then run-tool's arguments (the driver is the build's unless given)
  local want=$1
  shift
  local drv=(--driver "$efi/logger.efi")
  [[ " $* " == *" --driver "* || -n ${NO_DRIVER:-} ]] && drv=()
  "$repo/scripts/run-tool.sh" "$@" "${drv[@]}" --keep "$work/run" >"$work/out.txt" 2>&1
  got=$?
  cat "$work/out.txt"
  [ "$got" -eq "$want" ] || fail "run-tool.sh exited $got, expected $want"
}
said() { grep -qF -- "$1" "$work/out.txt" || fail "run-tool.sh did not say: $1"; }
tool_fs() { echo "$work/run/tool.img@@1048576"; } # the tool disk's FAT partition
sample_lines=$'sample: diagnostic run started\nsample: memory pattern test passed\nsample: 3 of 3 checks passed'
time='^\[ *[0-9]+\.[0-9]{3}\] ' # the driver has the second interface: each line after its time
expect_log() { # volume, file, the times the sample ran, "plain" for lines without their time
  local got want=
  got=$(mtype -i "$1" "::/$2")
  for ((i = 0; i < $3; i++)); do want+=${want:+$'\n'}$sample_lines; done
  if [ "${4:-}" = plain ]; then
    [ "$got" = "$want" ] || fail "$2 is not the sample's lines without prefixes: $got"
  else
    [ "$(grep -cvE "$time" <<<"$got")" -eq 0 ] && [ "$(sed -E "s/$time//" <<<"$got")" = "$want" ] ||
      fail "$2 is not $3 run(s) of the sample's lines after their times: $got"
  fi
  # What run-tool printed as read back is that file, whole, up to its end line.
  [ "$(sed -n "/^== $2 read back/,/^== end of $2\$/p" "$work/out.txt" | sed '1d;$d')" = "$got" ] ||
    fail "run-tool.sh did not print $2 as it is on the disk, between its two lines"
}
# The Shell's output of a command in boot N, up to the next prompt.
output_of() { sed -n "/> $2 *\$/,/^\(Shell\|FS[0-9]*:\\\\[^>]*\)> /p" "$work/run/serial-$1.log" | sed '1d;$d'; }

case $case_ in
sample)
  # Files put beside the tool, one into folders made for it, are on its
  # volume and are not taken for logs.
  run 0 "$efi/logsample.efi" --log SAMPLE.LOG --put "$efi/logger.map=INPUT.DAT" --put "$efi/logsample.map=data/in/IN.MAP"
  expect_log "$(tool_fs)" SAMPLE.LOG 1
  cmp <(mtype -i "$(tool_fs)" ::/INPUT.DAT) "$efi/logger.map" || fail "INPUT.DAT is not the file put"
  cmp <(mtype -i "$(tool_fs)" ::/data/in/IN.MAP) "$efi/logsample.map" || fail "data/in/IN.MAP is not the file put"
  grep -q "read back" <(grep -e INPUT.DAT -e IN.MAP "$work/out.txt") && fail "a file put was printed as a log"
  said "== logsample.efi ran, status 0x0; log: SAMPLE.LOG"
  ;;
usb)
  run 0 "$efi/logsample.efi" --usb
  expect_log "$work/run/logs.img" SAMPLE.LOG 1
  mdir -b -i "$(tool_fs)" ::/ | grep -qi SAMPLE.LOG && fail "the read-only boot disk got a log"
  ;;
no_log)
  run 5 "$efi/shelltool.efi" -- locate
  grep -q "^CALL locate 0" "$work/out.txt" || fail "the tool did not run"
  said "run-tool: no log was left on the tool's volume"
  ;;
returned_error)
  run 4 "$efi/logsample.efi" --load none
  said "sample: the logging driver is not loaded"
  said "run-tool: logsample.efi ran and returned 0xE (EFI_NOT_FOUND)"
  ;;
not_run)
  run 4 "$other/logsample.efi"
  said 'run-tool: boot 1: "logsample.efi" did not start: Script Error Status:'
  ;;
not_loaded)
  run 3 "$efi/logsample.efi" --driver "$other/logger.efi"
  said "run-tool: the driver did not load: load logger.efi printed: Image 'FS0:\\logger.efi'"
  grep -q "^Starting logger" "$work/out.txt" && fail "the other architecture's driver started"
  ;;
option)
  run 0 "$efi/logsample.efi" --load option --shell 'bcfg driver dump -v' --run --shell 'bcfg driver rm 0'
  said '== boot 1 of 2: bcfg driver addp 0 fs0:\logger.efi "Vuvovuvu logger"; reset'
  said "== boot 2 of 2: dh -p $guid; bcfg driver dump -v; logsample.efi; bcfg driver rm 0; reset -s"
  output_of 2 "dh -p $guid" | grep -qE "^[0-9A-F]+: .*$guid .*LoadedImage\(\\\\logger\.efi\)" ||
    fail "dh -p lists no handle of the driver in boot 2"
  output_of 2 "bcfg driver dump -v" | grep -qF 'DevPath - HD(1,MBR,0x4C4F4721,0x800,0x1800)/\logger.efi' ||
    fail "the Driver#### entry does not hold the partition's short path"
  # No load in the second boot: the firmware loaded the entry.
  grep -q "load logger.efi" "$work/run/serial-2.log" && fail "boot 2 loaded the driver from the Shell"
  expect_log "$(tool_fs)" SAMPLE.LOG 1
  ;;
session)
  # A startup.nsh of the author's own, one boot after another: the first
  # run loads the driver, the second finds it as a Driver#### entry.
  printf '%s\r\n' '# try the driver, then keep it' 'load logger.efi' "dh -p $guid" 'fs0:\logsample.efi' \
    'bcfg driver addp 0 fs0:\logger.efi "Vuvovuvu logger"' '' 'reset' "dh -p $guid" 'logsample' >"$work/mine.nsh"
  run 0 "$efi/logsample.efi" --load none --vars "$work/vars.fd" --script "$work/mine.nsh"
  said "== a new variable store at $work/vars.fd"
  said "== logsample.efi ran 2 times, status 0x0 and 0x0; log: SAMPLE.LOG"
  [ "$(grep -c '^RUN-TOOL status' "$work/run/serial-1.log") $(grep -c '^RUN-TOOL status' "$work/run/serial-2.log")" = "1 1" ] ||
    fail "the tool did not run once in each boot"
  grep -q "load logger.efi" "$work/run/serial-2.log" && fail "boot 2 loaded the driver from the Shell"
  output_of 2 "dh -p $guid" | grep -qE "^[0-9A-F]+: .*$guid" || fail "dh -p lists no handle of the driver in boot 2"
  expect_log "$(tool_fs)" SAMPLE.LOG 2
  # The store kept the entry: a new run loads nothing and finds the driver,
  # also after a reboot.
  run 0 "$efi/logsample.efi" --load none --vars "$work/vars.fd" --shell 'bcfg driver dump' --reboot --run
  grep -q "a new variable store" "$work/out.txt" && fail "the kept store was made again"
  said "== boot 1 of 2: bcfg driver dump; reset"
  said "== boot 2 of 2: logsample.efi; reset -s"
  output_of 1 "bcfg driver dump" | grep -q "Variable: Driver0000" || fail "the kept store lost Driver0000"
  expect_log "$(tool_fs)" SAMPLE.LOG 1
  ;;
builds_driver)
  NO_DRIVER=1 BUILD_DIR=$work/build run 0 "$efi/logsample.efi"
  said "run-tool: no driver image at $work/build/efi/logger.efi: building it, client-only"
  said "run-tool: built $work/build/efi/logger.efi"
  grep -q "LOGGER_TESTS:BOOL=OFF" "$work/build/CMakeCache.txt" || fail "the build made is not client-only"
  expect_log "$(tool_fs)" SAMPLE.LOG 1
  ;;
first_only)
  run 0 "$efi/logsample.efi" --first-interface-only
  said "== the driver's second interface hidden: tools find the first interface alone"
  expect_log "$(tool_fs)" SAMPLE.LOG 1 plain
  # The script it uses, on another architecture's image too: one byte
  # changed; an image without the GUID is refused.
  for img in "$efi/logger.efi" ${other:+"$other/logger.efi"}; do
    "$repo/scripts/first-interface-only.py" "$img" "$work/first.efi" || fail "first-interface-only.py refused $img"
    [ "$(cmp -l "$img" "$work/first.efi" | wc -l)" = 1 ] || fail "$img: not one byte changed"
  done
  "$repo/scripts/first-interface-only.py" "$work/first.efi" "$work/again.efi" 2>/dev/null &&
    fail "an image without the second interface's GUID was taken"
  ;;
*) fail "unknown case" ;;
esac
echo "PASS ($case_)"
