// Layer and RMS normalisation over the last axis, alone or with a residual
// added to the RMS norm: one dispatch per tile, one workgroup per row. Rows
// split over several tiles go to the cross-tile passes; the fused residual
// form has none. Nothing is read back.
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/exec/rownorm_kernels.h"
#include "backend/gpu/exec/rowwise.h"

namespace tazu::gpu_exec {

namespace {

struct NormMetas {
    TensorMeta out, gamma, beta;
};

// The output, gamma and beta, read in that order, and the input's type,
// which must be the output's: x is read with the output's element size.
Result<NormMetas> readMetas(const Ctx& c, const StepLayerNormTiled& s) noexcept {
    auto om = c.store.meta(s.out);
    TZ_ENSURE(om, Error::ExecutionFailed);
    auto gm = c.store.meta(s.gamma);
    TZ_ENSURE(gm, Error::ExecutionFailed);
    auto bm = c.store.meta(s.beta);
    TZ_ENSURE(bm, Error::ExecutionFailed);
    auto xm = c.store.meta(s.x);
    TZ_ENSURE(xm, Error::ExecutionFailed);
    TZ_TRY(floatBytes(om->dtype));
    TZ_ENSURE(gm->dtype == om->dtype && bm->dtype == om->dtype && xm->dtype == om->dtype, Error::Unsupported);
    TZ_ENSURE(om->rank >= 2 && gm->rank == 1 && bm->rank == 1, Error::Unsupported);
    return NormMetas{*om, *gm, *bm};
}

bool singleTile(const TensorMeta& m) noexcept { return totalTiles(m).value_or(0) == 1; }

size_t lastAxisTiles(const TensorMeta& m) noexcept { return m.tile_counts[m.rank - 1]; }

// The x and output tiles' row views, which must agree, with every bound
// tile within the storage-binding limit and gamma and beta covering a row.
Result<RowView> pairedRows(const Ctx& c, DType dt, std::span<const LentTile* const> tiles, const LentTile& x,
                           const LentTile& o, const LentTile& g, const LentTile& b) noexcept {
    TZ_TRY(bindableTiles(c, tiles));
    const RowView xv = TZ_TRY(deviceRowViewDt(*x, dt));
    const RowView ov = TZ_TRY(deviceRowViewDt(*o, dt));
    TZ_ENSURE(xv.rows == ov.rows && xv.cols == ov.cols, Error::Unsupported);
    TZ_ENSURE(g->shape_mem[0] >= xv.cols && b->shape_mem[0] >= xv.cols, Error::Unsupported);
    return xv;
}

Status normTile(const Ctx& c, Frame& f, const Built& built, const StepLayerNormTiled& s, DType dt,
                size_t t) noexcept {
    const LentTile x(c, s.x, t, false), g(c, s.gamma, 0, false), b(c, s.beta, 0, false), o(c, s.out, t, true);
    const LentTile* tiles[4] = {&x, &g, &b, &o};
    const RowView xv = TZ_TRY(pairedRows(c, dt, tiles, x, o, g, b));
    const auto grid = rowGrid(xv.rows);
    TZ_ENSURE(grid.has_value(), Error::Unsupported);
    const RowView ov = TZ_TRY(deviceRowViewDt(*o, dt));
    const NormParams p{xv.rows, xv.cols, xv.row_stride, ov.row_stride, s.eps, grid->x, 0, 0};
    const BufRef bufs[4] = {x.ref(), g.ref(), b.ref(), o.ref()};
    const uint64_t sizes[4] = {x->len, g->len, b->len, o->len};
    const uint32_t groups[3] = {grid->x, grid->y, 1};
    return f.recordCompute(built, bufs, sizes, uniformOf(p), groups);
}

Status execNorm(const Ctx& c, Frame& f, NormMode mode, const StepLayerNormTiled& s) noexcept {
    const NormMetas m = TZ_TRY(readMetas(c, s));
    if (lastAxisTiles(m.out) != 1) return execNormCrossTile(c, f, mode, s, m.out, m.gamma, m.beta);
    TZ_ENSURE(singleTile(m.gamma) && singleTile(m.beta), Error::Unsupported);
    const bool f16 = m.out.dtype == DType::f16;
    const char* entry = mode == NormMode::layernorm ? (f16 ? "layernorm_row_f16" : "layernorm_row")
                                                    : (f16 ? "rmsnorm_row_f16" : "rmsnorm_row");
    const Built built = TZ_TRY(c.pipes->get(f16 ? norm_f16_kernel : norm_kernel, entry));
    const auto tiles = totalTiles(m.out);
    TZ_ENSURE(tiles.has_value(), Error::ExecutionFailed);
    for (size_t t = 0; t < *tiles; ++t) TZ_TRY(normTile(c, f, built, s, m.out.dtype, t));
    return ok();
}

Status addNormTile(const Ctx& c, Frame& f, const Built& built, const StepLayerNormTiled& s, uint32_t residual,
                   size_t t) noexcept {
    const LentTile x(c, s.x, t, false), g(c, s.gamma, 0, false), b(c, s.beta, 0, false), r(c, residual, t, false),
        o(c, s.out, t, true);
    const LentTile* tiles[5] = {&x, &g, &b, &r, &o};
    const RowView xv = TZ_TRY(pairedRows(c, DType::f32, tiles, x, o, g, b));
    const RowView rv = TZ_TRY(deviceRowViewDt(*r, DType::f32));
    TZ_ENSURE(rv.rows == xv.rows && rv.cols == xv.cols && xv.rows <= kMaxRowsPerTile, Error::Unsupported);
    const RowView ov = TZ_TRY(deviceRowViewDt(*o, DType::f32));
    const AddNormParams p{xv.rows, xv.cols, xv.row_stride, ov.row_stride, rv.row_stride, s.eps, 0, 0};
    const BufRef bufs[5] = {x.ref(), g.ref(), b.ref(), r.ref(), o.ref()};
    const uint64_t sizes[5] = {x->len, g->len, b->len, r->len, o->len};
    const uint32_t groups[3] = {xv.rows, 1, 1};
    return f.recordCompute(built, bufs, sizes, uniformOf(p), groups);
}

// out = residual + (rmsnorm(x)·gamma + beta), f32 only, rows in one tile.
Status execAddNorm(const Ctx& c, Frame& f, const StepLayerNormTiled& s, uint32_t residual) noexcept {
    const NormMetas m = TZ_TRY(readMetas(c, s));
    TZ_TRY(requireF32(m.out.dtype));
    auto rm = c.store.meta(residual);
    TZ_ENSURE(rm, Error::ExecutionFailed);
    TZ_TRY(requireF32(rm->dtype));
    TZ_ENSURE(lastAxisTiles(m.out) == 1, Error::Unsupported);
    TZ_ENSURE(singleTile(m.gamma) && singleTile(m.beta), Error::Unsupported);
    const Built built = TZ_TRY(c.pipes->get(add_norm_kernel, "add_rmsnorm_row"));
    const auto tiles = totalTiles(m.out);
    TZ_ENSURE(tiles.has_value(), Error::ExecutionFailed);
    for (size_t t = 0; t < *tiles; ++t) TZ_TRY(addNormTile(c, f, built, s, residual, t));
    return ok();
}

}  // namespace

Status execLayerNorm(const Ctx& c, Frame& f, const StepLayerNormTiled& s) noexcept {
    return execNorm(c, f, NormMode::layernorm, s);
}

Status execRMSNorm(const Ctx& c, Frame& f, const StepRMSNormTiled& s) noexcept {
    const StepLayerNormTiled norm{s.out, s.x, s.gamma, s.beta, s.eps};
    if (s.residual) return execAddNorm(c, f, norm, *s.residual);
    return execNorm(c, f, NormMode::rmsnorm, norm);
}

}  // namespace tazu::gpu_exec
