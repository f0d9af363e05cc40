"""Weights that a plan needs in another tiling: a loaded model holds each of
them once however many plans it runs, and a caller's tensor keeps its own
contents beside the copy."""

import os

import numpy as np
import pytest

import tazu
from tazu import Builder, DType, LoadedModel

SIZE = 1024


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mib(reset=False):
    """The process's peak resident memory (set back to the current when `reset`)."""
    if reset:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024


def single_products(b, rng):
    """Eight chained f32 products (32 MiB of weights), stored as the products
    ask."""
    ws = [rng.standard_normal((SIZE, SIZE), dtype=np.float32) / 32 for _ in range(8)]
    y = b.input([1, SIZE], name="x", dims={0: "rows"})
    for i, w in enumerate(ws):
        y = b.matmul(y, b.param(w, f"w{i}"))
    b.mark_output(y, "y")

    def feed(rows):
        return {"x": rng.standard_normal((rows, SIZE), dtype=np.float32)}

    def reference(x):
        y = x["x"]
        for w in ws:
            y = y @ w
        return y

    return ws, feed, reference, 1e-3


def half_products(b, rng):
    """Four chained f16 products (32 MiB of weights), stored as the products
    ask."""
    ws = [(rng.standard_normal((2 * SIZE, 2 * SIZE), dtype=np.float32) / 45).astype(np.float16) for _ in range(4)]
    y = b.input([1, 2 * SIZE], DType.F16, name="x", dims={0: "rows"})
    for i, w in enumerate(ws):
        y = b.matmul(y, b.param(w.astype(np.float32), f"w{i}", dtype=DType.F16))
    b.mark_output(y, "y")

    def feed(rows):
        return {"x": rng.standard_normal((rows, 2 * SIZE), dtype=np.float32).astype(np.float16)}

    def reference(x):
        y = x["x"].astype(np.float32)
        for w in ws:
            y = (y @ w.astype(np.float32)).astype(np.float16).astype(np.float32)
        return y

    return ws, feed, reference, 5e-2


def gathered_table(b, rng):
    """An f32 table (33 MiB) whose rows are gathered, then a product: a table
    is re-tiled to whole rows (edge tiles on both axes)."""
    rows, cols = 8 * SIZE + 40, SIZE + 20
    table = rng.standard_normal((rows, cols), dtype=np.float32)
    w = rng.standard_normal((cols, SIZE), dtype=np.float32) / 32
    ids = b.input([1, 1], DType.I32, name="ids", dims={1: "seq"})
    b.mark_output(b.matmul(b.gather(b.param(table, "table"), ids, axis=0), b.param(w, "w")), "y")

    def feed(n):
        return {"ids": rng.integers(0, rows, (1, n)).astype(np.int32)}

    def reference(x):
        return table[x["ids"]] @ w

    return [table, w], feed, reference, 1e-3


@pytest.mark.parametrize("model", [single_products, half_products, gathered_table])
def test_loaded_model_holds_each_weight_once(tmp_path, model):
    rng = np.random.default_rng(3)
    path = str(tmp_path / "model.tazu")
    with tazu.Context(threads=2) as ctx, Builder(ctx) as b:
        ws, feed, reference, tol = model(b, rng)
        b.export(path)
    weights = sum(w.nbytes for w in ws) / 2**20
    largest = max(w.nbytes for w in ws) / 2**20
    with tazu.Context(threads=2) as ctx:
        before = rss_mib()
        m = LoadedModel.load(ctx, path)
        peak_mib(reset=True)  # from after the load on
        # One row, then a plan for another row count that finds the copies
        # made for the first while the stored weights are given back, then
        # the first again.
        for rows in (1, 64, 1):
            x = feed(rows)
            got = m(**x)["y"].astype(np.float32)
            np.testing.assert_allclose(got, reference(x), rtol=tol, atol=tol)
        grown, peak = rss_mib() - before, peak_mib() - before
        m.close()
    # Twice the weights before (the stored tiling kept beside the copy).
    assert grown < 1.15 * weights + 8, f"{grown:.0f} MiB resident for {weights:.0f} MiB of weights"
    # Making the first plan holds no more than one weight twice at a time.
    assert peak < 1.15 * weights + largest + 8, f"{peak:.0f} MiB at the peak for {weights:.0f} MiB of weights"


def test_callers_weight_keeps_its_contents_beside_the_copy():
    rng = np.random.default_rng(5)
    w_np = rng.standard_normal((SIZE, SIZE), dtype=np.float32)
    with tazu.Context(threads=2) as ctx, Builder(ctx) as b:
        w = ctx.tensor(w_np)
        x = b.input([1, SIZE], name="x", dims={0: "rows"})
        b.mark_output(b.matmul(x, b.param(w)), "y")
        m = b.compile()
        xs = rng.standard_normal((16, SIZE), dtype=np.float32)
        np.testing.assert_allclose(m(x=xs)["y"], xs @ w_np, rtol=1e-3, atol=1e-3)
        np.testing.assert_array_equal(w.numpy(), w_np)
        # A new value of the caller's tensor reaches the plan's copy.
        w.write(-w_np)
        np.testing.assert_allclose(m(x=xs)["y"], -(xs @ w_np), rtol=1e-3, atol=1e-3)
        m.close()


# Rows, K, N: one row; a few rows; row, K and column tiles with edges.
PROMPT_SHAPES = [(1, 300, 200), (5, 512, 640), (130, 600, 520), (64, 1024, 2048)]


def test_prompt_shaped_products_match_numpy():
    rng = np.random.default_rng(6)
    with tazu.Context(threads=3) as ctx:
        for rows, k, n in PROMPT_SHAPES:
            w = rng.standard_normal((k, n), dtype=np.float32)
            with Builder(ctx) as b:
                x = b.input([1, 1, k], name="x", dims={1: "seq"})
                b.mark_output(b.matmul(x, b.param(w)), "y")
                m = b.compile()
            # Every row count twice over one model: plans of both shapes.
            for r in (rows, 1, rows):
                xs = rng.standard_normal((1, r, k), dtype=np.float32)
                np.testing.assert_allclose(m(x=xs)["y"], xs @ w, rtol=1e-4, atol=1e-3 * np.sqrt(k),
                                           err_msg=f"{r}x{k}x{n}")
            m.close()


def shared_weight(b, rng, plain_first):
    """W [64, 128] read by a plain product ([2, 64] @ W) and a transposed one ([65, 128] @ W^T)."""
    w = rng.standard_normal((64, 128), dtype=np.float32)
    a, c = b.input([2, 64], name="a"), b.input([65, 128], name="c")
    wv = b.param(w)
    if plain_first:
        b.mark_output(b.matmul(a, wv), "plain")
    b.mark_output(b.matmul(c, wv, transpose_b=True), "rows")
    if not plain_first:
        b.mark_output(b.matmul(a, wv), "plain")
    feed = {"a": rng.standard_normal((2, 64), dtype=np.float32), "c": rng.standard_normal((65, 128), dtype=np.float32)}
    return w, c, feed


def tied_table(b, rng, gather_first):
    """A table [300, 96] whose rows are gathered and that is the transposed product's weight (a tied head)."""
    table = rng.standard_normal((300, 96), dtype=np.float32)
    ids, h = b.input([1, 7], DType.I32, name="ids"), b.input([1, 65, 96], name="h")
    t = b.param(table)
    if gather_first:
        b.mark_output(b.gather(t, ids), "rows_of")
    b.mark_output(b.matmul(h, t, transpose_b=True), "rows")
    if not gather_first:
        b.mark_output(b.gather(t, ids), "rows_of")
    feed = {"ids": rng.integers(0, 300, (1, 7)).astype(np.int32), "h": rng.standard_normal((1, 65, 96), dtype=np.float32)}
    return table, h, feed


@pytest.mark.parametrize("make,first", [(shared_weight, True), (shared_weight, False), (tied_table, True),
                                        (tied_table, False)])
def test_weight_read_in_rows_and_columns_gives_one_layouts_bits(tmp_path, make, first):
    """A weight that another step reads too (a plain product, a gather) is
    laid out in columns for its transposed product all the same, whichever
    step comes first: the product gives the bits of the same product by a
    weight of its own, and the loaded package the compiled model's bits."""
    rng = np.random.default_rng(9)
    path = str(tmp_path / "shared.tazu")
    with tazu.Context(threads=2) as ctx:
        with Builder(ctx) as b:
            w, operand, feed = make(b, rng, first)
            b.mark_output(b.matmul(operand, b.param(w.copy()), transpose_b=True), "alone")
            compiled = b.compile()
            b.export(path)
        loaded = LoadedModel.load(ctx, path)
        got, again = compiled(**feed), loaded(**feed)
        assert got["rows"].tobytes() == got["alone"].tobytes()
        for name in got:
            assert got[name].tobytes() == again[name].tobytes(), f"the loaded package differs at {name}"
        loaded.close()
        compiled.close()


@pytest.mark.parametrize("transposed", [False, True], ids=["plain", "transposed"])
@pytest.mark.parametrize("shape", [(96, 99), (700, 512)])
@pytest.mark.parametrize("read", [
    lambda b, w: b.sum(w, axis=0),
    lambda b, w: b.sum(w, axis=1),
    lambda b, w: b.sum(w),
    lambda b, w: b.layer_norm(w, b.param(np.ones(b.value_shape(w)[-1], np.float32))),
    lambda b, w: b.softmax(w, axis=1),
], ids=["sum_axis0", "sum_axis1", "sum_all", "layer_norm", "softmax"])
def test_weight_a_product_and_a_row_step_read_gives_the_compiled_bits(tmp_path, read, shape, transposed):
    """A weight read by a product and by a sum or a norm: the loaded package keeps the tiling a
    caller's tensor has for it, so the sum's order, and its bits, are the compiled model's."""
    rng = np.random.default_rng(11)
    path = str(tmp_path / "read.tazu")
    k, n = shape
    w = rng.standard_normal((n, k) if transposed else (k, n), dtype=np.float32)
    feed = {"x": rng.standard_normal((4, k), dtype=np.float32)}
    with tazu.Context(threads=2) as ctx:
        with Builder(ctx) as b:
            wv = b.param(w)
            b.mark_output(b.matmul(b.input([4, k], name="x"), wv, transpose_b=transposed), "y")
            b.mark_output(read(b, wv), "r")
            compiled = b.compile()
            b.export(path)
        loaded = LoadedModel.load(ctx, path)
        got, again = compiled(**feed), loaded(**feed)
        for name in got:
            assert got[name].tobytes() == again[name].tobytes(), f"the loaded package differs at {name}"
        loaded.close()
        compiled.close()
