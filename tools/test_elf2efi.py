#!/usr/bin/env python3
"""Tests of elf2efi.py on small programs linked here the way the RISC-V
image is (tools/elf-efi.lds), read back with llvm-readobj rather than with
the converter's own parsing.

usage: test_elf2efi.py [unittest options]; CLANG, LD_LLD, READOBJ and NM
may name the tools (default: the -14 ones on PATH).
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import elf2efi  # noqa: E402


def tool(env, *names):
    for n in (os.environ.get(env),) + names:
        if n and shutil.which(n):
            return shutil.which(n)
    raise RuntimeError("no %s; scripts/setup.sh installs clang, lld and llvm" % " or ".join(names))


CLANG = LD = READOBJ = NM = None

# Pointers in initialised data (RELATIVE relocations), a string table, a
# zero-filled buffer and a counter: one of each thing an image holds.
SOURCE = r"""
static char buffer[256];
const char *const names[] = {"alpha", "beta"};
const char *const *table = names;
int counter = 5;
long Entry(void *image, void *system) {
  buffer[counter] = names[1][0];
  return (long)&buffer + (long)table + (long)image + (long)system;
}
"""
CONSTRUCTOR = """
int f() { return *(volatile int *)0x2000; }
int g = f();
extern "C" long Entry(void *, void *) { return g; }
"""

TARGETS = {
    "riscv64": (["-target", "riscv64-unknown-elf", "-march=rv64imac", "-mabi=lp64", "-mcmodel=medany",
                 "-mno-relax"], 0x5064, "R_RISCV_RELATIVE"),
    "aarch64": (["-target", "aarch64-unknown-elf", "-mgeneral-regs-only"], 0xAA64, "R_AARCH64_RELATIVE"),
    "x86-64": (["-target", "x86_64-unknown-elf", "-mgeneral-regs-only"], 0x8664, "R_X86_64_RELATIVE"),
}


def setUpModule():
    global CLANG, LD, READOBJ, NM
    CLANG = tool("CLANG", "clang-14", "clang")
    LD = tool("LD_LLD", "ld.lld-14", "ld.lld")
    READOBJ = tool("READOBJ", "llvm-readobj-14", "llvm-readobj")
    NM = tool("NM", "llvm-nm-14", "llvm-nm")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


class Linked:
    """A program compiled and linked in a scratch directory."""

    def __init__(self, work, target="riscv64", source=SOURCE, cxx=False, pie=True, script=None, entry="Entry"):
        flags, self.pe_machine, self.relative = TARGETS[target]
        self.work = work
        src = os.path.join(work, "fixture.cpp" if cxx else "fixture.c")
        with open(src, "w") as f:
            f.write(source)
        obj = os.path.join(work, "fixture.o")
        run(CLANG, *flags, "-Os", "-ffreestanding", "-nostdlib", "-fno-stack-protector", "-fno-unwind-tables",
            "-fno-asynchronous-unwind-tables", "-fpie" if pie else "-fno-pic", "-c", src, "-o", obj)
        self.elf = os.path.join(work, "fixture.elf")
        script = script or os.path.join(HERE, "elf-efi.lds")
        run(LD, *(["-pie", "--no-dynamic-linker"] if pie else ["-no-pie"]), "-z", "norelro", "--hash-style=sysv",
            "-e", entry, "-T", script, "-o", self.elf, obj)
        with open(self.elf, "rb") as f:
            self.data = bytearray(f.read())

    def symbol(self, name):
        for line in run(NM, self.elf).splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[2] == name:
                return int(parts[0], 16)
        raise KeyError(name)

    def rela(self):
        """(offset, type name, addend) of each dynamic relocation, as llvm-readobj reads them."""
        out = run(READOBJ, "-r", "--expand-relocs", self.elf)
        return [(int(o, 16), t, int(a, 16)) for o, t, a in
                re.findall(r"Offset: (0x[0-9A-F]+)\s+Type: (\S+) \(\d+\)\s+Symbol: -?\s*(?:\(\d+\))?\s+Addend: (0x[0-9A-F]+)",
                           out)]

    def section(self, name):
        """(address, file offset, size, flags) of an ELF section, read here with struct."""
        shoff, = struct.unpack_from("<Q", self.data, 0x28)
        shnum, shstrndx = struct.unpack_from("<HH", self.data, 0x3C)
        strtab = struct.unpack_from("<IIQQQQ", self.data, shoff + 64 * shstrndx)[4]
        for i in range(shnum):
            n, _, flags, addr, offset, size = struct.unpack_from("<IIQQQQ", self.data, shoff + 64 * i)
            if self.data[strtab + n:].split(b"\0", 1)[0].decode() == name:
                return addr, offset, size, flags, shoff + 64 * i
        raise KeyError(name)

    def convert(self, subsystem=11, file_align=elf2efi.FILE_ALIGN):
        return elf2efi.convert(bytes(self.data), subsystem, file_align)


def readobj_pe(work, image):
    path = os.path.join(work, "out.efi")
    with open(path, "wb") as f:
        f.write(image)
    headers = run(READOBJ, "--file-headers", path)
    sections = {}
    for block in re.findall(r"Section \{(.*?)\n  \}", run(READOBJ, "--sections", path), re.S):
        name = re.search(r"Name: (\S+)", block).group(1)
        sections[name] = {k: int(re.search(r"%s: (\S+)" % k, block).group(1), 0)
                          for k in ("VirtualSize", "VirtualAddress", "RawDataSize", "PointerToRawData")}
    relocs = re.findall(r"Type: (\S+)\s+Address: (0x[0-9A-F]+)", run(READOBJ, "--coff-basereloc", path))

    def field(name):
        # "Subsystem: IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)", "Magic: 0x20B"
        m = re.search(r"^\s*%s: (?:\S+ \((0x[0-9A-F]+)\)|(\S+))$" % name, headers, re.M)
        return int(m.group(1) or m.group(2), 0)
    return headers, field, sections, [(t, int(a, 16)) for t, a in relocs]


class Conversion(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="elf2efi-")
        self.addCleanup(shutil.rmtree, self.work)

    def test_fields_sections_and_relocations_per_machine(self):
        # The default file alignment, and the images' own (cmake/Efi.cmake).
        for target, file_align in [(t, a) for t in TARGETS for a in (0x200, 32)]:
            with self.subTest(target=target, file_align=file_align):
                work = os.path.join(self.work, "%s-%d" % (target, file_align))
                os.makedirs(work)
                p = Linked(work, target)
                image = p.convert(subsystem=11, file_align=file_align)
                headers, field, sections, relocs = readobj_pe(work, image)
                self.assertEqual(field("Machine"), p.pe_machine)
                self.assertEqual(field("Magic"), 0x20B)
                self.assertEqual(field("Subsystem"), 11)
                self.assertIn("IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE", headers)
                self.assertEqual(field("AddressOfEntryPoint"), p.symbol("Entry"))
                self.assertEqual((field("ImageBase"), field("SectionAlignment"), field("FileAlignment")),
                                 (0, 0x1000, file_align))
                self.assertEqual(field("SizeOfHeaders") % file_align, 0)
                self.assertEqual(field("ImportTableRVA"), 0)
                self.assertEqual(sorted(sections), [".data", ".rdata", ".reloc", ".text"])
                for name, s in sections.items():
                    self.assertEqual(s["VirtualAddress"] % 0x1000, 0, name)
                    self.assertEqual((s["PointerToRawData"] % file_align, s["RawDataSize"] % file_align), (0, 0), name)
                    self.assertLessEqual(s["VirtualAddress"] + s["VirtualSize"], field("SizeOfImage"), name)
                self.assertEqual(field("SizeOfImage") % 0x1000, 0)
                # Code and read-only data at their link addresses, byte for byte.
                for elf_name, pe_name in ((".text", ".text"), (".rdata", ".rdata")):
                    addr, offset, size, _, _ = p.section(elf_name)
                    s = sections[pe_name]
                    self.assertEqual((s["VirtualAddress"], s["VirtualSize"]), (addr, size))
                    self.assertEqual(image[s["PointerToRawData"]:][:size], p.data[offset:offset + size])
                # The zero-filled buffer is memory only.
                data = sections[".data"]
                bss_addr, _, bss_size, _, _ = p.section(".bss")
                self.assertEqual(data["VirtualAddress"] + data["VirtualSize"], bss_addr + bss_size)
                self.assertLess(data["RawDataSize"], data["VirtualSize"] + file_align)
                # One DIR64 per RELATIVE, at the same place, holding the pointer's target.
                rela = p.rela()
                self.assertEqual(len(rela), 3)  # names[0], names[1], table
                self.assertEqual({t for _, t, _ in rela}, {p.relative})
                self.assertEqual(sorted(a for t, a in relocs if t == "DIR64"), sorted(o for o, _, _ in rela))
                self.assertEqual({t for t, _ in relocs} - {"DIR64"}, {"ABSOLUTE"} & {t for t, _ in relocs})
                for where, _, addend in rela:
                    at = data["PointerToRawData"] + where - data["VirtualAddress"]
                    self.assertEqual(struct.unpack_from("<Q", image, at)[0], addend)
                self.assertEqual(
                    struct.unpack_from("<Q", image, data["PointerToRawData"] + p.symbol("table")
                                       - data["VirtualAddress"])[0], p.symbol("names"))

    def test_subsystem_from_the_argument(self):
        p = Linked(self.work)
        for subsystem in (10, 11):
            _, field, _, _ = readobj_pe(self.work, p.convert(subsystem))
            self.assertEqual(field("Subsystem"), subsystem)

    def test_same_bytes_from_the_same_input(self):
        p = Linked(self.work)
        first = p.convert()
        moved = os.path.join(self.work, "elsewhere")
        os.makedirs(moved)
        again = Linked(moved)  # the same source compiled and linked again, in another directory
        self.assertEqual(bytes(p.data), bytes(again.data))
        self.assertEqual(first, again.convert())
        self.assertEqual(first, p.convert())

    def test_command_line(self):
        p = Linked(self.work)
        out = os.path.join(self.work, "app.efi")
        for extra, file_align in (([], elf2efi.FILE_ALIGN), (["--file-align", "32"], 32)):
            res = subprocess.run([sys.executable, os.path.join(HERE, "elf2efi.py"), "--subsystem", "10"] + extra
                                 + [p.elf, out], capture_output=True, text=True)
            self.assertEqual((res.returncode, res.stderr), (0, ""))
            with open(out, "rb") as f:
                self.assertEqual(f.read(), p.convert(10, file_align))


class Refusals(unittest.TestCase):
    """Inputs the converter cannot turn into the same program: each refused, with why."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="elf2efi-")
        self.addCleanup(shutil.rmtree, self.work)

    def refused(self, data, message, subsystem=11):
        with self.assertRaises(elf2efi.Refused) as caught:
            elf2efi.convert(bytes(data), subsystem)
        self.assertIn(message, str(caught.exception))

    def test_patched_inputs(self):
        p = Linked(self.work)
        rela_addr, rela_off, _, _, _ = p.section(".rela.dyn")
        text_addr, _, text_size, _, text_hdr = p.section(".text")
        data_addr, _, _, data_flags, data_hdr = p.section(".data")
        bss_addr, _, _, _, _ = p.section(".bss")
        dyn_addr, dyn_off, dyn_size, _, _ = p.section(".dynamic")
        rdata_hdr = p.section(".rdata")[4]

        def patched(at, fmt, value):
            d = bytearray(p.data)
            struct.pack_into(fmt, d, at, value)
            return d

        tags = [struct.unpack_from("<qQ", p.data, dyn_off + i) for i in range(0, dyn_size, 16)]
        some_tag = dyn_off + 16 * next(i for i, (t, _) in enumerate(tags) if t == 21)  # DT_DEBUG
        cases = [
            ("not ELF", b"MZ" + bytes(200), "not an ELF file"),
            ("ELF32", patched(4, "<B", 1), "not ELF64"),
            ("big-endian", patched(5, "<B", 2), "not little-endian"),
            ("machine", patched(18, "<H", 40), "machine 40 is not one of"),
            ("truncated", p.data[:0x50], "truncated"),
            ("relocation with a symbol", patched(rela_off + 8, "<Q", (1 << 32) | 3), "relocation type 3 (symbol 1)"),
            ("absolute relocation", patched(rela_off + 8, "<Q", 2), "relocation type 2"),
            ("relocation outside", patched(rela_off, "<Q", 0x100000), "patches no code or data section"),
            ("relocation into the zero-filled part", patched(rela_off, "<Q", bss_addr), "zero-filled"),
            ("overlapping relocations", patched(rela_off + 24, "<Q", struct.unpack_from("<Q", p.data, rela_off)[0] + 4),
             "overlap another"),
            ("overlapping sections", patched(rdata_hdr + 16, "<Q", text_addr + text_size - 8), "overlap"),
            ("writable code", patched(data_hdr + 8, "<Q", data_flags | 0x4), "both writable and executable"),
            ("shared library", patched(some_tag, "<q", 1), "needs a shared library"),
            ("PLT relocations", patched(some_tag, "<q", 23), "PLT relocations"),
            ("entry outside code", patched(24, "<Q", data_addr), "not in a code section"),
        ]
        self.assertNotEqual(rela_addr, 0)
        for name, data, message in cases:
            with self.subTest(name):
                self.refused(data, message)
        with self.subTest("subsystem"):
            self.refused(p.data, "subsystem 12 is not one of", subsystem=12)

    def test_links_the_loader_cannot_place(self):
        unaligned = os.path.join(self.work, "unaligned.lds")
        with open(unaligned, "w") as f:
            f.write("SECTIONS { . = 0x1000; .text : { *(.text*) } .rodata : { *(.rodata*) } "
                    ".data : { *(.data*) } .bss : { *(.bss*) } }\n")
        first_page = os.path.join(self.work, "first_page.lds")
        with open(first_page, "w") as f:
            f.write("SECTIONS { . = 0x400; .text : { *(.text*) } }\n")
        cases = [
            ("not position-independent", dict(pie=False), "not position-independent"),
            ("read-only data in the code's page", dict(script=unaligned), "starts a PE section"),
            ("code in the headers' page", dict(script=first_page), "lies in the first page"),
            ("no entry symbol", dict(entry="NoSuchEntry"), "entry point 0x0 is not in a code section"),
            ("constructors", dict(source=CONSTRUCTOR, cxx=True), "constructors"),
        ]
        for name, kw, message in cases:
            with self.subTest(name):
                work = os.path.join(self.work, name.replace(" ", "_").replace("'", ""))
                os.makedirs(work)
                self.refused(Linked(work, **kw).data, message)

    def test_file_alignments_a_loader_cannot_take(self):
        data = Linked(self.work).data
        for file_align in (16, 48, 0x2000):
            with self.subTest(file_align=file_align):
                with self.assertRaises(elf2efi.Refused) as caught:
                    elf2efi.convert(bytes(data), 11, file_align)
                self.assertIn("file alignment %d is not a power of two from 32" % file_align, str(caught.exception))

    def test_command_line_refusal(self):
        bad = os.path.join(self.work, "bad.elf")
        with open(bad, "wb") as f:
            f.write(b"\x7fELF\x01" + bytes(100))
        out = os.path.join(self.work, "bad.efi")
        res = subprocess.run([sys.executable, os.path.join(HERE, "elf2efi.py"), "--subsystem", "11", bad, out],
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stderr, "elf2efi: %s: not ELF64 (class 1); only 64-bit images are converted\n" % bad)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
