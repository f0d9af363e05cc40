"""Plans whose intermediates are many times their inputs run, whatever their
size, and match numpy; only a plan this process cannot hold (past physical
memory or the address-space limit) is refused, with TAZU_OUT_OF_MEMORY,
before any of its memory is taken. The cases are the shapes users meet, cut
where needed to about a GiB each (CI runs them one at a time)."""

import resource
import subprocess
import sys
import time

import numpy as np
import pytest

import tazu
from process_memory import peak_rss, peak_rss_reset


def outer_product(b, rng):
    # [8192, 1] . [1, 8192]: 256 MiB from 64 KiB.
    x = b.input([8192, 1], name="x")
    y = b.input([1, 8192], name="y")
    b.mark_output(b.matmul(x, y), "out")
    feeds = {"x": rng.standard_normal((8192, 1)).astype(np.float32),
             "y": rng.standard_normal((1, 8192)).astype(np.float32)}
    return feeds, lambda f, rows: f["x"][rows] @ f["y"], 0


def causal_mask(b, rng):
    # key position <= query position over 10,000 positions: 400 MB of i32
    # from 40 KB.
    n = 10_000
    p = b.input([n], tazu.DType.I32, name="pos")
    b.mark_output(b.ge(b.reshape(p, [n, 1]), b.reshape(p, [1, n])), "mask")
    feeds = {"pos": np.arange(n, dtype=np.int32)}
    return feeds, lambda f, rows: (f["pos"][rows, None] >= f["pos"][None, :]).astype(np.int32), 0


def scores_softmax(b, rng):
    # Attention scores and their softmax over 8,192 positions of a 16-wide
    # head: 256 MiB each from 1 MiB.
    q = b.input([8192, 16], name="q")
    k = b.input([8192, 16], name="k")
    b.mark_output(b.softmax(b.matmul(q, k, alpha=0.25, transpose_b=True)), "p")
    feeds = {"q": rng.standard_normal((8192, 16)).astype(np.float32),
             "k": rng.standard_normal((8192, 16)).astype(np.float32)}

    def want(f, rows):
        s = (f["q"][rows] @ f["k"].T) * np.float32(0.25)
        e = np.exp(s - s.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)

    return feeds, want, 1e-4


def row_gather(b, rng):
    # 24,576 rows of a 16 x 4096 table: 384 MiB from 352 KiB.
    t = b.input([16, 4096], name="table")
    i = b.input([1, 24_576], tazu.DType.I32, name="idx")
    b.mark_output(b.gather(t, i), "rows")
    feeds = {"table": rng.standard_normal((16, 4096)).astype(np.float32),
             "idx": rng.integers(0, 16, (1, 24_576)).astype(np.int32)}
    return feeds, lambda f, rows: f["table"][f["idx"][0, rows]], 0


@pytest.mark.parametrize("make", [outer_product, causal_mask, scores_softmax, row_gather])
def test_plans_many_times_their_inputs_run(ctx, b, make):
    feeds, want, rtol = make(b, np.random.default_rng(7))
    m = b.compile()
    (got,) = m(feeds).values()
    m.close()  # its plan's memory goes before the comparison's
    got = got.reshape(-1, got.shape[-1])
    for lo in range(0, got.shape[0], 1024):
        rows = slice(lo, lo + 1024)
        if rtol:
            np.testing.assert_allclose(got[rows], want(feeds, rows), rtol=rtol, atol=1e-9)
        else:
            np.testing.assert_array_equal(got[rows], want(feeds, rows))


def test_a_plan_past_physical_memory_is_refused_at_once(ctx, b):
    """A 1 TiB outer product: refused in well under a second, its memory
    never taken, the bytes and the limit in the message."""
    x = b.input([1 << 20, 1], name="x")
    y = b.input([1, 1 << 18], name="y")
    b.mark_output(b.matmul(x, y), "out")
    m = b.compile()
    feeds = {"x": np.ones((1 << 20, 1), np.float32), "y": np.ones((1, 1 << 18), np.float32)}
    peak_rss_reset()
    before = peak_rss()
    t0 = time.perf_counter()
    with pytest.raises(tazu.TazuError) as e:
        m.run(feeds)
    seconds = time.perf_counter() - t0
    assert e.value.status == tazu.lib.TAZU_OUT_OF_MEMORY
    assert e.value.message.startswith("loaded_model_run: OutOfMemory (one value of the plan takes "
                                      f"{1 << 40} bytes, past the ")
    assert e.value.message.endswith(" bytes of physical memory)") or "RLIMIT" in e.value.message
    assert seconds < 0.5
    assert peak_rss() - before < 64 << 20
    m.close()


def test_a_product_no_output_needs_is_never_weighed(ctx, b):
    """A 4 TiB product of x with itself that no output reads, beside the
    small output relu(x): the unused step is dropped, so its size refuses
    nothing and the run takes about what the output needs."""
    x = b.input([1 << 20, 1], name="x")
    b.matmul(x, b.transpose2d(x))
    b.mark_output(b.relu(x), "y")
    m = b.compile()
    feeds = {"x": np.linspace(-1, 1, 1 << 20, dtype=np.float32).reshape(-1, 1)}
    peak_rss_reset()
    before = peak_rss()
    (got,) = m(feeds).values()
    assert peak_rss() - before < 64 << 20
    np.testing.assert_array_equal(got, np.maximum(feeds["x"], 0))
    m.close()


LIMITED = """
import resource, numpy as np, tazu
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.RLIM_INFINITY))
with tazu.Context(threads=1) as ctx, tazu.Builder(ctx) as b:
    x = b.input([16384, 1], name="x")
    y = b.input([1, 65536], name="y")
    b.mark_output(b.matmul(x, y), "out")
    m = b.compile()
    try:
        m.run(x=np.ones((16384, 1), np.float32), y=np.ones((1, 65536), np.float32))
        print("ran")
    except tazu.TazuError as e:
        print(e.status_name, e.message)
"""


def test_the_address_space_limit_is_the_limit_when_smaller():
    """Under a 3 GiB address-space limit a 4 GiB product is refused by that
    limit, by name, where it would have been attempted without it."""
    proc = subprocess.run([sys.executable, "-c", LIMITED], capture_output=True, text=True, timeout=120)
    assert proc.stdout.strip() == (
        "TAZU_OUT_OF_MEMORY loaded_model_run: OutOfMemory (one value of the plan takes 4294967296 bytes, "
        f"past the {3 << 30} bytes of RLIMIT_AS)"), proc.stdout + proc.stderr
