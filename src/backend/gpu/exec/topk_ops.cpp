// Top-k along the last axis on a GPU, best first, ranked as the CPU ranks
// (see topk_kernels.h). One workgroup per row runs k selection rounds; rows
// longer than 4,096 columns (with k up to 4,096) first keep the k best of
// each 4,096-column segment in the shared scratch buffer, and a second
// dispatch runs the k rounds over those candidates: the row's k best are
// always among them, since at most k - 1 entries of a segment beat its k-th.

#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/row_dispatch.h"
#include "backend/gpu/exec/rowwise.h"
#include "backend/gpu/exec/topk_kernels.h"

namespace tazu::gpu_exec {

namespace {

Status singleTile(const Ctx& c, uint32_t id, DType dt) noexcept {
    const TensorMeta m = TZ_TRY(metaOf(c, id));
    TZ_ENSURE(m.dtype == dt && totalTiles(m).value_or(0) == 1, Error::Unsupported);
    return ok();
}

}  // namespace

bool topkSplits(uint64_t rows, uint64_t cols, uint64_t k) noexcept {
    // The segment pass puts rows on y alone: taller tiles take the row
    // kernel, whose grid spreads rows over x and y.
    const uint64_t segs = ceilDiv(cols, kSelectSegment);
    return segs >= 2 && segs <= kMaxGroupsPerDim && k <= kSelectSegment && rows <= kMaxGroupsPerDim;
}

Status execTopK(const Ctx& c, Frame& f, const StepTopK& s) noexcept {
    const TensorMeta am = TZ_TRY(metaOf(c, s.a));
    const DType dt = am.dtype;
    TZ_ENSURE(floatData(dt), Error::Unsupported);
    TZ_ENSURE(am.rank >= 1 && s.axis + 1 == am.rank, Error::Unsupported);
    TZ_ENSURE(s.k >= 1 && s.k <= am.shape[s.axis] && fitsU32(s.k), Error::Unsupported);
    TZ_ENSURE(totalTiles(am).value_or(0) == 1, Error::Unsupported);
    TZ_TRY(singleTile(c, s.values, dt));
    TZ_TRY(singleTile(c, s.indices, DType::i32));
    const bool f16 = dt == DType::f16;
    const size_t e = f16 ? 2 : 4;
    const LentTile x(c, s.a, 0, false), v(c, s.values, 0, true), i(c, s.indices, 0, true);
    TZ_ENSURE(x.held() && v.held() && i.held(), Error::ExecutionFailed);
    const RowView xr = TZ_TRY(boundRows(c, x, e));
    const RowView vr = TZ_TRY(boundRows(c, v, e));
    const RowView ir = TZ_TRY(boundRows(c, i, 4));
    TZ_ENSURE(vr.rows == xr.rows && ir.rows == xr.rows, Error::Unsupported);
    TZ_ENSURE(vr.cols == s.k && ir.cols == s.k && vr.row_stride == ir.row_stride, Error::Unsupported);
    const uint32_t k = uint32_t(s.k), largest = s.largest ? 1 : 0;
    const auto grid = rowGrid(xr.rows);
    TZ_ENSURE(grid, Error::Unsupported);
    if (topkSplits(xr.rows, xr.cols, k)) {
        const uint64_t segs = ceilDiv(xr.cols, kSelectSegment);
        const uint64_t pairs = uint64_t(k) * xr.rows * segs;
        TZ_ENSURE(fitsU32(segs * k), Error::Unsupported);
        const Bound scratch = TZ_TRY(boundScratch(c, 8 * pairs));
        const TopKParams pp{xr.rows, xr.cols, k, largest, xr.row_stride, 0, 0, kSelectSegment};
        TZ_TRY(recordRows(c, f, f16 ? topk_split_f16_kernel : topk_split_kernel,
                          f16 ? "topk_partial_f16" : "topk_partial", {bound(x), scratch}, pp, uint32_t(segs),
                          xr.rows));
        const TopKParams fp{xr.rows, uint32_t(segs * k), k, largest, 0, vr.row_stride, grid->x, 0};
        return recordRows(c, f, f16 ? topk_finish_f16_kernel : topk_kernel, f16 ? "topk_finish_f16" : "topk_finish",
                          {scratch, bound(v), bound(i)}, fp, grid->x, grid->y);
    }
    const TopKParams p{xr.rows, xr.cols, k, largest, xr.row_stride, vr.row_stride, grid->x, 0};
    return recordRows(c, f, f16 ? topk_f16_kernel : topk_kernel, f16 ? "topk_row_f16" : "topk_row",
                      {bound(x), bound(v), bound(i)}, p, grid->x, grid->y);
}

}  // namespace tazu::gpu_exec
