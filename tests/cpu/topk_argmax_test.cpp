// Top-k and arg-max along the last axis: the k best of random rows against a
// stable sort, ties and signed zeros by index, NaN ranked above every number
// wherever it stands (top-1 agreeing with arg-max), the allocated heap for large k, inputs in several
// tiles, and the refusals.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <cstring>

#include "exec_store.h"

namespace tazu::cpu_test {
namespace {

class TopKTest : public ExecTest {
protected:
    Status topk(size_t threads, uint32_t values, uint32_t indices, uint32_t a, size_t k, bool largest,
                size_t axis = SIZE_MAX) {
        const TiledTensor* t = *mgr.getConst(a);
        if (axis == SIZE_MAX) axis = t->rank - 1;
        return cpu::execTopK(alloc, pool(threads), threads, StepTopK{k, axis, values, indices, a, largest}, store());
    }
    Status argmax(uint32_t out, uint32_t a, size_t axis = SIZE_MAX) {
        if (axis == SIZE_MAX) axis = (*mgr.getConst(a))->rank - 1;
        return cpu::execArgMax(alloc, StepArgMax{axis, out, a}, store());
    }
    // Runs top-k over `rows` × n values and returns (values, indices).
    std::pair<std::vector<float>, std::vector<float>> run(size_t threads, DType dt, size_t rows, size_t n, size_t k,
                                                          bool largest, const std::vector<float>& v) {
        const uint32_t a = tensor(dt, {rows, n}, {rows, n}, v);
        const uint32_t vals = make(dt, {rows, k}, {rows, k});
        const uint32_t idx = make(DType::i32, {rows, k}, {rows, k});
        EXPECT_TRUE(topk(threads, vals, idx, a, k, largest));
        return {read(vals), read(idx)};
    }
};

// The first k positions of each row, best first, ties by lower index.
std::vector<float> expectedIndices(const std::vector<float>& v, size_t rows, size_t n, size_t k, bool largest) {
    std::vector<float> out;
    for (size_t r = 0; r < rows; ++r) {
        std::vector<size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        const float* row = &v[r * n];
        // Ties by index spelled out: std::stable_sort's buffer trips a
        // deprecation in libstdc++ 12 under clang.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if (row[a] != row[b]) return largest ? row[a] > row[b] : row[a] < row[b];
            return a < b;
        });
        for (size_t i = 0; i < k; ++i) out.push_back(float(order[i]));
    }
    return out;
}

TEST_F(TopKTest, RandomRowsMatchStableSortAtEveryThreadCount) {
    const size_t rows = 24, n = 300;
    std::vector<float> v = randomValues(rows * n, 31, -50.0f, 50.0f);
    for (size_t i = 0; i < v.size(); i += 7) v[i] = std::round(v[i]);  // plenty of ties
    for (DType dt : {DType::f32, DType::f16}) {
        std::vector<float> exact = v;
        if (dt == DType::f16)
            for (float& x : exact) x = roundToHalf(x);
        for (size_t k : {size_t(1), size_t(5), size_t(64), size_t(65), size_t(200), n}) {
            for (bool largest : {true, false}) {
                const std::vector<float> want = expectedIndices(exact, rows, n, k, largest);
                std::vector<float> want_vals;
                for (size_t i = 0; i < want.size(); ++i) want_vals.push_back(exact[(i / k) * n + size_t(want[i])]);
                for (size_t threads : kThreadCounts) {
                    const auto [vals, idx] = run(threads, dt, rows, n, k, largest, v);
                    EXPECT_EQ(idx, want) << dtypeName(dt) << " k " << k << " largest " << largest;
                    EXPECT_EQ(vals, want_vals) << dtypeName(dt) << " k " << k << " largest " << largest;
                }
            }
        }
    }
}

// An input in several tiles (too large to have been copied into one) gives
// what the same values in one tile give: rows read across tiles of every
// shape, edge tiles included, NaNs and ties among them.
TEST_F(TopKTest, InputInSeveralTilesMatchesOneTile) {
    struct Case {
        Sizes shape, tile;
    };
    const Case cases[] = {
        {{5, 37}, {2, 8}},        // rows and columns cut, short edge tiles
        {{5, 37}, {1, 37}},       // a tile a row
        {{5, 37}, {5, 16}},       // the row across three tiles
        {{3, 4, 70}, {1, 1, 64}}, // a batch of one-row tiles
        {{2, 3, 9}, {2, 2, 4}},
    };
    for (const Case& c : cases) {
        size_t count = 1;
        for (size_t d : c.shape) count *= d;
        std::vector<float> v = randomValues(count, 37, -4.0f, 4.0f);
        for (size_t i = 0; i < count; i += 5) v[i] = std::round(v[i]);  // ties
        v[count / 2] = NAN;
        const size_t n = c.shape.back(), rows = count / n;
        Sizes out_shape = c.shape;
        out_shape.pop_back();
        if (out_shape.empty()) out_shape.push_back(1);
        for (DType dt : {DType::f32, DType::f16}) {
            const uint32_t whole = tensor(dt, c.shape, c.shape, v), tiled = tensor(dt, c.shape, c.tile, v);
            const std::string what = std::string(dtypeName(dt)) + " tile " + std::to_string(c.tile[0]);
            const uint32_t want_am = make(DType::i32, out_shape, out_shape), got_am = make(DType::i32, out_shape, out_shape);
            ASSERT_TRUE(argmax(want_am, whole));
            ASSERT_TRUE(argmax(got_am, tiled)) << what;
            EXPECT_EQ(read(got_am), read(want_am)) << what;
            for (size_t k : {size_t(1), size_t(3), n}) {
                Sizes kshape = c.shape;
                kshape.back() = k;
                for (size_t threads : kThreadCounts) {
                    const uint32_t wv = make(dt, kshape, kshape), wi = make(DType::i32, kshape, kshape);
                    const uint32_t gv = make(dt, kshape, kshape), gi = make(DType::i32, kshape, kshape);
                    ASSERT_TRUE(topk(threads, wv, wi, whole, k, k != 3));
                    ASSERT_TRUE(topk(threads, gv, gi, tiled, k, k != 3)) << what << " k " << k;
                    EXPECT_EQ(read(gi), read(wi)) << what << " k " << k << " rows " << rows;
                    const std::vector<float> a = read(gv), b = read(wv);
                    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << what << " k " << k;
                }
            }
        }
    }
}

TEST_F(TopKTest, EqualValuesAndSignedZerosComeOutByIndex) {
    const float nz = -0.0f;
    // At the cut the lower index is kept.
    EXPECT_EQ(run(1, DType::f32, 1, 6, 3, true, {1, 2, 2, 0, 2, 2}).second, (std::vector<float>{1, 2, 4}));
    EXPECT_EQ(run(1, DType::f32, 1, 4, 2, true, {nz, 0.0f, -1, nz}).second, (std::vector<float>{0, 1}));
    EXPECT_EQ(run(1, DType::f32, 1, 4, 2, false, {0.0f, nz, 1, nz}).second, (std::vector<float>{0, 1}));
    const auto [v, i] = run(1, DType::f32, 1, 3, 3, true, {0.0f, nz, 0.0f});
    EXPECT_EQ(i, (std::vector<float>{0, 1, 2}));
    EXPECT_TRUE(std::signbit(v[1]) && !std::signbit(v[0]));
}

// Rows holding NaN: a NaN ranks above every number wherever it stands, as
// numpy's argmax and argsort have it (NaNs first when the largest are
// picked, last when the smallest are; ties among NaNs by index), and top-1
// names the same position as arg-max.
TEST_F(TopKTest, NaNRanksAboveEveryNumberWhereverItStands) {
    const float nan = NAN, inf = INFINITY;
    struct Case {
        std::vector<float> row;
        std::vector<float> largest;   // full ranking, largest first
        std::vector<float> smallest;  // full ranking, smallest first
    };
    const Case cases[] = {
        {{nan, 3, 5, 1}, {0, 2, 1, 3}, {3, 1, 2, 0}},
        {{3, nan, 5, nan}, {1, 3, 2, 0}, {0, 2, 1, 3}},
        {{-inf, nan, -inf}, {1, 0, 2}, {0, 2, 1}},
        {{nan, nan, 2}, {0, 1, 2}, {2, 0, 1}},
        {{1, 2, 3, nan}, {3, 2, 1, 0}, {0, 1, 2, 3}},
        {{inf, 2, nan}, {2, 0, 1}, {1, 0, 2}},
        {{nan}, {0}, {0}},
    };
    for (const Case& c : cases) {
        const size_t n = c.row.size();
        for (DType dt : {DType::f32, DType::f16}) {
            const uint32_t a = tensor(dt, {1, n}, {1, n}, c.row);
            const uint32_t am = make(DType::i32, {1}, {1});
            ASSERT_TRUE(argmax(am, a));
            EXPECT_EQ(read(am), std::vector<float>{c.largest[0]});
            for (size_t threads : kThreadCounts) {
                EXPECT_EQ(run(threads, dt, 1, n, 1, true, c.row).second, read(am));
                EXPECT_EQ(run(threads, dt, 1, n, n, true, c.row).second, c.largest);
                EXPECT_EQ(run(threads, dt, 1, n, n, false, c.row).second, c.smallest);
            }
        }
    }
}

// Rows long enough for the vector scan past the first k: a NaN late in the
// row still enters the k largest and stays out of the k smallest.
TEST_F(TopKTest, LateNaNEntersTheLargest) {
    const size_t n = 40;
    std::vector<float> row(n);
    for (size_t j = 0; j < n; ++j) row[j] = float(j);
    row[37] = NAN;
    for (size_t threads : kThreadCounts) {
        EXPECT_EQ(run(threads, DType::f32, 1, n, 3, true, row).second, (std::vector<float>{37, 39, 38}));
        EXPECT_EQ(run(threads, DType::f32, 1, n, 3, false, row).second, (std::vector<float>{0, 1, 2}));
    }
}

TEST_F(TopKTest, HeapAllocationFailureIsOutOfMemory) {
    const size_t rows = 4, n = 100, k = 80;
    const uint32_t a = tensor(DType::f32, {rows, n}, {rows, n}, randomValues(rows * n, 32));
    const uint32_t vals = make(DType::f32, {rows, k}, {rows, k});
    const uint32_t idx = make(DType::i32, {rows, k}, {rows, k});
    for (size_t threads : kThreadCounts) {
        pool(threads);  // made before the allocator starts failing
        alloc.failAfter(0);
        const Status s = topk(threads, vals, idx, a, k, true);
        alloc.failAfter(-1);
        EXPECT_EQ(errorOf(s), Error::OutOfMemory);
    }
}

TEST_F(TopKTest, Refusals) {
    const std::vector<float> v = randomValues(12, 33);
    const uint32_t a = tensor(DType::f32, {3, 4}, {3, 4}, v);
    const uint32_t v2 = make(DType::f32, {3, 2}, {3, 2}), i2 = make(DType::i32, {3, 2}, {3, 2});
    // Empty extents cannot be stored: these describe themselves as [3, 0].
    const uint32_t v0 = make(DType::f32, {3, 1}, {3, 1}), i0 = make(DType::i32, {3, 1}, {3, 1});
    counting.overrideMeta(v0, DType::f32, {3, 0}, {3, 1}, {1, 1}, {1, 1});
    counting.overrideMeta(i0, DType::i32, {3, 0}, {3, 1}, {1, 1}, {1, 1});
    struct Case {
        const char* what;
        uint32_t values, indices, a;
        size_t k, axis;
    };
    const Case cases[] = {
        {"k 0", v0, i0, a, 0, 1},
        {"k above the row", make(DType::f32, {3, 5}, {3, 5}), make(DType::i32, {3, 5}, {3, 5}), a, 5, 1},
        {"axis not last", make(DType::f32, {2, 4}, {2, 4}), make(DType::i32, {2, 4}, {2, 4}), a, 2, 0},
        {"values over two tiles", make(DType::f32, {3, 2}, {1, 2}), i2, a, 2, 1},
        {"f16 values of f32 input", make(DType::f16, {3, 2}, {3, 2}), i2, a, 2, 1},
        {"f32 indices", v2, make(DType::f32, {3, 2}, {3, 2}), a, 2, 1},
        {"i32 input", make(DType::i32, {3, 2}, {3, 2}), i2, tensor(DType::i32, {3, 4}, {3, 4}, v), 2, 1},
        {"extent mismatch", make(DType::f32, {2, 2}, {2, 2}), make(DType::i32, {2, 2}, {2, 2}), a, 2, 1},
    };
    for (const Case& c : cases) {
        for (size_t threads : kThreadCounts) {
            EXPECT_EQ(errorOf(topk(threads, c.values, c.indices, c.a, c.k, true, c.axis)), Error::InvalidArgument)
                << c.what;
        }
    }
}

TEST_F(TopKTest, NoRowsSucceeds) {
    const uint32_t a = make(DType::f32, {1, 5}, {1, 5});
    const uint32_t vals = make(DType::f32, {1, 2}, {1, 2}), idx = make(DType::i32, {1, 2}, {1, 2});
    counting.overrideMeta(a, DType::f32, {0, 5}, {1, 5}, {1, 1}, {1, 1});
    counting.overrideMeta(vals, DType::f32, {0, 2}, {1, 2}, {1, 1}, {1, 1});
    counting.overrideMeta(idx, DType::i32, {0, 2}, {1, 2}, {1, 1}, {1, 1});
    for (size_t threads : kThreadCounts) EXPECT_TRUE(topk(threads, vals, idx, a, 2, true));
}

// ---- arg-max -------------------------------------------------------------------------

TEST_F(TopKTest, ArgMaxRowsAndEdges) {
    const float nan = NAN;
    struct Case {
        const char* what;
        Sizes shape;
        std::vector<float> v;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"rows", {2, 2, 3}, {1, 5, 2, 7, 0, 7, -1, -2, -3, 4, 4, 9}, {1, 0, 0, 2}},
        {"rows of length 1", {3, 1}, {5, -2, nan}, {0, 0, 0}},
        {"equal values", {1, 4}, {2, 2, 2, 2}, {0}},
        {"NaN first", {1, 3}, {nan, 1, 2}, {0}},
        {"NaN elsewhere", {1, 4}, {1, nan, 3, nan}, {1}},
        {"rank 1", {5}, {0, 1, 9, 9, 2}, {2}},
    };
    for (const Case& c : cases) {
        for (DType dt : {DType::f32, DType::f16}) {
            const uint32_t a = tensor(dt, c.shape, c.shape, c.v);
            const Sizes os = c.shape.size() > 1 ? Sizes(c.shape.begin(), c.shape.end() - 1) : Sizes{1};
            const uint32_t out = make(DType::i32, os, os);
            ASSERT_TRUE(argmax(out, a)) << c.what;
            EXPECT_EQ(read(out), c.want) << c.what;
        }
    }
}

// Rows long enough for the vector passes: the maximum in the first, a middle
// and the last lane group and in the tail, repeated across lanes, behind NaNs
// and as zeros of both signs, against the element-by-element walk.
TEST_F(TopKTest, ArgMaxLongRowsMatchTheWalk) {
    const float nan = NAN, inf = INFINITY;
    const size_t n = 45;  // five groups of eight and a tail of five
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, float>> set;  // planted values over a row of -1
    };
    const Case cases[] = {
        {"max in the first group", {{3, 5}}},
        {"max in the tail", {{43, 5}}},
        {"ties across groups and lanes", {{21, 5}, {13, 5}, {40, 5}}},
        {"NaN before the max", {{1, nan}, {9, nan}, {30, 2}}},
        {"NaN first", {{0, nan}, {30, 2}}},
        {"NaN after the max in its lane", {{11, 2}, {35, nan}}},
        {"signed zeros", {{7, -0.0f}, {6, -5}, {20, 0.0f}, {33, -0.0f}}},
        {"infinity in a group", {{17, inf}, {18, inf}}},
        {"all -inf but NaNs", {}},
    };
    for (const Case& c : cases) {
        std::vector<float> v(2 * n, std::string_view(c.what) == "all -inf but NaNs" ? -inf : -1.0f);
        for (auto [i, x] : c.set) v[i] = v[n + (i + 8) % n] = x;  // the second row moves them a group on
        if (c.set.empty()) v[5] = v[n + 44] = nan;
        // The walk: the first NaN if any, else the first largest.
        std::vector<float> want;
        for (size_t r = 0; r < 2; ++r) {
            size_t best = 0;
            for (size_t j = 1; j < n && !std::isnan(v[r * n + best]); ++j)
                if (std::isnan(v[r * n + j]) || v[r * n + j] > v[r * n + best]) best = j;
            want.push_back(float(best));
        }
        for (DType dt : {DType::f32, DType::f16}) {
            const uint32_t a = tensor(dt, {2, n}, {2, n}, v);
            const uint32_t out = make(DType::i32, {2}, {2});
            ASSERT_TRUE(argmax(out, a)) << c.what;
            EXPECT_EQ(read(out), want) << c.what << " " << dtypeName(dt);
        }
    }
    // A random row as long as a decoder's vocabulary.
    const std::vector<float> r = randomValues(32000, 37, -30.0f, 30.0f);
    const uint32_t out = make(DType::i32, {1}, {1});
    ASSERT_TRUE(argmax(out, tensor(DType::f32, {1, 32000}, {1, 32000}, r)));
    EXPECT_EQ(read(out), std::vector<float>{float(std::max_element(r.begin(), r.end()) - r.begin())});
}

TEST_F(TopKTest, ArgMaxRefusals) {
    const uint32_t a = tensor(DType::f32, {2, 4}, {2, 4}, randomValues(8, 34));
    const uint32_t out = make(DType::i32, {2}, {2});
    EXPECT_EQ(errorOf(argmax(out, a, 0)), Error::InvalidArgument);
    EXPECT_EQ(errorOf(argmax(make(DType::f32, {2}, {2}), a)), Error::InvalidArgument);
    EXPECT_EQ(errorOf(argmax(make(DType::i32, {2}, {1}), a)), Error::InvalidArgument);
    EXPECT_EQ(errorOf(argmax(make(DType::i32, {1}, {1}), a)), Error::InvalidArgument);  // out too short
    const uint32_t empty = make(DType::f32, {2, 1}, {2, 1});
    counting.overrideMeta(empty, DType::f32, {2, 0}, {2, 1}, {1, 1}, {1, 1});
    EXPECT_EQ(errorOf(argmax(out, empty)), Error::InvalidArgument);
    EXPECT_EQ(errorOf(argmax(out, tensor(DType::i32, {2, 4}, {2, 4}, randomValues(8, 36)))), Error::InvalidArgument);
}

}  // namespace
}  // namespace tazu::cpu_test
