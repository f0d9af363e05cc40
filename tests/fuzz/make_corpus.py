"""Writes tests/fuzz/valid: one small valid package per operator family,
made through the Python layer as a caller would, for the fuzz stage to
replay under the sanitizers and to start mutating from. Deterministic: the
same library writes the same bytes.

    PYTHONPATH=build/python .venv/bin/python tests/fuzz/make_corpus.py [DIR]
"""

import sys
from pathlib import Path

import numpy as np

import tazu
from tazu import Builder, DType
from tazu.builder import Op, RoleKind

MAX_BYTES = 16 << 10


def weights(rng, *shape, scale=0.25):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def matmul_2x32(ctx, b, rng):
    x = b.input([2, 32], name="x")
    b.mark_output(b.matmul(x, b.param(ctx.tensor(weights(rng, 32, 16)))), "y")


def matmul_1x32(ctx, b, rng):
    x = b.input([1, 32], name="x")
    b.mark_output(b.matmul(x, b.param(ctx.tensor(weights(rng, 32, 16)))), "y")


def matmul_nt_symbolic(ctx, b, rng):
    x = b.input([3, 32], name="x", dims={0: "rows"})
    b.mark_output(b.matmul(x, b.param(ctx.tensor(weights(rng, 16, 32))), transpose_b=True), "y")


def matmul_quantized(ctx, b, rng):
    x = b.input([2, 64], name="x")
    q8 = b.param(ctx.quantize(weights(rng, 64, 32), dtype=DType.Q8_0))
    # q4_0 blocks: an f16 scale of 1/64, then 16 bytes of nibbles.
    blocks = np.zeros((32, 18), np.uint8)
    blocks[:, :2] = np.frombuffer(np.float16(1 / 64).tobytes(), np.uint8)
    blocks[:, 2:] = rng.integers(0, 256, (32, 16), dtype=np.uint8)
    q4 = b.param(ctx.quantized(blocks.tobytes(), [32, 32], DType.Q4_0))
    b.mark_output(b.matmul(b.matmul(x, q8), q4), "y")


def elementwise_and_norms(ctx, b, rng):
    x = b.input([4, 8], name="x")
    g = b.param(ctx.tensor(np.ones(8, np.float32)))
    beta = b.param(ctx.tensor(np.zeros(8, np.float32)))
    h = b.silu(b.add(x, b.mul(x, x)))
    h = b.layer_norm(b.gelu(h), g, beta)
    h = b.rms_norm(b.tanh(h), g)
    b.mark_output(b.softmax(b.sub(h, b.div(h, b.add(x, x)))), "y")
    b.mark_output(b.sum(b.sigmoid(h), axis=1), "s")
    b.mark_output(b.mean(b.relu(h)), "m")
    b.mark_output(b.cast(b.cast(x, DType.F16), DType.F32), "c")


def views(ctx, b, rng):
    x = b.input([4, 6], name="x")
    t = b.transpose2d(b.copy(x))
    s = b.slice(t, [1, 0], [4, 3])
    c = b.concat([s, s], axis=1)
    r = b.reshape(c, [2, 2, 6])
    u = b.squeeze(b.unsqueeze(r, 0), 0)
    b.mark_output(u, "y")


def attention_block(ctx, b, rng):
    x = b.input([6, 16], name="x", dims={0: "seq"})
    pos = b.input([1, 6], DType.I32, name="pos", dims={1: "seq"})

    def proj():
        return b.reshape(b.matmul(x, b.param(ctx.tensor(weights(rng, 16, 16)))), [1, 6, 2, 8])

    q, k, v = b.rope(proj(), pos), b.rope(proj(), pos), proj()
    o = b.attention(q, k, v, causal=True)
    b.mark_output(b.reshape(o, [6, 16]), "y")


def relpos_attention(ctx, b, rng):
    q = b.input([1, 4, 2, 8], name="q")
    k = b.input([1, 4, 2, 8], name="k")
    v = b.input([1, 4, 2, 8], name="v")
    pos = b.param(ctx.tensor(weights(rng, 2, 7, 8)))
    u = b.param(ctx.tensor(weights(rng, 2, 8)))
    w = b.param(ctx.tensor(weights(rng, 2, 8)))
    b.mark_output(b.relpos_attention(q, k, v, pos, u, w, relative_zero_index=3), "y")


def kv_cache_decoder(ctx, b, rng):
    tokens = b.input([1, 1], DType.I32, name="tokens", dims={1: "seq"}, role=RoleKind.TOKENS, role_axis=1)
    start = b.input([1], DType.I32, name="write_index", role=RoleKind.CACHE_WRITE_INDEX)
    x = b.input([1, 1, 2, 4], name="x", dims={1: "seq"})
    cache = b.kv_cache("k", b.mul(x, x), start, initial_capacity=4, growth=(2, 1), max_capacity=16)
    b.mark_output(b.add(tokens, tokens), "twice")
    b.mark_output(b.sum(cache), "total")


def conv1d(ctx, b, rng):
    x = b.input([1, 16, 4], name="x")
    w = b.param(ctx.tensor(weights(rng, 3, 4, 6)))
    bias = b.param(ctx.tensor(weights(rng, 6)))
    h = b.conv1d(x, w, bias, padding=(2, 0), dilation=1)
    b.mark_output(b.conv1d(h, b.param(ctx.tensor(weights(rng, 3, 3, 6))), groups=2, stride=2, padding=1), "y")


def conv2d(ctx, b, rng):
    x = b.input([1, 8, 8, 3], name="x")
    w = b.param(ctx.tensor(weights(rng, 3, 3, 3, 4)))
    bias = b.param(ctx.tensor(weights(rng, 4)))
    h = b.conv2d(x, w, bias, padding=1)
    b.mark_output(b.conv2d(h, b.param(ctx.tensor(weights(rng, 1, 1, 4, 4))), stride=2), "y")


def recurrent(ctx, b, rng):
    x = b.input([1, 4], name="x")
    h = b.input([1, 3], name="h")
    c = b.input([1, 3], name="c")
    w_ih = b.param(ctx.tensor(weights(rng, 4, 12)))
    w_hh = b.param(ctx.tensor(weights(rng, 3, 12)))
    b_ih = b.param(ctx.tensor(weights(rng, 12)))
    b_hh = b.param(ctx.tensor(weights(rng, 12)))
    b.mark_output(b.lstm_cell(x, h, c, w_ih, w_hh, b_ih, b_hh), "y")


def signal(ctx, b, rng):
    x = b.input([2, 16], name="x")
    b.mark_output(b.rfft(x), "spectrum")
    s = b.input([1, 64], name="signal")
    win = b.param(ctx.tensor(np.hanning(16).astype(np.float32)))
    b.mark_output(b.stft(s, win, 16, 4), "stft")


def rows_and_ranks(ctx, b, rng):
    table = b.param(ctx.tensor(weights(rng, 10, 4)))
    idx = b.input([3], DType.I32, name="idx")
    x = b.input([3, 10], name="x")
    b.mark_output(b.gather(table, idx), "rows")
    b.mark_output(b.argmax(x), "argmax")
    vals, ind = b.topk(x, 3)
    b.mark_output(vals, "values")
    b.mark_output(ind, "indices")
    buf = b.input([4, 3], name="buf")
    row = b.input([1], DType.I32, name="row")
    src = b.input([1, 3], name="src")
    b.mark_output(b.scatter_row(buf, row, src), "scattered")
    b.mark_output(b.iota(x, 1), "iota")
    b.mark_output(b.dim(x, 1), "dim")


def control_flow(ctx, b, rng):
    acc = b.input([4], name="acc")
    cond = b.input([1], DType.I32, name="cond")
    b.begin_region()
    body = b.end_region([b.add(acc, acc)])
    (looped,) = b.loop([acc], body, trip=3)
    b.begin_region()
    then_r = b.end_region([b.mul(acc, acc)])
    b.begin_region()
    else_r = b.end_region([b.sub(acc, acc)])
    b.mark_output(looped, "looped")
    b.mark_output(b.if_(cond, then_r, else_r), "chosen")
    # A weight as a loop's starting state, multiplied in the body: there it
    # is the loop's own tensor, retiled by the body's steps.
    w = b.param(ctx.tensor(weights(rng, 33, 8)))
    b.begin_region()
    step = b.end_region([b.matmul(w, b.param(ctx.tensor(weights(rng, 8, 8))))])
    (carried,) = b.loop([w], step, trip=2)
    b.mark_output(carried, "carried")


def sibling_products(ctx, b, rng):
    # One row against three quantized weights, a function of the first
    # between them (q, k and v; gate and up): run over two threads as one job.
    x = b.input([1, 32], name="x")
    w8 = b.param(ctx.quantize(weights(rng, 32, 128), dtype=DType.Q8_0))
    blocks = np.zeros((4 * 128, 18), np.uint8)
    blocks[:, :2] = np.frombuffer(np.float16(1 / 64).tobytes(), np.uint8)
    blocks[:, 2:] = rng.integers(0, 256, (4 * 128, 16), dtype=np.uint8)
    w4 = [b.param(ctx.quantized(blocks.tobytes(), [32, 128], DType.Q4_0)) for _ in range(2)]
    gate = b.silu(b.matmul(x, w8))
    b.mark_output(b.mul(gate, b.matmul(x, w4[0])), "y")
    b.mark_output(b.add(b.matmul(x, w4[1]), gate), "z")


def wide_stream_product(ctx, b, rng):
    # One row against a quantized weight of eleven column tiles: over two
    # threads a worker's first run spans three tiles, read as a stream a
    # tile with the last stream absent.
    x = b.input([1, 32], name="x")
    blocks = np.zeros((704, 18), np.uint8)
    blocks[:, :2] = np.frombuffer(np.float16(1 / 64).tobytes(), np.uint8)
    blocks[:, 2:] = rng.integers(0, 256, (704, 16), dtype=np.uint8)
    b.mark_output(b.matmul(x, b.param(ctx.quantized(blocks.tobytes(), [32, 704], DType.Q4_0))), "y")


def wide_q8_stream_product(ctx, b, rng):
    # One row against a q8_0 weight of several column tiles: over two
    # threads each worker's run is read as two streams, its halves.
    x = b.input([1, 32], name="x")
    b.mark_output(b.matmul(x, b.param(ctx.quantize(weights(rng, 32, 352), dtype=DType.Q8_0))), "y")


def half_prompt_siblings(ctx, b, rng):
    # An f16 prompt's rows against three f16 weights, a function of the
    # first between them: run over two threads as one job.
    x = b.input([1, 40, 32], name="x", dtype="f16")
    w = [b.param(weights(rng, 32, 32).astype(np.float16)) for _ in range(3)]
    gate = b.silu(b.matmul(x, w[0]))
    b.mark_output(b.mul(gate, b.matmul(x, w[1])), "y")
    b.mark_output(b.add(b.matmul(x, w[2]), gate), "z")


def prompt_append(ctx, b, rng):
    # A prompt's keys, two heads of 128 rows, into their cache: copied over
    # two threads by heads and blocks of positions.
    start = b.input([1], DType.I32, name="start")
    x = b.input([1, 128, 2, 64], name="x")
    cache = b.input([1, 256, 2, 64], name="cache")
    b.mark_output(b.sum(b.sequence_append(cache, b.mul(x, x), start)), "total")


def in_place_readers(ctx, b, rng):
    # A cache appended to and a buffer scattered into, each read again after
    # the write: those reads see them as given.
    start = b.input([1], DType.I32, name="start")
    cache = b.input([1, 8, 2, 4], name="cache")
    buf = b.input([4, 8], name="buf")
    appended = b.sequence_append(cache, b.input([1, 2, 2, 4], name="rows"), start)
    scattered = b.scatter_row(buf, start, b.input([1, 8], name="src"))
    b.mark_output(b.add(b.sum(appended), b.sum(cache)), "cache_sums")
    b.mark_output(b.add(b.sum(scattered), b.sum(buf)), "buffer_sums")


def one_row_products_over_a_batch(ctx, b, rng):
    # A tile a row, more than a copy may walk: the steps after read them as they are
    # (or, a product by a B the run gives, transpose B instead).
    x = b.input([8200, 1, 1], name="x")
    y = b.matmul(x, b.param(ctx.tensor(weights(rng, 1, 8))))
    b.mark_output(b.silu(y), "s")
    b.mark_output(b.matmul(y, b.param(ctx.tensor(weights(rng, 8, 4)))), "p")
    b.mark_output(b.matmul(y, b.input([3, 8], name="z"), transpose_b=True), "q")
    b.mark_output(b.argmax(y), "a")
    b.mark_output(b.topk(y, 2)[0], "t")


def weight_in_several_tilings(ctx, b, rng):
    # A weight as the left operand of products by weights of other widths.
    w = b.param(ctx.tensor(weights(rng, 74, 1)))
    b.mark_output(b.matmul(w, b.param(ctx.tensor(weights(rng, 300, 1))), transpose_b=True), "a")
    b.mark_output(b.matmul(w, b.param(ctx.tensor(weights(rng, 1, 32)))), "b")
    b.mark_output(b.matmul(w, b.param(ctx.tensor(weights(rng, 3, 1))), transpose_b=True), "c")


FAMILIES = [matmul_2x32, matmul_1x32, matmul_nt_symbolic, matmul_quantized, elementwise_and_norms, views,
            attention_block, relpos_attention, kv_cache_decoder, conv1d, conv2d, recurrent, signal, rows_and_ranks,
            control_flow, sibling_products, half_prompt_siblings, prompt_append,
            in_place_readers, wide_stream_product, wide_q8_stream_product, one_row_products_over_a_batch,
            weight_in_several_tilings]


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("valid")
    out.mkdir(parents=True, exist_ok=True)
    for i, make in enumerate(FAMILIES):
        with tazu.Context(threads=1) as ctx, Builder(ctx) as b:
            make(ctx, b, np.random.default_rng(i))
            path = out / f"{make.__name__}.tazu"
            b.export(str(path.resolve()))
        size = path.stat().st_size
        assert size <= MAX_BYTES, f"{path.name}: {size} bytes"
        print(f"{path.name}: {size} bytes")


if __name__ == "__main__":
    main()
