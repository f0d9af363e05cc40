"""Package files as users make and meet them: a while-loop (the common form,
trip count 2^31 - 1 and a condition) exports, loads and stops on its
condition; a loop whose starting state is a weight compiles, exports
and runs; a large file that is not a package is refused from its header,
fast and at the cost of that header; symbolic packages whose sizes are
related otherwise than by equality, or valid in a window of sizes, load
(also as an earlier build wrote them) and leave their sizes to the run; a
result stored otherwise than its operation gives is refused at load."""

import struct
import time
from pathlib import Path

import numpy as np
import pytest

import tazu
from process_memory import peak_rss, peak_rss_reset
from tazu import Builder, LoadedModel


def while_doubling(ctx, b, trip):
    """acc doubled while the count stays below 5: [i, acc, go] carried."""
    i = b.input([1], tazu.DType.I32, name="i")
    acc = b.input([4], name="acc")
    go = b.input([1], tazu.DType.I32, name="go")
    one = b.param(np.array([1], np.int32))
    five = b.param(np.array([5], np.int32))
    b.begin_region()
    i1 = b.add(i, one)
    body = b.end_region([i1, b.add(acc, acc), b.lt(i1, five)])
    _, out, _ = b.loop([i, acc, go], body, trip=trip, cond_carry=2)
    b.mark_output(out, "out")


@pytest.mark.parametrize("trip", [2**31 - 1, 2**64 - 1])
def test_while_loop_exports_loads_and_stops_on_its_condition(ctx, b, tmp_path, trip):
    while_doubling(ctx, b, trip)
    b.export(tmp_path / "while.tazu")
    m = LoadedModel.load(ctx, str(tmp_path / "while.tazu"), absolute=True)
    out = m(i=np.zeros(1, np.int32), acc=np.arange(4, dtype=np.float32), go=np.ones(1, np.int32))["out"]
    np.testing.assert_array_equal(out, np.arange(4, dtype=np.float32) * 32)
    m.close()


# A weight as a loop's starting state, the body reading it in another tiling
# than the one it has: as a product's left or right operand, or beside a
# [w] parameter. `outer` also reads it in a product outside the loop, which
# gives the weight a product's tiling first.
CARRIED_WEIGHT_BODIES = {
    "w @ p": (lambda b, w, p, v: b.matmul(w, p), lambda w, p, v: w @ p),
    "p @ w": (lambda b, w, p, v: b.matmul(p, w), lambda w, p, v: p @ w),
    "w * v + v": (lambda b, w, p, v: b.add(b.mul(w, v), v), lambda w, p, v: w * v + v),
}


@pytest.mark.parametrize("body", CARRIED_WEIGHT_BODIES)
@pytest.mark.parametrize("width,outer", [(96, True), (96, False), (300, True), (8, True)])
def test_a_loop_carrying_a_weight_compiles_exports_and_runs(ctx, tmp_path, body, width, outer):
    """The body's weight is the loop's own copy, written every iteration:
    its tilings are copies made there, never weights derived while
    compiling (that made the compile refuse the model)."""
    make, ref = CARRIED_WEIGHT_BODIES[body]
    rng = np.random.default_rng(width)
    rows = 1 if body == "w * v + v" else width
    w = (rng.standard_normal((rows, width)) / np.sqrt(width)).astype(np.float32)
    p = (rng.standard_normal((width, width)) / np.sqrt(width)).astype(np.float32)
    v = rng.uniform(0.5, 1.0, width).astype(np.float32)
    b = Builder(ctx)
    wv = b.param(w)
    b.begin_region()
    step = b.end_region([make(b, wv, b.param(p), b.param(v))])
    (out,) = b.loop([wv], step, trip=3)
    b.mark_output(out, "out")
    if outer:
        b.mark_output(b.matmul(b.input([2, rows], name="x", dims={0: "n"}), wv), "xw")
    want = w.astype(np.float64)
    for _ in range(3):
        want = ref(want, p.astype(np.float64), v.astype(np.float64))
    compiled = b.compile()
    b.export(tmp_path / "carried.tazu")
    loaded = LoadedModel.load(ctx, str(tmp_path / "carried.tazu"), absolute=True)
    feed = {"x": np.ones((1, rows), np.float32)} if outer else {}
    for m in (compiled, loaded):
        got = m(**feed)
        np.testing.assert_allclose(got["out"], want, rtol=1e-4, atol=1e-5)
        if outer:
            np.testing.assert_allclose(got["xw"], w.sum(axis=0, keepdims=True), rtol=1e-5, atol=1e-5)
        m.close()
    b.close()


# A weight read as the left operand of products by weights of other widths:
# each asks for it in its own tiling, the third in the first one's again.
@pytest.mark.parametrize("widths", [(300, 32, 3), (32, 300, 32), (3, 3, 3)])
@pytest.mark.parametrize("rows,k", [(74, 1), (74, 8), (20, 33)])
def test_a_weight_several_products_read_in_their_own_tilings(ctx, tmp_path, widths, rows, k):
    """Each tiling of the weight is made from the stored weight once, when
    the model is made: a tiling asked for again after another was made
    from it came from a copy the run fills (that made the compile refuse
    the model)."""
    rng = np.random.default_rng(rows * k)
    w = rng.standard_normal((rows, k)).astype(np.float32)
    bs = [rng.standard_normal((n, k)).astype(np.float32) for n in widths]
    b = Builder(ctx)
    wv = b.param(w)
    for i, bw in enumerate(bs):
        # Products by B in rows and in columns alternate.
        y = b.matmul(wv, b.param(bw), transpose_b=True) if i % 2 == 0 else b.matmul(wv, b.param(bw.T.copy()))
        b.mark_output(y, f"y{i}")
    compiled = b.compile()
    b.export(tmp_path / "weight.tazu")
    loaded = LoadedModel.load(ctx, str(tmp_path / "weight.tazu"), absolute=True)
    for m in (compiled, loaded):
        got = m()
        for i, bw in enumerate(bs):
            np.testing.assert_allclose(got[f"y{i}"], w.astype(np.float64) @ bw.T.astype(np.float64), rtol=1e-5, atol=1e-5)
        m.close()
    b.close()


@pytest.mark.parametrize("head,reason", [
    (b"", "InvalidFormat (the file does not start with a package's magic)"),
    (b"TAZU\x0d\x00\x00\x00", "InvalidFormat (the header's file size is not the file's length)"),
    (b"TAZU\x0c\x00\x00\x00", "UnsupportedVersion (format version 12; this build reads version 13)"),
], ids=["zeros", "package header, no directory", "older version"])
def test_a_large_file_that_is_no_package_is_refused_from_its_header(ctx, tmp_path, head, reason):
    """2 GiB (sparse) whose first bytes are zeros, a package's magic and
    version over zeros, or another version: refused in milliseconds without
    reading the file, the message saying which check refused it."""
    path = tmp_path / "big.tazu"
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(2 << 30)
    peak_rss_reset()
    before = peak_rss()
    t0 = time.perf_counter()
    with pytest.raises(tazu.TazuError) as e:
        LoadedModel.load(ctx, str(path), absolute=True)
    seconds = time.perf_counter() - t0
    older = head.startswith(b"TAZU\x0c")
    assert e.value.status == (tazu.lib.TAZU_UNSUPPORTED if older else tazu.lib.TAZU_INVALID_ARGUMENT)
    assert e.value.message == "load_model_path_absolute: " + reason
    assert seconds < 0.1
    assert peak_rss() - before < 4 << 20


def test_a_run_whose_shapes_the_graph_refuses_is_an_argument_fault(ctx, b, tmp_path):
    """The first 1,000 rows of x [n, 4]: a package that loads, and a run
    with 8 rows that its graph cannot be inferred for, refused as the
    caller's argument (not an internal error) and saying why."""
    x = b.input([2000, 4], name="x", dims={0: "n"})
    b.mark_output(b.slice(x, [0, 0], [1000, 4]), "y")
    b.export(tmp_path / "slice.tazu")
    m = LoadedModel.load(ctx, str(tmp_path / "slice.tazu"), absolute=True)
    assert m(x=np.ones((1500, 4), np.float32))["y"].shape == (1000, 4)
    with pytest.raises(tazu.TazuError) as e:
        m(x=np.ones((8, 4), np.float32))
    assert e.value.status == tazu.lib.TAZU_INVALID_ARGUMENT
    assert e.value.message == ("loaded_model_run: InvalidArgument (the model cannot be inferred for these "
                               "input shapes: node 0 (ViewSliceND): ShapeMismatch)")
    m.close()


EARLIER = Path(__file__).with_name("earlier_packages")


@pytest.mark.parametrize("name", sorted(p.stem for p in EARLIER.glob("*.tazu")))
def test_packages_written_by_an_earlier_build_load_and_give_their_outputs(ctx, name):
    """Symbolic packages that an earlier build exported (make.py there, run
    with that build), with the inputs and outputs it recorded at two or
    more sizes each: they load and give the same outputs."""
    recorded = np.load(EARLIER / f"{name}.npz")
    m = LoadedModel.load(ctx, str(EARLIER / f"{name}.tazu"), absolute=True)
    runs = sorted({k.split("/")[0] for k in recorded.files})
    assert len(runs) >= 2
    for run in runs:
        feeds = {k.split("/")[2]: recorded[k] for k in recorded.files if k.startswith(f"{run}/in/")}
        outs = m(**feeds)
        for k in recorded.files:
            if k.startswith(f"{run}/out/"):
                want = recorded[k]
                np.testing.assert_allclose(outs[k.split("/")[2]].astype(np.float32), want.astype(np.float32),
                                           rtol=1e-5, atol=1e-3 if want.dtype == np.float16 else 1e-5, err_msg=k)
    m.close()


def rand(*shape, dtype=np.float32):
    return np.random.default_rng(sum(shape)).standard_normal(shape).astype(dtype)


def reshape_flat(b):
    """[m] reshaped to [n, 3] and added to [n, 3]: m = 3n."""
    x = b.input([12], name="x", dims={0: "m"})
    y = b.input([4, 3], name="y", dims={0: "n"})
    b.mark_output(b.add(b.reshape(x, ["n", 3]), y), "out")
    return (lambda n: dict(x=rand(3 * n), y=rand(n, 3)), [1, 5],
            lambda f: dict(out=f["x"].reshape(-1, 3) + f["y"]), dict(x=rand(10), y=rand(4, 3)))


def reshape_heads(b):
    """[batch, seq, hd] reshaped to [batch, seq, h, 64]: hd = 64h."""
    x = b.input([1, 4, 128], name="x", dims={0: "batch", 1: "seq", 2: "hd"})
    g = b.input([2, 64], name="g", dims={0: "h"})
    b.mark_output(b.mul(b.reshape(x, ["batch", "seq", "h", 64]), g), "out")
    return (lambda n: dict(x=rand(2, n, 64 * n), g=rand(n, 64)), [1, 3],
            lambda f: dict(out=f["x"].reshape(2, -1, len(f["g"]), 64) * f["g"]),
            dict(x=rand(1, 2, 100), g=rand(2, 64)))


def strided_conv(b):
    """A stride-2 convolution over t added to [1, u, 4]: u = (t - 3) // 2 + 1."""
    x = b.input([1, 16, 4], name="x", dims={1: "t"})
    y = b.input([1, 7, 4], name="y", dims={1: "u"})
    w = rand(3, 4, 4)
    b.mark_output(b.add(b.conv1d(x, b.param(w), stride=2), y), "out")

    def ref(f):
        x = f["x"][0]
        rows = [sum(x[2 * i + k] @ w[k] for k in range(3)) for i in range(f["y"].shape[1])]
        return dict(out=np.stack(rows)[None] + f["y"])
    return (lambda n: dict(x=rand(1, 2 * n + 1, 4), y=rand(1, n, 4)), [1, 6], ref,
            dict(x=rand(1, 16, 4), y=rand(1, 8, 4)))


def position_window(b):
    """A 2048-row table sliced to seq, then a fixed 128-row prefix: 128 <= seq <= 2048."""
    table = rand(2048, 2)
    x = b.input([256, 2], name="x", dims={0: "seq"})
    h = b.add(x, b.slice(b.param(table), [0, 0], ["seq", 2]))
    b.mark_output(b.slice(h, [0, 0], [128, 2]), "prefix")
    return (lambda n: dict(x=rand(n, 2)), [128, 2048],
            lambda f: dict(prefix=(f["x"] + table[:len(f["x"])])[:128]), dict(x=rand(100, 2)))


def stft_beside_text(b):
    """An STFT of n_fft 1024 (samples >= 1024) beside text sliced from a
    448-row table (tokens <= 448)."""
    table = rand(448, 2)
    sig = b.input([1, 1024], name="signal", dims={1: "samples"})
    text = b.input([1, 5, 2], name="text", dims={1: "tokens"})
    spec = b.stft(sig, b.param(np.ones(1024, np.float32)), 1024, 512, center=False)
    b.mark_output(b.slice(spec, [0, 0, 0], [1, 1, 1]), "dc")
    b.mark_output(b.add(text, b.slice(b.param(table), [0, 0], ["tokens", 2])), "text_out")
    return (lambda n: dict(signal=rand(1, 1024 + n), text=rand(1, n, 2)), [1, 448],
            lambda f: dict(dc=f["signal"][:, :1024].sum().reshape(1, 1, 1),
                           text_out=f["text"] + table[:f["text"].shape[1]]),
            dict(signal=rand(1, 1024), text=rand(1, 449, 2)))


@pytest.mark.parametrize("make", [reshape_flat, reshape_heads, strided_conv, position_window, stft_beside_text])
def test_symbolic_shapes_with_relations_export_load_and_run(ctx, b, tmp_path, make):
    """Symbols related otherwise than by equality, or valid only in a window
    of sizes: export and load accept them, runs at valid sizes give numpy's
    results, and a run at sizes the graph cannot take fails with
    INVALID_ARGUMENT, saying why."""
    feeds, sizes, ref, bad = make(b)
    b.export(tmp_path / "m.tazu")
    m = LoadedModel.load(ctx, str(tmp_path / "m.tazu"), absolute=True)
    for n in sizes:
        f = feeds(n)
        outs = m(**f)
        for k, want in ref(f).items():
            np.testing.assert_allclose(outs[k], want, rtol=1e-4, atol=1e-3, err_msg=f"{k} at {n}")
    with pytest.raises(tazu.TazuError) as e:
        m(**bad)
    assert e.value.status == tazu.lib.TAZU_INVALID_ARGUMENT
    assert e.value.message.startswith(
        "loaded_model_run: InvalidArgument (the model cannot be inferred for these input shapes: node ")
    m.close()


def value_records(data):
    """File offsets of the value records: dtype, rank, source, then the
    initializer index, the term count and 16 bytes per term."""
    count, directory = struct.unpack_from("<I", data, 8)[0], struct.unpack_from("<Q", data, 16)[0]
    for i in range(count):
        kind, _, at, _ = struct.unpack_from("<IIQQ", data, directory + 24 * i)
        if kind == 3:
            break
    (n,) = struct.unpack_from("<I", data, at)
    at += 4
    offsets = []
    for _ in range(n):
        offsets.append(at)
        (terms,) = struct.unpack_from("<I", data, at + 8)
        at += 12 + 16 * terms
    return offsets


def directory(data):
    """{section type: (directory entry offset, section offset)}."""
    count, at = struct.unpack_from("<I", data, 8)[0], struct.unpack_from("<Q", data, 16)[0]
    return {struct.unpack_from("<I", data, at + 24 * i)[0]: (at + 24 * i, struct.unpack_from("<Q", data, at + 24 * i + 8)[0])
            for i in range(count)}


def set_u32(at, value):
    return lambda d: struct.pack_into("<I", d, at(d), value)


REFUSALS = [
    ("truncated", lambda d: d.pop(), "InvalidFormat (the header's file size is not the file's length)"),
    ("rank 9", lambda d: d.__setitem__(value_records(d)[0] + 1, 9),
     "InvalidFormat (invalid value record 0: its rank is past the 8 axes a value may have)"),
    ("element type code 77", lambda d: d.__setitem__(value_records(d)[1], 77),
     "InvalidFormat (malformed values section: value record 1 has element type code 77)"),
    ("source code 9", lambda d: d.__setitem__(value_records(d)[2] + 2, 9),
     "InvalidFormat (malformed values section: value record 2 has source code 9)"),
    ("axis term of kind 5", lambda d: d.__setitem__(value_records(d)[0] + 12, 5),
     "InvalidFormat (malformed values section: value record 0: the term of axis 0 is of no known kind)"),
    ("graph counts", set_u32(lambda d: directory(d)[6][1], 99), "InvalidFormat (graph counts that differ from the tables)"),
    ("unknown required section", lambda d: struct.pack_into("<II", d, directory(d)[1][0], 99, 1),
     "UnsupportedFeature (a required section of unknown type 99)"),
    # Every read of an f32 softmax's result as f16 would fail.
    ("result stored as f16", lambda d: d.__setitem__(value_records(d)[-1], int(tazu.DType.F16)),
     "InvalidFormat (node 1 (Softmax): its result is stored as f16, the operation gives f32)"),
    ("result stored with rank 3", lambda d: d.__setitem__(value_records(d)[-1] + 1, 3),
     "InvalidFormat (node 1 (Softmax): its result is stored with rank 3, the operation gives rank 2)"),
]


@pytest.mark.parametrize("mutate,reason", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_a_refused_package_says_which_check_refused_it(ctx, b, tmp_path, mutate, reason):
    """The frame, a record, the graph counts, the sections a reader must
    know and the operations' rules (whatever the sizes): each refusal keeps
    its status and names its check in the message."""
    x = b.input([2, 8], name="x", dims={0: "n"})
    b.mark_output(b.softmax(b.add(x, b.param(np.ones(8, np.float32)))), "y")
    b.export(tmp_path / "m.tazu")
    data = bytearray((tmp_path / "m.tazu").read_bytes())
    mutate(data)
    (tmp_path / "m.tazu").write_bytes(bytes(data))
    with pytest.raises(tazu.TazuError) as e:
        LoadedModel.load(ctx, str(tmp_path / "m.tazu"), absolute=True)
    assert e.value.message == "load_model_path_absolute: " + reason


def conv_ref(x, w, pads):
    """A channel-last convolution by numpy, over x zero-padded by `pads`
    (before, after) per spatial axis."""
    xp = np.pad(x, [(0, 0)] + list(pads) + [(0, 0)])
    k = w.shape[:-2]
    out = np.zeros((x.shape[0],) + tuple(n - kk + 1 for n, kk in zip(xp.shape[1:-1], k)) + (w.shape[-1],), np.float32)
    for at in np.ndindex(*k):
        window = xp[(slice(None),) + tuple(slice(a, a + n) for a, n in zip(at, out.shape[1:-1]))]
        out += window @ w[at]
    return out


PADDED_PAST = [
    ("conv1d padded past input and kernel", (1, 4, 2), (3, 2, 2), [(5, 5)],
     lambda b, x, w: b.conv1d(x, w, padding=5)),
    ("conv2d padded past on three sides", (1, 3, 3, 2), (2, 2, 2, 3), [(4, 0), (1, 6)],
     lambda b, x, w: b.conv2d(x, w, padding=(4, 0, 1, 6))),
]


@pytest.mark.parametrize("xs,ws,pads,make", [c[1:] for c in PADDED_PAST], ids=[c[0] for c in PADDED_PAST])
def test_any_zero_padding_compiles_exports_loads_and_runs_alike(ctx, b, tmp_path, xs, ws, pads, make):
    """A padding past both the input and the kernel only adds output rows
    that see padding alone; nothing refuses it, and the compiled and the
    loaded model give numpy's result."""
    xv, wv = rand(*xs), rand(*ws)
    b.mark_output(make(b, b.input(list(xs), name="x"), b.param(wv)), "y")
    compiled = LoadedModel.from_compiled(b.compile())
    b.export(tmp_path / "m.tazu")
    loaded = LoadedModel.load(ctx, str(tmp_path / "m.tazu"), absolute=True)
    want = conv_ref(xv, wv, pads)
    for m in (compiled, loaded):
        np.testing.assert_allclose(m(x=xv)["y"], want, rtol=1e-5, atol=1e-5)
