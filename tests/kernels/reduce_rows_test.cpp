// Range sums of every build, reached through its kernel table: each sums in
// the stated 8-lane order, so every tier gives the oracle's bits (and thus the
// same bits as every other tier).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernels/row_test_util.h"

using namespace tazu;
using namespace rowtest;

namespace {

const ErrCode kInvalidArg = code(Error::InvalidArgument);

using RangeSum = tiertest::TierTest;

TEST_P(RangeSum, MatchesTheLaneOrderOracleOverRanges) {
    const ReduceKernels& k = table().reduce;
    Rng rng;
    // Magnitudes from 1e-3 to 1e4 with both signs: any other summation order
    // loses different low bits.
    std::vector<float> x = rng.vec(1100, -1.0f, 1.0f);
    for (size_t i = 0; i < x.size(); ++i) x[i] *= std::pow(10.0f, float(i % 8) - 3.0f);
    std::vector<float> xh = x;
    for (float& v : xh) v = roundHalf(v);
    Bytes b = f32Bytes(x), h = f16Bytes(x);
    struct R {
        size_t start, end;
    } ranges[] = {{0, 13}, {0, 1},  {0, 7},    {0, 8},     {0, 9},      {0, 17},
                  {3, 20}, {5, 40}, {39, 40},  {0, 1100},  {1, 1024},   {1099, 1100}};
    for (R r : ranges) {
        SCOPED_TRACE(testing::Message() << r.start << ".." << r.end);
        float s = -1.0f, sh = -1.0f;
        ASSERT_EQ(k.sum_f32_range(b.data(), b.len, r.start, r.end, &s), kOk);
        ASSERT_EQ(k.sum_f16_range_to_f32(h.data(), h.len, r.start, r.end, &sh), kOk);
        EXPECT_EQ(bits(s), bits(rowSumOracle(&x[r.start], r.end - r.start)));
        EXPECT_EQ(bits(sh), bits(rowSumOracle(&xh[r.start], r.end - r.start)));
    }
    // The stated 13-element order: lanes 0..7 hold x0..x7 and are summed lane
    // 0 first, then the tail x8..x12 in order.
    float acc = x[0] + x[1];
    for (int i = 2; i < 13; ++i) acc = acc + x[i];
    float s;
    ASSERT_EQ(k.sum_f32_range(b.data(), b.len, 0, 13, &s), kOk);
    EXPECT_EQ(bits(s), bits(acc));
}

TEST_P(RangeSum, EmptyRangesAndBounds) {
    const ReduceKernels& k = table().reduce;
    Bytes b = f32Bytes({1, 2, 3, 4, 5}), h = f16Bytes({1, 2, 3, 4, 5});
    float s = 7.0f;
    EXPECT_EQ(k.sum_f32_range(b.data(), b.len, 9, 9, &s), kOk);  // start = end beyond the data
    EXPECT_EQ(s, 0.0f);
    s = 7.0f;
    EXPECT_EQ(k.sum_f32_range(b.data(), b.len, 12, 3, &s), kOk);  // start > end
    EXPECT_EQ(s, 0.0f);
    s = 7.0f;
    EXPECT_EQ(k.sum_f16_range_to_f32(h.data(), h.len, 6, 6, &s), kOk);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(k.sum_f32_range(b.data(), b.len, 0, 5, &s), kOk);
    EXPECT_EQ(s, 15.0f);
    EXPECT_EQ(k.sum_f32_range(b.data(), b.len, 0, 6, &s), kInvalidArg);
    EXPECT_EQ(k.sum_f32_range(b.data(), b.len - 1, 0, 5, &s), kInvalidArg);  // partial last element
    EXPECT_EQ(k.sum_f16_range_to_f32(h.data(), h.len, 0, 5, &s), kOk);
    EXPECT_EQ(s, 15.0f);
    EXPECT_EQ(k.sum_f16_range_to_f32(h.data(), h.len, 2, 6, &s), kInvalidArg);
}

INSTANTIATE_TEST_SUITE_P(Tiers, RangeSum, ::testing::ValuesIn(tiertest::kTiers), tiertest::tierName);

}  // namespace
