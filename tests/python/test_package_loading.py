"""Package files as users make and meet them: a while-loop (the common form,
trip count 2^31 - 1 and a condition) exports, loads and stops on its
condition; a large file that is not a package is refused from its header,
fast and at the cost of that header."""

import time

import numpy as np
import pytest

import tazu
from process_memory import peak_rss, peak_rss_reset
from tazu import Builder, LoadedModel


def while_doubling(ctx, b, trip):
    """acc doubled while the count stays below 5: [i, acc, go] carried."""
    i = b.input([1], tazu.DType.I32, name="i")
    acc = b.input([4], name="acc")
    go = b.input([1], tazu.DType.I32, name="go")
    one = b.param(np.array([1], np.int32))
    five = b.param(np.array([5], np.int32))
    b.begin_region()
    i1 = b.add(i, one)
    body = b.end_region([i1, b.add(acc, acc), b.lt(i1, five)])
    _, out, _ = b.loop([i, acc, go], body, trip=trip, cond_carry=2)
    b.mark_output(out, "out")


@pytest.mark.parametrize("trip", [2**31 - 1, 2**64 - 1])
def test_while_loop_exports_loads_and_stops_on_its_condition(ctx, b, tmp_path, trip):
    while_doubling(ctx, b, trip)
    b.export(tmp_path / "while.tazu")
    m = LoadedModel.load(ctx, str(tmp_path / "while.tazu"), absolute=True)
    out = m(i=np.zeros(1, np.int32), acc=np.arange(4, dtype=np.float32), go=np.ones(1, np.int32))["out"]
    np.testing.assert_array_equal(out, np.arange(4, dtype=np.float32) * 32)
    m.close()


@pytest.mark.parametrize("head", [b"", b"TAZU\x0d\x00\x00\x00", b"TAZU\x0c\x00\x00\x00"],
                         ids=["zeros", "package header, no directory", "older version"])
def test_a_large_file_that_is_no_package_is_refused_from_its_header(ctx, tmp_path, head):
    """2 GiB (sparse) whose first bytes are zeros, a package's magic and
    version over zeros, or another version: refused in milliseconds without
    reading the file."""
    path = tmp_path / "big.tazu"
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(2 << 30)
    peak_rss_reset()
    before = peak_rss()
    t0 = time.perf_counter()
    with pytest.raises(tazu.TazuError) as e:
        LoadedModel.load(ctx, str(path), absolute=True)
    seconds = time.perf_counter() - t0
    older = head.startswith(b"TAZU\x0c")
    assert e.value.status == (tazu.lib.TAZU_UNSUPPORTED if older else tazu.lib.TAZU_INVALID_ARGUMENT)
    assert e.value.message == ("load_model_path_absolute: "
                               + ("UnsupportedVersion" if older else "InvalidFormat"))
    assert seconds < 0.1
    assert peak_rss() - before < 4 << 20


def test_a_run_whose_shapes_the_graph_refuses_is_an_argument_fault(ctx, b, tmp_path):
    """The first 1,000 rows of x [n, 4]: a package that loads, and a run
    with 8 rows that its graph cannot be inferred for, refused as the
    caller's argument (not an internal error) and saying why."""
    x = b.input([2000, 4], name="x", dims={0: "n"})
    b.mark_output(b.slice(x, [0, 0], [1000, 4]), "y")
    b.export(tmp_path / "slice.tazu")
    m = LoadedModel.load(ctx, str(tmp_path / "slice.tazu"), absolute=True)
    assert m(x=np.ones((1500, 4), np.float32))["y"].shape == (1000, 4)
    with pytest.raises(tazu.TazuError) as e:
        m(x=np.ones((8, 4), np.float32))
    assert e.value.status == tazu.lib.TAZU_INVALID_ARGUMENT
    assert e.value.message.startswith(
        "loaded_model_run: InvalidArgument (the model cannot be inferred for these input shapes: ")
    m.close()
