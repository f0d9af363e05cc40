"""Gathers, row scatter, rotary embedding, sequence append, top-k and
arg-max built through the Python layer and run on the CPU, against numpy."""

import numpy as np
import pytest

from tazu import DType, LoadedModel, TazuError, lib
from tazu.builder import Op
from tazu.model import CachePolicy


def run(b, **inputs):
    return LoadedModel.from_compiled(b.compile())(**inputs)


def named_input(b, name, shape, dtype=DType.F32):
    v = b.input(shape, dtype)
    b.name(v, name)
    return v


@pytest.mark.parametrize("quantized", [False, True])
def test_embedding_lookup(ctx, b, quantized):
    rng = np.random.default_rng(1)
    table = rng.standard_normal((50, 64)).astype(np.float32)
    t = ctx.quantize(table, axis=1) if quantized else ctx.tensor(table)
    idx = named_input(b, "idx", [2, 5], DType.I32)
    out = b.op(Op.GATHER, [b.param(t), idx], gather={"axis": 0, "batch_dims": 0})
    b.mark_output(out, "out")
    iv = rng.integers(0, 50, size=(2, 5)).astype(np.int32)
    got = run(b, idx=iv)["out"]
    if quantized:
        # Each block of 32 keeps its largest magnitude to within half a step of 1/127.
        np.testing.assert_allclose(got, table[iv], atol=np.abs(table).max() / 127)
    else:
        np.testing.assert_array_equal(got, table[iv])


def test_embedding_index_out_of_range_fails_the_run(ctx, b):
    table = np.arange(12, dtype=np.float32).reshape(4, 3)
    idx = named_input(b, "idx", [1, 2], DType.I32)
    b.mark_output(b.op(Op.GATHER, [b.param(ctx.tensor(table)), idx], gather={"axis": 0, "batch_dims": 0}), "out")
    m = LoadedModel.from_compiled(b.compile())
    np.testing.assert_array_equal(m(idx=np.array([[3, 0]], np.int32))["out"], table[[[3, 0]]])
    for bad in (-1, 4):
        with pytest.raises(TazuError) as e:
            m(idx=np.array([[0, bad]], np.int32))
        assert e.value.status == lib.TAZU_INVALID_ARGUMENT
        assert e.value.message == ("loaded_model_run: InvalidArgument "
                                   f"(gather: indices[0, 1] is {bad}, outside the table's 4 rows)")


def test_batched_gather_along_axis_one(ctx, b):
    rng = np.random.default_rng(2)
    data = rng.standard_normal((3, 7, 4)).astype(np.float32)
    x = named_input(b, "x", [3, 7, 4])
    idx = named_input(b, "idx", [3, 2], DType.I32)
    b.mark_output(b.op(Op.GATHER, [x, idx], gather={"axis": 1, "batch_dims": 1}), "out")
    iv = rng.integers(0, 7, size=(3, 2)).astype(np.int32)
    got = run(b, x=data, idx=iv)["out"]
    np.testing.assert_array_equal(got, np.take_along_axis(data, iv[:, :, None], axis=1))


def test_scatter_row(ctx, b):
    buf = named_input(b, "buf", [4, 3])
    idx = named_input(b, "idx", [1], DType.I32)
    src = named_input(b, "src", [1, 3])
    b.mark_output(b.op(Op.SCATTER_ROW, [buf, idx, src]), "out")
    m = LoadedModel.from_compiled(b.compile())
    base = np.arange(12, dtype=np.float32).reshape(4, 3)
    row = np.array([[-1, -2, -3]], np.float32)
    got = m(buf=base, idx=np.array([2], np.int32), src=row)["out"]
    want = base.copy()
    want[2] = row[0]
    np.testing.assert_array_equal(got, want)
    for bad in (-1, 4):
        with pytest.raises(TazuError) as e:
            m(buf=base, idx=np.array([bad], np.int32), src=row)
        assert e.value.status == lib.TAZU_INVALID_ARGUMENT


def rope_reference(x, pos, base, proportion, scale=1.0):
    """Element i pairs with i + D // 2; the first floor(D // 2 * proportion)
    pairs turn by position * scale * base^(-2i / D), the rest are copied."""
    d = x.shape[-1]
    half = d // 2
    pairs = min(half, int(np.floor(np.float32(half) * np.float32(proportion))))
    out = x.astype(np.float64).copy()
    freqs = base ** (-2.0 * np.arange(pairs) / d)
    ang = pos.astype(np.float64)[:, :, None, None] * scale * freqs  # [b, t, 1, pairs]
    x1, x2 = x[..., :pairs].astype(np.float64), x[..., half:half + pairs].astype(np.float64)
    out[..., :pairs] = x1 * np.cos(ang) - x2 * np.sin(ang)
    out[..., half:half + pairs] = x1 * np.sin(ang) + x2 * np.cos(ang)
    return out


@pytest.mark.parametrize("d,proportion,base,scale", [
    (64, 1.0, 10000.0, 1.0), (10, 0.5, 10000.0, 1.0), (9, 1.0, 10000.0, 1.0), (16, 0.0, 10000.0, 1.0),
    (12, 0.5, 500.0, 0.25), (11, 1.0, 1e6, 4.0),
])
def test_rotary_embedding(ctx, b, d, proportion, base, scale):
    rng = np.random.default_rng(3)
    xv = rng.standard_normal((2, 5, 3, d)).astype(np.float32)
    pv = np.array([[0, 1, 2, 3, 4], [7, -7, 100, 0, 2047]], np.int32)
    x = named_input(b, "x", list(xv.shape))
    p = named_input(b, "pos", [2, 5], DType.I32)
    b.mark_output(b.rope(x, p, base=base, scale=scale, proportion=proportion), "out")
    got = run(b, x=xv, pos=pv)["out"]
    want = rope_reference(xv, pv, base, proportion, scale)
    # The angle is an f32 product, so its error grows with the position.
    tol = 2e-5 + 4e-7 * scale * np.abs(pv).astype(np.float64)[:, :, None, None]
    assert np.all(np.abs(got - want) <= tol)
    if proportion == 0.0:
        np.testing.assert_array_equal(got, xv)
    if d % 2:
        np.testing.assert_array_equal(got[..., -1], xv[..., -1])
    np.testing.assert_array_equal(got[0, 0], xv[0, 0])  # position 0


def append_model(b, cache_shape, rows_shape):
    cache = named_input(b, "cache", cache_shape)
    rows = named_input(b, "rows", rows_shape)
    start = named_input(b, "start", [cache_shape[0]], DType.I32)
    b.mark_output(b.op(Op.SEQUENCE_APPEND, [cache, rows, start]), "out")
    return LoadedModel.from_compiled(b.compile())


def test_sequence_append_writes_rows_at_each_batch_position(ctx, b):
    rng = np.random.default_rng(4)
    m = append_model(b, [2, 8, 2, 4], [2, 3, 2, 4])
    cache = rng.standard_normal((2, 8, 2, 4)).astype(np.float32)
    rows = rng.standard_normal((2, 3, 2, 4)).astype(np.float32)
    got = m(cache=cache, rows=rows, start=np.array([0, 5], np.int32))["out"]
    want = cache.copy()
    want[0, 0:3] = rows[0]
    want[1, 5:8] = rows[1]
    np.testing.assert_array_equal(got, want)
    # Past the capacity of a cache without a policy: refused.
    for start in ([0, 6], [-1, 0]):
        with pytest.raises(TazuError) as e:
            m(cache=cache, rows=rows, start=np.array(start, np.int32))
        assert e.value.status == lib.TAZU_INVALID_ARGUMENT


@pytest.mark.parametrize("read_beside", [False, True])
def test_sequence_append_into_a_growable_state_cache_keeps_every_token(ctx, b, read_beside):
    # Read beside the append, the cache input is the cache as the run before
    # left it.
    cache = named_input(b, "cache", [1, 8, 2, 4])
    b.add_dim_symbol(cache, 1, "cap")
    rows = named_input(b, "rows", [1, 3, 2, 4])
    start = named_input(b, "start", [1], DType.I32)
    out = b.op(Op.SEQUENCE_APPEND, [cache, rows, start])
    b.mark_output(out, "out")
    b.add_output_alias(cache, out)
    if read_beside:
        b.mark_output(b.sum(cache), "given")
    m = LoadedModel.from_compiled(b.compile())
    m.set_state_input_policy("cache", CachePolicy.GROWABLE, 8, (2, 1), 64)
    m.bind("cache", np.zeros((1, 8, 2, 4), np.float32))
    for i in range(5):
        m.run(rows=np.full((1, 3, 2, 4), i + 1, np.float32), start=np.array([3 * i], np.int32))
        if read_beside:
            assert m.output("given")[0] == 3 * 2 * 4 * sum(range(1, i + 1))
        got = m.output("out")
        filled = 3 * (i + 1)
        assert got.shape[1] >= filled
        want = np.zeros(got.shape, np.float32)
        want[0, :filled] = np.repeat(np.arange(1, i + 2, dtype=np.float32), 3)[:, None, None]
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("op", ["append", "scatter"])
@pytest.mark.parametrize("reader", ["before", "after", "output"])
def test_a_write_in_place_leaves_its_operand_as_given(ctx, b, op, reader):
    # A sequence append and a row scatter write their first operand's tensor
    # in place; another step reading that operand, before or after them, or
    # the operand as an output, reads it as it was given.
    rng = np.random.default_rng(6)
    if op == "append":
        target = named_input(b, "target", [1, 6, 2, 4])
        rows = named_input(b, "rows", [1, 2, 2, 4])
        feed = dict(target=rng.standard_normal((1, 6, 2, 4)).astype(np.float32),
                    rows=rng.standard_normal((1, 2, 2, 4)).astype(np.float32), at=np.array([3], np.int32))
        want = feed["target"].copy()
        want[0, 3:5] = feed["rows"][0]
    else:
        target = named_input(b, "target", [5, 4])
        rows = named_input(b, "rows", [1, 4])
        feed = dict(target=rng.standard_normal((5, 4)).astype(np.float32),
                    rows=rng.standard_normal((1, 4)).astype(np.float32), at=np.array([2], np.int32))
        want = feed["target"].copy()
        want[2] = feed["rows"][0]
    at = named_input(b, "at", [1], DType.I32)
    before = b.mul(target, target) if reader == "before" else None
    written = b.sequence_append(target, rows, at) if op == "append" else b.scatter_row(target, at, rows)
    given = {"before": before, "after": b.mul(target, target), "output": target}[reader]
    b.mark_output(b.add(written, written), "written")
    b.mark_output(given, "given")
    got = run(b, **feed)
    np.testing.assert_array_equal(got["written"], want + want)
    square = reader != "output"
    np.testing.assert_array_equal(got["given"], feed["target"] * feed["target"] if square else feed["target"])


def test_a_write_in_place_in_a_branch_leaves_its_operand_as_given_there(ctx, b):
    target = named_input(b, "target", [5, 4])
    rows = named_input(b, "rows", [1, 4])
    at = named_input(b, "at", [1], DType.I32)
    b.begin_region()
    written = b.scatter_row(target, at, rows)
    then = b.end_region([b.add(b.sum(b.mul(written, written)), b.sum(b.mul(target, target)))])
    b.begin_region()
    otherwise = b.end_region([b.sum(target)])
    b.mark_output(b.if_(at, then, otherwise), "sums")
    x = np.arange(20, dtype=np.float32).reshape(5, 4)
    got = run(b, target=x, rows=np.full((1, 4), 2, np.float32), at=np.array([1], np.int32))["sums"]
    want = x.copy()
    want[1] = 2
    assert got[0] == (want * want).sum() + (x * x).sum()


def topk_model(b, shape, k, largest, dtype=DType.F32):
    x = named_input(b, "x", shape, dtype)
    values, indices = b.topk(x, k, -1, largest)
    b.mark_output(values, "values")
    b.mark_output(indices, "indices")
    b.mark_output(b.op(Op.ARGMAX, [x], argmax={"axis": -1}), "argmax")
    return LoadedModel.from_compiled(b.compile())


@pytest.mark.parametrize("k,largest", [(1, True), (7, True), (7, False), (300, True), (300, False)])
def test_topk_and_argmax_match_numpy(ctx, b, k, largest):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((6, 300)).astype(np.float32)
    x[:, ::5] = np.round(x[:, ::5])  # ties
    m = topk_model(b, [6, 300], k, largest)
    out = m(x=x)
    order = np.argsort(-x if largest else x, axis=-1, kind="stable")[:, :k]
    np.testing.assert_array_equal(out["indices"], order)
    np.testing.assert_array_equal(out["values"], np.take_along_axis(x, order, axis=-1))
    np.testing.assert_array_equal(out["argmax"], np.argmax(x, axis=-1))


def test_topk_f16_returns_the_input_halves(ctx, b):
    x = np.random.default_rng(6).standard_normal((3, 40)).astype(np.float16)
    out = topk_model(b, [3, 40], 5, True, DType.F16)(x=x)
    order = np.argsort(-x.astype(np.float32), axis=-1, kind="stable")[:, :5]
    np.testing.assert_array_equal(out["values"], np.take_along_axis(x, order, axis=-1))
    np.testing.assert_array_equal(out["indices"], order)


@pytest.mark.parametrize("largest", [True, False])
def test_nan_ranks_above_every_number_as_numpy_has_it(ctx, b, largest):
    """A NaN ranks above every number wherever it stands: arg-max is numpy's,
    the smallest-first order numpy's stable argsort (NaNs last, by index), and
    the largest-first order puts the NaNs first, by index."""
    nan = np.nan
    x = np.array([[nan, 3, 5, 1], [3, nan, 5, nan], [-np.inf, nan, -np.inf, 0], [1, 1, nan, 1]], np.float32)
    out = topk_model(b, [4, 4], 4, largest)(x=x)
    np.testing.assert_array_equal(out["argmax"], np.argmax(x, axis=-1))
    if largest:
        np.testing.assert_array_equal(out["indices"][:, 0], out["argmax"])
        want = np.lexsort((np.arange(4) + np.zeros_like(x), np.where(np.isnan(x), -np.inf, -x)), axis=-1)
    else:
        want = np.argsort(x, axis=-1, kind="stable")
    np.testing.assert_array_equal(out["indices"], want)
