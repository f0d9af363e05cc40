"""Wrote this folder's packages with an earlier build's Python layer (run as
`python make.py OUT_DIR` with that build on PYTHONPATH) and recorded their
inputs and outputs at two or more sizes each. Not collected as a test."""
import sys
import numpy as np
import tazu
from tazu import Builder, LoadedModel

out_dir = sys.argv[1]
rng = np.random.default_rng(7)


def f32(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def reshape_flat(b):
    x = b.input([12], name="x", dims={0: "m"})
    y = b.input([4, 3], name="y", dims={0: "n"})
    w = b.param(f32(3))
    b.mark_output(b.mul(b.add(b.reshape(x, ["n", 3]), y), w), "out")
    return [dict(x=f32(12), y=f32(4, 3)), dict(x=f32(21), y=f32(7, 3))]


def reshape_heads(b):
    x = b.input([1, 4, 128], name="x", dims={0: "batch", 1: "seq", 2: "hd"})
    g = b.input([2, 64], name="g", dims={0: "h"})
    w = b.param(f32(64, 4))
    b.mark_output(b.matmul(b.mul(b.reshape(x, ["batch", "seq", "h", 64]), g), w), "out")
    return [dict(x=f32(1, 4, 128), g=f32(2, 64)), dict(x=f32(2, 3, 192), g=f32(3, 64))]


def strided_conv(b):
    x = b.input([1, 16, 4], name="x", dims={1: "t"})
    y = b.input([1, 7, 4], name="y", dims={1: "u"})
    w = b.param(f32(3, 4, 4))
    b.mark_output(b.add(b.conv1d(x, w, stride=2), y), "out")
    return [dict(x=f32(1, 16, 4), y=f32(1, 7, 4)), dict(x=f32(1, 9, 4), y=f32(1, 4, 4))]


def position_window(b):
    x = b.input([256, 1], tazu.DType.F16, name="x", dims={0: "seq"})
    table = b.param(f32(2048, 1).astype(np.float16))
    h = b.add(x, b.slice(table, [0, 0], ["seq", 1]))
    b.mark_output(h, "out")
    b.mark_output(b.slice(h, [0, 0], [128, 1]), "prefix")
    f16 = lambda n: f32(n, 1).astype(np.float16)
    return [dict(x=f16(128)), dict(x=f16(300)), dict(x=f16(2048))]


def stft_beside_text(b):
    sig = b.input([1, 1024], name="signal", dims={1: "samples"})
    tok = b.input([1, 5, 1], tazu.DType.F16, name="text", dims={1: "tokens"})
    window = b.param(np.hanning(1024).astype(np.float32))
    table = b.param(f32(448, 1).astype(np.float16))
    spec = b.stft(sig, window, 1024, 256, center=False)
    b.mark_output(b.sum(spec, axis=2), "energy")
    b.mark_output(b.add(tok, b.slice(table, [0, 0], ["tokens", 1])), "text_out")
    f16 = lambda n: f32(1, n, 1).astype(np.float16)
    return [dict(signal=f32(1, 1024), text=f16(3)), dict(signal=f32(1, 1792), text=f16(448))]


def shared_weights(b):
    tokens = b.input([1, 4], tazu.DType.I32, name="tokens", dims={1: "seq"})
    x = b.input([2, 64], name="x", dims={0: "rows"})
    y = b.input([65, 96], name="y", dims={0: "more"})
    table = b.param(f32(100, 96))
    w = b.param(f32(64, 96))
    h = b.gather(table, tokens)
    b.mark_output(b.matmul(h, table, transpose_b=True), "tied_head")
    b.mark_output(b.matmul(x, w), "plain")
    b.mark_output(b.matmul(y, w, transpose_b=True), "rows")
    ids = lambda n: rng.integers(0, 100, (1, n)).astype(np.int32)
    return [dict(tokens=ids(1), x=f32(1, 64), y=f32(1, 96)), dict(tokens=ids(20), x=f32(2, 64), y=f32(65, 96))]


ctx = tazu.Context()
makers = [reshape_flat, reshape_heads, strided_conv, position_window, stft_beside_text, shared_weights]
# Names after the folder make only those (the rest were written by a build before).
for make in [m for m in makers if len(sys.argv) < 3 or m.__name__ in sys.argv[2:]]:
    name = make.__name__
    b = Builder(ctx)
    feeds = make(b)
    path = f"{out_dir}/{name}.tazu"
    b.export(path)
    m = LoadedModel.load(ctx, path, absolute=True)
    rec = {}
    for i, feed in enumerate(feeds):
        outs = m(**feed)
        for k, v in feed.items():
            rec[f"{i}/in/{k}"] = v
        for k, v in outs.items():
            rec[f"{i}/out/{k}"] = np.array(v)
    np.savez_compressed(f"{out_dir}/{name}.npz", **rec)
    print(name, "ok", {k: v.shape for k, v in rec.items()})
    m.close()
