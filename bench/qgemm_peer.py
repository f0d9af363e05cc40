#!/usr/bin/env python3
"""Single-thread GEMM over q8_0 / q4_0 weights next to numpy's f32 matmul on
the dequantised weights.

Runs numpy's matmul (one BLAS thread, f32 A times the f32 weights the blocks
stand for) on the shapes of qgemm_bench, then the qgemm_bench binary in the
same run, and prints both side by side with ratios (ours / numpy). Our figure
includes packing the weights from their block form on every call; numpy's
starts from weights already in f32.

Usage: qgemm_peer.py [path/to/qgemm_bench] [--reps N] [--rounds N] [--cpu N]
Both programs run on one CPU (default 2) and take turns for `rounds`
rounds (default 3), each keeping its best figure.
"""
from _peer_common import best_time, keep_best, run_key_values, setup

REPS, ROUNDS, CPU, bench = setup("qgemm_bench")

import numpy as np  # noqa: E402

SHAPES = ((1, 4096, 4096), (16, 4096, 4096), (128, 2048, 2048), (512, 2048, 2048), (2048, 2048, 2048))


def numpy_numbers():
    out = {}
    rng = np.random.default_rng(1)
    for m, k, n in SHAPES:
        a = rng.standard_normal((m, k), dtype=np.float32)
        # Block-scaled small integers, as the dequantised weights look.
        w = (rng.integers(-128, 128, (k, n)).astype(np.float32) * np.float32(0.01))
        flop = 2.0 * m * k * n
        t = best_time(lambda: np.matmul(a, w), REPS * 2 if flop <= 4e9 else max(2, (REPS + 1) // 2))
        out[f"{m}x{k}x{n}"] = flop / t / 1e9
    return out


def ours():
    return run_key_values([bench, "--reps", str(REPS)])


def main():
    peer, mine = {}, {}
    for _ in range(ROUNDS):
        keep_best(peer, numpy_numbers())
        keep_best(mine, ours())
    print(f"tier {mine.get('tier')}  class {mine.get('class')}  (kc {int(mine.get('kc', 0))}, "
          f"nc {int(mine.get('nc', 0))})  numpy {np.__version__}, 1 thread, cpu {CPU}, best of {ROUNDS} rounds")
    print(f"{'case (GFLOP/s)':<30}{'tazu':>10}{'numpy f32':>11}{'ratio':>8}")
    for fmt in ("q8_0", "q4_0"):
        for m, k, n in SHAPES:
            key = f"{m}x{k}x{n}"
            t, p = mine[f"{fmt}_{key}"], peer[key]
            print(f"{fmt + ' ' + key:<30}{t:>10.1f}{p:>11.1f}{t / p:>8.2f}")


if __name__ == "__main__":
    main()
