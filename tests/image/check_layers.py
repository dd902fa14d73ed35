#!/usr/bin/env python3
"""Checks that dependencies run one way: driver/ -> volume/ -> print/ -> uefi/,
and that shell/ (the UEFI Shell command) reaches nothing but the public header.

usage: check_layers.py SOURCE_ROOT LLVM_NM OBJECTS ENGINE_SOURCE...

Every quoted #include in uefi/, print/, volume/ and driver/ must name a
header of its own layer or one below it; the public client header under
include/ includes nothing of ours; and the formatter engine's objects (the
image build of each ENGINE_SOURCE, print/format.cpp and the widening it
calls, found in OBJECTS, the driver image's object files one a line) must
reference no symbol outside themselves but the compiler's memcpy/memset: no
firmware table, no driver state.
"""
import os
import re
import subprocess
import sys

# What each layer may include, besides the compiler's own headers.
ALLOWED = {
    "uefi": {"uefi"},
    "print": {"uefi", "print"},
    "volume": {"uefi", "print", "volume"},
    "driver": {"uefi", "print", "volume", "driver", "include"},
    "include": set(),
    # The Shell command is a client: the public header only.
    "shell": {"include"},
}
COMPILER_HELPERS = {"memcpy", "memset"}
# The firmware context and the driver's state; inline variables are defined
# in every object that uses them, so they are looked for by name.
FORBIDDEN = re.compile(r"\bg(ST|BS|Log\w*|BootRoot|AutoFlush)\b|\?g(ST|BS|Log\w*|BootRoot|AutoFlush)@@")


def layer_of(root, name):
    """The layer a quoted include names: its folder, or include/ for the public header."""
    if "/" not in name:
        return None
    first = name.split("/", 1)[0]
    return "include" if os.path.isdir(os.path.join(root, "include", first)) else first


def sources(root, layer):
    folder = os.path.join(root, layer)
    for dirpath, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith((".h", ".cpp", ".c")):
                yield os.path.relpath(os.path.join(dirpath, name), root)


def main():
    root, nm, objects = sys.argv[1:4]
    engines = []
    for engine_source in sys.argv[4:]:
        found = [line.strip() for line in open(objects)
                 if os.path.splitext(line.strip())[0].endswith("/" + engine_source)]
        if len(found) != 1:
            print("FAIL: %d objects of %s in %s" % (len(found), engine_source, objects))
            return 1
        engines += found
    problems = []
    for layer, allowed in ALLOWED.items():
        for path in sources(root, layer):
            for n, line in enumerate(open(os.path.join(root, path), encoding="utf-8"), 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                target = layer_of(root, m.group(1))
                if target not in allowed:
                    problems.append("%s:%d includes \"%s\" (layer %s may use only %s)"
                                    % (path, n, m.group(1), layer, ", ".join(sorted(allowed)) or "nothing"))
    def symbols(*options):
        out = subprocess.run([nm, *options, *engines], check=True, stdout=subprocess.PIPE, text=True).stdout
        return {line.split()[-1] for line in out.splitlines() if line.strip() and not line.endswith(":")}
    for sym in sorted(symbols("--undefined-only") - symbols("--defined-only") - COMPILER_HELPERS):
        problems.append("the formatter engine references %s, which it does not define" % sym)
    for sym in sorted(symbols()):
        if FORBIDDEN.search(sym):
            problems.append("the formatter engine uses %s" % sym)
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("PASS: includes run one way; the formatter engine stands alone")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
