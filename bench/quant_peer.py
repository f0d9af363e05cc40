#!/usr/bin/env python3
"""Prefill products with q8_0 and q4_0 weights next to numpy's f32 matmul on
the dequantised weights.

Runs quant_bench --prefill (M = 128 and 512, K = N = 4096, every kernel tier
this processor offers) and numpy.matmul on f32 [M, 4096] x [4096, 4096] at
the same thread counts (1 and every CPU of this process), taking turns for
ROUNDS rounds so a noisy neighbour weighs on both; prints GFLOP/s side by
side with the ratio ours / numpy (best of the rounds).

Usage: quant_peer.py [path/to/quant_bench] [--rounds N] [--min-time S]
                     [--threads a,b] [--dtype q8_0|q4_0] [--m M]
numpy runs in a child per thread count, its BLAS limited through
threadpoolctl when installed and the usual thread variables.
"""
import os
import subprocess
import sys

from _peer_env import child_env
from _peer_util import CHILD_PRELUDE, take

args = sys.argv[1:]

ROUNDS = int(take(args, "--rounds", 2))
MIN_TIME = float(take(args, "--min-time", 0.5))
cpus = len(os.sched_getaffinity(0))
THREADS = sorted({int(t) for t in take(args, "--threads", f"1,{cpus}").split(",")})
ONLY = []
for flag in ("--dtype", "--m"):
    v = take(args, flag, None)
    if v is not None:
        ONLY += [flag, v]
here = os.path.dirname(os.path.abspath(__file__))
BENCH = args[0] if args else os.path.join(here, "..", "build", "bench", "quant_bench")
ROWS = (int(ONLY[ONLY.index("--m") + 1]),) if "--m" in ONLY else (128, 512)
K = N = 4096

CHILD = CHILD_PRELUDE + r"""
# Dequantised q8_0-like weights: integers times a per-block scale.
w = (rng.integers(-127, 128, size=(%d, %d)) * np.float32(0.0078)).astype(np.float32)
for m in %r:
    a = rng.standard_normal((m, w.shape[0]), dtype=np.float32)
    np.matmul(a, w)
    best, start, reps = 1e30, time.perf_counter(), 0
    while reps < 3 or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        np.matmul(a, w)
        best = min(best, time.perf_counter() - t0)
        reps += 1
    print("numpy", m, threads, 2.0 * m * w.shape[0] * w.shape[1] / best / 1e9)
""" % (K, N, ROWS)


def main():
    ours, peer = {}, {}
    for _ in range(ROUNDS):
        for t in THREADS:
            res = subprocess.run([sys.executable, "-c", CHILD, str(t), str(MIN_TIME)], env=child_env(t),
                                 capture_output=True, text=True, check=True)
            for line in res.stdout.splitlines():
                _, m, th, g = line.split()
                key = (int(m), int(th))
                peer[key] = max(peer.get(key, 0.0), float(g))
            res = subprocess.run([BENCH, "--prefill", "--threads", str(t), "--min-time", str(MIN_TIME)] + ONLY,
                                 capture_output=True, text=True, check=True)
            for line in res.stdout.splitlines():
                parts = line.split()
                if parts[0] != "prefill":
                    continue
                if len(parts) != 6:
                    print(line)
                    continue
                tier, dtype, m, th, g = parts[1], parts[2], int(parts[3]), int(parts[4]), float(parts[5])
                key = (tier, dtype, m, th)
                ours[key] = max(ours.get(key, 0.0), g)

    import numpy as np

    print(f"prefill C = A*W, K = N = {K}, GFLOP/s; tazu: compiled one-step program with quantized W; "
          f"numpy {np.__version__} f32 matmul on the dequantised W; best of {ROUNDS} rounds ({cpus} CPUs)")
    print(f"{'tier':<9}{'dtype':<7}{'M':>5}{'threads':>8}{'tazu':>9}{'numpy':>9}{'ratio':>7}")
    for (tier, dtype, m, th), g in sorted(ours.items()):
        n = peer.get((m, th))
        ratio = f"{g / n:>7.2f}" if n else "      -"
        print(f"{tier:<9}{dtype:<7}{m:>5}{th:>8}{g:>9.1f}{(n or 0):>9.1f}{ratio}")


if __name__ == "__main__":
    main()
