// Matrix-vector products y = alpha*x*W + beta*y (f32, or every operand f16),
// whole or over a contiguous range of output columns.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "core/errors.h"

#ifndef TAZU_KNS
#error "matvec.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS::matvec {

template <int L, size_t NC, size_t PD>
struct Kernel {
    static constexpr size_t NR = 2 * L;
    static ErrCode matvecF32(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a,
                             size_t a_len, const uint8_t* b, size_t b_len);
    static ErrCode matvecF32Range(MatMulParams p, size_t col_start, size_t col_count, uint8_t* c,
                                  size_t c_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                                  size_t b_len);
    static ErrCode matvecF16(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a,
                             size_t a_len, const uint8_t* b, size_t b_len);
    static ErrCode matvecF16Range(MatMulParams p, size_t col_start, size_t col_count, uint8_t* c,
                                  size_t c_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                                  size_t b_len);
};

#if TAZU_TIER == 0
#define TZ_MATVEC_INSTANCE(X) X(4, 128, 4)
#elif TAZU_TIER == 3
#define TZ_MATVEC_INSTANCE(X) X(16, 256, 4)
#else
#define TZ_MATVEC_INSTANCE(X) X(8, 256, 4)
#endif

}  // namespace tazu::TAZU_KNS::matvec
