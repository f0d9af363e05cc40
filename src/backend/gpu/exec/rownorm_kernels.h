// The WGSL modules of the row-wise norms and softmax, one 256-invocation
// workgroup per row. Each module views its bindings with one element type,
// so the f16 entry points live in modules of their own.
#pragma once
#include <cstdint>

#include "backend/gpu/pipelines.h"

namespace tazu::gpu_exec {

// Single-tile rows. "norm": entries "rmsnorm_row" and "layernorm_row" over
// 0 x, 1 gamma, 2 beta, 3 out and NormParams at 4 ("_f16" entries in
// "norm_f16"). "add_norm": "add_rmsnorm_row" over 0 x, 1 gamma, 2 beta,
// 3 residual, 4 out and AddNormParams at 5, f32 only. "softmax":
// "softmax_row" over 0 x, 1 out and RowParams at 2 ("softmax_row_f16" in
// "softmax_f16").
extern const KernelDesc norm_kernel;
extern const KernelDesc norm_f16_kernel;
extern const KernelDesc add_norm_kernel;
extern const KernelDesc softmax_kernel;
extern const KernelDesc softmax_f16_kernel;

// Rows split over tiles, statistics in f32 in the shared scratch:
// "rowwise_partial" (0 x, 1 stats, 2 CrossParams), "rowwise_finish" (0 stats,
// 1 CrossParams), "norm_cross_apply" (0 x, 1 gamma, 2 beta, 3 stats, 4 out,
// 5 CrossParams), "softmax_cross_apply" (0 x, 1 stats, 2 out, 3 CrossParams);
// the f16 twins of the partial and apply modules carry "_f16" entries.
extern const KernelDesc rowwise_partial_kernel;
extern const KernelDesc rowwise_partial_f16_kernel;
extern const KernelDesc rowwise_finish_kernel;
extern const KernelDesc norm_cross_apply_kernel;
extern const KernelDesc norm_cross_apply_f16_kernel;
extern const KernelDesc softmax_cross_apply_kernel;
extern const KernelDesc softmax_cross_apply_f16_kernel;

// Row strides in elements of the tile's type.
struct RowParams {
    uint32_t rows = 0, cols = 0, x_row = 0, o_row = 0;
};
static_assert(sizeof(RowParams) == 16);

struct NormParams {
    uint32_t rows = 0, cols = 0, x_row = 0, o_row = 0;
    float eps = 0;
    uint32_t groups_x = 0, pad0 = 0, pad1 = 0;
};
static_assert(sizeof(NormParams) == 32);

struct AddNormParams {
    uint32_t rows = 0, cols = 0, x_row = 0, o_row = 0, a_row = 0;
    float eps = 0;
    uint32_t pad0 = 0, pad1 = 0;
};
static_assert(sizeof(AddNormParams) == 32);

// The uniform of every cross-tile pass: `cols` is the tile extent in the
// norm finish pass and 0 in the softmax ones, `o_row` 0 where no output is
// bound, `mode` and `eps` 0 outside the norms.
struct CrossParams {
    uint32_t rows = 0, cols = 0, x_row = 0, o_row = 0, parts = 0, part = 0, col_base = 0, full_cols = 0;
    uint32_t stat_base = 0, mode = 0;
    float eps = 0;
    uint32_t pad = 0;
};
static_assert(sizeof(CrossParams) == 48);

}  // namespace tazu::gpu_exec
