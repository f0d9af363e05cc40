// Convolutions, attention, sequence operations, gathers and signal operations.
#include <algorithm>

#include "core/error_note.h"
#include "graph/program/lower_internal.h"

namespace tazu::lowering {
namespace {

// The tensor's tile with its last axis made whole.
Result<Tile> lastAxisWhole(const TiledTensor& t) noexcept {
    Tile tile = TZ_TRY(tileOf(t));
    TZ_ENSURE(tile.n >= 1 && t.shape.size() == tile.n, Error::InvalidArgument);
    tile[tile.n - 1] = t.shape[tile.n - 1];
    return tile;
}

// A weight a GPU step reads as one tile (a convolution's weight and bias, an
// LSTM cell's weights and biases). A loaded package's weight is made for the
// device, but a caller's tensor comes tiled for the CPU: it gets a one-tile
// copy, made once per device. Elsewhere the operand is taken as it is.
Result<uint32_t> wholeOnGpu(Env& e, const ValueInfo& v) noexcept {
    const uint32_t id = TZ_TRY(e.asIs(v));
    if (e.policy.isCpu() || !e.ctx.isConstant(v.id) || !isFloat(v.dtype)) return id;
    const TiledTensor* t = TZ_TRY(e.recordOfTensor(id));
    if (std::ranges::equal(t->tile_shape, v.shape)) return id;
    const Tile whole = TZ_TRY(e.singleOnGpuTile(v.dtype, v.shape));
    const Result<uint32_t> copy = e.retile(v, whole.span());
    // One too large to re-tile stays as it is, and the step refuses it.
    if (!copy && copy.error() == Error::InvalidArgument) {
        clearErrorNote();
        return id;
    }
    return copy;
}

}  // namespace

// ---- convolutions -------------------------------------------------------------------

Status lowerConv1D(Env& e) noexcept {
    const ValueInfo x = TZ_TRY(e.input(0));
    const ValueInfo w = TZ_TRY(e.input(1));
    const ValueInfo out = TZ_TRY(e.output());
    const Conv1DAttrs& p = e.node.op.conv1d;
    const size_t r = out.rank();
    TZ_ENSURE(r >= 2, Error::InvalidArgument);

    const Conv1DTiles ct = chooseConv1DTiles(e.policy, out.shape[r - 2], out.shape[r - 1]);
    Tile tile = TZ_TRY(Tile::ofRank(r));
    const TiledTensor* xt = e.record(x.id);
    const bool x_tiled = xt && xt->tile_shape.size() == r;
    if (x_tiled) {
        for (size_t i = 0; i + 1 < r; ++i) tile[i] = xt->tile_shape[i];
        // A strided output is shorter than the input: its one tile along the
        // length is the whole length, never more.
        tile[r - 2] = std::min<uint64_t>(tile[r - 2], out.shape[r - 2]);
    } else {
        for (size_t i = 0; i + 2 < r; ++i) tile[i] = 1;
        tile[r - 2] = ct.tl;
    }
    tile[r - 1] = ct.tc;
    // Depthwise: keep the input's channel tiling so each channel tile maps
    // onto the same channels of the output.
    if (x.rank() == r && x.shape[r - 1] == p.groups && p.groups == out.shape[r - 1] && x_tiled) {
        const uint64_t c = xt->tile_shape[r - 1];
        if (c >= 1 && c <= p.groups) tile[r - 1] = c;
    }

    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));
    const uint32_t tx = TZ_TRY(e.asIs(x));
    const uint32_t tw = TZ_TRY(wholeOnGpu(e, w));
    StepConv1DTiled s{.stride = p.stride, .dilation = p.dilation, .pad_left = p.pad_left,
                      .pad_right = p.pad_right, .groups = p.groups, .out = o, .x = tx, .w = tw};
    if (e.node.inputs.size() == 3) s.bias = TZ_TRY(wholeOnGpu(e, TZ_TRY(e.input(2))));
    s.pad_mode = p.pad_mode;
    return e.append(s);
}

Status lowerConv2D(Env& e) noexcept {
    const ValueInfo x = TZ_TRY(e.input(0));
    const ValueInfo w = TZ_TRY(e.input(1));
    const ValueInfo out = TZ_TRY(e.output());
    const Conv2DAttrs& p = e.node.op.conv2d;
    const size_t r = out.rank();
    TZ_ENSURE(r >= 3, Error::InvalidArgument);

    const Conv2DTiles ct = chooseConv2DTiles(e.policy, out.shape[r - 3], out.shape[r - 2], out.shape[r - 1]);
    Tile tile = TZ_TRY(Tile::ofRank(r));
    const TiledTensor* xt = e.record(x.id);
    if (xt && xt->tile_shape.size() == r) {
        for (size_t i = 0; i + 1 < r; ++i) tile[i] = xt->tile_shape[i];
        for (size_t i = r - 3; i < r - 1; ++i) tile[i] = std::min<uint64_t>(tile[i], out.shape[i]);
    } else {
        for (size_t i = 0; i + 3 < r; ++i) tile[i] = 1;
        tile[r - 3] = ct.th;
        tile[r - 2] = ct.tw;
    }
    tile[r - 1] = ct.tc;

    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));
    const uint32_t tx = TZ_TRY(e.asIs(x));
    const uint32_t tw = TZ_TRY(wholeOnGpu(e, w));
    StepConv2DTiled s{.stride_h = p.stride_h, .stride_w = p.stride_w, .dilation_h = p.dilation_h,
                      .dilation_w = p.dilation_w, .pad_top = p.pad_top, .pad_bottom = p.pad_bottom,
                      .pad_left = p.pad_left, .pad_right = p.pad_right, .groups = p.groups,
                      .out = o, .x = tx, .w = tw};
    if (e.node.inputs.size() == 3) s.bias = TZ_TRY(wholeOnGpu(e, TZ_TRY(e.input(2))));
    s.pad_mode = p.pad_mode;
    return e.append(s);
}

// ---- attention ---------------------------------------------------------------------

Status lowerAttention(Env& e) noexcept {
    const AttentionAttrs& p = e.node.op.attention;
    const ValueInfo out = TZ_TRY(e.output());
    const ValueInfo q = TZ_TRY(e.input(0));
    const ValueInfo k = TZ_TRY(e.input(1));
    const ValueInfo v = TZ_TRY(e.input(2));
    size_t next = 3;
    std::optional<ValueInfo> qpos, kvlen;
    if (p.has_query_positions) qpos = TZ_TRY(e.input(next++));
    if (p.has_kv_lengths) kvlen = TZ_TRY(e.input(next++));

    TZ_ENSURE(out.rank() == 4 && out.dtype == DType::f32, Error::InvalidArgument);
    TZ_ENSURE(isFloat(q.dtype) && isFloat(k.dtype) && isFloat(v.dtype), Error::InvalidArgument);
    if (qpos) TZ_ENSURE(qpos->dtype == DType::i32, Error::InvalidArgument);
    if (kvlen) TZ_ENSURE(kvlen->dtype == DType::i32, Error::InvalidArgument);
    const ValueInfo qkv[3] = {q, k, v};
    for (const ValueInfo& x : qkv) {
        const TiledTensor* t = TZ_TRY(e.current(x));
        TZ_ENSURE(t->rank == x.rank() && x.rank() == 4, Error::InvalidArgument);
    }

    uint32_t ids[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        const TiledTensor* t = TZ_TRY(e.current(qkv[i]));
        const Tile want = TZ_TRY(lastAxisWhole(*t));
        ids[i] = TZ_TRY(e.retile(qkv[i], want.span()));
    }
    const Tile qt = TZ_TRY(tileOf(*TZ_TRY(e.recordOfTensor(ids[0]))));
    const uint64_t otile[4] = {qt[0], qt[1], qt[2], v.shape[3]};
    const uint32_t o = TZ_TRY(e.makeOutputAs(out, DType::f32, otile));

    StepAttentionTiled s{.out = o, .q = ids[0], .k = ids[1], .v = ids[2]};
    if (qpos) {
        const TiledTensor* pt = TZ_TRY(e.current(*qpos));
        TZ_ENSURE(pt->rank == 2 && pt->tile_shape.size() == 2, Error::InvalidArgument);
        if (pt->tile_shape[0] != qt[0] || pt->tile_shape[1] != qt[1]) {
            const uint64_t want[2] = {qt[0], qt[1]};
            s.query_positions = TZ_TRY(e.retile(*qpos, want));
        } else {
            s.query_positions = TZ_TRY(e.asIs(*qpos));
        }
    }
    if (kvlen) s.kv_lengths = TZ_TRY(e.asIs(*kvlen));
    s.scale = p.scale;
    s.window = p.window;
    s.attn_logits_soft_cap = p.attn_logits_soft_cap;
    return e.append(s);
}

namespace {

// q, k or v of relative-position attention. The CPU step reads rows in the
// tiling their producer gives as long as each row is whole, so only a split
// last axis is copied; the GPU step takes one tile per (batch, head).
Result<uint32_t> relposOperand(Env& e, const ValueInfo& x, std::span<const uint64_t> slice_tile) noexcept {
    if (!e.policy.isCpu()) return e.retile(x, slice_tile);
    const TiledTensor* t = TZ_TRY(e.current(x));
    TZ_ENSURE(t->rank == 4, Error::InvalidArgument);
    const Tile want = TZ_TRY(lastAxisWhole(*t));
    return e.retile(x, want.span());
}

}  // namespace

Status lowerRelPosMHA(Env& e) noexcept {
    const RelPosMHAAttrs& p = e.node.op.relpos_mha;
    const ValueInfo out = TZ_TRY(e.output());
    TZ_ENSURE(out.rank() == 4 && out.dtype == DType::f32, Error::InvalidArgument);
    const ValueInfo q = TZ_TRY(e.input(0));
    const ValueInfo k = TZ_TRY(e.input(1));
    const ValueInfo v = TZ_TRY(e.input(2));
    const ValueInfo pos = TZ_TRY(e.input(3));
    const ValueInfo bu = TZ_TRY(e.input(4));
    const ValueInfo bv = TZ_TRY(e.input(5));
    TZ_ENSURE(q.rank() == 4 && k.rank() == 4 && v.rank() == 4 && pos.rank() == 3, Error::InvalidArgument);
    const uint64_t T = q.shape[1], D = q.shape[3], S = k.shape[1], P = pos.shape[1];

    const uint64_t qtile[4] = {1, T, 1, D};
    const uint64_t kvtile[4] = {1, S, 1, D};
    const uint64_t ptile[3] = {1, P, D};
    const uint32_t o = TZ_TRY(e.makeOutputAs(out, DType::f32, qtile));
    StepRelPosMHATiled s{.relative_zero_index = p.relative_zero_index, .out = o};
    s.q = TZ_TRY(relposOperand(e, q, qtile));
    s.k = TZ_TRY(relposOperand(e, k, kvtile));
    s.v = TZ_TRY(relposOperand(e, v, kvtile));
    s.pos_emb = TZ_TRY(e.retile(pos, ptile));
    s.pos_bias_u = TZ_TRY(e.retile(bu, bu.shape));
    s.pos_bias_v = TZ_TRY(e.retile(bv, bv.shape));
    if (p.has_mask) {
        const ValueInfo mask = TZ_TRY(e.input(6));
        s.mask = TZ_TRY(e.retile(mask, mask.shape));
    }
    s.scale = p.scale;
    s.window = p.window;
    s.attn_logits_soft_cap = p.attn_logits_soft_cap;
    return e.append(s);
}

// ---- sequence operations ---------------------------------------------------------------

Status lowerRoPE1D(Env& e) noexcept {
    const ValueInfo x = TZ_TRY(e.input(0));
    const ValueInfo pos = TZ_TRY(e.input(1));
    const ValueInfo out = TZ_TRY(e.output());
    TZ_ENSURE(x.rank() == 4 && isFloat(x.dtype), Error::InvalidArgument);
    TZ_ENSURE(pos.rank() == 2 && pos.dtype == DType::i32, Error::InvalidArgument);
    const TiledTensor* xt = TZ_TRY(e.current(x));
    TZ_ENSURE(xt->rank == 4 && xt->tile_shape.size() == 4, Error::InvalidArgument);

    const uint64_t tile[4] = {xt->tile_shape[0], xt->tile_shape[1], xt->tile_shape[2], x.shape[3]};
    const uint64_t ptile[2] = {xt->tile_shape[0], xt->tile_shape[1]};
    const uint32_t o = TZ_TRY(e.makeOutput(out, tile));
    const uint32_t tx = TZ_TRY(e.retile(x, tile));
    const uint32_t tp = TZ_TRY(e.retile(pos, ptile));
    const RoPE1DAttrs& p = e.node.op.rope1d;
    return e.append(StepRoPE1DTiled{.out = o, .x = tx, .positions = tp, .base_frequency = p.base_frequency,
                                    .scale_factor = p.scale_factor, .rope_proportion = p.rope_proportion});
}

namespace {

// The node lowered is a copy of its graph record; the two share their
// operand array.
bool sameNode(const Node& a, const Node& b) noexcept { return a.inputs.data() == b.inputs.data(); }

bool holds(std::span<const Node> nodes, const Node& self) noexcept {
    return std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return sameNode(n, self); });
}

// Whether the nodes of `nodes` from `self` on read `value` as data: a size or
// coordinate query reads none, and of `self` only the operands after the
// written one count. A list without `self` counts whole.
bool nodesRead(std::span<const Node> nodes, const Node& self, uint32_t value) noexcept {
    size_t first = 0;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (sameNode(nodes[i], self)) first = i;
    for (size_t i = first; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        if (n.op.tag == OpTag::Dim || n.op.tag == OpTag::Iota) continue;
        for (size_t k = sameNode(n, self) ? 1 : 0; k < n.inputs.size(); ++k)
            if (n.inputs[k] == value) return true;
    }
    return false;
}

// Whether anything after `self` reads `value`: in a region (an If branch, a
// Loop body) what follows in it and its outputs (the value names its own
// tensor again once the region is left); at the top level what follows,
// the program's outputs and every region.
bool readAfter(const Graph& g, const Node& self, uint32_t value) noexcept {
    auto listed = [value](std::span<const uint32_t> ids) {
        return std::find(ids.begin(), ids.end(), value) != ids.end();
    };
    for (const Region& r : g.regions)
        if (holds(r.nodes, self)) return nodesRead(r.nodes, self, value) || listed(r.outputs);
    if (nodesRead(g.nodes, self, value) || listed(g.outputs)) return true;
    for (const Region& r : g.regions)
        if (nodesRead(r.nodes, self, value) || listed(r.outputs)) return true;
    return false;
}

// A step that writes its first operand's tensor in place (a sequence append,
// a row scatter) leaves that tensor to its output. A value is what it was
// when it was made, so when anything read later reads the operand itself,
// the operand's contents are first copied and the operand names the copy
// from here on. The written tensor stays the same one, so a cache keeps its
// policy and a state slot its binding.
Status keepOperandAsGiven(Env& e, const ValueInfo& in, uint32_t written) noexcept {
    if (!readAfter(e.graph, e.node, in.id)) return ok();
    const TiledTensor* t = TZ_TRY(e.recordOfTensor(written));
    const uint32_t kept = TZ_TRY(e.ctx.allocTensor(in.dtype, in.shape, t->tile_shape));
    TZ_TRY(e.append(StepReTileCopyScalar{.dst = kept, .src = written}));
    return e.ctx.setValueTensor(in.id, kept);
}

}  // namespace

Status lowerSequenceAppend(Env& e) noexcept {
    const ValueInfo cache = TZ_TRY(e.input(0));
    const ValueInfo rows = TZ_TRY(e.input(1));
    const ValueInfo end = TZ_TRY(e.input(2));
    const ValueInfo out = TZ_TRY(e.output());
    // The cache first: rows that are the cache itself then read it as given.
    const ValueInfo two[2] = {cache, rows};
    uint32_t ids[2] = {};
    for (size_t i = 0; i < 2; ++i) {
        const TiledTensor* t = TZ_TRY(e.current(two[i]));
        TZ_ENSURE(t->rank == two[i].rank(), Error::InvalidArgument);
        const Tile want = TZ_TRY(lastAxisWhole(*t));
        ids[i] = TZ_TRY(e.retile(two[i], want.span()));
        if (i == 0) TZ_TRY(keepOperandAsGiven(e, cache, ids[0]));
    }
    const uint32_t te = TZ_TRY(e.asIs(end));
    // The output is the cache itself: later readers read the appended cache.
    TZ_TRY(e.ctx.setValueTensor(out.id, ids[0]));
    return e.append(StepSequenceAppendTiled{.cache = ids[0], .new_kv = ids[1], .end_index = te});
}

Status lowerScatterRow(Env& e) noexcept {
    const ValueInfo buf = TZ_TRY(e.input(0));
    const ValueInfo idx = TZ_TRY(e.input(1));
    const ValueInfo src = TZ_TRY(e.input(2));
    const ValueInfo out = TZ_TRY(e.output());
    const uint32_t tb = TZ_TRY(e.retile(buf, buf.shape));
    TZ_TRY(keepOperandAsGiven(e, buf, tb));
    const uint64_t one[1] = {1};
    const uint32_t ti = TZ_TRY(e.retile(idx, one));
    const uint32_t ts = TZ_TRY(e.retile(src, src.shape));
    // The output is the buffer itself.
    TZ_TRY(e.ctx.setValueTensor(out.id, tb));
    return e.append(StepScatterRow{.buf = tb, .idx = ti, .src = ts});
}

// ---- gathers -----------------------------------------------------------------------------

Status lowerGather(Env& e) noexcept {
    const ValueInfo data = TZ_TRY(e.input(0));
    const ValueInfo idx = TZ_TRY(e.input(1));
    const ValueInfo out = TZ_TRY(e.output());
    const GatherAttrs& p = e.node.op.gather;
    const uint32_t axis = TZ_TRY(allocation::normalizeAxis(p.axis, data.rank()));

    if (axis == 0 && p.batch_dims == 0) {
        if (data.rank() != 2 || idx.rank() != 2 || out.rank() != 3 || idx.dtype != DType::i32)
            return failNoted(Error::InvalidArgument,
                             "gather: rows of a rank-2 table take i32 indices of rank 2 [B, L]; here a table of "
                             "rank %zu and indices of rank %zu",
                             data.rank(), idx.rank());
        TZ_ENSURE(isFloat(data.dtype) || data.dtype == DType::q8_0, Error::InvalidArgument);
        const uint64_t otile[3] = {1, chooseTileShape1D(e.policy, idx.shape[1]), data.shape[1]};
        const uint32_t o = TZ_TRY(e.makeOutput(out, otile));
        const uint32_t ti = TZ_TRY(e.retile(idx, idx.shape));
        uint32_t table = TZ_TRY(e.asIs(data));
        const TiledTensor* tt = TZ_TRY(e.recordOfTensor(table));
        TZ_ENSURE(tt->tile_shape.size() == 2 && tt->tile_counts.size() == 2, Error::InvalidArgument);
        if (data.dtype == DType::q8_0) {
            // Quantized tables are never copied: they must hold whole rows.
            if (tt->quant_axis != 1)
                return failNoted(Error::InvalidArgument,
                                 "gather: a q8_0 table must be blocked along its rows, axis 1; this one is "
                                 "blocked along axis %u",
                                 unsigned(tt->quant_axis));
            if (tt->tile_shape[1] != data.shape[1])
                return failNoted(Error::InvalidArgument,
                                 "gather: a q8_0 table's tiles must hold whole rows of %llu, this one's hold %llu",
                                 (unsigned long long)data.shape[1], (unsigned long long)tt->tile_shape[1]);
        } else if (tt->tile_counts[1] != 1) {
            const uint64_t want[2] = {chooseTileShape1D(e.policy, data.shape[0]), data.shape[1]};
            table = TZ_TRY(e.retile(data, want));
        }
        return e.append(StepGatherRowsTiled{.out = o, .table = table, .indices = ti});
    }

    if (axis != 1 || p.batch_dims != 1 || data.rank() != 3 || idx.rank() != 2 || out.rank() != 3)
        return failNoted(Error::InvalidArgument,
                         "gather: axis %u with batch_dims %llu over data of rank %zu is no supported form (axis 0 "
                         "over a rank-2 table, or axis 1 with batch_dims 1 over rank-3 data, by indices [B, L])",
                         axis, (unsigned long long)p.batch_dims, data.rank());
    const uint64_t otile[3] = {1, chooseTileShape1D(e.policy, idx.shape[1]), data.shape[2]};
    const uint32_t o = TZ_TRY(e.makeOutput(out, otile));
    const uint32_t ti = TZ_TRY(e.retileAs(idx, DType::i32, idx.shape));
    const uint64_t dtile[3] = {1, chooseTileShape1D(e.policy, data.shape[1]), data.shape[2]};
    const uint32_t td = TZ_TRY(e.retile(data, dtile));
    return e.append(StepGatherTiled{.out = o, .data = td, .indices = ti, .axis = 1, .batch_dims = 1});
}

// ---- signal operations ------------------------------------------------------------------

namespace {

// The output of a signal operation or LSTM cell, on one tile, and its inputs
// as they are stored (weights on a GPU as one tile).
struct SignalIds {
    ValueInfo out;
    uint32_t o = 0;
    uint32_t in[7] = {};
};

Result<SignalIds> signalIds(Env& e) noexcept {
    SignalIds ids;
    ids.out = TZ_TRY(e.output());
    const Tile tile = TZ_TRY(e.singleOnGpuTile(ids.out.dtype, ids.out.shape));
    ids.o = TZ_TRY(e.makeOutput(ids.out, tile.span()));
    const size_t n = e.node.inputs.size();
    TZ_ENSURE(n <= 7, Error::InvalidArgument);
    for (size_t i = 0; i < n; ++i) ids.in[i] = TZ_TRY(wholeOnGpu(e, TZ_TRY(e.input(i))));
    return ids;
}

}  // namespace

Status lowerRFFT(Env& e) noexcept {
    const SignalIds s = TZ_TRY(signalIds(e));
    const ValueInfo& out = s.out;
    TZ_ENSURE(out.rank() >= 1 && out.shape[out.rank() - 1] >= 2, Error::InvalidArgument);
    return e.append(StepRFFT{.n_fft = out.shape[out.rank() - 1] - 2, .out = s.o, .x = s.in[0]});
}

Status lowerSTFT(Env& e) noexcept {
    const SignalIds s = TZ_TRY(signalIds(e));
    TZ_ENSURE(s.out.rank() >= 2, Error::InvalidArgument);
    const STFTAttrs& p = e.node.op.stft;
    return e.append(StepSTFT{.n_fft = p.n_fft, .hop_length = p.hop_length, .num_frames = s.out.shape[1],
                             .out = s.o, .signal = s.in[0], .window = s.in[1], .center = p.center});
}

Status lowerLSTMCell(Env& e) noexcept {
    const SignalIds s = TZ_TRY(signalIds(e));
    StepLSTMCellFused step{.out_state = s.o, .x = s.in[0], .h_prev = s.in[1], .c_prev = s.in[2], .w_ih = s.in[3],
                           .w_hh = s.in[4]};
    if (e.node.op.lstm_cell.has_bias) {
        step.b_ih = s.in[5];
        step.b_hh = s.in[6];
    }
    return e.append(step);
}

}  // namespace tazu::lowering
