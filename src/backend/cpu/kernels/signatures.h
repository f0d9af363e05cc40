// Signatures of the kernel families, each written once as a function type.
// Every build of the kernel sources declares its instances with these types
// (`static MatvecFn matvecF32;`), the kernel-set records hold pointers to them
// (`MatvecFn* matvec_f32`), and callers and tests name them from here, so an
// instance whose parameters drift from its family fails to compile. A new
// family adds its types here, its record to registry/kernel_sets.h and its
// instances to the tier table (multiversion/dispatch_table.cpp).
//
// Conventions of the entry points:
// - a buffer is a pointer followed by its length: byte buffers in bytes, f32
//   (or u32) arrays in elements; "aligned" buffers start on a 32-byte boundary
//   (64 for the FFT scratch of the 16-lane tier);
// - fallible entry points return ErrCode (0 = ok, else an Error value, the same
//   in every build);
// - MatMulParams is passed by value.
//
// Only types live here (no inline code, no build namespace), so every build
// and the library code outside the kernels include it alike.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "core/types.h"

namespace tazu {

// Types owned by the convolution and FFT kernels, used here only by pointer.
struct DepthwiseConv1DTask;
struct DepthwiseConv2DTask;
namespace fft {
struct Plan;
}

// ---------------------------------------------------------------------------
// f32 GEMM (packed panels).

using PackBTileF32Fn = ErrCode(uint8_t* scratch, size_t scratch_len, size_t k, size_t n,
                               const uint8_t* b, size_t b_len);
// packed_a: f32, aligned.
using PackATileF32Fn = ErrCode(size_t k, size_t m, const uint8_t* a, size_t a_len, float* packed_a,
                               size_t packed_a_len);
// B and A in f16 bytes, packed into aligned f32 panels. B's rows lie ldb
// halves apart (0 means n), so a run of its columns packs alone.
using PackBTileF16Fn = ErrCode(float* packed_b, size_t packed_b_len, size_t k, size_t n,
                               const uint8_t* b, size_t b_len, size_t ldb);
using PackATileF16Fn = ErrCode(float* packed_a, size_t packed_a_len, size_t m, size_t k,
                               const uint8_t* a, size_t a_len);
using MatmulPackedBFn = ErrCode(uint8_t* scratch, size_t scratch_len, const float* packed_b,
                                size_t packed_b_len, MatMulParams params, uint8_t* c, size_t c_len,
                                const uint8_t* a, size_t a_len);
using MatmulPackedABFn = ErrCode(const float* packed_a, size_t packed_a_len, const float* packed_b,
                                 size_t packed_b_len, MatMulParams params, uint8_t* c,
                                 size_t c_len);
// A as a caller's tiles read where they lie, each kATileDepth steps of the m
// rows: step s of row r at a[(s / kATileDepth) * a_tile_floats + r *
// kATileDepth + s % kATileDepth]; k a multiple of kATileDepth and n of the
// set's nr. matmul_packed_ab's bits.
inline constexpr size_t kATileDepth = 64;
using MatmulTiledAFn = ErrCode(const float* a, size_t a_len, size_t a_tile_floats, const float* packed_b,
                               size_t packed_b_len, MatMulParams params, uint8_t* c, size_t c_len);
// a: m x k and b: k x n, both f32 row-major and read where they lie.
using MatmulInPlaceFn = ErrCode(MatMulParams params, uint8_t* c, size_t c_len, const uint8_t* a,
                                size_t a_len, const uint8_t* b, size_t b_len);

// One run of reduction steps for MatmulRowsPackedBFn: the m rows of A at
// a + r*lda (k values each, a_len floats in all) against one packed B tile of
// the set's layout (k <= KC steps, the columns of the call).
struct RowsSegment {
    const float* a;
    size_t lda, a_len, k;
    const float* packed_b;
    size_t packed_b_len;
};
// C[r][j] += the products of every segment, for a few rows of unpacked A: each
// element is one fused multiply-add chain starting at its value in C, over
// the segments in order and their steps ascending, so a row's result depends
// neither on m nor on how the columns are split between calls;
// packed_b aligned.
using MatmulRowsPackedBFn = ErrCode(const RowsSegment* segs, size_t seg_count, size_t m, size_t n,
                                    float* c, size_t ldc, size_t c_len);

// One run of reduction steps for MatmulIndirectFn: step t of row r of A at
// rows[r][a_off + t] (k values; a null row reads as zeros), against the packed
// B tile steps that start at packed_b (panels KC*NR floats apart, as the set
// packs them).
struct IndirectSegment {
    const float* const* rows;
    size_t a_off, k;
    const float* packed_b;
    size_t packed_b_len;
};
// C[r][j] = one fused multiply-add chain from +0.0 over the segments in order
// and their steps ascending, plus bias[j] when bias is given (one rounding),
// for m rows of A found through per-row pointers: each non-null pointer of a
// segment must hold a_off + k floats. Where every row of a tile is null the
// kernel skips the products of zeros (the same bits for finite B). Written
// once, whatever the blocking; packed_b aligned.
using MatmulIndirectFn = ErrCode(const IndirectSegment* segs, size_t seg_count, size_t m, size_t n,
                                 const float* bias, float* c, size_t ldc, size_t c_len);

// The LSTM cell update of w hidden units: gate q of unit j at
// gates[q*hidden + j] (input, forget, cell, output), activated in place;
// c = f*c_prev + i*g, h = o*tanh(c). Every set's form gives the same bits.
using LstmCellUpdateFn = void(float* gates, size_t hidden, const float* c_prev, float* h, float* c, size_t w);

// ---------------------------------------------------------------------------
// GEMM with q4_0 / q8_0 B.

// b: K-major quantized blocks.
using PackBTileQFn = ErrCode(uint8_t* scratch, size_t scratch_len, size_t k, size_t n,
                             const uint8_t* b, size_t b_len);
// packed_b: aligned bytes; a: f32 bytes.
using MatmulQPackedBFn = ErrCode(uint8_t* scratch, size_t scratch_len, const uint8_t* packed_b,
                                 size_t packed_b_len, MatMulParams params, uint8_t* c, size_t c_len,
                                 const uint8_t* a, size_t a_len);
// b: K-major quantized blocks, read in place; a: f32 bytes.
using MatmulQInPlaceFn = ErrCode(MatMulParams params, uint8_t* c, size_t c_len, const uint8_t* a,
                                 size_t a_len, const uint8_t* b, size_t b_len);
// One of the tiles of a paired in-place product: its C and B, and the bytes
// read right after its B (as MatMulParams' b_next; may be null). With `a`
// set on every tile, each tile takes its own A and beta (consecutive K tiles
// of one C, listed in K order: C takes them in that order, as one call each);
// otherwise all share the call's A and the parameters' beta.
struct InPlaceTile {
    uint8_t* c;
    size_t c_len;
    const uint8_t* b;
    size_t b_len;
    const uint8_t* b_next;
    size_t b_next_len;
    const uint8_t* a = nullptr;
    size_t a_len = 0;
    float beta = 0.0f;
};
// Two in-place products with the same A and parameters (params' b_next is
// not used): the two B tiles are read at the same time, which keeps more
// of memory's reads in flight, and each C gets the bits of its own call.
using MatmulQInPlacePairFn = ErrCode(MatMulParams params, const InPlaceTile* tiles, const uint8_t* a,
                                     size_t a_len);
// An f32 A tile (m x k) quantised per row and 32 values for the int8
// products: m rows of k bytes (each value plus 128), then the m x k/32 f32
// block scales, row by row. qa must be 4-byte aligned.
using QuantizeATileFn = ErrCode(uint8_t* qa, size_t qa_len, size_t m, size_t k, const uint8_t* a,
                                size_t a_len);
// matmul_packed_b with A given as quantize_a_tile wrote it.
using MatmulQPackedBQuantAFn = ErrCode(const uint8_t* packed_b, size_t packed_b_len, MatMulParams params,
                                       uint8_t* c, size_t c_len, const uint8_t* qa, size_t qa_len);

// ---------------------------------------------------------------------------
// GEMM with B stored transposed (n rows of k values).

using MatmulNtFn = ErrCode(MatMulParams params, uint8_t* c, size_t c_len, const uint8_t* a,
                           size_t a_len, const uint8_t* b, size_t b_len);

// ---------------------------------------------------------------------------
// Matrix-vector (one row of A): whole, or over a range of output columns.

using MatvecFn = ErrCode(MatMulParams params, uint8_t* c, size_t c_len, const uint8_t* a,
                         size_t a_len, const uint8_t* b, size_t b_len);
using MatvecRangeFn = ErrCode(MatMulParams params, size_t col_start, size_t col_count, uint8_t* c,
                              size_t c_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                              size_t b_len);
// One product of a stack: its x (a), its W (b, k x n), the bytes read
// after W (asked for ahead, never read) and its beta.
struct MatvecPart {
    const uint8_t* a;
    size_t a_len;
    const uint8_t* b;
    size_t b_len;
    const uint8_t* b_next;
    size_t b_next_len;
    float beta;
};
// One-row products into the same y, applied in order: the bits of one
// MatvecFn call per part with params.beta = part.beta (params.b_next
// ignored), while the parts' Ws are read at once, one stream each (up to
// kMatvecStackMax at once, more in turns).
inline constexpr size_t kMatvecStackMax = 4;
using MatvecStackFn = ErrCode(MatMulParams params, uint8_t* c, size_t c_len, const MatvecPart* parts,
                              size_t count);
// A stack's sums alone, x·W of each part (no alpha, beta or y), into rows
// of params.n floats of `sums`, one per part; the parts' betas are unused.
using MatvecSumsFn = ErrCode(MatMulParams params, float* sums, size_t sums_len, const MatvecPart* parts,
                             size_t count);
// y takes `count` rows of such sums as a stack would its parts': the first
// with params.beta, the others with beta 1. With the sums split over
// several calls, the bits of one stack call.
using MatvecAddSumsFn = ErrCode(MatMulParams params, uint8_t* c, size_t c_len, const float* sums,
                                size_t sums_len, size_t count);
// b: q8_0 bytes; partial sums and the second buffer aligned; first,
// start-at-zero and finish-into-C flags.
using MatvecAccumulateFn = ErrCode(MatMulParams params, uint8_t* c, size_t c_len, const uint8_t* a,
                                   size_t a_len, const uint8_t* b, size_t b_len, uint8_t* partial,
                                   size_t partial_len, uint8_t* aux, size_t aux_len, bool first,
                                   bool init, bool finish);

// ---------------------------------------------------------------------------
// Attention block kernels. None of them fails or checks lengths; the lengths
// are carried for the callers' sake.

using AttnPackBlockFn = void(size_t rows, size_t cols, const float* src, size_t src_len,
                             size_t src_stride, float* dst, size_t dst_len);
using AttnCalcScoresFn = void(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t q_len,
                              size_t q_stride, const float* k, size_t k_len, size_t k_stride,
                              const float* k_packed, size_t k_packed_len, float* q_packed,
                              size_t q_packed_len, float* scores, size_t scores_len,
                              size_t score_stride);
using AttnCalcScoresNarrowFn = void(size_t m_q, size_t n_k, size_t k_dim, const float* q,
                                    size_t q_len, size_t q_stride, const float* k, size_t k_len,
                                    size_t k_stride, float* scores, size_t scores_len,
                                    size_t score_stride);
using AttnAccumulateValuesFn = void(size_t m_tile, size_t n_v, size_t dv, const float* scores,
                                    size_t scores_len, size_t score_stride, const float* v,
                                    size_t v_len, size_t v_stride, float* acc, size_t acc_len,
                                    size_t acc_stride);
// The same with keys or values stored as f16 (strides in elements).
using AttnCalcScoresGroupedF16Fn = void(size_t m_q, size_t n_k, size_t k_dim, const float* q,
                                        size_t q_len, size_t q_stride, const uint16_t* k,
                                        size_t k_len, size_t k_stride, float* scores,
                                        size_t scores_len, size_t score_stride);
using AttnAccumulateValuesF16Fn = void(size_t m_tile, size_t n_v, size_t dv, const float* scores,
                                       size_t scores_len, size_t score_stride, const uint16_t* v,
                                       size_t v_len, size_t v_stride, float* acc, size_t acc_len,
                                       size_t acc_stride);
using AttnExpSoftmaxFn = float(float x);
// Relative-position scores: a table transposed (element k of table row c at
// k·table_stride + c) read along a diagonal per query row.
using AttnRelPosScoresFn = void(size_t rows, size_t cols, size_t k_dim, const float* q, size_t q_len,
                                size_t q_stride, const float* table_t, size_t table_len, size_t table_stride,
                                size_t table_cols, int64_t base, float* out, size_t out_len, size_t out_stride);
// Softmax numerators of rows of logits, each with its sum.
using AttnRelPosSoftmaxFn = void(size_t rows, size_t cols, float* s, size_t s_len, size_t s_stride, float scale,
                                 const float* mask, size_t mask_len, size_t mask_stride, float* row_sum,
                                 size_t row_sum_len);
// Rows the caller reads next: `rows` rows of `bytes` bytes, `stride` bytes apart.
struct AttnFetchRun {
    const uint8_t* data;
    size_t stride, rows, bytes;
};
// Query rows attended over the gathered keys of one sequence with the
// softmax fused into the block loop (kernels/attention.h, attendSequenceF32).
struct AttnSequenceArgs {
    size_t rows, dk, dv, n_keys, key_block;
    const float* q;         // rows x dk, already scaled
    const float* k_panels;  // n_keys keys in whole key panels, the last one zero-padded
    const float* v;         // n_keys x dv
    const uint32_t* lo;     // per row: keys [lo, hi) are visible
    const uint32_t* hi;
    float* scratch;         // attendSequenceScratch(tuning, dk, dv, key_block) floats
    // Per row: where its dv outputs go, the weighted value sums times 1 / l
    // (zeros for a row that sees no key).
    float* const* out;
    float* m;               // per row: the largest score (-inf for a row that sees no key)
    float* l;               // per row: the sum of the weights
    // Rows the caller reads next, their cache lines fetched a few at a time
    // between the score tiles so that the loads overlap the arithmetic; may
    // be empty.
    const AttnFetchRun* fetch;
    size_t fetch_runs;
};
using AttnAttendSequenceFn = void(const AttnSequenceArgs& args);
// Floats from one row of attendSequenceF32's scores to the next: the key
// block rounded up to a length the kernel is built for (32, 128 or 256 keys,
// so a block of any length up to 256 reads its scores at fixed offsets), and
// a vector of slack.
constexpr size_t attendScoreStride(size_t lanes, size_t key_block) {
    const size_t keys = key_block <= 32 ? 32 : key_block <= 128 ? 128 : key_block <= 256 ? 256 : key_block;
    return keys + lanes;
}
// Floats of its scratch: a short query panel padded with zero rows, the
// panel's scores, lane sums and value sums.
constexpr size_t attendSequenceScratch(size_t mr, size_t lanes, size_t dk, size_t dv, size_t key_block) {
    return mr * (dk + attendScoreStride(lanes, key_block) + lanes + dv);
}
// One f32 softmax line over runs (softmax::lineF32).
using SoftmaxLineF32Fn = void(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, size_t segs,
                              const uint8_t* const* fetch_in, uint8_t* const* fetch_out, bool stream);
// Lines [first, end) of f32 softmax over runs (softmax::linesF32).
using SoftmaxLinesF32Fn = void(const uint8_t* const* in, uint8_t* const* out, const size_t* lens,
                               const size_t* row_bytes, size_t segs, size_t first, size_t end, bool stream);
using AttnRowMaxFn = void(const float* scores, size_t scores_len, size_t m_tile, size_t tn,
                          float* row_max, size_t row_max_len);
using AttnExpNormalizeFn = void(float* scores, size_t scores_len, size_t m_tile, size_t tn,
                                const float* row_max, size_t row_max_len, float* row_sum,
                                size_t row_sum_len);
using AttnRowMaxRangeFn = void(const float* scores, size_t scores_len, size_t rows,
                               size_t score_stride, const uint32_t* lo, size_t lo_len,
                               const uint32_t* hi, size_t hi_len, float* row_max,
                               size_t row_max_len);
using AttnExpNormalizeRangeFn = void(float* scores, size_t scores_len, size_t rows,
                                     size_t score_stride, size_t tn, const uint32_t* lo,
                                     size_t lo_len, const uint32_t* hi, size_t hi_len,
                                     const float* row_max, size_t row_max_len, float* row_sum,
                                     size_t row_sum_len);
using AttnSoftCapRangeFn = void(float* scores, size_t scores_len, size_t rows, size_t score_stride,
                                const uint32_t* lo, size_t lo_len, const uint32_t* hi,
                                size_t hi_len, float cap);
using AttnRescaleRowsFn = void(float* acc, size_t acc_len, size_t rows, size_t dv,
                               size_t acc_stride, const float* factors, size_t factors_len);

// ---------------------------------------------------------------------------
// Depthwise convolution. `run_items` has the shape of a thread-pool loop body
// (task as opaque context, first item, end item, worker index); the range form
// takes the task itself.

using ConvRunItemsFn = void(void* ctx, size_t start, size_t end, size_t worker);
using Conv1dItemRangeFn = void(const DepthwiseConv1DTask* t, size_t start, size_t end);
using Conv2dItemRangeFn = void(const DepthwiseConv2DTask* t, size_t start, size_t end);

// Compile-time parameters of the convolution instances, also carried by the
// records.
struct DepthwiseConv1DTuning {
    uint64_t lanes;
    bool unroll_k3;
};
struct DepthwiseConv2DTuning {
    uint64_t lanes;
    bool unroll_3x3;
};

// ---------------------------------------------------------------------------
// Real FFT of up to `lanes` frames per call; scratch aligned to the set's
// scratch_alignment.

using FftProcessGroupFn = ErrCode(const fft::Plan* plan, const float* input, size_t input_len,
                                  float* output, size_t output_len, size_t count,
                                  uint8_t* scratch, size_t scratch_len);

// ---------------------------------------------------------------------------
// Row kernels, called directly rather than through the tier table (the f32
// activations are in it as well).

// Activations: dst[i] = f(src[i]) for i < elem_count.
using ActivationF32Fn = ErrCode(float* dst, size_t dst_len, const float* src, size_t src_len,
                                uint64_t elem_count);
using ActivationF16Fn = ErrCode(uint16_t* dst, size_t dst_len, const uint16_t* src,
                                size_t src_len, uint64_t elem_count);

// Element-wise binary operations in their three layouts.
using ElemwiseBinaryFn = ErrCode(ElemwiseBinaryOp op, uint8_t* out, size_t out_len,
                                 const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len,
                                 uint64_t elem_count);
using ElemwiseSuffixFn = ErrCode(uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len,
                                 const uint8_t* b, size_t b_len, uint64_t elem_count,
                                 uint64_t col_count);
using ElemwiseBroadcastFn = ErrCode(ElemwiseBinaryOp op, const BufferViewMut& out_view,
                                    const BufferViewConst& a_view, const BufferViewConst& b_view,
                                    uint8_t a_broadcast_axes, uint8_t b_broadcast_axes);

// Rotary embedding of one tile.
using RopeTileFn = ErrCode(const BufferViewMut& out_view, const BufferViewConst& x_view,
                           const BufferViewConst& pos_view, uint64_t pairs_total,
                           uint64_t rope_pairs, float freq_step, float scale_factor, bool stream);

// Sum of elements [start, end) of a run of values.
using RangeSumFn = ErrCode(const uint8_t* data, size_t byte_len, size_t start, size_t end,
                           float* sum);

}  // namespace tazu
