#!/usr/bin/env python3
"""An element-wise step over a convolution's output next to the same step
over a bound input of the same shape, through the Python layer.

x = conv1d(audio [B, 16000, 1], w [10, 1, 512], stride 5), then
sub(x, unsqueeze(mean(x, 1), 1)) (a group norm written out, as a wav2vec2
port does); beside it the same subtraction with x [B, 3199, 512] a bound
input. The convolution's output comes tiled over the batch and its whole
length, the input in the default tiles: the step must cost what its elements
do either way. The two models take turns run by run in one process; each run
is profiled (TAZU_PROFILE) and the ElemwiseBinaryTiled step's time read from
its report, keeping the best. Prints the step in both models and the ratio
conv / input (1.0: the tiling costs nothing), and the whole runs.

Every CPU kernel tier asked for runs in a child of its own with
TAZU_CPU_TIER set (a tier above the processor's runs the processor's best);
the processor is named first.

Usage: elemwise_conv_out.py [--tiers v3,v3_vnni,v4_novnni,v4] [--threads 1,4]
       [--batches 1,2,4] [--runs 20]
"""
import os
import re
import subprocess
import sys
import tempfile
import time

from _peer_common import processor, tier_runs
from _peer_util import take

args = sys.argv[1:]
TIERS = take(args, "--tiers", "v3,v3_vnni,v4_novnni,v4").split(",")
THREADS = [int(t) for t in take(args, "--threads", "1,4").split(",")]
BATCHES = [int(b) for b in take(args, "--batches", "1,2,4").split(",")]
RUNS = int(take(args, "--runs", 20))
CHILD = "--child" in args
STEP = re.compile(r"^\s+CPU\s+([\d.]+) ms\s+x(\d+)\s+ElemwiseBinaryTiled\s*$", re.M)


class StepTimes:
    """Standard error sent to a file, whose new profile reports are read after each run."""

    def __init__(self):
        self.file = tempfile.TemporaryFile()
        os.dup2(self.file.fileno(), 2)
        self.pos = 0

    def last(self):
        self.file.seek(self.pos)
        text = self.file.read().decode(errors="replace")
        self.pos = self.file.tell()
        found = [float(m.group(1)) / int(m.group(2)) for m in STEP.finditer(text)]
        if len(found) != 1:
            raise RuntimeError(f"expected one ElemwiseBinaryTiled row, found {len(found)}:\n{text}")
        return found[0]


def model(ctx, batch, w, conv):
    import tazu
    b = tazu.Builder(ctx)
    if conv:
        x = b.conv1d(b.input([batch, 16000, 1], name="audio"), b.param(w), stride=5)
    else:
        x = b.input([batch, 3199, 512], name="x")
    b.mark_output(b.sub(x, b.unsqueeze(b.mean(x, 1), 1)), "y")
    with b:
        return tazu.LoadedModel.from_compiled(b.compile())


def child():
    os.environ.update(TAZU_PROFILE="summary", TAZU_PROFILE_COUNT=str(10 ** 9))
    times = StepTimes()
    import numpy as np
    import tazu
    rng = np.random.default_rng(1)
    w = rng.standard_normal((10, 1, 512), dtype=np.float32)
    for t in THREADS:
        for batch in BATCHES:
            with tazu.Context(threads=t) as ctx:
                conv, bound = model(ctx, batch, w, True), model(ctx, batch, w, False)
                conv.bind("audio", ctx.tensor(rng.standard_normal((batch, 16000, 1), dtype=np.float32)))
                bound.bind("x", ctx.tensor(rng.standard_normal((batch, 3199, 512), dtype=np.float32)))
                step = [float("inf")] * 2
                whole = [float("inf")] * 2
                for i in range(RUNS + 2):
                    for k, m in enumerate((conv, bound)):
                        t0 = time.perf_counter()
                        m.run()
                        secs = time.perf_counter() - t0
                        ms = times.last()
                        if i >= 2:  # the first runs pack weights and warm the caches
                            step[k], whole[k] = min(step[k], ms), min(whole[k], secs * 1e3)
                conv.close()
                bound.close()
            print(f"result {batch} {t} {step[0]} {step[1]} {whole[0]} {whole[1]}", file=sys.stdout, flush=True)


def main():
    print(f"processor: {processor()}")
    print(f"ElemwiseBinaryTiled ms (profiled), best of {RUNS} alternating runs; ratio = conv / input. "
          f"Whole runs (profiled) beside them.")
    for tier, lines in tier_runs(__file__, TIERS, sys.argv[1:]):
        print(f"{'B':>3}{'thr':>5}{'step conv':>11}{'step input':>12}{'ratio':>7}{'run conv':>10}{'run input':>11}")
        for line in lines:
            p = line.split()
            if p and p[0] == "result":
                sc, si, wc, wi = (float(v) for v in p[3:7])
                print(f"{p[1]:>3}{p[2]:>5}{sc:>11.3f}{si:>12.3f}{sc / si:>7.2f}{wc:>10.3f}{wi:>11.3f}")


def child_reporting():
    """The child, its errors on standard output: its standard error holds the profiles."""
    try:
        child()
    except BaseException:
        import traceback
        traceback.print_exc(file=sys.stdout)
        sys.exit(1)


if __name__ == "__main__":
    child_reporting() if CHILD else main()
