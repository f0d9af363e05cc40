#!/usr/bin/env python3
"""Serving from Python threads: 4 threads each on a context of its own
against the same calls made one after another, and 4 threads sharing one
model (serialised by the context's lock).

The model is y = relu(x @ w1) @ w2 with x [16, 512], w1 [512, 1024] and
w2 [1024, 512] (f32), every context with one CPU thread, so a call is about
a millisecond of one core. Each way makes CALLS calls per thread (4 x CALLS
in all); rounds alternate the ways and each keeps its best wall time.
Library calls release the interpreter lock, so separate contexts should
run in parallel: the serial time over the 4-context time approaches 4 on a
machine with 4 free cores. numpy runs the same product for scale (one
thread, and threads sharing its BLAS).

Usage: threads_peer.py [--rounds N] [--calls N]
"""
import os
import sys
import threading
import time

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import tazu  # noqa: E402

THREADS, ROUNDS, CALLS = 4, 3, 200
args = sys.argv[1:]
if "--rounds" in args:
    ROUNDS = int(args[args.index("--rounds") + 1])
if "--calls" in args:
    CALLS = int(args[args.index("--calls") + 1])

rng = np.random.default_rng(5)
W1 = (rng.standard_normal((512, 1024)) / 23).astype(np.float32)
W2 = (rng.standard_normal((1024, 512)) / 32).astype(np.float32)
X = [rng.standard_normal((16, 512)).astype(np.float32) for _ in range(THREADS)]
WANT = [np.maximum(x @ W1, 0) @ W2 for x in X]


def model(ctx):
    b = tazu.Builder(ctx)
    x = b.input([16, 512], name="x")
    b.mark_output(b.matmul(b.relu(b.matmul(x, b.param(W1))), b.param(W2)), "y")
    m = b.compile()
    b.close()
    return m


def in_threads(calls_of):
    """Wall time of THREADS threads each running calls_of(k)."""
    start = threading.Barrier(THREADS + 1)
    pool = [threading.Thread(target=lambda k=k: (start.wait(), calls_of(k))) for k in range(THREADS)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    return time.perf_counter() - t0


def main():
    contexts = [tazu.Context(threads=1) for _ in range(THREADS)]
    models = [model(c) for c in contexts]
    for k, m in enumerate(models):
        np.testing.assert_allclose(m(x=X[k])["y"], WANT[k], rtol=1e-3, atol=1e-3)

    def serial():
        t0 = time.perf_counter()
        for k in range(THREADS):
            for _ in range(CALLS):
                models[0](x=X[k])
        return time.perf_counter() - t0

    def numpy_serial():
        t0 = time.perf_counter()
        for k in range(THREADS):
            for _ in range(CALLS):
                np.maximum(X[k] @ W1, 0) @ W2
        return time.perf_counter() - t0

    ways = {
        "serial, one context": serial,
        f"{THREADS} threads, {THREADS} contexts": lambda: in_threads(
            lambda k: [models[k](x=X[k]) for _ in range(CALLS)]),
        f"{THREADS} threads, one shared model": lambda: in_threads(
            lambda k: [models[0](x=X[k]) for _ in range(CALLS)]),
        "numpy serial": numpy_serial,
        f"numpy {THREADS} threads": lambda: in_threads(
            lambda k: [np.maximum(X[k] @ W1, 0) @ W2 for _ in range(CALLS)]),
    }
    best = {}
    for _ in range(ROUNDS):
        for name, way in ways.items():
            best[name] = min(best.get(name, float("inf")), way())
    cores = len(os.sched_getaffinity(0))
    print(f"{THREADS * CALLS} calls of a [16, 512] x [512, 1024] x [1024, 512] model, one CPU thread per context; "
          f"{cores} CPUs; best of {ROUNDS} rounds")
    base = best["serial, one context"]
    for name, s in best.items():
        print(f"  {name:32s} {s * 1e3:9.1f} ms  {s / (THREADS * CALLS) * 1e6:8.1f} us/call  "
              f"serial/this {base / s:5.2f}")
    for m in models:
        m.close()
    for c in contexts:
        c.close()


if __name__ == "__main__":
    main()
