// The Conv2DTiled step (NHWC input and output, HWIO weight): the depthwise
// and implicit-GEMM strategies on the tiles first, then the dense implicit GEMM.
#include "backend/cpu/exec/conv_internal.h"
#include "core/utils.h"

namespace tazu::cpu {

Status execConv2DGeneral(const ConvExecCtx& ctx, const StepConv2DTiled& s, const TensorMeta& out_m,
                         const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept {
    const size_t r = out_m.rank;
    // The layout needs [.., H, W, C] on both sides and a 4-axis weight.
    TZ_ENSURE(r >= 3 && out_m.shape.size() == r && x_m.rank == r && x_m.shape.size() == r, Error::InvalidArgument);
    TZ_ENSURE(w_m.rank == 4 && w_m.shape.size() == 4, Error::InvalidArgument);
    ConvGeometry g;
    takeOperands(g, s);
    g.batch = TZ_TRY(batchOf(out_m, x_m, 2));
    g.h_in = x_m.shape[r - 3];
    g.w_in = x_m.shape[r - 2];
    g.c_in = x_m.shape[r - 1];
    g.h_out = out_m.shape[r - 3];
    g.w_out = out_m.shape[r - 2];
    g.c_out = out_m.shape[r - 1];
    g.k_h = w_m.shape[0];
    g.k_w = w_m.shape[1];
    TZ_ENSURE(s.groups != 0 && w_m.shape[2] * s.groups == g.c_in && w_m.shape[3] == g.c_out, Error::InvalidArgument);
    g.stride_h = s.stride_h;
    g.stride_w = s.stride_w;
    g.dil_h = s.dilation_h;
    g.dil_w = s.dilation_w;
    g.pad_top = s.pad_top;
    return convImplicitGemmDense(ctx, g, out_m, x_m, w_m, store);
}

Status execConv2DTiled(const ConvExecCtx& ctx, const StepConv2DTiled& s, TensorStore store) noexcept {
    const TensorMeta out_m = TZ_TRY(store.meta(s.out));
    const TensorMeta x_m = TZ_TRY(store.meta(s.x));
    const TensorMeta w_m = TZ_TRY(store.meta(s.w));
    TZ_ENSURE(s.groups != 0, Error::InvalidArgument);
    if (TZ_TRY(tryExecConv2DDepthwiseTileNative(ctx, s, out_m, x_m, w_m, store))) return ok();
    if (TZ_TRY(tryExecConv2DImplicitGemmTileNative(ctx, s, out_m, x_m, w_m, store))) return ok();
    return execConv2DGeneral(ctx, s, out_m, x_m, w_m, store);
}

}  // namespace tazu::cpu
