#!/usr/bin/env python3
"""A compiled matrix product on the CPU session next to numpy's matmul.

Runs numpy.matmul on the shapes of matmul_session_bench (256^3, 1024^3,
2048^3 and 1 x 4096 x 4096, f32) at the same thread counts (1, 2 and every
CPU this process may use), and the C++ binary in the same run, then prints
both side by side in GFLOP/s with ratios (ours / numpy).

Beside them, the product as a caller runs it (rows "api"): a model of one f32
product whose B is a weight (a builder parameter), compiled and run through
the Python layer at 1024^3 and 2048^3, the weight handed over in numpy's
tiling so that the model re-tiles it as a loaded model does.

Usage: matmul_session_peer.py [path/to/matmul_session_bench] [--rounds N]
       [--min-time S] [--threads a,b,c]
numpy runs in a child process per thread count, its BLAS limited through
threadpoolctl when installed and through OPENBLAS_NUM_THREADS (and the OpenMP
and MKL equivalents) set before numpy loads. For each round and each thread
count numpy and the binary take turns, so a noisy neighbour on a shared
machine weighs on both alike; each keeps its best figure over the rounds, and
the median column is the median of the rounds' medians.
"""
import os
import statistics
import subprocess
import sys

from _peer_env import child_env
from _peer_util import CHILD_PRELUDE, take

ROUNDS = 3
MIN_TIME = 0.5
args = sys.argv[1:]

ROUNDS = int(take(args, "--rounds", ROUNDS))
MIN_TIME = float(take(args, "--min-time", MIN_TIME))
cpus = len(os.sched_getaffinity(0))
THREADS = sorted({int(t) for t in take(args, "--threads", f"1,2,{cpus}").split(",")})
here = os.path.dirname(os.path.abspath(__file__))
BENCH = args[0] if args else os.path.join(here, "..", "build", "bench", "matmul_session_bench")
SHAPES = [(256, 256, 256), (1024, 1024, 1024), (2048, 2048, 2048), (1, 4096, 4096)]

# Timed in a child so that the BLAS thread count is fixed before numpy loads.
CHILD = CHILD_PRELUDE + r"""
for m, n, k in %r:
    a = rng.standard_normal((m, k), dtype=np.float32)
    b = rng.standard_normal((k, n), dtype=np.float32)
    np.matmul(a, b)
    secs = []
    start = time.perf_counter()
    while len(secs) < 5 or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        np.matmul(a, b)
        secs.append(time.perf_counter() - t0)
        if len(secs) >= 1000:
            break
    secs.sort()
    flops = 2.0 * m * n * k
    print("result", m, n, k, threads, flops / secs[0] / 1e9, flops / secs[len(secs) // 2] / 1e9)
""" % (SHAPES,)


API_SHAPES = [(1024, 1024, 1024), (2048, 2048, 2048)]

# The public-API case, timed in a child like numpy's (a fresh process per
# thread count, as a caller's would be).
API_CHILD = r"""
import sys, time
import numpy as np
import tazu
from tazu import Builder, LoadedModel
threads, min_time = int(sys.argv[1]), float(sys.argv[2])
rng = np.random.default_rng(1)
with tazu.Context(threads=threads) as ctx:
    for m, n, k in %r:
        with Builder(ctx) as b:
            x = b.input([1, k], name="a", dims={0: "rows"})
            b.mark_output(b.matmul(x, b.param(rng.standard_normal((k, n), dtype=np.float32), "b")), "c")
            model = LoadedModel.from_compiled(b.compile())
        model.bind("a", ctx.tensor(rng.standard_normal((m, k), dtype=np.float32)))
        model.run()
        secs = []
        start = time.perf_counter()
        while len(secs) < 5 or time.perf_counter() - start < min_time:
            t0 = time.perf_counter()
            model.run()
            secs.append(time.perf_counter() - t0)
            if len(secs) >= 1000:
                break
        model.close()
        secs.sort()
        flops = 2.0 * m * n * k
        print("result", m, n, k, threads, flops / secs[0] / 1e9, flops / secs[len(secs) // 2] / 1e9)
""" % (API_SHAPES,)


def parse(text):
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 7 and parts[0] == "result":
            m, n, k, t = (int(x) for x in parts[1:5])
            out[(m, n, k, t)] = (float(parts[5]), float(parts[6]))
    return out


def numpy_round(threads):
    res = subprocess.run([sys.executable, "-c", CHILD, str(threads), str(MIN_TIME)], env=child_env(threads),
                         capture_output=True, text=True, check=True)
    return parse(res.stdout)


def ours_round(threads):
    res = subprocess.run([BENCH, "--threads", str(threads), "--min-time", str(MIN_TIME)], capture_output=True,
                         text=True, check=True)
    return parse(res.stdout)


def api_round(threads):
    res = subprocess.run([sys.executable, "-c", API_CHILD, str(threads), str(MIN_TIME)],
                         env={**child_env(threads), "PYTHONPATH": API_PATH}, capture_output=True, text=True,
                         check=True)
    return {("api",) + key: v for key, v in parse(res.stdout).items()}


# The import root of the build whose binary runs (its Python module).
API_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(BENCH))), "python")


def main():
    best = {"tazu": {}, "numpy": {}}
    medians = {"tazu": {}, "numpy": {}}
    for _ in range(ROUNDS):
        for t in THREADS:
            for who, fn in (("numpy", numpy_round), ("tazu", ours_round), ("tazu", api_round)):
                for key, (b, med) in fn(t).items():
                    best[who][key] = max(best[who].get(key, 0.0), b)
                    medians[who].setdefault(key, []).append(med)

    import numpy as np  # only for its version in the header

    print(f"f32 C = A*B, GFLOP/s; tazu: compiled one-step program on a CPU session (api: a compiled model "
          f"through the Python layer, B a weight); numpy {np.__version__} "
          f"matmul; best of {ROUNDS} interleaved rounds ({cpus} CPUs)")
    print(f"{'case':<20}{'threads':>8}{'tazu':>9}{'numpy':>9}{'ratio':>7}   "
          f"{'tazu med':>9}{'numpy med':>10}{'ratio':>7}")
    rows = [((m, n, k, t), (m, n, k, t), f"{m}x{n}x{k}") for m, n, k in SHAPES for t in THREADS]
    rows += [(("api", m, n, k, t), (m, n, k, t), f"api {m}x{n}x{k}") for m, n, k in API_SHAPES for t in THREADS]
    for key, peer_key, name in rows:
        if key not in best["tazu"] or peer_key not in best["numpy"]:
            continue
        tb, nb = best["tazu"][key], best["numpy"][peer_key]
        tm = statistics.median(medians["tazu"][key])
        nm = statistics.median(medians["numpy"][peer_key])
        print(f"{name:<20}{key[-1]:>8}{tb:>9.1f}{nb:>9.1f}{tb / nb:>7.2f}   {tm:>9.1f}{nm:>10.1f}{tm / nm:>7.2f}")

if __name__ == "__main__":
    main()
