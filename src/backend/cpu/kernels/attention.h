// Attention block kernels: the single-threaded f32 pieces from which the CPU
// attention executors build softmax(Q·Kᵀ)·V one block of query rows and one
// block of keys at a time with an online softmax (score tiles, soft cap, row
// maxima, exponentials with row sums, rescaling, weighted value sums).
//
// Two families, each instantiated once per build with its own parameters:
// Kernel<Tuning> (packing, score tiles, value accumulation, expSoftmax) and
// RangedOps<lanes> (the row-wise operations). Executors reach them only through
// the build's AttentionKernels record. Nothing here checks a length, allocates
// or fails: the callers size every buffer. Q, K, V and source slices may sit at
// any address; every access is unaligned.
#pragma once
#include <cstddef>
#include <cstdint>

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

namespace tazu::TAZU_KNS::attention {

// Compile-time parameters of Kernel: register tile rows and keys, accumulator
// rows kept in registers by accumulateValuesF32, and f32 lanes per vector.
struct Tuning {
    uint64_t mr;
    uint64_t nr;
    uint64_t mr_acc;
    uint64_t vec_lanes;
};

template <Tuning T>
struct Kernel {
    // Whole groups of mr (Q) or nr (K) rows, k-major: element (g·G + i, k) at
    // g·G·cols + k·G + i. Rows past the last whole group are not packed.
    static void packQBlock(size_t rows, size_t cols, const float* src, size_t src_len,
                           size_t src_stride, float* dst, size_t dst_len);
    static void packKBlock(size_t rows, size_t cols, const float* src, size_t src_len,
                           size_t src_stride, float* dst, size_t dst_len);
    // scores[r][c] += Σ q[r][k]·k[c][k]; k_packed holds the keys packed by
    // packKBlock, q_packed receives the packed queries. Unfused products.
    static void calcScoresF32(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t q_len,
                              size_t q_stride, const float* k, size_t k_len, size_t k_stride,
                              const float* k_packed, size_t k_packed_len, float* q_packed,
                              size_t q_packed_len, float* scores, size_t scores_len,
                              size_t score_stride);
    // The same sums from the unpacked rows, up to 8 query rows sharing each key
    // vector; fused multiply-adds in the vector part.
    static void calcScoresNarrowF32(size_t m_q, size_t n_k, size_t k_dim, const float* q,
                                    size_t q_len, size_t q_stride, const float* k, size_t k_len,
                                    size_t k_stride, float* scores, size_t scores_len,
                                    size_t score_stride);
    // acc[r][j] += Σ_k scores[r][k]·v[k][j].
    static void accumulateValuesF32(size_t m_tile, size_t n_v, size_t dv, const float* scores,
                                    size_t scores_len, size_t score_stride, const float* v,
                                    size_t v_len, size_t v_stride, float* acc, size_t acc_len,
                                    size_t acc_stride);
    // e^x for x in [-20, 0], 1 for x >= 0, e^-20 below -20; 0 for -inf and
    // +inf for +inf or NaN.
    static float expSoftmax(float x);
};

template <int L>
struct RangedOps {
    static void rowMaxF32(const float* scores, size_t scores_len, size_t m_tile, size_t tn,
                          float* row_max, size_t row_max_len);
    static void expNormalizeScoresF32(float* scores, size_t scores_len, size_t m_tile, size_t tn,
                                      const float* row_max, size_t row_max_len, float* row_sum,
                                      size_t row_sum_len);
    static void rowMaxRangeF32(const float* scores, size_t scores_len, size_t rows,
                               size_t score_stride, const uint32_t* lo, size_t lo_len,
                               const uint32_t* hi, size_t hi_len, float* row_max,
                               size_t row_max_len);
    static void expNormalizeRangeF32(float* scores, size_t scores_len, size_t rows,
                                     size_t score_stride, size_t tn, const uint32_t* lo,
                                     size_t lo_len, const uint32_t* hi, size_t hi_len,
                                     const float* row_max, size_t row_max_len, float* row_sum,
                                     size_t row_sum_len);
    static void softCapRangeF32(float* scores, size_t scores_len, size_t rows,
                                size_t score_stride, const uint32_t* lo, size_t lo_len,
                                const uint32_t* hi, size_t hi_len, float cap);
    static void rescaleRowsF32(float* acc, size_t acc_len, size_t rows, size_t dv,
                               size_t acc_stride, const float* factors, size_t factors_len);
};

// This build's instances (the only ones attention.cpp instantiates).
#if TAZU_TIER == 3
inline constexpr Tuning kBuildTuning{8, 32, 8, 16};
#elif TAZU_TIER == 1 || TAZU_TIER == 2
inline constexpr Tuning kBuildTuning{8, 16, 8, 8};
#else
inline constexpr Tuning kBuildTuning{6, 16, 8, 4};
#endif
using BuildKernel = Kernel<kBuildTuning>;
using BuildRangedOps = RangedOps<static_cast<int>(kBuildTuning.vec_lanes)>;

}  // namespace tazu::TAZU_KNS::attention
