#!/usr/bin/env python3
"""A Whisper-like audio encoder next to torch running the same model.

The model is `transformers`' WhisperEncoder with random weights (Whisper
tiny's shape by default: 80 mel bins over 3000 frames, two 1-D convolutions
with GELU, the second of stride 2, sinusoidal positions over 1500 rows, 4
pre-norm layers of width 384 with 6 heads of 64 and a feed-forward of 1536,
a final layer norm). torch runs it as users do, in inference mode with
`torch.set_num_threads`; ours is the same model ported through the Python
layer with the weights as torch gives them: linear weights [out, in] used
through matmul(transpose_b=True), convolution weights rearranged once to
channel-last [k, in, out], activations kept [batch, rows, width] as torch
keeps them. The column "flat" is the same port with the hidden rows
flattened to [batch * rows, width] around the attention, the form this
benchmark used to measure. Each call is the user's: the mel batch in
(transposed to [batch, frames, mel] on our side), the hidden rows out.

Every (threads, side) runs in its own child process, the sides in turns
round after round; the table gives the median over every timed call and the
ratio torch / ours (above 1: we are faster). The outputs are compared once
(cosine of each row). --plain adds the column "plain": ours with the linear
weights pre-transposed to [in, out] (plain products), which shows what the
products with transposed weights cost. --profile prints, after the table,
the time of each step kind of one call on both sides (TAZU_PROFILE on ours,
both ports, torch.profiler on torch) with the ratios.

--base PYTHONPATH adds a second build of ours (an import root holding its
tazu package) as the column "base", in the same rounds, and to the profile.

Usage: whisper_encoder_peer.py [--rounds N] [--calls N] [--threads 1,4]
       [--batch 2] [--layers 4] [--width 384] [--heads 6] [--ours PYTHONPATH]
       [--base PYTHONPATH] [--plain] [--profile]
Needs torch (CPU) and transformers: pip install -r bench/requirements-peers.txt
"""
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

from _encoder_common import step_ms
from _peer_env import child_env
from _peer_util import take
from _port_common import processor

args = sys.argv[1:]
if "-h" in args or "--help" in args:
    print(__doc__.strip())
    sys.exit(0)
ROUNDS = int(take(args, "--rounds", 3))
CALLS = int(take(args, "--calls", 5))
THREADS = [int(t) for t in str(take(args, "--threads", "1,4")).split(",")]
BATCH = int(take(args, "--batch", 2))
LAYERS = int(take(args, "--layers", 4))
WIDTH = int(take(args, "--width", 384))
HEADS = int(take(args, "--heads", 6))
here = os.path.dirname(os.path.abspath(__file__))
OURS_ROOT = take(args, "--ours", os.path.join(here, "..", "build", "python"))
BASE = take(args, "--base", None)
FLAGS = {"--plain", "--profile"}
PLAIN, PROFILE = "--plain" in args, "--profile" in args
if any(a not in FLAGS for a in args):
    sys.exit(f"unknown arguments {[a for a in args if a not in FLAGS]}; --help gives the usage")
MISSING = "needs torch and transformers: pip install -r bench/requirements-peers.txt"

# The model and its input, made by the parent with torch and handed to both
# sides as one .npz: weights under torch's state-dict names, plus "mel".
CHILD = r"""
import sys
import numpy as np
from _encoder_common import time_calls
side, threads, calls, weights_path, out_path, profile = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                                          sys.argv[4], sys.argv[5], sys.argv[6] == "1")
W = dict(np.load(weights_path))
mel = W.pop("mel")
HEADS = int(W.pop("heads"))
B, MEL, FRAMES = mel.shape
LAYERS = 1 + max(int(k.split(".")[1]) for k in W if k.startswith("layers."))
D = W["conv1.weight"].shape[0]
HD = D // HEADS
POS = FRAMES // 2

def build_tazu(plain, flat):
    import tazu
    from tazu import Builder
    ctx = tazu.Context(threads=threads)
    b = Builder(ctx)
    p = lambda name: b.param(np.ascontiguousarray(W[name]))
    conv_w = lambda name: b.param(np.ascontiguousarray(W[name].transpose(2, 1, 0)))
    def linear(x, name, bias=True):
        # Ports keep torch's [out, in]; "plain" pre-transposes for comparison.
        w = W[name + ".weight"]
        y = b.matmul(x, b.param(np.ascontiguousarray(w.T))) if plain else \
            b.matmul(x, b.param(w), transpose_b=True)
        return b.add(y, p(name + ".bias")) if bias else y
    def norm(x, name):
        return b.layer_norm(x, p(name + ".weight"), p(name + ".bias"), eps=1e-5)
    x = b.input([B, FRAMES, MEL], name="mel")
    x = b.gelu(b.conv1d(x, conv_w("conv1.weight"), p("conv1.bias"), padding=1))
    x = b.gelu(b.conv1d(x, conv_w("conv2.weight"), p("conv2.bias"), stride=2, padding=1))
    rows = [B * POS, D] if flat else [B, POS, D]
    h = b.reshape(b.add(x, b.param(np.ascontiguousarray(W["embed_positions.weight"][:POS]))), rows)
    for i in range(LAYERS):
        n = f"layers.{i}."
        y = norm(h, n + "self_attn_layer_norm")
        heads = [b.reshape(linear(y, n + "self_attn." + k, k != "k_proj"), [B, POS, HEADS, HD])
                 for k in ("q_proj", "k_proj", "v_proj")]
        att = b.reshape(b.attention(*heads, scale=HD ** -0.5), rows)
        h = b.add(h, linear(att, n + "self_attn.out_proj"))
        y = b.gelu(linear(norm(h, n + "final_layer_norm"), n + "fc1"))
        h = b.add(h, linear(y, n + "fc2"))
    b.mark_output(b.reshape(norm(h, "layer_norm"), [B, POS, D]), "out")
    model = tazu.LoadedModel.from_compiled(b.compile())
    return lambda: model(mel=np.ascontiguousarray(mel.transpose(0, 2, 1)))["out"]

def build_torch():
    import torch
    from transformers import WhisperConfig
    from transformers.models.whisper.modeling_whisper import WhisperEncoder
    torch.set_num_threads(threads)
    cfg = WhisperConfig(num_mel_bins=MEL, d_model=D, encoder_layers=LAYERS, encoder_attention_heads=HEADS,
                        encoder_ffn_dim=W["layers.0.fc1.weight"].shape[0], max_source_positions=POS,
                        activation_function="gelu", attn_implementation="sdpa")
    enc = WhisperEncoder(cfg).eval()
    enc.load_state_dict({k: torch.from_numpy(v) for k, v in W.items()})
    x = torch.from_numpy(mel)
    def call():
        with torch.inference_mode():
            return enc(x).last_hidden_state.numpy()
    return call

if side == "torch":
    call = build_torch()
else:
    call = build_tazu(side == "plain", side == "flat")
def torch_ops():
    # Each operator's own time over one call.
    from torch.profiler import ProfilerActivity, profile as tprofile
    with tprofile(activities=[ProfilerActivity.CPU]) as prof:
        call()
    for e in prof.key_averages():
        if e.self_cpu_time_total > 0:
            print("op", e.key, e.count, f"{e.self_cpu_time_total / 1e3:.4f}")

time_calls(call, calls, out_path, torch_ops if profile and side == "torch" else None)
"""

# Step kinds of ours and torch's operators, gathered under one name per step
# of the model; torch's operators are taken by their own (self) time.
STEPS = {
    "convolutions": ("Conv1DTiled",), "products": ("MatMulTiled", "MatMulNTTiled"),
    "attention": ("AttentionTiled",), "gelu": ("UnaryTiled",), "layer norm": ("LayerNormTiled",),
    "adds": ("ElemwiseBinaryTiled",),
    "copies": ("ReshapeScalar", "ReTileCopyScalar", "Transpose2DScalar", "CopyTiled"),
}
TORCH_STEPS = {
    "convolutions": ("conv", "mkldnn_convolution", "slow_conv", "_convolution"),
    "products": ("addmm", "mm", "linear", "matmul", "bmm"),
    "attention": ("scaled_dot_product", "flash_attention", "_efficient_attention", "softmax", "baddbmm"),
    "gelu": ("gelu",), "layer norm": ("layer_norm",), "adds": ("aten::add",),
    "copies": ("aten::copy_", "aten::clone", "aten::contiguous"),
}


def make_weights(path):
    """WhisperEncoder with weights of unit-scale activations: linear and
    convolution weights ~ N(0, 1/fan_in), norms' gains around 1."""
    import torch
    from transformers import WhisperConfig
    from transformers.models.whisper.modeling_whisper import WhisperEncoder

    torch.manual_seed(0)
    cfg = WhisperConfig(num_mel_bins=80, d_model=WIDTH, encoder_layers=LAYERS, encoder_attention_heads=HEADS,
                        encoder_ffn_dim=4 * WIDTH, max_source_positions=1500)
    enc = WhisperEncoder(cfg)
    w = {}
    with torch.no_grad():
        for name, t in enc.state_dict().items():
            if name == "embed_positions.weight":
                w[name] = t.numpy().copy()
            elif name.endswith("layer_norm.weight"):
                w[name] = (1 + 0.1 * torch.randn(t.shape)).numpy()
            elif name.endswith("bias"):
                w[name] = (0.02 * torch.randn(t.shape)).numpy()
            else:
                fan_in = t[0].numel()
                w[name] = (torch.randn(t.shape) / fan_in ** 0.5).numpy()
        w["mel"] = (torch.randn(BATCH, 80, 3000) * 0.5).numpy()
    w["heads"] = np.int64(HEADS)
    np.savez(path, **w)


def run_child(side, threads, weights, out_path, profile=False):
    env = child_env(threads)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (BASE if side == "base" else OURS_ROOT, here) if p)
    if profile and side != "torch":
        env.update({"TAZU_PROFILE": "summary", "TAZU_PROFILE_SKIP": "1", "TAZU_PROFILE_COUNT": "1",
                    "TAZU_PROFILE_TOP": "40"})
    r = subprocess.run([sys.executable, "-c", CHILD, side, str(threads), str(CALLS), weights, out_path,
                        "1" if profile else "0"], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        print(f"{side} at {threads} threads failed:\n{r.stderr}", file=sys.stderr)
        return [], "", ""
    line = next(ln for ln in r.stdout.splitlines() if ln.startswith("times"))
    return [float(v) for v in line.split()[1:]], r.stdout, r.stderr


def tazu_steps(report):
    """Milliseconds per step kind of the last profiled call."""
    return {name: sum(step_ms(report).get(k, 0.0) for k in kinds) for name, kinds in STEPS.items()}


def torch_steps(stdout):
    ms = {name: 0.0 for name in TORCH_STEPS}
    for line in stdout.splitlines():
        if not line.startswith("op "):
            continue
        key, _, total = line[3:].rsplit(" ", 2)
        for name, needles in TORCH_STEPS.items():
            if any(n in key for n in needles):
                ms[name] += float(total)
                break
    return ms


def main():
    try:
        import torch
        import transformers
    except ImportError:
        print(f"whisper_encoder_peer: skipped, {MISSING}")
        return
    tmp = tempfile.mkdtemp(prefix="whisper_peer_")
    weights = os.path.join(tmp, "weights.npz")
    make_weights(weights)
    sides = ["tazu", "flat", "torch"] + (["plain"] if PLAIN else []) + (["base"] if BASE else [])
    times = {}
    for rnd in range(ROUNDS):
        for t in THREADS:
            for side in sides:
                out = os.path.join(tmp, f"{side}.npy") if rnd == 0 and t == THREADS[0] else "-"
                secs, _, _ = run_child(side, t, weights, out)
                times.setdefault((t, side), []).extend(secs)
    load = open("/proc/loadavg").read().split()[:3]
    print(f"whisper-like encoder, batch {BATCH} x 3000 frames, {LAYERS} layers of {WIDTH}, {HEADS} heads; "
          f"ms per call (median of {ROUNDS} rounds x {CALLS} calls); torch {torch.__version__}, "
          f"transformers {transformers.__version__}; tier {os.environ.get('TAZU_CPU_TIER', 'best')}; "
          f"load {' '.join(load)}")
    print(processor())
    print(f"{'thr':>4}{'tazu':>10}{'torch':>10}{'torch/tazu':>12}{'flat':>10}{'torch/flat':>12}" +
          (f"{'plain':>10}{'torch/plain':>13}" if PLAIN else "") + (f"{'base':>10}{'base/tazu':>11}" if BASE else ""))
    for t in THREADS:
        med = {s: statistics.median(times[(t, s)]) for s in sides if times.get((t, s))}
        if "tazu" not in med or "torch" not in med:
            continue
        row = f"{t:>4}{med['tazu']:>10.1f}{med['torch']:>10.1f}{med['torch'] / med['tazu']:>12.2f}"
        row += f"{med['flat']:>10.1f}{med['torch'] / med['flat']:>12.2f}" if "flat" in med else f"{'-':>22}"
        if "plain" in med:
            row += f"{med['plain']:>10.1f}{med['torch'] / med['plain']:>13.2f}"
        if "base" in med:
            row += f"{med['base']:>10.1f}{med['base'] / med['tazu']:>11.2f}"
        print(row)
    for side in ("tazu", "flat"):
        a, b = (os.path.join(tmp, f"{s}.npy") for s in (side, "torch"))
        if not (os.path.exists(a) and os.path.exists(b)):
            continue
        x, y = np.load(a).reshape(-1, WIDTH), np.load(b).reshape(-1, WIDTH)
        cos = (x * y).sum(1) / np.linalg.norm(x, axis=1) / np.linalg.norm(y, axis=1)
        print(f"{side}: outputs {'match' if cos.min() >= 0.99999 else 'DIFFER'}: lowest row cosine {cos.min():.7f}, "
              f"largest difference {np.abs(x - y).max():.2e}")
    if PROFILE:
        for t in THREADS:
            _, _, report = run_child("tazu", t, weights, "-", profile=True)
            _, stdout, _ = run_child("torch", t, weights, "-", profile=True)
            ours, theirs = tazu_steps(report), torch_steps(stdout)
            base = tazu_steps(run_child("base", t, weights, "-", profile=True)[2]) if BASE else None
            flat = tazu_steps(run_child("flat", t, weights, "-", profile=True)[2])
            total_o, total_t = sum(ours.values()) or 1.0, sum(theirs.values()) or 1.0
            print(f"--- steps of one call at {t} threads: ms (share) ---")
            print(f"{'step':<14}{'tazu':>16}{'torch':>16}{'torch/tazu':>12}{'flat':>10}{'torch/flat':>12}" +
                  (f"{'base':>10}" if BASE else ""))
            for name in STEPS:
                o, th, fl = ours[name], theirs[name], flat[name]
                ratio = f"{th / o:12.2f}" if o and th else f"{'-':>12}"
                ratio_flat = f"{th / fl:12.2f}" if fl and th else f"{'-':>12}"
                print(f"{name:<14}{o:>9.2f} ({100 * o / total_o:4.1f}%){th:>9.2f} ({100 * th / total_t:4.1f}%)"
                      f"{ratio}{fl:>10.2f}{ratio_flat}" + (f"{base[name]:>10.2f}" if base else ""))
    for f in os.listdir(tmp):
        os.remove(os.path.join(tmp, f))
    os.rmdir(tmp)


if __name__ == "__main__":
    main()
