#!/usr/bin/env python3
"""GPU decoding cost against the key/value cache's capacity: the demo decoder
(examples/decoder.py: 2 layers, dim 128, 8 heads over 2 key/value heads, q8_0
weights) loaded on the WebGPU device with caches of 64 and 4,096 rows, and
with a growable cache from 16 rows, fed the same 12-token prompt and decoded
to position MARK. Times the last WINDOW tokens before MARK; rounds alternate
the models, and the table gives each model's median milliseconds per token,
its ratio to the 64-row cache, and the CPU's for scale. The cost should follow
the keys the tokens see, not the rows the cache holds, so the 4,096-row
column stays near 1.0. Every model must generate the same tokens.

Usage: gpu_decode_capacity.py [--rounds N] [--mark P]
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import decoder  # noqa: E402

import tazu  # noqa: E402
from tazu import LoadedModel  # noqa: E402

ROUNDS, MARK, WINDOW = 5, 40, 8
args = sys.argv[1:]
if "--rounds" in args:
    ROUNDS = int(args[args.index("--rounds") + 1])
if "--mark" in args:
    MARK = int(args[args.index("--mark") + 1])


def processor():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        return next(l.split(":", 1)[1].strip() for l in out.splitlines() if l.startswith("Model name"))
    except (OSError, StopIteration):
        return "unknown"


def adapter():
    try:
        import wgpu
        info = wgpu.gpu.request_adapter_sync().info
        return f"{info.get('device', '?')} ({info.get('backend_type', '?')}, {info.get('adapter_type', '?')})"
    except Exception as e:  # naming only; the run does not depend on it
        return f"unknown ({type(e).__name__})"


def decode(m):
    """Seconds per token over the WINDOW tokens before MARK, and the tokens."""
    m.reset_state()
    m.run(tokens=decoder.PROMPT_TOKENS[None, :])
    nxt = int(m.output("next")[0, -1])
    tokens, laps = [], []
    while m.position < MARK:
        tokens.append(nxt)
        t0 = time.perf_counter()
        m.run(tokens=np.array([[nxt]], np.int32))
        nxt = int(m.output("next")[0, -1])
        laps.append(time.perf_counter() - t0)
    return float(np.mean(laps[-WINDOW:])), tokens


def main():
    if "TAZU_WGPU_LIB" not in os.environ:
        from importlib.util import find_spec
        spec = find_spec("wgpu")
        if spec:
            os.environ["TAZU_WGPU_LIB"] = os.path.join(spec.submodule_search_locations[0], "resources",
                                                       "libwgpu_native-release.so")
    try:
        ctx = tazu.Context(gpus=[{}])
    except tazu.TazuError as e:
        print(f"gpu_decode_capacity: no WebGPU adapter ({e}), skipped")
        return 0
    print(f"processor: {processor()}")
    print(f"adapter: {adapter()}")
    print(f"decoder as in examples/decoder.py; prompt {decoder.PROMPT}, timed tokens {MARK - WINDOW}..{MARK - 1};"
          f" {ROUNDS} rounds, models alternated within each")
    w = decoder.weights(np.random.default_rng(0))
    with ctx, tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "decoder.tazu")
        decoder.build(ctx, w).export(path)
        gpu = tazu.Device.GPU
        models = {
            "64 rows": LoadedModel.load(ctx, path, device=gpu, cache_capacity_tokens=64),
            "4096 rows": LoadedModel.load(ctx, path, device=gpu, cache_capacity_tokens=4096),
            "growable 16..4096": LoadedModel.load(ctx, path, device=gpu, cache_capacity_tokens=4096,
                                                  cache_growable=True, cache_initial_capacity_tokens=16),
            "cpu, 4096 rows": LoadedModel.load(ctx, path, cache_capacity_tokens=4096),
        }
        times = {k: [] for k in models}
        tokens = {}
        for name, m in models.items():  # the first run of each builds its plans
            tokens[name] = decode(m)[1]
        for r in range(ROUNDS):
            order = list(models) if r % 2 == 0 else list(models)[::-1]
            for name in order:
                s, tokens[name] = decode(models[name])
                times[name].append(s)
        base = float(np.median(times["64 rows"]))
        print(f"{'GPU cache':<20}{'ms/token':>10}{'vs 64 rows':>12}")
        for name, laps in times.items():
            med = float(np.median(laps))
            if name.startswith("cpu"):
                print(f"for scale, the CPU with a 4096-row cache: {med * 1e3:.2f} ms/token")
            else:
                print(f"{name:<20}{med * 1e3:>10.2f}{med / base:>12.2f}")
        same = all(t == tokens["cpu, 4096 rows"] for t in tokens.values())
        print(f"tokens: {'the same for every model' if same else 'DIFFERENT'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
