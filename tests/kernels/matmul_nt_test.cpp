// B-transposed GEMM of every build against a scalar oracle of the stated
// order: four lane-wise FMA accumulators over blocks of 4L, lanes added in
// order, ((h0 + h1) + h2) + h3, then the tail term by term.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/gemm_test_util.h"

using namespace tazu;
using namespace gemmtest;

namespace {

// Checks the `matmul_nt` kernels, where each element of C is the dot product of a row of A and a
// row of B, scaled by alpha, plus beta times the old C. The fixture fetches the tier's kernels and
// their lane count, which the oracle needs because the order of summation, and so the rounding,
// depends on it. Small shapes must match the oracle bit for bit, a larger one only has to come
// close to a sum in double, and the last test covers refused and empty calls.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

class MatmulNt : public TierTest {
protected:
    void SetUp() override {
        TierTest::SetUp();
        // A skip in the base `SetUp` returns only from that function, so without this check the
        // code below would go on to use the table of a skipped tier.
        if (IsSkipped()) return;
        nt = table().matmul_nt;
        L = nt.tuning.lanes;
    }
    MatmulNtKernels nt{};
    size_t L = 0;
};

float dotOracle(const float* a, const float* b, size_t k, size_t lanes) {
    // With 8 lanes and k = 70 a block is 32 terms, `k4` is 64 and the last 6 terms go to the tail.
    const size_t blk = 4 * lanes, k4 = k / blk * blk;
    std::vector<float> acc(4 * lanes, 0.0f);
    for (size_t o = 0; o < k4; o += blk)
        for (size_t v = 0; v < 4; ++v)
            for (size_t l = 0; l < lanes; ++l) {
                // With 8 lanes, block start 32, accumulator 2 and lane 3 give element 32 + 16 + 3
                // = 51.
                const size_t e = o + v * lanes + l;
                acc[v * lanes + l] = std::fmaf(a[e], b[e], acc[v * lanes + l]);
            }
    float h[4];
    for (size_t v = 0; v < 4; ++v) {
        h[v] = acc[v * lanes];
        for (size_t l = 1; l < lanes; ++l) h[v] += acc[v * lanes + l];
    }
    float s = ((h[0] + h[1]) + h[2]) + h[3];
    for (size_t t = k4; t < k; ++t) {
        // The product is rounded before the add, so a tail term rounds twice where a block term
        // rounds once. Using `fmaf` here would change the bits.
        const float prod = a[t] * b[t];
        s = s + prod;
    }
    return s;
}

std::vector<float> oracle(const std::vector<float>& a, const std::vector<float>& b,
                          const std::vector<float>& c0, size_t m, size_t n, size_t k, size_t ldc,
                          float alpha, float beta, size_t lanes) {
    std::vector<float> c = c0;
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            const float t = alpha * dotOracle(a.data() + i * k, b.data() + j * k, k, lanes);
            // Multiplying by a zero beta would still let a NaN in C through, so C is left out
            // altogether. A NaN beta compares unequal to zero and takes the other branch.
            if (beta == 0.0f) {
                c[i * ldc + j] = t;
            } else {
                // Both products are rounded before the sum: alpha -2, beta 0.25, a dot product of
                // 3 and an old C of 4 give -6 + 1 = -5.
                const float u = beta * c0[i * ldc + j];
                c[i * ldc + j] = t + u;
            }
        }
    return c;
}

TEST_P(MatmulNt, MatchesOracle) {
    struct Case {
        const char* what;
        size_t m, n, k, ldc_extra;
        float alpha, beta;
    } cases[] = {
        {"1x1x1", 1, 1, 1, 0, 1.0f, 0.0f},
        {"one row, k = 4L", 1, 5, 4 * L, 0, 1.0f, 0.0f},
        {"one row, many B rows", 1, 33, 70, 0, 0.5f, 1.0f},
        {"k below 4L: tail only", 2, 9, L - 1, 0, 1.0f, 1.0f},
        {"k = 4L + 3", 3, 7, 4 * L + 3, 0, -2.0f, 0.25f},
        {"several blocks", 5, 6, 8 * L + 5, 2, 0.5f, -2.0f},
        {"k = 0", 3, 5, 0, 0, -1.0f, 0.5f},
        {"ldc > n", 4, 5, 13, 4, 1.0f, 1.0f},
        {"NaN beta", 2, 3, 9, 0, 1.0f, kNaN},
    };
    Rng rng;
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        const size_t ldc = cs.n + cs.ldc_extra;
        // C gets two floats past its last row. They take part in the comparison, so a write beyond
        // the end shows up.
        std::vector<float> a = rng.vec(cs.m * cs.k), b = rng.vec(cs.n * cs.k), c0 = rng.vec(cs.m * ldc + 2);
        if (cs.beta == 0.0f)
            for (float& v : c0) v = kNaN;  // never read when beta is 0
        Buf ab = Buf::floats(a, 1), bb = Buf::floats(b, 2), cb = Buf::floats(c0, 3);
        // Cases without extra columns pass `ldc` as 0, and the oracle expects the rows then to lie
        // `n` apart.
        ASSERT_EQ(nt.matmul_f32(params(cs.m, cs.n, cs.k, cs.ldc_extra ? ldc : 0, cs.alpha, cs.beta), cb.data(),
                                cb.size(), ab.data(), ab.size(), bb.data(), bb.size()),
                  kOk);
        std::vector<float> want = oracle(a, b, c0, cs.m, cs.n, cs.k, ldc, cs.alpha, cs.beta, L);
        EXPECT_TRUE(sameBits(cb.floatsOut(), want));
    }
}

TEST_P(MatmulNt, LargerShapeWithinToleranceOfDoubleReference) {
    Rng rng;
    const size_t m = 37, n = 53, k = 301;
    std::vector<float> a = rng.vec(m * k), b = rng.vec(n * k);
    Buf ab = Buf::floats(a), bb = Buf::floats(b), cb(m * n * 4);
    ASSERT_EQ(nt.matmul_f32(params(m, n, k), cb.data(), cb.size(), ab.data(), ab.size(), bb.data(), bb.size()), kOk);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            // The product of two floats is exact in double, so the reference carries only the tiny
            // rounding of its additions.
            double s = 0;
            for (size_t r = 0; r < k; ++r) s += double(a[i * k + r]) * b[j * k + r];
            ASSERT_NEAR(cb.getf(i * n + j), s, 1e-4) << i << "," << j;
        }
}

TEST_P(MatmulNt, RefusalsAndEmptyProducts) {
    const size_t m = 3, n = 4, k = 10;
    Buf a(m * k * 4), b(n * k * 4), c(m * n * 4);
    a.fill(0x3C);
    b.fill(0x3C);
    struct Bad {
        const char* what;
        MatMulParams p;
        // These are the lengths claimed to the kernel, not the real buffer sizes. The overflow
        // cases claim SIZE_MAX so that a wrapped size would pass a plain length check. In "C short
        // for ldc", rows 5 floats apart put the third at floats 10 to 13, while C holds 12.
        size_t c_len, a_len, b_len;
    } bad[] = {
        {"ldc = n - 1", params(m, n, k, n - 1), c.size(), a.size(), b.size()},
        {"A short", params(m, n, k), c.size(), a.size() - 1, b.size()},
        {"B short", params(m, n, k), c.size(), a.size(), b.size() - 4},
        {"C short", params(m, n, k), c.size() - 4, a.size(), b.size()},
        {"C short for ldc", params(m, n, k, n + 1), c.size(), a.size(), b.size()},
        {"k*m overflows", params(m, n, SIZE_MAX / 2), c.size(), SIZE_MAX, SIZE_MAX},
        {"rows of C overflow", params(m, n, k, SIZE_MAX / 2), SIZE_MAX, a.size(), b.size()},
    };
    for (const Bad& bd : bad) {
        // Refilled for each case, so that a stray write is blamed on the call that made it.
        c.fill(0x77);
        EXPECT_EQ(nt.matmul_f32(bd.p, c.data(), bd.c_len, a.data(), bd.a_len, b.data(), bd.b_len), kInvalid)
            << bd.what;
        EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x77)) << bd.what;
    }
    // m = 0 or n = 0: success before any length is looked at.
    EXPECT_EQ(nt.matmul_f32(params(0, n, k), c.data(), 0, a.data(), 0, b.data(), 0), kOk);
    EXPECT_EQ(nt.matmul_f32(params(m, 0, k), c.data(), 0, a.data(), 0, b.data(), 0), kOk);
    // C still holds the fill from the last refused case, so this also shows that the empty
    // products wrote nothing.
    EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x77));
}

INSTANTIATE_TEST_SUITE_P(Tiers, MatmulNt, ::testing::ValuesIn(kTiers), tierName);

}  // namespace
