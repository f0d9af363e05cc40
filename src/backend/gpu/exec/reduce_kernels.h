// The WGSL modules of the sum and mean reductions. Every entry point runs
// one 256-invocation workgroup per row (or per stride of a whole tensor) and
// folds its invocations' sums in a workgroup tree; bindings 0 input, 1
// output, 2 ReduceParams. Each module views its bindings with one pair of
// element types: "reduce" f32 to f32, "reduce_h2h" f16 to f16, "reduce_h2f"
// f16 to f32 partials, "reduce_f2h" f32 partials to f16, "reduce_i32" i32.
#pragma once
#include <cstdint>

#include "backend/gpu/pipelines.h"

namespace tazu::gpu_exec {

extern const KernelDesc reduce_kernel;
extern const KernelDesc reduce_h2h_kernel;
extern const KernelDesc reduce_h2f_kernel;
extern const KernelDesc reduce_f2h_kernel;
extern const KernelDesc reduce_i32_kernel;

// rows, cols and x_row (row stride in elements) describe the input; o_base
// is where the first result goes. The folds reuse the words: the parts fold
// divides by o_base, the whole-tensor mean by x_row.
struct ReduceParams {
    uint32_t rows = 0, cols = 0, x_row = 0, o_base = 0;
};
static_assert(sizeof(ReduceParams) == 16);

}  // namespace tazu::gpu_exec
