// Sum and mean over every element and along one axis, at one and several
// threads, against double-precision references.
#include <climits>
#include <cmath>
#include <limits>

#include "exec_store.h"

namespace tazu::cpu_test {
namespace {

// Each helper builds a step and hands it straight to the CPU reduce function with a pool of the
// given size, so one test can repeat a step at several thread counts and check refusals by their
// status.
class ReduceTest : public ExecTest {
protected:
    // The scratch holds one float per thread. With an empty span a local zeroed vector serves
    // until the call returns; a test that passes its own span can look at what the workers left in
    // it.
    Status all(size_t threads, uint32_t out, uint32_t a, ReduceOp op, std::span<float> partials = {}) {
        std::vector<float> own(threads, 0.0f);
        if (partials.empty()) partials = own;
        return cpu::reduceAllScalar(pool(threads), threads, partials, StepReduceAll{out, a, op}, store());
    }
    Status axis(size_t threads, uint32_t out, uint32_t a, size_t ax, ReduceOp op) {
        return cpu::reduceAxisScalar(pool(threads), threads, threads, StepReduceAxis{ax, out, a, op}, store());
    }
};

// Reference: reduce `v` of `shape` along `ax` in double precision.
std::vector<double> refAxis(const std::vector<float>& v, const Sizes& shape, size_t ax, bool mean) {
    Sizes out_shape = shape;
    out_shape.erase(out_shape.begin() + ax);
    const Sizes st = stridesOf(shape);
    std::vector<double> out(product(out_shape), 0.0);
    // The flat index is split into coordinates and folded again without `ax`, the last kept axis
    // varying fastest. In shape {5, 7, 9} with ax 1 the strides are 63, 9 and 1: element 100 has
    // coordinates 1, 4, 1 and lands at 1 + 1 * 9 = 10.
    for (size_t i = 0; i < v.size(); ++i) {
        size_t o = 0, mul = 1;
        for (size_t d = shape.size(); d-- > 0;) {
            if (d == ax) continue;
            o += (i / st[d] % shape[d]) * mul;
            mul *= shape[d];
        }
        // Elements arrive by ascending index, so the values of one output are added in order along
        // the reduced axis. The pooled mean test compares for equality and depends on that order.
        out[o] += double(v[i]);
    }
    if (mean)
        for (double& x : out) x /= double(shape[ax]);
    return out;
}

// The inputs are small whole numbers and these sums and means are exact in f32, so equality holds
// in whatever order tiles and workers add.
TEST_F(ReduceTest, SmallMatrixExamplesAtEveryTilingAndThreadCount) {
    const std::vector<float> v{1, 2, 3, 4, 5, 6};
    for (const Sizes& tile : {Sizes{2, 3}, Sizes{1, 1}, Sizes{1, 2}, Sizes{2, 1}}) {
        for (size_t threads : kThreadCounts) {
            const uint32_t a = tensor(DType::f32, {2, 3}, tile, v);
            const uint32_t s = make(DType::f32, {1}, {1});
            ASSERT_TRUE(all(threads, s, a, ReduceOp::mean));
            EXPECT_EQ(read(s)[0], 3.5f);
            ASSERT_TRUE(all(threads, s, a, ReduceOp::sum));
            EXPECT_EQ(read(s)[0], 21.0f);
            const uint32_t rows = make(DType::f32, {2}, {1});
            ASSERT_TRUE(axis(threads, rows, a, 1, ReduceOp::sum));
            EXPECT_EQ(read(rows), (std::vector<float>{6, 15}));
            const uint32_t cols = make(DType::f32, {3}, {2});
            ASSERT_TRUE(axis(threads, cols, a, 0, ReduceOp::mean));
            EXPECT_EQ(read(cols), (std::vector<float>{2.5f, 3.5f, 4.5f}));
        }
    }
}

TEST_F(ReduceTest, AxisReductionOfRank3MatchesReference) {
    const Sizes shape{5, 7, 9};
    const std::vector<float> v = randomValues(product(shape), 7, -4.0f, 4.0f);
    std::vector<float> ints(v.size());
    // Whole values within 4,000 of zero are exact in both i32 and f32, and so is a sum of nine of
    // them.
    for (size_t i = 0; i < v.size(); ++i) ints[i] = std::round(v[i] * 1000.0f);
    for (DType dt : {DType::f32, DType::f16, DType::i32}) {
        const std::vector<float>& src = dt == DType::i32 ? ints : v;
        std::vector<float> exact = src;
        // The tensor stores values rounded to half, so the reference starts from the rounded ones;
        // otherwise the input rounding would count as an error of the reduction.
        if (dt == DType::f16)
            for (float& x : exact) x = roundToHalf(x);
        // No tile extent divides its axis: 5 by 2, 7 by 3 and 9 by 4 end in partial tiles, in a
        // grid of 3 x 3 x 3.
        const uint32_t a = tensor(dt, shape, {2, 3, 4}, src);
        for (size_t ax = 0; ax < 3; ++ax) {
            for (ReduceOp op : {ReduceOp::sum, ReduceOp::mean}) {
                const std::vector<double> ref = refAxis(exact, shape, ax, op == ReduceOp::mean);
                Sizes out_shape = shape;
                out_shape.erase(out_shape.begin() + ax);
                for (size_t threads : kThreadCounts) {
                    const uint32_t out = make(dt, out_shape, {2, 3});
                    ASSERT_TRUE(axis(threads, out, a, ax, op)) << dtypeName(dt) << " axis " << ax;
                    const std::vector<float> got = read(out);
                    for (size_t i = 0; i < ref.size(); ++i) {
                        double want = ref[i];
                        // An integer mean drops its fraction toward zero: -7 over an axis of 5 is
                        // -1.4 and becomes -1. A sum is whole already and passes unchanged.
                        if (dt == DType::i32) want = std::trunc(want);
                        if (dt == DType::f16) want = roundToHalf(float(want));
                        // Neighbouring normal halves differ by at most about one part in 1,024, so
                        // the f16 bound allows roughly one step: at 20 it is 0.021, where halves
                        // lie 1/64 apart. The i32 bound is below one and so demands the exact
                        // integer.
                        const double tol = dt == DType::f16 ? std::abs(want) * 1e-3 + 1e-3 : 1e-4;
                        EXPECT_NEAR(got[i], want, tol) << dtypeName(dt) << " axis " << ax << " at " << i;
                    }
                }
            }
        }
    }
}

// A pooled mean: a large input over an output of one or a few tiles is cut
// into element ranges, neighbours along the last axis summed side by side
// across input tile edges, each output still summed in axis order (the
// reference's bits). The second input ends in partial tiles on every axis,
// the reduced one too, and its runs are no multiple of the vector width.
TEST_F(ReduceTest, PooledMeanOverFewOutputTilesKeepsTheAxisOrder) {
    // Each shape is paired with an output of one tile and one of several: {4, 128} cuts {6, 300}
    // into 2 x 3 tiles, {2, 16} cuts {3, 70} into 2 x 5. In the second input the last tiles hold 1
    // of 2, 5 of 8 and 6 of 32.
    struct Case {
        Sizes shape, in_tile, out_tiles[2];
    } cases[] = {{{6, 40, 300}, {1, 8, 64}, {{6, 300}, {4, 128}}}, {{3, 37, 70}, {2, 8, 32}, {{3, 70}, {2, 16}}}};
    for (const Case& c : cases) {
        const std::vector<float> v = randomValues(product(c.shape), 11, -3.0f, 3.0f);
        const uint32_t a = tensor(DType::f32, c.shape, c.in_tile, v);
        const std::vector<double> ref = refAxis(v, c.shape, 1, true);
        for (const Sizes& out_tile : c.out_tiles)
            for (size_t threads : kThreadCounts) {
                const uint32_t out = make(DType::f32, {c.shape[0], c.shape[2]}, out_tile);
                ASSERT_TRUE(axis(threads, out, a, 1, ReduceOp::mean));
                const std::vector<float> got = read(out);
                // Equality, not a tolerance: the reference adds in double and rounds to f32 once
                // at the end, so adding in f32 or in another order could change the last bit.
                for (size_t i = 0; i < ref.size(); ++i)
                    ASSERT_EQ(got[i], float(ref[i])) << "axis " << c.shape[1] << ", threads " << threads << " at " << i;
            }
    }
}

TEST_F(ReduceTest, FullReductionSplitsTilesOverWorkersOnlyWhenSeveral) {
    // 100 tiles of 4,096 bytes: parallel on 4 threads, each worker's partial in the scratch.
    const std::vector<float> v = randomValues(100 * 1024, 3);
    double ref = 0.0;
    for (float x : v) ref += x;
    const uint32_t a = tensor(DType::f32, {100, 1024}, {1, 1024}, v);
    const uint32_t out = make(DType::f32, {1}, {1});
    // The fill is a marker: a worker that takes part replaces its slot with its own sum, so a slot
    // still at -1 means that fewer than four worked.
    std::vector<float> partials(4, -1.0f);
    ASSERT_TRUE(all(4, out, a, ReduceOp::sum, partials));
    EXPECT_NEAR(read(out)[0], ref, 1e-2);
    double sum_partials = 0.0;
    for (float p : partials) {
        EXPECT_NE(p, -1.0f);
        sum_partials += p;
    }
    EXPECT_FLOAT_EQ(float(sum_partials), read(out)[0]);

    // One tile runs on the calling thread and leaves the scratch alone.
    const uint32_t one = tensor(DType::f32, {8}, {8}, {1, 2, 3, 4, 5, 6, 7, 8});
    // The same marker read the other way: the four slots must still hold -1 after the call,
    // although the pool has four threads.
    std::vector<float> untouched(4, -1.0f);
    ASSERT_TRUE(all(4, out, one, ReduceOp::mean, untouched));
    EXPECT_EQ(read(out)[0], 4.5f);
    for (float p : untouched) EXPECT_EQ(p, -1.0f);
}

// 65,504 is the largest finite half and the next step up would be 65,536. The midpoint 65,520 goes
// to infinity, while a sum just below it rounds back. The addends are exact in half, so the sum
// has to be held in a wider type and rounded when stored.
TEST_F(ReduceTest, HalfResultsRoundAndOverflowToInfinity) {
    for (size_t threads : kThreadCounts) {
        const uint32_t a = tensor(DType::f16, {2}, {1}, {65504, 16});  // 65,520
        const uint32_t b = tensor(DType::f16, {2}, {1}, {65504, 15});  // 65,519 rounds down
        const uint32_t out = make(DType::f16, {1}, {1});
        ASSERT_TRUE(all(threads, out, a, ReduceOp::sum));
        EXPECT_EQ(read(out)[0], std::numeric_limits<float>::infinity());
        ASSERT_TRUE(all(threads, out, b, ReduceOp::sum));
        EXPECT_EQ(read(out)[0], 65504.0f);
        const uint32_t r = make(DType::f16, {1}, {1});
        ASSERT_TRUE(axis(threads, r, a, 0, ReduceOp::sum));
        EXPECT_EQ(read(r)[0], std::numeric_limits<float>::infinity());
    }
}

TEST_F(ReduceTest, IntegerMeanTruncatesAndOutOfRangeGivesMinimum) {
    const uint32_t a = make(DType::i32, {3, 2}, {2, 1});
    // The values go in as raw integers because INT32_MAX has no exact f32 and would become 2^31.
    // The row sums are 3, -3 and 2^31.
    const int32_t values[] = {1, 2, -1, -2, INT32_MAX, 1};
    writeBytes(a, values, sizeof values);
    for (size_t threads : kThreadCounts) {
        const uint32_t mean = make(DType::i32, {3}, {2});
        ASSERT_TRUE(axis(threads, mean, a, 1, ReduceOp::mean));
        const std::vector<float> m = read(mean);
        EXPECT_EQ(m[0], 1.0f);   // 1.5
        // Here truncation and rounding down part ways: rounding down would give -2.
        EXPECT_EQ(m[1], -1.0f);  // -1.5
        const uint32_t sum = make(DType::i32, {3}, {3});
        ASSERT_TRUE(axis(threads, sum, a, 1, ReduceOp::sum));
        const std::vector<uint8_t> b = readBytes(sum);
        int32_t last;
        std::memcpy(&last, &b[8], 4);
        EXPECT_EQ(last, INT32_MIN);  // 2^31 does not fit
    }
}

// The full i32 sum wraps modulo 2^32 whatever the tiling and thread count:
// near-extreme values over one tile, over 100 whole tiles and over 120
// tiles, partial ones at the edges, whose lengths leave a tail past the
// vectors, split among the workers.
TEST_F(ReduceTest, IntegerSumOverEveryElementWraps) {
    std::vector<int32_t> v(100 * 64);
    uint32_t want = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        // One value near the minimum is followed by two near the maximum, so the true sum grows by
        // about 2^31 with every three elements.
        v[i] = i % 3 == 0 ? INT32_MIN + int32_t(i) : INT32_MAX - int32_t(i * 7);
        // Unsigned addition is defined to wrap, while signed overflow is not. The first three
        // elements add 2147483648, 2147483640 and 2147483633, which is 6442450921 and wraps to
        // 2147483625.
        want += uint32_t(v[i]);
    }
    for (const Sizes& tile : {Sizes{100, 64}, Sizes{1, 64}, Sizes{7, 9}}) {
        const uint32_t a = make(DType::i32, {100, 64}, tile);
        writeBytes(a, v.data(), v.size() * 4);
        for (size_t threads : kThreadCounts) {
            const uint32_t out = make(DType::i32, {1}, {1});
            ASSERT_TRUE(all(threads, out, a, ReduceOp::sum));
            const std::vector<uint8_t> got = readBytes(out);
            uint32_t bits;
            std::memcpy(&bits, got.data(), 4);
            EXPECT_EQ(bits, want) << "tile " << tile[0] << "x" << tile[1] << ", threads " << threads;
        }
    }
}

TEST_F(ReduceTest, Rank1AxisReductionWritesOneElement) {
    // Reducing the only axis leaves no dimension, and the output then has shape {1}. Tiles of two
    // cut the five elements into three tiles, the last holding one element.
    const uint32_t a = tensor(DType::f32, {5}, {2}, {1, 2, 3, 4, 5});
    const uint32_t out = make(DType::f32, {1}, {1});
    for (size_t threads : kThreadCounts) {
        ASSERT_TRUE(axis(threads, out, a, 0, ReduceOp::mean));
        EXPECT_EQ(read(out), (std::vector<float>{3.0f}));
    }
}

TEST_F(ReduceTest, EmptyInputSumsToZeroButHasNoMean) {
    const uint32_t a = make(DType::f32, {2, 3}, {2, 3});
    const uint32_t out = tensor(DType::f32, {1}, {1}, {7});
    // The store now reports a shape with no rows and a grid with no tiles. The output starts at 7,
    // so the sum must really write its zero, while a mean would have to divide by zero elements.
    counting.overrideMeta(a, DType::f32, {0, 3}, {2, 3}, {0, 1}, {1, 1});
    for (size_t threads : kThreadCounts) {
        EXPECT_EQ(all(threads, out, a, ReduceOp::mean).error(), Error::InvalidArgument);
        ASSERT_TRUE(all(threads, out, a, ReduceOp::sum));
        EXPECT_EQ(read(out)[0], 0.0f);
    }
}

TEST_F(ReduceTest, RefusalsLeaveTheOutputAlone) {
    const uint32_t f = tensor(DType::f32, {2, 3}, {1, 3}, {1, 2, 3, 4, 5, 6});
    const uint32_t i8 = tensor(DType::i8, {2, 3}, {1, 3}, {1, 2, 3, 4, 5, 6});
    const uint32_t i32 = tensor(DType::i32, {2, 3}, {1, 3}, {1, 2, 3, 4, 5, 6});
    // The outputs are filled with nines, so reading them before and after a call shows whether a
    // refused step wrote anything.
    const uint32_t h1 = tensor(DType::f16, {1}, {1}, {9});
    const uint32_t i8_out = tensor(DType::i8, {2}, {1}, {9, 9});
    const uint32_t i32_out1 = tensor(DType::i32, {1}, {1}, {9});
    const uint32_t f2 = tensor(DType::f32, {2}, {2}, {9, 9});
    const uint32_t f4 = tensor(DType::f32, {4}, {2}, {9, 9, 9, 9});
    const uint32_t f2x1 = tensor(DType::f32, {2, 1}, {2, 1}, {9, 9});
    // `full` picks the helper, and `ax` counts only for the axis form. An i32 mean is refused over
    // the whole tensor though the axis form accepts it, and i8 is refused even when both types
    // agree.
    struct Case {
        const char* what;
        bool full;
        uint32_t out, a;
        size_t ax;
        ReduceOp op = ReduceOp::sum;
    } cases[] = {
        {"full: element types differ", true, h1, f, 0},
        {"full: i32 mean", true, i32_out1, i32, 0, ReduceOp::mean},
        {"axis: element types differ", false, f2, i32, 1},
        {"axis: beyond the rank", false, f2, f, 2},
        {"axis: output keeps the rank", false, f2x1, f, 1},
        {"axis: output extent differs", false, f4, f, 1},
        {"axis: i8", false, i8_out, i8, 1},
    };
    for (const Case& c : cases) {
        for (size_t threads : kThreadCounts) {
            const std::vector<float> before = read(c.out);
            Status s = c.full ? all(threads, c.out, c.a, c.op) : axis(threads, c.out, c.a, c.ax, c.op);
            EXPECT_EQ(errorOf(s), Error::InvalidArgument) << c.what;
            EXPECT_EQ(read(c.out), before) << c.what;
        }
    }
}

TEST_F(ReduceTest, FailedLendFailsTheStepAndGivesEveryTileBack) {
    // The input has 3 x 4 x 3 = 36 tiles, more than the largest count in the loop below, so even
    // that setting fails while tiles are still being lent.
    const Sizes shape{6, 10, 12};
    const std::vector<float> v = randomValues(product(shape), 11);
    const uint32_t a = tensor(DType::f32, shape, {2, 3, 4}, v);
    const uint32_t ai = tensor(DType::i32, shape, {2, 3, 4}, v);
    const uint32_t s = make(DType::f32, {1}, {1});
    const uint32_t si = make(DType::i32, {1}, {1});
    const uint32_t out = make(DType::f32, {6, 12}, {2, 4});
    for (size_t threads : kThreadCounts) {
        for (long after : {0L, 1L, 5L, 20L}) {
            counting.failLendAfter(after);
            EXPECT_EQ(errorOf(all(threads, s, a, ReduceOp::sum)), Error::OutOfMemory);
            counting.failLendAfter(after);
            EXPECT_EQ(errorOf(all(threads, si, ai, ReduceOp::sum)), Error::OutOfMemory);
            counting.failLendAfter(after);
            EXPECT_EQ(errorOf(axis(threads, out, a, 1, ReduceOp::sum)), Error::OutOfMemory);
            // Tiles lent before the failure have to be back by now, also those of workers whose
            // own lends succeeded.
            EXPECT_EQ(counting.outstanding(), 0) << threads << " threads, failing lend " << after;
        }
    }
    counting.failLendAfter(-1);
}

}  // namespace
}  // namespace tazu::cpu_test
