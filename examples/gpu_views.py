"""Tensors and a small model of view and copy steps on a WebGPU device.

Moves tensors of three element types to the device and back and checks them
bit for bit, then compiles a model (reshape, 2-D transpose, slice,
concatenation) for the device, runs it and checks every output against numpy.
The WebGPU library is the one named by TAZU_WGPU_LIB (scripts/demo.sh points
it at the wgpu wheel's wgpu-native); without a usable adapter the example
says so and exits cleanly.
"""

import sys
import time

import numpy as np

import tazu
from tazu import Builder, DType, LoadedModel
from tazu.builder import Op


def views_model(ctx):
    b = Builder(ctx)
    x = b.input([48, 80], dtype=DType.F32)
    b.name(x, "x")
    y = b.input([48, 16], dtype=DType.F32)
    b.name(y, "y")
    t = b.op(Op.TRANSPOSE2D, [b.op(Op.RESHAPE, [x], reshape={"shape": [80, 48]})])
    b.mark_output(b.op(Op.SLICE, [t], slice={"starts": [8, 4], "lens": [32, 40], "len": 2}), "window")
    b.mark_output(b.op(Op.CONCAT, [x, y], concat={"axis": 1}), "joined")
    return LoadedModel.from_compiled(b.compile(device=tazu.Device.GPU, index=0))


def main():
    try:
        ctx = tazu.Context(threads=2, gpus=[{}])
    except tazu.TazuError as e:
        print(f"gpu_views: skipped, no WebGPU device ({e}); set TAZU_WGPU_LIB to a wgpu-native library")
        return 0
    with ctx:
        rng = np.random.default_rng(0)
        for dtype in (np.float32, np.float16, np.int8):
            values = rng.integers(0, 256, size=1001 * np.dtype(dtype).itemsize, dtype=np.uint8).view(dtype)
            t = ctx.tensor(values)
            t.to(tazu.Device.GPU, 0)
            t.to(tazu.Device.CPU)
            ok = t.numpy().tobytes() == values.tobytes()
            print(f"round trip {np.dtype(dtype).name:8s} x{values.size}: {'bit-exact' if ok else 'MISMATCH'}")
            if not ok:
                return 1

        m = views_model(ctx)
        x = rng.standard_normal((48, 80)).astype(np.float32)
        y = rng.standard_normal((48, 16)).astype(np.float32)
        for run in range(3):
            t0 = time.perf_counter()
            m.run({"x": ctx.tensor(x), "y": ctx.tensor(y)})
            window, joined = m.output("window"), m.output("joined")
            ms = (time.perf_counter() - t0) * 1e3
            want_window = x.reshape(80, 48).T[8:40, 4:44]
            ok = np.array_equal(window, want_window) and np.array_equal(joined, np.concatenate([x, y], axis=1))
            print(f"views model run {run}: {ms:7.2f} ms, {'matches numpy' if ok else 'MISMATCH'}")
            if not ok:
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
