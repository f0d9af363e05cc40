#!/usr/bin/env python3
"""A sentence encoder as a user serves it, next to ONNX Runtime running the
same graph.

The encoder has random weights: 6 layers, hidden 384, 12 heads of 32,
feed-forward 1536 with the tanh-form GELU, post-layer norms, then the mean
of the hidden rows over each sentence's mask and L2 normalisation. Ours is
built through the Python layer (attention with per-row key lengths); the
peer is the same graph written with the onnx helper (MatMul, Add,
LayerNormalization, Reshape/Transpose, Softmax with the mask as an additive
bias, the GELU as its element-wise formula) run by ONNX Runtime with every
graph optimisation on and intra-op threads = the thread count.

Cases: batches of 1x16, 8x128 with a quarter of every row padded, and 32x128,
at 1, 4 and 8 threads. Each call is the user's: inputs in, embeddings out.
Every (case, threads, side) runs in its own child process, the sides in turns
round after round; the table gives the median over every timed call and the
ratio ONNX Runtime / ours (above 1: we are faster). The embeddings of the two
are compared once per case (cosine of each row).

Usage: encoder_peer.py [--rounds N] [--calls N] [--threads 1,4,8]
       [--cases 1x16,8x128p,32x128] [--ours PYTHONPATH] [--base PYTHONPATH]
       [--profile]
--ours names the import root of our build (default build/python); --base
adds a second build (an import root holding its tazu package) as the column
"base"; --profile prints, after the table, our TAZU_PROFILE summary of one
call per cell with the GFLOP/s of the attention steps and of the matrix
products (--rounds 0 --profile: the profiles alone).
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

import numpy as np

from _peer_env import child_env
from _peer_util import take

args = sys.argv[1:]
if "-h" in args or "--help" in args:
    print(__doc__.strip())
    sys.exit(0)
ROUNDS = int(take(args, "--rounds", 3))
CALLS = int(take(args, "--calls", 7))
THREADS = [int(t) for t in str(take(args, "--threads", "1,4,8")).split(",")]
CASES = str(take(args, "--cases", "1x16,8x128p,32x128")).split(",")
BASE = take(args, "--base", None)
PROFILE = "--profile" in args
here = os.path.dirname(os.path.abspath(__file__))
OURS_ROOT = take(args, "--ours", os.path.join(here, "..", "build", "python"))
if any(a != "--profile" for a in args):
    sys.exit(f"unknown arguments {[a for a in args if a != '--profile']}; --help gives the usage")

CHILD = r"""
import sys, time
import numpy as np
side, threads, case, calls, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
L, H, HEADS, D, FF = 6, 384, 12, 32, 1536
B, T = (int(v) for v in case.rstrip("p").split("x"))
lengths = np.full(B, T, np.int32)
if case.endswith("p"):
    lengths[:] = T - T // 4
rng = np.random.default_rng(7)
def rand(*shape, s=0.05):
    return (rng.standard_normal(shape) * s).astype(np.float32)
layers = []
for _ in range(L):
    w = {k: rand(H, H) for k in ("q", "k", "v", "o")}
    w.update({"f1": rand(H, FF), "f2": rand(FF, H)})
    w.update({k: rand(H, s=0.02) for k in ("bq", "bk", "bv", "bo", "b2", "n1b", "n2b")})
    w["b1"] = rand(FF, s=0.02)
    w.update({k: (1 + rand(H, s=0.1)).astype(np.float32) for k in ("n1g", "n2g")})
    layers.append(w)
x = rand(B, T, H, s=1.0)
mask = (np.arange(T)[None, :] < lengths[:, None]).astype(np.float32)

def build_ours():
    import tazu
    from tazu import Builder, DType
    ctx = tazu.Context(threads=threads)
    b = Builder(ctx)
    xin = b.input([B, T, H], name="x")
    lens = b.input([B], DType.I32, name="lengths")
    m = b.input([B, T, 1], name="mask")
    inv_count = b.input([B, 1], name="inv_count")
    p = lambda a: b.param(a)
    h = b.reshape(xin, [B * T, H])
    for w in layers:
        heads = [b.reshape(b.add(b.matmul(h, p(w[k])), p(w["b" + k])), [B, T, HEADS, D]) for k in "qkv"]
        att = b.reshape(b.attention(*heads, kv_lengths=lens, scale=D ** -0.5), [B * T, H])
        h = b.layer_norm(b.add(h, b.add(b.matmul(att, p(w["o"])), p(w["bo"]))), p(w["n1g"]), p(w["n1b"]), eps=1e-12)
        f = b.gelu(b.add(b.matmul(h, p(w["f1"])), p(w["b1"])))
        h = b.layer_norm(b.add(h, b.add(b.matmul(f, p(w["f2"])), p(w["b2"]))), p(w["n2g"]), p(w["n2b"]), eps=1e-12)
    pooled = b.mul(b.sum(b.mul(b.reshape(h, [B, T, H]), m), axis=1), inv_count)
    norm = b.sqrt(b.reshape(b.sum(b.mul(pooled, pooled), axis=1), [B, 1]))
    b.mark_output(b.div(pooled, norm), "emb")
    model = tazu.LoadedModel.from_compiled(b.compile())
    feeds = {"x": x, "lengths": lengths, "mask": mask[:, :, None],
             "inv_count": (1.0 / lengths.astype(np.float32))[:, None]}
    return lambda: model(feeds)["emb"]

def build_ort():
    import onnxruntime as ort
    from onnx import TensorProto, helper, numpy_helper
    nodes, inits = [], []
    def const(name, a):
        inits.append(numpy_helper.from_array(np.asarray(a), name))
        return name
    def node(op, ins, out, **kw):
        nodes.append(helper.make_node(op, ins, [out], **kw))
        return out
    const("heads_shape", np.array([B, T, HEADS, D], np.int64))
    const("hidden_shape", np.array([B, T, H], np.int64))
    const("scale", np.float32(D ** -0.5))
    const("one", np.float32(1.0))
    const("half", np.float32(0.5))
    const("big", np.float32(10000.0))
    const("c0", np.float32(0.7978845608028654))
    const("c1", np.float32(0.044715))
    const("three", np.float32(3.0))
    # The mask [B, T] as an additive bias [B, 1, 1, T]: 0 on tokens, -1e4 on padding.
    node("Sub", ["mask", "one"], "mask_m1")
    node("Mul", ["mask_m1", "big"], "bias_bt")
    node("Unsqueeze", ["bias_bt", const("ax12", np.array([1, 2], np.int64))], "bias")
    h = "x"
    for i, w in enumerate(layers):
        n = lambda s: f"l{i}_{s}"
        heads = {}
        for k, perm in (("q", [0, 2, 1, 3]), ("k", [0, 2, 3, 1]), ("v", [0, 2, 1, 3])):
            y = node("MatMul", [h, const(n("w" + k), w[k])], n(k + "_mm"))
            y = node("Add", [y, const(n("b" + k), w["b" + k])], n(k + "_b"))
            y = node("Reshape", [y, "heads_shape"], n(k + "_r"))
            heads[k] = node("Transpose", [y], n(k + "_t"), perm=perm)
        s = node("MatMul", [heads["q"], heads["k"]], n("s"))
        s = node("Mul", [s, "scale"], n("ss"))
        s = node("Add", [s, "bias"], n("sm"))
        pr = node("Softmax", [s], n("p"), axis=-1)
        a = node("MatMul", [pr, heads["v"]], n("a"))
        a = node("Transpose", [a], n("at"), perm=[0, 2, 1, 3])
        a = node("Reshape", [a, "hidden_shape"], n("ar"))
        a = node("Add", [node("MatMul", [a, const(n("wo"), w["o"])], n("o_mm")), const(n("bo"), w["bo"])], n("o"))
        h = node("LayerNormalization", [node("Add", [h, a], n("r1")), const(n("n1g"), w["n1g"]),
                 const(n("n1b"), w["n1b"])], n("h1"), axis=-1, epsilon=1e-12)
        f = node("Add", [node("MatMul", [h, const(n("w1"), w["f1"])], n("f_mm")), const(n("b1"), w["b1"])], n("f"))
        cube = node("Pow", [f, "three"], n("f3"))
        inner = node("Add", [f, node("Mul", [cube, "c1"], n("f3c"))], n("fi"))
        th = node("Tanh", [node("Mul", [inner, "c0"], n("fic"))], n("ft"))
        g = node("Mul", [node("Mul", [f, "half"], n("fh")), node("Add", [th, "one"], n("ft1"))], n("g"))
        f2 = node("Add", [node("MatMul", [g, const(n("w2"), w["f2"])], n("f2_mm")), const(n("b2"), w["b2"])], n("f2"))
        h = node("LayerNormalization", [node("Add", [h, f2], n("r2")), const(n("n2g"), w["n2g"]),
                 const(n("n2b"), w["n2b"])], n("h2"), axis=-1, epsilon=1e-12)
    m3 = node("Unsqueeze", ["mask", const("ax2", np.array([2], np.int64))], "mask3")
    summed = node("ReduceSum", [node("Mul", [h, m3], "hm"), const("ax1", np.array([1], np.int64))], "pool_sum",
                  keepdims=0)
    count = node("ReduceSum", ["mask", "ax1"], "count", keepdims=1)
    pooled = node("Div", [summed, count], "pooled")
    sq = node("ReduceSum", [node("Mul", [pooled, pooled], "sq"), "ax1"], "sqsum", keepdims=1)
    node("Div", [pooled, node("Sqrt", [sq], "l2")], "emb")
    graph = helper.make_graph(nodes, "encoder", [
        helper.make_tensor_value_info("x", TensorProto.FLOAT, [B, T, H]),
        helper.make_tensor_value_info("mask", TensorProto.FLOAT, [B, T])],
        [helper.make_tensor_value_info("emb", TensorProto.FLOAT, [B, H])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    so = ort.SessionOptions()
    so.intra_op_num_threads = threads
    so.inter_op_num_threads = 1
    so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    sess = ort.InferenceSession(model.SerializeToString(), so, providers=["CPUExecutionProvider"])
    feeds = {"x": x, "mask": mask}
    return lambda: sess.run(["emb"], feeds)[0]

call = build_ours() if side == "tazu" else build_ort()
out = call()
call()
secs = []
for _ in range(calls):
    t0 = time.perf_counter()
    call()
    secs.append(time.perf_counter() - t0)
if out_path != "-":
    np.save(out_path, out)
print("times", *(f"{s * 1e3:.4f}" for s in secs), flush=True)
"""


def rates(case, report):
    """GFLOP/s of the attention steps and of the matrix products in one
    profiled call, from the summary's operation rows."""
    b, t = (int(v) for v in case.rstrip("p").split("x"))
    keys = t - t // 4 if case.endswith("p") else t
    attention = 4 * b * t * keys * 12 * 32 * 6
    products = 2 * b * t * (4 * 384 * 384 + 2 * 384 * 1536) * 6
    ms = {}
    for line in report.splitlines():
        m = re.match(r"\s*CPU\s+([\d.]+) ms\s+x\d+\s+(\w+)\s*$", line)
        if m:
            ms[m.group(2)] = float(m.group(1))
    parts = [f"{name} {flops / ms[step] / 1e6:.1f} GFLOP/s" for name, flops, step in
             (("attention", attention, "AttentionTiled"), ("products", products, "MatMulTiled")) if ms.get(step)]
    return "    " + ", ".join(parts)


def run_child(side, root, threads, case, out_path, profile=False):
    env = child_env(threads)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, here) if p)
    if profile:
        env.update({"TAZU_PROFILE": "summary", "TAZU_PROFILE_SKIP": "2", "TAZU_PROFILE_COUNT": str(CALLS),
                    "TAZU_PROFILE_TOP": "12"})
    r = subprocess.run([sys.executable, "-c", CHILD, side, str(threads), case, str(CALLS), out_path], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        print(f"{side} {case} at {threads} threads failed:\n{r.stderr}", file=sys.stderr)
        return [], ""
    line = next(ln for ln in r.stdout.splitlines() if ln.startswith("times"))
    return [float(v) for v in line.split()[1:]], r.stderr


def main():
    import onnxruntime as ort

    sides = [("tazu", OURS_ROOT), ("ort", None)] + ([("base", BASE)] if BASE else [])
    times = {}
    tmp = tempfile.mkdtemp(prefix="encoder_peer_")
    for rnd in range(ROUNDS):
        for t in THREADS:
            for case in CASES:
                for side, root in sides:
                    out = os.path.join(tmp, f"{side}_{case}.npy") if rnd == 0 and t == THREADS[0] else "-"
                    secs, _ = run_child("ort" if side == "ort" else "tazu", root, t, case, out)
                    times.setdefault((case, t, side), []).extend(secs)
    load = open("/proc/loadavg").read().split()[:3]
    print(f"encoder 6x384, 12 heads of 32, FFN 1536; ms per call (median of {ROUNDS} rounds x {CALLS} calls); "
          f"ONNX Runtime {ort.__version__}; load {' '.join(load)}")
    head = f"{'case':<8}{'thr':>4}{'tazu':>10}{'ort':>10}{'ort/tazu':>10}"
    print(head + (f"{'base':>10}{'base/tazu':>11}" if BASE else ""))
    for case in CASES:
        for t in THREADS:
            med = {s: statistics.median(times[(case, t, s)]) for s, _ in sides if times.get((case, t, s))}
            if "tazu" not in med or "ort" not in med:
                continue
            row = f"{case:<8}{t:>4}{med['tazu']:>10.2f}{med['ort']:>10.2f}{med['ort'] / med['tazu']:>10.2f}"
            if "base" in med:
                row += f"{med['base']:>10.2f}{med['base'] / med['tazu']:>11.2f}"
            print(row)
    for case in CASES:
        a, b = (os.path.join(tmp, f"{s}_{case}.npy") for s in ("tazu", "ort"))
        if os.path.exists(a) and os.path.exists(b):
            x, y = np.load(a), np.load(b)
            cos = (x * y).sum(1) / np.linalg.norm(x, axis=1) / np.linalg.norm(y, axis=1)
            print(f"{case}: embeddings match, lowest cosine {cos.min():.7f}" if cos.min() > 0.9999 else
                  f"{case}: EMBEDDINGS DIFFER, lowest cosine {cos.min():.7f}")
    if PROFILE:
        for case in CASES:
            for t in THREADS:
                _, report = run_child("tazu", OURS_ROOT, t, case, "-", profile=True)
                last = report[report.rfind("[tazu-profile]"):]
                print(f"--- profile {case} at {t} threads (one call) ---\n{last.rstrip()}")
                print(rates(case, last))


if __name__ == "__main__":
    main()
