// Small vector layer of the kernel builds: Vf<L> is an L-lane f32 vector
// (4: SSE, 8: AVX2, 16: AVX-512 in the v4 tier, two AVX2 halves elsewhere),
// plus scalar helpers for buffers at any byte address and overflow-checked
// sizes. Everything here lives in the build's own namespace and is always
// inlined, so no tier object shares code with another.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef TAZU_KNS
#error "simd.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

#define TZ_INLINE inline __attribute__((always_inline))

namespace tazu::TAZU_KNS {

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
TZ_INLINE float halfToFloat(uint16_t h) { return _cvtsh_ss(h); }
TZ_INLINE uint16_t floatToHalf(float f) {
    return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
// Single-rounding a*b+c for the scalar paths that the vector paths mirror.
TZ_INLINE float fmaS(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// ---- vectors ---------------------------------------------------------------
template <int L>
struct Vf;

template <>
struct Vf<4> {
    using T = __m128;
    static TZ_INLINE T zero() { return _mm_setzero_ps(); }
    static TZ_INLINE T set1(float x) { return _mm_set1_ps(x); }
    static TZ_INLINE T load(const float* p) { return _mm_load_ps(p); }
    static TZ_INLINE T loadu(const void* p) { return _mm_loadu_ps(static_cast<const float*>(p)); }
    static TZ_INLINE void store(float* p, T v) { _mm_store_ps(p, v); }
    static TZ_INLINE void storeu(void* p, T v) { _mm_storeu_ps(static_cast<float*>(p), v); }
    static TZ_INLINE T fma(T a, T b, T c) { return _mm_fmadd_ps(a, b, c); }
    static TZ_INLINE T add(T a, T b) { return _mm_add_ps(a, b); }
    static TZ_INLINE T mul(T a, T b) { return _mm_mul_ps(a, b); }
    static TZ_INLINE T loadHalfu(const void* p) {
        return _mm_cvtph_ps(_mm_loadl_epi64(static_cast<const __m128i*>(p)));
    }
    static TZ_INLINE void storeHalfu(void* p, T v) {
        _mm_storel_epi64(static_cast<__m128i*>(p),
                         _mm_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    static TZ_INLINE void lanes(T v, float* out) { _mm_storeu_ps(out, v); }
};

template <>
struct Vf<8> {
    using T = __m256;
    static TZ_INLINE T zero() { return _mm256_setzero_ps(); }
    static TZ_INLINE T set1(float x) { return _mm256_set1_ps(x); }
    static TZ_INLINE T load(const float* p) { return _mm256_load_ps(p); }
    static TZ_INLINE T loadu(const void* p) {
        return _mm256_loadu_ps(static_cast<const float*>(p));
    }
    static TZ_INLINE void store(float* p, T v) { _mm256_store_ps(p, v); }
    static TZ_INLINE void storeu(void* p, T v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
    static TZ_INLINE T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    static TZ_INLINE T add(T a, T b) { return _mm256_add_ps(a, b); }
    static TZ_INLINE T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static TZ_INLINE T loadHalfu(const void* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
    }
    static TZ_INLINE void storeHalfu(void* p, T v) {
        _mm_storeu_si128(static_cast<__m128i*>(p),
                         _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    static TZ_INLINE void lanes(T v, float* out) { _mm256_storeu_ps(out, v); }
};

#if TAZU_TIER == 3
template <>
struct Vf<16> {
    using T = __m512;
    static TZ_INLINE T zero() { return _mm512_setzero_ps(); }
    static TZ_INLINE T set1(float x) { return _mm512_set1_ps(x); }
    // 512-bit aligned accesses would need 64 bytes; packed buffers promise 32.
    static TZ_INLINE T load(const float* p) { return _mm512_loadu_ps(p); }
    static TZ_INLINE T loadu(const void* p) { return _mm512_loadu_ps(p); }
    static TZ_INLINE void store(float* p, T v) { _mm512_storeu_ps(p, v); }
    static TZ_INLINE void storeu(void* p, T v) { _mm512_storeu_ps(p, v); }
    static TZ_INLINE T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    static TZ_INLINE T add(T a, T b) { return _mm512_add_ps(a, b); }
    static TZ_INLINE T mul(T a, T b) { return _mm512_mul_ps(a, b); }
    static TZ_INLINE T loadHalfu(const void* p) {
        // The masked forms avoid GCC 12's false uninitialised warning on the
        // plain ones (their pass-through operand is _mm512_undefined_*).
        return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(static_cast<const __m256i*>(p)));
    }
    static TZ_INLINE void storeHalfu(void* p, T v) {
        _mm256_storeu_si256(static_cast<__m256i*>(p),
                            _mm512_maskz_cvtps_ph(0xFFFF, v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    static TZ_INLINE void lanes(T v, float* out) { _mm512_storeu_ps(out, v); }
};
#else
// 16 lanes as two AVX2 halves (the library build's wide candidates).
struct V16x2 {
    __m256 lo, hi;
};
template <>
struct Vf<16> {
    using T = V16x2;
    using H = Vf<8>;
    static TZ_INLINE T zero() { return {H::zero(), H::zero()}; }
    static TZ_INLINE T set1(float x) { return {H::set1(x), H::set1(x)}; }
    static TZ_INLINE T load(const float* p) { return {H::load(p), H::load(p + 8)}; }
    static TZ_INLINE T loadu(const void* p) {
        const char* b = static_cast<const char*>(p);
        return {H::loadu(b), H::loadu(b + 32)};
    }
    static TZ_INLINE void store(float* p, T v) {
        H::store(p, v.lo);
        H::store(p + 8, v.hi);
    }
    static TZ_INLINE void storeu(void* p, T v) {
        char* b = static_cast<char*>(p);
        H::storeu(b, v.lo);
        H::storeu(b + 32, v.hi);
    }
    static TZ_INLINE T fma(T a, T b, T c) { return {H::fma(a.lo, b.lo, c.lo), H::fma(a.hi, b.hi, c.hi)}; }
    static TZ_INLINE T add(T a, T b) { return {H::add(a.lo, b.lo), H::add(a.hi, b.hi)}; }
    static TZ_INLINE T mul(T a, T b) { return {H::mul(a.lo, b.lo), H::mul(a.hi, b.hi)}; }
    static TZ_INLINE T loadHalfu(const void* p) {
        const char* b = static_cast<const char*>(p);
        return {H::loadHalfu(b), H::loadHalfu(b + 16)};
    }
    static TZ_INLINE void storeHalfu(void* p, T v) {
        char* b = static_cast<char*>(p);
        H::storeHalfu(b, v.lo);
        H::storeHalfu(b + 16, v.hi);
    }
    static TZ_INLINE void lanes(T v, float* out) {
        H::lanes(v.lo, out);
        H::lanes(v.hi, out + 8);
    }
};
#endif

TZ_INLINE void prefetchT0(const void* p) {
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
}

}  // namespace tazu::TAZU_KNS
