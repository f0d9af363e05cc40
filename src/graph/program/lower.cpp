// lowerNode's dispatch, its failure trace, and the element-wise, copy and
// view operations. The other families live in lower_*.cpp.
#include "graph/program/lower.h"

#include <cstdio>
#include <cstring>

#include "core/error_note.h"
#include "core/shape_text.h"
#include "core/utils.h"
#include "graph/program/broadcast_plan.h"
#include "graph/program/lower_internal.h"
#include "graph/tile_regroup.h"

namespace tazu {

namespace lowering {

// ---- element-wise -------------------------------------------------------------

Status lowerElemwiseBinary(Env& e) noexcept {
    const ValueInfo a = TZ_TRY(e.input(0));
    const ValueInfo b = TZ_TRY(e.input(1));
    const ValueInfo out = TZ_TRY(e.output());
    const size_t r = out.rank();
    TZ_ENSURE(a.rank() <= r && b.rank() <= r, Error::InvalidArgument);

    // Borrow the tiling of an input the output matches, so no copy is needed.
    const TiledTensor* borrowed = nullptr;
    uint32_t from = a.id;
    if (sameSizes(out.shape, a.shape)) borrowed = e.record(a.id);
    if (!borrowed && sameSizes(out.shape, b.shape)) borrowed = e.record(from = b.id);
    Tile otile;
    if (borrowed && borrowed->tile_shape.size() == r)
        otile = TZ_TRY(e.borrowedTile(*borrowed, from, out.shape, {out.dtype, a.dtype, b.dtype}));
    else otile = TZ_TRY(e.defaultTile(out.dtype, out.shape));

    // Right-aligned input tiles: 1 where the input broadcasts.
    auto inputTile = [&](const ValueInfo& x) -> Result<Tile> {
        Tile t = TZ_TRY(Tile::ofRank(x.rank()));
        for (size_t i = 0; i < x.rank(); ++i) t[i] = x.shape[i] == 1 ? 1 : otile[r - x.rank() + i];
        return t;
    };
    const Tile atile = TZ_TRY(inputTile(a));
    const Tile btile = TZ_TRY(inputTile(b));

    const uint32_t o = TZ_TRY(e.makeOutput(out, otile.span()));
    const uint32_t ta = TZ_TRY(e.retile(a, atile.span()));
    const uint32_t tb = TZ_TRY(e.retile(b, btile.span()));
    const ElementwiseBroadcastPlan plan = TZ_TRY(makeElementwiseBroadcastPlan(a.shape, b.shape, out.shape));
    StepElemwiseBinaryTiled s{.out = o, .a = ta, .b = tb};
    s.op = e.node.op.elemwise_binary.op;
    s.act = UnaryOp::gelu;  // read only by gate steps, which lowering never makes
    s.broadcast = plan;
    return e.append(s);
}

Status lowerUnaryOrCast(Env& e) noexcept {
    const ValueInfo x = TZ_TRY(e.input(0));
    const ValueInfo out = TZ_TRY(e.output());
    Tile tile;
    const TiledTensor* xt = e.record(x.id);
    if (xt && xt->tile_shape.size() == out.rank())
        tile = TZ_TRY(e.borrowedTile(*xt, x.id, out.shape, {out.dtype, x.dtype}));
    else tile = TZ_TRY(e.defaultTile(out.dtype, out.shape));
    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));
    const uint32_t tx = TZ_TRY(e.retile(x, tile.span()));
    if (e.node.op.tag == OpTag::Cast)
        return e.append(StepCastTiled{.out = o, .x = tx, .to_dtype = e.node.op.cast.to_dtype});
    return e.append(StepUnaryTiled{.out = o, .a = tx, .op = e.node.op.unary.op});
}

// ---- copies and views -------------------------------------------------------------

Status lowerCopy(Env& e) noexcept {
    const ValueInfo src = TZ_TRY(e.input(0));
    const ValueInfo out = TZ_TRY(e.output());
    Tile tile = TZ_TRY(e.defaultTile(out.dtype, out.shape));
    // A source the policy would not let a copy re-tile (past its batch tile
    // grid, say) is copied in the tiles it has.
    if (const TiledTensor* cur = TZ_TRY(e.current(src));
        !isQuantized(src.dtype) && retileLimit(e.policy, out.shape, *cur, tile.span()) != RetileLimit::none)
        tile = TZ_TRY(Tile::copyOf(cur->tile_shape));
    const uint32_t ts = TZ_TRY(e.retileKeepQuant(src, tile.span()));
    // A copy of quantized blocks holds them along the source's axis.
    const uint8_t axis = isQuantized(src.dtype) ? TZ_TRY(e.recordOfTensor(ts))->quant_axis : 0;
    const uint32_t o = TZ_TRY(e.ctx.ensureValueTensor(out.id, out.dtype, out.shape, tile.span(), axis));
    return e.append(StepCopyTiled{.dst = o, .src = ts});
}

namespace {

// A view's output and its source as it is stored.
struct ViewIds {
    uint32_t dst, src;
};

Result<ViewIds> viewIds(Env& e) noexcept {
    const ValueInfo src = TZ_TRY(e.input(0));
    const ValueInfo out = TZ_TRY(e.output());
    TZ_ENSURE(!isQuantized(src.dtype), Error::InvalidArgument);
    const Tile tile = TZ_TRY(e.defaultTile(out.dtype, out.shape));
    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));
    const uint32_t ts = TZ_TRY(e.asIs(src));
    return ViewIds{o, ts};
}

}  // namespace

// A reshape that only regroups the source's axes takes the tiling that holds
// the source tiles one for one: the two then share a layout, and the copy can
// become a view. Other reshapes take the default tiling.
Status lowerReshapeView(Env& e) noexcept {
    const ValueInfo src = TZ_TRY(e.input(0));
    const ValueInfo out = TZ_TRY(e.output());
    TZ_ENSURE(!isQuantized(src.dtype), Error::InvalidArgument);
    const uint32_t ts = TZ_TRY(e.asIs(src));
    const TiledTensor* st = TZ_TRY(e.recordOfTensor(ts));
    Tile tile = TZ_TRY(e.defaultTile(out.dtype, out.shape));
    Tile regrouped = TZ_TRY(Tile::ofRank(out.rank()));
    if (e.policy.isCpu() && st->dtype == out.dtype &&
        regroupTile(st->shape, st->tile_shape, out.shape, regrouped.mut()))
        tile = regrouped;
    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));
    return e.append(StepReshapeScalar{.dst = o, .src = ts});
}

Status lowerTranspose2D(Env& e) noexcept {
    const ViewIds v = TZ_TRY(viewIds(e));
    return e.append(StepTranspose2DScalar{.dst = v.dst, .src = v.src});
}

Status lowerSliceND(Env& e) noexcept {
    const ViewIds v = TZ_TRY(viewIds(e));
    const std::span<const uint64_t> starts = e.node.op.view_slice_nd.starts;
    TZ_ENSURE(!starts.empty() && starts.size() <= MAX_RANK, Error::InvalidArgument);
    return e.append(TZ_TRY(StepSliceNDScalar::make(v.dst, v.src, starts)));
}

}  // namespace lowering

namespace {

Status lowerByOp(lowering::Env& e) noexcept {
    using namespace lowering;
    switch (e.node.op.tag) {
        case OpTag::MatMul: return lowerMatMul(e);
        case OpTag::MatMulNT: return lowerMatMulNT(e);
        case OpTag::ElemwiseBinary: return lowerElemwiseBinary(e);
        case OpTag::Unary:
        case OpTag::Cast: return lowerUnaryOrCast(e);
        case OpTag::Copy: return lowerCopy(e);
        case OpTag::ViewReshape:
        case OpTag::ViewSqueeze:
        case OpTag::ViewUnsqueeze: return lowerReshapeView(e);
        case OpTag::ViewTranspose2D: return lowerTranspose2D(e);
        case OpTag::ViewSliceND: return lowerSliceND(e);
        case OpTag::Softmax: return lowerSoftmax(e);
        case OpTag::LayerNorm:
        case OpTag::RMSNorm: return lowerNorm(e);
        case OpTag::ArgMax: return lowerArgMax(e);
        case OpTag::TopK: return lowerTopK(e);
        case OpTag::Reduce: return lowerReduce(e);
        case OpTag::Concat: return lowerConcat(e);
        case OpTag::Conv1D: return lowerConv1D(e);
        case OpTag::Conv2D: return lowerConv2D(e);
        case OpTag::Attention: return lowerAttention(e);
        case OpTag::RelPosMHA: return lowerRelPosMHA(e);
        case OpTag::RoPE1D: return lowerRoPE1D(e);
        case OpTag::SequenceAppend: return lowerSequenceAppend(e);
        case OpTag::ScatterRow: return lowerScatterRow(e);
        case OpTag::Gather: return lowerGather(e);
        case OpTag::RFFT: return lowerRFFT(e);
        case OpTag::STFT: return lowerSTFT(e);
        case OpTag::LSTMCell: return lowerLSTMCell(e);
        case OpTag::If: return lowerIf(e);
        case OpTag::Loop: return lowerLoop(e);
        case OpTag::Dim:
        case OpTag::Iota: return lowerDimOrIota(e);
    }
    return fail(Error::InvalidArgument);
}

}  // namespace

Status lowerNode(Allocator& allocator, const Graph& graph, const Node& node, StorageManager& mgr,
                 const TilePolicy& policy, allocation::Context& ctx, Vec<PlacedStep>& steps,
                 Vec<Block>& blocks) noexcept {
    TZ_ENSURE(opInputCountValid(node), Error::InvalidArgument);
    lowering::Env e{allocator, graph, node, mgr, policy, ctx, steps, blocks};
    // The node's operands are pinned only while it is lowered.
    const allocation::OperandPins::Mark mark = ctx.pins.mark();
    const Status s = lowerByOp(e);
    ctx.pins.release(mark);
    return s;
}

namespace {

void traceValue(allocation::TraceLine& line, const Graph& graph, uint32_t id) noexcept {
    std::optional<DType> dt;
    std::span<const uint64_t> shape;
    if (id < graph.values.size()) {
        dt = graph.values[id].dtype;
        shape = graph.values[id].shape;
    }
    line.text("dtype=").dtype(dt).text(" shape=").extents(shape).text("\n");
}

// The caller's note for a node the plan could not take: the operation and
// its operands, then the refused copy, if that is why; a note of the node's
// own lowering already names it and stays as it is.
void noteNode(const Graph& graph, const Node& node, Error e) noexcept {
    const char* note = errorNote(e);
    if (note ? std::strncmp(note, kCopyRefusalNote, sizeof kCopyRefusalNote - 1) != 0
             : e != Error::InvalidArgument && e != Error::Unsupported)
        return;
    char inner[kErrorNoteCap] = {};
    if (note) std::snprintf(inner, sizeof inner, "%s", note);  // the note is rewritten below
    char what[kErrorNoteCap];
    int at = std::snprintf(what, sizeof what, "%s of", opTagName(node.op.tag));
    for (size_t i = 0; i < node.inputs.size() && i < 3 && at > 0 && size_t(at) < sizeof what; ++i) {
        const uint32_t id = node.inputs[i];
        if (id >= graph.values.size()) break;
        const Value& v = graph.values[id];
        at += std::snprintf(what + at, sizeof what - size_t(at), "%s %s %s", i ? "," : "",
                            v.dtype ? dtypeName(*v.dtype) : "?",
                            ShapeText(std::span<const uint64_t>(v.shape)).c_str());
    }
    if (node.inputs.size() > 3 && at > 0 && size_t(at) < sizeof what)
        std::snprintf(what + at, sizeof what - size_t(at), ", ...");
    if (note) noteError(e, "%s: %s", what, inner);
    else noteError(e, "%s could not be planned (TAZU_TRACE=1 when the model is made tells why)", what);
}

}  // namespace

Status lowerTraced(Allocator& allocator, const Graph& graph, const Node& node, StorageManager& mgr,
                   const TilePolicy& policy, allocation::Context& ctx, Vec<PlacedStep>& steps,
                   Vec<Block>& blocks) noexcept {
    // A note left by a node that was planned after all is not this one's.
    clearErrorNote();
    Status s = lowerNode(allocator, graph, node, mgr, policy, ctx, steps, blocks);
    if (s) return s;
    noteNode(graph, node, s.error());
    using allocation::TraceLine;
    using allocation::traceEnabled;
    if (traceEnabled()) {
        TraceLine()
            .text("[tazu][compile] lowerNode failed: op=")
            .text(opTagName(node.op.tag))
            .text(" err=")
            .text(errorName(s.error()))
            .text("\n")
            .write();
    }
    for (size_t i = 0; i < node.inputs.size(); ++i) {
        if (!traceEnabled()) continue;
        TraceLine line;
        line.text("  in[").num(i).text("]: ");
        traceValue(line, graph, node.inputs[i]);
        line.write();
    }
    if (traceEnabled()) {
        TraceLine line;
        line.text("  out:   ");
        traceValue(line, graph, node.output);
        line.write();
    }
    return s;
}

}  // namespace tazu
