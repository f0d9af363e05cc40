"""Attention and relative-position attention through compiled models on the
CPU, against a double-precision numpy attention: windows, grouped heads,
query positions and visible key counts, soft cap, f16 caches, the two-pass /
single-pass boundary at 2048 visible keys, and the refused steps."""

import math

import numpy as np
import pytest

import tazu
from tazu import Builder, DType, LoadedModel, TazuError
from tazu.builder import Op

ALL = 0xFFFFFFFF


def visible(pos, end, left, right, chunk):
    base = pos - pos % chunk if chunk else pos
    lo = 0 if left >= base else base - left
    return lo, min(base + max(chunk, 1) + right, end)


def softmax_rows(logits):
    m = logits.max(axis=-1, keepdims=True)
    e = np.exp(logits - m)
    return e / e.sum(axis=-1, keepdims=True)


def attention_ref(q, k, v, scale, window, cap=0.0, positions=None, lengths=None):
    q, k, v = (x.astype(np.float64) for x in (q, k, v))
    B, Lq, Hq, _ = q.shape
    T, Hkv = k.shape[1], k.shape[2]
    out = np.zeros((B, Lq, Hq, v.shape[3]))
    for b in range(B):
        end = T if lengths is None else int(lengths[b])
        for l in range(Lq):
            pos = l if positions is None else int(positions[b, l])
            lo, hi = visible(pos, end, *window)
            if hi <= lo:
                continue
            for h in range(Hq):
                kv = h // (Hq // Hkv)
                s = k[b, lo:hi, kv] @ q[b, l, h] * scale
                if cap > 0:
                    s = cap * np.tanh(s / cap)
                out[b, l, h] = softmax_rows(s) @ v[b, lo:hi, kv]
    return out


def attention_model(ctx, q, k, v, scale, window, cap=0.0, positions=None, lengths=None):
    with Builder(ctx) as b:
        ins = {}
        for name, x in (("q", q), ("k", k), ("v", v), ("pos", positions), ("len", lengths)):
            if x is None:
                continue
            dt = {np.float32: DType.F32, np.float16: DType.F16, np.int32: DType.I32}[x.dtype.type]
            ins[name] = b.input(list(x.shape), dt)
            b.name(ins[name], name)
        attr = {
            "scale": scale,
            "window": {"left": window[0], "right": window[1], "chunk": window[2]},
            "attn_logits_soft_cap": cap,
            "has_query_positions": int(positions is not None),
            "has_kv_lengths": int(lengths is not None),
        }
        y = b.op(Op.ATTENTION, list(ins.values()), attention=attr)
        b.mark_output(y, "y")
        m = LoadedModel.from_compiled(b.compile())
        feeds = {"q": q, "k": k, "v": v}
        if positions is not None:
            feeds["pos"] = positions
        if lengths is not None:
            feeds["len"] = lengths
        return m(**feeds)["y"]


CASES = [
    # name, B, Lq, Hq, Hkv, D, T, window, cap, kv dtype, positions, lengths
    ("causal_grouped", 2, 19, 8, 2, 16, 19, (ALL, 0, 0), 0.0, np.float32, None, None),
    ("left_window", 1, 24, 4, 4, 16, 24, (5, 0, 0), 0.0, np.float32, None, None),
    ("chunks", 1, 17, 2, 1, 8, 17, (0, 0, 4), 0.0, np.float16, None, None),
    ("soft_cap", 1, 9, 4, 2, 16, 9, (ALL, ALL, 0), 0.2, np.float32, None, None),
    ("decode_f16", 2, 1, 8, 2, 32, 64, (ALL, 0, 0), 0.0, np.float16, [[40], [12]], [41, 13]),
    ("key_length_zero", 2, 2, 4, 2, 8, 6, (ALL, 0, 0), 0.0, np.float32, [[4, 5], [4, 5]], [0, 6]),
    ("keys_2048", 1, 1, 8, 2, 16, 2048, (ALL, 0, 0), 0.0, np.float16, [[2047]], None),
    ("keys_2049", 1, 1, 8, 2, 16, 2049, (ALL, 0, 0), 0.0, np.float16, [[2048]], None),
    ("keys_2049_f32", 1, 1, 8, 2, 16, 2049, (ALL, 0, 0), 0.0, np.float32, [[2048]], None),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("threads", [1, 4])
def test_attention_matches_numpy(case, threads):
    _, B, Lq, Hq, Hkv, D, T, window, cap, kv_dt, positions, lengths = case
    rng = np.random.default_rng(5)
    q = rng.uniform(-2, 2, (B, Lq, Hq, D)).astype(np.float32)
    k = rng.uniform(-2, 2, (B, T, Hkv, D)).astype(kv_dt)
    v = rng.uniform(-1, 1, (B, T, Hkv, D)).astype(kv_dt)
    pos = None if positions is None else np.array(positions, dtype=np.int32)
    lens = None if lengths is None else np.array(lengths, dtype=np.int32)
    scale = 1 / math.sqrt(D)
    with tazu.Context(threads=threads) as ctx:
        got = attention_model(ctx, q, k, v, scale, window, cap, pos, lens)
    want = attention_ref(q, k, v, scale, window, cap, pos, lens)
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-5)


@pytest.mark.parametrize(
    "what, hq, hkv, scale, cap",
    [
        ("heads that do not divide", 6, 4, 0.5, 0.0),
        ("NaN scale", 4, 2, float("nan"), 0.0),
        ("negative cap", 4, 2, 0.5, -1.0),
    ],
)
def test_attention_refusals(ctx, what, hq, hkv, scale, cap):
    q = np.zeros((1, 2, hq, 8), np.float32)
    k = np.zeros((1, 2, hkv, 8), np.float32)
    with pytest.raises(TazuError):
        attention_model(ctx, q, k, k, scale, (ALL, 0, 0), cap)


def relpos_ref(q, k, v, pe, bu, bv, scale, zero, window, cap=0.0, mask=None):
    q, k, v, pe, bu, bv = (x.astype(np.float64) for x in (q, k, v, pe, bu, bv))
    B, Tq, H, D = q.shape
    Tkv, P = k.shape[1], pe.shape[1]
    out = np.zeros_like(q)
    for b in range(B):
        for h in range(H):
            for i in range(Tq):
                pos = i + Tkv - Tq
                lo, hi = visible(pos, Tkv, *window)
                s = np.empty(hi - lo)
                for j in range(lo, hi):
                    rel = j - pos + zero
                    bd = (q[b, i, h] + bv[h]) @ pe[h, rel] if 0 <= rel < P else 0.0
                    s[j - lo] = ((q[b, i, h] + bu[h]) @ k[b, j, h] + bd) * scale
                if cap > 0:
                    s = cap * np.tanh(s / cap)
                if mask is not None:
                    s = s + mask[i, lo:hi]
                if np.all(s == -np.inf):
                    continue
                out[b, i, h] = softmax_rows(s) @ v[b, lo:hi, h]
    return out


def relpos_model(ctx, arrays, scale, zero, window, cap):
    with Builder(ctx) as b:
        ids = []
        for name, x in arrays.items():
            ids.append(b.input(list(x.shape)))
            b.name(ids[-1], name)
        attr = {
            "scale": scale,
            "window": {"left": window[0], "right": window[1], "chunk": window[2]},
            "relative_zero_index": zero,
            "attn_logits_soft_cap": cap,
        }
        y = b.op(Op.RELPOS_MHA, ids, relpos_mha=attr)
        b.mark_output(y, "y")
        m = LoadedModel.from_compiled(b.compile())
        return m(**arrays)["y"]


@pytest.mark.parametrize(
    "Tq, Tkv, P, zero, window, cap, masked, D, biases",
    [
        (9, 9, 17, 8, (ALL, ALL, 0), 0.0, False, 12, True),
        (5, 9, 7, 3, (ALL, ALL, 0), 0.0, False, 12, True),
        (12, 12, 23, 11, (0, 0, 4), 1.5, False, 12, True),
        (8, 8, 15, 7, (2, 1, 0), 0.0, True, 12, True),
        # An encoder's heads of 32 and 64 over every distance, with and
        # without biases; a table shorter than the distances; the last
        # queries of a longer sequence under a mask.
        (130, 130, 259, 129, (ALL, ALL, 0), 0.0, False, 32, True),
        (130, 130, 259, 129, (ALL, ALL, 0), 0.0, False, 64, False),
        (130, 130, 65, 32, (ALL, ALL, 0), 0.0, False, 64, True),
        (40, 130, 259, 129, (ALL, ALL, 0), 0.0, True, 32, True),
    ],
)
def test_relpos_matches_numpy(ctx, Tq, Tkv, P, zero, window, cap, masked, D, biases):
    rng = np.random.default_rng(3)
    B, H = 2, 3
    arrays = {
        "q": rng.uniform(-1, 1, (B, Tq, H, D)),
        "k": rng.uniform(-1, 1, (B, Tkv, H, D)),
        "v": rng.uniform(-1, 1, (B, Tkv, H, D)),
        "pe": rng.uniform(-1, 1, (H, P, D)),
        "bu": rng.uniform(-0.5, 0.5, (H, D)) * biases,
        "bv": rng.uniform(-0.5, 0.5, (H, D)) * biases,
    }
    if masked:
        mask = rng.uniform(-2, 0, (Tq, Tkv))
        mask[3, :] = -np.inf  # a row with every key masked gives zeros
        arrays["mask"] = mask
    arrays = {n: a.astype(np.float32) for n, a in arrays.items()}
    scale = 2 / math.sqrt(D)
    got = relpos_model(ctx, arrays, scale, zero, window, cap)
    want = relpos_ref(*(arrays[n] for n in ("q", "k", "v", "pe", "bu", "bv")), scale, zero, window, cap,
                      arrays.get("mask"))
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-5)
    if masked:
        assert not got[:, 3].any()


def relpos_producers(b, kind, x, w):
    """q, k or v of shape [2, 130, 4, 32] from `kind` of producer reading x."""
    if kind == "input":
        return x
    if kind == "product of one-token tiles":  # [B, T, H, C] @ [C, D]
        return b.matmul(x, b.param(w))
    if kind == "product reshaped":  # [B, T, C] @ [C, H * D], heads split
        return b.reshape(b.matmul(x, b.param(w)), [2, 130, 4, 32])
    return b.reshape(b.transpose2d(x), [2, 130, 4, 32])  # transposed view of [H * D, B * T]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize(
    "kinds",
    [
        ("input",) * 3,
        ("product of one-token tiles",) * 3,
        ("product reshaped",) * 3,
        ("transposed view",) * 3,
        ("product of one-token tiles", "input", "product reshaped"),
    ],
)
def test_relpos_reads_its_producers_tiling(threads, kinds):
    # The step reads q, k and v as their producers tile them: the result is
    # the bits of the same q, k and v given as inputs.
    B, T, H, D, C, P = 2, 130, 4, 32, 24, 259
    rng = np.random.default_rng(5)
    shapes = {
        "input": (B, T, H, D),
        "product of one-token tiles": (B, T, H, C),
        "product reshaped": (B, T, C),
        "transposed view": (H * D, B * T),
    }
    weights = {"product of one-token tiles": (C, D), "product reshaped": (C, H * D)}
    xs = [rng.uniform(-1, 1, shapes[k]).astype(np.float32) for k in kinds]
    ws = [rng.uniform(-0.3, 0.3, weights[k]).astype(np.float32) if k in weights else None for k in kinds]
    pe = rng.uniform(-1, 1, (H, P, D)).astype(np.float32)
    bu, bv = (rng.uniform(-0.5, 0.5, (H, D)).astype(np.float32) for _ in range(2))
    feeds = {f"x{i}": x for i, x in enumerate(xs)}

    def model(ctx, relpos):
        with Builder(ctx) as b:
            ins = [b.input(list(x.shape), name=f"x{i}") for i, x in enumerate(xs)]
            if relpos:
                ops = [relpos_producers(b, k, x, w) for k, x, w in zip(kinds, ins, ws)]
                y = b.relpos_attention(*ops, b.param(pe), b.param(bu), b.param(bv), relative_zero_index=T - 1)
                b.mark_output(y, "y")
            else:
                for n, k, x, w in zip("qkv", kinds, ins, ws):
                    b.mark_output(relpos_producers(b, k, x, w), n)
            return LoadedModel.from_compiled(b.compile())

    with tazu.Context(threads=threads) as ctx:
        got = np.array(model(ctx, True)(**feeds)["y"])
        qkv = model(ctx, False)(**feeds)
        qkv = {n: np.ascontiguousarray(qkv[n]) for n in "qkv"}
        with Builder(ctx) as b:
            ins = [b.input([B, T, H, D], name=n) for n in "qkv"]
            y = b.relpos_attention(*ins, b.param(pe), b.param(bu), b.param(bv), relative_zero_index=T - 1)
            b.mark_output(y, "y")
            want = np.array(LoadedModel.from_compiled(b.compile())(**qkv)["y"])
    assert got.tobytes() == want.tobytes()
    if kinds[0] == "input" and threads == 1:
        ref = relpos_ref(qkv["q"], qkv["k"], qkv["v"], pe, bu, bv, 1 / math.sqrt(D), T - 1, (ALL, ALL, 0))
        np.testing.assert_allclose(got, ref, rtol=2e-5, atol=2e-5)
