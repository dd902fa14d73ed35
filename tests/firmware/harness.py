#!/usr/bin/env python3
"""Boots logger.efi on OVMF under QEMU, or on another machine of
machines.py (--machine: AAVMF, U-Boot on arm64 or riscv64), and checks one
scenario.

Each run builds its FAT disk images in its own work directory, boots the test
client from the first one, parses the serial console and reads the disks
back. Exit status 0 means every check held; 77 that the scenario was
skipped, which only a kernel scenario is when no package source had the
kernel; anything else is a failure, including a missing QEMU, firmware or
mtools. --list names the scenarios that apply to the machine (MACHINES).
"""
import argparse
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machines  # noqa: E402
from machines import OVMF_CODE, OVMF_VARS  # noqa: E402,F401  (the Shell scenarios boot OVMF themselves)

INSTALL_HINT = "scripts/setup.sh installs them"
TOOLS = ("mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdir")

SUCCESS = 0


def error(code):
    return (1 << 63) | code


INVALID_PARAMETER = error(2)
NOT_READY = error(6)
WRITE_PROTECTED = error(8)
NOT_FOUND = error(14)
ALREADY_STARTED = error(20)
VOLUME_FULL = error(11)
UNSUPPORTED = error(3)
KILLED = "killed by the harness"
FIRMWARE_EXCEPTION = "a firmware exception"
NEVER_STARTED = "the firmware never started the client"
# The client's first line, seen 3 to 6 s after power-on on an idle host.
# AAVMF has once sat after its banner for good on a loaded one, before
# anything of ours ran.
CLIENT_STARTED = b"CHECK watchdog_off "

LOG = "FWLOG.TXT"
LOG2 = "FWLOG2.TXT"
CONSOLE_CUT = 319  # the driver's console buffer holds 320 characters with the NUL

# Texts with and without a final line feed, one with a line feed inside, one
# longer than the console buffer, and one of every byte from 0x80 to 0xFF.
LONG_TEXT = b" ".join(b"L%03d" % i for i in range(90))
HIGH_TEXT = bytes(range(0x80, 0x100))
TEXTS = [
    b"first line without a line feed",
    b"second line ends with a line feed\n",
    b"two\nlines in one text",
    LONG_TEXT,
    HIGH_TEXT,
    b"last line",
]
# What examples/log_sample.c writes.
SAMPLE_TEXTS = [b"sample: diagnostic run started", b"sample: memory pattern test passed\n",
                b"sample: 3 of 3 checks passed"]
# In SAMPLE.LOG, with the driver's second interface: every line after the
# seconds since the driver started: "[sssss.mmm] ", five places for the
# seconds, padded with spaces.
SAMPLE_TIME = rb"\[(?=[ \d]{5}\.)( *\d+)\.(\d{3})\] "
SAMPLE_EX_LOG = (b"".join(SAMPLE_TIME + re.escape(t.rstrip(b"\n")) + b"\n" for t in SAMPLE_TEXTS))


class Failure(Exception):
    pass


class Skip(Exception):
    """The scenario cannot run here, for a reason outside the project."""


SKIP_CODE = 77  # the firmware tests' SKIP_RETURN_CODE


def echo_shown(text):
    """How many characters of text its echo shows: a bare LF takes two places
    (CR LF), and a closing CR LF must still fit in CONSOLE_CUT."""
    used = 0
    for i, c in enumerate(text):
        used += 2 if c == 0x0A and (i == 0 or text[i - 1] != 0x0D) else 1
        if used > CONSOLE_CUT - 2:
            return i
    return len(text)


def crlf(text):
    """text as the console shows it: each bare LF as CR LF."""
    return re.sub(rb"(?<!\r)\n", b"\r\n", text)


def console_echo(text):
    """The console bytes of a text's echo: what echo_shown allows, closed by
    CR LF unless the text ended with its own LF and was not cut."""
    n = echo_shown(text)
    shown = crlf(text[:n])
    return shown if n == len(text) and text.endswith(b"\n") else shown + b"\r\n"


def logged(texts):
    """What the log file must hold after the texts are written."""
    return b"".join(t if t.endswith(b"\n") else t + b"\n" for t in texts)


def run(cmd, **kw):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, **kw)
    if res.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(cmd), res.returncode,
                                               res.stdout.decode(errors="replace").strip()))
    return res.stdout


class Disk:
    """A FAT image attached as the own volume (virtio), a USB stick or a SATA
    disk. A bootindex puts the disk on QEMU's boot order, which OVMF connects
    by itself; every other disk waits for someone to connect it. file is
    what QEMU attaches, path what mtools opens (the partition, on a machine
    that needs one)."""

    def __init__(self, work, name, label, attach, readonly=False, bootindex=None, kib=2048, hotplug=False,
                 machine=None, device_id=None):
        self.name, self.label, self.attach, self.device_id = name, label, attach, device_id
        self.readonly, self.bootindex, self.hotplug = readonly, bootindex, hotplug
        self.machine = machine or machines.MACHINES["ovmf"]
        self.file = os.path.join(work, name + ".img")
        self.qemu_file = None  # what QEMU opens instead, when not the image itself (a blkdebug: filter)
        volid = "%08X" % (0x10000000 + sum(map(ord, name)))
        try:
            self.path = machines.make_fat_disk(self.file, label, volid, self.machine.partitioned, kib)
        except subprocess.CalledProcessError as e:
            raise Failure("mkfs.fat for %s failed: %s" % (name, e))

    def put(self, local, target):
        run(["mcopy", "-o", "-i", self.path, local, "::" + target])

    def put_bytes(self, work, data, target):
        tmp = os.path.join(work, "put-" + self.name + "-" + target.strip("/").replace("/", "_"))
        with open(tmp, "wb") as f:
            f.write(data)
        self.put(tmp, target)

    def fsck(self):
        """fsck.fat -n's verdict: (clean, its report)."""
        res = subprocess.run(["fsck.fat", "-n", self.file], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return res.returncode == 0, res.stdout.decode(errors="replace").strip()

    def reserve(self):
        """What the driver leaves free on this volume: its last 1 MiB, or its
        last 5 % when that is smaller, in whole clusters, of the size the
        firmware tells (its data clusters)."""
        out = subprocess.run(["fsck.fat", "-nv", self.file], stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
        cluster = int(re.search(rb"(\d+) bytes per cluster", out).group(1))
        size = int(re.search(rb"data clusters \((\d+) bytes\)", out).group(1))
        return (min(1 << 20, size // 20) + cluster - 1) // cluster * cluster

    def files(self):
        # mdir -/ calls an empty root "not found"; the flat listing does not.
        if not run(["mdir", "-b", "-i", self.path, "::/"]).strip():
            return []
        out = run(["mdir", "-/", "-b", "-i", self.path, "::/"]).decode(errors="replace")
        return sorted(line.strip() for line in out.splitlines() if line.strip())

    def read(self, work, name):
        dest = os.path.join(work, "got-" + self.name + "-" + name)
        run(["mcopy", "-n", "-o", "-i", self.path, "::/" + name, dest])
        with open(dest, "rb") as f:
            return f.read()

    def attachment(self, index):
        """(file, attach, readonly, bootindex, index) for Machine.disk_args, or None when plugged in later."""
        return None if self.hotplug else (self.qemu_file or self.file, self.attach, self.readonly, self.bootindex, index,
                                          self.device_id)

    def qemu_args(self, index):
        """This disk's -drive and -device, its controller left to the caller."""
        a = self.attachment(index)
        args = self.machine.disk_args([a]) if a else []
        return args[args.index("-drive"):] if args else []


class Qmp:
    """QEMU's monitor protocol on a Unix socket, for commands while the
    guest runs."""

    def __init__(self, path, proc):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if proc.poll() is not None:
                    raise Failure("QEMU ended before the harness could reach its QMP socket")
                if time.monotonic() > deadline:
                    raise Failure("QMP socket %s never answered" % path)
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb")
        self.read()  # the greeting
        self.execute("qmp_capabilities")

    def read(self):
        line = self.file.readline()
        if not line:
            raise Failure("QEMU closed its QMP socket")
        return json.loads(line)

    def execute(self, command, arguments=None):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self.file.write(json.dumps(msg).encode() + b"\n")
        self.file.flush()
        while True:
            reply = self.read()
            if "error" in reply:
                raise Failure("QMP %s failed: %s" % (command, reply["error"]))
            if "return" in reply:
                return reply["return"]
            # An event that happened meanwhile: not the reply.

    def wait_event(self, name, match, seconds=10):
        """The data of the first event called name for which match holds."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                msg = self.read()
            except socket.timeout:
                break
            if msg.get("event") == name and match(msg.get("data", {})):
                return msg.get("data", {})
        raise Failure("QEMU sent no %s event within %d s" % (name, seconds))

    def close(self):
        self.file.close()
        self.sock.close()


class Boot:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.machine = machines.MACHINES[getattr(args, "machine", None) or "ovmf"]
        self.debug_exit = False  # attach the machine's exit device (client/arch.h's DebugExit)
        self.disks = []
        self.problems = []
        self.secure_boot = False
        self.qemu_extra = []
        self.exit_code = 0  # QEMU's exit status when the scenario ends as it should
        self.kill_after = None  # (serial marker, seconds): the harness kills QEMU that long after it
        self.qmp = False  # record QEMU's events, to tell a reset from a power-off
        # (serial marker, function of QEMU's process), or a list of them in the
        # order they show: each called once when its marker shows.
        self.on_serial = None
        self.qmp_path = None  # the QMP socket, made by start() for on_serial to use
        self.on_timeout = None  # function of QEMU's process, called before a boot that took too long is killed
        self.started_marker = None  # the client's first line, once boot_disk put the client on the disk

    def disk(self, *a, **kw):
        d = Disk(self.work, *a, machine=self.machine, **kw)
        self.disks.append(d)
        return d

    def vol(self, kind, whose, ro, label):
        """A VOLUME line of the client's report, as this machine shows it."""
        return self.machine.report(kind, whose, ro, label)

    def own_rw(self):
        return [self.vol("pci", "self", "rw", "FWBOOT")]

    def boot_disk(self, label, readonly, program, texts, extra=(), kib=2048):
        """The client's own volume: the client as the machine's removable-media
        boot file (BOOTX64.EFI, ...), the driver, the scenario."""
        d = self.disk("own", label, "virtio", readonly=readonly, bootindex=0, kib=kib)
        run(["mmd", "-i", d.path, "::/EFI", "::/EFI/BOOT"])
        d.put(self.args.client, "/EFI/BOOT/" + self.machine.boot_name)
        self.started_marker = CLIENT_STARTED
        d.put(self.args.logger, "/logger.efi")
        records = [program.encode(), LOG.encode(), LOG2.encode()] + list(texts)
        for t in records:
            if b"\0" in t:
                raise ValueError("texts are NUL-terminated on the client side")
        d.put_bytes(self.work, b"".join(t + b"\0" for t in records), "/FWTEST.DAT")
        made = {"", "/EFI", "/EFI/BOOT"}
        for local, target in extra:
            parents = target.split("/")[1:-1]
            for i in range(1, len(parents) + 1):
                folder = "/" + "/".join(parents[:i])
                if folder not in made:
                    run(["mmd", "-i", d.path, "::" + folder])
                    made.add(folder)
            d.put(local, target)
        return d

    def fail(self, msg):
        self.problems.append(msg)

    def start(self):
        """Boots the machine; once more only when the firmware never started
        the client, so that nothing of ours ran in the first boot."""
        self.before = {d.name: d.files() for d in self.disks}
        if self.boot() != NEVER_STARTED:
            return
        serial = os.path.join(self.work, "serial.log")
        os.replace(serial, serial + ".never-started")
        print("NOTE the firmware never started the client within %d s; booting again (that boot's serial in %s):\n%s"
              % (self.args.start_limit, serial + ".never-started", self.tail(5)))
        if self.boot() == NEVER_STARTED:
            raise Failure("the firmware never started the client within %d s, twice; serial tail:\n%s"
                          % (self.args.start_limit, self.tail()))

    def boot(self):
        m = self.machine
        missing = m.missing(self.secure_boot)
        if missing:
            raise Failure("missing %s for %s; %s" % (", ".join(missing), m.name, INSTALL_HINT))
        serial = os.path.join(self.work, "serial.log")
        cmd = [m.qemu] + m.firmware(self.work, self.secure_boot) + [
            "-m", "256", "-smp", "1", "-nodefaults", "-display", "none", "-no-reboot", "-net", "none",
            "-serial", "file:" + serial, "-monitor", "none"]
        # A hot-plugged stick needs its controller from the start.
        cmd += m.disk_args([a for a in (d.attachment(i) for i, d in enumerate(self.disks)) if a])
        if any(d.hotplug for d in self.disks) and not any(d.attach == "usb" and not d.hotplug for d in self.disks):
            cmd += [a for c in m.attach["usb"][0] for a in ("-device", c)]
        if self.debug_exit:
            cmd += m.exit_args
        cmd += self.qemu_extra
        stdin = subprocess.DEVNULL
        if self.qmp:
            # QMP on stdio: one command read from the file, events to qemu.log.
            cmd += ["-qmp", "stdio"]
            with open(os.path.join(self.work, "qmp-in.txt"), "w") as f:
                f.write('{"execute": "qmp_capabilities"}\n')
            stdin = open(os.path.join(self.work, "qmp-in.txt"), "rb")
        sockdir = None
        if self.on_serial:
            # A short path of its own: a Unix socket's path has a small limit.
            sockdir = tempfile.mkdtemp(prefix="fwqmp")
            self.qmp_path = os.path.join(sockdir, "qmp.sock")
            cmd += ["-qmp", "unix:%s,server=on,wait=off" % self.qmp_path]
        with open(os.path.join(self.work, "qemu-cmd.txt"), "w") as f:
            f.write(" ".join(cmd) + "\n")
        started = time.monotonic()
        try:
            with open(os.path.join(self.work, "qemu.log"), "wb") as qlog:
                proc = subprocess.Popen(cmd, stdin=stdin, stdout=qlog, stderr=subprocess.STDOUT)
                rc = self.wait(proc, serial)
        finally:
            if sockdir:
                shutil.rmtree(sockdir, ignore_errors=True)
        if self.qmp:
            stdin.close()
        self.seconds = time.monotonic() - started
        self.raw = m.console(open(serial, "rb").read() if os.path.exists(serial) else b"")
        # Colour and cursor sequences of the serial terminal are not text.
        self.text = re.sub(rb"\x1b\[[0-9;?=]*[A-Za-z]", b"", self.raw)
        self.lines = [ln.rstrip(b"\r") for ln in self.text.split(b"\n")]
        started = "" if self.client_started is None else " (the client's first line at %.1f s)" % self.client_started
        print("boot took %.1f s%s on %s, serial in %s" % (self.seconds, started, m.name, serial))
        for ln in self.lines:
            if ln.startswith(b"NOTE "):
                print(ln.decode("latin-1"))
        if rc == NEVER_STARTED:
            return rc
        if rc is None:
            raise Failure("QEMU did not power off within %d s (killed); serial tail:\n%s"
                          % (self.args.timeout, self.tail()))
        if rc == FIRMWARE_EXCEPTION or any(e in self.raw for e in m.exceptions):
            raise Failure("the firmware dumped an exception; serial tail:\n%s" % self.tail(40))
        if rc != self.exit_code:
            qemu_out = open(os.path.join(self.work, "qemu.log"), "rb").read().decode(errors="replace")
            raise Failure("QEMU exited with %s, expected %s: %s\nserial tail:\n%s"
                          % (rc, self.exit_code, qemu_out.strip(), self.tail()))

    def wait(self, proc, serial):
        """QEMU's exit status, None after the time limit, KILLED when
        kill_after ended it, FIRMWARE_EXCEPTION: OVMF halts for good
        after dumping an exception, so that ends the run at once, or
        NEVER_STARTED when the client's first line is missing at the start limit."""
        begun = time.monotonic()
        deadline = begun + self.args.timeout
        started_by = begun + self.args.start_limit if self.started_marker else None
        self.client_started = None
        kill_at = None
        pending = [self.on_serial] if isinstance(self.on_serial, tuple) else list(self.on_serial or [])
        self.answered = {}  # marker -> (seconds into the boot it showed, seconds the answer took)
        self.arrived = []  # (seconds into the boot, line) as the serial lines came, to 10 ms
        while proc.poll() is None:
            now = time.monotonic()
            seen = open(serial, "rb").read() if os.path.exists(serial) else b""
            whole = seen[:seen.rfind(b"\n") + 1].split(b"\n")[:-1]
            self.arrived += [(now - begun, ln.rstrip(b"\r")) for ln in whole[len(self.arrived):]]
            if pending and pending[0][0] in seen:
                (marker, answer), marker_at = pending.pop(0), now
                try:
                    answer(proc)
                except Exception:
                    stop(proc, None)
                    raise
                self.answered[marker] = (marker_at - begun, time.monotonic() - marker_at)
                print("%.1f s into the boot the client said %r; the harness answered in %.2f s"
                      % (marker_at - begun, marker.strip().decode(), time.monotonic() - marker_at))
            if any(e in seen for e in self.machine.exceptions):
                time.sleep(0.5)  # the rest of the dump
                return stop(proc, FIRMWARE_EXCEPTION)
            if self.kill_after and kill_at is None and self.kill_after[0] in seen:
                kill_at = now + self.kill_after[1]
            if kill_at is not None and now >= kill_at:
                return stop(proc, KILLED)
            if started_by is not None and self.started_marker in seen:
                started_by, self.client_started = None, now - begun
            if started_by is not None and now >= started_by:
                return stop(proc, NEVER_STARTED)
            if now >= deadline:
                try:
                    if self.on_timeout:
                        self.on_timeout(proc)
                finally:
                    stop(proc, None)
                return None
            time.sleep(0.01)
        return proc.returncode

    def plug(self, disk, proc):
        """Plugs a hotplug disk in as a USB stick on the xHCI."""
        qmp = Qmp(self.qmp_path, proc)
        try:
            qmp.execute("blockdev-add", {"driver": "raw", "node-name": "hot",
                                         "file": {"driver": "file", "filename": disk.file}})
            qmp.execute("device_add", {"driver": "usb-storage", "bus": "xhci.0", "drive": "hot", "id": "hotstick"})
        finally:
            qmp.close()

    def unplug(self, device_id, proc):
        """Pulls a USB stick out: QMP device_del, then QEMU's word that it is gone."""
        qmp = Qmp(self.qmp_path, proc)
        try:
            qmp.execute("device_del", {"id": device_id})
            qmp.wait_event("DEVICE_DELETED", lambda data: data.get("device") == device_id)
        finally:
            qmp.close()

    def replug(self, disk, device_id, proc, node="back"):
        """Puts a pulled stick back under its old id: its image is opened
        again once QEMU has let go of it."""
        qmp = Qmp(self.qmp_path, proc)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    qmp.execute("blockdev-add", {"driver": "raw", "node-name": node,
                                                 "file": {"driver": "file", "filename": disk.file}})
                    break
                except Failure:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            qmp.execute("device_add", {"driver": "usb-storage", "bus": "xhci.0", "drive": node, "id": device_id})
        finally:
            qmp.close()

    def shutdown_reasons(self):
        """The reasons of QEMU's SHUTDOWN events: guest-reset, guest-shutdown, ..."""
        reasons = []
        for ln in open(os.path.join(self.work, "qemu.log"), "rb"):
            try:
                event = json.loads(ln)
            except ValueError:
                continue
            if isinstance(event, dict) and event.get("event") == "SHUTDOWN":
                reasons.append(event["data"]["reason"])
        return reasons

    def expect_shutdown(self, reason):
        got = self.shutdown_reasons()
        if got != [reason]:
            self.fail("QEMU ended by %s, expected %s" % (got, [reason]))

    def tail(self, n=25):
        return "\n".join(ln.decode("latin-1") for ln in self.lines[-n:])

    # Checks on what the client reported.

    def reported(self):
        """The client's CALL, CHECK and VOLUME lines and whether it got to its
        end; volumes maps "before" and "after" to the file systems seen then."""
        calls, checks, volumes, done = [], [], {"before": [], "after": []}, False
        for ln in self.lines:
            # Every echo ends its line, so a report is a line of its own.
            m = re.match(rb"CALL (\S+) ([0-9A-F]+)$", ln)
            if m:
                calls.append((m.group(1).decode(), int(m.group(2), 16)))
            m = re.search(rb"CHECK (\S+) (PASS|FAIL)(.*)$", ln)
            if m:
                checks.append((m.group(1).decode(), m.group(2).decode(), m.group(3).decode("latin-1")))
            m = re.match(rb"VOLUME (before|after) (\S+) (self|other) (ro|rw) \[(.*)\]$", ln)
            if m:
                volumes[m.group(1).decode()].append(tuple(g.decode("latin-1") for g in m.groups()[1:]))
            if ln.endswith(b"SCENARIO DONE"):
                done = True
        return calls, checks, volumes, done

    def expect_report(self, calls, volumes, before=None):
        """The client's calls and results, its checks, and the file systems:
        volumes after the scenario, before (default: all but the USB ones,
        which OVMF leaves unconnected) when the driver loaded."""
        got_calls, checks, got_volumes, done = self.reported()
        for name, verdict, detail in checks:
            if verdict != "PASS":
                self.fail("client check %s failed:%s" % (name, detail))
        if not checks:
            self.fail("the client reported no check at all")
        if not done:
            self.fail("the client never reported SCENARIO DONE")
        # The volumes prove the machine is the one the scenario needs, so a
        # search that finds nothing has really had something to look at; the
        # difference between the two shows what the driver connected.
        if before is None:
            before = [v for v in volumes if v[0] != "usb"]
        self.expect_volumes(got_volumes, volumes, before)
        want = [("driver_load", SUCCESS), ("driver_start", SUCCESS)] + list(calls)
        if got_calls != want:
            self.fail("calls and results differ:\n  got:      %s\n  expected: %s"
                      % (fmt_calls(got_calls), fmt_calls(want)))

    def expect_volumes(self, got, after, before):
        for when, want in (("before", before), ("after", after)):
            if sorted(got[when]) != sorted(want):
                self.fail("volumes seen %s the scenario %s, expected %s"
                          % (when, sorted(got[when]), sorted(want)))

    def expect_serial_count(self, needle, count):
        n = self.text.count(needle)
        if n != count:
            self.fail("serial shows %r %d times, expected %d" % (needle, n, count))

    def expect_echoes(self, texts):
        """Each ASCII text echoed on a line of its own, ended by exactly one
        CR LF, also when no log is open."""
        for t in texts:
            if any(b >= 0x80 for b in t):
                continue  # how the serial terminal renders these is the terminal's business
            want = console_echo(t)
            if not re.search(re.escape(b"\n" + want) + rb"(?![\r\n])", self.text):
                self.fail("serial lacks the echo %r (or it is not a line of its own)" % want[:60])
            n = echo_shown(t)
            if n < len(t) and crlf(t[:n + 1]) in self.text:
                self.fail("echo of a %d-character text was not cut after %d" % (len(t), n))

    # Checks on the disks.

    def expect_lines_lost(self, disk, texts):
        """A control: the log must not hold every line."""
        got = disk.read(self.work, LOG) if "::/" + LOG in disk.files() else None
        print("control: %s %s" % (LOG, "absent" if got is None else "holds %d of %d bytes"
                                   % (len(got), len(logged(texts)))))
        if got == logged(texts):
            self.fail("every line reached the disk: the scenario this controls proves nothing")

    def expect_files(self, disk, new):
        """disk gained exactly the files in new (name -> bytes, or None for any content)."""
        after = disk.files()
        added = sorted(set(after) - set(self.before[disk.name]))
        lost = sorted(set(self.before[disk.name]) - set(after))
        want = sorted("::/" + n for n in new)
        if added != want or lost:
            self.fail("%s disk: files added %s (expected %s), lost %s" % (disk.name, added, want, lost))
        for name, content in new.items():
            if content is not None and "::/" + name in after:
                self.expect_content(disk, name, content)

    def expect_content(self, disk, name, content):
        got = disk.read(self.work, name)
        if got != content:
            at = next((i for i, (a, b) in enumerate(zip(got, content)) if a != b), min(len(got), len(content)))
            self.fail("%s disk %s: %d bytes, expected %d; first difference at offset %d: got %r expected %r"
                      % (disk.name, name, len(got), len(content), at, got[at:at + 24], content[at:at + 24]))


def stop(proc, outcome):
    """Kills QEMU unless it ended by itself meanwhile; outcome, else its status."""
    if proc.poll() is not None:
        return proc.returncode
    proc.kill()
    proc.wait()
    return outcome


def fmt_calls(calls):
    return ", ".join("%s=%X" % c for c in calls)


# Scenarios. Each prepares the disks, boots and checks.

def basic_calls(open_status, write_status, flush_status, close_status, texts, open_again):
    return ([("open", open_status), ("open_again", open_again)]
            + [("write%d" % i, write_status) for i in range(len(texts))]
            + [("write_empty", INVALID_PARAMETER), ("flush", flush_status), ("close", close_status),
               ("flush_closed", NOT_READY)])


def own_volume(b):
    own = b.boot_disk("FWBOOT", False, "basic", TEXTS)
    b.start()
    b.expect_report(basic_calls(SUCCESS, SUCCESS, SUCCESS, SUCCESS, TEXTS, ALREADY_STARTED),
                    b.own_rw())
    b.expect_serial_count(b"Starting logger\r\n", 1)
    b.expect_serial_count(b"OpenLog 0\r\n", 1)
    b.expect_echoes(TEXTS)
    b.expect_files(own, {LOG: logged(TEXTS)})


def usb_fallback(b):
    own = b.boot_disk("FWBOOT", True, "basic", TEXTS)
    other = b.disk("usbother", "OTHER", "usb")
    stick = b.disk("stick", "DIAGLOGS", "usb")
    b.start()
    b.expect_report(basic_calls(SUCCESS, SUCCESS, SUCCESS, SUCCESS, TEXTS, ALREADY_STARTED),
                    [b.vol("pci", "self", "ro", "FWBOOT"), b.vol("usb", "other", "rw", "OTHER"),
                     b.vol("usb", "other", "rw", "DIAGLOGS")])
    b.expect_serial_count(b"OpenLog 0\r\n", 1)
    b.expect_echoes(TEXTS)
    b.expect_files(own, {})
    b.expect_files(other, {})
    b.expect_files(stick, {LOG: logged(TEXTS)})


def no_accepted_volume(b):
    """Nothing takes the log: the read-only own volume, a DOZIZE disk on SATA
    (on the boot order, so OVMF connects it and the search sees it) and a
    stick labelled in lower case, which only the driver's connect brings up.
    The own volume's EFI_WRITE_PROTECTED becomes EFI_NOT_FOUND."""
    own = b.boot_disk("FWBOOT", True, "basic", TEXTS)
    sata = b.disk("sata", "DOZIZE", "sata", bootindex=1)
    stick = b.disk("stick", "diaglogs", "usb")
    b.start()
    # No log opens, so the second OpenLog searches again instead of finding one open.
    b.expect_report(basic_calls(NOT_FOUND, NOT_READY, NOT_READY, NOT_READY, TEXTS, NOT_FOUND),
                    [b.vol("pci", "self", "ro", "FWBOOT"), b.vol("sata", "other", "rw", "DOZIZE"),
                     b.vol("usb", "other", "rw", "diaglogs")])
    b.expect_serial_count(b"OpenLog 800000000000000E\r\n", 2)
    b.expect_echoes(TEXTS)
    for d in (own, sata, stick):
        b.expect_files(d, {})


def usb_write_protected(b):
    own = b.boot_disk("FWBOOT", True, "basic", TEXTS)
    stick = b.disk("stick", "DOZIZE", "usb", readonly=True)
    b.start()
    b.expect_report(basic_calls(WRITE_PROTECTED, NOT_READY, NOT_READY, NOT_READY, TEXTS, WRITE_PROTECTED),
                    [b.vol("pci", "self", "ro", "FWBOOT"), b.vol("usb", "other", "ro", "DOZIZE")])
    b.expect_serial_count(b"OpenLog 8000000000000008\r\n", 2)
    b.expect_echoes(TEXTS)
    b.expect_files(own, {})
    b.expect_files(stick, {})


def append_existing(b):
    old = b"earlier run: line 1\nearlier run: line 2 is longer than the new text\n" * 3
    new = [b"appended line one", b"appended line two\n"]
    own = b.boot_disk("FWBOOT", False, "basic", new)
    own.put_bytes(b.work, old, "/" + LOG)
    b.start()
    b.expect_report(basic_calls(SUCCESS, SUCCESS, SUCCESS, SUCCESS, new, ALREADY_STARTED),
                    b.own_rw())
    b.expect_files(own, {})  # the old file stays the only log
    b.expect_content(own, LOG, old + logged(new))


RESET_TEXTS = [b"before reset %d" % i for i in range(5)] + [b"last before reset\n"]


def reset_calls(autoflush):
    return ([("autoflush_unopened", NOT_READY), ("open", SUCCESS)]
            + ([("autoflush", SUCCESS)] if autoflush else [])
            + [("write%d" % i, SUCCESS) for i in range(len(RESET_TEXTS))])


def autoflush_reset(b):
    own = b.boot_disk("FWBOOT", False, "autoflush", RESET_TEXTS)
    b.start()
    b.expect_report(reset_calls(True), b.own_rw())
    b.expect_files(own, {LOG: logged(RESET_TEXTS)})


def expect_noflush_kept(b, program, reason):
    """Lines written without flush or auto-flush, then the client ends the
    machine as program says, without CloseLog: every line on the disk."""
    own = b.boot_disk("FWBOOT", False, program, RESET_TEXTS)
    b.qmp = True
    b.start()
    b.expect_report(reset_calls(False), b.own_rw())
    b.expect_shutdown(reason)
    b.expect_files(own, {LOG: logged(RESET_TEXTS)})


def noflush_shutdown(b):
    expect_noflush_kept(b, "noflush", "guest-shutdown")


def noflush_reset_cold(b):
    expect_noflush_kept(b, "noflush_cold", "guest-reset")


def noflush_reset_warm(b):
    expect_noflush_kept(b, "noflush_warm", "guest-reset")


def noflush_reset_notify_control(b):
    """The same writes at TPL_CALLBACK, where the one-second flush cannot
    run, then a cold reset at TPL_NOTIFY, where the driver must not touch
    the file: lines lost, so the reset scenarios can fail."""
    own = b.boot_disk("FWBOOT", False, "noflush_notify", RESET_TEXTS)
    b.qmp = True
    b.start()
    b.expect_report(reset_calls(False), b.own_rw())
    b.expect_shutdown("guest-reset")
    b.expect_lines_lost(own, RESET_TEXTS)


def unload(b):
    own = b.boot_disk("FWBOOT", False, "unload", TEXTS)
    b.start()
    b.expect_report([("open", SUCCESS)]
                    + [("write%d" % i, SUCCESS) for i in range(len(TEXTS))]
                    + [("unload", SUCCESS), ("locate_after_unload", NOT_FOUND),
                       ("reload_load", SUCCESS), ("reload_start", SUCCESS), ("open2", SUCCESS)]
                    + [("write2_%d" % i, SUCCESS) for i in range(len(TEXTS))]
                    + [("close2", SUCCESS)],
                    b.own_rw())
    b.expect_serial_count(b"Starting logger\r\n", 2)
    # FWLOG.TXT was never flushed or closed by the client: its bytes are on the
    # disk only if the unload closed it.
    b.expect_files(own, {LOG: logged(TEXTS), LOG2: logged(TEXTS)})


def expect_sample_log(b, disk, ex=True):
    """SAMPLE.LOG holds one run of the sample: prefixed when the driver has
    its second interface, else the texts as the first interface writes them."""
    if "::/SAMPLE.LOG" not in disk.files():
        b.fail("%s disk has no SAMPLE.LOG" % disk.name)
        return
    if not ex:
        b.expect_content(disk, "SAMPLE.LOG", logged(SAMPLE_TEXTS))
        return
    got = disk.read(b.work, "SAMPLE.LOG")
    if not re.fullmatch(SAMPLE_EX_LOG, got):
        b.fail("%s disk SAMPLE.LOG is %r, expected the sample's lines after their times"
               % (disk.name, got[:200]))


def expect_sample(b, ex):
    own = b.boot_disk("FWBOOT", False, "sample", [], extra=[(b.args.sample, "/logsample.efi")])
    if not ex:
        # The driver publishes its second interface under a GUID no client knows.
        older = os.path.join(b.work, "logger-no-ex.efi")
        ex_guid_changed(b.args.logger, older)
        own.put(older, "/logger.efi")
    b.start()
    b.expect_report([("locate_ex", SUCCESS if ex else NOT_FOUND), ("sample_load", SUCCESS),
                     ("sample_start", SUCCESS)], b.own_rw())
    b.expect_serial_count(b"OpenLog 0\r\n", 1)
    # The console shows the texts alike either way; the file tells the two apart.
    b.expect_echoes(SAMPLE_TEXTS)
    b.expect_files(own, {"SAMPLE.LOG": None})
    expect_sample_log(b, own, ex)


# {7EF3F1BC-2D2B-4676-B668-0BD231BE1F83} as it lies in memory.
EX_GUID_BYTES = bytes.fromhex("BCF1F37E2B2D7646B6680BD231BE1F83")


def ex_guid_changed(src, dest):
    """A copy of the driver image whose second interface's GUID has its last
    byte changed: a driver as clients without that interface see it."""
    data = open(src, "rb").read()
    if data.count(EX_GUID_BYTES) != 1:
        raise Failure("%s holds the second interface's GUID %d times, expected once"
                      % (src, data.count(EX_GUID_BYTES)))
    with open(dest, "wb") as f:
        f.write(data.replace(EX_GUID_BYTES, EX_GUID_BYTES[:-1] + bytes([EX_GUID_BYTES[-1] ^ 0xFF])))


def sample(b):
    expect_sample(b, ex=True)


def sample_no_ex(b):
    """The sample with a driver that has no second interface: it falls back
    to the first and writes its texts unprefixed."""
    expect_sample(b, ex=False)


# Secure Boot. The client (signed, or the firmware would not boot it) loads
# the unsigned driver, the signed one with one byte changed, and the signed
# one; each that loads writes its own log file.
ACCESS_DENIED = error(15)
SB_DRIVERS = [b"\\logger.efi", b"\\TAMPERED.EFI", b"\\SIGNED.EFI"]


def one_byte_changed(src, dest):
    """Copies src with the last byte of a section's file padding changed
    (.text's when it has some): a byte the signature's hash covers, but
    that the loader never maps. With 32-byte file alignment a section may
    end exactly at its raw size, so any section with padding will do."""
    data = bytearray(open(src, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, = struct.unpack_from("<H", data, pe + 6)
    table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
    padded = []
    for i in range(count):
        name, vsize, _, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if vsize < rawsize:
            padded.append((name.rstrip(b"\0") != b".text", rawptr + rawsize - 1))
    if not padded:
        raise Failure("%s: no section has file padding to change" % src)
    data[min(padded)[1]] ^= 0xFF
    with open(dest, "wb") as f:
        f.write(data)


def drivers_disk(b):
    needed = [b.args.signed_logger, b.args.signed_client]
    missing = [str(p) for p in needed if not p or not os.path.exists(p)] + b.machine.missing(secure_boot=True)
    if missing:
        raise Failure("missing %s (--signed-logger, --signed-client; %s)" % (", ".join(missing), INSTALL_HINT))
    tampered = os.path.join(b.work, "tampered.efi")
    one_byte_changed(b.args.signed_logger, tampered)
    own = b.boot_disk("FWBOOT", False, "drivers", SB_DRIVERS,
                      extra=[(tampered, "/TAMPERED.EFI"), (b.args.signed_logger, "/SIGNED.EFI"),
                             (b.args.signed_client, "/EFI/BOOT/" + b.machine.boot_name)])
    return own


def expect_drivers(b, own, loaded):
    """loaded[i]: whether SB_DRIVERS[i] must load, run and log; any other is
    refused by LoadImage with EFI_ACCESS_DENIED."""
    calls, checks, volumes, done = b.reported()
    bad = [c for c in checks if c[1] != "PASS"]
    if bad or not checks or not done:
        b.fail("client checks %s, SCENARIO DONE %s" % (bad or checks, done))
    b.expect_volumes(volumes, b.own_rw(), b.own_rw())
    want = []
    for i, ok in enumerate(loaded):
        if not ok:
            want.append(("load%d" % i, ACCESS_DENIED))
            continue
        want += [(step + str(i), SUCCESS) for step in ("load", "start", "locate", "open", "write", "close", "unload")]
    if calls != want:
        b.fail("calls and results differ:\n  got:      %s\n  expected: %s" % (fmt_calls(calls), fmt_calls(want)))
    b.expect_serial_count(b"Starting logger\r\n", sum(loaded))
    b.expect_files(own, {"D%d.LOG" % i: logged([SB_DRIVERS[i]]) for i, ok in enumerate(loaded) if ok})


def secure_boot(b):
    own = drivers_disk(b)
    b.secure_boot = True
    b.start()
    expect_drivers(b, own, [False, False, True])


def secure_boot_off_control(b):
    """The same disk with Secure Boot off: all three load and log, so the
    refusals above come from the signatures alone."""
    own = drivers_disk(b)
    b.start()
    expect_drivers(b, own, [True, True, True])


SCENARIOS = {f.__name__: f for f in (own_volume, usb_fallback, no_accepted_volume, usb_write_protected,
                                      append_existing, autoflush_reset, unload, sample, sample_no_ex)}
SCENARIOS.update({f.__name__: f for f in (secure_boot, secure_boot_off_control)})


# Lose nothing: the one-second flush, ExitBootServices, one copy per
# machine, nothing left behind by an unload.


def hang_killed(b):
    """Lines written without flush, then the tool hangs; QEMU is killed from
    outside 2 s later: the periodic flush has put every line on the disk."""
    own = b.boot_disk("FWBOOT", False, "hang", RESET_TEXTS)
    b.kill_after, b.exit_code = (b"SCENARIO DONE", 2.0), KILLED
    b.start()
    b.expect_report(reset_calls(False), b.own_rw())
    b.expect_files(own, {LOG: logged(RESET_TEXTS)})


def hang_callback_control(b):
    """The same hang at TPL_CALLBACK, where the periodic flush cannot run:
    lines lost, so the scenario above can fail."""
    own = b.boot_disk("FWBOOT", False, "hang_callback", RESET_TEXTS)
    b.kill_after, b.exit_code = (b"SCENARIO DONE", 2.0), KILLED
    b.start()
    b.expect_report(reset_calls(False), b.own_rw())
    b.expect_lines_lost(own, RESET_TEXTS)


EBS_EXIT = 0x20  # the client's DebugExit value


def exit_boot_services(b):
    """Lines written without flush, then ExitBootServices: every line on the
    disk, and afterwards each operation returns EFI_UNSUPPORTED without
    calling the boot services or the console (the client counts calls into
    stand-ins). The client reports through the UART itself and ends QEMU
    through the machine's exit device (client/arch.h)."""
    own = b.boot_disk("FWBOOT", False, "exit_boot_services", RESET_TEXTS)
    b.debug_exit = True
    b.exit_code = b.machine.exit_status(EBS_EXIT)
    b.start()
    b.expect_report(reset_calls(False) + [("ebs", SUCCESS)]
                    + [(op + "_after", UNSUPPORTED) for op in ("write", "autoflush", "flush", "close", "open")],
                    b.own_rw())
    b.expect_files(own, {LOG: logged(RESET_TEXTS)})


STAY_TEXTS = [b"before the failed ExitBootServices", b"after it, one", b"after it, two", b"after it, three"]


def failed_exit_stay(b):
    """A loader's ExitBootServices fails (a stale map key) and it stays in
    boot services: the attempt wrote, flushed and closed the log; OVMF then
    delivers no timer tick (the client counts a 10 ms timer's for a second
    before and each second after), so the lines of the log opened again and
    written without a flush are not on the disk three seconds later, when
    the client ends QEMU through its exit device."""
    own = b.boot_disk("FWBOOT", False, "failed_exit_stay", STAY_TEXTS)
    b.debug_exit = True
    b.exit_code = b.machine.exit_status(EBS_EXIT)
    b.start()
    b.expect_report([("open", SUCCESS), ("write_before", SUCCESS), ("timer", SUCCESS), ("ebs", INVALID_PARAMETER),
                     ("open_again", SUCCESS)] + [("write_after", SUCCESS)] * (len(STAY_TEXTS) - 1), b.own_rw())
    before = re.search(rb"NOTE ticks before: (\d+)\r\n", b.text)
    after = [int(n) for n in re.findall(rb"NOTE ticks in second \d after[^:]*: (\d+)\r\n", b.text)]
    print("10 ms ticks: %s in the second before the failed ExitBootServices, %s in each second after"
          % (before.group(1).decode() if before else "?", after))
    if not before or int(before.group(1)) < 20:
        b.fail("the timer did not run before the failed ExitBootServices: the scenario shows nothing")
    if any(after):
        b.fail("ticks came after the failed ExitBootServices: %s" % after)
    b.expect_files(own, {LOG: logged(STAY_TEXTS[:1])})


SECOND_TEXTS = [b"first copy, before the second load", b"first copy, after it\n", b"first copy, last line"]


def second_copy(b):
    """A second LoadImage/StartImage of the driver refuses to start, and the
    first copy, still the only interface, keeps logging."""
    own = b.boot_disk("FWBOOT", False, "second_copy", SECOND_TEXTS)
    b.start()
    b.expect_report([("open", SUCCESS), ("write_first", SUCCESS), ("second_load", SUCCESS),
                     ("second_start", ALREADY_STARTED), ("write1", SUCCESS), ("write2", SUCCESS), ("close", SUCCESS)],
                    b.own_rw())
    b.expect_serial_count(b"Logger already started, this copy stays unloaded\r\n", 1)
    b.expect_serial_count(b"Starting logger\r\n", 1)
    b.expect_files(own, {LOG: logged(SECOND_TEXTS)})


def unload_reset(b):
    """Unload with a log open, then a cold reset: nothing of the driver is
    called, the machine resets at once."""
    own = b.boot_disk("FWBOOT", False, "unload_reset", RESET_TEXTS)
    b.qmp = True
    b.start()
    b.expect_report([("open", SUCCESS)] + [("write%d" % i, SUCCESS) for i in range(len(RESET_TEXTS))]
                    + [("unload", SUCCESS), ("locate_after_unload", NOT_FOUND)], b.own_rw())
    b.expect_shutdown("guest-reset")
    b.expect_files(own, {LOG: logged(RESET_TEXTS)})


# Safe from any TPL: a periodic TPL_NOTIFY timer and the tool write one log.
STREAM_LINES = 200


def stream_problems(data, count=STREAM_LINES):
    """What is wrong with a log that must hold "main NNN" and "timer NNN"
    for NNN from 0 to count - 1, each stream in its own order."""
    problems = []
    if data and not data.endswith(b"\n"):
        problems.append("the log does not end with a line feed")
    streams = {b"main": [], b"timer": []}
    for ln in data.split(b"\n")[:-1]:
        m = re.fullmatch(rb"(main|timer) (\d{3})", ln)
        if m:
            streams[m.group(1)].append(int(m.group(2)))
        else:
            problems.append("line not whole: %r" % ln[:40])
    for name, got in streams.items():
        if got != list(range(count)):
            missing = sorted(set(range(count)) - set(got))
            order = next((i for i, n in enumerate(got) if n != i), None)
            problems.append("%s stream: %d lines, expected %d in order; missing %s; first out of place at line %s"
                            % (name.decode(), len(got), count, missing[:10], order))
    return problems


def timer_streams(b):
    """A periodic TPL_NOTIFY timer writes 200 numbered lines while the tool
    writes 200 of its own (with auto-flush, so that it holds the log for
    longer): every write succeeds, the firmware keeps running, and the log
    holds all 400 lines, whole, each stream in order."""
    own = b.boot_disk("FWBOOT", False, "timer_streams", [])
    b.start()
    b.expect_report([("open", SUCCESS), ("autoflush", SUCCESS), ("timer_create", SUCCESS), ("timer_set", SUCCESS),
                     ("timer_cancel", SUCCESS), ("timer_close", SUCCESS), ("main_writes", SUCCESS),
                     ("timer_writes", SUCCESS), ("close", SUCCESS)], b.own_rw())
    b.expect_files(own, {LOG: None})
    if "::/" + LOG in own.files():
        data = own.read(b.work, LOG)
        for p in stream_problems(data):
            b.fail(p)
        # Only timer lines written while the tool wrote can show a fault.
        lines = data.split(b"\n")
        inside = lines[lines.index(b"main 000"):lines.index(b"main 199")] if not b.problems else []
        between = sum(1 for ln in inside if ln.startswith(b"timer"))
        print("%d timer lines between main 000 and main 199" % between)
        if not b.problems and between == 0:
            b.fail("no timer line was written while the tool wrote: the streams never overlapped")


SCENARIOS.update({f.__name__: f for f in (noflush_shutdown, noflush_reset_cold, noflush_reset_warm,
                                          noflush_reset_notify_control, hang_killed, hang_callback_control,
                                          exit_boot_services, failed_exit_stay, second_copy, unload_reset,
                                          timer_streams)})


# A nearly full volume: one free cluster takes the lines it can hold, whole
# and in order, although the batch they came in did not fit.
# 40 lines of 80 bytes with the line feed (the client takes 40 texts): one
# batch at the flush, or a few by the periodic flush, each too big for it.
FULL_LINES = [b"%02d " % i + b"f" * 76 for i in range(40)]
FULL_ROOM = 2048  # one cluster of the harness's 2 MiB FAT


def free_bytes(disk):
    out = run(["mdir", "-i", disk.path, "::/"]).decode(errors="replace")
    m = re.search(r"([\d ]+) bytes free", out)
    if not m:
        raise Failure("mdir tells no free space:\n" + out)
    return int(m.group(1).replace(" ", ""))


def volume_nearly_full(b):
    own = b.boot_disk("FWBOOT", False, "basic", FULL_LINES)
    # The room above the volume's reserve, which the driver never takes.
    reserve = own.reserve()
    own.put_bytes(b.work, b"\0" * (free_bytes(own) - reserve - FULL_ROOM), "/FILLER.BIN")
    if free_bytes(own) != reserve + FULL_ROOM:
        raise Failure("the filler left %d bytes free, not %d" % (free_bytes(own), reserve + FULL_ROOM))
    b.start()
    # Which call hears of the full volume depends on when the batches go
    # (the periodic flush among them); that one does is what counts.
    calls, checks, volumes, done = b.reported()
    statuses = dict(calls)
    if not done or any(v != "PASS" for _, v, _ in checks):
        b.fail("the client did not finish cleanly: %s" % checks)
    fixed = {"open": SUCCESS, "open_again": ALREADY_STARTED, "write_empty": INVALID_PARAMETER,
             "flush_closed": NOT_READY}
    for name, want in fixed.items():
        if statuses.get(name) != want:
            b.fail("%s returned %s, expected %x" % (name, statuses.get(name), want))
    if sum(1 for n, _ in calls if n.startswith("write") and n != "write_empty") != len(FULL_LINES):
        b.fail("the client did not write all %d lines" % len(FULL_LINES))
    told = [n for n, st in calls if st == VOLUME_FULL]
    odd = [(n, st) for n, st in calls
           if (n.startswith("write") and n != "write_empty" or n in ("flush", "close")) and st not in (SUCCESS, VOLUME_FULL)]
    if not told or odd:
        b.fail("the full volume was told by %s; other statuses %s" % (told, odd))
    got = own.read(b.work, LOG)
    fits = FULL_ROOM // 80
    lines = got.split(b"\n")
    whole = lines[:-1]
    print("volume_nearly_full: %d bytes, %d whole lines on the disk; the room holds %d" % (len(got), len(whole), fits))
    if lines[-1] or whole != [t for t in FULL_LINES[:len(whole)]] or abs(len(whole) - fits) > 1:
        b.fail("the log holds %d whole lines (%d bytes), expected the first %d: %r"
               % (len(whole), len(got), fits, got[-100:]))


SCENARIOS["volume_nearly_full"] = volume_nearly_full


# OpenLog's statuses when nothing takes the log, and a stick that comes late.
BAD_NAMES = [b"\\NOSUCHDIR\\SUB.LOG", b"BAD:NAME?.LOG"]
AFTER_BAD_NAMES = b"written after the refused names"


def bad_names(b):
    """Names the writable own volume refuses, with no stick: OpenLog gives
    the volume's own error, the one the client's own Open of the name got
    (EFI_NOT_FOUND for a missing directory), and shows it on the console; no
    log opens, and a good name afterwards opens one."""
    own = b.boot_disk("FWBOOT", False, "bad_names", BAD_NAMES)
    b.start()
    fat = dict(b.reported()[0])
    said = [fat.get("fat_open%d" % i) for i in range(len(BAD_NAMES))]
    if said[0] != NOT_FOUND:
        b.fail("FAT's own Open of %r gave %s, expected EFI_NOT_FOUND" % (BAD_NAMES[0], said[0]))
    for name, status in zip(BAD_NAMES, said):
        print("FAT refuses %s with %X" % (name.decode(), status or 0))
        if status in (None, SUCCESS):
            b.fail("FAT's own Open of %r gave %s: the name is not a bad one" % (name, status))
    want = []
    for i, status in enumerate(said):
        want += [("fat_open%d" % i, status), ("open%d" % i, status), ("write%d" % i, NOT_READY)]
    b.expect_report(want + [("open", SUCCESS), ("write", SUCCESS), ("close", SUCCESS)], b.own_rw())
    for status in set(said):
        b.expect_serial_count(b"OpenLog %X\r\n" % (status or 0), said.count(status))
    b.expect_serial_count(b"OpenLog 0\r\n", 1)
    b.expect_files(own, {LOG: AFTER_BAD_NAMES + b"\n"})


def usb_hotplug(b):
    """A stick plugged in after boot: the tool finds no volume (the own one
    is read-only), asks for the stick, and polls OpenLog; the harness plugs
    a DIAGLOGS stick into the xHCI through QMP when it sees the prompt. The
    log must be on the stick."""
    own = b.boot_disk("FWBOOT", True, "wait_for_stick", TEXTS)
    stick = b.disk("stick", "DIAGLOGS", "usb", hotplug=True)
    b.on_serial = (b"INSERT THE DIAGLOGS STICK\r\n", lambda proc: b.plug(stick, proc))
    b.start()
    b.expect_report([("open_first", NOT_FOUND), ("deadline", SUCCESS), ("open", SUCCESS)]
                    + [("write%d" % i, SUCCESS) for i in range(len(TEXTS))] + [("close", SUCCESS)],
                    [b.vol("pci", "self", "ro", "FWBOOT"), b.vol("usb", "other", "rw", "DIAGLOGS")])
    b.expect_serial_count(b"OpenLog 0\r\n", 1)
    b.expect_echoes(TEXTS)
    b.expect_files(own, {})
    b.expect_files(stick, {LOG: logged(TEXTS)})


SCENARIOS.update({f.__name__: f for f in (bad_names, usb_hotplug)})


# Hand-off to Linux: Debian's kernel, fetched by the firmware.kernel_fetch
# test, is started by the client through its EFI stub while a TPL_NOTIFY
# timer of the client writes numbered lines. No root file system: the
# kernel panics and, with panic=-1, reboots at once, which ends QEMU.
KERNEL_COMMAND_LINE = b"console=ttyS0 panic=-1"
KERNEL_DISK_KIB = 16384  # the kernel is about 8 MB
KERNEL_END = b"Kernel panic - not syncing: VFS: Unable to mount root fs"


def kernel_image(b):
    """The fetched vmlinuz and its release ("6.1.0-N-amd64"); Skip when the
    fetch found no package source."""
    d = b.args.kernel_dir
    if not d:
        raise Failure("--kernel-dir is needed")
    vmlinuz, package = os.path.join(d, "vmlinuz"), os.path.join(d, "PACKAGE")
    if os.path.exists(vmlinuz) and os.path.exists(package):
        name, version = open(package).read().split()
        print("kernel: %s %s" % (name, version))
        return vmlinuz, name[len("linux-image-"):]
    unavailable = os.path.join(d, "UNAVAILABLE")
    if os.path.exists(unavailable):
        raise Skip("no Linux kernel to hand off to: " + open(unavailable).read().strip())
    raise Failure("no kernel in %s: the firmware.kernel_fetch test fetches it" % d)


def tick_problems(b, data, before_start):
    """What is wrong with the ticks: the file must hold "tick NNNNN" for
    every tick the driver accepted, whole, in order, nothing else. Accepted
    are the ticks up to the one refused (reported on COM1), or, with none
    refused, every tick echoed; each accepted one is echoed, a refused one
    is not. before_start: the ticks the client counted as accepted just
    before StartImage."""
    problems = []
    # An echo may start inside a line of the kernel's EFI stub.
    echoed = [int(n) for n in re.findall(rb"tick (\d{5})\r\n", b.text)]
    refused = re.search(rb"REFUSED tick (\d+) ([0-9A-F]+)\r\n", b.text)
    if refused:
        accepted, status = int(refused.group(1)), int(refused.group(2), 16)
        print("tick %d refused with %X" % (accepted, status))
        if status != UNSUPPORTED:
            problems.append("tick %d refused with %X, expected EFI_UNSUPPORTED (the hand-off)" % (accepted, status))
    else:
        accepted = max(echoed) + 1 if echoed else 0
        print("no tick refused: the timer stopped with boot services")
    if echoed != list(range(accepted)):
        problems.append("echoes of ticks %s, expected 0 to %d in order, none for the refused one"
                        % (summary(echoed), accepted - 1))
    if before_start is None or before_start == 0 or accepted < before_start:
        problems.append("%s ticks accepted before StartImage, %d in all" % (before_start, accepted))
    got = data.split(b"\n")
    tail = got.pop()
    whole = [ln for ln in got if re.fullmatch(rb"tick \d{5}", ln)]
    numbers = [int(ln[5:]) for ln in whole]
    print("ticks: %s accepted before StartImage, %d in all (%s after StartImage); the log holds %d lines, %d whole"
          % (before_start, accepted, accepted - (before_start or 0), len(got), len(whole)))
    if tail:
        problems.append("the log ends in a cut line %r" % tail[:40])
    if len(whole) != len(got):
        problems.append("lines not whole: %s" % [ln[:40] for ln in got if ln not in whole][:5])
    if numbers != list(range(accepted)):
        missing = sorted(set(range(accepted)) - set(numbers))
        order = next((i for i, n in enumerate(numbers) if n != i), None)
        problems.append("the log holds ticks %s, expected 0 to %d; missing %s; first out of place at line %s"
                        % (summary(numbers), accepted - 1, missing[:10], order))
    return problems


def summary(numbers):
    return "none" if not numbers else "%d..%d (%d)" % (numbers[0], numbers[-1], len(numbers))


def loader_image(b, name):
    """A loader fetched by firmware.loader_fetch; Skip when no package source had it."""
    d = b.args.loader_dir
    if not d:
        raise Failure("--loader-dir is needed")
    path, packages = os.path.join(d, name), os.path.join(d, "PACKAGES")
    if os.path.exists(path) and os.path.exists(packages):
        print("loaders: " + ", ".join(open(packages).read().strip().splitlines()))
        return path
    unavailable = os.path.join(d, "UNAVAILABLE")
    if os.path.exists(unavailable):
        raise Skip("no loader to boot Linux through: " + open(unavailable).read().strip())
    raise Failure("no %s in %s: the firmware.loader_fetch test fetches it" % (name, d))


# What the client starts: the kernel's EFI stub itself, or a loader on the
# own volume (path, load options, files) that boots /vmlinuz with the same
# command line. GRUB's standalone image carries its grub.cfg.
def direct(b):
    return b"\\vmlinuz", KERNEL_COMMAND_LINE, []


def grub(b):
    # GRUB 2.06 takes a fixed share of memory for its heap at start: with
    # 256 MiB, `linux` runs out of it for the kernel.
    b.qemu_extra += ["-m", "1024"]
    return b"\\EFI\\grub\\grubx64.efi", b"grub", [(loader_image(b, "grubx64.efi"), "/EFI/grub/grubx64.efi")]


def systemd_boot(b):
    conf = os.path.join(b.work, "loader.conf")
    with open(conf, "w") as f:
        f.write("default linux.conf\ntimeout 0\n")
    entry = os.path.join(b.work, "linux.conf")
    with open(entry, "w") as f:
        f.write("title Linux\nlinux /vmlinuz\noptions %s\n" % KERNEL_COMMAND_LINE.decode())
    return (b"\\EFI\\systemd\\systemd-bootx64.efi", b"systemd-boot",
            [(loader_image(b, "systemd-bootx64.efi"), "/EFI/systemd/systemd-bootx64.efi"),
             (conf, "/loader/loader.conf"), (entry, "/loader/entries/linux.conf")])


# GRUB's `linux` calls ExitBootServices itself and says so when it tries again.
GRUB_RETRY = b"Trying to terminate EFI services again"


def expect_kernel_handoff(b, readonly, capture=False, loader=direct, autoflush=False, option=False):
    """Boots Linux from the own volume, directly or through a loader, while
    the client's timer logs, to the own volume or, read-only, to a DIAGLOGS
    stick that only the driver connects: Linux starts, QEMU ends by itself,
    and no accepted tick is lost. With capture, the client has the console
    captured too (turned on by the client, or with option by the driver's
    load options): its own lines are in the log up to the hand-off, the
    ticks' echoes are not."""
    vmlinuz, release = kernel_image(b)
    path, options, files = loader(b)
    role = "kernel_capture_option" if option else "kernel_capture" if capture else "kernel"
    own = b.boot_disk("FWBOOT", readonly, role,
                      [path, options] + ([b"autoflush"] if autoflush else []),
                      extra=[(vmlinuz, "/vmlinuz")] + files, kib=KERNEL_DISK_KIB)
    volumes = [b.vol("pci", "self", "ro" if readonly else "rw", "FWBOOT")]
    logs = own
    if readonly:
        logs = b.disk("stick", "DIAGLOGS", "usb")
        volumes.append(b.vol("usb", "other", "rw", "DIAGLOGS"))
    b.start()
    b.expect_report(([("locate_ex", SUCCESS), ("capture", SUCCESS)] if capture and not option else [])
                    + [("open", SUCCESS)] + ([("autoflush", SUCCESS)] if autoflush else [])
                    + [("timer_create", SUCCESS), ("timer_set", SUCCESS),
                       ("kernel_load", SUCCESS), ("kernel_image", SUCCESS)], volumes)
    for needle in (b"Linux version %s " % release.encode(), KERNEL_END):
        if needle not in b.text:
            b.fail("serial lacks %r" % needle)
    m = re.search(rb"TICKS BEFORE START (\d+)\r\n", b.text)
    before_start = int(m.group(1)) if m else None
    if readonly:
        b.expect_files(own, {})
    b.expect_files(logs, {LOG: None})
    data = logs.read(b.work, LOG) if "::/" + LOG in logs.files() else b""
    if capture:
        console = [ln for ln in data.split(b"\n") if ln.startswith(b"[console] ")]
        data = b"".join(ln + b"\n" for ln in data.split(b"\n")[:-1] if not ln.startswith(b"[console] "))
        print("the log holds %d console lines, the last %r" % (len(console), console[-1:]))
        wants = [b"[console] CALL kernel_image 0", b"[console] SCENARIO DONE"]
        if loader is grub:
            wants.append(b"[console] GRUB: linux /vmlinuz")
        for want in wants:
            if want not in console:
                b.fail("the log lacks the console's %r" % want)
        if any(b"tick" in ln for ln in console):
            b.fail("the ticks' echoes were captured: %r" % [ln for ln in console if b"tick" in ln][:3])
    if loader is grub:
        print("GRUB %s" % ("tried ExitBootServices again" if GRUB_RETRY in b.text
                           else "did not have to try ExitBootServices again"))
    for p in tick_problems(b, data, before_start):
        b.fail(p)


def kernel_virtio(b):
    expect_kernel_handoff(b, readonly=False)


def kernel_usb_stick(b):
    expect_kernel_handoff(b, readonly=True)


def kernel_capture(b):
    expect_kernel_handoff(b, readonly=False, capture=True)


def kernel_grub_virtio(b):
    expect_kernel_handoff(b, readonly=False, loader=grub)


def kernel_grub_autoflush_virtio(b):
    """GRUB reads the own volume through Block I/O itself while the client
    logs there with auto-flush on from its timer: the driver's guard over
    the disk keeps the writes out of GRUB's reads."""
    expect_kernel_handoff(b, readonly=False, loader=grub, autoflush=True)


def kernel_grub_usb_stick(b):
    expect_kernel_handoff(b, readonly=True, loader=grub)


def kernel_grub_autoflush_usb_stick(b):
    expect_kernel_handoff(b, readonly=True, loader=grub, autoflush=True)


def kernel_grub_capture(b):
    """GRUB reads the own volume through Block I/O itself while the console
    is captured from the driver's load (capture=on): its own line is in the
    log, up to the hand-off."""
    expect_kernel_handoff(b, readonly=False, capture=True, loader=grub, option=True)


def kernel_systemd_boot_virtio(b):
    expect_kernel_handoff(b, readonly=False, loader=systemd_boot)


def kernel_systemd_boot_usb_stick(b):
    expect_kernel_handoff(b, readonly=True, loader=systemd_boot)


SCENARIOS.update({f.__name__: f for f in (kernel_virtio, kernel_usb_stick, kernel_capture, kernel_grub_virtio,
                                          kernel_grub_autoflush_virtio, kernel_grub_usb_stick,
                                          kernel_grub_autoflush_usb_stick, kernel_grub_capture,
                                          kernel_systemd_boot_virtio,
                                          kernel_systemd_boot_usb_stick)})


# Where each scenario runs besides OVMF (a scenario not named here runs on
# OVMF alone: SATA, the kernel hand-off and the UEFI Shell are OVMF's).
# AAVMF: all but no_accepted_volume (AAVMF shows no disk on QEMU's AHCI).
# U-Boot: a Write is on the disk without any flush, so the scenarios that
# tell a flushed log from an unflushed one cannot fail there (their
# controls, hang_callback_control and noflush_reset_notify_control, find
# every line on the disk); it shows no volume labels, so no USB stick is accepted; and it
# has no reset notification, so unload_reset checks nothing unload does not.
# The second interface's scenarios that need a USB stick or a set clock run
# on AAVMF too; the rest everywhere.
AAVMF_TOO = ("ovmf", "aavmf")
EVERYWHERE = ("ovmf", "aavmf", "uboot-arm64", "uboot-riscv64")
MACHINES = {n: AAVMF_TOO for n in (
    "usb_fallback", "usb_write_protected", "autoflush_reset", "secure_boot", "secure_boot_off_control",
    "hang_killed", "hang_callback_control", "noflush_shutdown", "noflush_reset_cold", "noflush_reset_warm",
    "noflush_reset_notify_control", "usb_hotplug", "unload_reset", "ex_prefixes", "ex_query",
    # AAVMF has the same UEFI Shell; the scenario that starts it twice
    # names OVMF's firmware volume.
    "shell_capture", "shell_capture_notify")}
MACHINES.update({n: EVERYWHERE for n in (
    "own_volume", "append_existing", "unload", "sample", "exit_boot_services", "second_copy", "timer_streams",
    "bad_names", "ex_unload", "ex_formatted", "ex_echo", "sample_no_ex")})
# U-Boot's riscv64 build reads no clock (GetTime fails), so it writes no
# wall-clock line.
MACHINES["ex_prefixes_file_only"] = ("ovmf", "aavmf", "uboot-arm64")


# Timed against a run without a target on the same host; too noisy on a busy
# or two-core host for the suite, so run by hand (--scenario) and reported.
BY_HAND = {"syslog_no_listener", "syslog_no_nic"}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--list", action="store_true", help="print the names of the machine's scenarios")
    ap.add_argument("--machine", choices=sorted(machines.MACHINES), default="ovmf",
                    help="the firmware and QEMU machine (machines.py); ovmf by default")
    ap.add_argument("--scenario", choices=sorted(SCENARIOS))
    ap.add_argument("--logger", help="logger.efi")
    ap.add_argument("--logger-net", help="logger-net.efi, the driver the NET_SCENARIOS boot as their logger.efi")
    ap.add_argument("--client", help="the test client image")
    ap.add_argument("--sample", help="the sample client image")
    ap.add_argument("--signed-logger", help="logger.efi signed with the snakeoil db key")
    ap.add_argument("--signed-client", help="the test client signed with the snakeoil db key")
    ap.add_argument("--kernel-dir", help="where firmware.kernel_fetch put vmlinuz")
    ap.add_argument("--loader-dir", help="where firmware.loader_fetch put GRUB and systemd-boot")
    ap.add_argument("--workdir", help="scratch directory of this run, emptied first")
    ap.add_argument("--timeout", type=int, default=120, help="seconds one boot may take")
    ap.add_argument("--start-limit", type=int, default=45,
                    help="seconds from power-on to the client's first line before the boot is tried again")
    args = ap.parse_args()
    if args.list:
        print(";".join(n for n in SCENARIOS if n not in BY_HAND and args.machine in MACHINES.get(n, ("ovmf",))))
        return 0
    if not (args.scenario and args.logger and args.client and args.workdir):
        ap.error("--scenario, --logger, --client and --workdir are needed")

    if args.scenario in NET_SCENARIOS:
        args.logger = args.logger_net
    if args.machine not in MACHINES.get(args.scenario, ("ovmf",)):
        print("FAIL: %s does not run on %s (MACHINES)" % (args.scenario, args.machine))
        return 1
    missing = [t for t in TOOLS if shutil.which(t) is None and not os.path.exists("/usr/sbin/" + t)]
    missing += machines.MACHINES[args.machine].missing()
    if missing:
        print("FAIL: missing %s; %s" % (", ".join(missing), INSTALL_HINT))
        return 1
    os.environ["PATH"] += os.pathsep + "/usr/sbin"
    images = [args.logger, args.client] + ([args.sample] if args.scenario.startswith(("sample", "shell_")) else [])
    absent = [p for p in images if not p or not os.path.exists(p)]
    if absent:
        print("FAIL: image(s) not built: %s (build the efi_logger, efi_fwclient and efi_logsample targets)"
              % ", ".join(map(str, absent)))
        return 1

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    b = Boot(args, args.workdir)
    try:
        SCENARIOS[args.scenario](b)
    except Skip as e:
        print("SKIP: %s" % e)
        return SKIP_CODE
    except Failure as e:
        b.fail(str(e))
    if b.problems:
        for p in b.problems:
            print("FAIL:", p)
        if hasattr(b, "lines"):
            print("serial tail:\n" + b.tail())
        return 1
    print("PASS: %s" % args.scenario)
    return 0


# The UEFI Shell scenarios build on the classes above.
sys.modules.setdefault("harness", sys.modules[__name__])
import shell_scenarios  # noqa: E402
import ex_scenarios  # noqa: E402
import capture_scenarios  # noqa: E402
import media_scenarios  # noqa: E402
import syslog_scenarios  # noqa: E402
SCENARIOS.update(shell_scenarios.SCENARIOS)
SCENARIOS.update(ex_scenarios.SCENARIOS)
SCENARIOS.update(capture_scenarios.SCENARIOS)
SCENARIOS.update(media_scenarios.SCENARIOS)
SCENARIOS.update(syslog_scenarios.SCENARIOS)
# The scenarios of the network output boot logger-net.efi; the rest logger.efi.
NET_SCENARIOS = syslog_scenarios.NET_SCENARIOS
MACHINES.update(syslog_scenarios.MACHINES)


if __name__ == "__main__":
    sys.exit(main())
