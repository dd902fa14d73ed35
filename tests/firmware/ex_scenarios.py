"""Scenarios of the second interface (LOGGER_EX_PROTOCOL): one handle with
the first, formatted lines, prefixes, echo control and Query. Imported by
harness.py, whose classes and checks these build on. The client reports
what the harness judges on lines of its own:
  VALUE <label> <hex>    a number the header fixes
  INFO <label> <status> open= own= flushed= written= waiting= refused= path= stick= name=
                         one Query
"""
import re

import harness
from harness import INVALID_PARAMETER, LOG, LOG2, NOT_FOUND, NOT_READY, SUCCESS, error, logged

EX_REVISION = 0x00030000  # 2.0: SetLogLimit, SetCapture, Query's fields after the first record; 3.0: SetSyslog
LINE_MAX = 1024
WARN_BUFFER_TOO_SMALL = 4
BUFFER_TOO_SMALL = error(5)
OUT_OF_RESOURCES = error(9)
ALREADY_STARTED = harness.ALREADY_STARTED
# LOGGER_LOG_INFO with LOGGER_FILE_NAME_CHARS, then the device failure, the
# limit and what is left, the capture's flag and three counts, the outputs.
INFO_SIZE = 40 + 2 * 128 + 3 * 8 + 8 + 3 * 8 + 32


def values(b):
    return {m.group(1).decode(): int(m.group(2), 16)
            for m in re.finditer(rb"(?m)^VALUE (\S+) ([0-9A-F]+)\r?$", b.text)}


def expect_value(b, label, check, what):
    got = values(b).get(label)
    if got is None or not check(got):
        b.fail("VALUE %s is %s, expected %s" % (label, "missing" if got is None else "%X" % got, what))
    return got


INFO_FIELDS = ("open", "own", "flushed", "written", "waiting", "refused", "path", "stick", "name")


def infos(b):
    """Each Query the client reported, by label: its status and fields."""
    got = {}
    for ln in b.lines:
        m = re.match(rb"INFO (\S+) ([0-9A-F]+)(.*)$", ln)
        if not m:
            continue
        fields = dict(re.findall(r"(\w+)=(\S*)", m.group(3).decode("latin-1")))
        for k in ("open", "own", "flushed", "written", "waiting", "refused", "stick"):
            if k in fields:
                fields[k] = int(fields[k])
        got[m.group(1).decode()] = (int(m.group(2), 16), fields)
    return got


def expect_info(b, label, **want):
    """The Query labelled label succeeded and its fields are as in want
    (a value, or a function of the value)."""
    got = infos(b).get(label)
    if got is None:
        b.fail("the client reported no Query %r" % label)
        return None
    status, fields = got
    if status != SUCCESS:
        b.fail("Query %s returned %X" % (label, status))
        return None
    print("Query %s: %s" % (label, " ".join("%s=%s" % (k, fields.get(k)) for k in INFO_FIELDS)))
    for k, v in want.items():
        ok = v(fields.get(k)) if callable(v) else fields.get(k) == v
        if not ok:
            b.fail("Query %s: %s=%s, expected %s" % (label, k, fields.get(k), "a check" if callable(v) else v))
    return fields


# 1. One handle, the revision, and an unload that withdraws both.
UNLOAD_TEXTS = [b"through the first interface", b"through the second"]


def ex_unload(b):
    own = b.boot_disk("FWBOOT", False, "ex_unload", UNLOAD_TEXTS)
    b.start()
    b.expect_report([("locate_ex", SUCCESS), ("open", SUCCESS), ("write", SUCCESS), ("write_formatted", SUCCESS),
                     ("unload", SUCCESS), ("locate_after_unload", NOT_FOUND), ("locate_ex_after_unload", NOT_FOUND),
                     ("handles_after_unload", NOT_FOUND), ("handles_ex_after_unload", NOT_FOUND)], b.own_rw())
    expect_value(b, "revision", lambda v: v == EX_REVISION, "%X (LOGGER_EX_PROTOCOL_REVISION)" % EX_REVISION)
    # Never flushed nor closed by the client: on the disk only if the unload closed it.
    b.expect_files(own, {LOG: UNLOAD_TEXTS[0] + b"\n" + UNLOAD_TEXTS[1] + b", line 2\n"})


# 2. WriteFormatted: the client's table of formats, in its order, and the
# lines they must give.
FORMATTED = [
    b"a=[narrow] s=[wide] c=[OK]",
    b"d=[42] [-7] ld=[-9000000000] u=[5000000000]",
    b"x=[BEEF] X=[000000000000BEEF] lx=[123456789A]",
    b"w=[   42] z=[00042] zx=[0000BEEF] g=[1,234,567] lg=[-9,876,543,210]",
    b"aw=[narrow  ] al=[narrow  ] star=[    42]",  # texts pad on the right, '-' or not
    b"r=[Success] [Not Found] [Warning Buffer Too Small] [8000000000000019]",
    b"g=[7EF3F1BC-2D2B-4676-B668-0BD231BE1F83]",
    b"t=[12/24/2026  05:40]",
    b"100% of 9 lines",
    b"two lines\nin one format",
]


def long_text(tag, n):
    body = tag + b":" + b"".join(b"%04d " % i for i in range(n // 5 + 1))
    return body[:n]


# At the limit, one past it, far past it (through %a); the last also as a
# literal format.
LONG_TEXTS = [long_text(b"at-max", LINE_MAX), long_text(b"one-past", LINE_MAX + 1), long_text(b"far", 3000)]


def ex_formatted(b):
    own = b.boot_disk("FWBOOT", False, "ex_formatted", LONG_TEXTS)
    b.start()
    cut = [WARN_BUFFER_TOO_SMALL if len(t) > LINE_MAX else SUCCESS for t in LONG_TEXTS]
    b.expect_report([("locate_ex", SUCCESS), ("open", SUCCESS)]
                    + [("fmt%d" % i, SUCCESS) for i in range(len(FORMATTED))]
                    + [("long%d" % i, s) for i, s in enumerate(cut)]
                    + [("long_literal", WARN_BUFFER_TOO_SMALL), ("null_format", INVALID_PARAMETER),
                       ("empty_format", INVALID_PARAMETER), ("empty_line", INVALID_PARAMETER),
                       ("unknown_flags", INVALID_PARAMETER), ("close", SUCCESS), ("formatted_closed", NOT_READY)],
                    b.own_rw())
    b.expect_echoes(FORMATTED)
    lines = FORMATTED + [t[:LINE_MAX] for t in LONG_TEXTS] + [LONG_TEXTS[-1][:LINE_MAX]]
    b.expect_files(own, {LOG: logged(lines)})


# 3. Prefixes. The RTC starts at the header's own example date.
RTC_BASE = "2026-12-24T05:40:00"
WALL_CLOCK = b"wall clock: 12/24/2026  05:40"
PLAIN_TEXTS = [b"plain text without a line feed", b"plain text with its own line feed\n",
               b"two plain\nlines in one text"]
TIME = harness.SAMPLE_TIME  # "[sssss.mmm] ", the seconds' field groups 1 and 2
TAG31 = b"tag-of-thirty-one-characters-31"
STALL = 1.5  # seconds the client waits between its two timed lines
EARLY = 0.5  # and at least before the first, counted from the driver's start


def prefixed(tag=None, timed=False):
    return (TIME if timed else b"") + (rb"\[" + re.escape(tag) + rb"\] " if tag else b"")


def ex_prefixes(b):
    own = b.boot_disk("FWBOOT", False, "ex_prefixes", PLAIN_TEXTS)
    b.qemu_extra = ["-rtc", "base=" + RTC_BASE]
    b.start()
    n = len(PLAIN_TEXTS)
    b.expect_report([("locate_ex", SUCCESS)]
                    + [(c, INVALID_PARAMETER) for c in ("prefix_unknown", "prefix_tag_null", "prefix_tag_empty",
                                                        "prefix_tag_long")]
                    + [("open", SUCCESS)] + [("plain%d" % i, SUCCESS) for i in range(n)]
                    + [(c, SUCCESS) for c in ("prefix_time", "timed1", "timed2", "prefix_tag", "tagged",
                                              "tagged_formatted", "prefix_both", "both",
                                              "prefix_clock_open", "after_clock", "prefix_none")]
                    + [("plain_again%d" % i, SUCCESS) for i in range(n)]
                    + [(c, SUCCESS) for c in ("close", "prefix_clock", "open2", "second_log", "close2",
                                              "prefix_off")], b.own_rw())
    # Prefixes are for the file only: the console shows the texts as written.
    b.expect_echoes(PLAIN_TEXTS + [b"timed one", b"tagged text", b"time and tag", b"after the wall clock"])
    b.expect_files(own, {LOG: None, LOG2: logged([WALL_CLOCK, b"second log, clock only"])})
    if "::/" + LOG not in own.files():
        return
    plain = [re.escape(ln) for ln in logged(PLAIN_TEXTS).split(b"\n")[:-1]]
    want = (plain
            + [prefixed(timed=True) + b"timed one", prefixed(timed=True) + b"timed two",
               prefixed(b"fwtest") + b"tagged text", prefixed(b"fwtest") + b"tagged line 2",
               prefixed(TAG31, True) + b"time and tag",
               prefixed(b"clk", True) + re.escape(WALL_CLOCK), prefixed(b"clk", True) + b"after the wall clock"]
            + plain)
    got = own.read(b.work, LOG).split(b"\n")
    if got[-1] != b"":
        b.fail("%s does not end with a line feed: %r" % (LOG, got[-1][-40:]))
    got = got[:-1]
    for i, pattern in enumerate(want):
        if i >= len(got) or not re.fullmatch(pattern, got[i]):
            b.fail("%s line %d is %r, expected to match %r" % (LOG, i, got[i] if i < len(got) else None, pattern))
            return
    if len(got) != len(want):
        b.fail("%s holds %d lines, expected %d; extra: %r" % (LOG, len(got), len(want), got[len(want):]))
    stamps = [int(m.group(1)) + int(m.group(2)) / 1000 for m in (re.match(TIME, ln) for ln in got) if m]
    print("time prefixes: %s; the boot took %.1f s" % (stamps, b.seconds))
    if stamps != sorted(stamps) or not stamps or stamps[-1] > b.seconds:
        b.fail("time prefixes %s: not in order, or past the %.1f s the boot took" % (stamps, b.seconds))
    elif not EARLY * 0.8 <= stamps[0] <= EARLY + 3:
        b.fail("the first timed line, written over %.1f s after the driver started, says %.3f s" % (EARLY, stamps[0]))
    elif not STALL * 0.8 <= stamps[1] - stamps[0] <= STALL * 2:
        b.fail("the timed lines, %.1f s apart in the client, are %.3f s apart in the log"
               % (STALL, stamps[1] - stamps[0]))


# Texts of two lines, and one without a line feed, with a tag and the
# wall-clock line: every line of the file carries the tag, not only a text's
# first, and the console shows neither the tag nor the wall-clock line.
LINES_TEXTS = [b"two lines\nin one text", b"two more\nending in a line feed\n", b"one line"]


def ex_prefixes_file_only(b):
    own = b.boot_disk("FWBOOT", False, "ex_prefixes_file_only", LINES_TEXTS)
    b.qemu_extra = ["-rtc", "base=" + RTC_BASE]
    b.start()
    b.expect_report([("locate_ex", SUCCESS), ("prefix_tag_clock", SUCCESS), ("open", SUCCESS)]
                    + [("write%d" % i, SUCCESS) for i in range(len(LINES_TEXTS))]
                    + [("formatted", SUCCESS), ("close", SUCCESS), ("prefix_off", SUCCESS)], b.own_rw())
    b.expect_echoes(LINES_TEXTS + [b"formatted first\nsecond"])
    b.expect_serial_count(b"[fwtest]", 0)
    b.expect_serial_count(b"wall clock:", 0)
    lines = logged([WALL_CLOCK] + LINES_TEXTS + [b"formatted first\nsecond"]).split(b"\n")[:-1]
    b.expect_files(own, {LOG: b"".join(b"[fwtest] " + ln + b"\n" for ln in lines)})


# 4. Echo modes: per mode a WriteLog text, a formatted line and an
# important one; the file has them all.
ECHO_MODES = ("none", "important", "all")


def echo_lines(mode):
    return [b"echo-%s via WriteLog" % mode.encode(), b"echo-%s plain formatted" % mode.encode(),
            b"echo-%s important formatted" % mode.encode()]


def echo_shown(mode, i):
    return mode == "all" or (mode == "important" and i == 2)


def ex_echo(b):
    own = b.boot_disk("FWBOOT", False, "ex_echo", [])
    b.start()
    calls = [("locate_ex", SUCCESS), ("echo_unknown", INVALID_PARAMETER), ("echo_none_closed", SUCCESS),
             ("open", SUCCESS)]
    for mode in ECHO_MODES:
        calls += [("echo_" + mode, SUCCESS)] + [(mode + s, SUCCESS) for s in ("_writelog", "_plain", "_important")]
    b.expect_report(calls + [("close", SUCCESS)], b.own_rw())
    # The driver's own message shows with the echo off.
    b.expect_serial_count(b"OpenLog 0\r\n", 1)
    shown = []
    for mode in ECHO_MODES:
        for i, text in enumerate(echo_lines(mode)):
            b.expect_serial_count(text, 1 if echo_shown(mode, i) else 0)
            if echo_shown(mode, i):
                shown.append(text)
    print("echoed: %s" % [t.decode() for t in shown])
    b.expect_echoes(shown)
    b.expect_files(own, {LOG: logged([t for m in ECHO_MODES for t in echo_lines(m)])})


# 5. Query, with the log on a DOZIZE stick because the own volume is read-only.
QUERY_TEXTS = [b"query: first", b"query: second\n", b"query: third"]
STICK_VOLUMES = [("pci", "self", "ro", "FWBOOT"), ("usb", "other", "rw", "DOZIZE")]
FIRST_TOOL = [b"left open by the first tool", b"the first tool wrote 2 lines"]
NEXT_TOOL = [b"the next tool's own line"]


def flood_text(i):
    return b"flood %02d " % i + bytes(ord("a") + j % 26 for j in range(9, 300))


def ex_query(b):
    own = b.boot_disk("FWBOOT", True, "ex_query", QUERY_TEXTS)
    stick = b.disk("stick", "DOZIZE", "usb")
    b.start()
    first = [("child_locate", SUCCESS), ("locate_ex", SUCCESS), ("first_open", SUCCESS), ("first_write", SUCCESS),
             ("first_formatted", SUCCESS)]
    nxt = [("child_locate", SUCCESS), ("locate_ex", SUCCESS), ("next_open_busy", ALREADY_STARTED),
           ("next_close_left", SUCCESS), ("next_open", SUCCESS), ("next_write", SUCCESS), ("next_close", SUCCESS)]
    b.expect_report([("locate_ex", SUCCESS), ("query_null_size", INVALID_PARAMETER),
                     ("query_null_info", INVALID_PARAMETER), ("query_short", BUFFER_TOO_SMALL), ("open", SUCCESS)]
                    + [("write%d" % i, SUCCESS) for i in range(len(QUERY_TEXTS))]
                    + [("flush", SUCCESS), ("flood_refusal", OUT_OF_RESOURCES), ("flush_flood", SUCCESS),
                       ("close", SUCCESS), ("tool_load", SUCCESS)] + first + [("tool_start", SUCCESS),
                                                                             ("tool_load", SUCCESS)]
                    + nxt + [("tool_start", SUCCESS)], STICK_VOLUMES)
    expect_value(b, "query_size", lambda v: v == INFO_SIZE, "%d, sizeof(LOGGER_LOG_INFO)" % INFO_SIZE)
    accepted = expect_value(b, "flood_accepted", lambda v: 0 < v < 40, "some of the 40 texts") or 0
    refused = expect_value(b, "flood_refused", lambda v: v == 40 - accepted, "the rest of the 40") or 0
    print("flood above TPL_CALLBACK: %d texts accepted, %d refused" % (accepted, refused))
    closed = dict(open=0, own=0, flushed=0, written=0, waiting=0, refused=0, path="none", stick=0, name="")
    on_stick = dict(open=1, own=0, path="usb", stick=1, name=LOG)
    texts = len(logged(QUERY_TEXTS))
    flood = len(logged([flood_text(i) for i in range(accepted)]))
    expect_info(b, "closed", **closed)
    expect_info(b, "opened", flushed=1, written=0, waiting=0, refused=0, **on_stick)
    expect_info(b, "written", flushed=0, written=0, waiting=texts, refused=0, **on_stick)
    expect_info(b, "flushed", flushed=1, written=texts, waiting=0, refused=0, **on_stick)
    expect_info(b, "flooded", flushed=0, written=texts, waiting=flood, refused=refused, **on_stick)
    expect_info(b, "drained", flushed=1, written=texts + flood, waiting=0, refused=refused, **on_stick)
    expect_info(b, "closed_again", **closed)
    left = len(logged(FIRST_TOOL))
    expect_info(b, "left", open=1, own=0, path="usb", stick=1, name=LOG2, refused=0,
                written=lambda w: w is not None and 0 <= w <= left,
                waiting=lambda w, f=infos(b).get("left", (0, {}))[1]: w is not None and w + f.get("written", -1) == left)
    expect_info(b, "left_closed", **closed)
    b.expect_files(own, {})
    b.expect_files(stick, {LOG: logged(QUERY_TEXTS + [flood_text(i) for i in range(accepted)] + NEXT_TOOL),
                           LOG2: logged(FIRST_TOOL)})


# 6. Settings belong to one log: a tool that sets prefixes, a tag and no
# echo and does not undo them, then one that knows only the first interface.
QUIET_LINE = b"the quiet tool's line"
PLAIN_LINE = b"the plain tool's line"


def two_tools(b):
    own = b.boot_disk("FWBOOT", False, "two_tools", [])
    b.start()
    quiet = [("child_locate", SUCCESS), ("locate_ex", SUCCESS), ("quiet_prefixes", SUCCESS), ("quiet_echo", SUCCESS),
             ("quiet_open", SUCCESS), ("quiet_write", SUCCESS), ("quiet_close", SUCCESS)]
    plain = [("child_locate", SUCCESS), ("plain_open", SUCCESS), ("plain_write", SUCCESS), ("plain_close", SUCCESS)]
    b.expect_report([("tool_load", SUCCESS)] + quiet + [("tool_start", SUCCESS), ("tool_load", SUCCESS)] + plain
                    + [("tool_start", SUCCESS)], b.own_rw())
    # The quiet tool's line is not echoed; the plain one's is, once.
    b.expect_serial_count(QUIET_LINE, 0)
    b.expect_serial_count(PLAIN_LINE, 1)
    b.expect_echoes([PLAIN_LINE])
    got = own.read(b.work, LOG) if "::/" + LOG in own.files() else b""
    want = re.compile(harness.SAMPLE_TIME + rb"\[quiet\] " + re.escape(QUIET_LINE) + b"\n" + re.escape(PLAIN_LINE) + b"\n")
    if not want.fullmatch(got):
        b.fail("%s is %r, expected the quiet line with its time and tag, then the plain line as written" % (LOG, got))
    b.expect_files(own, {LOG: None})


SCENARIOS = {f.__name__: f for f in (ex_unload, ex_formatted, ex_prefixes, ex_prefixes_file_only, ex_echo,
                                      ex_query, two_tools)}
