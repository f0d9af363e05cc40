/*
 * Checks the fast exp, sigmoid, tanh, clamp, floor and sine/cosine routines in scalar and SIMD
 * form. Chosen inputs pin exact result bits, and the SIMD exp, sigmoid and tanh must reproduce the
 * scalar bits for every number, with NaN pinned separately because the forms differ there.
 * Accuracy against the double-precision library is measured apart from that, so a change can stay
 * accurate and still fail the bit checks. The batched sine/cosine is compared with the
 * single-value routine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "backend/cpu/kernels/fast_math.h"
#include "kernels/row_test_util.h"

using namespace tazu::k_lib;
using rowtest::bits;

namespace {

const float kInf = INFINITY;
const float kNaN = NAN;
const float kExpTop = 0x1.55767ep+115f;    // 5.5405517e34, e^x for x >= 80
const float kExpBottom = 0x1.7fdb8p-116f;  // 1.8048889e-35, e^x for x <= -80

// Fills all eight lanes with x and returns lane 0 only. Differences between lanes are left to
// VectorFormsMatchScalarBitForBit.
float vec8(__m256 (*f)(__m256), float x) {
    float out[8];
    _mm256_storeu_ps(out, f(_mm256_set1_ps(x)));
    return out[0];
}
__m256 exp8(__m256 v) { return expApproxVecF32<8>(v); }
__m256 sig8(__m256 v) { return sigmoidApproxVecF32<8>(v); }
__m256 tanh8(__m256 v) { return tanhApproxVecF32<8>(v); }

TEST(FastMath, StatedValues) {
    // The expected numbers are what the approximation returns, not the mathematical values: exp(1)
    // is 2.7182341 rather than 2.7182818. The tanh results at 1 and -1 differ in their last
    // digits, so computing one sign by negating the other would break this table.
    struct Case { const char* what; float got; float want; } cases[] = {
        {"exp(0)", expApproxF32(0.0f), 1.0f},
        {"exp(1)", expApproxF32(1.0f), 2.7182341f},
        {"exp(-1)", expApproxF32(-1.0f), 0.36789024f},
        {"exp(80)", expApproxF32(80.0f), kExpTop},
        {"exp(100)", expApproxF32(100.0f), kExpTop},
        {"exp(+inf)", expApproxF32(kInf), kExpTop},
        {"exp(-100)", expApproxF32(-100.0f), kExpBottom},
        {"exp(-inf)", expApproxF32(-kInf), kExpBottom},
        {"sigmoid(0)", sigmoidApproxF32(0.0f), 0.5f},
        {"sigmoid(1)", sigmoidApproxF32(1.0f), 0.73105282f},
        {"sigmoid(-100)", sigmoidApproxF32(-100.0f), kExpBottom},
        {"tanh(0)", tanhApproxF32(0.0f), 0.0f},
        {"tanh(1)", tanhApproxF32(1.0f), 0.76159406f},
        {"tanh(-1)", tanhApproxF32(-1.0f), -0.76159418f},
        {"tanh(20)", tanhApproxF32(20.0f), 1.0f},
        {"tanh(-20)", tanhApproxF32(-20.0f), -1.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(bits(c.got), bits(c.want)) << c.what << " = " << c.got;
    EXPECT_EQ(kExpTop, 5.5405517e34f);
    EXPECT_EQ(kExpBottom, 1.8048889e-35f);
}

TEST(FastMath, ClampsPutNaNOnOppositeBounds) {
    // Comparisons with NaN are false, so the bound that comes out depends on operand order. The
    // scalar form must give the upper bound and the vector form the lower; swapping operands in
    // either would change the NaN results tested next.
    EXPECT_EQ(clampF32(kNaN, -1.0f, 2.0f), 2.0f);
    float out[8];
    _mm256_storeu_ps(out, clampVecF32<8>(_mm256_set1_ps(kNaN), -1.0f, 2.0f));
    EXPECT_EQ(out[0], -1.0f);
    struct Case { float x, lo, hi, want; } cases[] = {
        {5, -1, 2, 2}, {-5, -1, 2, -1}, {0.5f, -1, 2, 0.5f}, {kInf, -1, 2, 2}, {-kInf, -1, 2, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clampF32(c.x, c.lo, c.hi), c.want) << c.x;
        _mm256_storeu_ps(out, clampVecF32<8>(_mm256_set1_ps(c.x), c.lo, c.hi));
        EXPECT_EQ(out[0], c.want) << c.x;
    }
}

TEST(FastMath, NaNDiffersBetweenScalarAndVectorForms) {
    // Follows from the clamps: scalar forms treat NaN like a large positive input, vector forms
    // like a large negative one. Thus exp gives kExpTop or kExpBottom, and tanh gives 1 or -1.
    EXPECT_EQ(bits(expApproxF32(kNaN)), bits(kExpTop));
    EXPECT_EQ(bits(vec8(exp8, kNaN)), bits(kExpBottom));
    EXPECT_EQ(sigmoidApproxF32(kNaN), 1.0f);
    EXPECT_EQ(bits(vec8(sig8, kNaN)), bits(kExpBottom));
    EXPECT_EQ(tanhApproxF32(kNaN), 1.0f);
    EXPECT_EQ(vec8(tanh8, kNaN), -1.0f);
}

TEST(FastMath, FloorAndPowerOfTwo) {
    // Negative fractions separate floor from truncation, which would turn -0.5 into 0 and -115.5
    // into -115. The whole number -1 catches a version that subtracts one from every negative
    // input.
    struct F { float x; int32_t want; } floors[] = {
        {0.0f, 0}, {0.5f, 0}, {-0.5f, -1}, {-1.0f, -1}, {1.0f, 1}, {-115.5f, -116}, {115.9f, 115}, {-0.0f, 0},
    };
    for (const F& c : floors) {
        EXPECT_EQ(floorI32(c.x), c.want) << c.x;
        int32_t lanes[8];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), floorVecI32<8>(_mm256_set1_ps(c.x)));
        EXPECT_EQ(lanes[0], c.want) << c.x;
    }
    // The ends -126 and 127 are the smallest and largest exponents of a normal float.
    for (int n : {-126, -1, 0, 1, 64, 127}) EXPECT_EQ(exp2iF32(n), std::ldexp(1.0f, n)) << n;
}

// The vector forms at 4 and 8 lanes equal the scalar forms bit for bit on every
// number (they differ only on NaN).
TEST(FastMath, VectorFormsMatchScalarBitForBit) {
    std::vector<float> xs = {0.0f, -0.0f, 1e-30f, -1e-30f, 0.3f, -0.3f, 79.9f, -79.9f, 80.0f, -80.0f,
                             200.0f, -200.0f, kInf, -kInf, 44.0f, -44.0f, 88.7f, -87.3f};
    rowtest::Rng rng;
    // Reaches past the limits at -80 and 80, so both clamped and unclamped inputs occur; the next
    // loop samples more densely around zero.
    for (int i = 0; i < 4000; ++i) xs.push_back(rng.uniform(-90.0f, 90.0f));
    for (int i = 0; i < 1000; ++i) xs.push_back(rng.uniform(-3.0f, 3.0f));
    while (xs.size() % 8) xs.push_back(0.25f);
    // The list has been padded to a multiple of eight, from 5018 to 5024 values, so the last
    // eight-float load stays inside the vector.
    for (size_t i = 0; i < xs.size(); i += 8) {
        __m256 v8 = _mm256_loadu_ps(&xs[i]);
        float e8[8], s8[8], t8[8], e4[8], s4[8], t4[8];
        _mm256_storeu_ps(e8, expApproxVecF32(v8));
        _mm256_storeu_ps(s8, sigmoidApproxVecF32(v8));
        _mm256_storeu_ps(t8, tanhApproxVecF32(v8));
        // Two four-lane calls fill the lower and upper half, so lane l of the 4-lane and 8-lane
        // results belongs to the same input.
        for (int h = 0; h < 2; ++h) {
            __m128 v4 = _mm_loadu_ps(&xs[i + 4 * h]);
            _mm_storeu_ps(e4 + 4 * h, expApproxVecF32(v4));
            _mm_storeu_ps(s4 + 4 * h, sigmoidApproxVecF32(v4));
            _mm_storeu_ps(t4 + 4 * h, tanhApproxVecF32(v4));
        }
        for (int l = 0; l < 8; ++l) {
            const float x = xs[i + l];
            ASSERT_EQ(bits(e8[l]), bits(expApproxF32(x))) << x;
            ASSERT_EQ(bits(e4[l]), bits(expApproxF32(x))) << x;
            ASSERT_EQ(bits(s8[l]), bits(sigmoidApproxF32(x))) << x;
            ASSERT_EQ(bits(s4[l]), bits(sigmoidApproxF32(x))) << x;
            ASSERT_EQ(bits(t8[l]), bits(tanhApproxF32(x))) << x;
            ASSERT_EQ(bits(t4[l]), bits(tanhApproxF32(x))) << x;
        }
    }
}

TEST(FastMath, CloseToPreciseMath) {
    double worst_exp = 0, worst_sig = 0, worst_tanh = 0;
    // Stays inside -80 to 80, since exp is constant beyond and its error would grow without limit.
    // The error is relative because the results span many orders of magnitude; sigmoid and tanh
    // are bounded, so theirs is absolute.
    for (float x = -79.0f; x < 79.0f; x += 0.0137f) {
        worst_exp = std::fmax(worst_exp, std::fabs(expApproxF32(x) / std::exp(double(x)) - 1.0));
    }
    for (float x = -25.0f; x < 25.0f; x += 0.0011f) {
        worst_sig = std::fmax(worst_sig, std::fabs(sigmoidApproxF32(x) - 1.0 / (1.0 + std::exp(-double(x)))));
        worst_tanh = std::fmax(worst_tanh, std::fabs(tanhApproxF32(x) - std::tanh(double(x))));
        // Rounding must not carry a result outside the function's range, even by one last bit.
        ASSERT_GE(sigmoidApproxF32(x), 0.0f);
        ASSERT_LE(sigmoidApproxF32(x), 1.0f);
        ASSERT_GE(tanhApproxF32(x), -1.0f);
        ASSERT_LE(tanhApproxF32(x), 1.0f);
    }
    EXPECT_LT(worst_exp, 7e-5);   // degree-4 polynomial on |r| <= ln2/2
    EXPECT_LT(worst_sig, 3e-5);
    EXPECT_LT(worst_tanh, 6e-5);
}

TEST(FastMath, SinCosIsDoublePrecisionRounded) {
    for (float x : {0.0f, 1.0f, -2.5f, 3.14159265f, 1000.0f, 123456.0f}) {
        SinCosF32 sc = sinCosFastF32(x);
        // The reference is computed in double and rounded once to float. Exact equality is
        // required even at 123456, where a float-only reduction of the angle would lose digits.
        EXPECT_EQ(sc.sin, float(std::sin(double(x)))) << x;
        EXPECT_EQ(sc.cos, float(std::cos(double(x)))) << x;
    }
    EXPECT_EQ(sinCosFastF32(0.0f).sin, 0.0f);
    EXPECT_EQ(sinCosFastF32(0.0f).cos, 1.0f);
}

// The four-lane form against the C library over every range the rotary
// embedding meets: small angles, angles near multiples of pi/2, large
// positions, the fallback beyond 1e5, infinities and NaN, and odd lengths.
TEST(FastMath, BatchSinCosMatchesTheLibraryRoutine) {
    std::vector<float> a;
    uint32_t seed = 12345;
    // A fixed seed gives the same inputs in every run. The 32-bit product wraps, and the shift
    // leaves 24 bits, which a float holds exactly, so dividing by 2^24 gives a value from 0 up to
    // but not including 1.
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int i = 0; i < 200000; ++i) a.push_back(float(next()) / float(1 << 24) * 8.0f - 4.0f);
    for (int i = 0; i < 200000; ++i) a.push_back(float(next()) / float(1 << 24) * 200000.0f - 100000.0f);
    // Near multiples of pi/2 either the sine or the cosine is close to zero, so a small error in
    // reducing the angle becomes visible in the bits.
    for (int k = -4000; k <= 4000; ++k)
        for (float d : {-1e-3f, 0.0f, 1e-3f}) a.push_back(float(k * 1.5707963267948966) + d);
    for (float x : {1e5f, -1e5f, 1.0001e5f, 3e9f, -7e20f, INFINITY, -INFINITY, NAN, 0.0f, -0.0f, 1e-30f})
        a.push_back(x);
    // The full list holds 424014 angles, two more than a multiple of four, so it ends in a partial
    // group. Length 3 never fills a group, and length 0 must be accepted although the empty
    // vectors may hand over null pointers.
    for (size_t len : {a.size(), size_t(3), size_t(0)}) {
        std::vector<float> sn(len), cs(len);
        sinCosBatchF32(a.data(), sn.data(), cs.data(), len);
        for (size_t i = 0; i < len; ++i) {
            const SinCosF32 want = sinCosFastF32(a[i]);
            // Comparing bits also covers what float equality cannot: the sign of zero for -0.0 and
            // the NaN results for infinite and NaN angles.
            ASSERT_EQ(bits(sn[i]), bits(want.sin)) << a[i];
            ASSERT_EQ(bits(cs[i]), bits(want.cos)) << a[i];
        }
    }
}

}  // namespace
