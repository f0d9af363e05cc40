// The WGSL modules of arg-max and top-k along the last axis. Candidates are
// (f32 bits, column) pairs ranked by one strict total order, the CPU's: a NaN
// ranks above every number wherever it stands (first when the largest are
// picked, last when the smallest are), numbers rank by value (-0 equal to
// +0), and ties, NaNs among themselves included, go to the lower column. The column NONE loses to
// everything. Top-k takes k rounds, each picking the best candidate ranked
// strictly after the previous pick. Scratch entries are pairs of 32-bit
// words: the value's f32 bits (never rounded), then the global column.
//
// Modules, by the element types of their bindings:
//   "argmax"           x f32 (or scratch), out/scratch: argmax_row,
//                      argmax_partial, argmax_finish (ArgmaxParams);
//   "argmax_f16"       x f16: argmax_row_f16, argmax_partial_f16;
//   "argmax_cross"     argmax_tile_partial, argmax_tile_finish
//                      (ArgmaxCrossParams);
//   "topk"             x f32 (or scratch), values f32, indices:
//                      topk_row, topk_finish (TopKParams);
//   "topk_f16"         topk_row_f16;  "topk_finish_f16" topk_finish_f16;
//   "topk_split"       x f32, scratch: topk_partial;
//   "topk_split_f16"   topk_partial_f16.
#pragma once
#include <cstdint>

#include "backend/gpu/pipelines.h"

namespace tazu::gpu_exec {

extern const KernelDesc argmax_kernel;
extern const KernelDesc argmax_f16_kernel;
extern const KernelDesc argmax_cross_kernel;
extern const KernelDesc topk_kernel;
extern const KernelDesc topk_f16_kernel;
extern const KernelDesc topk_finish_f16_kernel;
extern const KernelDesc topk_split_kernel;
extern const KernelDesc topk_split_f16_kernel;

inline constexpr uint32_t kSelectSegment = 4096;

// Arg-max over one tile: o_row is the segment width of the split pass; the
// fold takes the segment count in cols.
struct ArgmaxParams {
    uint32_t rows = 0, cols = 0, x_row = 0, o_row = 0;
};
struct ArgmaxCrossParams {
    uint32_t rows = 0, cols = 0, x_row = 0, parts = 0, part = 0, col_base = 0, pad0 = 0, pad1 = 0;
};
struct TopKParams {
    uint32_t rows = 0, cols = 0, k = 0, largest = 0, x_row = 0, o_row = 0, groups_x = 0, seg = 0;
};
// Whether top-k over `rows` rows of `cols` columns takes the segment pass
// and fold (rows longer than one segment, k within one, segments and rows
// each within one grid dimension) rather than one workgroup per row.
bool topkSplits(uint64_t rows, uint64_t cols, uint64_t k) noexcept;

static_assert(sizeof(ArgmaxParams) == 16 && sizeof(ArgmaxCrossParams) == 32 && sizeof(TopKParams) == 32);

}  // namespace tazu::gpu_exec
