#!/usr/bin/env python3
"""Run time of x[M, K] . W[K, N] through a compiled model as M grows, next to
numpy's matmul on the same shapes.

One loaded model with a symbolic row count runs every M of the sweep (default
1 ... 256, K = N = 1024, f32); W is stored tiled as the product asks, so only
the product itself is timed. For each M the best of several runs is kept,
numpy and tazu taking turns over the rounds. Prints ms and GFLOP/s per M and,
at the end, the largest rise of time per row between neighbouring M (a jump
there means the tiling or the blocking stopped following the work).

Usage: matmul_rows_peer.py [--rows 1-256] [--k 1024] [--n 1024] [--threads 1,8]
       [--rounds 2] [--min-time 0.02]
"""
import os
import subprocess
import sys
import time

import numpy as np

from _peer_env import child_env
from _peer_util import CHILD_PRELUDE, take

args = sys.argv[1:]
ROUNDS = int(take(args, "--rounds", 2))
MIN_TIME = float(take(args, "--min-time", 0.02))
K = int(take(args, "--k", 1024))
N = int(take(args, "--n", 1024))
lo, hi = (int(x) for x in take(args, "--rows", "1-256").split("-"))
ROWS = list(range(lo, hi + 1))
cpus = len(os.sched_getaffinity(0))
THREADS = sorted({int(t) for t in take(args, "--threads", f"1,{cpus}").split(",")})

import tazu  # noqa: E402
from tazu import Builder, LoadedModel  # noqa: E402
from tazu.builder import Op  # noqa: E402

# The M hint (64) stands for the rows when a weight is tiled: K tile 256, N tile 64.
W_TILE = (min(K, 256), min(N, 64))


# numpy in a child, so that its BLAS thread count is fixed before it loads.
CHILD = CHILD_PRELUDE + r"""
k, n, rows = int(sys.argv[3]), int(sys.argv[4]), [int(x) for x in sys.argv[5].split(",")]
w = rng.standard_normal((k, n), dtype=np.float32)
for m in rows:
    x = rng.standard_normal((m, k), dtype=np.float32)
    np.matmul(x, w)
    best, reps, start = float("inf"), 0, time.perf_counter()
    while reps < 3 or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        np.matmul(x, w)
        best = min(best, time.perf_counter() - t0)
        reps += 1
    print("result", m, best)
"""


def numpy_round(threads):
    res = subprocess.run([sys.executable, "-c", CHILD, str(threads), str(MIN_TIME), str(K), str(N),
                          ",".join(map(str, ROWS))], env=child_env(threads), capture_output=True, text=True,
                         check=True)
    return {int(p[1]): float(p[2]) for p in (line.split() for line in res.stdout.splitlines()) if p[0] == "result"}


def best_time(fn):
    fn()
    best = float("inf")
    start = time.perf_counter()
    reps = 0
    while reps < 3 or time.perf_counter() - start < MIN_TIME:
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        reps += 1
    return best


def model(ctx, w_np):
    w = ctx.empty([K, N], tile_shape=W_TILE)
    w.write(w_np)
    b = Builder(ctx)
    x = b.input([1, K])
    b.name(x, "x")
    b.add_dim_symbol(x, 0, "rows")
    y = b.op(Op.MATMUL, [x, b.param(w, name="w")], matmul={"alpha": 1.0, "beta": 0.0})
    b.mark_output(y, "y")
    with b:
        return LoadedModel.from_compiled(b.compile())


def main():
    rng = np.random.default_rng(1)
    w_np = rng.standard_normal((K, N), dtype=np.float32)
    xs = {m: rng.standard_normal((m, K), dtype=np.float32) for m in ROWS}
    print(f"x[M,{K}] . W[{K},{N}] f32: ms per product (best of {ROUNDS} interleaved rounds, min {MIN_TIME}s each); "
          f"machine shared with other work")
    for t in THREADS:
        ours = {m: float("inf") for m in ROWS}
        theirs = {m: float("inf") for m in ROWS}
        with tazu.Context(threads=t) as ctx:
            mdl = model(ctx, w_np)
            bound = {m: ctx.tensor(xs[m]) for m in ROWS}
            for _ in range(ROUNDS):
                for m, secs in numpy_round(t).items():
                    theirs[m] = min(theirs[m], secs)
                for m in ROWS:
                    mdl.bind("x", bound[m])
                    ours[m] = min(ours[m], best_time(mdl.run))
            mdl.close()
        print(f"\nthreads {t}")
        print(f"{'M':>5}{'tazu ms':>10}{'GFLOP/s':>9}{'numpy ms':>10}{'GFLOP/s':>9}{'ratio':>7}")
        for m in ROWS:
            f = 2.0 * m * K * N / 1e9
            print(f"{m:>5}{ours[m] * 1e3:>10.3f}{f / ours[m]:>9.1f}{theirs[m] * 1e3:>10.3f}{f / theirs[m]:>9.1f}"
                  f"{theirs[m] / ours[m]:>7.2f}")
        # Time may not grow faster than M between neighbours: the worst step.
        worst = max(ROWS[1:], key=lambda m: ours[m] / ours[m - 1] * (m - 1) / m, default=ROWS[0])
        if len(ROWS) > 1:
            step = ours[worst] / ours[worst - 1]
            print(f"largest step between neighbours: M {worst - 1} -> {worst}: time x{step:.2f} "
                  f"(rows x{worst / (worst - 1):.2f})")


if __name__ == "__main__":
    main()
