"""UEFI Shell scenarios: the Shell built into OVMF runs \\startup.nsh from a
USB stick, the commands typed as a user types them. Imported by harness.py,
whose classes and checks these build on.

A FAT stick with \\startup.nsh and no \\EFI\\BOOT\\BOOTX64.EFI makes OVMF fall
back to its Shell, which waits 5 seconds before running the script unless a
key other than ESC is pressed; the serial console is QEMU's stdin, so a space
sent when the wait starts skips it. "reset -s" powers off and "reset"
reboots, which -no-reboot turns into QEMU's exit. A scenario that needs a
second boot starts QEMU again with the same copy of the firmware variables.
"""
import os
import re
import select
import shutil
import struct
import subprocess
import time

import harness
from harness import NOT_FOUND, NOT_READY, SAMPLE_TEXTS, SUCCESS, Failure, logged, run

GUID = "64549510-6B66-4B26-90EA-8FA92E7A0354"
EX_GUID = "7EF3F1BC-2D2B-4676-B668-0BD231BE1F83"
DH = "dh -p " + GUID
DONE = "SHELL DONE"
COUNTDOWN = b"any other key to continue"

# The driver shows every line feed of an echoed text as CR LF and closes
# every echo with exactly one CR LF (log open or not), cutting a text without
# line feeds at 317 characters. The old echo (bare line feeds, an unclosed
# line with no log open) is recognised only to say so when it is seen.
ECHO_CUT = 317


def echo(text):
    """What the console shows for one WriteLog of text."""
    if b"\n" not in text:
        text = text[:ECHO_CUT]
    shown = text.replace(b"\n", b"\r\n")
    return shown if shown.endswith(b"\r\n") else shown + b"\r\n"


def echo_old(text, log_open=True):
    """Today's echo: the text's own bytes cut at 319 characters, then CR LF
    only when the text lacks a final line feed and a log is open."""
    closing = log_open and not text.endswith(b"\n")
    return text[:harness.CONSOLE_CUT] + (b"\r\n" if closing else b"")


def tagged(tag, n):
    """A text of n characters that no other text of the scenario starts with."""
    body = tag + b":" + b"".join(b"%03d " % i for i in range(n))
    return body[:n]


# Written by the Shell scenario's client after OpenLog; the first is written
# before any log is open. The long ones sit at and past the console's cut.
EARLY_TEXT = b"written before OpenLog"
SHELL_TEXTS = [
    b"one line without a line feed",
    b"a line that ends in its own line feed\n",
    b"two lines\nin one text",
    tagged(b"at-cut", ECHO_CUT),
    tagged(b"one-past", ECHO_CUT + 1),
    tagged(b"long", 400),
]


# dh -p's line for the driver's handle: both interfaces, the Shell printing
# the GUIDs it does not know.
LISTED = (rb"[0-9A-F]+: %s %s ImageDevicePath\(.*\\logger\.efi\) LoadedImage\(\\logger\.efi\) ?"
          % (EX_GUID.encode(), GUID.encode()))


class Stick(harness.Disk):
    """A USB stick with an MBR and one FAT partition: the Shell's fs0:, and a
    partition the boot manager can find by its disk signature alone."""

    START = 2048    # first sector of the partition
    SECTORS = 4096  # of the whole stick: 2 MiB
    SIGNATURE = 0x4C4F4721

    def __init__(self, work, name, label, port):
        self.name, self.label, self.attach = name, label, "usb"
        self.readonly, self.bootindex = False, None
        self.port = port
        self.image = os.path.join(work, name + ".img")
        part = self.image + ".part"
        if os.path.exists(part):
            os.remove(part)
        run(["mkfs.fat", "-C", "-n", label, "-h", str(self.START), part, str((self.SECTORS - self.START) // 2)])
        mbr = bytearray(512)
        struct.pack_into("<I", mbr, 440, self.SIGNATURE)
        # Bootable flag, CHS start (unused), FAT12, CHS end (unused), LBA start, sectors.
        struct.pack_into("<B3sB3sII", mbr, 446, 0, b"\xff" * 3, 0x01, b"\xff" * 3,
                         self.START, self.SECTORS - self.START)
        mbr[510:512] = b"\x55\xaa"
        with open(self.image, "wb") as f, open(part, "rb") as p:
            f.write(bytes(mbr) + bytes(self.START * 512 - 512) + p.read())
        os.remove(part)
        # mtools reaches the partition at its byte offset inside the image.
        self.path = "%s@@%d" % (self.image, self.START * 512)

    def qemu_args(self, index):
        return ["-drive", "if=none,id=d%d,format=raw,file=%s" % (index, self.image),
                "-device", "usb-storage,bus=xhci.0,port=%d,drive=d%d" % (self.port, index)]

    def usb_node(self):
        """The USB node the firmware names this stick by (port counted from 0)."""
        return b"USB(0x%X,0x0)" % (self.port - 1)


class Machine:
    """Boots b's disks into the Shell with one stick's \\startup.nsh, as often
    as a scenario needs. After each boot b.text, b.lines and b.before are
    those of that boot, so the harness's own checks apply to it."""

    def __init__(self, b, stick):
        self.b, self.stick = b, stick
        self.vars = os.path.join(b.work, "OVMF_VARS.fd")
        shutil.copyfile(harness.OVMF_VARS, self.vars)
        # Another machine's firmware (AAVMF's Shell), its variables copied
        # once for every boot.
        self.firmware = None if b.machine.name == "ovmf" else [b.machine.qemu] + b.machine.firmware(b.work, False)
        self.boots = 0

    def boot(self, commands, end="reset -s", stamps=(), keyed_starts=None):
        """stamps: serial texts whose first arrival is timed (self.stamped:
        text -> seconds after power-on), one after the other. keyed_starts:
        how many Shell starts get their countdown skipped (all by default);
        the others count down to the end."""
        b = self.b
        self.boots += 1
        self.commands = list(commands) + ["echo " + DONE, end]
        self.stick.put_bytes(b.work, "".join(c + "\r\n" for c in self.commands).encode(), "/startup.nsh")
        b.before = {d.name: d.files() for d in b.disks}
        cmd = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-m", "256", "-smp", "1",
               "-nodefaults", "-display", "none", "-no-reboot", "-net", "none",
               "-serial", "stdio", "-monitor", "none",
               "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + harness.OVMF_CODE,
               "-drive", "if=pflash,format=raw,unit=1,file=" + self.vars,
               "-device", "qemu-xhci,id=xhci"]
        if self.firmware:
            cmd = self.firmware + cmd[cmd.index("-m"):cmd.index("-drive")] + cmd[-2:]
        for i, d in enumerate(b.disks):
            cmd += d.qemu_args(i)
        cmd += b.qemu_extra
        stem = os.path.join(b.work, "boot%d" % self.boots)
        with open(stem + "-qemu-cmd.txt", "w") as f:
            f.write(" ".join(cmd) + "\n")
        started = time.monotonic()
        serial = bytearray()
        with open(stem + "-qemu.log", "wb") as qlog:
            proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=qlog)
            keyed, timed_out = 0, False
            waiting, self.stamped = list(stamps), {}
            while True:
                left = started + b.args.timeout - time.monotonic()
                if left <= 0:
                    proc.kill()
                    timed_out = True
                    break
                if not select.select([proc.stdout], [], [], left)[0]:
                    continue
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                serial += chunk
                # Timed as the chunk that completes it arrives.
                while waiting and waiting[0] in serial[self.stamped.get("_from", 0):]:
                    self.stamped["_from"] = serial.index(waiting[0], self.stamped.get("_from", 0))
                    self.stamped[waiting.pop(0)] = time.monotonic() - started
                # Each Shell that starts counts down.
                if serial.count(COUNTDOWN) > keyed and (keyed_starts is None or keyed < keyed_starts):
                    keyed += 1
                    try:
                        proc.stdin.write(b" ")
                        proc.stdin.flush()
                    except BrokenPipeError:
                        pass  # QEMU is gone; its exit status tells why
            rc = proc.wait()
        b.seconds = time.monotonic() - started
        with open(stem + "-serial.log", "wb") as f:
            f.write(serial)
        b.raw = bytes(serial)
        b.text = re.sub(rb"\x1b\[[0-9;?=]*[A-Za-z]", b"", b.raw)
        b.lines = [ln.rstrip(b"\r") for ln in b.text.split(b"\n")]
        self.blocks = self.split_commands(b.lines)
        print("boot %d took %.1f s, serial in %s-serial.log" % (self.boots, b.seconds, stem))
        if timed_out:
            raise Failure("boot %d: QEMU did not power off within %d s (killed); serial tail:\n%s"
                          % (self.boots, b.args.timeout, b.tail()))
        if rc != 0:
            raise Failure("boot %d: QEMU exited with %d; serial tail:\n%s" % (self.boots, rc, b.tail()))
        if DONE.encode() not in b.lines:
            b.fail("boot %d: the script did not reach its end" % self.boots)

    @staticmethod
    def split_commands(lines):
        """(command, output lines) for each command the Shell echoed after its
        prompt. Output left without a line end runs into the next prompt;
        that part stays with the output it belongs to."""
        blocks = []
        for ln in lines:
            m = re.search(rb"(?:Shell|FS\d+:\\[^>]*)> (.*)$", ln)
            if m:
                if blocks and m.start() > 0:
                    blocks[-1][1].append(ln[:m.start()])
                blocks.append((m.group(1).decode("latin-1"), []))
            elif blocks:
                blocks[-1][1].append(ln)
        return blocks

    def output(self, command, nth=0):
        """The lines the nth run of command printed, blank ones left out."""
        runs = [out for c, out in self.blocks if c == command]
        if len(runs) <= nth:
            self.b.fail("boot %d: the Shell never ran %r (run %d)" % (self.boots, command, nth + 1))
            return None
        return [ln for ln in runs[nth] if ln.strip()]

    def calls(self):
        return [(m.group(1).decode(), int(m.group(2), 16))
                for m in re.finditer(rb"CALL (\S+) ([0-9A-F]+)\r\n", self.b.text)]

    def expect_output(self, command, patterns, nth=0):
        """command printed exactly one line per pattern, each matching it."""
        got = self.output(command, nth)
        if got is None:
            return
        if len(got) != len(patterns) or not all(re.fullmatch(p, ln) for p, ln in zip(patterns, got)):
            self.b.fail("boot %d: %r printed %s, expected lines matching %s"
                        % (self.boots, command, got, patterns))

    def expect_console(self, what, want, old):
        """The console shows want; old is the echo with bare line feeds."""
        if want in self.b.text:
            return
        if old in self.b.text:
            self.b.fail("boot %d: %s: the console shows bare line feeds or an unclosed echo: %r"
                        % (self.boots, what, old[-80:]))
        else:
            self.b.fail("boot %d: %s: serial lacks %r" % (self.boots, what, want[-80:]))

    def expect_sample_run(self, command):
        """The sample's OpenLog and its three echoes, then the next prompt on a line of its own."""
        texts = SAMPLE_TEXTS
        self.expect_console("the sample's echoes",
                            b"OpenLog 0\r\n" + b"".join(echo(t) for t in texts) + b"Shell> ",
                            b"OpenLog 0\r\n" + b"".join(echo_old(t) for t in texts) + b"Shell> ")
        self.expect_output(command, [b"OpenLog 0"] + [re.escape(t.rstrip(b"\n")) for t in texts])

    def expect_loaded_by_boot_manager(self, loaded):
        """Whether the Driver#### entry loaded the driver: dh -p lists its
        image and the sample, run without any load, finds it."""
        handle = [rb"Handle dump by protocol '%s'" % GUID.encode()]
        if loaded:
            handle.append(LISTED)
        self.expect_output(DH, handle)
        if not loaded:
            self.expect_output(r"fs0:\logsample.efi", [rb"sample: the logging driver is not loaded"])


def images(b, *names):
    """Helper images built beside the test client."""
    paths = [os.path.join(os.path.dirname(b.args.client), n) for n in names]
    absent = [p for p in paths if not os.path.exists(p)]
    if absent:
        raise Failure("image(s) not built: %s (build the efi_shelltool and efi_shellprobe targets)"
                      % ", ".join(absent))
    return paths


def stick_with(b, port=1, probe=False):
    stick = Stick(b.work, "stick", "SHELLUSB", port)
    b.disks.append(stick)
    stick.put(b.args.logger, "/logger.efi")
    stick.put(b.args.sample, "/logsample.efi")
    if probe:
        stick.put(images(b, "shellprobe.efi")[0], "/shellprobe.efi")
    return stick


LOAD = r"load fs0:\logger.efi"
SAMPLE = r"fs0:\logsample.efi"
LOADED = rb"Image 'FS0:\\logger\.efi' loaded at [0-9A-F]+ - Success"


def shell_load_sample(b):
    stick = stick_with(b)
    m = Machine(b, stick)
    m.boot([LOAD, "drivers", SAMPLE])
    m.expect_output(LOAD, [rb"Starting logger", LOADED])
    # No driver binding: the Shell's driver list does not show it.
    drivers = m.output("drivers") or []
    if not drivers or any(b"logger" in ln.lower() for ln in drivers):
        b.fail("drivers printed %d lines, expected the firmware's drivers without logger.efi" % len(drivers))
    m.expect_sample_run(SAMPLE)
    b.expect_files(stick, {"SAMPLE.LOG": None})
    harness.expect_sample_log(b, stick)


def shell_unload(b):
    stick = stick_with(b)
    stick.put(images(b, "shelltool.efi")[0], "/shelltool.efi")
    stick.put_bytes(b.work, b"".join(t + b"\0" for t in [EARLY_TEXT] + SHELL_TEXTS), "/texts.dat")
    m = Machine(b, stick)
    m.boot([LOAD,
            r"fs0:\shelltool.efi write OPEN.LOG texts.dat",
            DH,
            DH + r" > fs0:\dh.txt",
            r"fs0:\shelltool.efi handle dh.txt unl.nsh",
            r"fs0:\unl.nsh",
            DH,
            r"fs0:\shelltool.efi locate"])
    want = ([("read_texts", SUCCESS), ("locate", SUCCESS), ("write_unopened", NOT_READY), ("open", SUCCESS)]
            + [("write%d" % i, SUCCESS) for i in range(len(SHELL_TEXTS))]
            + [("read_listing", SUCCESS), ("write_script", SUCCESS), ("locate", NOT_FOUND)])
    if m.calls() != want:
        b.fail("calls and results differ:\n  got:      %s\n  expected: %s"
               % (harness.fmt_calls(m.calls()), harness.fmt_calls(want)))
    handle = re.search(rb"\r\nHANDLE ([0-9A-F]+)\r\n", b.text)
    if not handle:
        b.fail("the helper found no handle of the logger in the dh -p listing")
    else:
        m.expect_output("unload -n " + handle.group(1).decode(), [rb"Unload - Handle \[[0-9A-F]+\] Result Success\."])
    # Before the unload: one handle with both interfaces; after it, none.
    m.expect_output(DH, [rb"Handle dump by protocol '%s'" % GUID.encode(), LISTED])
    m.expect_output(DH, [rb"Handle dump by protocol '%s'" % GUID.encode()], nth=1)
    m.expect_console("the echo with no log open", echo(EARLY_TEXT) + b"CALL write_unopened ",
                     echo_old(EARLY_TEXT, log_open=False) + b"CALL write_unopened ")
    for i, t in enumerate(SHELL_TEXTS):
        m.expect_console("the echo of text %d" % i, echo(t) + b"CALL write%d " % i,
                         echo_old(t) + b"CALL write%d " % i)
    # The helper never closed or flushed OPEN.LOG: its bytes reached the disk
    # only if the unload closed it.
    b.expect_files(stick, {"OPEN.LOG": logged(SHELL_TEXTS), "dh.txt": None, "unl.nsh": None})


def bcfg_add(command, probe=False):
    """Boot-one commands: the driver (and the console probe after it) as
    Driver#### entries, then the stored paths."""
    cmds = [r'bcfg driver %s 0 fs0:\logger.efi "Vuvovuvu logger"' % command]
    if probe:
        cmds.append(r'bcfg driver %s 1 fs0:\shellprobe.efi "console probe"' % command)
    return cmds + ["bcfg driver dump -v"]


def expect_stored_path(m, usb_node=None):
    """The driver's entry stores HD(...)/\\logger.efi, behind the stick's
    whole device path when usb_node is given."""
    part = rb"HD\(1,MBR,0x%X,0x%X,0x%X\)/\\logger\.efi" % (Stick.SIGNATURE, Stick.START, Stick.SECTORS - Stick.START)
    path = (rb"PciRoot\(0x0\)/Pci\(0x1,0x0\)/" + re.escape(usb_node) + b"/" + part) if usb_node else part
    dump = [ln.strip() for ln in m.output("bcfg driver dump -v") or []]
    if not any(re.fullmatch(rb"DevPath - " + path, ln) for ln in dump):
        m.b.fail("bcfg driver dump -v shows %s, expected the path %s" % (dump, path))


def expect_rm(m):
    m.expect_output("bcfg driver dump", [rb"No options found\."])


# The boot manager's cache of the whole device path an HD(...) entry was
# last found at.
HDDP = "dmpstore HDDP -guid FAB7E9E1-39DD-4F2B-8408-E20E906CB6DE"


def shell_bcfg_addp(b):
    stick = stick_with(b, probe=True)
    m = Machine(b, stick)
    m.boot(bcfg_add("addp", probe=True), end="reset")
    expect_stored_path(m)
    m.boot([SAMPLE, DH], end="reset")
    # No whole path is known yet: expanding HD(...) connects every device,
    # the serial terminal too, so the driver's greeting comes first, before
    # the boot manager's lines.
    start, bds = b.text.find(b"Starting logger\r\n"), b.text.find(b"BdsDxe: ")
    if not 0 <= start < bds:
        b.fail("Starting logger at offset %d of the serial, the boot manager's first line at %d" % (start, bds))
    b.expect_serial_count(b"Starting logger\r\n", 1)
    m.expect_loaded_by_boot_manager(True)
    m.expect_sample_run(SAMPLE)
    with_console = rb"PROBE entry textout=3 dev=3/10 devices=1 logger=0" + b"\n"
    b.expect_files(stick, {"SAMPLE.LOG": None, "PROBE.TXT": with_console})

    # From then on the boot manager goes straight to the whole path it
    # cached, connecting that disk alone: the entries start before any
    # console is connected, and the greeting reaches none.
    m.boot([HDDP, SAMPLE, DH, "bcfg driver rm 1", "bcfg driver rm 0", "bcfg driver dump"])
    cached = b"".join(ln.strip() for ln in m.output(HDDP) or [])
    if b"'FAB7E9E1-39DD-4F2B-8408-E20E906CB6DE:HDDP'" not in cached:
        b.fail("boot 3: no HDDP variable: %s" % cached[:200])
    b.expect_serial_count(b"Starting logger", 0)
    b.expect_serial_count(b"PROBE entry", 0)
    m.expect_loaded_by_boot_manager(True)
    m.expect_sample_run(SAMPLE)
    expect_rm(m)
    no_console = rb"PROBE entry textout=2 devices=0 logger=0" + b"\n"
    b.expect_files(stick, {})
    b.expect_content(stick, "PROBE.TXT", with_console + no_console)
    got = stick.read(b.work, "SAMPLE.LOG")
    if not re.fullmatch(harness.SAMPLE_EX_LOG * 2, got):
        b.fail("SAMPLE.LOG is %r, expected two runs of the sample's lines after their times" % got[:300])


def shell_addp_port_move(b):
    stick = stick_with(b, port=1)
    m = Machine(b, stick)
    m.boot(bcfg_add("addp"), end="reset")
    stick.port = 3
    m.boot(["map", SAMPLE, DH, "bcfg driver rm 0", "bcfg driver dump"])
    if stick.usb_node() + b"/HD(" not in b"".join(m.output("map") or []):
        b.fail("map does not show the stick at its new port, %s" % stick.usb_node())
    b.expect_serial_count(b"Starting logger\r\n", 1)
    m.expect_loaded_by_boot_manager(True)
    m.expect_sample_run(SAMPLE)
    expect_rm(m)
    b.expect_files(stick, {"SAMPLE.LOG": None})
    harness.expect_sample_log(b, stick)


def shell_full_path_port_move(b):
    stick = stick_with(b, port=1, probe=True)
    m = Machine(b, stick)
    m.boot(bcfg_add("add", probe=True), end="reset")
    first_port = stick.usb_node()
    expect_stored_path(m, first_port)

    # Same port: the entry loads the driver, but at that point no console
    # device is connected, so its greeting and the probe's line are lost.
    m.boot([SAMPLE, DH], end="reset")
    m.expect_loaded_by_boot_manager(True)
    m.expect_sample_run(SAMPLE)
    b.expect_serial_count(b"Starting logger", 0)
    b.expect_serial_count(b"PROBE entry", 0)
    probe = rb"PROBE entry textout=2 devices=0 logger=0" + b"\n"
    b.expect_files(stick, {"SAMPLE.LOG": None, "PROBE.TXT": probe})
    harness.expect_sample_log(b, stick)

    # Another port: the stored path names no device any more; nothing loads.
    stick.port = 3
    m.boot([SAMPLE, DH, "bcfg driver dump -v"])
    m.expect_loaded_by_boot_manager(False)
    expect_stored_path(m, first_port)
    b.expect_files(stick, {})
    b.expect_content(stick, "PROBE.TXT", probe)
    harness.expect_sample_log(b, stick)  # the one run of the boot before


SCENARIOS = {f.__name__: f for f in (shell_load_sample, shell_unload, shell_bcfg_addp, shell_addp_port_move,
                                      shell_full_path_port_move)}
