"""Softmax, layer and RMS normalisation, element-wise, unary, cast and copy
operations run on the CPU through the Python layer, against numpy."""

import numpy as np
import pytest

from tazu import DType, LoadedModel, TazuError, lib
from tazu.builder import BinaryOp, Op, UnaryOp

NP_DTYPE = {DType.F32: np.float32, DType.F16: np.float16, DType.I32: np.int32}


def run_one(b, make, *arrays):
    """Builds inputs x0, x1, ... for `arrays`, marks make(*inputs) as output
    `y` and runs the compiled model once."""
    ins = []
    for i, a in enumerate(arrays):
        dt = {np.dtype(v): k for k, v in NP_DTYPE.items()}[a.dtype]
        v = b.input(list(a.shape), dt)
        b.name(v, f"x{i}")
        ins.append(v)
    b.mark_output(make(*ins), "y")
    m = LoadedModel.from_compiled(b.compile())
    return m(**{f"x{i}": a for i, a in enumerate(arrays)})["y"]


def np_softmax(x, axis):
    x = x.astype(np.float64)
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


@pytest.mark.parametrize("shape,axis", [
    ((5, 7), -1), ((300, 130), 1), ((2, 3, 4), 1), ((2, 3, 4), -2), ((3, 5), 0),
    ((40, 70), 0), ((2, 3, 9, 5), 2), ((1000,), 0), ((1,), 0),
])
@pytest.mark.parametrize("dtype", [DType.F32, DType.F16])
def test_softmax_matches_numpy(b, shape, axis, dtype):
    x = (np.random.default_rng(3).standard_normal(shape) * 3).astype(NP_DTYPE[dtype])
    y = run_one(b, lambda v: b.op(Op.SOFTMAX, [v], softmax={"axis": axis}), x)
    tol = 2e-3 if dtype == DType.F16 else 2e-5
    np.testing.assert_allclose(y.astype(np.float64), np_softmax(x, axis), rtol=tol, atol=tol)


def test_softmax_weights_far_below_the_maximum_alike(b):
    x = np.array([[0.0, -np.inf, 0.0], [0.0, -20.0, -30.0]], dtype=np.float32)
    y = run_one(b, lambda v: b.op(Op.SOFTMAX, [v], softmax={"axis": -1}), x)
    # Differences are clamped at -20: nothing weighs 0.
    assert y[0, 1] > 0 and y[0, 1] == pytest.approx(1.03e-9, rel=2e-2)
    assert y[1, 1] == y[1, 2] and y[1, 0] == pytest.approx(1.0, rel=1e-6)


def np_norm(x, gamma, beta, eps, rms, n_axes):
    axes = tuple(range(x.ndim - n_axes, x.ndim))
    x = x.astype(np.float64)
    if rms:
        return x / np.sqrt((x * x).mean(axis=axes, keepdims=True) + eps) * gamma + beta
    mu = x.mean(axis=axes, keepdims=True)
    return (x - mu) / np.sqrt(((x - mu) ** 2).mean(axis=axes, keepdims=True) + eps) * gamma + beta


@pytest.mark.parametrize("shape,n_axes", [((6, 10), 1), ((300, 70), 1), ((2, 3, 8), 2), ((17,), 1), ((4, 5), 2)])
@pytest.mark.parametrize("op", [Op.LAYERNORM, Op.RMSNORM])
def test_norms_match_numpy(ctx, b, shape, n_axes, op):
    rng = np.random.default_rng(5)
    x = rng.standard_normal(shape).astype(np.float32)
    gamma = rng.standard_normal(shape[-n_axes:]).astype(np.float32)
    beta = rng.standard_normal(shape[-n_axes:]).astype(np.float32)
    attr = {"norm": {"eps": 1e-5, "normalized_shape": list(shape[-n_axes:])}}
    y = run_one(b, lambda v: b.op(op, [v, b.param(ctx.tensor(gamma)), b.param(ctx.tensor(beta))], **attr), x)
    ref = np_norm(x, gamma, beta, 1e-5, op == Op.RMSNORM, n_axes)
    np.testing.assert_allclose(y, ref, rtol=1e-4, atol=1e-4)


def test_layer_norm_keeps_a_small_spread_around_a_large_mean(ctx, b):
    # Rows of 10000 ± 1: E[x²] − E[x]² in f32 loses the variance entirely.
    x = (10000.0 + np.tile([1.0, -1.0], (3, 32))).astype(np.float32)
    gamma = np.ones(64, dtype=np.float32)
    beta = np.zeros(64, dtype=np.float32)
    attr = {"norm": {"eps": 1e-5, "normalized_shape": [64]}}
    y = run_one(b, lambda v: b.op(Op.LAYERNORM, [v, b.param(ctx.tensor(gamma)), b.param(ctx.tensor(beta))], **attr), x)
    np.testing.assert_allclose(y, np_norm(x, gamma, beta, 1e-5, False, 1), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("a_shape,b_shape", [
    ((6, 70), (6, 70)), ((6, 70), (70,)), ((6, 70), (1, 70)), ((6, 70), (6, 1)), ((70,), (6, 70)),
    ((1, 70), (6, 1)), ((6, 70), (1,)), ((1,), (6, 70)), ((2, 3, 40), (3, 1)), ((200, 300), (300,)),
])
@pytest.mark.parametrize("op", [BinaryOp.ADD, BinaryOp.SUB, BinaryOp.MUL, BinaryOp.DIV])
def test_float_elementwise_broadcasts_like_numpy(b, a_shape, b_shape, op):
    rng = np.random.default_rng(9)
    x = rng.standard_normal(a_shape).astype(np.float32)
    y = (rng.standard_normal(b_shape) + 3).astype(np.float32)
    out = run_one(b, lambda u, v: b.op(Op.ELEMWISE, [u, v], elemwise={"op": op}), x, y)
    ref = {BinaryOp.ADD: np.add, BinaryOp.SUB: np.subtract, BinaryOp.MUL: np.multiply, BinaryOp.DIV: np.divide}[op]
    np.testing.assert_array_equal(out, ref(x, y))


def test_half_elementwise_rounds_once_to_even(b):
    x = np.array([1.0, 1.0], dtype=np.float16)
    y = np.array([2.0 ** -11, 3 * 2.0 ** -12], dtype=np.float16)
    out = run_one(b, lambda u, v: b.op(Op.ELEMWISE, [u, v], elemwise={"op": BinaryOp.ADD}), x, y)
    np.testing.assert_array_equal(out, np.array([1.0, 1.0009765625], dtype=np.float16))


I32_CASES = [
    (BinaryOp.DIV, [7, -7, 5, -2**31, -2**31, 0], [-2, 2, 0, -1, 1, 3], [-3, -3, 0, -2**31, -2**31, 0]),
    (BinaryOp.ADD, [2**31 - 1, -5], [1, 5], [-2**31, 0]),
    (BinaryOp.MUL, [65536, -3], [65536, 7], [0, -21]),
    (BinaryOp.LT, [1, 5, -1], [3, 5, -2], [1, 0, 0]),
    (BinaryOp.GE, [1, 5, -1], [3, 5, -2], [0, 1, 1]),
    (BinaryOp.NE, [1, 5], [3, 5], [1, 0]),
]


@pytest.mark.parametrize("op,xs,ys,want", I32_CASES)
def test_int_elementwise(b, op, xs, ys, want):
    x, y = np.array(xs, dtype=np.int32), np.array(ys, dtype=np.int32)
    out = run_one(b, lambda u, v: b.op(Op.ELEMWISE, [u, v], elemwise={"op": op}), x, y)
    np.testing.assert_array_equal(out, np.array(want, dtype=np.int32))


def np_int_op(op, x, y):
    """The i32 rules in 64-bit numpy: arithmetic wraps, division truncates
    toward zero and gives 0 for a zero divisor, comparisons give 1 or 0."""
    x, y = np.broadcast_arrays(x.astype(np.int64), y.astype(np.int64))
    if op == BinaryOp.DIV:
        q = np.abs(x) // np.where(y == 0, 1, np.abs(y)) * np.sign(x) * np.sign(y)
        r = np.where(y == 0, 0, q)
    else:
        r = {BinaryOp.ADD: np.add, BinaryOp.SUB: np.subtract, BinaryOp.MUL: np.multiply, BinaryOp.EQ: np.equal,
             BinaryOp.NE: np.not_equal, BinaryOp.LT: np.less, BinaryOp.GT: np.greater, BinaryOp.LE: np.less_equal,
             BinaryOp.GE: np.greater_equal}[op](x, y)
    return r.astype(np.int64).astype(np.uint32).view(np.int32)


# Column op row (masks, index grids) on one tile and across 64 x 64 tiles with
# partial edges, the other broadcast forms, and shapes of extent 1.
@pytest.mark.parametrize("a_shape,b_shape", [
    ((6, 1), (1, 70)), ((400, 1), (1, 333)), ((1, 333), (400, 1)), ((1, 1), (1, 9)), ((9, 1), (1, 1)),
    ((400, 333), (400, 1)), ((400, 1), (400, 333)), ((333,), (400, 333)), ((400, 333), (1,)),
    ((2, 3, 40), (3, 1)), ((2, 1, 300), (1, 300, 1)), ((1,), (1,)),
])
@pytest.mark.parametrize("op", list(BinaryOp))
def test_int_elementwise_broadcasts_like_numpy(b, a_shape, b_shape, op):
    rng = np.random.default_rng(13)
    specials = np.array([0, 1, -1, 7, -7, 2**31 - 1, -2**31, 65536], dtype=np.int32)

    def values(shape):
        v = rng.integers(-50, 50, shape, dtype=np.int32)
        v.flat[:: 3] = specials[rng.integers(0, len(specials), v.flat[:: 3].shape)]
        return v

    x, y = values(a_shape), values(b_shape)
    out = run_one(b, lambda u, v: b.op(Op.ELEMWISE, [u, v], elemwise={"op": op}), x, y)
    assert out.dtype == np.int32
    np.testing.assert_array_equal(out, np_int_op(op, x, y))


# An i32 sum over every element wraps modulo 2^32: one tile, many tiles split
# over the workers, and a total past the i32 range either way.
@pytest.mark.parametrize("shape,lo,hi", [
    ((5,), -9, 9), ((3, 7), 2**31 - 40, 2**31 - 1), ((300, 1000), -2**31, 2**31 - 1), ((300, 1000), 0, 2**31 - 1),
])
def test_int_sum_over_every_element_wraps_like_numpy(b, shape, lo, hi):
    x = np.random.default_rng(5).integers(lo, hi, shape, dtype=np.int32, endpoint=True)
    out = run_one(b, lambda u: b.sum(u), x)
    assert out.dtype == np.int32 and out.shape == (1,)
    assert out[0] == np.sum(x, dtype=np.int32)


def test_int_mean_is_refused_with_its_reason(b):
    x = b.input([3, 4], DType.I32)
    for axis in (None, 1):
        with pytest.raises(TazuError) as e:
            b.mean(x, axis=axis)
        assert e.value.status == lib.TAZU_UNSUPPORTED
        assert e.value.message == "builder_op: Unsupported (the mean of i32 values is no i32 value: cast to f32 first)"


def np_unary(op, x):
    x = x.astype(np.float64)
    sig = 1 / (1 + np.exp(-x))
    return {
        UnaryOp.RELU: np.maximum(x, 0), UnaryOp.SIGMOID: sig, UnaryOp.SILU: x * sig, UnaryOp.TANH: np.tanh(x),
        UnaryOp.GELU: 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3))),
        UnaryOp.SQRT: np.sqrt(np.abs(x)), UnaryOp.LOG: np.log(np.abs(x) + 0.1),
    }[op]


@pytest.mark.parametrize("op", list(UnaryOp))
@pytest.mark.parametrize("dtype", [DType.F32, DType.F16])
def test_unary_functions_match_numpy(b, op, dtype):
    x = (np.random.default_rng(11).standard_normal((37, 29)) * 3)
    if op == UnaryOp.SQRT:
        x = np.abs(x)
    if op == UnaryOp.LOG:
        x = np.abs(x) + 0.1
    x = x.astype(NP_DTYPE[dtype])
    y = run_one(b, lambda v: b.op(Op.UNARY, [v], unary={"op": op}), x)
    ref = np_unary(op, x) if op not in (UnaryOp.SQRT, UnaryOp.LOG) else \
        (np.sqrt(x.astype(np.float64)) if op == UnaryOp.SQRT else np.log(x.astype(np.float64)))
    # The exponential, sigmoid and tanh are fast approximations.
    tol = 4e-3 if dtype == DType.F16 else 5e-5
    np.testing.assert_allclose(y.astype(np.float64), ref, rtol=tol, atol=tol)


def test_cast_rounds_halves_away_from_zero_and_saturates(b):
    x = np.array([2.5, -2.5, 0.5, 0.49999997, 1.5, np.nan, 3e9, -7.2], dtype=np.float32)
    y = run_one(b, lambda v: b.op(Op.CAST, [v], cast={"to_dtype": DType.I32}), x)
    np.testing.assert_array_equal(y, np.array([3, -3, 1, 0, 2, -2**31, -2**31, -7], dtype=np.int32))


@pytest.mark.parametrize("src,to", [
    (np.array([65520.0, 65504.0, 1 + 2 ** -11, -3.25], dtype=np.float32), DType.F16),
    (np.array([1.5, -0.0, 65504.0], dtype=np.float16), DType.F32),
    (np.array([16777217, -3, 2**31 - 1], dtype=np.int32), DType.F32),
])
def test_cast_between_float_types(b, src, to):
    y = run_one(b, lambda v: b.op(Op.CAST, [v], cast={"to_dtype": to}), src)
    np.testing.assert_array_equal(y, src.astype(NP_DTYPE[to]))


def test_copy_of_a_tiled_tensor(b):
    x = np.random.default_rng(2).standard_normal((300, 90)).astype(np.float32)
    y = run_one(b, lambda v: b.op(Op.COPY, [v]), x)
    np.testing.assert_array_equal(y, x)


# Exact values of the fast approximations at the points callers rely on.
UNARY_EDGES = [
    (UnaryOp.SIGMOID, [0.0, 100.0], [0.5, 1.0]),
    (UnaryOp.TANH, [0.0, 9.0, 20.0, -10.0, -9.0], [0.0, 1.0, 1.0, -1.0, -0.99999994]),
    (UnaryOp.GELU, [0.0, 8.0, 30.0, -10.0], [0.0, 8.0, 30.0, -0.0]),
    (UnaryOp.SILU, [0.0], [0.0]),
    (UnaryOp.RELU, [-0.0, np.nan, 2.5], [0.0, 0.0, 2.5]),
    (UnaryOp.SQRT, [-1.0, 4.0], [np.nan, 2.0]),
    (UnaryOp.LOG, [0.0, 1.0], [-np.inf, 0.0]),
]


@pytest.mark.parametrize("op,xs,want", UNARY_EDGES)
def test_unary_edge_values(b, op, xs, want):
    # Each value eight times (one 8-lane group), then once more each: with at
    # most seven values those last ones form the scalar tail, which must agree.
    def layout(v):
        v = np.array(v, dtype=np.float32)
        return np.concatenate([np.repeat(v, 8), v])
    y = run_one(b, lambda v: b.op(Op.UNARY, [v], unary={"op": op}), layout(xs))
    np.testing.assert_array_equal(y, layout(want))
    if op == UnaryOp.RELU:
        assert not np.signbit(y).any()


def test_sigmoid_far_below_zero_is_tiny_not_zero(b):
    x = np.full(9, -100.0, dtype=np.float32)
    y = run_one(b, lambda v: b.op(Op.UNARY, [v], unary={"op": UnaryOp.SIGMOID}), x)
    assert (y > 0).all() and np.allclose(y, 1.8e-35, rtol=0.1)


# Steps after one-row products over a batch ([rows, heads, 1, k] . [k, n]):
# the product's tiles hold a row each, more batch tiles than the policy lets
# a copy walk, so the step reads them as they are.
# A product after it reads them as they are too, and one by a B the run
# gives in rows transposes B instead of copying them into one tile; top-k
# reads its rows out of them.
W_AFTER = np.linspace(-1, 1, 160 * 3, dtype=np.float32).reshape(160, 3)
AFTER_BATCHED_ROWS = {
    "cast to f32": (lambda b, y, dt: b.cast(y, "f32"), lambda y: y),
    "silu": (lambda b, y, dt: b.silu(y), lambda y: y / (1 + np.exp(-y))),
    "y + y": (lambda b, y, dt: b.add(y, y), lambda y: 2 * y),
    "copy": (lambda b, y, dt: b.copy(y), lambda y: y),
    "top 2": (lambda b, y, dt: b.topk(y, 2)[0], lambda y: -np.sort(-y, axis=-1)[..., :2]),
    "y @ w": (lambda b, y, dt: b.matmul(y, b.param(W_AFTER.astype(dt))), lambda y: y @ W_AFTER.astype(np.float64)),
    "y @ z.T, z given": (lambda b, y, dt: b.matmul(b.cast(y, "f32") if dt == np.float16 else y,
                                                   b.input([3, 160], name="z"), transpose_b=True),
                         lambda y: y @ W_AFTER.astype(np.float64)),
}


@pytest.mark.parametrize("then", AFTER_BATCHED_ROWS)
@pytest.mark.parametrize("rows,half", [(300, True), (300, False), (20, True)])
def test_steps_after_one_row_products_over_a_large_batch(ctx, b, then, rows, half):
    make, ref = AFTER_BATCHED_ROWS[then]
    rng = np.random.default_rng(rows)
    x = rng.standard_normal((rows, 42, 1, 8)).astype(np.float32)
    w = (rng.standard_normal((8, 160)) / np.sqrt(8)).astype(np.float32)
    dt = np.float16 if half else np.float32
    xv = b.input([rows, 42, 1, 8], name="x")
    y = b.matmul(b.cast(xv, "f16") if half else xv, b.param(w.astype(dt)))
    b.mark_output(make(b, y, dt), "y")
    feeds = {"x": x, "z": np.ascontiguousarray(W_AFTER.T)} if "given" in then else {"x": x}
    got = LoadedModel.from_compiled(b.compile())(**feeds)["y"].astype(np.float64)
    prod = x.astype(dt).astype(np.float64) @ w.astype(dt).astype(np.float64)
    # Rounding relative to the magnitudes summed (a half product rounds its operand and result).
    scale = np.abs(prod) @ np.abs(W_AFTER.astype(np.float64)) if "@" in then else np.abs(ref(prod))
    np.testing.assert_array_less(np.abs(got - ref(prod)), (4e-3 if half else 1e-5) * (scale + 1))
