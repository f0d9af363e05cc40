#!/usr/bin/env python3
"""Memory and time per operation over the life of one context, the way a
long-running service uses the library. Four loops, each in a context of its
own:

- create/destroy: ``tazu_tensor_create_empty`` of a 256 KiB f32 tensor and
  ``tazu_tensor_destroy``, through the CFFI ``lib`` directly;
- compile/destroy: build y = x @ w (w a fresh 64 x 64 weight), compile, run
  once and destroy the model and the builder;
- load/destroy: load a package holding 4 MiB of f32 weights, run once,
  destroy;
- call: one compiled product called with a fresh numpy input whose batch
  cycles through 50 sizes.

At each checkpoint (10^3, 10^4, 10^5 operations; fewer for the heavy loops)
it prints the time per operation over the last tenth of the operations
before it and the resident memory (from /proc/self/statm), then the ratios
of the last checkpoint to the first: a flat loop shows ratios near 1.

Usage: churn_bench.py [--max N] [--only create,compile,load,call]
``--max`` caps every loop's last checkpoint (a quick run: --max 10000).
"""
import os
import sys
import tempfile
import time

import numpy as np

import tazu
from tazu._tazu_cffi import ffi, lib

args = sys.argv[1:]
CAP = int(args[args.index("--max") + 1]) if "--max" in args else None
ONLY = set(args[args.index("--only") + 1].split(",")) if "--only" in args else None
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def checkpoints(marks):
    return [m for m in marks if CAP is None or m <= CAP] or [min(marks)]


def churn(name, op, marks):
    """Runs ``op`` up to the last checkpoint; prints per checkpoint the time
    per op over its last tenth and the resident memory."""
    marks = checkpoints(marks)
    print(f"{name}")
    print(f"  {'ops':>8} {'us/op':>10} {'RSS MiB':>9}")
    rows = []
    done = 0
    for mark in marks:
        tenth = max(1, mark // 10)
        while done < mark - tenth:
            op(done)
            done += 1
        t0 = time.perf_counter()
        while done < mark:
            op(done)
            done += 1
        us = (time.perf_counter() - t0) / tenth * 1e6
        rows.append((mark, us, resident_mib()))
        print(f"  {mark:>8} {us:>10.1f} {rows[-1][2]:>9.1f}", flush=True)
    (m0, t0, r0), (m1, t1, r1) = rows[0], rows[-1]
    print(f"  {m1} vs {m0} ops: time per op x{t1 / t0:.2f}, RSS {r1 - r0:+.1f} MiB "
          f"({(r1 - r0) * 2**20 / max(1, m1 - m0):.0f} bytes per op)\n", flush=True)


def create_destroy():
    ctx = tazu.Context(threads=1)
    shape = ffi.new("size_t[]", [64 * 1024])  # 256 KiB of f32
    out = ffi.new("TazuTensor **")
    h = ctx._handle()

    def op(_):
        if lib.tazu_tensor_create_empty(h, tazu.DType.F32, 1, shape, out) != 0:
            raise RuntimeError("tensor_create_empty failed")
        lib.tazu_tensor_destroy(out[0])

    churn("create/destroy pair, 256 KiB f32", op, [10**3, 10**4, 10**5])
    ctx.close()


def product_builder(ctx, w, rows=None):
    b = tazu.Builder(ctx)
    dims = {0: "batch"} if rows is None else None
    x = b.input([rows or 1, w.shape[0]], name="x", dims=dims)
    b.mark_output(b.matmul(x, b.param(w)), "y")
    return b


def compile_destroy():
    ctx = tazu.Context(threads=1)
    rng = np.random.default_rng(1)
    x = rng.standard_normal((2, 64)).astype(np.float32)

    def op(i):
        w = np.full((64, 64), float(i % 7), np.float32)
        b = product_builder(ctx, w, rows=2)
        m = b.compile()
        y = m(x=x)["y"]
        m.close()
        b.close()
        want = x[0].sum() * (i % 7)
        if abs(y[0, 0] - want) > 1e-3 * (1 + abs(want)):
            raise RuntimeError("wrong product")

    churn("build/compile/run/destroy cycle, 64 x 64 product", op, [10**2, 10**3, 10**4])
    ctx.close()


def load_destroy():
    ctx = tazu.Context(threads=1)
    w = np.full((1024, 1024), 0.25, np.float32)  # 4 MiB
    x = np.ones((1, 1024), np.float32)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "churn.tazu")
        b = product_builder(ctx, w, rows=1)
        b.export(path)
        b.close()

        def op(_):
            m = tazu.LoadedModel.load(ctx, path, absolute=True)
            y = m(x=x)["y"]
            m.close()
            if y[0, 0] != 256.0:
                raise RuntimeError("wrong product")

        churn("load/run/destroy of a package with 4 MiB of weights", op, [10, 30, 100])
    ctx.close()


def calls():
    ctx = tazu.Context(threads=1)
    rng = np.random.default_rng(2)
    w = rng.standard_normal((64, 64)).astype(np.float32)
    m = product_builder(ctx, w).compile()
    base = rng.standard_normal((50, 64)).astype(np.float32)

    def op(i):
        n = 1 + i % 50
        x = base[:n].copy()  # a fresh input each call
        y = m(x=x)["y"]
        if y.shape != (n, 64):
            raise RuntimeError("wrong shape")

    churn("Python call, batch cycling through 50 sizes", op, [10**3, 10**4, 10**5])
    m.close()
    ctx.close()


LOOPS = {"create": create_destroy, "compile": compile_destroy, "load": load_destroy, "call": calls}
for key, loop in LOOPS.items():
    if ONLY is None or key in ONLY:
        loop()
