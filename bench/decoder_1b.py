"""The decoder of examples/decoder.py at the shape of a 1B model (hidden 2048,
16 layers, 32 heads over 8 key/value heads, FFN 5632, vocabulary 32000) with
random weights, for each weight type and thread count: package load against
a plain read of the same file, prompt and generation speed, and generation
as GB/s of weights read per token against a streaming read of the same
number of bytes by as many threads, both measured in this process. The
header names the processor (model name, family, model) and the kernel tier.

    decoder_1b.py [--dtypes f32,f16,q8_0,q4_0] [--threads 1,all]
                  [--prompt 128] [--generate 64] [--layers 16] [--dir DIR]
                  [--profile]

--profile then generates 16 more tokens under the library's timeline
profile and prints on standard error every step of one token with its
median time over them, and for each product the GB/s of its weights.

Takes minutes (an f32 package is 3.4 GB); the numbers of a loaded machine
move a lot between runs.
"""

import concurrent.futures
import os
import re
import statistics
import sys
import tempfile
import time

# numpy's BLAS threads have nothing to do here but would share the CPUs.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import decoder  # noqa: E402
import tazu  # noqa: E402
from tazu import DType, LoadedModel  # noqa: E402
from _host import describe as describe_host  # noqa: E402
from _peer_common import best_time, take  # noqa: E402

DTYPES = {"f32": DType.F32, "f16": DType.F16, "q8_0": DType.Q8_0, "q4_0": DType.Q4_0}
# Bytes per weight as stored.
WEIGHT_BYTES = {"f32": 4.0, "f16": 2.0, "q8_0": 34 / 32, "q4_0": 18 / 32}


def q4_0_blocks(w):
    """Packed q4_0 blocks of w [k, n], blocks of 32 along axis 0 (the library
    quantizes only to q8_0 itself)."""
    k, n = w.shape
    x = w.reshape(k // 32, 32, n).transpose(0, 2, 1)
    d = np.abs(x).max(axis=-1, keepdims=True) / 7
    q = np.clip(np.round(x / np.where(d == 0, 1, d)) + 8, 0, 15).astype(np.uint8)
    nibbles = q[..., 0::2] | (q[..., 1::2] << 4)
    return np.concatenate([d.astype(np.float16).view(np.uint8), nibbles], axis=-1)


def random_weights(ctx, shape, dtype, seed):
    """Name → function making the weight, so that only one at a time lives
    in numpy while the builder takes them."""
    rng = np.random.default_rng(seed)

    def matrix(k, n):
        def make():
            w = rng.standard_normal((k, n), dtype=np.float32) * np.float32(1 / np.sqrt(k))
            return ctx.quantized(q4_0_blocks(w), (k, n), DType.Q4_0) if dtype == "q4_0" else w
        return make

    def gains():
        return lambda: (1 + 0.1 * rng.standard_normal(shape.dim, dtype=np.float32)).astype(np.float32)

    w = {"emb": lambda: rng.standard_normal((shape.vocab, shape.dim), dtype=np.float32),
         "out": matrix(shape.dim, shape.vocab), "gf": gains()}
    for l in range(shape.layers):
        w[f"{l}.g1"], w[f"{l}.g2"] = gains(), gains()
        for name, k, n in shape.projections():
            w[f"{l}.{name}"] = matrix(k, n)
    return w


def weight_bytes_per_token(shape, dtype):
    """Bytes of weights one generated token reads: every matrix and gain,
    but of the embedding only its row."""
    per_layer = sum(k * n for _, k, n in shape.projections())
    matrices = shape.layers * per_layer + shape.dim * shape.vocab
    return int(matrices * WEIGHT_BYTES[dtype]) + 4 * shape.dim * (2 * shape.layers + 1)


def export(path, shape, dtype):
    with tazu.Context() as ctx:
        # Logits of the last row only, as llama.cpp computes them for a prompt.
        decoder.build(ctx, random_weights(ctx, shape, dtype, 0), shape, DTYPES[dtype],
                      last_row_logits=True).export(path)
    # On disk before anything is timed: write-back of the fresh file would
    # otherwise run beside the reads and loads. Its pages stay cached.
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def plain_read(path):
    """Seconds to read the whole file into a new buffer (the best of two
    after one more that warms the page cache)."""
    def read():
        with open(path, "rb", buffering=0) as f:
            buf = bytearray(os.fstat(f.fileno()).st_size)
            view = memoryview(buf)
            got = 0
            while got < len(buf):
                n = f.readinto(view[got:])
                if not n:
                    raise OSError("short read")
                got += n
    return best_time(read, 2)


def stream_read_gbs(nbytes, threads):
    """GB/s of summing `nbytes` of float32 split over `threads` threads (numpy
    lets go of the interpreter lock inside the sum)."""
    data = np.ones(nbytes // 4, np.float32)
    parts = np.array_split(data, threads)
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        t = best_time(lambda: list(pool.map(np.sum, parts)), 3)
    return nbytes / t / 1e9


PROFILED_TOKENS = 16


def profiled_context(threads, generate):
    """A context whose CPU profiles, as a timeline, the PROFILED_TOKENS
    program runs after the three before the timed generation and its
    `generate` runs (None: no profile); the settings are read when the
    context is made."""
    wanted = {}
    if generate is not None:
        wanted = {"TAZU_PROFILE": "timeline", "TAZU_PROFILE_SKIP": str(3 + generate),
                  "TAZU_PROFILE_COUNT": str(PROFILED_TOKENS), "TAZU_PROFILE_CAPACITY": "65536"}
    saved = {k: os.environ.get(k) for k in wanted}
    os.environ.update(wanted)
    try:
        return tazu.Context(threads=threads)
    finally:
        for k, v in saved.items():
            if v is None:
                del os.environ[k]
            else:
                os.environ[k] = v


def run_capturing_stderr(fn):
    """Runs fn() with file descriptor 2 sent to a temporary file; returns
    what was written there."""
    sys.stderr.flush()
    with tempfile.TemporaryFile() as f:
        saved = os.dup(2)
        os.dup2(f.fileno(), 2)
        try:
            fn()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        f.seek(0)
        return f.read().decode(errors="replace")


def timeline_runs(text):
    """[(step name, µs)] of every program run in the timeline reports of
    `text`, in order."""
    runs = []
    for line in text.splitlines():
        if "timeline (" in line:
            runs.append([])
            continue
        m = re.match(r"\s+CPU\s+([\d.]+)-\s*([\d.]+) ms\s+operation\s+(\S+)", line)
        if m and runs:
            runs[-1].append((m.group(3), (float(m.group(2)) - float(m.group(1))) * 1000))
    return runs


def print_step_profile(runs, shape, dtype, threads):
    """Median µs of every step over the profiled runs; products are matched
    to the weights in the order the decoder applies them."""
    runs = [r for r in runs if r and len(r) == len(runs[0])]
    if not runs:
        print("profile: no complete timeline (TAZU_PROFILE unsupported?)", file=sys.stderr)
        return
    names = iter([f"{name} {k}x{n}" for _ in range(shape.layers) for name, k, n in shape.projections()] +
                 [f"logits {shape.dim}x{shape.vocab}"])
    sizes = iter([k * n for _ in range(shape.layers) for _, k, n in shape.projections()] + [shape.dim * shape.vocab])
    print(f"profile {dtype} {threads} thr: median of {len(runs)} generated tokens", file=sys.stderr)
    # Products that ran with an earlier one (siblings reading one input, run
    # as one job) take no time of their own: their bytes go to that one's.
    rows, totals = [], {}
    for i, (step, _) in enumerate(runs[0]):
        us = statistics.median(r[i][1] for r in runs)
        row = [i, step, us, None, 0]
        if step == "MatMulTiled":
            row[3], row[4] = next(names, step), next(sizes, 0)
            lead = next((r for r in reversed(rows) if r[1] == "MatMulTiled" and r[2] >= 0.5), None)
            if us < 0.5 and lead is not None:
                lead[4] += row[4]
                row[3], row[4] = f"{row[3]} (with {lead[3].split()[0]})", 0
        rows.append(row)
        totals[step] = totals.get(step, 0.0) + us
    for i, step, us, label, size in rows:
        rate = f"{size * WEIGHT_BYTES[dtype] / us / 1e3:8.1f} GB/s" if size and us > 0 else ""
        print(f"  {i:4d} {label or step:28} {us:9.1f} us {rate}", file=sys.stderr)
    whole = sum(totals.values())
    for step, us in sorted(totals.items(), key=lambda kv: -kv[1]):
        print(f"  {step:33} {us:9.1f} us {100 * us / whole:5.1f}%", file=sys.stderr)


def measure(path, threads, prompt_len, generate, vocab, profile_shape=None, dtype=None):
    """(load s, prompt tokens/s, generation tokens/s) at `threads` threads;
    with `profile_shape`, prints the per-step profile of more tokens. The
    load time is the best of two, as the plain read's is."""
    with profiled_context(threads, generate if profile_shape else None) as ctx:
        m, load_s = None, float("inf")
        for _ in range(2):
            if m is not None:
                m.close()
            t0 = time.perf_counter()
            m = LoadedModel.load(ctx, path, cache_capacity_tokens=4096, cache_growable=True,
                                 cache_initial_capacity_tokens=prompt_len + generate + PROFILED_TOKENS)
            load_s = min(load_s, time.perf_counter() - t0)
        prompt = np.random.default_rng(1).integers(0, vocab, prompt_len).astype(np.int32)[None, :]
        # Plans for both shapes first, then the timed pass from a fresh state.
        m.run(tokens=prompt)
        m.run(tokens=np.array([[int(m.output("next")[0, -1])]], np.int32))
        m.reset_state()
        t0 = time.perf_counter()
        m.run(tokens=prompt)
        prompt_s = time.perf_counter() - t0
        nxt = int(m.output("next")[0, -1])
        t0 = time.perf_counter()
        for _ in range(generate):
            m.run(tokens=np.array([[nxt]], np.int32))
            nxt = int(m.output("next")[0, -1])
        gen_s = time.perf_counter() - t0
        if profile_shape:
            def more():
                token = nxt
                for _ in range(PROFILED_TOKENS):
                    m.run(tokens=np.array([[token]], np.int32))
                    token = int(m.output("next")[0, -1])
            print_step_profile(timeline_runs(run_capturing_stderr(more)), profile_shape, dtype, threads)
        m.close()
    return load_s, prompt_len / prompt_s, generate / gen_s


def main():
    args = sys.argv[1:]
    dtypes = take(args, "--dtypes", "f32,f16,q8_0,q4_0", str).split(",")
    all_threads = len(os.sched_getaffinity(0)) or 1
    threads = [all_threads if t == "all" else int(t) for t in take(args, "--threads", "1,all", str).split(",")]
    prompt_len = take(args, "--prompt", 128)
    generate = take(args, "--generate", 64)
    layers = take(args, "--layers", 16)
    where = take(args, "--dir", None, str)
    profile = "--profile" in args
    if profile:
        args.remove("--profile")
    if args or any(d not in DTYPES for d in dtypes):
        sys.exit(__doc__)
    shape = decoder.Shape(vocab=32000, dim=2048, layers=layers, heads=32, kv_heads=8, ff=5632)
    print(f"decoder: hidden {shape.dim}, {shape.layers} layers, {shape.heads} heads over {shape.kv_heads} key/value"
          f" heads, FFN {shape.ff}, vocabulary {shape.vocab}; prompt {prompt_len} tokens, {generate} generated;"
          f" {all_threads} CPUs (shared with whatever else runs)")
    # A figure means little without the processor and the kernels it ran.
    print(describe_host())
    print(f"{'dtype':6} {'thr':>3} {'file GB':>8} {'load s':>7} {'read s':>7} {'load/read':>9} {'prompt t/s':>10}"
          f" {'gen t/s':>8} {'gen GB/s':>8} {'read GB/s':>9} {'gen/read':>8}")
    read_gbs = {}
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        for dtype in dtypes:
            path = os.path.join(tmp, f"decoder_{dtype}.tazu")
            export(path, shape, dtype)
            size = os.path.getsize(path)
            per_token = weight_bytes_per_token(shape, dtype)
            for n in threads:
                read_s = plain_read(path)
                load_s, prompt_tps, gen_tps = measure(path, n, prompt_len, generate, shape.vocab,
                                                      shape if profile else None, dtype)
                if (per_token, n) not in read_gbs:
                    read_gbs[per_token, n] = stream_read_gbs(per_token, n)
                gen_gbs = per_token * gen_tps / 1e9
                ref = read_gbs[per_token, n]
                print(f"{dtype:6} {n:3d} {size / 1e9:8.2f} {load_s:7.2f} {read_s:7.2f} {load_s / read_s:9.2f}"
                      f" {prompt_tps:10.1f} {gen_tps:8.2f} {gen_gbs:8.2f} {ref:9.2f} {gen_gbs / ref:8.2f}",
                      flush=True)
            os.unlink(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
