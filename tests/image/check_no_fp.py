#!/usr/bin/env python3
"""Fails when an AArch64 or RISC-V EFI image holds an FP, SIMD or vector
instruction, or code the disassembler cannot decode.

The x86-64 images have check_no_vector.py. Here every code section is
disassembled with the FP and vector extensions enabled in the decoder, so
that such bytes show as what they are. llvm-objdump 14 cannot read a
RISC-V PE, so the code sections of one are copied out and disassembled as
raw RISC-V code.

usage: check_no_fp.py OBJDUMP OBJCOPY --arch aarch64|riscv64 [--canary OBJ]
                      [--images DIR --require NAME...]

--images checks every *.efi below DIR; each --require name must be among
them. --canary checks the checker on an object holding one instruction of
each kind: each must be found, and nothing else.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

MATTR = {"aarch64": "+fp-armv8,+neon,+sve", "riscv64": "+m,+a,+f,+d,+c,+v"}
A64_FP_OPERAND = re.compile(r"\b([bhsdq]\d{1,2}|v\d{1,2}(\.\w+)?|z\d{1,2}(\.\w+)?|p\d{1,2}(/[zm])?|FPCR|FPSR)\b")
RV_FP_CSR = re.compile(r"\b(fflags|frm|fcsr)\b")


def kind(arch, mnemonic, operands):
    """What FP/vector use an instruction shows, or None."""
    if mnemonic == "<unknown>":
        return "undecodable"
    operands = re.sub(r"<[^>]*>", "", operands)  # symbol names are not registers
    if arch == "aarch64":
        if mnemonic.startswith("f"):
            return "FP"
        if A64_FP_OPERAND.search(operands):
            return "FP/SIMD register"
        return None
    if mnemonic.startswith(("f", "c.f")) and not mnemonic.startswith("fence"):
        return "FP"
    if mnemonic.startswith("v"):
        return "vector"
    if RV_FP_CSR.search(operands):
        return "FP control register"
    return None


def code_of_pe(data):
    """(name, bytes) of each executable section of a PE image."""
    pe, = struct.unpack_from("<I", data, 0x3C)
    count, = struct.unpack_from("<H", data, pe + 6)
    table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
    for i in range(count):
        name, vsize, _, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        flags, = struct.unpack_from("<I", data, table + 40 * i + 36)
        if flags & 0x20000020:  # MEM_EXECUTE or CNT_CODE
            yield name.rstrip(b"\0").decode(), data[rawptr:rawptr + min(vsize, rawsize)]


def disassembly(objdump, objcopy, arch, path, work):
    """(section, listing) pairs of the code in path."""
    data = open(path, "rb").read()
    if arch == "riscv64" and data[:2] == b"MZ":
        out = []
        for name, code in code_of_pe(data):
            raw = os.path.join(work, "code.bin")
            elf = os.path.join(work, "code.o")
            with open(raw, "wb") as f:
                f.write(code)
            subprocess.run([objcopy, "-I", "binary", "-O", "elf64-littleriscv", raw, elf], check=True)
            listing = subprocess.run([objdump, "-D", "--no-show-raw-insn", "--mattr=" + MATTR[arch], elf],
                                     check=True, capture_output=True, text=True).stdout
            # The bytes are the wrapper's .data; its symbol table is not code.
            out += [(name, body) for section, body in sections(listing) if section == ".data"]
        return out
    return sections(subprocess.run([objdump, "-d", "--no-show-raw-insn", "--mattr=" + MATTR[arch], path],
                                   check=True, capture_output=True, text=True).stdout)


def sections(listing):
    return [(m.group(1), listing[m.end():].split("Disassembly of section", 1)[0])
            for m in re.finditer(r"Disassembly of section (\S+):", listing)]


def scan(objdump, objcopy, arch, path):
    """(hits, instruction count)."""
    hits, count = [], 0
    with tempfile.TemporaryDirectory() as work:
        for section, listing in disassembly(objdump, objcopy, arch, path, work):
            for line in listing.splitlines():
                m = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
                if not m:
                    continue
                count += 1
                k = kind(arch, m.group(2), m.group(3))
                if k:
                    hits.append((section, m.group(1), k, (m.group(2) + " " + m.group(3)).strip()))
    return hits, count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("objdump")
    ap.add_argument("objcopy")
    ap.add_argument("--arch", choices=sorted(MATTR), required=True)
    ap.add_argument("--canary")
    ap.add_argument("--images")
    ap.add_argument("--require", nargs="*", default=[])
    args = ap.parse_args()
    failures = 0
    if args.canary:
        hits, count = scan(args.objdump, args.objcopy, args.arch, args.canary)
        general = count - len(hits)
        # The canaries end with exactly two or three general instructions.
        expected_general = {"aarch64": 2, "riscv64": 3}[args.arch]
        ok = len(hits) == count - expected_general and general == expected_general
        print("%s canary: %d of %d instructions found as FP/SIMD: %s"
              % ("ok  " if ok else "FAIL", len(hits), count, "; ".join(h[3] for h in hits)))
        failures += not ok
    if not args.images and not args.canary:
        ap.error("nothing to check")
    images = []
    if args.images:
        images = sorted(os.path.join(d, f) for d, _, files in os.walk(args.images) for f in files if f.endswith(".efi"))
        names = {os.path.basename(p) for p in images}
        for req in args.require:
            if req not in names:
                print("FAIL %s was not built" % req)
                failures += 1
    for path in images:
        hits, count = scan(args.objdump, args.objcopy, args.arch, path)
        if count == 0:
            print("FAIL %s: no code disassembled" % path)
            failures += 1
        for section, addr, k, text in hits:
            print("FAIL %s %s+%s: %s: %s" % (os.path.basename(path), section, addr, k, text))
            failures += 1
        if count and not hits:
            print("ok   %s: %d instructions, none FP, SIMD or vector" % (path, count))
    if failures:
        print("%d failure(s)" % failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
