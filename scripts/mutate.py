#!/usr/bin/env python3
# Mutation testing of the product sources: makes one small change at a time
# (a flipped comparison, a deleted call, an error return turned into success,
# ...), rebuilds the host test suites, runs them and reports the changes that
# no test noticed.
#
# Usage (GLOBs relative to the repository root; defaults fit today's tree):
#   scripts/mutate.py list [GLOB...]                  the mutants, nothing built
#   scripts/mutate.py run [GLOB...] [-j N] [--json F]  build and test each mutant
#   scripts/mutate.py report RUN.json                 the report again, with the
#                                                     current equivalents file
#   scripts/mutate.py compare OLD.json NEW.json       mutants whose outcome changed
# Build and test commands, targets, timeouts and globs can also come from
# --config FILE (JSON, keys as the long options with '_' for '-'); see --help.
# Workers keep their tree copies and build directories in --work-dir between
# runs, so a second run rebuilds only what changed. To try a run's survivors
# under the sanitizer build as well:
#   scripts/mutate.py run --survivors-of RUN.json --work-dir build-mutate-asan \
#     --configure-extra=-DLOGGER_SANITIZE=ON
# Survivors judged equivalent go in tests/mutation_equivalents.txt, one line
# each: KEY | ID | why.
import argparse
import bisect
import fnmatch
import hashlib
import json
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

DEFAULTS = {
    "sources": ["driver/*.cpp", "volume/*.cpp", "print/*.cpp", "include/*.h"],
    # Headers hold layouts and constants fixed by the firmware: only the
    # code in their function bodies is mutated.
    "bodies_only": ["*.h", "*.hpp"],
    # -O0 without debug information builds fastest; the EFI images and the
    # firmware scenarios are not configured.
    "configure": "cmake -S {src} -B {build} -G Ninja -DLOGGER_FIRMWARE_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug "
                 "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 "
                 "-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST",
    "configure_extra": "",  # appended to configure, e.g. -DLOGGER_SANITIZE=ON
    "build": "ninja -C {build} -j {jobs} {targets}",
    "targets": [],  # empty: every executable target that links GoogleTest
    "test": [],  # empty: each target's executable with --gtest_fail_fast
    "timeout": 0.0,  # per test command; 0: ten times its baseline, at least 10 s
    "build_timeout": 900.0,
    "workers": 0,  # 0: nproc - 1
    "work_dir": "build-mutate",
    "equivalents": "tests/mutation_equivalents.txt",
    "operators": ["cmp", "not", "int", "call", "assign", "logic", "status", "bool"],
    "success": "EFI_SUCCESS",
    "status_type": "EFI_STATUS",
}

OPERATORS = {
    "cmp": "comparison flipped",
    "not": "'!' dropped",
    "int": "integer constant off by one",
    "call": "call statement deleted",
    "assign": "assignment statement deleted",
    "logic": "'&&' and '||' swapped",
    "status": "error status returned as success",
    "bool": "TRUE/FALSE, true/false swapped",
}
OP_ORDER = {name: i for i, name in enumerate(OPERATORS)}

CMP_FLIP = {"==": "!=", "!=": "==", "<": ">=", ">=": "<", ">": "<=", "<=": ">"}
BOOL_SWAP = {"TRUE": "FALSE", "FALSE": "TRUE", "true": "false", "false": "true"}
ASSIGN_OPS = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}
QUALIFIERS = {"const", "noexcept", "override", "final", "mutable", "volatile", "&", "&&"}
ATTRIBUTE_WORDS = {"__attribute__", "alignas", "__declspec", "decltype", "__asm__", "asm", "noexcept"}
SKIPPED_CALLS = {"static_assert", "_Static_assert", "__attribute__", "alignas", "__declspec"}
DECL_WORDS = {
    "const", "constexpr", "consteval", "constinit", "static", "auto", "unsigned", "signed", "int", "char",
    "bool", "void", "long", "short", "float", "double", "struct", "class", "enum", "union", "typename",
    "volatile", "register", "thread_local", "inline", "extern", "char8_t", "char16_t", "char32_t", "wchar_t",
    "using", "typedef", "template", "namespace", "static_assert", "__asm__", "asm", "__extension__", "friend",
}
KEYWORDS = DECL_WORDS | {
    "return", "if", "else", "for", "while", "do", "switch", "case", "default", "break", "continue", "goto",
    "sizeof", "alignof", "new", "delete", "throw", "operator", "this", "nullptr", "true", "false",
    "co_return", "co_await", "co_yield", "public", "private", "protected", "virtual",
}

# ---------------------------------------------------------------------------
# Lexing: enough of C++ to tell code from comments, strings and directives.

LEX = re.compile(r"""
   (?P<nl>\n)
  |(?P<ws>[ \t\r\f\v]+|\\\n)
  |(?P<com>//[^\n]*|/\*.*?\*/)
  |(?P<str>(?:u8|[uUL])?R"(?P<d>[^()\\\s"]{0,16})\(.*?\)(?P=d)"|(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
  |(?P<chr>(?:u8|[uUL])?'(?:\\.|[^'\\\n])+')
  |(?P<num>\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.'])*)
  |(?P<id>[A-Za-z_][A-Za-z0-9_]*)
  |(?P<op>>>=|<<=|<=>|->\*|\.\.\.|::|->|\+\+|--|<<|>>|<=|>=|==|!=|&&|\|\||[-+*/%&|^]=|\.\*|\#\#
         |[][{}()<>;:,.?~!+\-*/%^&|=\#])
  |(?P<bad>.)
""", re.S | re.X)
DIRECTIVE = re.compile(r"(?:\\\n|/\*.*?\*/|[^\n])*", re.S)
INT_LITERAL = re.compile(r"^(0[xX][0-9a-fA-F']+|0[bB][01']+|0[0-7']*|[1-9][0-9']*)([uUlLzZ]*)$")


class Tok:
    __slots__ = ("kind", "text", "start", "end")

    def __init__(self, kind, text, start, end):
        self.kind, self.text, self.start, self.end = kind, text, start, end


def lex(text):
    toks = []
    pos, line_start = 0, True
    while pos < len(text):
        m = LEX.match(text, pos)
        kind = m.lastgroup if m.lastgroup != "d" else "str"
        if kind == "nl":
            line_start = True
        elif kind in ("ws", "com"):
            pass
        elif kind == "op" and m.group() == "#" and line_start:
            # A directive runs to the first newline not escaped; none is mutated.
            pos = DIRECTIVE.match(text, pos).end()
            continue
        else:
            line_start = False
            toks.append(Tok(kind, m.group(), m.start(), m.end()))
        pos = m.end()
    return toks


# ---------------------------------------------------------------------------
# Finding the mutants of one file.


class Mutant:
    __slots__ = ("file", "start", "end", "at", "op", "original", "replacement", "function", "line", "col", "id", "key",
                 "diff")

    def as_json(self):
        return {k: getattr(self, k) for k in ("id", "key", "file", "line", "col", "op", "original", "replacement",
                                              "function", "diff")}


class SourceFile:
    """One product source: its tokens, what each token belongs to, and its mutants."""

    def __init__(self, rel, text, bodies_only, error_statuses, success):
        self.rel, self.text = rel, text
        self.bodies_only = bodies_only
        self.error_statuses, self.success = error_statuses, success
        self.T = lex(text)
        n = len(self.T)
        self.M = [-1] * n  # the partner of each bracket
        self.body = [False] * n  # inside a function body
        self.skip = [False] * n  # static_assert, attributes, array bounds of declarations, GUIDs, ...
        self.tmpl = [False] * n  # a template's angle bracket
        self.func = [""] * n
        self.found = []  # (start, end, replacement, op, function, where the change shows)
        self.line_starts = [0] + [m.end() for m in re.finditer("\n", text)]
        self._match_brackets()
        self._mark_templates()
        self._mark_skipped()
        self._parse_region(0, n, [], False)
        self._token_mutants()

    # -- helpers ------------------------------------------------------------
    def t(self, i):
        return self.T[i].text if 0 <= i < len(self.T) else ""

    def where(self, offset):
        line = bisect.bisect_right(self.line_starts, offset)
        return line, offset - self.line_starts[line - 1] + 1

    def fail(self, i, why):
        line, col = self.where(self.T[i].start if i < len(self.T) else len(self.text))
        raise SyntaxError(f"{self.rel}:{line}:{col}: {why}")

    def _match_brackets(self):
        pair = {")": "(", "]": "[", "}": "{"}
        stack = []
        for i, tok in enumerate(self.T):
            if tok.kind != "op":
                continue
            if tok.text in ("(", "[", "{"):
                stack.append(i)
            elif tok.text in pair:
                if not stack or self.T[stack[-1]].text != pair[tok.text]:
                    self.fail(i, f"unbalanced '{tok.text}'")
                j = stack.pop()
                self.M[i], self.M[j] = j, i
        if stack:
            self.fail(stack[-1], f"unclosed '{self.T[stack[-1]].text}'")

    def _mark_templates(self):
        # '<' opens a template when what follows up to its '>' can only be
        # type or constant names and what comes after the '>' fits a template.
        typeish = {"::", "*", "&", ",", "...", "<"}
        after_ok = {"(", ")", "::", "{", ",", ";", ">", ">>", "&", "*", "[", "]", "=", "...", "&&"}
        for i, tok in enumerate(self.T):
            if tok.text != "<" or tok.kind != "op" or i == 0:
                continue
            prev = self.T[i - 1]
            if prev.text != "template" and (prev.kind != "id" or prev.text in KEYWORDS - {"template"}):
                continue
            depth, j = 1, i + 1
            while j < len(self.T):
                x = self.T[j]
                if x.text == "<" and x.kind == "op":
                    depth += 1
                elif x.text == ">":
                    depth -= 1
                    if depth == 0:
                        break
                elif x.text == ">>" and depth == 2:
                    depth = 0
                    break
                elif x.text in ("(", "["):
                    j = self.M[j]
                elif not (x.kind in ("id", "num") or x.text in typeish):
                    j = -1
                    break
                j += 1
            if j < 0 or j >= len(self.T) or depth != 0:
                continue
            nxt = self.T[j + 1] if j + 1 < len(self.T) else None
            if prev.text == "template" or nxt is None or nxt.kind == "id" or nxt.text in after_ok:
                self.tmpl[i] = self.tmpl[j] = True
                if prev.text == "template":  # defaults of template parameters
                    for k in range(i + 1, j):
                        self.skip[k] = True

    def _mark_skipped(self):
        T = self.T
        for i, tok in enumerate(T):
            if tok.kind == "id" and tok.text in SKIPPED_CALLS | {"__asm__", "asm"}:
                j = i + 1
                while j < len(T) and T[j].text != "(" and j < i + 3:
                    j += 1
                if self.t(j) == "(":
                    for k in range(i, self.M[j] + 1):
                        self.skip[k] = True
            elif tok.text == "[" and self.t(i + 1) == "[":  # [[attribute]]
                for k in range(i, self.M[i] + 1):
                    self.skip[k] = True
            elif tok.text == "operator":
                j = i + 1
                while j < len(T) and T[j].text != "(":
                    self.skip[j] = True
                    j = self.M[j] + 1 if T[j].text == "[" else j + 1
                if self.t(j) == "(" and self.t(j + 1) == ")" and self.t(j + 2) == "(":  # operator()
                    self.skip[j] = self.skip[j + 1] = True
            elif tok.text == "{" and self._guid_shaped(i):
                for k in range(i, self.M[i] + 1):
                    self.skip[k] = True

    def _guid_shaped(self, i):
        # {Data1, Data2, Data3, {eight bytes}}: a GUID's value, never logic.
        texts = [x.text if x.kind != "num" else "N" for x in self.T[i:self.M[i] + 1]]
        inner = ["{", "N"] + [",", "N"] * 7 + ["}"]
        shape = ["{", "N", ",", "N", ",", "N", ","] + inner
        return texts in (shape + ["}"], shape + [",", "}"])

    # -- structure ----------------------------------------------------------
    def _top(self, lo, hi):
        """Indices in [lo, hi) outside brackets and template argument lists."""
        out, k = [], lo
        while k < hi:
            out.append(k)
            x = self.T[k]
            if x.kind == "op" and x.text in ("(", "[", "{"):
                k = self.M[k] + 1
                continue
            if x.text == "<" and self.tmpl[k]:
                depth, k = 1, k + 1
                while k < hi and depth:
                    if self.tmpl[k]:
                        depth += 1 if self.T[k].text == "<" else -1
                    k += 1
                continue
            k += 1
        return out

    def _classify_brace(self, head, i, in_class):
        T = self.T
        top = self._top(head, i)
        texts = [T[k].text for k in top]
        if texts[:1] == ["namespace"] or texts[:2] == ["inline", "namespace"]:
            return "namespace", ""
        if len(top) == 2 and texts[0] == "extern" and T[top[1]].kind == "str":
            return "namespace", ""
        if any(T[k].text == "=" and self.t(k - 1) != "operator" for k in top):
            return "init", ""
        has_paren = any(T[k].text == "(" for k in top)
        prev = self.t(i - 1)
        is_func = has_paren and (prev == ")" or prev in QUALIFIERS or "->" in texts)
        if not is_func:
            for n, k in enumerate(top):
                if T[k].text in ("struct", "class", "union"):
                    names = [T[j].text for j in top[n + 1:] if T[j].kind == "id" and T[j].text not in ATTRIBUTE_WORDS]
                    if names and names[0] in ("final",):
                        names = names[1:]
                    name = names[0] if names else ""
                    # Specialisations keep their arguments, so that each has a name of its own.
                    pos = top[n + 1:]
                    for j in pos:
                        if T[j].text == name and self.t(j + 1) == "<" and self.tmpl[j + 1]:
                            close = j + 1
                            depth = 0
                            while True:
                                if self.tmpl[close]:
                                    depth += 1 if T[close].text == "<" else -1
                                if depth == 0:
                                    break
                                close += 1
                            name = "".join(T[x].text for x in range(j, close + 1))
                            break
                    return "class", name
                if T[k].text == "enum":
                    return "init", ""
            return "init", ""
        return "function", self._function_name(top)

    def _function_name(self, top):
        T = self.T
        for n, k in enumerate(top):
            if T[k].text != "(" or n == 0:
                continue
            before = top[n - 1]
            if T[before].text in ATTRIBUTE_WORDS:
                continue
            for back in range(max(0, before - 3), before + 1):
                if T[back].text == "operator":
                    return "operator" + "".join(T[x].text for x in range(back + 1, k))
            if T[before].kind != "id":
                return "<anonymous>"
            name, j = T[before].text, before
            if self.t(j - 1) == "~":
                name, j = "~" + name, j - 1
            while self.t(j - 1) == "::" and j >= 2 and T[j - 2].kind == "id":
                name, j = T[j - 2].text + "::" + name, j - 2
            return name
        return "<anonymous>"

    def _parse_region(self, lo, hi, scope, in_class):
        """A namespace or class body: declarations, some with function bodies."""
        T = self.T
        i = head = lo
        while i < hi:
            x = T[i].text
            if T[i].kind == "op":
                if x == ";":
                    i += 1
                    head = i
                    continue
                if x == ":" and in_class and self.t(i - 1) in ("public", "private", "protected"):
                    i += 1
                    head = i
                    continue
                if x == ":" and in_class and T[i - 1].kind == "id" and i + 1 < hi and T[i + 1].kind == "num":
                    self.skip[i + 1] = True  # a bit-field's width
                if x == "{":
                    close = self.M[i]
                    kind, name = self._classify_brace(head, i, in_class)
                    if kind == "namespace":
                        self._parse_region(i + 1, close, scope, False)
                        head = close + 1
                    elif kind == "class":
                        self._parse_region(i + 1, close, scope + [name] if name else scope, True)
                    elif kind == "function":
                        fname = "::".join(scope + [name]) if "::" not in name else name
                        for k in range(i + 1, close):
                            self.body[k] = True
                            self.func[k] = fname
                        self._parse_statements(i + 1, close, fname)
                        head = close + 1
                    i = close + 1
                    continue
                if x == "[":
                    # Outside a function, a bound is a declaration's: a layout.
                    for k in range(i + 1, self.M[i]):
                        self.skip[k] = True
                    i = self.M[i] + 1
                    continue
                if x == "(":
                    i = self.M[i] + 1
                    continue
            i += 1

    def _find_semicolon(self, i, hi):
        while i < hi:
            x = self.T[i]
            if x.kind == "op" and x.text in ("(", "[", "{"):
                i = self.M[i] + 1
                continue
            if x.text == ";":
                return i
            i += 1
        return hi

    def _parse_statements(self, lo, hi, fname):
        i = lo
        while i < hi:
            i = self._statement(i, hi, fname, False)

    def _statement(self, i, hi, fname, direct):
        """Parses the statement at i; returns the index after it. 'direct': the
        statement is the body of a control statement or follows a label."""
        if i >= hi:
            return hi
        T = self.T
        x = T[i].text
        if T[i].kind == "op":
            if x == "{":
                self._parse_statements(i + 1, self.M[i], fname)
                return self.M[i] + 1
            if x == ";":
                return i + 1
        if T[i].kind == "id":
            if x in ("if", "switch", "while", "for"):
                j = i + 1
                while self.t(j) in ("constexpr", "consteval", "!"):
                    j += 1
                if self.t(j) == "(":
                    self._lambdas(j, self.M[j], fname)
                    k = self._statement(self.M[j] + 1, hi, fname, True)
                    if x == "if" and self.t(k) == "else" and k < hi:
                        k = self._statement(k + 1, hi, fname, True)
                    return k
            if x == "do":
                k = self._statement(i + 1, hi, fname, True)
                if self.t(k) == "while" and self.t(k + 1) == "(":
                    k = self.M[k + 1] + 1
                    if self.t(k) == ";":
                        k += 1
                return k
            if x == "case":
                j = i + 1
                while j < hi and T[j].text != ":":
                    j = self.M[j] + 1 if T[j].text in ("(", "[", "{") else j + 1
                return self._statement(j + 1, hi, fname, True)
            if x == "default" and self.t(i + 1) == ":":
                return self._statement(i + 2, hi, fname, True)
            if x not in KEYWORDS and self.t(i + 1) == ":":  # a label
                return self._statement(i + 2, hi, fname, True)
            if x in ("return", "co_return", "break", "continue", "goto"):
                j = self._find_semicolon(i + 1, hi)
                self._lambdas(i + 1, j, fname)
                if x == "return" and j == i + 2 and T[i + 1].kind == "id":
                    value = T[i + 1].text
                    if value in self.error_statuses and value != self.success:
                        self.found.append((T[i + 1].start, T[i + 1].end, self.success, "status", fname, T[i + 1].start))
                return j + 1
        j = self._find_semicolon(i, hi)
        self._expression_statement(i, j, fname)
        return j + 1

    def _lambdas(self, lo, hi, fname):
        for k in range(lo, hi):
            if self.T[k].text == "{" and self.t(k - 1) in (")", "]", "mutable") and self.M[k] < hi:
                self._parse_statements(k + 1, self.M[k], fname)

    def _is_declaration(self, i, j):
        T = self.T
        if T[i].text in DECL_WORDS:
            return True
        k = i + 1 if T[i].text == "::" else i
        if k >= j or T[k].kind != "id" or T[k].text in KEYWORDS:
            return False
        k += 1
        while self.t(k) == "::" and k + 1 < j and T[k + 1].kind == "id":
            k += 2
        if self.t(k) == "<" and self.tmpl[k]:
            top = self._top(k, j)
            k = top[1] if len(top) > 1 else j
        while k < j and T[k].text in ("*", "&", "&&", "const", "volatile"):
            k += 1
        return k < j and T[k].kind == "id" and T[k].text not in KEYWORDS

    def _expression_statement(self, i, j, fname):
        T = self.T
        if i >= j or j >= len(T) or T[j].text != ";":
            return
        self._lambdas(i, j, fname)
        if T[i].text in DECL_WORDS or T[i].text in SKIPPED_CALLS or self._is_declaration(i, j):
            return
        k0 = i + 3 if (self.t(i) == "(" and self.t(i + 1) == "void" and self.t(i + 2) == ")") else i
        if k0 >= j:
            return
        top = self._top(k0, j)
        ops = [T[k].text for k in top if T[k].kind == "op" and T[k].text not in ("(", "[", "{")]
        span = (T[i].start, T[j].end)
        if any(o in ASSIGN_OPS for o in ops) or (ops and set(ops) <= {"++", "--", ".", "->", "::", "*"}
                                                 and (T[k0].text in ("++", "--") or T[j - 1].text in ("++", "--"))):
            self.found.append((*span, "{}", "assign", fname, span[0]))
            return
        if T[j - 1].text != ")":
            return
        p = self.M[j - 1]
        if p <= k0 or not (T[p - 1].kind == "id" or T[p - 1].text in (")", "]") or self.tmpl[p - 1]):
            return
        if T[k0].kind == "id" and T[k0].text in KEYWORDS - {"this"}:
            return
        if all(o in (".", "->", "::", "~", "<", ">") for o in ops):
            self.found.append((*span, "{}", "call", fname, span[0]))

    # -- token operators ----------------------------------------------------
    def _token_mutants(self):
        T = self.T
        for k, tok in enumerate(T):
            if self.skip[k] or (self.bodies_only and not self.body[k]):
                continue
            fname = self.func[k]
            span = (tok.start, tok.end)
            if tok.kind == "op":
                if tok.text in CMP_FLIP and not self.tmpl[k]:
                    self.found.append((*span, CMP_FLIP[tok.text], "cmp", fname, tok.start))
                elif tok.text == "!":
                    self.found.append((*span, "", "not", fname, tok.start))
                elif tok.text in ("&&", "||"):
                    self.found.append((*self._logic_swap(k), "logic", fname, tok.start))
            elif tok.kind == "num":
                for repl in self._int_replacements(k):
                    self.found.append((*span, repl, "int", fname, tok.start))
            elif tok.kind == "id" and tok.text in BOOL_SWAP:
                prev = T[k - 1] if k else None
                if prev is not None and prev.kind == "id" and prev.text not in ("return", "case", "co_return"):
                    continue  # the name being declared
                self.found.append((*span, BOOL_SWAP[tok.text], "bool", fname, tok.start))

    def _logic_swap(self, k):
        """(start, end, replacement) swapping the operator at k as the
        expression groups it: 'a || b || c' gives '(a && b) || c', not the
        'a && b || c' that warns under -Werror."""
        T, op = self.T, self.T[k].text
        new = "||" if op == "&&" else "&&"
        stop = ASSIGN_OPS | {"?", ":", ",", ";", "return", "case", "co_return", "throw"}
        j = k - 1
        while j >= 0:
            x = T[j].text
            if x in (")", "]", "}") and T[j].kind == "op":
                j = self.M[j] - 1
                continue
            if x in ("(", "[", "{") and T[j].kind == "op" or x in stop or (op == "&&" and x == "||"):
                break
            j -= 1
        lo = j + 1
        j = k + 1
        while j < len(T):
            x = T[j].text
            if x in ("(", "[", "{") and T[j].kind == "op":
                j = self.M[j] + 1
                continue
            if x in (")", "]", "}") and T[j].kind == "op" or x in stop or x == "||" or (op == "&&" and x == "&&"):
                break
            j += 1
        hi = j - 1

        def part(a, b):
            text = self.text[T[a].start:T[b].end]
            mixed = any(T[i].text in ("&&", "||") for i in self._top(a, b + 1))
            return f"({text})" if mixed else text

        text = f"{part(lo, k - 1)} {new} {part(k + 1, hi)}"
        if self.t(lo - 1) in ("&&", "||") or self.t(hi + 1) in ("&&", "||"):
            text = f"({text})"
        return T[lo].start, T[hi].end, text

    def _int_replacements(self, k):
        tok = self.T[k]
        m = INT_LITERAL.match(tok.text)
        if not m:
            return []
        # The expectation passed to __builtin_expect is a hint, not a value.
        opener = self._enclosing_paren(k)
        if opener is not None and self.t(opener - 1) == "__builtin_expect" and self.t(k - 1) == ",":
            return []
        if self._unevaluated_subscript(k):
            return []
        digits, suffix = m.group(1).replace("'", ""), m.group(2)
        if digits[:2] in ("0x", "0X"):
            value, fmt = int(digits[2:], 16), "hex"
        elif digits[:2] in ("0b", "0B"):
            value, fmt = int(digits[2:], 2), "bin"
        elif len(digits) > 1 and digits[0] == "0":
            value, fmt = int(digits, 8), "oct"
        else:
            value, fmt = int(digits), "dec"
        out = []
        for new in (value + 1, value - 1):
            if new >= 1 << 64:
                continue
            if new < 0:
                text = "-1" + suffix
                before = self.text[tok.start - 1] if tok.start else " "
                if before.isalnum() or before in "_+-)]":
                    text = "(" + text + ")"
                out.append(text)
                continue
            if fmt == "hex":
                body = digits[2:]
                upper = any(c in "ABCDEF" for c in body) or not any(c in "abcdef" for c in body)
                text = digits[:2] + format(new, "X" if upper else "x").zfill(len(body))
            elif fmt == "bin":
                text = digits[:2] + format(new, "b").zfill(len(digits) - 2)
            elif fmt == "oct":
                text = "0" + format(new, "o")
            else:
                text = str(new)
            out.append(text + suffix)
        return out

    def _unevaluated_subscript(self, k):
        # 'sizeof A[0]' is the size of any element: the index is never used.
        o = self._enclosing(k)
        while o is not None:
            if self.T[o].text == "[":
                s = o - 1
                while s >= 0:
                    x = self.T[s]
                    if x.text in (")", "]") and x.kind == "op":
                        s = self.M[s] - 1
                    elif x.kind == "id" and x.text not in KEYWORDS or x.text in (".", "->", "::"):
                        s -= 1
                    else:
                        break
                if self.t(s) == "sizeof" or (self.t(s) == "(" and self.t(s - 1) == "sizeof"):
                    return True
            o = self._enclosing(o)
        return False

    def _enclosing(self, k):
        depth = 0
        for j in range(k - 1, -1, -1):
            x = self.T[j]
            if x.kind != "op":
                continue
            if x.text in (")", "]", "}"):
                depth += 1
            elif x.text in ("(", "[", "{"):
                if depth == 0:
                    return j
                depth -= 1
        return None

    def _enclosing_paren(self, k):
        depth = 0
        for j in range(k - 1, -1, -1):
            x = self.T[j].text
            if x in (")", "]", "}"):
                depth += 1
            elif x in ("(", "[", "{"):
                if depth == 0:
                    return j if x == "(" else None
                depth -= 1
        return None

    # -- the list -----------------------------------------------------------
    def mutants(self):
        seen, out = set(), []
        for start, end, repl, op, fname, at in sorted(self.found, key=lambda f: (f[5], OP_ORDER[f[3]], f[2])):
            if (start, end, repl) in seen:
                continue
            seen.add((start, end, repl))
            m = Mutant()
            m.file, m.start, m.end, m.at, m.op = self.rel, start, end, at, op
            m.original, m.replacement, m.function = self.text[start:end], repl, fname
            m.line, m.col = self.where(at)
            shown = repl if repl else "''"
            if op == "logic":  # the id names the new operator, not the regrouped text
                shown = "||" if self.text[at:at + 2] == "&&" else "&&"
            m.id = f"{self.rel}:{m.line}:{m.col}:{op}:{shown}"
            ls = self.text.rfind("\n", 0, start) + 1
            le = self.text.find("\n", end)
            le = len(self.text) if le < 0 else le
            m.diff = ["- " + s for s in self.text[ls:le].split("\n")]
            m.diff += ["+ " + s for s in (self.text[ls:start] + repl + self.text[end:le]).split("\n")]
            out.append(m)
        return out

    def apply(self, m):
        return self.text[:m.start] + m.replacement + self.text[m.end:]


def assign_keys(mutants, sources):
    # A key that survives edits elsewhere, moves of the function to another
    # file and re-indentation: the function, the line's own text, the column
    # within it, the change, and which occurrence of all these it is.
    counts = {}
    for m in mutants:
        text = sources[m.file].text
        ls = text.rfind("\n", 0, m.at) + 1
        le = text.find("\n", ls)
        line = text[ls:le if le >= 0 else len(text)]
        indent = len(line) - len(line.lstrip())
        base = "|".join([m.function, " ".join(line.split()), str(m.at - ls - indent), m.op, m.original,
                         m.replacement])
        n = counts.get(base, 0)
        counts[base] = n + 1
        m.key = hashlib.sha1(f"{base}|{n}".encode()).hexdigest()[:10]


def error_statuses(texts, status_type):
    # Constants of the status type whose value has the error bit set.
    decl = re.compile(r"\b(?:constexpr|const)\s+(?:inline\s+)?" + status_type + r"\s+(\w+)\s*=\s*([^;]+);")
    names = set()
    for text in texts:
        for name, init in decl.findall(text):
            if re.search(r"\bEfiError\s*\(|ERROR_BIT\b", init):
                names.add(name)
                continue
            for lit in re.findall(r"\b0[xX][0-9a-fA-F]+|\b[0-9]+", init):
                if int(lit, 0) >= 1 << 63:
                    names.add(name)
    return names


# ---------------------------------------------------------------------------
# The tree, the configuration and the sources.


def repo_files(root, exclude):
    try:
        out = subprocess.run(["git", "-C", str(root), "ls-files", "-co", "--exclude-standard", "-z"],
                             capture_output=True, check=True).stdout.decode()
        files = [f for f in out.split("\0") if f]
    except (subprocess.CalledProcessError, FileNotFoundError):
        files = []
        for d, dirs, names in os.walk(root):
            dirs[:] = [x for x in dirs if x != ".git" and not (Path(d) == root and x.startswith("build"))]
            files += [os.path.relpath(os.path.join(d, x), root) for x in names]
    ex = [str(e) for e in exclude if e is not None]
    return sorted(f for f in files if (root / f).is_file() and not any(f == e or f.startswith(e + "/") for e in ex))


def load_config(args):
    cfg = dict(DEFAULTS)
    if args.config:
        with open(args.config) as f:
            extra = json.load(f)
        unknown = set(extra) - set(DEFAULTS)
        if unknown:
            sys.exit(f"mutate: unknown config keys: {', '.join(sorted(unknown))}")
        cfg.update(extra)
    for key in DEFAULTS:
        value = getattr(args, key, None)
        if value not in (None, []):
            cfg[key] = value
    if isinstance(cfg["operators"], str):
        cfg["operators"] = cfg["operators"].split(",")
    bad = set(cfg["operators"]) - set(OPERATORS)
    if bad:
        sys.exit(f"mutate: unknown operators: {', '.join(sorted(bad))}")
    return cfg


def select_sources(root, patterns):
    files = []
    for pat in patterns:
        hits = sorted(p for p in root.glob(pat) if p.is_file()) if any(c in pat for c in "*?[") else [root / pat]
        if not hits:
            print(f"mutate: no file matches {pat}", file=sys.stderr)
        for p in hits:
            if not p.is_file():
                sys.exit(f"mutate: no such file: {pat}")
            rel = p.relative_to(root).as_posix()
            if rel not in files:
                files.append(rel)
    return sorted(files)


def collect_mutants(root, cfg, rels):
    headers = [root / f for f in repo_files(root, []) if f.endswith((".h", ".hpp"))]
    texts = [p.read_text() for p in headers] + [(root / r).read_text() for r in rels]
    errors = error_statuses(texts, cfg["status_type"])
    sources, mutants = {}, []
    for rel in rels:
        bodies = any(fnmatch.fnmatch(rel, pat) for pat in cfg["bodies_only"])
        src = SourceFile(rel, (root / rel).read_text(), bodies, errors, cfg["success"])
        sources[rel] = src
        mutants += [m for m in src.mutants() if m.op in cfg["operators"]]
    assign_keys(mutants, sources)
    return sources, mutants


# ---------------------------------------------------------------------------
# Running: workers with a tree copy and a build directory each.


def run_cmd(cmd, cwd, timeout, shell):
    """(returncode or None on timeout, output, seconds). The whole process
    group goes on a timeout, a mutant's endless loop included."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, shell=shell, executable="/bin/bash" if shell else None,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        rc = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        rc = None
    return rc, out.decode(errors="replace"), time.monotonic() - start


def sync_tree(root, files, dest):
    """Makes dest hold exactly these files; only those whose bytes differ are
    written, so the build directory stays valid."""
    keep = set(files)
    for rel in files:
        data = (root / rel).read_bytes()
        d = dest / rel
        if d.is_file() and d.stat().st_size == len(data) and d.read_bytes() == data:
            continue
        d.parent.mkdir(parents=True, exist_ok=True)
        d.write_bytes(data)
    for d, dirs, names in os.walk(dest, topdown=False):
        for name in names:
            p = Path(d) / name
            if p.relative_to(dest).as_posix() not in keep:
                p.unlink()
        if not os.listdir(d) and Path(d) != dest:
            os.rmdir(d)


def discover_test_targets(build):
    """Executable targets linking GoogleTest, from CMake's file API reply."""
    reply = build / ".cmake/api/v1/reply"
    index = sorted(reply.glob("index-*.json"))
    if not index:
        return []
    idx = json.loads(index[-1].read_text())
    model = [o for o in idx["objects"] if o["kind"] == "codemodel"][0]
    cm = json.loads((reply / model["jsonFile"]).read_text())
    found = []
    for t in cm["configurations"][0]["targets"]:
        tj = json.loads((reply / t["jsonFile"]).read_text())
        if tj["type"] != "EXECUTABLE":
            continue
        frags = " ".join(f["fragment"] for f in tj.get("link", {}).get("commandFragments", []))
        if re.search(r"gtest", frags):
            path = Path(tj["artifacts"][0]["path"])
            found.append((tj["name"], path if path.is_absolute() else build / path))
    return sorted(found)


def built_inputs(build):
    """Every file the built objects were compiled from, with how many
    objects each one feeds (ninja's dependency log); None without ninja."""
    rc, out, _ = run_cmd(["ninja", "-C", str(build), "-t", "deps"], build, 120, False)
    if rc != 0:
        return None
    counts = {}
    for line in out.splitlines():
        if line.startswith("    "):
            p = os.path.normpath(os.path.join(build, line.strip()))
            counts[p] = counts.get(p, 0) + 1
    return counts


class Abort(Exception):
    pass


class Worker:
    def __init__(self, n, run):
        self.n, self.run = n, run
        self.dir = run.work_dir / f"w{n}"
        self.src = self.dir / "src"
        self.build = self.dir / "build"

    def fill(self, command, extra=None):
        values = {"src": shlex.quote(str(self.src)), "build": shlex.quote(str(self.build)),
                  "jobs": str(self.run.jobs()), "targets": " ".join(shlex.quote(t) for t in self.run.targets)}
        values.update(extra or {})
        return command.format(**values)

    def prepare(self):
        r = self.run
        self.src.mkdir(parents=True, exist_ok=True)
        sync_tree(r.root, r.files, self.src)
        stamp = self.build / ".mutate-configure"
        command = (r.cfg["configure"] + " " + r.cfg["configure_extra"]).strip()
        if not (stamp.is_file() and stamp.read_text() == command):
            if self.build.exists():
                shutil.rmtree(self.build)
            query = self.build / ".cmake/api/v1/query"
            query.mkdir(parents=True)
            (query / "codemodel-v2").touch()
            rc, out, _ = run_cmd(self.fill(command), self.dir, 600, True)
            if rc != 0:
                raise Abort(f"worker {self.n}: configure failed:\n{out[-3000:]}")
            stamp.write_text(command)

    def baseline(self):
        r = self.run
        rc, out, secs = r.build_in(self)
        if rc != 0:
            raise Abort(f"worker {self.n}: the unmutated tree does not build:\n{out[-3000:]}")
        times = {}
        for test in r.tests:
            rc, out, secs = run_cmd(self.fill(test["cmd"]), self.build / test.get("rel", ""), 600, True)
            if rc != 0:
                raise Abort(f"worker {self.n}: '{test['name']}' fails on the unmutated tree:\n{out[-3000:]}")
            times[test["name"]] = secs
        return times

    def mutant(self, m):
        r = self.run
        path = self.src / m.file
        original = r.originals[m.file]
        result = {"status": None, "killer": "", "note": ""}
        start = time.monotonic()
        try:
            path.write_bytes(r.sources[m.file].apply(m).encode())
            rc, out, _ = r.build_in(self)
            if rc != 0:
                result["status"] = "no-compile"
                lines = out.strip().splitlines()
                errors = [ln for ln in lines if "error:" in ln] or lines[-1:] or [""]
                result["note"] = "build timed out" if rc is None else errors[0].strip()[:300]
            else:
                result["status"] = "survived"
                for test in r.ordered_tests(m.file):
                    rc, out, _ = run_cmd(self.fill(test["cmd"]), self.build / test.get("rel", ""),
                                         r.timeouts[test["name"]], True)
                    if rc == 0:
                        continue
                    result["status"] = "killed"
                    if rc is None:
                        result["killer"] = f"{test['name']} (timed out)"
                    else:
                        failed = re.findall(r"^\[  FAILED  \] (\S+)", out, re.M)
                        result["killer"] = test["name"] + (f" {failed[0]}" if failed else f" (exit {rc})")
                    r.note_kill(m.file, test["name"])
                    break
        finally:
            path.write_bytes(original)
        result["seconds"] = round(time.monotonic() - start, 2)
        return result


class Run:
    def __init__(self, root, cfg, rels, sources, mutants, quiet):
        self.root, self.cfg, self.rels, self.sources, self.mutants = root, cfg, rels, sources, mutants
        self.quiet = quiet
        self.work_dir = (root / cfg["work_dir"]).resolve()
        inside = self.work_dir.relative_to(root).as_posix() if self.work_dir.is_relative_to(root) else None
        self.files = repo_files(root, [inside])
        self.originals = {rel: (root / rel).read_bytes() for rel in rels}
        n = cfg["workers"] or max(1, (os.cpu_count() or 2) - 1)
        self.workers = [Worker(i, self) for i in range(n)]
        self.targets = list(cfg["targets"])
        self.tests = []
        self.timeouts = {}
        self.lock = threading.Lock()
        self.building = 0
        self.kills = {}
        self.results = {}
        self.done = 0

    def jobs(self):
        # Cores shared among the builds under way, so that the last few
        # mutants, or a header that many objects include, use the idle ones.
        with self.lock:
            return max(1, (os.cpu_count() or 2) // max(1, self.building))

    def build_in(self, w):
        with self.lock:
            self.building += 1
        try:
            return run_cmd(w.fill(self.cfg["build"]), w.dir, self.cfg["build_timeout"], True)
        finally:
            with self.lock:
                self.building -= 1

    def note_kill(self, rel, name):
        with self.lock:
            per = self.kills.setdefault(rel, {})
            per[name] = per.get(name, 0) + 1

    def ordered_tests(self, rel):
        # The suite that killed most mutants of this file goes first; any
        # failure ends the mutant, so the order changes only the time.
        with self.lock:
            per = dict(self.kills.get(rel, {}))
        return sorted(self.tests, key=lambda t: -per.get(t["name"], 0))

    def parallel(self, fn, label):
        errors = []

        def one(w):
            try:
                fn(w)
            except Exception as e:  # noqa: BLE001 - reported below, whatever it is
                errors.append(e)

        threads = [threading.Thread(target=one, args=(w,)) for w in self.workers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0] if isinstance(errors[0], Abort) else Abort(f"{label}: {errors[0]!r}")

    def prepare(self):
        self.work_dir.mkdir(parents=True, exist_ok=True)
        self.parallel(Worker.prepare, "prepare")
        w0 = self.workers[0]
        if not self.targets:
            found = discover_test_targets(w0.build)
            if not found:
                raise Abort("no test targets: give --targets, or configure a CMake build with GoogleTest tests")
            self.targets = [name for name, _ in found]
            paths = dict(found)
        else:
            paths = dict(discover_test_targets(w0.build))
        if self.cfg["test"]:
            self.tests = [{"name": c, "cmd": c} for c in self.cfg["test"]]
        else:
            for name in self.targets:
                if name not in paths:
                    raise Abort(f"target {name} has no executable to run; give --test commands")
                rel = paths[name].relative_to(w0.build)
                # Each worker runs its own copy; {build} is filled per worker.
                self.tests.append({"name": name, "cmd": "{build}/" + shlex.quote(str(rel)) +
                                   " --gtest_brief=1 --gtest_fail_fast", "rel": str(rel.parent)})
        times = {}
        lock = threading.Lock()

        def base(w):
            t = w.baseline()
            with lock:
                for k, v in t.items():
                    times[k] = max(times.get(k, 0), v)

        self.parallel(base, "baseline")
        for test in self.tests:
            fixed = float(self.cfg["timeout"] or 0)
            self.timeouts[test["name"]] = fixed if fixed > 0 else max(10.0, 10 * times[test["name"]])
        self.baseline_times = times
        inputs = built_inputs(w0.build)
        self.unbuilt = []
        self.cost = {}
        for rel in self.rels:
            if inputs is None:
                self.cost[rel] = 1
                continue
            n = inputs.get(os.path.normpath(w0.src / rel), 0)
            if n == 0:
                self.unbuilt.append(rel)
            self.cost[rel] = n

    def execute(self):
        todo = [m for m in self.mutants if m.file not in self.unbuilt]
        for m in self.mutants:
            if m.file in self.unbuilt:
                self.results[m.id] = {"status": "unbuilt", "killer": "", "note": "in no host test target",
                                      "seconds": 0}
        by_file = {}
        for m in todo:
            by_file.setdefault(m.file, []).append(m)
        chunks = []
        n = len(self.workers)
        for rel, ms in by_file.items():
            size = max(1, min(16, -(-len(ms) // (2 * n))))
            for i in range(0, len(ms), size):
                chunks.append((self.cost.get(rel, 1), rel, i, ms[i:i + size]))
        # The dearest first (a header rebuilds many objects), the cheap ones fill the end.
        chunks.sort(key=lambda c: (-c[0] * len(c[3]), c[1], c[2]))
        q = queue.Queue()
        for c in chunks:
            q.put(c[3])
        total = len(todo)
        width = len(str(total))

        def work(w):
            while True:
                try:
                    chunk = q.get_nowait()
                except queue.Empty:
                    return
                for m in chunk:
                    res = w.mutant(m)
                    with self.lock:
                        self.results[m.id] = res
                        self.done += 1
                        done = self.done
                    if not self.quiet:
                        extra = res["killer"] if res["status"] == "killed" else res["note"]
                        print(f"[{done:>{width}}/{total}] {res['status']:<10} {m.id}  {res['seconds']:.1f}s  {extra}",
                              file=sys.stderr, flush=True)

        self.parallel(work, "mutants")


# ---------------------------------------------------------------------------
# Reports.


def read_equivalents(path):
    """{key: (id, reason)} from lines 'KEY | ID | reason'; '#' starts a comment."""
    out = {}
    if not path or not Path(path).is_file():
        return out
    for n, line in enumerate(Path(path).read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split("|", 2)]
        if len(parts) != 3 or not re.fullmatch(r"[0-9a-f]{10}", parts[0]) or not parts[2]:
            print(f"mutate: {path}:{n}: expected 'KEY | ID | reason'", file=sys.stderr)
            continue
        out[parts[0]] = (parts[1], parts[2])
    return out


def summarize(data, equivalents):
    files = {}
    for m in data["mutants"]:
        f = files.setdefault(m["file"], {"mutants": 0, "no-compile": 0, "unbuilt": 0, "compiled": 0, "killed": 0,
                                         "survived": 0, "equivalent": 0})
        f["mutants"] += 1
        s = m["status"]
        if s in ("no-compile", "unbuilt"):
            f[s] += 1
            continue
        f["compiled"] += 1
        f[s] += 1
        if s == "survived" and m["key"] in equivalents:
            f["equivalent"] += 1
    total = {k: sum(f[k] for f in files.values()) for k in
             ("mutants", "no-compile", "unbuilt", "compiled", "killed", "survived", "equivalent")}
    for f in list(files.values()) + [total]:
        f["score"] = round(100 * f["killed"] / f["compiled"], 1) if f["compiled"] else None
        live = f["compiled"] - f["equivalent"]
        f["score_behaviour"] = round(100 * f["killed"] / live, 1) if live else None
    return files, total


def pct(x):
    return "-" if x is None else f"{x:.1f}%"


def print_report(data, equivalents, out=sys.stdout):
    files, total = summarize(data, equivalents)
    cols = ("mutants", "no-compile", "compiled", "killed", "survived", "equivalent")
    name_w = max([len(f) for f in files] + [5])
    head = f"{'file':<{name_w}} " + " ".join(f"{c:>10}" for c in cols) + f" {'score':>8} {'behaviour':>10}"
    print(head, file=out)
    for rel in sorted(files):
        f = files[rel]
        note = "  (in no host test target)" if f["unbuilt"] else ""
        print(f"{rel:<{name_w}} " + " ".join(f"{f[c]:>10}" for c in cols) +
              f" {pct(f['score']):>8} {pct(f['score_behaviour']):>10}{note}", file=out)
    print(f"{'total':<{name_w}} " + " ".join(f"{total[c]:>10}" for c in cols) +
          f" {pct(total['score']):>8} {pct(total['score_behaviour']):>10}", file=out)
    print("score: killed / compiled; behaviour: killed / (compiled - survivors listed as equivalent)", file=out)
    if "wall_seconds" in data:
        print(f"wall time {data['wall_seconds']:.0f} s with {data['workers']} workers "
              f"(preparing {data['phases']['prepare']:.0f} s, mutants {data['phases']['mutants']:.0f} s)", file=out)

    survivors = [m for m in data["mutants"] if m["status"] == "survived"]
    live = [m for m in survivors if m["key"] not in equivalents]
    print(f"\nSurvivors not listed as equivalent: {len(live)}", file=out)
    for m in live:
        fn = f"  in {m['function']}" if m["function"] else ""
        print(f"\n{m['key']} | {m['id']}  ({OPERATORS[m['op']]}{fn})", file=out)
        for line in m["diff"]:
            print("    " + line, file=out)
    listed = [m for m in survivors if m["key"] in equivalents]
    if listed:
        print(f"\nSurvivors listed as equivalent: {len(listed)}", file=out)
        for m in listed:
            print(f"  {m['key']} | {m['id']} | {equivalents[m['key']][1]}", file=out)
    by_key = {m["key"]: m for m in data["mutants"]}
    files_run = {m["file"] for m in data["mutants"]}
    stale = [k for k in equivalents if k not in by_key and equivalents[k][0].split(":")[0] in files_run]
    wrong = [k for k in equivalents if k in by_key and by_key[k]["status"] == "killed"]
    if wrong:
        print("\nListed as equivalent but killed (the entry is wrong):", file=out)
        for k in wrong:
            print(f"  {k} | {by_key[k]['id']} | {by_key[k]['killer']}", file=out)
    if stale and not data.get("partial"):
        print(f"\nEquivalents with no such mutant in this run ({len(stale)}; the code changed, or it was "
              "not mutated):", file=out)
        for k in stale:
            print(f"  {k} | {equivalents[k][0]}", file=out)


def compare(old, new, out=sys.stdout):
    a = {m["key"]: m for m in old["mutants"]}
    b = {m["key"]: m for m in new["mutants"]}
    changed = [(a[k], b[k]) for k in b if k in a and a[k]["status"] != b[k]["status"]]
    gone = [a[k] for k in a if k not in b]
    added = [b[k] for k in b if k not in a]
    for x, y in sorted(changed, key=lambda p: p[1]["id"]):
        print(f"{x['status']:>10} -> {y['status']:<10} {y['key']} | {y['id']}", file=out)
    for m in added:
        print(f"{'new':>10} -> {m['status']:<10} {m['key']} | {m['id']}", file=out)
    for m in gone:
        print(f"{m['status']:>10} -> {'gone':<10} {m['key']} | {m['id']}", file=out)
    print(f"{len(changed)} changed, {len(added)} new, {len(gone)} gone", file=out)


# ---------------------------------------------------------------------------


def git_state(root):
    def git(*a):
        r = subprocess.run(["git", "-C", str(root), *a], capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else ""

    return git("rev-parse", "HEAD"), bool(git("status", "--porcelain", "--untracked-files=no"))


def main():
    ap = argparse.ArgumentParser(description=__doc__ or "Mutation testing of the product sources.",
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="Command templates take {src} (a worker's tree copy), {build} (its build "
                                        "directory), {jobs} (ninja -j) and {targets}.")
    sub = ap.add_subparsers(dest="cmd", required=True)

    def common(p):
        p.add_argument("sources", nargs="*", help="files or globs relative to the root (default: %s)" %
                       " ".join(DEFAULTS["sources"]))
        p.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent)
        p.add_argument("--config", help="JSON file with any of the options below")
        p.add_argument("--operators", help="comma-separated subset of: " + ", ".join(OPERATORS))
        p.add_argument("--bodies-only", dest="bodies_only", action="append",
                       help="glob of files mutated only inside function bodies (default: *.h, *.hpp)")
        p.add_argument("--filter", help="only mutants whose id matches this regular expression")
        p.add_argument("--survivors-of", dest="survivors_of", metavar="RUN.json",
                       help="only the mutants that survived that run (to try them under another build, say)")

    p_list = sub.add_parser("list", help="print the mutants")
    common(p_list)
    p_run = sub.add_parser("run", help="build and test every mutant")
    common(p_run)
    p_run.add_argument("-j", "--workers", type=int, help="parallel workers (default: nproc - 1)")
    p_run.add_argument("--work-dir", dest="work_dir", help="tree copies and build directories (default: %s)" %
                       DEFAULTS["work_dir"])
    p_run.add_argument("--configure", help="configure command (default: %s)" % DEFAULTS["configure"])
    p_run.add_argument("--configure-extra", dest="configure_extra", help="arguments added to the configure command")
    p_run.add_argument("--build", help="build command (default: %s)" % DEFAULTS["build"])
    p_run.add_argument("--targets", nargs="+", help="build targets (default: executables linking GoogleTest)")
    p_run.add_argument("--test", action="append", help="a test command; repeat for more (default: each "
                       "target's executable)")
    p_run.add_argument("--timeout", type=float, help="seconds per test command (default: 10 x baseline, >= 10)")
    p_run.add_argument("--build-timeout", dest="build_timeout", type=float)
    p_run.add_argument("--equivalents", help="survivors judged equivalent (default: %s)" % DEFAULTS["equivalents"])
    p_run.add_argument("--json", help="where the results go (default: WORK_DIR/results.json)")
    p_run.add_argument("--max", type=int, help="only the first N mutants (a quick try)")
    p_run.add_argument("-q", "--quiet", action="store_true", help="no line per mutant")
    p_rep = sub.add_parser("report", help="report a run again")
    p_rep.add_argument("json")
    p_rep.add_argument("--equivalents", help="default: the run's own file")
    p_cmp = sub.add_parser("compare", help="outcomes that changed between two runs")
    p_cmp.add_argument("old")
    p_cmp.add_argument("new")
    args = ap.parse_args()
    for name in ("json", "old", "new", "survivors_of"):
        path = getattr(args, name, None)
        if args.cmd != "run" or name == "survivors_of":
            if path and not Path(path).is_file():
                sys.exit(f"mutate: no such file: {path}")

    if args.cmd == "report":
        data = json.loads(Path(args.json).read_text())
        eq = args.equivalents or data.get("equivalents_file")
        print_report(data, read_equivalents(eq))
        return 0
    if args.cmd == "compare":
        compare(json.loads(Path(args.old).read_text()), json.loads(Path(args.new).read_text()))
        return 0

    root = args.root.resolve()
    cfg = load_config(args)
    rels = select_sources(root, cfg["sources"])
    try:
        sources, mutants = collect_mutants(root, cfg, rels)
    except SyntaxError as e:
        sys.exit(f"mutate: {e}")
    if args.filter:
        mutants = [m for m in mutants if re.search(args.filter, m.id)]
    if args.survivors_of:
        old = json.loads(Path(args.survivors_of).read_text())
        keys = {m["key"] for m in old["mutants"] if m["status"] == "survived"}
        mutants = [m for m in mutants if m.key in keys]

    if args.cmd == "list":
        for m in mutants:
            print(f"{m.key} | {m.id}  ({m.function or 'file scope'})")
            for line in m.diff:
                print("    " + line)
        counts = {}
        for m in mutants:
            counts[m.file] = counts.get(m.file, 0) + 1
        for rel in rels:
            print(f"{rel}: {counts.get(rel, 0)}", file=sys.stderr)
        print(f"total: {len(mutants)}", file=sys.stderr)
        return 0

    if args.max:
        mutants = mutants[:args.max]
    eq_path = root / cfg["equivalents"]
    started = time.time()
    t0 = time.monotonic()
    run = Run(root, cfg, rels, sources, mutants, args.quiet)
    print(f"mutate: {len(mutants)} mutants in {len(rels)} files, {len(run.workers)} workers", file=sys.stderr)
    commit, dirty = git_state(root)
    json_path = Path(args.json) if args.json else run.work_dir / "results.json"
    partial = False
    t1 = t0
    try:
        run.prepare()
        t1 = time.monotonic()
        print(f"mutate: workers ready in {t1 - t0:.0f} s; tests {', '.join(t['name'] for t in run.tests)}",
              file=sys.stderr)
        run.execute()
    except Abort as e:
        print(f"mutate: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        partial = True
        print("mutate: interrupted; the results so far are kept", file=sys.stderr)
    t2 = time.monotonic()
    data = {
        "version": 1,
        "root": str(root),
        "commit": commit,
        "dirty": dirty,
        "started": time.strftime("%Y-%m-%dT%H:%M:%S%z", time.localtime(started)),
        "wall_seconds": round(t2 - t0, 1),
        "phases": {"prepare": round(t1 - t0, 1), "mutants": round(t2 - t1, 1)},
        "workers": len(run.workers),
        "partial": partial,
        "config": cfg,
        "tests": [{"name": t["name"], "timeout": run.timeouts.get(t["name"]),
                   "baseline_seconds": round(getattr(run, "baseline_times", {}).get(t["name"], 0), 3)}
                  for t in run.tests],
        "unbuilt": getattr(run, "unbuilt", []),
        "equivalents_file": str(eq_path),
        "mutants": [dict(m.as_json(), **run.results[m.id]) for m in mutants if m.id in run.results],
    }
    json_path.parent.mkdir(parents=True, exist_ok=True)
    json_path.write_text(json.dumps(data, indent=1) + "\n")
    print_report(data, read_equivalents(eq_path))
    print(f"\nresults: {json_path}")
    return 1 if partial else 0


if __name__ == "__main__":
    sys.exit(main())
