// The convolution strategies behind execConv1DTiled and execConv2DTiled. Each
// strategy but the last answers handled (true) or declined (false); a
// declining strategy has given back every tile it took and written nothing.
// Tests call them one by one to compare them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/exec/conv_utils.h"

namespace tazu::cpu {

// One convolution over channel-last tensors, 1-D taken as 2-D with a height
// of 1: x [batch, h_in, w_in, c_in], out [batch, h_out, w_out, c_out],
// weight [k_h, k_w, c_in / groups, c_out] read as a row-major matrix.
struct ConvGeometry {
    size_t batch = 0, h_in = 0, w_in = 0, c_in = 0;
    size_t h_out = 0, w_out = 0, c_out = 0;
    size_t k_h = 0, k_w = 0, groups = 1;
    size_t stride_h = 1, stride_w = 1, dil_h = 1, dil_w = 1;
    size_t pad_top = 0, pad_left = 0;
    bool reflect = false;
    uint32_t out = 0, x = 0, w = 0;
    std::optional<uint32_t> bias;
};

// Reflect padding needs a second position on every axis a window leaves:
// InvalidArgument for an axis of length 0 or 1 that the windows leave.
Status checkReflectAxis(size_t len, size_t out, size_t stride, size_t k, size_t dil, size_t pad) noexcept;

// Dense implicit GEMM: serves every geometry the tile strategies decline.
Status convImplicitGemmDense(const ConvExecCtx& ctx, const ConvGeometry& g, const TensorMeta& out_m,
                             const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept;

Result<bool> tryExecConv1DSmallDirect(const ConvExecCtx& ctx, const StepConv1DTiled& s, const TensorMeta& out_m,
                                      const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept;
Result<bool> tryExecConv1DDepthwiseTileNative(const ConvExecCtx& ctx, const StepConv1DTiled& s,
                                              const TensorMeta& out_m, const TensorMeta& x_m, const TensorMeta& w_m,
                                              const TensorStore& store) noexcept;
Status execConv1DGeneral(const ConvExecCtx& ctx, const StepConv1DTiled& s, const TensorMeta& out_m,
                         const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept;

Result<bool> tryExecConv2DDepthwiseTileNative(const ConvExecCtx& ctx, const StepConv2DTiled& s,
                                              const TensorMeta& out_m, const TensorMeta& x_m, const TensorMeta& w_m,
                                              const TensorStore& store) noexcept;
Status execConv2DGeneral(const ConvExecCtx& ctx, const StepConv2DTiled& s, const TensorMeta& out_m,
                         const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept;

}  // namespace tazu::cpu
