"""The Python layer as a model author meets it: operations by name against
numpy, attention windows, declared caches, state across batch sizes, handle
lifetime at interpreter exit and memory over many calls."""

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tazu
from tazu import DType, TazuError
from tazu.builder import CAUSAL_WINDOW, FULL_WINDOW, WINDOW_UNBOUNDED, RoleKind


def test_encoder_block_runs_as_written_for_several_batches(ctx, b):
    rng = np.random.default_rng(5)
    d, f = 8, 16
    w1 = rng.standard_normal((d, f)).astype(np.float32)
    w2 = rng.standard_normal((f, d)).astype(np.float32)
    g = rng.standard_normal(d).astype(np.float32)
    x = b.input([1, 3, d], name="x", dims={0: "batch", 1: "seq"})
    h = b.rms_norm(x, b.param(g, "g"), eps=1e-5)
    h = b.silu(b.matmul(h, b.param(w1, "w1")))
    y = b.add(x, b.matmul(h, b.param(w2, "w2")))
    flat = b.reshape(y, ["batch", "seq", 2, d // 2])
    b.mark_output(b.softmax(flat, axis=-1), "probs")
    b.mark_output(b.sum(y, axis=2), "sums")
    m = b.compile()
    assert m.input_names == ["x"]
    for batch, seq in ((1, 3), (2, 5), (1, 1)):
        xv = rng.standard_normal((batch, seq, d)).astype(np.float32)
        hv = xv / np.sqrt((xv * xv).mean(-1, keepdims=True) + 1e-5) * g
        hv = hv @ w1
        hv = hv / (1 + np.exp(-hv))
        yv = xv + hv @ w2
        e = np.exp(yv.reshape(batch, seq, 2, d // 2))
        out = m(x=xv)
        np.testing.assert_allclose(out["probs"], e / e.sum(-1, keepdims=True), rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(out["sums"], yv.sum(-1), rtol=1e-4, atol=1e-4)


# Attention between products as an encoder has it: 12 heads of 32 over a
# hidden width of 384. From 256 rows the products' outputs are cut in tiles of
# 8 heads and an edge of 4, which the head reshapes and attention read in place.
@pytest.mark.parametrize("batch, seq", [(2, 128), (1, 16)])
def test_encoder_attention_between_products_matches_numpy(ctx, b, batch, seq):
    rng = np.random.default_rng(11)
    hid, heads, dh = 384, 12, 32
    w = {k: (rng.standard_normal((hid, hid)) * 0.05).astype(np.float32) for k in "qkvo"}
    bias = (rng.standard_normal(hid) * 0.1).astype(np.float32)
    x = b.input([batch * seq, hid], name="x")
    lens = b.input([batch], DType.I32, name="lengths")
    qkv = [b.reshape(b.add(b.matmul(x, b.param(w[k], k)), b.param(bias, "b" + k)), [batch, seq, heads, dh])
           for k in "qkv"]
    att = b.reshape(b.attention(*qkv, kv_lengths=lens, scale=dh ** -0.5), [batch * seq, hid])
    b.mark_output(b.add(x, b.matmul(att, b.param(w["o"], "o"))), "y")
    m = b.compile()
    xv = rng.standard_normal((batch * seq, hid)).astype(np.float32)
    lv = np.array([seq, seq - seq // 4][:batch], np.int32)
    q, k, v = ((xv @ w[n] + bias).reshape(batch, seq, heads, dh).transpose(0, 2, 1, 3) for n in "qkv")
    s = q @ k.transpose(0, 1, 3, 2) * dh ** -0.5
    s = np.where(np.arange(seq)[None, None, None, :] < lv[:, None, None, None], s, -np.inf)
    p = np.exp(s - s.max(-1, keepdims=True))
    a = (p / p.sum(-1, keepdims=True)) @ v
    want = xv + a.transpose(0, 2, 1, 3).reshape(batch * seq, hid) @ w["o"]
    np.testing.assert_allclose(m(x=xv, lengths=lv)["y"], want, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("kw, refused", [({}, False), ({"window": FULL_WINDOW}, False),
                                         ({"window": (None, None)}, False), ({"causal": True}, True),
                                         ({"window": (2, 0)}, True), ({"window": (0, 0, 0)}, True)])
def test_attention_window_defaults_to_full(b, kw, refused):
    # Fewer queries than keys without query positions: only a full window fits.
    q = b.input([1, 2, 4, 8], name="q")
    k = b.input([1, 5, 2, 8], name="k")
    v = b.input([1, 5, 2, 8], name="v")
    if refused:
        with pytest.raises(TazuError) as e:
            b.attention(q, k, v, **kw)
        assert e.value.message == ("builder_op: ShapeMismatch (a bounded window without query positions takes as "
                                   "many queries as keys; 2 and 5)")
    else:
        assert b.value_shape(b.attention(q, k, v, **kw)) == (1, 2, 4, 8)
    assert WINDOW_UNBOUNDED == 0xFFFFFFFF and CAUSAL_WINDOW == (WINDOW_UNBOUNDED, 0, 0)


def decoder_with_cache(b, with_tokens=True):
    tokens = b.input([1, 1], DType.I32, name="tokens", dims={1: "seq"},
                     role=RoleKind.TOKENS if with_tokens else None, role_axis=1)
    start = b.input([1], DType.I32, name="write_index", role=RoleKind.CACHE_WRITE_INDEX)
    x = b.input([1, 1, 2, 4], name="x", dims={1: "seq"})
    rows = b.mul(x, x)  # computed rows: their count comes from the tokens input
    cache = b.kv_cache("k", rows, start, initial_capacity=4, growth=(2, 1), max_capacity=64)
    b.mark_output(b.add(tokens, tokens), "twice")
    return cache


def test_kv_cache_is_one_call(ctx, b, tmp_path):
    cache = decoder_with_cache(b)
    assert b.value_shape(cache) == (1, 4, 2, 4) and b.value_dim_symbol(cache, 1) == "cache_len"
    m = b.compile()  # the growable policy is set here; refused without a settleable cache
    assert m.input_names == ["tokens", "write_index", "x", "k"]
    assert m.output_is_state("k.next") and not m.output_is_state("twice")
    # A package carries the cache as a role: loading with a growable limit
    # gives the same policy, which the model accepts in place of another.
    b.export(tmp_path / "dec.tazu")
    loaded = tazu.LoadedModel.load(ctx, tmp_path / "dec.tazu", cache_capacity_tokens=64, cache_growable=True)
    assert loaded.output_is_state("k.next")
    loaded.set_state_input_policy("k", tazu.model.CachePolicy.GROWABLE, 4, (2, 1), 64)


def test_compiled_kv_cache_decodes_from_the_first_call(ctx, b):
    """Nothing bound by hand: the caches start as zeros of their initial
    capacity and grow past it; every step matches causal attention in numpy."""
    rng = np.random.default_rng(8)
    d, heads, size = 8, 2, 4
    wq, wk, wv = (rng.standard_normal((d, d)).astype(np.float32) / 3 for _ in range(3))
    b.input([1, 1], DType.I32, name="tokens", dims={1: "seq"}, role=RoleKind.TOKENS, role_axis=1)
    pos = b.input([1, 1], DType.I32, name="positions", dims={1: "seq"}, role=RoleKind.POSITIONS, role_axis=1)
    start = b.input([1], DType.I32, name="write_index", role=RoleKind.CACHE_WRITE_INDEX)
    end = b.input([1], DType.I32, name="visible_end", role=RoleKind.CACHE_VISIBLE_END)
    x = b.input([1, 1, d], name="x", dims={1: "seq"})

    def heads_of(w):
        return b.reshape(b.matmul(x, b.param(w)), [1, "seq", heads, size])

    keys = b.kv_cache("k", heads_of(wk), start, initial_capacity=4, growth=(3, 2))
    values = b.kv_cache("v", heads_of(wv), start, initial_capacity=4, growth=(3, 2))
    a = b.attention(heads_of(wq), keys, values, positions=pos, kv_lengths=end, causal=True)
    b.mark_output(b.reshape(a, [1, "seq", d]), "y")
    m = b.compile()

    xs = rng.standard_normal((9, d)).astype(np.float32)
    q, k, v = ((xs @ w).reshape(9, heads, size) for w in (wq, wk, wv))
    logits = np.einsum("qhd,khd->hqk", q, k) / np.sqrt(size)
    logits = np.where(np.tril(np.ones((9, 9), bool))[None], logits, -np.inf)
    p = np.exp(logits - logits.max(-1, keepdims=True))
    want = np.einsum("hqk,khd->qhd", p / p.sum(-1, keepdims=True), v).reshape(9, d)
    steps = [(0, 2)] + [(i, i + 1) for i in range(2, 9)]  # a two-token prompt, then one at a time
    for lo, hi in steps:
        out = m(x=xs[None, lo:hi], tokens=np.zeros((1, hi - lo), np.int32))
        assert sorted(out) == ["k.next", "v.next", "y"] and list(out._values) == ["y"]  # caches: read on lookup
        np.testing.assert_allclose(out["y"][0], want[lo:hi], rtol=1e-4, atol=1e-5, err_msg=f"tokens {lo}..{hi}")
    assert m.position == 9 and m.output("k.next").shape[1] >= 9


def test_compiled_kv_cache_takes_the_batch_of_the_first_call(ctx, b):
    b.input([1, 1], DType.I32, name="tokens", dims={0: "batch", 1: "seq"}, role=RoleKind.TOKENS, role_axis=1)
    start = b.input([1], DType.I32, name="write_index", dims={0: "batch"}, role=RoleKind.CACHE_WRITE_INDEX)
    x = b.input([1, 1, 2, 4], name="x", dims={0: "batch", 1: "seq"})
    b.mark_output(b.sum(b.kv_cache("k", b.mul(x, x), start, initial_capacity=4), axis=1), "s")
    m = b.compile()
    for i in range(6):
        out = m(x=np.full((3, 1, 2, 4), i + 1, np.float32), tokens=np.zeros((3, 1), np.int32))
        np.testing.assert_array_equal(out["s"], np.full((3, 2, 4), sum(k * k for k in range(1, i + 2))))
    assert m.output("k.next").shape[:2] == (3, 16)


def test_kv_cache_without_a_tokens_input_is_refused_at_compile(ctx, b):
    decoder_with_cache(b, with_tokens=False)
    with pytest.raises(TazuError) as e:
        b.compile()
    assert e.value.message == "set_state_input_policy: InvalidArgument"


def test_state_the_model_made_follows_the_batch(ctx, b):
    x = b.input([1, 2], name="x", dims={0: "batch"})
    s = b.input([1, 2], name="s", dims={0: "batch"})
    nxt = b.add(s, x)
    b.mark_output(nxt, "s_next")
    b.add_output_alias(s, nxt)
    m = b.compile()
    for rows in (1, 3, 2):
        xv = np.arange(rows * 2, dtype=np.float32).reshape(rows, 2) + 1
        np.testing.assert_array_equal(m(x=xv)["s_next"], xv)
        m.run(x=xv)
        np.testing.assert_array_equal(m.outputs(state=True)["s_next"], 2 * xv)
    m.bind("s", np.full((2, 2), 10, np.float32))
    m.run(x=np.ones((2, 2), np.float32))
    np.testing.assert_array_equal(m.output("s_next"), np.full((2, 2), 11))
    # State given with each call seeds it each time, though its tensor is reused.
    for _ in range(2):
        m.run(x=np.ones((2, 2), np.float32), s=np.full((2, 2), 5, np.float32))
        np.testing.assert_array_equal(m.output("s_next"), np.full((2, 2), 6))
    with pytest.raises(TazuError):
        m(x=np.ones((3, 2), np.float32))


EXIT_SCRIPT = textwrap.dedent("""
    import numpy as np
    import tazu
    ctx = tazu.Context(threads=2)
    b = tazu.Builder(ctx)
    x = b.input([2, 3], name="x", dims={0: "n"})
    b.mark_output(b.matmul(x, b.param(np.ones((3, 2), np.float32))), "y")
    model = b.compile()
    out = model(x=np.ones((4, 3), np.float32))
    loaded = tazu.LoadedModel.from_compiled(model)
    t = ctx.tensor(np.ones(4, np.float32))
    handle = model.output_tensor("y")
    # A cycle: the interpreter frees these in an order of its own choosing.
    cycle = [ORDER]
    cycle.append(cycle)
    print(int(out["y"].sum()))
""")


@pytest.mark.parametrize("order", ["ctx, model, b, t, handle, loaded", "handle, t, b, model, loaded, ctx"])
def test_module_level_handles_exit_cleanly(order):
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", EXIT_SCRIPT.replace("ORDER", order)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "24"


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def _call_reading(m, a):
    return m(x=a)["y"]


def _call_through_handle(m, a):
    # The output's handle names a host copy of it, which follows the shape.
    m.run(x=a)
    return m.output_tensor("y").numpy()


@pytest.mark.parametrize("fetch", [_call_reading, _call_through_handle], ids=["read", "handle"])
@pytest.mark.parametrize("shapes", [[(4, 16)], [(1, 16), (4, 16), (7, 16)]])
def test_memory_stays_flat_over_many_calls(shapes, fetch):
    with tazu.Context(threads=1) as ctx, tazu.Builder(ctx) as b:
        x = b.input([2, 16], name="x", dims={0: "n"})
        b.mark_output(b.matmul(x, b.param(np.eye(16, dtype=np.float32))), "y")
        m = b.compile()
        arrays = [np.ones(s, np.float32) for s in shapes]
        for i in range(500):
            fetch(m, arrays[i % len(arrays)])
        before = rss_kib()
        for i in range(10_000):
            a = arrays[i % len(arrays)]
            y = fetch(m, a)
            if i % 1000 == 0:
                np.testing.assert_array_equal(y, a)
        grown = rss_kib() - before
        # 9 KB per call leaked before (90 MB over these calls), and about 1 KB
        # per output shape change through a handle.
        assert grown < 1024, f"resident memory grew by {grown} KiB"


def test_calls_cycling_through_many_shapes_stay_flat():
    """50 batch sizes, more than the layer keeps a tensor for: each call
    makes and destroys a tensor, and memory and time per call stay flat."""
    with tazu.Context(threads=1) as ctx, tazu.Builder(ctx) as b:
        x = b.input([2, 16], name="x", dims={0: "n"})
        b.mark_output(b.matmul(x, b.param(np.eye(16, dtype=np.float32))), "y")
        m = b.compile()
        arrays = [np.full((n, 16), n, np.float32) for n in range(1, 51)]
        for a in arrays * 2:
            m(x=a)  # a plan per shape, made once
        # Short blocks, the quickest of several at each end: a neighbour on a
        # shared machine slows a few blocks, not all of them.
        block = 250
        times = []
        before = rss_kib()
        for start in range(0, 10_000, block):
            t0 = time.perf_counter()
            for i in range(start, start + block):
                m(x=arrays[i % 50])
            times.append(time.perf_counter() - t0)
        grown = rss_kib() - before
        np.testing.assert_array_equal(m(x=arrays[6])["y"], arrays[6])
        # 1.1 KB more per call and the time per call rising with the calls made before.
        assert grown < 2048, f"resident memory grew by {grown} KiB over 10,000 calls"
        first, last = min(times[:8]), min(times[-8:])
        assert last < 1.5 * first, \
            f"{first / block * 1e6:.0f} us per call at the start, {last / block * 1e6:.0f} at the end"


def test_closing_a_model_destroys_the_tensors_it_made(ctx, b):
    x = b.input([2, 3], name="x", dims={0: "n"})
    b.mark_output(b.relu(x), "y")
    m = b.compile()
    made = [m.bind("x", np.ones((n, 3), np.float32)) for n in (1, 2, 3)]
    m.close()
    assert all(t.closed for t in made)


def test_destroyed_tensors_give_their_memory_back():
    values = np.ones(64 * 1024, np.float32)  # 256 KiB
    with tazu.Context(threads=1) as ctx, tazu.Builder(ctx) as b:
        for _ in range(50):
            ctx.tensor(values)
        before = rss_kib()
        for _ in range(2000):
            ctx.tensor(values)  # made and destroyed at once
        grown = rss_kib() - before
        assert grown < 4096, f"resident memory grew by {grown} KiB"  # 500 MB before
        # A parameter outlives the handle it was made from.
        w = ctx.tensor(np.arange(12, dtype=np.float32).reshape(4, 3))
        x = b.input([2, 4], name="x")
        b.mark_output(b.matmul(x, b.param(w)), "y")
        del w
        m = b.compile()
        xs = np.arange(8, dtype=np.float32).reshape(2, 4)
        np.testing.assert_array_equal(m(x=xs)["y"], xs @ np.arange(12, dtype=np.float32).reshape(4, 3))
