// Softmax over the last axis: one dispatch per tile, one workgroup per row;
// rows split over several tiles go to the cross-tile passes. Nothing is read
// back.
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/exec/rownorm_kernels.h"
#include "backend/gpu/exec/rowwise.h"

namespace tazu::gpu_exec {

namespace {

// Records one tile's dispatch with a pipeline the caller has already built, so the lookup is not
// repeated for each tile.
Status softmaxTile(const Ctx& c, Frame& f, const Built& built, const StepSoftmaxTiled& s, DType dt,
                   size_t t) noexcept {
    const LentTile a(c, s.a, t, false), o(c, s.out, t, true);
    const LentTile* tiles[2] = {&a, &o};
    // Runs before either tile is dereferenced below.
    TZ_TRY(bindableTiles(c, tiles));
    const RowView av = TZ_TRY(deviceRowViewDt(*a, dt));
    const RowView ov = TZ_TRY(deviceRowViewDt(*o, dt));
    // Rows become the x workgroup count, hence the cap. Input and output must agree in shape, but
    // their row strides may differ, so both are passed.
    TZ_ENSURE(av.rows == ov.rows && av.cols == ov.cols && av.rows <= kMaxRowsPerTile, Error::Unsupported);
    const RowParams p{av.rows, av.cols, av.row_stride, ov.row_stride};
    const BufRef bufs[2] = {a.ref(), o.ref()};
    const uint64_t sizes[2] = {a->len, o->len};
    const uint32_t groups[3] = {av.rows, 1, 1};
    return f.recordCompute(built, bufs, sizes, uniformOf(p), groups);
}

}  // namespace

Status execSoftmax(const Ctx& c, Frame& f, const StepSoftmaxTiled& s) noexcept {
    auto om = c.store.meta(s.out);
    TZ_ENSURE(om, Error::ExecutionFailed);
    TZ_TRY(floatBytes(om->dtype));
    auto am = c.store.meta(s.a);
    TZ_ENSURE(am, Error::ExecutionFailed);
    TZ_ENSURE(am->dtype == om->dtype, Error::Unsupported);
    const int64_t rank = om->rank;
    // A negative axis counts from the end: with rank 3, axis -1 becomes 2, which equals rank - 1.
    // An axis other than the last is refused.
    TZ_ENSURE(rank >= 1 && (s.axis < 0 ? s.axis + rank : s.axis) == rank - 1, Error::Unsupported);
    // A last axis cut into several tiles leaves no whole row in a tile, so the per-tile path
    // cannot normalise it.
    if (om->tile_counts[size_t(rank - 1)] != 1) return execSoftmaxCrossTile(c, f, s.out, s.a, *om);
    const bool f16 = om->dtype == DType::f16;
    const Built built =
        TZ_TRY(c.pipes->get(f16 ? softmax_f16_kernel : softmax_kernel, f16 ? "softmax_row_f16" : "softmax_row"));
    const auto tiles = totalTiles(*om);
    TZ_ENSURE(tiles.has_value(), Error::ExecutionFailed);
    // Stops at the first failing tile; dispatches already recorded for earlier tiles are not
    // undone here.
    for (size_t t = 0; t < *tiles; ++t) TZ_TRY(softmaxTile(c, f, built, s, om->dtype, t));
    return ok();
}

}  // namespace tazu::gpu_exec
