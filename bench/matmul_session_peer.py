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

With --api-base, the api rows of another build (the import root of its
Python module, e.g. a baseline) run in the same rounds, taking turns with
ours, and print beside them (rows "api base", ratios ours / base). The api
child also times a caller's whole call apart: binding the array, the run and
reading the output (table "api call", medians in ms).

Usage: matmul_session_peer.py [path/to/matmul_session_bench] [--rounds N]
       [--min-time S] [--threads a,b,c] [--api-base IMPORT_ROOT]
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
API_BASE = take(args, "--api-base", None)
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
import statistics, sys, time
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
        secs.sort()
        flops = 2.0 * m * n * k
        print("result", m, n, k, threads, flops / secs[0] / 1e9, flops / secs[len(secs) // 2] / 1e9)
        # A caller's whole call, in parts: the array bound, the run, the output read.
        arr = rng.standard_normal((m, k), dtype=np.float32)
        parts = ([], [], [])
        for _ in range(max(5, min(len(secs), 20))):
            t0 = time.perf_counter()
            model.bind("a", arr)
            t1 = time.perf_counter()
            model.run()
            t2 = time.perf_counter()
            model.output("c")
            t3 = time.perf_counter()
            for p, s in zip(parts, (t1 - t0, t2 - t1, t3 - t2)):
                p.append(s)
        model.close()
        print("parts", m, n, k, threads, *(statistics.median(p) * 1e3 for p in parts))
""" % (API_SHAPES,)


def parse(text, tag="result"):
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 7 and parts[0] == tag:
            m, n, k, t = (int(x) for x in parts[1:5])
            out[(m, n, k, t)] = tuple(float(x) for x in parts[5:])
    return out


def numpy_round(threads):
    res = subprocess.run([sys.executable, "-c", CHILD, str(threads), str(MIN_TIME)], env=child_env(threads),
                         capture_output=True, text=True, check=True)
    return parse(res.stdout)


def ours_round(threads):
    res = subprocess.run([BENCH, "--threads", str(threads), "--min-time", str(MIN_TIME)], capture_output=True,
                         text=True, check=True)
    return parse(res.stdout)


# Seconds of the parts of a caller's call, by (who, m, n, k, threads).
call_parts = {}


def api_child(threads, root, who):
    res = subprocess.run([sys.executable, "-c", API_CHILD, str(threads), str(MIN_TIME)],
                         env={**child_env(threads), "PYTHONPATH": root}, capture_output=True, text=True,
                         check=True)
    for key, v in parse(res.stdout, "parts").items():
        call_parts.setdefault((who,) + key, []).append(v)
    return {(who,) + key: v for key, v in parse(res.stdout).items()}


def api_round(threads):
    return api_child(threads, API_PATH, "api")


def api_base_round(threads):
    return api_child(threads, API_BASE, "api base")


# The import root of the build whose binary runs (its Python module).
API_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(BENCH))), "python")


def main():
    best = {"tazu": {}, "numpy": {}}
    medians = {"tazu": {}, "numpy": {}}
    for _ in range(ROUNDS):
        for t in THREADS:
            turns = [("numpy", numpy_round), ("tazu", ours_round), ("tazu", api_round)]
            if API_BASE:
                turns.append(("tazu", api_base_round))
            for who, fn in turns:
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
    for who in ("api", "api base"):
        rows += [((who, m, n, k, t), (m, n, k, t), f"{who} {m}x{n}x{k}") for m, n, k in API_SHAPES for t in THREADS]
    for key, peer_key, name in rows:
        if key not in best["tazu"] or peer_key not in best["numpy"]:
            continue
        tb, nb = best["tazu"][key], best["numpy"][peer_key]
        tm = statistics.median(medians["tazu"][key])
        nm = statistics.median(medians["numpy"][peer_key])
        print(f"{name:<20}{key[-1]:>8}{tb:>9.1f}{nb:>9.1f}{tb / nb:>7.2f}   {tm:>9.1f}{nm:>10.1f}{tm / nm:>7.2f}")
    if API_BASE:
        print("\napi against api base (ours / base): best and median GFLOP/s ratios")
        for m, n, k in API_SHAPES:
            for t in THREADS:
                ours, base = best["tazu"].get(("api", m, n, k, t)), best["tazu"].get(("api base", m, n, k, t))
                if ours and base:
                    om = statistics.median(medians["tazu"][("api", m, n, k, t)])
                    bm = statistics.median(medians["tazu"][("api base", m, n, k, t)])
                    print(f"{f'{m}x{n}x{k}':<20}{t:>8}{ours / base:>7.2f}   {om / bm:>7.2f}")
    print("\napi call: a caller's call in parts, medians over the rounds in ms, beside numpy's median matmul "
          "(bind array / run / read output / whole call / numpy; ratio numpy / whole call)")
    for key in sorted(call_parts):
        bind, run, out = (statistics.median(v[i] for v in call_parts[key]) for i in range(3))
        m, n, k, t = key[1:]
        whole = bind + run + out
        npm = medians["numpy"].get((m, n, k, t))
        np_ms = 2.0 * m * n * k / statistics.median(npm) / 1e6 if npm else float("nan")
        print(f"{key[0] + f' {m}x{n}x{k}':<24}{t:>4}{bind:>9.2f}{run:>9.2f}{out:>9.2f}{whole:>9.2f}{np_ms:>9.2f}"
              f"{np_ms / whole:>7.2f}")

if __name__ == "__main__":
    main()
