"""Weights that a plan needs in another tiling: a loaded model holds each of
them once however many plans it runs, and a caller's tensor keeps its own
contents beside the copy."""

import os

import numpy as np

import tazu
from tazu import Builder, LoadedModel

SIZE, LAYERS = 1024, 8  # 32 MiB of f32 weights, stored in the default tiling


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def chained_products(tmp_path):
    rng = np.random.default_rng(3)
    ws = [rng.standard_normal((SIZE, SIZE), dtype=np.float32) / np.float32(32) for _ in range(LAYERS)]
    path = str(tmp_path / "chain.tazu")
    with tazu.Context(threads=2) as ctx, Builder(ctx) as b:
        y = b.input([1, SIZE], name="x", dims={0: "rows"})
        for i, w in enumerate(ws):
            y = b.matmul(y, b.param(w, f"w{i}"))
        b.mark_output(y, "y")
        b.export(path)
    return path, ws


def reference(ws, x):
    for w in ws:
        x = x @ w
    return x


def test_loaded_model_holds_each_weight_once(tmp_path):
    path, ws = chained_products(tmp_path)
    weights = LAYERS * SIZE * SIZE * 4 / 2**20
    rng = np.random.default_rng(4)
    with tazu.Context(threads=2) as ctx:
        before = rss_mib()
        m = LoadedModel.load(ctx, path)
        # One row, then a plan for another row count that finds the copies
        # made for the first while the stored weights are given back, then
        # the first again.
        for rows in (1, 64, 1):
            x = rng.standard_normal((rows, SIZE), dtype=np.float32)
            got = m(x=x)["y"]
            np.testing.assert_allclose(got, reference(ws, x), rtol=1e-3, atol=1e-3)
        grown = rss_mib() - before
        m.close()
    # Twice the weights before (the stored tiling kept beside the copy).
    assert grown < 1.15 * weights + 8, f"{grown:.0f} MiB resident for {weights:.0f} MiB of weights"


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
