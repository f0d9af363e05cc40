#!/usr/bin/env python3
"""Cost of one model call from Python, numpy in and numpy out, next to ONNX
Runtime's InferenceSession.run on the same one-product model.

The model is y = x @ w with x [1, 64] and w [64, 64] (f32), so the call
overhead dominates. Timed: our call (bind the array, run, read y back as a
new array), our run alone on bound inputs, and ONNX Runtime's run. Both use
one thread. Rounds alternate between us and the peer; each keeps its best
median over the rounds. Prints microseconds per call and the ratio of our
call to ONNX Runtime's run.

Usage: call_cost_peer.py [--rounds N] [--calls N]
"""
import os
import statistics
import sys
import time

import numpy as np

import tazu

ROUNDS, CALLS = 5, 20000
args = sys.argv[1:]
if "--rounds" in args:
    ROUNDS = int(args[args.index("--rounds") + 1])
if "--calls" in args:
    CALLS = int(args[args.index("--calls") + 1])

K = N = 64
rng = np.random.default_rng(3)
W = rng.standard_normal((K, N)).astype(np.float32)
X = rng.standard_normal((1, K)).astype(np.float32)


def per_call_us(fn):
    fn()
    laps = []
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(CALLS // 5):
            fn()
        laps.append((time.perf_counter() - t0) / (CALLS // 5) * 1e6)
    return statistics.median(laps)


def ours():
    ctx = tazu.Context(threads=1)
    b = tazu.Builder(ctx)
    x = b.input([1, K], name="x")
    b.mark_output(b.matmul(x, b.param(W)), "y")
    m = b.compile()
    np.testing.assert_allclose(m(x=X)["y"], X @ W, rtol=1e-4, atol=1e-4)

    def call():
        m.run(x=X)
        return m.output("y")

    return ctx, m, call, m.run


def peer():
    try:
        import onnx
        import onnxruntime as ort
        from onnx import TensorProto, helper, numpy_helper
    except ImportError:
        return None
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["y"])], "mm",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, K])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, N])],
        [numpy_helper.from_array(W, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    sess = ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])
    feed = {"x": X}
    np.testing.assert_allclose(sess.run(None, feed)[0], X @ W, rtol=1e-4, atol=1e-4)
    return lambda: sess.run(None, feed)


def main():
    _ctx, _m, call, run_alone = ours()
    ort_run = peer()
    best = {"call": [], "run": [], "ort": []}
    for _ in range(ROUNDS):
        best["call"].append(per_call_us(call))
        best["run"].append(per_call_us(run_alone))
        if ort_run:
            best["ort"].append(per_call_us(ort_run))
    call_us, run_us = min(best["call"]), min(best["run"])
    print(f"one-product model [1,{K}] @ [{K},{N}], one thread, {CALLS} calls x {ROUNDS} rounds (best median)")
    print(f"  tazu call (bind numpy, run, read numpy)  {call_us:7.2f} us")
    print(f"  tazu run alone (inputs bound)            {run_us:7.2f} us")
    if ort_run:
        ort_us = min(best["ort"])
        print(f"  onnxruntime InferenceSession.run         {ort_us:7.2f} us")
        print(f"  ratio tazu call / onnxruntime run        {call_us / ort_us:7.2f}")
    else:
        print("  onnxruntime not installed: peer skipped")


if __name__ == "__main__":
    main()
