// The lowering context, checked step append with its trace, and the lowering
// of single nodes: step kinds, operands, tile shapes and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/infer.h"
#include "lowering_fixture.h"

namespace tazu::test {
namespace {

// ---- lowering context and step append ------------------------------------------------

class StepAppendTest : public LoweringTest {
protected:
    // The graph is still empty here, so nothing gets bound: values 0 to 3 are in range but have no
    // tensor, and value 4 is the first one outside the tables.
    StepAppendTest() { bindTables(4); }
    // Builds a tensor record without data, which is enough here because the step check looks at
    // types and geometry. The id is not put on the owned list; the record lives until the
    // fixture's destructor shuts the manager down.
    uint32_t meta(DType dt, Extents shape, Extents tile) {
        return must(mgr.createTiledTensorMetadata(dt, shape, tile, {64, 0}));
    }
    Status append(const Step& s) { return allocation::appendStepChecked(alloc, mgr, steps, s); }
    // Rebuilds the line the trace prints for one operand, reading the fields back from the
    // manager's record, so derived fields such as tile_counts need no hand-written expectation. A
    // list {4, 5} prints as "{ 4, 5 }".
    std::string dumpLine(const char* label, uint32_t id) {
        const TiledTensor& t = rec(id);
        auto list = [](std::span<const size_t> xs) {
            std::string s = "{ ";
            for (size_t i = 0; i < xs.size(); ++i) s += (i ? ", " : "") + std::to_string(xs[i]);
            return s + " }";
        };
        return std::string("  ") + label + ": id=" + std::to_string(id) + " dtype=" + dtypeName(t.dtype) +
               " rank=" + std::to_string(t.rank) + " shape=" + list(t.shape) + " tile_shape=" + list(t.tile_shape) +
               " tile_counts=" + list(t.tile_counts) + " quant_axis=" + std::to_string(t.quant_axis) + "\n";
    }
};

// An appended step starts out on the cpu backend with no host operands marked. Input and output
// share type, shape and tiling, so the check has nothing to refuse.
TEST_F(StepAppendTest, AcceptedStepIsAppendedUnplaced) {
    const uint32_t a = meta(DType::f32, {4, 8}, {2, 8});
    const uint32_t o = meta(DType::f32, {4, 8}, {2, 8});
    ASSERT_TRUE(append(StepUnaryTiled{.out = o, .a = a, .op = UnaryOp::silu}).has_value());
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].host_operands, 0u);
    EXPECT_EQ(steps[0].placement.backend, BackendKind::cpu);
    EXPECT_EQ(steps[0].op.tag, StepTag::UnaryTiled);
    EXPECT_EQ(steps[0].op.unary_tiled.out, o);
}

// A is 4 x 8 and B is 8 x 4, so the product is 4 x 4, while C has 5 columns. The report must list
// the operands as a, b, c, although the step's own fields start with c.
TEST_F(StepAppendTest, RefusedMatMulDescribesItsOperands) {
    const uint32_t a = meta(DType::f32, {4, 8}, {4, 8});
    const uint32_t b = meta(DType::f32, {8, 4}, {8, 2});
    const uint32_t c = meta(DType::f32, {4, 5}, {4, 5});  // N does not match B
    const StepMatMulTiled mm{.c = c, .a = a, .b = b};
    {
        // The guard has to exist before the append, since it sets the variable and starts the
        // capture. The braces end it before the next guard is built, because GoogleTest allows one
        // stderr capture at a time.
        TraceCapture trace;
        Status s = append(mm);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), Error::InvalidArgument);
        EXPECT_EQ(trace.text(), "[tazu][compile] validateStep failed: step=MatMulTiled err=InvalidArgument\n" +
                                    dumpLine("a", a) + dumpLine("b", b) + dumpLine("c", c));
    }
    {
        // With the variable unset the same step is refused with the same error and nothing is
        // written: tracing changes the output, not the result.
        TraceCapture quiet(false);
        Status s = append(mm);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), Error::InvalidArgument);
        EXPECT_EQ(quiet.text(), "");
    }
    // Neither refusal may leave a partly checked step behind in the list.
    EXPECT_TRUE(steps.empty());
}

TEST_F(StepAppendTest, OperandLinesFollowTheStepKind) {
    const uint32_t x = meta(DType::f32, {4, 8}, {2, 8});
    // Differs from x in its type alone, and that is what makes the unary step below fail.
    const uint32_t y = meta(DType::f16, {4, 8}, {2, 8});
    const uint32_t q = meta(DType::f32, {1, 2, 2, 4}, {1, 2, 2, 4});
    // The last extent is 3 where q has 4, so the attention step is refused because of its output.
    // The optional operands left unset must not produce lines of their own.
    const uint32_t bad_out = meta(DType::f32, {1, 2, 2, 3}, {1, 2, 2, 3});
    struct Case {
        const char* name;
        Step step;
        std::string want;
    } cases[] = {
        {"unary: failure line only", StepUnaryTiled{.out = y, .a = x},
         "[tazu][compile] validateStep failed: step=UnaryTiled err=InvalidArgument\n"},
        {"attention without optional operands", StepAttentionTiled{.out = bad_out, .q = q, .k = q, .v = q},
         "[tazu][compile] validateStep failed: step=AttentionTiled err=InvalidArgument\n" + dumpLine("q", q) +
             dumpLine("k", q) + dumpLine("v", q) + dumpLine("out", bad_out)},
        {"unknown operand id", StepMatMulTiled{.c = x, .a = 9999, .b = x},
         "[tazu][compile] validateStep failed: step=MatMulTiled err=InvalidArgument\n"
         "  a: <invalid tensor id 9999>\n" +
             dumpLine("b", x) + dumpLine("c", x)},
    };
    // Each case gets its own capture, so the comparison covers the whole text: an additional
    // operand line fails the test just as a missing one does.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        ASSERT_FALSE(append(c.step).has_value());
        EXPECT_EQ(trace.text(), c.want);
    }
}

TEST_F(StepAppendTest, ValueTensorsAreMetadataOnlyAndOwned) {
    // Changes the context's policy, not the fixture's. The 128 found on the record below therefore
    // shows that the alignment comes from the context. Binding again would overwrite this setting.
    ctx.policy.tile_alignment = 128;
    const Extents shape{4, 8}, tile{2, 8};
    // Value 1 has no tensor yet, so one is made, with no data behind it, and its id goes onto the
    // owned list.
    const uint32_t t = must(ctx.ensureValueTensor(1, DType::f16, shape, tile));
    const TiledTensor& r = rec(t);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.device, kHostDevice);
    EXPECT_EQ(r.tile_alignment, 128u);
    EXPECT_EQ(extentsOf(r.tile_shape), tile);
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0], t);

    // A value with a tensor keeps it whatever geometry is asked for.
    EXPECT_EQ(must(ctx.ensureValueTensor(1, DType::f32, Extents{9}, Extents{9})), t);
    // The second request asked for another type, rank and tile, yet it made no second tensor to
    // own.
    EXPECT_EQ(owned.size(), 1u);

    // The tables have four entries, so index 4 is one past the end and is refused rather than
    // growing them.
    auto outside = ctx.ensureValueTensor(4, DType::f32, shape, tile);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), Error::InvalidArgument);
    // Value 2 is within the tables but has no tensor. This call is given no geometry to make one
    // from, so it reports an error.
    auto none = allocation::ensureAnyTensor(ctx, 2);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), Error::InvalidArgument);
}

// Ownership follows the owned list however it grows or shrinks, with the
// marks the compiler keeps and without them.
TEST_F(StepAppendTest, OwnsFollowsTheOwnedList) {
    // Made directly through the manager, so it is live but never enters the owned list. Being
    // known to the manager must not count as being owned.
    const uint32_t outside = meta(DType::f32, {4}, {4});
    for (bool marked : {true, false}) {
        SCOPED_TRACE(marked);
        // A null pointer switches the marks off, and the same answers are expected without them.
        // In the first pass the marks vector is separate from the owned list, so the direct
        // changes to the list below do not touch it.
        ctx.owned_marks = marked ? &owned_marks : nullptr;
        const uint32_t made = must(ctx.allocTensor(DType::f32, Extents{4}, Extents{4}));
        const uint32_t later = meta(DType::f32, {4}, {4});
        EXPECT_TRUE(ctx.owns(made));
        EXPECT_FALSE(ctx.owns(outside));
        EXPECT_FALSE(ctx.owns(later));
        // This push bypasses allocTensor, so ownership has to be picked up from the list itself
        // and not from a record made at allocation time.
        ASSERT_TRUE(owned.push(later).has_value());  // as a re-tiling records its old geometry
        EXPECT_TRUE(ctx.owns(later));
        // Emptying the list must withdraw ownership at once, even if marks for both ids were set
        // by the queries above.
        owned.clear();
        EXPECT_FALSE(ctx.owns(made));
        EXPECT_FALSE(ctx.owns(later));
        // The list again has one entry, as it had right after the allocation, but a different one.
        // An answer that compared lengths alone would still take the first id for owned.
        ASSERT_TRUE(owned.push(later).has_value());
        EXPECT_TRUE(ctx.owns(later));
        EXPECT_FALSE(ctx.owns(made));
        // The second pass must start with an empty list. The tensors themselves stay with the
        // manager until the fixture is torn down.
        owned.clear();
    }
}

TEST_F(StepAppendTest, OwnedListThatCannotGrowIsOutOfMemory) {
    // Fills the owned list to its capacity, so that recording another id needs an allocation. The
    // pushed 0 is just a filler entry.
    ASSERT_TRUE(owned.reserve(1).has_value());
    ASSERT_TRUE(owned.push(0).has_value());  // full: the next id needs growth
    meta(DType::f32, {4, 8}, {2, 8});  // the manager's table has room for the next ones
    // Counts the allocations one tensor record of this shape takes. The record made just before
    // has already caused any growth of the manager's table, which would otherwise inflate the
    // count.
    const long before = alloc.allocations();
    meta(DType::f32, {4, 8}, {2, 8});
    const long per_tensor = alloc.allocations() - before;
    const size_t count = mgr.tensorCount();
    // Lets through as many allocations as the record needs, so that the next one, for recording
    // the id in the full list, is the one that fails. With a smaller number the record itself
    // would fail and the clean-up would go untested.
    alloc.failAfter(per_tensor);
    auto r = ctx.allocTensor(DType::f32, Extents{4, 8}, Extents{2, 8});
    // Turns the failures off again before the checks and the teardown run.
    alloc.failAfter(-1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    // The record was created before the failure, so its slot still counts. Its id equals the old
    // count, which is why that id is tested for being live; it must have been released, since no
    // list names it.
    EXPECT_EQ(mgr.tensorCount(), count + 1);
    EXPECT_FALSE(mgr.isLive(uint32_t(count))) << "the tensor nothing names is given back";
    EXPECT_EQ(owned.size(), 1u);
}

// Valid axes run from -rank to rank - 1, and negative ones count from the end: with rank 3, -1
// becomes 2 and -3 becomes 0, while 3 and -4 are refused. With rank 0 even axis 0 is outside.
TEST(LoweringHelpers, NormalizeAxis) {
    struct Case {
        int64_t axis;
        uint64_t rank;
        std::optional<uint32_t> want;
    } cases[] = {{0, 3, 0}, {-1, 3, 2}, {-3, 3, 0}, {2, 3, 2}, {3, 3, std::nullopt}, {-4, 3, std::nullopt},
                 {0, 0, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.axis) + " of rank " + std::to_string(c.rank));
        auto r = allocation::normalizeAxis(c.axis, c.rank);
        if (c.want) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), Error::InvalidArgument);
        }
    }
}

// ---- failure report of lowerTraced -------------------------------------------------------

TEST_F(LoweringTest, FailedNodeReportsInputsAndOutput) {
    // The shapes agree (32 x 64 times 64 x 16 gives 32 x 16), so the refusal comes from the
    // quantized A and not from the geometry.
    const uint32_t a = param(DType::q8_0, {32, 64}, {32, 64});
    const uint32_t bw = param(DType::f32, {64, 16}, {64, 16});
    // Adding the node on the graph itself leaves the output untyped, so its type and shape are
    // filled in by hand. The report can then show a fully described output.
    const uint32_t out = must(g().addMatMul(a, bw, 1.0f, 0.0f));
    g().values[out].dtype = DType::f32;
    g().values[out].shape = must(g().dupeShape(Extents{32, 16}));
    bind();
    TraceCapture trace;
    Status s = lower(g().nodes.back());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::InvalidArgument);
    EXPECT_EQ(trace.text(),
              "[tazu][compile] lowerNode failed: op=MatMul err=InvalidArgument\n"
              "  in[0]: dtype=q8_0 shape={ 32, 64 }\n"
              "  in[1]: dtype=f32 shape={ 64, 16 }\n"
              "  out:   dtype=f32 shape={ 32, 16 }\n");
}

// A value without type or shape must lead to an error and a readable report. It prints as null
// with empty braces. The output is untyped too, because nothing inferred it.
TEST_F(LoweringTest, UntypedValuePrintsNull) {
    const uint32_t a = param(DType::f32, {4, 8}, {4, 8});
    const uint32_t untyped = must(g().addValue());
    must(g().addMatMul(a, untyped, 1.0f, 0.0f));
    bind();
    TraceCapture trace;
    ASSERT_FALSE(lower(g().nodes.back()).has_value());
    EXPECT_EQ(trace.text(),
              "[tazu][compile] lowerNode failed: op=MatMul err=InvalidArgument\n"
              "  in[0]: dtype=f32 shape={ 4, 8 }\n"
              "  in[1]: dtype=null shape={  }\n"
              "  out:   dtype=null shape={  }\n");
}

// ---- matrix products -------------------------------------------------------------------

// Decoding (m = 1) must compile with an f32 weight, which follows the real m
// and may be re-tiled, and with a quantized weight, which was tiled once
// with the M hint and is never copied.
TEST_F(LoweringTest, MatMulTilesForDecodeAndPrefill) {
    // A is m x 256 and B is 256 x 512. The wanted tiles are those of the operands the product step
    // finally reads, and b_copied tells whether its B is another tensor than the stored weight.
    struct Case {
        const char* name;
        uint64_t m;
        DType bt;
        Extents b_tile;  // as the weight is stored
        Extents out_tile, a_tile, b_want;
        bool b_copied;
    } cases[] = {
        // Every B takes the hint (64) in place of m: N tile 64 and K tile 256,
        // as a quantized weight is tiled at load time, whatever the real m.
        {"f32 decode", 1, DType::f32, {256, 512}, {1, 64}, {1, 256}, {256, 64}, true},
        {"f32 decode, stored as asked", 5, DType::f32, {256, 64}, {5, 64}, {5, 256}, {256, 64}, false},
        {"f32 prefill", 100, DType::f32, {256, 512}, {64, 64}, {64, 256}, {256, 64}, true},
        {"q8_0 decode", 1, DType::q8_0, {256, 64}, {1, 64}, {1, 256}, {256, 64}, false},
        {"q8_0 prefill", 100, DType::q8_0, {256, 64}, {64, 64}, {64, 256}, {256, 64}, false},
        {"q4_0 decode", 1, DType::q4_0, {256, 64}, {1, 64}, {1, 256}, {256, 64}, false},
        // From 256 rows an f32 product writes C as wide as the K tile a
        // following product reads (256), and B follows; quantized B keeps
        // the tiling it was loaded with.
        {"f32 below 256 rows", 255, DType::f32, {256, 64}, {64, 64}, {64, 256}, {256, 64}, false},
        {"f32 of 256 rows", 256, DType::f32, {256, 64}, {64, 256}, {64, 256}, {256, 256}, true},
        {"f32 of many rows, stored as asked", 4096, DType::f32, {256, 256}, {64, 256}, {64, 256}, {256, 256}, false},
        {"q8_0 of many rows", 4096, DType::q8_0, {256, 64}, {64, 64}, {64, 256}, {256, 64}, false},
    };
    // In this table the output's row tile is m up to 64: 1 stays 1, 5 stays 5, and 100 becomes 64.
    // A product of 255 rows still gets 64 output columns per tile; at 256 rows an f32 weight moves
    // to 256.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The graph keeps growing over the cases, but lowerLast lowers just the newest node.
        // Clearing the steps keeps the emptiness check below about this case.
        steps.clear();
        const uint32_t a = paramDefault(DType::f32, {c.m, 256});
        const uint32_t w = param(c.bt, {256, 512}, c.b_tile);
        const uint32_t out = must(b.matmul(a, w, 1.0f, 0.0f));
        ASSERT_TRUE(lowerLast().has_value());
        ASSERT_FALSE(steps.empty());
        // Copies of A or B come before the product, so the product is looked up as the last step
        // and its operands are followed to the tensors actually read.
        const StepMatMulTiled& mm = steps.back().op.matmul_tiled;
        ASSERT_EQ(steps.back().op.tag, StepTag::MatMulTiled);
        EXPECT_EQ(mm.c, tensorOf(out));
        EXPECT_EQ(tileOfValue(out), c.out_tile);
        EXPECT_EQ(tileOfTensor(mm.a), c.a_tile);
        EXPECT_EQ(tileOfTensor(mm.b), c.b_want);
        // Compares ids, not tilings: a different id means the step reads a copy of the weight.
        EXPECT_EQ(mm.b != *g().values[w].external, c.b_copied);
    }
}

TEST_F(LoweringTest, MatMulRefusesQuantizedMismatchAndQuantizedA) {
    const uint32_t a = paramDefault(DType::f32, {1, 256});
    // Stored as one tile of 512 columns where tiles of 64 are wanted. For an f32 weight this is
    // the case that gets a copy in the test above.
    const uint32_t w = param(DType::q8_0, {256, 512}, {256, 512});  // not the hint's tiling
    must(b.matmul(a, w, 1.0f, 0.0f));
    Status s = lowerLast();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::InvalidArgument);
    EXPECT_TRUE(steps.empty()) << "quantized weights are never copied";

    const uint32_t qa = param(DType::q8_0, {32, 64}, {32, 64});
    const uint32_t bw = param(DType::f32, {64, 16}, {64, 16});
    // Built on the graph and typed by hand, so that the quantized A reaches the lowering with a
    // complete output description.
    const uint32_t out = must(g().addMatMul(qa, bw, 1.0f, 0.0f));
    g().values[out].dtype = DType::f32;
    g().values[out].shape = must(g().dupeShape(Extents{32, 16}));
    s = lowerLast();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::InvalidArgument);
}

TEST_F(LoweringTest, MatMulNTTakesWholeKTiles) {
    // In this product B is laid out as N x K: 3 x 64 with a 16 x 64 B gives 3 x 16. The output's
    // tile {3, 8} combines the rows of A with the row tile of B.
    const uint32_t a = paramDefault(DType::f32, {3, 64});
    // Split along K: the product reads a copy whose tiles hold whole rows.
    const uint32_t split = param(DType::f32, {16, 64}, {8, 32});
    const uint32_t via_copy = must(b.matmulNT(a, split, 1.0f, 0.0f));
    ASSERT_TRUE(lowerLast().has_value());
    ASSERT_EQ(tags(), (std::vector<StepTag>{StepTag::ReTileCopyScalar, StepTag::MatMulNTTiled}));
    // The copy widens the tile from 32 to the full 64 along K but keeps the 8 rows per tile.
    EXPECT_EQ(tileOfTensor(steps.back().op.matmul_nt_tiled.b), (Extents{8, 64}));
    EXPECT_EQ(tileOfValue(via_copy), (Extents{3, 8}));

    steps.clear();
    const uint32_t whole = param(DType::f32, {16, 64}, {8, 64});
    const uint32_t out = must(b.matmulNT(a, whole, 1.0f, 0.0f));
    ASSERT_TRUE(lowerLast().has_value());
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::MatMulNTTiled}));
    EXPECT_EQ(tileOfValue(out), (Extents{3, 8}));
    // With whole rows in each tile the stored weight is read in place, even though it is still
    // split into two tiles of 8 rows.
    EXPECT_EQ(steps.back().op.matmul_nt_tiled.b, *g().values[whole].external);

    // A quantized weight split along K is never copied per run.
    steps.clear();
    // Same geometry as the f32 weight that got a copy, so the type alone decides between a copy
    // and a refusal.
    const uint32_t q = param(DType::q8_0, {16, 64}, {8, 32}, 1);
    must(b.matmulNT(a, q, 1.0f, 0.0f));
    EXPECT_FALSE(lowerLast().has_value());
}

// A reshape whose output nothing has read yet writes the tiling its first
// consumer asks for, instead of a copy after it; once another step has read
// the output, the consumer gets a copy.
TEST_F(LoweringTest, FreshReshapeOutputTakesItsConsumersTiling) {
    // Both chains multiply by the same weight and reshape 64 x 300 into 192 x 100 (19200
    // elements). They differ just in the relu placed before the second product, which makes their
    // products comparable.
    const uint32_t w = paramDefault(DType::f32, {100, 8});
    const uint32_t x1 = param(DType::f32, {64, 300}, {64, 300});
    const uint32_t r1 = must(b.reshape(x1, std::vector<uint64_t>{192, 100}));
    must(b.matmul(r1, w, 1.0f, 0.0f));
    // Read by another step first: the product gets a copy.
    const uint32_t x2 = param(DType::f32, {64, 300}, {64, 300});
    const uint32_t r2 = must(b.reshape(x2, std::vector<uint64_t>{192, 100}));
    // This read comes first in node order and settles the tiling of r2, so the later product can
    // no longer change it under the relu step.
    must(b.unary(UnaryOp::relu, r2));
    must(b.matmul(r2, w, 1.0f, 0.0f));
    ASSERT_TRUE(lowerAll().has_value());
    ASSERT_EQ(tags(), (std::vector<StepTag>{StepTag::ReshapeScalar, StepTag::MatMulTiled, StepTag::ReshapeScalar,
                                            StepTag::UnaryTiled, StepTag::ReTileCopyScalar, StepTag::MatMulTiled}));
    const StepMatMulTiled& direct = steps[1].op.matmul_tiled;
    // The product reads the very tensor the reshape writes; no copy sits between the two.
    EXPECT_EQ(direct.a, steps[0].op.reshape_scalar.dst);
    const StepMatMulTiled& copied = steps[5].op.matmul_tiled;
    // Both products end up with the same tiling of A, whether it was taken over by the reshape or
    // reached through a copy.
    EXPECT_EQ(tileOfTensor(direct.a), tileOfTensor(copied.a));
    // If the product wanted {192, 100} anyway, no copy would ever be needed and the comparison of
    // the two chains would prove nothing.
    EXPECT_NE(tileOfTensor(direct.a), (Extents{192, 100})) << "the fixture must ask for another tiling";
    EXPECT_EQ(steps[4].op.retile_copy_scalar.src, steps[2].op.reshape_scalar.dst);
    EXPECT_EQ(copied.a, steps[4].op.retile_copy_scalar.dst);
    // The reshape's output must still have the tiling that the relu step was built for, even after
    // the product asked for another.
    EXPECT_EQ(tileOfTensor(steps[2].op.reshape_scalar.dst), tileOfTensor(steps[3].op.unary_tiled.a));
}

// ---- element-wise and views --------------------------------------------------------------

TEST_F(LoweringTest, ElementwiseBorrowsTheMatchingInputsTiling) {
    // A is broadcast along its second axis, so its shape differs from the 4 x 8 output and its
    // tile {4, 1} cannot serve for it. B matches and lends {2, 8}.
    const uint32_t a = param(DType::f32, {4, 1}, {4, 1});
    const uint32_t bb = param(DType::f32, {4, 8}, {2, 8});
    const uint32_t out = must(b.elemwiseBinary(ElemwiseBinaryOp::add, a, bb));
    ASSERT_TRUE(lowerLast().has_value());
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::ReTileCopyScalar, StepTag::ElemwiseBinaryTiled}));
    EXPECT_EQ(tileOfValue(out), (Extents{2, 8}));
    const StepElemwiseBinaryTiled& s = steps[1].op.elemwise_binary_tiled;
    // The copy of A follows the output's 2 rows per tile and stays 1 wide on the broadcast axis.
    EXPECT_EQ(tileOfTensor(s.a), (Extents{2, 1}));
    EXPECT_EQ(s.b, *g().values[bb].external);
    EXPECT_EQ(s.op, ElemwiseBinaryOp::add);
    EXPECT_EQ(s.broadcast.kind, ElementwiseBroadcastKind::generic);
    // One bit per axis: bit 1 is set because A is stretched along axis 1, and bit 0 is clear
    // because both inputs have 4 rows.
    EXPECT_EQ(s.broadcast.a_broadcast_axes, 0b10);
}

// A one-row product tiled 64 columns apart: its consumers take the row in
// one tile (the copy to it is a view of packed chunks), while a weight tiled
// the same way keeps lending its own tiling.
TEST_F(LoweringTest, OneRowResultsGiveTheirConsumersWholeRows) {
    const uint32_t x = param(DType::f32, {1, 64}, {1, 64});
    const uint32_t product = must(b.matmul(x, param(DType::f32, {64, 256}, {64, 64}), 1.0f, 0.0f));
    const uint32_t row = param(DType::f32, {256}, {256});
    // Same shape and tiling as the product, but an external tensor instead of a computed one. That
    // difference is what decides the tiling of the results below.
    const uint32_t weight = param(DType::f32, {1, 256}, {1, 64});
    const uint64_t ns[] = {256};
    struct Case {
        const char* name;
        uint32_t of_product, of_weight;
    };
    // The nodes are added while this table is built, so the whole graph is complete before the
    // lowering starts.
    const Case cases[] = {
        {"unary", must(b.unary(UnaryOp::silu, product)), must(b.unary(UnaryOp::silu, weight))},
        {"binary", must(b.elemwiseBinary(ElemwiseBinaryOp::mul, product, row)),
         must(b.elemwiseBinary(ElemwiseBinaryOp::mul, weight, row))},
        {"norm", must(b.rmsnorm(product, row, row, ns, 1e-6f)), must(b.rmsnorm(weight, row, row, ns, 1e-6f))},
    };
    ASSERT_TRUE(lowerAll().has_value());
    ASSERT_EQ(steps[0].op.tag, StepTag::MatMulTiled);
    // Confirms the starting point: the product itself really is split into tiles of 64 columns, so
    // a whole-row result can only come from its consumers.
    EXPECT_EQ(tileOfTensor(steps[0].op.matmul_tiled.c), (Extents{1, 64}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tileOfValue(c.of_product), (Extents{1, 256}));
        EXPECT_EQ(tileOfValue(c.of_weight), (Extents{1, 64}));
    }
}

TEST_F(LoweringTest, UnaryAndCastKeepTheInputsTiling) {
    const uint32_t x = param(DType::f32, {300, 600}, {64, 64});
    const uint32_t u = must(b.unary(UnaryOp::gelu, x));
    const uint32_t c = must(b.cast(u, DType::f16));
    ASSERT_TRUE(lowerAll().has_value());
    // No copy appears, although 300 x 600 does not divide evenly into 64 x 64 tiles. The cast
    // changes the type and passes the same tiling on.
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::UnaryTiled, StepTag::CastTiled}));
    EXPECT_EQ(tileOfValue(u), (Extents{64, 64}));
    EXPECT_EQ(tileOfValue(c), (Extents{64, 64}));
    EXPECT_EQ(rec(tensorOf(c)).dtype, DType::f16);
    EXPECT_EQ(steps[1].op.cast_tiled.to_dtype, DType::f16);
}

TEST_F(LoweringTest, ViewsTakeTheSourceAsItIs) {
    const uint32_t x = param(DType::f32, {4, 6}, {2, 3});
    // Rows 1 to 2 and columns 2 to 4 cross the tile borders at row 2 and column 3. The slice still
    // reads the source directly, without a copy.
    const uint64_t starts[] = {1, 2};
    const uint64_t lens[] = {2, 3};
    const uint32_t sl = must(b.slice(x, starts, lens));
    const uint64_t ns[] = {24};
    must(b.reshape(x, ns));
    must(b.transpose2d(x));
    ASSERT_TRUE(lowerAll().has_value());
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::SliceNDScalar, StepTag::ReshapeScalar,
                                            StepTag::Transpose2DScalar}));
    const StepSliceNDScalar& s = steps[0].op.slice_nd_scalar;
    EXPECT_EQ(s.rank, 2);
    EXPECT_EQ(s.starts[0], 1u);
    EXPECT_EQ(s.starts[1], 2u);
    // The slots past the rank are zero, not leftovers.
    EXPECT_EQ(s.starts[2], 0u);
    EXPECT_EQ(s.src, *g().values[x].external);
    EXPECT_EQ(s.dst, tensorOf(sl));

    const uint32_t q = param(DType::q8_0, {32, 32}, {32, 32});
    const uint64_t flat[] = {1024};
    must(g().addViewReshape(q, flat));
    // The element count fits (32 x 32 = 1024) and inference must accept the node, so the refusal
    // below belongs to the lowering.
    ASSERT_TRUE(inferNode(g(), g().nodes.back()).has_value());
    Status refused = lowerLast();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::InvalidArgument);
}

// ---- row operations ------------------------------------------------------------------------

TEST_F(LoweringTest, SoftmaxTiles) {
    const TilePolicy cpu = TilePolicy::cpuDefault();
    TilePolicy cpu_wide_1d = cpu;
    cpu_wide_1d.base_1d = 1024;
    const TilePolicy gpu = TilePolicy::gpuDefault(0);
    // Rows are the product of the tile's extents on the axes other than the softmax axis, capped
    // at 256. 16 x 16 = 256 is kept, while 16 x 17 = 272 is re-tiled. Over axis 0, {30, 20, 20}
    // has 400 rows: the last axis keeps 20 and the middle one gets 256 / 20 = 12.
    struct Case {
        const char* name;
        Extents shape, have;
        int32_t axis;
        TilePolicy pol;
        Extents want;
        bool copied;
    } cases[] = {
        // A tile holding more rows than a softmax step takes is re-tiled to
        // the softmax tile instead of failing the step check.
        {"rank 1, one tile of 1000", {1000}, {1000}, -1, cpu, {256}, true},
        {"rank 1 stops at 256 whatever base_1d", {1000}, {1000}, -1, cpu_wide_1d, {256}, true},
        {"[300, 400] held in one tile", {300, 400}, {300, 400}, -1, cpu, {256, 64}, true},
        {"rows within the cap are kept", {300, 400}, {64, 400}, -1, cpu, {64, 400}, false},
        {"rank 3, 16 x 16 rows kept", {32, 32, 100}, {16, 16, 100}, -1, cpu, {16, 16, 100}, false},
        {"rank 3, 16 x 17 rows re-tiled", {32, 34, 100}, {16, 17, 100}, -1, cpu, {1, 34, 64}, true},
        {"gpu, last axis", {300, 5000}, {300, 5000}, -1, gpu, {256, 4096}, true},
        // Along another axis every other axis counts as rows: the chosen
        // tile is cut down to 256 rows, from the last axis inwards.
        {"rank 3 over axis 0", {30, 20, 20}, {30, 20, 20}, 0, cpu, {1, 12, 20}, true},
        {"gpu, rank 2 over axis 0", {7, 512}, {7, 512}, 0, gpu, {7, 256}, true},
        {"rank 3 over axis 1, rows within the cap kept", {4, 300, 40}, {1, 300, 40}, 1, cpu, {1, 300, 40}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        steps.clear();
        // Must be set before lowerLast, whose bind step hands this policy to the context.
        policy = c.pol;
        const uint32_t x = param(DType::f32, c.shape, c.have);
        const uint32_t out = must(b.softmax(x, c.axis));
        Status s = lowerLast();
        ASSERT_TRUE(s.has_value()) << errorName(s.error());
        EXPECT_EQ(tileOfValue(out), c.want);
        // A kept input gives the softmax step alone; a re-tiled one has its copy in front.
        ASSERT_EQ(steps.size(), c.copied ? 2u : 1u);
        EXPECT_EQ(steps.back().op.tag, StepTag::SoftmaxTiled);
        // The axis is stored as it was given, so -1 stays -1 here, unlike in the arg max step,
        // which holds the resolved axis.
        EXPECT_EQ(steps.back().op.softmax_tiled.axis, c.axis);
        EXPECT_EQ(tileOfTensor(steps.back().op.softmax_tiled.a), c.want);
    }
}

TEST_F(LoweringTest, RowOperationRefusals) {
    const uint32_t ints = param(DType::i32, {4, 8}, {4, 8});
    const uint32_t f = param(DType::f32, {4, 8}, {4, 8});
    struct Case {
        const char* name;
        // A callable, so that each node is added inside the loop. The newest node, which lowerLast
        // picks, is then the one belonging to the case.
        std::function<Result<uint32_t>()> add;
    } cases[] = {
        {"softmax of i32", [&] { return g().addSoftmax(ints, -1); }},
        {"softmax axis outside", [&] { return g().addSoftmax(f, 2); }},
        {"argmax over a non-last axis", [&] { return g().addArgMax(f, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t out = must(c.add());
        // Give the output a type as inference would, where it would accept.
        g().values[out].dtype = c.name[0] == 'a' ? DType::i32 : DType::f32;
        g().values[out].shape = must(g().dupeShape(Extents{4, 8}));
        Status s = lowerLast();
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), Error::InvalidArgument);
    }
}

// The input's rows and its last-axis tile of 64 are kept. The parameters are stored in one tile of
// 512 and must be cut into tiles of 64 to line up with it.
TEST_F(LoweringTest, NormsTileRowsAndParameters) {
    const uint32_t x = param(DType::f32, {2, 300, 512}, {1, 128, 64});
    const uint32_t gamma = param(DType::f32, {512}, {512});
    const uint32_t beta = param(DType::f32, {512}, {512});
    const uint64_t ns[] = {512};
    const uint32_t out = must(b.rmsnorm(x, gamma, beta, ns, 1e-6f));
    ASSERT_TRUE(lowerLast().has_value());
    EXPECT_EQ(tileOfValue(out), (Extents{1, 128, 64}));
    // The parameters need copies first, so the norm is checked as the last step.
    ASSERT_EQ(steps.back().op.tag, StepTag::RMSNormTiled);
    const StepRMSNormTiled& s = steps.back().op.rms_norm_tiled;
    EXPECT_EQ(tileOfTensor(s.gamma), (Extents{64}));
    EXPECT_EQ(tileOfTensor(s.beta), (Extents{64}));
    EXPECT_FALSE(s.residual.has_value());
    EXPECT_FLOAT_EQ(s.eps, 1e-6f);
}

// The 1000 columns are stored in tiles of 256, and both operations need them in one tile. The
// first consumer causes the copy and the second one reuses it.
TEST_F(LoweringTest, ArgMaxAndTopKTakeWholeTensors) {
    const uint32_t x = param(DType::f32, {4, 1000}, {4, 256});
    const uint32_t am = must(b.argmax(x, -1));
    const Builder::TopK tk = must(b.topk(x, 5, -1, true));
    ASSERT_TRUE(lowerAll().has_value());
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::ReTileCopyScalar, StepTag::ArgMax, StepTag::TopK}));
    EXPECT_EQ(rec(tensorOf(am)).dtype, DType::i32);
    // The requested -1 has been resolved to axis 1 of the rank 2 input.
    EXPECT_EQ(steps[1].op.argmax.axis, 1u);
    const StepTopK& t = steps[2].op.topk;
    EXPECT_EQ(t.a, steps[1].op.argmax.a) << "the whole-tensor copy is made once";
    // One node with two outputs: values and indices are separate graph values, each bound to its
    // own tensor.
    EXPECT_EQ(t.values, tensorOf(tk.values.value));
    EXPECT_EQ(t.indices, tensorOf(tk.indices.value));
    EXPECT_EQ(rec(t.indices).dtype, DType::i32);
    EXPECT_EQ(tileOfTensor(t.indices), (Extents{4, 5}));
    EXPECT_EQ(t.k, 5u);
}

// ---- reductions and concatenation -------------------------------------------------------

TEST_F(LoweringTest, Reductions) {
    // Unlike arg max and top-k, reductions read the split input as it is, so no copy is expected.
    // Summing over axis 0 leaves 1000 elements, which keep the column tile of 256.
    const uint32_t x = param(DType::f32, {3, 1000}, {3, 256});
    const uint32_t all = must(b.reduce(ReduceOp::mean, x));
    const uint32_t rows = must(b.reduceAxis(ReduceOp::sum, x, 0));
    ASSERT_TRUE(lowerAll().has_value());
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::ReduceAll, StepTag::ReduceAxis}));
    EXPECT_EQ(tileOfValue(all), (Extents{1}));
    EXPECT_EQ(tileOfValue(rows), (Extents{256}));
    EXPECT_EQ(steps[1].op.reduce_axis.axis, 0u);
    EXPECT_EQ(steps[1].op.reduce_axis.a, *g().values[x].external);
}

TEST_F(LoweringTest, ConcatTakesAtMostSixteenInputs) {
    std::vector<uint32_t> ins;
    for (int i = 0; i < 17; ++i) ins.push_back(param(DType::f32, {1, 4}, {1, 4}));
    const uint32_t out = must(g().addConcat(ins, 0));
    // Inference accepts 17 inputs, so the limit tested here is the lowering's own.
    ASSERT_TRUE(inferNode(g(), g().nodes.back()).has_value());
    Status s = lowerLast();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::InvalidArgument);
    EXPECT_TRUE(hasTensor(out)) << "the output tensor is made before the count is refused";
    EXPECT_TRUE(steps.empty());

    // Dropping one input reaches the limit exactly: sixteen must work, and the last slot, index
    // 15, must be filled.
    ins.pop_back();
    const uint32_t ok16 = must(b.concat(ins, 0));
    ASSERT_TRUE(lowerLast().has_value());
    const StepConcatScalar& c = steps.back().op.concat_scalar;
    EXPECT_EQ(c.input_count, 16);
    EXPECT_EQ(c.out, tensorOf(ok16));
    EXPECT_EQ(c.inputs[15], *g().values[ins[15]].external);
}

// ---- layers ---------------------------------------------------------------------------------

TEST_F(LoweringTest, DepthwiseConvKeepsTheInputsChannelTile) {
    // With 64 groups each channel is computed on its own, so the output can keep the input's
    // channel tile of 32. The full convolution on the same input gets 64 instead. Padding of 1 on
    // both sides with a kernel of 3 keeps the length at 100.
    const uint32_t x = param(DType::f32, {1, 100, 64}, {1, 100, 32});
    const uint32_t w = param(DType::f32, {3, 1, 64}, {3, 1, 64});
    Conv1DAttrs p;
    p.groups = 64;
    p.pad_left = p.pad_right = 1;
    const uint32_t dw = must(b.conv1dPadMode(x, w, std::nullopt, p));
    // The attributes are reused, so the padding set above still applies to the full convolution.
    p.groups = 1;
    const uint32_t w_full = param(DType::f32, {3, 64, 64}, {3, 64, 64});
    const uint32_t full = must(b.conv1dPadMode(x, w_full, std::nullopt, p));
    ASSERT_TRUE(lowerAll().has_value());
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::Conv1DTiled, StepTag::Conv1DTiled}));
    EXPECT_EQ(tileOfValue(dw), (Extents{1, 100, 32}));
    EXPECT_EQ(tileOfValue(full), (Extents{1, 100, 64}));
    EXPECT_EQ(steps[0].op.conv1d_tiled.groups, 64u);
    EXPECT_FALSE(steps[0].op.conv1d_tiled.bias.has_value());
}

// A strided convolution over an input held in one tile along its length:
// the output's tile along the (shorter) output length is that length, not
// the input's, and its other tiles still follow the input's.
TEST_F(LoweringTest, StridedConvTilesNoLongerThanTheOutput) {
    // The output length is (16000 - 10) / 5 + 1 = 3199, so the input's length tile of 16000 would
    // be too long for it.
    const uint32_t audio = param(DType::f32, {4, 16000, 1}, {4, 16000, 1});
    const uint32_t w1 = param(DType::f32, {10, 1, 512}, {10, 1, 512});
    Conv1DAttrs p;
    p.stride = 5;
    const uint32_t feat = must(b.conv1dPadMode(audio, w1, std::nullopt, p));
    const uint32_t img = param(DType::f32, {1, 30, 30, 3}, {1, 30, 30, 3});
    const uint32_t w2 = param(DType::f32, {3, 3, 3, 8}, {3, 3, 3, 8});
    Conv2DAttrs q;
    // Without padding each side shrinks to (30 - 3) / 2 + 1 = 14, rounding the division down, and
    // the tiles are clipped on both axes.
    q.stride_h = q.stride_w = 2;
    const uint32_t down = must(b.conv2dPadMode(img, w2, std::nullopt, q));
    // Length tiles shorter than the output stay the input's.
    const uint32_t long_x = param(DType::f32, {1, 2000, 4}, {1, 256, 4});
    const uint32_t w3 = param(DType::f32, {3, 4, 8}, {3, 4, 8});
    // Changes the stride on the shared attributes. The output is (2000 - 3) / 2 + 1 = 999 long,
    // rounding down, so the tile of 256 still fits and is kept.
    p.stride = 2;
    const uint32_t half = must(b.conv1dPadMode(long_x, w3, std::nullopt, p));
    ASSERT_TRUE(lowerAll().has_value());
    EXPECT_EQ(tileOfValue(feat), (Extents{4, 3199, 64}));
    EXPECT_EQ(tileOfValue(down), (Extents{1, 14, 14, 8}));
    EXPECT_EQ(tileOfValue(half), (Extents{1, 256, 8}));
}

TEST_F(LoweringTest, AttentionMakesTheHeadAxisWhole) {
    // The query is split at 8 along its last axis of 16 and has to be copied. Its split of 2 along
    // the second axis may stay, and the output takes it over.
    const uint32_t q = param(DType::f32, {1, 4, 2, 16}, {1, 2, 2, 8});
    const uint32_t k = param(DType::f32, {1, 6, 2, 16}, {1, 6, 2, 16});
    const uint32_t out = must(b.attention(q, k, k, std::nullopt, 0.25f, 0.0f, std::nullopt, AttentionWindow::full()));
    ASSERT_TRUE(lowerLast().has_value());
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::ReTileCopyScalar, StepTag::AttentionTiled}));
    const StepAttentionTiled& s = steps[1].op.attention_tiled;
    EXPECT_EQ(tileOfTensor(s.q), (Extents{1, 2, 2, 16}));
    // The tensor serving as both key and value is already whole, so it is read in place.
    EXPECT_EQ(s.k, *g().values[k].external);
    EXPECT_EQ(tileOfValue(out), (Extents{1, 2, 2, 16}));
    EXPECT_FLOAT_EQ(s.scale, 0.25f);
    EXPECT_FALSE(s.query_positions.has_value());
}

// The output of an in-place update is the updated tensor itself.
TEST_F(LoweringTest, SequenceAppendAndScatterRowAliasTheirTarget) {
    // The target tensors are external, so an alias can be recognised by its id. Both updates take
    // their position from the same one-element i32 tensor.
    const uint32_t cache = param(DType::f32, {1, 16, 2, 8}, {1, 16, 2, 8});
    const uint32_t rows = param(DType::f32, {1, 1, 2, 8}, {1, 1, 2, 8});
    const uint32_t end = param(DType::i32, {1}, {1});
    const uint32_t appended = must(b.sequenceAppend(cache, rows, end));
    const uint32_t buf = param(DType::f32, {4, 8}, {4, 8});
    const uint32_t row = param(DType::f32, {1, 8}, {1, 8});
    const uint32_t scattered = must(b.scatterRow(buf, end, row));
    ASSERT_TRUE(lowerAll().has_value());
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::SequenceAppendTiled, StepTag::ScatterRow}));
    // Equal ids mean that the update writes into the caller's tensor and that later readers of the
    // output see that same tensor.
    EXPECT_EQ(tensorOf(appended), *g().values[cache].external);
    EXPECT_EQ(tensorOf(scattered), *g().values[buf].external);
    EXPECT_TRUE(owned.empty()) << "no tensor is made for their outputs";
}

TEST_F(LoweringTest, GatherRowsNeverCopiesAQuantizedTable) {
    const uint32_t idx = param(DType::i32, {1, 3}, {1, 3});
    // The tile of 32 cuts each row of 64 in two, which a gather cannot read and a quantized table
    // may not be copied to mend.
    const uint32_t qsplit = param(DType::q8_0, {10, 64}, {10, 32}, 1);
    must(b.gather(qsplit, idx, 0, 0));
    Status s = lowerLast();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::InvalidArgument);
    EXPECT_TRUE(steps.empty());

    // Splitting between rows is fine: two tiles of 5 whole rows are read in place. Three indices
    // then give an output of {1, 3, 64}.
    const uint32_t qwhole = param(DType::q8_0, {10, 64}, {5, 64}, 1);
    const uint32_t qout = must(b.gather(qwhole, idx, 0, 0));
    ASSERT_TRUE(lowerLast().has_value());
    EXPECT_EQ(steps.back().op.gather_rows_tiled.table, *g().values[qwhole].external);
    EXPECT_EQ(tileOfValue(qout), (Extents{1, 3, 64}));

    steps.clear();
    const uint32_t fsplit = param(DType::f32, {10, 64}, {5, 32});
    must(b.gather(fsplit, idx, 0, 0));
    ASSERT_TRUE(lowerLast().has_value());
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::ReTileCopyScalar, StepTag::GatherRowsTiled}));
    // The copy holds the whole table in one tile. It does not keep the 5 rows per tile, unlike the
    // copy made for a matmulNT weight, which keeps its row tile.
    EXPECT_EQ(tileOfTensor(steps[1].op.gather_rows_tiled.table), (Extents{10, 64}));
}

}  // namespace
}  // namespace tazu::test
