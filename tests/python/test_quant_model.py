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
