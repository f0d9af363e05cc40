// Entry points of the attention, depthwise-convolution and FFT kernel families
// of one build, and the constant records that carry them into the tier table.
//
// Every build of the kernel sources (TAZU_KNS = k_lib, k_v3, k_v3_vnni, k_v4)
// defines these functions in its own namespace:
//   tazu::TAZU_KNS::attention::{packQBlock, packKBlock, calcScoresF32,
//       calcScoresNarrowF32, accumulateValuesF32, expSoftmax, rowMaxF32,
//       expNormalizeScoresF32, rowMaxRangeF32, expNormalizeRangeF32,
//       softCapRangeF32, rescaleRowsF32}
//   tazu::TAZU_KNS::conv1d::{runItems, runItemRange}
//   tazu::TAZU_KNS::conv2d::{runItems, runItemRange}
//   tazu::TAZU_KNS::fft::processGroup   (the plan type is ::tazu::fft::Plan)
// with the instance parameters given by kAttentionTuning, kConv1dTuning,
// kConv2dTuning and kFftLanes below. The tier table is constant data, so the
// records are built here from the functions' addresses at compile time
// (attentionSet(), conv1dSet(), conv2dSet(), fftSet()).
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/registry/kernel_sets.h"

#ifndef TAZU_KNS
#error "tier_sets.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS {

// ---- instance parameters of this build -------------------------------------
#if TAZU_TIER == 3
inline constexpr AttentionTuning kAttentionTuning{8, 32, 8, 16, 32, 256, 256, 64};
inline constexpr DepthwiseConv1DTuning kConv1dTuning{16, true};
inline constexpr DepthwiseConv2DTuning kConv2dTuning{16, true};
inline constexpr uint64_t kFftLanes = 16;
inline constexpr uint64_t kFftScratchAlignment = 64;
#elif TAZU_TIER == 1 || TAZU_TIER == 2
inline constexpr AttentionTuning kAttentionTuning{8, 16, 8, 8, 32, 256, 256, 64};
inline constexpr DepthwiseConv1DTuning kConv1dTuning{8, true};
inline constexpr DepthwiseConv2DTuning kConv2dTuning{8, true};
inline constexpr uint64_t kFftLanes = 8;
inline constexpr uint64_t kFftScratchAlignment = 32;
#else  // the library's own build: the backend's initial (never run) sets
inline constexpr AttentionTuning kAttentionTuning{6, 16, 8, 4, 32, 256, 256, 64};
inline constexpr DepthwiseConv1DTuning kConv1dTuning{4, false};
inline constexpr DepthwiseConv2DTuning kConv2dTuning{4, false};
inline constexpr uint64_t kFftLanes = 8;
inline constexpr uint64_t kFftScratchAlignment = 32;
#endif

// ---- entry points ------------------------------------------------------------
namespace attention {
void packQBlock(size_t rows, size_t cols, const float* src, size_t src_len, size_t src_stride,
                float* dst, size_t dst_len);
void packKBlock(size_t rows, size_t cols, const float* src, size_t src_len, size_t src_stride,
                float* dst, size_t dst_len);
void calcScoresF32(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t q_len,
                   size_t q_stride, const float* k, size_t k_len, size_t k_stride,
                   const float* k_packed, size_t k_packed_len, float* q_packed,
                   size_t q_packed_len, float* scores, size_t scores_len, size_t score_stride);
void calcScoresNarrowF32(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t q_len,
                         size_t q_stride, const float* k, size_t k_len, size_t k_stride,
                         float* scores, size_t scores_len, size_t score_stride);
void accumulateValuesF32(size_t m_tile, size_t n_v, size_t dv, const float* scores,
                         size_t scores_len, size_t score_stride, const float* v, size_t v_len,
                         size_t v_stride, float* acc, size_t acc_len, size_t acc_stride);
float expSoftmax(float x);
void rowMaxF32(const float* scores, size_t scores_len, size_t m_tile, size_t tn, float* row_max,
               size_t row_max_len);
void expNormalizeScoresF32(float* scores, size_t scores_len, size_t m_tile, size_t tn,
                           const float* row_max, size_t row_max_len, float* row_sum,
                           size_t row_sum_len);
void rowMaxRangeF32(const float* scores, size_t scores_len, size_t rows, size_t score_stride,
                    const uint32_t* lo, size_t lo_len, const uint32_t* hi, size_t hi_len,
                    float* row_max, size_t row_max_len);
void expNormalizeRangeF32(float* scores, size_t scores_len, size_t rows, size_t score_stride,
                          size_t tn, const uint32_t* lo, size_t lo_len, const uint32_t* hi,
                          size_t hi_len, const float* row_max, size_t row_max_len, float* row_sum,
                          size_t row_sum_len);
void softCapRangeF32(float* scores, size_t scores_len, size_t rows, size_t score_stride,
                     const uint32_t* lo, size_t lo_len, const uint32_t* hi, size_t hi_len,
                     float cap);
void rescaleRowsF32(float* acc, size_t acc_len, size_t rows, size_t dv, size_t acc_stride,
                    const float* factors, size_t factors_len);
}  // namespace attention

namespace conv1d {
void runItems(void* ctx, size_t start, size_t end, size_t worker);
void runItemRange(const ::tazu::DepthwiseConv1DTask* t, size_t start, size_t end);
}  // namespace conv1d

namespace conv2d {
void runItems(void* ctx, size_t start, size_t end, size_t worker);
void runItemRange(const ::tazu::DepthwiseConv2DTask* t, size_t start, size_t end);
}  // namespace conv2d

namespace fft {
ErrCode processGroup(const ::tazu::fft::Plan* plan, const float* input, size_t input_len,
                     float* output, size_t output_len, size_t count, uint8_t* scratch,
                     size_t scratch_len);
}  // namespace fft

// ---- records ---------------------------------------------------------------
constexpr AttentionKernels attentionSet() {
    return AttentionKernels{
        kAttentionTuning,
        &attention::packQBlock,
        &attention::packKBlock,
        &attention::calcScoresF32,
        &attention::calcScoresNarrowF32,
        &attention::accumulateValuesF32,
        &attention::expSoftmax,
        &attention::rowMaxF32,
        &attention::expNormalizeScoresF32,
        &attention::rowMaxRangeF32,
        &attention::expNormalizeRangeF32,
        &attention::softCapRangeF32,
        &attention::rescaleRowsF32,
    };
}
constexpr Conv1dKernels conv1dSet() {
    return Conv1dKernels{kConv1dTuning, &conv1d::runItems, &conv1d::runItemRange};
}
constexpr Conv2dKernels conv2dSet() {
    return Conv2dKernels{kConv2dTuning, &conv2d::runItems, &conv2d::runItemRange};
}
constexpr FftKernels fftSet() {
    return FftKernels{kFftLanes, kFftScratchAlignment, &fft::processGroup};
}

}  // namespace tazu::TAZU_KNS
