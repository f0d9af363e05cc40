#!/usr/bin/env python3
"""Single-thread f32 GEMM and matrix-vector throughput next to numpy's BLAS.

Runs numpy (matmul for the square GEMMs, dot for the 1 x 4096 x 4096
matrix-vector products) with one BLAS thread, then the gemm_bench binary in
the same run, and prints both side by side with ratios (ours / numpy).

Usage: gemm_peer.py [path/to/gemm_bench] [--reps N] [--rounds N] [--cpu N]
The BLAS thread count is pinned through the environment before numpy loads
(and through threadpoolctl when it is installed); both programs are pinned to
one CPU (default 2) so they see the same core. The two take turns for
`rounds` rounds (default 3) and each keeps its best figure, so a noisy
neighbour on a shared machine weighs on both alike.
"""
from _peer_common import best_time, keep_best, run_key_values, setup

REPS, ROUNDS, CPU, bench = setup("gemm_bench")

import numpy as np  # noqa: E402


def numpy_numbers():
    out = {}
    rng = np.random.default_rng(1)
    for s in (256, 512, 1024, 2048):
        a = rng.standard_normal((s, s), dtype=np.float32)
        b = rng.standard_normal((s, s), dtype=np.float32)
        reps = REPS * 8 if s <= 512 else (REPS if s == 1024 else max(2, (REPS + 1) // 2))
        t = best_time(lambda: np.matmul(a, b), reps)
        out[f"gemm_f32_{s}"] = 2.0 * s**3 / t / 1e9
    w = rng.standard_normal((4096, 4096), dtype=np.float32)
    x = rng.standard_normal(4096, dtype=np.float32)
    t = best_time(lambda: np.dot(x, w), REPS * 4)
    out["matvec_f32_gbs"] = w.nbytes / t / 1e9
    wh, xh = w.astype(np.float16), x.astype(np.float16)
    t = best_time(lambda: np.dot(xh, wh), max(2, REPS // 2))
    out["matvec_f16_gbs"] = wh.nbytes / t / 1e9
    return out


def ours():
    return run_key_values([bench, "--reps", str(REPS)])


def best_of(rounds):
    peer, mine = {}, {}
    for _ in range(rounds):
        keep_best(peer, numpy_numbers())
        keep_best(mine, ours())
    return peer, mine


def main():
    peer, mine = best_of(ROUNDS)
    print(f"tier {mine.get('tier')}  class {mine.get('class')}  (kc {int(mine.get('kc', 0))}, "
          f"nc {int(mine.get('nc', 0))})  FMA peak {mine.get('peak_gflops', 0):.1f} GFLOP/s  "
          f"numpy {np.__version__}, 1 thread, cpu {CPU}, best of {ROUNDS} rounds")
    print(f"{'case':<28}{'tazu':>10}{'numpy':>10}{'ratio':>8}{'of peak':>9}")
    for s in (256, 512, 1024, 2048):
        key = f"gemm_f32_{s}"
        t, n = mine[key], peer[key]
        print(f"{'GEMM f32 ' + str(s) + '^3 (GFLOP/s)':<28}{t:>10.1f}{n:>10.1f}{t / n:>8.2f}"
              f"{t / mine['peak_gflops']:>9.2f}")
    for key, label in (("matvec_f32_gbs", "matvec f32 1x4096x4096"), ("matvec_f16_gbs", "matvec f16 1x4096x4096")):
        t, n = mine[key], peer[key]
        print(f"{label + ' (GB/s)':<28}{t:>10.1f}{n:>10.1f}{t / n:>8.2f}")
    print(f"streaming read of the f32 weights: {mine['read_gbs_64mib']:.1f} GB/s "
          f"(matvec f32 at {mine['matvec_f32_gbs'] / mine['read_gbs_64mib']:.2f} of it); "
          f"of the f16 weights: {mine['read_gbs_32mib']:.1f} GB/s "
          f"(matvec f16 at {mine['matvec_f16_gbs'] / mine['read_gbs_32mib']:.2f})")


if __name__ == "__main__":
    main()
