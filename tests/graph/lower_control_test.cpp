// Lowering of If and Loop regions into blocks, and of Dim and Iota into
// compile-time values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graph/infer.h"
#include "graph/program/placement.h"
#include "lowering_fixture.h"

namespace tazu::test {
namespace {

// Builds small graphs through the fixture's builder, lowers them, and compares the emitted steps
// and blocks with the tensors the graph values ended up in. A region has to be closed before the
// If or Loop that names it is added. Lowering then puts top-level work in steps and region bodies
// in blocks, which the control step refers to by index. Tests of malformed input add values or
// nodes directly to the graph, set types by hand and check that nothing was emitted. The step
// accessors look at the last top-level step, so they fit graphs where the If or Loop is lowered
// last.
class ControlTest : public LoweringTest {
protected:
    // Whatever body adds to the builder between beginRegion and endRegion belongs to the region,
    // and anything it captures from the test is an outer value. The returned id indexes
    // g().regions and may be given to more than one If or Loop.
    uint32_t region(std::function<std::vector<uint32_t>()> body) {
        EXPECT_TRUE(b.beginRegion().has_value());
        std::vector<uint32_t> outs = body();
        return must(b.endRegion(outs));
    }
    // The result refers into steps, so it must not be used after steps is cleared or moved away.
    const StepIf& ifStep() {
        EXPECT_EQ(steps.back().op.tag, StepTag::If);
        return steps.back().op.if_;
    }
    const StepLoop& loopStep() {
        EXPECT_EQ(steps.back().op.tag, StepTag::Loop);
        return steps.back().op.loop;
    }
    // Dereferences the optional external tensor, so the value must have one. The tests call it for
    // values made with param.
    uint32_t ext(uint32_t value) { return *g().values[value].external; }
    // n counts elements, and the byte span is n * 4 because an i32 takes four bytes.
    std::vector<int32_t> readI32(uint32_t tensor, size_t n) {
        std::vector<int32_t> out(n);
        EXPECT_TRUE(mgr.readToPackedScalar(tensor, {reinterpret_cast<uint8_t*>(out.data()), n * 4}).has_value());
        return out;
    }
    uint32_t relu(uint32_t x) { return must(b.unary(UnaryOp::relu, x)); }
};

// ---- If ------------------------------------------------------------------------------------

TEST_F(ControlTest, IfElseBranchEndsWithTheThenTiling) {
    const uint32_t cond = param(DType::i32, {1}, {1});
    const uint32_t x = param(DType::f32, {128, 128}, {64, 64});
    // Same shape as x but one 128 by 128 tile instead of four 64 by 64 tiles. Since relu keeps the
    // tiling of its input, the two branch results disagree until one is retiled.
    const uint32_t y = param(DType::f32, {128, 128}, {128, 128});
    uint32_t t = 0, e = 0;
    const uint32_t then_r = region([&] { return std::vector<uint32_t>{t = relu(x)}; });
    const uint32_t else_r = region([&] { return std::vector<uint32_t>{e = relu(y)}; });
    const uint32_t out = must(b.ifThenElse(cond, then_r, else_r));
    ASSERT_TRUE(lowerAll().has_value());

    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(tags(blocks[0].steps), (std::vector<StepTag>{StepTag::UnaryTiled}));
    // The retile belongs to the else block, not to the code after the If, because it must run just
    // when that branch was taken.
    EXPECT_EQ(tags(blocks[1].steps), (std::vector<StepTag>{StepTag::UnaryTiled, StepTag::ReTileCopyScalar}));
    const StepIf& s = ifStep();
    EXPECT_EQ(s.cond, ext(cond));
    EXPECT_EQ(s.then_block, 0u);
    EXPECT_EQ(s.else_block, 1u);
    EXPECT_EQ(s.output_count, 1);
    EXPECT_EQ(s.outputs[0], tensorOf(out));
    EXPECT_EQ(s.then_outputs[0], tensorOf(t));
    EXPECT_EQ(s.else_outputs[0], blocks[1].steps[1].op.retile_copy_scalar.dst);
    EXPECT_EQ(blocks[1].steps[1].op.retile_copy_scalar.src, blocks[1].steps[0].op.unary_tiled.out);
    // Within the branch e is first the relu's output and then the retiled copy. Values made in a
    // region keep that last binding, unlike outer values, whose binding is restored when the block
    // ends.
    EXPECT_EQ(tensorOf(e), s.else_outputs[0]) << "a value made inside the branch keeps its last tensor";
    EXPECT_EQ(tileOfValue(out), (Extents{64, 64}));
    EXPECT_EQ(tileOfTensor(s.else_outputs[0]), (Extents{64, 64}));
}

// The softmax retiles x inside the then block. At run time that block may be skipped, so neither
// the else branch nor later steps can rely on the retiled tensor.
TEST_F(ControlTest, ValuesReTiledInsideABranchReadTheirEarlierTensorAfterIt) {
    const uint32_t cond = param(DType::i32, {1}, {1});
    const uint32_t x = param(DType::f32, {300, 400}, {300, 400});
    const uint32_t then_r = region([&] { return std::vector<uint32_t>{must(b.softmax(x, -1))}; });
    const uint32_t else_r = region([&] { return std::vector<uint32_t>{relu(x)}; });
    must(b.ifThenElse(cond, then_r, else_r));
    // A reader behind the If. It is lowered last, which makes it steps.back() in the checks below.
    relu(x);
    ASSERT_TRUE(lowerAll().has_value());
    EXPECT_EQ(tags(blocks[0].steps), (std::vector<StepTag>{StepTag::ReTileCopyScalar, StepTag::SoftmaxTiled}));
    EXPECT_EQ(tensorOf(x), ext(x));
    ASSERT_EQ(steps.back().op.tag, StepTag::UnaryTiled);
    EXPECT_EQ(steps.back().op.unary_tiled.a, ext(x));
}

// A branch that yields an outer value copies it into a tensor of its own, in
// the tiling of the then branch, so the If step's layouts agree.
TEST_F(ControlTest, BranchYieldingAnOuterValueCopiesIt) {
    const uint32_t cond = param(DType::i32, {1}, {1});
    const uint32_t x = param(DType::f32, {128, 128}, {64, 64});
    const uint32_t y = relu(param(DType::f32, {128, 128}, {128, 128}));  // computed, no data yet
    const uint32_t then_r = region([&] { return std::vector<uint32_t>{relu(x)}; });
    // The region adds no node of its own, so the copy is the one step its block receives.
    const uint32_t else_r = region([&] { return std::vector<uint32_t>{y}; });
    must(b.ifThenElse(cond, then_r, else_r));
    Status st = lowerAll();
    ASSERT_TRUE(st.has_value()) << errorName(st.error());
    ASSERT_EQ(tags(blocks[1].steps), (std::vector<StepTag>{StepTag::ReTileCopyScalar}));
    const StepReTileCopyScalar& copy = blocks[1].steps[0].op.retile_copy_scalar;
    EXPECT_EQ(copy.src, tensorOf(y));
    const StepIf& s = ifStep();
    EXPECT_EQ(s.else_outputs[0], copy.dst);
    EXPECT_EQ(tileOfTensor(s.else_outputs[0]), (Extents{64, 64}));

    // Same tiling: a plain copy, still into a fresh tensor.
    steps.clear();
    blocks.clear();
    // The else region is used again, now against relu(y). Both sides are tiled 128 by 128, so
    // CopyTiled is enough where the first If needed a retile from 128 to 64. The else block is
    // appended after the then block, hence blocks.back().
    const uint32_t then2 = region([&] { return std::vector<uint32_t>{relu(y)}; });
    must(b.ifThenElse(cond, then2, else_r));
    ASSERT_TRUE(lowerAll().has_value());
    ASSERT_EQ(tags(blocks.back().steps), (std::vector<StepTag>{StepTag::CopyTiled}));
    EXPECT_EQ(blocks.back().steps[0].op.copy_tiled.src, tensorOf(y));
    EXPECT_NE(ifStep().else_outputs[0], tensorOf(y));
}

TEST_F(ControlTest, FailingRegionAppendsNoBlock) {
    const uint32_t cond = param(DType::i32, {1}, {1});
    const uint32_t ints = param(DType::i32, {4, 8}, {4, 8});
    // The softmax over i32 is meant to fail while the region is being lowered, when a block for it
    // has already been started. The empty blocks and steps at the end show that the partial work
    // is dropped.
    const uint32_t then_r = region([&] {
        const uint32_t sm = must(g().addSoftmax(ints, -1));
        return std::vector<uint32_t>{sm};
    });
    // Nodes added straight to the graph get their result types here by hand. The softmax id is
    // local to the lambda, so it is fetched back from the region's outputs.
    const uint32_t sm = g().regions[then_r].outputs[0];
    g().values[sm].dtype = DType::i32;
    g().values[sm].shape = must(g().dupeShape(Extents{4, 8}));
    const uint32_t out = must(g().addIf(cond, then_r, then_r));
    g().values[out].dtype = DType::i32;
    g().values[out].shape = g().values[sm].shape;
    Status s = lowerLast();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::InvalidArgument);
    EXPECT_TRUE(blocks.empty());
    EXPECT_TRUE(steps.empty());
}

// ---- Loop ------------------------------------------------------------------------------------

TEST_F(ControlTest, LoopResultsAreItsCarriedTensors) {
    const uint32_t x = param(DType::f32, {4, 8}, {4, 8});
    const uint32_t h0 = relu(x);  // an intermediate read only by the loop
    uint32_t h1 = 0;
    const uint32_t body = region([&] { return std::vector<uint32_t>{h1 = must(b.unary(UnaryOp::tanh, h0))}; });
    const std::span<const uint32_t> outs = must(b.loopMulti(std::vector<uint32_t>{h0}, body, 4, std::nullopt, true));
    const uint32_t out = outs[0];
    ASSERT_TRUE(lowerAll().has_value());

    // No CopyTiled stands before the loop: h0 has no other reader, so its tensor can itself become
    // the carried one and be overwritten.
    EXPECT_EQ(tags(), (std::vector<StepTag>{StepTag::UnaryTiled, StepTag::Loop}));
    const StepLoop& s = loopStep();
    EXPECT_EQ(s.carried_count, 1);
    EXPECT_EQ(s.carried[0], tensorOf(h0));
    EXPECT_EQ(s.body_carried_outputs[0], tensorOf(h1));
    // The loop has no separate output tensor. After the last iteration the result is found in the
    // carried tensor.
    EXPECT_EQ(tensorOf(out), s.carried[0]);
    EXPECT_EQ(s.static_max_trip_count, 4u);
    EXPECT_TRUE(s.check_before);
    // Without a condition index or a run-time count, the static maximum of 4 is what bounds the
    // loop.
    EXPECT_FALSE(s.trip_count.has_value());
    EXPECT_FALSE(s.cond.has_value());
    ASSERT_EQ(tags(blocks[s.body_block].steps), (std::vector<StepTag>{StepTag::UnaryTiled}));
    EXPECT_EQ(blocks[s.body_block].steps[0].op.unary_tiled.a, s.carried[0]);
}

// A loop swaps its carried tensors with the body's results, so a carried
// value the loop may not overwrite is copied into a tensor of its own first;
// the original keeps its value for every other reader.
TEST_F(ControlTest, LoopCopiesCarriedValuesItMayNotOverwrite) {
    enum class Source { weight, constant, compile_time, other_reader_after, graph_output, carried_twice, private_ };
    struct Case {
        const char* name;
        Source source;
        // True when a CopyTiled must come before the loop, false when the loop may take over the
        // value's own tensor.
        bool copied;
    } cases[] = {
        {"a weight", Source::weight, true},
        {"a shared constant", Source::constant, true},
        {"a compile-time value", Source::compile_time, true},
        {"an intermediate read again after the loop", Source::other_reader_after, true},
        {"an intermediate that is a graph output", Source::graph_output, true},
        {"an intermediate carried twice", Source::carried_twice, true},
        {"an intermediate read only by the loop", Source::private_, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty graph. deinit has to come first, because the placement
        // new writes over the old builder without running its destructor. The lists are cleared
        // too, so no step or block of the previous case is mistaken for one of this case.
        b.deinit();
        new (&b) Builder(alloc, mgr);
        steps.clear();
        blocks.clear();
        owned.clear();

        const uint32_t w = param(DType::f32, {1}, {1});
        // dimSize gives an i32, so the body casts to f32 for the relu and back again. The body
        // result then has the same type as the carried value it replaces.
        const bool is_int = c.source == Source::compile_time;
        uint32_t v = 0;
        switch (c.source) {
            case Source::weight: v = w; break;
            case Source::constant: v = must(b.constant(2.0f)); break;
            case Source::compile_time: v = must(b.dimSize(w, 0)); break;
            // The other four cases start from the same relu and differ just in who else reads v,
            // which is what decides the copy.
            default: v = relu(w); break;
        }
        const bool twice = c.source == Source::carried_twice;
        const uint32_t body_region = region([&] {
            if (is_int) return std::vector<uint32_t>{must(b.cast(relu(must(b.cast(v, DType::f32))), DType::i32))};
            const uint32_t n = relu(v);
            // A body must return one result per carried value. Two separate relus give two
            // distinct tensors.
            return twice ? std::vector<uint32_t>{n, relu(v)} : std::vector<uint32_t>{n};
        });
        const std::vector<uint32_t> carried = twice ? std::vector<uint32_t>{v, v} : std::vector<uint32_t>{v};
        const uint32_t out = must(b.loopMulti(carried, body_region, 3, std::nullopt, false))[0];
        // Zero means that this case has no reader after the loop.
        uint32_t after = 0;
        if (c.source == Source::other_reader_after) after = relu(v);
        if (c.source == Source::graph_output) ASSERT_TRUE(g().setOutputs(std::vector<uint32_t>{v, out}).has_value());
        Status st = lowerAll();
        ASSERT_TRUE(st.has_value()) << errorName(st.error());

        // The loop is searched for because a later reader puts another step behind it, so loopStep
        // would look at the wrong one.
        size_t loop_at = 0;
        while (steps[loop_at].op.tag != StepTag::Loop) ++loop_at;
        const StepLoop& s = steps[loop_at].op.loop;
        const uint32_t before = tensorOf(v);
        if (c.copied) {
            ASSERT_GE(loop_at, 1u);
            const PlacedStep& cp = steps[loop_at - 1];
            ASSERT_EQ(cp.op.tag, StepTag::CopyTiled);
            EXPECT_EQ(cp.op.copy_tiled.src, before);
            // Copies are emitted in carried order, so when v is carried twice the step right
            // before the loop fills slot 1. Slot 0 must still differ from the original, which the
            // next check covers.
            EXPECT_EQ(s.carried[twice ? 1 : 0], cp.op.copy_tiled.dst);
            EXPECT_NE(s.carried[0], before);
            // The slots take different body results after each iteration, so sharing one tensor
            // would let one result destroy the other.
            if (twice) EXPECT_NE(s.carried[0], s.carried[1]);
            // The body reads the loop's own tensor.
            EXPECT_EQ(blocks[s.body_block].steps[0].op.tag == StepTag::CastTiled
                          ? blocks[s.body_block].steps[0].op.cast_tiled.x
                          : blocks[s.body_block].steps[0].op.unary_tiled.a,
                      s.carried[0]);
        } else {
            EXPECT_EQ(s.carried[0], before);
        }
        EXPECT_EQ(tensorOf(out), s.carried[0]);
        if (after) EXPECT_EQ(steps.back().op.unary_tiled.a, before) << "later readers see the value before the loop";
    }
}

// Body results that are outer values (here the carried values swapped) or
// that repeat one tensor are copied into fresh tensors inside the body, so no
// carried pair shares storage with another.
TEST_F(ControlTest, LoopBodyResultsAreFreshTensors) {
    const uint32_t x = param(DType::f32, {4, 8}, {4, 8});
    const uint32_t a = relu(x);
    const uint32_t c = relu(x);
    // Result 0 is c, which is carried[1], and result 1 is a, which is carried[0]. Both are copied
    // inside the body while the carried tensors still hold this iteration's values.
    const uint32_t swap_body = region([&] { return std::vector<uint32_t>{c, a}; });
    must(b.loopMulti(std::vector<uint32_t>{a, c}, swap_body, 2, std::nullopt, false));
    ASSERT_TRUE(lowerAll().has_value());
    {
        const StepLoop& s = loopStep();
        EXPECT_EQ(tags(blocks[s.body_block].steps), (std::vector<StepTag>{StepTag::CopyTiled, StepTag::CopyTiled}));
        EXPECT_EQ(blocks[s.body_block].steps[0].op.copy_tiled.src, s.carried[1]);
        EXPECT_EQ(blocks[s.body_block].steps[1].op.copy_tiled.src, s.carried[0]);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) EXPECT_NE(s.body_carried_outputs[i], s.carried[j]);
    }

    steps.clear();
    const uint32_t a2 = relu(x);
    const uint32_t c2 = relu(x);
    uint32_t h = 0;
    const uint32_t dup_body = region([&] {
        // One value fills both result slots. The first keeps the relu's tensor and the second gets
        // a copy, which is why CopyTiled ends the body.
        h = relu(a2);
        return std::vector<uint32_t>{h, h};
    });
    must(b.loopMulti(std::vector<uint32_t>{a2, c2}, dup_body, 2, std::nullopt, false));
    blocks.clear();
    ASSERT_TRUE(lowerAll().has_value());
    const StepLoop& s = loopStep();
    EXPECT_EQ(s.body_carried_outputs[0], tensorOf(h));
    EXPECT_NE(s.body_carried_outputs[1], s.body_carried_outputs[0]);
    EXPECT_EQ(tags(blocks[s.body_block].steps).back(), StepTag::CopyTiled);
}

// On a device target the host copy of a loop's condition is refreshed at the
// end of the body from the value the next check reads: the body result paired
// with the carried condition, which the carried tensor takes after the body.
TEST_F(ControlTest, LoopConditionRefreshReadsTheBodyResult) {
    const uint32_t x = param(DType::f32, {4, 8}, {4, 8});
    const uint32_t h0 = relu(x);
    const uint32_t c0 = must(b.cast(must(b.reduce(ReduceOp::sum, x)), DType::i32));
    const uint32_t body = region([&] {
        const uint32_t h1 = relu(h0);
        const uint32_t c1 = must(b.cast(must(b.reduce(ReduceOp::sum, h1)), DType::i32));
        return std::vector<uint32_t>{h1, c1};
    });
    // The index 1 picks c0, the second carried value, as the loop condition, with at most 8
    // iterations.
    must(b.loopMulti(std::vector<uint32_t>{h0, c0}, body, 8, uint64_t(1), false));
    ASSERT_TRUE(lowerAll().has_value());
    // Taken by value, since steps is moved into the program below and the ids from before
    // placement are still needed.
    const StepLoop lowered = loopStep();
    ASSERT_TRUE(lowered.cond.has_value());
    EXPECT_EQ(*lowered.cond, lowered.carried[1]);
    EXPECT_NE(lowered.body_carried_outputs[1], lowered.carried[1]);

    ExecutableProgram prog(alloc);
    prog.steps = std::move(steps);
    prog.blocks = std::move(blocks);
    // Placement changes prog in place: it appends the Transfer to the body and makes the loop
    // step's cond name the host copy. Tensor ids from lowering are therefore compared through
    // lowered, and the host copy through prog.
    ASSERT_TRUE(placement::place(alloc, prog, mgr, owned, BackendKind::webgpu).has_value());
    const Vec<PlacedStep>& body_steps = prog.blocks[lowered.body_block].steps;
    ASSERT_EQ(body_steps.back().op.tag, StepTag::Transfer);
    const StepTransfer& refresh = body_steps.back().op.transfer;
    // At the end of the body carried[1] still holds the value of the iteration just run. Reading
    // it would make the next check one iteration late.
    EXPECT_EQ(refresh.src, lowered.body_carried_outputs[1]);
    EXPECT_EQ(refresh.dst, *prog.steps.back().op.loop.cond) << "the mirror the loop step reads";
}

// A body result holding compile-time data is copied: the swap would
// otherwise leave the constant's storage with another value.
TEST_F(ControlTest, CompileTimeBodyResultIsCopied) {
    const uint32_t x = param(DType::f32, {5}, {5});
    const uint32_t d0 = must(b.cast(must(b.reduce(ReduceOp::sum, x)), DType::i32));
    uint32_t dim = 0;
    // The dimension is 5 and is known while compiling, so it adds no step and the copy is alone in
    // the block.
    const uint32_t body = region([&] { return std::vector<uint32_t>{dim = must(b.dimSize(x, 0))}; });
    must(b.loopMulti(std::vector<uint32_t>{d0}, body, 2, std::nullopt, false));
    ASSERT_TRUE(lowerAll().has_value());
    const StepLoop& s = loopStep();
    ASSERT_EQ(tags(blocks[s.body_block].steps), (std::vector<StepTag>{StepTag::CopyTiled}));
    EXPECT_EQ(blocks[s.body_block].steps[0].op.copy_tiled.src, tensorOf(dim));
    EXPECT_NE(s.body_carried_outputs[0], tensorOf(dim));
}

TEST_F(ControlTest, LoopRefusesBadCounts) {
    const uint32_t x = param(DType::f32, {1}, {1});
    const uint32_t one_out = region([&] { return std::vector<uint32_t>{relu(x)}; });
    struct Case {
        const char* name;
        size_t carried;
        // The node's output is the first result, so extra should be one less than carried. 17 with
        // 16 and 2 with 1 fit this rule, while 1 with 1 gives two results for one carried value.
        size_t extra;
        uint32_t body;
    } cases[] = {
        {"17 carried values", 17, 16, one_out},
        {"body with fewer outputs than inputs", 2, 1, one_out},
        {"wrong number of extra outputs", 1, 1, one_out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> ins(c.carried, x);
        std::vector<uint32_t> extra;
        for (size_t i = 0; i < c.extra; ++i) extra.push_back(must(g().addValue()));
        Node n;
        n.op = Op::make(OpTag::Loop);
        n.op.loop.body_region = c.body;
        n.op.loop.static_max_trip_count = 1;
        // The node holds spans over these local vectors, so they must outlive the call to lower.
        n.inputs = std::span<uint32_t>(ins);
        n.extra_outputs = std::span<uint32_t>(extra);
        n.output = must(g().addValue());
        // Binding follows the last addValue so that the tables are large enough for the ids just
        // created.
        bindTables(g().values.size());
        Status s = lower(n);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), Error::InvalidArgument);
        EXPECT_TRUE(steps.empty());
        EXPECT_TRUE(blocks.empty());
    }
}

TEST_F(ControlTest, IfRefusesBranchesWithMoreThanOneOutput) {
    const uint32_t cond = param(DType::i32, {1}, {1});
    const uint32_t x = param(DType::f32, {4}, {4});
    const uint32_t two = region([&] { return std::vector<uint32_t>{relu(x), relu(x)}; });
    std::vector<uint32_t> ins{cond, x, x};
    Node n;
    n.op = Op::make(OpTag::If);
    n.op.if_ = {two, two};
    n.inputs = std::span<uint32_t>(ins);
    n.output = must(g().addValue());
    g().values[n.output].dtype = DType::f32;
    // The output is typed like a branch result, which leaves the number of branch outputs as the
    // mismatch under test.
    g().values[n.output].shape = g().values[x].shape;
    bind();
    Status s = lower(n);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::InvalidArgument);
    EXPECT_TRUE(blocks.empty());
}

// ---- Dim and Iota ---------------------------------------------------------------------------

TEST_F(ControlTest, DimAndIotaAreComputedWhileCompiling) {
    const uint32_t x = input(DType::f32, {2, 5, 7});
    const uint32_t y = input(DType::f16, {2, 3});
    // Axis -1 counts from the end, so for the shape 2, 5, 7 the result is 7.
    const uint32_t d = must(b.dimSize(x, -1));
    // Iota takes its shape from y but not its type: the result is i32 although y is f16. Along
    // axis 1 the numbers 0, 1, 2 restart in each row, and along axis 0 each row repeats its own
    // index.
    const uint32_t io = must(b.iota(y, 1));
    const uint32_t io0 = must(b.iota(y, 0));
    ASSERT_TRUE(lowerAll().has_value());
    // No step is emitted, so the results can be read right after lowering without running a
    // program.
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(readI32(tensorOf(d), 1), (std::vector<int32_t>{7}));
    EXPECT_EQ(readI32(tensorOf(io), 6), (std::vector<int32_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(readI32(tensorOf(io0), 6), (std::vector<int32_t>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(rec(tensorOf(io)).dtype, DType::i32);
    // One owned tensor for the dimension and one for each of the two iotas.
    EXPECT_EQ(owned.size(), 3u);
}

TEST_F(ControlTest, DimBeyondI32IsRefused) {
    // 3000000000 is above the i32 maximum of 2147483647. Building the node succeeds, and the
    // refusal comes from lowering, where the value would have to be stored as an i32.
    const uint32_t x = input(DType::f32, {3000000000ull});
    must(b.dimSize(x, 0));
    Status s = lowerAll();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::InvalidArgument);
}

}  // namespace
}  // namespace tazu::test
