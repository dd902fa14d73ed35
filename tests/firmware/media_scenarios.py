"""Scenarios of what real machines do to a log: a USB stick pulled out
while two streams write to it and put back, a small volume the log must
not fill, a size limit with rotation, a power cut and a disk that tears a
line. Imported by harness.py, whose classes and checks these build
on. The client reports, besides its CALL lines:
  STREAM <name> written= accepted= first_failure= status= accepted_after= failed_after=
                          one stream of numbered lines (client RunPullStick)
  INFO <label> ...        one Query (ex_scenarios.py), with lost= limit= left=
  FSINFO <label> <status> size= free= block=
                          the tool's own look at its volume (client ReportFileSystem)
"""
import os
import re
import time

import harness
from harness import LOG, NOT_READY, SUCCESS, error
from ex_scenarios import infos, values as ex_values

VOLUME_FULL = error(11)

# What a device that went away answers.
DEVICE_FAILURES = {error(7): "EFI_DEVICE_ERROR", error(12): "EFI_NO_MEDIA", error(13): "EFI_MEDIA_CHANGED",
                   error(18): "EFI_TIMEOUT"}
# The firmware's own timeout on a dead stick is about 28 s; one failing
# call, which may retry inside (43 s seen once), and no more, may pass
# between the pull and the end of the streams.
ONE_TIMEOUT = 60


def streams(b):
    got = {}
    for m in re.finditer(rb"STREAM (\w+) written=(\d+) accepted=(\d+) first_failure=(\d+) status=([0-9A-F]+)"
                         rb" accepted_after=(\d+) failed_after=(\d+)", b.text):
        name = m.group(1).decode()
        got[name] = dict(zip(("written", "accepted", "first_failure", "status", "accepted_after", "failed_after"),
                             [int(m.group(i), 16 if i == 5 else 10) for i in range(2, 8)]))
    return got


def file_streams(b, data, names):
    """The numbered lines of each stream in the log, in file order; the
    lines that are neither."""
    found, other = {n: [] for n in names}, []
    for ln in data.split(b"\n")[:-1]:
        m = re.fullmatch(rb"(\w+) (\d{5})", ln)
        if m and m.group(1).decode() in found:
            found[m.group(1).decode()].append(int(m.group(2)))
        else:
            other.append(ln)
    return found, other


def where_it_stands(b, proc):
    """For a machine that stopped answering: where its processor is, a few
    times, inside the driver's image or not, and how far the client's
    streams got. When no call of either stream has come back with a failure
    and the processor is in the firmware, the one Write or Flush the driver
    made on the pulled stick never returned: OVMF's USB stack hangs (seen in
    4 of some 30 runs with auto-flush on), and the run cannot judge the
    driver, so it is skipped, saying so."""
    image = re.search(rb"NOTE driver image at ([0-9A-F]+) size ([0-9A-F]+)", open(b.work + "/serial.log", "rb").read())
    base, size = (int(image.group(1), 16), int(image.group(2), 16)) if image else (0, 0)
    qmp = harness.Qmp(b.qmp_path, proc)
    inside, streams = False, {}
    try:
        for _ in range(5):
            regs = qmp.execute("human-monitor-command", {"command-line": "info registers"})
            rip = int(re.search(r"RIP=([0-9a-f]+)", regs).group(1), 16)
            inside = inside or base <= rip < base + size
            print("stopped answering: RIP %X, %s the driver's image (%X, %X bytes)"
                  % (rip, "inside" if base <= rip < base + size else "outside", base, size))
            time.sleep(0.3)
        # The client's streams, where its map puts them: how far each got.
        client = re.search(rb"NOTE client image at ([0-9A-F]+)", open(b.work + "/serial.log", "rb").read())
        mapped = os.path.splitext(b.args.client)[0] + ".map"
        if client and os.path.exists(mapped):
            for name in ("MainStream", "TimerStream"):
                m = re.search(r"\?%s@\S+\s+([0-9a-f]{16})" % name, open(mapped).read())
                at = int(client.group(1), 16) + int(m.group(1), 16) - 0x140000000
                words = qmp.execute("human-monitor-command", {"command-line": "xp /7gx 0x%x" % at})
                v = [int(x, 16) for x in re.findall(r"0x([0-9a-f]{16})", words)][:7]
                streams[name] = v
                print("%s: written %d accepted %d first failure %d status %X accepted after %d failed after %d"
                      % (name, *v[1:7]))
    finally:
        qmp.close()
    if base and not inside and len(streams) == 2 and all(v[4] == SUCCESS and v[1] == v[2] for v in streams.values()):
        raise harness.Skip("the firmware's own Write or Flush on the pulled stick never returned in %d s: the processor"
                           " is in the firmware, no call came back with a failure (OVMF's USB stack, not the driver)"
                           % b.args.timeout)


def expect_pulled_stick(b, autoflush):
    """The own volume read-only, the log on a DIAGLOGS stick; the main flow
    and a 10 ms TPL_CALLBACK timer write numbered lines, echo off. The
    harness pulls the stick (QMP device_del) when the client asks: each
    stream's calls succeed up to a first failure (a device failure) and fail
    from then on, at once; Query says the log is gone and why; every line
    the file lacks is counted refused; with auto-flush on, every main line
    reported written is there. Put back (device_add), the next OpenLog
    appends to the same file, which is fsck-clean and whole lines in order."""
    own = b.boot_disk("FWBOOT", True, "pull_stick", [b"on" if autoflush else b"off"])
    stick = b.disk("stick", "DIAGLOGS", "usb", device_id="stick")
    done = b"STREAMS DONE\r\n"
    b.on_timeout = lambda proc: where_it_stands(b, proc)
    b.on_serial = [(b"PULL THE STICK\r\n", lambda proc: b.unplug("stick", proc)),
                   (done, lambda proc: None),
                   (b"PUT THE STICK BACK\r\n", lambda proc: b.replug(stick, "stick", proc))]
    b.start()
    gone = infos(b).get("gone", (None, {}))[1]
    lost = gone.get("lost")
    lost = int(lost, 16) if lost else None
    if lost not in DEVICE_FAILURES:
        b.fail("Query after the pull: lost=%s, expected a device failure (%s)"
               % (gone.get("lost"), ", ".join(DEVICE_FAILURES.values())))
        lost = -1
    else:
        print("the log was taken away with %s" % DEVICE_FAILURES[lost])
    b.expect_report([("locate_ex", SUCCESS), ("echo_off", SUCCESS), ("open", SUCCESS), ("autoflush", SUCCESS),
                     ("timer", SUCCESS), ("timer_cancel", SUCCESS), ("write_gone", lost), ("autoflush_gone", lost),
                     ("flush_gone", lost), ("close_gone", lost), ("write_closed", NOT_READY), ("reopen", SUCCESS),
                     ("write_back", SUCCESS), ("close", SUCCESS)],
                    [b.vol("pci", "self", "ro", "FWBOOT"), b.vol("usb", "other", "rw", "DIAGLOGS")])
    if "gone_again" in infos(b) and infos(b)["gone_again"][1] != gone:
        b.fail("Query changed while the log was gone: %s, then %s" % (gone, infos(b)["gone_again"][1]))
    closed = infos(b).get("closed", (None, {}))[1]
    if closed.get("open") != 0 or closed.get("lost") not in ("0", None) or closed.get("name"):
        b.fail("Query after CloseLog of the lost log: %s, expected nothing" % closed)
    pulled, ended = b.answered.get(b"PULL THE STICK\r\n"), b.answered.get(done)
    if pulled and ended:
        took = ended[0] - pulled[0]
        print("from the pull to the streams' end: %.1f s" % took)
        if took > ONE_TIMEOUT:
            b.fail("%.1f s from the pull to the streams' end: more than one firmware timeout" % took)
    for at, ln in b.arrived:
        if re.match(rb"(PULL THE STICK|FIRST FAILURE|STREAMS DONE|PUT THE STICK BACK|CALL reopen|SCENARIO DONE)", ln):
            print("%6.2f s  %s" % (at, ln.decode("latin-1")))
    got = streams(b)
    if sorted(got) != ["main", "timer"]:
        b.fail("the client reported streams %s" % sorted(got))
        return
    for name, st in got.items():
        print("%s stream: %s" % (name, " ".join("%s=%X" % kv if kv[0] == "status" else "%s=%d" % kv
                                               for kv in st.items())))
        if st["first_failure"] != st["accepted"] or st["accepted_after"] or not st["failed_after"]:
            b.fail("%s stream: every call up to the first failure must succeed and every one after it fail: %s"
                   % (name, st))
        if st["status"] not in DEVICE_FAILURES and st["status"] != lost:
            b.fail("%s stream's first failure %X is neither a device failure nor the lost status"
                   % (name, st["status"]))
    ok, report = stick.fsck()
    print("fsck.fat -n of the stick: %s" % ("clean" if ok else "NOT clean:\n" + report))
    if not ok:
        b.fail("the stick is not fsck-clean:\n" + report)
    b.expect_files(own, {})
    b.expect_files(stick, {LOG: None})
    if "::/" + LOG not in stick.files():
        return
    data = stick.read(b.work, LOG)
    back = b"written after the stick came back\n"
    if not data.endswith(back):
        b.fail("%s does not end with the line written after the stick came back: %r" % (LOG, data[-60:]))
    before = data[:-len(back)] if data.endswith(back) else data
    # FAT's window: a size on the disk past data that never got there reads
    # as NULs, which the next OpenLog ends as a line.
    nuls = re.search(rb"\n(\x00+)\n$", b"\n" + before)
    if nuls:
        print("FAT's window: the file held %d NUL bytes past its last line when the stick came back" % len(nuls.group(1)))
        before = before[:-len(nuls.group(1)) - 1]
    found, other = file_streams(b, before, got)
    if other:
        b.fail("lines not whole or not the streams': %r" % other[:5])
    lost_lines = 0
    for name, st in got.items():
        lines = found[name]
        print("%s stream: %d accepted, %d in the file" % (name, st["accepted"], len(lines)))
        # The call that failed may have got its line to the device before
        # the device failed (a timeout on the Flush after the Write landed);
        # every later call is refused before any device call, so no later line.
        if lines != list(range(len(lines))) or len(lines) > st["first_failure"] + 1:
            b.fail("%s stream in the file: %s, expected 0 to at most %d in order"
                   % (name, harness.summary(lines), st["first_failure"]))
        elif len(lines) > st["accepted"]:
            print("%s line %d, whose call failed, is in the file: the device took it before it failed"
                  % (name, st["first_failure"]))
        lost_lines += max(0, st["accepted"] - len(lines))
    if autoflush and len(found["main"]) < got["main"]["accepted"]:
        b.fail("auto-flush on: main lines %d to %d were reported written and flushed but are not in the file"
               % (len(found["main"]), got["main"]["accepted"] - 1))
    refused = gone.get("refused")
    print("accepted and not in the file: %d lines; Query's refused: %s" % (lost_lines, refused))
    if refused is None or lost_lines > refused:
        b.fail("%d accepted lines are not in the file, but Query counts %s refused: dropped silently"
               % (lost_lines, refused))


def pull_stick_autoflush(b):
    expect_pulled_stick(b, autoflush=True)


def pull_stick_noflush(b):
    expect_pulled_stick(b, autoflush=False)


SCENARIOS = {f.__name__: f for f in (pull_stick_autoflush, pull_stick_noflush)}


# The reserve and the size limit, on small FAT volumes.
RESERVE_MAX = 1 << 20
FILL_LINE = 200  # the client's line with its line feed
BYTES_FREE = re.compile(rb"([\d ]+) bytes free")


def fsinfo(b):
    got = {}
    for m in re.finditer(rb"FSINFO (\w+) ([0-9A-F]+) size=(\d+) free=(\d+) block=(\d+)", b.text):
        got[m.group(1).decode()] = dict(size=int(m.group(3)), free=int(m.group(4)), block=int(m.group(5)))
    return got


def reserve(size, block):
    """The driver's rule: the last 1 MiB, or the last 5 % when that is smaller, in whole blocks."""
    r = min(RESERVE_MAX, size // 20)
    return (r + block - 1) // block * block


def fill_volume(b):
    """A 4 MiB own volume filled by another file to some 48 KiB above its
    reserve; the tool writes 200-byte lines with auto-flush until refused:
    EFI_VOLUME_FULL, the reserve untouched as the tool itself reads the free
    space, refused no earlier than the next line would have taken it, the
    refusals counted, the file whole lines in order, fsck-clean."""
    own = b.boot_disk("FWBOOT", False, "fill_volume", [], kib=4096)
    free = int(BYTES_FREE.search(harness.run(["mdir", "-i", own.path, "::/"])).group(1).replace(b" ", b""))
    filler = free - own.reserve() - 48 * 1024
    own.put_bytes(b.work, b"\0" * filler, "/FILLER.BIN")
    b.start()
    b.expect_report([("locate_ex", SUCCESS), ("echo_off", SUCCESS), ("open", SUCCESS), ("autoflush", SUCCESS),
                     ("refused", VOLUME_FULL), ("refused_again", VOLUME_FULL), ("close", SUCCESS)], b.own_rw())
    fs = fsinfo(b)
    if sorted(fs) != ["before", "full"]:
        b.fail("the client reported the free space %s" % fs)
        return
    want = reserve(fs["before"]["size"], fs["before"]["block"])
    free_full, block = fs["full"]["free"], fs["full"]["block"]
    lines = ex_values(b).get("fill_lines", -1)
    print("volume %d bytes in blocks of %d: reserve %d; free %d when the log opened, %d when refused after %d lines"
          % (fs["before"]["size"], block, want, fs["before"]["free"], free_full, lines))
    if not want <= free_full < want + block + FILL_LINE:
        b.fail("free space %d when refused: expected the reserve %d kept, and at most a line and a block above it"
               % (free_full, want))
    full = infos(b).get("full", (None, {}))[1]
    opened = infos(b).get("opened", (None, {}))[1]
    print("Query when opened: left=%s; when refused: left=%s refused=%s" % (opened.get("left"), full.get("left"),
                                                                           full.get("refused")))
    if full.get("refused") != 1 or not 0 <= int(full.get("left", -1)) < FILL_LINE:
        b.fail("Query when refused: refused=%s left=%s, expected 1 and less than a line"
               % (full.get("refused"), full.get("left")))
    if int(opened.get("left", -1)) != fs["before"]["free"] - want:
        b.fail("Query when opened: left=%s, expected the free space above the reserve, %d"
               % (opened.get("left"), fs["before"]["free"] - want))
    ok, report = own.fsck()
    print("fsck.fat -n: %s" % ("clean" if ok else report))
    if not ok:
        b.fail("the volume is not fsck-clean:\n" + report)
    b.expect_files(own, {LOG: None})
    data = own.read(b.work, LOG) if "::/" + LOG in own.files() else b""
    got = data.split(b"\n")
    if got.pop() != b"" or len(got) != lines or any(not re.fullmatch(rb"fill %05d [a-z]{188}" % i, ln)
                                                    for i, ln in enumerate(got)):
        b.fail("%s: %d lines, expected fill 00000 to %05d whole and in order" % (LOG, len(got), lines - 1))


def chain(b, disk, name, keep, limit, prefix, count):
    """name.<keep> ... name.1, name: each at most limit bytes of whole
    lines; together the last lines written, in order, none between lost."""
    files = disk.files()
    got = []
    for k in range(keep, -1, -1):
        f = name + ("" if k == 0 else ".%d" % k)
        if "::/" + f not in files:
            b.fail("%s is missing (files: %s)" % (f, files))
            return
        data = disk.read(b.work, f)
        print("%s: %d bytes" % (f, len(data)))
        if len(data) > limit or not data.endswith(b"\n"):
            b.fail("%s: %d bytes, expected whole lines and at most %d" % (f, len(data), limit))
        got += data.split(b"\n")[:-1]
    first = count - len(got)
    want = [prefix + b"%05d" % i for i in range(first, count)]
    if got != want:
        b.fail("%s and its rotated files: %d lines, expected %s%05d to %05d in order" % (name, len(got), prefix.decode(),
                                                                                         first, count - 1))
    if "::/%s.%d" % (name, keep + 1) in files:
        b.fail("%s.%d is there: more than %d kept" % (name, keep + 1, keep))


def rotation(b):
    """The driver loaded with the options "limit=4K keep=2": 600 lines of 21
    bytes rotate FWLOG.TXT three times; then SetLogLimit(2048, 1) (keep 10
    refused) and 200 lines with auto-flush into FWLOG2.TXT. Query tells the
    limit the options set; exactly the kept files are there, each whole
    lines within the limit, together the last lines written."""
    own = b.boot_disk("FWBOOT", False, "rotation", [])
    b.start()
    b.expect_report([("locate_ex", SUCCESS), ("echo_off", SUCCESS), ("open", SUCCESS), ("close", SUCCESS),
                     ("limit", SUCCESS), ("limit_keep_10", harness.INVALID_PARAMETER), ("open2", SUCCESS),
                     ("autoflush", SUCCESS), ("close2", SUCCESS)], b.own_rw())
    opts = infos(b).get("options", (None, {}))[1]
    if opts.get("limit") != "4096":
        b.fail("Query after loading with limit=4K: limit=%s" % opts.get("limit"))
    b.expect_files(own, {LOG: None, LOG + ".1": None, LOG + ".2": None, harness.LOG2: None,
                         harness.LOG2 + ".1": None})
    chain(b, own, LOG, 2, 4096, b"first log line ", 600)
    chain(b, own, harness.LOG2, 1, 2048, b"second log line ", 200)
    ok, report = own.fsck()
    print("fsck.fat -n: %s" % ("clean" if ok else report))
    if not ok:
        b.fail("the volume is not fsck-clean:\n" + report)


SCENARIOS.update({f.__name__: f for f in (fill_volume, rotation)})


# The power cut: QEMU killed at a random moment while two streams write.
FLUSHED = re.compile(rb"FLUSHED ([0-9A-F]+) main=(\d+) timer=(\d+)\r\n")


def expect_power_cut(b, autoflush):
    """The main flow and a 10 ms timer write numbered lines to the own
    volume, a FlushLog every 25 main lines; QEMU is killed 0.3 to 2.5 s into
    it. Every line accepted before a FlushLog that succeeded is in the
    file, each stream in order, all lines whole but perhaps the last; the
    next boot's OpenLog ends a torn last line before it appends. fsck.fat
    -n's verdict after the cut is told (FAT's own window: a Write that grew
    the file and no Flush after it), and after the second boot."""
    import random
    delay = random.Random().uniform(0.3, 2.5)
    own = b.boot_disk("FWBOOT", False, "power_cut", [b"on" if autoflush else b"off"])
    b.kill_after, b.exit_code = (b"WRITING\r\n", delay), harness.KILLED
    b.start()
    flushed = [(int(s, 16), int(m), int(t)) for s, m, t in FLUSHED.findall(b.text)]
    good = [(m, t) for s, m, t in flushed if s == SUCCESS]
    bad = [s for s, m, t in flushed if s != SUCCESS]
    if bad:
        b.fail("FlushLog failed before the cut: %s" % ["%X" % s for s in bad[:3]])
    main_flushed, timer_flushed = good[-1] if good else (0, 0)
    ok, report = own.fsck()
    print("cut %.2f s after the writing began; %d flushes reported, the last with main %d and timer %d lines"
          % (delay, len(good), main_flushed, timer_flushed))
    print("fsck.fat -n after the cut: %s" % ("clean" if ok else "NOT clean: " + " | ".join(report.splitlines()[1:6])))
    b.expect_files(own, {LOG: None})
    data = own.read(b.work, LOG) if "::/" + LOG in own.files() else b""
    lines = data.split(b"\n")
    torn = lines.pop()
    found, other = file_streams(b, b"\n".join(lines) + b"\n" if lines else b"", ("main", "timer"))
    print("the file: %d bytes, main %d lines, timer %d lines%s" % (len(data), len(found["main"]), len(found["timer"]),
                                                                    ", a torn last line %r" % torn if torn else ""))
    if other:
        b.fail("lines not whole: %r" % other[:3])
    for name, n in (("main", main_flushed), ("timer", timer_flushed)):
        got = found[name]
        if got != list(range(len(got))):
            b.fail("%s stream out of order or with gaps: %s" % (name, harness.summary(got)))
        if len(got) < n:
            b.fail("%s lines %d to %d were flushed before the cut but are not in the file" % (name, len(got), n - 1))
    # The next boot appends.
    b.kill_after, b.exit_code = None, 0
    own.put_bytes(b.work, b"".join(t + b"\0" for t in [b"after_cut", LOG.encode(), harness.LOG2.encode()]),
                  "/FWTEST.DAT")
    b.start()
    b.expect_report([("open", SUCCESS), ("write", SUCCESS), ("close", SUCCESS)], b.own_rw())
    after = own.read(b.work, LOG) if "::/" + LOG in own.files() else b""
    want = data + (b"\n" if torn else b"") + b"written after the power cut\n"
    if after != want:
        b.fail("after the next boot %s is %d bytes ending %r, expected what it held%s and the new line"
               % (LOG, len(after), after[-60:], " with its torn line ended" if torn else ""))
    ok2, report2 = own.fsck()
    print("fsck.fat -n after the next boot: %s" % ("clean" if ok2 else "NOT clean: " + " | ".join(report2.splitlines()[1:6])))


def power_cut_autoflush(b):
    expect_power_cut(b, autoflush=True)


def power_cut_noflush(b):
    expect_power_cut(b, autoflush=False)


SCENARIOS.update({f.__name__: f for f in (power_cut_autoflush, power_cut_noflush)})


# A torn line on the disk: OVMF's FAT writes nothing of a Write that does
# not fit, so the tear comes from the disk instead. A blkdebug filter fails
# every write to the log's next cluster; the Write that crosses into it
# stores the end of the cluster before it, and FAT still gives the file its
# whole new size at the Flush, the failed cluster left as it was (zeros).
TORN_PAGE, TORN_ALIGNED = 8192, 8192 - 512
TORN_OLD = b"".join(b"earlier line %04d %s\n" % (i, b"." * 56) for i in range(53))  # 3975 bytes
TORN_NEW = [b"new line %04d %s" % (i, b"x" * 60) for i in range(40)]


def torn_line(b):
    """The tool writes 40 lines after a file that ends 121 bytes before a
    cluster's end, and flushes; every write to the next cluster fails.
    The flush and the close fail, and the file holds what it held, the
    first new lines and a torn one. The next boot, the disk sound, the same
    tool's OpenLog ends that line before it appends: the file is what the
    first boot left, a line feed and the 40 lines."""
    own = b.boot_disk("FWBOOT", False, "basic", TORN_NEW)
    own.put_bytes(b.work, TORN_OLD, "/" + LOG)
    out = harness.run(["fsck.fat", "-nv", own.file])
    cluster = int(re.search(rb"(\d+) bytes per cluster", out).group(1))

    def log_start():
        image = open(own.file, "rb").read()
        start = image.find(TORN_OLD[:64])
        if start < 0 or start % 512 or image.count(TORN_OLD[:64]) != 1:
            raise harness.Failure("the old log is not once, sector-aligned, in the image")
        return start

    # OVMF's FAT wrote the batch's first bytes (the old last cluster's tail)
    # in a disk write of their own only where the log starts 512 bytes
    # before an 8 KiB boundary of the image (measured over 12 placements);
    # elsewhere one write took them with the failing cluster and nothing
    # tore. A filler file before the log puts it there, whatever the sizes
    # of the files before it.
    start = log_start()
    filler = (TORN_ALIGNED - start) % TORN_PAGE
    if filler:
        harness.run(["mdel", "-i", own.file, "::/" + LOG])
        own.put_bytes(b.work, b"\xff" * filler, "/FILLER.BIN")
        own.put_bytes(b.work, TORN_OLD, "/" + LOG)
        start = log_start()
        if start % TORN_PAGE != TORN_ALIGNED:
            raise harness.Failure("the log at byte %d after a filler of %d bytes" % (start, filler))
    sector = (start + -(-len(TORN_OLD) // cluster) * cluster) // 512
    print("cluster %d bytes, the log at byte %d, %d bytes; writes to sector %d fail"
          % (cluster, start, len(TORN_OLD), sector))
    config = os.path.join(b.work, "blkdebug.cfg")
    with open(config, "w") as f:
        f.write('[inject-error]\nevent = "write_aio"\nerrno = "5"\nsector = "%d"\nonce = "off"\n' % sector)
    own.qemu_file = "blkdebug:%s:%s" % (config, own.file)
    b.start()
    failed = [(n, s) for n, s in b.reported()[0] if n in ("flush", "close")]
    print("first boot: %s" % ", ".join("%s %X" % c for c in failed))
    if len(failed) != 2 or any(s == SUCCESS for n, s in failed):
        b.fail("flush and close should fail on the failing disk: %s" % failed)
    torn = own.read(b.work, LOG)
    added = torn[len(TORN_OLD):]
    whole = harness.logged(TORN_NEW)
    cut = next((i for i, (x, y) in enumerate(zip(added, whole)) if x != y), min(len(added), len(whole)))
    print("after it: %d bytes, %d of them new; the new lines' first %d bytes, then %r"
          % (len(torn), len(added), cut, added[cut:cut + 12]))
    if not torn.startswith(TORN_OLD):
        b.fail("the old lines are not kept as they were")
    if cut == 0 or torn.endswith(b"\n"):
        b.fail("the disk left no torn line (%d new bytes, ending %r): nothing here to end" % (len(added), torn[-8:]))
    ok, report = own.fsck()
    print("fsck.fat -n after it: %s" % ("clean" if ok else "NOT clean: " + report))
    own.qemu_file = None
    b.start()
    b.expect_report(harness.basic_calls(SUCCESS, SUCCESS, SUCCESS, SUCCESS, TORN_NEW, harness.ALREADY_STARTED),
                    b.own_rw())
    b.expect_content(own, LOG, torn + b"\n" + whole)
    ok, report = own.fsck()
    if not ok:
        b.fail("fsck.fat -n after the next boot: " + report)


SCENARIOS["torn_line"] = torn_line
