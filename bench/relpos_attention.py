#!/usr/bin/env python3
"""Relative-position attention next to plain attention on the same q, k, v.

A T5- or Conformer-style encoder layer's attention: batch 2, 130 positions,
4 heads of 32 or of 64, every key visible. The relative-position step also
reads a 259-row position table (every distance from -129 to 129, zero at row
129) and the two per-head biases, given as weights; the plain step is the
attention operation with the same scale. Both are compiled through the
Python layer and their inputs bound once; in one process they run call for
call in turn (so a busy neighbour weighs on both alike) for --time seconds
per case, at 1 and 4 threads, once per CPU kernel tier this processor runs
(each tier in its own child process, TAZU_CPU_TIER set). Prints per tier,
width and thread count the median and the best milliseconds per run of
each, and the ratio of the medians relpos / plain (the time
relative-position attention takes for each unit of plain attention's; it
does about twice the dot products).

Usage: relpos_attention.py [--time S] [--threads 1,4]
       [--tiers v3,v3_vnni,v4_novnni,v4]
"""
import subprocess
import sys

from _peer_env import child_env
from _peer_util import take

CHILD = r"""
import statistics, sys, time
import numpy as np
import tazu
from tazu import Builder

threads, seconds = int(sys.argv[1]), float(sys.argv[2])
B, T, H, P = 2, 130, 4, 259
ZERO = (P - 1) // 2


def models(ctx, D, rng):
    q, k, v = (rng.uniform(-1, 1, (B, T, H, D)).astype(np.float32) for _ in range(3))
    pe = rng.uniform(-1, 1, (H, P, D)).astype(np.float32)
    bu, bv = (rng.uniform(-0.5, 0.5, (H, D)).astype(np.float32) for _ in range(2))
    out = {}
    for side in ("relpos", "plain"):
        with Builder(ctx) as b:
            ins = [b.input([B, T, H, D], name=n) for n in "qkv"]
            if side == "relpos":
                y = b.relpos_attention(*ins, b.param(pe), b.param(bu), b.param(bv), relative_zero_index=ZERO)
            else:
                y = b.attention(*ins)
            b.mark_output(y, "y")
            m = tazu.LoadedModel.from_compiled(b.compile())
        for n, a in zip("qkv", (q, k, v)):
            m.bind(n, a)
        for _ in range(3):
            m.run()
        out[side] = m
    return out


with tazu.Context(threads=threads) as ctx:
    rng = np.random.default_rng(3)
    for D in (32, 64):
        ms = models(ctx, D, rng)
        times = {side: [] for side in ms}
        start = time.perf_counter()
        while time.perf_counter() - start < seconds:
            for side, m in ms.items():
                t0 = time.perf_counter()
                m.run()
                times[side].append(time.perf_counter() - t0)
        r, p = times["relpos"], times["plain"]
        print("result", D, threads, *(f(x) * 1e3 for x in (r, p) for f in (statistics.median, min)), flush=True)
"""


def runnable_tiers():
    """The tiers of TAZU_CPU_TIER this processor runs (the library's rule)."""
    flags = set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip() == "flags":
                flags = set(value.split())
                break
    avx512 = {"avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl"} <= flags
    runs = {"v3": True, "v3_vnni": "avx_vnni" in flags, "v4_novnni": avx512,
            "v4": avx512 and "avx512_vnni" in flags}
    return [t for t, ok in runs.items() if ok]


def processor():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.partition(":")[2].strip()
    return "an unnamed processor"


def main():
    args = sys.argv[1:]
    if "-h" in args or "--help" in args:
        print(__doc__.strip())
        return
    seconds = float(take(args, "--time", 3.0))
    threads = [int(t) for t in str(take(args, "--threads", "1,4")).split(",")]
    tiers = str(take(args, "--tiers", ",".join(runnable_tiers()))).split(",")
    if args:
        sys.exit(f"unknown arguments {args}; --help gives the usage")
    print(f"cpu: {processor()}")
    print(f"{'tier':<10} {'D':>3} {'threads':>7} {'relpos ms (best)':>17} {'plain ms (best)':>16} {'relpos/plain':>12}")
    for tier in tiers:
        # numpy only makes the inputs: one BLAS thread, none spinning beside ours.
        env = dict(child_env(1), TAZU_CPU_TIER=tier)
        for t in threads:
            run = subprocess.run([sys.executable, "-c", CHILD, str(t), str(seconds)], env=env, capture_output=True,
                                 text=True, check=True)
            for line in run.stdout.splitlines():
                p = line.split()
                if p[0] != "result":
                    continue
                rel, rel_best, plain, plain_best = (float(x) for x in p[3:7])
                print(f"{tier:<10} {p[1]:>3} {p[2]:>7} {rel:8.3f} ({rel_best:5.3f}) {plain:7.3f} ({plain_best:5.3f}) "
                      f"{rel / plain:12.2f}", flush=True)


if __name__ == "__main__":
    main()
