"""The cdef taken from tazu.h must survive the header forms the C interface uses."""

import importlib.util
import pathlib

import cffi
import pytest

# Loaded by path: putting bindings/python on sys.path would shadow the built
# tazu package with its source folder.
_path = pathlib.Path(__file__).resolve().parents[2] / "bindings" / "python" / "build_cffi.py"
_spec = importlib.util.spec_from_file_location("build_cffi", _path)
build_cffi = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(build_cffi)

HEADER = """
#ifndef X_H
#define X_H
#define TAZU_API __attribute__((visibility("default")))
/* TAZU_CDEF_BEGIN */
#define TAZU_MAX_RANK 8u
#define TAZU_NAME_CAP (64)
typedef struct TazuContext TazuContext;   // opaque handle
typedef enum TazuKind {
    TAZU_KIND_A = 0,
    TAZU_KIND_B = 7,   /* explicit value, comment with a "quote */
    TAZU_KIND_C = -1,
    TAZU_KIND_D = 1 << 4,
} TazuKind;
typedef struct TazuRecord {
    TazuKind kind;
    char label[TAZU_NAME_CAP];
    int64_t dims[TAZU_MAX_RANK];
    const char* name;
} TazuRecord;
TAZU_API __attribute__((warn_unused_result)) TazuStatus
    tazu_record_fill(TazuContext* ctx,
                     const TazuRecord* rec, size_t count);
#if defined(__cplusplus)
#define TAZU_NOT_A_CONSTANT(x) ((x) + 1)
#endif
/* TAZU_CDEF_END */
#endif
"""


def test_extracts_declarations_cffi_accepts():
    cdef = build_cffi.extract_cdef(HEADER)
    assert "TAZU_API" not in cdef and "__attribute__" not in cdef and "#if" not in cdef
    assert "TAZU_NOT_A_CONSTANT" not in cdef
    ffi = cffi.FFI()
    ffi.cdef("typedef enum TazuStatus { TAZU_OK = 0 } TazuStatus;\n" + cdef)
    assert ffi.sizeof("TazuRecord") == 4 + 64 + 4 + 8 * 8 + 8
    assert ffi.typeof("TazuContext*").item.kind == "struct"
    assert "tazu_record_fill" in cdef and "#define TAZU_MAX_RANK 8" in cdef
    assert "#define TAZU_NAME_CAP 64" in cdef


def test_markers_are_required():
    with pytest.raises(SystemExit, match="TAZU_CDEF_BEGIN"):
        build_cffi.extract_cdef("int tazu_x(void);")
