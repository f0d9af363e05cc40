"""A small model end to end through the Python layer: build a two-layer
projection network with a pooled head, export it as a package, load it back,
run it on batches of different sizes and check every output against numpy.

    x[batch, 512] -> x @ W1 -> h[batch, 1024] -> h @ W2 -> y[batch, 256]
    pooled = mean of y over its feature axis
    y_t = transpose of the first 64 rows of y

Prints the version, timings of the first run at each batch size (which
plans a new shape) and of later runs, each the median of repeated runs, and
the largest error against numpy. The numpy references are
computed before the timed runs, on one thread: idle OpenBLAS threads left
spinning by a multi-threaded reference would take the cores from the model.
"""

import os
import statistics
import sys
import tempfile
import time

# Read by numpy's OpenBLAS when it loads, so before numpy is imported.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import tazu  # noqa: E402
from tazu import Builder, LoadedModel  # noqa: E402

D_IN, D_HID, D_OUT = 512, 1024, 256
LOADS, RUNS = 5, 20  # fresh models timed, runs timed per batch and model


def build(ctx, w1, w2):
    b = Builder(ctx)
    x = b.input([64, D_IN], name="x", dims={0: "batch"})
    depth = b.begin_scope("mlp")
    h = b.matmul(x, b.param(w1, "w1"))
    y = b.matmul(h, b.param(w2, "w2"))
    b.end_scope(depth)
    b.mark_output(y, "y")
    b.mark_output(b.mean(y, axis=1), "pooled")
    b.mark_output(b.transpose2d(b.slice(y, starts=[0, 0], lens=[64, D_OUT])), "y_t")
    return b


def check(name, got, want):
    err = float(np.max(np.abs(got - want)) / max(1.0, float(np.max(np.abs(want)))))
    ok = err < 1e-4
    print(f"  {name:7s} shape {str(got.shape):12s} max rel. error {err:.2e} {'ok' if ok else 'MISMATCH'}")
    return ok


def main():
    print(f"tazu {tazu.__version__}")
    rng = np.random.default_rng(0)
    w1 = (rng.standard_normal((D_IN, D_HID)) / np.sqrt(D_IN)).astype(np.float32)
    w2 = (rng.standard_normal((D_HID, D_OUT)) / np.sqrt(D_HID)).astype(np.float32)
    all_ok = True
    batches = (64, 256, 64)
    xs = [rng.standard_normal((batch, D_IN)).astype(np.float32) for batch in batches]
    refs = [(x.astype(np.float64) @ w1) @ w2 for x in xs]  # outside the timed region
    with tazu.Context() as ctx, tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mlp.tazu")
        build(ctx, w1, w2).export(path)
        print(f"exported {os.path.getsize(path)} bytes to a package; loading it back")
        # Every timing is the median of repeats: the first call at each
        # batch over LOADS fresh models, the later runs over RUNS each.
        first = [[] for _ in batches]
        later = [[] for _ in batches]
        for _ in range(LOADS):
            model = LoadedModel.load(ctx, path)
            for i, x in enumerate(xs):
                t0 = time.perf_counter()
                out = model(x=x)
                first[i].append(time.perf_counter() - t0)
                for _ in range(RUNS):
                    t0 = time.perf_counter()
                    model.run()
                    later[i].append(time.perf_counter() - t0)
            model.close()
        seen = set()
        for i, (batch, x, y) in enumerate(zip(batches, xs, refs)):
            per_run = statistics.median(later[i])
            what = "plan kept from before" if batch in seen else "plans this shape"
            seen.add(batch)
            print(f"batch {batch}: first run {statistics.median(first[i]) * 1e3:.2f} ms ({what}), then "
                  f"{per_run * 1e3:.3f} ms per run ({2 * batch * (D_IN * D_HID + D_HID * D_OUT) / per_run / 1e9:.1f}"
                  " GFLOP/s)")
        model = LoadedModel.load(ctx, path)
        for x, y in zip(xs, refs):
            out = model(x=x)
            all_ok &= check("y", out["y"], y)
            all_ok &= check("pooled", out["pooled"], y.mean(axis=1))
            all_ok &= check("y_t", out["y_t"], y[:64].T)
    print("all outputs match numpy" if all_ok else "outputs differ from numpy")
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
