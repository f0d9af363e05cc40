// Arg-max and top-k on a real device against the CPU backend on the same
// rows: ties, NaN, infinities and signed zeros must rank exactly as on the
// CPU, in one workgroup per row, in 4,096-column segments, across tiles and
// over more rows than one grid dimension holds.
#include <limits>

#include "backend/gpu/exec/topk_kernels.h"
#include "cpu_reference.h"

using namespace tazu;
using namespace tazu::test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values exact in f16 with many repeats, so ties are common.
std::vector<float> coarse(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t s = seed * 2654435761u + 5;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = float(int32_t(s >> 22) - 512) / 8.0f;
    }
    return v;
}

TensorSpec rowsOf(DType dt, const Shape& shape, const Shape& tile, const std::vector<float>& v) {
    return {dt, shape, tile, dt == DType::f16 ? halves(v) : bytesOf(v)};
}

int32_t indexAt(const std::vector<uint8_t>& b, size_t i) { return int32_t(elemAt(DType::i32, b, i)); }

const char* typeName(DType dt) { return dt == DType::f16 ? "f16" : "f32"; }

// Rows whose answers hinge on the order: ties, NaN first or later (a NaN
// wins wherever it stands, the first one among several), all NaN, all -inf,
// -inf beside NaN, signed zeros, +inf.
struct Row {
    std::vector<float> v;
    int32_t argmax;
};
const Row kOrderRows[] = {
    {{1, 3, 3, 2}, 1},
    {{-kInf, -kInf, -kInf, -kInf}, 0},
    {{kNaN, kNaN, kNaN, kNaN}, 0},
    {{kNaN, 5, 7, 1}, 0},
    {{5, kNaN, 7, kNaN}, 1},
    {{-kInf, kNaN, -kInf, kNaN}, 1},
    {{-0.0f, 0.0f, -0.0f, -1}, 0},
    {{2, kInf, kNaN, kInf}, 2},
};

}  // namespace

class TopKSteps : public CpuReferenceTest {
protected:
    Outcome argmax(const TensorSpec& in, const TensorSpec& out) {
        return matchCpu({in}, {out}, [&](auto& ids) {
            return StepArgMax{.axis = in.shape.size() - 1, .out = ids[1], .a = ids[0]};
        }, 0);
    }
    Outcome topk(const TensorSpec& in, size_t k, bool largest) {
        Shape out = in.shape;
        out.back() = k;
        return matchCpu({in}, {{in.dtype, out, out, {}}, {DType::i32, out, out, {}}}, [&](auto& ids) {
            return StepTopK{.k = k, .axis = in.shape.size() - 1, .values = ids[1], .indices = ids[2], .a = ids[0],
                            .largest = largest};
        }, 1e-9);
    }
};

// The order rows in one workgroup each, in both types.
TEST_F(TopKSteps, ArgMaxOrder) {
    std::vector<float> all;
    for (const Row& r : kOrderRows) all.insert(all.end(), r.v.begin(), r.v.end());
    const size_t rows = std::size(kOrderRows);
    for (DType dt : {DType::f32, DType::f16}) {
        SCOPED_TRACE(typeName(dt));
        const Outcome o = argmax(rowsOf(dt, {rows, 4}, {rows, 4}, all), {DType::i32, {rows}, {rows}, {}});
        ASSERT_EQ(o.error, Error{});
        for (size_t r = 0; r < rows; ++r) EXPECT_EQ(indexAt(o.outs[0], r), kOrderRows[r].argmax) << "row " << r;
    }
}

// Long rows: 4,096 columns in one pass, 4,097 split with a one-column second
// segment holding the maximum, a tie across segments, a NaN in column 0 that
// must win over later segments, a NaN in a later segment that must win over
// the maximum before it, and an all -inf row.
TEST_F(TopKSteps, ArgMaxSegments) {
    for (DType dt : {DType::f32, DType::f16}) {
        SCOPED_TRACE(typeName(dt));
        for (size_t cols : {size_t(4096), size_t(4097)}) {
            std::vector<float> v = coarse(2 * cols, uint32_t(cols));
            v[cols - 1] = 100;
            v[cols + 7] = 100;
            const Outcome o = argmax(rowsOf(dt, {2, cols}, {2, cols}, v), {DType::i32, {2}, {2}, {}});
            ASSERT_EQ(o.error, Error{});
            EXPECT_EQ(indexAt(o.outs[0], 0), int32_t(cols - 1));
        }
        const size_t cols = 10000;
        std::vector<float> v = coarse(4 * cols, 3);
        v[5000] = v[9000] = 100;
        v[cols + 0] = kNaN;
        v[cols + 9999] = 100;
        std::fill(v.begin() + 2 * cols, v.begin() + 3 * cols, -kInf);
        v[2 * cols + 4100] = v[2 * cols + 9000] = kNaN;
        v[3 * cols + 4095] = v[3 * cols + 4096] = 100;
        const Outcome o = argmax(rowsOf(dt, {4, cols}, {4, cols}, v), {DType::i32, {4}, {4}, {}});
        ASSERT_EQ(o.error, Error{});
        EXPECT_EQ(indexAt(o.outs[0], 0), 5000);
        EXPECT_EQ(indexAt(o.outs[0], 1), 0);
        EXPECT_EQ(indexAt(o.outs[0], 2), 4100);
        EXPECT_EQ(indexAt(o.outs[0], 3), 4095);
    }
}

// Rows split over tiles answer as the CPU does on the same rows in one tile:
// later tiles report global columns, ties across tiles go to the lower one,
// and a NaN wins wherever it stands, in the first tile or a later one.
TEST_F(TopKSteps, ArgMaxAcrossTiles) {
    struct Case {
        Shape shape, tile;
    };
    const Case cases[] = {{{4, 6000}, {4, 3000}}, {{5, 100}, {2, 40}}, {{2, 3, 90}, {1, 2, 32}}, {{700}, {256}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.shape.back()) + " columns in tiles of " + std::to_string(c.tile.back()));
        const size_t cols = c.shape.back(), rows = elemCount(c.shape) / cols;
        std::vector<float> v = coarse(rows * cols, uint32_t(cols));
        v[0] = kNaN;
        if (rows > 1) v[cols + c.tile.back()] = kNaN;
        if (rows > 2) v[2 * cols + 1] = v[2 * cols + cols - 1] = 1000;
        if (rows > 3) std::fill(v.begin() + 3 * cols, v.begin() + 4 * cols, -kInf);
        Shape out(c.shape.begin(), c.shape.end() - 1), out_tile(c.tile.begin(), c.tile.end() - 1);
        if (out.empty()) out = out_tile = {1};
        const TensorSpec want_out{DType::i32, out, out, {}};
        const Outcome cpu = runOn(false, {rowsOf(DType::f32, c.shape, c.shape, v)}, {want_out}, [&](auto& ids) {
            return StepArgMax{.axis = c.shape.size() - 1, .out = ids[1], .a = ids[0]};
        });
        const Outcome gpu = runOn(true, {rowsOf(DType::f32, c.shape, c.tile, v)}, {{DType::i32, out, out_tile, {}}},
                                  [&](auto& ids) {
                                      return StepArgMax{.axis = c.shape.size() - 1, .out = ids[1], .a = ids[0]};
                                  });
        ASSERT_EQ(cpu.error, Error{});
        ASSERT_EQ(gpu.error, Error{});
        for (size_t r = 0; r < rows; ++r) EXPECT_EQ(indexAt(gpu.outs[0], r), indexAt(cpu.outs[0], r)) << "row " << r;
    }
}

// The order rows, largest and smallest first, k = 2 and k = the whole row.
TEST_F(TopKSteps, TopKOrder) {
    std::vector<float> all;
    for (const Row& r : kOrderRows) all.insert(all.end(), r.v.begin(), r.v.end());
    const size_t rows = std::size(kOrderRows);
    for (DType dt : {DType::f32, DType::f16})
        for (bool largest : {true, false})
            for (size_t k : {2, 4}) {
                SCOPED_TRACE(std::string(typeName(dt)) + (largest ? " largest" : " smallest") + " k " +
                             std::to_string(k));
                EXPECT_EQ(topk(rowsOf(dt, {rows, 4}, {rows, 4}, all), k, largest).error, Error{});
            }
    const Outcome big = topk(rowsOf(DType::f32, {1, 4}, {1, 4}, {5, 7, 7, 1}), 2, true);
    const Outcome small = topk(rowsOf(DType::f32, {1, 4}, {1, 4}, {5, 7, 7, 1}), 2, false);
    ASSERT_EQ(big.error, Error{});
    ASSERT_EQ(small.error, Error{});
    EXPECT_EQ(elemAt(DType::f32, big.outs[0], 0), 7);
    EXPECT_EQ(elemAt(DType::f32, big.outs[0], 1), 7);
    EXPECT_EQ(indexAt(big.outs[1], 0), 1);
    EXPECT_EQ(indexAt(big.outs[1], 1), 2);
    EXPECT_EQ(elemAt(DType::f32, small.outs[0], 0), 1);
    EXPECT_EQ(elemAt(DType::f32, small.outs[0], 1), 5);
    EXPECT_EQ(indexAt(small.outs[1], 0), 3);
    EXPECT_EQ(indexAt(small.outs[1], 1), 0);
}

// Segmented rows (with a last segment shorter than k) and more rows than one
// grid dimension holds. k stays small: lavapipe silently stops an
// invocation's loops after 65,535 iterations in all, and a row kernel runs
// about k * (columns / 256 + 8) of them.
TEST_F(TopKSteps, TopKShapes) {
    struct Case {
        DType dt;
        Shape shape;
        size_t k;
        bool largest;
    };
    const Case cases[] = {
        {DType::f32, {1, 262144}, 8, true},
        {DType::f16, {3, 9000}, 5, false},
        {DType::f32, {2, 4100}, 9, true},
        {DType::f32, {65536, 2}, 1, false},
    };
    uint32_t seed = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(typeName(c.dt)) + " " + std::to_string(c.shape[0]) + " rows of " +
                     std::to_string(c.shape[1]) + ", k " + std::to_string(c.k));
        std::vector<float> v = coarse(elemCount(c.shape), seed++);
        v[1] = kNaN;
        v.back() = -kInf;
        EXPECT_EQ(topk(rowsOf(c.dt, c.shape, c.shape, v), c.k, c.largest).error, Error{});
    }
}

// Which top-k shapes take the segment pass: only rows longer than one
// segment with k within one, and never a grid of more than 65,535 rows or
// segments in one dimension (shapes too large to run here).
TEST(TopKPlan, SegmentPassStaysWithinTheGrid) {
    struct Case {
        uint64_t rows, cols, k;
        bool split;
    };
    const Case cases[] = {
        {1, 262144, 8, true},     {65535, 4097, 1, true},  {1, 4096, 1, false},
        {1, 10000, 4097, false},  {1, 10000, 4096, true},  {65536, 4097, 1, false},
        {70000, 10000, 8, false}, {1, 4096ull * 65535, 1, true},
        {1, 4096ull * 65535 + 1, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gpu_exec::topkSplits(c.rows, c.cols, c.k), c.split)
            << c.rows << " rows of " << c.cols << ", k " << c.k;
}

// What the GPU refuses.
TEST_F(TopKSteps, Refusals) {
    const TensorSpec in{DType::f32, {4, 8}, {4, 8}, {}};
    const auto argmaxError = [&](const TensorSpec& a, const TensorSpec& out) {
        return runOn(true, {a}, {out}, [&](auto& ids) {
                   return StepArgMax{.axis = a.shape.size() - 1, .out = ids[1], .a = ids[0]};
               }).error;
    };
    EXPECT_EQ(argmaxError(in, {DType::f32, {4}, {4}, {}}), Error::Unsupported) << "f32 indices";
    EXPECT_EQ(argmaxError({DType::f16, {4, 64}, {4, 32}, {}}, {DType::i32, {4}, {4}, {}}), Error::Unsupported)
        << "f16 row over two tiles";
    EXPECT_EQ(argmaxError({DType::f32, {65536, 1}, {65536, 1}, {}}, {DType::i32, {65536}, {65536}, {}}),
              Error::Unsupported)
        << "65,536 rows";

    struct Case {
        const char* what;
        TensorSpec a, values, indices;
        size_t k, axis;
    };
    const Case cases[] = {
        {"k 0", in, {DType::f32, {4, 1}, {4, 1}, {}}, {DType::i32, {4, 1}, {4, 1}, {}}, 0, 1},
        {"k past the row", in, {DType::f32, {4, 9}, {4, 9}, {}}, {DType::i32, {4, 9}, {4, 9}, {}}, 9, 1},
        {"first axis", in, {DType::f32, {2, 8}, {2, 8}, {}}, {DType::i32, {2, 8}, {2, 8}, {}}, 2, 0},
        {"f16 values", in, {DType::f16, {4, 2}, {4, 2}, {}}, {DType::i32, {4, 2}, {4, 2}, {}}, 2, 1},
        {"f32 indices", in, {DType::f32, {4, 2}, {4, 2}, {}}, {DType::f32, {4, 2}, {4, 2}, {}}, 2, 1},
        {"input over two tiles", {DType::f32, {4, 8}, {2, 8}, {}}, {DType::f32, {4, 2}, {4, 2}, {}},
         {DType::i32, {4, 2}, {4, 2}, {}}, 2, 1},
        {"values of another width", in, {DType::f32, {4, 3}, {4, 3}, {}}, {DType::i32, {4, 2}, {4, 2}, {}}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = runOn(true, {c.a}, {c.values, c.indices}, [&](auto& ids) {
            return StepTopK{.k = c.k, .axis = c.axis, .values = ids[1], .indices = ids[2], .a = ids[0]};
        });
        EXPECT_EQ(o.error, Error::Unsupported);
    }
}
