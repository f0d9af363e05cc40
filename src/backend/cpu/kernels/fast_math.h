// Fast exponential, logistic sigmoid and hyperbolic tangent used by the
// activation, softmax, attention and LSTM code instead of the C library, in a
// scalar form and a vector form each (lane count 4, 8 or 16 as a compile-time
// parameter), plus the sine/cosine pair of the rotary embedding.
//
// Every routine is a fixed sequence of separate f32 multiplications, additions
// and divisions (never fused), so results are reproducible bit for bit. The
// scalar and vector clamps order their min/max differently on purpose: a NaN
// lands on the upper bound in the scalar form and on the lower bound in the
// vector form, and callers rely on that.
//
// Everything lives in the per-build kernel namespace, so each tier object gets
// its own copy of these inline routines.
#pragma once
#include <immintrin.h>

#include <cstdint>

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

#define TZ_FM_INLINE inline __attribute__((always_inline))

namespace tazu::TAZU_KNS {

struct SinCosF32 {
    float sin;
    float cos;
};

namespace fmc {
inline constexpr float kExpLo = __builtin_bit_cast(float, 0xC2A00000u);     // -80
inline constexpr float kExpHi = __builtin_bit_cast(float, 0x42A00000u);     // 80
inline constexpr float kLog2e = __builtin_bit_cast(float, 0x3FB8AA3Bu);     // 1.4426950
inline constexpr float kLn2 = __builtin_bit_cast(float, 0x3F317218u);       // 0.6931472
inline constexpr float kHalf = __builtin_bit_cast(float, 0x3F000000u);      // 0.5
inline constexpr float kC4 = __builtin_bit_cast(float, 0x3D2AAAABu);        // 1/24
inline constexpr float kC3 = __builtin_bit_cast(float, 0x3E2AAAABu);        // 1/6
inline constexpr float kOne = __builtin_bit_cast(float, 0x3F800000u);       // 1
inline constexpr uint32_t kExpBias = 0x3F800000u;                           // 127 << 23
inline constexpr float kGeluCubic = __builtin_bit_cast(float, 0x3D372713u); // 0.044715
inline constexpr float kGeluScale = __builtin_bit_cast(float, 0x3F4C422Au); // sqrt(2/pi)
}  // namespace fmc

// ---------------------------------------------------------------------------
// Scalar forms.

// min(x, hi) then max(., lo): a NaN x gives hi.
TZ_FM_INLINE float clampF32(float x, float lo, float hi) {
    float m = (x < hi) ? x : hi;
    return (m > lo) ? m : lo;
}

// Floor of |x| <= ~116 as i32.
TZ_FM_INLINE int32_t floorI32(float x) {
    int32_t t = static_cast<int32_t>(x);
    if (static_cast<float>(t) > x) t -= 1;
    return t;
}

// 2^n from its bits, for -126 <= n <= 127.
TZ_FM_INLINE float exp2iF32(int32_t n) {
    uint32_t bits = (static_cast<uint32_t>(n) << 23) + fmc::kExpBias;
    return __builtin_bit_cast(float, bits);
}

// Degree-4 polynomial of e^r on the reduced range.
TZ_FM_INLINE float expPolyF32(float r) {
    float p = r * fmc::kC4;
    p = p + fmc::kC3;
    p = p * r;
    p = p + fmc::kHalf;
    p = p * r;
    p = p + fmc::kOne;
    p = p * r;
    p = p + fmc::kOne;
    return p;
}

// Fast e^x; never 0 and never infinite (input clamped to [-80, 80]).
TZ_FM_INLINE float expApproxF32(float x) {
    float xc = clampF32(x, fmc::kExpLo, fmc::kExpHi);
    float t = xc * fmc::kLog2e;
    int32_t n = floorI32(t + fmc::kHalf);
    float r = (t - static_cast<float>(n)) * fmc::kLn2;
    return expPolyF32(r) * exp2iF32(n);
}

// Fast 1 / (1 + e^-x) in [0, 1]; the branch keeps the exponential's argument
// non-positive. A NaN takes the second branch and gives 1.
TZ_FM_INLINE float sigmoidApproxF32(float x) {
    float y;
    if (x >= 0.0f) {
        y = fmc::kOne / (fmc::kOne + expApproxF32(-x));
    } else {
        float e = expApproxF32(x);
        y = e / (fmc::kOne + e);
    }
    return clampF32(y, 0.0f, fmc::kOne);
}

// Fast tanh x = 2 sigmoid(2x) - 1 in [-1, 1]; a NaN gives +1.
TZ_FM_INLINE float tanhApproxF32(float x) {
    float s = sigmoidApproxF32(2.0f * x);
    return clampF32(2.0f * s + (-1.0f), -1.0f, fmc::kOne);
}

// Sine and cosine computed in double precision, each rounded to f32.
SinCosF32 sinCosFastF32(float x);

// ---------------------------------------------------------------------------
// Vector forms. FVec<L> wraps the register type and the few operations the
// routines need for L lanes; the 16-lane form exists only in AVX-512 builds.

template <int Lanes>
struct FVec;

template <>
struct FVec<4> {
    using F = __m128;
    using I = __m128i;
    using M = __m128;
    static TZ_FM_INLINE F set1(float x) { return _mm_set1_ps(x); }
    static TZ_FM_INLINE F add(F a, F b) { return _mm_add_ps(a, b); }
    static TZ_FM_INLINE F sub(F a, F b) { return _mm_sub_ps(a, b); }
    static TZ_FM_INLINE F mul(F a, F b) { return _mm_mul_ps(a, b); }
    static TZ_FM_INLINE F div(F a, F b) { return _mm_div_ps(a, b); }
    // x86 max/min return the second operand when either is NaN.
    static TZ_FM_INLINE F max(F a, F b) { return _mm_max_ps(a, b); }
    static TZ_FM_INLINE F min(F a, F b) { return _mm_min_ps(a, b); }
    static TZ_FM_INLINE M lt(F a, F b) { return _mm_cmp_ps(a, b, _CMP_LT_OQ); }
    static TZ_FM_INLINE M le(F a, F b) { return _mm_cmp_ps(a, b, _CMP_LE_OQ); }
    // m ? b : a, lane by lane.
    static TZ_FM_INLINE F select(M m, F a, F b) { return _mm_blendv_ps(a, b, m); }
    static TZ_FM_INLINE I truncI(F a) { return _mm_cvttps_epi32(a); }
    static TZ_FM_INLINE F toF(I a) { return _mm_cvtepi32_ps(a); }
    // t - 1 in the lanes of m (the mask is all ones there, i.e. -1).
    static TZ_FM_INLINE I decIf(I t, M m) { return _mm_add_epi32(t, _mm_castps_si128(m)); }
    static TZ_FM_INLINE F pow2Bits(I n) {
        return _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(n, 23), _mm_set1_epi32(int(fmc::kExpBias))));
    }
};

template <>
struct FVec<8> {
    using F = __m256;
    using I = __m256i;
    using M = __m256;
    static TZ_FM_INLINE F set1(float x) { return _mm256_set1_ps(x); }
    static TZ_FM_INLINE F add(F a, F b) { return _mm256_add_ps(a, b); }
    static TZ_FM_INLINE F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static TZ_FM_INLINE F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static TZ_FM_INLINE F div(F a, F b) { return _mm256_div_ps(a, b); }
    static TZ_FM_INLINE F max(F a, F b) { return _mm256_max_ps(a, b); }
    static TZ_FM_INLINE F min(F a, F b) { return _mm256_min_ps(a, b); }
    static TZ_FM_INLINE M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static TZ_FM_INLINE M le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static TZ_FM_INLINE F select(M m, F a, F b) { return _mm256_blendv_ps(a, b, m); }
    static TZ_FM_INLINE I truncI(F a) { return _mm256_cvttps_epi32(a); }
    static TZ_FM_INLINE F toF(I a) { return _mm256_cvtepi32_ps(a); }
    static TZ_FM_INLINE I decIf(I t, M m) { return _mm256_add_epi32(t, _mm256_castps_si256(m)); }
    static TZ_FM_INLINE F pow2Bits(I n) {
        return _mm256_castsi256_ps(
            _mm256_add_epi32(_mm256_slli_epi32(n, 23), _mm256_set1_epi32(int(fmc::kExpBias))));
    }
};

#ifdef __AVX512F__
template <>
struct FVec<16> {
    using F = __m512;
    using I = __m512i;
    using M = __mmask16;
    // The zero-masked forms with every lane selected avoid GCC's
    // uninitialised-value warning on the unmasked AVX-512 intrinsics.
    static constexpr __mmask16 kAll = 0xFFFF;
    static TZ_FM_INLINE F set1(float x) { return _mm512_set1_ps(x); }
    static TZ_FM_INLINE F add(F a, F b) { return _mm512_add_ps(a, b); }
    static TZ_FM_INLINE F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static TZ_FM_INLINE F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static TZ_FM_INLINE F div(F a, F b) { return _mm512_div_ps(a, b); }
    static TZ_FM_INLINE F max(F a, F b) { return _mm512_maskz_max_ps(kAll, a, b); }
    static TZ_FM_INLINE F min(F a, F b) { return _mm512_maskz_min_ps(kAll, a, b); }
    static TZ_FM_INLINE M lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static TZ_FM_INLINE M le(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static TZ_FM_INLINE F select(M m, F a, F b) { return _mm512_mask_blend_ps(m, a, b); }
    static TZ_FM_INLINE I truncI(F a) { return _mm512_maskz_cvttps_epi32(kAll, a); }
    static TZ_FM_INLINE F toF(I a) { return _mm512_maskz_cvtepi32_ps(kAll, a); }
    static TZ_FM_INLINE I decIf(I t, M m) { return _mm512_mask_sub_epi32(t, m, t, _mm512_set1_epi32(1)); }
    static TZ_FM_INLINE F pow2Bits(I n) {
        return _mm512_castsi512_ps(
            _mm512_add_epi32(_mm512_maskz_slli_epi32(kAll, n, 23), _mm512_set1_epi32(int(fmc::kExpBias))));
    }
};
#endif

// max(v, lo) then min(., hi), lane by lane: a NaN lane gives lo.
template <int L>
TZ_FM_INLINE typename FVec<L>::F clampVecF32(typename FVec<L>::F v, float lo, float hi) {
    using V = FVec<L>;
    return V::min(V::max(v, V::set1(lo)), V::set1(hi));
}

template <int L>
TZ_FM_INLINE typename FVec<L>::I floorVecI32(typename FVec<L>::F x) {
    using V = FVec<L>;
    typename V::I t = V::truncI(x);
    return V::decIf(t, V::lt(x, V::toF(t)));
}

template <int L>
TZ_FM_INLINE typename FVec<L>::F exp2iVecF32(typename FVec<L>::I n) {
    return FVec<L>::pow2Bits(n);
}

template <int L>
TZ_FM_INLINE typename FVec<L>::F expPolyVecF32(typename FVec<L>::F r) {
    using V = FVec<L>;
    typename V::F p = V::mul(r, V::set1(fmc::kC4));
    p = V::add(p, V::set1(fmc::kC3));
    p = V::mul(p, r);
    p = V::add(p, V::set1(fmc::kHalf));
    p = V::mul(p, r);
    p = V::add(p, V::set1(fmc::kOne));
    p = V::mul(p, r);
    p = V::add(p, V::set1(fmc::kOne));
    return p;
}

template <int L>
TZ_FM_INLINE typename FVec<L>::F expApproxVecF32(typename FVec<L>::F x) {
    using V = FVec<L>;
    typename V::F xc = clampVecF32<L>(x, fmc::kExpLo, fmc::kExpHi);
    typename V::F t = V::mul(xc, V::set1(fmc::kLog2e));
    typename V::I n = floorVecI32<L>(V::add(t, V::set1(fmc::kHalf)));
    typename V::F r = V::mul(V::sub(t, V::toF(n)), V::set1(fmc::kLn2));
    return V::mul(expPolyVecF32<L>(r), exp2iVecF32<L>(n));
}

// Both branches for every lane, blended: 1/(1+e^-x) where -x <= x (x >= 0, NaN
// excluded), e^x/(e^x+1) elsewhere. A NaN lane gives e^-80.
template <int L>
TZ_FM_INLINE typename FVec<L>::F sigmoidApproxVecF32(typename FVec<L>::F x) {
    using V = FVec<L>;
    typename V::F one = V::set1(fmc::kOne);
    typename V::F neg = V::sub(V::set1(0.0f), x);
    typename V::F pos_branch = V::div(one, V::add(one, expApproxVecF32<L>(neg)));
    typename V::F e = expApproxVecF32<L>(x);
    typename V::F neg_branch = V::div(e, V::add(e, one));
    typename V::F y = V::select(V::le(neg, x), neg_branch, pos_branch);
    return clampVecF32<L>(y, 0.0f, fmc::kOne);
}

// A NaN lane gives -1.
template <int L>
TZ_FM_INLINE typename FVec<L>::F tanhApproxVecF32(typename FVec<L>::F x) {
    using V = FVec<L>;
    typename V::F two = V::set1(2.0f);
    typename V::F s = sigmoidApproxVecF32<L>(V::mul(two, x));
    return clampVecF32<L>(V::add(V::mul(two, s), V::set1(-1.0f)), -1.0f, fmc::kOne);
}

// Overloads by register type, so callers holding a __m256 can write
// expApproxVecF32(v) without naming the lane count.
TZ_FM_INLINE __m128 clampVecF32(__m128 v, float lo, float hi) { return clampVecF32<4>(v, lo, hi); }
TZ_FM_INLINE __m256 clampVecF32(__m256 v, float lo, float hi) { return clampVecF32<8>(v, lo, hi); }
TZ_FM_INLINE __m128 expApproxVecF32(__m128 v) { return expApproxVecF32<4>(v); }
TZ_FM_INLINE __m256 expApproxVecF32(__m256 v) { return expApproxVecF32<8>(v); }
TZ_FM_INLINE __m128 sigmoidApproxVecF32(__m128 v) { return sigmoidApproxVecF32<4>(v); }
TZ_FM_INLINE __m256 sigmoidApproxVecF32(__m256 v) { return sigmoidApproxVecF32<8>(v); }
TZ_FM_INLINE __m128 tanhApproxVecF32(__m128 v) { return tanhApproxVecF32<4>(v); }
TZ_FM_INLINE __m256 tanhApproxVecF32(__m256 v) { return tanhApproxVecF32<8>(v); }
#ifdef __AVX512F__
TZ_FM_INLINE __m512 clampVecF32(__m512 v, float lo, float hi) { return clampVecF32<16>(v, lo, hi); }
TZ_FM_INLINE __m512 expApproxVecF32(__m512 v) { return expApproxVecF32<16>(v); }
TZ_FM_INLINE __m512 sigmoidApproxVecF32(__m512 v) { return sigmoidApproxVecF32<16>(v); }
TZ_FM_INLINE __m512 tanhApproxVecF32(__m512 v) { return tanhApproxVecF32<16>(v); }
#endif

}  // namespace tazu::TAZU_KNS
