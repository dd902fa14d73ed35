#!/usr/bin/env python3
"""Checks that the finished driver image is one the firmware's PE loader can
place anywhere and run, and bounds the stack each operation needs.

usage: check_loadable.py --arch x64|aarch64|riscv64 --file-align N READOBJ OBJDUMP IMAGE OBJECT

OBJECT is the code the link generated for the image (the objects are
bitcode): the link-time code generation is the image's.

Image: section and file alignment, no imports, base relocations of type
DIR64 only, each inside a section's file data and holding a pointer into the
image; objects: only relocation types the loader never has to apply or that
become base relocations. Stack: the worst case of each operation over the
call graph of the object (llvm-objdump -dr), with each function's frame
read from the stack pointer adjustments of its code (a compile-time
-fstack-usage describes code the link no longer uses); calls through
pointers go to the firmware and count as leaves. Every frame must stay below one 4 KiB page, so that no stack
probe is needed.
"""
import argparse
import os
import re
import struct
import subprocess
import sys

PAGE = 4096

# Object relocations: PC-relative, image-relative (RVA) and debug ones are
# resolved at link time; a 64-bit absolute one (POINTER) becomes a DIR64
# base relocation, and so does a RISC-V GOT slot (the PIE link fills it with
# a RELATIVE relocation). Anything else (a 32-bit absolute address above
# all) would be an address the loader cannot fix.
# BRANCHES: the relocations of a call or tail call to another function.
ARCHES = {
    "x64": {
        "relocs": re.compile(r"IMAGE_REL_AMD64_\w+"),
        "allowed": {"IMAGE_REL_AMD64_ADDR64", "IMAGE_REL_AMD64_ADDR32NB", "IMAGE_REL_AMD64_REL32",
                    "IMAGE_REL_AMD64_REL32_1", "IMAGE_REL_AMD64_REL32_2", "IMAGE_REL_AMD64_REL32_3",
                    "IMAGE_REL_AMD64_REL32_4", "IMAGE_REL_AMD64_REL32_5", "IMAGE_REL_AMD64_SECREL",
                    "IMAGE_REL_AMD64_SECTION"},
        "pointer": "IMAGE_REL_AMD64_ADDR64", "got": None,
        "return_address": 8,  # pushed by each call, not part of the callee's .su frame
    },
    "aarch64": {
        "relocs": re.compile(r"IMAGE_REL_ARM64_\w+"),
        "allowed": {"IMAGE_REL_ARM64_ADDR64", "IMAGE_REL_ARM64_ADDR32NB", "IMAGE_REL_ARM64_BRANCH26",
                    "IMAGE_REL_ARM64_BRANCH19", "IMAGE_REL_ARM64_BRANCH14", "IMAGE_REL_ARM64_PAGEBASE_REL21",
                    "IMAGE_REL_ARM64_REL21", "IMAGE_REL_ARM64_PAGEOFFSET_12A", "IMAGE_REL_ARM64_PAGEOFFSET_12L",
                    "IMAGE_REL_ARM64_REL32", "IMAGE_REL_ARM64_SECREL", "IMAGE_REL_ARM64_SECTION"},
        "pointer": "IMAGE_REL_ARM64_ADDR64", "got": None,
        "return_address": 0,  # in the link register; a callee that calls on saves it in its frame
        "branches": {"IMAGE_REL_ARM64_BRANCH26", "IMAGE_REL_ARM64_BRANCH19", "IMAGE_REL_ARM64_BRANCH14"},
        "direct": {"bl", "b"},
    },
    "riscv64": {
        "relocs": re.compile(r"R_RISCV_\w+"),
        "allowed": {"R_RISCV_64", "R_RISCV_GOT_HI20", "R_RISCV_PCREL_HI20", "R_RISCV_PCREL_LO12_I",
                    "R_RISCV_PCREL_LO12_S", "R_RISCV_CALL", "R_RISCV_CALL_PLT", "R_RISCV_BRANCH", "R_RISCV_JAL",
                    "R_RISCV_RVC_BRANCH", "R_RISCV_RVC_JUMP", "R_RISCV_32_PCREL",
                    # the linker's marks for relaxing calls: used at the link, never in the image
                    "R_RISCV_RELAX", "R_RISCV_ALIGN"},
        "pointer": "R_RISCV_64", "got": "R_RISCV_GOT_HI20",
        "return_address": 0,
        "branches": {"R_RISCV_CALL", "R_RISCV_CALL_PLT", "R_RISCV_JAL", "R_RISCV_BRANCH", "R_RISCV_RVC_JUMP",
                     "R_RISCV_RVC_BRANCH"},
        "direct": {"jal", "j", "call", "tail"},
    },
}

# The generated RISC-V object's header does not say it has compressed
# instructions, though its functions do: the disassembler is told.
MATTR = {"riscv64": ["--mattr=+m,+a,+c"]}

OPERATIONS = ["OpenLog", "SetAutoFlush", "WriteLog", "FlushLog", "CloseLog", "LoggerDriverEntry", "LoggerUnload"]

# The format engine is re-entered from the GUID, time and status renderers
# through FormatTo (inlined or not). Their formats are fixed and use only 'x',
# 'X', 'd' and 'a', so the inner FormatV takes none of the calls that lead
# back to the engine: the cycle is walked once, and no other may exist.
ENGINE = "FormatV"
ENGINE_REENTRIES = 1

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def base_name(symbol):
    """The plain name of a C++ symbol, MSVC-mangled (?Name@@...) or Itanium
    (_Z[L]4Name..., _ZN...4NameE...), or the symbol itself for extern "C"
    ones."""
    m = re.match(r"\?([A-Za-z_]\w*)@", symbol)
    if m:
        return m.group(1)
    m = re.match(r"_ZL?(N[rVK]*)?", symbol)
    if not m:
        return symbol
    at, name = m.end(), symbol
    while at < len(symbol) and symbol[at].isdigit():
        n = re.match(r"\d+", symbol[at:]).group(0)
        name = symbol[at + len(n):at + len(n) + int(n)]
        at += len(n) + int(n)
        if not m.group(1):
            break  # not nested: one name
    return name


def field(text, name):
    m = re.search(r"^\s*%s: (\S+)" % name, text, re.M)
    return int(m.group(1), 0) if m else None


def check_image(readobj, image, want_file_alignment):
    headers = run(readobj, "--file-headers", image)
    section_alignment = field(headers, "SectionAlignment")
    file_alignment = field(headers, "FileAlignment")
    image_base = field(headers, "ImageBase")
    size_of_image = field(headers, "SizeOfImage")
    size_of_headers = field(headers, "SizeOfHeaders")
    check(section_alignment == PAGE and file_alignment == want_file_alignment,
          "SectionAlignment %s, FileAlignment %s (%d and %d)"
          % (section_alignment, file_alignment, PAGE, want_file_alignment))
    check(section_alignment >= file_alignment, "SectionAlignment >= FileAlignment")
    check(size_of_image % section_alignment == 0, "SizeOfImage 0x%X is a multiple of SectionAlignment" % size_of_image)
    check(size_of_headers % file_alignment == 0, "SizeOfHeaders 0x%X is a multiple of FileAlignment" % size_of_headers)
    check(field(headers, "ImportTableRVA") == 0 and field(headers, "IATRVA") == 0
          and field(headers, "DelayImportDescriptorRVA") == 0, "no import, IAT or delay-import directory")
    imports = run(readobj, "--coff-imports", image)
    check("Import {" not in imports and "DelayImport {" not in imports, "no imported function")

    sections = []
    for block in re.findall(r"Section \{(.*?)\n  \}", run(readobj, "--sections", image), re.S):
        sections.append({
            "name": re.search(r"Name: (\S+)", block).group(1),
            "va": field(block, "VirtualAddress"), "vsize": field(block, "VirtualSize"),
            "raw": field(block, "PointerToRawData"), "rawsize": field(block, "RawDataSize"),
        })
    check(len(sections) > 0, "%d sections" % len(sections))
    end = 0
    for s in sections:
        check(s["va"] % section_alignment == 0 and s["raw"] % file_alignment == 0
              and s["rawsize"] % file_alignment == 0,
              "%-7s VirtualAddress 0x%X, PointerToRawData 0x%X, RawDataSize 0x%X aligned"
              % (s["name"], s["va"], s["raw"], s["rawsize"]))
        check(s["va"] >= end and s["va"] + s["vsize"] <= size_of_image,
              "%-7s lies after the one before it and inside the image" % s["name"])
        end = s["va"] + s["vsize"]

    relocs = run(readobj, "--coff-basereloc", image)
    entries = re.findall(r"Type: (\S+)\s+Address: (0x[0-9A-Fa-f]+)", relocs)
    types = {t for t, _ in entries}
    check(types <= {"DIR64", "ABSOLUTE"}, "base relocations are DIR64 (and padding) only: %s" % sorted(types))
    dir64 = [int(a, 16) for t, a in entries if t == "DIR64"]
    check(len(dir64) > 0, "%d DIR64 base relocations" % len(dir64))
    with open(image, "rb") as f:
        data = f.read()
    bad = []
    for rva in dir64:
        home = [s for s in sections if s["va"] <= rva and rva + 8 <= s["va"] + min(s["vsize"], s["rawsize"])]
        if not home or home[0]["name"] == ".reloc":
            bad.append("0x%X outside any section's file data" % rva)
            continue
        s = home[0]
        value = struct.unpack_from("<Q", data, s["raw"] + rva - s["va"])[0]
        if not image_base <= value < image_base + size_of_image:
            bad.append("0x%X holds 0x%X, not an address in the image" % (rva, value))
    check(not bad, "every DIR64 relocation patches a pointer into the image inside a section%s"
          % ("" if not bad else ": " + "; ".join(bad[:5])))
    return len(dir64)


def check_objects(arch, readobj, objs):
    """The number of pointers the image may need base relocations for."""
    pointers = 0
    got = set()
    for obj in objs:
        listing = run(readobj, "-r", obj)
        kinds = arch["relocs"].findall(listing)
        pointers += kinds.count(arch["pointer"])
        if arch["got"]:
            got |= set(re.findall(r"%s (\S+)" % arch["got"], listing))
        bad = sorted(set(kinds) - arch["allowed"])
        check(not bad, "%s: relocation types the loader need not apply%s"
              % (os.path.basename(obj), "" if not bad else " (found %s)" % ", ".join(bad)))
    return pointers + len(got)


# What lowers the stack pointer, by architecture: (pattern, bytes from the
# match). A frame is the sum of every lowering in the function, whatever
# path takes it: an upper bound of what -fstack-usage gave (callee-saved
# registers and locals, not the return address). Any other write to the
# stack pointer (by a register: a dynamic or very large frame) is not read
# and fails.
LOWERS = {
    "x64": [(re.compile(r"^pushq\s+\S+$"), lambda m: 8),
            (re.compile(r"^subq\s+\$(0x[0-9a-f]+|\d+), %rsp$"), lambda m: int(m.group(1), 0))],
    "aarch64": [(re.compile(r"^(?:stp|str)\s+.*\[sp, #-(0x[0-9a-f]+|\d+)\]!$"), lambda m: int(m.group(1), 0)),
                (re.compile(r"^sub\s+sp, sp, #(0x[0-9a-f]+|\d+)(?:, lsl #(\d+))?$"),
                 lambda m: int(m.group(1), 0) << int(m.group(2) or 0))],
    "riscv64": [(re.compile(r"^addi\s+sp, sp, -(\d+)$"), lambda m: int(m.group(1)))],
}
# What raises it back (epilogues), and the x64 idiom push $imm; pop %reg
# (a constant into a register at -Oz, the stack as it was).
RAISES = {
    "x64": re.compile(r"^(popq\s+%\w+|addq\s+\$(0x[0-9a-f]+|\d+), %rsp)$"),
    "aarch64": re.compile(r"^((?:ldp|ldr)\s+.*\[sp\], #(0x[0-9a-f]+|\d+)|add\s+sp, sp, #(0x[0-9a-f]+|\d+)(, lsl #\d+)?)$"),
    "riscv64": re.compile(r"^addi\s+sp, sp, \d+$"),
}
STACK_POINTER = {"x64": re.compile(r"%rsp$"), "aarch64": re.compile(r"^(sp|wsp),"),
                 "riscv64": re.compile(r"^sp,")}


def read_frames(arch_name, objdump, obj):
    """Frame bytes of each function of the object, from its disassembly."""
    label = re.compile(r"^[0-9a-f]+ <(.+)>:$")
    insn = re.compile(r"^\s+[0-9a-f]+:\s+(.*?)\s*$")
    frames, current, unread = {}, None, []
    lines = run(objdump, "-d", "--no-show-raw-insn", *MATTR.get(arch_name, []), obj).splitlines()
    for i, line in enumerate(lines):
        m = label.match(line)
        if m:
            if not m.group(1).startswith(".L"):  # .L: a branch target inside the function
                current = m.group(1)
                frames.setdefault(current, 0)
            continue
        m = insn.match(line)
        if not m or current is None:
            continue
        text = re.sub(r"\s+", " ", m.group(1).split("#", 1)[0].strip() if arch_name == "x64" else m.group(1))
        text = re.sub(r"\s*<.*>$", "", text)
        if arch_name == "x64" and re.match(r"^pushq \$", text):
            following = insn.match(lines[i + 1]) if i + 1 < len(lines) else None
            if following and re.match(r"^popq\s+%\w+$", following.group(1).strip()):
                continue
        lowered = [f(k) for p, f in LOWERS[arch_name] for k in [p.match(text)] if k]
        if lowered:
            frames[current] += lowered[0]
            continue
        mnemonic, _, operands = text.partition(" ")
        writes_sp = STACK_POINTER[arch_name].search(operands) if arch_name != "x64" else \
            STACK_POINTER["x64"].search(operands) and not mnemonic.startswith(("push", "pop", "call", "cmp", "test"))
        if writes_sp and not RAISES[arch_name].match(text) and not mnemonic.startswith(("st", "sd", "sw", "sh", "sb")):
            unread.append("%s: %s" % (base_name(current), text))
    frames = {f: max(n, 0) for f, n in frames.items()}
    check(not unread, "every write to the stack pointer read as a fixed frame%s"
          % ("" if not unread else " (not: %s)" % "; ".join(unread[:5])))
    return frames


def read_calls(arch_name, objdump, objs):
    """Direct callees of each function, from calls and tail jumps.

    x64: jump tables sit in .text between the functions and decode as junk; a
    junk branch into the middle of another function is not a call, and a
    relocation counts for a branch only when it lies inside the instruction.
    aarch64, riscv64: each function has a section of its own, so every call
    to another one carries a branch relocation naming it."""
    label = re.compile(r"^[0-9a-f]+ <(.+)>:$")
    insn = re.compile(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$")
    reloc = re.compile(r"^\s+([0-9a-f]+):\s+((?:IMAGE_REL|R)_[A-Z0-9]+_\w+)\s+(\S+)$")
    arch = ARCHES[arch_name]
    graph = {}
    unresolved = []
    for obj in objs:
        lines = run(objdump, "-dr", "--no-show-raw-insn", *MATTR.get(arch_name, []), obj).splitlines()
        current = None
        for i, line in enumerate(lines):
            m = label.match(line)
            if m and not m.group(1).startswith(".L"):  # .L: a branch target inside the function
                # An inline function is emitted by each object that uses it
                # and the link keeps one: its callees are the same.
                current = m.group(1)
                graph.setdefault(current, set())
                continue
            if current is None:
                continue
            if arch_name != "x64":
                r = reloc.match(line)
                if r and r.group(2) in arch["branches"]:
                    if r.group(3).startswith(".L"):
                        pass  # a relaxed object's branch inside the function, left to the linker
                    elif r.group(3).startswith("."):
                        unresolved.append("%s branches into section %s" % (current, r.group(3)))
                    else:
                        graph[current].add(r.group(3))
                    continue
                m = insn.match(line)
                if m and not r and m.group(2) in arch["direct"]:
                    t = re.search(r"<([^>+]+)(\+0x[0-9a-f]+)?>", m.group(3))
                    if t and t.group(1) != current and t.group(2) is None and not t.group(1).startswith(".L"):
                        graph[current].add(t.group(1))  # resolved by the assembler, same section
                continue
            m = insn.match(line)
            if not m or reloc.match(line):
                continue
            address, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3)
            if not (mnemonic.startswith("call") or mnemonic.startswith("jmp")) or operands.startswith("*"):
                continue  # not a branch, or one through a pointer: the firmware's, or a jump table
            end = address + 16  # no x86 instruction is longer
            for later in lines[i + 1:i + 4]:
                n = insn.match(later)
                if n and not reloc.match(later):
                    end = int(n.group(1), 16)
                    break
            r = reloc.match(lines[i + 1]) if i + 1 < len(lines) else None
            if r and address < int(r.group(1), 16) < end:
                # The linker fills in the target: another function (a call or a tail call).
                if r.group(3).startswith("."):
                    unresolved.append("%s branches into section %s" % (current, r.group(3)))
                else:
                    graph[current].add(r.group(3))
                continue
            t = re.search(r"<([^>+]+)(\+0x[0-9a-f]+)?>", operands)
            if t and t.group(1) != current and t.group(2) is None:
                graph[current].add(t.group(1))  # resolved by the assembler, same object
    check(not unresolved, "every direct call resolves to a function%s"
          % ("" if not unresolved else ": " + "; ".join(unresolved)))
    return graph


def reaching(graph, name):
    """The functions from which a function of that name can be called."""
    found = set()
    changed = True
    while changed:
        changed = False
        for fn, callees in graph.items():
            if fn not in found and any(base_name(c) == name or c in found for c in callees):
                found.add(fn)
                changed = True
    return found


def worst_stack(graph, frames, root, return_address):
    """Deepest stack below a call into root: (bytes, path, problems)."""
    problems = []
    back_to_engine = reaching(graph, ENGINE)

    def visit(fn, path):
        if fn not in frames:
            if fn not in graph:
                problems.append("%s is not defined in the objects" % fn)
            else:
                problems.append("%s has no frame size" % fn)
            return 0, [fn]
        engine_depth = sum(1 for f in path + [fn] if base_name(f) == ENGINE)
        best, best_path = 0, []
        inner_engine = base_name(fn) == ENGINE and engine_depth > ENGINE_REENTRIES
        for callee in sorted(graph.get(fn, ())):
            if inner_engine and (callee in back_to_engine or base_name(callee) == ENGINE):
                continue  # the inner engine runs only the renderers' fixed formats
            if callee in path + [fn] and base_name(callee) != ENGINE:
                problems.append("recursion through %s" % " -> ".join(map(base_name, path + [fn, callee])))
                continue
            size, sub = visit(callee, path + [fn])
            if size > best:
                best, best_path = size, sub
        return frames[fn] + return_address + best, [fn] + best_path

    size, path = visit(root, [])
    return size, path, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--arch", choices=sorted(ARCHES), required=True)
    ap.add_argument("--file-align", type=int, required=True, help="the FileAlignment the build links with")
    ap.add_argument("readobj")
    ap.add_argument("objdump")
    ap.add_argument("image")
    ap.add_argument("object")
    args = ap.parse_args()
    readobj, objdump, image = args.readobj, args.objdump, args.image
    objs = [args.object]
    check(os.path.exists(args.object), "generated object %s" % args.object)

    dir64 = check_image(readobj, image, args.file_align)
    pointers = check_objects(ARCHES[args.arch], readobj, objs)
    # Each DIR64 comes from a pointer of a section the linker kept.
    check(0 < dir64 <= pointers, "%d DIR64 base relocations for %d pointers in the objects (%s%s)"
          % (dir64, pointers, ARCHES[args.arch]["pointer"], ", GOT slots" if ARCHES[args.arch]["got"] else ""))

    frames = read_frames(args.arch, objdump, args.object)
    check(len(frames) > 0, "%d frame sizes from the disassembly" % len(frames))
    biggest = max(frames, key=frames.get)
    check(frames[biggest] < PAGE, "largest frame %d bytes (%s), below %d: no stack probe needed"
          % (frames[biggest], base_name(biggest), PAGE))
    graph = read_calls(args.arch, objdump, objs)
    probes = sorted(f for f, callees in graph.items() if any("chkstk" in c for c in callees))
    check(not probes, "no call to a stack probe%s" % ("" if not probes else " (in %s)" % ", ".join(probes)))

    return_address = ARCHES[args.arch]["return_address"]
    print("worst-case stack per operation (frames + %d-byte return addresses; firmware calls are leaves;"
          " the engine re-entered at most %d time(s)):" % (return_address, ENGINE_REENTRIES))
    by_name = {}
    for symbol in graph:
        by_name.setdefault(base_name(symbol), []).append(symbol)
    for op in OPERATIONS:
        symbols = by_name.get(op, [])
        check(len(symbols) == 1, "%s is defined once" % op)
        if len(symbols) != 1:
            continue
        size, path, problems = worst_stack(graph, frames, symbols[0], return_address)
        check(not problems, "%s: call graph bounded%s" % (op, "" if not problems else ": " + "; ".join(problems)))
        print("  %-18s %5d bytes  %s" % (op, size, " -> ".join("%s(%d)" % (base_name(f), frames.get(f, 0))
                                                                for f in path)))

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
