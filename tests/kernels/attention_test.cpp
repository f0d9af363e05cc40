// Attention block kernels of every build, reached through the kernel tables:
// bit-for-bit checks against scalar models of the stated operation order, the
// fused forms against double sums, the documented edge values, and a whole online-softmax pass against a
// double-precision attention.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tier_table_util.h"

namespace {

using tazu::AttentionKernels;
using tiertest::bits;
using tiertest::OddFloats;
using tiertest::Rng;
using tiertest::sameBits;

// Negated, it is the starting point of the maximum folds, so the first number in a row replaces
// it. It is also the maximum expected of a row that has no keys.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- scalar models of the fast-math steps --------------------------------

float clampS(float x, float lo, float hi) {
    // The operand order decides what NaN becomes. Both comparisons are written so that a NaN x
    // fails the first one and yields hi, so clampS(NaN, -80, 0) is 0, not NaN. Swapping the arms
    // would change the expected bits in the models below.
    float m = x < hi ? x : hi;
    return m > lo ? m : lo;
}
// Splits the scaled argument into a whole number n and a remainder r, evaluates a polynomial in r,
// then scales by two to the n through the float's exponent bits. For x = 0 this gives n = 0, r =
// 0, p = 1 and a factor of 1, so the result is exactly 1.
float expS(float x) {
    // The clamp comes first because it keeps n small enough for the integer cast and for the
    // exponent field. It also turns a NaN argument into 80.
    float xc = clampS(x, -80.0f, 80.0f);
    float t = xc * tiertest::fromBits(0x3FB8AA3Bu);
    float u = t + 0.5f;
    int32_t n = int32_t(u);
    // The cast truncates toward zero, so a negative u needs one step down to become a floor: u =
    // -1.5 casts to -1, which is above u, and n becomes -2.
    if (float(n) > u) n -= 1;
    float r = (t - float(n)) * tiertest::fromBits(0x3F317218u);
    // The polynomial is evaluated from the highest coefficient down, with a separate multiply and
    // add at each step. Regrouping or fusing these steps can change the last bit, and the tests
    // compare bits.
    float p = r * tiertest::fromBits(0x3D2AAAABu);
    p = p + tiertest::fromBits(0x3E2AAAABu);
    p = p * r;
    p = p + 0.5f;
    p = p * r;
    p = p + 1.0f;
    p = p * r;
    p = p + 1.0f;
    // A negative n works through unsigned wraparound: n = -1 shifts to 0xFF800000, and adding
    // 0x3F800000 leaves 0x3F000000, which is 0.5.
    return p * tiertest::fromBits((uint32_t(n) << 23) + 0x3F800000u);
}


// Both branches call expS with a non-positive argument, so for numbers the exponential stays at or
// below about 1. A NaN fails the comparison, takes the second branch and comes out as 1.
float sigmoidS(float x) {
    float y;
    if (x >= 0.0f) {
        y = 1.0f / (1.0f + expS(-x));
    } else {
        float e = expS(x);
        y = e / (1.0f + e);
    }
    // Pins the quotient to the closed interval, whatever the rounding of the division did.
    return clampS(y, 0.0f, 1.0f);
}
// Built from the sigmoid as 2 * s(2x) - 1. Zero gives 2 * 0.5 - 1 = +0, and both infinities
// saturate to exactly 1 and -1, which the soft cap test relies on.
float tanhS(float x) { return clampS(2.0f * sigmoidS(2.0f * x) + (-1.0f), -1.0f, 1.0f); }
// A NaN x loses because its comparison is false, while a NaN m is replaced by whatever comes next.
// On a tie m stays, so the earlier of -0 and +0 keeps its bits.
float maxKeep(float m, float x) { return (x > m || m != m) ? x : m; }

// Tile sizes of the tier under test: rows per query group, keys per key group, and floats per
// vector. Shapes are written in terms of these so that they land on the same edges in each tier.
struct Dims {
    size_t mr, nr, L;
};
Dims dims(const AttentionKernels& a) {
    return Dims{a.tuning.mr, a.tuning.nr, a.tuning.vec_lanes};
}

using AttentionTest = tiertest::TierTest;

// ---- tuning -----------------------------------------------------------------

TEST_P(AttentionTest, TuningNamesTheInstance) {
    // The tile sizes mr, nr and vec_lanes depend on the tier and are checked by name further down.
    // The block sizes checked first must be the same in all tiers.
    const auto& t = table().attention.tuning;
    EXPECT_EQ(t.nr % t.vec_lanes, 0u);
    EXPECT_EQ(t.mr_acc, 8u);
    EXPECT_EQ(t.row_block, 32u);
    EXPECT_EQ(t.key_block, 256u);
    EXPECT_EQ(t.min_segment_keys, 256u);
    EXPECT_EQ(t.relpos_panel, 64u);
    const std::string name = GetParam().name;
    // Here a key group is four vectors wide (16 = 4 * 4), while in the two branches below it is
    // two vectors wide (32 = 2 * 16 and 16 = 2 * 8).
    if (name == "lib") {
        EXPECT_EQ(t.mr, 6u);
        EXPECT_EQ(t.nr, 16u);
        EXPECT_EQ(t.vec_lanes, 4u);
    } else if (name == "v4" || name == "v4_novnni") {
        EXPECT_EQ(t.mr, 8u);
        EXPECT_EQ(t.nr, 32u);
        EXPECT_EQ(t.vec_lanes, 16u);
    } else {
        // Any tier name not listed above lands here, so a new tier with another tile shape needs a
        // branch of its own.
        EXPECT_EQ(t.mr, 8u);
        EXPECT_EQ(t.nr, 16u);
        EXPECT_EQ(t.vec_lanes, 8u);
    }
}

// ---- packing ------------------------------------------------------------------

TEST_P(AttentionTest, PackingTakesWholeGroupsKMajor) {
    const auto& a = table().attention;
    const Dims d = dims(a);
    Rng rng;
    struct Cols {
        size_t cols, stride;
    };
    // A narrow block, and one of two sixteen-column blocks and a tail.
    for (const Cols cs : {Cols{5, 7}, Cols{37, 41}}) {
        // Both packers share one layout and differ only in group height, mr for queries and nr for
        // keys, so a single check serves both.
        for (bool is_q : {true, false}) {
            const size_t g = is_q ? d.mr : d.nr;
            // Two whole groups and three rows over. Three is less than any group height, so the
            // leftovers can never form a third group.
            const size_t rows = 2 * g + 3, cols = cs.cols, stride = cs.stride;
            OddFloats src(rng.vec(rows * stride, -1.0f, 1.0f));
            const float sentinel = 123.0f;
            // The buffer has room for the leftover rows and eight more floats, all holding the
            // sentinel, so a packer that writes past the two groups is caught.
            std::vector<float> dst(rows * cols + 8, sentinel);
            (is_q ? a.pack_q_block : a.pack_k_block)(rows, cols, src.ptr(), src.size(), stride,
                                                     dst.data(), dst.size());
            // Within a group, the g rows' values for one column lie side by side. With g = 6, cols
            // = 5 and stride = 7, group 1, column 2, row 3 is read from src[(6 + 3) * 7 + 2] =
            // src[65] and found at dst[30 + 12 + 3] = dst[45].
            for (size_t grp = 0; grp < 2; ++grp)
                for (size_t k = 0; k < cols; ++k)
                    for (size_t i = 0; i < g; ++i)
                        ASSERT_EQ(bits(dst[grp * g * cols + k * g + i]),
                                  bits(src.get((grp * g + i) * stride + k)))
                            << (is_q ? "Q" : "K") << " group " << grp << " k " << k << " i " << i;
            // The 3 leftover rows are not packed.
            for (size_t i = 2 * g * cols; i < dst.size(); ++i) ASSERT_EQ(dst[i], sentinel);
        }
    }
}

// ---- score tiles ---------------------------------------------------------------

struct ScoreShape {
    // Query rows, key rows, and the length of the dot product between them.
    size_t m_q, n_k, k_dim;
};

// scores[r][c] + (sequential unfused dot product) for both packed-path
// shapes and edge tiles: both paths accumulate over k in order from 0.
std::vector<float> plainScores(const ScoreShape& s, const OddFloats& q, size_t qs,
                               const OddFloats& k, size_t ks, const OddFloats& scores, size_t ss) {
    // Starts from a copy of the whole tile, so the padding columns between n_k and the stride are
    // compared too and must come back unchanged.
    std::vector<float> out = scores.values();
    for (size_t r = 0; r < s.m_q; ++r)
        for (size_t c = 0; c < s.n_k; ++c) {
            // The dot product is summed from zero and added to the tile once at the end. Adding
            // each product straight into the tile would round differently and miss the kernel's
            // bits.
            float acc = 0.0f;
            for (size_t i = 0; i < s.k_dim; ++i) acc = acc + q.get(r * qs + i) * k.get(c * ks + i);
            out[r * ss + c] = out[r * ss + c] + acc;
        }
    return out;
}

// Narrow path: L fused lane accumulators, lanes summed in order, then the
// depth tail unfused.
std::vector<float> narrowScores(const ScoreShape& s, size_t L, const OddFloats& q, size_t qs,
                                const OddFloats& k, size_t ks, const OddFloats& scores, size_t ss) {
    std::vector<float> out = scores.values();
    // The depth rounded down to whole vectors: with 8 lanes a depth of 33 gives 32 and a tail of
    // one. When the depth is below L this is 0, the lanes stay zero and the tail does all the
    // work.
    const size_t vec_end = s.k_dim - s.k_dim % L;
    for (size_t r = 0; r < s.m_q; ++r)
        for (size_t c = 0; c < s.n_k; ++c) {
            // Element i goes to lane i % L, as in a vector register, and each lane is a fused
            // chain with one rounding per step.
            std::vector<float> lanes(L, 0.0f);
            for (size_t i = 0; i < vec_end; ++i)
                lanes[i % L] = std::fmaf(q.get(r * qs + i), k.get(c * ks + i), lanes[i % L]);
            // The lanes are added one after another from lane 0. A pairwise reduction would give
            // the same sum mathematically but not the same bits.
            float acc = lanes[0];
            for (size_t l = 1; l < L; ++l) acc = acc + lanes[l];
            // The tail continues from the lane total, and here each step rounds twice, once for
            // the product and once for the sum.
            for (size_t i = vec_end; i < s.k_dim; ++i) acc = acc + q.get(r * qs + i) * k.get(c * ks + i);
            out[r * ss + c] = out[r * ss + c] + acc;
        }
    return out;
}

TEST_P(AttentionTest, ScoreKernelsMatchTheirOperationOrder) {
    const auto& a = table().attention;
    const Dims d = dims(a);
    // Full tiles only, edge rows, edge keys, both, tiny and empty depths;
    // m_q = 13 puts rows 12.. in the edge path whatever mr is.
    const ScoreShape shapes[] = {
        {d.mr, d.nr, 16},       {13, 2 * d.nr, 24},        {2 * d.mr + 1, d.nr + 5, 7},
        {d.mr - 1, 3, 33},      {3 * d.mr, 4 * d.nr, 1},   {d.mr, d.nr, 0},
        {11, 37, 2 * d.L + 3},  {1, 1, 1},                 {17, 50, 64},
    };
    Rng rng;
    for (const ScoreShape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "m_q " << s.m_q << " n_k " << s.n_k << " k_dim " << s.k_dim);
        // Each of the three strides has different padding, so a kernel that uses one stride in
        // place of another reads or writes the wrong elements.
        const size_t qs = s.k_dim + 3, ks = s.k_dim + 1, ss = s.n_k + 2;
        OddFloats q(rng.vec(s.m_q * qs, -2.0f, 2.0f));
        OddFloats k(rng.vec(s.n_k * ks, -2.0f, 2.0f));
        OddFloats scores(rng.vec(s.m_q * ss, -1.0f, 1.0f));
        // The packed call overwrites the tile, so its contents are kept for the model and for the
        // narrow run, which must begin from the same values.
        const std::vector<float> before = scores.values();

        // Only whole groups are packed, so the sizes round down to multiples of nr and mr. The
        // extra float keeps the vectors non-empty when there is no whole group or the depth is 0.
        std::vector<float> kp((s.n_k / d.nr) * d.nr * s.k_dim + 1);
        std::vector<float> qp((s.m_q / d.mr) * d.mr * s.k_dim + 1);
        // The caller packs the keys beforehand but puts no queries into qp, which is passed on as
        // it stands. The unpacked keys are passed as well, because keys beyond the last whole
        // group are absent from kp.
        a.pack_k_block(s.n_k, s.k_dim, k.ptr(), k.size(), ks, kp.data(), kp.size());
        a.calc_scores_f32(s.m_q, s.n_k, s.k_dim, q.ptr(), q.size(), qs, k.ptr(), k.size(), ks,
                          kp.data(), kp.size(), qp.data(), qp.size(), scores.ptr(), scores.size(), ss);
        OddFloats start(before);
        EXPECT_TRUE(sameBits(scores.values(), plainScores(s, q, qs, k, ks, start, ss))) << "packed";

        OddFloats narrow(before);
        a.calc_scores_narrow_f32(s.m_q, s.n_k, s.k_dim, q.ptr(), q.size(), qs, k.ptr(), k.size(), ks,
                                 narrow.ptr(), narrow.size(), ss);
        // The narrow form is held to a different model: its lane-wise fused sums need not match
        // the bits of the sequential sums expected of the packed form.
        EXPECT_TRUE(sameBits(narrow.values(), narrowScores(s, d.L, q, qs, k, ks, start, ss))) << "narrow";
    }
}

// Worked by hand: 1 * 3 + 2 * 4 = 11, added to the 5 already in the tile, gives 16. A kernel that
// overwrote the tile would leave 11.
TEST_P(AttentionTest, ScoreKernelsAddIntoTheTile) {
    const auto& a = table().attention;
    OddFloats q(std::vector<float>{1.0f, 2.0f});
    OddFloats k(std::vector<float>{3.0f, 4.0f});
    // One query and one key make no whole group in any tier, so both packed buffers are passed
    // with length 0.
    float kp[1], qp[1];
    OddFloats s1(std::vector<float>{5.0f});
    a.calc_scores_f32(1, 1, 2, q.ptr(), 2, 2, k.ptr(), 2, 2, kp, 0, qp, 0, s1.ptr(), 1, 1);
    EXPECT_EQ(s1.get(0), 16.0f);
    OddFloats s2(std::vector<float>{5.0f});
    a.calc_scores_narrow_f32(1, 1, 2, q.ptr(), 2, 2, k.ptr(), 2, 2, s2.ptr(), 1, 1);
    EXPECT_EQ(s2.get(0), 16.0f);
    // Zero counts touch nothing.
    a.calc_scores_f32(0, 1, 2, q.ptr(), 2, 2, k.ptr(), 2, 2, kp, 0, qp, 0, s1.ptr(), 1, 1);
    a.calc_scores_narrow_f32(1, 0, 2, q.ptr(), 2, 2, k.ptr(), 2, 2, s2.ptr(), 1, 1);
    // Both tiles still hold the earlier result, so a call with no rows or no keys must neither add
    // to the tile nor clear it.
    EXPECT_EQ(s1.get(0), 16.0f);
    EXPECT_EQ(s2.get(0), 16.0f);
}

// ---- value accumulation --------------------------------------------------------

TEST_P(AttentionTest, AccumulateValuesMatchesSequentialSums) {
    const auto& a = table().attention;
    const Dims d = dims(a);
    // Rows of weights, rows of values (one per key), and the width of each value row.
    struct Shape {
        size_t m_tile, n_v, dv;
    };
    // dv = 10 with 4 lanes: two vector blocks and a 2-column tail; m_tile = 9:
    // row blocks of 8 and 1.
    const Shape shapes[] = {{9, 20, 10}, {1, 1, 1}, {8, 7, d.L}, {17, 33, 3 * d.L + 5},
                            {5, 0, 12}, {3, 4, 0}, {16, 64, 2 * d.L}};
    Rng rng;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "m_tile " << s.m_tile << " n_v " << s.n_v << " dv " << s.dv);
        // The three strides differ here as well, and the padding columns of acc are part of the
        // comparison.
        const size_t ss = s.n_v + 1, vs = s.dv + 2, as = s.dv + 3;
        OddFloats p(rng.vec(s.m_tile * ss, 0.0f, 1.0f));
        // With n_v = 0 the product is 0, so at least one element is allocated to keep the pointer
        // usable.
        OddFloats v(rng.vec(std::max<size_t>(1, s.n_v * vs), -3.0f, 3.0f));
        OddFloats acc(rng.vec(s.m_tile * as, -1.0f, 1.0f));
        std::vector<float> want = acc.values();
        for (size_t r = 0; r < s.m_tile; ++r)
            for (size_t j = 0; j < s.dv; ++j) {
                // Unlike the score model, the running sum starts from the accumulator's current
                // value, and the products are added to it in key order. Summing from zero and
                // adding at the end would round differently.
                float x = want[r * as + j];
                for (size_t k = 0; k < s.n_v; ++k) x = x + p.get(r * ss + k) * v.get(k * vs + j);
                want[r * as + j] = x;
            }
        a.accumulate_values_f32(s.m_tile, s.n_v, s.dv, p.ptr(), p.size(), ss, v.ptr(), v.size(), vs,
                                acc.ptr(), acc.size(), as);
        EXPECT_TRUE(sameBits(acc.values(), want));
    }
}

// ---- the fused forms -----------------------------------------------------------

// |got - Σ terms| within a few roundings of Σ |terms|: the fused kernels keep
// the sums but not their order.
void expectSums(const std::vector<float>& got, const std::vector<double>& want, const std::vector<double>& mag) {
    // The bound grows with the sum of the terms' magnitudes, not with the result, because large
    // terms may cancel. The added 1 covers the starting value, which mag leaves out: a magnitude
    // of 9 allows an error of 1e-5.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-6 * (mag[i] + 1.0)) << "at " << i;
}

// want[r · stride + c] += Σ_i a(r, i) · b(i, c) in double, and mag the sum
// of the terms' magnitudes.
template <class A, class B>
void productSums(size_t rows, size_t cols, size_t depth, A a, B b, size_t stride, std::vector<double>& want,
                 std::vector<double>& mag) {
    // Adds to what the caller passes in, so want must already hold the starting tile and mag must
    // be zero. Elements in the stride padding are left alone.
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c)
            for (size_t i = 0; i < depth; ++i) {
                // The product of two floats fits exactly in a double, so only the additions round.
                const double t = double(a(r, i)) * b(i, c);
                want[r * stride + c] += t;
                mag[r * stride + c] += std::fabs(t);
            }
}

// x rounded to f16: the halves and their exact f32 values.
std::pair<std::vector<uint16_t>, std::vector<float>> asHalves(const OddFloats& x) {
    std::vector<uint16_t> h(x.size());
    std::vector<float> f(x.size());
    // Each value is rounded to a half and widened back in one step. The f32 reference has to use
    // these widened values, because the original x may have lost bits in the rounding.
    for (size_t i = 0; i < h.size(); ++i) f[i] = tiertest::h2f(h[i] = tiertest::f2h(x.get(i)));
    return {h, f};
}

// Shapes around every tail: key groups of four, row groups, depth and width
// tails, several vectors per row, empty counts. The f16 forms give the bits
// of the f32 forms over the widened rows.
TEST_P(AttentionTest, FusedScoreKernelsKeepTheSums) {
    const auto& a = table().attention;
    const Dims d = dims(a);
    const ScoreShape shapes[] = {
        {1, 1, 1},  {1, 5, d.L},      {2, 7, 2 * d.L + 3}, {3, 4, 128}, {4, 9, 64},      {5, 3, 33},
        {7, 13, 24}, {d.mr, d.nr, 16}, {13, 2 * d.nr + 3, 40}, {9, 0, 8}, {0, 4, 8}, {3, 6, 0},
    };
    Rng rng;
    for (const ScoreShape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "m_q " << s.m_q << " n_k " << s.n_k << " k_dim " << s.k_dim);
        // As in the unfused test, the padding differs per operand and the padding of the score
        // tile is compared as well.
        const size_t qs = s.k_dim + 3, ks = s.k_dim + 1, ss = s.n_k + 2;
        OddFloats q(rng.vec(std::max<size_t>(1, s.m_q * qs), -2.0f, 2.0f));
        OddFloats k(rng.vec(std::max<size_t>(1, s.n_k * ks), -2.0f, 2.0f));
        // Four kernel runs below start from this same tile, so it stays a plain vector that is
        // copied for each of them.
        const std::vector<float> start = rng.vec(std::max<size_t>(1, s.m_q * ss), -1.0f, 1.0f);
        std::vector<double> want(start.begin(), start.end()), mag(start.size());
        // The second accessor swaps its indices because the keys are stored one per row, while the
        // product wants them as columns.
        productSums(
            s.m_q, s.n_k, s.k_dim, [&](size_t r, size_t i) { return q.get(r * qs + i); },
            [&](size_t i, size_t c) { return k.get(c * ks + i); }, ss, want, mag);
        OddFloats grouped(start);
        // The grouped form takes the rows as they are, without packed buffers. Its order of
        // additions is not fixed by the test, so it is held to a tolerance.
        a.calc_scores_grouped_f32(s.m_q, s.n_k, s.k_dim, q.ptr(), q.size(), qs, k.ptr(), k.size(), ks,
                                  grouped.ptr(), grouped.size(), ss);
        expectSums(grouped.values(), want, mag);

        // Keys stored as f16: the bits of the f32 kernel over the widened keys.
        const auto [kh, kw] = asHalves(k);
        // The grouped form runs once more over the widened keys, because its earlier result came
        // from the unrounded ones and could not be compared bit for bit.
        OddFloats widened(start), half(start);
        a.calc_scores_grouped_f32(s.m_q, s.n_k, s.k_dim, q.ptr(), q.size(), qs, kw.data(), kw.size(), ks,
                                  widened.ptr(), widened.size(), ss);
        a.calc_scores_grouped_f16(s.m_q, s.n_k, s.k_dim, q.ptr(), q.size(), qs, kh.data(), kh.size(), ks, half.ptr(),
                                  half.size(), ss);
        // Widening is exact, so reading halves must change nothing about the arithmetic and the
        // results have to match to the bit.
        EXPECT_TRUE(sameBits(half.values(), widened.values()));

        std::vector<float> kp((s.n_k / d.nr) * d.nr * s.k_dim + 1);
        std::vector<float> qp((s.m_q / d.mr) * d.mr * s.k_dim + 1);
        a.pack_k_block(s.n_k, s.k_dim, k.ptr(), k.size(), ks, kp.data(), kp.size());
        OddFloats packed(start);
        // Takes the same arguments as the unfused packed kernel, including the unpacked rows for
        // what lies outside the whole groups.
        a.calc_scores_fused_f32(s.m_q, s.n_k, s.k_dim, q.ptr(), q.size(), qs, k.ptr(), k.size(), ks, kp.data(),
                                kp.size(), qp.data(), qp.size(), packed.ptr(), packed.size(), ss);
        expectSums(packed.values(), want, mag);
    }
}

TEST_P(AttentionTest, FusedAccumulationKeepsTheSums) {
    const auto& a = table().attention;
    const Dims d = dims(a);
    struct Shape {
        size_t m_tile, n_v, dv;
    };
    const Shape shapes[] = {{1, 1, 1},           {3, 20, 10},      {4, 7, 4 * d.L},   {5, 33, 3 * d.L + 5},
                            {9, 16, 128},        {2, 5, 8 * d.L + 1}, {5, 0, 12},      {3, 4, 0}};
    Rng rng;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "m_tile " << s.m_tile << " n_v " << s.n_v << " dv " << s.dv);
        // For a shape with n_v = 0 or dv = 0 nothing may be added, and the comparison then checks
        // that acc still holds its starting values.
        const size_t ss = s.n_v + 1, vs = s.dv + 2, as = s.dv + 3;
        OddFloats p(rng.vec(std::max<size_t>(1, s.m_tile * ss), 0.0f, 1.0f));
        OddFloats v(rng.vec(std::max<size_t>(1, s.n_v * vs), -3.0f, 3.0f));
        OddFloats acc(rng.vec(s.m_tile * as, -1.0f, 1.0f));
        const std::vector<float> before = acc.values();
        std::vector<double> want(before.begin(), before.end()), mag(before.size());
        // The summed dimension is now the keys, so n_v is passed as the depth and dv as the number
        // of columns. The values are already stored with the depth index first, so no swap is
        // needed.
        productSums(
            s.m_tile, s.dv, s.n_v, [&](size_t r, size_t k) { return p.get(r * ss + k); },
            [&](size_t k, size_t j) { return v.get(k * vs + j); }, as, want, mag);
        a.accumulate_values_fused_f32(s.m_tile, s.n_v, s.dv, p.ptr(), p.size(), ss, v.ptr(), v.size(), vs,
                                      acc.ptr(), acc.size(), as);
        expectSums(acc.values(), want, mag);

        // Values stored as f16: the bits of the f32 kernel over the widened values.
        const auto [vh, vw] = asHalves(v);
        OddFloats widened(before), half(before);
        // Both runs start from the saved accumulator and differ only in how the values are stored,
        // which is what makes the exact comparison below fair.
        a.accumulate_values_fused_f32(s.m_tile, s.n_v, s.dv, p.ptr(), p.size(), ss, vw.data(), vw.size(), vs,
                                      widened.ptr(), widened.size(), as);
        a.accumulate_values_fused_f16(s.m_tile, s.n_v, s.dv, p.ptr(), p.size(), ss, vh.data(), vh.size(), vs,
                                      half.ptr(), half.size(), as);
        EXPECT_TRUE(sameBits(half.values(), widened.values()));
    }
}

// ---- softmax pieces ------------------------------------------------------------

TEST_P(AttentionTest, ExpSoftmaxEdgeValues) {
    // This scalar gives the factor by which older sums shrink when a row's maximum rises, so its
    // useful arguments are the old maximum minus the new one, which is zero or less.
    const auto f = table().attention.exp_softmax;
    // Minus infinity is a case apart: it gives an exact +0, while finite arguments far below zero
    // stop at the value for -20.
    EXPECT_EQ(bits(f(-kInf)), bits(0.0f));
    EXPECT_EQ(f(kInf), kInf);
    // NaN gives infinity, so callers must keep NaN differences away from it. The online pass below
    // does so for rows that have seen no key.
    EXPECT_EQ(f(kNaN), kInf);
    EXPECT_EQ(f(0.0f), 1.0f);
    // Positive arguments are cut to 0, so the factor cannot exceed 1 for a finite argument.
    EXPECT_EQ(f(5.0f), 1.0f);
    EXPECT_EQ(bits(f(-30.0f)), bits(f(-20.0f)));
    EXPECT_EQ(bits(f(-20.0f)), bits(expS(-20.0f)));
    EXPECT_NEAR(f(-20.0f), 2.0611532e-9f, 1e-15f);
    EXPECT_EQ(bits(f(-1.0f)), bits(expS(-1.0f)));
    // This is the approximation's own value. The true exponential is about 0.367879, so the
    // difference shows in the fifth decimal, and the kernel must reproduce the approximation.
    EXPECT_NEAR(f(-1.0f), 0.36789024f, 1e-7f);
    EXPECT_EQ(bits(f(-3.25f)), bits(expS(-3.25f)));
}

// Lane model of the NaN-ignoring maximum over [c0, c1) folded into m.
float maxModel(const std::vector<float>& row, size_t c0, size_t c1, float m, size_t L) {
    size_t c = c0;
    // A range shorter than one vector skips the lanes and is folded directly into m. The caller
    // must make sure that c0 does not exceed c1, since the difference is unsigned.
    if (c1 - c0 >= L) {
        std::vector<float> lanes(L, -kInf);
        for (; c + L <= c1; c += L)
            for (size_t l = 0; l < L; ++l) lanes[l] = maxKeep(lanes[l], row[c + l]);
        // The lanes start at minus infinity and meet the running maximum only here, after the
        // whole vectors. For L = 8 and the range [1, 20), columns 1 to 16 go through the lanes and
        // 17 to 19 through the loop below.
        for (size_t l = 0; l < L; ++l) m = maxKeep(m, lanes[l]);
    }
    for (; c < c1; ++c) m = maxKeep(m, row[c]);
    return m;
}

// Exponentials of [c0, c1) in place; returns the lane-ordered sum.
float expModel(std::vector<float>& row, size_t c0, size_t c1, float m, size_t L) {
    // The sum starts at zero and does not include the row's earlier sum, which the caller adds in
    // one step. Adding it first would change the rounding.
    std::vector<float> lanes(L, 0.0f);
    size_t c = c0;
    for (; c + L <= c1; c += L)
        for (size_t l = 0; l < L; ++l) {
            float x = row[c + l] - m;
            // In the vector part a NaN becomes the smallest exponential, e^-80, so it hardly
            // counts. The upper clamp at 0 means that a score above m weighs exactly 1.
            float p = std::isnan(x) ? expS(-80.0f) : expS(clampS(x, -80.0f, 0.0f));
            row[c + l] = p;
            lanes[l] = lanes[l] + p;
        }
    float s = lanes[0];
    for (size_t l = 1; l < L; ++l) s = s + lanes[l];
    for (; c < c1; ++c) {
        // The tail has no NaN test: clampS turns a NaN into the upper bound 0, so here it becomes
        // 1. The same NaN thus weighs differently depending on the column where it falls.
        float p = expS(clampS(row[c] - m, -80.0f, 0.0f));
        row[c] = p;
        s = s + p;
    }
    return s;
}

TEST_P(AttentionTest, RowMaxIgnoresNaN) {
    const auto& a = table().attention;
    const size_t L = dims(a).L;
    // Leaves a scalar tail in each tier: 17 columns are four vectors and one over with 4 lanes,
    // and 29 or 53 columns leave five over with 8 or 16 lanes.
    const size_t tn = 3 * L + 5, rows = 4;
    Rng rng;
    std::vector<float> tile = rng.vec(rows * tn, -4.0f, 4.0f);
    tile[1] = kNaN;               // row 0: a NaN among values
    tile[tn + L + 2] = 9.0f;      // row 1: maximum inside the vector part
    tile[2 * tn + tn - 1] = 9.5f; // row 2: maximum in the tail
    for (size_t c = 0; c < tn; ++c) tile[3 * tn + c] = kNaN;  // row 3: all NaN
    OddFloats s(tile);
    // The outputs start above every value in the tile. This kernel must overwrite them, and one
    // that folded into the old contents would return 42.
    OddFloats mx(rows, 42.0f);
    a.row_max_f32(s.ptr(), s.size(), rows, tn, mx.ptr(), rows);
    for (size_t r = 0; r < rows; ++r) {
        std::vector<float> row(tile.begin() + r * tn, tile.begin() + (r + 1) * tn);
        EXPECT_EQ(bits(mx.get(r)), bits(maxModel(row, 0, tn, -kInf, L))) << "row " << r;
    }
    EXPECT_EQ(mx.get(1), 9.0f);
    EXPECT_EQ(mx.get(2), 9.5f);
    EXPECT_EQ(mx.get(3), -kInf);
    // An empty row gives -inf for every row.
    a.row_max_f32(s.ptr(), 0, rows, 0, mx.ptr(), rows);
    for (size_t r = 0; r < rows; ++r) EXPECT_EQ(mx.get(r), -kInf);
}

TEST_P(AttentionTest, RowMaxRangeFoldsIntoTheRunningMaximum) {
    const auto& a = table().attention;
    const size_t L = dims(a).L;
    const size_t ss = 3 * L + 6;
    Rng rng;
    struct Row {
        uint32_t lo, hi;
        float start;
    };
    // Each row pairs a column range with the maximum carried over from earlier keys, because this
    // kernel folds into its output while row_max_f32 replaces it.
    const Row cases[] = {
        {3, 3, 11.0f},                    // empty range: unchanged
        {5, 2, 11.0f},                    // reversed range: unchanged
        {0, 3, 7.0f},                     // holds 1, 2, 3 (set below): stays 7
        {1, uint32_t(1 + 2 * L + 3), -kInf},  // vector groups and tail
        {2, uint32_t(2 + L - 1), -kInf},  // shorter than one vector: scalar
        {0, uint32_t(ss), kNaN},          // a NaN running maximum is replaced
    };
    const size_t rows = std::size(cases);
    std::vector<float> tile = rng.vec(rows * ss, -3.0f, 3.0f);
    tile[2 * ss + 0] = 1.0f;
    tile[2 * ss + 1] = 2.0f;
    tile[2 * ss + 2] = 3.0f;
    // Column 4 lies inside row 3's range, so that row also checks that a NaN among its scores is
    // passed over.
    tile[3 * ss + 4] = kNaN;
    OddFloats s(tile);
    std::vector<uint32_t> lo, hi;
    OddFloats mx(rows);
    for (size_t r = 0; r < rows; ++r) {
        lo.push_back(cases[r].lo);
        hi.push_back(cases[r].hi);
        mx.set(r, cases[r].start);
    }
    a.row_max_range_f32(s.ptr(), s.size(), rows, ss, lo.data(), rows, hi.data(), rows, mx.ptr(), rows);
    for (size_t r = 0; r < rows; ++r) {
        std::vector<float> row(tile.begin() + r * ss, tile.begin() + (r + 1) * ss);
        // Empty and reversed ranges bypass the model, whose unsigned width would wrap around for a
        // range like [5, 2), and the start value is expected back unchanged.
        float want = cases[r].lo < cases[r].hi ? maxModel(row, cases[r].lo, cases[r].hi, cases[r].start, L)
                                               : cases[r].start;
        EXPECT_EQ(bits(mx.get(r)), bits(want)) << "row " << r;
    }
    EXPECT_EQ(mx.get(0), 11.0f);
    EXPECT_EQ(mx.get(2), 7.0f);
}

TEST_P(AttentionTest, ExpNormalizeScoresAddsLaneOrderedSums) {
    const auto& a = table().attention;
    const size_t L = dims(a).L;
    // Covers an empty row, lengths just below and at one vector, and whole vectors with a tail.
    // The length 61 leaves a tail for 4, 8 and 16 lanes.
    for (size_t tn : {size_t(0), size_t(1), L - 1, L, 2 * L + 3, size_t(61)}) {
        SCOPED_TRACE(testing::Message() << "tn " << tn);
        const size_t rows = 3;
        Rng rng;
        std::vector<float> tile = rng.vec(rows * tn, -6.0f, 2.0f);
        // These need not be the rows' true maxima. In row 1 a score of 1.5 against 0.5 gives a
        // difference of 1, which is cut to 0 and becomes the weight 1.
        std::vector<float> mx = {2.0f, 0.5f, 1.0f};
        if (tn > 2) {
            tile[0] = 2.0f;        // equal to the maximum: exactly 1
            tile[1] = -100.0f;     // more than 80 below: e^-80, never 0
            tile[tn + tn - 1] = kNaN;  // NaN in the tail (or vector part if tn % L == 0)
        }
        OddFloats s(tile);
        OddFloats sums(std::vector<float>{0.25f, 1.0f, 0.0f});
        std::vector<float> want_sums = sums.values();
        std::vector<float> want = tile;
        for (size_t r = 0; r < rows; ++r) {
            std::vector<float> row(want.begin() + r * tn, want.begin() + (r + 1) * tn);
            // The row's new sum is computed on its own and then added once to the running sum. For
            // tn = 0 it is 0, and the starting sums must come back.
            want_sums[r] = want_sums[r] + expModel(row, 0, tn, mx[r], L);
            std::copy(row.begin(), row.end(), want.begin() + r * tn);
        }
        a.exp_normalize_scores_f32(s.ptr(), s.size(), rows, tn, mx.data(), rows, sums.ptr(), rows);
        EXPECT_TRUE(sameBits(s.values(), want));
        EXPECT_TRUE(sameBits(sums.values(), want_sums));
        if (tn > 2) {
            EXPECT_EQ(s.get(0), 1.0f);
            EXPECT_EQ(bits(s.get(1)), bits(expS(-80.0f)));
            EXPECT_GT(s.get(1), 0.0f);
        }
    }
}

TEST_P(AttentionTest, ExpNormalizeRangeClearsOutsideTheRange) {
    const auto& a = table().attention;
    const size_t L = dims(a).L;
    // The row stride is twice the visible width, so columns 8 to 15 of each row show whether the
    // kernel writes past tn.
    const size_t tn = 8, ss = 16;
    struct Row {
        uint32_t lo, hi;
    };
    // 2..5 in range; lo = hi: all zero, sum untouched; hi past tn: stops at
    // tn; lo past tn: all zero; whole row.
    const Row cases[] = {{2, 5}, {4, 4}, {3, 12}, {9, 12}, {0, 8}};
    const size_t rows = std::size(cases);
    Rng rng;
    std::vector<float> tile = rng.vec(rows * ss, -3.0f, 1.0f);
    OddFloats s(tile);
    std::vector<uint32_t> lo, hi;
    for (const Row& c : cases) {
        lo.push_back(c.lo);
        hi.push_back(c.hi);
    }
    // One carried maximum per row; scores above it are cut to weight 1 as in the unranged form.
    std::vector<float> mx = {1.0f, 1.0f, 0.5f, 1.0f, 2.0f};
    OddFloats sums(rows, 0.5f);
    a.exp_normalize_range_f32(s.ptr(), s.size(), rows, ss, tn, lo.data(), rows, hi.data(), rows,
                              mx.data(), rows, sums.ptr(), rows);
    std::vector<float> want = tile;
    std::vector<float> want_sums(rows, 0.5f);
    for (size_t r = 0; r < rows; ++r) {
        std::vector<float> row(want.begin() + r * ss, want.begin() + (r + 1) * ss);
        // Both ends are clipped to the visible width: {3, 12} becomes [3, 8), and {9, 12} becomes
        // the empty [8, 8), for which the two loops below clear the whole row.
        const size_t c0 = std::min<size_t>(lo[r], tn), c1 = std::min<size_t>(hi[r], tn);
        for (size_t c = 0; c < c0; ++c) row[c] = 0.0f;
        for (size_t c = c1; c < tn; ++c) row[c] = 0.0f;
        // Only a row with at least one visible key in its range adds to its sum.
        if (c1 > lo[r]) want_sums[r] = want_sums[r] + expModel(row, c0, c1, mx[r], L);
        std::copy(row.begin(), row.end(), want.begin() + r * ss);
    }
    EXPECT_TRUE(sameBits(s.values(), want));
    EXPECT_TRUE(sameBits(sums.values(), want_sums));
    // Row 0 keeps columns 2 to 4. The others must be exact zeros, since the value accumulation
    // afterwards multiplies every column of the tile by a value row.
    for (size_t c : {0, 1, 5, 6, 7}) EXPECT_EQ(bits(s.get(c)), bits(0.0f)) << c;
    for (size_t c = 0; c < tn; ++c) EXPECT_EQ(bits(s.get(ss + c)), bits(0.0f));
    EXPECT_EQ(sums.get(1), 0.5f);
    EXPECT_EQ(sums.get(3), 0.5f);
    // Columns at and past tn are never touched.
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = tn; c < ss; ++c) EXPECT_EQ(bits(s.get(r * ss + c)), bits(tile[r * ss + c]));
}

TEST_P(AttentionTest, SoftCapBoundsTheRange) {
    const auto& a = table().attention;
    const size_t L = dims(a).L;
    const size_t ss = 2 * L + 7, rows = 3;
    Rng rng;
    std::vector<float> tile = rng.vec(rows * ss, -90.0f, 90.0f);
    // Row 0's range starts at column 1, so these three special values are inside it, and column 0
    // must stay as it is.
    tile[1] = 0.0f;
    tile[2] = kInf;
    tile[3] = -kInf;
    tile[ss + ss - 2] = kInf;  // in row 1's scalar tail
    std::vector<uint32_t> lo = {1, 0, 5}, hi = {uint32_t(ss), uint32_t(ss), 5};
    OddFloats s(tile);
    const float cap = 30.0f;
    a.soft_cap_range_f32(s.ptr(), s.size(), rows, ss, lo.data(), rows, hi.data(), rows, cap);
    // The model multiplies by a rounded reciprocal. Dividing by the cap could differ in the last
    // bit and fail the exact comparison.
    const float inv = 1.0f / cap;
    std::vector<float> want = tile;
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = lo[r]; c < hi[r]; ++c) want[r * ss + c] = cap * tanhS(tile[r * ss + c] * inv);
    EXPECT_TRUE(sameBits(s.values(), want));
    EXPECT_EQ(bits(s.get(1)), bits(0.0f));
    // An infinite score saturates the tanh at exactly 1, so the result is the cap itself and no
    // infinity reaches the softmax.
    EXPECT_EQ(s.get(2), 30.0f);
    EXPECT_EQ(s.get(3), -30.0f);
    EXPECT_EQ(s.get(ss + ss - 2), 30.0f);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = lo[r]; c < hi[r]; ++c) EXPECT_LE(std::fabs(s.get(r * ss + c)), cap);
    // Row 2's range is empty: untouched.
    for (size_t c = 0; c < ss; ++c) EXPECT_EQ(bits(s.get(2 * ss + c)), bits(tile[2 * ss + c]));
}

TEST_P(AttentionTest, RescaleSkipsUnitFactors) {
    const auto& a = table().attention;
    const size_t L = dims(a).L;
    const size_t dv = 2 * L + 3, as = dv + 1;
    // One factor for each case: skipped, clearing, ordinary scaling, and NaN, which must spread
    // through its row.
    std::vector<float> factors = {1.0f, 0.0f, 0.375f, kNaN};
    const size_t rows = factors.size();
    Rng rng;
    std::vector<float> acc = rng.vec(rows * as, -5.0f, 5.0f);
    acc[2] = kNaN;                      // row 0: kept bit for bit
    acc[as + 1] = kInf;                 // row 1, vector part: inf * 0 = NaN
    acc[as + dv - 1] = kNaN;            // row 1, tail
    OddFloats buf(acc);
    a.rescale_rows_f32(buf.ptr(), buf.size(), rows, dv, as, factors.data(), rows);
    // Row 0 is left as the input because its factor is 1. The padding column of each row also
    // stays as it was, since only dv columns are scaled.
    std::vector<float> want = acc;
    for (size_t r = 1; r < rows; ++r)
        for (size_t j = 0; j < dv; ++j) want[r * as + j] = acc[r * as + j] * factors[r];
    EXPECT_TRUE(sameBits(buf.values(), want));
    for (size_t j = 0; j < dv; ++j) {
        // These two columns held infinity and NaN, and multiplying either by 0 gives NaN. The zero
        // check on the rest accepts -0 too, which negative entries produce.
        if (j == 1 || j == dv - 1) continue;
        EXPECT_EQ(buf.get(as + j), 0.0f);
    }
    EXPECT_TRUE(std::isnan(buf.get(as + 1)));
}

// ---- one online-softmax pass ----------------------------------------------------

struct PassCase {
    // Besides the sizes, block is the number of keys handled per step.
    size_t rows, keys, k_dim, dv, block;
    // Zero turns the soft cap off.
    float cap;
    // Gives each row its own key window instead of the full range.
    bool causal;
};

// Runs the kernels as the blocked attention executor does and returns the
// normalised outputs.
std::vector<float> onlineAttention(const AttentionKernels& a, const PassCase& pc,
                                   const std::vector<float>& q, const std::vector<float>& k,
                                   const std::vector<float>& v, const std::vector<uint32_t>& lo,
                                   const std::vector<uint32_t>& hi) {
    // The invariant after each block: for the keys seen so far, acc holds the values weighted by
    // exp(score - row_max) and row_sum holds the sum of those weights. When row_max rises, both
    // must be rescaled before the new block is added.
    const size_t R = pc.rows, D = pc.k_dim, DV = pc.dv;
    std::vector<float> row_max(R, -kInf), row_sum(R, 0.0f), acc(R * DV, 0.0f), factors(R);
    std::vector<float> scores(R * pc.block), kp(pc.block * D + 1), qp(R * D + 1);
    for (size_t start = 0; start < pc.keys; start += pc.block) {
        // The last block may be shorter: 300 keys in blocks of 128 give 128, 128 and 44. The
        // tile's stride is n, not pc.block, so all calls in this pass use n.
        const size_t n = std::min(pc.block, pc.keys - start);
        // The score kernels add into the tile, so the previous block's weights have to be cleared
        // first.
        std::fill(scores.begin(), scores.end(), 0.0f);
        const float* kb = k.data() + start * D;
        // With fewer rows than one query group nothing would go through the packed tiles, so the
        // form that needs no packing is used.
        if (R < a.tuning.mr) {
            a.calc_scores_narrow_f32(R, n, D, q.data(), q.size(), D, kb, n * D, D, scores.data(),
                                     scores.size(), n);
        } else {
            a.pack_k_block(n, D, kb, n * D, D, kp.data(), kp.size());
            a.calc_scores_f32(R, n, D, q.data(), q.size(), D, kb, n * D, D, kp.data(), kp.size(),
                              qp.data(), qp.size(), scores.data(), scores.size(), n);
        }
        std::vector<uint32_t> blo(R), bhi(R);
        for (size_t r = 0; r < R; ++r) {
            // Clips the row's window to this block and makes it relative to the block's start.
            // With lo = 5, hi = 244 and the block [192, 257), the result is [0, 52).
            size_t l = std::max<size_t>(lo[r], start), h = std::min<size_t>(hi[r], start + n);
            blo[r] = uint32_t(l > start ? l - start : 0);
            bhi[r] = uint32_t(h > start ? h - start : 0);
            // A window that begins after this block would come out reversed, so it is made empty.
            if (bhi[r] < blo[r]) bhi[r] = blo[r];
        }
        // The cap has to come before the maximum, which must be taken over the capped scores that
        // are exponentiated later.
        if (pc.cap > 0.0f)
            a.soft_cap_range_f32(scores.data(), scores.size(), R, n, blo.data(), R, bhi.data(), R, pc.cap);
        // The next call updates row_max in place, and the factor needs both the old and the new
        // maximum.
        std::vector<float> old = row_max;
        a.row_max_range_f32(scores.data(), scores.size(), R, n, blo.data(), R, bhi.data(), R,
                            row_max.data(), R);
        for (size_t r = 0; r < R; ++r) {
            // If the maximum rises from 2 to 3, the earlier weights shrink by about 0.368. A row
            // without earlier keys has nothing to rescale, and if it still has none, the
            // difference of two infinities would be NaN, so the factor is set to 1 directly.
            float alpha = old[r] == -kInf ? 1.0f : a.exp_softmax(old[r] - row_max[r]);
            row_sum[r] *= alpha;
            factors[r] = alpha;
        }
        a.rescale_rows_f32(acc.data(), acc.size(), R, DV, DV, factors.data(), R);
        // Must follow the rescaling, because it adds the new weights, already relative to the new
        // maximum, to row_sum.
        a.exp_normalize_range_f32(scores.data(), scores.size(), R, n, n, blo.data(), R, bhi.data(), R,
                                  row_max.data(), R, row_sum.data(), R);
        a.accumulate_values_f32(R, n, DV, scores.data(), scores.size(), n, v.data() + start * DV,
                                n * DV, DV, acc.data(), acc.size(), DV);
    }
    // Normalising once at the end is enough because acc and row_sum were scaled alike throughout.
    // Each row needs at least one key in its window, otherwise this divides zero by zero.
    for (size_t r = 0; r < R; ++r)
        for (size_t j = 0; j < DV; ++j) acc[r * DV + j] /= row_sum[r];
    return acc;
}

TEST_P(AttentionTest, OnlinePassMatchesDoubleAttention) {
    const auto& a = table().attention;
    const size_t mr = a.tuning.mr;
    const PassCase cases[] = {
        {3, 300, 64, 40, 128, 0.0f, false},        // narrow scores, three blocks
        {2 * mr + 3, 257, 48, 33, 96, 0.0f, true},  // packed scores with edge rows, causal
        {mr, 200, 32, 16, 64, 5.0f, true},          // soft cap
        {1, 17, 5, 3, 256, 0.0f, false},            // one short block
    };
    Rng rng;
    for (const PassCase& pc : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << pc.rows << " keys " << pc.keys << " cap " << pc.cap);
        // Scaling the queries by the inverse root of the depth keeps the scores' spread similar
        // across the different depths.
        const float scale = 1.0f / std::sqrt(float(pc.k_dim));
        std::vector<float> q = rng.vec(pc.rows * pc.k_dim, -1.5f, 1.5f);
        for (float& x : q) x *= scale;
        std::vector<float> k = rng.vec(pc.keys * pc.k_dim, -1.5f, 1.5f);
        std::vector<float> v = rng.vec(pc.keys * pc.dv, -1.0f, 1.0f);
        std::vector<uint32_t> lo(pc.rows, 0), hi(pc.rows, uint32_t(pc.keys));
        if (pc.causal)
            for (size_t r = 0; r < pc.rows; ++r) {
                // The last row sees up to the final key and each earlier row one key less. Since
                // the window also starts at r, its length is the same for every row.
                hi[r] = uint32_t(pc.keys - pc.rows + r + 1);
                lo[r] = uint32_t(r);  // a sliding start as well
            }
        std::vector<float> got = onlineAttention(a, pc, q, k, v, lo, hi);
        for (size_t r = 0; r < pc.rows; ++r) {
            std::vector<double> p(pc.keys, 0.0);
            double mx = -1e300, sum = 0.0;
            for (size_t c = lo[r]; c < hi[r]; ++c) {
                double s = 0.0;
                for (size_t i = 0; i < pc.k_dim; ++i) s += double(q[r * pc.k_dim + i]) * k[c * pc.k_dim + i];
                // The reference applies the same cap, but with the precise tanh, before taking its
                // maximum.
                if (pc.cap > 0.0f) s = pc.cap * std::tanh(s / pc.cap);
                p[c] = s;
                mx = std::max(mx, s);
            }
            for (size_t c = lo[r]; c < hi[r]; ++c) {
                p[c] = std::exp(p[c] - mx);
                sum += p[c];
            }
            for (size_t j = 0; j < pc.dv; ++j) {
                double want = 0.0;
                for (size_t c = lo[r]; c < hi[r]; ++c) want += p[c] * v[c * pc.dv + j];
                want /= sum;
                // The tolerance leaves room for the kernels' approximate exponentials as well as
                // for float rounding.
                ASSERT_NEAR(got[r * pc.dv + j], want, 2e-4) << "row " << r << " col " << j;
            }
        }
    }
}

// ---- the fused sequence kernel ---------------------------------------------------

// Keys in whole panels of nr, the last one padded with zeros, as the executor
// gathers them.
std::vector<float> keyPanels(const AttentionKernels& a, const std::vector<float>& k, size_t n, size_t d) {
    // Room is made for one more panel after the whole ones even if n is a multiple of nr; it then
    // stays zero.
    const size_t nr = a.tuning.nr, whole = n - n % nr;
    std::vector<float> p((whole + nr) * d + 1, 0.0f);
    // The packer drops the keys beyond the last whole group, so the loop below places them by hand
    // in the same layout. With nr = 16, n = 9 and d = 8 there is no whole group, and value 2 of
    // key 3 goes to index 2 * 16 + 3 = 35.
    a.pack_k_block(n, d, k.data(), k.size(), d, p.data(), p.size());
    for (size_t j = 0; whole + j < n; ++j)
        for (size_t i = 0; i < d; ++i) p[whole * d + i * nr + j] = k[(whole + j) * d + i];
    return p;
}

// Results for each row: the normalised output, the maximum score m, and the sum l of the weights
// relative to that maximum.
struct SeqOut {
    std::vector<float> out, m, l;
};

SeqOut attendSequence(const AttentionKernels& a, size_t rows, size_t d, size_t dv, size_t n, size_t block,
                      const float* q, const std::vector<float>& panels, const std::vector<float>& v,
                      const uint32_t* lo, const uint32_t* hi) {
    // The outputs start as NaN, so an element that the kernel leaves unwritten fails the later
    // comparisons.
    SeqOut o{std::vector<float>(rows * dv, kNaN), std::vector<float>(rows, kNaN), std::vector<float>(rows, kNaN)};
    std::vector<float*> out(rows);
    // The kernel takes one output pointer per row, here pointing at consecutive rows of a single
    // buffer that o owns.
    for (size_t r = 0; r < rows; ++r) out[r] = o.out.data() + r * dv;
    // The scratch starts as garbage: the kernel must not read what it did not write.
    std::vector<float> scratch(tazu::attendSequenceScratch(a.tuning.mr, a.tuning.vec_lanes, d, dv, block), kNaN);
    // The arguments are matched by position, so their order must follow the members of
    // AttnSequenceArgs.
    const tazu::AttnSequenceArgs args{rows, d, dv, n, block, q, panels.data(), v.data(), lo, hi, scratch.data(),
                                      out.data(), o.m.data(), o.l.data(), nullptr, 0};
    a.attend_sequence_f32(args);
    return o;
}

// Against double-precision attention over each row's own keys: key blocks
// past the first (the running maximum rising from block to block), key and
// row counts off the tile sizes, value widths off the vector width, windows
// that differ within a panel and rows that see no key. Each row alone gives
// the bits it gives within its panel.
TEST_P(AttentionTest, SequenceKernelMatchesDoubleAttention) {
    const auto& a = table().attention;
    const size_t mr = a.tuning.mr, nr = a.tuning.nr;
    struct SeqCase {
        const char* what;
        size_t rows, keys, d, dv, block;
        // The flag windows gives rows differing key ranges, and rising replaces the random keys
        // and queries with ones whose scores grow with the key index.
        bool windows, rising;
    };
    const SeqCase cases[] = {
        {"every key, three blocks", 2 * mr + 3, 300, 32, 32, 4 * nr, false, false},
        {"windows, tails", mr + 5, 75, 12, 20, 2 * nr, true, false},
        {"rising scores", mr, 200, 16, 33, nr, false, true},
        {"short panel, short block", mr - 1, 9, 8, 3, nr, true, false},
    };
    Rng rng;
    for (const SeqCase& sc : cases) {
        SCOPED_TRACE(sc.what);
        const size_t R = sc.rows, N = sc.keys, D = sc.d, DV = sc.dv;
        std::vector<float> q = rng.vec(R * D, -1.5f, 1.5f), k = rng.vec(N * D, -1.5f, 1.5f);
        const std::vector<float> v = rng.vec(N * DV, -1.0f, 1.0f);
        for (float& x : q) x *= 1.0f / std::sqrt(float(D));
        if (sc.rising) {
            // Every key a growing multiple of the queries' direction: each
            // block's maximum exceeds the last.
            for (size_t c = 0; c < N; ++c)
                for (size_t i = 0; i < D; ++i) k[c * D + i] = 0.05f * float(c) * (i % 2 ? 1.0f : 0.5f);
            // All components are positive, so scores grow with the key index. For row 0 and D = 16
            // each key adds 0.05 * 0.3 * 12 = 0.18, and every later block must rescale what came
            // before.
            for (size_t r = 0; r < R; ++r)
                for (size_t i = 0; i < D; ++i) q[r * D + i] = 0.3f + 0.01f * float(r);
        }
        std::vector<uint32_t> lo(R, 0), hi(R, uint32_t(N));
        if (sc.windows)
            for (size_t r = 0; r < R; ++r) {
                // Spreads the windows unevenly over the rows: with 75 keys, row 2 sees [14, 43).
                // The start is always below N, so each window holds at least one key at this
                // point.
                lo[r] = uint32_t((r * 7) % N);
                hi[r] = uint32_t(std::min(N, lo[r] + 3 + (r * 13) % N));
            }
        if (sc.windows) lo[1] = hi[1];  // a row that sees no key
        const std::vector<float> panels = keyPanels(a, k, N, D);
        const SeqOut got = attendSequence(a, R, D, DV, N, sc.block, q.data(), panels, v, lo.data(), hi.data());
        for (size_t r = 0; r < R; ++r) {
            SCOPED_TRACE(testing::Message() << "row " << r << " keys [" << lo[r] << ", " << hi[r] << ")");
            // Such a row has a weight sum of zero, and the kernel must return plain zeros instead
            // of dividing by it.
            if (lo[r] >= hi[r]) {
                EXPECT_EQ(got.m[r], -kInf);
                EXPECT_EQ(got.l[r], 0.0f);
                for (size_t j = 0; j < DV; ++j) ASSERT_EQ(got.out[r * DV + j], 0.0f);
                continue;
            }
            std::vector<double> s(N);
            double mx = -1e300, sum = 0.0;
            for (size_t c = lo[r]; c < hi[r]; ++c) {
                s[c] = 0.0;
                for (size_t i = 0; i < D; ++i) s[c] += double(q[r * D + i]) * k[c * D + i];
                mx = std::max(mx, s[c]);
            }
            for (size_t c = lo[r]; c < hi[r]; ++c) sum += std::exp(s[c] - mx);
            EXPECT_NEAR(got.m[r], mx, 1e-4 * (1 + std::fabs(mx)));
            // The bound is relative because the sum can be anything from 1, when one key
            // dominates, up to the number of keys in the window.
            EXPECT_NEAR(got.l[r], sum, 2e-5 * sum);
            for (size_t j = 0; j < DV; ++j) {
                double want = 0.0;
                for (size_t c = lo[r]; c < hi[r]; ++c) want += std::exp(s[c] - mx) * v[c * DV + j];
                // The kernel divides by the sum itself, so its output is compared with the
                // finished average.
                ASSERT_NEAR(got.out[r * DV + j], want / sum, 2e-5) << "col " << j;
            }
            // Runs the same row as a panel of one. Matching bits show that the result does not
            // depend on the neighbouring rows or their windows.
            const SeqOut alone =
                attendSequence(a, 1, D, DV, N, sc.block, q.data() + r * D, panels, v, &lo[r], &hi[r]);
            ASSERT_EQ(bits(alone.l[0]), bits(got.l[r]));
            for (size_t j = 0; j < DV; ++j) ASSERT_EQ(bits(alone.out[j]), bits(got.out[r * DV + j])) << "col " << j;
        }
    }
}

// Runs each test above once per entry of the tier list, with the tier's name in the test name.
INSTANTIATE_TEST_SUITE_P(Tiers, AttentionTest, ::testing::ValuesIn(tiertest::kTiers), tiertest::tierName);

}  // namespace
