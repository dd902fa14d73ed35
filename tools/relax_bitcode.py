#!/usr/bin/env python3
"""Marks RISC-V bitcode objects for linker relaxation, for the link to use.

clang 14 takes -mrelax but leaves "+relax" out of each function's
target-features, and the link's code generator (LLVM 16) asks the function,
not the link's -mattr: without it every call stays an auipc+jalr pair and
ld.lld has nothing to relax. Each object is disassembled, "+relax" added to
every target-features attribute that lacks it, and assembled again into
OUTDIR; the paths written go to OUTDIR/objects.rsp, one a line, for the link.

usage: relax_bitcode.py LLVM_DIS LLVM_AS OUTDIR OBJECT...

The output depends on the input bytes and the tools alone.
"""
import os
import re
import subprocess
import sys

FEATURES = re.compile(r'"target-features"="([^"]*)"')


def with_relax(match):
    features = match.group(1).split(",")
    if "+relax" not in features:
        features = [f for f in features if f != "-relax"] + ["+relax"]
    return '"target-features"="%s"' % ",".join(features)


def main(argv):
    if len(argv) < 5:
        sys.stderr.write(__doc__)
        return 2
    dis, asm, outdir, objects = argv[1], argv[2], argv[3], argv[4:]
    os.makedirs(outdir, exist_ok=True)
    written = []
    for number, path in enumerate(objects):
        text = subprocess.run([dis, path, "-o", "-"], check=True, capture_output=True, text=True).stdout
        marked, count = FEATURES.subn(with_relax, text)
        if count == 0 and "define " in text:
            sys.stderr.write("relax_bitcode.py: %s: functions without target-features\n" % path)
            return 1
        out = os.path.join(outdir, "%d-%s.bc" % (number, os.path.basename(path)))
        subprocess.run([asm, "-o", out], input=marked, check=True, text=True)
        written.append(out)
    with open(os.path.join(outdir, "objects.rsp"), "w") as rsp:
        rsp.write("".join('"%s"\n' % p for p in written))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
