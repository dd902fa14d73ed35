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
        want += ln.split(b"\r")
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


SCENARIOS = {f.__name__: f for f in (shell_capture,)}
