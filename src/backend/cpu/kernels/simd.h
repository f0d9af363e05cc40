// The vector layer of the kernel builds, one per lane count: Vf<L> is an
// L-lane f32 vector (4: SSE, 8: AVX2, 16: AVX-512 in the v4 tier, two AVX2
// halves elsewhere, where only the GEMM family uses it). Around it: scalar and
// element access for buffers at any byte address, f16 conversion through
// F16C, the in-order reduction of an 8-lane sum, the maximum of the lanes,
// and overflow-checked sizes.
//
// `load`/`store` need a 32-byte aligned address (packed buffers); `loadu`/
// `storeu` take any address. Everything here lives in the build's own
// namespace and is always inlined, so no tier object shares code with another.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/errors.h"

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

#define TZ_INLINE inline __attribute__((always_inline))

namespace tazu::TAZU_KNS {

inline constexpr ErrCode kInvalid = code(Error::InvalidArgument);

// ---- sizes ------------------------------------------------------------------
TZ_INLINE bool mulOk(size_t a, size_t b, size_t* r) { return !__builtin_mul_overflow(a, b, r); }
TZ_INLINE bool addOk(size_t a, size_t b, size_t* r) { return !__builtin_add_overflow(a, b, r); }
TZ_INLINE size_t minSz(size_t a, size_t b) { return a < b ? a : b; }
TZ_INLINE size_t ceilDiv(size_t a, size_t b) { return a / b + (a % b != 0); }
TZ_INLINE bool aligned32(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 31u) == 0; }

// True when a buffer of `avail` elements holds (rows - 1) * stride + cols
// elements; rows >= 1. Overflow counts as too short.
TZ_INLINE bool stridedFits(size_t avail, size_t rows, size_t stride, size_t cols) {
    size_t need;
    if (!mulOk(rows - 1, stride, &need) || !addOk(need, cols, &need)) return false;
    return avail >= need;
}

// ---- scalars at any byte address ------------------------------------------
TZ_INLINE float ldf(const void* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
TZ_INLINE void stf(void* p, float v) { std::memcpy(p, &v, sizeof v); }
TZ_INLINE uint16_t ldh(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
TZ_INLINE void sth(void* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// f16 <-> f32: widening is exact; narrowing rounds to nearest, ties to even.
TZ_INLINE float halfToFloat(uint16_t h) { return _cvtsh_ss(h); }
TZ_INLINE uint16_t floatToHalf(float f) {
    return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
// Single-rounding a*b+c for the scalar paths that the vector paths mirror.
TZ_INLINE float fmaS(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}
// x where x > m or m is NaN, else m: the NaN-ignoring running maximum.
TZ_INLINE float maxKeep(float m, float x) { return (x > m || m != m) ? x : m; }

// Element i of a buffer of f32, i32 or 16-bit values.
TZ_INLINE float ldF32(const void* base, size_t i) { return ldf(static_cast<const uint8_t*>(base) + i * 4); }
TZ_INLINE void stF32(void* base, size_t i, float v) { stf(static_cast<uint8_t*>(base) + i * 4, v); }
TZ_INLINE int32_t ldI32(const void* base, size_t i) {
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + i * 4, 4);
    return v;
}
TZ_INLINE void stI32(void* base, size_t i, int32_t v) {
    std::memcpy(static_cast<uint8_t*>(base) + i * 4, &v, 4);
}
TZ_INLINE uint16_t ldU16(const void* base, size_t i) { return ldh(static_cast<const uint8_t*>(base) + i * 2); }
TZ_INLINE void stU16(void* base, size_t i, uint16_t v) { sth(static_cast<uint8_t*>(base) + i * 2, v); }
TZ_INLINE float ldF16(const void* base, size_t i) { return halfToFloat(ldU16(base, i)); }
TZ_INLINE void stF16(void* base, size_t i, float v) { stU16(base, i, floatToHalf(v)); }

// ---- vectors ---------------------------------------------------------------
// F is the register, I its i32 form, M a lane mask (from lt/le, for select).
template <int L>
struct Vf;

template <>
struct Vf<4> {
    using F = __m128;
    using I = __m128i;
    using M = __m128;
    static TZ_INLINE F zero() { return _mm_setzero_ps(); }
    static TZ_INLINE F set1(float x) { return _mm_set1_ps(x); }
    static TZ_INLINE F load(const float* p) { return _mm_load_ps(p); }
    static TZ_INLINE F loadu(const void* p) { return _mm_loadu_ps(static_cast<const float*>(p)); }
    static TZ_INLINE void store(float* p, F v) { _mm_store_ps(p, v); }
    static TZ_INLINE void storeu(void* p, F v) { _mm_storeu_ps(static_cast<float*>(p), v); }
    static TZ_INLINE F add(F a, F b) { return _mm_add_ps(a, b); }
    static TZ_INLINE F sub(F a, F b) { return _mm_sub_ps(a, b); }
    static TZ_INLINE F mul(F a, F b) { return _mm_mul_ps(a, b); }
    static TZ_INLINE F div(F a, F b) { return _mm_div_ps(a, b); }
    static TZ_INLINE F fma(F a, F b, F c) { return _mm_fmadd_ps(a, b, c); }
    // x86 max/min return the second operand when either is NaN.
    static TZ_INLINE F max(F a, F b) { return _mm_max_ps(a, b); }
    static TZ_INLINE F min(F a, F b) { return _mm_min_ps(a, b); }
    static TZ_INLINE F maxKeep(F m, F x) {
        F take = _mm_or_ps(_mm_cmp_ps(x, m, _CMP_GT_OQ), _mm_cmp_ps(m, m, _CMP_UNORD_Q));
        return _mm_blendv_ps(m, x, take);
    }
    static TZ_INLINE M lt(F a, F b) { return _mm_cmp_ps(a, b, _CMP_LT_OQ); }
    static TZ_INLINE M le(F a, F b) { return _mm_cmp_ps(a, b, _CMP_LE_OQ); }
    // m ? b : a, lane by lane.
    static TZ_INLINE F select(M m, F a, F b) { return _mm_blendv_ps(a, b, m); }
    static TZ_INLINE I truncI(F a) { return _mm_cvttps_epi32(a); }
    static TZ_INLINE F toF(I a) { return _mm_cvtepi32_ps(a); }
    // t - 1 in the lanes of m (the mask is all ones there, i.e. -1).
    static TZ_INLINE I decIf(I t, M m) { return _mm_add_epi32(t, _mm_castps_si128(m)); }
    // 2^n from its bits.
    static TZ_INLINE F pow2Bits(I n) {
        return _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(n, 23), _mm_set1_epi32(0x3F800000)));
    }
    static TZ_INLINE F loadHalfu(const void* p) {
        return _mm_cvtph_ps(_mm_loadl_epi64(static_cast<const __m128i*>(p)));
    }
    static TZ_INLINE void storeHalfu(void* p, F v) {
        _mm_storel_epi64(static_cast<__m128i*>(p),
                         _mm_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    static TZ_INLINE void lanes(F v, float* out) { _mm_storeu_ps(out, v); }
    // L signed bytes at any address, widened exactly.
    static TZ_INLINE F fromI8(const void* p) {
        int32_t w;
        std::memcpy(&w, p, 4);
        return _mm_cvtepi32_ps(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(w)));
    }
};

template <>
struct Vf<8> {
    using F = __m256;
    using I = __m256i;
    using M = __m256;
    static TZ_INLINE F zero() { return _mm256_setzero_ps(); }
    static TZ_INLINE F set1(float x) { return _mm256_set1_ps(x); }
    static TZ_INLINE F load(const float* p) { return _mm256_load_ps(p); }
    static TZ_INLINE F loadu(const void* p) { return _mm256_loadu_ps(static_cast<const float*>(p)); }
    static TZ_INLINE void store(float* p, F v) { _mm256_store_ps(p, v); }
    static TZ_INLINE void storeu(void* p, F v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
    static TZ_INLINE F add(F a, F b) { return _mm256_add_ps(a, b); }
    static TZ_INLINE F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static TZ_INLINE F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static TZ_INLINE F div(F a, F b) { return _mm256_div_ps(a, b); }
    static TZ_INLINE F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static TZ_INLINE F max(F a, F b) { return _mm256_max_ps(a, b); }
    static TZ_INLINE F min(F a, F b) { return _mm256_min_ps(a, b); }
    static TZ_INLINE F maxKeep(F m, F x) {
        F take = _mm256_or_ps(_mm256_cmp_ps(x, m, _CMP_GT_OQ), _mm256_cmp_ps(m, m, _CMP_UNORD_Q));
        return _mm256_blendv_ps(m, x, take);
    }
    static TZ_INLINE M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static TZ_INLINE M le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static TZ_INLINE F select(M m, F a, F b) { return _mm256_blendv_ps(a, b, m); }
    static TZ_INLINE I truncI(F a) { return _mm256_cvttps_epi32(a); }
    static TZ_INLINE F toF(I a) { return _mm256_cvtepi32_ps(a); }
    static TZ_INLINE I decIf(I t, M m) { return _mm256_add_epi32(t, _mm256_castps_si256(m)); }
    static TZ_INLINE F pow2Bits(I n) {
        return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(n, 23), _mm256_set1_epi32(0x3F800000)));
    }
    static TZ_INLINE F loadHalfu(const void* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
    }
    static TZ_INLINE void storeHalfu(void* p, F v) {
        _mm_storeu_si128(static_cast<__m128i*>(p),
                         _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    static TZ_INLINE void lanes(F v, float* out) { _mm256_storeu_ps(out, v); }
    static TZ_INLINE F fromI8(const void* p) {
        return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(static_cast<const __m128i*>(p))));
    }
};

#ifdef __AVX512F__
template <>
struct Vf<16> {
    using F = __m512;
    using I = __m512i;
    using M = __mmask16;
    // The zero-masked forms with every lane selected avoid GCC 12's false
    // uninitialised warning on the plain ones (their pass-through operand is
    // _mm512_undefined_*).
    static constexpr __mmask16 kAll = 0xFFFF;
    static TZ_INLINE F zero() { return _mm512_setzero_ps(); }
    static TZ_INLINE F set1(float x) { return _mm512_set1_ps(x); }
    // 512-bit aligned accesses would need 64 bytes; packed buffers promise 32.
    static TZ_INLINE F load(const float* p) { return _mm512_loadu_ps(p); }
    static TZ_INLINE F loadu(const void* p) { return _mm512_loadu_ps(p); }
    static TZ_INLINE void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static TZ_INLINE void storeu(void* p, F v) { _mm512_storeu_ps(p, v); }
    static TZ_INLINE F add(F a, F b) { return _mm512_add_ps(a, b); }
    static TZ_INLINE F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static TZ_INLINE F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static TZ_INLINE F div(F a, F b) { return _mm512_div_ps(a, b); }
    static TZ_INLINE F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static TZ_INLINE F max(F a, F b) { return _mm512_maskz_max_ps(kAll, a, b); }
    static TZ_INLINE F min(F a, F b) { return _mm512_maskz_min_ps(kAll, a, b); }
    static TZ_INLINE F maxKeep(F m, F x) {
        __mmask16 take = _mm512_cmp_ps_mask(x, m, _CMP_GT_OQ) | _mm512_cmp_ps_mask(m, m, _CMP_UNORD_Q);
        return _mm512_mask_blend_ps(take, m, x);
    }
    static TZ_INLINE M lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static TZ_INLINE M le(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static TZ_INLINE F select(M m, F a, F b) { return _mm512_mask_blend_ps(m, a, b); }
    static TZ_INLINE I truncI(F a) { return _mm512_maskz_cvttps_epi32(kAll, a); }
    static TZ_INLINE F toF(I a) { return _mm512_maskz_cvtepi32_ps(kAll, a); }
    static TZ_INLINE I decIf(I t, M m) { return _mm512_mask_sub_epi32(t, m, t, _mm512_set1_epi32(1)); }
    static TZ_INLINE F pow2Bits(I n) {
        return _mm512_castsi512_ps(
            _mm512_add_epi32(_mm512_maskz_slli_epi32(kAll, n, 23), _mm512_set1_epi32(0x3F800000)));
    }
    static TZ_INLINE F loadHalfu(const void* p) {
        return _mm512_maskz_cvtph_ps(kAll, _mm256_loadu_si256(static_cast<const __m256i*>(p)));
    }
    static TZ_INLINE void storeHalfu(void* p, F v) {
        _mm256_storeu_si256(static_cast<__m256i*>(p),
                            _mm512_maskz_cvtps_ph(kAll, v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    static TZ_INLINE void lanes(F v, float* out) { _mm512_storeu_ps(out, v); }
    static TZ_INLINE F fromI8(const void* p) {
        return toF(_mm512_maskz_cvtepi8_epi32(kAll, _mm_loadu_si128(static_cast<const __m128i*>(p))));
    }
};
#else
// 16 lanes as two AVX2 halves (the library build's wide GEMM candidates, and
// the activations, whose chains of dependent steps then run two at a time).
struct V16x2 {
    __m256 lo, hi;
};
struct V16x2I {
    __m256i lo, hi;
};
template <>
struct Vf<16> {
    using F = V16x2;
    using I = V16x2I;
    using M = V16x2;
    using H = Vf<8>;
    static TZ_INLINE F zero() { return {H::zero(), H::zero()}; }
    static TZ_INLINE F set1(float x) { return {H::set1(x), H::set1(x)}; }
    static TZ_INLINE F load(const float* p) { return {H::load(p), H::load(p + 8)}; }
    static TZ_INLINE F loadu(const void* p) {
        const char* b = static_cast<const char*>(p);
        return {H::loadu(b), H::loadu(b + 32)};
    }
    static TZ_INLINE void store(float* p, F v) {
        H::store(p, v.lo);
        H::store(p + 8, v.hi);
    }
    static TZ_INLINE void storeu(void* p, F v) {
        char* b = static_cast<char*>(p);
        H::storeu(b, v.lo);
        H::storeu(b + 32, v.hi);
    }
    static TZ_INLINE F fma(F a, F b, F c) { return {H::fma(a.lo, b.lo, c.lo), H::fma(a.hi, b.hi, c.hi)}; }
    static TZ_INLINE F add(F a, F b) { return {H::add(a.lo, b.lo), H::add(a.hi, b.hi)}; }
    static TZ_INLINE F mul(F a, F b) { return {H::mul(a.lo, b.lo), H::mul(a.hi, b.hi)}; }
    static TZ_INLINE F sub(F a, F b) { return {H::sub(a.lo, b.lo), H::sub(a.hi, b.hi)}; }
    static TZ_INLINE F div(F a, F b) { return {H::div(a.lo, b.lo), H::div(a.hi, b.hi)}; }
    static TZ_INLINE F max(F a, F b) { return {H::max(a.lo, b.lo), H::max(a.hi, b.hi)}; }
    static TZ_INLINE F min(F a, F b) { return {H::min(a.lo, b.lo), H::min(a.hi, b.hi)}; }
    static TZ_INLINE M lt(F a, F b) { return {H::lt(a.lo, b.lo), H::lt(a.hi, b.hi)}; }
    static TZ_INLINE M le(F a, F b) { return {H::le(a.lo, b.lo), H::le(a.hi, b.hi)}; }
    static TZ_INLINE F select(M m, F a, F b) { return {H::select(m.lo, a.lo, b.lo), H::select(m.hi, a.hi, b.hi)}; }
    static TZ_INLINE I truncI(F a) { return {H::truncI(a.lo), H::truncI(a.hi)}; }
    static TZ_INLINE F toF(I a) { return {H::toF(a.lo), H::toF(a.hi)}; }
    static TZ_INLINE I decIf(I t, M m) { return {H::decIf(t.lo, m.lo), H::decIf(t.hi, m.hi)}; }
    static TZ_INLINE F pow2Bits(I n) { return {H::pow2Bits(n.lo), H::pow2Bits(n.hi)}; }
    static TZ_INLINE F loadHalfu(const void* p) {
        const char* b = static_cast<const char*>(p);
        return {H::loadHalfu(b), H::loadHalfu(b + 16)};
    }
    static TZ_INLINE void storeHalfu(void* p, F v) {
        char* b = static_cast<char*>(p);
        H::storeHalfu(b, v.lo);
        H::storeHalfu(b + 16, v.hi);
    }
    static TZ_INLINE F fromI8(const void* p) {
        return {H::fromI8(p), H::fromI8(static_cast<const char*>(p) + 8)};
    }
    static TZ_INLINE void lanes(F v, float* out) {
        H::lanes(v.lo, out);
        H::lanes(v.hi, out + 8);
    }
};
#endif

// ---- eight elements starting at element i, any address -----------------------
TZ_INLINE __m256 ld8F32(const void* base, size_t i) {
    return Vf<8>::loadu(static_cast<const uint8_t*>(base) + i * 4);
}
TZ_INLINE void st8F32(void* base, size_t i, __m256 v) { Vf<8>::storeu(static_cast<uint8_t*>(base) + i * 4, v); }
TZ_INLINE __m256i ld8I32(const void* base, size_t i) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint8_t*>(base) + i * 4));
}
TZ_INLINE void st8I32(void* base, size_t i, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(static_cast<uint8_t*>(base) + i * 4), v);
}
TZ_INLINE __m256 ld8F16(const void* base, size_t i) {
    return Vf<8>::loadHalfu(static_cast<const uint8_t*>(base) + i * 2);
}
TZ_INLINE void st8F16(void* base, size_t i, __m256 v) {
    Vf<8>::storeHalfu(static_cast<uint8_t*>(base) + i * 2, v);
}

// Lanes added one after another: ((l0 + l1) + l2) + ... + l7.
TZ_INLINE float sumLanesInOrder(__m256 v) {
    float l[8];
    Vf<8>::lanes(v, l);
    float acc = l[0] + l[1];
    acc = acc + l[2];
    acc = acc + l[3];
    acc = acc + l[4];
    acc = acc + l[5];
    acc = acc + l[6];
    acc = acc + l[7];
    return acc;
}

// The same for L lanes: ((l0 + l1) + l2) + ..., lane 0 first.
template <int L>
TZ_INLINE float laneSum(typename Vf<L>::F v) {
    float l[L];
    Vf<L>::lanes(v, l);
    float s = l[0];
#pragma GCC unroll 16
    for (int i = 1; i < L; ++i) s = s + l[i];
    return s;
}

// The NaN-ignoring maximum of the lanes of v folded into m. A maximum does
// not depend on the order it is taken in (a zero's sign aside, which no
// exponential of a difference sees), so the lanes fold as a tree.
template <int L>
TZ_INLINE float maxLanes(typename Vf<L>::F v, float m) {
    using V = Vf<L>;
#if defined(__AVX512F__)
    if constexpr (L == 16) {
        // Masked forms throughout: the plain ones trip GCC's uninitialized warnings.
        constexpr __mmask16 k = 0xFFFF;
        v = V::maxKeep(v, _mm512_maskz_shuffle_f32x4(k, v, v, 0x4E));
        v = V::maxKeep(v, _mm512_maskz_shuffle_f32x4(k, v, v, 0xB1));
        v = V::maxKeep(v, _mm512_maskz_permute_ps(k, v, 0x4E));
        v = V::maxKeep(v, _mm512_maskz_permute_ps(k, v, 0xB1));
        return maxKeep(m, _mm512_cvtss_f32(v));
    }
#endif
    if constexpr (L == 8) {
        v = V::maxKeep(v, _mm256_permute2f128_ps(v, v, 0x01));
        v = V::maxKeep(v, _mm256_permute_ps(v, 0x4E));
        v = V::maxKeep(v, _mm256_permute_ps(v, 0xB1));
        return maxKeep(m, _mm256_cvtss_f32(v));
    }
    float lanes[L];
    V::lanes(v, lanes);
    for (int l = 0; l < L; ++l) m = maxKeep(m, lanes[l]);
    return m;
}

// One f32 of C (any address) = alpha·s, plus beta·C when beta is not 0 (C is
// not read otherwise): each product rounded, then the sum.
TZ_INLINE void storeScaled(uint8_t* cp, float s, float alpha, float beta) {
    const float t = alpha * s;
    if (beta == 0.0f) {
        stf(cp, t);
    } else {
        const float u = beta * ldf(cp);
        stf(cp, t + u);
    }
}

TZ_INLINE void prefetchT0(const void* p) {
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
}

}  // namespace tazu::TAZU_KNS
