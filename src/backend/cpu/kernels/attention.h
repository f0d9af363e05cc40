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

#include "backend/cpu/kernels/signatures.h"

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
    static AttnPackBlockFn packQBlock;
    static AttnPackBlockFn packKBlock;
    // scores[r][c] += Σ q[r][k]·k[c][k]; k_packed holds the keys packed by
    // packKBlock, q_packed receives the packed queries. Unfused products.
    static AttnCalcScoresFn calcScoresF32;
    // The same sums from the unpacked rows, up to 8 query rows sharing each key
    // vector; fused multiply-adds in the vector part.
    static AttnCalcScoresNarrowFn calcScoresNarrowF32;
    // The fast forms of the three above, for the attention step: fused
    // multiply-adds throughout; the narrow one scores four keys at a time and
    // sums their lanes in a tree, the accumulation holds several column
    // vectors of each row in registers. Same sums, other rounding.
    static AttnCalcScoresFn calcScoresFusedF32;
    static AttnCalcScoresNarrowFn calcScoresGroupedF32;
    static AttnAccumulateValuesFn accumulateValuesFusedF32;
    // The grouped scores and the fused accumulation over keys or values
    // stored as f16: the bits of the f32 forms over the widened rows.
    static AttnCalcScoresGroupedF16Fn calcScoresGroupedF16;
    static AttnAccumulateValuesF16Fn accumulateValuesFusedF16;
    // acc[r][j] += Σ_k scores[r][k]·v[k][j].
    static AttnAccumulateValuesFn accumulateValuesF32;
    // softmax(q·kᵀ)·v of each row over its keys [lo, hi) of a gathered
    // sequence into the row's output (the value sums times 1 / l), with its
    // maximum and weight sum l. Rows go in panels of mr; key blocks start at
    // multiples of key_block (a multiple of nr) from key 0, so a row's
    // rounding follows its own range alone: per block the scores of full
    // register tiles, the block maximum, one rescale of the sums when it
    // grows, the exponentials summed lane by lane (the lanes reduced in order
    // once, at the end) and the value sums.
    static AttnAttendSequenceFn attendSequenceF32;

    // e^x for x in [-20, 0], 1 for x >= 0, e^-20 below -20; 0 for -inf and
    // +inf for +inf or NaN.
    static AttnExpSoftmaxFn expSoftmax;
};

template <int L>
struct RangedOps {
    static AttnRowMaxFn rowMaxF32;
    static AttnExpNormalizeFn expNormalizeScoresF32;
    static AttnRowMaxRangeFn rowMaxRangeF32;
    static AttnExpNormalizeRangeFn expNormalizeRangeF32;
    static AttnSoftCapRangeFn softCapRangeF32;
    static AttnRescaleRowsFn rescaleRowsF32;
};

// This build's instances (the only ones attention.cpp instantiates).
#if TAZU_TIER >= 3
inline constexpr Tuning kBuildTuning{8, 32, 8, 16};
#elif TAZU_TIER == 1 || TAZU_TIER == 2
inline constexpr Tuning kBuildTuning{8, 16, 8, 8};
#else
inline constexpr Tuning kBuildTuning{6, 16, 8, 4};
#endif
using BuildKernel = Kernel<kBuildTuning>;
using BuildRangedOps = RangedOps<static_cast<int>(kBuildTuning.vec_lanes)>;

}  // namespace tazu::TAZU_KNS::attention
