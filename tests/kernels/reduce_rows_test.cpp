/*
 * Checks the f32 and f16 range sums bit for bit against the eight-lane oracle, then the results
 * for empty, reversed and out-of-bounds ranges. The exact comparison fixes the order of additions,
 * not just the total, so a kernel that adds in another order can fail it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "backend/cpu/kernels/reduce_rows.h"
#include "kernels/row_test_util.h"

using namespace tazu;
using namespace tazu::k_lib::reduce;
using namespace rowtest;

namespace {

const ErrCode kInvalidArg = code(Error::InvalidArgument);

TEST(RangeSum, MatchesOracleOverRanges) {
    Rng rng;
    std::vector<float> x = rng.vec(40, -1000, 1000);
    std::vector<float> xh = x;
    // The oracle must sum the values the f16 kernel reads, so they are rounded to half precision
    // first.
    for (float& v : xh) v = roundHalf(v);
    Bytes b = f32Bytes(x), h = f16Bytes(x);
    struct R { size_t start, end; } ranges[] = {{0, 13}, {0, 1}, {0, 7}, {0, 8}, {0, 9}, {0, 17},
                                                {3, 20}, {5, 40}, {39, 40}, {0, 40}};
    for (R r : ranges) {
        float s = -1.0f, sh = -1.0f;
        ASSERT_EQ(sumF32Range(b.data(), b.len, r.start, r.end, &s), kOk);
        ASSERT_EQ(sumF16RangeToF32(h.data(), h.len, r.start, r.end, &sh), kOk);
        // Lanes count from the range's start, not the buffer's: 3..20 is 17 elements, two groups
        // of eight (3..18) and one tail element, 19.
        EXPECT_EQ(bits(s), bits(rowSumOracle(&x[r.start], r.end - r.start))) << r.start << ".." << r.end;
        EXPECT_EQ(bits(sh), bits(rowSumOracle(&xh[r.start], r.end - r.start))) << r.start << ".." << r.end;
    }
    // The stated 13-element order.
    float acc = x[0] + x[1];
    for (int i = 2; i < 13; ++i) acc = acc + x[i];
    float s;
    ASSERT_EQ(sumF32Range(b.data(), b.len, 0, 13, &s), kOk);
    EXPECT_EQ(bits(s), bits(acc));
}

TEST(RangeSum, EmptyRangesAndBounds) {
    Bytes b = f32Bytes({1, 2, 3, 4, 5}), h = f16Bytes({1, 2, 3, 4, 5});
    float s = 7.0f;
    // The preset 7 shows that an empty range stores 0 and does not just return kOk.
    EXPECT_EQ(sumF32Range(b.data(), b.len, 9, 9, &s), kOk);  // start = end beyond the data
    EXPECT_EQ(s, 0.0f);
    s = 7.0f;
    EXPECT_EQ(sumF32Range(b.data(), b.len, 12, 3, &s), kOk);  // start > end
    EXPECT_EQ(s, 0.0f);
    s = 7.0f;
    EXPECT_EQ(sumF16RangeToF32(h.data(), h.len, 6, 6, &s), kOk);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(sumF32Range(b.data(), b.len, 0, 5, &s), kOk);
    EXPECT_EQ(s, 15.0f);
    EXPECT_EQ(sumF32Range(b.data(), b.len, 0, 6, &s), kInvalidArg);
    // 19 bytes hold four whole floats, so element 4 is out of bounds.
    EXPECT_EQ(sumF32Range(b.data(), b.len - 1, 0, 5, &s), kInvalidArg);  // partial last element
    EXPECT_EQ(sumF16RangeToF32(h.data(), h.len, 0, 5, &s), kOk);
    EXPECT_EQ(s, 15.0f);
    EXPECT_EQ(sumF16RangeToF32(h.data(), h.len, 2, 6, &s), kInvalidArg);
}

}  // namespace
