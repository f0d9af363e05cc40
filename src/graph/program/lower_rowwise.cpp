// Row operations (softmax, norms, arg-max, top-k), reductions and concatenation.
#include <algorithm>

#include "core/error_note.h"
#include "graph/program/lower_internal.h"

namespace tazu::lowering {
namespace {

// Rows one softmax tile holds: its extent for rank 1, otherwise the product of
// its extents over every axis but the softmax axis (saturating).
uint64_t softmaxTileRows(std::span<const uint64_t> tile, size_t axis) noexcept {
    if (tile.size() == 1) return tile[0];
    uint64_t rows = 1;
    for (size_t i = 0; i < tile.size(); ++i) {
        if (i == axis) continue;
        if (__builtin_mul_overflow(rows, tile[i], &rows)) return UINT64_MAX;
    }
    return rows;
}

}  // namespace

Status lowerSoftmax(Env& e) noexcept {
    const ValueInfo a = TZ_TRY(e.input(0));
    const ValueInfo out = TZ_TRY(e.output());
    const size_t r = a.rank();
    TZ_ENSURE(isFloat(a.dtype) && r >= 1, Error::InvalidArgument);
    const int32_t axis = e.node.op.softmax.axis;
    const uint32_t norm_axis = TZ_TRY(allocation::normalizeAxis(axis, r));

    // Rows one softmax tile may hold: the policy's cap, never more than the
    // 256 the step check and the row kernels' buffers take.
    const uint64_t row_cap = std::min<uint64_t>(std::max<uint64_t>(e.policy.softmax_row_cap, 1), 256);
    Tile tile;
    bool chosen = false;
    if (const TiledTensor* at = e.record(a.id)) {
        TZ_ENSURE(at->tile_shape.size() == r, Error::InvalidArgument);
        const Tile have = TZ_TRY(tileOf(*at));
        // A tiling with more rows per tile than a softmax step takes is not
        // kept: the input is re-tiled to the softmax tile below.
        if (softmaxTileRows(have.span(), norm_axis) <= row_cap) {
            tile = have;
            chosen = true;
        }
    }
    if (!chosen) {
        tile = TZ_TRY(Tile::ofRank(r));
        if (r == 1) {
            tile[0] = std::min<uint64_t>(chooseTileShape1D(e.policy, a.shape[0]), 256);
        } else {
            for (size_t i = 0; i + 2 < r; ++i) tile[i] = 1;
            const RowTiles rt = chooseSoftmaxTiles(e.policy, a.shape[r - 2], a.shape[r - 1]);
            tile[r - 2] = rt.tm;
            tile[r - 1] = rt.tn;
            // Along another axis than the last, the columns are rows too:
            // share the row cap out from the last axis inwards. Along the
            // last axis this changes nothing (rows = tm, within the cap).
            uint64_t budget = row_cap;
            for (size_t i = r; i-- > 0;) {
                if (i == norm_axis) continue;
                tile[i] = std::max<uint64_t>(1, std::min(tile[i], budget));
                budget /= tile[i];
            }
        }
    }
    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));
    const uint32_t ta = TZ_TRY(e.retile(a, tile.span()));
    return e.append(StepSoftmaxTiled{.out = o, .a = ta, .axis = axis});
}

Status lowerNorm(Env& e) noexcept {
    const ValueInfo x = TZ_TRY(e.input(0));
    const ValueInfo gamma = TZ_TRY(e.input(1));
    const ValueInfo beta = TZ_TRY(e.input(2));
    const ValueInfo out = TZ_TRY(e.output());
    const bool rms = e.node.op.tag == OpTag::RMSNorm;
    const NormAttrs& p = rms ? e.node.op.rms_norm : e.node.op.layer_norm;
    const size_t r = out.rank();
    const size_t nr = p.normalized_shape.size();
    TZ_ENSURE(isFloat(out.dtype) && nr >= 1 && r >= nr && x.rank() == r, Error::InvalidArgument);

    Tile tile;
    if (const TiledTensor* xt = e.record(x.id)) {
        TZ_ENSURE(xt->tile_shape.size() == r, Error::InvalidArgument);
        tile = TZ_TRY(e.borrowedTile(*xt, x.id, out.shape, {out.dtype, x.dtype}));
    } else {
        tile = TZ_TRY(Tile::ofRank(r));
        for (size_t i = 0; i + 2 < r; ++i) tile[i] = 1;
        const uint64_t last = out.shape[r - 1];
        if (r >= 2) {
            const uint64_t rows = nr >= 2 ? p.normalized_shape[nr - 2] : out.shape[r - 2];
            const RowTiles rt = chooseNormTiles(e.policy, rows, last);
            tile[r - 2] = rt.tm;
            tile[r - 1] = rt.tn;
        } else {
            tile[0] = chooseNormTiles(e.policy, 1, last).tn;
        }
    }
    const Tile ptile = TZ_TRY(Tile::copyOf(tile.span().subspan(r - nr)));

    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));
    const uint32_t tx = TZ_TRY(e.retile(x, tile.span()));
    const uint32_t tg = TZ_TRY(e.retile(gamma, ptile.span()));
    const uint32_t tb = TZ_TRY(e.retile(beta, ptile.span()));
    if (rms) return e.append(StepRMSNormTiled{.out = o, .x = tx, .gamma = tg, .beta = tb, .eps = p.eps});
    return e.append(StepLayerNormTiled{.out = o, .x = tx, .gamma = tg, .beta = tb, .eps = p.eps});
}

// The input of arg-max and top-k in one tile, or, on the CPU, where the
// policy refuses that copy, in the tiles it has: the step reads its rows out
// of them.
Result<uint32_t> wholeRows(Env& e, const ValueInfo& a) noexcept {
    if (e.policy.isCpu() && TZ_TRY(e.wholeRefused(a))) return e.asIs(a);
    return e.retile(a, a.shape);
}

Status lowerArgMax(Env& e) noexcept {
    const ValueInfo a = TZ_TRY(e.input(0));
    const ValueInfo out = TZ_TRY(e.output());
    const uint32_t axis = TZ_TRY(allocation::normalizeAxis(e.node.op.argmax.axis, a.rank()));
    if (axis + 1 != a.rank())
        return failNoted(Error::InvalidArgument, "argmax: axis %d of a rank-%zu value; only the last axis is taken",
                         e.node.op.argmax.axis, a.rank());
    TZ_ENSURE(out.dtype == DType::i32, Error::InvalidArgument);
    const uint32_t ta = TZ_TRY(wholeRows(e, a));
    const uint32_t o = TZ_TRY(e.makeOutputAs(out, DType::i32, out.shape));
    return e.append(StepArgMax{.axis = axis, .out = o, .a = ta});
}

Status lowerTopK(Env& e) noexcept {
    const ValueInfo a = TZ_TRY(e.input(0));
    const ValueInfo values = TZ_TRY(e.output());
    const TopKAttrs& p = e.node.op.topk;
    const uint32_t axis = TZ_TRY(allocation::normalizeAxis(p.axis, a.rank()));
    if (axis + 1 != a.rank())
        return failNoted(Error::InvalidArgument, "topk: axis %d of a rank-%zu value; only the last axis is taken",
                         p.axis, a.rank());
    TZ_ENSURE(e.node.extra_outputs.size() == 1, Error::InvalidArgument);
    const uint32_t indices_value = e.node.extra_outputs[0];
    TZ_ENSURE(indices_value < e.graph.values.size(), Error::InvalidArgument);

    const uint32_t ta = TZ_TRY(wholeRows(e, a));
    const uint32_t tv = TZ_TRY(e.makeOutput(values, values.shape));
    const uint32_t ti = TZ_TRY(e.ctx.ensureValueTensor(indices_value, DType::i32, values.shape, values.shape));
    return e.append(StepTopK{.k = p.k, .axis = axis, .values = tv, .indices = ti, .a = ta, .largest = p.largest});
}

Status lowerReduce(Env& e) noexcept {
    const ValueInfo a = TZ_TRY(e.input(0));
    const ValueInfo out = TZ_TRY(e.output());
    const ReduceAttrs& p = e.node.op.reduce;
    const uint32_t ta = TZ_TRY(e.asIs(a));
    if (!p.axis) {
        const uint64_t one[1] = {1};
        const uint32_t o = TZ_TRY(e.makeOutput(out, one));
        return e.append(StepReduceAll{.out = o, .a = ta, .op = p.op});
    }
    const uint32_t axis = TZ_TRY(allocation::normalizeAxis(*p.axis, a.rank()));
    Tile tile;
    if (out.rank() == 1) {
        tile = TZ_TRY(Tile::ofRank(1));
        tile[0] = chooseTileShape1D(e.policy, out.shape[0]);
    } else {
        tile = TZ_TRY(e.defaultTile(out.dtype, out.shape));
    }
    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));
    return e.append(StepReduceAxis{.axis = axis, .out = o, .a = ta, .op = p.op});
}

Status lowerConcat(Env& e) noexcept {
    const ValueInfo out = TZ_TRY(e.output());
    const uint32_t axis = TZ_TRY(allocation::normalizeAxis(e.node.op.concat.axis, out.rank()));
    const Tile tile = TZ_TRY(e.defaultTile(out.dtype, out.shape));
    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));

    // The step record holds at most MAX_CONCAT_INPUTS ids: refuse more before
    // anything is written into it.
    const size_t n = e.node.inputs.size();
    TZ_ENSURE(n <= MAX_CONCAT_INPUTS, Error::InvalidArgument);
    uint32_t ids[MAX_CONCAT_INPUTS] = {};
    for (size_t i = 0; i < n; ++i) {
        const ValueInfo in = TZ_TRY(e.input(i));
        TZ_ENSURE(!isQuantized(in.dtype), Error::InvalidArgument);
        ids[i] = TZ_TRY(e.asIs(in));
    }
    return e.append(TZ_TRY(StepConcatScalar::make(axis, o, std::span<const uint32_t>(ids, n))));
}

}  // namespace tazu::lowering
