// Arg-max along the last axis on a GPU, ranked as the CPU ranks (see
// topk_kernels.h): one workgroup per row; rows longer than 4,096 columns
// scanned in 4,096-column segments and folded; a row spread over several
// tiles scanned tile by tile and folded. Partial winners wait in the shared
// scratch buffer for the fold, a later dispatch of the same frame.
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/row_dispatch.h"
#include "backend/gpu/exec/topk_kernels.h"

namespace tazu::gpu_exec {

namespace {

// Each group of `parts` consecutive input tiles (one row band split along
// the last axis) makes one output tile.
Status argMaxCrossTile(const Ctx& c, Frame& f, const StepArgMax& s, const TensorMeta& am, const TensorMeta& om,
                       size_t in_tiles, size_t out_tiles) noexcept {
    const size_t rank = am.rank;
    const size_t parts = am.tile_counts[rank - 1];
    TZ_ENSURE(om.rank == (rank == 1 ? 1 : rank - 1), Error::Unsupported);
    TZ_ENSURE(parts >= 2 && in_tiles % parts == 0 && out_tiles == in_tiles / parts, Error::Unsupported);
    for (size_t d = 0; d + 1 < rank; ++d) TZ_ENSURE(om.tile_counts[d] == am.tile_counts[d], Error::Unsupported);
    // The tile kernels read f32 only.
    TZ_ENSURE(am.dtype == DType::f32, Error::Unsupported);
    const uint64_t tile_cols = am.tile_shape[rank - 1];
    TZ_ENSURE(fitsU32(parts) && fitsU32(tile_cols * (parts - 1)), Error::Unsupported);
    for (size_t g = 0; g < out_tiles; ++g) {
        const LentTile o(c, s.out, g, true);
        TZ_ENSURE(o.held(), Error::ExecutionFailed);
        const auto rows = packedElems(o->shape_mem, o->strides_mem, o->rank);
        TZ_ENSURE(rows && *rows >= 1 && *rows <= kMaxGroupsPerDim && storageBindingFits(*c.gpu, o->len),
                  Error::Unsupported);
        const Bound scratch = TZ_TRY(boundScratch(c, 8 * uint64_t(*rows) * parts));
        for (size_t p = 0; p < parts; ++p) {
            const LentTile x(c, s.a, g * parts + p, false);
            const RowView rv = TZ_TRY(boundRows(c, x, 4));
            TZ_ENSURE(rv.rows == *rows, Error::Unsupported);
            const ArgmaxCrossParams cp{*rows, rv.cols, rv.row_stride, uint32_t(parts), uint32_t(p),
                                       uint32_t(tile_cols * p), 0, 0};
            TZ_TRY(recordRows(c, f, argmax_cross_kernel, "argmax_tile_partial", {bound(x), scratch}, cp, *rows));
        }
        const ArgmaxCrossParams fp{*rows, 0, 0, uint32_t(parts), 0, 0, 0, 0};
        TZ_TRY(recordRows(c, f, argmax_cross_kernel, "argmax_tile_finish", {scratch, bound(o)}, fp, *rows));
    }
    return ok();
}

}  // namespace

Status execArgMax(const Ctx& c, Frame& f, const StepArgMax& s) noexcept {
    const TensorMeta am = TZ_TRY(metaOf(c, s.a));
    const DType dt = am.dtype;
    TZ_ENSURE(floatData(dt), Error::Unsupported);
    const TensorMeta om = TZ_TRY(metaOf(c, s.out));
    TZ_ENSURE(om.dtype == DType::i32, Error::Unsupported);
    TZ_ENSURE(am.rank >= 1 && s.axis + 1 == am.rank, Error::Unsupported);
    const size_t in_tiles = totalTiles(am).value_or(0), out_tiles = totalTiles(om).value_or(0);
    if (in_tiles != 1) return argMaxCrossTile(c, f, s, am, om, in_tiles, out_tiles);
    TZ_ENSURE(out_tiles == 1, Error::Unsupported);
    const bool f16 = dt == DType::f16;
    const KernelDesc& kernel = f16 ? argmax_f16_kernel : argmax_kernel;
    const LentTile x(c, s.a, 0, false), o(c, s.out, 0, true);
    TZ_ENSURE(x.held() && o.held(), Error::ExecutionFailed);
    const RowView rv = TZ_TRY(boundRows(c, x, f16 ? 2 : 4));
    const auto outs = tileElems(*o, 4);
    TZ_ENSURE(outs && *outs == rv.rows && storageBindingFits(*c.gpu, o->len), Error::Unsupported);
    TZ_ENSURE(rv.cols >= 1 && rv.rows <= kMaxGroupsPerDim, Error::Unsupported);
    const uint64_t segs = ceilDiv(rv.cols, kSelectSegment);
    if (segs >= 2 && segs <= kMaxGroupsPerDim) {
        const Bound scratch = TZ_TRY(boundScratch(c, 8 * segs * rv.rows));
        const ArgmaxParams pp{rv.rows, rv.cols, rv.row_stride, kSelectSegment};
        TZ_TRY(recordRows(c, f, kernel, f16 ? "argmax_partial_f16" : "argmax_partial", {bound(x), scratch}, pp,
                          uint32_t(segs), rv.rows));
        const ArgmaxParams fp{rv.rows, uint32_t(segs), 0, 0};
        return recordRows(c, f, argmax_kernel, "argmax_finish", {scratch, bound(o)}, fp, rv.rows);
    }
    const ArgmaxParams p{rv.rows, rv.cols, rv.row_stride, 0};
    return recordRows(c, f, kernel, f16 ? "argmax_row_f16" : "argmax_row", {bound(x), bound(o)}, p, rv.rows);
}

}  // namespace tazu::gpu_exec
