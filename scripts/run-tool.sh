#!/usr/bin/env bash
# Runs a UEFI tool on OVMF under QEMU with the logging driver: one boot or a
# session of several, each a UEFI Shell script around the tool. Shows the
# serial console, says what the tool returned, and prints every file the run
# left, read back from the disk image.
usage() {
  cat <<'EOF'
usage: scripts/run-tool.sh TOOL.efi [options] [-- ARGUMENTS...]

The tool, the driver and a startup.nsh go on a FAT disk; OVMF (q35,
OVMF_CODE_4M.fd and a copy of OVMF_VARS_4M.fd, software emulation) finds no
boot loader there and starts its UEFI Shell, which runs
  load logger.efi
  TOOL.efi ARGUMENTS...
and powers off. ARGUMENTS go to the tool on the Shell's command line.

A session: the Shell commands given by --shell, --script, --run and
--reboot run in the order given, in fs0: (the tool's volume). A command
that starts the tool (its name, with or without fs0:\ and .efi) is a run of
the tool, whose status is reported; with none, the tool runs after the last
command. A command "reset" reboots: the next commands run on the next boot,
with the same firmware variables.

options:
  --shell CMD      a Shell command
  --script FILE    the Shell commands of FILE, one a line (a startup.nsh of
                   your own; blank lines and lines starting with # are left out)
  --run            the tool, with its ARGUMENTS, at this place
  --reboot         the same as --shell reset
  --load HOW       how the driver gets loaded:
                   shell   "load logger.efi" before the first command (default)
                   option  a boot first that adds it as a Driver#### entry
                           (bcfg driver addp) and resets; the firmware loads it
                           on every boot after that
                   none    not at all: a command of yours, or a Driver####
                           entry in the --vars store, does it, or nothing does
  --vars FILE      the firmware variables: a copy of OVMF_VARS_4M.fd made at
                   FILE when it does not exist, kept for the next run
                   (default: a fresh copy for this run)
  --driver FILE    the driver image (default: $BUILD_DIR/efi/logger.efi,
                   BUILD_DIR defaults to build/ in the checkout; built there,
                   client-only, when missing)
  --first-interface-only
                   a copy of the driver whose second interface no tool finds
                   (LocateProtocol of its GUID returns EFI_NOT_FOUND), to try
                   a tool's path for a driver without it
  --usb            the tool and the driver on a read-only boot disk, the
                   log on a USB stick labelled DIAGLOGS (qemu-xhci,
                   usb-storage), as on a machine booted from read-only media
  --put FILE[=PATH]
                   also copy FILE to the tool's volume, as PATH (folders
                   are made)
  --log PATH       the log file to expect (default: any file the run created)
  --keep DIR       keep the disk images, the firmware variables, each boot's
                   script and serial log and QEMU's command line in DIR
                   (default: a temporary directory, removed)
  --timeout SECS   stop QEMU after SECS seconds of one boot (default: 120)

exit status: 0 when the driver loaded, every run of the tool returned 0 and
  a log was left; 1 bad usage or a missing program or file, 2 QEMU failed or
  timed out, or the last boot ended before its script did, 3 the driver did
  not load, 4 the tool or a command did not start, or the tool returned an
  error, 5 no log was left.
EOF
}
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
guid=64549510-6B66-4B26-90EA-8FA92E7A0354
export PATH=$PATH:/usr/sbin # mkfs.fat
export MTOOLS_SKIP_CHECK=1

die() {
  echo "run-tool: $*" >&2
  exit 1
}

tool= driver= usb=0 log= keep= limit=120 load=shell vars= first_only=0
puts=() args=() cmds=()
while [ $# -gt 0 ]; do
  case $1 in
  --shell) cmds+=("${2:?--shell needs a command}"); shift 2 ;;
  --script)
    [ -f "${2:?--script needs a file}" ] || die "no such script: $2"
    while IFS= read -r line || [ -n "$line" ]; do
      line=${line%$'\r'}
      [[ $line =~ ^[[:space:]]*(#.*)?$ ]] || cmds+=("$line")
    done <"$2"
    shift 2
    ;;
  --run) cmds+=($'\001run'); shift ;;
  --reboot) cmds+=(reset); shift ;;
  --load) load=${2:?--load needs shell, option or none}; shift 2 ;;
  --vars) vars=${2:?--vars needs a file}; shift 2 ;;
  --driver) driver=${2:?--driver needs a file}; shift 2 ;;
  --first-interface-only) first_only=1; shift ;;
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
case $load in shell | option | none) ;; *) die "--load takes shell, option or none (got $load)" ;; esac
[ -z "$driver" ] || [ -f "$driver" ] || die "no such driver image: $driver"
for p in qemu-system-x86_64 mkfs.fat mcopy mdir mmd mtype; do
  command -v "$p" >/dev/null || die "$p is missing; apt-get install qemu-system-x86 ovmf mtools dosfstools"
done
[ -f "$ovmf_code" ] && [ -f "$ovmf_vars" ] || die "OVMF is missing; apt-get install ovmf"
if [ -n "$vars" ] && [ -f "$vars" ] && [ "$(stat -c %s "$vars")" != "$(stat -c %s "$ovmf_vars")" ]; then
  die "$vars is not a variable store of OVMF_VARS_4M.fd's size"
fi
[ "$first_only" = 0 ] || command -v python3 >/dev/null || die "--first-interface-only needs python3"

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
  rm -f "$work"/{tool,logs}.img "$work"/serial* "$work"/boot*.nsh "$work"/qemu-*.log
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

if [ -z "$driver" ]; then
  driver=$build/efi/logger.efi
  if [ ! -f "$driver" ]; then
    # The images alone: a configured build keeps its configuration, a new
    # one is client-only (no tests, no benchmarks).
    if [ -f "$build/CMakeCache.txt" ]; then
      echo "run-tool: no driver image at $driver: building it (cmake --build $build --target images)"
    else
      echo "run-tool: no driver image at $driver: building it, client-only" \
        "(cmake -S $repo -B $build -G Ninja -DLOGGER_TESTS=OFF -DLOGGER_BENCH=OFF, then --target images)"
      command -v ninja >/dev/null || die "ninja is missing; apt-get install ninja-build"
      cmake -S "$repo" -B "$build" -G Ninja -DLOGGER_TESTS=OFF -DLOGGER_BENCH=OFF >"$work/build.log" 2>&1 ||
        { tail -30 "$work/build.log" >&2; die "configuring $build failed"; }
    fi
    cmake --build "$build" --target images >>"$work/build.log" 2>&1 ||
      { tail -30 "$work/build.log" >&2; die "building the driver in $build failed"; }
    [ -f "$driver" ] || die "the build made no $driver"
    echo "run-tool: built $driver"
  fi
fi
if [ "$first_only" = 1 ]; then
  "$repo/scripts/first-interface-only.py" "$driver" "$work/logger.efi" || die "$driver: cannot hide its second interface"
  driver=$work/logger.efi
  echo "== the driver's second interface hidden: tools find the first interface alone"
fi

name=$(basename "$tool")
# A command that starts the tool: its name, as the Shell takes it.
stem=${name%.[eE][fF][iI]}
is_tool() {
  local word=${1%% *}
  word=${word#[fF][sS][0-9]:}
  word=${word#\\}
  [ "${word,,}" = "${name,,}" ] || [ "${word,,}" = "${stem,,}" ]
}
tool_cmd=$name
for a in "${args[@]}"; do tool_cmd+=" $a"; done
has_tool=0
for i in "${!cmds[@]}"; do
  [ "${cmds[i]}" = $'\001run' ] && cmds[i]=$tool_cmd
  if is_tool "${cmds[i]}"; then has_tool=1; fi
done
[ "$has_tool" = 1 ] || cmds+=("$tool_cmd")

# The boots' scripts: boot-N.nsh. A marker line after each run of the tool
# and at each script's end tells what was reached.
boots=0
begin_boot() {
  boots=$((boots + 1))
  printf 'fs0:\r\n' >"$work/boot$boots.nsh"
}
add() { printf '%s\r\n' "$1" >>"$work/boot$boots.nsh"; }
end_boot() {
  add "echo RUN-TOOL boot $boots end"
  add "$1"
}
if [ "$load" = option ]; then
  begin_boot
  add "bcfg driver addp 0 fs0:\\logger.efi \"Vuvovuvu logger\""
  end_boot reset
fi
begin_boot
first_boot=$boots
case $load in
shell) add "load logger.efi" ;;
option) add "dh -p $guid" ;;
esac
for c in "${cmds[@]}"; do
  if [[ ${c,,} =~ ^reset([[:space:]]+-[cw])?[[:space:]]*$ ]]; then
    end_boot "$c"
    begin_boot
    continue
  fi
  add "$c"
  if is_tool "$c"; then add "echo RUN-TOOL status %lasterror%"; fi
done
end_boot "reset -s"

# The tool's disk has an MBR and one FAT partition, as a stick or an EFI
# system partition has: bcfg driver addp stores the partition, which a
# disk without one lacks. mtools reaches it at its offset: $tool_fs.
le32() { printf '\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
toolimg=$work/tool.img
start=2048 sectors=8192
rm -f "$toolimg.part"
mkfs.fat -C -n TOOL -h $start "$toolimg.part" $(((sectors - start) / 2)) >/dev/null
{
  head -c 440 /dev/zero
  printf "$(le32 0x4C4F4721)\x00\x00" # the disk's signature, which HD() names
  printf "\x00\xff\xff\xff\x0e\xff\xff\xff$(le32 $start)$(le32 $((sectors - start)))"
  head -c 48 /dev/zero
  printf '\x55\xaa'
  head -c $(((start - 1) * 512)) /dev/zero
  cat "$toolimg.part"
} >"$toolimg"
rm -f "$toolimg.part"
tool_fs=$toolimg@@$((start * 512))
mcopy -i "$tool_fs" "$driver" ::/logger.efi
mcopy -i "$tool_fs" "$tool" "::/$name"
for p in "${puts[@]}"; do
  src=${p%%=*}
  dst=$(basename "$src")
  [ "$src" = "$p" ] || dst=${p#*=}
  dst=${dst#/}
  [ -f "$src" ] || die "no such file: $src"
  dir=
  while [[ $dst == */* && ${dst#"$dir"} == */* ]]; do
    rest=${dst#"$dir"}
    dir=$dir${rest%%/*}/
    mdir -i "$tool_fs" "::/${dir%/}" >/dev/null 2>&1 || mmd -i "$tool_fs" "::/${dir%/}"
  done
  mcopy -i "$tool_fs" "$src" "::/$dst"
done

logimg=$tool_fs
disks=(-drive "if=none,id=tool,format=raw,file=$toolimg" -device virtio-blk-pci,drive=tool,bootindex=0)
if [ "$usb" = 1 ]; then
  logimg=$work/logs.img
  mkfs.fat -C -n DIAGLOGS "$logimg" 2048 >/dev/null
  disks=(-drive "if=none,id=tool,format=raw,readonly=on,file=$toolimg" -device virtio-blk-pci,drive=tool,bootindex=0
    -device qemu-xhci,id=xhci -drive "if=none,id=logs,format=raw,file=$logimg" -device usb-storage,bus=xhci.0,drive=logs)
fi
# Every file of a volume, from its root; folders left out.
files() { mdir -/ -b -i "$1" ::/ 2>/dev/null | grep -v '/$' | sed 's|^::/||' | sort; }
before=$( (files "$logimg"; echo startup.nsh) | sort -u)

if [ -z "$vars" ]; then
  vars=$work/vars.fd
  cp "$ovmf_vars" "$vars"
elif [ ! -f "$vars" ]; then
  cp "$ovmf_vars" "$vars"
  echo "== a new variable store at $vars"
fi
cmd=(qemu-system-x86_64 -machine q35 -accel tcg -m 256 -smp 1 -nodefaults -display none -no-reboot
  -net none -monitor none -serial stdio
  -drive "if=pflash,format=raw,unit=0,readonly=on,file=$ovmf_code"
  -drive "if=pflash,format=raw,unit=1,file=$vars" "${disks[@]}")
echo "${cmd[*]}" >"$work/qemu-cmd.txt"

# The console as a terminal shows it, without the Shell's colour and
# clear-screen sequences.
strip() { sed -u 's/\x1b\[[0-9;?=]*[A-Za-z]//g'; }
# The Shell's prompt before a command of a script it runs.
prompt='^(Shell|FS[0-9]+:\\[^>]*)> '
# Boots one script: boot N's serial ends up in serial-N.log. Returns 1 when
# a command could not start (the Shell stops the script there).
run_boot() {
  local n=$1 serial=$work/serial-$1.raw keyed=0 qemu viewer status=0 stopped=0
  mcopy -o -i "$tool_fs" "$work/boot$n.nsh" ::/startup.nsh
  : >"$serial"
  # Keys for the Shell come through a FIFO held open here, so QEMU's stdin
  # never ends.
  rm -f "$work/keys"
  mkfifo "$work/keys"
  exec 3<>"$work/keys"
  timeout "$limit" "${cmd[@]}" <&3 >"$serial" 2>"$work/qemu-$n.log" &
  qemu=$!
  tail -s 0.1 -f --pid=$qemu "$serial" | strip &
  viewer=$!
  # The Shell waits 5 seconds before startup.nsh unless a key comes; a
  # command it cannot start ends the script at its prompt, where reset -s is
  # typed.
  while kill -0 $qemu 2>/dev/null; do
    if [ $keyed = 0 ] && grep -q "any other key to continue" "$serial"; then
      printf ' ' >&3
      keyed=1
    fi
    if grep -q "^Script Error Status" "$serial"; then
      printf 'reset -s\r' >&3
      stopped=1
      break
    fi
    sleep 0.1
  done
  wait $qemu || status=$?
  wait $viewer || true
  exec 3>&-
  strip <"$serial" | tr -d '\r' >"$work/serial-$n.log"
  cat "$work/serial-$n.log" >>"$work/serial.log"
  if [ "$status" -ne 0 ]; then
    [ "$status" -eq 124 ] && echo "run-tool: boot $n: QEMU still ran after ${limit}s; stopped" >&2
    echo "run-tool: boot $n: QEMU exited with $status: $(cat "$work/qemu-$n.log")" >&2
    exit 2
  fi
  [ "$stopped" = 0 ]
}
# The output of the Shell command $2 in boot $1's serial, up to the next prompt.
output_of() {
  WANT=$2 RE=$prompt awk '
    $0 ~ ENVIRON["RE"] { line = $0; sub(ENVIRON["RE"], "", line); sub(/ +$/, "", line); on = (line == ENVIRON["WANT"]); next }
    on' "$work/serial-$1.log"
}
# The last command boot $1's script started.
last_command() { grep -E "$prompt" "$work/serial-$1.log" | tail -1 | sed -E "s/$prompt//"; }

: >"$work/serial.log"
ended=0 failed_start=0 tool_resets=()
for ((n = 1; n <= boots; n++)); do
  what=$(grep -v -e '^fs0:' -e '^echo RUN-TOOL' "$work/boot$n.nsh" | tr -d '\r' | paste -sd ';' | sed 's/;/; /g')
  echo "== boot $n of $boots: $what (serial console below, limit ${limit}s)"
  if ! run_boot $n; then
    failed_start=$n
    break
  fi
  if grep -q "^RUN-TOOL boot $n end" "$work/serial-$n.log"; then
    ended=$n
    continue
  fi
  last=$(last_command $n)
  if is_tool "$last"; then tool_resets+=("$n"); fi
  if [ $n -lt $boots ]; then
    echo "run-tool: boot $n ended during \"$last\", before its script's end (a reset or a power-off); booting on"
  fi
done
echo

# What the run created on the log volume, read back.
after=$(files "$logimg")
made=$(comm -13 <(echo "$before") <(echo "$after"))
for f in $made; do
  echo "== $f read back from the disk image:"
  mtype -i "$logimg" "::/$f"
  echo "== end of $f"
done

# The statuses EFI_STATUS names, by their low bits.
efi_errors=(SUCCESS LOAD_ERROR INVALID_PARAMETER UNSUPPORTED BAD_BUFFER_SIZE BUFFER_TOO_SMALL NOT_READY
  DEVICE_ERROR WRITE_PROTECTED OUT_OF_RESOURCES VOLUME_CORRUPTED VOLUME_FULL NO_MEDIA MEDIA_CHANGED NOT_FOUND
  ACCESS_DENIED NO_RESPONSE NO_MAPPING TIMEOUT NOT_STARTED ALREADY_STARTED ABORTED ICMP_ERROR TFTP_ERROR
  PROTOCOL_ERROR INCOMPATIBLE_VERSION SECURITY_VIOLATION CRC_ERROR END_OF_MEDIA)
# The Shell's %lasterror% holds the low 32 bits of a status, without the
# error bit: 0xE is EFI_NOT_FOUND (0x800000000000000E).
warnings=(_ UNKNOWN_GLYPH DELETE_FAILURE WRITE_FAILURE BUFFER_TOO_SMALL STALE_DATA FILE_SYSTEM RESET_REQUIRED)
named() {
  local v=$(($1)) text=$1
  [ $v -ge ${#efi_errors[@]} ] || text+=" (EFI_${efi_errors[v]}"
  [ $v -eq 0 ] || [ $v -ge ${#warnings[@]} ] || text+=", or the warning EFI_WARN_${warnings[v]}"
  [ $v -ge ${#efi_errors[@]} ] || text+=")"
  echo "$text"
}

if [ "$load" = shell ] && ! grep -q "Image 'FS0:\\\\logger.efi' loaded at .* - Success" "$work/serial-$first_boot.log"; then
  echo "run-tool: the driver did not load: load logger.efi printed:" \
    "$(output_of $first_boot "load logger.efi" | grep -v '^\s*$' | paste -sd '|' | sed 's/|/; /g')" >&2
  exit 3
fi
if [ "$load" = option ] && [ "$failed_start" != 1 ] &&
  ! output_of $first_boot "dh -p $guid" | grep -qE '^ *[0-9A-F]+: '; then
  echo "run-tool: the driver did not load: the Driver#### entry was added, but after the reset dh -p lists" \
    "no handle with its protocol" >&2
  exit 3
fi
if [ "$failed_start" != 0 ]; then
  n=$failed_start
  error=$(grep '^Script Error Status' "$work/serial-$n.log" | head -1)
  # The Shell names the line of the script it stopped at.
  line=$(sed -n 's/.*(line number \([0-9]*\)).*/\1/p' <<<"$error")
  echo "run-tool: boot $n: \"$(sed -n "${line:-0}p" "$work/boot$n.nsh" | tr -d '\r')\" did not start: $error" >&2
  exit 4
fi
if [ "$ended" != "$boots" ]; then
  echo "run-tool: the last boot ended during \"$(last_command $boots)\", before its script's end" \
    "(a reset or a power-off)" >&2
  exit 2
fi
results=()
for ((n = first_boot; n <= boots; n++)); do
  while read -r r; do results+=("$r"); done < <(sed -n 's/^RUN-TOOL status \(.*\)$/\1/p' "$work/serial-$n.log")
done
for n in "${tool_resets[@]}"; do echo "== $name reset the machine in boot $n before it returned"; done
bad=0
for r in "${results[@]}"; do
  if [ $((r)) -ne 0 ]; then
    echo "run-tool: $name ran and returned $(named "$r")" >&2
    bad=1
  fi
done
[ "$bad" = 0 ] || exit 4
if [ -n "$log" ]; then
  if ! grep -qixF "${log#/}" <<<"$made"; then
    echo "run-tool: no $log was left (created: $(echo ${made:-nothing}))" >&2
    exit 5
  fi
elif [ -z "$made" ]; then
  echo "run-tool: no log was left on the $([ "$usb" = 1 ] && echo DIAGLOGS stick || echo tool\'s volume)" >&2
  exit 5
fi
case ${#results[@]} in
0) ran="$name returned in no boot" ;;
1) ran="$name ran, status ${results[0]}" ;;
*) ran="$name ran ${#results[@]} times, status $(echo "${results[@]}" | sed 's/ / and /g')" ;;
esac
echo "== $ran; log: $(echo $made)"
