// Small helpers shared by the row kernels (activations, element-wise, softmax,
// normalisation, range sums, rotary): unaligned element access on byte
// buffers, f16 widening and round-to-nearest-even narrowing through F16C, and
// the in-order reduction of an 8-lane accumulator. All inline and inside the
// per-build namespace, so no tier object shares a copy with another.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/errors.h"

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

#define TZ_ROW_INLINE inline __attribute__((always_inline))

namespace tazu::TAZU_KNS::rowk {

inline constexpr ErrCode kInvalid = static_cast<ErrCode>(Error::InvalidArgument);

TZ_ROW_INLINE size_t minSize(size_t a, size_t b) { return a < b ? a : b; }

// Element access at any address.
TZ_ROW_INLINE float ldF32(const void* base, size_t i) {
    float v;
    __builtin_memcpy(&v, static_cast<const uint8_t*>(base) + i * 4, 4);
    return v;
}
TZ_ROW_INLINE void stF32(void* base, size_t i, float v) {
    __builtin_memcpy(static_cast<uint8_t*>(base) + i * 4, &v, 4);
}
TZ_ROW_INLINE int32_t ldI32(const void* base, size_t i) {
    int32_t v;
    __builtin_memcpy(&v, static_cast<const uint8_t*>(base) + i * 4, 4);
    return v;
}
TZ_ROW_INLINE void stI32(void* base, size_t i, int32_t v) {
    __builtin_memcpy(static_cast<uint8_t*>(base) + i * 4, &v, 4);
}
TZ_ROW_INLINE uint16_t ldU16(const void* base, size_t i) {
    uint16_t v;
    __builtin_memcpy(&v, static_cast<const uint8_t*>(base) + i * 2, 2);
    return v;
}
TZ_ROW_INLINE void stU16(void* base, size_t i, uint16_t v) {
    __builtin_memcpy(static_cast<uint8_t*>(base) + i * 2, &v, 2);
}

// f16 <-> f32: widening is exact; narrowing rounds to nearest, ties to even.
TZ_ROW_INLINE float halfToFloat(uint16_t h) { return _cvtsh_ss(h); }
TZ_ROW_INLINE uint16_t floatToHalf(float x) {
    return static_cast<uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}
TZ_ROW_INLINE float ldF16(const void* base, size_t i) { return halfToFloat(ldU16(base, i)); }
TZ_ROW_INLINE void stF16(void* base, size_t i, float v) { stU16(base, i, floatToHalf(v)); }

// Eight elements starting at element i.
TZ_ROW_INLINE __m256 ld8F32(const void* base, size_t i) {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(static_cast<const uint8_t*>(base) + i * 4));
}
TZ_ROW_INLINE void st8F32(void* base, size_t i, __m256 v) {
    _mm256_storeu_ps(reinterpret_cast<float*>(static_cast<uint8_t*>(base) + i * 4), v);
}
TZ_ROW_INLINE __m256i ld8I32(const void* base, size_t i) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint8_t*>(base) + i * 4));
}
TZ_ROW_INLINE void st8I32(void* base, size_t i, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(static_cast<uint8_t*>(base) + i * 4), v);
}
TZ_ROW_INLINE __m256 ld8F16(const void* base, size_t i) {
    return _mm256_cvtph_ps(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint8_t*>(base) + i * 2)));
}
TZ_ROW_INLINE void st8F16(void* base, size_t i, __m256 v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<uint8_t*>(base) + i * 2),
                     _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}

// Lanes added one after another: ((l0 + l1) + l2) + ... + l7.
TZ_ROW_INLINE float sumLanesInOrder(__m256 v) {
    float l[8];
    _mm256_storeu_ps(l, v);
    float acc = l[0] + l[1];
    acc = acc + l[2];
    acc = acc + l[3];
    acc = acc + l[4];
    acc = acc + l[5];
    acc = acc + l[6];
    acc = acc + l[7];
    return acc;
}

}  // namespace tazu::TAZU_KNS::rowk
