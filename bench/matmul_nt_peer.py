#!/usr/bin/env python3
"""A product by a weight kept in rows (W[N, K], matmul(..., transpose_b=True),
as a torch Linear stores it) next to the same product on the weight stored
[K, N], through the Python layer.

For each shape, weight type (f32, q8_0) and thread count, two compiled models
- x . W (plain) and x . Wt^T (rows) - take turns call by call in one process
over the rounds; each keeps its best time, and the table gives the ratio rows / plain
(1.0: the rows form costs nothing extra). Rows "bound" time the f32 product
whose B is an input rather than a weight, in rows and plain.

Every CPU kernel tier asked for runs in a child of its own with
TAZU_CPU_TIER set; the processor is named first.

Usage: matmul_nt_peer.py [--tiers v3,v3_vnni,v4_novnni,v4] [--threads 1,4]
       [--rounds 5] [--min-time 0.2] [--shapes 256x768x768,...]
"""
import os
import subprocess
import sys
import time

import numpy as np

from _peer_common import processor, race, tier_runs
from _peer_util import take

args = sys.argv[1:]
TIERS = take(args, "--tiers", "v3,v3_vnni,v4_novnni,v4").split(",")
THREADS = [int(t) for t in take(args, "--threads", "1,4").split(",")]
ROUNDS = int(take(args, "--rounds", 5))
MIN_TIME = float(take(args, "--min-time", 0.2))
SHAPES = take(args, "--shapes", "3000x384x1536,3000x1536x384,256x768x768,32x768x50257,1x768x50257")
CHILD = "--child" in args



def compiled(ctx, m, k, n, w, rows, dtype):
    """x[m, k] times a weight (``rows``: w is [n, k], else [k, n]); dtype
    None binds B as an input instead."""
    import tazu
    b = tazu.Builder(ctx)
    x = b.input([m, k], name="x")
    if dtype is None:
        wv = b.input(list(w.shape), name="w")
    else:
        wv = b.param(w, name="w", dtype=dtype, quant_axis=1 if rows else 0)
    b.mark_output(b.matmul(x, wv, transpose_b=rows), "y")
    with b:
        return tazu.LoadedModel.from_compiled(b.compile())


def child():
    import tazu
    rng = np.random.default_rng(1)
    for spec in SHAPES.split(","):
        m, k, n = (int(v) for v in spec.split("x"))
        w = rng.standard_normal((k, n), dtype=np.float32)
        wt = np.ascontiguousarray(w.T)
        x = rng.standard_normal((m, k), dtype=np.float32)
        kinds = [("f32", tazu.DType.F32), ("q8_0", tazu.DType.Q8_0)] + ([("bound", None)] if m > 1 else [])
        for t in THREADS:
            with tazu.Context(threads=t) as ctx:
                for label, dt in kinds:
                    plain = compiled(ctx, m, k, n, w, False, dt)
                    rows = compiled(ctx, m, k, n, wt, True, dt)
                    xt = ctx.tensor(x)
                    feeds = [(plain, w), (rows, wt)]
                    for mdl, wb in feeds:
                        mdl.bind("x", xt)
                        if dt is None:
                            mdl.bind("w", ctx.tensor(wb))
                    best = [float("inf"), float("inf")]
                    for _ in range(ROUNDS):
                        best = [min(x, y) for x, y in zip(best, race([plain.run, rows.run], MIN_TIME))]
                    plain.close()
                    rows.close()
                    print(f"result {spec} {label} {t} {best[0]} {best[1]}", flush=True)


def main():
    print(f"processor: {processor()}")
    print(f"ms per product, best of {ROUNDS} rounds of alternating calls (min {MIN_TIME}s per form); "
          f"ratio = rows / plain")
    for tier, lines in tier_runs(__file__, TIERS, sys.argv[1:]):
        print(f"{'M x K x N':>16}{'B':>7}{'thr':>5}{'plain ms':>10}{'rows ms':>10}{'ratio':>7}")
        for line in lines:
            p = line.split()
            if p and p[0] == "result":
                plain, rows = float(p[4]), float(p[5])
                print(f"{p[1]:>16}{p[2]:>7}{p[3]:>5}{plain * 1e3:>10.3f}{rows * 1e3:>10.3f}{rows / plain:>7.2f}")


if __name__ == "__main__":
    child() if CHILD else main()
