"""One decoder-shaped model through the Python layer: token embedding,
RMS norm, matrix products, rotary embedding, appending the keys to a cache,
softmax over the cache scores and arg-max, run for several steps and checked
against the same chain in numpy."""

import numpy as np

from tazu import DType, LoadedModel
from tazu.builder import Op

V, D, H, HD, S, T = 24, 32, 2, 16, 8, 2  # vocabulary, width, heads x head width, cache slots, tokens per step


def np_rope(x, pos, base=10000.0):
    half = x.shape[-1] // 2
    ang = pos.astype(np.float64)[:, :, None, None] * base ** (-2.0 * np.arange(half) / x.shape[-1])
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * np.cos(ang) - x2 * np.sin(ang), x1 * np.sin(ang) + x2 * np.cos(ang)], axis=-1)


def np_softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def test_embedding_norm_products_rope_append_softmax_argmax(ctx, b):
    rng = np.random.default_rng(42)
    table = rng.standard_normal((V, D)).astype(np.float32)
    gamma = (rng.standard_normal(D) * 0.5 + 1).astype(np.float32)
    beta = np.zeros(D, np.float32)
    wk = (rng.standard_normal((D, D)) / np.sqrt(D)).astype(np.float32)
    wq = (rng.standard_normal((D, D)) / np.sqrt(D)).astype(np.float32)

    tokens = b.input([1, T], DType.I32)
    b.name(tokens, "tokens")
    pos = b.input([1, T], DType.I32)
    b.name(pos, "pos")
    cache = b.input([1, S, H, HD])
    b.name(cache, "cache")
    start = b.input([1], DType.I32)
    b.name(start, "start")

    x = b.op(Op.GATHER, [b.param(ctx.tensor(table)), tokens], gather={"axis": 0, "batch_dims": 0})  # [1, T, D]
    h = b.op(Op.RMSNORM, [x, b.param(ctx.tensor(gamma)), b.param(ctx.tensor(beta))],
             norm={"eps": 1e-5, "normalized_shape": [D]})
    k = b.op(Op.MATMUL, [h, b.param(ctx.tensor(wk))], matmul={"alpha": 1.0, "beta": 0.0})
    q = b.op(Op.MATMUL, [h, b.param(ctx.tensor(wq))], matmul={"alpha": 1.0, "beta": 0.0})
    rope = {"base_frequency": 10000.0, "scale_factor": 1.0, "rope_proportion": 1.0}
    k4 = b.op(Op.ROPE1D, [b.op(Op.RESHAPE, [k], reshape={"shape": [1, T, H, HD]}), pos], rope1d=rope)
    q4 = b.op(Op.ROPE1D, [b.op(Op.RESHAPE, [q], reshape={"shape": [1, T, H, HD]}), pos], rope1d=rope)
    new_cache = b.op(Op.SEQUENCE_APPEND, [cache, k4, start])
    b.mark_output(new_cache, "new_cache")
    b.add_output_alias(cache, new_cache)
    # Scores of the last query, head 0, against every cache slot.
    q_last = b.op(Op.RESHAPE, [b.op(Op.SLICE, [q4], slice={"starts": [0, T - 1, 0, 0], "lens": [1, 1, 1, HD]})],
                  reshape={"shape": [1, HD]})
    keys = b.op(Op.RESHAPE, [b.op(Op.SLICE, [new_cache], slice={"starts": [0, 0, 0, 0], "lens": [1, S, 1, HD]})],
                reshape={"shape": [S, HD]})
    scores = b.op(Op.MATMUL_NT, [q_last, keys], matmul={"alpha": 1.0 / np.sqrt(HD), "beta": 0.0})  # [1, S]
    probs = b.op(Op.SOFTMAX, [scores], softmax={"axis": -1})
    b.mark_output(probs, "probs")
    b.mark_output(b.op(Op.ARGMAX, [probs], argmax={"axis": -1}), "best")

    m = LoadedModel.from_compiled(b.compile())
    m.bind("cache", np.zeros((1, S, H, HD), np.float32))
    ref_cache = np.zeros((1, S, H, HD))
    for step in range(3):
        tok = rng.integers(0, V, size=(1, T)).astype(np.int32)
        p = (np.arange(T) + step * T).reshape(1, T).astype(np.int32)
        out = m(tokens=tok, pos=p, start=np.array([step * T], np.int32))
        assert "new_cache" in out and "new_cache" not in out._values  # state: read only when looked up

        xr = table[tok].astype(np.float64)
        hr = xr / np.sqrt((xr * xr).mean(axis=-1, keepdims=True) + 1e-5) * gamma + beta
        kr = np_rope((hr @ wk).reshape(1, T, H, HD), p)
        qr = np_rope((hr @ wq).reshape(1, T, H, HD), p)
        ref_cache[0, step * T:(step + 1) * T] = kr[0]
        sr = (qr[0, T - 1, 0] @ ref_cache[0, :, 0].T / np.sqrt(HD)).reshape(1, S)
        pr = np_softmax(sr)

        np.testing.assert_allclose(out["new_cache"], ref_cache, rtol=1e-4, atol=1e-4)
        np.testing.assert_allclose(out["probs"], pr, rtol=1e-3, atol=1e-5)
        assert out["best"].tolist() == [int(np.argmax(pr))]
