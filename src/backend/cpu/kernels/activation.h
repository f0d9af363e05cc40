// Activation kernels: one over f32 and one over f16 data per unary function.
// Each writes elements 0 .. elem_count-1 of dst from src and returns
// InvalidArgument (writing nothing) when either slice holds fewer than
// elem_count elements. dst may be src itself.
//
// The f32 kernels run 8-lane groups with the vector fast-math routines and a
// scalar tail with the scalar ones; the two forms treat NaN differently (see
// fast_math.h), so where an element lands decides what a NaN becomes. The f16
// kernels other than relu are scalar throughout.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/fast_math.h"
#include "core/errors.h"

namespace tazu::TAZU_KNS::activation {

// GELU, tanh form: (0.5 x) (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))).
TZ_FM_INLINE float geluApproxF32Scalar(float x) {
    float x3 = (x * x) * x;
    float u = (x + x3 * fmc::kGeluCubic) * fmc::kGeluScale;
    return (0.5f * x) * (1.0f + tanhApproxF32(u));
}

ErrCode reluF32(float* dst, size_t dst_len, const float* src, size_t src_len, uint64_t elem_count);
ErrCode geluF32(float* dst, size_t dst_len, const float* src, size_t src_len, uint64_t elem_count);
ErrCode siluF32(float* dst, size_t dst_len, const float* src, size_t src_len, uint64_t elem_count);
ErrCode sigmoidF32(float* dst, size_t dst_len, const float* src, size_t src_len, uint64_t elem_count);
ErrCode tanhF32(float* dst, size_t dst_len, const float* src, size_t src_len, uint64_t elem_count);
ErrCode sqrtF32(float* dst, size_t dst_len, const float* src, size_t src_len, uint64_t elem_count);
ErrCode logF32(float* dst, size_t dst_len, const float* src, size_t src_len, uint64_t elem_count);

// f16 data as IEEE binary16 bit patterns.
ErrCode reluF16(uint16_t* dst, size_t dst_len, const uint16_t* src, size_t src_len, uint64_t elem_count);
ErrCode geluF16(uint16_t* dst, size_t dst_len, const uint16_t* src, size_t src_len, uint64_t elem_count);
ErrCode siluF16(uint16_t* dst, size_t dst_len, const uint16_t* src, size_t src_len, uint64_t elem_count);
ErrCode sigmoidF16(uint16_t* dst, size_t dst_len, const uint16_t* src, size_t src_len, uint64_t elem_count);
ErrCode tanhF16(uint16_t* dst, size_t dst_len, const uint16_t* src, size_t src_len, uint64_t elem_count);
ErrCode sqrtF16(uint16_t* dst, size_t dst_len, const uint16_t* src, size_t src_len, uint64_t elem_count);
ErrCode logF16(uint16_t* dst, size_t dst_len, const uint16_t* src, size_t src_len, uint64_t elem_count);

}  // namespace tazu::TAZU_KNS::activation
