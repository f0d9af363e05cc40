#!/usr/bin/env python3
"""A BERT-class encoder (6 layers, hidden 384, 6 heads, feed-forward 1536)
built through the Python layer, run on batches of 8 sequences of 132 tokens
(or the batch and head count given):
milliseconds per batch, next to numpy running the same encoder, and how the
step time splits between layout copies (re-tiling and reshape copies) and
matrix products, from the library's profile summary (TAZU_PROFILE). Prints
the ratio numpy / ours (above 1: we are faster) and copies / products
(small: copies cost little next to the products).

Usage: encoder_copies.py [--batches N] [--threads T] [--shape BxT] [--heads N]
(--shape 32x128 --heads 12 is the shape of encoder_peer.py's largest case.)
Each side runs in a child process so that its thread pools are sized first.
"""
import os
import re
import subprocess
import sys

from _peer_env import child_env
from _peer_util import take

args = sys.argv[1:]
BATCHES = int(take(args, "--batches", "20"))
THREADS = int(take(args, "--threads", str(len(os.sched_getaffinity(0)))))
SHAPE_B, SHAPE_T = (int(v) for v in str(take(args, "--shape", "8x132")).split("x"))
HEADS = int(take(args, "--heads", "6"))
here = os.path.dirname(os.path.abspath(__file__))

MODEL = r"""
import numpy as np
L, H, HEADS, FF, B, T = 6, 384, HEADS_, 1536, B_, T_
D = H // HEADS
rng = np.random.default_rng(1)
weights = []
for _ in range(L):
    w = {k: (rng.standard_normal(s) * 0.05).astype(np.float32)
         for k, s in (("q", (H, H)), ("k", (H, H)), ("v", (H, H)), ("o", (H, H)), ("f1", (H, FF)), ("f2", (FF, H)))}
    w.update({k: np.ones(H, np.float32) for k in ("g1", "g2")})
    w.update({k: np.zeros(H, np.float32) for k in ("b1", "b2")})
    weights.append(w)
x = rng.standard_normal((B, T, H)).astype(np.float32)
""".replace("HEADS_", str(HEADS)).replace("B_", str(SHAPE_B)).replace("T_", str(SHAPE_T))

OURS = MODEL + r"""
import sys
import tazu
from tazu import Builder
from tazu.builder import Op, BinaryOp, UnaryOp
ALL = 0xFFFFFFFF
threads, batches = int(sys.argv[1]), int(sys.argv[2])
ctx = tazu.Context(threads=threads)
b = Builder(ctx)
mm = {"alpha": 1.0, "beta": 0.0}
def param(a):
    return b.param(ctx.tensor(a))
def norm(v, g, bias):
    return b.op(Op.LAYERNORM, [v, param(g), param(bias)], norm={"eps": 1e-5, "normalized_shape": [H]})
def add(p, q):
    return b.op(Op.ELEMWISE, [p, q], elemwise={"op": BinaryOp.ADD})
xin = b.input([B, T, H])
b.name(xin, "x")
h = b.op(Op.RESHAPE, [xin], reshape={"shape": [B * T, H]})
for w in weights:
    heads = [b.op(Op.RESHAPE, [b.op(Op.MATMUL, [h, param(w[k])], matmul=mm)], reshape={"shape": [B, T, HEADS, D]})
             for k in ("q", "k", "v")]
    att = b.op(Op.ATTENTION, heads, attention={"scale": D ** -0.5, "window": {"left": ALL, "right": ALL, "chunk": 0}})
    att = b.op(Op.RESHAPE, [att], reshape={"shape": [B * T, H]})
    h = norm(add(h, b.op(Op.MATMUL, [att, param(w["o"])], matmul=mm)), w["g1"], w["b1"])
    f = b.op(Op.UNARY, [b.op(Op.MATMUL, [h, param(w["f1"])], matmul=mm)], unary={"op": UnaryOp.GELU})
    h = norm(add(h, b.op(Op.MATMUL, [f, param(w["f2"])], matmul=mm)), w["g2"], w["b2"])
b.mark_output(h, "h")
from _peer_common import best_time
m = tazu.LoadedModel.from_compiled(b.compile())
print(best_time(lambda: m(x=x), batches) * 1e3, flush=True)
m.close()
b.close()
ctx.close()
"""

PEER = MODEL + r"""
import sys
def ln(v, g, bias):
    mu = v.mean(-1, keepdims=True)
    var = ((v - mu) ** 2).mean(-1, keepdims=True)
    return (v - mu) / np.sqrt(var + 1e-5) * g + bias
def gelu(v):
    return 0.5 * v * (1 + np.tanh(0.7978845608 * (v + 0.044715 * v ** 3)))
def encoder():
    h = x.reshape(B * T, H)
    for w in weights:
        q, k, v = ((h @ w[n]).reshape(B, T, HEADS, D).transpose(0, 2, 1, 3) for n in ("q", "k", "v"))
        s = q @ k.transpose(0, 1, 3, 2) * D ** -0.5
        s = np.exp(s - s.max(-1, keepdims=True))
        a = (s / s.sum(-1, keepdims=True)) @ v
        h = ln(h + a.transpose(0, 2, 1, 3).reshape(B * T, H) @ w["o"], w["g1"], w["b1"])
        h = ln(h + gelu(h @ w["f1"]) @ w["f2"], w["g2"], w["b2"])
    return h
from _peer_common import best_time
print(best_time(encoder, int(sys.argv[3])) * 1e3)
"""

COPIES = ("ReTileCopyScalar", "ReshapeScalar")
PRODUCTS = ("MatMulTiled", "MatMulNTTiled")


def run(code, argv, extra_env=None):
    env = child_env(THREADS)
    env.update(extra_env or {})
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), here) if p)
    r = subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True, text=True, check=True)
    return float(r.stdout.split()[-1]), r.stderr


def step_split(report):
    """Total milliseconds and step count of the copies and of the products,
    from the profile summary's operation rows ("CPU  12.345 ms  x36  MatMulTiled")."""
    totals = {"copies": [0.0, 0], "products": [0.0, 0]}
    for line in report.splitlines():
        m = re.match(r"\s*CPU\s+([\d.]+) ms\s+x(\d+)\s+(\w+)\s*$", line)
        if not m:
            continue
        ms, count, name = float(m.group(1)), int(m.group(2)), m.group(3)
        group = "copies" if name in COPIES else "products" if name in PRODUCTS else None
        if group:
            totals[group][0] += ms
            totals[group][1] += count
    return totals


ours, _ = run(OURS, [str(THREADS), str(BATCHES)])
# The profile covers the batches after the first (the compiling one).
_, report = run(OURS, [str(THREADS), str(BATCHES)], {"TAZU_PROFILE": "summary", "TAZU_PROFILE_SKIP": "1",
                                                     "TAZU_PROFILE_COUNT": str(BATCHES), "TAZU_PROFILE_TOP": "200"})
peer, _ = run(PEER, ["", "", str(BATCHES)])
split = step_split(report)
print(f"encoder 6x384, {HEADS} heads, batch {SHAPE_B}x{SHAPE_T}, {THREADS} threads")
print(f"  ours  {ours:8.2f} ms/batch")
print(f"  numpy {peer:8.2f} ms/batch   numpy/ours {peer / ours:5.2f}")
cms, cn = split["copies"]
pms, pn = split["products"]
print(f"  per batch: copies {cn // BATCHES} steps {cms / BATCHES:.2f} ms, products {pn // BATCHES} steps "
      f"{pms / BATCHES:.2f} ms, copies/products {cms / pms if pms else float('nan'):.3f}")
