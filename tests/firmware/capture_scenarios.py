"""Console capture scenarios: the UEFI Shell inside OVMF runs startup.nsh,
the driver captures what the console shows, and the log is compared with
the serial console, line by line. The Shell command vlog turns it on, or
the load option capture=on of a Driver#### entry. Imported by harness.py;
builds on shell_scenarios.py's machine.
"""
import re

import harness
import shell_scenarios as shell
from harness import Failure

TAG = b"[console] "
GUID = shell.GUID
# %lasterror% shows a status without its error bit.
NOT_FOUND = b"E"
INVALID_PARAMETER = b"2"

# What the plain tool (shelltool print) shows, and how each of its lines is
# in the log: UTF-8, a lone CR ending a line, the count redrawn in place as
# its last drawing, the long line cut at LOGGER_LINE_MAX bytes.
LINE_MAX = 1024
LONG = b"plain tool: " + bytes(0x61 + i % 26 for i in range(1100))
PLAIN_LOGGED = [b"plain tool: first line", "plain tool: gr\u00fc\u00dfe \u2713 \u00a7".encode(),
                b"plain tool: before a lone CR", b"plain tool: after it", b"plain tool: count 1",
                LONG[:LINE_MAX], b"plain tool: last line"]
PLAIN = "shelltool.efi print"


def vlog_and_tools(b):
    stick = shell.stick_with(b)
    tool, vlog = shell.images(b, "shelltool.efi", "vlog.efi")
    stick.put(tool, "/shelltool.efi")
    stick.put(vlog, "/vlog.efi")
    return stick


def console_lines(log):
    """The log's lines, a captured one without its tag; and the client's."""
    lines = log.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [ln[len(TAG):] if ln.startswith(TAG) else ln for ln in lines], [ln for ln in lines if not ln.startswith(TAG)]


def shown(m, first, last, nth_first=0):
    """The serial lines from the prompt that ran first (its nth run) to the
    one that ran last, both included, as the log must hold them: a lone CR
    ends a line, the plain tool's lines as PLAIN_LOGGED."""
    prompts = [i for i, ln in enumerate(m.b.lines) if ln.endswith(b"> " + first.encode())]
    ends = [i for i, ln in enumerate(m.b.lines) if ln.endswith(b"> " + last.encode())]
    if len(prompts) <= nth_first or not ends:
        raise Failure("the serial lacks the prompts of %r (run %d) and %r" % (first, nth_first + 1, last))
    start = prompts[nth_first]
    end = next(e for e in ends if e > start)
    want = []
    lines = m.b.lines[start:end + 1]
    i = 0
    while i < len(lines):
        ln = lines[i]
        if ln.endswith(b"> " + PLAIN.encode()):
            want.append(ln)
            want += PLAIN_LOGGED
            # The tool's lines on the serial: the long one and the last.
            i = next(k for k in range(i, len(lines)) if lines[k] == b"plain tool: last line") + 1
            continue
        # The Shell's countdown, each text drawn over the last: the serial
        # has them all, the log the last.
        countdown = re.findall(rb"Press ESC in \d+ seconds? to skip startup\.nsh or any other key to continue\.", ln)
        want += countdown[-1:] if countdown else ln.split(b"\r")
        i += 1
    return want


def expect_log_is_console(b, got, want, what):
    """got (the log's lines) is want (the console's), in order, none twice."""
    if got == want:
        print("%s: the log holds the %d lines the console showed, in order" % (what, len(want)))
        return
    at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
    b.fail("%s: the log has %d lines, the console showed %d; first difference at line %d:\n  log:     %r\n"
           "  console: %r" % (what, len(got), len(want), at, got[at:at + 3], want[at:at + 3]))


def splitter_output_string(m, nth):
    """The OutputString of the splitter's text output, the record that
    shares the standard error's function, as shelltool consoles saw it."""
    runs = [out for c, out in m.blocks if c == "shelltool.efi consoles"]
    if len(runs) <= nth:
        raise Failure("shelltool consoles did not run %d times" % (nth + 1))
    text = b"\n".join(runs[nth])
    head = re.search(rb"CONSOLES conout=(\w+) handle=\w+ stderr=(\w+)", text)
    records = dict(re.findall(rb"CONSOLE \w+ out=(\w+) nodev os=(\w+)", text))
    err = records.get(head.group(2)) if head else None
    found = [out for out, fn in records.items() if out != head.group(2)] if head else []
    if err is None or not found:
        raise Failure("shelltool consoles run %d shows no splitter: %r" % (nth + 1, text[:300]))
    # The splitter: its ConOut record has no device path and is not the
    # standard error's; in the Shell the Shell's own record is there too.
    splitter = [out for out in found if out != head.group(1)] or found
    return splitter[0], records[splitter[0]], err


def shell_capture(b):
    """Loaded from the Shell, capture on with vlog: the log holds every line
    the console showed from then to vlog close (ver, ls, dh -v, a tool that
    knows nothing of the log, ls nosuchfile, vlog's own lines, the driver's
    echo of a client's text once); unload gives the splitter its
    OutputString back."""
    stick = vlog_and_tools(b)
    m = shell.Machine(b, stick)
    m.boot(["fs0:", "shelltool.efi consoles", "load logger.efi", "vlog open CAPTURE.LOG", "vlog capture on",
            "shelltool.efi consoles", "ver", "ls", "dh -v", PLAIN, "ls nosuchfile", "vlog write written by vlog",
            "vlog query", "vlog close", "echo status %lasterror%", "vlog bogus", "echo status %lasterror%",
            "dh -p %s > dh.txt" % GUID, "shelltool.efi handle dh.txt unl.nsh", "unl.nsh", "shelltool.efi consoles",
            "vlog query", "echo status %lasterror%", "ver"])
    got, client = console_lines(stick.read(b.work, "CAPTURE.LOG"))
    expect_log_is_console(b, got, shown(m, "shelltool.efi consoles", "vlog close", nth_first=1), "capture on")
    if client != [b"written by vlog"]:
        b.fail("the log's lines that are not the console's: %r, expected the one vlog wrote" % client)
    if got.count(b"written by vlog") != 1:
        b.fail("the client's text is in the log %d times: its echo was captured" % got.count(b"written by vlog"))
    # vlog's statuses and messages, as a script sees them.
    m.expect_output("echo status %lasterror%", [rb"status 0x0"], nth=0)
    m.expect_output("vlog bogus", [rb"usage: vlog .*", rb" +vlog echo .*", rb"exit status .*"])
    m.expect_output("echo status %lasterror%", [rb"status 0x" + INVALID_PARAMETER], nth=1)
    m.expect_output("vlog query", [rb"vlog: the logging driver is not loaded.*"], nth=1)
    m.expect_output("echo status %lasterror%", [rb"status 0x" + NOT_FOUND], nth=2)
    queried = b"\n".join(m.output("vlog query") or [])
    if not re.search(rb"vlog: log CAPTURE\.LOG on the driver's volume, \d+ bytes written.*\n"
                     rb"vlog: capture on, \d+ console lines logged, 1 cut, 0 lost", queried):
        b.fail("vlog query showed %r" % queried)
    before, before_fn, err_fn = splitter_output_string(m, 0)
    during, during_fn, _ = splitter_output_string(m, 1)
    after, after_fn, _ = splitter_output_string(m, 2)
    print("splitter %s: OutputString %s before the load, %s with capture on, %s after unload (stderr's %s)"
          % (before.decode(), before_fn.decode(), during_fn.decode(), after_fn.decode(), err_fn.decode()))
    if not (before == during == after) or before_fn != err_fn or during_fn == before_fn or after_fn != before_fn:
        b.fail("the splitter's OutputString was not patched with capture on and given back at unload")
    # After unload the console goes on without the driver.
    m.expect_output("ver", [rb"UEFI Interactive Shell v.*", rb"EDK II", rb"UEFI v.*"], nth=1)
    b.expect_files(stick, {"CAPTURE.LOG": None, "dh.txt": None, "unl.nsh": None})


def shell_capture_driver_entry(b):
    """The driver as Driver#### with capture=on in its load options, before
    any Shell and any console; the boot entry starts OVMF's Shell, and again
    once it exits.
    The log, opened by vlog in the first Shell and closed in the second,
    holds every line the console showed between, after reconnect -r, across
    mode, the Shell's exit (its console record freed) and the second start."""
    stick = vlog_and_tools(b)
    stick.put(shell.images(b, "shellprobe.efi")[0], "/shellprobe.efi")
    # bcfg takes optional data from a file (quoted text is a hot key's),
    # and refuses it for option 0: the driver goes second, after a probe.
    stick.put_bytes(b.work, "capture=on".encode("utf-16-le"), "/capture.opt")
    stick.put_bytes(b.work, "shelltool shells".encode("utf-16-le"), "/shells.opt")
    m = shell.Machine(b, stick)
    m.boot([r'bcfg driver add 0 fs0:\shellprobe.efi "console probe"',
            r'bcfg driver add 1 fs0:\logger.efi "Vuvovuvu logger"', r"bcfg driver -opt 1 fs0:\capture.opt",
            r'bcfg boot add 1 fs0:\shelltool.efi "two Shells"', r"bcfg boot -opt 1 fs0:\shells.opt",
            "bcfg boot mv 1 0", "bcfg driver dump -v"], end="reset")
    dump = b"\n".join(m.output("bcfg driver dump -v") or [])
    if b"Optional- Y" not in dump:
        b.fail("bcfg stored no load options for the driver: %r" % dump)
    second = ["ver", "ls nosuchfile", PLAIN, "vlog query", "vlog close", "echo " + shell.DONE, "reset -s"]
    # reconnect -r before the log opens: it takes the stick's file system
    # away from under an open log (its writes then fail EFI_MEDIA_CHANGED),
    # and from the driver's own volume root, so the log goes to a DIAGLOGS
    # stick.
    logs = shell.Stick(b.work, "logs", "DIAGLOGS", 2)
    b.disks.append(logs)
    first = ["reconnect -r", "vlog open CAPTURE.LOG", "vlog query", "ver", "mode", "mode 80 25", PLAIN, "ls", "exit"]
    # The second Shell counts down to its end: five texts drawn in place.
    m.boot(["fs0:", "if exist second.txt then"] + second + ["endif", "echo second > second.txt"] + first,
           keyed_starts=1)
    # Full-path entries start before any console is connected: the probe
    # saw none, and the driver's greeting went nowhere. The consoles that
    # came later are the splitter's, and captured.
    b.expect_serial_count(b"Starting logger\r\n", 0)
    b.expect_content(stick, "PROBE.TXT", b"PROBE entry textout=2 devices=0 logger=800000000000000E\n")
    # The second Shell ends the machine.
    if b"SHELL EXIT 1 0\r\nSHELL START 2\r\n" not in b.text:
        b.fail("the boot entry's first Shell did not exit with status 0 before the second started")
    got, client = console_lines(logs.read(b.work, "CAPTURE.LOG"))
    # The log opened inside vlog open: its first line is the driver's
    # status line; the console's from there on.
    want = shown(m, "vlog open CAPTURE.LOG", "vlog close")[1:]
    expect_log_is_console(b, got, want, "Driver#### with capture=on")
    if client:
        b.fail("the log has lines that are not the console's: %r" % client[:5])
    for needle in (b"SHELL EXIT 1 0", b"SHELL START 2", b"UEFI Interactive Shell v2.2",
                   b"Press ESC in 1 seconds to skip startup.nsh or any other key to continue."):
        if needle not in got:
            b.fail("the log lacks %r" % needle)
    queried = b"\n".join(m.output("vlog query") or [])
    if b"vlog: capture on" not in queried:
        b.fail("vlog query in the first Shell showed %r" % queried)


SCENARIOS = {f.__name__: f for f in (shell_capture, shell_capture_driver_entry)}


def shell_capture_notify(b):
    """Console lines written from a TPL_NOTIFY timer, 200 of them, while the
    tool writes 200 of its own: the log holds every one of both, whole, each
    stream in its order, none lost."""
    stick = vlog_and_tools(b)
    m = shell.Machine(b, stick)
    m.boot(["fs0:", "load logger.efi", "vlog open NOTIFY.LOG", "vlog capture on", "shelltool.efi notify",
            "vlog query", "vlog close"])
    got, _ = console_lines(stick.read(b.work, "NOTIFY.LOG"))
    for stream in (b"tick", b"main"):
        numbers = [int(ln[5:]) for ln in got if re.fullmatch(stream + rb" \d{3}", ln)]
        if numbers != list(range(200)):
            b.fail("the log holds %d %s lines, expected 000 to 199 in order" % (len(numbers), stream.decode()))
    stray = [ln for ln in got if re.search(rb"(tick|main) \d", ln) and not re.fullmatch(rb"(tick|main) \d{3}", ln)]
    if stray:
        b.fail("lines not whole: %r" % stray[:5])
    queried = b"\n".join(m.output("vlog query") or [])
    if not re.search(rb"vlog: capture on, \d+ console lines logged, 0 cut, 0 lost", queried):
        b.fail("vlog query showed %r" % queried)
    # Only ticks while the tool wrote can show a fault.
    inside = got[got.index(b"main 000"):got.index(b"main 199")] if b"main 199" in got else []
    between = sum(1 for ln in inside if ln.startswith(b"tick"))
    print("%d lines in the log, %d ticks between main 000 and main 199" % (len(got), between))
    if between == 0:
        b.fail("no tick was written while the tool wrote: the streams never overlapped")


def shell_vlog(b):
    """vlog's other commands as a script uses them: prefixes, echo, flush,
    capture off, -h; the log holds what each asked for."""
    stick = vlog_and_tools(b)
    m = shell.Machine(b, stick)
    m.boot(["fs0:", "load logger.efi", "vlog open V.LOG", "vlog prefixes tag run", "vlog write one", "vlog echo none",
            "vlog write two", "vlog echo all", "vlog flush", "echo flushed %lasterror%", "vlog capture on",
            "echo captured", "vlog capture off", "echo not captured", "vlog prefixes off", "vlog write three",
            "vlog prefixes tag " + "x" * 32, "echo tag %lasterror%", "vlog close", "vlog -h",
            "echo help %lasterror%"])
    b.expect_content(stick, "V.LOG", b"[run] one\n[run] two\n[console] FS0:\\> echo captured\n[console] captured\n"
                                     b"[console] FS0:\\> vlog capture off\nthree\n")
    m.expect_output("vlog write one", [rb"one"])
    m.expect_output("vlog write two", [])
    m.expect_output("echo flushed %lasterror%", [rb"flushed 0x0"])
    m.expect_output("vlog prefixes tag " + "x" * 32, [rb"vlog: prefixes failed: status 0x8000000000000002"])
    m.expect_output("echo tag %lasterror%", [rb"tag 0x2"])
    m.expect_output("vlog -h", [rb"usage: vlog .*", rb" +vlog echo .*", rb"exit status .*"])
    m.expect_output("echo help %lasterror%", [rb"help 0x0"])


def timed_dh(m, pairs, again=False):
    """One boot: dh -v with capture off and on in turn, pairs times; the
    seconds of each run off and on, from their output on the serial."""
    marks = [b"\r\nt%d\r\n" % i for i in range(2 * pairs + 1)]
    runs = []
    for i in range(2 * pairs):
        runs += ["vlog capture " + ("on" if i % 2 else "off"), "echo t%d" % i, "dh -v"]
    # A log of an earlier measurement goes first: two would take the stick's
    # reserve, which the driver keeps free.
    fresh = ["rm TIMING.LOG"] if again else []
    m.boot(["fs0:"] + fresh + ["load logger.efi", "vlog open TIMING.LOG"] + runs +
           ["echo t%d" % (2 * pairs), "vlog close"], stamps=marks)
    if not all(t in m.stamped for t in marks):
        raise Failure("the serial lacks the marks: %s" % sorted(m.stamped))
    took = [m.stamped[b] - m.stamped[a] for a, b in zip(marks, marks[1:])]
    print("dh -v: %s s with capture off, %s s with it on: %.2f times as long (the median pair)"
          % (", ".join("%.2f" % t for t in took[0::2]), ", ".join("%.2f" % t for t in took[1::2]),
             paired_ratio(took[0::2], took[1::2])))
    return took[0::2], took[1::2]


def paired_ratio(off, on):
    """The median of each run with capture on over the run with it off just
    before it: a load that changes during the boot (seen on two cores: one
    run off twice as fast as the rest) shifts a pair or two, not the median,
    where the best of each could come from different moments."""
    ratios = sorted(b / a for a, b in zip(off, on))
    mid = len(ratios) // 2
    return (ratios[mid - 1] + ratios[mid]) / 2 if len(ratios) % 2 == 0 else ratios[mid]


def shell_capture_timing(b):
    """dh -v, about 70,000 characters in some 5,000 console calls, takes at
    most 1.2 times as long with capture on as with it off: six runs each,
    off and on in turn, the median of the pairs, so that a busy host slows
    both alike. The times are the host's: on a loaded host a second boot
    measures again, and both must say more for the scenario to fail."""
    stick = vlog_and_tools(b)
    m = shell.Machine(b, stick)
    pairs = 6
    for attempt in (1, 2):
        off, on = timed_dh(m, pairs, again=attempt > 1)
        got, _ = console_lines(stick.read(b.work, "TIMING.LOG"))
        runs = sum(1 for ln in got if ln == b"FS0:\\> dh -v")
        if runs != pairs:
            b.fail("the log holds %d runs of dh -v, expected %d: not every one with capture on" % (runs, pairs))
        if paired_ratio(off, on) <= 1.2:
            return
        print("NOTE dh -v took %.2f times as long with capture on; measuring again" % paired_ratio(off, on))
    b.fail("dh -v took %.2f times as long with capture on, twice" % paired_ratio(off, on))


SCENARIOS[shell_capture_timing.__name__] = shell_capture_timing
SCENARIOS[shell_capture_notify.__name__] = shell_capture_notify
SCENARIOS[shell_vlog.__name__] = shell_vlog
