#!/usr/bin/env python3
"""A product over activations with leading axes, x [B, S, K] . W, next to the
same product over the rows flattened, x [B*S, K] . W, through the Python
layer as a user builds both.

Leading axes over one 2-D weight are only more rows, so the two should take
the same time. Each case compiles both models in one context and calls them
in turns, round after round (inputs bound once, outputs read back as a user
does); the table gives the best call of each side (on a shared machine the
least disturbed) and the ratio 3-D / flat (above 1: the 3-D product is
slower). The outputs of the two are compared bit
for bit once per case.

Cases: [32, 128, 384] . [384, 1536], [32, 128, 1536] . [1536, 384] and
[8, 132, 384] . [384, 384] (a matrix of 132 rows is not a whole number of
the default row tiles), for f32, f16 (f16 activations) and q8_0 weights, in
the plain form and with ``transpose_b`` ([N, K] weights as torch gives them;
no f16 form there), at 1 and 4 threads.

Usage: matmul_leading_axes.py [--rounds 15] [--threads 1,4] [--dtypes f32,f16,q8_0]
       [--cases 32x128x384x1536,32x128x1536x384,8x132x384x384] [--forms nn,nt]
"""
import os
import sys
import time

import numpy as np

from _peer_common import processor
from _peer_util import take

args = sys.argv[1:]
ROUNDS = int(take(args, "--rounds", 15))
THREADS = [int(t) for t in take(args, "--threads", "1,4").split(",")]
DTYPES = take(args, "--dtypes", "f32,f16,q8_0").split(",")
FORMS = take(args, "--forms", "nn,nt").split(",")
CASES = [tuple(int(v) for v in c.split("x"))
         for c in take(args, "--cases", "32x128x384x1536,32x128x1536x384,8x132x384x384").split(",")]

import tazu  # noqa: E402
from tazu import Builder  # noqa: E402


def model(ctx, rows, w, dtype, nt):
    with Builder(ctx) as b:
        x = b.input(list(rows), name="x", dtype="f16" if dtype == "f16" else "f32")
        if dtype == "q8_0":
            wv = b.param(w, dtype="q8_0", quant_axis=1 if nt else 0)
        else:
            wv = b.param(w.astype(np.float16) if dtype == "f16" else w)
        b.mark_output(b.matmul(x, wv, transpose_b=nt), "y")
        return b.compile()


def case(ctx, bsz, seq, k, n, dtype, nt):
    rng = np.random.default_rng(1)
    w = (rng.standard_normal((n, k) if nt else (k, n)) / np.sqrt(k)).astype(np.float32)
    x = rng.standard_normal((bsz, seq, k)).astype(np.float16 if dtype == "f16" else np.float32)
    shapes = {"3d": (bsz, seq, k), "flat": (bsz * seq, k)}
    models = {side: model(ctx, shape, w, dtype, nt) for side, shape in shapes.items()}
    feeds = {side: x.reshape(shape) for side, shape in shapes.items()}
    outs = {side: models[side](x=feeds[side])["y"] for side in shapes}
    same = outs["3d"].reshape(bsz * seq, n).tobytes() == outs["flat"].tobytes()
    times = {side: [] for side in shapes}
    for _ in range(ROUNDS):
        for side in shapes:
            t0 = time.perf_counter()
            models[side](x=feeds[side])
            times[side].append(time.perf_counter() - t0)
    for m in models.values():
        m.close()
    return min(times["3d"]), min(times["flat"]), same


def main():
    print(f"x[B,S,K] . W against x[B*S,K] . W: best ms of {ROUNDS} alternating calls; {processor()}, "
          f"kernel tier {os.environ.get('TAZU_CPU_TIER') or 'native'}; machine shared with other work")
    print(f"{'threads':>7} {'dtype':>5} {'form':>4} {'case':>24} {'3-D ms':>9} {'flat ms':>9} {'3-D/flat':>9} bits")
    for threads in THREADS:
        with tazu.Context(threads=threads) as ctx:
            for dtype in DTYPES:
                for form in FORMS:
                    if dtype == "f16" and form == "nt":
                        continue  # B-transposed products take f32 or q8_0 weights
                    for bsz, seq, k, n in CASES:
                        t3, t2, same = case(ctx, bsz, seq, k, n, dtype, form == "nt")
                        label = f"[{bsz},{seq},{k}].[{k},{n}]"
                        print(f"{threads:>7} {dtype:>5} {form:>4} {label:>24} {t3 * 1e3:>9.2f} {t2 * 1e3:>9.2f} "
                              f"{t3 / t2:>9.2f} {'same' if same else 'DIFFER'}", flush=True)


if __name__ == "__main__":
    main()
