"""Generates the C source of the extension module tazu._tazu_cffi.

The declarations come from include/tazu.h, between the TAZU_CDEF_BEGIN and
TAZU_CDEF_END markers, so the header stays the one source of the interface.
CFFI runs in out-of-line API mode: the emitted C file is compiled into
libtazu.so by the build, next to the functions it calls.

usage: build_cffi.py HEADER OUTPUT_C
"""

import re
import sys

import cffi

MODULE = "tazu._tazu_cffi"
BEGIN = "/* TAZU_CDEF_BEGIN */"
END = "/* TAZU_CDEF_END */"


def strip_comments(text):
    # Keeps string and char literals intact; comments become one blank.
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            if j < 0:
                raise SystemExit("build_cffi: unterminated comment in header")
            out.append(" " + "\n" * text.count("\n", i, j))
            i = j + 2
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def strip_attributes(text):
    # __attribute__((...)) with nested parentheses.
    out = []
    pos = 0
    for m in re.finditer(r"\b__attribute__\s*\(", text):
        if m.start() < pos:
            continue
        depth, j = 1, m.end()
        while j < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[j], 0)
            j += 1
        out.append(text[pos:m.start()])
        pos = j
    out.append(text[pos:])
    return "".join(out)


INT_DEFINE = re.compile(r"#\s*define\s+([A-Za-z_]\w*)\s+(\(?[-+]?(?:0[xX][0-9a-fA-F]+|\d+)[uUlL]*\)?)\s*$")


def extract_cdef(header_text):
    b = header_text.find(BEGIN)
    e = header_text.find(END)
    if b < 0 or e < 0 or e < b:
        raise SystemExit("build_cffi: TAZU_CDEF_BEGIN/END markers not found")
    body = strip_comments(header_text[b + len(BEGIN):e])
    # Join continued preprocessor lines before looking at them.
    body = re.sub(r"\\\n", " ", body)
    lines = []
    for line in body.splitlines():
        s = line.strip()
        if s.startswith("#"):
            # Integer constants are the only macros CFFI can take; other
            # directives (guards, helper macros) are not part of the ABI.
            m = INT_DEFINE.match(s)
            if m:
                value = m.group(2).strip("()").rstrip("uUlL")
                lines.append(f"#define {m.group(1)} {value}")
            continue
        lines.append(line)
    cdef = "\n".join(lines)
    cdef = re.sub(r"\bTAZU_API\b", "", cdef)
    cdef = strip_attributes(cdef)
    cdef = re.sub(r"[ \t]+\n", "\n", cdef)
    cdef = re.sub(r"\n{3,}", "\n\n", cdef)
    return cdef.strip() + "\n"


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__.strip().splitlines()[-1])
    header, out_c = argv[1], argv[2]
    with open(header, encoding="utf-8") as f:
        cdef = extract_cdef(f.read())
    ffi = cffi.FFI()
    ffi.cdef(cdef)
    ffi.set_source(MODULE, '#include "tazu.h"\n')
    ffi.emit_c_code(out_c)


if __name__ == "__main__":
    main(sys.argv)
