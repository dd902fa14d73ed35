#!/usr/bin/env python3
"""Firmware benchmark: WriteLog and WriteFormatted against the floor, in OVMF under QEMU.

Builds the timing client (with the other images, logger.efi among them),
boots the client once per console setting, reads the cycle counts back from
the disk, checks every file the runs wrote, and prints cycles per line (min
and median over the rounds) with each kind's ratio to the kind it is held
against; the same for a typical line (the tenth and the median line of each
run); a fit of fixed + per-byte cycles; and a verdict per target.

Not a test: nothing here fails on time, a missed target included. It fails
only when a run did not do what it was meant to (a bad status, a file with
the wrong bytes, an echo missing or one that should not be there, no result).
"""
import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

# The driver echoes at most this many characters of a text without line
# feeds, then CR LF; the floor echoes the same.
ECHO_CUT = 317
# The driver's console line for each OpenLog that succeeds.
OPEN_LINE = len(b"OpenLog 0\r\n")

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
TOOLS = ("qemu-system-x86_64", "mkfs.fat", "mcopy", "mmd")
# In the client's order: a kind's index is its bit in the mask and its digit
# in the file names.
KINDS = ("floor", "floor_flush", "raw", "writelog", "writelog_af", "writelog_quiet", "formatted",
         "format_then_writelog")
DEFAULT_KINDS = ("floor", "raw", "writelog", "writelog_quiet", "formatted", "format_then_writelog")
# What each kind's ratio is taken against.
REFERENCE = {"floor_flush": "floor", "raw": "floor", "writelog": "floor", "writelog_af": "floor_flush",
             "writelog_quiet": "raw", "formatted": "format_then_writelog", "format_then_writelog": "writelog"}
# Kinds whose every line reaches the console.
ECHOED = ("floor", "floor_flush", "writelog", "writelog_af", "formatted", "format_then_writelog")
# (console, kind, against, at most this ratio of the medians, what it says);
# a limit per text length where it depends on the length (other lengths
# get no verdict).
ECHO_OFF = {16: 0.15, 80: 0.22, 319: 0.40}
TARGETS = (
    ("muted", "writelog", "floor", {16: 0.25, 80: 0.40, 319: 0.60}, "console muted: WriteLog against the floor"),
    ("muted", "writelog_quiet", "raw", ECHO_OFF, "echo off, muted: WriteLog against a raw Write"),
    ("serial", "writelog", "floor", 1.00, "serial console: WriteLog <= the floor"),
    ("serial", "writelog_quiet", "raw", ECHO_OFF, "echo off, serial: WriteLog against a raw Write"),
    ("muted", "writelog_af", "floor_flush", 1.05, "auto-flush, muted: WriteLog <= 1.05x Write+Flush"),
    ("serial", "writelog_af", "floor_flush", 1.05, "auto-flush, serial: WriteLog <= 1.05x Write+Flush"),
    ("muted", "formatted", "format_then_writelog", 1.00, "muted: WriteFormatted <= format then WriteLog"),
    ("serial", "formatted", "format_then_writelog", 1.00, "serial: WriteFormatted <= format then WriteLog"),
)
# Two kinds that do nearly the same work differ by this much from noise
# alone: a ratio of medians up to 1 + NOISE_MARGIN is "within noise".
NOISE_MARGIN = 0.03
# Vector or x87 registers in the disassembly: the image must have none.
NOT_INTEGER = re.compile(r"%([xyz]mm\d+|mm\d\b|st\b|st\()")
WORDS = b"the quick brown fox jumps over the lazy dog 0123456789 "


class Failure(Exception):
    pass


class Listener:
    """A UDP socket on 127.0.0.1:port that counts the datagrams the guest
    sends there (QEMU's 10.0.2.2) and answers none; it reads until stopped."""

    def __init__(self, port):
        import socket
        import threading
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.2)
        self.count, self.done = 0, False
        self.thread = threading.Thread(target=self.read)
        self.thread.start()

    def read(self):
        while not self.done:
            try:
                self.sock.recv(4096)
                self.count += 1
            except OSError:
                pass

    def stop(self):
        self.done = True
        self.thread.join()
        self.sock.close()


def run(cmd, **kw):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    env["PATH"] += os.pathsep + "/usr/sbin"
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, **kw)
    if res.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(cmd), res.returncode,
                                               res.stdout.decode(errors="replace").strip()))
    return res.stdout


def text_of(length):
    """A printable text of exactly length bytes, with no line feed."""
    return (WORDS * (length // len(WORDS) + 1))[:length]


def build(build_dir, targets):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja"])
    run(["cmake", "--build", build_dir, "--target"] + targets)


def check_integer_only(image):
    objdump = shutil.which("llvm-objdump-14") or shutil.which("llvm-objdump")
    if objdump is None:
        raise Failure("llvm-objdump not found (scripts/setup.sh installs llvm)")
    bad = [ln for ln in run([objdump, "-d", image]).decode(errors="replace").splitlines()
           if NOT_INTEGER.search(ln)]
    if bad:
        raise Failure("%s has vector or x87 code:\n%s" % (image, "\n".join(bad[:10])))


def boot(args, work, console, texts):
    """One boot: every round of every variant. Returns (results, seconds)."""
    os.makedirs(work)
    disk = os.path.join(work, "bench.img")
    kinds = args.kinds
    runs = len(kinds) * len(texts) * args.rounds
    data = sum(args.lines * (len(t) + 1) for t in texts) * len(kinds) * args.rounds
    data += len(kinds) * args.warmup * (len(texts[0]) + 1)
    # Room for the data, slack per file, the images and the report. FAT16
    # with 4 KiB clusters whatever the size, so that the file system's work
    # per line does not change with --lines or --rounds.
    kib = max(32768, (data * 5 // 4 + runs * 16384) // 1024 + 4096)
    if kib > 250000:
        raise Failure("%d KiB of runs do not fit one FAT16 disk; use fewer lines or rounds" % kib)
    # Every run's file sits in the root directory, which FAT16 sizes once.
    entries = max(512, (runs + len(kinds) + 16 + 15) // 16 * 16)
    run(["mkfs.fat", "-C", "-F", "16", "-s", "8", "-r", str(entries), "-n", "FWBENCH", disk, str(kib)])
    run(["mmd", "-i", disk, "::/EFI", "::/EFI/BOOT"])
    run(["mcopy", "-i", disk, args.client, "::/EFI/BOOT/BOOTX64.EFI"])
    run(["mcopy", "-i", disk, args.logger, "::/logger.efi"])
    dat = os.path.join(work, "BENCH.DAT")
    with open(dat, "wb") as f:
        mask = sum(1 << KINDS.index(k) for k in kinds)
        f.write(b"%d %d %d %d %d\n" % (args.lines, args.rounds, args.warmup, mask, args.wait_up)
                + b"".join(t + b"\n" for t in texts))
    run(["mcopy", "-i", disk, dat, "::/BENCH.DAT"])
    if args.syslog:
        opt = os.path.join(work, "LOGGER.OPT")
        with open(opt, "wb") as f:
            f.write(("syslog=10.0.2.2:%d" % args.syslog).encode("utf-16-le"))
        run(["mcopy", "-i", disk, opt, "::/LOGGER.OPT"])

    vars_copy = os.path.join(work, "OVMF_VARS.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    serial_log = os.path.join(work, "serial.log")
    cmd = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-m", "256", "-smp", "1",
           "-nodefaults", "-display", "none", "-no-reboot", "-net", "none", "-monitor", "none",
           ] + (["-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0,romfile=",
                 "-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=n",
                 "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=n"] if args.syslog else []) + [
           "-serial", "file:" + serial_log if console == "serial" else "none",
           "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
           "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
           "-drive", "if=none,id=d0,format=raw,cache=" + args.drive_cache + ",file=" + disk,
           "-device", "virtio-blk-pci,drive=d0,bootindex=0"]
    with open(os.path.join(work, "qemu-cmd.txt"), "w") as f:
        f.write(" ".join(cmd) + "\n")
    listener = Listener(args.syslog) if args.listen else None
    started = time.monotonic()
    with open(os.path.join(work, "qemu.log"), "wb") as qlog:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qlog, stderr=subprocess.STDOUT)
        try:
            rc = proc.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise Failure("%s: QEMU still running after %d s (killed); see %s" % (console, args.timeout, work))
        finally:
            if listener:
                listener.stop()
    seconds = time.monotonic() - started
    if rc != 0:
        raise Failure("%s: QEMU exited with %d; see %s" % (console, rc, work))

    out = os.path.join(work, "BENCH.OUT")
    try:
        run(["mcopy", "-n", "-o", "-i", disk, "::/BENCH.OUT", out])
    except Failure:
        raise Failure("%s: the client wrote no BENCH.OUT; see %s" % (console, work))
    results = parse(console, open(out, "rb").read().decode("ascii", errors="replace"))
    if listener:
        results["received"] = listener.count
    check_files(args, work, disk, console, results, texts)
    if console == "serial":
        # The echoes must really have gone to a console device, and those
        # turned off must not have: what is there beyond the echoes (the
        # firmware's own text, the driver's OpenLog lines) is far less than
        # the smallest quiet run would have echoed.
        def echo_bytes(r):
            return r["lines"] * (min(r["bytes"], ECHO_CUT) + 2)
        all_runs = results["runs"] + results["warm"]
        want = sum(echo_bytes(r) for r in all_runs if r["kind"] in ECHOED)
        got = os.path.getsize(serial_log) if os.path.exists(serial_log) else 0
        if got < want:
            raise Failure("serial: %d bytes on the serial console, the echoes alone are %d" % (got, want))
        # Every run of the driver opens a log, and OpenLog prints its line
        # ("OpenLog 0" and CR LF) whatever the echo: with many rounds these
        # add up to more than a short quiet run would have echoed.
        opened = OPEN_LINE * sum(1 for r in all_runs if r["kind"] not in ("floor", "floor_flush", "raw"))
        quiet = [echo_bytes(r) for r in all_runs if r["kind"] not in ECHOED]
        if quiet and got - want - opened >= min(quiet):
            raise Failure("serial: %d bytes on the serial console beyond the %d of the echoes and the %d of "
                          "the OpenLog lines; the runs without echo (%s) would have echoed %d at the least"
                          % (got - want - opened, want, opened,
                             ", ".join(sorted({r["kind"] for r in all_runs if r["kind"] not in ECHOED})), min(quiet)))
    return results, seconds


def parse(console, text):
    results = {"runs": [], "warm": [], "tsc_per_ms": 0, "tsc_read": 0, "net_up": None, "net": None}
    done = False
    for ln in text.splitlines():
        f = ln.split()
        if not f:
            continue
        if f[0] == "ERROR":
            raise Failure("%s: client error: %s" % (console, ln))
        if f[0] in ("TSC_PER_MS", "TSC_READ"):
            results[f[0].lower()] = int(f[1])
        elif f[0] in ("RUN", "WARM"):
            try:
                r = dict(round=int(f[1]), kind=f[2], bytes=int(f[3]), lines=int(f[4]), cycles=int(f[5]),
                         closing=int(f[6]), line_p10=int(f[7]), line_p50=int(f[8]), status=int(f[9], 16),
                         file=f[10])
            except (IndexError, ValueError):
                raise Failure("%s: unreadable result line %r (client and runner out of step?)" % (console, ln))
            if r["status"] != 0:
                raise Failure("%s: %s run of %s at %d bytes (round %d) ended with status %X"
                              % (console, f[0], r["kind"], r["bytes"], r["round"], r["status"]))
            results["runs" if f[0] == "RUN" else "warm"].append(r)
        elif f[0] == "NET_UP":
            results["net_up"] = int(f[1])
        elif f[0] == "NET":
            results["net"] = tuple(int(x) for x in f[1:4])
        elif f[0] == "DONE":
            done = True
    if not done:
        raise Failure("%s: the client did not finish; BENCH.OUT:\n%s" % (console, text))
    return results


def check_files(args, work, disk, console, results, texts):
    """Every run's file holds exactly its lines: every kind wrote the same bytes."""
    by_len = {len(t): t for t in texts}
    expected = len(args.kinds) * len(texts) * args.rounds
    if len(results["runs"]) != expected:
        raise Failure("%s: %d runs reported, expected %d" % (console, len(results["runs"]), expected))
    files = os.path.join(work, "files")
    os.makedirs(files)
    for r in results["runs"] + results["warm"]:
        dest = os.path.join(files, r["file"])
        run(["mcopy", "-n", "-o", "-i", disk, "::/" + r["file"], dest])
        got = open(dest, "rb").read()
        want = (by_len[r["bytes"]] + b"\n") * r["lines"]
        if got != want:
            raise Failure("%s: %s (%s, %d bytes) holds %d bytes, expected %d%s"
                          % (console, r["file"], r["kind"], r["bytes"], len(got), len(want),
                             "" if len(got) != len(want) else " (same size, different bytes)"))
        os.remove(dest)


def per_line(results, kind, length, closing=True):
    return [(r["cycles"] - (0 if closing else r["closing"])) / r["lines"] for r in results["runs"]
            if r["kind"] == kind and r["bytes"] == length]


def paired(results, kind, against, length):
    """The median over the rounds of each round's ratio: both ran in the same stretch of time."""
    def by_round(k):
        return {r["round"]: r["cycles"] / r["lines"] for r in results["runs"] if r["kind"] == k and r["bytes"] == length}
    v, r = by_round(kind), by_round(against)
    return statistics.median(v[n] / r[n] for n in v)


def typical(results, kind, length, key):
    return [r[key] for r in results["runs"] if r["kind"] == kind and r["bytes"] == length]


def median(xs):
    return statistics.median(xs)


def table(all_results, lengths, kinds):
    """Cycles per line over the run (its closing included), min and median over the rounds."""
    rows = ["| console | kind | text bytes | min | median | spread | median without closing | against "
            "| ratio (medians) | ratio (mins) | ratio without closing |",
            "|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|"]
    for console, results in all_results:
        for kind in kinds:
            for length in lengths:
                v = per_line(results, kind, length)
                open_ = median(per_line(results, kind, length, closing=False))
                ref = REFERENCE.get(kind)
                against, rmed, rmin, ropen = "", "", "", ""
                if ref in kinds:
                    r = per_line(results, ref, length)
                    against = ref
                    rmed, rmin = "%.2fx" % (median(v) / median(r)), "%.2fx" % (min(v) / min(r))
                    ropen = "%.2fx" % (open_ / median(per_line(results, ref, length, closing=False)))
                rows.append("| %s | %s | %d | %.0f | %.0f | %.2f | %.0f | %s | %s | %s | %s |"
                            % (console, kind, length, min(v), median(v), max(v) / min(v), open_, against,
                               rmed, rmin, ropen))
    return "\n".join(rows)


def typical_table(all_results, lengths, kinds):
    """The tenth and the median line of each run, the lowest over the rounds."""
    rows = ["| console | kind | text bytes | tenth line | median line | against | ratio (medians) |",
            "|---|---|---:|---:|---:|---|---:|"]
    for console, results in all_results:
        for kind in kinds:
            for length in lengths:
                t10, t50 = (typical(results, kind, length, k) for k in ("line_p10", "line_p50"))
                if 0 in t10:
                    continue  # runs too long to stamp every line
                ref = REFERENCE.get(kind)
                against, ratio = "", ""
                if ref in kinds:
                    against = ref
                    ratio = "%.2fx" % (min(t50) / min(typical(results, ref, length, "line_p50")))
                rows.append("| %s | %s | %d | %d | %d | %s | %s |"
                            % (console, kind, length, min(t10), min(t50), against, ratio))
    return "\n".join(rows)


def fit_table(all_results, lengths, kinds):
    """Least squares of the median cycles per line over the lengths: fixed + per byte."""
    rows = ["| console | kind | fixed cycles | cycles per byte |", "|---|---|---:|---:|"]
    n = len(lengths)
    mx = sum(lengths) / n
    sxx = sum((x - mx) ** 2 for x in lengths)
    for console, results in all_results:
        for kind in kinds:
            ys = [median(per_line(results, kind, x)) for x in lengths]
            my = sum(ys) / n
            slope = sum((x - mx) * (y - my) for x, y in zip(lengths, ys)) / sxx
            rows.append("| %s | %s | %.0f | %.1f |" % (console, kind, my - slope * mx, slope))
    return "\n".join(rows)


def verdicts(all_results, lengths, kinds):
    """One line per target, console and length, on the medians of the run totals."""
    lines = []
    by_console = dict(all_results)
    for console, kind, against, limits, what in TARGETS:
        if console not in by_console or kind not in kinds or against not in kinds:
            continue
        results = by_console[console]
        for length in lengths:
            limit = limits.get(length) if isinstance(limits, dict) else limits
            if limit is None:
                continue
            v, r = per_line(results, kind, length), per_line(results, against, length)
            ratio, ratio_min = median(v) / median(r), min(v) / min(r)
            if ratio <= limit:
                verdict = "MET"
            elif limit == 1.00 and ratio <= limit + NOISE_MARGIN:
                verdict = "WITHIN NOISE (%.0f%%)" % (NOISE_MARGIN * 100)
            else:
                verdict = "MISSED"
            lines.append("%-20s %-50s %4d bytes: %.2fx (mins %.2fx, paired %.2fx; limit %.2fx)"
                         % (verdict, what, length, ratio, ratio_min, paired(results, kind, against, length), limit))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--logger", help="logger.efi to measure (default: <build-dir>/efi/logger.efi, built first)")
    ap.add_argument("--lines", type=int, default=2000, help="lines per run (default 2000)")
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5, at most 99)")
    ap.add_argument("--kinds", default=",".join(DEFAULT_KINDS),
                    help="kinds to run, of %s (default %s)" % (", ".join(KINDS), ",".join(DEFAULT_KINDS)))
    ap.add_argument("--warmup", type=int, default=100, help="lines of each kind before round 0, not counted")
    ap.add_argument("--lengths", default="16,80,319", help="text lengths in bytes (default 16,80,319)")
    ap.add_argument("--consoles", default="muted,serial", help="muted, serial or both (default both)")
    ap.add_argument("--no-build", action="store_true", help="use the images as they are")
    ap.add_argument("--workdir", help="scratch directory, emptied first (default <build-dir>/bench/fw_bench)")
    ap.add_argument("--timeout", type=int, default=1800, help="seconds one boot may take (default 1800)")
    ap.add_argument("--drive-cache", default="unsafe",
                    help="QEMU cache mode of the disk (default unsafe: a Flush does not wait for the host disk)")
    ap.add_argument("--raw", action="store_true", help="also print every run's cycles per line")
    ap.add_argument("--syslog", type=int, metavar="PORT",
                    help="the driver sends every line to 10.0.2.2:PORT (the host's loopback) through a virtio NIC")
    ap.add_argument("--wait-up", type=int, default=0, metavar="MS",
                    help="with --syslog: wait up to MS for the address before the runs, and after them until "
                         "nothing waits; the client reports what was sent")
    ap.add_argument("--listen", action="store_true",
                    help="with --syslog: listen on 127.0.0.1:PORT and count the datagrams (answers none)")
    args = ap.parse_args()
    if (args.wait_up or args.listen) and not args.syslog:
        ap.error("--wait-up and --listen go with --syslog")

    lengths = [int(x) for x in args.lengths.split(",")]
    consoles = args.consoles.split(",")
    asked = args.kinds.split(",")
    if not asked or any(k not in KINDS for k in asked) or len(set(asked)) != len(asked):
        ap.error("--kinds: different kinds of %s" % ", ".join(KINDS))
    args.kinds = [k for k in KINDS if k in asked]  # the client runs them in its own order
    if not 1 <= len(lengths) <= 8 or any(not 1 <= n <= 1024 for n in lengths) or len(set(lengths)) != len(lengths):
        ap.error("--lengths: one to eight different lengths of 1 to 1024 bytes")
    if any(c not in ("muted", "serial") for c in consoles):
        ap.error("--consoles: muted and/or serial")
    if not 1 <= args.rounds <= 99 or args.lines < 1 or args.warmup < 0:
        ap.error("--rounds 1..99, --lines at least 1, --warmup at least 0")

    build_dir = os.path.abspath(args.build_dir)
    default_logger = os.path.join(build_dir, "efi", "logger.efi")
    args.logger = os.path.abspath(args.logger or default_logger)
    args.client = os.path.join(build_dir, "efi", "fwbench.efi")
    workdir = os.path.abspath(args.workdir or os.path.join(build_dir, "bench", "fw_bench"))
    try:
        missing = [t for t in TOOLS if shutil.which(t) is None and not os.path.exists("/usr/sbin/" + t)]
        missing += [p for p in (OVMF_CODE, OVMF_VARS) if not os.path.exists(p)]
        if missing:
            raise Failure("missing %s; scripts/setup.sh installs them" % ", ".join(missing))
        if not args.no_build:
            build(build_dir, ["images"])
        for image in (args.client, args.logger):
            if not os.path.exists(image):
                raise Failure("%s does not exist" % image)
        check_integer_only(args.client)

        shutil.rmtree(workdir, ignore_errors=True)
        texts = [text_of(n) for n in lengths]
        all_results = []
        with open(args.logger, "rb") as f:
            image = f.read()
        print("logger: %s (%d bytes, sha256 %s)" % (args.logger, len(image), hashlib.sha256(image).hexdigest()[:16]))
        print("%d lines per run, %d rounds, %d warm-up lines, texts of %s bytes, kinds %s"
              % (args.lines, args.rounds, args.warmup, ", ".join(map(str, lengths)), ", ".join(args.kinds)))
        for console in consoles:
            results, seconds = boot(args, os.path.join(workdir, console), console, texts)
            print("%s: boot took %.1f s, TSC %.1f MHz (by Stall)"
                  % (console, seconds, results["tsc_per_ms"] / 1000.0))
            if args.wait_up:
                print("%s: address up after %s ms (0: not within %d); after the runs sent %s, waiting %s, "
                      "dropped %s; the listener received %s"
                      % (console, results["net_up"], args.wait_up, *(results["net"] or ("?",) * 3),
                         results.get("received", "(none)")))
            all_results.append((console, results))
    except Failure as e:
        print("FAIL: %s" % e)
        return 1

    kinds = args.kinds
    text = ("TSC cycles per line, the run's closing Flush/Close or CloseLog included (min and median over"
            " %d rounds; spread = slowest run / fastest; without closing = up to the last line's stamp)\n\n"
            % args.rounds)
    text += table(all_results, lengths, kinds)
    text += ("\n\nTypical line: the tenth and the median of each run's lines, lowest over the rounds"
             " (the stamp after each line adds %d cycles to it; a batched Write lands on few lines,"
             " so the run totals above are the ones that count for WriteLog)\n\n" % all_results[0][1]["tsc_read"])
    text += typical_table(all_results, lengths, kinds)
    if len(lengths) > 1:
        text += "\n\nFixed + per-byte cycles per line, least squares over the medians of the run totals\n\n"
        text += fit_table(all_results, lengths, kinds)
    text += ("\n\nTargets, on the medians of the run totals (beside them the ratio of the mins and the"
             " median of the rounds' own ratios); for the limits of 1.00x a ratio up to %.2fx is noise\n\n"
             % (1 + NOISE_MARGIN))
    text += verdicts(all_results, lengths, kinds)
    print()
    print(text)
    with open(os.path.join(workdir, "table.md"), "w") as f:
        f.write(text + "\n")
    if args.raw:
        print()
        for console, results in all_results:
            for r in results["runs"]:
                print("%s round %d %-20s %4d bytes: %.0f" % (console, r["round"], r["kind"], r["bytes"],
                                                            r["cycles"] / r["lines"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
