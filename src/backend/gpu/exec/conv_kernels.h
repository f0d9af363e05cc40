// The WGSL module of the direct convolutions: "conv_f32" and
// "conv_f32_vec4c" (four input channels per dot product); bindings 0 x,
// 1 w, 2 bias (the weight again without one), 3 out, 4 ConvParams.
#pragma once
#include <cstdint>

#include "backend/gpu/pipelines.h"

namespace tazu::gpu_exec {

extern const KernelDesc conv_kernel;
// "conv_dw_f32": depthwise 1-D, zero padding, same bindings; needs 40,960
// bytes of workgroup memory (a module of its own so "conv" never does).
extern const KernelDesc conv_dw_kernel;
inline constexpr uint32_t kDwSharedBytes = 40960;
inline constexpr size_t kDwSpanMax = 40;

struct ConvParams {
    uint32_t x_base = 0, h_in = 0, w_in = 0, c_in = 0, kh = 0, kw = 0, c_in_g = 0, c_out_g = 0, c_out = 0;
    uint32_t stride_h = 0, stride_w = 0, dil_h = 0, dil_w = 0, pad_top = 0, pad_left = 0;
    uint32_t base_h = 0, base_w = 0, base_c = 0, oh_cnt = 0, ow_cnt = 0, c_cnt = 0, total = 0, reflect = 0,
             has_bias = 0;
};
static_assert(sizeof(ConvParams) == 96);

}  // namespace tazu::gpu_exec
