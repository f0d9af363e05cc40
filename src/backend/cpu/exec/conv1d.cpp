// The Conv1DTiled step: strategies tried in order (small direct, depthwise on
// the tiles, implicit GEMM on the tiles), then the dense implicit GEMM that
// serves everything else.
#include "backend/cpu/exec/conv_internal.h"
#include "core/utils.h"

namespace tazu::cpu {

// Treats the 1-D case as a 2-D convolution of height 1 and hands it to the dense GEMM. Leading
// axes fold into one batch: an input of shape [2, 3, 100, 16] gives batch 6, width 100 and 16
// channels.
Status execConv1DGeneral(const ConvExecCtx& ctx, const StepConv1DTiled& s, const TensorMeta& out_m,
                         const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept {
    const size_t r = out_m.rank;
    TZ_ENSURE(r >= 2 && out_m.shape.size() == r && x_m.rank == r && x_m.shape.size() == r, Error::InvalidArgument);
    TZ_ENSURE(w_m.rank == 3 && w_m.shape.size() == 3, Error::InvalidArgument);
    ConvGeometry g;
    takeOperands(g, s);
    g.batch = TZ_TRY(batchOf(out_m, x_m, 1));
    g.h_in = g.h_out = 1;
    g.w_in = x_m.shape[r - 2];
    g.c_in = x_m.shape[r - 1];
    g.w_out = out_m.shape[r - 2];
    g.c_out = out_m.shape[r - 1];
    g.k_h = 1;
    g.k_w = w_m.shape[0];
    // Weights are laid out as taps, input channels per group, output channels. With 32 input
    // channels and 4 groups the middle extent must be 8.
    TZ_ENSURE(s.groups != 0 && w_m.shape[1] * s.groups == g.c_in && w_m.shape[2] == g.c_out, Error::InvalidArgument);
    g.stride_w = s.stride;
    g.dil_w = s.dilation;
    return convImplicitGemmDense(ctx, g, out_m, x_m, w_m, store);
}

// Each attempt returns true once it has written the output and false when the case is not its own,
// which moves on to the next. An error ends the step without trying the others.
Status execConv1DTiled(const ConvExecCtx& ctx, const StepConv1DTiled& s, TensorStore store) noexcept {
    const TensorMeta out_m = TZ_TRY(store.meta(s.out));
    const TensorMeta x_m = TZ_TRY(store.meta(s.x));
    const TensorMeta w_m = TZ_TRY(store.meta(s.w));
    TZ_ENSURE(s.groups != 0, Error::InvalidArgument);
    if (TZ_TRY(tryExecConv1DSmallDirect(ctx, s, out_m, x_m, w_m, store))) return ok();
    if (TZ_TRY(tryExecConv1DDepthwiseTileNative(ctx, s, out_m, x_m, w_m, store))) return ok();
    if (TZ_TRY(tryExecConv1DImplicitGemmTileNative(ctx, s, out_m, x_m, w_m, store))) return ok();
    return execConv1DGeneral(ctx, s, out_m, x_m, w_m, store);
}

Result<size_t> batchOf(const TensorMeta& out_m, const TensorMeta& x_m, size_t spatial) noexcept {
    size_t batch = 1;
    // Stops before the spatial and channel axes. The sum on the left keeps a small rank from
    // wrapping below zero: rank 2 with one spatial axis runs no pass and leaves batch at 1.
    for (size_t d = 0; d + spatial + 1 < out_m.rank; ++d) {
        TZ_ENSURE(x_m.shape[d] == out_m.shape[d], Error::InvalidArgument);
        batch = TZ_TRY(checkedMul(batch, out_m.shape[d]));
    }
    return batch;
}

// True with `out` empty means there is no bias; true with `out` set means its tiles line up with
// `like` along `axis`. False is no error, only a sign that the caller must read the bias some
// other way.
Result<bool> biasTiledLike(const TensorStore& store, std::optional<uint32_t> bias, size_t c, const TensorMeta& like,
                           size_t axis, std::optional<TensorMeta>& out) noexcept {
    out.reset();
    if (!bias) return true;
    const TensorMeta m = TZ_TRY(store.meta(*bias));
    if (m.rank != 1 || m.shape[0] != c || m.tile_counts.size() != 1 || m.dtype != DType::f32 ||
        !sameTiling(m, 0, like, axis))
        return false;
    out = m;
    return true;
}

}  // namespace tazu::cpu
