#!/usr/bin/env python3
"""The two front convolutions of a Whisper-like encoder alone (80 -> 384,
k3 pad 1, then 384 -> 384, k3 stride 2 pad 1, each with GELU; batch 2, 3000
frames, channel-last for us, torch's own NCL for torch), next to torch in one
run at 1 and 4 threads; prints milliseconds and torch / ours (above 1: we are
faster). Also the resident memory before and after many of our calls.

Usage: whisper_conv_peer.py [--threads 1,4] [--calls N]
"""
import subprocess
import sys

from _peer_env import child_env
from _peer_util import take

args = sys.argv[1:]
THREADS = [int(t) for t in take(args, "--threads", "1,4").split(",")]
CALLS = int(take(args, "--calls", 30))

CHILD = r"""
import sys, time
import numpy as np
side, threads, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(0)
B, T, MEL, D = 2, 3000, 80, 384
mel = rng.standard_normal((B, MEL, T), dtype=np.float32)
w1 = (rng.standard_normal((D, MEL, 3), dtype=np.float32) * 0.05)
w2 = (rng.standard_normal((D, D, 3), dtype=np.float32) * 0.02)
b1 = rng.standard_normal(D, dtype=np.float32) * 0.1
b2 = rng.standard_normal(D, dtype=np.float32) * 0.1
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096 >> 20
if side == "torch":
    import torch
    torch.set_num_threads(threads)
    F = torch.nn.functional
    x = torch.from_numpy(mel)
    tw1, tw2, tb1, tb2 = map(torch.from_numpy, (w1, w2, b1, b2))
    def call():
        with torch.inference_mode():
            y = F.gelu(F.conv1d(x, tw1, tb1, padding=1))
            return F.gelu(F.conv1d(y, tw2, tb2, stride=2, padding=1)).numpy()
else:
    import tazu
    ctx = tazu.Context(threads=threads)
    b = tazu.Builder(ctx)
    p = lambda a: b.param(np.ascontiguousarray(a))
    x = b.input([B, T, MEL], name="mel")
    y = b.gelu(b.conv1d(x, p(w1.transpose(2, 1, 0)), p(b1), padding=1))
    y = b.gelu(b.conv1d(y, p(w2.transpose(2, 1, 0)), p(b2), stride=2, padding=1))
    b.mark_output(y, "out")
    model = tazu.LoadedModel.from_compiled(b.compile())
    xin = np.ascontiguousarray(mel.transpose(0, 2, 1))
    call = lambda: model(mel=xin)["out"]
call()
best = 1e9
for _ in range(calls):
    t0 = time.perf_counter()
    call()
    best = min(best, time.perf_counter() - t0)
r0 = rss()
for _ in range(calls * 10):
    call()
print(f"{best * 1e3:.2f} {r0} {rss()}")
"""


def run(side, threads):
    out = subprocess.run([sys.executable, "-c", CHILD, side, str(threads), str(CALLS)],
                         env=child_env(threads), capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr)
    ms, r0, r1 = out.stdout.split()
    return float(ms), int(r0), int(r1)


print(f"{'threads':>7} {'tazu ms':>9} {'torch ms':>9} {'torch/tazu':>10} {'rss MiB':>12}")
for t in THREADS:
    ours, r0, r1 = run("tazu", t)
    peer = run("torch", t)[0]
    print(f"{t:>7} {ours:>9.2f} {peer:>9.2f} {peer / ours:>10.2f} {r0:>5}->{r1:<6}")
