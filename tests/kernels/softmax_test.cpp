/*
 * Checks the CPU softmax kernels against results the tests compute themselves, mostly bit for bit.
 * A softmax runs in passes that share caller-owned statistics: the row maximum is folded first,
 * then the exponentials of each value's distance below it are summed, and last the results are
 * scaled by the sum's reciprocal. The f32 passes keep the exponentials in the output between
 * steps; the f16 passes compute them again from the input. Line kernels do all of this in one call
 * and must match the separate passes, and the strided kernels reach each row through byte offsets
 * and return an error code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "backend/cpu/kernels/fast_math.h"
#include "backend/cpu/kernels/softmax.h"
#include "kernels/row_test_util.h"
#include "kernels/tier_table_util.h"

using namespace tazu;
using namespace tazu::k_lib::softmax;
using namespace rowtest;
using tazu::k_lib::clampF32;
using tazu::k_lib::expApproxF32;

namespace {

const float kInf = INFINITY;
const ErrCode kInvalidArg = code(Error::InvalidArgument);
// The weight of everything 20 or more below the maximum, because weight() clamps the difference
// there. It comes from expApproxF32 and not std::exp so that kernel results can be compared with
// it by bits.
const float kWeightAt20 = expApproxF32(-20.0f);

// The stated weight of a (non-NaN) difference.
float weight(float d) { return expApproxF32(clampF32(d, -20.0f, 0.0f)); }

// Folds n values into a running maximum m. The test m != m is true for a NaN maximum, which the
// next value replaces; a NaN value fails x[i] > m and leaves m as it is. So {NaN, 3} folded from
// −∞ goes −∞, then 3.
float rowMax(const float* x, size_t n, float m) {
    for (size_t i = 0; i < n; ++i) m = (m != m) ? x[i] : (x[i] > m ? x[i] : m);
    return m;
}

// Runs the three f32 passes over one rank-2 tile, statistics fresh.
struct F32Run {
    // max and sum hold one value per row; exps and out hold one per element, row after row. exps
    // is the state before normalizing, out the state after it.
    std::vector<float> max, sum, exps, out;
};
F32Run runF32Tile(const std::vector<float>& x, size_t rows, size_t cols) {
    View v = packed({rows, cols}, 4);
    Bytes in = f32Bytes(x), out(x.size() * 4);
    // The passes fold into whatever the statistics hold, so they need neutral starts: −∞ for the
    // maximum and 0 for the sum. A maximum started at 0 would stay 0 over a row of negative
    // values.
    F32Run r{std::vector<float>(rows, -kInf), std::vector<float>(rows, 0.0f), {}, {}};
    updateMaxF32(cview(in, v, DType::f32), r.max.data(), 2);
    expSumStoreF32(cview(in, v, DType::f32), mview(out, v, DType::f32), r.max.data(), r.sum.data(), 2);
    // normalizeF32 scales the output buffer in place, so the exponentials have to be copied out
    // before it runs.
    for (size_t i = 0; i < x.size(); ++i) r.exps.push_back(f32At(out, i));
    normalizeF32(mview(out, v, DType::f32), r.sum.data(), 2);
    for (size_t i = 0; i < x.size(); ++i) r.out.push_back(f32At(out, i));
    return r;
}

TEST(SoftmaxContiguous, F32PassesMatchOracleAtEveryLength) {
    Rng rng;
    for (size_t cols : kTailLengths) {
        const size_t rows = 3;
        // The range spans 38, so a row can hold values more than 20 below its maximum and reach
        // the clamp as well as the plain exponential.
        std::vector<float> x = rng.vec(rows * cols, -30, 8);
        F32Run r = runF32Tile(x, rows, cols);
        for (size_t row = 0; row < rows; ++row) {
            const float* xr = &x[row * cols];
            const float m = rowMax(xr, cols, -kInf);
            ASSERT_EQ(r.max[row], m);
            std::vector<float> e(cols);
            for (size_t c = 0; c < cols; ++c) e[c] = weight(xr[c] - m);
            // The added zero stands for the statistic's starting value, onto which the kernel adds
            // the row's own sum.
            const float sum = rowSumOracle(e.data(), cols) + 0.0f;
            ASSERT_EQ(bits(r.sum[row]), bits(sum)) << "cols=" << cols;
            // The expected value is a product with the rounded reciprocal. Dividing e[c] by sum
            // rounds once instead of twice and can differ in the last bit, which the bitwise
            // comparison would report.
            const float inv = 1.0f / sum;
            for (size_t c = 0; c < cols; ++c) {
                ASSERT_EQ(bits(r.exps[row * cols + c]), bits(e[c])) << cols << " " << c;
                ASSERT_EQ(bits(r.out[row * cols + c]), bits(e[c] * inv)) << cols << " " << c;
            }
        }
    }
}

// Spells out the order of additions by hand, without rowSumOracle, because float addition is not
// associative and another order can change the sum's last bits. Seventeen values cover two groups
// of eight and a tail of one; seven values cover a row too short for a group.
TEST(SoftmaxContiguous, SeventeenElementSumOrder) {
    Rng rng;
    std::vector<float> x = rng.vec(17, -3, 3);
    F32Run r = runF32Tile(x, 1, 17);
    const float m = rowMax(x.data(), 17, -kInf);
    float e[17];
    for (int i = 0; i < 17; ++i) e[i] = weight(x[i] - m);
    // Lane l of the first eight is added to lane l of the second eight, and the eight pair sums
    // are then added from left to right: e[0]+e[8], e[1]+e[9], up to e[7]+e[15]. The leftover
    // e[16] comes last.
    float acc = (e[0] + e[8]) + (e[1] + e[9]);
    for (int l = 2; l < 8; ++l) acc = acc + (e[l] + e[l + 8]);
    acc = acc + e[16];
    EXPECT_EQ(bits(r.sum[0]), bits(acc + 0.0f));
    F32Run r7 = runF32Tile(std::vector<float>(x.begin(), x.begin() + 7), 1, 7);
    const float m7 = rowMax(x.data(), 7, -kInf);
    // Below eight elements there are no lanes to pair, so the weights are added one after the
    // other from 0.
    float acc7 = 0.0f;
    for (int i = 0; i < 7; ++i) acc7 = acc7 + weight(x[i] - m7);
    EXPECT_EQ(bits(r7.sum[0]), bits(acc7));
}

// The maximum, the weights and the sum all stay in f32, and f2h is applied once, to the finished
// product. Rounding the weights to f16 before scaling would give other bits.
TEST(SoftmaxContiguous, F16PassesRoundOnceAtTheEnd) {
    Rng rng;
    for (size_t cols : kTailLengths) {
        const size_t rows = 2;
        std::vector<float> x = rng.vec(rows * cols, -25, 6);
        View v = packed({rows, cols}, 2);
        Bytes in = f16Bytes(x), out(x.size() * 2);
        std::vector<float> mx(rows, -kInf), sum(rows, 0.0f);
        updateMaxF16(cview(in, v, DType::f16), mx.data(), 2);
        sumExpF16(cview(in, v, DType::f16), mx.data(), sum.data(), 2);
        expNormalizeStoreF16(mview(out, v, DType::f16), cview(in, v, DType::f16), mx.data(), sum.data(), 2);
        for (size_t row = 0; row < rows; ++row) {
            std::vector<float> xr(cols);
            // The oracle reads its values back from the f16 input, since storing x there has
            // already rounded it; the unrounded x would give other differences from the maximum.
            for (size_t c = 0; c < cols; ++c) xr[c] = h2f(u16At(in, row * cols + c));
            const float m = rowMax(xr.data(), cols, -kInf);
            ASSERT_EQ(mx[row], m);
            float acc = 0.0f;
            // The f16 sum runs strictly from left to right at every length, without the lane
            // pairing that the f32 sum has.
            for (size_t c = 0; c < cols; ++c) acc = acc + weight(xr[c] - m);
            ASSERT_EQ(bits(sum[row]), bits(acc + 0.0f));
            const float inv = 1.0f / acc;
            for (size_t c = 0; c < cols; ++c)
                ASSERT_EQ(u16At(out, row * cols + c), f2h(inv * weight(xr[c] - m))) << cols << " " << c;
        }
    }
}

// The other tests use the same approximate exponential as their oracle, so this one compares with
// std::exp in double. Values between −6 and 6 lie at most 12 below the maximum, which keeps the
// clamp at −20, absent from the exact formula, out of play.
TEST(SoftmaxContiguous, CloseToPreciseSoftmax) {
    Rng rng;
    for (size_t cols : {size_t(5), size_t(64), size_t(301)}) {
        std::vector<float> x = rng.vec(cols, -6, 6);
        F32Run r = runF32Tile(x, 1, cols);
        double m = -1e30, s = 0;
        for (float v : x) m = std::fmax(m, v);
        for (float v : x) s += std::exp(v - m);
        for (size_t c = 0; c < cols; ++c) {
            // The tolerance is relative: an expected share of 0.01 may be off by 2e-6, so small
            // shares are held to the same precision as large ones.
            const double want = std::exp(x[c] - m) / s;
            EXPECT_NEAR(r.out[c], want, 2e-4 * want) << cols << " " << c;
        }
    }
}

// A row of 24 split into tiles of 8 and 16 (rank-1 views): same maximum, the
// sum grows by each tile's share, the final values use the whole row's sum.
TEST(SoftmaxContiguous, RowSplitOverTiles) {
    Rng rng;
    std::vector<float> x = rng.vec(24, -4, 4);
    std::vector<float> x1(x.begin(), x.begin() + 8), x2(x.begin() + 8, x.end());
    View none = packed({}, 4);
    Bytes in1 = f32Bytes(x1), in2 = f32Bytes(x2), out1(32), out2(64);
    float mx = -kInf, sum = 0.0f;
    // Both tiles must be folded before any weight is computed, because weights are relative to the
    // whole row's maximum. If the first tile peaked at 2 and the row at 3, weights taken from the
    // tile's own maximum would be too large by a factor of e.
    updateMaxF32(cview(in1, none, DType::f32), &mx, 1);
    updateMaxF32(cview(in2, none, DType::f32), &mx, 1);
    EXPECT_EQ(mx, rowMax(x.data(), 24, -kInf));
    expSumStoreF32(cview(in1, none, DType::f32), mview(out1, none, DType::f32), &mx, &sum, 1);
    const float after1 = sum;
    expSumStoreF32(cview(in2, none, DType::f32), mview(out2, none, DType::f32), &mx, &sum, 1);
    std::vector<float> e(24);
    for (size_t i = 0; i < 24; ++i) e[i] = weight(x[i] - mx);
    EXPECT_EQ(bits(after1), bits(rowSumOracle(e.data(), 8) + 0.0f));
    // The second tile's 16 weights are summed among themselves first and then added to after1.
    // Continuing the first tile's sum element by element would be a different order and could give
    // different bits.
    EXPECT_EQ(bits(sum), bits(rowSumOracle(e.data() + 8, 16) + after1));
    // Scaling waits until both tiles have added their share; scaling the first tile by after1
    // would make its eight values alone add up to about 1.
    normalizeF32(mview(out1, none, DType::f32), &sum, 1);
    normalizeF32(mview(out2, none, DType::f32), &sum, 1);
    const float inv = 1.0f / sum;
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(bits(f32At(out1, i)), bits(e[i] * inv));
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(bits(f32At(out2, i)), bits(e[8 + i] * inv));
}

// The 8-lane kernel and the tier tables' `entry` kernels this processor runs
// (tiers without one keep the 8-lane kernel; tiers it cannot run are said and
// left out). The AVX-512 tier has every entry, and with `every` each tier.
template <class Fn>
struct NamedKernel {
    std::string name;
    Fn* fn;
};
// Fn is a plain function type and entry a pointer to a member of AttentionKernels, so one helper
// serves both the single-line and the several-line kernels. The 8-lane kernel always comes first,
// which keeps the list from being empty on a processor that runs no tier.
template <class Fn>
std::vector<NamedKernel<Fn>> tierKernels(Fn* eight_lane, Fn* AttentionKernels::*entry, bool every) {
    std::vector<NamedKernel<Fn>> out{{"8-lane", eight_lane}};
    for (const tiertest::Tier& t : tiertest::runnableTierTables()) {
        Fn* fn = t.table()->attention.*entry;
        // This is an EXPECT because an ASSERT can stand only in a function returning void. The
        // name is compared exactly, so v4_novnni may lack an entry unless every is set. A null
        // entry is reported here and never reaches the list.
        if (every || std::string(t.name) == "v4") EXPECT_NE(fn, nullptr) << t.name;
        if (fn) out.push_back({t.name, fn});
        else std::printf("tier %s keeps the 8-lane kernel\n", t.name);
    }
    return out;
}

// One line handed over as its runs through several tiles gives, bit for bit,
// what the three tile-wise passes give over those tiles (NaN, −∞ and ±0
// included, tails of every length), also with later lines fetched and with
// the results streamed to outputs at any element offset (a line too long to
// keep aside falls back to the cached form); every tier's line kernel alike.
TEST(SoftmaxContiguous, LineOverRunsMatchesTileWisePasses) {
    Rng rng;
    std::vector<std::vector<size_t>> splits = {{64, 64, 64}, {64, 64, 17}, {7},       {1, 8, 9, 16, 33},
                                               {300},        {4096, 4097}, {24, 40, 23}, {16, 8, 15}};
    for (size_t n = 1; n <= 48; ++n) splits.push_back({n});  // every tail of the 16- and 8-lane loops
    const auto kernels = tierKernels(&lineF32, &AttentionKernels::softmax_line_f32, false);
    for (const std::vector<size_t>& lens : splits) {
        size_t n = 0;
        for (size_t l : lens) n += l;
        std::vector<float> x = rng.vec(n, -30, 8);
        // Where the NaN lands matters: inside the 8-lane loop it weighs e^-20 and in the scalar
        // tail 1, so a wider kernel must draw that border at the same elements. For n = 1 and n =
        // 3 the next line overwrites it with −∞.
        x[n / 2] = NAN;
        x[n / 3] = -kInf;
        // The guard keeps n - 2 from wrapping below zero at n = 1 and from hitting the NaN at n =
        // 4, where n / 2 and n - 2 are both 2. From n = 5 on the three special values sit at
        // different indices, there 2, 1 and 3.
        if (n > 4) x[n - 2] = -0.0f;
        std::vector<Bytes> in, want;
        size_t at = 0;
        for (size_t l : lens) {
            in.push_back(f32Bytes(std::vector<float>(x.begin() + at, x.begin() + at + l)));
            want.emplace_back(l * 4);
            at += l;
        }
        View none = packed({}, 4);
        float mx = -kInf, sum = 0.0f;
        for (size_t k = 0; k < lens.size(); ++k) updateMaxF32(cview(in[k], none, DType::f32), &mx, 1);
        // Each run's weights are summed on their own and then added to the total, so the expected
        // bits depend on where the line is split. A line kernel has to respect the run borders and
        // may not sum straight across them.
        for (size_t k = 0; k < lens.size(); ++k)
            expSumStoreF32(cview(in[k], none, DType::f32), mview(want[k], none, DType::f32), &mx, &sum, 1);
        for (size_t k = 0; k < lens.size(); ++k) normalizeF32(mview(want[k], none, DType::f32), &sum, 1);
        std::vector<const uint8_t*> ins;
        for (size_t k = 0; k < lens.size(); ++k) ins.push_back(in[k].data());
        for (const auto& kernel : kernels)
        for (bool stream : {false, true})
            for (size_t shift : {0, 4, 12, 32})
                for (bool fetch : {false, true}) {
                    std::vector<Bytes> out;
                    std::vector<uint8_t*> outs;
                    // The 32 spare bytes make room for the largest shift. Shifts here count bytes:
                    // 4, 12 and 32 move the output by one, three and eight floats.
                    for (size_t l : lens) out.emplace_back(l * 4 + 32);
                    for (Bytes& o : out) outs.push_back(o.data() + shift);
                    // The line's own pointers double as the later line to fetch. They are valid
                    // addresses, and the output must come out the same with them or with null.
                    kernel.fn(ins.data(), outs.data(), lens.data(), lens.size(), fetch ? ins.data() : nullptr,
                              fetch ? outs.data() : nullptr, stream);
                    for (size_t k = 0; k < lens.size(); ++k)
                        ASSERT_EQ(std::memcmp(outs[k], want[k].data(), lens[k] * 4), 0)
                            << kernel.name << ": run " << k << " of " << lens.size() << " stream " << stream
                            << " shift " << shift;
                }
    }
}

// Lines overlapped over the rows of a few tiles (run s of line r at
// in[s] + r * row_bytes[s]), by every tier's lines kernel, give each line of [first, end) the 8-lane line's
// bits and leave the other lines alone: one line, two, all, from the first or
// a later one; streamed or not, at any element offset; lines short enough to
// keep aside and lines that are not; a line of NaN and −∞ only, one with +∞.
TEST(SoftmaxContiguous, LinesOverlappedMatchOneLineAtATime) {
    Rng rng;
    const std::vector<std::vector<size_t>> splits = {{64, 64, 64}, {64, 64, 17}, {7},   {1, 8, 9, 16, 33},
                                                     {24, 40, 23}, {8192},       {4096, 4097}};
    constexpr size_t kLines = 6;
    struct Range {
        size_t first, end;
    };
    const Range ranges[] = {{0, 1}, {0, 2}, {2, 3}, {1, 4}, {0, kLines}};
    // A share of a softmax cannot get near this value, since each weight is positive and is part
    // of the sum it is scaled by. An element still holding it was therefore not written.
    const float kPoison = 1234.0f;
    const auto kernels = tierKernels(&linesF32, &AttentionKernels::softmax_lines_f32, true);
    for (const std::vector<size_t>& lens : splits) {
        const size_t segs = lens.size();
        size_t n = 0;
        for (size_t l : lens) n += l;
        // Line-major values; line 3 holds only NaN and −∞, line 4 a +∞.
        std::vector<float> x = rng.vec(n * kLines, -30, 8);
        for (size_t r = 0; r < kLines; ++r) {
            x[r * n + n / 2] = NAN;
            x[r * n + n / 3] = -kInf;
            if (n > 4) x[r * n + n - 2] = -0.0f;
        }
        // Neither value can raise the maximum above −∞, so every difference is NaN: −∞ minus −∞ is
        // NaN as well. The whole line then depends on how the loops weigh NaN.
        for (size_t c = 0; c < n; ++c) x[3 * n + c] = c % 2 ? NAN : -kInf;
        // With a maximum of +∞ every finite value is −∞ away and takes the clamped weight, while
        // the +∞ element itself gives ∞ − ∞, a NaN difference.
        x[4 * n + n / 4] = kInf;
        // Tiles of kLines rows; the want lines one at a time, unstreamed.
        std::vector<std::vector<float>> in_tiles(segs), want(segs);
        std::vector<size_t> row_bytes(segs);
        // at is the column where run s begins; lens[s++] adds the current run's length before s
        // moves on. For lengths 64, 64 and 17 it takes 0, 64 and 128, so the last run of line r
        // starts at r * 145 + 128 in x.
        for (size_t s = 0, at = 0; s < segs; at += lens[s++]) {
            row_bytes[s] = lens[s] * 4;
            for (size_t r = 0; r < kLines; ++r)
                in_tiles[s].insert(in_tiles[s].end(), x.begin() + r * n + at, x.begin() + r * n + at + lens[s]);
            want[s].assign(lens[s] * kLines, 0.0f);
        }
        for (size_t r = 0; r < kLines; ++r) {
            std::vector<const uint8_t*> in_r;
            std::vector<uint8_t*> out_r;
            for (size_t s = 0; s < segs; ++s) {
                in_r.push_back(reinterpret_cast<const uint8_t*>(in_tiles[s].data() + r * lens[s]));
                out_r.push_back(reinterpret_cast<uint8_t*>(want[s].data() + r * lens[s]));
            }
            // The expected bits come from lineF32, which the test before this one compares with
            // the separate passes; a failure there should be looked at first.
            lineF32(in_r.data(), out_r.data(), lens.data(), segs, nullptr, nullptr, false);
        }
        std::vector<const uint8_t*> ins;
        for (size_t s = 0; s < segs; ++s) ins.push_back(reinterpret_cast<const uint8_t*>(in_tiles[s].data()));
        for (const auto& kernel : kernels)
            for (bool stream : {false, true})
                for (size_t shift : {0, 3, 8})
                    for (const Range& range : ranges) {
                        std::vector<std::vector<float>> out(segs);
                        std::vector<uint8_t*> outs;
                        for (size_t s = 0; s < segs; ++s) {
                            // shift counts floats here, not bytes, so 16 spare elements are enough
                            // for the largest shift of 8.
                            out[s].assign(lens[s] * kLines + 16, kPoison);
                            outs.push_back(reinterpret_cast<uint8_t*>(out[s].data() + shift));
                        }
                        kernel.fn(ins.data(), outs.data(), lens.data(), row_bytes.data(), segs, range.first,
                                  range.end, stream);
                        for (size_t s = 0; s < segs; ++s)
                            for (size_t r = 0; r < kLines; ++r) {
                                const float* got = out[s].data() + shift + r * lens[s];
                                const bool inside = r >= range.first && r < range.end;
                                for (size_t c = 0; c < lens[s]; ++c)
                                    ASSERT_EQ(bits(got[c]), bits(inside ? want[s][r * lens[s] + c] : kPoison))
                                        << kernel.name << ": run " << s << " of " << segs << ", line " << r
                                        << ", lines [" << range.first << ", " << range.end << "), stream "
                                        << stream << ", shift " << shift << ", element " << c;
                            }
                    }
    }
}

TEST(SoftmaxContiguous, StatedEdgeCases) {
    // n identical values: weight 1 each, sum n, final 1/n (f16: rounded again).
    for (size_t n : {size_t(3), size_t(10)}) {
        F32Run r = runF32Tile(std::vector<float>(n, 2.5f), 1, n);
        EXPECT_EQ(r.sum[0], float(n));
        // Exact equality holds even for 1/10, which a float cannot represent: the weight is
        // exactly 1, so the product is the rounded reciprocal itself. Three values run through the
        // tail alone, ten through the 8-lane loop and a tail of two.
        for (float v : r.out) EXPECT_EQ(v, 1.0f / float(n));
        View v = packed({1, n}, 2);
        Bytes in = f16Bytes(std::vector<float>(n, 2.5f)), out(n * 2);
        float mx = -kInf, sum = 0.0f;
        updateMaxF16(cview(in, v, DType::f16), &mx, 2);
        sumExpF16(cview(in, v, DType::f16), &mx, &sum, 2);
        expNormalizeStoreF16(mview(out, v, DType::f16), cview(in, v, DType::f16), &mx, &sum, 2);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(u16At(out, i), f2h(1.0f / float(n)));
    }
    // -inf and far-below elements weigh exactly as one 20 below, never 0; in
    // the vector body (index 1, 2) and the tail (index 9, 10) alike.
    std::vector<float> x(11, 0.0f);
    x[0] = 1.0f;
    x[1] = x[9] = -kInf;
    x[2] = x[10] = -100.0f;
    x[3] = -18.0f;  // 19 below the maximum
    F32Run r = runF32Tile(x, 1, 11);
    EXPECT_EQ(r.exps[0], 1.0f);
    for (size_t i : {1, 2, 9, 10}) EXPECT_EQ(bits(r.exps[i]), bits(kWeightAt20)) << i;
    EXPECT_GT(r.exps[3], kWeightAt20);
    // The checks above compare the approximation with itself, so this one ties it to the true
    // e^-20, within about 0.05 percent.
    EXPECT_NEAR(kWeightAt20, 2.0612e-9, 1e-12);
}

// A NaN never moves the maximum; its weight is 1 in a scalar loop and e^-20 in
// the 8-lane loop.
TEST(SoftmaxContiguous, NaNElements) {
    std::vector<float> x(10, 0.0f);
    x[0] = NAN;  // first: the running maximum -inf is kept, not replaced
    x[4] = 3.0f;
    x[9] = NAN;  // tail
    F32Run r = runF32Tile(x, 1, 10);
    EXPECT_EQ(r.max[0], 3.0f);
    EXPECT_EQ(bits(r.exps[0]), bits(kWeightAt20));
    EXPECT_EQ(r.exps[9], 1.0f);
    // f16 loops are scalar: weight 1.
    View v = packed({1, 10}, 2);
    Bytes in = f16Bytes(x), out(20);
    float mx = -kInf, sum = 0.0f;
    updateMaxF16(cview(in, v, DType::f16), &mx, 2);
    EXPECT_EQ(mx, 3.0f);
    sumExpF16(cview(in, v, DType::f16), &mx, &sum, 2);
    float acc = 0.0f;
    // weight() is stated for differences that are not NaN, so the oracle writes the scalar loop's
    // NaN weight of 1 out itself.
    for (size_t i = 0; i < 10; ++i) acc = acc + (std::isnan(x[i]) ? 1.0f : weight(x[i] - 3.0f));
    EXPECT_EQ(bits(sum), bits(acc));
    // A NaN maximum is replaced by the next value.
    float m = NAN;
    Bytes one = f32Bytes({-5.0f});
    updateMaxF32(cview(one, packed({}, 4), DType::f32), &m, 1);
    EXPECT_EQ(m, -5.0f);
}

// Every difference is −∞ minus −∞, a NaN, which the scalar f16 loops weigh as 1. The sum is
// therefore exactly 12 and each result 1/12 rounded to f16, not a NaN.
TEST(SoftmaxContiguous, AllMinusInfinityRowGivesUniformF16) {
    const size_t n = 12;
    View v = packed({1, n}, 2);
    Bytes in = f16Bytes(std::vector<float>(n, -kInf)), out(n * 2);
    float mx = -kInf, sum = 0.0f;
    updateMaxF16(cview(in, v, DType::f16), &mx, 2);
    EXPECT_EQ(mx, -kInf);
    sumExpF16(cview(in, v, DType::f16), &mx, &sum, 2);
    EXPECT_EQ(sum, float(n));
    expNormalizeStoreF16(mview(out, v, DType::f16), cview(in, v, DType::f16), &mx, &sum, 2);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(u16At(out, i), f2h(1.0f / float(n)));
}

// ---- strided rows ------------------------------------------------------------------

// Softmax down the columns of a row-major [R x C] matrix: row c of the kernels
// is column c, element k at byte offset (k * C + c) * elem.
struct Columns {
    size_t R, C;
    // Byte offsets of each kernel row's first element, one entry per column; the steps between
    // elements are passed to the kernels separately.
    std::vector<uint64_t> off_in, off_out;
};
// For R = 5, C = 3 and 4-byte elements off_in is {0, 4, 8} and off_out {0, 20, 40}. Element k of a
// column is then read k * 12 bytes after its input offset and written k * 4 bytes after its output
// offset.
Columns columns(size_t R, size_t C, size_t elem) {
    Columns s{R, C, {}, {}};
    for (size_t c = 0; c < C; ++c) {
        s.off_in.push_back(c * elem);
        s.off_out.push_back(c * R * elem);  // the output is the transpose, rows contiguous
    }
    return s;
}

TEST(SoftmaxStrided, F32ColumnsMatchOracle) {
    Rng rng;
    for (size_t R : {size_t(1), size_t(5), size_t(9)}) {
        const size_t C = 3;
        std::vector<float> x = rng.vec(R * C, -25, 5);
        x[0] = -kInf;
        Columns s = columns(R, C, 4);
        Bytes in = f32Bytes(x), out(R * C * 4);
        std::vector<float> mx(C, -kInf), sum(C, 0.5f);  // sums add onto what is there
        ASSERT_EQ(updateMaxStridedRowsF32(mx.data(), C, in.data(), R, C * 4, s.off_in.data(), C), kOk);
        ASSERT_EQ(expSumStoreStridedRowsF32(sum.data(), C, out.data(), in.data(), R, C * 4, 4, s.off_in.data(), C,
                                            s.off_out.data(), C, mx.data(), C),
                  kOk);
        // Taken before normalizing, so that the check on the sums covers the exponential pass by
        // itself.
        std::vector<float> sums_after = sum;
        ASSERT_EQ(normalizeStridedRowsF32(out.data(), R, 4, s.off_out.data(), C, sum.data(), C), kOk);
        for (size_t c = 0; c < C; ++c) {
            float m = -kInf;
            for (size_t k = 0; k < R; ++k) m = rowMax(&x[k * C + c], 1, m);
            ASSERT_EQ(mx[c], m);
            float acc = 0.5f;
            // Strided sums take one element at a time, even for the nine-element column, where a
            // contiguous row would pair its lanes. Starting at 0.5 shows that the kernel adds to
            // the given sum and does not overwrite it.
            for (size_t k = 0; k < R; ++k) acc = weight(x[k * C + c] - m) + acc;
            ASSERT_EQ(bits(sums_after[c]), bits(acc));
            const float inv = 1.0f / acc;
            for (size_t k = 0; k < R; ++k)
                ASSERT_EQ(bits(f32At(out, c * R + k)), bits(weight(x[k * C + c] - m) * inv)) << R << " " << c;
        }
    }
}

TEST(SoftmaxStrided, F16ColumnsMatchOracle) {
    Rng rng;
    const size_t R = 11, C = 4;
    std::vector<float> x = rng.vec(R * C, -25, 5);
    // Rounding x to f16 values first lets rowMax work on x directly and still agree with what the
    // kernel reads from the input.
    for (float& v : x) v = roundHalf(v);
    Columns s = columns(R, C, 2);
    Bytes in = f16Bytes(x), out(R * C * 2);
    std::vector<float> mx(C, -kInf), sum(C, 0.0f);
    ASSERT_EQ(updateMaxStridedRowsF16(mx.data(), C, in.data(), R, C * 2, s.off_in.data(), C), kOk);
    ASSERT_EQ(sumExpStridedRowsF16(sum.data(), C, in.data(), R, C * 2, s.off_in.data(), C, mx.data(), C), kOk);
    ASSERT_EQ(expNormalizeStoreStridedRowsF16(out.data(), in.data(), R, C * 2, 2, s.off_in.data(), C,
                                              s.off_out.data(), C, mx.data(), C, sum.data(), C),
              kOk);
    for (size_t c = 0; c < C; ++c) {
        float m = -kInf;
        for (size_t k = 0; k < R; ++k) m = rowMax(&x[k * C + c], 1, m);
        float acc = 0.0f;
        for (size_t k = 0; k < R; ++k) acc = acc + weight(h2f(u16At(in, k * C + c)) - m);
        ASSERT_EQ(bits(sum[c]), bits(acc));
        for (size_t k = 0; k < R; ++k)
            ASSERT_EQ(u16At(out, c * R + k), f2h((1.0f / acc) * weight(h2f(u16At(in, k * C + c)) - m)));
    }
}

// Here the weights are exactly 1 in f32 too, so the sum is 4 and each share exactly 0.25. One
// offset serves input and output because the single row is contiguous in both.
TEST(SoftmaxStrided, AllMinusInfinityRowGivesUniform) {
    const size_t R = 4;
    Bytes in = f32Bytes(std::vector<float>(R, -kInf)), out(R * 4);
    uint64_t off = 0;
    float mx = -kInf, sum = 0.0f;
    ASSERT_EQ(updateMaxStridedRowsF32(&mx, 1, in.data(), R, 4, &off, 1), kOk);
    ASSERT_EQ(expSumStoreStridedRowsF32(&sum, 1, out.data(), in.data(), R, 4, 4, &off, 1, &off, 1, &mx, 1), kOk);
    ASSERT_EQ(normalizeStridedRowsF32(out.data(), R, 4, &off, 1, &sum, 1), kOk);
    for (size_t k = 0; k < R; ++k) EXPECT_EQ(f32At(out, k), 0.25f);
}

// An axis of length 0 is an error, as is an array count that does not match the number of rows,
// whereas zero rows over a valid axis succeed.
TEST(SoftmaxStrided, RefusalsTouchNothing) {
    Bytes in = f32Bytes({1, 2, 3, 4}), out(16);
    uint64_t offs[4] = {0, 4, 8, 12};
    float mx[4] = {9, 9, 9, 9}, sum[4] = {7, 7, 7, 7};
    // All calls run while this array is initialized, so the checks after it cover the combined
    // effect of every refused call on mx, sum and out.
    struct Case { const char* what; ErrCode got; } cases[] = {
        {"max f32 axis 0", updateMaxStridedRowsF32(mx, 4, in.data(), 0, 4, offs, 4)},
        {"max f16 axis 0", updateMaxStridedRowsF16(mx, 4, in.data(), 0, 4, offs, 4)},
        {"max offsets short", updateMaxStridedRowsF32(mx, 4, in.data(), 1, 4, offs, 3)},
        {"expsum axis 0", expSumStoreStridedRowsF32(sum, 4, out.data(), in.data(), 0, 4, 4, offs, 4, offs, 4, mx, 4)},
        {"expsum sum 4 max 3", expSumStoreStridedRowsF32(sum, 4, out.data(), in.data(), 1, 4, 4, offs, 4, offs, 4, mx, 3)},
        {"expsum in offsets short", expSumStoreStridedRowsF32(sum, 4, out.data(), in.data(), 1, 4, 4, offs, 3, offs, 4, mx, 4)},
        {"expsum out offsets short", expSumStoreStridedRowsF32(sum, 4, out.data(), in.data(), 1, 4, 4, offs, 4, offs, 2, mx, 4)},
        {"sumexp f16 axis 0", sumExpStridedRowsF16(sum, 4, in.data(), 0, 2, offs, 4, mx, 4)},
        {"sumexp f16 sum 4 max 3", sumExpStridedRowsF16(sum, 4, in.data(), 1, 2, offs, 4, mx, 3)},
        {"sumexp f16 offsets short", sumExpStridedRowsF16(sum, 4, in.data(), 1, 2, offs, 3, mx, 4)},
        {"normalize axis 0", normalizeStridedRowsF32(out.data(), 0, 4, offs, 4, sum, 4)},
        {"normalize offsets short", normalizeStridedRowsF32(out.data(), 1, 4, offs, 3, sum, 4)},
        {"f16 final axis 0", expNormalizeStoreStridedRowsF16(out.data(), in.data(), 0, 2, 2, offs, 4, offs, 4, mx, 4, sum, 4)},
        {"f16 final max 3 sum 4", expNormalizeStoreStridedRowsF16(out.data(), in.data(), 1, 2, 2, offs, 4, offs, 4, mx, 3, sum, 4)},
        {"f16 final in offsets short", expNormalizeStoreStridedRowsF16(out.data(), in.data(), 1, 2, 2, offs, 3, offs, 4, mx, 4, sum, 4)},
        {"f16 final out offsets short", expNormalizeStoreStridedRowsF16(out.data(), in.data(), 1, 2, 2, offs, 4, offs, 3, mx, 4, sum, 4)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, kInvalidArg) << c.what;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(mx[i], 9.0f);
        EXPECT_EQ(sum[i], 7.0f);
    }
    // Nothing in the test writes to out, so 0xCD is the fill the buffer was created with, and any
    // other byte means that a refused call stored something.
    for (size_t i = 0; i < 16; ++i) ASSERT_EQ(out.data()[i], 0xCD);
    // Zero rows succeed and write nothing.
    EXPECT_EQ(updateMaxStridedRowsF32(mx, 0, in.data(), 3, 4, offs, 0), kOk);
    EXPECT_EQ(expSumStoreStridedRowsF32(sum, 0, out.data(), in.data(), 3, 4, 4, offs, 0, offs, 0, mx, 0), kOk);
    EXPECT_EQ(normalizeStridedRowsF32(out.data(), 3, 4, offs, 0, sum, 0), kOk);
    EXPECT_EQ(expNormalizeStoreStridedRowsF16(out.data(), in.data(), 3, 2, 2, offs, 0, offs, 0, mx, 0, sum, 0), kOk);
    for (size_t i = 0; i < 16; ++i) ASSERT_EQ(out.data()[i], 0xCD);
}

}  // namespace
