// The WGSL module of the direct convolutions: "conv_f32" and
// "conv_f32_vec4c" (four input channels per dot product); bindings 0 x,
// 1 w, 2 bias (the weight again without one), 3 out, 4 ConvParams.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/gpu/pipelines.h"

namespace tazu::gpu_exec {

extern const KernelDesc conv_kernel;
// "conv_dw_f32": depthwise 1-D, zero padding, same bindings, in forms of
// different workgroup memory (modules of their own so "conv" never needs
// any). A form computes `outs` output positions of 256 channels per
// workgroup from at most `rows` input rows held in workgroup memory.
struct DwForm {
    const KernelDesc* kernel;
    uint32_t outs, rows;
    constexpr uint32_t sharedBytes() const noexcept { return rows * 64 * 16; }
};
// The form for this stride, kernel length and dilation that fits the
// device's workgroup memory; nothing when none does.
const DwForm* pickDwForm(uint32_t max_shared_bytes, size_t stride, size_t kh, size_t dil) noexcept;

struct ConvParams {
    uint32_t x_base = 0, h_in = 0, w_in = 0, c_in = 0, kh = 0, kw = 0, c_in_g = 0, c_out_g = 0, c_out = 0;
    uint32_t stride_h = 0, stride_w = 0, dil_h = 0, dil_w = 0, pad_top = 0, pad_left = 0;
    uint32_t base_h = 0, base_w = 0, base_c = 0, oh_cnt = 0, ow_cnt = 0, c_cnt = 0, total = 0, reflect = 0,
             has_bias = 0;
    // A dispatch covers batch rows of the output tile: row r reads the input
    // from x_base + r * x_bstride and writes from o_base + r * total.
    uint32_t x_bstride = 0, o_base = 0;
};
static_assert(sizeof(ConvParams) == 104);

}  // namespace tazu::gpu_exec
