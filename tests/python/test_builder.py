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
    assert (x.id, y.id) == (0, 1)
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
    assert e.value.message == ("builder_op: ShapeMismatch (element-wise operands [2, 3] and [4] do not broadcast: "
                               "extents 3 and 4 meet at axis 1)")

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
    assert idx.id == vals.id + 1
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
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT
    assert e.value.message == "builder_compile: InvalidArgument (no output is marked: mark one with tazu_builder_mark_output)"
    b.mark_output(x, "out")
    with pytest.raises(TazuError) as e:
        b.compile(device=tazu.Device.GPU, index=0)
    assert e.value.message == "builder_compile: InvalidArgument"
    b.add_input_role(x, RoleKind.STATE)  # no alias feeds it
    with pytest.raises(TazuError) as e:
        b.compile()
    assert e.value.message == ("builder_compile: InvalidArgument (the role of input 'input0': a state input that no "
                               "output feeds)")


def test_export_and_load(ctx, b, tmp_path):
    matmul_model(ctx, b)
    b.add_metadata("arch", "toy")
    path = tmp_path / "m.tazu"
    b.export(path)
    assert path.stat().st_size > 72
    for target, reason in [(tmp_path / "missing" / "m.tazu", "No such file or directory: opening the folder of"),
                           (tmp_path, "a directory, not a regular file: replacing")]:
        with pytest.raises(TazuError) as e:
            b.export(target)
        assert e.value.status == lib.TAZU_INTERNAL_ERROR
        assert e.value.message == f"builder_export: IoFailure ({reason} {target})"
    out = tazu.ffi.new("TazuLoadedModel **")
    ctx.check(lib.tazu_loaded_model_load_path(ctx._handle(), os.fsencode(path), tazu.ffi.NULL, out))
    assert lib.tazu_loaded_model_output_count(out[0]) == 1
    lib.tazu_loaded_model_destroy(out[0])


@pytest.mark.parametrize("path", [b"m.tazu", os.fsdecode(b"m\xff.tazu")], ids=["bytes", "not utf-8"])
def test_export_and_load_take_file_names_as_the_system_gives_them(ctx, b, tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    matmul_model(ctx, b)
    b.export(path)
    assert os.listdir(b".") == [os.fsencode(path)]
    m = tazu.LoadedModel.load(ctx, path)
    x = np.ones((2, 3), np.float32)
    np.testing.assert_array_equal(m(x=x)["y"], 2 * x @ np.arange(1, 7, dtype=np.float32).reshape(3, 2))


@pytest.mark.parametrize("path", ["m\0.tazu", b"m\0.tazu"], ids=["str", "bytes"])
def test_a_file_name_with_a_nul_is_refused_not_cut_short(ctx, b, tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    matmul_model(ctx, b)
    with pytest.raises(ValueError, match="null byte"):
        b.export(path)
    with pytest.raises(ValueError, match="null byte"):
        tazu.LoadedModel.load(ctx, path)
    assert os.listdir(".") == []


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


# ---- values are their own type ---------------------------------------------------

def test_methods_take_only_values_of_their_own_builder(ctx, b):
    x = b.input([2, 3], name="x")
    h = b.relu(x)
    other = Builder(ctx).input([2, 3])
    cases = [  # (call, the argument named)
        (lambda: b.add(h, 1), "add: argument 'b'"),
        (lambda: b.mul(h, np.float32(2)), "mul: argument 'b'"),
        (lambda: b.relu(1), "relu: argument 'x'"),
        (lambda: b.add(h, other), "add: argument 'b' is a value of another builder"),
        (lambda: b.matmul(x, np.ones((3, 2), np.float32)), "matmul: argument 'b'"),
        (lambda: b.concat([h, 0], axis=0), "concat: argument 'values[1]'"),
        (lambda: b.op(Op.ELEMWISE, [h, 0], elemwise={"op": BinaryOp.ADD}), "op: argument 'inputs[1]'"),
        (lambda: b.rms_norm(h, b.param(np.ones(3, np.float32)), beta=0.0), "rms_norm: argument 'beta'"),
        (lambda: b.mark_output(1, "y"), "mark_output: argument 'value'"),
        (lambda: b.value_shape(0), "value_shape: argument 'value'"),
        (lambda: b.loop([0], 0, trip=2), "loop: argument 'carried[0]'"),
        (lambda: b.if_(1, 0, 1), "if_: argument 'cond'"),
    ]
    for call, named in cases:
        with pytest.raises(TypeError, match=named.replace("[", r"\[").replace("]", r"\]")):
            call()
    # Nothing was added by the refused calls.
    assert b.value_name(b.copy(h)) == "copy#1"


def test_values_have_no_python_arithmetic(b):
    x = b.input([2, 3])
    h = b.relu(x)
    for op in (lambda: x + h, lambda: h * 2, lambda: 2 * h, lambda: np.float32(2) * h, lambda: -h,
               lambda: h @ x, lambda: h < x, lambda: h / 2, lambda: 1 - h):
        with pytest.raises(TypeError, match="no Python arithmetic"):
            op()


def test_values_print_their_id_and_build_a_model(ctx, b):
    x = b.input([2, 3], name="x")
    h = b.relu(x)
    assert (str(x), str(h), f"{h}", repr(h)) == ("0", "1", "1", "Value(1)")
    assert b.constant(1.0) == b.constant(1.0) and h != x and {h: "relu"}[h] == "relu"
    two = b.param(np.float32([2.0]))
    vals, idx = b.topk(b.mul(h, two), 1)
    b.mark_output(vals, "top")
    b.mark_output(idx, "at")
    m = b.compile()
    a = np.array([[1, -5, 3], [-1, -2, -3]], np.float32)
    out = m(x=a)
    np.testing.assert_array_equal(out["top"], [[6], [0]])
    np.testing.assert_array_equal(out["at"], [[2], [0]])


# ---- names of inputs and outputs -----------------------------------------------

def test_an_input_marked_as_output_keeps_its_name(ctx, b, tmp_path):
    x = b.input([2, 3], name="x")
    b.mark_output(x, "x_out")
    b.mark_output(b.relu(x), "y")
    assert b.value_name(x) == "x"
    a = np.array([[1, -2, 3], [-4, 5, -6]], np.float32)
    path = tmp_path / "m.tazu"
    b.export(path)
    for m in (b.compile(), tazu.LoadedModel.load(ctx, path)):
        assert (m.input_names, m.output_names) == (["x"], ["x_out", "y"])
        out = m(x=a)
        np.testing.assert_array_equal(out["x_out"], a)
        np.testing.assert_array_equal(out["y"], np.maximum(a, 0))


@pytest.mark.parametrize("inputs, outputs, clash", [
    (["d", "x"], ["d", "d"], "'d' is given to an input and an output"),
    (["x"], ["y", "y"], "'y' is given to two outputs"),
    (["x", "x"], ["y"], "'x' is given to two inputs"),
    (["x"], ["x"], "'x' is given to an input and an output"),
])
def test_a_name_used_twice_is_refused_by_compile_and_export(ctx, b, tmp_path, inputs, outputs, clash):
    xs = [b.input([2], name=n) for n in inputs]
    for n in outputs:
        b.mark_output(b.relu(xs[-1]), n)
    for call in (b.compile, lambda: b.export(tmp_path / "m.tazu")):
        with pytest.raises(TazuError, match=clash) as e:
            call()
        assert e.value.status == lib.TAZU_INVALID_ARGUMENT
    assert not (tmp_path / "m.tazu").exists()


def test_compile_names_unnamed_inputs_by_position_when_checking(b):
    b.input([2])
    b.mark_output(b.relu(b.input([2], name="x")), "input0")
    with pytest.raises(TazuError, match="'input0' is given to an input and an output"):
        b.compile()


# ---- messages ----------------------------------------------------------------------

def test_a_refused_operation_names_itself_and_its_operands(b):
    a = b.input([2, 4], name="a", dims={0: "batch"})
    w = b.input([5, 3], name="w")
    cube = b.input([2, 3, 4], DType.F16)
    not_k = "matmul of A [2, 4] and B [5, 3]: A's last extent is not the extent of B's second-to-last axis"
    cases = [  # (call, message kept from the library, what the layer adds)
        (lambda: b.matmul(a, w), f"builder_op: ShapeMismatch ({not_k})", "matmul(a: F32 [batch, 4], b: F32 [5, 3])"),
        (lambda: b.softmax(a, axis=5), "builder_op: InvalidGraph (axis 5 is not an axis of a rank-2 value)",
         "softmax(x: F32 [batch, 4], axis=5)"),
        (lambda: b.transpose2d(cube),
         "builder_op: InvalidArgument (transpose2d swaps the axes of a rank-2 value; this one is f16 [2, 3, 4])",
         "transpose2d(x: F16 [2, 3, 4])"),
        (lambda: b.add(a, cube),
         "builder_op: DTypeMismatch (element-wise operands of two types, f32 and f16: cast one)",
         "add(a: F32 [batch, 4], b: F16 [2, 3, 4])"),
        (lambda: b.rms_norm(a, b.param(np.ones(3, np.float32), "g")),
         "builder_op: ShapeMismatch (a norm over trailing axes [3] takes x, gamma and beta ending in them; "
         "x is [2, 4], gamma [3], beta [3])",
         "rms_norm(x: F32 [batch, 4], gamma: F32 [3])"),
        (lambda: b.concat([a, w], axis=0),
         "builder_op: ShapeMismatch (concat along axis 0: value 1 is f32 [5, 3], the first f32 [2, 4])",
         "concat(values: [F32 [batch, 4], F32 [5, 3]], axis=0)"),
        (lambda: b.op(Op.MATMUL, [a, w], matmul={"alpha": 1.0, "beta": 0.0}), f"builder_op: ShapeMismatch ({not_k})",
         "op MATMUL(inputs: [F32 [batch, 4], F32 [5, 3]]"),
    ]
    for call, message, detail in cases:
        with pytest.raises(TazuError) as e:
            call()
        assert e.value.message == message
        assert e.value.detail.startswith(detail), e.value.detail
        assert detail in str(e.value)


def test_compile_without_outputs_says_so(b):
    b.input([2], name="x")
    with pytest.raises(TazuError, match="no output is marked") as e:
        b.compile()
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT


@pytest.mark.parametrize("given, want", [
    (np.float32, DType.F32), (np.dtype("float16"), DType.F16), (np.int32, DType.I32), ("int8", DType.I8),
    ("float32", DType.F32), ("F16", DType.F16), (DType.I32, DType.I32),
    (np.float64, TypeError), (float, TypeError), (np.int64, TypeError), ("float64", ValueError),
    ("bogus", ValueError), (object(), TypeError),
])
def test_input_and_cast_take_a_dtype_in_plain_forms(b, given, want):
    if isinstance(want, type) and issubclass(want, Exception):
        for call in (lambda: b.input([2], dtype=given), lambda: b.cast(b.input([2]), given)):
            with pytest.raises(want, match="expected a tazu.DType"):
                call()
    else:
        assert b.value_dtype(b.input([2], dtype=given)) == want
        if want in (DType.F32, DType.I32):
            assert b.value_dtype(b.cast(b.input([2]), given)) == want
