#!/usr/bin/env python3
"""Fails when an EFI image holds an x87, MMX, SSE or AVX instruction.

Firmware may start an image with SSE disabled (CR4.OSFXSR clear), where the
first such instruction faults. Every section of every image is disassembled;
a hit in a section the loader maps executable (or marks as code) fails, a hit
in plain data is only reported, since data bytes may decode as anything.

usage: check_no_vector.py OBJDUMP READOBJ --images DIR --require NAME... [--canary OBJ]

--images checks every *.efi below DIR; each --require name must be among
them. --canary checks the checker on an object holding one instruction of
each family: each family must be found there.
"""
import argparse
import os
import re
import subprocess
import sys

X87 = "x87"
MMX = "MMX"
SSE = "SSE"
AVX = "AVX"
AVX512 = "AVX-512"
XSTATE = "x87/SSE state save"

REGS = [(re.compile(r"%st\b|%st\(\d\)"), X87), (re.compile(r"%mm[0-7]\b"), MMX),
        (re.compile(r"%zmm\d+|%k[0-7]\b"), AVX512), (re.compile(r"%ymm\d+"), AVX),
        (re.compile(r"%xmm\d+"), SSE)]


def family(mnemonic, operands):
    """The family an instruction (AT&T syntax) belongs to, or None."""
    for pattern, fam in REGS:
        if pattern.search(operands):
            return AVX if fam == SSE and mnemonic.startswith("v") else fam
    if mnemonic in ("emms", "femms"):
        return MMX
    if mnemonic.startswith(("fxsave", "fxrstor", "xsave", "xrstor")):
        return XSTATE
    if mnemonic in ("ldmxcsr", "stmxcsr"):
        return SSE
    if mnemonic in ("vldmxcsr", "vstmxcsr", "vzeroupper", "vzeroall"):
        return AVX
    # Every x87 mnemonic starts with f, and no other x86 one does.
    if mnemonic.startswith("f") or mnemonic == "wait":
        return X87
    return None


def code_sections(readobj, path):
    out = subprocess.run([readobj, "--sections", path], check=True, capture_output=True, text=True).stdout
    code = set()
    for block in out.split("Section {")[1:]:
        name = re.search(r"Name: (\S+)", block).group(1)
        if "IMAGE_SCN_MEM_EXECUTE" in block or "IMAGE_SCN_CNT_CODE" in block:
            code.add(name)
    return code


def scan(objdump, readobj, path):
    """(hits in code sections, hits in data sections, sections disassembled)."""
    code = code_sections(readobj, path)
    out = subprocess.run([objdump, "-D", "--no-show-raw-insn", path],
                         check=True, capture_output=True, text=True).stdout
    section = None
    sections = []
    hits, data_hits = [], []
    for line in out.splitlines():
        m = re.match(r"Disassembly of section (\S+):", line)
        if m:
            section = m.group(1)
            sections.append(section)
            continue
        m = re.match(r"\s*([0-9a-f]+):\s+(.*)$", line)
        if not m or section is None:
            continue
        fields = m.group(2).split("\t")
        # Prefixes (lock, rep, data16) come as their own field.
        mnemonic = next((f.strip() for f in fields if f.strip()), "")
        operands = " ".join(fields[1:])
        fam = family(mnemonic, operands)
        if fam:
            (hits if section in code else data_hits).append((section, m.group(1), fam, m.group(2).strip()))
    return hits, data_hits, sections, code


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("objdump")
    ap.add_argument("readobj")
    ap.add_argument("--images")
    ap.add_argument("--require", nargs="*", default=[])
    ap.add_argument("--canary")
    args = ap.parse_args()
    failures = 0

    if args.canary:
        hits, _, _, _ = scan(args.objdump, args.readobj, args.canary)
        found = {h[2] for h in hits}
        for fam in (X87, MMX, SSE, AVX, AVX512, XSTATE):
            ok = fam in found
            print("%s canary: %s found" % ("ok  " if ok else "FAIL", fam))
            failures += not ok
        plain = [h for h in hits if re.match(r"(movq|retq)\b", h[3])]
        if plain:
            print("FAIL canary: general-register instructions taken for vector ones: %s" % plain)
            failures += 1

    if args.images:
        images = sorted(os.path.join(d, f) for d, _, files in os.walk(args.images)
                        for f in files if f.endswith(".efi"))
        names = {os.path.basename(p) for p in images}
        for req in args.require:
            if os.path.basename(req) not in names:
                print("FAIL %s was not built" % req)
                failures += 1
        for path in images:
            hits, data_hits, sections, code = scan(args.objdump, args.readobj, path)
            if not code & set(sections):
                print("FAIL %s: no code section was disassembled" % path)
                failures += 1
            for section, addr, fam, text in hits:
                print("FAIL %s %s+%s: %s instruction: %s" % (os.path.basename(path), section, addr, fam, text))
                failures += 1
            for section, addr, fam, text in data_hits:
                print("note %s %s+%s: data decodes as %s: %s" % (os.path.basename(path), section, addr, fam, text))
            if not hits:
                print("ok   %s: sections %s, none holds vector or x87 code" % (path, ", ".join(sections)))

    if failures:
        print("%d failure(s)" % failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
