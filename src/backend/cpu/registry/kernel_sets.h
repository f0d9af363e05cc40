// Kernel-set records: plain structs of tuning values, scratch sizes and entry
// points (no context pointer). Every tier build fills them with its own
// instances, and the CPU backend copies them by value out of the tier table.
// The entry points' signatures are those of kernels/signatures.h.
//
// This header holds only data layouts: no inline code, so it is safe to
// include from every tier build.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"
#include "core/errors.h"
#include "core/types.h"

namespace tazu {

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

struct F32Kernels {
    MatmulTuning tuning;
    uint64_t scratch_bytes;      // (mc*kc + kc*nc) * 4
    uint64_t scratch_alignment;  // 32
    PackBTileF32Fn* pack_b_tile;
    PackATileF32Fn* pack_a_tile;
    PackBTileF16Fn* pack_b_tile_f16_to_packed_f32;
    PackATileF16Fn* pack_a_tile_f16_to_packed_f32;
    MatmulPackedBFn* matmul_packed_b;
    MatmulPackedABFn* matmul_packed_ab;
    MatmulTiledAFn* matmul_tiled_a;  // A in a caller's tiles: matmul_packed_ab's bits
    MatmulInPlaceFn* matmul_in_place;  // few rows, B unpacked: matmul_packed_ab's bits
    MatmulRowsPackedBFn* matmul_rows_packed_b;  // few rows, A unpacked, one chain per element
    // Null in sets whose vectors are no wider than 8 lanes: callers take the
    // 8-lane form then.
    LstmCellUpdateFn* lstm_cell_update;
    // The rows kernel's contract on whole panels only, for a batch of rows
    // against weights beyond L2 (LSTM gates).
    MatmulRowsPackedBFn* lstm_gates;
    // Rows of A through pointers (convolution windows read in place); null
    // in sets without AVX-512.
    MatmulIndirectFn* matmul_indirect;
};

// ---------------------------------------------------------------------------
// GEMM with q4_0 / q8_0 B.

struct QuantTuning {
    uint64_t mr, nr, lanes, kc, mc, nc;  // mc is 0 in the int8 sets
};

struct QuantKernels {
    QuantTuning tuning;
    uint64_t scratch_bytes;
    uint64_t scratch_alignment;  // 32
    uint64_t packed_b_bytes;     // one packed kc x nc tile, at the start of the scratch
    PackBTileQFn* pack_b_tile_q4_0;
    PackBTileQFn* pack_b_tile_q8_0;
    MatmulQPackedBFn* matmul_packed_b;
    // Few-row products reading B in place with matmul_packed_b's results
    // (int8 sets); null where a set has none.
    MatmulQInPlaceFn* matmul_in_place_q4_0;
    MatmulQInPlaceFn* matmul_in_place_q8_0;
    // Products whose A is quantised once and shared by every column tile
    // (int8 sets; matmul_packed_b's bits); null where a set has none.
    QuantizeATileFn* quantize_a_tile;
    MatmulQPackedBQuantAFn* matmul_packed_b_quant_a;
    // matmul_in_place over two B tiles at once (int8 sets); null where a
    // set has none.
    MatmulQInPlacePairFn* matmul_in_place_pair_q4_0;
    MatmulQInPlacePairFn* matmul_in_place_pair_q8_0;
    // The same over four B tiles at once; null where a set has none.
    MatmulQInPlacePairFn* matmul_in_place_quad_q4_0;
    MatmulQInPlacePairFn* matmul_in_place_quad_q8_0;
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

struct MatmulNtKernels {
    MatmulNtTuning tuning;
    MatmulNtFn* matmul_f32;
    MatmulNtFn* matmul_q8_0;
};

// ---------------------------------------------------------------------------
// Matrix-vector (one row of A).

struct MatvecTuning {
    uint64_t nr;
    uint64_t lanes;
    uint64_t nc;
    uint64_t prefetch_k_dist;
};

struct MatvecKernels {
    MatvecTuning tuning;
    MatvecFn* matvec_f32;
    MatvecRangeFn* matvec_f32_range;
    MatvecFn* matvec_f16;
    MatvecRangeFn* matvec_f16_range;
    MatvecFn* matvec_q8_0_kmajor;
    MatvecAccumulateFn* matvec_q8_0_kmajor_accumulate;
    // A and W binary16, y f32: the f16 chains of matvec_f16 without rounding y.
    MatvecFn* matvec_f16_f32c;
    // f32 products of a stack (see MatvecStackFn).
    MatvecStackFn* matvec_f32_stack;
    // The same over binary16 x and W: y f16 (rounded after each part, as
    // matvec_f16 per part), or f32 (as matvec_f16_f32c per part).
    MatvecStackFn* matvec_f16_stack;
    MatvecStackFn* matvec_f16_f32c_stack;
    // A stack's sums apart (f32 or binary16 x and W), and y (f32 or f16)
    // taking them later: one stack split over workers by K tiles.
    MatvecSumsFn* matvec_f32_sums;
    MatvecSumsFn* matvec_f16_sums;
    MatvecAddSumsFn* matvec_add_sums;
    MatvecAddSumsFn* matvec_add_sums_f16c;
};

// ---------------------------------------------------------------------------
// Attention block kernels (also the relative-position attention set).

struct AttentionTuning {
    uint64_t mr, nr, mr_acc, vec_lanes;
    uint64_t row_block, key_block, min_segment_keys, relpos_panel;
    // Multiply-adds (one query row against one key row, scores and values)
    // that pay for joining one more thread to an attention step.
    uint64_t thread_work;
};

struct AttentionKernels {
    AttentionTuning tuning;
    AttnPackBlockFn* pack_q_block;
    AttnPackBlockFn* pack_k_block;
    AttnCalcScoresFn* calc_scores_f32;
    AttnCalcScoresNarrowFn* calc_scores_narrow_f32;
    AttnAccumulateValuesFn* accumulate_values_f32;
    AttnExpSoftmaxFn* exp_softmax;
    AttnRowMaxFn* row_max_f32;
    AttnExpNormalizeFn* exp_normalize_scores_f32;
    AttnRowMaxRangeFn* row_max_range_f32;
    AttnExpNormalizeRangeFn* exp_normalize_range_f32;
    AttnSoftCapRangeFn* soft_cap_range_f32;
    AttnRescaleRowsFn* rescale_rows_f32;
    AttnCalcScoresFn* calc_scores_fused_f32;
    AttnCalcScoresNarrowFn* calc_scores_grouped_f32;
    AttnAccumulateValuesFn* accumulate_values_fused_f32;
    AttnCalcScoresGroupedF16Fn* calc_scores_grouped_f16;
    AttnAccumulateValuesF16Fn* accumulate_values_fused_f16;
    // Scores, softmax and value sums of gathered sequences in one block loop.
    AttnAttendSequenceFn* attend_sequence_f32;
    // Relative-position attention's position scores, added into its content
    // scores, and its softmax numerators.
    AttnRelPosScoresFn* relpos_scores_f32;
    AttnRelPosSoftmaxFn* relpos_softmax_f32;
    // Softmax lines with wider exponentials, the 8-lane line's bits; null
    // where a set has none (the executor keeps its own 8-lane line).
    SoftmaxLineF32Fn* softmax_line_f32;
    // Runs of softmax lines overlapped, each line's bits as the set's line
    // (or the 8-lane one) gives them; every set has one.
    SoftmaxLinesF32Fn* softmax_lines_f32;
};

// ---------------------------------------------------------------------------
// Depthwise convolution.

struct Conv1dKernels {
    DepthwiseConv1DTuning tuning;
    ConvRunItemsFn* run_items;
    Conv1dItemRangeFn* run_item_range;
};
struct Conv2dKernels {
    DepthwiseConv2DTuning tuning;
    ConvRunItemsFn* run_items;
    Conv2dItemRangeFn* run_item_range;
};

// ---------------------------------------------------------------------------
// Real FFT of up to `lanes` frames per call.

struct FftKernels {
    uint64_t lanes;              // frames per call at most
    uint64_t scratch_alignment;  // bytes
    FftProcessGroupFn* process_group;
};

// ---------------------------------------------------------------------------
// f32 activations, one per unary function. Every set gives the bits of the
// 8-lane body and scalar tail (whole 8-element groups take the vector
// routine, the count mod 8 the scalar one), however wide its steps.

struct ActivationKernels {
    ActivationF32Fn* relu;
    ActivationF32Fn* gelu;
    ActivationF32Fn* silu;
    ActivationF32Fn* sigmoid;
    ActivationF32Fn* tanh;
    ActivationF32Fn* sqrt;
    ActivationF32Fn* log;
};

}  // namespace tazu
