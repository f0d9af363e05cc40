"""The graph builder through the Python layer: ids, names, refusals as
exceptions with status and message, compile and export."""

import os

import numpy as np
import pytest

import tazu
from tazu import Builder, DType, TazuError, lib
from tazu.builder import BinaryOp, Op, RoleKind


def matmul_model(ctx, b):
    """y = 2 * (x @ w) with x f32 [2, 3] and w a [3, 2] parameter."""
    x = b.input([2, 3])
    b.name(x, "x")
    w = ctx.tensor(np.arange(1, 7, dtype=np.float32).reshape(3, 2))
    wv = b.param(w, "w")
    y = b.op(Op.MATMUL, [x, wv], matmul={"alpha": 2.0, "beta": 0.0})
    b.mark_output(y, "y")
    return x, wv, y


def test_values_names_and_shapes(b):
    x = b.input([2, 3])
    y = b.op(Op.ELEMWISE, [x, x], elemwise={"op": BinaryOp.ADD})
    assert (x, y) == (0, 1)
    assert b.value_name(y) == "add#0"
    assert b.value_name(x) == ""
    assert b.value_shape(y) == (2, 3)
    assert b.value_dtype(y) == DType.F32
    one = b.constant(1.0)
    assert b.constant(1.0) == one
    assert b.value_name(one) == "const.scalar.3f800000"
    assert b.param_kind(one) == 2 and b.param_kind(x) == 0


def test_scopes(b):
    depth = b.begin_scope("enc")
    assert depth == 0
    d2, name = b.begin_auto_scope("block")
    assert (d2, name) == (1, "block#0")
    assert b.scope_path == "enc/block#0"
    b.end_scope(depth)
    assert b.scope_path == ""


def test_failures_raise_with_status_and_message(b):
    x = b.input([2, 3])
    with pytest.raises(TazuError) as e:
        b.op(Op.ELEMWISE, [x])  # one input
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT
    assert e.value.message == "builder_op: InvalidArgument"

    y = b.input([4])
    with pytest.raises(TazuError) as e:
        b.op(Op.ELEMWISE, [x, y], elemwise={"op": BinaryOp.MUL})
    assert e.value.status == lib.TAZU_INTERNAL_ERROR
    assert e.value.message == "builder_op: ShapeMismatch"

    # Refusals by the entry itself carry no message.
    with pytest.raises(TazuError) as e:
        b.input([2], dtype=6)
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT
    assert e.value.message == ""

    with pytest.raises(TazuError) as e:
        b.topk(x, 0)
    assert e.value.message == "builder_topk: InvalidArgument"


def test_reshape_with_symbols_and_slices(b):
    x = b.input([4, 6])
    b.add_dim_symbol(x, 0, "batch")
    r = b.op(Op.RESHAPE, [x], reshape={"shape": [4, 2, 3], "shape_symbols": ["batch", None, None]})
    assert b.value_shape(r) == (4, 2, 3)
    assert b.value_dim_symbol(r, 0) == "batch"
    assert b.value_dim_symbol(r, 1) == ""
    s = b.op(Op.SLICE, [x], slice={"starts": [0, 1], "lens": [4, 2], "len": 2})
    assert b.value_shape(s) == (4, 2)
    assert b.symbol_size("batch") == 4
    d = b.op(Op.DIM, [x], axis=1)
    assert b.value_name(d).startswith("dim#")


def test_regions_loop_and_topk(b):
    acc = b.input([4])
    b.begin_region()
    nxt = b.op(Op.ELEMWISE, [acc, acc], elemwise={"op": BinaryOp.ADD})
    body = b.end_region([nxt])
    (out,) = b.loop([acc], body, trip=3)
    assert b.value_name(out).startswith("loop#")
    vals, idx = b.topk(acc, 2)
    assert idx == vals + 1
    assert b.value_dtype(idx) == DType.I32


def test_compile_and_run(ctx, b):
    matmul_model(ctx, b)
    m = b.compile()
    x = ctx.tensor(np.array([[1, 1, 1], [2, 2, 2]], dtype=np.float32))
    h = m.handle
    ctx.check(lib.tazu_loaded_model_bind_input(h, b"x", x._handle()))
    ctx.check(lib.tazu_loaded_model_run(h))
    out = tazu.ffi.new("TazuTensor **")
    ctx.check(lib.tazu_loaded_model_output_tensor(h, b"y", out))
    got = tazu.Tensor(ctx, out[0]).numpy()
    np.testing.assert_array_equal(got, [[18, 24], [36, 48]])
    m.close()


def test_compile_refusals(ctx, b):
    x = b.input([2, 3])
    with pytest.raises(TazuError) as e:
        b.compile()  # no output marked
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT and e.value.message == ""
    b.mark_output(x, "out")
    with pytest.raises(TazuError) as e:
        b.compile(device=tazu.Device.GPU, index=0)
    assert e.value.message == "builder_compile: InvalidArgument"
    b.add_input_role(x, RoleKind.STATE)  # no alias feeds it
    with pytest.raises(TazuError) as e:
        b.compile()
    assert e.value.message == "builder_compile: InvalidArgument"


def test_export_and_load(ctx, b, tmp_path):
    matmul_model(ctx, b)
    b.add_metadata("arch", "toy")
    path = tmp_path / "m.tazu"
    b.export(path)
    assert path.stat().st_size > 72
    with pytest.raises(TazuError) as e:
        b.export(tmp_path / "missing" / "m.tazu")
    assert e.value.status == lib.TAZU_INTERNAL_ERROR
    assert e.value.message == "builder_export: IoFailure"
    out = tazu.ffi.new("TazuLoadedModel **")
    ctx.check(lib.tazu_loaded_model_load_path(ctx._handle(), os.fsencode(path), tazu.ffi.NULL, out))
    assert lib.tazu_loaded_model_output_count(out[0]) == 1
    lib.tazu_loaded_model_destroy(out[0])


def test_closing_the_context_closes_the_builder(ctx):
    b = Builder(ctx)
    b.input([1])
    ctx.close()
    with pytest.raises(ValueError):
        b.input([1])


def test_every_builder_method_says_what_it_takes():
    undocumented = [name for name, attr in vars(Builder).items()
                    if not name.startswith("_") and not (attr.__doc__ or "").strip()]
    assert undocumented == []
