#!/usr/bin/env python3
"""Builds the EFI images of one architecture twice, from two copies of the
source in different places into different build directories, and compares
the bytes of every image. Also checks that no image names either checkout
or build directory, and that the images carry no debug record that could (a
PDB path). The second build is configured to sign the driver, as a user
would: logger.signed.efi must appear and verify against the certificate.

usage: check_repro.py CMAKE READOBJ SOURCE WORKDIR BUILT_EFI_DIR ARCH
                      --sign KEY CERT SBVERIFY

BUILT_EFI_DIR is this build's own efi/ directory: its images must match too.
"""
import os
import re
import shutil
import subprocess
import sys
import threading


def copy_source(src, dest, skip):
    # Build trees (wherever they are and whatever they are called), this
    # run's own directory and the git metadata are not source.
    def ignore(d, names):
        return [n for n in names
                if n in (".git", "__pycache__") or os.path.exists(os.path.join(d, n, "CMakeCache.txt"))
                or os.path.abspath(os.path.join(d, n)) == skip]
    shutil.copytree(src, dest, ignore=ignore, symlinks=True)


def build(cmake, source, binary, options, targets, log, result, key):
    with open(log, "w") as out:
        for cmd in ([cmake, "-S", source, "-B", binary, "-G", "Ninja", "-DLOGGER_FIRMWARE_TESTS=OFF", *options],
                    [cmake, "--build", binary, "--target", *targets]):
            if subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                result[key] = "failed: %s (see %s)" % (" ".join(cmd), log)
                return
    result[key] = None


def main():
    args = sys.argv[1:]
    at = args.index("--sign")
    key, cert, sbverify = args[at + 1:at + 4]
    del args[at:at + 4]
    cmake, readobj, source, work, built, arch = args
    targets = ["images"]
    shutil.rmtree(work, ignore_errors=True)
    # Different depths and names, so that a path anywhere in the output
    # shows up as a difference.
    places = [(os.path.join(work, "a", "src"), os.path.join(work, "a", "out")),
              (os.path.join(work, "second-checkout", "logger"), os.path.join(work, "elsewhere", "b"))]
    result = {}
    threads = []
    signing = ["-DLOGGER_SIGN_KEY=" + key, "-DLOGGER_SIGN_CERT=" + cert]
    for i, (src, binary) in enumerate(places):
        copy_source(source, src, os.path.abspath(work))
        options, wanted = (signing, targets + ["efi_logger_signed"]) if i == 1 else ([], targets)
        options = ["-DLOGGER_ARCH=" + arch] + options
        t = threading.Thread(target=build, args=(cmake, src, binary, options, wanted,
                                                 os.path.join(work, "build%d.log" % i), result, i))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    failures = [r for r in result.values() if r]
    for f in failures:
        print("FAIL build " + f)
    if failures:
        return 1

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    first = os.path.join(places[0][1], "efi")
    images = sorted(f for f in os.listdir(first) if f.endswith(".efi"))
    check("logger.efi" in images and "logger-net.efi" in images, "%d images built: %s" % (len(images), ", ".join(images)))
    for image in images:
        copies = [os.path.join(binary, "efi", image) for _, binary in places] + [os.path.join(built, image)]
        data = [open(p, "rb").read() for p in copies]
        for p, d in zip(copies[1:], data[1:]):
            diff = next((i for i, (x, y) in enumerate(zip(data[0], d)) if x != y), None)
            if diff is None and len(d) != len(data[0]):
                diff = min(len(d), len(data[0]))
            check(diff is None, "%s: %s and %s are byte-identical (%d bytes)%s"
                  % (image, copies[0], p, len(data[0]), "" if diff is None else "; first difference at %d" % diff))
        for path in [source, os.path.dirname(built)] + [p for place in places for p in place]:
            hits = [enc for enc in ("utf-8", "utf-16-le") if path.encode(enc) in data[0]]
            check(not hits, "%s names no path like %s" % (image, path))
        debug = subprocess.run([readobj, "--coff-debug-directory", copies[0]],
                               check=True, capture_output=True, text=True).stdout
        types = re.findall(r"Type: (\S+)", debug)
        check(all(t == "Repro" for t in types), "%s: debug directory holds only the reproducible-build record %s"
              % (image, types))
    signed = os.path.join(places[1][1], "efi", "logger.signed.efi")
    verified = os.path.exists(signed) and subprocess.run(
        [sbverify, "--cert", cert, signed], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT).returncode == 0
    check(verified, "%s exists and verifies against %s" % (signed, cert))
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
