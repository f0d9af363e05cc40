#!/usr/bin/env python3
"""GELU (tanh form) and SiLU over f32 rows next to ONNX Runtime, and next to
another tazu build when --base is given, in one run.

Cases: x [16, 1536] and [4096, 1536] f32 (a decode step's and a long batch's
feed-forward activations). tazu runs a compiled one-operation model through
the Python layer (input bound once, `run()` timed, the output not read back);
ONNX Runtime runs Gelu(approximate="tanh") of opset 20 and x * Sigmoid(x) in a
session with intra-op threads set to the thread count.

Each side runs in its own process, the sides one after the other within a
round (tazu, ort, base, tazu, ort, base, ...); a figure is the median over the
rounds of each round's best call. Ratios are the other side's time over ours
(above 1: ours faster).

Usage: activation_peer.py [--threads N] [--rounds N] [--calls N]
       [--ours PYTHONPATH] [--base PYTHONPATH]
"""
import os
import statistics
import subprocess
import sys

from _peer_env import child_env
from _peer_util import take

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
THREADS = int(take(args, "--threads", 1))
ROUNDS = int(take(args, "--rounds", 5))
CALLS = int(take(args, "--calls", 20))
OURS = take(args, "--ours", os.path.join(here, "..", "build", "python"))
BASE = take(args, "--base", None)
SHAPES = ((16, 1536), (4096, 1536))
FUNCS = ("gelu", "silu")

CHILD = r"""
import sys, time
import numpy as np
from _peer_common import best_time
side, threads, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
shapes = ((16, 1536), (4096, 1536))
x_all = {s: np.random.default_rng(0).standard_normal(s).astype(np.float32) * 3 for s in shapes}

def best(fn):
    return best_time(fn, calls)

if side == "ort":
    import onnxruntime as ort
    from onnx import TensorProto, helper
    so = ort.SessionOptions()
    so.intra_op_num_threads = threads
    so.inter_op_num_threads = 1
    for s in shapes:
        for f in ("gelu", "silu"):
            if f == "gelu":
                nodes = [helper.make_node("Gelu", ["x"], ["y"], approximate="tanh")]
            else:
                nodes = [helper.make_node("Sigmoid", ["x"], ["s"]), helper.make_node("Mul", ["x", "s"], ["y"])]
            g = helper.make_graph(nodes, f, [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(s))],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(s))])
            m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 20)], ir_version=10)
            sess = ort.InferenceSession(m.SerializeToString(), so, providers=["CPUExecutionProvider"])
            feeds = {"x": x_all[s]}
            print("result", f, s[0], best(lambda: sess.run(None, feeds)) * 1e3)
else:
    import tazu
    from tazu import DType, LoadedModel
    with tazu.Context(threads=threads) as ctx:
        for s in shapes:
            for f in ("gelu", "silu"):
                with tazu.Builder(ctx) as b:
                    x = b.input(list(s))
                    b.name(x, "x")
                    b.mark_output(getattr(b, f)(x), "y")
                    m = LoadedModel.from_compiled(b.compile())
                t = ctx.empty(s, DType.F32, tile_shape=(min(s[0], 64), s[1]))
                t.write(x_all[s])
                m.bind("x", t)
                print("result", f, s[0], best(m.run) * 1e3)
                m.close()
"""


def run_child(side, root):
    env = child_env(THREADS)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, here) if p)
    r = subprocess.run([sys.executable, "-c", CHILD, side, str(THREADS), str(CALLS)], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{side} failed:\n{r.stderr}")
    out = {}
    for line in r.stdout.splitlines():
        if line.startswith("result"):
            _, f, rows, ms = line.split()
            out[(f, int(rows))] = float(ms)
    return out


def main():
    sides = [("tazu", OURS), ("ort", None)] + ([("base", BASE)] if BASE else [])
    times = {}
    for _ in range(ROUNDS):
        for side, root in sides:
            for key, ms in run_child(side, root).items():
                times.setdefault((side,) + key, []).append(ms)
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    print(f"f32 activations at {THREADS} thread(s); ms, median of {ROUNDS} rounds of best-of-{CALLS}; load {load}")
    head = f"{'case':<16}{'tazu':>9}{'ort':>9}{'ort/tazu':>10}"
    print(head + (f"{'base':>9}{'base/tazu':>11}" if BASE else ""))
    for f in FUNCS:
        for rows, cols in SHAPES:
            med = {s: statistics.median(times[(s, f, rows)]) for s, _ in sides}
            row = f"{f} {rows}x{cols:<9}{med['tazu']:>9.3f}{med['ort']:>9.3f}{med['ort'] / med['tazu']:>10.2f}"
            if BASE:
                row += f"{med['base']:>9.3f}{med['base'] / med['tazu']:>11.2f}"
            print(row)


if __name__ == "__main__":
    main()
