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

#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/simd.h"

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
TZ_INLINE float clampF32(float x, float lo, float hi) {
    float m = (x < hi) ? x : hi;
    return (m > lo) ? m : lo;
}

// Floor of |x| <= ~116 as i32.
TZ_INLINE int32_t floorI32(float x) {
    int32_t t = static_cast<int32_t>(x);
    if (static_cast<float>(t) > x) t -= 1;
    return t;
}

// 2^n from its bits, for -126 <= n <= 127.
TZ_INLINE float exp2iF32(int32_t n) {
    uint32_t bits = (static_cast<uint32_t>(n) << 23) + fmc::kExpBias;
    return __builtin_bit_cast(float, bits);
}

// Degree-4 polynomial of e^r on the reduced range.
TZ_INLINE float expPolyF32(float r) {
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
TZ_INLINE float expApproxF32(float x) {
    float xc = clampF32(x, fmc::kExpLo, fmc::kExpHi);
    float t = xc * fmc::kLog2e;
    int32_t n = floorI32(t + fmc::kHalf);
    float r = (t - static_cast<float>(n)) * fmc::kLn2;
    return expPolyF32(r) * exp2iF32(n);
}

// Fast 1 / (1 + e^-x) in [0, 1]; the branch keeps the exponential's argument
// non-positive. A NaN takes the second branch and gives 1.
TZ_INLINE float sigmoidApproxF32(float x) {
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
TZ_INLINE float tanhApproxF32(float x) {
    float s = sigmoidApproxF32(2.0f * x);
    return clampF32(2.0f * s + (-1.0f), -1.0f, fmc::kOne);
}

// Sine and cosine computed in double precision, each rounded to f32.
SinCosF32 sinCosFastF32(float x);

// The same for n angles, four at a time: the classic double-precision
// reduction by pi/2 in three parts and the sine and cosine polynomials on
// [-pi/4, pi/4] (errors below one unit in the last double place), each
// result rounded to f32. Angles beyond 1e5 in magnitude, infinities and NaN
// go through sinCosFastF32. The f32 results equal sinCosFastF32's except when
// the two double results straddle an f32 rounding boundary.
void sinCosBatchF32(const float* angles, float* sn, float* cs, size_t n);

// ---------------------------------------------------------------------------
// Vector forms over Vf<L> of simd.h (4, 8 or 16 lanes; 16 only in AVX-512
// builds).

// max(v, lo) then min(., hi), lane by lane: a NaN lane gives lo.
template <int L>
TZ_INLINE typename Vf<L>::F clampVecF32(typename Vf<L>::F v, float lo, float hi) {
    using V = Vf<L>;
    return V::min(V::max(v, V::set1(lo)), V::set1(hi));
}

template <int L>
TZ_INLINE typename Vf<L>::I floorVecI32(typename Vf<L>::F x) {
    using V = Vf<L>;
    typename V::I t = V::truncI(x);
    return V::decIf(t, V::lt(x, V::toF(t)));
}

template <int L>
TZ_INLINE typename Vf<L>::F exp2iVecF32(typename Vf<L>::I n) {
    return Vf<L>::pow2Bits(n);
}

template <int L>
TZ_INLINE typename Vf<L>::F expPolyVecF32(typename Vf<L>::F r) {
    using V = Vf<L>;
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
TZ_INLINE typename Vf<L>::F expApproxVecF32(typename Vf<L>::F x) {
    using V = Vf<L>;
    typename V::F xc = clampVecF32<L>(x, fmc::kExpLo, fmc::kExpHi);
    typename V::F t = V::mul(xc, V::set1(fmc::kLog2e));
    typename V::I n = floorVecI32<L>(V::add(t, V::set1(fmc::kHalf)));
    typename V::F r = V::mul(V::sub(t, V::toF(n)), V::set1(fmc::kLn2));
    return V::mul(expPolyVecF32<L>(r), exp2iVecF32<L>(n));
}

// 1/(1+e^-x) where -x <= x (x >= 0, NaN excluded), e^x/(e^x+1) elsewhere.
// Both branches take e^(-|x|), so one exponential and one division serve
// either: the branch picks only the numerator. A NaN lane gives e^-80.
template <int L>
TZ_INLINE typename Vf<L>::F sigmoidApproxVecF32(typename Vf<L>::F x) {
    using V = Vf<L>;
    typename V::F one = V::set1(fmc::kOne);
    typename V::F neg = V::sub(V::set1(0.0f), x);
    typename V::M pos = V::le(neg, x);
    typename V::F e = expApproxVecF32<L>(V::select(pos, x, neg));
    typename V::F y = V::div(V::select(pos, e, one), V::add(one, e));
    return clampVecF32<L>(y, 0.0f, fmc::kOne);
}

// A NaN lane gives -1.
template <int L>
TZ_INLINE typename Vf<L>::F tanhApproxVecF32(typename Vf<L>::F x) {
    using V = Vf<L>;
    typename V::F two = V::set1(2.0f);
    typename V::F s = sigmoidApproxVecF32<L>(V::mul(two, x));
    return clampVecF32<L>(V::add(V::mul(two, s), V::set1(-1.0f)), -1.0f, fmc::kOne);
}

// Overloads by register type, so callers holding a __m256 can write
// expApproxVecF32(v) without naming the lane count.
TZ_INLINE __m128 clampVecF32(__m128 v, float lo, float hi) { return clampVecF32<4>(v, lo, hi); }
TZ_INLINE __m256 clampVecF32(__m256 v, float lo, float hi) { return clampVecF32<8>(v, lo, hi); }
TZ_INLINE __m128 expApproxVecF32(__m128 v) { return expApproxVecF32<4>(v); }
TZ_INLINE __m256 expApproxVecF32(__m256 v) { return expApproxVecF32<8>(v); }
TZ_INLINE __m128 sigmoidApproxVecF32(__m128 v) { return sigmoidApproxVecF32<4>(v); }
TZ_INLINE __m256 sigmoidApproxVecF32(__m256 v) { return sigmoidApproxVecF32<8>(v); }
TZ_INLINE __m128 tanhApproxVecF32(__m128 v) { return tanhApproxVecF32<4>(v); }
TZ_INLINE __m256 tanhApproxVecF32(__m256 v) { return tanhApproxVecF32<8>(v); }
#ifdef __AVX512F__
TZ_INLINE __m512 clampVecF32(__m512 v, float lo, float hi) { return clampVecF32<16>(v, lo, hi); }
TZ_INLINE __m512 expApproxVecF32(__m512 v) { return expApproxVecF32<16>(v); }
TZ_INLINE __m512 sigmoidApproxVecF32(__m512 v) { return sigmoidApproxVecF32<16>(v); }
TZ_INLINE __m512 tanhApproxVecF32(__m512 v) { return tanhApproxVecF32<16>(v); }
#endif

}  // namespace tazu::TAZU_KNS
