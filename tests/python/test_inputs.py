"""What the Python layer accepts for an input or parameter, and how it says
no: one rule for inputs, parameters and tensors (floats rounded to nearest
into a float type, integers and bools where the type holds them exactly,
never floats into integers), the others refused by name; a wrong name,
rank or extent, or an input left unbound, is named with the input's
expected shape (symbols included) and the given one."""

import warnings

import numpy as np
import pytest

from tazu import DType, InputError, InputTypeError, LoadedModel, UnknownInputError, lib
from tazu.builder import RoleKind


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
    ("x", np.random.default_rng(0).standard_normal((3, 4)), "float64 of any value, rounded"),
    ("x", np.arange(12, dtype=np.uint8).reshape(3, 4), "uint8"),
    ("x", np.eye(3, 4, dtype=bool), "bool"),
    ("x", np.full((3, 4), -(1 << 24), np.int64), "integers at the f32 limit"),
    ("x", np.frombuffer(bytes(1) + np.arange(12, dtype=np.float32).tobytes(), np.float32, 12, 1).reshape(3, 4),
     "an unaligned float32 array"),
    ("x", np.arange(24, dtype=np.float32).reshape(3, 8)[:, ::2], "a strided float32 view"),
    ("x", [[0.1] * 4] * 3, "a Python list of floats"),
]


@pytest.mark.parametrize("name, values, why", ACCEPTED, ids=[c[2] for c in ACCEPTED])
def test_lossless_conversions_are_taken(gather_model, name, values, why):
    m, table = gather_model
    other = {"idx": np.array([[0, 1, 2]], np.int32), "x": np.zeros((3, 4), np.float32)}
    other[name] = values
    with np.errstate(over="ignore"):
        want = np.asarray(other["x"]).astype(np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # numpy's overflow warning stays inside
        out = m(**other)
        again = m(**other)  # the fast path of the tensor bound for that shape
        # The same rule for a tensor of the same values.
        t = m.context.tensor(values, dtype=DType.F32 if name == "x" else DType.I32)
    np.testing.assert_array_equal(out["rows"][0], table[np.asarray(other["idx"])[0]])
    np.testing.assert_array_equal(out["y"], want)
    np.testing.assert_array_equal(again["y"], want)
    np.testing.assert_array_equal(t.numpy(), np.asarray(values).astype(t.numpy().dtype) if name == "idx" else
                                  want if name == "x" else None)


REFUSED = [
    # (input, values, words the error must carry)
    ("idx", np.array([[1.7, 2.2, 9.9]]), "floats are not converted to integers"),
    ("idx", np.array([[1, 2, 1 << 40]], np.int64), "outside the range of int32"),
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
    with pytest.raises(InputTypeError) as e:
        b.param(np.full(3, (1 << 24) + 1), "wide", dtype=DType.F32)
    assert "parameter 'wide'" in str(e.value) and "not all exact in float32" in str(e.value)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # numpy's overflow warning stays inside
        w = b.param(np.full(3, 0.1), "w")  # float64 rounded to f32
        huge = ctx.tensor(np.array([1e300, -1e300, 0.1]))
    assert b.value_dtype(w) == DType.F32
    np.testing.assert_array_equal(huge.numpy(), np.array([np.inf, -np.inf, 0.1], np.float32))
    assert b.value_dtype(b.param(np.array([True, False]), "mask", dtype=DType.F32)) == DType.F32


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


def test_unknown_inputs_are_named(gather_model):
    m, _ = gather_model
    with pytest.raises(UnknownInputError) as e:
        m(idz=np.zeros((1, 2), np.int32))
    assert e.value.input == "idz" and "'idx'" in str(e.value)
    with pytest.raises(KeyError):  # also a KeyError, as before
        m.bind("nope", np.zeros(1, np.float32))


def sum_with_roles(b):
    """y = x + z (plain inputs [n, 2]), p = positions (a role) + tokens."""
    tokens = b.input([1, 2], DType.I32, name="tokens", dims={1: "t"}, role=RoleKind.TOKENS, role_axis=1)
    pos = b.input([1, 2], DType.I32, name="positions", dims={1: "t"}, role=RoleKind.POSITIONS, role_axis=1)
    x = b.input([2, 2], name="x", dims={0: "n"})
    z = b.input([2, 2], name="z", dims={0: "n"})
    b.mark_output(b.add(x, z), "y")
    b.mark_output(b.add(pos, tokens), "p")


def made(how, ctx, b, path):
    sum_with_roles(b)
    if how == "compiled":
        return b.compile()
    if how == "compiled, zeros asked":
        return b.compile(auto_init_inputs=True)
    b.export(path)
    return LoadedModel.load(ctx, path, auto_init_inputs=True if how == "loaded, zeros asked" else None)


A = np.arange(4, dtype=np.float32).reshape(2, 2)
TOK = np.array([[5, 7]], np.int32)
UNBOUND = [
    # (how the model is made, inputs given, the input named, or None when y = x with zeros for z)
    ("compiled", {"x": A, "tokens": TOK}, "z"),
    ("compiled", {"z": A, "tokens": TOK}, "x"),
    ("loaded", {"x": A, "tokens": TOK}, "z"),
    ("loaded", {"z": A, "tokens": TOK}, "x"),
    ("compiled, zeros asked", {"x": A, "tokens": TOK}, None),
    ("loaded, zeros asked", {"x": A, "tokens": TOK}, None),
]


@pytest.mark.parametrize("how, given, named", UNBOUND, ids=[f"{c[0]}: {c[2]}" for c in UNBOUND])
def test_an_unbound_plain_input_is_named_unless_zeros_were_asked(ctx, b, tmp_path, how, given, named):
    m = made(how, ctx, b, tmp_path / "sum.tazu")
    if named is not None:
        with pytest.raises(InputError) as e:
            m(**given)
        # A loaded package tells its inputs' ranks only.
        assert e.value.input == named and "not bound" in str(e.value)
        assert e.value.expected == ("F32 [n, 2]" if how == "compiled" else "F32 rank 2")
        given = {**given, named: A}
    out = m(**given)  # positions, a role, are filled by the model from the tokens
    np.testing.assert_array_equal(out["y"], A if named is None else 2 * A)
    np.testing.assert_array_equal(out["p"], [[5, 8]])


def test_an_input_no_bound_input_can_size_is_named(ctx):
    from tazu import Builder

    with Builder(ctx) as b:
        x = b.input([2, 4], name="x", dims={0: "n"})
        b.mark_output(b.relu(x), "y")
        alone = b.compile(auto_init_inputs=True)
    with pytest.raises(InputError) as e:
        alone.run()  # nothing gives n: the library refuses, the layer says which input
    assert e.value.input == "x" and "no bound input gives its symbol 'n'" in str(e.value)
    assert e.value.message == "loaded_model_run: InvalidArgument"


def test_inputs_rebound_one_at_a_time_are_compared_at_the_run(gather_model):
    m, table = gather_model
    m(idx=np.array([[1, 2]], np.int32), x=np.ones((2, 4), np.float32))
    m.bind("idx", np.array([[3, 4, 5]], np.int32))  # n is now 3, x still gives 2
    m.bind("x", np.full((3, 4), 2, np.float32))
    m.run()
    np.testing.assert_array_equal(m.output("rows")[0], table[[3, 4, 5]])
    np.testing.assert_array_equal(m.output("y"), np.full((3, 4), 2))
    m.bind("x", np.ones((5, 4), np.float32))
    with pytest.raises(InputError) as e:
        m.run()  # still disagreeing when the model runs
    assert e.value.input == "x" and "axis 0 is 'n', which input 'idx'" in str(e.value)
    assert "(1, 3)" in str(e.value) and e.value.given == "(5, 4)"
