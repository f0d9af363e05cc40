// Softmax, layer/RMS normalisation, element-wise, unary, copy and cast
// executors on one and several workers: results against double-precision
// references and identical across worker counts, every lent tile given back
// once (also on failure), and bad geometry refused before anything is
// written.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "backend/cpu/multiversion/dispatch_table.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "backend/cpu/tuning/tier_choice.h"
#include "exec_store.h"
#include "graph/program/broadcast_plan.h"

namespace tazu::cpu_test {
namespace {

using cpu::execCastTiled;
using cpu::execCopyTiled;
using cpu::execElemwiseBinaryTiled;
using cpu::execLayerNormTiled;
using cpu::execRMSNormTiled;
using cpu::execSoftmaxTiled;
using cpu::execUnaryTiled;

// untouched() compares with plain inequality, so the fill has to read back bit for bit from every
// element type it is written in. Integers up to 2048 fit the 11-bit significand of f16, so 1234
// survives the round trip.
constexpr float kPoison = 1234.0f;  // exact in f16 too

// Adds to ExecTest a softmax call with its scratch supplied and a pair of helpers for refusal
// tests: poisoned() fills an output before the call, and untouched() proves afterwards that
// nothing overwrote it.
class RowwiseTest : public ExecTest {
protected:
    // Sizes the scratch at two floats per worker, fresh for each call so nothing carries over
    // between runs. Leaving lines null runs the executor's default lines; a kernel passed there is
    // used in their place, which is how the tier test compares the two.
    Status softmax(size_t threads, uint32_t out, uint32_t a, int32_t axis, SoftmaxLinesF32Fn* lines = nullptr) {
        std::vector<float> scratch(2 * threads);
        return execSoftmaxTiled(pool(threads), threads, scratch, StepSoftmaxTiled{out, a, axis}, store(), lines);
    }
    // The fill is itself a write through the store's machinery, so tests that also compare lend
    // counts call this first and take their starting count afterwards.
    uint32_t poisoned(DType dt, Sizes shape, Sizes tile) {
        const uint32_t id = make(dt, shape, tile);
        write(id, std::vector<float>(product(shape), kPoison));
        return id;
    }
    // Reads the whole tensor back, so a single stray element is enough to return false. A NaN
    // counts as written too, since it compares unequal to the fill.
    bool untouched(uint32_t id) {
        for (float v : read(id))
            if (v != kPoison) return false;
        return true;
    }
};

// ---- softmax ------------------------------------------------------------------

std::vector<double> refSoftmax(const std::vector<float>& v, const Sizes& shape, size_t axis) {
    // Strides are in elements of the flat row-major array, so i / st[axis] % shape[axis] recovers
    // the coordinate of element i along the axis.
    const Sizes st = stridesOf(shape);
    std::vector<double> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // Each line is handled once, from its first element. For shape {5, 6, 70} and axis 1 the
        // stride is 70: i = 75 gives 75 / 70 % 6 = 1 and is skipped, while i = 420 gives 6 % 6 = 0
        // and starts a new line.
        if (i / st[axis] % shape[axis] != 0) continue;  // first element of a line
        double m = -INFINITY, s = 0;
        // Taking the line's maximum out of every exponent makes the largest term exp(0) = 1. The
        // sum is then at least 1, so the division is well defined and no term overflows.
        for (size_t c = 0; c < shape[axis]; ++c) m = std::max(m, double(v[i + c * st[axis]]));
        for (size_t c = 0; c < shape[axis]; ++c) s += std::exp(double(v[i + c * st[axis]]) - m);
        // Uses the same shifted exponents as the sum. The common factor exp(-m) cancels in the
        // quotient, so the result equals the unshifted softmax.
        for (size_t c = 0; c < shape[axis]; ++c) out[i + c * st[axis]] = std::exp(double(v[i + c * st[axis]]) - m) / s;
    }
    return out;
}

// The axis may be negative and is handed to the executor as written, so its own handling of
// negative axes is exercised as well.
struct SoftmaxCase {
    Sizes shape, tile;
    int32_t axis;
};

TEST_F(RowwiseTest, SoftmaxMatchesReferenceAndIsTheSameOnEveryWorkerCount) {
    // The shapes are chosen for their tile grids. 300 columns in tiles of 64 leave a last tile of
    // 44 and 37 rows in tiles of 16 leave one of 5; 4500 in tiles of 64 is 71 tiles per line, and
    // 70000 in tiles of 256 is 274.
    const SoftmaxCase cases[] = {
        {{37, 300}, {16, 64}, 1},     // last axis across tiles, short edge tiles
        {{37, 300}, {16, 64}, 0},     // strided axis across tiles
        {{5, 6, 70}, {2, 3, 32}, -2}, // strided inside rank 3
        {{4, 3, 130}, {2, 3, 64}, 2}, // last axis of rank 3
        {{70000}, {256}, 0},          // rank 1, many tiles
        {{3, 100}, {3, 100}, 1},      // one tile
        {{3, 4500}, {3, 64}, -1},     // more tiles per line than are kept at once
        {{4500, 3}, {64, 3}, 0},      // the same, strided
        {{300, 130}, {100, 64}, 1},   // row tiles whose lines go out in several runs
    };
    for (const SoftmaxCase& c : cases) {
        for (DType dt : {DType::f32, DType::f16}) {
            SCOPED_TRACE(testing::Message() << "axis " << c.axis << " rank " << c.shape.size() << " f16 " << (dt == DType::f16));
            // For f16 the values are rounded before both the tensor and the reference are built
            // from them. Otherwise the reference would start from inputs the executor never sees,
            // and the input rounding would count as softmax error.
            std::vector<float> v = randomValues(product(c.shape), 21, -6.0f, 6.0f);
            if (dt == DType::f16)
                for (float& x : v) x = roundToHalf(x);
            const uint32_t a = tensor(dt, c.shape, c.tile, v);
            // Only the reference needs the axis counted from the front: -2 at rank 3 becomes 1, -1
            // at rank 2 becomes 1.
            const size_t ax = size_t(c.axis < 0 ? c.axis + int32_t(c.shape.size()) : c.axis);
            const std::vector<double> ref = refSoftmax(v, c.shape, ax);
            std::vector<float> first;
            for (size_t threads : kThreadCounts) {
                // A new output for each worker count keeps a correct result of an earlier run from
                // standing in for tiles a later run failed to write.
                const uint32_t out = make(dt, c.shape, c.tile);
                ASSERT_TRUE(softmax(threads, out, a, c.axis));
                const std::vector<float> got = read(out);
                // Rank 1 gets the tighter absolute bound because its line has 70000 elements,
                // which average about 1.4e-5 each; a loose bound would accept zeros. The term 1e-3
                // * ref[i] added below scales with the value and covers the larger results.
                const double tol = dt == DType::f16 ? 2e-3 : (c.shape.size() == 1 ? 1e-6 : 2e-6);
                for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i], tol + 1e-3 * ref[i]) << i;
                // The first worker count supplies the baseline, and later ones must match it
                // exactly rather than within the tolerance. This catches a result that depends on
                // how the work was split while still being close to the reference.
                if (first.empty()) first = got;
                // Rank 1 adds the workers' partial sums, so only the order of
                // those additions may differ.
                else if (c.shape.size() > 1) EXPECT_EQ(got, first) << "threads " << threads;
            }
        }
    }
}

// The lines kernel of this processor's tier (16 lanes on AVX-512) gives the
// 8-lane lines' bits, NaN and -inf included, on one worker and several, for
// lines it overlaps and lines too long to keep aside.
TEST_F(RowwiseTest, SoftmaxTierLineGivesTheEightLaneBits) {
    // The tier is picked from the features detected at run time, so the kernel fetched from its
    // table is one this processor can execute.
    const auto tier = cpu::selectTier(cpu::detect().features);
    ASSERT_TRUE(tier);
    // A tier without a lines kernel of its own has a null entry here. Passing null on would
    // compare the default lines with themselves, so the test is skipped instead of passing without
    // having tested anything.
    SoftmaxLinesF32Fn* const line = cpu::tierTable(*tier)->attention.softmax_lines_f32;
    if (!line) GTEST_SKIP() << "this processor's tier keeps the 8-lane line";
    // The line lengths are not multiples of 16, so the wide kernel has to deal with a remainder:
    // 131 = 8 * 16 + 3, 300 = 18 * 16 + 12 and 8300 = 518 * 16 + 12. A remainder of 12 is one more
    // group of 8 and then 4 elements.
    const SoftmaxCase cases[] = {{{37, 300}, {16, 64}, 1},
                                 {{4, 3, 131}, {2, 3, 64}, 2},
                                 {{3, 4500}, {3, 64}, -1},
                                 {{5, 8300}, {5, 256}, -1}};
    for (const SoftmaxCase& c : cases) {
        std::vector<float> v = randomValues(product(c.shape), 5, -30.0f, 8.0f);
        // A NaN turns its whole line into NaN, so it could hide the other special values if they
        // shared its line. In the 37 x 300 case they do not: 5550 falls in row 18, 3700 (-inf) in
        // row 12 and 2220 (-0) in row 7.
        v[v.size() / 2] = NAN;
        v[v.size() / 3] = -INFINITY;
        v[v.size() / 5] = -0.0f;
        const uint32_t a = tensor(DType::f32, c.shape, c.tile, v);
        for (size_t threads : kThreadCounts) {
            // Both outputs have the same shape and tiles and are computed from the same input with
            // the same number of workers, so the lines kernel is the one thing that differs
            // between them.
            const uint32_t narrow = make(DType::f32, c.shape, c.tile), wide = make(DType::f32, c.shape, c.tile);
            ASSERT_TRUE(softmax(threads, narrow, a, c.axis));
            ASSERT_TRUE(softmax(threads, wide, a, c.axis, line));
            const std::vector<float> n = read(narrow), w = read(wide);
            // Bytes are compared rather than floats because a NaN is unequal to itself, which
            // would fail matching results, and because 0 and -0 compare equal, which would pass
            // differing ones.
            ASSERT_EQ(std::memcmp(n.data(), w.data(), n.size() * 4), 0) << "rank " << c.shape.size() << " threads " << threads;
        }
    }
}

// Each entry breaks one requirement against the same valid input: the output must share the
// input's tile, shape and element type, and at rank 2 the axis must lie in -2 to 1.
TEST_F(RowwiseTest, SoftmaxRefusesBadOperandsBeforeLendingATile) {
    const uint32_t a = tensor(DType::f32, {4, 64}, {4, 32}, randomValues(256, 1));
    struct Bad {
        uint32_t out;
        int32_t axis;
        const char* what;
    } bad[] = {
        {make(DType::f32, {4, 64}, {4, 64}), -1, "output tiled otherwise"},
        {make(DType::f32, {4, 32}, {4, 32}), -1, "output shaped otherwise"},
        {make(DType::f16, {4, 64}, {4, 32}), -1, "output of another type"},
        {make(DType::i32, {4, 64}, {4, 32}), -1, "integer output"},
        {make(DType::f32, {4, 64}, {4, 32}), 2, "axis past the rank"},
        {make(DType::f32, {4, 64}, {4, 32}), -3, "axis before the first"},
    };
    for (const Bad& b : bad) {
        for (size_t threads : kThreadCounts) {
            // The count is taken just before the call. An unchanged count afterwards shows that
            // the refusal came from the tensor descriptions alone, before a tile was acquired that
            // would have to be given back.
            const long lends = counting.lends();
            EXPECT_EQ(errorOf(softmax(threads, b.out, a, b.axis)), Error::InvalidArgument) << b.what;
            EXPECT_EQ(counting.lends(), lends) << b.what;
        }
    }
}

TEST_F(RowwiseTest, SoftmaxLinesPerRowTileAreBounded) {
    // Rows of a row tile: 256 are served, 257 are refused, serial or parallel.
    for (size_t threads : kThreadCounts) {
        // With tile {1, 256, 8} one row tile carries 1 * 256 lines along the last axis, exactly
        // the limit. The shape has two such tiles, so the limit applies to one tile and not to the
        // 512 lines of the tensor.
        const uint32_t ok_in = tensor(DType::f32, {2, 256, 8}, {1, 256, 8}, randomValues(4096, 2));
        EXPECT_TRUE(softmax(threads, make(DType::f32, {2, 256, 8}, {1, 256, 8}), ok_in, -1));
        // One more row per tile, 257, crosses the limit, and nothing else about the geometry
        // changes.
        const uint32_t big = tensor(DType::f32, {2, 257, 8}, {1, 257, 8}, randomValues(4112, 2));
        EXPECT_EQ(errorOf(softmax(threads, make(DType::f32, {2, 257, 8}, {1, 257, 8}), big, -1)),
                  Error::InvalidArgument);
        // The limit counts lines, not rows. Along axis 0 a {10, 300} tile holds 300 lines of 10
        // elements, one per column, so it is refused although it has just 10 rows.
        const uint32_t tall = tensor(DType::f32, {10, 300}, {10, 300}, randomValues(3000, 2));
        EXPECT_EQ(errorOf(softmax(threads, make(DType::f32, {10, 300}, {10, 300}), tall, 0)), Error::InvalidArgument);
    }
}

// ---- normalisation ------------------------------------------------------------

std::vector<double> refNorm(const std::vector<float>& x, const std::vector<float>& g, const std::vector<float>& b,
                            size_t cols, bool rms, float eps) {
    // Works in double on flat row-major data. A row is the product of the normalised axes, so
    // several such axes need no special handling.
    std::vector<double> out(x.size());
    for (size_t r = 0; r < x.size() / cols; ++r) {
        double mu = 0, var = 0;
        for (size_t j = 0; j < cols; ++j) mu += x[r * cols + j];
        // In RMS mode the mean is forced to zero, which turns the loop below into a plain sum of
        // squares. One function can then serve as reference for both norms.
        mu = rms ? 0.0 : mu / double(cols);
        for (size_t j = 0; j < cols; ++j) var += (x[r * cols + j] - mu) * (x[r * cols + j] - mu);
        // eps is added to the mean square, inside the root, so a row of equal values still gives a
        // finite factor. In RMS mode the row {3, 4} gives 25 / 2 = 12.5 and a factor of about
        // 0.283, hence about 0.849 and 1.131.
        const double inv = 1.0 / std::sqrt(var / double(cols) + eps);
        // Gamma and beta are indexed by column alone, so the same pair of vectors is applied to
        // every row after the scaling.
        for (size_t j = 0; j < cols; ++j) out[r * cols + j] = (x[r * cols + j] - mu) * inv * g[j] + b[j];
    }
    return out;
}

// norm_shape repeats the trailing axes of shape that are normalised together, and norm_tile is the
// tile of gamma and beta over them, matching x's tile on those axes.
struct NormCase {
    Sizes shape, tile, norm_shape, norm_tile;
};

TEST_F(RowwiseTest, NormsMatchReferenceAndAreTheSameOnEveryWorkerCount) {
    const NormCase cases[] = {
        {{300, 200}, {256, 64}, {200}, {64}},           // rows across tiles, a short edge tile
        {{600, 40}, {600, 40}, {40}, {40}},             // more rows in a tile than one chunk holds
        {{3, 4, 50}, {2, 4, 16}, {4, 50}, {4, 16}},     // two normalised axes
        {{90}, {32}, {90}, {32}},                       // one row
        {{8, 5000}, {4, 64}, {5000}, {64}},             // more tiles per row than are kept at once
    };
    // f16 as well: rows of tall tiles are cut among the workers the same way.
    for (const DType dt : {DType::f32, DType::f16}) {
        for (const NormCase& c : cases) {
            for (bool rms : {false, true}) {
                SCOPED_TRACE(testing::Message() << dtypeName(dt) << " rank " << c.shape.size() << " rms " << rms);
                const bool half = dt == DType::f16;
                // Row length in elements: {4, 50} makes rows of 200 spanning two axes.
                const size_t cols = product(c.norm_shape);
                std::vector<float> xv = randomValues(product(c.shape), 4, -3.0f, 3.0f);
                // Shifts whole rows by 0 to 6000 in steps of 1000: row 6 gets 6000 and row 7
                // starts again at 0. Subtracting the mean therefore matters in the layer norm, and
                // neighbouring rows differ enough for a mix-up between them to show.
                for (size_t i = 0; i < xv.size(); ++i) xv[i] += float(i / cols % 7) * 1000.0f;  // large row means
                std::vector<float> gv = randomValues(cols, 5), bv = randomValues(cols, 6);
                // Rounding matters a great deal here: near 6000 neighbouring f16 values are 4
                // apart, so a spread of -3 to 3 collapses to a few values. The reference must be
                // computed from those collapsed values.
                if (half)
                    for (std::vector<float>* v : {&xv, &gv, &bv})
                        std::transform(v->begin(), v->end(), v->begin(), roundToHalf);
                const uint32_t x = tensor(dt, c.shape, c.tile, xv);
                const uint32_t g = tensor(dt, c.norm_shape, c.norm_tile, gv);
                const uint32_t b = tensor(dt, c.norm_shape, c.norm_tile, bv);
                const std::vector<double> ref = refNorm(xv, gv, bv, cols, rms, 1e-5f);
                std::vector<float> first;
                for (size_t threads : kThreadCounts) {
                    const uint32_t out = make(dt, c.shape, c.tile);
                    // The empty last field of the RMS step means no residual. The layer norm step
                    // has no such field.
                    const Status st =
                        rms ? execRMSNormTiled(pool(threads), threads, {out, x, g, b, 1e-5f, {}}, store())
                            : execLayerNormTiled(pool(threads), threads, {out, x, g, b, 1e-5f}, store());
                    ASSERT_TRUE(st);
                    const std::vector<float> got = read(out);
                    // RMS rows of mean 6000 keep a relative accuracy only; f16 results hold 11 bits.
                    const double rel = half ? 2e-3 : 1e-4;
                    // The absolute part of the bound covers results near zero, where a purely
                    // relative one would demand more than the arithmetic can deliver.
                    for (size_t i = 0; i < got.size(); ++i)
                        ASSERT_NEAR(got[i], ref[i], 2e-3 + rel * std::abs(ref[i])) << i;
                    // Both norms work on rows that do not depend on each other, so the split among
                    // workers must not change a bit of the result. The comparison is exact for
                    // every shape, without the exception that rank-1 softmax needs.
                    if (first.empty()) first = got;
                    else EXPECT_EQ(got, first) << "threads " << threads;
                }
            }
        }
    }
}

// Guards the way the variance is computed. Taking the mean of squares minus the squared mean in
// single precision would subtract numbers near 1e8, where floats are 8 apart, and a variance of 1
// would be lost.
TEST_F(RowwiseTest, LayerNormKeepsTheSpreadOfRowsWithALargeMean) {
    std::vector<float> xv(2 * 64);
    // The values 9999 and 10001 alternate, so each row has mean 10000 and variance exactly 1, and
    // all of these numbers are exact in f32.
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = 10000.0f + (i % 2 ? 1.0f : -1.0f);
    const uint32_t x = tensor(DType::f32, {2, 64}, {2, 64}, xv);
    const uint32_t g = tensor(DType::f32, {64}, {64}, std::vector<float>(64, 1.0f));
    const uint32_t b = tensor(DType::f32, {64}, {64}, std::vector<float>(64, 0.5f));
    const uint32_t out = make(DType::f32, {2, 64}, {2, 64});
    // A null pool is accepted with one worker, so the serial path needs no pool object.
    ASSERT_TRUE(execLayerNormTiled(nullptr, 1, {out, x, g, b, 1e-5f}, store()));
    const std::vector<float> got = read(out);
    // With gamma 1 and beta 0.5 the expected results are 1.5 and -0.5. The factor 1 / sqrt(1 +
    // 1e-5) is about 0.999995, well inside the bound of 1e-4.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], 0.5f + (i % 2 ? 1.0f : -1.0f), 1e-4f) << i;
}

// The x and beta operands stay valid throughout; an entry changes either gamma or eps, so the
// refusal can be traced to that one field.
TEST_F(RowwiseTest, NormRefusalsLeaveTheOutputUnwritten) {
    const uint32_t x = tensor(DType::f32, {4, 8}, {4, 8}, randomValues(32, 1));
    const uint32_t g = tensor(DType::f32, {8}, {8}, randomValues(8, 2));
    const uint32_t b = tensor(DType::f32, {8}, {8}, randomValues(8, 3));
    const uint32_t g16 = tensor(DType::f16, {8}, {8}, randomValues(8, 2));
    const uint32_t g_wide = tensor(DType::f32, {4, 8}, {4, 8}, randomValues(32, 2));
    const uint32_t g_short = tensor(DType::f32, {7}, {7}, randomValues(7, 2));
    // Gamma has the right 8 elements but is cut in tiles of 4, while x's tile holds 8 columns, so
    // one tile of x would need two of gamma.
    const uint32_t g_tiled = tensor(DType::f32, {8}, {4}, randomValues(8, 2));
    const float inf = std::numeric_limits<float>::infinity();
    struct Bad {
        uint32_t gamma;
        float eps;
        const char* what;
    } bad[] = {
        {g, 0.0f, "eps 0"},           {g, -1e-5f, "negative eps"},     {g, std::nanf(""), "NaN eps"},
        {g, inf, "infinite eps"},     {g16, 1e-5f, "mixed types"},     {g_wide, 1e-5f, "gamma rank above beta's"},
        {g_short, 1e-5f, "gamma shorter than the row"}, {g_tiled, 1e-5f, "gamma tiled otherwise than x"},
    };
    for (const Bad& c : bad) {
        for (size_t threads : kThreadCounts) {
            // The poison is written before the lend count is read, because filling the output may
            // touch the store. The two checks below are separate: no tile was lent during the
            // call, and the output still holds its old contents.
            const uint32_t out = poisoned(DType::f32, {4, 8}, {4, 8});
            const long lends = counting.lends();
            EXPECT_EQ(errorOf(execLayerNormTiled(pool(threads), threads, {out, x, c.gamma, b, c.eps}, store())),
                      Error::InvalidArgument)
                << c.what;
            EXPECT_EQ(counting.lends(), lends) << c.what;
            EXPECT_TRUE(untouched(out)) << c.what;
        }
    }
}

TEST_F(RowwiseTest, GammaTileShorterThanTheRowIsRefused) {
    const uint32_t x = tensor(DType::f32, {4, 8}, {4, 8}, randomValues(32, 1));
    const uint32_t g = tensor(DType::f32, {8}, {8}, randomValues(8, 2));
    const uint32_t b = tensor(DType::f32, {8}, {8}, randomValues(8, 3));
    // The shape and tile of g stay valid, so checks on the descriptions pass; what the store hands
    // out is shorter than they promise. The executor has to compare the length it was actually
    // lent with the row, or it would read past the end of the tile.
    counting.shortenTiles(g, 4);
    for (size_t threads : kThreadCounts) {
        const uint32_t out = make(DType::f32, {4, 8}, {4, 8});
        EXPECT_EQ(errorOf(execRMSNormTiled(pool(threads), threads, {out, x, g, b, 1e-5f, {}}, store())),
                  Error::InvalidArgument);
    }
}

// The order matters because the residual must not be scaled: the expected value is the complete
// norm, gamma and beta included, plus the raw residual element.
TEST_F(RowwiseTest, RmsResidualIsAddedAfterTheNorm) {
    const std::vector<float> xv = randomValues(6 * 40, 1), gv = randomValues(40, 2), bv = randomValues(40, 3);
    const std::vector<float> rv = randomValues(6 * 40, 4);
    const uint32_t x = tensor(DType::f32, {6, 40}, {4, 40}, xv);
    const uint32_t g = tensor(DType::f32, {40}, {40}, gv);
    const uint32_t b = tensor(DType::f32, {40}, {40}, bv);
    const uint32_t res = tensor(DType::f32, {6, 40}, {4, 40}, rv);
    const std::vector<double> ref = refNorm(xv, gv, bv, 40, true, 1e-5f);
    for (size_t threads : kThreadCounts) {
        const uint32_t out = make(DType::f32, {6, 40}, {4, 40});
        ASSERT_TRUE(execRMSNormTiled(pool(threads), threads, {out, x, g, b, 1e-5f, res}, store()));
        const std::vector<float> got = read(out);
        // Here rv[i] is added to the finished reference. Had the residual gone in before the norm,
        // it would have changed the row's mean square and with it each element of the row.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i] + rv[i], 1e-4) << i;
    }
    // A half-precision norm, or a residual shaped or tiled otherwise, is
    // refused before anything is written.
    const uint32_t x16 = tensor(DType::f16, {6, 40}, {4, 40}, xv);
    // x, gamma, beta and the output are all f16 here, so they agree with one another and the
    // refusal has to come from asking for a residual in half precision.
    const uint32_t g16 = tensor(DType::f16, {40}, {40}, gv);
    const uint32_t b16 = tensor(DType::f16, {40}, {40}, bv);
    // Same shape as x but one tile of 6 rows, where x has tiles of 4 and 2, so the tiles cannot be
    // paired one to one.
    const uint32_t res_tiled = tensor(DType::f32, {6, 40}, {6, 40}, rv);
    // Five rows in tiles of 4 give two tiles, the same number as six rows do. Comparing tile
    // counts would miss the difference; the shapes have to be compared.
    const uint32_t res_short = tensor(DType::f32, {5, 40}, {4, 40}, randomValues(200, 4));
    for (size_t threads : kThreadCounts) {
        const uint32_t out16 = poisoned(DType::f16, {6, 40}, {4, 40});
        EXPECT_EQ(errorOf(execRMSNormTiled(pool(threads), threads, {out16, x16, g16, b16, 1e-5f, res}, store())),
                  Error::InvalidArgument);
        EXPECT_TRUE(untouched(out16));
        for (uint32_t r : {res_tiled, res_short}) {
            const uint32_t out = poisoned(DType::f32, {6, 40}, {4, 40});
            EXPECT_EQ(errorOf(execRMSNormTiled(pool(threads), threads, {out, x, g, b, 1e-5f, r}, store())),
                      Error::InvalidArgument);
            EXPECT_TRUE(untouched(out));
        }
    }
}

TEST_F(RowwiseTest, NanRowsPassLayerNormAndFailRmsNorm) {
    // Two rows of eight ones, with a NaN placed in the first row alone, so the second shows
    // whether the NaN stays within its row.
    std::vector<float> xv(16, 1.0f);
    xv[3] = std::nanf("");
    const uint32_t x = tensor(DType::f32, {2, 8}, {2, 8}, xv);
    const uint32_t g = tensor(DType::f32, {8}, {8}, std::vector<float>(8, 1.0f));
    const uint32_t b = tensor(DType::f32, {8}, {8}, std::vector<float>(8, 2.0f));
    const uint32_t out = make(DType::f32, {2, 8}, {2, 8});
    ASSERT_TRUE(execLayerNormTiled(nullptr, 1, {out, x, g, b, 1e-5f}, store()));
    const std::vector<float> got = read(out);
    // The NaN went in at column 3, yet column 0 is checked: it passes through the row's mean and
    // reaches every element of that row.
    EXPECT_TRUE(std::isnan(got[0]));
    // The second row has mean 1 and variance 0. eps keeps the factor finite at about 316, which
    // multiplies a difference of 0, so beta = 2 remains.
    EXPECT_EQ(got[8], 2.0f);  // an all-equal row gives beta
    EXPECT_EQ(errorOf(execRMSNormTiled(nullptr, 1, {out, x, g, b, 1e-5f, {}}, store())), Error::InvalidArgument);
}

// ---- element-wise ---------------------------------------------------------------

StepElemwiseBinaryTiled binary(uint32_t out, uint32_t a, uint32_t b, ElemwiseBinaryOp op, const Sizes& as,
                               const Sizes& bs, const Sizes& os) {
    // The plan maker takes 64-bit extents, so the three shapes are converted first. It receives
    // shapes only; the tensor ids are joined with the plan in the step afterwards.
    const std::vector<uint64_t> a64(as.begin(), as.end()), b64(bs.begin(), bs.end()), o64(os.begin(), os.end());
    auto plan = makeElementwiseBroadcastPlan(a64, b64, o64);
    // An EXPECT is used because the fatal ASSERT form cannot stand in a function that returns a
    // value. The value_or below then supplies an empty plan, so a failure is recorded without
    // reading an absent one.
    EXPECT_TRUE(plan.has_value());
    // The relu is a filler for the activation field, which matters for gates. Gate tests overwrite
    // s.act after this call.
    return {out, a, b, op, UnaryOp::relu, plan.value_or(ElementwiseBroadcastPlan{})};
}

// Every broadcast form, for each element type, through the vector paths
// (same shape, row suffix, two-level) and the element-by-element one.
TEST_F(RowwiseTest, BroadcastsAreExactOnEveryWorkerCount) {
    // a and b are the operand shapes, at and bt their tiles. The output is {40, 96} in tiles of
    // {16, 32} for every case, so it ends in a short row tile of 8.
    struct Case {
        Sizes a, at, b, bt;
    } cases[] = {
        {{40, 96}, {16, 32}, {40, 96}, {16, 32}},  // identical
        {{40, 96}, {16, 32}, {96}, {32}},          // row suffix
        {{40, 96}, {16, 32}, {40, 1}, {16, 1}},    // column
        {{96}, {32}, {40, 96}, {16, 32}},          // left operand broadcast
        {{40, 96}, {16, 32}, {1}, {1}},            // scalar
        {{1, 96}, {1, 32}, {40, 1}, {16, 1}},      // row against column
    };
    for (DType dt : {DType::f32, DType::f16, DType::i32}) {
        for (const Case& c : cases) {
            const Sizes os{40, 96}, ot{16, 32};
            // The divisor is drawn from 1 to 9, so rounding it to an integer for i32 cannot
            // produce a zero.
            std::vector<float> av = randomValues(product(c.a), 7, -50, 50), bv = randomValues(product(c.b), 8, 1, 9);
            for (std::vector<float>* v : {&av, &bv})
                for (float& x : *v) x = dt == DType::i32 ? std::round(x) : dt == DType::f16 ? roundToHalf(x) : x;
            const uint32_t a = tensor(dt, c.a, c.at, av);
            const uint32_t b = tensor(dt, c.b, c.bt, bv);
            // Neither subtraction nor division commutes, so exchanging the operands somewhere on a
            // broadcast path changes the result. Addition or multiplication would hide it.
            for (ElemwiseBinaryOp op : {ElemwiseBinaryOp::sub, ElemwiseBinaryOp::div}) {
                for (size_t threads : kThreadCounts) {
                    SCOPED_TRACE(testing::Message() << "dtype " << int(dt) << " a " << c.a.size() << "d threads " << threads);
                    const uint32_t out = make(dt, os, ot);
                    ASSERT_TRUE(
                        execElemwiseBinaryTiled(pool(threads), threads, binary(out, a, b, op, c.a, c.b, os), store()));
                    const std::vector<float> got = read(out);
                    for (size_t r = 0; r < 40; ++r)
                        for (size_t j = 0; j < 96; ++j) {
                            // The left operand is either the full matrix or a single row repeated
                            // down the output, and its first extent tells which.
                            const float x = c.a[0] == 40 ? av[r * 96 + j] : av[j];
                            // The order of the tests matters: the scalar is caught first by its
                            // element count, then the rank-1 row, then the {40, 1} column, and
                            // what is left is the full matrix.
                            const float y = product(c.b) == 1 ? bv[0]
                                            : c.b.size() == 1 ? bv[j]
                                            : c.b[1] == 1     ? bv[r]
                                                              : bv[r * 96 + j];
                            float want = op == ElemwiseBinaryOp::sub ? x - y : x / y;
                            // The integer quotient is computed on integers because it truncates
                            // toward zero: -7 / 2 is -3, while the float quotient would be -3.5.
                            if (dt == DType::i32) want = float(op == ElemwiseBinaryOp::sub ? int32_t(x) - int32_t(y) : int32_t(x) / int32_t(y));
                            // For f16 the expected value is the f32 result rounded once to half
                            // precision, and the kernel has to match it exactly.
                            if (dt == DType::f16) want = roundToHalf(want);
                            ASSERT_EQ(got[r * 96 + j], want) << r << "," << j;
                        }
                }
            }
        }
    }
}

// Broadcasts over tiles that span several rows of a leading axis, as a
// convolution's output tile takes the batch tile of its input: the repeated
// operand moves along the outer and inner axes but not the middle one. Each
// type and worker count gives the reference exactly, tiles cut or whole.
TEST_F(RowwiseTest, BroadcastsOverTileGridsAreExact) {
    // Same naming as in the test above, with the output's shape os and tile ot stated per case
    // because they now vary. An operand's tile has extent 1 on the axes it repeats along and the
    // output tile's extent elsewhere.
    struct Case {
        const char* what;
        Sizes a, at, b, bt, os, ot;
    } cases[] = {
        {"mean over the middle axis", {4, 200, 96}, {4, 200, 32}, {4, 1, 96}, {4, 1, 32}, {4, 200, 96}, {4, 200, 32}},
        {"edge tiles on every axis", {3, 50, 70}, {2, 16, 32}, {3, 1, 70}, {2, 1, 32}, {3, 50, 70}, {2, 16, 32}},
        {"left operand repeats", {4, 1, 96}, {4, 1, 32}, {4, 200, 96}, {4, 200, 32}, {4, 200, 96}, {4, 200, 32}},
        {"column on a batch tile", {4, 200, 96}, {2, 40, 96}, {4, 200, 1}, {2, 40, 1}, {4, 200, 96}, {2, 40, 96}},
        {"row against column", {4, 1, 96}, {4, 1, 32}, {4, 200, 1}, {4, 40, 1}, {4, 200, 96}, {4, 40, 32}},
        {"rank-4 alternate axes", {2, 1, 6, 1}, {2, 1, 6, 1}, {1, 30, 1, 40}, {1, 30, 1, 40}, {2, 30, 6, 40},
         {2, 30, 6, 40}},
        {"lower-rank operand", {200, 1}, {40, 1}, {4, 200, 96}, {4, 40, 32}, {4, 200, 96}, {4, 40, 32}},
    };
    using E = ElemwiseBinaryOp;
    for (DType dt : {DType::f32, DType::f16, DType::i32}) {
        for (const Case& c : cases) {
            std::vector<float> av = randomValues(product(c.a), 3, -50, 50), bv = randomValues(product(c.b), 4, 1, 9);
            for (std::vector<float>* v : {&av, &bv})
                for (float& x : *v) x = dt == DType::i32 ? std::round(x) : dt == DType::f16 ? roundToHalf(x) : x;
            const uint32_t a = tensor(dt, c.a, c.at, av), b = tensor(dt, c.b, c.bt, bv);
            // Reference through the broadcast of each output coordinate.
            const size_t r = c.os.size();
            const Sizes ost = stridesOf(c.os);
            // Maps a flat output index to the operand element that feeds it. Shapes are aligned at
            // their last axis, and axes of extent 1 add nothing, since the operand repeats there.
            // For shape {200, 1} in output {4, 200, 96}, index 19687 is coordinate (1, 5, 7):
            // 19687 / 96 % 200 = 5, so element 5 is read.
            const auto at = [&](const Sizes& shape, const std::vector<float>& v, size_t i) {
                const Sizes st = stridesOf(shape);
                size_t k = 0;
                for (size_t d = 0; d < shape.size(); ++d)
                    if (shape[d] != 1) k += i / ost[d + r - shape.size()] % c.os[d + r - shape.size()] * st[d];
                return v[k];
            };
            for (E op : {E::sub, E::div}) {
                for (size_t threads : kThreadCounts) {
                    SCOPED_TRACE(testing::Message() << c.what << " dtype " << int(dt) << " threads " << threads);
                    const uint32_t out = make(dt, c.os, c.ot);
                    ASSERT_TRUE(execElemwiseBinaryTiled(pool(threads), threads, binary(out, a, b, op, c.a, c.b, c.os),
                                                        store()));
                    const std::vector<float> got = read(out);
                    for (size_t i = 0; i < got.size(); ++i) {
                        // Both operands go through the same mapping, so the reference does not
                        // depend on which side is broadcast or on how the tiles are cut.
                        const float x = at(c.a, av, i), y = at(c.b, bv, i);
                        float want = op == E::sub ? x - y : x / y;
                        if (dt == DType::i32)
                            want = float(op == E::sub ? int32_t(x) - int32_t(y) : int32_t(x) / int32_t(y));
                        if (dt == DType::f16) want = roundToHalf(want);
                        ASSERT_EQ(got[i], want) << i;
                    }
                }
            }
        }
    }
}

// Writes 7 everywhere: shows which set a step took its function from.
ErrCode sevens(float* dst, size_t dst_len, const float*, size_t, uint64_t n) {
    if (dst_len < n) return ErrCode(Error::InvalidArgument);
    for (uint64_t i = 0; i < n; ++i) dst[i] = 7.0f;
    return kOk;
}

TEST_F(RowwiseTest, UnaryAndGateTakeTheGivenActivationSet) {
    const std::vector<float> av = randomValues(16 * 16, 11, -4, 4), bv = randomValues(16 * 16, 12);
    const uint32_t a = tensor(DType::f32, {16, 16}, {8, 8}, av);
    const uint32_t b = tensor(DType::f32, {16, 16}, {8, 8}, bv);
    // Value-initialising the set leaves the function pointers null, and gelu alone is then filled
    // in. The silu request at the end therefore has no function to run.
    ActivationKernels set{};
    set.gelu = &sevens;
    const uint32_t act = make(DType::f32, {16, 16}, {8, 8});
    ASSERT_TRUE(execUnaryTiled(pool(2), 2, {act, a, UnaryOp::gelu}, store(), &set));
    const uint32_t out = make(DType::f32, {16, 16}, {8, 8});
    // A gate computes act(a) * b element by element, so with the constant activation the output is
    // 7 * b, whatever a holds.
    StepElemwiseBinaryTiled s = binary(out, a, b, ElemwiseBinaryOp::gate, {16, 16}, {16, 16}, {16, 16});
    s.act = UnaryOp::gelu;
    ASSERT_TRUE(execElemwiseBinaryTiled(pool(2), 2, s, store(), &set));
    const std::vector<float> got_act = read(act), got = read(out);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got_act[i], 7.0f) << i;
        // Exact equality is fair here because the expected value comes from the same single f32
        // multiplication.
        ASSERT_EQ(got[i], 7.0f * bv[i]) << i;
    }
    // A function the set lacks is refused, not run.
    EXPECT_EQ(errorOf(execUnaryTiled(pool(2), 2, {act, a, UnaryOp::silu}, store(), &set)), Error::InvalidArgument);
}

TEST_F(RowwiseTest, GateAppliesTheActivationOnEveryWorkerCount) {
    const std::vector<float> av = randomValues(64 * 64, 9, -4, 4), bv = randomValues(64 * 64, 10);
    const uint32_t a = tensor(DType::f32, {64, 64}, {16, 16}, av);
    const uint32_t b = tensor(DType::f32, {64, 64}, {16, 16}, bv);
    for (size_t threads : kThreadCounts) {
        const uint32_t act = make(DType::f32, {64, 64}, {16, 16});
        // The unary executor's own silu output is the reference for the gate, so the test ties the
        // two executors together instead of relying on a third implementation of silu.
        ASSERT_TRUE(execUnaryTiled(pool(threads), threads, {act, a, UnaryOp::silu}, store()));
        const uint32_t out = make(DType::f32, {64, 64}, {16, 16});
        StepElemwiseBinaryTiled s = binary(out, a, b, ElemwiseBinaryOp::gate, {64, 64}, {64, 64}, {64, 64});
        s.act = UnaryOp::silu;
        ASSERT_TRUE(execElemwiseBinaryTiled(pool(threads), threads, s, store()));
        const std::vector<float> silu = read(act), got = read(out);
        // Equality without a tolerance requires the gate to evaluate the same activation bits as
        // the unary step and then multiply once.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], silu[i] * bv[i]) << i;
    }
}

// Outputs of few, large tiles are cut into blocks of each tile for the
// workers: whatever the cut, every element comes out with the bits the whole
// tile gives it on one thread (ragged counts put the kernels' scalar tails
// inside a block), and none is left unwritten.
TEST_F(RowwiseTest, FewLargeTilesCutForTheWorkersGiveTheOneThreadBits) {
    // With one or two tiles there are fewer tiles than the 3 or 8 workers used below, so handing
    // out whole tiles would leave workers idle. The second case splits its 300 rows into tiles of
    // 160 and 140.
    struct Case {
        DType dt;
        Sizes shape, tile;
    } cases[] = {
        {DType::f32, {130, 1001}, {130, 1001}},  // one tile, a count off every vector group
        {DType::f32, {300, 517}, {160, 517}},    // two tiles, the second short
        {DType::f16, {257, 771}, {257, 771}},
        {DType::i32, {129, 700}, {129, 700}},
    };
    for (const Case& c : cases) {
        const size_t cols = c.shape[1];
        const bool is_int = c.dt == DType::i32;
        // Divisions do not occur in this test, but the second operand stays in 1 to 3 so the
        // results remain small: at most 9 for the sum and 18 for the product, far from the poison
        // value.
        std::vector<float> av = randomValues(product(c.shape), 31, -6, 6), bv = randomValues(product(c.shape), 32, 1, 3);
        std::vector<float> rv = randomValues(cols, 33, 1, 3);
        for (std::vector<float>* v : {&av, &bv, &rv})
            for (float& x : *v) x = is_int ? std::round(x) : c.dt == DType::f16 ? roundToHalf(x) : x;
        const uint32_t a = tensor(c.dt, c.shape, c.tile, av), b = tensor(c.dt, c.shape, c.tile, bv);
        // The tile of the repeated row has to match the last extent of the output's tile, which
        // here is the full column count.
        const uint32_t row = tensor(c.dt, {cols}, {c.tile[1]}, rv);
        // Each step at 1 thread (whole tiles), then at 3 and 8.
        std::vector<std::function<Status(size_t, uint32_t)>> steps = {
            [&](size_t t, uint32_t out) {
                return execElemwiseBinaryTiled(pool(t), t, binary(out, a, b, ElemwiseBinaryOp::add, c.shape, c.shape, c.shape), store());
            },
            [&](size_t t, uint32_t out) {
                return execElemwiseBinaryTiled(pool(t), t, binary(out, a, row, ElemwiseBinaryOp::mul, c.shape, {cols}, c.shape), store());
            },
        };
        // The unary executor refuses i32, so these steps exist for the float types alone.
        if (!is_int) {
            // The lambda below takes op by value because it runs after this loop has ended. The
            // tensors and the case itself are captured by reference and outlive the steps.
            for (UnaryOp op : {UnaryOp::silu, UnaryOp::gelu})
                steps.push_back([&, op](size_t t, uint32_t out) { return execUnaryTiled(pool(t), t, {out, a, op}, store()); });
        }
        // A gate is served in f32 and refused in f16, as the refusal test below shows.
        if (c.dt == DType::f32) {
            steps.push_back([&](size_t t, uint32_t out) {
                StepElemwiseBinaryTiled s = binary(out, a, b, ElemwiseBinaryOp::gate, c.shape, c.shape, c.shape);
                s.act = UnaryOp::silu;
                return execElemwiseBinaryTiled(pool(t), t, s, store());
            });
        }
        for (size_t k = 0; k < steps.size(); ++k) {
            std::vector<uint8_t> first;
            // The count of 1 has to come first: that run fills the reference which the runs with 3
            // and 8 workers are compared against.
            for (size_t threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << "dtype " << int(c.dt) << " tile " << c.tile[0] << " step " << k
                                                << " threads " << threads);
                // The output starts out poisoned, so an element that no block covers keeps a value
                // the steps cannot produce.
                const uint32_t out = tensor(c.dt, c.shape, c.tile, std::vector<float>(product(c.shape), kPoison));
                ASSERT_TRUE(steps[k](threads, out));
                const std::vector<uint8_t> got = readBytes(out);
                if (threads == 1) {
                    first = got;
                    const std::vector<float> v = read(out);
                    // Checking the one-thread run for leftovers is enough. Later runs must equal
                    // its bytes, so a poison value left in one of them would fail that comparison.
                    ASSERT_EQ(std::count(v.begin(), v.end(), kPoison), 0);
                    // The last element sits in the ragged end of the last row, where a scalar tail
                    // is most easily missed. It is checked by value for step 0, the addition, so
                    // the reference run is tied to a known sum as well.
                    if (k == 0 && !is_int) ASSERT_EQ(v.back(), c.dt == DType::f16 ? roundToHalf(av.back() + bv.back()) : av.back() + bv.back());
                } else {
                    ASSERT_EQ(got, first);
                }
            }
        }
    }
}

TEST_F(RowwiseTest, ElementwiseRefusesWhatItWouldMisread) {
    const uint32_t a = tensor(DType::f32, {4, 6}, {4, 6}, randomValues(24, 1));
    const uint32_t b = tensor(DType::f32, {4, 6}, {4, 6}, randomValues(24, 2));
    const uint32_t b16 = tensor(DType::f16, {4, 6}, {4, 6}, randomValues(24, 2));
    const uint32_t b3 = tensor(DType::f32, {3}, {3}, randomValues(3, 2));
    const uint32_t a16 = tensor(DType::f16, {4, 6}, {4, 6}, randomValues(24, 2));
    const uint32_t out = poisoned(DType::f32, {4, 6}, {4, 6});
    const uint32_t out16 = poisoned(DType::f16, {4, 6}, {4, 6});
    using E = ElemwiseBinaryOp;
    // The plan is built for six elements while b3 holds three. Since 24 divides evenly by 3, a
    // kernel that worked out its row count from the lengths alone would take this for 8 rows of 3
    // and accept it.
    StepElemwiseBinaryTiled suffix3 = binary(out, a, b3, E::add, {4, 6}, {6}, {4, 6});  // b's tile fits 24 / 3 rows
    StepElemwiseBinaryTiled gate16 = binary(out16, a16, a16, E::gate, {4, 6}, {4, 6}, {4, 6});
    StepElemwiseBinaryTiled gate_bcast = binary(out, a, b3, E::gate, {4, 6}, {6}, {4, 6});
    // The output id is repeated beside the step so that the loop can look at the tensor a wrong
    // acceptance would have written.
    struct Bad {
        StepElemwiseBinaryTiled step;
        uint32_t out;
        const char* what;
    } bad[] = {
        {binary(out, a, b16, E::add, {4, 6}, {4, 6}, {4, 6}), out, "b of another type"},
        {binary(out16, a, b, E::add, {4, 6}, {4, 6}, {4, 6}), out16, "output of another type"},
        {binary(out, a, b, E::lt, {4, 6}, {4, 6}, {4, 6}), out, "comparison of floats"},
        {suffix3, out, "b tile not the output's row"},
        {gate16, out16, "half-precision gate"},
        {gate_bcast, out, "broadcast gate"},
    };
    for (const Bad& c : bad) {
        for (size_t threads : kThreadCounts) {
            EXPECT_EQ(errorOf(execElemwiseBinaryTiled(pool(threads), threads, c.step, store())), Error::InvalidArgument)
                << c.what;
            // The two poisoned outputs are shared by the whole loop, which works because a refusal
            // leaves them as they were. If one call does write, the later checks on the same
            // output fail too, so the first message is the one to follow.
            EXPECT_TRUE(untouched(c.out)) << c.what;
        }
    }
}

TEST_F(RowwiseTest, IntegerDivisionNeverTraps) {
    // Pairs the two inputs on which the plain int32 division is undefined with ordinary ones.
    // INT_MIN / -1 would be 2^31, which does not fit, and 5 / 0 has no quotient; on x86 the divide
    // instruction traps on both.
    const std::vector<int32_t> xs{INT_MIN, INT_MIN, 7, -7, 5, 9}, ys{-1, 1, -2, 2, 0, 3};
    const uint32_t a = make(DType::i32, {6}, {6}), b = make(DType::i32, {6}, {6});
    // The integers are written as raw bytes, 24 for six int32 values.
    writeBytes(a, xs.data(), 24);
    writeBytes(b, ys.data(), 24);
    // The overflowing quotient is expected to wrap to INT_MIN and division by zero to give 0. The
    // others truncate: 7 / -2 and -7 / 2 are both -3. INT_MIN is a power of two, so comparing
    // through float loses nothing.
    for (auto [bshape, want] : {std::pair{Sizes{6}, std::vector<float>{float(INT_MIN), float(INT_MIN), -3, -3, 0, 3}}}) {
        const uint32_t out = make(DType::i32, {6}, {6});
        ASSERT_TRUE(execElemwiseBinaryTiled(nullptr, 1, binary(out, a, b, ElemwiseBinaryOp::div, {6}, bshape, {6}), store()));
        EXPECT_EQ(read(out), want);
    }
    // The same quotient through the row-suffix and the generic kernels.
    const uint32_t m1 = make(DType::i32, {1}, {1});
    const int32_t minus_one = -1;
    writeBytes(m1, &minus_one, 4);
    // Puts the one-element -1 on the right and then on the left, so the broadcast operand is once
    // the divisor and once the dividend.
    for (auto [x, y, xs_, ys_] : {std::tuple{a, m1, Sizes{6}, Sizes{1}}, std::tuple{m1, a, Sizes{1}, Sizes{6}}}) {
        const uint32_t out = make(DType::i32, {6}, {6});
        ASSERT_TRUE(execElemwiseBinaryTiled(nullptr, 1, binary(out, x, y, ElemwiseBinaryOp::div, xs_, ys_, {6}), store()));
        // Element 0 of a is INT_MIN. Dividing it by -1 wraps to INT_MIN again, while -1 / INT_MIN
        // truncates to 0.
        EXPECT_EQ(read(out)[0], x == a ? float(INT_MIN) : 0.0f);
    }
}

// ---- unary, copy, cast ------------------------------------------------------------

TEST_F(RowwiseTest, UnaryCopyAndCastRefuseMismatchedTypes) {
    const uint32_t i32 = tensor(DType::i32, {4, 8}, {4, 8}, std::vector<float>(32, 3));
    const uint32_t f32 = tensor(DType::f32, {4, 8}, {4, 8}, std::vector<float>(32, 3));
    const uint32_t f16 = tensor(DType::f16, {4, 8}, {4, 8}, std::vector<float>(32, 3));
    for (size_t threads : kThreadCounts) {
        // The first call has matching types but asks for a unary function on integers; the second
        // mixes an f32 output with an f16 input. Both are refused.
        EXPECT_EQ(errorOf(execUnaryTiled(pool(threads), threads, {make(DType::i32, {4, 8}, {4, 8}), i32, UnaryOp::relu},
                                         store())),
                  Error::InvalidArgument);
        EXPECT_EQ(errorOf(execUnaryTiled(pool(threads), threads, {make(DType::f32, {4, 8}, {4, 8}), f16, UnaryOp::relu},
                                         store())),
                  Error::InvalidArgument);
        // A copy does not convert, so the element types have to be equal; going from f16 to f32
        // takes a cast.
        EXPECT_EQ(errorOf(execCopyTiled(pool(threads), threads, {make(DType::f32, {4, 8}, {4, 8}), f16}, store())),
                  Error::InvalidArgument);
        // The step is consistent here, with an i32 output and an i32 target, but the conversion
        // from f16 is not offered. That is reported as Unsupported, to tell it apart from a
        // malformed step.
        EXPECT_EQ(errorOf(execCastTiled(pool(threads), threads, {make(DType::i32, {4, 8}, {4, 8}), f16, DType::i32},
                                        store())),
                  Error::Unsupported);
        const long lends = counting.lends();
        // The target type named in the step disagrees with the f16 output, which makes the step
        // itself invalid. This is decided before a tile is lent, hence the count around the call.
        EXPECT_EQ(errorOf(execCastTiled(pool(threads), threads, {make(DType::f16, {4, 8}, {4, 8}), f32, DType::i32},
                                        store())),
                  Error::InvalidArgument);
        EXPECT_EQ(counting.lends(), lends);
    }
}

TEST_F(RowwiseTest, CopyMovesQuantizedBlocksWhole) {
    const uint32_t src = make(DType::q8_0, {2, 64}, {2, 64}, 1);
    // Each row of 64 elements is two blocks of 34 bytes, so the tensor takes 2 * 2 * 34 = 136
    // bytes.
    std::vector<uint8_t> bytes(2 * 2 * 34);
    // Multiplying by the odd number 7 gives a different byte at each of the 136 positions, since
    // the pattern repeats only after 256. A block that is shifted or swapped therefore shows.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    ASSERT_TRUE(mgr.writeFromPackedQuant(src, bytes));
    const TensorStore inner = mgr.tensorStore();
    auto tileBytes = [&](uint32_t id) {
        // The tile covers the whole shape, so tile 0 is the entire tensor.
        auto t = inner.acquireTileConstLinear(id, 0);
        EXPECT_TRUE(t.has_value());
        // The bytes are copied out before the tile is given back, because the lent view must not
        // be used after the release.
        std::vector<uint8_t> v(t->bytes.begin(), t->bytes.end());
        inner.releaseConst(t->token);
        return v;
    };
    for (size_t threads : kThreadCounts) {
        const uint32_t dst = make(DType::q8_0, {2, 64}, {2, 64}, 1);
        ASSERT_TRUE(execCopyTiled(pool(threads), threads, {dst, src}, store()));
        EXPECT_EQ(tileBytes(dst), tileBytes(src));
        // The equality above would also hold for two tiles that are equally short, so the full
        // length of four blocks is checked too.
        EXPECT_EQ(tileBytes(dst).size(), 4u * 34u);
    }
}

// Outputs of 16 MiB and more are stored past the caches: the top half of
// each such output holds the bits the same step gives on that half alone
// (8 MiB, stored through the caches), on every worker count.
TEST_F(RowwiseTest, LargeOutputsStreamTheSameBitsAsCachedOnes) {
    // 2048 * 2048 floats of 4 bytes are exactly 16 MiB, the smallest output that streams.
    // Shrinking either extent would send both runs through the caches and leave nothing to
    // compare.
    constexpr size_t kRows = 2048, kCols = 2048, kHalf = kRows / 2;
    const Sizes big{kRows, kCols}, half{kHalf, kCols}, sq{64, 64}, rows_tile{256, 64};
    const std::vector<float> xv = randomValues(kRows * kCols, 11, -8, 8), yv = randomValues(kRows * kCols, 12, 1, 2);
    const std::vector<float> rowv = randomValues(kCols, 13), colv = randomValues(kRows, 14);
    // Data is row-major, so the first rows * kCols elements are the top rows, and the half-size
    // inputs are prefixes of the full ones.
    auto top = [&](const std::vector<float>& v, size_t n) { return std::vector<float>(v.begin(), v.begin() + n); };
    using E = ElemwiseBinaryOp;
    struct Operands {
        uint32_t x, y, row, col, out;
    };
    // Builds one matching set of operands for a given height. y stays in square tiles whatever
    // tile is asked for, because the one step that reads it, the addition, runs on the square
    // sets.
    auto operands = [&](size_t rows, const Sizes& shape, const Sizes& tile) {
        return Operands{tensor(DType::f32, shape, tile, top(xv, rows * kCols)),
                        tensor(DType::f32, shape, sq, top(yv, rows * kCols)), tensor(DType::f32, {kCols}, {64}, rowv),
                        tensor(DType::f32, {rows, 1}, {64, 1}, top(colv, rows)), make(DType::f32, shape, tile)};
    };
    const Operands sq_big = operands(kRows, big, sq), sq_half = operands(kHalf, half, sq);
    // The normalising steps run on tiles 256 rows high, which is also the highest row tile that
    // softmax accepts. 1024 is a multiple of both 64 and 256, so the half ends on a tile edge in
    // either layout.
    const Operands rw_big = operands(kRows, big, rows_tile), rw_half = operands(kHalf, half, rows_tile);
    const uint32_t g = tensor(DType::f32, {kCols}, {64}, rowv), b = tensor(DType::f32, {kCols}, {64}, rowv);
    // The order of this table matters: the loop below treats the first three steps as element-wise
    // and those from index 3 on as row-wise, and picks the operand set accordingly.
    const std::function<Status(size_t, const Operands&, const Sizes&)> steps[] = {
        [&](size_t t, const Operands& o, const Sizes& s) {
            return execElemwiseBinaryTiled(pool(t), t, binary(o.out, o.x, o.y, E::add, s, s, s), store());
        },
        [&](size_t t, const Operands& o, const Sizes& s) {
            return execElemwiseBinaryTiled(pool(t), t, binary(o.out, o.x, o.row, E::mul, s, {kCols}, s), store());
        },
        [&](size_t t, const Operands& o, const Sizes& s) {
            return execElemwiseBinaryTiled(pool(t), t, binary(o.out, o.x, o.col, E::sub, s, {s[0], 1}, s), store());
        },
        [&](size_t t, const Operands& o, const Sizes&) { return softmax(t, o.out, o.x, 1); },
        [&](size_t t, const Operands& o, const Sizes&) {
            return execLayerNormTiled(pool(t), t, {o.out, o.x, g, b, 1e-5f}, store());
        },
        [&](size_t t, const Operands& o, const Sizes&) {
            return execRMSNormTiled(pool(t), t, {o.out, o.x, g, b, 1e-5f, {}}, store());
        },
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const bool rowwise = i >= 3;
        const Operands& whole = rowwise ? rw_big : sq_big;
        const Operands& part = rowwise ? rw_half : sq_half;
        // The half-size output is computed once, on one worker. It can stand for the top of the
        // large one because none of these steps lets a row depend on another row.
        ASSERT_TRUE(steps[i](1, part, half)) << "step " << i;
        const std::vector<uint8_t> want = readBytes(part.out);
        for (size_t threads : kThreadCounts) {
            ASSERT_TRUE(steps[i](threads, whole, big)) << "step " << i;
            const std::vector<uint8_t> got = readBytes(whole.out);
            // want.size() is half of got, so the comparison covers the top 1024 rows, byte for
            // byte.
            ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0) << "step " << i << " threads " << threads;
        }
    }
}

// Every executor, made to fail at each of its first lends on one and on
// several workers, returns the store's error and gives back what it holds.
TEST_F(RowwiseTest, FailedLendsAreReportedAndEveryTileIsGivenBack) {
    // 64 x 96 in tiles of 16 x 32 is 4 * 3 = 12 tiles. Even the plainest executor here needs 12
    // inputs and 12 outputs, 24 lends in all, so a failure after 17 still falls inside the run.
    const uint32_t x = tensor(DType::f32, {64, 96}, {16, 32}, randomValues(64 * 96, 1));
    const uint32_t y = tensor(DType::f32, {64, 96}, {16, 32}, randomValues(64 * 96, 2));
    const uint32_t g = tensor(DType::f32, {96}, {32}, randomValues(96, 3));
    const uint32_t col = tensor(DType::f32, {96}, {32}, randomValues(96, 4));
    const uint32_t out = make(DType::f32, {64, 96}, {16, 32});
    const uint32_t out16 = make(DType::f16, {64, 96}, {16, 32});
    const uint32_t v1 = tensor(DType::f32, {70000}, {256}, randomValues(70000, 5));
    const uint32_t o1 = make(DType::f32, {70000}, {256});
    // Covers the different ways tiles are held: softmax along rows, along columns and over 274
    // tiles of one line, norms that use g as both gamma and beta and so borrow the same tiles
    // twice, and a residual held on top of those.
    const std::function<Status(size_t)> runs[] = {
        [&](size_t t) { return softmax(t, out, x, 1); },
        [&](size_t t) { return softmax(t, out, x, 0); },
        [&](size_t t) { return softmax(t, o1, v1, 0); },
        [&](size_t t) { return execLayerNormTiled(pool(t), t, {out, x, g, g, 1e-5f}, store()); },
        [&](size_t t) { return execRMSNormTiled(pool(t), t, {out, x, g, g, 1e-5f, y}, store()); },
        [&](size_t t) {
            return execElemwiseBinaryTiled(pool(t), t, binary(out, x, col, ElemwiseBinaryOp::mul, {64, 96}, {96}, {64, 96}),
                                           store());
        },
        [&](size_t t) { return execUnaryTiled(pool(t), t, {out, x, UnaryOp::gelu}, store()); },
        [&](size_t t) { return execCopyTiled(pool(t), t, {out, x}, store()); },
        [&](size_t t) { return execCastTiled(pool(t), t, {out16, x, DType::f16}, store()); },
    };
    for (size_t i = 0; i < std::size(runs); ++i) {
        for (size_t threads : kThreadCounts) {
            // The counts place the failure at the very first lend, right after one tile is held,
            // and in the middle of the work, when several tiles may be held by several workers at
            // once.
            for (long after : {0L, 1L, 5L, 17L}) {
                counting.failLendAfter(after);
                EXPECT_EQ(errorOf(runs[i](threads)), Error::OutOfMemory) << "executor " << i << " after " << after;
                // Switches the failure off again before the next use of the store, so the final
                // run below is not affected.
                counting.failLendAfter(-1);
                // This is fatal, unlike the error check above: a tile still out would be counted
                // again in the following rounds and blame executors that gave everything back.
                ASSERT_EQ(counting.outstanding(), 0) << "executor " << i;
            }
            // The same step on the same tensors must succeed once lends work again, which shows
            // that the failed attempts left neither the pool nor the store in a state that blocks
            // later work.
            EXPECT_TRUE(runs[i](threads)) << "executor " << i;
        }
    }
}

}  // namespace
}  // namespace tazu::cpu_test
