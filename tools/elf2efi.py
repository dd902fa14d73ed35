#!/usr/bin/env python3
"""Turns a position-independent ELF64 executable into a PE32+ EFI image.

For targets whose toolchain writes no PE (RISC-V with LLVM 14): the image is
linked as a PIE at address 0 with its first section at 0x1000, and every
pointer the loader must fix is an R_*_RELATIVE dynamic relocation. Each run
of allocated sections with the same access becomes one PE section at the same
address, and each RELATIVE relocation a DIR64 base relocation. Anything else
(a symbol to resolve, a constructor to run, a section the loader could not
place where the code expects it) is refused: the image would not be the
program that was linked.

usage: elf2efi.py --subsystem 10|11 [--file-align N] INPUT.elf OUTPUT.efi

The output depends on the input bytes, the subsystem and the file alignment
alone.
"""
import argparse
import struct
import sys

PAGE = 0x1000  # SectionAlignment: the firmware maps sections page by page
FILE_ALIGN = 0x200  # the default; a power of two from 32 to PAGE
IMAGE_BASE = 0  # the link address; the loader relocates from it

# ELF machine -> (PE machine, RELATIVE relocation type, name)
MACHINES = {
    243: (0x5064, 3, "riscv64"),  # EM_RISCV, R_RISCV_RELATIVE
    183: (0xAA64, 1027, "aarch64"),  # EM_AARCH64, R_AARCH64_RELATIVE
    62: (0x8664, 8, "x86-64"),  # EM_X86_64, R_X86_64_RELATIVE
}
SUBSYSTEMS = {10: "EFI application", 11: "EFI boot service driver"}

ET_DYN = 3
PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_TLS = 1, 2, 3, 7
SHT_PROGBITS, SHT_NOBITS = 1, 8
SHT_INIT_ARRAY, SHT_FINI_ARRAY, SHT_PREINIT_ARRAY = 14, 15, 16
# Allocated, but only the dynamic linker reads them; none is copied.
LINK_ONLY_TYPES = {2, 3, 4, 5, 6, 7, 9, 11, 0x6FFFFFF6, 0x6FFFFFFD, 0x6FFFFFFE, 0x6FFFFFFF}
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, SHF_TLS = 0x1, 0x2, 0x4, 0x400
DT_NULL, DT_NEEDED, DT_PLTRELSZ, DT_RELA, DT_RELASZ, DT_RELAENT = 0, 1, 2, 7, 8, 9
DT_INIT, DT_FINI, DT_REL, DT_JMPREL, DT_INIT_ARRAY, DT_FINI_ARRAY, DT_PREINIT_ARRAY, DT_RELR = (
    12, 13, 17, 23, 25, 26, 32, 36)
REFUSED_TAGS = {
    DT_NEEDED: "needs a shared library",
    DT_PLTRELSZ: "has PLT relocations (calls to resolve at load time)",
    DT_JMPREL: "has PLT relocations (calls to resolve at load time)",
    DT_REL: "has REL relocations; only RELA is converted",
    DT_RELR: "has packed RELR relocations; link without -z pack-relative-relocs",
    DT_INIT: "has an init function, which no EFI loader runs",
    DT_INIT_ARRAY: "has constructors (.init_array), which no EFI loader runs",
    DT_PREINIT_ARRAY: "has constructors (.preinit_array), which no EFI loader runs",
    DT_FINI: "has a fini function, which no EFI loader runs",
    DT_FINI_ARRAY: "has destructors (.fini_array), which no EFI loader runs",
}

SCN_CNT_CODE, SCN_CNT_DATA, SCN_CNT_BSS = 0x20, 0x40, 0x80
SCN_DISCARDABLE, SCN_EXECUTE, SCN_READ, SCN_WRITE = 0x02000000, 0x20000000, 0x40000000, 0x80000000
REL_BASED_ABSOLUTE, REL_BASED_DIR64 = 0, 10
DIR_BASERELOC = 5


class Refused(Exception):
    pass


def align(value, to):
    return (value + to - 1) // to * to


class Elf:
    def __init__(self, data):
        self.data = data
        if data[:4] != b"\x7fELF":
            raise Refused("not an ELF file")
        if data[4] != 2:
            raise Refused("not ELF64 (class %d); only 64-bit images are converted" % data[4])
        if data[5] != 1:
            raise Refused("not little-endian")
        (self.type, self.machine, _, self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         shstrndx) = self.unpack("<HHIQQQIHHHHHH", 16)
        if self.machine not in MACHINES:
            raise Refused("machine %d is not one of %s" % (self.machine, ", ".join(
                "%d (%s)" % (m, v[2]) for m, v in sorted(MACHINES.items()))))
        if self.type != ET_DYN:
            raise Refused("not position-independent (ELF type %d); link with -pie" % self.type)
        if phentsize != 56 or shentsize != 64 or shnum == 0:
            raise Refused("no usable program or section headers")
        self.segments = [self.unpack("<IIQQQQQQ", phoff + i * 56) for i in range(phnum)]
        raw = [self.unpack("<IIQQQQIIQQ", shoff + i * 64) for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = []
        for name, kind, flags, addr, offset, size, _, _, addralign, _ in raw:
            end = self.data.index(b"\0", names[4] + name)
            self.sections.append({"name": self.data[names[4] + name:end].decode("latin-1"), "type": kind,
                                  "flags": flags, "addr": addr, "offset": offset, "size": size,
                                  "align": max(addralign, 1)})

    def unpack(self, fmt, at):
        if at < 0 or at + struct.calcsize(fmt) > len(self.data):
            raise Refused("truncated: a header at offset 0x%X lies past the end of the file" % at)
        return struct.unpack_from(fmt, self.data, at)

    def file_offset(self, addr, size):
        for kind, _, offset, vaddr, _, filesz, _, _ in self.segments:
            if kind == PT_LOAD and vaddr <= addr and addr + size <= vaddr + filesz:
                return offset + addr - vaddr
        raise Refused("address 0x%X (%d bytes) is in no loaded segment's file data" % (addr, size))


def image_sections(elf):
    """The allocated sections the image consists of, by address."""
    keep = []
    for s in elf.sections:
        if not s["flags"] & SHF_ALLOC:
            continue
        if s["flags"] & SHF_TLS:
            raise Refused("section %s is thread-local storage, which firmware has none of" % s["name"])
        if s["type"] in (SHT_INIT_ARRAY, SHT_PREINIT_ARRAY):
            raise Refused("section %s holds constructors, which no EFI loader runs" % s["name"])
        if s["type"] == SHT_FINI_ARRAY:
            raise Refused("section %s holds destructors, which no EFI loader runs" % s["name"])
        if s["type"] in LINK_ONLY_TYPES:
            continue
        if s["type"] not in (SHT_PROGBITS, SHT_NOBITS):
            raise Refused("section %s has type 0x%X, which is neither code nor data" % (s["name"], s["type"]))
        if s["addr"] % s["align"]:
            raise Refused("section %s at 0x%X is not aligned to its own %d bytes" % (s["name"], s["addr"], s["align"]))
        if s["size"]:
            keep.append(s)
    keep.sort(key=lambda s: s["addr"])
    for a, b in zip(keep, keep[1:]):
        if a["addr"] + a["size"] > b["addr"]:
            raise Refused("sections %s and %s overlap" % (a["name"], b["name"]))
    if not keep:
        raise Refused("no code or data section")
    if keep[0]["addr"] < PAGE:
        raise Refused("section %s at 0x%X lies in the first page, where the PE headers go; link from 0x%X"
                      % (keep[0]["name"], keep[0]["addr"], PAGE))
    return keep


def group(sections):
    """Runs of sections with the same access: one PE section each, starting a page."""
    groups = []
    for s in sections:
        access = s["flags"] & (SHF_WRITE | SHF_EXECINSTR)
        if access == SHF_WRITE | SHF_EXECINSTR:
            raise Refused("section %s is both writable and executable" % s["name"])
        if groups and groups[-1]["access"] == access and s["addr"] < align(groups[-1]["end"], PAGE):
            g = groups[-1]
        else:
            if s["addr"] % PAGE:
                raise Refused("section %s at 0x%X starts a PE section (its access differs from the one before, or "
                              "a gap lies before it) but not a %d-byte page; align it in the linker script"
                              % (s["name"], s["addr"], PAGE))
            g = {"access": access, "start": s["addr"], "end": s["addr"], "members": []}
            groups.append(g)
        g["members"].append(s)
        g["end"] = s["addr"] + s["size"]
    return groups


def relocations(elf, groups):
    """RVAs of the RELATIVE relocations, with the value each slot must hold at IMAGE_BASE."""
    _, relative, name = MACHINES[elf.machine]
    for s in elf.segments:
        if s[0] == PT_INTERP:
            raise Refused("has a program interpreter; link with --no-dynamic-linker")
        if s[0] == PT_TLS:
            raise Refused("has thread-local storage, which firmware has none of")
    dynamic = [s for s in elf.segments if s[0] == PT_DYNAMIC]
    if not dynamic:
        return {}
    tags = {}
    _, _, offset, _, _, filesz, _, _ = dynamic[0]
    for at in range(offset, offset + filesz, 16):
        tag, value = elf.unpack("<qQ", at)
        if tag == DT_NULL:
            break
        if tag in REFUSED_TAGS:
            raise Refused(REFUSED_TAGS[tag])
        tags[tag] = value
    if DT_RELA not in tags:
        return {}
    size, entsize = tags.get(DT_RELASZ, 0), tags.get(DT_RELAENT, 24)
    if entsize != 24 or size % 24:
        raise Refused("RELA table of %d bytes in entries of %d, not 24" % (size, entsize))
    table = elf.file_offset(tags[DT_RELA], size)
    slots = {}
    for at in range(table, table + size, 24):
        where, info, addend = elf.unpack("<QQq", at)
        kind, symbol = info & 0xFFFFFFFF, info >> 32
        if kind != relative or symbol:
            raise Refused("relocation type %d (symbol %d) at 0x%X; only %s RELATIVE (%d) without a symbol "
                          "can become a base relocation" % (kind, symbol, where, name, relative))
        home = [s for g in groups for s in g["members"] if s["addr"] <= where and where + 8 <= s["addr"] + s["size"]]
        if not home:
            raise Refused("relocation at 0x%X patches no code or data section" % where)
        if home[0]["type"] == SHT_NOBITS:
            raise Refused("relocation at 0x%X lies in zero-filled %s, which has no bytes to patch"
                          % (where, home[0]["name"]))
        if any(abs(where - other) < 8 for other in slots):
            raise Refused("relocations at 0x%X overlap another one" % where)
        slots[where] = (IMAGE_BASE + addend) & 0xFFFFFFFFFFFFFFFF
    return slots


def base_relocation_blocks(rvas):
    out = bytearray()
    pages = sorted({rva & ~(PAGE - 1) for rva in rvas})
    for page in pages:
        entries = [REL_BASED_DIR64 << 12 | (rva - page) for rva in sorted(rvas) if rva & ~(PAGE - 1) == page]
        if len(entries) % 2:
            entries.append(REL_BASED_ABSOLUTE << 12)  # blocks stay 32-bit aligned
        out += struct.pack("<II", page, 8 + 2 * len(entries)) + struct.pack("<%dH" % len(entries), *entries)
    return bytes(out)


def convert(data, subsystem, file_align=FILE_ALIGN):
    if subsystem not in SUBSYSTEMS:
        raise Refused("subsystem %d is not one of %s" % (subsystem, ", ".join(
            "%d (%s)" % kv for kv in sorted(SUBSYSTEMS.items()))))
    elf = Elf(data)
    groups = group(image_sections(elf))
    slots = relocations(elf, groups)
    if not any(g["access"] & SHF_EXECINSTR and g["start"] <= elf.entry < g["end"] for g in groups):
        raise Refused("entry point 0x%X is not in a code section (was the entry symbol found?)" % elf.entry)

    sections = []
    for g in groups:
        body = bytearray()
        for s in g["members"]:
            if s["type"] == SHT_NOBITS:
                continue
            at = s["addr"] - g["start"]
            body += bytes(at - len(body))
            body += elf.data[elf.file_offset(s["addr"], s["size"]):][:s["size"]]
        for where, value in slots.items():
            if g["start"] <= where < g["end"]:
                struct.pack_into("<Q", body, where - g["start"], value)
        if g["access"] & SHF_EXECINSTR:
            name, flags = b".text", SCN_CNT_CODE | SCN_EXECUTE | SCN_READ
        elif g["access"] & SHF_WRITE:
            name, flags = b".data", (SCN_CNT_DATA if body else SCN_CNT_BSS) | SCN_READ | SCN_WRITE
        else:
            name, flags = b".rdata", SCN_CNT_DATA | SCN_READ
        sections.append([name, g["start"], g["end"] - g["start"], bytes(body), flags])
    end = align(groups[-1]["end"], PAGE)
    if slots:
        relocs = base_relocation_blocks(slots)
        sections.append([b".reloc", end, len(relocs), relocs, SCN_CNT_DATA | SCN_READ | SCN_DISCARDABLE])
        end = align(end + len(relocs), PAGE)

    machine = MACHINES[elf.machine][0]
    if file_align < 32 or file_align > PAGE or file_align & (file_align - 1):
        raise Refused("file alignment %d is not a power of two from 32 to %d" % (file_align, PAGE))
    header_size = align(0x40 + 4 + 20 + 240 + 40 * len(sections), file_align)
    if header_size > groups[0]["start"]:
        raise Refused("the PE headers do not fit below the first section")
    offset = header_size
    table = bytearray()
    image = bytearray()
    for name, rva, vsize, body, flags in sections:
        raw = align(len(body), file_align)
        table += struct.pack("<8sIIIIIIHHI", name, vsize, rva, raw, offset if raw else 0, 0, 0, 0, 0, flags)
        image += body + bytes(raw - len(body))
        offset += raw

    def total(kind):
        return sum(align(len(s[3]), file_align) if kind != SCN_CNT_BSS else s[2] for s in sections if s[4] & kind)

    code = [s for s in sections if s[4] & SCN_CNT_CODE]
    directories = [(0, 0)] * 16
    if slots:
        directories[DIR_BASERELOC] = (sections[-1][1], sections[-1][2])
    dll = 0x0020 | 0x0040 | 0x0100  # high-entropy VA, relocatable, NX-compatible (no section is W+X)
    optional = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 0, 0, total(SCN_CNT_CODE), total(SCN_CNT_DATA),
                           total(SCN_CNT_BSS), elf.entry, code[0][1], IMAGE_BASE, PAGE, file_align, 0, 0, 0, 0, 0, 0,
                           0, end, header_size, 0, subsystem, dll, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += b"".join(struct.pack("<II", *d) for d in directories)
    # Executable image, large-address aware; no time stamp, so the same input gives the same bytes.
    coff = struct.pack("<HHIIIHH", machine, len(sections), 0, 0, 0, len(optional), 0x0022)
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    headers = bytes(dos) + b"PE\0\0" + coff + optional + bytes(table)
    return headers + bytes(header_size - len(headers)) + bytes(image)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--subsystem", type=int, required=True, help="10: EFI application, 11: boot service driver")
    ap.add_argument("--file-align", type=int, default=FILE_ALIGN, help="FileAlignment (default %d)" % FILE_ALIGN)
    ap.add_argument("input")
    ap.add_argument("output")
    args = ap.parse_args()
    with open(args.input, "rb") as f:
        data = f.read()
    try:
        image = convert(data, args.subsystem, args.file_align)
    except Refused as e:
        print("elf2efi: %s: %s" % (args.input, e), file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
