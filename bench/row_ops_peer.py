#!/usr/bin/env python3
"""Rotary embedding, top-k and reductions next to ONNX Runtime and numpy, in
one run.

Cases:
  rope  x [1, 4096, 32, 128] f32 (4096 tokens of 4096 features as 32 heads of
        128), positions 0..4095, base 10000, every pair rotated;
  topk  k = 40, largest, over the rows of [32, 128000] f32;
  sum   the sum of every element of [4096, 4096] f32;
  mean  the mean of each row of [4096, 4096] f32;
  ge_i32, add_i32, add_f32
        a [2048, 1] column against a [1, 2048] row (a causal mask from
        positions, an index grid), i32 and the same in f32; numpy's ge gives
        its natural bool array, ONNX Runtime's GreaterOrEqual bool too.

tazu runs a compiled one-operation model through the Python layer (inputs
bound once, already tiled as the step reads them, `run()` timed, the output
not read back). ONNX Runtime runs the
same operation in a session (RotaryEmbedding of opset 23 with its cosine and
sine tables computed in the graph from the positions, TopK of opset 11), with
intra-op threads set to the thread count. numpy (single-threaded: its
element-wise operations do not split work) runs the textbook form: tables
from the positions, then the rotation; argpartition then a sort of the k.

Each figure is the best of several repetitions; ratios are peer time over
tazu time, so above 1 means tazu is faster. Threads: 1 and every CPU this
process may run on (override with --threads N).

After the table: our i32 broadcasts over our f32 one (below 1.5 is the aim)
and the processor's name.

Usage: row_ops_peer.py [--reps N] [--threads N] [--cases rope,topk,sum,mean,ge_i32,add_i32,add_f32]
"""
import gc
import os
import sys
import time

# numpy runs single-threaded here; an idle OpenBLAS pool of one thread per CPU
# in this process would only compete with the pools being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import tazu
from _peer_util import take
from tazu import DType, LoadedModel
from tazu.builder import BinaryOp, Op

args = sys.argv[1:]
REPS = int(take(args, "--reps", 10))
THREADS = sorted({1, int(take(args, "--threads", len(os.sched_getaffinity(0))))})
ONLY = [c for c in take(args, "--cases", "").split(",") if c]

ROPE_SHAPE = (1, 4096, 32, 128)
BASE = 10000.0
TOPK_SHAPE = (32, 128000)
K = 40
REDUCE_SHAPE = (4096, 4096)
MASK_N = 2048


def best_time(fn):
    fn()
    best = float("inf")
    for _ in range(REPS):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# ---- inputs -------------------------------------------------------------------------

rng = np.random.default_rng(0)
rope_x = rng.standard_normal(ROPE_SHAPE).astype(np.float32)
rope_pos = np.arange(ROPE_SHAPE[1], dtype=np.int32).reshape(1, -1)
topk_x = rng.standard_normal(TOPK_SHAPE).astype(np.float32)
reduce_x = rng.standard_normal(REDUCE_SHAPE).astype(np.float32)
mask_col = rng.integers(0, MASK_N, (MASK_N, 1), dtype=np.int32)
mask_row = np.arange(MASK_N, dtype=np.int32).reshape(1, MASK_N)
mask_feeds = {"i32": {"x": mask_col, "y": mask_row},
              "f32": {"x": mask_col.astype(np.float32), "y": mask_row.astype(np.float32)}}


# ---- tazu -------------------------------------------------------------------------------

def tiled(ctx, values, tile):
    """A tensor already tiled as the compiled step wants it, so the run holds
    no re-tiling copy of the input."""
    t = ctx.empty(values.shape, DType.I32 if values.dtype == np.int32 else DType.F32, tile_shape=tile)
    t.write(values)
    return t


def tazu_model(ctx, build):
    with tazu.Builder(ctx) as b:
        build(b)
        return LoadedModel.from_compiled(b.compile())


def tazu_rope(ctx):
    def build(b):
        x = b.input(list(ROPE_SHAPE))
        b.name(x, "x")
        p = b.input([1, ROPE_SHAPE[1]], DType.I32)
        b.name(p, "pos")
        b.mark_output(b.op(Op.ROPE1D, [x, p], rope1d={"base_frequency": BASE, "scale_factor": 1.0,
                                                        "rope_proportion": 1.0}), "out")

    m = tazu_model(ctx, build)
    m.bind("x", tiled(ctx, rope_x, (1, 1) + ROPE_SHAPE[2:]))
    m.bind("pos", tiled(ctx, rope_pos, (1, 1)))
    return m


def tazu_topk(ctx):
    def build(b):
        x = b.input(list(TOPK_SHAPE))
        b.name(x, "x")
        v, i = b.topk(x, K, -1, True)
        b.mark_output(v, "values")
        b.mark_output(i, "indices")

    m = tazu_model(ctx, build)
    m.bind("x", tiled(ctx, topk_x, TOPK_SHAPE))
    return m


def tazu_reduce(ctx, axis, tile):
    def build(b):
        x = b.input(list(REDUCE_SHAPE))
        b.name(x, "x")
        if axis is None:
            b.mark_output(b.sum(x), "out")
        else:
            b.mark_output(b.mean(x, axis), "out")

    m = tazu_model(ctx, build)
    m.bind("x", tiled(ctx, reduce_x, tile))
    return m


def tazu_sum(ctx):
    return tazu_reduce(ctx, None, (64, 64))


def tazu_mean(ctx):
    # Whole rows per tile: each output value is one run of the range sum.
    return tazu_reduce(ctx, 1, (64, REDUCE_SHAPE[1]))


def tazu_outer(op, dt):
    """Column op row, both tiled as the step reads them."""
    feeds = mask_feeds[dt]

    def make(ctx):
        def build(b):
            x = b.input([MASK_N, 1], DType.I32 if dt == "i32" else DType.F32)
            b.name(x, "x")
            y = b.input([1, MASK_N], DType.I32 if dt == "i32" else DType.F32)
            b.name(y, "y")
            b.mark_output(b.op(Op.ELEMWISE, [x, y], elemwise={"op": op}), "out")

        m = tazu_model(ctx, build)
        m.bind("x", tiled(ctx, feeds["x"], (64, 1)))
        m.bind("y", tiled(ctx, feeds["y"], (1, 64)))
        return m

    return make


# ---- ONNX Runtime ---------------------------------------------------------------------------

def ort_session(model, threads):
    import onnxruntime as ort

    so = ort.SessionOptions()
    so.intra_op_num_threads = threads
    so.inter_op_num_threads = 1
    so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    return ort.InferenceSession(model.SerializeToString(), so, providers=["CPUExecutionProvider"])


def ort_rope_model():
    from onnx import TensorProto, helper, numpy_helper

    b, s, h, d = ROPE_SHAPE
    half = d // 2
    inv_freq = (BASE ** (-2.0 * np.arange(half) / d)).astype(np.float32).reshape(1, half)
    nodes = [
        # x as [b, s, heads * d]: the same bytes as tazu's [b, s, heads, d].
        # tables [s, half] from the positions: angle = position * inverse frequency
        helper.make_node("Cast", ["pos"], ["posf"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["posf", "col"], ["posc"]),
        helper.make_node("Mul", ["posc", "inv_freq"], ["angles"]),
        helper.make_node("Cos", ["angles"], ["cos"]),
        helper.make_node("Sin", ["angles"], ["sin"]),
        helper.make_node("Cast", ["pos"], ["pos64"], to=TensorProto.INT64),
        helper.make_node("RotaryEmbedding", ["x", "cos", "sin", "pos64"], ["out"], interleaved=0, num_heads=h),
    ]
    graph = helper.make_graph(
        nodes, "rope",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [b, s, h * d]),
         helper.make_tensor_value_info("pos", TensorProto.INT32, [b, s])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [b, s, h * d])],
        [numpy_helper.from_array(inv_freq, "inv_freq"), numpy_helper.from_array(np.array([-1, 1], np.int64), "col")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 23)], ir_version=11)


def ort_topk_model():
    from onnx import TensorProto, helper, numpy_helper

    graph = helper.make_graph(
        [helper.make_node("TopK", ["x", "k"], ["values", "indices"], axis=-1, largest=1, sorted=1)], "topk",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(TOPK_SHAPE))],
        [helper.make_tensor_value_info("values", TensorProto.FLOAT, [TOPK_SHAPE[0], K]),
         helper.make_tensor_value_info("indices", TensorProto.INT64, [TOPK_SHAPE[0], K])],
        [numpy_helper.from_array(np.array([K], np.int64), "k")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=11)


def ort_reduce_model(op, keep, axes):
    from onnx import TensorProto, helper

    kw = {"keepdims": keep}
    if axes is not None:
        kw["axes"] = axes
    out_shape = [1] if axes is None else [REDUCE_SHAPE[0]]
    graph = helper.make_graph(
        [helper.make_node(op, ["x"], ["r"], **kw), helper.make_node("Reshape", ["r", "shape"], ["out"])], op,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(REDUCE_SHAPE))],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, out_shape)],
        [helper.make_tensor("shape", TensorProto.INT64, [1], out_shape)])
    # Opset 11: axes are an attribute of both operators.
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], ir_version=11)


def ort_outer_model(op, dt):
    from onnx import TensorProto, helper

    t = TensorProto.INT32 if dt == "i32" else TensorProto.FLOAT
    out_t = TensorProto.BOOL if op == "GreaterOrEqual" else t

    def make():
        graph = helper.make_graph(
            [helper.make_node(op, ["x", "y"], ["out"])], op,
            [helper.make_tensor_value_info("x", t, [MASK_N, 1]), helper.make_tensor_value_info("y", t, [1, MASK_N])],
            [helper.make_tensor_value_info("out", out_t, [MASK_N, MASK_N])])
        return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=11)

    return make


def ort_sum_model():
    return ort_reduce_model("ReduceSum", 0, None)


def ort_mean_model():
    return ort_reduce_model("ReduceMean", 0, [1])


# ---- numpy ------------------------------------------------------------------------------------

def numpy_rope():
    d = ROPE_SHAPE[3]
    half = d // 2
    inv_freq = (BASE ** (-2.0 * np.arange(half) / d)).astype(np.float32)
    ang = rope_pos[0].astype(np.float32)[:, None] * inv_freq
    cos, sin = np.cos(ang)[None, :, None, :], np.sin(ang)[None, :, None, :]
    x1, x2 = rope_x[..., :half], rope_x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x1 * sin + x2 * cos], axis=-1)


def numpy_topk():
    part = np.argpartition(-topk_x, K - 1, axis=-1)[:, :K]
    vals = np.take_along_axis(topk_x, part, axis=-1)
    order = np.argsort(-vals, axis=-1, kind="stable")
    return np.take_along_axis(vals, order, axis=-1), np.take_along_axis(part, order, axis=-1)


def numpy_sum():
    return reduce_x.sum(dtype=np.float32).reshape(1)


def numpy_mean():
    return reduce_x.mean(axis=1)


def numpy_outer(fn, dt):
    x, y = mask_feeds[dt]["x"], mask_feeds[dt]["y"]
    return lambda: fn(x, y)


# ---- run ----------------------------------------------------------------------------------------

def check(ours, ort_out, np_out, what):
    """The three agree before anything is timed."""
    if what == "rope":
        np.testing.assert_allclose(ours, np_out, atol=2e-3)
        np.testing.assert_allclose(ort_out.reshape(np_out.shape), np_out, atol=2e-3)
    elif what in ("ge_i32", "add_i32", "add_f32"):
        np.testing.assert_array_equal(ours, np_out.astype(ours.dtype))
        np.testing.assert_array_equal(ort_out, np_out)
    elif what in ("sum", "mean"):
        np.testing.assert_allclose(ours.reshape(np_out.shape), np_out, rtol=1e-3, atol=1e-3)
        np.testing.assert_allclose(ort_out.reshape(np_out.shape), np_out, rtol=1e-3, atol=1e-3)
    else:
        np.testing.assert_array_equal(ours, np_out[0])
        np.testing.assert_array_equal(ort_out, np_out[0])


def main():
    import onnxruntime as ort

    rows = []
    cases = (
        ("rope", tazu_rope, ort_rope_model, {"x": rope_x.reshape(1, ROPE_SHAPE[1], -1), "pos": rope_pos},
         numpy_rope, "out"),
        ("topk", tazu_topk, ort_topk_model, {"x": topk_x}, numpy_topk, "values"),
        ("sum", tazu_sum, ort_sum_model, {"x": reduce_x}, numpy_sum, "out"),
        ("mean", tazu_mean, ort_mean_model, {"x": reduce_x}, numpy_mean, "out"),
        ("ge_i32", tazu_outer(BinaryOp.GE, "i32"), ort_outer_model("GreaterOrEqual", "i32"), mask_feeds["i32"],
         numpy_outer(np.greater_equal, "i32"), "out"),
        ("add_i32", tazu_outer(BinaryOp.ADD, "i32"), ort_outer_model("Add", "i32"), mask_feeds["i32"],
         numpy_outer(np.add, "i32"), "out"),
        ("add_f32", tazu_outer(BinaryOp.ADD, "f32"), ort_outer_model("Add", "f32"), mask_feeds["f32"],
         numpy_outer(np.add, "f32"), "out"),
    )
    cases = tuple(c for c in cases if not ONLY or c[0] in ONLY)
    np_times = {what: best_time(fn) for what, _, _, _, fn, _ in cases}
    np_outs = {what: fn() for what, _, _, _, fn, _ in cases}
    for threads in THREADS:
        with tazu.Context(threads=threads) as ctx:
            for what, make_ours, make_ort, feeds, _, out_name in cases:
                np_t, np_out = np_times[what], np_outs[what]
                # Each is timed while the other holds no threads: ONNX Runtime's
                # workers keep spinning after a run and would take CPUs from ours.
                m = make_ours(ctx)
                m.run()
                ours_out = m.output(out_name)
                ours_t = best_time(m.run)
                m.close()
                sess = ort_session(make_ort(), threads)
                check(ours_out, sess.run([out_name], feeds)[0], np_out, what)
                ort_t = best_time(lambda: sess.run(None, feeds))
                del sess
                gc.collect()
                rows.append((what, threads, ours_t, ort_t, np_t if threads == 1 else None))

    print(f"tazu vs ONNX Runtime {ort.__version__} and numpy {np.__version__}: best of {REPS} runs, ms; "
          f"ratio = peer / tazu (above 1: tazu faster)")
    print(f"  rope: x {list(ROPE_SHAPE)} f32;  topk: k={K} over {list(TOPK_SHAPE)} f32;  "
          f"sum (all) and mean (rows) of {list(REDUCE_SHAPE)} f32;  "
          f"ge/add: [{MASK_N}, 1] op [1, {MASK_N}]")
    print(f"{'case':<8}{'threads':>6}{'tazu':>9}{'onnxrt':>9}{'ratio':>7}{'numpy':>9}{'ratio':>7}")
    for what, threads, ours_t, ort_t, np_t in rows:
        npcol = f"{np_t * 1e3:>9.2f}{np_t / ours_t:>7.2f}" if np_t is not None else f"{'-':>9}{'-':>7}"
        print(f"{what:<8}{threads:>6}{ours_t * 1e3:>9.2f}{ort_t * 1e3:>9.2f}{ort_t / ours_t:>7.2f}{npcol}")
    ours = {(what, threads): t for what, threads, t, _, _ in rows}
    for threads in THREADS:
        if ("add_f32", threads) not in ours:
            continue
        f32 = ours[("add_f32", threads)]
        parts = [f"{w} {ours[(w, threads)] / f32:.2f}" for w in ("ge_i32", "add_i32") if (w, threads) in ours]
        print(f"tazu i32 / f32 time, [{MASK_N}, 1] op [1, {MASK_N}], {threads} thread(s): {', '.join(parts)}")
    print(f"processor: {processor_name()}")


def processor_name():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


if __name__ == "__main__":
    main()
