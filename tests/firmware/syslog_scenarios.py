"""Scenarios of the network output against a real syslog server: Debian's
rsyslog, run in the foreground by the test on a free port of 127.0.0.1
(imudp), with a template that writes every field it parsed and the raw
datagram, one line each, into the test's folder; the guest reaches it as
10.0.2.2 through QEMU's user networking, the only network these use.
Imported by harness.py. The client reports
  SYSLOG <label> <status> outputs= up= sent= waiting= dropped= port= size=
"""
import os
import re
import shutil
import socket
import subprocess
import time

import harness
from harness import LOG, SUCCESS, Failure, Skip

RSYSLOGD = "/usr/sbin/rsyslogd"
GUEST_HOST = "10.0.2.2"  # QEMU user networking's name for the host's loopback
FIELDS = ("version", "pri", "host", "app", "procid", "msgid", "sd", "msg", "raw")
TEMPLATE = ("%protocol-version%\\t%pri%\\t%hostname%\\t%app-name%\\t%procid%\\t%msgid%\\t%structured-data%"
            "\\t%msg%\\t%rawmsg%\\n")
FILLER = b"the quick brown fox jumps over the lazy dog"
LOCAL3 = 19
RFC5424 = re.compile(rb"<(\d+)>1 (\S+) (\S+) (\S+) - - \[meta sequenceId=\"(\d+)\"\] (.*)$")
TIMESTAMP = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
BIND_SECONDS = 10
SETTLE_SECONDS = 10


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rsyslog:
    """rsyslogd in the foreground for one scenario; stopped on exit."""

    def __init__(self, work, listen=True):
        self.work, self.listen = work, listen
        self.port = free_udp_port()
        self.out = os.path.join(work, "received.log")

    def __enter__(self):
        if not self.listen:
            return self
        if not os.path.exists(RSYSLOGD):
            raise Skip("rsyslogd is not installed (scripts/setup.sh installs it)")
        spool = os.path.join(self.work, "rsyslog")
        os.makedirs(spool, exist_ok=True)
        conf = os.path.join(self.work, "rsyslog.conf")
        with open(conf, "w") as f:
            f.write('global(workDirectory="%s" maxMessageSize="4k")\n' % spool)
            f.write('module(load="imudp")\n')
            f.write('input(type="imudp" address="127.0.0.1" port="%d")\n' % self.port)
            f.write('template(name="every_field" type="string" string="%s")\n' % TEMPLATE)
            f.write('*.* action(type="omfile" file="%s" template="every_field")\n' % self.out)
        self.log = open(os.path.join(self.work, "rsyslogd.log"), "wb")
        self.proc = subprocess.Popen([RSYSLOGD, "-n", "-f", conf, "-i", os.path.join(self.work, "rsyslogd.pid")],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        # Listening once its socket is bound; a loaded host may take seconds.
        deadline = time.monotonic() + BIND_SECONDS
        while (":%04X " % self.port).encode() not in open("/proc/net/udp", "rb").read():
            if self.proc.poll() is not None:
                raise Failure("rsyslogd ended at once: %s" % open(self.log.name, "rb").read()[-500:])
            if time.monotonic() > deadline:
                self.__exit__()
                raise Failure("rsyslogd bound no socket to port %d within %d s" % (self.port, BIND_SECONDS))
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        if self.listen:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.log.close()

    def settled(self, count):
        """Waits until rsyslog's file holds count messages, at most
        SETTLE_SECONDS (rsyslog writes its queue when it gets to it, later
        on a loaded host), then half a second more for any extra one."""
        deadline = time.monotonic() + SETTLE_SECONDS
        while len(self.received()) < count and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)

    def received(self):
        """Each message rsyslog stored, as a dict of FIELDS."""
        if not os.path.exists(self.out):
            return []
        got = []
        for ln in open(self.out, "rb").read().split(b"\n"):
            if ln:
                got.append(dict(zip(FIELDS, ln.split(b"\t", len(FIELDS) - 1))))
        return got


def net_args(b, rom=False):
    """QEMU user networking and a virtio NIC: OVMF's own driver binds
    unless the NIC's option ROM is wanted."""
    device = "virtio-net-pci,netdev=n0" + ("" if rom else ",romfile=")
    if b.machine.name != "ovmf":
        device = "virtio-net-pci,netdev=n0"  # AAVMF's own driver: x86 option ROMs do not run there
    # No PXE boot attempt: the NIC is here for the log alone.
    no_pxe = ["-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=n",
              "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=n"] if b.machine.name == "ovmf" else []
    return ["-netdev", "user,id=n0,restrict=off", "-device", device] + no_pxe


def syslog_reports(b):
    got = {}
    for ln in b.lines:
        m = re.match(rb"SYSLOG (\S+) ([0-9A-F]+)(.*)$", ln)
        if m:
            fields = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(3).decode())}
            got[m.group(1).decode()] = (int(m.group(2), 16), fields)
    return got


def tool_lines(count):
    return [b"line %d of %d: %s" % (i, count, FILLER) for i in range(1, count + 1)]


def expect_messages(b, server, texts, host, app, facility, sequence_from=1):
    """Every text as one RFC 5424 message, in order, each field right."""
    server.settled(len(texts))
    got = server.received()
    print("rsyslog stored %d messages, %d expected" % (len(got), len(texts)))
    if got:
        print("first as stored: %s" % b"\t".join(got[0].get(f, b"") for f in FIELDS).decode("latin-1"))
    if len(got) != len(texts):
        b.fail("rsyslog stored %d messages, expected %d" % (len(got), len(texts)))
    seqs = []
    for i, (m, text) in enumerate(zip(got, texts)):
        important = text.startswith(b"line ") and int(text.split()[1]) % 10 == 0
        severity = 5 if important else 6
        raw = RFC5424.match(m.get("raw", b""))
        problems = []
        if raw is None:
            problems.append("not RFC 5424 as sent: %r" % m.get("raw"))
        else:
            pri, stamp, rhost, rapp, seq, msg = raw.groups()
            seqs.append(int(seq))
            if int(pri) != facility * 8 + severity:
                problems.append("PRI %s, expected %d" % (pri, facility * 8 + severity))
            if not TIMESTAMP.match(stamp):
                problems.append("timestamp %r" % stamp)
            if msg != text:
                problems.append("text %r, expected %r" % (msg, text))
        # What rsyslog itself parsed.
        want = {"version": b"1", "pri": b"%d" % (facility * 8 + severity), "host": host, "app": app,
                "procid": b"-", "msgid": b"-", "msg": text}
        for k, v in want.items():
            if m.get(k) != v:
                problems.append("rsyslog's %s is %r, expected %r" % (k, m.get(k), v))
        if problems:
            b.fail("message %d: %s" % (i + 1, "; ".join(problems)))
            break
    if seqs and seqs != list(range(sequence_from, sequence_from + len(seqs))):
        b.fail("sequence numbers not %d.. in order: %s..." % (sequence_from, seqs[:10]))
    return got


def boot_syslog(b, server, count, mode="plain", target=None, rom=False, readonly=False):
    target = target or "%s:%d" % (GUEST_HOST, server.port)
    own = b.boot_disk("FWBOOT", readonly, "syslog", [target.encode(), b"%d" % count, mode.encode()])
    b.qemu_extra += net_args(b, rom)
    b.start()
    return own


def expect_delivered(b, sent, dropped=0, outputs=3):
    reports = syslog_reports(b)
    st, f = reports.get("delivered", (None, {}))
    print("Query after the run: %s" % f)
    if st != SUCCESS or f.get("sent") != sent or f.get("dropped") != dropped or f.get("waiting") != 0 or \
            f.get("outputs") != outputs or f.get("up") != 1:
        b.fail("Query delivered: %s %s, expected sent=%d dropped=%d waiting=0 outputs=%d up=1"
               % (st, f, sent, dropped, outputs))


def expect_file(b, own, texts):
    b.expect_files(own, {LOG: b"".join(b"[fwtest] " + t + b"\n" for t in texts)})


# (a) 1000 lines at full speed from a tool that sets the target: every one
# on the server, in order, every field right; the file as without a target.
BURST = 1000


def syslog_burst(b, rom=False):
    with Rsyslog(b.work) as server:
        own = boot_syslog(b, server, BURST, rom=rom)
        texts = tool_lines(BURST)
        expect_messages(b, server, texts, b"fwtest-host", b"fwtest", LOCAL3)
    b.expect_report([("locate_ex", SUCCESS), ("set_syslog", SUCCESS), ("open", SUCCESS), ("echo_none", SUCCESS),
                     ("tag", SUCCESS), ("write_all", SUCCESS), ("flush", SUCCESS), ("close", SUCCESS)], b.own_rw())
    expect_delivered(b, BURST)
    expect_file(b, own, texts)


def syslog_burst_option_rom(b):
    syslog_burst(b, rom=True)


# (b) The network alone: a read-only own volume and no stick, so no volume
# takes the log; OpenLog still succeeds and every line is on the server.
NETWORK_ONLY = 200


def syslog_network_only(b):
    with Rsyslog(b.work) as server:
        own = boot_syslog(b, server, NETWORK_ONLY, readonly=True)
        expect_messages(b, server, tool_lines(NETWORK_ONLY), b"fwtest-host", b"fwtest", LOCAL3)
    b.expect_report([("locate_ex", SUCCESS), ("set_syslog", SUCCESS), ("open", SUCCESS), ("echo_none", SUCCESS),
                     ("tag", SUCCESS), ("write_all", SUCCESS), ("flush", SUCCESS), ("close", SUCCESS)],
                    [b.vol("pci", "self", "ro", "FWBOOT")])
    expect_delivered(b, NETWORK_ONLY, outputs=2)
    b.expect_files(own, {})


# (f) Linux booted while a TPL_NOTIFY timer logs ticks, the target set:
# every tick the file has is on the server, sent before the hand-off.
# QEMU's NIC serves its transmit queue from the host's main thread, and
# ExitBootServices resets it: datagrams the driver handed over last, while
# a loaded host kept that thread from running, are dropped with the reset
# (the UDP token completes when the frame is queued, not sent). QEMU's trace
# of the NIC's queue tells that case, and only then may a tail be missing.
NIC_TRACE = ("virtio_set_status", "virtio_queue_notify", "virtqueue_pop")


def nic_trace_args(work):
    events = os.path.join(work, "nic-events.txt")
    with open(events, "w") as f:
        f.write("\n".join(NIC_TRACE) + "\n")
    return ["-trace", "events=%s,file=%s" % (events, os.path.join(work, "nic-trace.log"))]


def nic_reset_with_frames_queued(work):
    """Whether the NIC was reset, after it had sent, with a transmit it had
    been told of and never took from its queue (virtio-net: queue 1)."""
    trace = os.path.join(work, "nic-trace.log")
    events = [ln.split() for ln in open(trace)] if os.path.exists(trace) else []
    events = [e for e in events if len(e) >= 5]
    tx = next((e[6] for e in events if e[0] == "virtio_queue_notify" and e[4] == "1"), None)
    nic = next((e[2] for e in events if e[0] == "virtio_queue_notify" and e[6] == tx), None)
    popped = told = False
    for e in events:
        if e[0] == "virtqueue_pop" and e[2] == tx:
            popped, told = True, False
        elif e[0] == "virtio_queue_notify" and e[6] == tx:
            told = True
        elif e[0] == "virtio_set_status" and e[2] == nic and e[4] == "0" and popped:
            return told
    return False


def kernel_syslog(b):
    vmlinuz, release = harness.kernel_image(b)
    with Rsyslog(b.work) as server:
        own = b.boot_disk("FWBOOT", False, "kernel",
                          [b"\\vmlinuz", harness.KERNEL_COMMAND_LINE, b"%s:%d" % (GUEST_HOST.encode(), server.port)],
                          extra=[(vmlinuz, "/vmlinuz")], kib=harness.KERNEL_DISK_KIB)
        b.qemu_extra += net_args(b) + nic_trace_args(b.work)
        b.start()
        data = own.read(b.work, LOG) if "::/" + LOG in own.files() else b""
        ticks = [t for t in data.split(b"\n") if t]
        print("the file has %d ticks" % len(ticks))
        if len(ticks) < 10:
            b.fail("only %d ticks in the file" % len(ticks))
        server.settled(len(ticks))
        arrived = len(server.received())
        if arrived < len(ticks) and nic_reset_with_frames_queued(b.work):
            print("NOTE the NIC was reset at the hand-off with datagrams queued that it never sent: ticks %d to %d"
                  % (arrived, len(ticks) - 1))
            ticks = ticks[:arrived]
        # The ticks carry no tag: the driver's own name stands for it.
        expect_messages(b, server, ticks, b"fwtest-host", b"vuvovuvu", LOCAL3)
    b.expect_report([("locate_ex", SUCCESS), ("set_syslog", SUCCESS), ("open", SUCCESS), ("timer_create", SUCCESS),
                     ("timer_set", SUCCESS), ("kernel_load", SUCCESS), ("kernel_image", SUCCESS)],
                    [b.vol("pci", "self", "rw", "FWBOOT")])
    for needle in (b"Linux version %s " % release.encode(), harness.KERNEL_END):
        if needle not in b.text:
            b.fail("serial lacks %r" % needle)


# (c) The target given once, in a Driver#### entry's load options made with
# the Shell's bcfg; on the next boot the firmware loads the driver with
# them before the tool, which uses the first interface alone.
FIRST_TOOL = [b"first interface line %d" % i for i in range(1, 21)]


def syslog_driver_option(b):
    import copy
    import shell_scenarios as sh
    with Rsyslog(b.work) as server:
        stick = sh.stick_with(b)
        m = sh.Machine(b, stick)
        options = "syslog=%s:%d syslog-host=bench-07 syslog-facility=local5" % (GUEST_HOST, server.port)
        # This Shell's bcfg takes the quoted form as a file name, and numbers
        # -opt's option from 1: the data from a file, as UCS-2.
        stick.put_bytes(b.work, options.encode("utf-16-le"), "/syslog.opt")
        m.boot([r'bcfg driver addp 0 fs0:\logger.efi "Vuvovuvu logger"', r"bcfg driver -opt 1 fs0:\syslog.opt",
                "bcfg driver dump -v"])
        dump = b"\n".join(m.output("bcfg driver dump -v") or [])
        if b"Optional- Y" not in dump:
            b.fail("bcfg stored no load options: %s" % dump.decode("latin-1"))
        # The next boot keeps those variables, and boots the tool first.
        vars_kept = os.path.join(b.work, "OVMF_VARS.kept.fd")
        shutil.copyfile(m.vars, vars_kept)
        machine = copy.copy(b.machine)
        machine.firmware = lambda work, secure_boot: [
            "-machine", "q35", "-accel", "tcg",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + harness.OVMF_CODE,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_kept]
        b.machine = machine
        # The stick as the Shell scenarios attach it: the entry names its partition.
        b.disks.remove(stick)
        own = b.boot_disk("FWBOOT", False, "first_interface", FIRST_TOOL)
        b.qemu_extra += ["-device", "qemu-xhci,id=xhci"] + stick.qemu_args(9) + net_args(b)
        stick_before = stick.files()
        b.start()
        b.before[stick.name] = stick_before
        expect_messages(b, server, FIRST_TOOL, b"bench-07", b"vuvovuvu", 21)
    calls, checks, _, done = b.reported()
    want = [("locate", SUCCESS), ("open", SUCCESS), ("write_all", SUCCESS), ("close", SUCCESS)]
    if calls != want or not done:
        b.fail("calls %s, expected %s" % (calls, want))
    if b"Starting logger" not in b.text:
        b.fail("the firmware did not start the driver of the Driver#### entry")
    # The log is on the driver's own volume, the stick.
    b.expect_files(own, {})
    b.expect_files(stick, {LOG: b"".join(t + b"\n" for t in FIRST_TOOL)})


# (e) A TPL_NOTIFY timer writes while the tool writes: the server gets
# every line in the order the file has them.
def syslog_notify_timer(b):
    with Rsyslog(b.work) as server:
        own = boot_syslog(b, server, 300, mode="notify")
        data = own.read(b.work, LOG) if "::/" + LOG in own.files() else b""
        lines = [ln[len(b"[fwtest] "):] for ln in data.split(b"\n") if ln]
        notify = sum(1 for ln in lines if ln.startswith(b"notify line "))
        print("the file has %d lines, %d of them the timer's" % (len(lines), notify))
        if notify != 100 or len(lines) != 400:
            b.fail("the file has %d lines, %d of the timer; expected 400 and 100" % (len(lines), notify))
        expect_messages(b, server, lines, b"fwtest-host", b"fwtest", LOCAL3)
    b.expect_report([("locate_ex", SUCCESS), ("set_syslog", SUCCESS), ("open", SUCCESS), ("echo_none", SUCCESS),
                     ("tag", SUCCESS), ("notify_timer", SUCCESS), ("notify_set", SUCCESS), ("notify_close", SUCCESS),
                     ("write_all", SUCCESS), ("flush", SUCCESS), ("close", SUCCESS)], b.own_rw())
    expect_delivered(b, 400)


# (d) No listener, and no NIC at all: the tool's lines cost it about what
# they cost without a target (within 10 %), the file is the same, and with
# no NIC the console says so once. The target is in the load options, so
# the NIC is connected when the driver starts, before the tool.
TIMED = 600


def write_ticks(b):
    m = re.search(rb"NOTE write_ticks (\d+)", b.text)
    return int(m.group(1)) if m else None


def timed_against_no_target(b, name, nic):
    """The tool's time (its fastest hundred lines) with the target of the
    load options and no listener, against no target, booted alternately."""
    runs = {}
    for run, target, with_nic in (("no target", "0.0.0.0:0", True), (name, None, nic),
                                  ("no target again", "0.0.0.0:0", True)):
        work = os.path.join(b.work, run.replace(" ", "_"))
        os.makedirs(work)
        r = harness.Boot(b.args, work)
        with Rsyslog(work, listen=False) as server:
            own = r.boot_disk("FWBOOT", False, "syslog",
                              [(target or "opt:%s:%d" % (GUEST_HOST, server.port)).encode(), b"%d" % TIMED,
                               b"plain"])
            if with_nic:
                r.qemu_extra += net_args(r)
            r.start()
        runs[run] = write_ticks(r)
        print("%s: %s ticks for the fastest 100 of %d lines" % (run, runs[run], TIMED))
        r.expect_files(own, {LOG: b"".join(b"[fwtest] " + t + b"\n" for t in tool_lines(TIMED))})
        b.problems += ["%s: %s" % (run, p) for p in r.problems]
        said = r.text.count(b"Logger syslog: no network interface")
        if said != (0 if with_nic else 1):
            b.fail("%s: the console told of no NIC %d times" % (run, said))
    base = min(runs["no target"] or 0, runs["no target again"] or 0)
    if not base:
        b.fail("no time for the run without a target")
        return
    ratio = (runs[name] or 0) / base
    print("%s: %.3f of the run without a target" % (name, ratio))
    if not 0 < ratio <= 1.10:
        b.fail("%s took %.3f of the time without a target, more than 1.10" % (name, ratio))


def syslog_no_listener(b):
    timed_against_no_target(b, "no listener", nic=True)


def syslog_no_nic(b):
    timed_against_no_target(b, "no NIC", nic=False)


# logger.efi, built without the network output, with a NIC and a server
# listening: SetSyslog is unsupported, Query tells the file alone, nothing
# reaches the server and the file is whole.
PLAIN = 200


def syslog_plain_driver(b):
    with Rsyslog(b.work) as server:
        own = boot_syslog(b, server, PLAIN)
        time.sleep(0.5)
        got = server.received()
        print("rsyslog stored %d messages from logger.efi" % len(got))
        if got:
            b.fail("logger.efi sent %d messages; it has no network output" % len(got))
    b.expect_report([("locate_ex", SUCCESS), ("set_syslog", harness.UNSUPPORTED), ("open", SUCCESS),
                     ("echo_none", SUCCESS), ("tag", SUCCESS), ("write_all", SUCCESS), ("flush", SUCCESS),
                     ("close", SUCCESS)], b.own_rw())
    st, f = syslog_reports(b).get("delivered", (None, {}))
    print("Query after the run: %s" % f)
    if st != SUCCESS or f.get("outputs") != 1 or f.get("up") != 0 or f.get("sent") != 0 or f.get("port") != 0:
        b.fail("Query of logger.efi: %s %s, expected outputs=1 up=0 sent=0 port=0" % (st, f))
    expect_file(b, own, tool_lines(PLAIN))


SCENARIOS = {f.__name__: f for f in (syslog_burst, syslog_burst_option_rom, syslog_network_only, kernel_syslog,
                                      syslog_driver_option, syslog_notify_timer, syslog_no_listener, syslog_no_nic,
                                      syslog_plain_driver)}
# The ones that boot logger-net.efi (as logger.efi on their disks).
NET_SCENARIOS = set(SCENARIOS) - {"syslog_plain_driver"}

# (g) AArch64: AAVMF with virtio-net and its own driver.
MACHINES = {"syslog_burst": ("ovmf", "aavmf")}
