"""What the Python layer accepts for an input or parameter, and how it says
no: conversions that cannot change a value go through, the others are
refused by name; a wrong name, rank or extent is named with the input's
expected shape (symbols included) and the given one."""

import numpy as np
import pytest

from tazu import DType, InputError, InputTypeError, TazuError, UnknownInputError, lib


@pytest.fixture
def gather_model(ctx, b):
    """out = rows of a [10, 3] table at i32 indices [1, n]; y = x @ w with
    x f32 [n, 4]: two inputs sharing the symbol n."""
    table = np.arange(30, dtype=np.float32).reshape(10, 3)
    idx = b.input([1, 2], DType.I32, name="idx", dims={1: "n"})
    x = b.input([2, 4], name="x", dims={0: "n"})
    b.mark_output(b.gather(b.param(table), idx), "rows")
    b.mark_output(b.matmul(x, b.param(np.eye(4, dtype=np.float32))), "y")
    return b.compile(), table


ACCEPTED = [
    # (input, values, why it is lossless)
    ("idx", np.array([[1, 2, 9]], np.int64), "int64 that fits int32"),
    ("idx", np.array([[1, 2, 9]], np.uint8), "small unsigned"),
    ("x", np.ones((3, 4), np.float16), "float16 widened"),
    ("x", np.arange(12, dtype=np.int32).reshape(3, 4), "small integers"),
    ("x", np.full((3, 4), 0.5), "float64 that f32 holds"),
    ("x", np.arange(24, dtype=np.float32).reshape(3, 8)[:, ::2], "a strided float32 view"),
    ("x", [[0.1] * 4] * 3, "a Python list of floats"),
]


@pytest.mark.parametrize("name, values, why", ACCEPTED, ids=[c[2] for c in ACCEPTED])
def test_lossless_conversions_are_taken(gather_model, name, values, why):
    m, table = gather_model
    other = {"idx": np.array([[0, 1, 2]], np.int32), "x": np.zeros((3, 4), np.float32)}
    other[name] = values
    out = m(**other)
    np.testing.assert_array_equal(out["rows"][0], table[np.asarray(other["idx"])[0]])
    np.testing.assert_array_equal(out["y"], np.asarray(other["x"]).astype(np.float32))


REFUSED = [
    # (input, values, words the error must carry)
    ("idx", np.array([[1.7, 2.2, 9.9]]), "floats are not converted to integers"),
    ("idx", np.array([[1, 2, 1 << 40]], np.int64), "outside the range of int32"),
    ("x", np.full((3, 4), 0.1), "does not hold exactly"),
    ("x", np.full((3, 4), (1 << 24) + 1, np.int32), "not all exact in float32"),
    ("x", np.ones((3, 4), np.complex64), "no conversion"),
]


@pytest.mark.parametrize("name, values, words", REFUSED, ids=[c[2] for c in REFUSED])
def test_lossy_conversions_are_refused_by_name(gather_model, name, values, words):
    m, _ = gather_model
    with pytest.raises(InputTypeError) as e:
        m(**{name: values})
    text = str(e.value)
    assert e.value.input == name and words in text
    assert e.value.expected == ("int32" if name == "idx" else "float32") and e.value.given == values.dtype.name
    assert isinstance(e.value, TypeError) and e.value.status == lib.TAZU_INVALID_ARGUMENT


def test_parameters_take_integers_that_fit(ctx, b):
    ok = b.param(np.ones(3, np.int64), "counts")
    assert b.value_dtype(ok) == DType.I32
    with pytest.raises(InputTypeError) as e:
        b.param(np.array([1, 1 << 33], np.int64), "big")
    assert "parameter 'big'" in str(e.value) and "outside the range of int32" in str(e.value)
    with pytest.raises(InputTypeError):
        b.param(np.full(3, 0.1), "w")  # float64 that f32 rounds, not asked for
    assert b.value_dtype(b.param(np.full(3, 0.1), "w", dtype=DType.F32)) == DType.F32  # asked for


SHAPES = [
    # (inputs given, the input named, words, expected shape text, given shape text)
    ({"x": np.ones((3, 4, 1), np.float32)}, "x", "rank 3 where the input has rank 2", "[n, 4]", "(3, 4, 1)"),
    ({"x": np.ones((3, 5), np.float32)}, "x", "axis 1 has the fixed extent 4", "[n, 4]", "(3, 5)"),
    ({"idx": np.zeros((2, 3), np.int32)}, "idx", "axis 0 has the fixed extent 1", "[1, n]", "(2, 3)"),
    ({"idx": np.zeros((1, 3), np.int32), "x": np.ones((5, 4), np.float32)}, "x",
     "axis 0 is 'n', which input 'idx'", "[n, 4]", "(5, 4)"),
]


@pytest.mark.parametrize("given, name, words, expected, shape", SHAPES, ids=[c[2] for c in SHAPES])
def test_shape_errors_name_the_input_and_both_shapes(gather_model, given, name, words, expected, shape):
    m, _ = gather_model
    with pytest.raises(InputError) as e:
        m(**given)
    assert (e.value.input, e.value.expected, e.value.given) == (name, expected, shape)
    assert words in str(e.value) and expected in str(e.value) and shape in str(e.value)
    # Nothing was run: the model still answers a right call.
    out = m(idx=np.array([[4]], np.int32), x=np.ones((1, 4), np.float32))
    np.testing.assert_array_equal(out["y"], np.ones((1, 4)))


def ctx_model(ctx):
    from tazu import Builder

    with Builder(ctx) as b:
        x = b.input([2, 4], name="x", dims={0: "n"})
        b.mark_output(b.relu(x), "y")
        return b.compile()


def test_unknown_and_unbound_inputs_are_named(gather_model, ctx, b, tmp_path):
    m, _ = gather_model
    with pytest.raises(UnknownInputError) as e:
        m(idz=np.zeros((1, 2), np.int32))
    assert e.value.input == "idz" and "'idx'" in str(e.value)
    with pytest.raises(KeyError):  # also a KeyError, as before
        m.bind("nope", np.zeros(1, np.float32))
    m.bind("idx", np.array([[1, 2]], np.int32))
    m.run()  # x unbound: made as zeros of the size idx gives n
    np.testing.assert_array_equal(m.output("y"), np.zeros((2, 4)))
    alone = ctx_model(ctx)
    with pytest.raises(InputError) as e:
        alone.run()  # nothing gives n: the library refuses, the layer says which input
    assert e.value.input == "x" and "no bound input gives its symbol 'n'" in str(e.value)
    assert e.value.message == "loaded_model_run: InvalidArgument"
    # A loaded package does not tell the layer its roles: the refusal is a
    # TazuError with the library's message and the unbound inputs beside it.
    b.export(tmp_path / "g.tazu")
    from tazu import LoadedModel

    loaded = LoadedModel.load(ctx, tmp_path / "g.tazu", auto_init_inputs=False)
    with pytest.raises(InputError) as e:
        loaded(x=np.ones((3, 4, 5), np.float32))  # rank is known for every model
    assert e.value.expected == "rank 2"
    with pytest.raises(TazuError) as e:
        loaded(x=np.ones((3, 4), np.float32))
    assert e.value.message == "loaded_model_run: InvalidArgument" and "not bound: idx" in str(e.value)
