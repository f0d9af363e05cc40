"""Models with q8_0 and q4_0 weights, compiled and exported-then-loaded, on
one and two threads, against numpy on the dequantised weights. The int8
kernels quantise the activations per 32 values, so results agree to within
a small fraction of sum(|x| * |w|)."""

import numpy as np
import pytest

import tazu
from tazu import Builder, DType, LoadedModel
from tazu.builder import Op


def quantize_blocks(w, axis, dtype):
    """Blocks of 32 along ``axis`` in row-major order of the block grid, and
    the values they stand for."""
    moved = np.moveaxis(w, axis, -1)
    blocks = moved.reshape(*moved.shape[:-1], -1, 32)
    amax = np.abs(blocks).max(axis=-1, keepdims=True)
    if dtype == DType.Q8_0:
        scale = (amax / 127).astype(np.float16)
        d = scale.astype(np.float32)
        q = np.clip(np.round(np.divide(blocks, d, out=np.zeros_like(blocks), where=d != 0)), -127, 127)
        payload = q.astype(np.int8).view(np.uint8)
    else:
        scale = (amax / 7).astype(np.float16)
        d = scale.astype(np.float32)
        q = np.clip(np.round(np.divide(blocks, d, out=np.zeros_like(blocks), where=d != 0)), -8, 7)
        nib = (q + 8).astype(np.uint8)
        payload = nib[..., 0::2] | (nib[..., 1::2] << 4)
    deq = (q * d).reshape(moved.shape)
    # The grid's row-major order follows the original axes, with the blocked
    # axis in its own place.
    grid = np.concatenate([scale.view(np.uint8).reshape(*scale.shape[:-1], 2), payload], axis=-1)
    grid = np.moveaxis(grid, -2, axis if axis >= 0 else grid.ndim - 2 + axis)
    return np.ascontiguousarray(grid).tobytes(), np.moveaxis(deq, -1, axis).astype(np.float32)


def assert_close_to_quantised(got, x, w):
    ref = x.astype(np.float64) @ w.astype(np.float64)
    bound = 0.01 * (np.abs(x).astype(np.float64) @ np.abs(w).astype(np.float64)) + 1e-5
    assert np.all(np.isfinite(got))
    assert np.all(np.abs(got - ref) <= bound), np.max(np.abs(got - ref) / bound)


def build(ctx, k, n, dtype, transposed, blocks):
    b = Builder(ctx)
    x = b.input([1, k])
    b.name(x, "x")
    b.add_dim_symbol(x, 0, "rows")
    shape = [n, k] if transposed else [k, n]
    w = b.param(ctx.quantized(blocks, shape, dtype, axis=1 if transposed else 0), name="w")
    y = b.op(Op.MATMUL_NT if transposed else Op.MATMUL, [x, w], matmul={"alpha": 1.0, "beta": 0.0})
    b.mark_output(y, "y")
    return b


CASES = [
    # (dtype, transposed, K, N): K of 512 spans two K tiles, so one-row
    # products take the split-K path; N not a multiple of the column tile.
    (DType.Q8_0, False, 512, 300),
    (DType.Q4_0, False, 512, 300),
    (DType.Q8_0, False, 96, 40),
    (DType.Q4_0, False, 64, 520),
    (DType.Q8_0, True, 256, 72),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("dtype,transposed,k,n", CASES)
def test_quantised_weights_match_numpy(tmp_path, threads, dtype, transposed, k, n):
    rng = np.random.default_rng(k * 7 + n)
    w = rng.standard_normal((n, k) if transposed else (k, n)).astype(np.float32)
    blocks, deq = quantize_blocks(w, 1 if transposed else 0, dtype)
    w_kn = deq.T if transposed else deq
    with tazu.Context(threads=threads) as ctx:
        with build(ctx, k, n, dtype, transposed, blocks) as b:
            compiled = LoadedModel.from_compiled(b.compile())
            path = tmp_path / "q.tazu"
            b.export(path)
        loaded = LoadedModel.load(ctx, path)
        for rows in (1, 7, 130):
            x = rng.standard_normal((rows, k)).astype(np.float32)
            for m in (compiled, loaded):
                assert_close_to_quantised(m(x=x)["y"], x, w_kn)


def test_activation_nan_reaches_every_output_column(ctx):
    k, n = 512, 64
    rng = np.random.default_rng(3)
    blocks, _ = quantize_blocks(rng.standard_normal((k, n)).astype(np.float32), 0, DType.Q8_0)
    with build(ctx, k, n, DType.Q8_0, False, blocks) as b:
        m = LoadedModel.from_compiled(b.compile())
    for rows in (1, 9):
        x = rng.standard_normal((rows, k)).astype(np.float32)
        x[0, 300] = np.nan
        y = m(x=x)["y"]
        assert np.all(np.isnan(y[0]))
        assert np.all(np.isfinite(y[1:]))


# (weight type, product form, axis the weight is blocked along): every form
# by a weight blocked along K, which it reads, and along N.
BLOCKS = [
    (DType.Q8_0, "plain", 0), (DType.Q8_0, "plain", 1),
    (DType.Q4_0, "plain", 0), (DType.Q4_0, "plain", 1),
    (DType.Q8_0, "batched", 1), (DType.Q8_0, "batched", 2),
    (DType.Q8_0, "transposed", 1), (DType.Q8_0, "transposed", 0),
]


@pytest.mark.parametrize("dtype,form,axis", BLOCKS)
def test_products_read_weight_blocks_along_k(ctx, tmp_path, dtype, form, axis):
    """w[k, n] = n + k/2 and x picking row 1: a weight blocked along K gives
    row 1 of w, directly, through a copy and from a package; one blocked along
    N is refused naming the axis the product needs: at the product, at the run
    through a copy, and at load from a package (with the copy: export takes it)."""
    k = n = 64
    w = np.fromfunction(lambda i, j: j + i / 2, (k, n)).astype(np.float32)
    stored = {"plain": w, "batched": w[None], "transposed": np.ascontiguousarray(w.T)}[form]
    k_axis = 1 if form == "transposed" else stored.ndim - 2
    blocks, deq = quantize_blocks(stored, axis, dtype)
    x = np.zeros((1, 2, k), np.float32)
    x[0, 0, 1] = 1
    want = x @ (deq.T if form == "transposed" else deq)
    for via in ("direct", "copy"):
        b = Builder(ctx)
        xv = b.input([1, 2, k], name="x")
        wv = b.param(ctx.quantized(blocks, stored.shape, dtype, axis=axis))
        if via == "copy":
            wv = b.copy(wv)
        if axis != k_axis and via == "direct":
            with pytest.raises(tazu.TazuError) as e:
                b.matmul(xv, wv, transpose_b=form == "transposed")
            assert e.value.status == tazu.lib.TAZU_INVALID_ARGUMENT
            assert f"blocks along K, axis {k_axis}; this one is blocked along axis {axis}" in str(e.value)
            b.close()
            continue
        b.mark_output(b.matmul(xv, wv, transpose_b=form == "transposed"), "y")
        path = tmp_path / f"{via}.tazu"
        b.export(path)
        m = b.compile()
        b.close()
        if axis != k_axis:
            for run in (lambda: m(x=x), lambda: LoadedModel.load(ctx, str(path), absolute=True)):
                with pytest.raises(tazu.TazuError) as e:
                    run()
                assert f"blocks along K, axis {k_axis}; this one is blocked along axis {axis}" in str(e.value)
            m.close()
            continue
        loaded = LoadedModel.load(ctx, str(path), absolute=True)
        for model in (m, loaded):
            np.testing.assert_allclose(model(x=x)["y"], want, rtol=1e-6, err_msg=via)
        loaded.close()
        m.close()
