#!/usr/bin/env python3
"""Weight streaming of a loaded f32 model: eight chained products
x[M, 4096] . W_i[4096, 4096] (512 MiB of weights, beyond the last-level
cache), reported as GB/s of weights read per run, next to a streaming read
of as many bytes measured in the same process (numpy sums of 4096 x 4096
f32 arrays, split over the same number of threads).

Beside it, the compute roof: the better of numpy's and our GFLOP/s on a
product that needs no memory traffic to speak of (x[1024, 4096] . W[4096, 1024],
at the run's thread count), and the GFLOP/s that reading the weights at 0.8 of
the read would take at each M. Where that exceeds the roof, the product is
compute-bound and no code can read its weights that fast.

The weights are stored tiled as the products ask, so each run reads them
once. The read and the model take turns over the rounds; each keeps its best.

Usage: matmul_stream_peer.py [--rows 1,2,4,...] [--threads 1,8] [--rounds 3]
       [--layers 8] [--size 4096]
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from _peer_common import best_time
from _peer_env import child_env
from _peer_util import stream_read, take

args = sys.argv[1:]
ROUNDS = int(take(args, "--rounds", 3))
LAYERS = int(take(args, "--layers", 8))
SIZE = int(take(args, "--size", 4096))
ROWS = [int(x) for x in take(args, "--rows", "1,2,3,4,8,16,32,64,128,256").split(",")]
cpus = len(os.sched_getaffinity(0))
THREADS = sorted({int(t) for t in take(args, "--threads", f"1,{cpus}").split(",")})

import tazu  # noqa: E402
from tazu import Builder, LoadedModel  # noqa: E402
from tazu.builder import Op  # noqa: E402

W_TILE = (min(SIZE, 256), min(SIZE, 64))  # the tiling the products ask for (M hint 64)
WEIGHT_BYTES = LAYERS * SIZE * SIZE * 4


def build(ctx, rng, layers=LAYERS, cols=SIZE):
    b = Builder(ctx)
    x = b.input([1, SIZE])
    b.name(x, "x")
    b.add_dim_symbol(x, 0, "rows")
    y = x
    for i in range(layers):
        w = ctx.empty([SIZE, cols], tile_shape=W_TILE)
        w.write(rng.standard_normal((SIZE, cols), dtype=np.float32) * np.float32(1.0 / 64))
        y = b.op(Op.MATMUL, [y, b.param(w, name=f"w{i}")], matmul={"alpha": 1.0, "beta": 0.0})
        w.close()
    b.mark_output(y, "y")
    with b:
        return LoadedModel.from_compiled(b.compile())


ROOF_CODE = """
import sys, time, numpy as np
m, size = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(2)
x = rng.standard_normal((m, size), dtype=np.float32)
w = rng.standard_normal((size, 1024), dtype=np.float32)
x @ w
best = float("inf")
for _ in range(5):
    t0 = time.perf_counter(); x @ w; best = min(best, time.perf_counter() - t0)
print(2.0 * m * size * 1024 / best / 1e9)
"""


def in_cache_gflops(ctx, rng, threads, m=1024):
    # numpy in a child with its BLAS sized to the run's thread count.
    run = subprocess.run([sys.executable, "-c", ROOF_CODE, str(m), str(SIZE)], env=child_env(threads),
                         check=True, capture_output=True, text=True)
    mdl = build(ctx, rng, layers=1, cols=1024)
    mdl.bind("x", ctx.tensor(rng.standard_normal((m, SIZE), dtype=np.float32)))
    ours = 2.0 * m * SIZE * 1024 / best_time(mdl.run, 5) / 1e9
    mdl.close()
    return max(float(run.stdout), ours)


def main():
    rng = np.random.default_rng(1)
    arrays = [rng.standard_normal((SIZE, SIZE), dtype=np.float32) for _ in range(LAYERS)]
    print(f"{LAYERS} chained f32 products x[M,{SIZE}] . W[{SIZE},{SIZE}]: GB/s of weights read "
          f"({WEIGHT_BYTES / 2**20:.0f} MiB per run) against a numpy streaming read of as many bytes in this "
          f"process; best of {ROUNDS} interleaved rounds; machine shared with other work")
    print(f"{'threads':>7}{'M':>6}{'tazu GB/s':>11}{'read GB/s':>11}{'ratio':>7}{'tazu ms':>10}"
          f"{'tazu GF/s':>11}{'roof GF/s':>11}{'0.8 needs':>11}")
    for t in THREADS:
        with tazu.Context(threads=t) as ctx, ThreadPoolExecutor(t) as pool:
            mdl = build(ctx, rng)
            xs = {m: ctx.tensor(rng.standard_normal((m, SIZE), dtype=np.float32)) for m in ROWS}
            ours = {m: float("inf") for m in ROWS}
            read = float("inf")
            for _ in range(ROUNDS):
                read = min(read, best_time(lambda: stream_read(arrays, pool, t), 2))
                for m in ROWS:
                    mdl.bind("x", xs[m])
                    ours[m] = min(ours[m], best_time(mdl.run, 2))
            mdl.close()
            roof = in_cache_gflops(ctx, rng, t)
        read_gbs = WEIGHT_BYTES / read / 1e9
        for m in ROWS:
            gbs = WEIGHT_BYTES / ours[m] / 1e9
            flops = 2.0 * m * SIZE * SIZE * LAYERS
            needs = 0.8 * read_gbs / 4 * 2 * m
            print(f"{t:>7}{m:>6}{gbs:>11.2f}{read_gbs:>11.2f}{gbs / read_gbs:>7.2f}{ours[m] * 1e3:>10.1f}"
                  f"{flops / ours[m] / 1e9:>11.1f}{roof:>11.1f}{needs:>11.1f}")


if __name__ == "__main__":
    main()
