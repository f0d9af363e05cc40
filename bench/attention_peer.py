#!/usr/bin/env python3
"""The CPU attention step next to ONNX Runtime running the same attention.

Cases of attention_bench: Hq 32 query heads over Hkv 8 key/value heads of
width 128, decoding one query against 4096 keys and a causal prefill of 512
queries, with f32 and f16 caches; and an encoder's bidirectional step
("bidir"): 32 sequences of 128 tokens, 12 heads of 32, every key visible. The
peer is an ONNX model written as MatMul / Softmax / MatMul: the four query
heads of a key/value head are stacked into one matrix (for bidir, one matrix
per sequence and head), keys come pre-transposed, scores are scaled, a causal
mask is added for the prefill and the padding mask (here all zeros) as an
additive bias for bidir, and f16 caches are cast to f32 inside the graph. Both run at the same thread counts (1, 2 and every CPU this process
may use; ONNX Runtime with intra-op threads = that count, inter-op 1), inputs
bound once (I/O binding), in interleaved rounds; each keeps its best time.

Prints milliseconds per step, ratio = ONNX Runtime time / tazu time (above 1:
tazu is faster), and our GFLOP/s (scores and values, 4·rows·keys·D; the causal prefill counted
whole).

With --products path/to/matmul_session_bench, a compiled 1024^3 f32 product
runs in the same rounds at the same thread counts, and a last column gives
the attention's GFLOP/s as a share of the product's (medians).

Usage: attention_peer.py [path/to/attention_bench] [--rounds N]
       [--min-time S] [--threads a,b,c] [--products path/to/matmul_session_bench]
"""
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from _peer_util import take

args = sys.argv[1:]
ROUNDS = int(take(args, "--rounds", 3))
MIN_TIME = float(take(args, "--min-time", 0.5))
cpus = len(os.sched_getaffinity(0))
THREADS = sorted({int(t) for t in take(args, "--threads", f"1,2,{cpus}").split(",")})
PRODUCTS = take(args, "--products", None)
here = os.path.dirname(os.path.abspath(__file__))
BENCH = args[0] if args else os.path.join(here, "..", "build", "bench", "attention_bench")
HQ, HKV, D = 32, 8, 128
G = HQ // HKV
CASES = [("decode", 1, 4096), ("prefill", 512, 512), ("bidir", 128, 128)]
# The bidirectional case: matrices = sequences x heads, rows per matrix, width.
BIDIR_MATS, BIDIR_D = 32 * 12, 32


def dims(name, lq, t):
    """(matrices, rows per matrix, keys, width) of the peer's products."""
    if name == "bidir":
        return BIDIR_MATS, lq, t, BIDIR_D
    return HKV, G * lq, t, D


def flops(name, lq, t):
    mats, rows, keys, d = dims(name, lq, t)
    return 4 * mats * rows * keys * d


def onnx_attention(name, lq, t, cache_dtype):
    """Model inputs q [M, rows, D], kt [M, D, t], v [M, t, D]; output
    [M, rows, D]. Decoder cases: M = Hkv, row r of a head group is query r
    mod lq; bidir: M = sequences x heads, with a padding bias [M, 1, t]."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    mats, rows_q, _, d = dims(name, lq, t)
    elem = TensorProto.FLOAT if cache_dtype == "f32" else TensorProto.FLOAT16
    inputs = [
        helper.make_tensor_value_info("q", TensorProto.FLOAT, [mats, rows_q, d]),
        helper.make_tensor_value_info("kt", elem, [mats, d, t]),
        helper.make_tensor_value_info("v", elem, [mats, t, d]),
    ]
    nodes, inits = [], [numpy_helper.from_array(np.array(1 / np.sqrt(d), np.float32), "scale")]
    k_name, v_name = "kt", "v"
    if cache_dtype == "f16":
        nodes += [helper.make_node("Cast", ["kt"], ["kt32"], to=TensorProto.FLOAT),
                  helper.make_node("Cast", ["v"], ["v32"], to=TensorProto.FLOAT)]
        k_name, v_name = "kt32", "v32"
    nodes += [helper.make_node("MatMul", ["q", k_name], ["s"]), helper.make_node("Mul", ["s", "scale"], ["ss"])]
    logits = "ss"
    if name == "bidir":
        inputs.append(helper.make_tensor_value_info("bias", TensorProto.FLOAT, [mats, 1, t]))
        nodes.append(helper.make_node("Add", ["ss", "bias"], ["sm"]))
        logits = "sm"
    elif lq > 1:
        pos = np.arange(lq) + (t - lq)
        mask = np.where(np.arange(t)[None, :] <= pos[:, None], 0.0, -np.inf).astype(np.float32)
        inits.append(numpy_helper.from_array(np.tile(mask, (G, 1)), "mask"))
        nodes.append(helper.make_node("Add", ["ss", "mask"], ["sm"]))
        logits = "sm"
    nodes += [helper.make_node("Softmax", [logits], ["p"], axis=-1), helper.make_node("MatMul", ["p", v_name], ["y"])]
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, [mats, rows_q, d])
    graph = helper.make_graph(nodes, "attention", inputs, [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


def ort_round(threads):
    import onnxruntime as ort

    rng = np.random.default_rng(1)
    out = {}
    for name, lq, t in CASES:
        for cache in ("f32", "f16"):
            so = ort.SessionOptions()
            so.intra_op_num_threads = threads
            so.inter_op_num_threads = 1
            so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
            so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
            sess = ort.InferenceSession(onnx_attention(name, lq, t, cache), so, providers=["CPUExecutionProvider"])
            dt = np.float32 if cache == "f32" else np.float16
            mats, rows, keys, d = dims(name, lq, t)
            feeds = {
                "q": rng.uniform(-1, 1, (mats, rows, d)).astype(np.float32),
                "kt": rng.uniform(-1, 1, (mats, d, keys)).astype(dt),
                "v": rng.uniform(-1, 1, (mats, keys, d)).astype(dt),
            }
            if name == "bidir":
                feeds["bias"] = np.zeros((mats, 1, keys), np.float32)
            binding = sess.io_binding()
            for k, a in feeds.items():
                binding.bind_ortvalue_input(k, ort.OrtValue.ortvalue_from_numpy(a))
            binding.bind_output("y")
            sess.run_with_iobinding(binding)
            secs = []
            start = time.perf_counter()
            while len(secs) < 5 or time.perf_counter() - start < MIN_TIME:
                t0 = time.perf_counter()
                sess.run_with_iobinding(binding)
                secs.append(time.perf_counter() - t0)
                if len(secs) >= 2000:
                    break
            secs.sort()
            out[(name, cache, threads)] = (secs[0] * 1e3, secs[len(secs) // 2] * 1e3)
    return out


def ours_round(threads):
    res = subprocess.run([BENCH, "--threads", str(threads), "--min-time", str(MIN_TIME)], capture_output=True,
                         text=True, check=True)
    out = {}
    for line in res.stdout.splitlines():
        p = line.split()
        if len(p) == 6 and p[0] == "result":
            out[(p[1], p[2], int(p[3]))] = (float(p[4]), float(p[5]))
    return out


def products_round(threads):
    """Median GFLOP/s of the 1024^3 product at this thread count."""
    res = subprocess.run([PRODUCTS, "--threads", str(threads), "--cases", "1024", "--min-time", str(MIN_TIME)],
                         capture_output=True, text=True, check=True)
    for line in res.stdout.splitlines():
        p = line.split()
        if len(p) == 7 and p[0] == "result" and p[1:4] == ["1024", "1024", "1024"]:
            return float(p[6])
    raise RuntimeError("no 1024^3 result from " + PRODUCTS)


def main():
    import onnxruntime as ort

    best = {"tazu": {}, "ort": {}}
    medians = {"tazu": {}, "ort": {}}
    products = {}
    for _ in range(ROUNDS):
        for t in THREADS:
            for who, fn in (("ort", ort_round), ("tazu", ours_round)):
                for key, (b, med) in fn(t).items():
                    best[who][key] = min(best[who].get(key, float("inf")), b)
                    medians[who].setdefault(key, []).append(med)
            if PRODUCTS:
                products.setdefault(t, []).append(products_round(t))
    print(f"attention, Hq {HQ}, Hkv {HKV}, D {D}, causal; ms per step; tazu: the CPU attention step; "
          f"ONNX Runtime {ort.__version__}: MatMul/Softmax/MatMul; best of {ROUNDS} interleaved rounds ({cpus} CPUs)")
    print(f"{'case':<14}{'cache':>6}{'threads':>8}{'tazu':>9}{'ort':>9}{'ratio':>7}   "
          f"{'tazu med':>9}{'ort med':>9}{'ratio':>7}{'GFLOP/s':>9}" + (f"{'/product':>9}" if PRODUCTS else ""))
    for name, lq, t_keys in CASES:
        for cache in ("f32", "f16"):
            for t in THREADS:
                key = (name, cache, t)
                if key not in best["tazu"] or key not in best["ort"]:
                    continue
                tb, ob = best["tazu"][key], best["ort"][key]
                tm, om = statistics.median(medians["tazu"][key]), statistics.median(medians["ort"][key])
                gflops = flops(name, lq, t_keys) / tm / 1e6
                share = f"{gflops / statistics.median(products[t]):>9.2f}" if PRODUCTS else ""
                print(f"{name:<14}{cache:>6}{t:>8}{tb:>9.2f}{ob:>9.2f}{ob / tb:>7.2f}   "
                      f"{tm:>9.2f}{om:>9.2f}{om / tm:>7.2f}{gflops:>9.1f}" + share)
    if PRODUCTS:
        print("1024^3 product, median GFLOP/s: " +
              ", ".join(f"{t} threads {statistics.median(v):.1f}" for t, v in sorted(products.items())))


if __name__ == "__main__":
    main()
