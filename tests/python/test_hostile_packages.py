"""Mutated package files, as a hostile or careless sender would make them:
every mutant of a matrix product, an attention block and a 2-D convolution
package ends cleanly, refused, run, or out of memory, within a second and a
few hundred MiB; none crashes and none surfaces as an internal error. The
mutants are loaded and run twice in a child process under an address-space
limit (hostile_worker.py), so a package that asks for too much fails there.
Besides random byte changes, a family rewires node inputs: its records still
parse, and a graph whose operands break a rule that holds at every size is
refused at load, one whose sizes do not fit fails its run.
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
REWIRED_PER_PACKAGE = 40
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


def symbolic_mlp_package(ctx, b):
    rng = np.random.default_rng(4)
    x = b.input([2, 32], name="x", dims={0: "batch"})
    h = b.relu(b.add(b.matmul(x, b.param(rng.standard_normal((32, 16)).astype(np.float32))),
                     b.param(rng.standard_normal(16).astype(np.float32))))
    b.mark_output(b.matmul(h, b.param(rng.standard_normal((16, 8)).astype(np.float32))), "y")
    return {"x": [2, 32]}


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


def sections(data):
    """{section type: (offset, size)} from the directory."""
    count, directory = struct.unpack_from("<I", data, 8)[0], struct.unpack_from("<Q", data, 16)[0]
    out = {}
    for i in range(count):
        kind, _, offset, size = struct.unpack_from("<IIQQ", data, directory + 24 * i)
        out[kind] = (offset, size)
    return out


def input_fields(data):
    """File offsets of every input id of the top-level node records: a record
    is a 16-byte head (code, output, input count, payload length), the input
    ids, then the payload."""
    at = sections(data)[4][0]
    (n,) = struct.unpack_from("<I", data, at)
    at += 4
    fields = []
    for _ in range(n):
        _, count, length = struct.unpack_from("<III", data, at + 4)
        fields += [at + 16 + 4 * k for k in range(count)]
        at += 16 + 4 * count + length
    return fields


def rewire(data, rng):
    """One node input set to another value of the package: the records
    still parse; the graph may no longer be inferable."""
    out = bytearray(data)
    (values,) = struct.unpack_from("<I", data, sections(data)[3][0])
    at = rng.choice(input_fields(data))
    (old,) = struct.unpack_from("<I", out, at)
    struct.pack_into("<I", out, at, rng.choice([v for v in range(values) if v != old]))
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


@pytest.mark.parametrize("make", [matmul_package, attention_package, conv_package, symbolic_mlp_package])
def test_mutants_are_refused_or_run_small_and_fast(tmp_path, make):
    with tazu.Context(threads=1) as ctx, Builder(ctx) as b:
        inputs = make(ctx, b)
        b.export(tmp_path / "original.tazu")
    original = (tmp_path / "original.tazu").read_bytes()
    rng = random.Random(f"{SEED}-{make.__name__}")
    ranges = structure_ranges(original)
    paths = [str(tmp_path / "original.tazu")]
    for i in range(MUTANTS_PER_PACKAGE + REWIRED_PER_PACKAGE):
        p = tmp_path / f"m{i}.tazu"
        p.write_bytes(mutate(original, ranges, rng) if i < MUTANTS_PER_PACKAGE else rewire(original, rng))
        paths.append(str(p))
    results = run_worker(paths, inputs)
    assert results[0]["verdict"] == "ran", results[0]
    base = results[0]["peak"]
    bad = []
    prev = base
    for i, r in enumerate(results[1:]):
        rise = r["peak"] - prev if r["verdict"] != "died" else 0
        prev = max(prev, r["peak"])
        if r["verdict"] in ("died", "internal") or r["seconds"] > MAX_SECONDS or rise > MAX_PEAK_RISE:
            bad.append((i, r, rise))
    counts = {v: sum(r["verdict"] == v for r in results[1:])
              for v in ("refused", "unbound", "failed", "ran", "exhausted", "internal", "died")}
    if os.environ.get("TAZU_MUTANTS_REPORT"):
        slow = sum(r["seconds"] > MAX_SECONDS for r in results[1:])
        print(f"\n{make.__name__}: {counts}, over {MAX_SECONDS}s: {slow}, "
              f"peak {max(r['peak'] for r in results) >> 20} MiB (first run {base >> 20} MiB), "
              f"slowest {max(r['seconds'] for r in results[1:]):.3f}s; bad: {[(i, r['verdict']) for i, r, _ in bad]}")
    assert not bad, bad[:5]


MAX_COUNT = tazu.lib.TAZU_PACKAGE_MAX_ATTRIBUTE_COUNT


@pytest.mark.parametrize("pad_top,symbolic,verdict", [
    (1, False, "ran"),
    (1, True, "ran"),
    (MAX_COUNT, False, "exhausted"),
    (MAX_COUNT, True, "exhausted"),
    (MAX_COUNT + 1, False, "refused"),
    (2**31 - 1, True, "refused"),
])
def test_blown_up_convolution_never_takes_more_than_the_process_may(tmp_path, pad_top, symbolic, verdict):
    """A padding that blows a 1.7 KB input up. Within the reader's bound it
    exports and loads, over a fixed extent or a symbolic one: a padding of
    2^24 rows asks for a 3.2 GB output, past the worker's address-space
    limit, and the run is refused with OUT_OF_MEMORY, naming that limit,
    before any of it is taken. Past the bound export refuses it, naming the
    node and the count."""
    with tazu.Context(threads=1) as ctx, Builder(ctx) as b:
        x = b.input([1, 12, 12, 3], name="x", dims={1: "h"} if symbolic else None)
        w = b.param(ctx.tensor(np.ones((3, 3, 3, 4), np.float32)))
        b.mark_output(b.conv2d(x, w, padding=(pad_top, 1, 1, 1)), "y")
        if verdict == "refused":
            with pytest.raises(tazu.TazuError) as e:
                b.export(tmp_path / "conv.tazu")
            assert e.value.message == (f"builder_export: InvalidFormat (invalid node 0 (Conv2D): pad_top {pad_top} "
                                       f"is past the {MAX_COUNT} a package may hold)")
            return
        b.export(tmp_path / "conv.tazu")
    (r,) = run_worker([str(tmp_path / "conv.tazu")], {"x": [1, 12, 12, 3]})
    assert r["verdict"] == verdict, r
    if verdict == "exhausted":
        assert r["message"].startswith("loaded_model_run: OutOfMemory (one value of the plan takes "), r
        assert r["message"].endswith(f" bytes, past the {ADDRESS_SPACE} bytes of RLIMIT_AS)"), r
    assert r["seconds"] < MAX_SECONDS and r["peak"] < 256 << 20, r
