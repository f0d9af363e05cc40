"""The extension module as Python sees it (run with PYTHONPATH=build/python)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from tazu._tazu_cffi import ffi, lib

HEADER = pathlib.Path(__file__).resolve().parents[2] / "include" / "tazu.h"


@pytest.mark.parametrize(
    "status, text",
    [
        (lib.TAZU_OK, "TAZU_OK"),
        (lib.TAZU_INVALID_ARGUMENT, "TAZU_INVALID_ARGUMENT"),
        (lib.TAZU_OUT_OF_MEMORY, "TAZU_OUT_OF_MEMORY"),
        (lib.TAZU_UNSUPPORTED, "TAZU_UNSUPPORTED"),
        (lib.TAZU_INTERNAL_ERROR, "TAZU_INTERNAL_ERROR"),
    ],
)
def test_status_string(status, text):
    assert ffi.string(lib.tazu_status_string(status)).decode() == text


def test_status_values_match_c_interface():
    assert [lib.TAZU_OK, lib.TAZU_INVALID_ARGUMENT, lib.TAZU_OUT_OF_MEMORY, lib.TAZU_UNSUPPORTED,
            lib.TAZU_INTERNAL_ERROR] == [0, 1, 2, 3, 4]
    assert ffi.sizeof("TazuStatus") == ffi.sizeof("int")


def test_version():
    assert (lib.tazu_version_major(), lib.tazu_version_minor(), lib.tazu_version_patch()) == (0, 0, 1)
    import tazu

    assert tazu.__version__ == "0.0.1"


@pytest.mark.parametrize("value, said", [("timelime", True), ("Timeline", False), ("summary", False), ("1", False),
                                         ("0", False), ("off", False)])
def test_an_unrecognised_profile_setting_says_so(value, said):
    env = {**os.environ, "TAZU_PROFILE": value}
    r = subprocess.run([sys.executable, "-c", "import tazu; tazu.Context(threads=1).close()"], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert (f"TAZU_PROFILE={value} is not a setting" in r.stderr) == said, r.stderr


def test_module_is_the_library():
    import tazu._tazu_cffi as mod

    assert os.path.basename(os.path.realpath(mod.__file__)) == "libtazu.so"


def test_every_declared_function_and_constant_is_exposed():
    text = HEADER.read_text()
    body = text[text.index("TAZU_CDEF_BEGIN"):text.index("TAZU_CDEF_END")]
    body = re.sub(r"/\*.*?\*/", " ", body, flags=re.S)
    functions = set(re.findall(r"\b(tazu_\w+)\s*\(", body))
    constants = set(re.findall(r"\b(TAZU_[A-Z0-9_]+)\s*(?:=|,|\n\s*})", body))
    assert functions and constants
    missing = sorted(n for n in functions | constants if not hasattr(lib, n))
    assert missing == []
