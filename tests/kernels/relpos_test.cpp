// Relative-position attention kernels of every build: the position scores
// bit for bit against a scalar model of their stated order (each row's
// diagonal through the transposed table, entries outside it untouched, the
// table's padding never reaching a score), and the softmax numerators
// against the set's row maximum and exponential pass and a double softmax.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tier_table_util.h"

namespace {

using tiertest::bits;
using tiertest::OddFloats;
using tiertest::Rng;
using tiertest::sameBits;

constexpr float kInf = std::numeric_limits<float>::infinity();

using RelPosTest = tiertest::TierTest;

struct BandCase {
    const char* name;
    size_t rows, cols, k_dim, table_cols;
    int64_t base;
};

TEST_P(RelPosTest, PositionScoresFollowEachRowsDiagonal) {
    const auto& a = table().relpos_mha;
    const size_t nr = a.tuning.nr;
    const BandCase cases[] = {
        {"one entry", 1, 1, 1, 1, 0},
        {"fewer rows than a tile", 3, 5, 7, 20, 2},
        {"one tile of rows", 8, 37, 16, 80, 7},
        {"several tiles and a tail", 17, 70, 33, 140, 16},
        {"table shorter than the keys", 20, 40, 32, 12, 10},
        {"keys before the table", 5, 30, 8, 40, -10},
        {"keys past the table", 5, 30, 8, 40, 35},
        {"no depth", 6, 9, 0, 30, 5},
    };
    // Every offset of the key range against the vectors, at the table's ends.
    std::vector<BandCase> all(std::begin(cases), std::end(cases));
    for (int64_t base = -3; base < 17; ++base) all.push_back({"offsets", 9, 33, 3, 45, base});
    for (int64_t base = 30; base < 47; ++base) all.push_back({"offsets", 9, 33, 3, 45, base});
    Rng rng;
    for (const BandCase& c : all) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.base);
        const size_t qs = c.k_dim + 2, ts = c.table_cols + nr + 3, os = c.cols + 3;
        OddFloats q(rng.vec(std::max<size_t>(1, c.rows * qs), -2.0f, 2.0f));
        // Columns past the table hold NaN: a score that read one would show it.
        std::vector<float> tv(std::max<size_t>(1, c.k_dim * ts), std::numeric_limits<float>::quiet_NaN());
        for (size_t k = 0; k < c.k_dim; ++k)
            for (size_t x = 0; x < c.table_cols; ++x) tv[k * ts + x] = rng.uniform(-2.0f, 2.0f);
        OddFloats t(tv);
        const std::vector<float> start = rng.vec(c.rows * os, -1.0f, 1.0f);
        std::vector<float> want = start;
        for (size_t r = 0; r < c.rows; ++r)
            for (size_t j = 0; j < c.cols; ++j) {
                const int64_t col = c.base + int64_t(j) - int64_t(r);
                if (col < 0 || col >= int64_t(c.table_cols)) continue;
                float acc = 0.0f;
                for (size_t k = 0; k < c.k_dim; ++k) acc = std::fmaf(q.get(r * qs + k), t.get(k * ts + col), acc);
                want[r * os + j] = want[r * os + j] + acc;
            }
        OddFloats out(start);
        a.relpos_scores_f32(c.rows, c.cols, c.k_dim, q.ptr(), q.size(), qs, t.ptr(), t.size(), ts, c.table_cols,
                            c.base, out.ptr(), out.size(), os);
        EXPECT_TRUE(sameBits(out.values(), want));
    }
}

// The set's maximum and exponential pass over the same logits, in place;
// returns the sums.
std::vector<float> setSoftmax(const tazu::AttentionKernels& a, std::vector<float>& x, size_t rows, size_t cols) {
    std::vector<float> m(rows, -kInf), l(rows, 0.0f);
    a.row_max_f32(x.data(), x.size(), rows, cols, m.data(), rows);
    a.exp_normalize_scores_f32(x.data(), x.size(), rows, cols, m.data(), rows, l.data(), rows);
    return l;
}

TEST_P(RelPosTest, SoftmaxNumeratorsOfEachRow) {
    const auto& a = table().relpos_mha;
    const float scale = 0.37f;
    for (size_t cols : {1, 7, 16, 17, 48, 130}) {
        for (bool masked : {false, true}) {
            SCOPED_TRACE(testing::Message() << cols << " columns, mask " << masked);
            const size_t rows = 5, ss = cols + 2, ms = cols + 1;
            Rng rng(uint32_t(cols * 2 + masked));
            std::vector<float> s = rng.vec(rows * ss, -8.0f, 8.0f);
            const std::vector<float> mask = rng.vec(rows * ms, -4.0f, 0.0f);
            // Row 1 sees no key; row 2 holds a NaN beside other logits (left
            // out of the maximum, given a weight that is not NaN).
            for (size_t j = 0; j < cols; ++j) s[ss + j] = -kInf;
            if (cols > 1) s[2 * ss + cols / 2] = std::numeric_limits<float>::quiet_NaN();
            OddFloats got(s), sums(rows, -1.0f);
            OddFloats m(mask);
            a.relpos_softmax_f32(rows, cols, got.ptr(), got.size(), ss, scale, masked ? m.ptr() : nullptr,
                                 m.size(), ms, sums.ptr(), sums.size());
            std::vector<float> logits(rows * cols);
            for (size_t r = 0; r < rows; ++r)
                for (size_t j = 0; j < cols; ++j) {
                    float x = s[r * ss + j] * scale;
                    if (masked) x = x + mask[r * ms + j];
                    logits[r * cols + j] = x;
                }
            std::vector<float> set = logits;
            const std::vector<float> set_sums = setSoftmax(a, set, rows, cols);
            for (size_t r = 0; r < rows; ++r) {
                SCOPED_TRACE(testing::Message() << "row " << r);
                for (size_t j = cols; j < ss; ++j) ASSERT_EQ(bits(got.get(r * ss + j)), bits(s[r * ss + j]));
                if (r == 1) {
                    for (size_t j = 0; j < cols; ++j) ASSERT_EQ(bits(got.get(r * ss + j)), bits(0.0f));
                    EXPECT_EQ(bits(sums.get(r)), bits(0.0f));
                    continue;
                }
                double mx = -INFINITY, den = 0.0;
                for (size_t j = 0; j < cols; ++j) {
                    const double x = logits[r * cols + j];
                    if (!std::isnan(x)) mx = std::max(mx, x);
                }
                for (size_t j = 0; j < cols; ++j) den += std::isnan(logits[r * cols + j]) ? 0.0 : std::exp(logits[r * cols + j] - mx);
                double total = 0.0;
                for (size_t j = 0; j < cols; ++j) {
                    const float p = got.get(r * ss + j);
                    ASSERT_TRUE(std::isfinite(p) && p > 0.0f) << j;
                    total += p;
                    // The exponentials of whole vectors are the set's own.
                    if (cols % 16 == 0) ASSERT_EQ(bits(p), bits(set[r * cols + j])) << j;
                    else if (!std::isnan(logits[r * cols + j]))
                        ASSERT_NEAR(p / sums.get(r), std::exp(logits[r * cols + j] - mx) / den, 1e-4) << j;
                }
                EXPECT_NEAR(sums.get(r), total, 1e-5 * total);
                if (cols % 16 == 0) EXPECT_EQ(bits(sums.get(r)), bits(set_sums[r]));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tiers, RelPosTest, ::testing::ValuesIn(tiertest::kTiers), tiertest::tierName);

}  // namespace
