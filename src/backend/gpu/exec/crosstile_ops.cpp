// Norms and softmax over rows whose last axis is split over several tiles.
// The tiles holding the same rows form a group (linear tiles g·parts to
// g·parts + parts − 1, in column order); each group's row statistics are
// built in the shared scratch by a partial pass per tile and a finish pass,
// then an apply pass per tile writes the output. Softmax runs two such
// rounds (maximum, then exponential sum). Every group rewrites the scratch
// before reading it, which the frame's in-order dispatches make safe.
#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/exec/rownorm_kernels.h"
#include "backend/gpu/exec/rowwise.h"

namespace tazu::gpu_exec {

namespace {

struct CrossLayout {
    size_t parts = 0, groups = 0;
};

std::optional<CrossLayout> crossRowLayout(const TensorMeta& m) noexcept {
    const size_t parts = m.tile_counts[m.rank - 1];
    const auto total = totalTiles(m);
    if (parts < 2 || !total || !fitsU32(parts)) return std::nullopt;
    return CrossLayout{parts, *total / parts};
}

// What every pass of one step shares.
struct Cross {
    const Ctx& c;
    Frame& f;
    uint32_t in, out;
    DType dt;
    uint32_t parts;
    uint64_t tile_extent;  // of the output's last axis
    uint64_t full_cols;
};

// One group: its first linear tile, rows and statistics scratch.
struct Group {
    size_t first = 0;
    uint32_t rows = 0, stat_base = 0;
    BufRef scratch;
    uint64_t scratch_bytes = 0;
};

struct PassArgs {
    uint32_t cols = 0, x_row = 0, o_row = 0, part = 0;
    uint64_t col_base = 0;
    uint32_t mode = 0;
    float eps = 0;
};

Result<CrossParams> crossParams(const Cross& k, const Group& g, const PassArgs& a) noexcept {
    TZ_ENSURE(fitsU32(a.col_base) && fitsU32(k.full_cols), Error::Unsupported);
    CrossParams p;
    p.rows = g.rows;
    p.cols = a.cols;
    p.x_row = a.x_row;
    p.o_row = a.o_row;
    p.parts = k.parts;
    p.part = a.part;
    p.col_base = uint32_t(a.col_base);
    p.full_cols = uint32_t(k.full_cols);
    p.stat_base = g.stat_base;
    p.mode = a.mode;
    p.eps = a.eps;
    return p;
}

// `words` statistics per row and part (2 for the norms' moments, 1 for
// softmax) and the final pair per row after them.
Result<Group> openGroup(const Cross& k, size_t g, uint64_t words) noexcept {
    Group grp;
    grp.first = g * k.parts;
    {
        const LentTile x(k.c, k.in, grp.first, false);
        TZ_ENSURE(x.held(), Error::ExecutionFailed);
        grp.rows = TZ_TRY(deviceRowViewDt(*x, k.dt)).rows;
    }
    TZ_ENSURE(grp.rows >= 1 && grp.rows <= kMaxRowsPerTile, Error::Unsupported);
    const uint64_t stat_base = words * k.parts * grp.rows;
    TZ_ENSURE(fitsU32(stat_base), Error::Unsupported);
    grp.stat_base = uint32_t(stat_base);
    grp.scratch_bytes = 4 * (stat_base + 2 * uint64_t(grp.rows));
    TZ_ENSURE(storageBindingFits(*k.c.gpu, grp.scratch_bytes), Error::Unsupported);
    grp.scratch = TZ_TRY(k.c.scratch->ensure(*k.c.gpu, grp.scratch_bytes));
    return grp;
}

Status record(const Cross& k, const Group& g, const Built& b, std::span<const BufRef> bufs,
              std::span<const uint64_t> sizes, const PassArgs& a) noexcept {
    const CrossParams p = TZ_TRY(crossParams(k, g, a));
    const uint32_t groups[3] = {g.rows, 1, 1};
    return k.f.recordCompute(b, bufs, sizes, uniformOf(p), groups);
}

// One dispatch per part over [input tile, scratch].
Status partialPass(const Cross& k, const Group& g, const Built& b) noexcept {
    for (uint32_t p = 0; p < k.parts; ++p) {
        const LentTile x(k.c, k.in, g.first + p, false);
        const LentTile* tiles[1] = {&x};
        TZ_TRY(bindableTiles(k.c, tiles));
        const RowView xv = TZ_TRY(deviceRowViewDt(*x, k.dt));
        TZ_ENSURE(xv.rows == g.rows, Error::Unsupported);
        const BufRef bufs[2] = {x.ref(), g.scratch};
        const uint64_t sizes[2] = {x->len, g.scratch_bytes};
        TZ_TRY(record(k, g, b, bufs, sizes, {xv.cols, xv.row_stride, 0, p, k.tile_extent * p, 0, 0}));
    }
    return ok();
}

// `cols`: the tile extent of the last axis for the norms, else 0.
Status finishPass(const Cross& k, const Group& g, const Built& b, uint32_t cols, uint32_t mode, float eps) noexcept {
    const BufRef bufs[1] = {g.scratch};
    const uint64_t sizes[1] = {g.scratch_bytes};
    return record(k, g, b, bufs, sizes, {cols, 0, 0, 0, 0, mode, eps});
}

// The row views of part p's input and output tiles, which must agree with
// each other and with the group.
Result<PassArgs> applyArgs(const Cross& k, const Group& g, const LentTile& x, const LentTile& o,
                           uint32_t p) noexcept {
    const RowView xv = TZ_TRY(deviceRowViewDt(*x, k.dt));
    const RowView ov = TZ_TRY(deviceRowViewDt(*o, k.dt));
    TZ_ENSURE(xv.rows == g.rows && ov.rows == g.rows && xv.cols == ov.cols, Error::Unsupported);
    return PassArgs{xv.cols, xv.row_stride, ov.row_stride, p, k.tile_extent * p, 0, 0};
}

struct Affine {
    uint32_t gamma = 0, beta = 0;
    bool split = false;  // in one tile per part, else one tile for the row
};

Status normApplyPass(const Cross& k, const Group& g, const Built& b, const Affine& aff, NormMode mode,
                     float eps) noexcept {
    for (uint32_t p = 0; p < k.parts; ++p) {
        const size_t gt = aff.split ? p : 0;
        const LentTile x(k.c, k.in, g.first + p, false), gm(k.c, aff.gamma, gt, false),
            bt(k.c, aff.beta, gt, false), o(k.c, k.out, g.first + p, true);
        const LentTile* tiles[4] = {&x, &gm, &bt, &o};
        TZ_TRY(bindableTiles(k.c, tiles));
        PassArgs a = TZ_TRY(applyArgs(k, g, x, o, p));
        // A tile of a split gamma starts at the part's first column.
        if (aff.split) a.col_base = 0;
        a.mode = uint32_t(mode);
        a.eps = eps;
        const BufRef bufs[5] = {x.ref(), gm.ref(), bt.ref(), g.scratch, o.ref()};
        const uint64_t sizes[5] = {x->len, gm->len, bt->len, g.scratch_bytes, o->len};
        TZ_TRY(record(k, g, b, bufs, sizes, a));
    }
    return ok();
}

Status softmaxApplyPass(const Cross& k, const Group& g, const Built& b) noexcept {
    for (uint32_t p = 0; p < k.parts; ++p) {
        const LentTile x(k.c, k.in, g.first + p, false), o(k.c, k.out, g.first + p, true);
        const LentTile* tiles[2] = {&x, &o};
        TZ_TRY(bindableTiles(k.c, tiles));
        const PassArgs a = TZ_TRY(applyArgs(k, g, x, o, p));
        const BufRef bufs[3] = {x.ref(), g.scratch, o.ref()};
        const uint64_t sizes[3] = {x->len, g.scratch_bytes, o->len};
        TZ_TRY(record(k, g, b, bufs, sizes, a));
    }
    return ok();
}

// gamma and beta: each one tile or one per part, both alike, covering the
// row; split ones must be tiled as the output's last axis, since part p
// binds their tile p from its column 0.
Result<Affine> checkAffine(const StepLayerNormTiled& s, const TensorMeta& out, const TensorMeta& gamma,
                           const TensorMeta& beta, const CrossLayout& l) noexcept {
    const size_t gt = totalTiles(gamma).value_or(0), bt = totalTiles(beta).value_or(0);
    TZ_ENSURE((gt == 1 || gt == l.parts) && gt == bt, Error::Unsupported);
    const size_t last = out.rank - 1;
    TZ_ENSURE(gamma.shape[0] >= out.shape[last] && beta.shape[0] >= out.shape[last], Error::Unsupported);
    const bool split = gt == l.parts;
    if (split)
        TZ_ENSURE(gamma.tile_shape[0] == out.tile_shape[last] && beta.tile_shape[0] == out.tile_shape[last],
                  Error::Unsupported);
    return Affine{s.gamma, s.beta, split};
}

Cross crossOf(const Ctx& c, Frame& f, uint32_t in, uint32_t out, const TensorMeta& m,
              const CrossLayout& l) noexcept {
    const size_t last = m.rank - 1;
    return Cross{c, f, in, out, m.dtype, uint32_t(l.parts), m.tile_shape[last], m.shape[last]};
}

}  // namespace

Status execNormCrossTile(const Ctx& c, Frame& f, NormMode mode, const StepLayerNormTiled& s, const TensorMeta& out,
                         const TensorMeta& gamma, const TensorMeta& beta) noexcept {
    const auto l = crossRowLayout(out);
    TZ_ENSURE(l.has_value(), Error::Unsupported);
    const Affine aff = TZ_TRY(checkAffine(s, out, gamma, beta, *l));
    const bool f16 = out.dtype == DType::f16;
    const Built partial = TZ_TRY(c.pipes->get(f16 ? rowwise_partial_f16_kernel : rowwise_partial_kernel,
                                              f16 ? "norm_moments_partial_f16" : "norm_moments_partial"));
    const Built finish = TZ_TRY(c.pipes->get(rowwise_finish_kernel, "norm_finish"));
    const Built apply = TZ_TRY(c.pipes->get(f16 ? norm_cross_apply_f16_kernel : norm_cross_apply_kernel,
                                            f16 ? "norm_apply_f16" : "norm_apply"));
    const Cross k = crossOf(c, f, s.x, s.out, out, *l);
    for (size_t g = 0; g < l->groups; ++g) {
        const Group grp = TZ_TRY(openGroup(k, g, 2));
        TZ_TRY(partialPass(k, grp, partial));
        TZ_TRY(finishPass(k, grp, finish, uint32_t(k.tile_extent), uint32_t(mode), s.eps));
        TZ_TRY(normApplyPass(k, grp, apply, aff, mode, s.eps));
    }
    return ok();
}

Status execSoftmaxCrossTile(const Ctx& c, Frame& f, uint32_t out, uint32_t in, const TensorMeta& out_meta) noexcept {
    const auto l = crossRowLayout(out_meta);
    TZ_ENSURE(l.has_value(), Error::Unsupported);
    const bool f16 = out_meta.dtype == DType::f16;
    const KernelDesc& partial = f16 ? rowwise_partial_f16_kernel : rowwise_partial_kernel;
    const Built max_part = TZ_TRY(c.pipes->get(partial, f16 ? "softmax_max_partial_f16" : "softmax_max_partial"));
    const Built max_fin = TZ_TRY(c.pipes->get(rowwise_finish_kernel, "softmax_max_finish"));
    const Built exp_part = TZ_TRY(c.pipes->get(partial, f16 ? "softmax_exp_partial_f16" : "softmax_exp_partial"));
    const Built sum_fin = TZ_TRY(c.pipes->get(rowwise_finish_kernel, "softmax_sum_finish"));
    const Built apply = TZ_TRY(c.pipes->get(f16 ? softmax_cross_apply_f16_kernel : softmax_cross_apply_kernel,
                                            f16 ? "softmax_apply_f16" : "softmax_apply"));
    const Cross k = crossOf(c, f, in, out, out_meta, *l);
    for (size_t g = 0; g < l->groups; ++g) {
        const Group grp = TZ_TRY(openGroup(k, g, 1));
        TZ_TRY(partialPass(k, grp, max_part));
        TZ_TRY(finishPass(k, grp, max_fin, 0, 0, 0));
        TZ_TRY(partialPass(k, grp, exp_part));
        TZ_TRY(finishPass(k, grp, sum_fin, 0, 0, 0));
        TZ_TRY(softmaxApplyPass(k, grp, apply));
    }
    return ok();
}

}  // namespace tazu::gpu_exec
