#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <vector>

#include "backend/cpu/kernels/activation.h"
#include "backend/cpu/multiversion/dispatch_table.h"
#include "kernels/row_test_util.h"

using namespace tazu;
using namespace tazu::k_lib;
using namespace tazu::k_lib::activation;
using rowtest::bits;
using rowtest::f2h;
using rowtest::h2f;

namespace {

const float kInf = INFINITY;
const float kNaN = NAN;

using F32Kernel = ActivationF32Fn*;
using F16Kernel = ActivationF16Fn*;

// Element results written from the stated formulas with the scalar routines.
// On numbers the vector routines agree with them bit for bit, so these are the
// oracles for body and tail alike.
float reluRef(float x) { return x > 0.0f ? x : 0.0f; }
float geluRef(float x) {
    float x3 = (x * x) * x;
    float u = (x + x3 * 0.044715f) * 0.7978846f;
    return (0.5f * x) * (1.0f + tanhApproxF32(u));
}
float siluRef(float x) { return x * sigmoidApproxF32(x); }
float sigmoidRef(float x) { return sigmoidApproxF32(x); }
float tanhRef(float x) { return tanhApproxF32(x); }
float sqrtRef(float x) { return std::sqrt(x); }
float logRef(float x) { return ::logf(x); }

struct Kind {
    const char* name;
    F32Kernel f32;
    F16Kernel f16;
    float (*ref)(float);
    float lo, hi;  // input range of the sweep
};
const Kind kKinds[] = {
    {"relu", reluF32, reluF16, reluRef, -4, 4},          {"gelu", geluF32, geluF16, geluRef, -6, 6},
    {"silu", siluF32, siluF16, siluRef, -12, 12},        {"sigmoid", sigmoidF32, sigmoidF16, sigmoidRef, -12, 12},
    {"tanh", tanhF32, tanhF16, tanhRef, -6, 6},          {"sqrt", sqrtF32, sqrtF16, sqrtRef, 0, 50},
    {"log", logF32, logF16, logRef, 0.001f, 100},
};

TEST(Activation, F32MatchesElementOracleAtEveryLength) {
    rowtest::Rng rng;
    for (const Kind& k : kKinds) {
        // Lengths reach every part of a call: pairs of 8-lane groups, one
        // group, the scalar tail, and their mixes.
        for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(13), size_t(15), size_t(16),
                         size_t(17), size_t(24), size_t(31), size_t(40), size_t(47), size_t(64)}) {
            std::vector<float> x = rng.vec(n, k.lo, k.hi);
            std::vector<float> y(n + 1, -7.0f);  // one slot past the end must stay
            ASSERT_EQ(k.f32(y.data(), y.size(), x.data(), x.size(), n), kOk);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(bits(y[i]), bits(k.ref(x[i]))) << k.name << " n=" << n << " i=" << i << " x=" << x[i];
            EXPECT_EQ(y[n], -7.0f) << k.name;
            // In place gives the same values.
            std::vector<float> z = x;
            ASSERT_EQ(k.f32(z.data(), n, z.data(), n, n), kOk);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(z[i]), bits(y[i])) << k.name;
        }
    }
}

TEST(Activation, F16RoundsTheF32ResultOnce) {
    rowtest::Rng rng;
    for (const Kind& k : kKinds) {
        for (size_t n : {size_t(1), size_t(9), size_t(17), size_t(33)}) {
            std::vector<uint16_t> x(n), y(n, 0x7777);
            for (uint16_t& h : x) h = f2h(rng.uniform(k.lo, k.hi));
            ASSERT_EQ(k.f16(y.data(), n, x.data(), n, n), kOk);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(y[i], f2h(k.ref(h2f(x[i])))) << k.name << " i=" << i << " x=" << h2f(x[i]);
        }
    }
}

// The f16 forms with a vector body give, for every half pattern (NaN and
// infinities included), the bits of their one-element tail; relu keeps the
// input's own bits for positive values.
TEST(Activation, F16BodyAndTailAgreeOnEveryPattern) {
    const struct { const char* name; F16Kernel k; } kinds[] = {{"relu", reluF16}, {"silu", siluF16}, {"gelu", geluF16}};
    std::vector<uint16_t> all(65536), body(65536);
    for (uint32_t i = 0; i < 65536; ++i) all[i] = uint16_t(i);
    for (const auto& kind : kinds) {
        ASSERT_EQ(kind.k(body.data(), body.size(), all.data(), all.size(), 65536), kOk);
        for (uint32_t i = 0; i < 65536; ++i) {
            uint16_t tail = 0xFFFF;
            ASSERT_EQ(kind.k(&tail, 1, &all[i], 1, 1), kOk);
            ASSERT_EQ(body[i], tail) << kind.name << " " << std::hex << i;
        }
    }
    for (uint32_t i = 0; i < 65536; ++i) {
        uint16_t tail = 0xFFFF;
        ASSERT_EQ(reluF16(&tail, 1, &all[i], 1, 1), kOk);
        ASSERT_EQ(tail, h2f(uint16_t(i)) > 0.0f ? uint16_t(i) : uint16_t(0)) << std::hex << i;
    }
}

TEST(Activation, CloseToPreciseFunctions) {
    double worst_gelu = 0, worst_silu = 0;
    for (float x = -8.0f; x < 8.0f; x += 0.01f) {
        float g, s;
        ASSERT_EQ(geluF32(&g, 1, &x, 1, 1), kOk);
        ASSERT_EQ(siluF32(&s, 1, &x, 1, 1), kOk);
        const double xd = x;
        const double gelu = 0.5 * xd * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (xd + 0.044715 * xd * xd * xd)));
        worst_gelu = std::fmax(worst_gelu, std::fabs(g - gelu));
        worst_silu = std::fmax(worst_silu, std::fabs(s - xd / (1.0 + std::exp(-xd))));
    }
    EXPECT_LT(worst_gelu, 2e-4);
    EXPECT_LT(worst_silu, 2e-4);
}

// A NaN becomes what the routine at its position makes of it: elements 0..7 of
// a 13-element call run in the vector body, 8..12 in the scalar tail.
TEST(Activation, NaNDependsOnWhereItLands) {
    struct Case { const char* name; F32Kernel k; bool body_nan, tail_nan; float body, tail; } cases[] = {
        {"tanh", tanhF32, false, false, -1.0f, 1.0f},
        {"sigmoid", sigmoidF32, false, false, 0x1.7fdb8p-116f, 1.0f},
        {"relu", reluF32, false, false, 0.0f, 0.0f},
        {"silu", siluF32, true, true, 0, 0},
        {"gelu", geluF32, true, true, 0, 0},
        {"sqrt", sqrtF32, true, true, 0, 0},
        {"log", logF32, true, true, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<float> x(13, 0.5f), y(13);
        x[3] = kNaN;
        x[10] = kNaN;
        ASSERT_EQ(c.k(y.data(), 13, x.data(), 13, 13), kOk);
        if (c.body_nan) EXPECT_TRUE(std::isnan(y[3])) << c.name;
        else EXPECT_EQ(bits(y[3]), bits(c.body)) << c.name;
        if (c.tail_nan) EXPECT_TRUE(std::isnan(y[10])) << c.name;
        else EXPECT_EQ(bits(y[10]), bits(c.tail)) << c.name;
    }
    // The f16 forms behave like the f32 tails.
    std::vector<uint16_t> hx(9, f2h(0.5f)), hy(9);
    hx[2] = 0x7E00;
    ASSERT_EQ(tanhF16(hy.data(), 9, hx.data(), 9, 9), kOk);
    EXPECT_EQ(h2f(hy[2]), 1.0f);
    ASSERT_EQ(sigmoidF16(hy.data(), 9, hx.data(), 9, 9), kOk);
    EXPECT_EQ(h2f(hy[2]), 1.0f);
    ASSERT_EQ(reluF16(hy.data(), 9, hx.data(), 9, 9), kOk);
    EXPECT_EQ(hy[2], 0);
}

TEST(Activation, StatedEdgeValuesInBodyAndTail) {
    struct Case { const char* name; F32Kernel k; float x; float want; bool nan; } cases[] = {
        {"relu(-0)", reluF32, -0.0f, 0.0f, false},
        {"silu(-inf)", siluF32, -kInf, -kInf, false},
        {"gelu(+inf)", geluF32, kInf, kInf, false},
        {"gelu(-inf)", geluF32, -kInf, 0, true},
        {"gelu(-10)", geluF32, -10.0f, -0.0f, false},
        {"gelu(1)", geluF32, 1.0f, 0.84118956f, false},
        {"sqrt(-1)", sqrtF32, -1.0f, 0, true},
        {"log(0)", logF32, 0.0f, -kInf, false},
        {"log(-0)", logF32, -0.0f, -kInf, false},
        {"log(-1)", logF32, -1.0f, 0, true},
    };
    for (const Case& c : cases) {
        for (size_t pos : {size_t(0), size_t(9)}) {  // body, tail
            std::vector<float> x(11, 1.0f), y(11);
            x[pos] = c.x;
            ASSERT_EQ(c.k(y.data(), 11, x.data(), 11, 11), kOk);
            if (c.nan) EXPECT_TRUE(std::isnan(y[pos])) << c.name << " at " << pos;
            else EXPECT_EQ(bits(y[pos]), bits(c.want)) << c.name << " at " << pos << " got " << y[pos];
        }
    }
}

TEST(Activation, ShortSlicesFailBeforeWriting) {
    for (const Kind& k : kKinds) {
        std::vector<float> x(13, 2.0f), y(13, -3.0f);
        EXPECT_EQ(k.f32(y.data(), 12, x.data(), 13, 13), code(Error::InvalidArgument)) << k.name;
        EXPECT_EQ(k.f32(y.data(), 13, x.data(), 12, 13), code(Error::InvalidArgument)) << k.name;
        for (float v : y) ASSERT_EQ(v, -3.0f) << k.name;
        EXPECT_EQ(k.f32(y.data(), 0, x.data(), 0, 0), kOk) << k.name;

        std::vector<uint16_t> hx(13, f2h(2.0f)), hy(13, 0x1234);
        EXPECT_EQ(k.f16(hy.data(), 12, hx.data(), 13, 13), code(Error::InvalidArgument)) << k.name;
        EXPECT_EQ(k.f16(hy.data(), 13, hx.data(), 12, 13), code(Error::InvalidArgument)) << k.name;
        for (uint16_t v : hy) ASSERT_EQ(v, 0x1234) << k.name;
        EXPECT_EQ(k.f16(hy.data(), 13, hx.data(), 13, 0), kOk) << k.name;
        for (uint16_t v : hy) ASSERT_EQ(v, 0x1234) << k.name;
    }
}

// Every tier's f32 set against the main build's kernels (8-lane groups, two at
// a time where a function is a chain of dependent steps, and a scalar tail):
// the same bits for every element, NaN included, at lengths
// around the 8- and 16-lane steps. Each position of each length meets every
// special value, so a NaN falls in a 16-lane step, in the lone 8-lane group
// and in the tail.
class ActivationTiers : public tiertest::TierTest {};

TEST_P(ActivationTiers, GiveTheMainBuildsBitsForEveryElement) {
    const float kSpecials[] = {kNaN,    -kNaN,   kInf,     -kInf,     0.0f,       -0.0f,       1e30f,  -1e30f,
                               88.0f,   -88.0f,  1e-45f,   -1e-45f,   1e-39f,     -1e-39f,     1.0f,   -1.0f};
    const size_t kCycle = 2 * std::size(kSpecials);  // as many plain values as special ones
    const ActivationKernels& t = table().activation;
    const struct {
        const char* name;
        ActivationF32Fn* tier;
        ActivationF32Fn* main;
    } fns[] = {{"relu", t.relu, reluF32}, {"gelu", t.gelu, geluF32},       {"silu", t.silu, siluF32},
               {"sigmoid", t.sigmoid, sigmoidF32}, {"tanh", t.tanh, tanhF32}, {"sqrt", t.sqrt, sqrtF32},
               {"log", t.log, logF32}};
    rowtest::Rng rng;
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 25, 33, 1000}) {
        for (size_t offset = 0; offset < kCycle; ++offset) {
            std::vector<float> x(n);
            for (size_t i = 0; i < n; ++i) {
                const size_t k = (i + offset) % kCycle;
                x[i] = k < std::size(kSpecials) ? kSpecials[k] : rng.uniform(-12.0f, 12.0f);
            }
            for (const auto& f : fns) {
                SCOPED_TRACE(testing::Message() << f.name << " n=" << n << " offset=" << offset);
                ASSERT_NE(f.tier, nullptr);
                std::vector<float> want(n), got(n), in_place = x;
                ASSERT_EQ(f.main(want.data(), n, x.data(), n, n), kOk);
                ASSERT_EQ(f.tier(got.data(), n, x.data(), n, n), kOk);
                ASSERT_EQ(f.tier(in_place.data(), n, in_place.data(), n, n), kOk);
                ASSERT_TRUE(tiertest::sameBits(got, want));
                ASSERT_TRUE(tiertest::sameBits(in_place, want));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tiers, ActivationTiers, ::testing::ValuesIn(tiertest::kTiers), tiertest::tierName);

}  // namespace
