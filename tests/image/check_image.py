#!/usr/bin/env python3
"""Checks the finished driver image's headers with llvm-readobj.

usage: check_image.py --arch x64|aarch64|riscv64 READOBJ IMAGE MAP

MAP is the link map: lld-link's for x64 and aarch64, ld.lld's (of the ELF
the image was converted from, linked at 0) for riscv64.
"""
import argparse
import re
import subprocess
import sys


def readobj(tool, image, *flags):
    return subprocess.run([tool, *flags, image], check=True, capture_output=True, text=True).stdout


# PE machine per architecture; llvm-readobj 14 has no name for RISC-V's.
MACHINES = {"x64": (0x8664, "x86-64"), "aarch64": (0xAA64, "AArch64"), "riscv64": (0x5064, "RISC-V 64")}


def record_in_map(map_file):
    """(preferred load address, address of gLoggerProtocol) from the link map, or Nones."""
    base = rva = None
    for line in open(map_file, encoding="utf-8", errors="replace"):
        m = re.search(r"Preferred load address is ([0-9A-Fa-f]+)", line)
        if m:
            base = int(m.group(1), 16)
        m = re.search(r"\?gLoggerProtocol@@\S*\s+([0-9A-Fa-f]{16})", line)
        if m:
            rva = int(m.group(1), 16)
        # ld.lld: VMA LMA Size Align, then the symbol on a line of its own
        m = re.match(r"\s*([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+\d+\s+gLoggerProtocol$", line)
        if m:
            base, rva = 0, int(m.group(1), 16)
    return base, rva


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--arch", choices=sorted(MACHINES), required=True)
    ap.add_argument("readobj")
    ap.add_argument("image")
    ap.add_argument("map")
    args = ap.parse_args()
    tool, image, map_file = args.readobj, args.image, args.map
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    headers = readobj(tool, image, "--file-headers")
    machine, name = MACHINES[args.arch]
    m = re.search(r"^\s*Machine: (?:\S+ \()?(0x[0-9A-F]+)\)?$", headers, re.M)
    check(m is not None and int(m.group(1), 16) == machine,
          "machine is %s (0x%X; found %s)" % (name, machine, m.group(1) if m else "none"))
    check(re.search(r"^\s*Magic: 0x20B$", headers, re.M) is not None, "optional header magic 0x20B (PE32+)")
    check(re.search(r"Subsystem: \S+ \(0xB\)", headers) is not None, "subsystem 11, EFI boot service driver")
    check(re.search(r"IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE", headers) is not None, "relocatable")

    imports = readobj(tool, image, "--coff-imports")
    check("Import {" not in imports and "DelayImport {" not in imports, "no imports")

    sections = readobj(tool, image, "--sections")
    check(re.search(r"Name: \.reloc ", sections) is not None, ".reloc section present")

    relocs = readobj(tool, image, "--coff-basereloc")
    dir64 = {int(a, 16) for a in re.findall(r"Type: DIR64\s+Address: (0x[0-9A-Fa-f]+)", relocs)}

    # The interface record holds seven absolute pointers; the firmware may
    # load the image anywhere, so each needs a base relocation.
    base, rva = record_in_map(map_file)
    check(rva is not None and base is not None, "interface record found in the map")
    if rva is not None and base is not None:
        record = rva - base
        missing = [record + 8 * i for i in range(7) if record + 8 * i not in dir64]
        check(not missing, "DIR64 relocation on each of the record's 7 pointers at RVA 0x%X" % record)

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
