/*
 * Checks what a Graph records while it is being built, and then the stand-alone rules on input
 * counts and attention windows. A node goes to the top-level list or, between beginRegion and
 * endRegion, to the open region, and the producer of its output values records which of the two it
 * was. Refused calls are often followed by a look at the graph, to show that the failure left its
 * state as intended. The memory tests use an allocator that fails on request and counts live
 * blocks. Shapes and types are not inferred here, so a node may be built from inputs that
 * inference would refuse.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/allocator.h"
#include "graph/graph.h"
#include "graph_fixture.h"
#include "support/failing_allocator.h"

using namespace tazu;
using tazu::test::input;

namespace {

class GraphTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: the graph takes the allocator and x
    // is added to the graph, so these three lines must keep their order.
    ContextAllocator ca;
    Graph g = Graph::init(ca);
    uint32_t x = input(g, DType::f32, {4, 8});
};

// ---------------------------------------------------------------------------
// Values and shapes

TEST_F(GraphTest, InputShapeRankMustBeOneToEight) {
    // Parentheses matter here: nine(9, 1) is nine extents of 1, while braces would give the two
    // extents 9 and 1. The three vectors have ranks 0, 9 and 8, which are the values just outside
    // the range and its upper end.
    std::vector<uint64_t> empty, nine(9, 1), eight(8, 2);
    EXPECT_EQ(g.addInput(DType::f32, empty).error(), Error::InvalidArgument);
    EXPECT_EQ(g.addInput(DType::f32, nine).error(), Error::InvalidArgument);
    EXPECT_EQ(g.dupeShape(nine).error(), Error::InvalidArgument);
    auto v = g.addInput(DType::f16, eight);
    ASSERT_TRUE(v);
    // This refers into the value list itself, so it is read before anything else is added to the
    // graph.
    const Value& val = g.values[*v];
    EXPECT_EQ(val.shape.size(), 8u);
    EXPECT_EQ(*val.dtype, DType::f16);
    EXPECT_FALSE(val.producer);
    EXPECT_FALSE(val.external);
    EXPECT_TRUE(val.dim_symbols.empty());
}

TEST_F(GraphTest, BindExternalRefusesUnknownValue) {
    ASSERT_TRUE(g.bindExternal(x, 17));
    EXPECT_EQ(*g.values[x].external, 17u);
    // Ids are positions in the value list, so its size is the lowest id that does not exist yet.
    EXPECT_EQ(g.bindExternal(uint32_t(g.values.size()), 1).error(), Error::InvalidArgument);
}

TEST_F(GraphTest, TopLevelNodeOutputsCarryNodeIndex) {
    uint32_t a = *g.addCopy(x);
    uint32_t b = *g.addUnary(UnaryOp::relu, a);
    // The input x has no producer and takes up no node index, so the copy is node 0 and the relu
    // node 1.
    EXPECT_EQ(*g.values[a].producer, 0u);
    EXPECT_EQ(*g.values[b].producer, 1u);
    EXPECT_EQ(g.nodes.size(), 2u);
    EXPECT_EQ(g.nodes[1].inputs[0], a);
    // Addresses are compared, not contents: both lookups must hand out the stored node, so that a
    // change made through the pointer reaches the graph.
    EXPECT_EQ(g.lastNode(), &g.nodes[1]);
    EXPECT_EQ(g.mutableNodeFor(a), &g.nodes[0]);
    EXPECT_EQ(g.mutableNodeFor(x), nullptr);  // an input has no producer
}

TEST_F(GraphTest, TopKYieldsConsecutiveOutputs) {
    auto outs = g.addTopK(x, 3, -1, true);
    ASSERT_TRUE(outs);
    ASSERT_EQ(outs->size(), 2u);
    EXPECT_EQ((*outs)[1], (*outs)[0] + 1);
    const Node& n = g.nodes.back();
    // The first result sits in output and the rest in extra_outputs. Both values name the same
    // node, index 0, as their producer.
    EXPECT_EQ(n.output, (*outs)[0]);
    ASSERT_EQ(n.extra_outputs.size(), 1u);
    EXPECT_EQ(n.extra_outputs[0], (*outs)[1]);
    EXPECT_EQ(*g.values[(*outs)[1]].producer, 0u);
    EXPECT_EQ(g.addTopK(x, 0, -1, true).error(), Error::InvalidArgument);
}

TEST_F(GraphTest, ConstructorArgumentChecks) {
    uint32_t w = input(g, DType::f32, {8});
    EXPECT_EQ(g.addSTFT(x, w, 0, 4, true).error(), Error::InvalidArgument);
    EXPECT_EQ(g.addSTFT(x, w, 8, 0, true).error(), Error::InvalidArgument);
    // The two bias inputs come as a pair: passing just one of them is refused, whichever it is.
    EXPECT_EQ(g.addLSTMCell(x, x, x, x, x, w, std::nullopt).error(), Error::InvalidArgument);
    EXPECT_EQ(g.addLSTMCell(x, x, x, x, x, std::nullopt, w).error(), Error::InvalidArgument);
    std::vector<uint64_t> nine(9, 1);
    EXPECT_EQ(g.addViewReshape(x, nine).error(), Error::InvalidArgument);
    EXPECT_EQ(g.addLayerNorm(x, w, w, {}, 1e-5f).error(), Error::InvalidArgument);
    // The refused calls above must not leave a half-built node behind.
    EXPECT_TRUE(g.nodes.empty());
}

// Optional trailing inputs set the matching flag and the input count.
TEST_F(GraphTest, OptionalInputsSetFlags) {
    // One small value fills all the secondary roles. That works because these constructors do not
    // compare shapes; a rank 1 convolution weight, for instance, gets through here.
    uint32_t v = input(g, DType::f32, {1});
    struct Case {
        const char* name;
        Result<uint32_t> out;
        size_t inputs;
    };
    AttentionAttrs att;
    RelPosMHAAttrs rel;
    // The nodes are added while this array is initialised, in row order. By the time the loop runs
    // the node list no longer grows, so the pointers taken below stay good.
    Case cases[] = {
        {"conv1d", g.addConv1DWithPadMode(x, v, std::nullopt, {}), 2},
        {"conv1d bias", g.addConv1DWithPadMode(x, v, v, {}), 3},
        {"conv2d bias", g.addConv2DWithPadMode(x, v, v, {}), 3},
        {"lstm", g.addLSTMCell(x, v, v, v, v, std::nullopt, std::nullopt), 5},
        {"lstm bias", g.addLSTMCell(x, v, v, v, v, v, v), 7},
        {"attention", g.addAttention(x, v, v, std::nullopt, std::nullopt, att), 3},
        {"attention lengths", g.addAttention(x, v, v, std::nullopt, v, att), 4},
        {"attention both", g.addAttention(x, v, v, v, v, att), 5},
        {"relpos", g.addRelPosMHA(x, v, v, v, v, v, std::nullopt, rel), 6},
        {"relpos mask", g.addRelPosMHA(x, v, v, v, v, v, v, rel), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.out);
        Node* n = g.mutableNodeFor(*c.out);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->inputs.size(), c.inputs);
        EXPECT_TRUE(opInputCountValid(*n));
    }
    // The rows are picked by position: 4 is "lstm bias", 6 is "attention lengths" and 9 is "relpos
    // mask". A row inserted above them shifts these numbers.
    EXPECT_TRUE(g.mutableNodeFor(*cases[4].out)->op.lstm_cell.has_bias);
    const AttentionAttrs& a = g.mutableNodeFor(*cases[6].out)->op.attention;
    // With one optional input the node has 4 inputs whether that input holds positions or lengths,
    // so the flags are what tells the two apart.
    EXPECT_FALSE(a.has_query_positions);
    EXPECT_TRUE(a.has_kv_lengths);
    EXPECT_TRUE(g.mutableNodeFor(*cases[9].out)->op.relpos_mha.has_mask);
}

TEST_F(GraphTest, SymbolicViewsGetOneAbsentFreeDimPerSize) {
    // Both views cover the 32 elements of x: 2 * 16 for the reshape, and 4 * 8 from offset 0 for
    // the slice.
    std::vector<uint64_t> shape = {2, 16}, starts = {0, 0}, lens = {4, 8};
    uint32_t r = *g.addViewReshapeSym(x, shape);
    uint32_t s = *g.addViewSliceNDSym(x, starts, lens);
    uint32_t plain = *g.addViewReshape(x, shape);
    for (uint32_t v : {r, s}) {
        auto attr = symbolicAttr(g.mutableNodeFor(v)->op);
        ASSERT_TRUE(attr);
        ASSERT_EQ(attr->free_dims.size(), 2u);
        EXPECT_FALSE(attr->free_dims[0] || attr->free_dims[1]);
        EXPECT_EQ(attr->sizes.size(), 2u);
    }
    EXPECT_EQ(symbolicAttr(g.mutableNodeFor(s)->op)->sizes[1], 8u);
    // A plain reshape still yields an attribute, but with no free dims, while an operation such as
    // Softmax yields none at all.
    EXPECT_TRUE(symbolicAttr(g.mutableNodeFor(plain)->op)->free_dims.empty());
    EXPECT_FALSE(symbolicAttr(Op::make(OpTag::Softmax)));
}

TEST_F(GraphTest, SetOutputsReplaces) {
    uint32_t a = *g.addCopy(x);
    uint32_t ids1[] = {x, a};
    // The second list is shorter on purpose: appending would leave three outputs, and overwriting
    // in place without shrinking would leave two.
    uint32_t ids2[] = {a};
    ASSERT_TRUE(g.setOutputs(ids1));
    ASSERT_TRUE(g.setOutputs(ids2));
    ASSERT_EQ(g.outputs.size(), 1u);
    EXPECT_EQ(g.outputs[0], a);
}

// ---------------------------------------------------------------------------
// Regions

TEST_F(GraphTest, RegionStateMachine) {
    uint32_t outs[] = {x};
    EXPECT_EQ(g.endRegion(outs).error(), Error::InvalidArgument);  // none open
    ASSERT_TRUE(g.beginRegion());
    EXPECT_EQ(g.beginRegion().error(), Error::InvalidArgument);
    EXPECT_TRUE(g.active_region);  // the first stays open
    // An empty output list is refused without closing the region, so the caller can call endRegion
    // again with a proper list.
    EXPECT_EQ(g.endRegion({}).error(), Error::InvalidArgument);
    EXPECT_TRUE(g.active_region);
    EXPECT_EQ(*g.endRegion(outs), 0u);
    EXPECT_FALSE(g.active_region);
    // A region without nodes is valid: it hands the outer value x straight through. Its id is 1
    // because ids count closed regions from 0.
    ASSERT_TRUE(g.beginRegion());
    EXPECT_EQ(*g.endRegion(outs), 1u);
    EXPECT_EQ(g.regions.size(), 2u);
    EXPECT_TRUE(g.regions[1].nodes.empty());
    EXPECT_EQ(g.regions[1].outputs[0], x);
}

TEST_F(GraphTest, RegionNodesStayOutOfTopLevelList) {
    ASSERT_TRUE(g.beginRegion());
    uint32_t a = *g.addCopy(x);
    EXPECT_TRUE(g.nodes.empty());
    // A region node has no index in the top-level list, so its output carries this marker instead.
    // Code that uses producer as an index must test for the marker first.
    EXPECT_EQ(*g.values[a].producer, Graph::REGION_PRODUCER);
    ASSERT_NE(g.mutableNodeFor(a), nullptr);
    EXPECT_EQ(g.mutableNodeFor(a)->output, a);
    EXPECT_EQ(g.lastNode(), g.mutableNodeFor(a));
    uint32_t b = *g.addCopy(a);
    EXPECT_EQ(g.mutableNodeFor(a), nullptr);  // no longer the last region node
    EXPECT_NE(g.mutableNodeFor(b), nullptr);
    uint32_t outs[] = {b};
    ASSERT_TRUE(g.endRegion(outs));
    EXPECT_EQ(g.mutableNodeFor(b), nullptr);  // region closed
    EXPECT_EQ(g.lastNode(), nullptr);         // top-level list still empty
    // Closing moves the nodes into the region in the order they were added.
    ASSERT_EQ(g.regions[0].nodes.size(), 2u);
    EXPECT_EQ(g.regions[0].nodes[1].inputs[0], a);
}

TEST_F(GraphTest, IfChecksRegionsAndTakesBranchOutputs) {
    uint32_t cond = input(g, DType::i32, {1});
    uint32_t one[] = {x}, two[] = {x, cond};
    ASSERT_TRUE(g.beginRegion());
    uint32_t t = *g.addCopy(x);
    uint32_t t_out[] = {t};
    uint32_t then_r = *g.endRegion(t_out);
    ASSERT_TRUE(g.beginRegion());
    // This branch has no node of its own and returns x.
    uint32_t else_r = *g.endRegion(one);
    ASSERT_TRUE(g.beginRegion());
    uint32_t pair_r = *g.endRegion(two);

    // The branches must agree on their number of outputs: here it is one against two, and in the
    // next call two against one. Ids 0 to 2 exist, so 7 is unknown.
    EXPECT_EQ(g.addIf(cond, then_r, pair_r).error(), Error::InvalidArgument);
    EXPECT_EQ(g.addIf(cond, pair_r, else_r).error(), Error::InvalidArgument);
    EXPECT_EQ(g.addIf(cond, then_r, 7).error(), Error::InvalidArgument);
    auto out = g.addIf(cond, then_r, else_r);
    ASSERT_TRUE(out);
    const Node& n = g.nodes.back();
    // The inputs are the condition and then the output of either branch. The value t was made
    // inside the then region and x outside, and both are taken as they are.
    ASSERT_EQ(n.inputs.size(), 3u);
    EXPECT_EQ(n.inputs[0], cond);
    EXPECT_EQ(n.inputs[1], t);
    EXPECT_EQ(n.inputs[2], x);
    EXPECT_EQ(n.op.if_.then_region, then_r);
    EXPECT_EQ(n.op.if_.else_region, else_r);
}

TEST_F(GraphTest, LoopChecksBodyAndCarriedCount) {
    uint32_t y = input(g, DType::f32, {4, 8});
    uint32_t z = input(g, DType::i32, {1});
    uint32_t three[] = {x, y, z}, two[] = {x, y};
    ASSERT_TRUE(g.beginRegion());
    uint32_t body3 = *g.endRegion(three);
    ASSERT_TRUE(g.beginRegion());
    uint32_t body2 = *g.endRegion(two);

    // The four refusals in turn: three carried values against a body with two outputs, an unknown
    // body id, zero trips, and a condition index of 3 where 0 to 2 are valid.
    EXPECT_EQ(g.addLoopMulti(three, body2, 4, std::nullopt, false).error(), Error::InvalidArgument);
    EXPECT_EQ(g.addLoopMulti(three, 9, 4, std::nullopt, false).error(), Error::InvalidArgument);
    EXPECT_EQ(g.addLoopMulti(three, body3, 0, std::nullopt, false).error(), Error::InvalidArgument);
    EXPECT_EQ(g.addLoopMulti(three, body3, 4, 3, false).error(), Error::InvalidArgument);
    auto outs = g.addLoopMulti(three, body3, 4, 2, true);
    ASSERT_TRUE(outs);
    ASSERT_EQ(outs->size(), 3u);
    const Node& n = g.nodes.back();
    EXPECT_EQ(n.inputs.size(), 3u);
    // Three carried values give three results: one in output and two here.
    EXPECT_EQ(n.extra_outputs.size(), 2u);
    EXPECT_EQ(n.op.loop.static_max_trip_count, 4u);
    EXPECT_EQ(*n.op.loop.cond_carry, 2u);
    EXPECT_TRUE(n.op.loop.check_before);
    for (uint32_t o : *outs) EXPECT_EQ(*g.values[o].producer, uint32_t(g.nodes.size() - 1));
}

TEST(GraphMemory, EndRegionOutOfMemoryLeavesRegionOpenAndEmpty) {
    ContextAllocator ca;
    test::FailingAllocator fa(ca);
    Graph g = Graph::init(fa);
    uint32_t x = input(g, DType::f32, {2});
    ASSERT_TRUE(g.beginRegion());
    ASSERT_TRUE(g.addCopy(x));
    ASSERT_TRUE(g.addCopy(x));
    // The output is the outer value x, so the list stays valid even when the region's own nodes
    // are lost.
    uint32_t outs[] = {x};
    fa.failAfter(1);  // the node array is taken, the output copy fails
    EXPECT_EQ(g.endRegion(outs).error(), Error::OutOfMemory);
    EXPECT_TRUE(g.active_region);
    // The two copies are gone although the region is still open. A caller that retries closes an
    // empty region unless it adds the nodes again.
    EXPECT_TRUE(g.active_region_nodes.empty());
    EXPECT_TRUE(g.regions.empty());
    fa.failAfter(-1);
    auto r = g.endRegion(outs);
    ASSERT_TRUE(r);
    EXPECT_TRUE(g.regions[*r].nodes.empty());
}

TEST(GraphMemory, GrowthFailureIsOutOfMemoryAndDeinitFreesEverything) {
    ContextAllocator ca;
    test::FailingAllocator fa(ca);
    {
        Graph g = Graph::init(fa);
        uint32_t x = input(g, DType::f32, {2});
        ASSERT_TRUE(g.beginRegion());
        uint32_t a = *g.addCopy(x);
        uint32_t outs[] = {a};
        ASSERT_TRUE(g.endRegion(outs));
        // Region 0 serves as both branches, and x as the condition although it is f32 with two
        // elements: addIf leaves that check to inference.
        ASSERT_TRUE(g.addIf(x, 0, 0));
        ASSERT_TRUE(g.setOutputs(outs));
        // Fill the value list to its capacity, then let the next growth fail.
        while (g.values.size() < g.values.capacity()) ASSERT_TRUE(g.addValue());
        // With the list full, the next value needs an allocation. With spare capacity it would
        // fit, and the failure would not show.
        fa.failAfter(0);
        EXPECT_EQ(g.addValue().error(), Error::OutOfMemory);
        fa.failAfter(-1);
        g.deinit();
        EXPECT_EQ(fa.liveBlocks(), 0);
        g.deinit();  // twice is harmless
    }
    // Counted again after the graph has gone out of scope, so its destruction must not disturb the
    // balance either.
    EXPECT_EQ(fa.liveBlocks(), 0);
}

// ---------------------------------------------------------------------------
// Appending complete nodes (template instantiation)

TEST_F(GraphTest, AppendNodeCopiesArraysAndSetsProducers) {
    // appendNode takes output ids that already exist, so the values are made first and get their
    // producer from the append.
    uint32_t o1 = *g.addValue(), o2 = *g.addValue();
    uint32_t ins[] = {x};
    uint32_t extra[] = {o2};
    Node n;
    n.op = Op::make(OpTag::TopK);
    n.inputs = ins;
    n.extra_outputs = extra;
    n.output = o1;
    ASSERT_TRUE(g.appendNode(n));
    ins[0] = 99;  // the graph holds its own copy
    extra[0] = 98;
    EXPECT_EQ(g.nodes[0].inputs[0], x);
    EXPECT_EQ(g.nodes[0].extra_outputs[0], o2);
    EXPECT_EQ(*g.values[o1].producer, 0u);
    EXPECT_EQ(*g.values[o2].producer, 0u);

    // With a region open, appendNode follows the same route as the constructors: the node stays
    // out of the top-level list and its output gets the marker.
    ASSERT_TRUE(g.beginRegion());
    uint32_t o3 = *g.addValue();
    n.extra_outputs = {};
    n.output = o3;
    ASSERT_TRUE(g.appendNode(n));
    EXPECT_EQ(*g.values[o3].producer, Graph::REGION_PRODUCER);
    EXPECT_EQ(g.nodes.size(), 1u);
}

// Stored nodes name their outputs by id; an id past the value list must be
// refused instead of writing past it.
TEST_F(GraphTest, AppendNodeRefusesUnknownOutputIds) {
    uint32_t ins[] = {x};
    uint32_t bad_extra[] = {1000};
    Node n;
    n.op = Op::make(OpTag::Copy);
    n.inputs = ins;
    n.output = 1000;
    EXPECT_EQ(g.appendNode(n).error(), Error::InvalidArgument);
    // The main output is now valid, so the second refusal can come only from the extra output.
    n.output = *g.addValue();
    n.extra_outputs = bad_extra;
    EXPECT_EQ(g.appendNode(n).error(), Error::InvalidArgument);
    EXPECT_TRUE(g.nodes.empty());
}

// ---------------------------------------------------------------------------
// Input-count rules and attention windows

TEST(InputArity, RulePerOperation) {
    struct Case {
        OpTag tag;
        // Operations that accept a single count repeat it, as in {1, 1}. For Concat and Loop the
        // two counts lie far apart to show that many inputs are fine and none is not.
        size_t ok_counts[2];
        size_t bad_counts[2];
    } cases[] = {
        {OpTag::Unary, {1, 1}, {0, 2}},        {OpTag::TopK, {1, 1}, {0, 2}},
        {OpTag::MatMul, {2, 2}, {1, 3}},       {OpTag::Gather, {2, 2}, {1, 3}},
        {OpTag::LayerNorm, {3, 3}, {2, 4}},    {OpTag::If, {3, 3}, {2, 4}},
        {OpTag::ScatterRow, {3, 3}, {2, 4}},   {OpTag::Conv1D, {2, 3}, {1, 4}},
        {OpTag::Conv2D, {2, 3}, {1, 4}},       {OpTag::Concat, {1, 16}, {0, 0}},
        {OpTag::Loop, {1, 40}, {0, 0}},        {OpTag::Attention, {3, 3}, {2, 4}},
        {OpTag::LSTMCell, {5, 5}, {6, 7}},     {OpTag::RelPosMHA, {6, 6}, {5, 7}},
        {OpTag::SequenceAppend, {3, 3}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(opTagName(c.tag));
        // A freshly made Op has its optional-input flags off, so 7 inputs are refused for LSTMCell
        // here and accepted below once has_bias is set. The convolutions have no such flag and
        // accept both 2 and 3.
        InputArity a = opInputArity(Op::make(c.tag));
        for (size_t n : c.ok_counts) EXPECT_TRUE(a.allows(n)) << n;
        for (size_t n : c.bad_counts) EXPECT_FALSE(a.allows(n)) << n;
    }
    Op att = Op::make(OpTag::Attention);
    // Each flag raises the exact count: 3 + 1 + 1 = 5 for attention, so 4 no longer fits. The LSTM
    // bias adds two at once, 5 + 2 = 7.
    att.attention.has_query_positions = true;
    att.attention.has_kv_lengths = true;
    EXPECT_TRUE(opInputArity(att).allows(5));
    EXPECT_FALSE(opInputArity(att).allows(4));
    Op lstm = Op::make(OpTag::LSTMCell);
    lstm.lstm_cell.has_bias = true;
    EXPECT_TRUE(opInputArity(lstm).allows(7));
    EXPECT_FALSE(opInputArity(lstm).allows(5));
    Op rel = Op::make(OpTag::RelPosMHA);
    rel.relpos_mha.has_mask = true;
    EXPECT_TRUE(opInputArity(rel).allows(7));
    EXPECT_FALSE(opInputArity(rel).allows(6));
    // Valid tags are not one unbroken run: 29 is a gap below the valid 33, so a single upper bound
    // would not be enough.
    EXPECT_FALSE(isValidOpTag(29));
    EXPECT_FALSE(isValidOpTag(34));
    EXPECT_TRUE(isValidOpTag(33));
}

TEST(AttentionWindow, KeysMaxKeysAndSharedRows) {
    const uint32_t U = AttentionWindow::unbounded;
    struct Case {
        AttentionWindow w;
        uint64_t query, key_count;
        KeyRange keys;
        uint64_t max_keys;
        // Ranges exclude hi. Window {2, 1, 0} at query 5 gives 5 - 2 = 3 up to 5 + 1 + 1 = 7, at
        // most 4 keys. With chunk 4 the query lies in rows 4 to 7, so the reach counts from the
        // chunk's edges: 4 - 2 = 2 up to 8 + 1 = 9, at most 2 + 4 + 1 = 7 keys. The last two
        // numbers are how many of 10 and of 0 rows share one range.
        uint64_t shared10, shared0;
    } cases[] = {
        {{2, 1, 0}, 5, 100, {3, 7}, 4, 1, 0},
        {{2, 1, 4}, 5, 100, {2, 9}, 7, 4, 0},
        {AttentionWindow::full(), 5, 100, {0, 100}, 100, 10, 0},
        {{10, 0, 0}, 3, 100, {0, 4}, 11, 1, 0},   // left reaches past 0
        {{U, 2, 0}, 98, 100, {0, 100}, 100, 1, 0},  // hi clipped to the key count
        {{0, U, 0}, 7, 9, {7, 9}, 9, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w.left << "," << c.w.right << "," << c.w.chunk);
        KeyRange k = c.w.keys(c.query, c.key_count);
        EXPECT_EQ(k.lo, c.keys.lo);
        EXPECT_EQ(k.hi, c.keys.hi);
        EXPECT_EQ(c.w.maxKeys(c.key_count), c.max_keys);
        EXPECT_EQ(c.w.sharedRows(10), c.shared10);
        EXPECT_EQ(c.w.sharedRows(0), c.shared0);
    }
    EXPECT_TRUE(AttentionWindow::full().isFull());
    // Unbounded reach on both sides is not enough to be full: a chunk size also makes the window
    // count as restricted.
    EXPECT_FALSE((AttentionWindow{U, U, 4}).isFull());
    // Sums saturate instead of wrapping.
    AttentionWindow wide{U, U, 0};
    // Even a reach of 1 would wrap here: UINT64_MAX - 1, plus 1, plus 1 for the excluded end, is
    // 0, which would give an empty range.
    EXPECT_EQ(wide.keys(UINT64_MAX - 1, UINT64_MAX).hi, UINT64_MAX);
}

}  // namespace
