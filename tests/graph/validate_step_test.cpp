// The per-kind step check: one table per step family with accepted and
// refused cases. Tensors are metadata-only records of a storage manager.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "graph/program/validate_step.h"
#include "storage/storage_manager.h"
#include "support/failing_allocator.h"

namespace tazu::test {
namespace {

using Sizes = std::vector<size_t>;
// Used for scale arguments that compare greater than zero and still have to be refused, so a test
// for a positive value alone would not be enough.
constexpr float kInf = std::numeric_limits<float>::infinity();
// std::nanf is no constant expression, hence const rather than constexpr. A NaN compares false
// with everything: a check written as "refuse if eps <= 0" would let it through, and the NaN cases
// below catch that.
const float kNaN = std::nanf("");

// Each test gets a fresh manager. Its cases build their tensors through t() or the typed
// shorthands, wrap the ids in a step, and run() compares the verdict of validateStep with the
// expected one. Tensors pile up in the manager over the cases of one table and are released
// together in the destructor.
class StepCheck : public ::testing::Test {
protected:
    // Members are built in declaration order, not in the order of this list. Since mgr is
    // constructed from alloc, alloc has to stay declared above it.
    StepCheck() : alloc(pageAllocator()), mgr(alloc) {}
    ~StepCheck() override {
        // The manager has to give its memory back here, by hand. The destructor of the member mgr
        // runs only after this body, so without the call the count below would still see its
        // blocks.
        mgr.deinit();
        // A leak in any case of the table shows up here as a failure of the whole test. It is an
        // EXPECT because the ASSERT macros return from the function and cannot be used in a
        // destructor.
        EXPECT_EQ(alloc.liveBlocks(), 0);
    }

    // A tensor record; the tile defaults to the whole shape.
    uint32_t t(DType dt, Sizes shape, Sizes tile = {}, uint8_t quant_axis = 0) {
        // An empty tile means one tile that covers the tensor. Cases that are not about tiling
        // leave it out, so that a refusal cannot come from a split they did not ask for.
        if (tile.empty()) tile = shape;
        // Only the record is made; the checks under test read types, shapes and tiles. The
        // quantization axis matters for block types such as q8_0, where blocks of 32 elements run
        // along that axis.
        auto id = mgr.createTiledTensorMetadata(dt, shape, tile, {64, quant_axis});
        EXPECT_TRUE(id.has_value()) << "tensor not created";
        // After a failed creation the case goes on with id 0, which may name an unrelated tensor.
        // Its verdict then means nothing, but the EXPECT above has already failed the test.
        return id.value_or(0);
    }
    // The shorthands leave quant_axis at 0, which has no bearing on these unquantized types.
    // Quantized operands are built with t() so that the axis can be given.
    uint32_t f32(Sizes shape, Sizes tile = {}) { return t(DType::f32, std::move(shape), std::move(tile)); }
    uint32_t f16(Sizes shape, Sizes tile = {}) { return t(DType::f16, std::move(shape), std::move(tile)); }
    uint32_t i32(Sizes shape, Sizes tile = {}) { return t(DType::i32, std::move(shape), std::move(tile)); }

    // One row of a table. The step is stored as a function and not as a value, so its tensors are
    // created when the row runs and a failed creation is reported under the row's name.
    struct Case {
        const char* name;
        std::function<Step()> make;
        // True if the step must be accepted. False asks for a refusal with Error::InvalidArgument;
        // any other error fails the case as well.
        bool ok;
    };
    // Runs the rows in order against the same manager. A wrongly refused row lets the table go on,
    // while a wrongly accepted one ends it.
    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // make() runs inside the trace scope and before the check, so the ids in the step
            // already name records when validateStep looks them up.
            Status s = validateStep(mgr, c.make());
            if (c.ok) {
                EXPECT_TRUE(s) << "refused";
            } else {
                // This has to be an ASSERT: a status that holds success has no error to read on
                // the next line. The price is that it returns from run(), so the later rows of the
                // table are not tried.
                ASSERT_FALSE(s) << "accepted";
                EXPECT_EQ(s.error(), Error::InvalidArgument);
            }
        }
    }

    // Serves here as a counter of live blocks; the fixture never asks it to fail. Being declared
    // first, it is also destroyed last, after the manager that draws on it.
    FailingAllocator alloc;
    StorageManager mgr;
};

// Ids are looked up only where the step really uses them. With input_count 1 the second entry of
// inputs is ignored even though it names nothing, and an absent trip_count passes where the same
// field holding a bad id is refused.
TEST_F(StepCheck, OperandIdsMustNameTensors) {
    uint32_t x = f32({4});
    // The count is taken once, right after x is created, and is the first id past the table. The
    // rows below must therefore not create tensors: one more record would turn this id into a
    // valid one and the refused rows would pass.
    uint32_t beyond = uint32_t(mgr.tensorCount());
    run({
        {"copy within the table", [&] { return Step(StepCopyTiled{.dst = x, .src = x}); }, true},
        {"copy source beyond", [&] { return Step(StepCopyTiled{.dst = x, .src = beyond}); }, false},
        {"absent optionals are not looked up",
         [&] { return Step(StepLoop{.static_max_trip_count = 1}); }, true},
        {"present optional beyond",
         [&] { return Step(StepLoop{.static_max_trip_count = 1, .trip_count = beyond}); }, false},
        {"unused array entries are not looked up",
         [&] { return Step(StepConcatScalar{.out = x, .inputs = {x, beyond}, .input_count = 1}); }, true},
    });
}

// A tile of C is computed from tiles of A and B, so the grids must meet: in the split row, C tiles
// 2×4 take their 2 from A's rows and their 4 from B's columns, and both operands cut K by 8. Batch
// axes may be missing or of extent 1 in an operand, but 2 against 3 does not broadcast. A K tile
// of 48 under q4_0 is refused because it is one and a half blocks of 32, while 64 is two.
TEST_F(StepCheck, MatMul) {
    // C is M×N, A is M×K and B is K×N, each with optional batch axes in front. The plain row
    // multiplies 4×16 by 16×8 into 4×8.
    auto mm = [](uint32_t c, uint32_t a, uint32_t b) { return Step(StepMatMulTiled{.c = c, .a = a, .b = b}); };
    // Here B is N×K, with N first. It stays rank 2 even when A and C carry a batch, and each of
    // its rows must lie in one tile: a B of 8×16 may be cut into 4×16 but not into 8×8. For the
    // same reason q8_0 blocks have to run along K (axis 1); the row with blocks along N uses 32
    // for both extents, so that only the axis differs.
    auto nt = [](uint32_t c, uint32_t a, uint32_t b) { return Step(StepMatMulNTTiled{.c = c, .a = a, .b = b}); };
    run({
        {"plain", [&] { return mm(f32({4, 8}), f32({4, 16}), f32({16, 8})); }, true},
        {"split tiles that line up",
         [&] { return mm(f32({4, 8}, {2, 4}), f32({4, 16}, {2, 8}), f32({16, 8}, {8, 4})); }, true},
        {"K tiles differ", [&] { return mm(f32({4, 8}), f32({4, 16}, {4, 8}), f32({16, 8})); }, false},
        {"K differs", [&] { return mm(f32({4, 8}), f32({4, 12}), f32({16, 8})); }, false},
        {"N differs", [&] { return mm(f32({4, 9}), f32({4, 16}), f32({16, 8})); }, false},
        {"rank-2 B under batched A",
         [&] { return mm(f32({2, 4, 8}, {1, 4, 8}), f32({2, 4, 16}, {1, 4, 16}), f32({16, 8})); }, true},
        {"B batch of 1 broadcast",
         [&] { return mm(f32({2, 4, 8}, {1, 4, 8}), f32({2, 4, 16}, {1, 4, 16}), f32({1, 16, 8})); }, true},
        {"A batch of 1 broadcast",
         [&] { return mm(f32({3, 4, 8}, {1, 4, 8}), f32({1, 4, 16}), f32({3, 16, 8}, {1, 16, 8})); }, true},
        {"batches 2 and 3",
         [&] { return mm(f32({3, 4, 8}, {1, 4, 8}), f32({2, 4, 16}, {1, 4, 16}), f32({3, 16, 8}, {1, 16, 8})); },
         false},
        {"C batch tile of 2",
         [&] { return mm(f32({2, 4, 8}, {2, 4, 8}), f32({2, 4, 16}, {1, 4, 16}), f32({16, 8})); }, false},
        {"B of higher rank than C", [&] { return mm(f32({4, 8}), f32({4, 16}), f32({1, 16, 8})); }, false},
        {"f16 into f16", [&] { return mm(f16({4, 8}), f16({4, 16}), f16({16, 8})); }, true},
        {"f16 into f32", [&] { return mm(f32({4, 8}), f16({4, 16}), f16({16, 8})); }, true},
        {"f32 into f16", [&] { return mm(f16({4, 8}), f32({4, 16}), f32({16, 8})); }, false},
        {"mixed A and B", [&] { return mm(f32({4, 8}), f16({4, 16}), f32({16, 8})); }, false},
        {"i32 product", [&] { return mm(i32({4, 8}), i32({4, 16}), i32({16, 8})); }, false},
        {"i8 product",
         [&] { return mm(t(DType::i8, {4, 8}), t(DType::i8, {4, 16}), t(DType::i8, {16, 8})); }, false},
        // The K tile of a quantized B holds whole blocks.
        {"q4_0 B, K tile 64",
         [&] { return mm(f32({4, 32}), f32({4, 128}, {4, 64}), t(DType::q4_0, {128, 32}, {64, 32}, 1)); }, true},
        {"q4_0 B, K tile 48",
         [&] { return mm(f32({4, 32}), f32({4, 96}, {4, 48}), t(DType::q4_0, {96, 32}, {48, 32}, 1)); }, false},
        {"q8_0 B with f16 A",
         [&] { return mm(f32({4, 32}), f16({4, 64}), t(DType::q8_0, {64, 32}, {64, 32})); }, false},
        {"q8_0 A", [&] { return mm(f32({4, 8}), t(DType::q8_0, {4, 32}, {4, 32}, 1), f32({32, 8})); }, false},

        {"NT plain", [&] { return nt(f32({4, 8}), f32({4, 16}), f32({8, 16}, {4, 16})); }, true},
        {"NT batched", [&] { return nt(f32({2, 4, 8}), f32({2, 4, 16}), f32({8, 16})); }, true},
        {"NT batch differs", [&] { return nt(f32({3, 4, 8}), f32({2, 4, 16}), f32({8, 16})); }, false},
        {"NT K split over tiles", [&] { return nt(f32({4, 8}), f32({4, 16}), f32({8, 16}, {8, 8})); }, false},
        {"NT q8_0 along K", [&] { return nt(f32({4, 8}), f32({4, 32}), t(DType::q8_0, {8, 32}, {8, 32}, 1)); }, true},
        {"NT q8_0 along N",
         [&] { return nt(f32({4, 32}), f32({4, 32}), t(DType::q8_0, {32, 32}, {32, 32}, 0)); }, false},
        {"NT f16 A", [&] { return nt(f32({4, 8}), f16({4, 16}), f32({8, 16})); }, false},
        {"NT rank-3 B", [&] { return nt(f32({4, 8}), f32({4, 16}), f32({1, 8, 16})); }, false},
        {"NT N differs", [&] { return nt(f32({4, 9}), f32({4, 16}), f32({8, 16})); }, false},
    });
}

// Operand axes are matched from the right. An operand axis may be missing or have extent 1, and
// the axes that are present with full extent must be cut like those of out: b of shape {8} goes
// with an out tile of {2, 4} if its own tile is 4, not if it is 8.
TEST_F(StepCheck, ElementwiseBinary) {
    // rank is the output rank recorded in the broadcast plan, passed apart from the tensors so
    // that the two can disagree. The defaults suit an ordinary add; kind stays identical even in
    // the rows where b is broadcast, and those are still accepted for add.
    auto ew = [](uint32_t out, uint32_t a, uint32_t b, uint8_t rank,
                 ElemwiseBinaryOp op = ElemwiseBinaryOp::add,
                 ElementwiseBroadcastKind kind = ElementwiseBroadcastKind::identical) {
        return Step(StepElemwiseBinaryTiled{
            .out = out, .a = a, .b = b, .op = op, .broadcast = {.kind = kind, .output_rank = rank}});
    };
    // The gate operation is held to narrower rules than the others: f32 only, a plan of kind
    // identical, and a b of the full shape. The last gate row claims identical but passes b as {1,
    // 8}, so the shapes must be checked as well as the claimed kind.
    const auto gate = ElemwiseBinaryOp::gate;
    run({
        {"identical", [&] { return ew(f32({4, 8}, {2, 8}), f32({4, 8}, {2, 8}), f32({4, 8}, {2, 8}), 2); }, true},
        {"missing leading axis", [&] { return ew(f32({4, 8}, {2, 4}), f32({4, 8}, {2, 4}), f32({8}, {4}), 2); },
         true},
        {"extent-1 axis in one tile",
         [&] { return ew(f32({4, 8}, {2, 4}), f32({4, 8}, {2, 4}), f32({1, 8}, {1, 4}), 2); }, true},
        {"broadcast operand tiled unlike out",
         [&] { return ew(f32({4, 8}, {2, 4}), f32({4, 8}, {2, 4}), f32({8}, {8}), 2); }, false},
        {"a tiled unlike out", [&] { return ew(f32({4, 8}), f32({4, 8}, {2, 8}), f32({4, 8}), 2); }, false},
        {"extents 3 and 4", [&] { return ew(f32({4, 8}), f32({4, 8}), f32({3, 8}), 2); }, false},
        {"out not the larger extent", [&] { return ew(f32({1, 8}), f32({4, 8}), f32({1, 8}), 2); }, false},
        {"plan rank differs", [&] { return ew(f32({4, 8}), f32({4, 8}), f32({4, 8}), 3); }, false},
        {"operand of higher rank", [&] { return ew(f32({8}), f32({1, 8}), f32({8}), 1); }, false},
        {"types differ", [&] { return ew(f32({4, 8}), f32({4, 8}), f16({4, 8}), 2); }, false},
        {"i32 comparison",
         [&] { return ew(i32({4}), i32({4}), i32({4}), 1, ElemwiseBinaryOp::lt); }, true},
        {"quantized",
         [&] {
             // One id serves as out, a and b. Types, shapes and tiles then agree trivially, which
             // leaves the quantized type as the reason for the refusal.
             uint32_t q = t(DType::q8_0, {32}, {32});
             return ew(q, q, q, 1);
         },
         false},
        {"gate f32", [&] { return ew(f32({4, 8}), f32({4, 8}), f32({4, 8}), 2, gate); }, true},
        {"gate f16", [&] { return ew(f16({4, 8}), f16({4, 8}), f16({4, 8}), 2, gate); }, false},
        {"gate not identical",
         [&] {
             // Same shapes, type and tiles as the accepted f32 row; only the kind in the plan is
             // changed.
             return ew(f32({4, 8}), f32({4, 8}), f32({4, 8}), 2, gate, ElementwiseBroadcastKind::generic);
         },
         false},
        {"gate with a broadcast b", [&] { return ew(f32({4, 8}), f32({4, 8}), f32({1, 8}), 2, gate); }, false},
    });
}

// The three steps go from strict to loose on types: unary refuses q8_0, copy takes it as long as
// both sides match, and cast takes only certain pairs. All of them want equal shapes and equal
// tiles.
TEST_F(StepCheck, UnaryCopyCast) {
    // The target type is stated twice, as the type of out and as to_dtype, and the two must agree.
    // An f16 source with an f32 out and to_dtype f16 is refused although f16 to f32 and f16 to f16
    // are both allowed.
    auto cast = [](uint32_t out, uint32_t x, DType to) { return Step(StepCastTiled{.out = out, .x = x, .to_dtype = to}); };
    // The pairs are not symmetric or transitive: f32 to i32 and f16 to f32 pass, but f16 to i32
    // does not, and i8 to f32 is refused where i32 to f32 passes. A new pair needs its own row.
    run({
        {"unary", [&] { return Step(StepUnaryTiled{.out = f16({4, 8}, {2, 8}), .a = f16({4, 8}, {2, 8})}); }, true},
        {"unary tiles differ", [&] { return Step(StepUnaryTiled{.out = f32({4, 8}), .a = f32({4, 8}, {2, 8})}); },
         false},
        {"unary types differ", [&] { return Step(StepUnaryTiled{.out = f32({4}), .a = f16({4})}); }, false},
        {"unary on q8_0",
         [&] {
             uint32_t q = t(DType::q8_0, {32}, {32});
             return Step(StepUnaryTiled{.out = q, .a = q});
         },
         false},
        {"copy of q8_0",
         [&] {
             // The same type that unary refuses is accepted here. Blocks run along axis 1, whose
             // extent of 32 is exactly one block, so cutting the rows into tiles of 1 splits no
             // block.
             return Step(StepCopyTiled{.dst = t(DType::q8_0, {2, 32}, {1, 32}, 1),
                                       .src = t(DType::q8_0, {2, 32}, {1, 32}, 1)});
         },
         true},
        {"copy shapes differ", [&] { return Step(StepCopyTiled{.dst = f32({4, 8}), .src = f32({8, 4})}); }, false},
        {"cast i32 to f32", [&] { return cast(f32({4}), i32({4}), DType::f32); }, true},
        {"cast i8 to f32", [&] { return cast(f32({4}), t(DType::i8, {4}), DType::f32); }, false},
        {"cast f32 to f16", [&] { return cast(f16({4}), f32({4}), DType::f16); }, true},
        {"cast f16 to f32", [&] { return cast(f32({4}), f16({4}), DType::f32); }, true},
        {"cast f32 to i32", [&] { return cast(i32({4}), f32({4}), DType::i32); }, true},
        {"cast f16 to i32", [&] { return cast(i32({4}), f16({4}), DType::i32); }, false},
        {"cast to its own type", [&] { return cast(f16({4}), f16({4}), DType::f16); }, true},
        {"out is not to_dtype", [&] { return cast(f32({4}), f16({4}), DType::f16); }, false},
        {"quantized cast",
         [&] {
             uint32_t q = t(DType::q8_0, {32}, {32});
             return cast(q, q, DType::q8_0);
         },
         false},
        {"cast tiles differ", [&] { return cast(f32({8}, {4}), i32({8}), DType::f32); }, false},
    });
}

// The limit of 256 applies to one tile. With more than one axis it bounds the product of the tile
// extents off the softmax axis, so an axis of 4096 does not count; with rank 1 it bounds the tile
// itself, 256 passing and 257 not.
TEST_F(StepCheck, Softmax) {
    auto sm = [](uint32_t out, uint32_t a, int32_t axis) {
        return Step(StepSoftmaxTiled{.out = out, .a = a, .axis = axis});
    };
    // Builds two separate tensors of equal type, shape and tile, for rows that are about the axis,
    // the type or the size of a tile. Rows where out and a must differ call sm directly.
    auto same = [&](DType dt, Sizes shape, Sizes tile, int32_t axis) {
        return sm(t(dt, shape, tile), t(dt, shape, tile), axis);
    };
    // A negative axis counts from the end: for rank 3, -3 is axis 0 and the last one allowed, -4
    // would be -1, and 3 lies one past the last axis. In the row with axis 0 over {4096, 16, 16}
    // the rows are 16 · 16 = 256, which is just within the limit.
    run({
        {"rank 1, tile 256", [&] { return same(DType::f32, {1000}, {256}, 0); }, true},
        {"rank 1, tile 257", [&] { return same(DType::f32, {1000}, {257}, 0); }, false},
        // 16·16 rows of one tile pass, 16·17 do not.
        {"rank 3, 256 rows", [&] { return same(DType::f32, {16, 16, 4096}, {16, 16, 4096}, -1); }, true},
        {"rank 3, 272 rows", [&] { return same(DType::f32, {16, 17, 4096}, {16, 17, 4096}, -1); }, false},
        {"rows counted off the axis", [&] { return same(DType::f16, {4096, 16, 16}, {4096, 16, 16}, 0); }, true},
        {"axis -3 of rank 3", [&] { return same(DType::f32, {2, 3, 4}, {2, 3, 4}, -3); }, true},
        {"axis -4 of rank 3", [&] { return same(DType::f32, {2, 3, 4}, {2, 3, 4}, -4); }, false},
        {"axis 3 of rank 3", [&] { return same(DType::f32, {2, 3, 4}, {2, 3, 4}, 3); }, false},
        {"i32", [&] { return same(DType::i32, {4}, {4}, 0); }, false},
        {"types differ", [&] { return sm(f32({4}), f16({4}), 0); }, false},
        {"tiles differ", [&] { return sm(f32({4, 8}, {2, 8}), f32({4, 8}), -1); }, false},
    });
}

// gamma and beta cover the trailing axes of x, and their rank tells how many axes are normalized.
// With x {3, 4, 8} in tiles {1, 2, 8}, a gamma of {4, 8} normalizes two axes and must use the tile
// {2, 8}, the tail of x's tile.
TEST_F(StepCheck, Norms) {
    // eps has a usable default, so the rows that pass it are the ones about its range: it must be
    // greater than zero, and NaN does not count as such.
    auto ln = [](uint32_t out, uint32_t x, uint32_t g, uint32_t b, float eps = 1e-5f) {
        return Step(StepLayerNormTiled{.out = out, .x = x, .gamma = g, .beta = b, .eps = eps});
    };
    // eps is fixed because the layer norm rows already cover it. An empty res leaves the residual
    // out, and the narrower rules for it then do not apply.
    auto rms = [](uint32_t out, uint32_t x, uint32_t g, uint32_t b, OptId res) {
        return Step(StepRMSNormTiled{.out = out, .x = x, .gamma = g, .beta = b, .eps = 1e-6f, .residual = res});
    };
    // With a residual the step accepts less: f32 only, one normalized axis, that axis uncut in the
    // tile, and the residual tiled like out. The f16 row without a residual passes, and the f16
    // row with one is its refused counterpart.
    run({
        {"layer norm", [&] { return ln(f32({4, 8}, {2, 8}), f32({4, 8}, {2, 8}), f32({8}), f32({8})); }, true},
        {"over two axes",
         [&] { return ln(f16({3, 4, 8}, {1, 2, 8}), f16({3, 4, 8}, {1, 2, 8}), f16({4, 8}, {2, 8}), f16({4, 8}, {2, 8})); },
         true},
        {"gamma tiled unlike out",
         [&] { return ln(f32({4, 8}), f32({4, 8}), f32({8}, {4}), f32({8}, {4})); }, false},
        {"beta tiled unlike gamma",
         [&] { return ln(f32({4, 8}, {4, 4}), f32({4, 8}, {4, 4}), f32({8}, {4}), f32({8}, {8})); }, false},
        {"gamma extent differs", [&] { return ln(f32({4, 8}), f32({4, 8}), f32({7}), f32({7})); }, false},
        {"beta rank differs", [&] { return ln(f32({4, 8}), f32({4, 8}), f32({8}), f32({1, 8})); }, false},
        {"gamma of higher rank", [&] { return ln(f32({8}), f32({8}), f32({1, 8}), f32({1, 8})); }, false},
        {"x tiled unlike out", [&] { return ln(f32({4, 8}), f32({4, 8}, {2, 8}), f32({8}), f32({8})); }, false},
        {"eps 0", [&] { return ln(f32({8}), f32({8}), f32({8}), f32({8}), 0.0f); }, false},
        {"eps NaN", [&] { return ln(f32({8}), f32({8}), f32({8}), f32({8}), kNaN); }, false},
        {"eps negative", [&] { return ln(f32({8}), f32({8}), f32({8}), f32({8}), -1.0f); }, false},
        {"rms without residual", [&] { return rms(f16({4, 8}), f16({4, 8}), f16({8}), f16({8}), {}); }, true},
        {"rms with residual",
         [&] { return rms(f32({4, 8}, {2, 8}), f32({4, 8}, {2, 8}), f32({8}), f32({8}), f32({4, 8}, {2, 8})); },
         true},
        {"residual with the row split",
         [&] { return rms(f32({4, 8}, {2, 4}), f32({4, 8}, {2, 4}), f32({8}, {4}), f32({8}, {4}), f32({4, 8}, {2, 4})); },
         false},
        {"residual tiled unlike out",
         [&] { return rms(f32({4, 8}, {2, 8}), f32({4, 8}, {2, 8}), f32({8}), f32({8}), f32({4, 8})); }, false},
        {"residual on f16", [&] { return rms(f16({4, 8}), f16({4, 8}), f16({8}), f16({8}), f16({4, 8})); }, false},
        {"residual over two axes",
         [&] { return rms(f32({4, 8}), f32({4, 8}), f32({4, 8}), f32({4, 8}), f32({4, 8})); }, false},
    });
}

TEST_F(StepCheck, Attention) {
    // B 1, L_q 5, H_q 4, d_k 8; L_kv 7, H_kv 2, d_v 6.
    auto att = [&](DType in, Sizes q_tile = {}, float scale = 0.5f, float cap = 0.0f) {
        // Out is f32 for both input types and holds one query head per tile. Its last extent is
        // d_v (6) and not d_k (8): d_k only has to agree between q and k.
        return StepAttentionTiled{.out = f32({1, 5, 4, 6}, {1, 5, 1, 6}),
                                  .q = t(in, {1, 5, 4, 8}, q_tile),
                                  .k = t(in, {1, 7, 2, 8}),
                                  .v = t(in, {1, 7, 2, 6}),
                                  .scale = scale,
                                  .attn_logits_soft_cap = cap};
    };
    // Queries may be cut along the sequence, as in the f16 row with tiles of one position, but not
    // through a head: a tile of 4 over d_k 8 is refused. The scale must be finite and not zero.
    // The soft cap may be 0, the default here, or positive, but neither negative nor NaN.
    run({
        {"f32", [&] { return Step(att(DType::f32)); }, true},
        {"f16 inputs", [&] { return Step(att(DType::f16, {1, 1, 4, 8})); }, true},
        {"head size split", [&] { return Step(att(DType::f32, {1, 5, 4, 4})); }, false},
        {"f16 output",
         [&] {
             auto s = att(DType::f32);
             // Replaces the f32 output while the inputs stay f32. The f16 row above shows that f16
             // inputs are fine, so the output type has a rule of its own.
             s.out = f16({1, 5, 4, 6});
             return Step(s);
         },
         false},
        {"heads 4 over 3",
         [&] {
             // The 4 query heads share the key heads evenly, two to each of 2. With 3 there is no
             // even split. k and v are changed together so that they still agree with each other.
             auto s = att(DType::f32);
             s.k = f32({1, 7, 3, 8});
             s.v = f32({1, 7, 3, 6});
             return Step(s);
         },
         false},
        {"v length differs",
         [&] {
             auto s = att(DType::f32);
             // v must have one entry for every key: 6 entries do not match the 7 in k.
             s.v = f32({1, 6, 2, 6});
             return Step(s);
         },
         false},
        {"scale 0", [&] { return Step(att(DType::f32, {}, 0.0f)); }, false},
        {"scale inf", [&] { return Step(att(DType::f32, {}, kInf)); }, false},
        {"soft cap 30", [&] { return Step(att(DType::f32, {}, 0.5f, 30.0f)); }, true},
        {"soft cap negative", [&] { return Step(att(DType::f32, {}, 0.5f, -1.0f)); }, false},
        {"soft cap NaN", [&] { return Step(att(DType::f32, {}, 0.5f, kNaN)); }, false},
        {"positions and lengths",
         [&] {
             auto s = att(DType::f32);
             // Positions are given per batch and query, here 1×5, and lengths per batch, here 1.
             // Both must be i32 and both are optional, as the plain rows leave them out.
             s.query_positions = i32({1, 5});
             s.kv_lengths = i32({1});
             return Step(s);
         },
         true},
        {"positions of the wrong length",
         [&] {
             auto s = att(DType::f32);
             // Four positions for five queries.
             s.query_positions = i32({1, 4});
             return Step(s);
         },
         false},
        {"f32 lengths",
         [&] {
             auto s = att(DType::f32);
             s.kv_lengths = f32({1});
             return Step(s);
         },
         false},
    });
}

TEST_F(StepCheck, RelPosAttention) {
    // B 1, T_q 4, H 2, d 8; T_kv 6; P 11.
    auto rp = [&](size_t zero_index = 5) {
        // The inputs are deliberately cut in different ways: q and k hold one head per tile and v
        // holds both, and the step is still accepted. The zero index 5 is the middle of the 11
        // relative positions.
        return StepRelPosMHATiled{.relative_zero_index = zero_index,
                                  .out = f32({1, 4, 2, 8}, {1, 4, 1, 8}),
                                  .q = f32({1, 4, 2, 8}, {1, 4, 1, 8}),
                                  .k = f32({1, 6, 2, 8}, {1, 6, 1, 8}),
                                  .v = f32({1, 6, 2, 8}, {1, 6, 2, 8}),
                                  .pos_emb = f32({2, 11, 8}, {1, 11, 8}),
                                  .pos_bias_u = f32({2, 8}),
                                  .pos_bias_v = f32({2, 8}),
                                  .scale = 0.25f};
    };
    // Each row takes a fresh valid step and applies one change, so that a refusal can be traced to
    // that change. The edit is a generic lambda that gets the step by reference.
    auto with = [&](auto edit) {
        auto s = rp();
        edit(s);
        return Step(s);
    };
    // The zero index only has to lie within the 11 positions, so 10 passes and 11 does not. The
    // mask is T_q × T_kv, here 4×6, in a single tile. Out needs one head per tile, while q may
    // keep both heads together. The keys may be cut along their length, 3 of 6, but not through a
    // head, 4 of 8.
    run({
        {"plain", [&] { return Step(rp()); }, true},
        {"zero index 10", [&] { return Step(rp(10)); }, true},
        {"zero index 11", [&] { return Step(rp(11)); }, false},
        {"mask", [&] { return with([&](auto& s) { s.mask = f32({4, 6}); }); }, true},
        {"mask split", [&] { return with([&](auto& s) { s.mask = f32({4, 6}, {2, 6}); }); }, false},
        {"out with two heads per tile",
         [&] { return with([&](auto& s) { s.out = f32({1, 4, 2, 8}); }); }, false},
        {"more queries than keys",
         [&] {
             return with([&](auto& s) {
                 // out and q grow together to 7 queries, so their shapes still agree. What is left
                 // is that 7 queries exceed the 6 keys.
                 s.out = f32({1, 7, 2, 8}, {1, 7, 1, 8});
                 s.q = f32({1, 7, 2, 8}, {1, 7, 1, 8});
             });
         },
         false},
        {"f16 query", [&] { return with([&](auto& s) { s.q = f16({1, 4, 2, 8}, {1, 4, 1, 8}); }); }, false},
        {"key length split", [&] { return with([&](auto& s) { s.k = f32({1, 6, 2, 8}, {1, 3, 1, 8}); }); },
         true},
        {"query heads together", [&] { return with([&](auto& s) { s.q = f32({1, 4, 2, 8}); }); }, true},
        {"key rows split", [&] { return with([&](auto& s) { s.k = f32({1, 6, 2, 8}, {1, 6, 1, 4}); }); },
         false},
        {"bias heads differ", [&] { return with([&](auto& s) { s.pos_bias_v = f32({1, 8}); }); }, false},
        {"scale NaN", [&] { return with([](auto& s) { s.scale = kNaN; }); }, false},
    });
}

// Argmax works along the last axis and may keep that axis as 1 or drop it: {3, 1} and {3} both
// pass for an input of {3, 10}. Its input may lie in several tiles, its output may not. For top-k,
// k runs from 1 to the row length, so 10 of 10 passes and 0 and 11 do not; values have the type of
// the input and indices are i32. The buffer of a scatter must be one tile.
TEST_F(StepCheck, IndexAndReduce) {
    // A reduction along one axis drops that axis: {3, 4} over axis 0 gives {4}, and {1, 4} is
    // refused. A vector is the exception, since dropping its only axis would leave no shape, so
    // {9} gives {1}. Reducing everything likewise ends in a single element.
    run({
        {"argmax", [&] { return Step(StepArgMax{.axis = 1, .out = i32({3, 1}), .a = f16({3, 10})}); }, true},
        {"argmax not on the last axis",
         [&] { return Step(StepArgMax{.axis = 0, .out = i32({1, 10}), .a = f32({3, 10})}); }, false},
        {"argmax over an input in several tiles",
         [&] { return Step(StepArgMax{.axis = 1, .out = i32({3}), .a = f32({3, 10}, {3, 5})}); }, true},
        {"argmax into a split output",
         [&] { return Step(StepArgMax{.axis = 1, .out = i32({3}, {1}), .a = f32({3, 10})}); }, false},
        {"argmax into f32", [&] { return Step(StepArgMax{.axis = 1, .out = f32({3}), .a = f32({3, 10})}); }, false},
        {"top-k",
         [&] { return Step(StepTopK{.k = 4, .axis = 1, .values = f32({3, 4}), .indices = i32({3, 4}), .a = f32({3, 10})}); },
         true},
        {"top-k of the whole row",
         [&] { return Step(StepTopK{.k = 10, .axis = 1, .values = f32({3, 10}), .indices = i32({3, 10}), .a = f32({3, 10})}); },
         true},
        {"k 0",
         [&] { return Step(StepTopK{.k = 0, .axis = 1, .values = f32({3, 1}), .indices = i32({3, 1}), .a = f32({3, 10})}); },
         false},
        {"k beyond the row",
         [&] { return Step(StepTopK{.k = 11, .axis = 1, .values = f32({3, 11}), .indices = i32({3, 11}), .a = f32({3, 10})}); },
         false},
        {"values of another type",
         [&] { return Step(StepTopK{.k = 4, .axis = 1, .values = f16({3, 4}), .indices = i32({3, 4}), .a = f32({3, 10})}); },
         false},
        {"indices of the wrong extent",
         [&] { return Step(StepTopK{.k = 4, .axis = 1, .values = f32({3, 4}), .indices = i32({2, 4}), .a = f32({3, 10})}); },
         false},
        {"scatter row",
         [&] { return Step(StepScatterRow{.buf = f32({8, 4}), .idx = i32({1}), .src = f32({1, 4})}); }, true},
        {"scatter into a split buffer",
         [&] { return Step(StepScatterRow{.buf = f32({8, 4}, {4, 4}), .idx = i32({1}), .src = f32({1, 4})}); },
         false},
        {"scatter with f32 index",
         [&] { return Step(StepScatterRow{.buf = f32({8, 4}), .idx = f32({1}), .src = f32({1, 4})}); }, false},
        {"scatter into q8_0",
         [&] {
             uint32_t q = t(DType::q8_0, {2, 32}, {2, 32}, 1);
             return Step(StepScatterRow{.buf = q, .idx = i32({1}), .src = q});
         },
         false},
        // mean over every element is accepted for i32, along one axis it is not.
        {"reduce all, i32 mean",
         [&] { return Step(StepReduceAll{.out = i32({1}), .a = i32({3, 4}), .op = ReduceOp::mean}); }, true},
        {"reduce all into two", [&] { return Step(StepReduceAll{.out = f32({2}), .a = f32({3, 4})}); }, false},
        {"reduce axis, i32 mean",
         [&] { return Step(StepReduceAxis{.axis = 1, .out = i32({3}), .a = i32({3, 4}), .op = ReduceOp::mean}); },
         false},
        {"reduce axis, i32 sum", [&] { return Step(StepReduceAxis{.axis = 1, .out = i32({3}), .a = i32({3, 4})}); },
         true},
        {"reduce axis 0", [&] { return Step(StepReduceAxis{.axis = 0, .out = f32({4}), .a = f32({3, 4})}); }, true},
        {"reduce axis keeps the axis",
         [&] { return Step(StepReduceAxis{.axis = 0, .out = f32({1, 4}), .a = f32({3, 4})}); }, false},
        {"reduce axis beyond", [&] { return Step(StepReduceAxis{.axis = 2, .out = f32({3}), .a = f32({3, 4})}); },
         false},
        {"reduce a vector", [&] { return Step(StepReduceAxis{.axis = 0, .out = f16({1}), .a = f16({9})}); }, true},
    });
}

// The extents along the axis must add up to that of out, as 3 + 4 = 7, and the other extents and
// the types must match. Tiles are free: in the first row one input is cut into single rows and the
// other is whole.
TEST_F(StepCheck, Concat) {
    auto cat = [](size_t axis, uint32_t out, std::vector<uint32_t> in) {
        // The result of make is dereferenced without a look, so these rows may only pass what make
        // accepts. Steps that it would not build are made valid first and then altered, as in the
        // row with seventeen inputs.
        return Step(*StepConcatScalar::make(axis, out, in));
    };
    run({
        {"two inputs", [&] { return cat(1, f32({2, 7}), {f32({2, 3}, {1, 3}), f32({2, 4})}); }, true},
        {"one input", [&] { return cat(0, i32({5}), {i32({5})}); }, true},
        {"no input", [&] { return cat(0, f32({5}), {}); }, false},
        {"sum short of out", [&] { return cat(1, f32({2, 8}), {f32({2, 3}), f32({2, 4})}); }, false},
        {"other axis differs", [&] { return cat(1, f32({2, 7}), {f32({2, 3}), f32({3, 4})}); }, false},
        {"types differ", [&] { return cat(0, f32({7}), {f32({3}), f16({4})}); }, false},
        {"axis beyond the rank", [&] { return cat(1, f32({7}), {f32({7})}); }, false},
        {"sixteen inputs",
         [&] {
             // One tensor may appear as several inputs. Sixteen columns of width 1 fill the 16
             // columns of out, which is also the largest count accepted.
             uint32_t x = f32({2, 1});
             return cat(1, f32({2, 16}), std::vector<uint32_t>(16, x));
         },
         true},
        {"seventeen inputs counted",
         [&] {
             uint32_t x = f32({2, 1});
             // The step is built with sixteen inputs and its count raised by hand afterwards. Out
             // is 17 wide, so a sum over seventeen inputs of width 1 would agree, and the count
             // itself has to be what is refused.
             StepConcatScalar s = *StepConcatScalar::make(1, f32({2, 17}), std::vector<uint32_t>(16, x));
             s.input_count = 17;
             return Step(s);
         },
         false},
        // No creatable tensor is that long; the record is stretched in place.
        {"lengths overflow",
         [&] {
             // Two lengths of 2^63 add up to 2^64, which wraps to 0 in a 64-bit size_t; with the
             // last input of 4 the wrapped sum is 4, exactly the length of out. A plain sum would
             // therefore accept the step, and only a check for overflow refuses it.
             uint32_t x = t(DType::i8, {4});
             (*mgr.getMut(x))->shape_storage[0] = size_t(1) << 63;
             return cat(0, t(DType::i8, {4}), {x, x, t(DType::i8, {4})});
         },
         false},
    });
}

// Both steps copy whole rows chosen by i32 indices. Data may be cut between rows, but the gathers
// here refuse to have a row spread over tiles, and the indices must be in one tile.
TEST_F(StepCheck, Gathers) {
    // The shape of out is the shape of the indices followed by the row width: indices {2, 3} into
    // a table of {100, 16} give {2, 3, 16}.
    auto rows = [](uint32_t out, uint32_t table, uint32_t idx) {
        return Step(StepGatherRowsTiled{.out = out, .table = table, .indices = idx});
    };
    // Data is batch × rows × width, and each batch entry has its own line of indices. The
    // defaults, axis 1 with one batch axis, are the combination used by the accepted row; changing
    // either one alone is refused.
    auto gather = [](uint32_t out, uint32_t data, uint32_t idx, uint8_t axis = 1, uint8_t batch = 1) {
        return Step(StepGatherTiled{.out = out, .data = data, .indices = idx, .axis = axis, .batch_dims = batch});
    };
    // A q8_0 table is decoded on the way out, so an f16 output is fine there, while an f32 table
    // does not narrow to f16. Its blocks must run along the row (axis 1): the table with blocks
    // along axis 0 is refused although its tiles of 32 rows hold whole blocks. q4_0 tables are not
    // taken at all.
    run({
        {"rows of an f32 table", [&] { return rows(f32({2, 3, 16}, {1, 3, 16}), f32({100, 16}, {50, 16}), i32({2, 3})); },
         true},
        {"rows of a q8_0 table into f16",
         [&] { return rows(f16({2, 3, 64}), t(DType::q8_0, {100, 64}, {10, 64}, 1), i32({2, 3})); }, true},
        {"q8_0 table quantized along rows",
         [&] { return rows(f32({2, 3, 64}), t(DType::q8_0, {64, 64}, {32, 64}, 0), i32({2, 3})); }, false},
        {"q8_0 row split over tiles",
         [&] { return rows(f32({2, 3, 64}, {2, 3, 32}), t(DType::q8_0, {100, 64}, {10, 32}, 1), i32({2, 3})); },
         false},
        {"q4_0 table", [&] { return rows(f32({2, 3, 64}), t(DType::q4_0, {100, 64}, {10, 64}, 1), i32({2, 3})); },
         false},
        {"f16 out of an f32 table", [&] { return rows(f16({2, 3, 16}), f32({100, 16}), i32({2, 3})); }, false},
        {"f32 indices", [&] { return rows(f32({2, 3, 16}), f32({100, 16}), f32({2, 3})); }, false},
        {"indices split", [&] { return rows(f32({2, 3, 16}), f32({100, 16}), i32({2, 3}, {1, 3})); }, false},
        {"out extent differs", [&] { return rows(f32({2, 3, 8}), f32({100, 16}), i32({2, 3})); }, false},
        {"gather", [&] { return gather(f32({2, 3, 16}, {1, 3, 16}), f32({2, 10, 16}, {1, 5, 16}), i32({2, 3})); }, true},
        {"gather axis 0", [&] { return gather(f32({2, 3, 16}), f32({2, 10, 16}), i32({2, 3}), 0); }, false},
        {"gather without batch", [&] { return gather(f32({2, 3, 16}), f32({2, 10, 16}), i32({2, 3}), 1, 0); }, false},
        {"batch differs", [&] { return gather(f32({2, 3, 16}), f32({2, 10, 16}), i32({3, 3})); }, false},
        {"rows split", [&] { return gather(f32({2, 3, 16}), f32({2, 10, 16}, {2, 10, 8}), i32({2, 3})); }, false},
        {"i32 data", [&] { return gather(i32({2, 3, 16}), i32({2, 10, 16}), i32({2, 3})); }, false},
    });
}

TEST_F(StepCheck, RopeAndSequenceAppend) {
    // x and out are cut into two tiles of 3 positions, so pos_tile has to be {1, 3} for each tile
    // to find its positions in one matching tile. The other parameters default to accepted values,
    // and a row names only those it tests.
    auto rope = [&](Sizes pos_tile, float base = 10000.0f, float scale = 1.0f, float prop = 1.0f) {
        return Step(StepRoPE1DTiled{.out = f32({1, 6, 4, 8}, {1, 3, 4, 8}),
                                    .x = f32({1, 6, 4, 8}, {1, 3, 4, 8}),
                                    .positions = i32({1, 6}, pos_tile),
                                    .base_frequency = base,
                                    .scale_factor = scale,
                                    .rope_proportion = prop});
    };
    // The cache is batch × capacity × heads × head size, new_kv has the same layout with its own
    // length, and end_index holds one i32 per batch entry.
    auto append = [](uint32_t cache, uint32_t kv, uint32_t end) {
        return Step(StepSequenceAppendTiled{.cache = cache, .new_kv = kv, .end_index = end});
    };
    // The proportion runs from 0, which rotates nothing, to 1, both included. The cache may be cut
    // by sequence, batch or head, as the two accepted appends show, but a tile of 4 through a head
    // of 8 is refused.
    run({
        {"rope", [&] { return rope({1, 3}); }, true},
        {"positions tiled unlike out", [&] { return rope({1, 6}); }, false},
        {"no rotation", [&] { return rope({1, 3}, 10000.0f, 1.0f, 0.0f); }, true},
        {"proportion above 1", [&] { return rope({1, 3}, 10000.0f, 1.0f, 1.5f); }, false},
        {"base 0", [&] { return rope({1, 3}, 0.0f); }, false},
        {"scale inf", [&] { return rope({1, 3}, 10000.0f, kInf); }, false},
        {"head split",
         [&] {
             // The length is one tile here, so positions in a single tile match it. The tile of 4
             // over a head size of 8 is the point of the row.
             return Step(StepRoPE1DTiled{.out = f32({1, 6, 4, 8}, {1, 6, 4, 4}),
                                         .x = f32({1, 6, 4, 8}, {1, 6, 4, 4}),
                                         .positions = i32({1, 6})});
         },
         false},
        {"append", [&] { return append(f32({1, 16, 2, 8}, {1, 4, 2, 8}), f32({1, 3, 2, 8}), i32({1})); }, true},
        {"append f16", [&] { return append(f16({2, 16, 2, 8}, {1, 16, 1, 8}), f16({2, 1, 2, 8}), i32({2})); }, true},
        {"heads differ", [&] { return append(f32({1, 16, 2, 8}), f32({1, 3, 1, 8}), i32({1})); }, false},
        {"end of another batch", [&] { return append(f32({1, 16, 2, 8}), f32({1, 3, 2, 8}), i32({2})); }, false},
        {"head split", [&] { return append(f32({1, 16, 2, 8}, {1, 16, 2, 4}), f32({1, 3, 2, 8}), i32({1})); },
         false},
        {"new rows of another type", [&] { return append(f32({1, 16, 2, 8}), f16({1, 3, 2, 8}), i32({1})); },
         false},
    });
}

TEST_F(StepCheck, LSTMCell) {
    // batch 2, input 3, hidden 4.
    auto cell = [&] {
        // With a hidden size of 4, out_state is 2 · 4 = 8 wide, since it carries two states side
        // by side. Both weight matrices have 4 · 4 = 16 columns, one set of 4 for each of four
        // groups, and their rows are the input size 3 and the hidden size 4.
        return StepLSTMCellFused{.out_state = f32({2, 8}),
                                 .x = f32({2, 3}),
                                 .h_prev = f32({2, 4}),
                                 .c_prev = f32({2, 4}),
                                 .w_ih = f32({3, 16}),
                                 .w_hh = f32({4, 16})};
    };
    auto with = [&](auto edit) {
        auto s = cell();
        edit(s);
        return Step(s);
    };
    // The biases are optional but not independent: the input bias may stand alone, the hidden bias
    // may not. Each has 16 entries, like the columns of the weights, so 12 is refused.
    run({
        {"no biases", [&] { return Step(cell()); }, true},
        {"both biases", [&] { return with([&](auto& s) { 
                 // Both are set in a single edit because the hidden bias without the input bias is
                 // a refused step.
                 s.b_ih = f32({16});
                 s.b_hh = f32({16});
              }); }, true},
        {"input bias only", [&] { return with([&](auto& s) { s.b_ih = f32({16}); }); }, true},
        {"hidden bias only", [&] { return with([&](auto& s) { s.b_hh = f32({16}); }); }, false},
        {"bias of 12", [&] { return with([&](auto& s) { s.b_ih = f32({12}); }); }, false},
        {"state of one half", [&] { return with([&](auto& s) { s.out_state = f32({2, 4}); }); }, false},
        {"input weights transposed", [&] { return with([&](auto& s) { s.w_ih = f32({16, 3}); }); }, false},
        {"cell of another batch", [&] { return with([&](auto& s) { s.c_prev = f32({1, 4}); }); }, false},
        {"f16 x", [&] { return with([&](auto& s) { s.x = f16({2, 3}); }); }, false},
    });
}

// Values handed from a branch or a loop body to the step's outputs must match them in type, shape
// and tile, so a body output cut into tiles of 2 does not fit a whole tensor of 4. Conditions and
// trip counts are single i32 elements.
TEST_F(StepCheck, ControlFlow) {
    // Wraps one output and its two sources into the lists that make expects. Rows with no outputs
    // or with many call make directly.
    auto branch = [&](uint32_t cond, uint32_t out, uint32_t then_out, uint32_t else_out) {
        return Step(*StepIf::make(cond, 0, 1, std::vector<uint32_t>{out}, std::vector<uint32_t>{then_out},
                                  std::vector<uint32_t>{else_out}));
    };
    // The order of the parameters differs from that of make, which takes the trip bound first.
    // Here the two optional operands lead, so that rows can leave them empty with {}.
    auto loop = [&](OptId trip, OptId cond, size_t max_trips, uint32_t carried, uint32_t body) {
        return Step(*StepLoop::make(max_trips, trip, cond, 0, std::vector<uint32_t>{carried},
                                    std::vector<uint32_t>{body}, false));
    };
    // A loop may do without a trip count and a condition as long as its static bound is not zero:
    // 8 passes with neither operand, 0 is refused.
    run({
        {"if", [&] { return branch(i32({1}), f32({8}, {4}), f32({8}, {4}), f32({8}, {4})); }, true},
        {"if without outputs", [&] { return Step(*StepIf::make(i32({1}), 0, 1, {}, {}, {})); }, true},
        {"f32 condition", [&] { return branch(f32({1}), f32({8}), f32({8}), f32({8})); }, false},
        {"condition of two", [&] { return branch(i32({2}), f32({8}), f32({8}), f32({8})); }, false},
        {"else tiled unlike the output", [&] { return branch(i32({1}), f32({8}), f32({8}), f32({8}, {4})); }, false},
        {"then of another type", [&] { return branch(i32({1}), f32({8}), f16({8}), f32({8})); }, false},
        {"sixteen outputs",
         [&] {
             // The same id fills all sixteen places in each list, which is enough because the
             // check compares output and source place by place and does not ask for distinct
             // tensors.
             std::vector<uint32_t> v(16, f32({8}));
             return Step(*StepIf::make(i32({1}), 0, 1, v, v, v));
         },
         true},
        {"seventeen outputs counted",
         [&] {
             std::vector<uint32_t> v(16, f32({8}));
             StepIf s = *StepIf::make(i32({1}), 0, 1, v, v, v);
             // Raised after make has built a valid step with sixteen outputs, so that the count is
             // the only thing wrong with it.
             s.output_count = 17;
             return Step(s);
         },
         false},
        {"loop", [&] { return loop(i32({1}), i32({1}), 8, f32({4}), f32({4})); }, true},
        {"loop without control operands", [&] { return loop({}, {}, 8, f32({4}), f32({4})); }, true},
        {"no trip bound", [&] { return loop({}, {}, 0, f32({4}), f32({4})); }, false},
        {"trip count of two", [&] { return loop(i32({2}), {}, 8, f32({4}), f32({4})); }, false},
        {"f32 condition", [&] { return loop({}, f32({1}), 8, f32({4}), f32({4})); }, false},
        {"body output tiled differently", [&] { return loop({}, {}, 8, f32({4}), f32({4}, {2})); }, false},
        {"seventeen carried counted",
         [&] {
             std::vector<uint32_t> v(16, f32({4}));
             StepLoop s = *StepLoop::make(8, {}, {}, 0, v, v, true);
             // The same limit holds for carried values: sixteen are built and the seventeenth
             // exists only in the count.
             s.carried_count = 17;
             return Step(s);
         },
         false},
    });
}

// A real transform of n samples yields n/2 + 1 complex values, stored as n + 2 floats: 4 gives 6
// and 16 gives 18. The sizes 2, 6 and 12 are refused even though their rows use the right output
// width, because the length must be a power of two and at least 4.
TEST_F(StepCheck, Signal) {
    auto rfft = [](size_t n, uint32_t out, uint32_t x) { return Step(StepRFFT{.n_fft = n, .out = out, .x = x}); };
    // num_frames is stated in the step and again as the middle extent of out, and the two must
    // agree: 6 against an out of 7 frames is refused.
    auto stft = [](size_t n, size_t hop, size_t frames, uint32_t out, uint32_t sig, uint32_t win) {
        return Step(StepSTFT{.n_fft = n, .hop_length = hop, .num_frames = frames, .out = out, .signal = sig, .window = win});
    };
    // The accepted STFT takes 7 frames, though 100 samples with a window of 16 and a hop of 4 have
    // room for (100 − 16) / 4 + 1 = 22. The frame count thus need not use up the signal. The
    // window must be exactly n_fft long.
    run({
        {"rfft 4 into 6", [&] { return rfft(4, f32({3, 6}), f32({3, 4})); }, true},
        {"rfft 2", [&] { return rfft(2, f32({3, 4}), f32({3, 2})); }, false},
        {"rfft 4 into 5", [&] { return rfft(4, f32({3, 5}), f32({3, 4})); }, false},
        {"rfft 6", [&] { return rfft(6, f32({8}), f32({6})); }, false},
        {"rfft length differs from n_fft", [&] { return rfft(8, f32({3, 10}), f32({3, 4})); }, false},
        {"rfft leading differs", [&] { return rfft(4, f32({2, 6}), f32({3, 4})); }, false},
        {"rfft f16", [&] { return rfft(4, f32({6}), f16({4})); }, false},
        {"stft", [&] { return stft(16, 4, 7, f32({2, 7, 18}), f32({2, 100}), f32({16})); }, true},
        {"stft hop 0", [&] { return stft(16, 0, 7, f32({2, 7, 18}), f32({2, 100}), f32({16})); }, false},
        {"stft window short", [&] { return stft(16, 4, 7, f32({2, 7, 18}), f32({2, 100}), f32({15})); }, false},
        {"stft frames differ", [&] { return stft(16, 4, 6, f32({2, 7, 18}), f32({2, 100}), f32({16})); }, false},
        {"stft n_fft 12", [&] { return stft(12, 4, 7, f32({2, 7, 14}), f32({2, 100}), f32({12})); }, false},
    });
}

// These steps move elements without changing their type, and each relaxes one thing: a retile
// changes only the tiles, a reshape only needs the same count, as 3 · 4 = 2 · 6, a transpose swaps
// the two axes of a matrix, and a slice takes a part.
TEST_F(StepCheck, Views) {
    // starts has one entry per axis, and start plus extent must stay within the source: 3 + 5 fits
    // into 8 but not into 7. The sum must not wrap either. With the largest size_t as start,
    // adding 5 gives 4, which would seem to fit into 8.
    auto slice = [](uint32_t dst, uint32_t src, std::vector<size_t> starts) {
        return Step(*StepSliceNDScalar::make(dst, src, starts));
    };
    run({
        {"retile", [&] { return Step(StepReTileCopyScalar{.dst = f32({6, 8}, {3, 8}), .src = f32({6, 8}, {6, 4})}); },
         true},
        {"retile shapes differ", [&] { return Step(StepReTileCopyScalar{.dst = f32({6, 8}), .src = f32({8, 6})}); },
         false},
        {"retile q8_0",
         [&] {
             // Both tilings keep the blocks along axis 1 whole, and the step is refused all the
             // same: retiling does not take quantized types. The plain copy above does, but
             // between equal tiles.
             return Step(StepReTileCopyScalar{.dst = t(DType::q8_0, {2, 32}, {1, 32}, 1),
                                              .src = t(DType::q8_0, {2, 32}, {2, 32}, 1)});
         },
         false},
        {"reshape", [&] { return Step(StepReshapeScalar{.dst = f32({3, 4}), .src = f32({2, 6})}); }, true},
        {"reshape across ranks", [&] { return Step(StepReshapeScalar{.dst = i32({12}), .src = i32({2, 2, 3})}); },
         true},
        {"reshape of another count", [&] { return Step(StepReshapeScalar{.dst = f32({13}), .src = f32({2, 6})}); },
         false},
        {"reshape types differ", [&] { return Step(StepReshapeScalar{.dst = f16({12}), .src = f32({2, 6})}); },
         false},
        {"transpose", [&] { return Step(StepTranspose2DScalar{.dst = f32({3, 2}), .src = f32({2, 3})}); }, true},
        {"transpose unswapped", [&] { return Step(StepTranspose2DScalar{.dst = f32({2, 3}), .src = f32({2, 3})}); },
         false},
        {"transpose rank 3",
         [&] { return Step(StepTranspose2DScalar{.dst = f32({1, 3, 2}), .src = f32({1, 2, 3})}); }, false},
        {"slice 3+5 of 8", [&] { return slice(f32({2, 5}), f32({2, 8}), {0, 3}); }, true},
        {"slice 3+5 of 7", [&] { return slice(f32({2, 5}), f32({2, 7}), {0, 3}); }, false},
        {"slice rank differs from the step's",
         [&] {
             StepSliceNDScalar s = *StepSliceNDScalar::make(f32({2, 5}), f32({2, 8}), std::vector<size_t>{0, 3});
             // The tensors and starts are those of the accepted slice. Only the rank stored in the
             // step is made to disagree with them.
             s.rank = 1;
             return Step(s);
         },
         false},
        {"slice start overflows",
         [&] { return slice(f32({2, 5}), f32({2, 8}), {0, std::numeric_limits<size_t>::max()}); }, false},
        {"transfer retiles", [&] { return Step(StepTransfer{.dst = f16({4, 8}, {4, 4}), .src = f16({4, 8})}); }, true},
        {"transfer types differ", [&] { return Step(StepTransfer{.dst = f16({4, 8}), .src = f32({4, 8})}); }, false},
        {"transfer shapes differ", [&] { return Step(StepTransfer{.dst = f32({8, 4}), .src = f32({4, 8})}); }, false},
    });
}

// The output length is (input + before + after − effective kernel) / stride + 1, rounded down,
// where the effective kernel is dilation · (kernel − 1) + 1. The function works on plain numbers,
// so this test needs no manager and no fixture.
TEST(StepConvOutDim, Table) {
    using step_validation::convOutDim;
    // Pushes the arithmetic past its range: one element of padding wraps the length to 0, and a
    // dilation this large wraps the effective kernel. Both must be reported and not computed with.
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    struct Case {
        size_t input, kernel, stride, dilation, before, after;
        // Empty means that the call must fail with Error::InvalidArgument.
        std::optional<size_t> want;
    };
    // In the first row the effective kernel is 2 · (3 − 1) + 1 = 5, which fits an input of 5
    // exactly once. In the row with stride 3, (10 − 3) / 3 is 2 after rounding, and one more makes
    // 3.
    const Case cases[] = {
        {5, 3, 1, 2, 0, 0, 1},        // effective kernel 5
        {4, 3, 1, 2, 0, 0, {}},       // shorter than the effective kernel
        {10, 3, 2, 1, 1, 1, 5},       // (12 − 3) / 2 + 1
        {10, 3, 3, 1, 0, 0, 3},       // rounded down
        {1, 1, 1, 1, 0, 0, 1},
        {10, 0, 1, 1, 0, 0, {}},      // kernel 0
        {10, 3, 0, 1, 0, 0, {}},      // stride 0
        {10, 3, 1, 0, 0, 0, {}},      // dilation 0
        {kMax, 1, 1, 1, 1, 0, {}},    // padded length overflows
        {10, 3, 1, kMax, 0, 0, {}},   // effective kernel overflows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.input << " k" << c.kernel << " s" << c.stride << " d" << c.dilation);
        auto r = convOutDim(c.input, c.kernel, c.stride, c.dilation, c.before, c.after);
        if (c.want) {
            // ASSERT guards the dereference on the next line, as the one in the other branch
            // guards the read of the error. Either failure ends the table.
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), Error::InvalidArgument);
        }
    }
}

// The 1-D and 2-D steps share their rules: lengths must follow from the padding, stride and
// dilation, weights are kernel, then input channels per group, then output channels, and the tiles
// of x and out must line up along the batch and the first spatial axis.
TEST_F(StepCheck, Convolution) {
    // x: batch 1, length 10, 4 channels; kernel 3, 6 output channels; "same" padding.
    auto c1 = [&] {
        // The padding keeps the length: (10 + 1 + 1 − 3) / 1 + 1 = 10. Leaving out pad_right gives
        // 9, which is why that edit alone is refused. Both tensors are cut into lengths of 5.
        return StepConv1DTiled{.pad_left = 1,
                               .pad_right = 1,
                               .out = f32({1, 10, 6}, {1, 5, 6}),
                               .x = f32({1, 10, 4}, {1, 5, 4}),
                               .w = f32({3, 4, 6})};
    };
    auto with1 = [&](auto edit) {
        auto s = c1();
        edit(s);
        return Step(s);
    };
    // x: batch 2, 8×8, 4 channels; kernel 3×3, 6 output channels.
    auto c2 = [&] {
        // Height and width follow the same sum, (8 + 1 + 1 − 3) / 1 + 1 = 8. Height is cut into
        // tiles of 4 on both sides and width is left whole.
        return StepConv2DTiled{.pad_top = 1,
                               .pad_bottom = 1,
                               .pad_left = 1,
                               .pad_right = 1,
                               .out = f32({2, 8, 8, 6}, {1, 4, 8, 6}),
                               .x = f32({2, 8, 8, 4}, {1, 4, 8, 4}),
                               .w = f32({3, 3, 4, 6})};
    };
    auto with2 = [&](auto edit) {
        auto s = c2();
        edit(s);
        return Step(s);
    };
    // Reflect padding is accepted when each side pads by less than the length it mirrors. In two
    // dimensions a height of 1 is refused even without vertical padding.
    run({
        {"conv1d", [&] { return Step(c1()); }, true},
        {"conv1d with bias", [&] { return with1([&](auto& s) { s.bias = f32({6}); }); }, true},
        {"bias of 5", [&] { return with1([&](auto& s) { s.bias = f32({5}); }); }, false},
        {"f16 bias", [&] { return with1([&](auto& s) { s.bias = f16({6}); }); }, false},
        {"two groups",
         [&] {
             return with1([&](auto& s) {
                 // With two groups each filter sees 4 / 2 = 2 input channels, so the middle extent
                 // of the weights shrinks to 2. Setting groups alone leaves it at 4 and is
                 // refused.
                 s.groups = 2;
                 s.w = f32({3, 2, 6});
             });
         },
         true},
        {"two groups, full-width weights", [&] { return with1([](auto& s) { s.groups = 2; }); }, false},
        {"output channels not split by groups",
         [&] {
             return with1([&](auto& s) {
                 s.groups = 2;
                 // The weights and out agree on 5 output channels, so the shapes match each other;
                 // 5 just cannot be shared between 2 groups.
                 s.w = f32({3, 2, 5});
                 s.out = f32({1, 10, 5}, {1, 5, 5});
             });
         },
         false},
        {"stride 0", [&] { return with1([](auto& s) { s.stride = 0; }); }, false},
        {"length differs", [&] { return with1([](auto& s) { s.pad_right = 0; }); }, false},
        {"reflect", [&] { return with1([](auto& s) { s.pad_mode = PadMode::reflect; }); }, true},
        {"reflect beyond the length",
         [&] {
             return with1([&](auto& s) {
                 s.pad_mode = PadMode::reflect;
                 // Mirroring 2 elements needs a length of at least 3, since the edge element is
                 // not repeated, and x has 2. Out is still consistent, (2 + 2 + 0 − 3) / 1 + 1 =
                 // 2, so the padding alone is at fault.
                 s.x = f32({1, 2, 4});
                 s.pad_left = 2;
                 s.pad_right = 0;
                 s.out = f32({1, 2, 6});
             });
         },
         false},
        {"length tiles differ", [&] { return with1([&](auto& s) { s.out = f32({1, 10, 6}); }); }, false},
        {"strided, one length tile as long as the output",
         [&] {
             return with1([&](auto& s) {
                 // The length becomes (12 − 3) / 2 + 1 = 5. The tiles are 10 and 5 long, but each
                 // side is a single tile, so unequal tile lengths do no harm.
                 s.stride = 2;
                 s.x = f32({1, 10, 4});
                 s.out = f32({1, 5, 6});
             });
         },
         true},
        {"strided, output tile longer than the input's",
         [&] {
             return with1([&](auto& s) {
                 s.stride = 2;
                 // Again 5 outputs from 10 inputs, but here x is cut into pieces of 4 and the
                 // output tile of 5 is longer than those, so the tiles do not line up.
                 s.out = f32({1, 5, 6}, {1, 5, 6});
                 s.x = f32({1, 10, 4}, {1, 4, 4});
             });
         },
         false},
        {"batch tiles differ",
         [&] {
             return with1([&](auto& s) {
                 // The length tiles agree at 5. Only the batch is cut differently, two entries per
                 // tile in x and one in out.
                 s.x = f32({2, 10, 4}, {2, 5, 4});
                 s.out = f32({2, 10, 6}, {1, 5, 6});
             });
         },
         false},
        {"f16 input", [&] { return with1([&](auto& s) { s.x = f16({1, 10, 4}, {1, 5, 4}); }); }, false},
        {"conv2d", [&] { return Step(c2()); }, true},
        {"conv2d strided",
         [&] {
             return with2([&](auto& s) {
                 s.stride_h = s.stride_w = 2;
                 // Both extents become (10 − 3) / 2 + 1 = 4. The tile keeps the width 8 of x's
                 // tile although the output is only 4 wide; a tile may reach past the extent.
                 s.out = f32({2, 4, 4, 6}, {1, 4, 8, 6});
             });
         },
         true},
        {"conv2d strided, tiles as large as the output",
         [&] {
             return with2([&](auto& s) {
                 s.stride_h = s.stride_w = 2;
                 // The same step with the width tile cut down to the output's 4. Both forms mean
                 // one tile across the width, so both are accepted.
                 s.out = f32({2, 4, 4, 6}, {1, 4, 4, 6});
             });
         },
         true},
        {"conv2d width differs", [&] { return with2([](auto& s) { s.pad_right = 0; }); }, false},
        {"conv2d dilation 0", [&] { return with2([](auto& s) { s.dilation_w = 0; }); }, false},
        {"conv2d reflect", [&] { return with2([](auto& s) { s.pad_mode = PadMode::reflect; }); }, true},
        {"conv2d reflect over a height of 1",
         [&] {
             return with2([&](auto& s) {
                 s.pad_mode = PadMode::reflect;
                 s.x = f32({2, 1, 8, 4}, {1, 1, 8, 4});
                 // Vertical padding is removed and the kernel height set to 1, so the height works
                 // out as (1 − 1) / 1 + 1 = 1 and out matches. The row is refused for the height
                 // of 1 under reflect, not for a wrong shape.
                 s.pad_top = s.pad_bottom = 0;
                 s.w = f32({1, 3, 4, 6});
                 s.out = f32({2, 1, 8, 6}, {1, 1, 8, 6});
             });
         },
         false},
        {"conv2d height tiles differ",
         [&] { return with2([&](auto& s) { s.out = f32({2, 8, 8, 6}, {1, 8, 8, 6}); }); }, false},
        {"conv2d rank-3 weights", [&] { return with2([&](auto& s) { s.w = f32({3, 4, 6}); }); }, false},
        {"conv2d bias", [&] { return with2([&](auto& s) { s.bias = f32({6}); }); }, true},
    });
}

}  // namespace
}  // namespace tazu::test
