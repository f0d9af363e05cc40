// The fixed WGSL modules of the matrix products: the q8_0 matrix-vector
// kernels over K-major weights, the B-transposed matrix-vector kernels, and
// the conversions of a weight tile into an f32 [K, N] matrix for the
// generated GEMM kernels.
#pragma once
#include <cstdint>

#include "backend/gpu/pipelines.h"

namespace tazu::gpu_exec {

// Bindings 0 A row (vec4 f32), 1 B blocks (u32 words), 2 C row, 3 GemvParams.
// "gemv_q8_kmajor" (32 column pairs x 32 lanes, 1024 invocations),
// "gemv_q8_kmajor_narrow" (8 pairs, 256), "gemv_q8_kmajor_odd" (any N, one
// invocation per column, 256).
extern const KernelDesc matmul_gemv_kernel;
// Same bindings; B stored [N, K], 8 columns of 32 lanes per workgroup:
// "gemv_q8" and "gemv_f32".
extern const KernelDesc matmul_nt_gemv_kernel;
// Bindings 0 source words, 1 f32 destination, 2 DequantParams; grid-stride
// over `count` items: "q8_kmajor_to_f32", "q4_kmajor_to_f32",
// "q8_nt_to_f32t", "f32_nt_t".
extern const KernelDesc dequant_kernel;

struct MatMulParams {
    uint32_t m = 0, n = 0, k = 0, d3 = 0;
    uint32_t a_row = 0, b_row = 0, c_row = 0, s3 = 0;
    float alpha = 0, beta = 0, a2 = 0, a3 = 0;
};
static_assert(sizeof(MatMulParams) == 48);

// `b_wpr` is used by the B-transposed kernels only.
struct GemvParams {
    uint32_t k = 0, n = 0, b_wpr = 0, pad = 0;
    float alpha = 0, beta = 0;
};
static_assert(sizeof(GemvParams) == 24);

struct DequantParams {
    uint32_t n = 0, k = 0, src_wpr = 0, dst_row = 0, count = 0, p0 = 0, p1 = 0, p2 = 0;
};
static_assert(sizeof(DequantParams) == 32);

}  // namespace tazu::gpu_exec
