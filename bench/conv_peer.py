#!/usr/bin/env python3
"""Convolutions (1-D and 2-D: 3×3 or k3, pointwise, depthwise), real FFT for
N 256–4096, STFT and an LSTM cell (batch 1 and 16, hidden 256 and 1024):
conv_bench next to ONNX Runtime (one-operator models built with onnx, in its
own NCHW layout, intra-op threads set to match) and numpy.fft for the
transforms, at 1 thread and at every CPU, in one run; prints milliseconds and
the ratios peer / ours (above 1: we are faster). Steady state and first run
apart: a "_first" case is the first run after new weights (ours packs them
again), against ONNX Runtime's first run of a fresh session.

Usage: conv_peer.py [path/to/conv_bench] [--min-time S] [--rounds N]
                    [--threads 1,8] [--cases c2d_dw,lstm_b1_h256]
"""
import os
import sys

from _peer_env import print_table, run_rounds
from _peer_util import take

args = sys.argv[1:]
MIN_TIME = float(take(args, "--min-time", 0.3))
ROUNDS = int(take(args, "--rounds", 2))
ONLY_THREADS = take(args, "--threads", None)
ONLY_CASES = take(args, "--cases", None)
here = os.path.dirname(os.path.abspath(__file__))
BENCH = args[0] if args else os.path.join(here, "..", "build", "bench", "conv_bench")
cpus = len(os.sched_getaffinity(0))
THREADS = sorted({int(t) for t in ONLY_THREADS.split(",")}) if ONLY_THREADS else sorted({1, cpus})
CONVS = ["c1d_k3", "c1d_pw", "c1d_dw", "c2d_3x3", "c2d_pw", "c2d_dw"]
CASES = (CONVS + [c + "_first" for c in CONVS] + ["rfft256", "rfft1024", "rfft4096", "stft"] +
         [f"lstm_b{b}_h{h}" for b in (1, 16) for h in (256, 1024)])
if ONLY_CASES:
    CASES = [c for c in CASES if c in ONLY_CASES.split(",")]

CHILD = r"""
import sys, time
peer, threads, min_time = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
want = lambda name: name in WANT or name + "_first" in WANT
import numpy as np
rng = np.random.default_rng(1)
f32 = lambda *s: rng.standard_normal(s, dtype=np.float32)

def best(fn):
    fn()
    secs = []
    start = time.perf_counter()
    while len(secs) < 5 or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        fn()
        secs.append(time.perf_counter() - t0)
        if len(secs) >= 300:
            break
    return min(secs) * 1e3

T, NFFT, HOP = 16000, 512, 160
if peer == "numpy":
    for n in (256, 1024, 4096):
        if not want(f"rfft{n}"):
            continue
        x = f32(64, n)
        print("result", f"rfft{n}", threads, best(lambda: np.fft.rfft(x, axis=-1)))
    sig, win = f32(1, T), f32(NFFT)
    if want("stft"):
        frames = (T - NFFT) // HOP + 1
        idx = np.arange(NFFT)[None, :] + HOP * np.arange(frames)[:, None]
        print("result", "stft", threads, best(lambda: np.fft.rfft(sig[:, idx] * win, axis=-1)))
else:
    import onnx
    import onnxruntime as ort
    from onnx import TensorProto, helper, numpy_helper

    def session(node, inputs, out_shape, inits=()):
        g = helper.make_graph([node], "one",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)],
                              initializer=[numpy_helper.from_array(v, n) for n, v in inits])
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 20)])
        m.ir_version = 10
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = 1
        return m.SerializeToString(), opts

    def conv(name, x_shape, w_shape, group, pads):
        x = f32(*x_shape)
        w = f32(*w_shape) * 0.1
        b = f32(w_shape[0])
        node = helper.make_node("Conv", ["x", "w", "b"], ["out"], group=group, pads=pads)
        return name, session(node, [("x", list(x_shape))], None, [("w", w), ("b", b)]), {"x": x}

    cases = [
        conv("c1d_k3", (1, 80, 500), (256, 80, 3), 1, [1, 1]),
        conv("c1d_pw", (1, 256, 500), (256, 256, 1), 1, [0, 0]),
        conv("c1d_dw", (1, 256, 500), (256, 1, 5), 256, [2, 2]),
        conv("c2d_3x3", (1, 64, 56, 56), (64, 64, 3, 3), 1, [1, 1, 1, 1]),
        conv("c2d_pw", (1, 128, 28, 28), (256, 128, 1, 1), 1, [0, 0, 0, 0]),
        conv("c2d_dw", (1, 128, 56, 56), (128, 1, 3, 3), 128, [1, 1, 1, 1]),
    ]
    for name, (model, opts), feed in cases:
        if not want(name):
            continue
        sess = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
        print("result", name, threads, best(lambda: sess.run(None, feed)))
        firsts = []
        for _ in range(3):
            s2 = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
            t0 = time.perf_counter()
            s2.run(None, feed)
            firsts.append(time.perf_counter() - t0)
        print("result", name + "_first", threads, min(firsts) * 1e3)
    for n in (256, 1024, 4096):
        if not want(f"rfft{n}"):
            continue
        x = f32(64, n, 1)
        node = helper.make_node("DFT", ["x", "", "axis"], ["out"], onesided=1)
        model, opts = session(node, [("x", [64, n, 1])], None, [("axis", np.array(1, dtype=np.int64))])
        sess = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
        print("result", f"rfft{n}", threads, best(lambda: sess.run(None, {"x": x})))
    sig, win = f32(1, T, 1), f32(NFFT)
    if want("stft"):
        node = helper.make_node("STFT", ["x", "step", "win"], ["out"], onesided=1)
        model, opts = session(node, [("x", [1, T, 1])], None,
                              [("step", np.array(HOP, dtype=np.int64)), ("win", win)])
        sess = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
        print("result", "stft", threads, best(lambda: sess.run(None, {"x": sig})))
    for bsz in (1, 16):
        for h in (256, 1024):
            x = f32(1, bsz, h)
            w = f32(1, 4 * h, h) * 0.05
            r = f32(1, 4 * h, h) * 0.05
            bias = f32(1, 8 * h)
            h0, c0 = f32(1, bsz, h), f32(1, bsz, h)
            if not want(f"lstm_b{bsz}_h{h}"):
                continue
            node = helper.make_node("LSTM", ["x", "w", "r", "b", "", "h0", "c0"], ["", "out"], hidden_size=h)
            model, opts = session(node, [("x", [1, bsz, h]), ("h0", [1, bsz, h]), ("c0", [1, bsz, h])], None,
                                  [("w", w), ("r", r), ("b", bias)])
            sess = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
            feed = {"x": x, "h0": h0, "c0": c0}
            print("result", f"lstm_b{bsz}_h{h}", threads, best(lambda: sess.run(None, feed)))
"""


def main():
    child = f"WANT = {set(CASES)!r}\n" + CHILD
    ours, theirs = run_rounds(BENCH, child, THREADS, MIN_TIME, ROUNDS, bench_args=["--case", ",".join(CASES)])
    print_table(CASES, THREADS, ours, theirs, width=16, digits=3)


if __name__ == "__main__":
    main()
