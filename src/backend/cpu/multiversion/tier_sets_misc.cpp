// Entry points of this build's attention, depthwise-convolution and FFT sets:
// each forwards to the kernel instance whose compile-time parameters equal the
// set's tuning values.
#include "backend/cpu/kernels/attention.h"
#include "backend/cpu/kernels/depthwise_conv.h"
#include "backend/cpu/kernels/fft.h"
#include "backend/cpu/multiversion/tier_sets.h"

namespace tazu::TAZU_KNS {

// The set's tuning is handed out as plain data while the kernel has its own values compiled in, so
// a build-time check keeps the two from drifting apart. Only these four attention values are
// compared.
static_assert(attention::kBuildTuning.mr == kAttentionTuning.mr &&
                  attention::kBuildTuning.nr == kAttentionTuning.nr &&
                  attention::kBuildTuning.mr_acc == kAttentionTuning.mr_acc &&
                  attention::kBuildTuning.vec_lanes == kAttentionTuning.vec_lanes,
              "attention instance differs from the set's tuning");
static_assert(conv1d::kBuildTuning.lanes == kConv1dTuning.lanes &&
                  conv1d::kBuildTuning.unroll_k3 == kConv1dTuning.unroll_k3,
              "conv1d instance differs from the set's tuning");
static_assert(conv2d::kBuildTuning.lanes == kConv2dTuning.lanes &&
                  conv2d::kBuildTuning.unroll_3x3 == kConv2dTuning.unroll_3x3,
              "conv2d instance differs from the set's tuning");
// FftKernels publishes both values, the most frames per call and the scratch alignment, so an
// instance built with either one different must not compile.
static_assert(fft::BuildKernel::kLanes == kFftLanes &&
                  fft::BuildKernel::kScratchAlignment == kFftScratchAlignment,
              "fft instance differs from the set's values");

namespace attention {

// tier_sets_pending.cpp defines the same functions in the same namespace, so one build can link
// only one of the two files, and a changed signature has to change in both.
void packQBlock(size_t rows, size_t cols, const float* src, size_t src_len, size_t src_stride,
                float* dst, size_t dst_len) {
    BuildKernel::packQBlock(rows, cols, src, src_len, src_stride, dst, dst_len);
}
void packKBlock(size_t rows, size_t cols, const float* src, size_t src_len, size_t src_stride,
                float* dst, size_t dst_len) {
    BuildKernel::packKBlock(rows, cols, src, src_len, src_stride, dst, dst_len);
}
// k_packed is const, so packed keys must be ready before the call, while q_packed is writable room
// the kernel may fill itself. Many neighbouring arguments are size_t, so a swapped length and
// stride would still compile; keep the order exactly as the kernel declares it.
void calcScoresF32(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t q_len,
                   size_t q_stride, const float* k, size_t k_len, size_t k_stride,
                   const float* k_packed, size_t k_packed_len, float* q_packed,
                   size_t q_packed_len, float* scores, size_t scores_len, size_t score_stride) {
    BuildKernel::calcScoresF32(m_q, n_k, k_dim, q, q_len, q_stride, k, k_len, k_stride, k_packed,
                               k_packed_len, q_packed, q_packed_len, scores, scores_len,
                               score_stride);
}
// Takes neither k_packed nor q_packed: q and k are read through their own strides, so a caller has
// nothing to pack first.
void calcScoresNarrowF32(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t q_len,
                         size_t q_stride, const float* k, size_t k_len, size_t k_stride,
                         float* scores, size_t scores_len, size_t score_stride) {
    BuildKernel::calcScoresNarrowF32(m_q, n_k, k_dim, q, q_len, q_stride, k, k_len, k_stride,
                                     scores, scores_len, score_stride);
}
// scores is const here, so any normalising in place has to be finished before this call. The
// scores, v and acc each carry a stride of their own.
void accumulateValuesF32(size_t m_tile, size_t n_v, size_t dv, const float* scores,
                         size_t scores_len, size_t score_stride, const float* v, size_t v_len,
                         size_t v_stride, float* acc, size_t acc_len, size_t acc_stride) {
    BuildKernel::accumulateValuesF32(m_tile, n_v, dv, scores, scores_len, score_stride, v, v_len,
                                     v_stride, acc, acc_len, acc_stride);
}
float expSoftmax(float x) { return BuildKernel::expSoftmax(x); }
// This and the row operations below come from BuildRangedOps, which the assertions above do not
// cover. No stride is passed, unlike in rowMaxRangeF32.
void rowMaxF32(const float* scores, size_t scores_len, size_t m_tile, size_t tn, float* row_max,
               size_t row_max_len) {
    BuildRangedOps::rowMaxF32(scores, scores_len, m_tile, tn, row_max, row_max_len);
}
// Reads the maxima that rowMaxF32 writes, so it runs second. scores is changed in place, so maxima
// taken afterwards would no longer be those of the raw scores.
void expNormalizeScoresF32(float* scores, size_t scores_len, size_t m_tile, size_t tn,
                           const float* row_max, size_t row_max_len, float* row_sum,
                           size_t row_sum_len) {
    BuildRangedOps::expNormalizeScoresF32(scores, scores_len, m_tile, tn, row_max, row_max_len,
                                          row_sum, row_sum_len);
}
// lo and hi are separate arrays of per-row bounds, each with its own length, so rows may cover
// different key ranges.
void rowMaxRangeF32(const float* scores, size_t scores_len, size_t rows, size_t score_stride,
                    const uint32_t* lo, size_t lo_len, const uint32_t* hi, size_t hi_len,
                    float* row_max, size_t row_max_len) {
    BuildRangedOps::rowMaxRangeF32(scores, scores_len, rows, score_stride, lo, lo_len, hi, hi_len,
                                   row_max, row_max_len);
}
// Needs row_max from rowMaxRangeF32 over the same bounds. tn is an extra argument that the maximum
// does not take, and it sits between score_stride and lo.
void expNormalizeRangeF32(float* scores, size_t scores_len, size_t rows, size_t score_stride,
                          size_t tn, const uint32_t* lo, size_t lo_len, const uint32_t* hi,
                          size_t hi_len, const float* row_max, size_t row_max_len, float* row_sum,
                          size_t row_sum_len) {
    BuildRangedOps::expNormalizeRangeF32(scores, scores_len, rows, score_stride, tn, lo, lo_len,
                                         hi, hi_len, row_max, row_max_len, row_sum, row_sum_len);
}
// Works on scores in place, so it belongs before rowMaxRangeF32: maxima taken earlier would
// describe the uncapped scores.
void softCapRangeF32(float* scores, size_t scores_len, size_t rows, size_t score_stride,
                     const uint32_t* lo, size_t lo_len, const uint32_t* hi, size_t hi_len,
                     float cap) {
    BuildRangedOps::softCapRangeF32(scores, scores_len, rows, score_stride, lo, lo_len, hi, hi_len,
                                    cap);
}
void rescaleRowsF32(float* acc, size_t acc_len, size_t rows, size_t dv, size_t acc_stride,
                    const float* factors, size_t factors_len) {
    BuildRangedOps::rescaleRowsF32(acc, acc_len, rows, dv, acc_stride, factors, factors_len);
}

}  // namespace attention

namespace conv1d {
// conv1d and conv2d share this signature through ConvRunItemsFn. ctx is untyped, so the compiler
// cannot notice a context given to the wrong family's entry.
void runItems(void* ctx, size_t start, size_t end, size_t worker) {
    BuildKernel::runItems(ctx, start, end, worker);
}
// The typed form takes its task directly and has no worker index.
void runItemRange(const ::tazu::DepthwiseConv1DTask* t, size_t start, size_t end) {
    BuildKernel::runItemRange(t, start, end);
}
}  // namespace conv1d

namespace conv2d {
void runItems(void* ctx, size_t start, size_t end, size_t worker) {
    BuildKernel::runItems(ctx, start, end, worker);
}
void runItemRange(const ::tazu::DepthwiseConv2DTask* t, size_t start, size_t end) {
    BuildKernel::runItemRange(t, start, end);
}
}  // namespace conv2d

namespace fft {
// The leading :: matters: inside this namespace a plain fft::Plan would be looked up in the
// build's own fft, not in the shared one. count may not exceed the set's lanes, so with 8 lanes 20
// frames take three calls, of 8, 8 and 4. The kernel's ErrCode must be passed on, as it is the one
// error result among these entries.
ErrCode processGroup(const ::tazu::fft::Plan* plan, const float* input, size_t input_len,
                     float* output, size_t output_len, size_t count, uint8_t* scratch,
                     size_t scratch_len) {
    return BuildKernel::processGroup(plan, input, input_len, output, output_len, count, scratch,
                                     scratch_len);
}
}  // namespace fft

}  // namespace tazu::TAZU_KNS
