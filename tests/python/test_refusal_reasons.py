"""Refused runs and loads: the status, the "operation: ErrorName" start of the
last-error message and the reason that follows it in brackets, also when the
refusal comes from a pool worker, when several threads are refused at once
and when the plan itself is refused."""

import threading

import numpy as np
import pytest

import tazu
from tazu import Builder, DType, LoadedModel, lib
from tazu.builder import RoleKind

ROWS, WIDTH, PICKS = 4, 256, 512  # enough output for the gather to run on several workers


def gather_model(ctx, table):
    with Builder(ctx) as b:
        idx = b.input([1, PICKS], DType.I32, name="idx")
        b.mark_output(b.gather(b.param(table), idx), "out")
        return LoadedModel.from_compiled(b.compile())


def indices(bad, at=PICKS - 1):
    idx = np.zeros((1, PICKS), np.int32)
    idx[0, at] = bad
    return {"idx": idx}


def gather_refusal(ctx, bad, at=PICKS - 1):
    m = gather_model(ctx, ctx.tensor(np.ones((ROWS, WIDTH), np.float32)))
    return m, indices(bad, at)


def batched_gather_refusal(ctx):
    with Builder(ctx) as b:
        x = b.input([2, 7, 4], name="x")
        idx = b.input([2, 3], DType.I32, name="idx")
        b.mark_output(b.gather(x, idx, axis=1, batch_dims=1), "out")
        m = LoadedModel.from_compiled(b.compile())
    return m, {"x": np.ones((2, 7, 4), np.float32), "idx": np.array([[0, 1, 2], [3, 9, 0]], np.int32)}


def q8_table_on_axis_0(ctx):
    table = ctx.quantize(np.ones((64, 64), np.float32), axis=0)
    return gather_model(ctx, table), indices(1)


def gather_form(axis, batch_dims, data_shape, idx_shape):
    def make(ctx):
        with Builder(ctx) as b:
            data = b.input(list(data_shape), name="data")
            idx = b.input(list(idx_shape), DType.I32, name="idx")
            b.mark_output(b.gather(data, idx, axis=axis, batch_dims=batch_dims), "out")
            m = LoadedModel.from_compiled(b.compile())
        return m, {"data": np.ones(data_shape, np.float32), "idx": np.zeros(idx_shape, np.int32)}
    return make


def norm_refusal(kind, bad, at):
    def make(ctx):
        with Builder(ctx) as b:
            x = b.input([2, 3, 64], name="x")
            gamma = b.param(ctx.tensor(np.ones(64, np.float32)))
            b.mark_output(getattr(b, kind)(x, gamma), "y")
            m = LoadedModel.from_compiled(b.compile())
        xv = np.ones((2, 3, 64), np.float32)
        xv[at] = bad
        return m, {"x": xv}
    return make


REFUSED_RUNS = [
    ("gather past the table", lambda ctx: gather_refusal(ctx, 7),
     f"gather: indices[0, {PICKS - 1}] is 7, outside the table's {ROWS} rows"),
    ("gather below the table", lambda ctx: gather_refusal(ctx, -1, at=3),
     f"gather: indices[0, 3] is -1, outside the table's {ROWS} rows"),
    ("gather along axis 1", batched_gather_refusal,
     "gather: indices[1, 1] is 9, outside the 7 entries of data's axis 1"),
    ("q8_0 table blocked along axis 0", q8_table_on_axis_0,
     "gather: a q8_0 table must be blocked along its rows, axis 1; this one is blocked along axis 0"),
    ("gather by indices of rank 1", gather_form(0, 0, (100, 8), (4,)),
     "gather: rows of a rank-2 table take i32 indices of rank 2 [B, L]; here a table of rank 2 and indices of "
     "rank 1"),
    ("gather of slabs", gather_form(0, 0, (5, 3, 4), (2, 3)),
     "gather: rows of a rank-2 table take i32 indices of rank 2 [B, L]; here a table of rank 3 and indices of "
     "rank 2"),
    ("gather of entries along axis 1", gather_form(1, 1, (2, 7), (2, 3)),
     "gather: axis 1 with batch_dims 1 over data of rank 2 is no supported form (axis 0 over a rank-2 table, or "
     "axis 1 with batch_dims 1 over rank-3 data, by indices [B, L])"),
    ("rms_norm over a NaN", norm_refusal("rms_norm", np.nan, (1, 2, 5)), "rms_norm: row [1, 2] holds a NaN"),
    ("rms_norm over an infinity", norm_refusal("rms_norm", np.inf, (0, 1, 0)),
     "rms_norm: the mean square of row [0, 1] is infinite"),
    ("layer_norm past the f32 range", norm_refusal("layer_norm", 3e38, (1, 0, 63)),
     "layer_norm: the variance of row [1, 0] is infinite"),
]


@pytest.mark.parametrize("make, reason", [c[1:] for c in REFUSED_RUNS], ids=[c[0] for c in REFUSED_RUNS])
def test_refused_run_says_why(make, reason):
    with tazu.Context(threads=4) as ctx:
        m, inputs = make(ctx)
        with pytest.raises(tazu.TazuError) as e:
            m(**inputs)
        assert e.value.status == lib.TAZU_INVALID_ARGUMENT
        assert e.value.message == f"loaded_model_run: InvalidArgument ({reason})"
        # The next refusal of the same model says its own reason.
        with pytest.raises(tazu.TazuError) as again:
            m(**inputs)
        assert again.value.message == e.value.message


def test_a_plan_a_copy_limit_refuses_says_which_step_and_copy():
    # Attention over the outputs of one-row products over a large batch: a
    # tile a row, more than a copy into attention's tiles may walk.
    with tazu.Context(threads=2) as ctx, Builder(ctx) as b:
        x = b.input([300, 42, 1, 8], name="x")
        y = b.matmul(x, b.param(ctx.tensor(np.ones((8, 160), np.float32))))
        b.mark_output(b.attention(y, y, y), "y")
        m = LoadedModel.from_compiled(b.compile())
        with pytest.raises(tazu.TazuError) as e:
            m(x=np.ones((300, 42, 1, 8), np.float32))
    shape = "f32 [300, 42, 1, 160]"
    assert e.value.message.startswith(f"loaded_model_run: InvalidArgument (Attention of {shape}, {shape}, {shape}: "
                                      f"a copy of {shape} from tiles [1, 1, 1, ")
    assert e.value.message.endswith("walks 12600 batch tiles, past the 8192 a copy may)")


def run_bound(ctx, m, **tensors):
    """Binds through the C interface, past the layer's own shape checks."""
    with ctx.lock:
        for name, t in tensors.items():
            assert lib.tazu_loaded_model_bind_input(m._handle(), name.encode(), t._handle()) == lib.TAZU_OK
        status = lib.tazu_loaded_model_run(m._handle())
        return status, ctx.last_error


def test_bound_extent_refusals_name_the_input_and_axis(ctx):
    with Builder(ctx) as b:
        x = b.input([2, 4], name="x", dims={0: "batch"})
        y = b.input([2, 4], name="y", dims={0: "batch"})
        b.mark_output(b.add(x, y), "out")
        m = LoadedModel.from_compiled(b.compile())
    ones = lambda *s: ctx.tensor(np.ones(s, np.float32))  # noqa: E731
    cases = [
        ({"x": ones(2, 5), "y": ones(2, 4)}, "input 'x': axis 1 is 5, the model's is 4"),
        ({"x": ones(2, 4), "y": ones(3, 4)}, "input 'y': axis 0 is 3, where another extent of its size symbol is 2"),
    ]
    for tensors, reason in cases:
        status, message = run_bound(ctx, m, **tensors)
        assert status == lib.TAZU_INVALID_ARGUMENT
        assert message == f"loaded_model_run: InvalidArgument ({reason})"


def test_package_io_failures_give_the_system_text_and_path(ctx, tmp_path):
    cases = [
        (tmp_path / "missing.tazu", "No such file or directory"),
        (tmp_path, "a directory, not a regular file"),
    ]
    for path, reason in cases:
        with pytest.raises(tazu.TazuError) as e:
            LoadedModel.load(ctx, str(path))
        assert e.value.status == lib.TAZU_INTERNAL_ERROR
        assert e.value.message == f'load_model_path: IoFailure ("{path}": {reason})'


def test_threads_each_read_their_own_reason():
    """Two threads on contexts of their own, refused over and over with
    different indices at once: each message names its own."""
    rounds = 100
    failures = []
    start = threading.Barrier(2)

    def serve(bad):
        with tazu.Context(threads=3) as ctx:
            m, inputs = gather_refusal(ctx, bad)
            start.wait()
            for _ in range(rounds):
                try:
                    m(**inputs)
                    failures.append(f"index {bad} ran")
                except tazu.TazuError as e:
                    if f"is {bad}, outside" not in e.message:
                        failures.append(e.message)

    threads = [threading.Thread(target=serve, args=(bad,)) for bad in (5, 600)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def rms_norm_of_eps(eps, exported):
    def make(ctx, tmp_path):
        b = Builder(ctx)
        x = b.input([2, 8], name="x")
        b.mark_output(b.rms_norm(x, b.param(np.ones(8, np.float32)), eps=eps), "y")
        if not exported:
            return LoadedModel.from_compiled(b.compile()), {"x": np.ones((2, 8), np.float32)}
        b.export(tmp_path / "m.tazu")
        return LoadedModel.load(ctx, str(tmp_path / "m.tazu"), absolute=True), {"x": np.ones((2, 8), np.float32)}
    return make


EPS_REFUSALS = [
    ("-inf compiled", rms_norm_of_eps(float("-inf"), False), "rms_norm: eps -inf is not a positive finite number"),
    ("-inf loaded", rms_norm_of_eps(float("-inf"), True), "rms_norm: eps -inf is not a positive finite number"),
    ("0 loaded", rms_norm_of_eps(0.0, True), "rms_norm: eps 0 is not a positive finite number"),
    ("+inf loaded", rms_norm_of_eps(float("inf"), True), "rms_norm: eps inf is not a positive finite number"),
]


@pytest.mark.parametrize("make, reason", [c[1:] for c in EPS_REFUSALS], ids=[c[0] for c in EPS_REFUSALS])
def test_a_norm_whose_eps_refuses_every_run_says_why(ctx, tmp_path, make, reason):
    """The file breaks no rule of its own (the eps is only an f32); every
    run of the step is refused, and says so."""
    m, inputs = make(ctx, tmp_path)
    with pytest.raises(tazu.TazuError) as e:
        m(**inputs)
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT
    assert e.value.message == f"loaded_model_run: InvalidArgument ({reason})"


@pytest.mark.parametrize("op, axis, call", [
    ("argmax", 0, "builder_op"), ("argmax", -2, "builder_op"), ("topk", 0, "builder_topk"),
])
def test_arg_max_and_top_k_over_another_axis_are_refused_at_the_builder(ctx, op, axis, call):
    b = Builder(ctx)
    x = b.input([4, 8], name="x")
    with pytest.raises(tazu.TazuError) as e:
        b.argmax(x, axis=axis) if op == "argmax" else b.topk(x, 2, axis=axis)
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT
    assert e.value.message == (f"{call}: InvalidArgument ({op}: axis {axis} of a rank-2 value; only the last axis "
                               "(1 or -1) is taken)")
    for last in (1, -1):  # the last axis, either way, is taken
        b.argmax(x, axis=last) if op == "argmax" else b.topk(x, 2, axis=last)


def test_a_sequence_cache_no_append_settles_names_its_input(ctx, tmp_path):
    """A growable cache input whose rows a sequence append never takes (the
    append writes into another input): the load names the input."""
    b = Builder(ctx)
    cache = b.input([1, 8, 2, 4], name="cache", dims={1: "cap"})
    other = b.input([1, 8, 2, 4], name="other", dims={1: "cap"})
    rows = b.input([1, 1, 2, 4], name="rows")
    start = b.input([1], DType.I32, name="start")
    b.add_input_role(cache, RoleKind.SEQUENCE_CACHE, axis=1, capacity_symbol="cap", allow_growable=True)
    b.mark_output(b.sequence_append(other, rows, start), "y")
    z = b.add(cache, cache)
    b.mark_output(z, "z")
    b.add_output_alias(cache, z)
    b.export(tmp_path / "m.tazu")
    with pytest.raises(tazu.TazuError) as e:
        LoadedModel.load(ctx, str(tmp_path / "m.tazu"), absolute=True, cache_capacity_tokens=16, cache_growable=True)
    assert e.value.status == lib.TAZU_INVALID_ARGUMENT
    assert e.value.message == ("load_model_path_absolute: InvalidArgument (input 'cache' is a sequence cache given a "
                               "policy, but no sequence append takes it as its cache operand)")


def q4_weight(ctx, k=64, n=64):
    return ctx.quantized(np.zeros(k * n // 32 * 18, np.uint8), (k, n), DType.Q4_0)


def compile_copy(b, declare, state_dtype=DType.F32):
    """compile() of y = copy(x) (and z = copy(x)) with an input s and the
    aliases and roles `declare(b, x, s, y, z)` adds."""
    x, s = b.input([2, 3], name="x"), b.input([2, 3], state_dtype, name="s")
    y, z = b.copy(x), b.copy(x)
    b.mark_output(y, "y")
    b.mark_output(z, "z")
    declare(b, x, s, y, z)
    b.compile()


def export_unused_region(b, folder):
    """Export of y = copy(x) beside a region no If or Loop uses (compile
    accepts it: the region never runs)."""
    x = b.input([2, 3], name="x")
    b.begin_region()
    z = b.copy(x)
    b.end_region([z])
    b.mark_output(b.copy(x), "y")
    b.compile()
    b.export(folder / "unused.tazu")


def symbol_on_output(b, folder):
    y = b.copy(b.input([2, 3], name="x"))
    b.mark_output(y, "y")
    b.add_dim_symbol(y, 0, "n")
    b.export(folder / "n.tazu")


REFUSED_BUILDS = [  # (label, build on (ctx, b, a folder), status, library message)
    ("transpose2d of rank 3", lambda ctx, b, tmp: b.transpose2d(b.input([2, 3, 4])), lib.TAZU_INVALID_ARGUMENT,
     "builder_op: InvalidArgument (transpose2d swaps the axes of a rank-2 value; this one is f32 [2, 3, 4])"),
    ("q4_0 weight with transpose_b",
     lambda ctx, b, tmp: b.matmul(b.input([2, 64]), b.param(q4_weight(ctx)), transpose_b=True), lib.TAZU_UNSUPPORTED,
     "builder_op: Unsupported (a product with B transposed takes an f32 A and an f32 or q8_0 B; A is f32, B is q4_0; "
     "a q4_0 weight goes in a plain product as [K, N], blocked along K)"),
    ("f32 activation, f16 weight",
     lambda ctx, b, tmp: b.matmul(b.input([2, 4]), b.param(np.ones((4, 3), np.float16))), lib.TAZU_INTERNAL_ERROR,
     "builder_op: DTypeMismatch (an f16 B takes an f16 A; A is f32: cast it to f16, or give B as f32)"),
    ("concat of 17", lambda ctx, b, tmp: b.concat([b.input([2, 3])] * 17, axis=0), lib.TAZU_INVALID_ARGUMENT,
     "builder_op: InvalidArgument (concat joins 1 to 16 values; 17 were given)"),
    ("q4_0 param from values", lambda ctx, b, tmp: b.param(np.ones((64, 64), np.float32), dtype=DType.Q4_0),
     lib.TAZU_UNSUPPORTED,
     "tensor_quantize: UnsupportedFeature (values are quantized to q8_0 only; q4_0 tensors come as packed blocks "
     "through tazu_tensor_create_quant)"),
    ("f16 conv1d",
     lambda ctx, b, tmp: b.conv1d(b.input([1, 8, 4], DType.F16), b.param(np.ones((3, 4, 4), np.float16))),
     lib.TAZU_UNSUPPORTED,
     "builder_op: Unsupported (conv1d takes an f32 input and weight; the input is f16, the weight f16)"),
    ("an input extent of 0", lambda ctx, b, tmp: b.input([2, 0]), lib.TAZU_INVALID_ARGUMENT,
     "builder_input: InvalidArgument (axis 1 has extent 0; every extent is at least 1)"),
    ("export with no output", lambda ctx, b, tmp: (b.input([2], name="x"), b.export(tmp / "none.tazu")),
     lib.TAZU_INVALID_ARGUMENT,
     "builder_export: InvalidArgument (no output is marked: mark one with tazu_builder_mark_output)"),
    ("an alias across element types",
     lambda ctx, b, tmp: compile_copy(b, lambda b, x, s, y, z: b.add_output_alias(s, y), DType.I32),
     lib.TAZU_INVALID_ARGUMENT,
     "builder_compile: InvalidArgument (output 'y' aliased into input 's': they differ in element type or rank)"),
    ("one input fed by two outputs",
     lambda ctx, b, tmp: compile_copy(b, lambda b, x, s, y, z: (b.add_output_alias(s, y), b.add_output_alias(s, z))),
     lib.TAZU_INVALID_ARGUMENT,
     "builder_compile: InvalidArgument (output 'z' aliased into input 's': the input is in another alias too)"),
    ("a state input no output feeds",
     lambda ctx, b, tmp: compile_copy(b, lambda b, x, s, y, z: b.add_input_role(s, RoleKind.STATE)),
     lib.TAZU_INVALID_ARGUMENT,
     "builder_compile: InvalidArgument (the role of input 's': a state input that no output feeds)"),
    ("a tokens role on an f32 input",
     lambda ctx, b, tmp: compile_copy(b, lambda b, x, s, y, z: b.add_input_role(x, RoleKind.TOKENS, axis=1)),
     lib.TAZU_INVALID_ARGUMENT,
     "builder_compile: InvalidArgument (the role of input 'x': the role takes an i32 input)"),
    ("export of a region no If or Loop uses", lambda ctx, b, tmp: export_unused_region(b, tmp),
     lib.TAZU_INVALID_ARGUMENT,
     "builder_export: InvalidFormat (invalid region 0: no If or Loop reaches it, yet it holds 1 node)"),
    ("a size symbol on an operation's output",
     lambda ctx, b, tmp: symbol_on_output(b, tmp),
     lib.TAZU_INVALID_ARGUMENT,
     "builder_export: InvalidArgument (size symbol 'n' on value 1, which is not a graph input)"),
    ("q8_0 blocks along an axis of 2", lambda ctx, b, tmp: ctx.quantized(np.zeros(68, np.uint8), (2, 32), DType.Q8_0),
     lib.TAZU_INVALID_ARGUMENT,
     "tensor_create_quant: InvalidArgument (the blocks of 32 run along axis 0, whose extent 2 is not a multiple of "
     "32)"),
    ("q4_0 blocks short of their shape",
     lambda ctx, b, tmp: ctx.quantized(np.zeros(18, np.uint8), (64, 32), DType.Q4_0, axis=1), lib.TAZU_INVALID_ARGUMENT,
     "tensor_create_quant: InvalidArgument (the q4_0 blocks of 2048 values take 1152 bytes; 18 were given)"),
    ("values quantized along an axis of 2",
     lambda ctx, b, tmp: ctx.quantize(np.ones((2, 32), np.float32), axis=0), lib.TAZU_INVALID_ARGUMENT,
     "tensor_quantize: InvalidArgument (the blocks of 32 run along axis 0, whose extent 2 is not a multiple of 32)"),
    ("attention over kv heads that do not divide the heads",
     lambda ctx, b, tmp: b.attention(b.input([1, 4, 8, 16]), b.input([1, 4, 3, 16]), b.input([1, 4, 3, 16])),
     lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (attention takes q [batch, queries, heads, depth], k and v [batch, keys, kv heads, "
     "depth] (kv heads dividing heads; positions [batch, queries], lengths [batch]); q is [1, 4, 8, 16], "
     "k [1, 4, 3, 16], v [1, 4, 3, 16])"),
    ("rope positions of another length",
     lambda ctx, b, tmp: b.rope(b.input([1, 4, 2, 8]), b.input([1, 3], DType.I32)), lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (rope of x [1, 4, 2, 8] takes positions [1, 4]; they are [1, 3])"),
    ("an LSTM cell whose input weight is not 4 hidden wide",
     lambda ctx, b, tmp: b.lstm_cell(b.input([1, 4]), b.input([1, 8]), b.input([1, 8]),
                                     b.param(np.ones((4, 30), np.float32)), b.param(np.ones((8, 32), np.float32))),
     lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (an LSTM cell takes x [batch, in], h and c [batch, hidden], w [in, 4 hidden] and "
     "r [hidden, 4 hidden]; x is [1, 4], h [1, 8], c [1, 8], w [4, 30], r [8, 32])"),
    ("rows appended to a cache of other heads",
     lambda ctx, b, tmp: b.sequence_append(b.input([1, 16, 2, 8]), b.input([1, 3, 4, 8]), b.input([1], DType.I32)),
     lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (a sequence append takes rows and a cache [batch, any, heads, depth] alike, and an "
     "end [batch]; the cache is [1, 16, 2, 8], the rows [1, 3, 4, 8], the end [1])"),
    ("a real FFT over 6 samples", lambda ctx, b, tmp: b.rfft(b.input([2, 6])), lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (a real FFT runs over a last axis of a power of two of at least 4; x is [2, 6])"),
    ("an STFT frame of 12 samples", lambda ctx, b, tmp: b.stft(b.input([1, 64]), b.input([12]), 12, 4),
     lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (an STFT's frame length is a power of two of at least 4; it is 12)"),
    ("an STFT window of another length", lambda ctx, b, tmp: b.stft(b.input([1, 64]), b.input([8]), 16, 4),
     lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (an STFT's window holds one value per frame sample, 16; it is [8])"),
    ("an uncentred STFT shorter than a frame",
     lambda ctx, b, tmp: b.stft(b.input([1, 10]), b.input([16]), 16, 4, center=False), lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (an STFT without centring takes a signal of at least one frame, 16 samples; the "
     "signal is [1, 10])"),
    ("relative-position attention with a table of other heads",
     lambda ctx, b, tmp: relpos(b, pos=[4, 7, 8]), lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (relative-position attention takes q [batch, queries, heads, dim], k and v "
     "[batch, keys, heads, dim], positions [heads, p, dim] and both biases [heads, dim]; q is [1, 3, 2, 8], "
     "k [1, 5, 2, 8], v [1, 5, 2, 8], positions [4, 7, 8], biases [2, 8] and [2, 8])"),
    ("relative-position attention with fewer keys than queries",
     lambda ctx, b, tmp: relpos(b, keys=2), lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (relative-position attention takes at least as many keys as queries; 2 keys for "
     "3 queries)"),
    ("relative-position attention with its zero past the table",
     lambda ctx, b, tmp: relpos(b, zero=7), lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (the zero offset of relative-position attention is position 7 of the 7 it is "
     "given)"),
    ("relative-position attention with a mask of other keys",
     lambda ctx, b, tmp: relpos(b, mask=[3, 4]), lib.TAZU_INTERNAL_ERROR,
     "builder_op: ShapeMismatch (the mask of relative-position attention is [queries, keys] = [3, 5]; it is "
     "[3, 4])"),
]


def relpos(b, keys=5, pos=(2, 7, 8), zero=3, mask=None):
    """Relative-position attention of 3 queries over `keys` keys, 2 heads of 8."""
    return b.relpos_attention(b.input([1, 3, 2, 8]), b.input([1, keys, 2, 8]), b.input([1, keys, 2, 8]),
                              b.input(list(pos)), b.input([2, 8]), b.input([2, 8]),
                              mask=None if mask is None else b.input(mask), relative_zero_index=zero)


@pytest.mark.parametrize("build, status, message", [c[1:] for c in REFUSED_BUILDS], ids=[c[0] for c in REFUSED_BUILDS])
def test_refused_build_says_why(tmp_path, build, status, message):
    with tazu.Context(threads=1) as ctx, Builder(ctx) as b:
        with pytest.raises(tazu.TazuError) as e:
            build(ctx, b, tmp_path)
        assert e.value.status == status
        assert e.value.message == message


def test_refused_export_targets_say_what_they_are(ctx, tmp_path):
    """A folder (also named with a slash) and a FIFO are refused, not replaced."""
    import os
    import stat
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    (tmp_path / "dir").mkdir()
    with Builder(ctx) as b:
        b.mark_output(b.relu(b.input([2], name="x")), "y")
        for target, kind in [(fifo, "a FIFO"), (tmp_path / "dir", "a directory"),
                             (f"{tmp_path}/dir/", "a directory")]:
            with pytest.raises(tazu.TazuError) as e:
                b.export(target)
            assert e.value.status == lib.TAZU_INTERNAL_ERROR
            assert e.value.message == f"builder_export: IoFailure ({kind}, not a regular file: replacing {target})"
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["dir", "pipe"]
