"""Mutated package files, as a hostile or careless sender would make them:
every mutant of a matrix product, an attention block and a 2-D convolution
package is refused or runs, within a second and a few hundred MiB. The
mutants are loaded and run twice in a child process under an address-space
limit (hostile_worker.py), so a package that asks for too much fails there.
Set TAZU_MUTANTS_REPORT=1 to print the counts."""

import json
import os
import random
import resource
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tazu
from tazu import Builder

SEED = 20261214
MUTANTS_PER_PACKAGE = 120
MAX_SECONDS = 1.0
MAX_PEAK_RISE = 384 << 20
ADDRESS_SPACE = 3 << 29
WORKER = Path(__file__).with_name("hostile_worker.py")


def matmul_package(ctx, b):
    rng = np.random.default_rng(1)
    x = b.input([2, 32], name="x")
    y = b.matmul(x, b.param(ctx.tensor(rng.standard_normal((32, 16)).astype(np.float32))))
    b.mark_output(y, "y")
    return {"x": [2, 32]}


def attention_package(ctx, b):
    rng = np.random.default_rng(2)
    x = b.input([8, 32], name="x")

    def proj():
        w = b.param(ctx.tensor((rng.standard_normal((32, 32)) / 8).astype(np.float32)))
        return b.reshape(b.matmul(x, w), [1, 8, 2, 16])

    o = b.attention(proj(), proj(), proj(), causal=True)
    wo = b.param(ctx.tensor((rng.standard_normal((32, 32)) / 8).astype(np.float32)))
    b.mark_output(b.matmul(b.reshape(o, [8, 32]), wo), "y")
    return {"x": [8, 32]}


def conv_package(ctx, b):
    rng = np.random.default_rng(3)
    x = b.input([1, 12, 12, 3], name="x")
    w = b.param(ctx.tensor(rng.standard_normal((3, 3, 3, 4)).astype(np.float32)))
    bias = b.param(ctx.tensor(rng.standard_normal(4).astype(np.float32)))
    b.mark_output(b.conv2d(x, w, bias, padding=1), "y")
    return {"x": [1, 12, 12, 3]}


FIELD_VALUES = [0, 1, 2, 3, 7, 255, 46593, 65535, 2**31 - 1, 2**31, 2**32 - 1, 4280000000, 2**63, 2**64 - 1]


def structure_ranges(data):
    """File ranges of the value and node records, where the sizes of the work
    are stored: most mutations land there rather than in the weights."""
    count, directory = struct.unpack_from("<I", data, 8)[0], struct.unpack_from("<Q", data, 16)[0]
    ranges = []
    for i in range(count):
        kind, _, offset, size = struct.unpack_from("<IIQQ", data, directory + 24 * i)
        if kind in (3, 4) and size:
            ranges.append((offset, offset + size))
    return ranges


def mutate(data, ranges, rng):
    """One mutant: bit flips, a truncation, or a 1-, 4- or 8-byte field set
    to a boundary value or nudged (fields sit at any offset in the file)."""
    out = bytearray(data)

    def offset(width=1):
        if rng.random() < 0.75:
            lo, hi = rng.choice(ranges)
            return min(rng.randrange(lo, hi), len(out) - width)
        return rng.randrange(len(out) - width + 1)

    kind = rng.randrange(5)
    if kind == 0:
        for _ in range(rng.randint(1, 4)):
            out[offset()] ^= 1 << rng.randrange(8)
    elif kind == 1:
        del out[rng.randrange(len(out)):]
    elif kind == 2:
        out[offset()] = rng.choice([0, 1, 2, 0x7F, 0x80, 0xFF])
    else:
        width, fmt = (4, "<I") if kind == 3 else (8, "<Q")
        at = offset(width)
        (old,) = struct.unpack_from(fmt, out, at)
        mask = (1 << (8 * width)) - 1
        new = rng.choice(FIELD_VALUES + [old + 1, old - 1, old * 2, old + 4096]) & mask
        struct.pack_into(fmt, out, at, new)
    return bytes(out)


def run_worker(paths, inputs):
    """Results for `paths` in order; a worker that dies is restarted after
    the mutant that killed it, which is reported as 'died'."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))

    results = []
    env = dict(os.environ, TAZU_THREADS="2")
    while len(results) < len(paths):
        todo = paths[len(results):]
        proc = subprocess.run([sys.executable, str(WORKER), json.dumps(inputs)], input="\n".join(todo) + "\n",
                              capture_output=True, text=True, preexec_fn=limit, env=env, timeout=600)
        lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
        results += lines
        if len(results) < len(paths):
            results.append({"verdict": "died", "seconds": 0.0, "peak": 0, "stderr": proc.stderr[-2000:]})
    return results


@pytest.mark.parametrize("make", [matmul_package, attention_package, conv_package])
def test_mutants_are_refused_or_run_small_and_fast(tmp_path, make):
    with tazu.Context(threads=1) as ctx, Builder(ctx) as b:
        inputs = make(ctx, b)
        b.export(tmp_path / "original.tazu")
    original = (tmp_path / "original.tazu").read_bytes()
    rng = random.Random(f"{SEED}-{make.__name__}")
    ranges = structure_ranges(original)
    paths = [str(tmp_path / "original.tazu")]
    for i in range(MUTANTS_PER_PACKAGE):
        p = tmp_path / f"m{i}.tazu"
        p.write_bytes(mutate(original, ranges, rng))
        paths.append(str(p))
    results = run_worker(paths, inputs)
    assert results[0]["verdict"] == "ran", results[0]
    base = results[0]["peak"]
    bad = []
    prev = base
    for i, r in enumerate(results[1:]):
        rise = r["peak"] - prev if r["verdict"] != "died" else 0
        prev = max(prev, r["peak"])
        if r["verdict"] in ("died", "exhausted") or r["seconds"] > MAX_SECONDS or rise > MAX_PEAK_RISE:
            bad.append((i, r, rise))
    counts = {v: sum(r["verdict"] == v for r in results[1:]) for v in ("refused", "unbound", "failed", "ran", "exhausted", "died")}
    if os.environ.get("TAZU_MUTANTS_REPORT"):
        slow = sum(r["seconds"] > MAX_SECONDS for r in results[1:])
        print(f"\n{make.__name__}: {counts}, over {MAX_SECONDS}s: {slow}, "
              f"peak {max(r['peak'] for r in results) >> 20} MiB (first run {base >> 20} MiB), "
              f"slowest {max(r['seconds'] for r in results[1:]):.3f}s; bad: {[(i, r['verdict']) for i, r, _ in bad]}")
    assert not bad, bad[:5]


@pytest.mark.parametrize("pad_top,loads,runs", [(1, True, True), (2_000_000, False, False)])
@pytest.mark.parametrize("symbolic", [False, True])
def test_blown_up_convolution_is_refused_before_allocating(ctx, b, tmp_path, pad_top, loads, runs, symbolic):
    """A padding within the reader's bound that blows a 1.7 KB input up to a
    768 MB output. Over a fixed extent the load refuses it (padded past both
    the input and the kernel); over a symbolic extent it loads, and its plan
    is refused (past the larger of TAZU_PLAN_MIN_BYTE_LIMIT and
    TAZU_PLAN_BYTES_PER_INPUT_BYTE times the input and weight bytes) without
    the memory ever being taken."""
    x = b.input([1, 12, 12, 3], name="x", dims={1: "h"} if symbolic else None)
    w = b.param(ctx.tensor(np.ones((3, 3, 3, 4), np.float32)))
    b.mark_output(b.conv2d(x, w, padding=(pad_top, 1, 1, 1)), "y")
    b.export(tmp_path / "conv.tazu")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if not loads and not symbolic:
        with pytest.raises(tazu.TazuError) as e:
            tazu.LoadedModel.load(ctx, str(tmp_path / "conv.tazu"), absolute=True)
        assert e.value.status == tazu.lib.TAZU_INVALID_ARGUMENT
        return
    m = tazu.LoadedModel.load(ctx, str(tmp_path / "conv.tazu"), absolute=True)
    if runs:
        m.run(x=np.ones((1, 12, 12, 3), np.float32))
        assert m.output("y").shape == (1, 12, 12, 4)
    else:
        with pytest.raises(tazu.TazuError) as e:
            m.run(x=np.ones((1, 12, 12, 3), np.float32))
        assert e.value.status == tazu.lib.TAZU_INVALID_ARGUMENT
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 << 10
