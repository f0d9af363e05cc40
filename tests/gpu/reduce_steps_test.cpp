// Sum and mean reductions on a real device against the CPU backend on the
// same tensors: whole-tensor sums across the one-workgroup limit and over
// uneven tiles, axis reductions of every kind in one tile and split along the
// row, and the layouts the GPU refuses. Values lie in [0.5, 1.5), so sums are
// well conditioned: f32 within 1e-5, f16 within one half-float step.
#include "cpu_reference.h"

using namespace tazu;
using namespace tazu::test;

namespace {

TensorSpec filled(DType dt, const Shape& shape, const Shape& tile, uint32_t seed) {
    std::vector<float> v(elemCount(shape));
    for (size_t i = 0; i < v.size(); ++i) v[i] = 1.0f + 0.5f * std::sin(0.7f * float(i) + float(seed));
    return {dt, shape, tile, dt == DType::f16 ? halves(v) : bytesOf(v)};
}

double tolerance(DType dt) { return dt == DType::f16 ? 1e-3 : 1e-5; }

const char* name(DType dt, ReduceOp op) {
    return dt == DType::f16 ? (op == ReduceOp::sum ? "f16 sum" : "f16 mean")
                            : (op == ReduceOp::sum ? "f32 sum" : "f32 mean");
}

}  // namespace

class ReduceSteps : public CpuReferenceTest {
protected:
    // Runs on the GPU with the device's storage-binding limit lowered to
    // `limit` bytes for the run only.
    Error gpuErrorWithBindingLimit(const std::vector<TensorSpec>& ins, const std::vector<TensorSpec>& outs,
                                   const MakeStep& make, uint64_t limit) {
        std::vector<uint32_t> ids;
        for (const TensorSpec& t : ins) ids.push_back(tensor(t, true));
        for (const TensorSpec& t : outs) ids.push_back(tensor(t, true));
        uint64_t& bound = device().gpu.limits.max_storage_binding_bytes;
        const uint64_t saved = bound;
        bound = limit;
        Status r = runStep(true, make(ids));
        bound = saved;
        return r ? Error{} : r.error();
    }
};

// One workgroup up to 16,384 elements, the two-stage sweep from 16,385 on
// (and over 100,000 f16 elements), and tensors of several uneven tiles whose
// partial runs follow each other in the scratch buffer.
TEST_F(ReduceSteps, WholeTensor) {
    struct Case {
        DType dt;
        ReduceOp op;
        Shape shape, tile;
    };
    const Case cases[] = {
        {DType::f32, ReduceOp::sum, {16384}, {16384}},
        {DType::f32, ReduceOp::sum, {16385}, {16385}},
        {DType::f32, ReduceOp::mean, {16385}, {16385}},
        {DType::f16, ReduceOp::mean, {100000}, {100000}},
        {DType::f16, ReduceOp::sum, {16385}, {16385}},
        {DType::f32, ReduceOp::mean, {25000}, {10000}},
        {DType::f32, ReduceOp::sum, {150, 70}, {64, 32}},
        {DType::f16, ReduceOp::sum, {3, 5, 40}, {2, 4, 16}},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.dt, c.op)) + " over " + std::to_string(elemCount(c.shape)) + " in tiles of " +
                     std::to_string(elemCount(c.tile)));
        matchCpu({filled(c.dt, c.shape, c.tile, seed++)}, {{c.dt, {1}, {1}, {}}},
                 [&](auto& ids) { return StepReduceAll{.out = ids[1], .a = ids[0], .op = c.op}; }, tolerance(c.dt));
    }
}

// Last-axis reductions in one tile (rank 1 to 3) and with the row split over
// tiles, where the mean divides by the whole row and bands of rows make one
// output tile each.
TEST_F(ReduceSteps, LastAxis) {
    struct Case {
        DType dt;
        ReduceOp op;
        Shape shape, tile, out, out_tile;
    };
    const Case cases[] = {
        {DType::f32, ReduceOp::sum, {5, 300}, {5, 300}, {5}, {5}},
        {DType::f32, ReduceOp::mean, {5, 300}, {5, 300}, {5}, {5}},
        {DType::f16, ReduceOp::sum, {3, 4, 50}, {3, 4, 50}, {3, 4}, {3, 4}},
        {DType::f16, ReduceOp::mean, {700}, {700}, {1}, {1}},
        {DType::f32, ReduceOp::mean, {10, 90}, {10, 32}, {10}, {10}},
        {DType::f32, ReduceOp::sum, {20, 70}, {8, 32}, {20}, {8}},
        {DType::f16, ReduceOp::mean, {20, 70}, {8, 32}, {20}, {8}},
        {DType::f16, ReduceOp::sum, {2, 6, 40}, {2, 4, 16}, {2, 6}, {2, 4}},
        {DType::f32, ReduceOp::mean, {1000}, {256}, {1}, {1}},
    };
    uint32_t seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.dt, c.op)) + " over rows of " + std::to_string(c.shape.back()) +
                     " in tiles of " + std::to_string(c.tile.back()));
        matchCpu({filled(c.dt, c.shape, c.tile, seed++)}, {{c.dt, c.out, c.out_tile, {}}},
                 [&](auto& ids) {
                     return StepReduceAxis{.axis = c.shape.size() - 1, .out = ids[1], .a = ids[0], .op = c.op};
                 },
                 tolerance(c.dt));
    }
}

// i32 rows sum exactly, including negative values and a sum past 2^24 that
// f32 accumulation would round.
TEST_F(ReduceSteps, IntegerRows) {
    std::vector<int32_t> v;
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 301; ++c) v.push_back(c % 7 == 0 ? -40000 * (c + r) : 100003 * (r + 1) + c);
    const Outcome o = matchCpu({{DType::i32, {3, 301}, {3, 301}, bytesOf(v)}}, {{DType::i32, {3}, {3}, {}}},
                               [](auto& ids) { return StepReduceAxis{.axis = 1, .out = ids[1], .a = ids[0]}; }, 0);
    ASSERT_EQ(o.error, Error{});
    EXPECT_GT(std::fabs(elemAt(DType::i32, o.outs[0], 2)), double(1 << 24));
}

// What the GPU refuses: an i32 mean, another axis than the last, an i32 row
// split over tiles, more than 65,535 rows in one tile, output tiles that do
// not match the input's, and operands past the storage-binding limit.
TEST_F(ReduceSteps, Refusals) {
    struct Case {
        const char* what;
        TensorSpec in, out;
        size_t axis;
        ReduceOp op;
    };
    const Case cases[] = {
        {"i32 mean", {DType::i32, {4, 8}, {4, 8}, {}}, {DType::i32, {4}, {4}, {}}, 1, ReduceOp::mean},
        {"first axis", {DType::f32, {4, 8}, {4, 8}, {}}, {DType::f32, {8}, {8}, {}}, 0, ReduceOp::sum},
        {"split i32 row", {DType::i32, {4, 64}, {4, 32}, {}}, {DType::i32, {4}, {4}, {}}, 1, ReduceOp::sum},
        {"65,536 rows", {DType::f32, {65536, 1}, {65536, 1}, {}}, {DType::f32, {65536}, {65536}, {}}, 1,
         ReduceOp::sum},
        {"output holds other rows", {DType::f32, {8, 16}, {8, 16}, {}}, {DType::f32, {4}, {4}, {}}, 1,
         ReduceOp::sum},
        {"output tiles split unlike the rows", {DType::f32, {8, 64}, {8, 32}, {}}, {DType::f32, {8}, {4}, {}}, 1,
         ReduceOp::sum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = runOn(true, {c.in}, {c.out}, [&](auto& ids) {
            return StepReduceAxis{.axis = c.axis, .out = ids[1], .a = ids[0], .op = c.op};
        });
        EXPECT_EQ(o.error, Error::Unsupported);
    }
    // Every tile of a whole-tensor sum is checked against the binding limit,
    // over several tiles as in one; so is the scratch of a split row.
    const auto all = [](auto& ids) { return StepReduceAll{.out = ids[1], .a = ids[0]}; };
    const std::vector<TensorSpec> scalar{{DType::f32, {1}, {1}, {}}};
    EXPECT_EQ(gpuErrorWithBindingLimit({filled(DType::f32, {3000}, {1024}, 1)}, scalar, all, 4096), Error{});
    EXPECT_EQ(gpuErrorWithBindingLimit({filled(DType::f32, {3000}, {1024}, 1)}, scalar, all, 4095),
              Error::Unsupported);
    EXPECT_EQ(gpuErrorWithBindingLimit({filled(DType::f32, {20000}, {20000}, 1)}, scalar, all, 65536),
              Error::Unsupported);
    const auto axis = [](auto& ids) { return StepReduceAxis{.axis = 1, .out = ids[1], .a = ids[0]}; };
    const std::vector<TensorSpec> row_sums{{DType::f32, {256}, {256}, {}}};
    EXPECT_EQ(gpuErrorWithBindingLimit({filled(DType::f32, {256, 8}, {256, 1}, 1)}, row_sums, axis, 8192), Error{});
    EXPECT_EQ(gpuErrorWithBindingLimit({filled(DType::f32, {256, 8}, {256, 1}, 1)}, row_sums, axis, 8191),
              Error::Unsupported);
}
