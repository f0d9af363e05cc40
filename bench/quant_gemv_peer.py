#!/usr/bin/env python3
"""One-row products at the 1B decoder's shapes, one weight type at a time:
x[1, K] . W_i[K, N] over as many weights as make --mib MiB (each its own
step, as a decoding token runs them), reported as GB/s of weights read and
microseconds per product, next to a streaming read of as many bytes measured
in the same process (numpy sums split over the same number of threads).

Weights go through the public API as weights (`Builder.param`; f16 ones
with an f16 x, as a half-precision decoder runs them), q4_0 and q8_0 as blocks (`Context.quantized`), tiled by the lowering's own rule. The
read and the model take turns over the rounds; each keeps its best. Use more
MiB than the last-level cache to time memory rather than the cache.

Usage: quant_gemv_peer.py [--dtypes f32,f16,q8_0,q4_0] [--threads 1,8]
       [--shapes 2048x2048,2048x512,2048x5632,5632x2048,2048x32000]
       [--rounds 3] [--mib 1024]
"""
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from _peer_common import best_time
from _peer_util import stream_read, take

args = sys.argv[1:]
ROUNDS = int(take(args, "--rounds", 3))
MIB = float(take(args, "--mib", 1024))
DTYPES = take(args, "--dtypes", "f32,q8_0,q4_0").split(",")
SHAPES = [tuple(int(v) for v in s.split("x"))
          for s in take(args, "--shapes", "2048x2048,2048x512,2048x5632,5632x2048,2048x32000").split(",")]
cpus = len(os.sched_getaffinity(0))
THREADS = sorted({int(t) for t in take(args, "--threads", f"1,{cpus}").split(",")})

import tazu  # noqa: E402
from tazu import Builder, DType, LoadedModel  # noqa: E402
from tazu.builder import Op  # noqa: E402

BYTES_PER_WEIGHT = {"f32": 4.0, "f16": 2.0, "q8_0": 34 / 32, "q4_0": 18 / 32}


def blocks(w, dtype):
    """K-major q8_0 / q4_0 blocks of w [k, n]: per 32 rows and column, an f16
    scale then the values (q4_0: even positions in the low nibbles)."""
    k, n = w.shape
    x = w.reshape(k // 32, 32, n).transpose(0, 2, 1)
    top = 127 if dtype == "q8_0" else 7
    d = np.abs(x).max(axis=-1, keepdims=True) / top
    q = np.round(x / np.where(d == 0, 1, d))
    if dtype == "q8_0":
        body = np.clip(q, -127, 127).astype(np.int8).view(np.uint8)
    else:
        u = np.clip(q + 8, 0, 15).astype(np.uint8)
        body = u[..., 0::2] | (u[..., 1::2] << 4)
    return np.concatenate([d.astype(np.float16).view(np.uint8), body], axis=-1)


def build(ctx, rng, dtype, k, n, count):
    b = Builder(ctx)
    half = dtype == "f16"
    x = b.input([1, k], dtype=DType.F16 if half else DType.F32)
    b.name(x, "x")
    for i in range(count):
        w = rng.standard_normal((k, n), dtype=np.float32) * np.float32(1 / np.sqrt(k))
        if half:
            w = w.astype(np.float16)
        elif dtype != "f32":
            w = ctx.quantized(blocks(w, dtype), (k, n), DType.Q8_0 if dtype == "q8_0" else DType.Q4_0)
        y = b.op(Op.MATMUL, [x, b.param(w, name=f"w{i}")], matmul={"alpha": 1.0, "beta": 0.0})
        b.mark_output(y, f"y{i}")
    with b:
        m = LoadedModel.from_compiled(b.compile())
    x0 = rng.standard_normal((1, k), dtype=np.float32)
    m.bind("x", ctx.tensor(x0.astype(np.float16) if half else x0))
    return m


def main():
    rng = np.random.default_rng(1)
    read_bytes = int(MIB * 2**20)
    arrays = [rng.standard_normal((4096, 4096), dtype=np.float32) for _ in range(max(1, read_bytes // 2**26))]
    read_total = sum(a.nbytes for a in arrays)
    print(f"one-row products x[1,K] . W[K,N], about {MIB:.0f} MiB of weights per run (one step per weight), "
          f"GB/s of weights read against a numpy streaming read; best of {ROUNDS} interleaved rounds")
    print(f"{'threads':>7}{'dtype':>6}{'K x N':>12}{'count':>6}{'us/product':>12}{'GB/s':>8}{'read GB/s':>11}"
          f"{'ratio':>7}")
    for t in THREADS:
        with tazu.Context(threads=t) as ctx, ThreadPoolExecutor(t) as pool:
            for dtype in DTYPES:
                for k, n in SHAPES:
                    size = k * n * BYTES_PER_WEIGHT[dtype]
                    count = max(1, int(read_bytes // size))
                    m = build(ctx, rng, dtype, k, n, count)
                    m.run()
                    ours, read = float("inf"), float("inf")
                    for _ in range(ROUNDS):
                        read = min(read, best_time(lambda: stream_read(arrays, pool, t), 2))
                        ours = min(ours, best_time(m.run, 3))
                    m.close()
                    gbs, read_gbs = count * size / ours / 1e9, read_total / read / 1e9
                    print(f"{t:>7}{dtype:>6}{f'{k}x{n}':>12}{count:>6}{ours / count * 1e6:>12.1f}{gbs:>8.1f}"
                          f"{read_gbs:>11.1f}{gbs / read_gbs:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
