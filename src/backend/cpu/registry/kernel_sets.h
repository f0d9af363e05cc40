// Kernel-set records: plain structs of tuning values, scratch sizes and entry
// points (no context pointer). Every tier build fills them with its own
// instances, and the CPU backend copies them by value out of the tier table.
//
// Conventions of the entry points:
// - a buffer is a pointer followed by its length: byte buffers in bytes, f32
//   (or u32) arrays in elements; "aligned" buffers start on a 32-byte boundary
//   (64 for the FFT scratch of the 16-lane tier);
// - fallible entry points return ErrCode (0 = ok, else an Error value, the same
//   in every build);
// - MatMulParams is passed by value.
//
// This header holds only data layouts and function-pointer types: no inline
// code, so it is safe to include from every tier build.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "core/errors.h"

namespace tazu {

// Types owned by the convolution and FFT kernels, used here only by pointer.
struct DepthwiseConv1DTask;
struct DepthwiseConv2DTask;
namespace fft {
struct Plan;
}

// GEMM size classes, smallest blocking first.
enum class PackedVariantId : uint8_t { small = 0, medium = 1, large = 2 };
inline constexpr size_t kPackedVariantCount = 3;

// ---------------------------------------------------------------------------
// f32 GEMM (packed panels).

struct MatmulTuning {
    uint64_t mr;     // micro-tile rows
    uint64_t nr;     // micro-tile columns (2 * lanes)
    uint64_t lanes;  // f32 lanes per vector
    uint64_t kc;     // depth of a B tile, distance between packed A rows
    uint64_t mc;     // rows of A packed at once
    uint64_t nc;     // columns of a B tile
};

// (scratch bytes, k, n, B bytes)
using PackBTileF32Fn = ErrCode (*)(uint8_t* scratch, size_t scratch_len, size_t k, size_t n,
                                   const uint8_t* b, size_t b_len);
// (k, m, A bytes, packed A f32 aligned)
using PackATileF32Fn = ErrCode (*)(size_t k, size_t m, const uint8_t* a, size_t a_len,
                                   float* packed_a, size_t packed_a_len);
// (packed B f32 aligned, k, n, B f16 bytes)
using PackBTileF16Fn = ErrCode (*)(float* packed_b, size_t packed_b_len, size_t k, size_t n,
                                   const uint8_t* b, size_t b_len);
// (packed A f32 aligned, m, k, A f16 bytes)
using PackATileF16Fn = ErrCode (*)(float* packed_a, size_t packed_a_len, size_t m, size_t k,
                                   const uint8_t* a, size_t a_len);
// (scratch bytes, packed B f32 aligned, params, C bytes, A bytes)
using MatmulPackedBFn = ErrCode (*)(uint8_t* scratch, size_t scratch_len, const float* packed_b,
                                    size_t packed_b_len, MatMulParams params, uint8_t* c,
                                    size_t c_len, const uint8_t* a, size_t a_len);
// (packed A f32 aligned, packed B f32 aligned, params, C bytes)
using MatmulPackedABFn = ErrCode (*)(const float* packed_a, size_t packed_a_len,
                                     const float* packed_b, size_t packed_b_len,
                                     MatMulParams params, uint8_t* c, size_t c_len);

struct F32Kernels {
    MatmulTuning tuning;
    uint64_t scratch_bytes;      // (mc*kc + kc*nc) * 4
    uint64_t scratch_alignment;  // 32
    PackBTileF32Fn pack_b_tile;
    PackATileF32Fn pack_a_tile;
    PackBTileF16Fn pack_b_tile_f16_to_packed_f32;
    PackATileF16Fn pack_a_tile_f16_to_packed_f32;
    MatmulPackedBFn matmul_packed_b;
    MatmulPackedABFn matmul_packed_ab;
};

// ---------------------------------------------------------------------------
// GEMM with q4_0 / q8_0 B.

struct QuantTuning {
    uint64_t mr, nr, lanes, kc, mc, nc;  // mc is 0 in the int8 sets
};

// (scratch bytes, k, n, K-major quantized B bytes)
using PackBTileQFn = ErrCode (*)(uint8_t* scratch, size_t scratch_len, size_t k, size_t n,
                                 const uint8_t* b, size_t b_len);
// (scratch bytes, packed B bytes aligned, params, C bytes, A f32 bytes)
using MatmulQPackedBFn = ErrCode (*)(uint8_t* scratch, size_t scratch_len, const uint8_t* packed_b,
                                     size_t packed_b_len, MatMulParams params, uint8_t* c,
                                     size_t c_len, const uint8_t* a, size_t a_len);

struct QuantKernels {
    QuantTuning tuning;
    uint64_t scratch_bytes;
    uint64_t scratch_alignment;  // 32
    uint64_t packed_b_bytes;     // one packed kc x nc tile, at the start of the scratch
    PackBTileQFn pack_b_tile_q4_0;
    PackBTileQFn pack_b_tile_q8_0;
    MatmulQPackedBFn matmul_packed_b;
};

// Records of the main build's candidate tables (GEMM sets of every vector
// width and size class, for tiles the copied set cannot cover).
struct F32Candidate {
    F32Kernels kernels;
    PackedVariantId id;
};
struct QuantCandidate {
    QuantKernels kernels;
    PackedVariantId id;
};

// ---------------------------------------------------------------------------
// GEMM with B stored transposed (n rows of k values).

struct MatmulNtTuning {
    uint64_t lanes;
    uint64_t nr;
};

// (params, C bytes, A bytes, B bytes)
using MatmulNtFn = ErrCode (*)(MatMulParams params, uint8_t* c, size_t c_len, const uint8_t* a,
                               size_t a_len, const uint8_t* b, size_t b_len);

struct MatmulNtKernels {
    MatmulNtTuning tuning;
    MatmulNtFn matmul_f32;
    MatmulNtFn matmul_q8_0;
};

// ---------------------------------------------------------------------------
// Matrix-vector (one row of A).

struct MatvecTuning {
    uint64_t nr;
    uint64_t lanes;
    uint64_t nc;
    uint64_t prefetch_k_dist;
};

// (params, C bytes, A bytes, B bytes)
using MatvecFn = ErrCode (*)(MatMulParams params, uint8_t* c, size_t c_len, const uint8_t* a,
                             size_t a_len, const uint8_t* b, size_t b_len);
// (params, first column, column count, C bytes, A bytes, B bytes)
using MatvecRangeFn = ErrCode (*)(MatMulParams params, size_t col_start, size_t col_count,
                                  uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len,
                                  const uint8_t* b, size_t b_len);
// (params, C bytes, A bytes, B q8_0 bytes, partial sums aligned, second buffer
//  aligned, flag, start-at-zero, finish-into-C)
using MatvecAccumulateFn = ErrCode (*)(MatMulParams params, uint8_t* c, size_t c_len,
                                       const uint8_t* a, size_t a_len, const uint8_t* b,
                                       size_t b_len, uint8_t* partial, size_t partial_len,
                                       uint8_t* aux, size_t aux_len, bool first, bool init,
                                       bool finish);

struct MatvecKernels {
    MatvecTuning tuning;
    MatvecFn matvec_f32;
    MatvecRangeFn matvec_f32_range;
    MatvecFn matvec_f16;
    MatvecRangeFn matvec_f16_range;
    MatvecFn matvec_q8_0_kmajor;
    MatvecAccumulateFn matvec_q8_0_kmajor_accumulate;
};

// ---------------------------------------------------------------------------
// Attention block kernels (also the relative-position attention set). None of
// them fails or checks lengths; the lengths are carried for the callers' sake.

struct AttentionTuning {
    uint64_t mr, nr, mr_acc, vec_lanes;
    uint64_t row_block, key_block, min_segment_keys, relpos_panel;
};

// (rows, cols, src, src_stride, dst)
using AttnPackBlockFn = void (*)(size_t rows, size_t cols, const float* src, size_t src_len,
                                 size_t src_stride, float* dst, size_t dst_len);
// (m_q, n_k, k_dim, q, q_stride, k, k_stride, k_packed, q_packed, scores, score_stride)
using AttnCalcScoresFn = void (*)(size_t m_q, size_t n_k, size_t k_dim, const float* q,
                                  size_t q_len, size_t q_stride, const float* k, size_t k_len,
                                  size_t k_stride, const float* k_packed, size_t k_packed_len,
                                  float* q_packed, size_t q_packed_len, float* scores,
                                  size_t scores_len, size_t score_stride);
// (m_q, n_k, k_dim, q, q_stride, k, k_stride, scores, score_stride)
using AttnCalcScoresNarrowFn = void (*)(size_t m_q, size_t n_k, size_t k_dim, const float* q,
                                        size_t q_len, size_t q_stride, const float* k,
                                        size_t k_len, size_t k_stride, float* scores,
                                        size_t scores_len, size_t score_stride);
// (m_tile, n_v, dv, scores, score_stride, v, v_stride, acc, acc_stride)
using AttnAccumulateValuesFn = void (*)(size_t m_tile, size_t n_v, size_t dv,
                                        const float* scores, size_t scores_len,
                                        size_t score_stride, const float* v, size_t v_len,
                                        size_t v_stride, float* acc, size_t acc_len,
                                        size_t acc_stride);
using AttnExpSoftmaxFn = float (*)(float x);
// (scores, m_tile, tn, row_max)
using AttnRowMaxFn = void (*)(const float* scores, size_t scores_len, size_t m_tile, size_t tn,
                              float* row_max, size_t row_max_len);
// (scores, m_tile, tn, row_max, row_sum)
using AttnExpNormalizeFn = void (*)(float* scores, size_t scores_len, size_t m_tile, size_t tn,
                                    const float* row_max, size_t row_max_len, float* row_sum,
                                    size_t row_sum_len);
// (scores, rows, score_stride, lo, hi, row_max)
using AttnRowMaxRangeFn = void (*)(const float* scores, size_t scores_len, size_t rows,
                                   size_t score_stride, const uint32_t* lo, size_t lo_len,
                                   const uint32_t* hi, size_t hi_len, float* row_max,
                                   size_t row_max_len);
// (scores, rows, score_stride, tn, lo, hi, row_max, row_sum)
using AttnExpNormalizeRangeFn = void (*)(float* scores, size_t scores_len, size_t rows,
                                         size_t score_stride, size_t tn, const uint32_t* lo,
                                         size_t lo_len, const uint32_t* hi, size_t hi_len,
                                         const float* row_max, size_t row_max_len,
                                         float* row_sum, size_t row_sum_len);
// (scores, rows, score_stride, lo, hi, cap)
using AttnSoftCapRangeFn = void (*)(float* scores, size_t scores_len, size_t rows,
                                    size_t score_stride, const uint32_t* lo, size_t lo_len,
                                    const uint32_t* hi, size_t hi_len, float cap);
// (acc, rows, dv, acc_stride, factors)
using AttnRescaleRowsFn = void (*)(float* acc, size_t acc_len, size_t rows, size_t dv,
                                   size_t acc_stride, const float* factors, size_t factors_len);

struct AttentionKernels {
    AttentionTuning tuning;
    AttnPackBlockFn pack_q_block;
    AttnPackBlockFn pack_k_block;
    AttnCalcScoresFn calc_scores_f32;
    AttnCalcScoresNarrowFn calc_scores_narrow_f32;
    AttnAccumulateValuesFn accumulate_values_f32;
    AttnExpSoftmaxFn exp_softmax;
    AttnRowMaxFn row_max_f32;
    AttnExpNormalizeFn exp_normalize_scores_f32;
    AttnRowMaxRangeFn row_max_range_f32;
    AttnExpNormalizeRangeFn exp_normalize_range_f32;
    AttnSoftCapRangeFn soft_cap_range_f32;
    AttnRescaleRowsFn rescale_rows_f32;
};

// ---------------------------------------------------------------------------
// Depthwise convolution. `run_items` has the shape of a thread-pool loop body:
// (task as opaque context, first item, end item, worker index).

using ConvRunItemsFn = void (*)(void* ctx, size_t start, size_t end, size_t worker);

struct DepthwiseConv1DTuning {
    uint64_t lanes;
    bool unroll_k3;
};
struct DepthwiseConv2DTuning {
    uint64_t lanes;
    bool unroll_3x3;
};

struct Conv1dKernels {
    DepthwiseConv1DTuning tuning;
    ConvRunItemsFn run_items;
    void (*run_item_range)(const DepthwiseConv1DTask* t, size_t start, size_t end);
};
struct Conv2dKernels {
    DepthwiseConv2DTuning tuning;
    ConvRunItemsFn run_items;
    void (*run_item_range)(const DepthwiseConv2DTask* t, size_t start, size_t end);
};

// ---------------------------------------------------------------------------
// Real FFT of up to `lanes` frames per call.

// (plan, input f32, output f32, frame count, scratch bytes aligned to scratch_alignment)
using FftProcessGroupFn = ErrCode (*)(const fft::Plan* plan, const float* input, size_t input_len,
                                      float* output, size_t output_len, size_t count,
                                      uint8_t* scratch, size_t scratch_len);

struct FftKernels {
    uint64_t lanes;              // frames per call at most
    uint64_t scratch_alignment;  // bytes
    FftProcessGroupFn process_group;
};

}  // namespace tazu
