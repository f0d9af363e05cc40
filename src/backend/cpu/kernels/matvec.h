// Matrix-vector products y = alpha*x*W + beta*y (f32, every operand f16, or
// f16 x and W with an f32 y), whole or over a contiguous range of output
// columns; also as a stack of products into one y, or its sums apart and y
// taking them later.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"

#ifndef TAZU_KNS
#error "matvec.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS::matvec {

// IN_ORDER: a W no wider than the sums the registers hold (eight vectors of
// the AVX2 builds) is read in the order it is stored, its sums kept in
// registers, each stacked part whole in turn, an f32 W with nothing asked
// for ahead and an f16 one 512 bytes: the processors that stream memory best
// that way take this set (see tier_choice.h). The same chains, so the same
// bits, as the other set.
template <int L, size_t NC, size_t PD, bool IN_ORDER>
struct Kernel {
    static constexpr size_t NR = 2 * L;
    static MatvecFn matvecF32;
    static MatvecRangeFn matvecF32Range;
    static MatvecFn matvecF16;
    static MatvecRangeFn matvecF16Range;
    // f16 x and W, f32 y.
    static MatvecFn matvecF16F32C;
    static MatvecStackFn matvecF32Stack;
    static MatvecStackFn matvecF16Stack;
    static MatvecStackFn matvecF16F32CStack;
    static MatvecSumsFn matvecF32Sums;
    static MatvecSumsFn matvecF16Sums;
    static MatvecAddSumsFn matvecAddSums;
    static MatvecAddSumsFn matvecAddSumsF16C;
};

#if TAZU_TIER == 0
#define TZ_MATVEC_INSTANCE(X) X(4, 128, 4)
#elif TAZU_TIER >= 3
#define TZ_MATVEC_INSTANCE(X) X(16, 256, 4)
#else
#define TZ_MATVEC_INSTANCE(X) X(8, 256, 4)
// The AVX2 tiers also build the in-order set.
#define TZ_MATVEC_IN_ORDER 1
#endif

}  // namespace tazu::TAZU_KNS::matvec
