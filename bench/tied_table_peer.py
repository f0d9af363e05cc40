#!/usr/bin/env python3
"""A tied embedding table (one f32 param [V, D] read by a gather of token rows
and by the head's transposed product, as GPT-2 and Qwen2 tie them) next to
the same model with the head given its own copy of the weight, through the
Python layer.

For each thread count and each prompt length (a prefill of 128 tokens, a
1-token decode step), the tied and the separate-copy model - compiled from
the builder, and loaded from their exported packages - take turns call by
call in one process over the rounds; each keeps its best time, and the table
gives the ratio tied / copy (1.0: tying costs nothing). The resident memory
each loaded package holds after its first runs is printed beside the
table's own size.

Every CPU kernel tier asked for runs in a child of its own with
TAZU_CPU_TIER set; the processor is named first.

Usage: tied_table_peer.py [--tiers v3,v3_vnni,v4_novnni,v4] [--threads 1,4]
       [--rounds 5] [--min-time 0.2] [--vocab 32000] [--dim 896] [--tokens 128,1]
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from _peer_common import processor, race, tier_runs
from _peer_util import take

args = sys.argv[1:]
TIERS = take(args, "--tiers", "v3,v3_vnni,v4_novnni,v4").split(",")
THREADS = [int(t) for t in take(args, "--threads", "1,4").split(",")]
ROUNDS = int(take(args, "--rounds", 5))
MIN_TIME = float(take(args, "--min-time", 0.2))
VOCAB = int(take(args, "--vocab", 32000))
DIM = int(take(args, "--dim", 896))
TOKENS = [int(t) for t in take(args, "--tokens", "128,1").split(",")]
CHILD = "--child" in args



def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def build(ctx, table, tied):
    """logits = gather(table, ids) @ head^T, the head the table itself or a copy."""
    import tazu
    b = tazu.Builder(ctx)
    ids = b.input([1, 1], tazu.DType.I32, name="ids", dims={1: "seq"})
    t = b.param(table, name="table")
    head = t if tied else b.param(table.copy(), name="head")
    b.mark_output(b.matmul(b.gather(t, ids), head, transpose_b=True), "logits")
    return b


def child():
    import tazu
    rng = np.random.default_rng(1)
    table = (rng.standard_normal((VOCAB, DIM), dtype=np.float32) * 0.02).astype(np.float32)
    work = tempfile.mkdtemp(prefix="tazu_tied_")
    paths = {}
    with tazu.Context(threads=1) as ctx:
        for tied in (True, False):
            with build(ctx, table, tied) as b:
                paths[tied] = os.path.join(work, f"{'tied' if tied else 'copy'}.tazu")
                b.export(paths[tied])
    # Memory: each package loaded alone, after runs at both lengths.
    for tied in (True, False):
        with tazu.Context(threads=1) as ctx:
            before = rss_mib()
            m = tazu.LoadedModel.load(ctx, paths[tied])
            for n in TOKENS:
                m(ids=rng.integers(0, VOCAB, (1, n)).astype(np.int32))
            print(f"memory {'tied' if tied else 'copy'} {rss_mib() - before}", flush=True)
            m.close()
    for t in THREADS:
        with tazu.Context(threads=t) as ctx:
            for source in ("compiled", "loaded"):
                models = []
                for tied in (True, False):
                    if source == "compiled":
                        with build(ctx, table, tied) as b:
                            models.append(tazu.LoadedModel.from_compiled(b.compile()))
                    else:
                        models.append(tazu.LoadedModel.load(ctx, paths[tied]))
                for n in TOKENS:
                    ids = ctx.tensor(rng.integers(0, VOCAB, (1, n)).astype(np.int32))
                    for mdl in models:
                        mdl.bind("ids", ids)
                    best = [float("inf"), float("inf")]
                    for _ in range(ROUNDS):
                        best = [min(x, y) for x, y in zip(best, race([m.run for m in models], MIN_TIME))]
                    print(f"result {source} {n} {t} {best[0]} {best[1]}", flush=True)
                for mdl in models:
                    mdl.close()
    for p in paths.values():
        os.unlink(p)
    os.rmdir(work)


def main():
    print(f"processor: {processor()}")
    print(f"table [{VOCAB}, {DIM}] f32 ({VOCAB * DIM * 4 / 2**20:.0f} MiB); ms per run, best of {ROUNDS} rounds of "
          f"alternating calls (min {MIN_TIME}s per form); ratio = tied / copy")
    for tier, lines in tier_runs(__file__, TIERS, sys.argv[1:]):
        print(f"{'model':>10}{'tokens':>8}{'thr':>5}{'tied ms':>10}{'copy ms':>10}{'ratio':>7}")
        for line in lines:
            p = line.split()
            if p and p[0] == "memory":
                print(f"resident after load and runs, {p[1]} package: {float(p[2]):.0f} MiB")
            if p and p[0] == "result":
                tied, copy = float(p[4]), float(p[5])
                print(f"{p[1]:>10}{p[2]:>8}{p[3]:>5}{tied * 1e3:>10.3f}{copy * 1e3:>10.3f}{tied / copy:>7.2f}")


if __name__ == "__main__":
    child() if CHILD else main()
