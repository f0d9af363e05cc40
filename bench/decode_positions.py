#!/usr/bin/env python3
"""Time per generated token from Python as the sequence grows, position 16 to
2,048: a one-layer attention block over growable key/value caches made with
Builder.kv_cache, run one token at a time.

Two ways of calling, alternated per round:
  call   m(x=..., tokens=...): the outputs that are not state (the caches stay
         in the model), the way a decode loop calls;
  state  m.run(...) then m.outputs(state=True): every output, the caches
         copied out each token too (what a call returned before).
and, to show what attention itself costs,
  no-attn  `call` on the same layer with the attention step left out (q goes
         straight to the output; the caches are still appended every token).
`call` should grow only by what attention costs over the keys (no-attn stays
flat); `state` grows with the caches it copies. Prints microseconds per token
at each position, and each against position 16.

Usage: decode_positions.py [--rounds N]
"""
import sys
import time

import numpy as np

import tazu
from tazu import DType
from tazu.builder import RoleKind

DIM, HEADS = 256, 4
HEAD = DIM // HEADS
LAST = 2048
MARKS = (16, 64, 256, 1024, 2048)
WINDOW = 8  # tokens timed around each mark
ROUNDS = 3
args = sys.argv[1:]
if "--rounds" in args:
    ROUNDS = int(args[args.index("--rounds") + 1])


def build(ctx, attend=True):
    rng = np.random.default_rng(0)
    b = tazu.Builder(ctx)
    b.input([1, 1], DType.I32, name="tokens", dims={1: "seq"}, role=RoleKind.TOKENS, role_axis=1)
    pos = b.input([1, 1], DType.I32, name="positions", dims={1: "seq"}, role=RoleKind.POSITIONS, role_axis=1)
    start = b.input([1], DType.I32, name="write_index", role=RoleKind.CACHE_WRITE_INDEX)
    end = b.input([1], DType.I32, name="visible_end", role=RoleKind.CACHE_VISIBLE_END)
    x = b.input([1, 1, DIM], name="x", dims={1: "seq"})

    def proj():
        w = (rng.standard_normal((DIM, DIM)) / np.sqrt(DIM)).astype(np.float32)
        return b.reshape(b.matmul(x, b.param(w)), [1, "seq", HEADS, HEAD])

    q, k, v = proj(), proj(), proj()
    keys = b.kv_cache("k", k, start, initial_capacity=16)
    values = b.kv_cache("v", v, start, initial_capacity=16)
    a = b.attention(q, keys, values, positions=pos, kv_lengths=end, causal=True) if attend else q
    b.mark_output(b.reshape(a, [1, "seq", DIM]), "y")
    return b.compile()


def decode(m, xs, tokens, with_state):
    """Seconds per token at each mark (mean over WINDOW tokens ending there)."""
    laps = np.empty(LAST)
    for i in range(LAST):
        t0 = time.perf_counter()
        if with_state:
            m.run(x=xs[i], tokens=tokens)
            out = m.outputs(state=True)
        else:
            out = m(x=xs[i], tokens=tokens)
        laps[i] = time.perf_counter() - t0
    assert m.position == LAST and out["y"].shape == (1, 1, DIM)
    return {p: laps[p - WINDOW:p].mean() for p in MARKS}


def main():
    rng = np.random.default_rng(1)
    xs = rng.standard_normal((LAST, 1, 1, DIM)).astype(np.float32)
    tokens = np.zeros((1, 1), np.int32)
    modes = ("call", "state", "no-attn")
    best = {mode: {} for mode in modes}
    with tazu.Context() as ctx:
        for _ in range(ROUNDS):
            for mode in modes:
                # A new model each time: its caches start at 16 rows and grow
                # (16, 64, 256, 1024, 4096) on the tokens just after the marks.
                m = build(ctx, attend=mode != "no-attn")
                got = decode(m, xs, tokens, mode == "state")
                m.close()
                for p, s in got.items():
                    best[mode][p] = min(best[mode].get(p, s), s)
    print(f"one attention layer, dim {DIM}, {HEADS} heads, f32 caches; best of {ROUNDS} rounds, "
          f"mean of {WINDOW} tokens before each position")
    print(f"{'position':>8}" + "".join(f" {mode + ' us/token':>18} {'vs 16':>6}" for mode in modes))
    for p in MARKS:
        print(f"{p:8d}" + "".join(f" {best[mode][p] * 1e6:18.1f} {best[mode][p] / best[mode][16]:6.2f}"
                                  for mode in modes))


if __name__ == "__main__":
    main()
