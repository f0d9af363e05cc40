// f32 vectors of 4, 8 or 16 lanes for the attention, depthwise-convolution and
// FFT kernels: unaligned loads and stores, separate and fused multiply-adds,
// and lane extraction for in-order reductions. The register types are those of
// FVec in fast_math.h, so values pass straight into the fast-math routines.
// Everything is inline and inside the per-build namespace; the 16-lane form
// exists only in AVX-512 builds.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

#define TZ_LV_INLINE inline __attribute__((always_inline))

namespace tazu::TAZU_KNS::lv {

// Scalar access at any address (the kernels' slices carry no alignment).
TZ_LV_INLINE float ld(const float* p) {
    float v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
TZ_LV_INLINE void st(float* p, float v) { __builtin_memcpy(p, &v, 4); }

template <int L>
struct V;

template <>
struct V<4> {
    using F = __m128;
    static TZ_LV_INLINE F zero() { return _mm_setzero_ps(); }
    static TZ_LV_INLINE F set1(float x) { return _mm_set1_ps(x); }
    static TZ_LV_INLINE F load(const float* p) { return _mm_loadu_ps(p); }
    static TZ_LV_INLINE void store(float* p, F v) { _mm_storeu_ps(p, v); }
    static TZ_LV_INLINE F add(F a, F b) { return _mm_add_ps(a, b); }
    static TZ_LV_INLINE F sub(F a, F b) { return _mm_sub_ps(a, b); }
    static TZ_LV_INLINE F mul(F a, F b) { return _mm_mul_ps(a, b); }
    static TZ_LV_INLINE F fma(F a, F b, F c) { return _mm_fmadd_ps(a, b, c); }
    // x where x > m or m is NaN, else m: the NaN-ignoring running maximum.
    static TZ_LV_INLINE F maxKeep(F m, F x) {
        F take = _mm_or_ps(_mm_cmp_ps(x, m, _CMP_GT_OQ), _mm_cmp_ps(m, m, _CMP_UNORD_Q));
        return _mm_blendv_ps(m, x, take);
    }
    static TZ_LV_INLINE void toArray(F v, float* out) { _mm_storeu_ps(out, v); }
};

template <>
struct V<8> {
    using F = __m256;
    static TZ_LV_INLINE F zero() { return _mm256_setzero_ps(); }
    static TZ_LV_INLINE F set1(float x) { return _mm256_set1_ps(x); }
    static TZ_LV_INLINE F load(const float* p) { return _mm256_loadu_ps(p); }
    static TZ_LV_INLINE void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static TZ_LV_INLINE F add(F a, F b) { return _mm256_add_ps(a, b); }
    static TZ_LV_INLINE F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static TZ_LV_INLINE F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static TZ_LV_INLINE F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static TZ_LV_INLINE F maxKeep(F m, F x) {
        F take = _mm256_or_ps(_mm256_cmp_ps(x, m, _CMP_GT_OQ), _mm256_cmp_ps(m, m, _CMP_UNORD_Q));
        return _mm256_blendv_ps(m, x, take);
    }
    static TZ_LV_INLINE void toArray(F v, float* out) { _mm256_storeu_ps(out, v); }
};

#ifdef __AVX512F__
template <>
struct V<16> {
    using F = __m512;
    static TZ_LV_INLINE F zero() { return _mm512_setzero_ps(); }
    static TZ_LV_INLINE F set1(float x) { return _mm512_set1_ps(x); }
    static TZ_LV_INLINE F load(const float* p) { return _mm512_loadu_ps(p); }
    static TZ_LV_INLINE void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static TZ_LV_INLINE F add(F a, F b) { return _mm512_add_ps(a, b); }
    static TZ_LV_INLINE F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static TZ_LV_INLINE F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static TZ_LV_INLINE F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static TZ_LV_INLINE F maxKeep(F m, F x) {
        __mmask16 take = _mm512_cmp_ps_mask(x, m, _CMP_GT_OQ) | _mm512_cmp_ps_mask(m, m, _CMP_UNORD_Q);
        return _mm512_mask_blend_ps(take, m, x);
    }
    static TZ_LV_INLINE void toArray(F v, float* out) { _mm512_storeu_ps(out, v); }
};
#endif

// Scalar form of maxKeep.
TZ_LV_INLINE float maxKeep(float m, float x) { return (x > m || m != m) ? x : m; }

}  // namespace tazu::TAZU_KNS::lv
