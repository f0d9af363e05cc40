#!/usr/bin/env python3
"""Softmax, layer norm, RMS norm and element-wise add/mul (same shape, with a
[4096] row and with a [4096, 1] column broadcast) on [4096, 4096] f32:
rowwise_bench next to ONNX Runtime (one-operator models built with onnx,
intra-op threads set to match) and numpy, at 1 thread and at every CPU, in
one run; prints milliseconds and the ratios peer / ours (above 1: we are
faster).

Usage: rowwise_peer.py [path/to/rowwise_bench] [--min-time S] [--rounds N]
Each peer runs in a child process per thread count so that its thread pools
are sized before numpy or ONNX Runtime load; the rounds alternate between us
and the peers, and each keeps its best time over them.
"""
import os
import sys

from _peer_env import print_table, run_rounds
from _peer_util import take

args = sys.argv[1:]
MIN_TIME = float(take(args, "--min-time", 0.5))
ROUNDS = int(take(args, "--rounds", 3))
here = os.path.dirname(os.path.abspath(__file__))
BENCH = args[0] if args else os.path.join(here, "..", "build", "bench", "rowwise_bench")
cpus = len(os.sched_getaffinity(0))
THREADS = sorted({1, cpus})
CASES = ["softmax", "layernorm", "rmsnorm", "add", "mul", "add_row", "mul_row", "mul_col"]

CHILD = r"""
import sys, time
peer, threads, min_time = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
import numpy as np
N = 4096
rng = np.random.default_rng(1)
x = rng.standard_normal((N, N), dtype=np.float32)
y = rng.standard_normal((N, N), dtype=np.float32)
row = rng.standard_normal((N,), dtype=np.float32)
col = rng.standard_normal((N, 1), dtype=np.float32)
gamma = rng.standard_normal((N,), dtype=np.float32)
beta = rng.standard_normal((N,), dtype=np.float32)

def best(fn):
    fn()
    secs = []
    start = time.perf_counter()
    while len(secs) < 5 or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        fn()
        secs.append(time.perf_counter() - t0)
        if len(secs) >= 500:
            break
    return min(secs) * 1e3

if peer == "numpy":
    def softmax():
        e = np.exp(x - x.max(axis=-1, keepdims=True))
        return e / e.sum(axis=-1, keepdims=True)
    def layernorm():
        mu = x.mean(axis=-1, keepdims=True)
        d = x - mu
        return d / np.sqrt((d * d).mean(axis=-1, keepdims=True) + 1e-5) * gamma + beta
    def rmsnorm():
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + 1e-5) * gamma + beta
    fns = {"softmax": softmax, "layernorm": layernorm, "rmsnorm": rmsnorm,
           "add": lambda: x + y, "mul": lambda: x * y, "add_row": lambda: x + row, "mul_row": lambda: x * row, "mul_col": lambda: x * col}
    for name, fn in fns.items():
        print("result", name, threads, best(fn))
else:
    import onnx
    import onnxruntime as ort
    from onnx import TensorProto, helper

    def model(node, inputs, inits=()):
        g = helper.make_graph([node], "one",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, [N, N])],
                              initializer=list(inits))
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 23)])
        m.ir_version = 10
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = 1
        return ort.InferenceSession(m.SerializeToString(), opts, providers=["CPUExecutionProvider"])

    def init(name, v):
        return onnx.numpy_helper.from_array(v, name)

    sessions = {
        "softmax": (model(helper.make_node("Softmax", ["x"], ["out"], axis=-1), [("x", [N, N])]), {"x": x}),
        "layernorm": (model(helper.make_node("LayerNormalization", ["x", "g", "b"], ["out"], axis=-1, epsilon=1e-5),
                            [("x", [N, N])], [init("g", gamma), init("b", beta)]), {"x": x}),
        "rmsnorm": (model(helper.make_node("RMSNormalization", ["x", "g"], ["out"], axis=-1, epsilon=1e-5),
                          [("x", [N, N])], [init("g", gamma)]), {"x": x}),
        "add": (model(helper.make_node("Add", ["x", "y"], ["out"]), [("x", [N, N]), ("y", [N, N])]), {"x": x, "y": y}),
        "mul": (model(helper.make_node("Mul", ["x", "y"], ["out"]), [("x", [N, N]), ("y", [N, N])]), {"x": x, "y": y}),
        "add_row": (model(helper.make_node("Add", ["x", "y"], ["out"]), [("x", [N, N]), ("y", [N])]), {"x": x, "y": row}),
        "mul_row": (model(helper.make_node("Mul", ["x", "y"], ["out"]), [("x", [N, N]), ("y", [N])]), {"x": x, "y": row}),
        "mul_col": (model(helper.make_node("Mul", ["x", "y"], ["out"]), [("x", [N, N]), ("y", [N, 1])]),
                    {"x": x, "y": col}),
    }
    for name, (sess, feed) in sessions.items():
        print("result", name, threads, best(lambda: sess.run(None, feed)))
"""


def main():
    ours, theirs = run_rounds(BENCH, CHILD, THREADS, MIN_TIME, ROUNDS)
    print_table(CASES, THREADS, ours, theirs, width=10, digits=2)


if __name__ == "__main__":
    main()
