"""Loaded models through the Python layer: numpy in, numpy out, against numpy
references; state, positions, plan reuse, package loading and errors."""

import numpy as np
import pytest

import tazu
from tazu import DType, InputError, LoadedModel, TazuError, lib
from tazu.builder import Op, RoleKind
from tazu.model import CachePolicy


def product_graph(ctx, b, w):
    """y = x @ w with x [n, k] (n symbolic), and t = transpose(y) sliced and
    concatenated with itself, summed per row."""
    x = b.input([2, w.shape[0]])
    b.name(x, "x")
    b.add_dim_symbol(x, 0, "n")
    y = b.op(Op.MATMUL, [x, b.param(ctx.tensor(w))], matmul={"alpha": 1.0, "beta": 0.0})
    b.mark_output(y, "y")
    return x, y


def test_run_matches_numpy_for_several_shapes(ctx, b):
    rng = np.random.default_rng(7)
    w = rng.standard_normal((5, 3)).astype(np.float32)
    product_graph(ctx, b, w)
    m = LoadedModel.from_compiled(b.compile())
    assert m.input_names == ["x"] and m.output_names == ["y"]
    assert m.input_info("x") == (2, DType.F32)
    for rows in (1, 4, 9):
        x = rng.standard_normal((rows, 5)).astype(np.float32)
        out = m(x=x)
        np.testing.assert_allclose(out["y"], x @ w, rtol=1e-5, atol=1e-5)


def test_views_slices_concat_and_reduce(ctx, b):
    x = b.input([3, 4])
    b.name(x, "x")
    w = np.arange(24, dtype=np.float32).reshape(4, 6) / 8
    h = b.op(Op.MATMUL, [x, b.param(ctx.tensor(w))], matmul={"alpha": 1.0, "beta": 0.0})
    t = b.op(Op.TRANSPOSE2D, [h])
    s = b.op(Op.SLICE, [t], slice={"starts": [1, 0], "lens": [4, 3]})
    c = b.op(Op.CONCAT, [s, s], concat={"axis": 1})
    r = b.op(Op.REDUCE, [c], reduce={"op": 0, "axis": 1, "has_axis": 1})
    b.mark_output(c, "c")
    b.mark_output(r, "r")
    m = LoadedModel.from_compiled(b.compile())
    xv = np.arange(12, dtype=np.float32).reshape(3, 4) / 4
    out = m(x=xv)
    ref_s = (xv @ w).T[1:5, :]
    ref_c = np.concatenate([ref_s, ref_s], axis=1)
    np.testing.assert_allclose(out["c"], ref_c, rtol=1e-6)
    np.testing.assert_allclose(out["r"], ref_c.sum(axis=1), rtol=1e-5)


def test_gated_products_of_one_and_several_rows(ctx, b):
    """silu(x·wg)·(x·wu)·wd with products wider than a tile: one row runs on
    views of the products, several rows on copies; the gate product is an
    output and also read through a reshape."""
    rng = np.random.default_rng(3)
    wg, wu = (rng.standard_normal((64, 320)).astype(np.float32) / 8 for _ in range(2))
    wd = rng.standard_normal((320, 64)).astype(np.float32) / 16
    x = b.input([1, 64], name="x", dims={0: "n"})
    g = b.matmul(x, b.param(wg))
    b.mark_output(b.matmul(b.mul(b.silu(g), b.matmul(x, b.param(wu))), b.param(wd)), "y")
    b.mark_output(g, "g")
    b.mark_output(b.relu(b.reshape(g, ["n", 5, 64])), "r")
    m = LoadedModel.from_compiled(b.compile())
    for rows in (1, 3, 1):
        xv = rng.standard_normal((rows, 64)).astype(np.float32)
        out = m(x=xv)
        gv = xv @ wg
        np.testing.assert_allclose(out["g"], gv, rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(out["r"], np.maximum(gv, 0).reshape(rows, 5, 64), rtol=1e-5, atol=1e-5)
        ref = (gv / (1 + np.exp(-gv)) * (xv @ wu)) @ wd
        np.testing.assert_allclose(out["y"], ref, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("shape, kind", [((4, 8), "product"), ((1, 1024, 64), "product"), ((1, 257, 33), "softmax")])
def test_a_step_reading_a_marked_value_twice(ctx, b, shape, kind):
    """An element-wise step over one output value twice, at sizes where the
    value's tiling differs from the step's."""
    rng = np.random.default_rng(5)
    w = rng.standard_normal((shape[-1], shape[-1])).astype(np.float32) / 8
    x = b.input(list(shape), name="x")
    h = b.matmul(x, b.param(w)) if kind == "product" else b.softmax(x)
    b.mark_output(h, "h")
    b.mark_output(b.add(h, h), "y")
    b.mark_output(b.mul(h, h), "z")
    out = b.compile()(x=rng.standard_normal(shape).astype(np.float32))
    np.testing.assert_array_equal(out["y"], out["h"] + out["h"])
    np.testing.assert_array_equal(out["z"], out["h"] * out["h"])


# Views of a produced [m, k] value: the builder's and numpy's.
ONE_VALUE_VIEWS = {
    "reshape": (lambda b, h, m, k: b.reshape(h, [m * k // 8, 8]), lambda v: v.reshape(-1, 8)),
    "regroup": (lambda b, h, m, k: b.reshape(h, [m, k]), lambda v: v),
    "lift": (lambda b, h, m, k: b.unsqueeze(h, 0), lambda v: v[None]),
    "heads": (lambda b, h, m, k: b.reshape(h, [1, m, k // 8, 8]), lambda v: v.reshape(1, v.shape[0], -1, 8)),
    "transpose": (lambda b, h, m, k: b.transpose2d(h), lambda v: v.T),
    "slice": (lambda b, h, m, k: b.slice(h, [1, 0], [m - 1, k]), lambda v: v[1:]),
}


def _attention_ref(q):
    s = np.einsum("bqhd,bkhd->bhqk", q, q) / np.sqrt(q.shape[-1])
    p = np.exp(s - s.max(-1, keepdims=True))
    return np.einsum("bhqk,bkhd->bqhd", p / p.sum(-1, keepdims=True), q)


def _lstm_ref(x, w_ih, w_hh):
    sig = lambda v: 1 / (1 + np.exp(-v))
    i, f, g, o = np.split(x @ w_ih + x @ w_hh, 4, axis=-1)
    c = sig(f) * x + sig(i) * np.tanh(g)
    return np.concatenate([sig(o) * np.tanh(c), c], axis=-1)


# Operations taking one view r on every operand: (whether a shape fits, build(b, r, lstm weights), numpy).
ONE_VALUE_OPS = {
    "matmul": (lambda s: s[-1] == s[-2], lambda b, r, w: b.matmul(r, r), lambda v, w: v @ v),
    "matmul_nt": (lambda s: len(s) == 2, lambda b, r, w: b.matmul(r, r, transpose_b=True), lambda v, w: v @ v.T),
    "add": (lambda s: True, lambda b, r, w: b.add(r, r), lambda v, w: v + v),
    "mul": (lambda s: True, lambda b, r, w: b.mul(r, r), lambda v, w: v * v),
    "concat": (lambda s: True, lambda b, r, w: b.concat([r, r, r], axis=-1), lambda v, w: np.concatenate([v] * 3, -1)),
    "attention": (lambda s: len(s) == 4, lambda b, r, w: b.attention(r, r, r), lambda v, w: _attention_ref(v)),
    "lstm_cell": (lambda s: len(s) == 2, lambda b, r, w: b.lstm_cell(r, r, r, b.param(w[0]), b.param(w[1])),
                  lambda v, w: _lstm_ref(v, *w)),
}


def _one_value_cases():
    for view, (_, view_ref) in ONE_VALUE_VIEWS.items():
        for op, (fits, _, _) in ONE_VALUE_OPS.items():
            for m, k in ((16, 8), (35, 32), (128, 128)):
                if fits(view_ref(np.zeros((m, k))).shape):
                    yield view, op, m, k


@pytest.mark.parametrize("view, op, m, k", list(_one_value_cases()))
def test_one_view_of_a_product_on_every_operand(ctx, b, view, op, m, k):
    """A step taking one view of a produced value on several operands, each
    operand wanting its own tiling (products failed every run: one operand
    re-tiled the view in place under the other)."""
    rng = np.random.default_rng(m * 1000 + k)
    w = rng.standard_normal((k, k)).astype(np.float32) / np.sqrt(k)
    x = b.input([m, k], name="x")
    make_view, view_ref = ONE_VALUE_VIEWS[view]
    _, build, ref = ONE_VALUE_OPS[op]
    r = make_view(b, b.matmul(x, b.param(w)), m, k)
    hidden = b.value_shape(r)[-1]
    lstm_w = [(rng.standard_normal((hidden, 4 * hidden)) / np.sqrt(hidden)).astype(np.float32) for _ in range(2)]
    b.mark_output(build(b, r, lstm_w), "y")
    xv = rng.standard_normal((m, k)).astype(np.float32)
    got = b.compile()(x=xv)["y"]
    want = ref(view_ref(xv.astype(np.float64) @ w), lstm_w)
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


def test_a_marked_value_read_twice_in_each_branch_and_after(ctx, b):
    """The branches and the step after the If each read the output twice in
    the same tiling, whichever branch runs."""
    x = b.input([257, 33], name="x")
    c = b.input([1], dtype="int32", name="c")
    s = b.softmax(x)
    b.mark_output(s, "s")
    b.begin_region()
    then_region = b.end_region([b.mul(s, s)])
    b.begin_region()
    else_region = b.end_region([b.add(s, s)])
    b.mark_output(b.if_(c, then_region, else_region), "y")
    b.mark_output(b.sub(s, s), "z")
    m = b.compile()
    xv = np.random.default_rng(6).standard_normal((257, 33)).astype(np.float32)
    for cv in (0, 1, 0):
        out = m(x=xv, c=np.int32([cv]))
        sv = out["s"]
        np.testing.assert_array_equal(out["y"], sv * sv if cv else sv + sv)
        np.testing.assert_array_equal(out["z"], np.zeros_like(sv))


@pytest.mark.parametrize("shape", [(4, 64, 96), (3, 2, 32, 64), (2, 100, 64), (5, 16, 64), (1, 300, 64)],
                         ids=["stacked", "two_leading_axes", "tiles_cross_matrices", "few_rows", "one_matrix"])
@pytest.mark.parametrize("dtype, transpose_b", [("f32", False), ("f32", True), ("f16", False), ("q8_0", False),
                                                ("q8_0", True)])
def test_leading_axes_over_one_weight_are_more_rows(ctx, shape, dtype, transpose_b):
    """A product over activations with leading axes gives the bits of the
    same product over their rows flattened, whichever way its matrices are
    tiled (a matrix's rows in whole tiles or not, few rows or one matrix)."""
    rng = np.random.default_rng(len(shape) * 100 + shape[-2])
    k, n = shape[-1], 80
    w = (rng.standard_normal((n, k) if transpose_b else (k, n)) / np.sqrt(k)).astype(np.float32)
    x = rng.standard_normal(shape).astype(np.float16 if dtype == "f16" else np.float32)
    flat = (int(np.prod(shape[:-1])), k)
    got = {}
    for name, rows in (("3d", shape), ("flat", flat)):
        with tazu.Builder(ctx) as b:
            xi = b.input(list(rows), name="x", dtype=dtype if dtype == "f16" else "f32")
            wi = b.param(w, dtype="q8_0", quant_axis=1 if transpose_b else 0) if dtype == "q8_0" else \
                b.param(w.astype(np.float16) if dtype == "f16" else w)
            b.mark_output(b.matmul(xi, wi, transpose_b=transpose_b), "y")
            got[name] = b.compile()(x=x.reshape(rows))["y"]
    assert got["3d"].shape == shape[:-1] + (n,)
    assert got["3d"].reshape(flat[0], n).tobytes() == got["flat"].tobytes()
    want = x.reshape(flat).astype(np.float64) @ (w.T if transpose_b else w)
    np.testing.assert_allclose(got["flat"], want, rtol=0.05, atol=0.05)


def test_rebinding_reuses_the_plan(ctx, b):
    w = np.eye(4, dtype=np.float32) * 3
    product_graph(ctx, b, w)
    m = LoadedModel.from_compiled(b.compile())
    a = np.ones((2, 4), dtype=np.float32)
    np.testing.assert_array_equal(m(x=a)["y"], a * 3)
    np.testing.assert_array_equal(m(x=a * 2)["y"], a * 6)
    # A bound tensor is read at every run: writing it changes the next result.
    t = m.bind("x", a)
    t.write(a * 5)
    m.run()
    np.testing.assert_array_equal(m.output("y"), a * 15)


def test_repeated_calls_follow_every_change_of_input(ctx, b):
    """Calls that reuse the bound tensor and the output shape seen before,
    mixed with the changes that must end that reuse."""
    rng = np.random.default_rng(11)
    w = rng.standard_normal((6, 4)).astype(np.float32)
    product_graph(ctx, b, w)
    m = LoadedModel.from_compiled(b.compile())
    wide = rng.standard_normal((3, 12)).astype(np.float32)
    steps = [
        ("first shape", lambda x: m.run(x=x), rng.standard_normal((2, 6)).astype(np.float32)),
        ("same shape, new values", lambda x: m.run(x=x), rng.standard_normal((2, 6)).astype(np.float32)),
        ("more rows", lambda x: m.run(x=x), rng.standard_normal((5, 6)).astype(np.float32)),
        ("back to the first shape", lambda x: m.run(x=x), rng.standard_normal((2, 6)).astype(np.float32)),
        ("a strided view", lambda x: m.run(x=x), wide[:2, ::2]),
        ("float64 values f32 holds exactly", lambda x: m.run(x=x),
         rng.standard_normal((2, 6)).astype(np.float32).astype(np.float64)),
        ("float16 values", lambda x: m.run(x=x), rng.standard_normal((2, 6)).astype(np.float16)),
        ("a Python list", lambda x: m.run(x=x.tolist()), rng.standard_normal((2, 6))),
        ("a tensor of another shape bound by hand", lambda x: (m.bind("x", ctx.tensor(x)), m.run()),
         rng.standard_normal((4, 6)).astype(np.float32)),
        ("an array after the hand-bound tensor", lambda x: m.run(x=x), rng.standard_normal((2, 6)).astype(np.float32)),
        ("the made tensor closed by the caller", lambda x: (m.bind("x", x).close(), m.run(x=x)),
         rng.standard_normal((2, 6)).astype(np.float32)),
        ("again after the close", lambda x: m.run(x=x), rng.standard_normal((2, 6)).astype(np.float32)),
    ]
    for name, call, x in steps:
        call(x)
        y = m.output("y")
        assert y.shape == (x.shape[0], 4), name
        np.testing.assert_allclose(y, x.astype(np.float32) @ w, rtol=1e-5, atol=1e-5, err_msg=name)
    # Each output is a fresh array: the next call leaves earlier ones alone.
    first = m(x=np.ones((2, 6), np.float32))["y"]
    m(x=np.zeros((2, 6), np.float32))
    np.testing.assert_allclose(first, np.ones((2, 6), np.float32) @ w, rtol=1e-5)


def test_state_output_carries_between_runs(ctx, b):
    s = b.input([1, 3])
    b.name(s, "s")
    nxt = b.op(Op.MATMUL, [s, b.param(ctx.tensor(np.eye(3, dtype=np.float32) * 2))],
               matmul={"alpha": 1.0, "beta": 0.0})
    b.mark_output(nxt, "s_next")
    b.add_output_alias(s, nxt)
    m = LoadedModel.from_compiled(b.compile())
    assert m.output_is_state("s_next")
    m.bind("s", np.array([[1, 2, 3]], dtype=np.float32))
    for k in (2, 4, 8):
        m.run()
        np.testing.assert_array_equal(m.output("s_next"), [[k, 2 * k, 3 * k]])
    m.reset_state()
    m.run()
    np.testing.assert_array_equal(m.output("s_next"), [[0, 0, 0]])


def test_positions_from_tokens(ctx, b):
    tokens = b.input([1, 3], DType.I32)
    b.name(tokens, "tokens")
    positions = b.input([1, 3], DType.I32)
    b.name(positions, "positions")
    both = b.op(Op.CONCAT, [tokens, positions], concat={"axis": 0})
    b.mark_output(both, "both")
    b.add_input_role(tokens, RoleKind.TOKENS, axis=1)
    b.add_input_role(positions, RoleKind.POSITIONS, axis=1)
    m = LoadedModel.from_compiled(b.compile())
    m.bind("tokens", np.array([[5, 6, 7]], dtype=np.int32))
    m.run()
    np.testing.assert_array_equal(m.output("both"), [[5, 6, 7], [0, 1, 2]])
    assert m.position == 3
    m.position = 10
    m.run()
    np.testing.assert_array_equal(m.output("both")[1], [10, 11, 12])
    assert m.position == 13


def test_package_round_trip_with_options(ctx, b, tmp_path):
    w = np.arange(8, dtype=np.float32).reshape(4, 2)
    product_graph(ctx, b, w)
    path = tmp_path / "mm.tazu"
    b.export(path)
    m = LoadedModel.load(ctx, path, auto_init_inputs=False, plan_cache_budget_bytes=1 << 20)
    with pytest.raises(InputError) as e:
        m.run()  # strict: x unbound
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT and e.value.input == "x"
    x = np.ones((3, 4), dtype=np.float32)
    np.testing.assert_array_equal(m(x=x)["y"], x @ w)


def test_errors_carry_the_message(ctx, b, tmp_path):
    product_graph(ctx, b, np.ones((4, 2), dtype=np.float32))
    m = LoadedModel.from_compiled(b.compile())
    with pytest.raises(TazuError) as e:
        m.output("y")  # before any run
    assert e.value.message == ("output_shape: InvalidArgument (no outputs to read: the model has not run, or its "
                               "last run failed)")
    with pytest.raises(TazuError) as e:
        m.bind("x", ctx.tensor(np.ones((2, 4), dtype=np.int32)))
    assert e.value.message == "bind_input: InvalidArgument (input 'x' takes f32 of rank 2; the tensor is i32 [2, 4])"
    assert e.value.input == "x" and (e.value.expected, e.value.given) == ("F32 [n, 4]", "I32 (2, 4)")
    with pytest.raises(TazuError) as e:
        m.set_state_input_policy("x", CachePolicy.GROWABLE, 8, (3, 2))
    assert e.value.message == "set_state_input_policy: InvalidArgument"
    with pytest.raises(TazuError) as e:
        LoadedModel.load(ctx, tmp_path / "missing.tazu")
    assert e.value.status == lib.TAZU_INTERNAL_ERROR
    assert e.value.message == f'load_model_path: IoFailure ("{tmp_path / "missing.tazu"}": No such file or directory)'
    with pytest.raises(KeyError):
        m.input_info("nope")


def test_closing_the_context_closes_the_model(b):
    ctx = b.context
    product_graph(ctx, b, np.ones((4, 2), dtype=np.float32))
    m = LoadedModel.from_compiled(b.compile())
    ctx.close()
    with pytest.raises(ValueError):
        m.run()


def running_sum(b):
    """y = 2x, with the state s_next = s + x carried into s."""
    x = b.input([1, 2], name="x")
    s = b.input([1, 2], name="s")
    nxt = b.add(s, x)
    b.mark_output(b.mul(x, b.param(np.full(2, 2, np.float32))), "y")
    b.mark_output(nxt, "s_next")
    b.add_output_alias(s, nxt)
    return b.compile()


def test_a_call_returns_state_outputs_read_on_lookup(ctx, b):
    m = running_sum(b)
    one = np.ones((1, 2), np.float32)
    out = m(x=one)
    assert list(out) == ["y", "s_next"] and "s_next" in out and len(out) == 2
    assert list(out._values) == ["y"]  # nothing of the state copied by the call
    np.testing.assert_array_equal(out["s_next"], one)
    np.testing.assert_array_equal(out["s_next"], one)  # read once, kept
    later = m(x=one)
    np.testing.assert_array_equal(m(x=one)["y"], 2 * one)
    with pytest.raises(ValueError, match="run the model has run again since"):
        later["s_next"]  # that run's state is gone: not a later run's value
    assert dict(m(x=one)) == {"y": pytest.approx(2 * one), "s_next": pytest.approx(4 * one)}
    with pytest.raises(KeyError, match=r"the outputs are \['y', 's_next'\]"):
        out["nope"]


def decoder_capped(b, cap):
    b.input([1, 1], DType.I32, name="tokens", dims={1: "seq"}, role=RoleKind.TOKENS, role_axis=1)
    start = b.input([1], DType.I32, name="write_index", role=RoleKind.CACHE_WRITE_INDEX)
    x = b.input([1, 1, 1, 4], name="x", dims={1: "seq"})
    b.mark_output(b.sum(b.kv_cache("k", x, start, initial_capacity=2, max_capacity=cap), axis=1), "s")
    return b.compile()


def _message_cases():
    """(what is done, the exception expected, words its text must carry);
    each case gets the context, a builder and a scratch folder."""
    def product(ctx, b):
        product_graph(ctx, b, np.ones((4, 2), np.float32))
        return b.compile()

    def capped(ctx, b, _):
        m = decoder_capped(b, 4)
        for _ in range(4):
            m(x=np.ones((1, 1, 1, 4), np.float32), tokens=np.zeros((1, 1), np.int32))
        m(x=np.ones((1, 1, 1, 4), np.float32), tokens=np.zeros((1, 1), np.int32))

    return [
        ("a missing package", lambda c, b, d: LoadedModel.load(c, d / "missing.tazu"), TazuError,
         ["missing.tazu", "no such file", "load_model_path: IoFailure"]),
        ("a package path in no folder", lambda c, b, d: (product(c, b), b.export(d / "none" / "m.tazu")),
         TazuError, ["m.tazu", "does not exist"]),
        ("an axis of extent 0", lambda c, b, d: product(c, b)(x=np.ones((0, 4), np.float32)), InputError,
         ["x: axis 0 has extent 0; extents must be at least 1", "[n, 4]"]),
        ("a sequence cache at its maximum", capped, TazuError, ["hold at most 4 tokens and 4 are stored"]),
        ("a tensor of another context", lambda c, b, d: product(c, b).bind(
            "x", tazu.Context(threads=1).tensor(np.ones((2, 4), np.float32))), InputError, ["another context"]),
        ("an unknown output", lambda c, b, d: product(c, b).output("z"), KeyError, ["the outputs are ['y']"]),
        ("threads=-1", lambda c, b, d: tazu.Context(threads=-1), ValueError, ["threads", "at least 1"]),
        ("threads='4'", lambda c, b, d: tazu.Context(threads="4"), TypeError, ["whole number"]),
        ("an array given by position", lambda c, b, d: product(c, b)(np.ones((2, 4), np.float32)), TypeError,
         ["by name", "m(x=...)", "['x']"]),
        ("a path given to LoadedModel", lambda c, b, d: LoadedModel(c, str(d / "m.tazu")), TypeError,
         ["LoadedModel.load(ctx, path)"]),
    ]


@pytest.mark.parametrize("what, call, kind, words", _message_cases(), ids=[c[0] for c in _message_cases()])
def test_refusals_say_what_is_expected(ctx, b, tmp_path, what, call, kind, words):
    with pytest.raises(kind) as e:
        call(ctx, b, tmp_path)
    for w in words:
        assert w in str(e.value), (what, str(e.value))
