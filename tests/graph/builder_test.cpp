/*
 * Exercises a graph builder through its calls and the graph it leaves behind: names and scopes,
 * parameters and cached constants, regions, and refused arguments. A fixture joins an allocator
 * that can be made to fail, a storage manager and the builder, and reports a leak if blocks remain
 * after teardown. Value ids and the numbers in automatic names follow the order of calls, so
 * adding or moving a call in a test shifts the expectations after it. The last test leaves the
 * builder out and checks the tile length that tensorFromF32 chooses.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "graph/builder.h"
#include "graph/tensor_from_f32.h"
#include "storage/storage_manager.h"
#include "support/failing_allocator.h"

namespace tazu {
namespace {

using Sizes = std::vector<uint64_t>;

class BuilderTest : public ::testing::Test {
protected:
    BuilderTest() : alloc(pageAllocator()), mgr(alloc), b(alloc, mgr) { mgr.cpu_policy = TilePolicy::cpuDefault(); }
    // The builder goes first because it was built on the manager. The block count is read after
    // both have let go and while the allocator, a member, still exists.
    ~BuilderTest() override {
        b.deinit();
        mgr.deinit();
        EXPECT_EQ(alloc.liveBlocks(), 0) << "allocator blocks leaked";
    }

    // Gives unnamed values a visible text, so a test can compare for the lack of a name too.
    std::string nm(uint32_t v) const {
        const OptName n = b.valueName(v);
        return n ? std::string(*n) : std::string("<none>");
    }
    uint32_t in(Sizes shape, DType t = DType::f32) {
        auto r = b.input(t, shape);
        EXPECT_TRUE(r.has_value());
        // After a failed EXPECT the test goes on with id 0 instead of reading a missing value.
        return r.value_or(0);
    }
    // A stored tensor to register as a parameter.
    TensorHandle weight(Sizes shape, DType t = DType::f32) {
        std::vector<size_t> s(shape.begin(), shape.end());
        // The shape is passed as the tile shape too, so the whole tensor is one tile.
        auto id = mgr.createTiledTensor(t, s, s, {64, 0});
        EXPECT_TRUE(id.has_value());
        TensorHandle h;
        h.manager = &mgr;
        h.id = id.value_or(0);
        h.dtype = t;
        h.rank = uint8_t(shape.size());
        for (size_t i = 0; i < shape.size(); ++i) h.shape_mem[i] = shape[i];
        return h;
    }
    std::vector<float> dataOf(uint32_t value) {
        // Works only for values backed by a stored tensor; external holds that tensor's id.
        const uint32_t id = *b.graph.values[value].external;
        // Takes the first extent as the element count, so it fits rank-1 f32 tensors, four bytes
        // each.
        const size_t n = mgr.tensors[id]->shape[0];
        std::vector<float> out(n);
        EXPECT_TRUE(mgr.readToPackedScalar(id, {reinterpret_cast<uint8_t*>(out.data()), n * 4}).has_value());
        return out;
    }
    uint32_t add(uint32_t x, uint32_t y) {
        auto r = b.elemwiseBinary(ElemwiseBinaryOp::add, x, y);
        EXPECT_TRUE(r.has_value());
        return r.value_or(0);
    }
    Sizes shapeOf(uint32_t v) const { return {b.graph.values[v].shape.begin(), b.graph.values[v].shape.end()}; }

    // Declaration order matters: the manager is constructed on the allocator, and the builder on
    // both.
    test::FailingAllocator alloc;
    StorageManager mgr;
    Builder b;
};

TEST_F(BuilderTest, OneCounterPerScopeSharedByAllOperations) {
    const uint32_t x = in({2, 3});
    EXPECT_EQ(nm(x), "<none>");  // inputs are named by the caller
    // Declarators are initialized from left to right, so the three sums get their numbers in this
    // order.
    const uint32_t a0 = add(x, x), a1 = add(x, x), a2 = add(x, x);
    const uint32_t m = *b.elemwiseBinary(ElemwiseBinaryOp::mul, a0, a1);
    EXPECT_EQ(nm(a0), "add#0");
    EXPECT_EQ(nm(a1), "add#1");
    EXPECT_EQ(nm(a2), "add#2");
    // The number counts operations in the scope, not operations of one kind, so the first mul gets
    // 3.
    EXPECT_EQ(nm(m), "mul#3");
    // Inference ran at once.
    EXPECT_EQ(shapeOf(m), (Sizes{2, 3}));
    EXPECT_EQ(b.dtypeOf(m), DType::f32);
}

TEST_F(BuilderTest, NestedScopesAndLeavingThem) {
    const uint32_t x = in({4, 4});
    const uint32_t r0 = add(x, x);
    const Builder::Scope enc = *b.beginScope("enc");
    // A Scope records the state before it was entered: nothing for "enc", then depth 1 and path
    // length 3, the length of "enc", for "layer".
    EXPECT_EQ(enc.depth, 0u);
    EXPECT_EQ(enc.path_len, 0u);
    const uint32_t e0 = add(x, x);
    const Builder::Scope layer = *b.beginScope("layer");
    EXPECT_EQ(layer.depth, 1u);
    EXPECT_EQ(layer.path_len, 3u);
    EXPECT_EQ(b.scopePath(), "enc/layer");
    const uint32_t mm = *b.matmul(x, x, 1.0f, 0.0f);
    // The argument is the depth to return to, so of the two open scopes only "layer" is closed.
    b.endScopeAtDepth(1);
    EXPECT_EQ(b.scopePath(), "enc");
    // "enc" keeps its counter while "layer" is open, and the matmul in there did not use it, so
    // this sum gets number 1.
    const uint32_t e1 = add(x, x);
    b.endScopeAtDepth(5);  // not below the depth: nothing changes
    EXPECT_EQ(b.scopePath(), "enc");
    b.endScopeAtDepth(0);
    EXPECT_EQ(b.scopePath(), "");
    const uint32_t r1 = add(x, x);
    // Re-entering a scope of the same name starts its counter again.
    ASSERT_TRUE(b.beginScope("enc").has_value());
    const uint32_t again = add(x, x);
    b.endScopeAtDepth(0);

    EXPECT_EQ(nm(r0), "add#0");
    EXPECT_EQ(nm(e0), "enc/add#0");
    EXPECT_EQ(nm(mm), "enc/layer/matmul#0");
    EXPECT_EQ(nm(e1), "enc/add#1");
    EXPECT_EQ(nm(r1), "add#1");
    EXPECT_EQ(nm(again), "enc/add#0");
}

TEST_F(BuilderTest, AutomaticScopesCountPerEnclosingPathForever) {
    ASSERT_TRUE(b.beginScope("enc").has_value());
    Builder::Scope s = *b.beginAutoScope("block");
    EXPECT_EQ(s.name, "block#0");
    EXPECT_EQ(b.scopePath(), "enc/block#0");
    b.endScopeAtDepth(s.depth);
    // Leaving "block#0" does not free its number: the next automatic scope under "enc" is number
    // 1.
    s = *b.beginAutoScope("block");
    EXPECT_EQ(s.name, "block#1");
    EXPECT_EQ(b.scopePath(), "enc/block#1");
    b.endScopeAtDepth(0);
    ASSERT_TRUE(b.beginScope("enc").has_value());
    // "enc" was left and entered again, which would restart its operation numbers, but the count
    // of automatic scopes goes on at 2.
    EXPECT_EQ(b.beginAutoScope("block")->name, "block#2");
    b.endScopeAtDepth(0);
    // Another enclosing path, another count; another base, another count.
    EXPECT_EQ(b.beginAutoScope("block")->name, "block#0");
    // The "block#0" from the line above is still open, so this scope nests inside it and starts a
    // count of its own.
    EXPECT_EQ(b.beginAutoScope("mlp")->name, "mlp#0");
    EXPECT_EQ(b.scopePath(), "block#0/mlp#0");
}

TEST_F(BuilderTest, ScopeNamesWithSlashesOrEmptyKeepThePathSound) {
    const uint32_t x = in({2});
    // A name holding "/" counts as one scope when leaving.
    ASSERT_TRUE(b.beginScope("a/b").has_value());
    ASSERT_TRUE(b.beginScope("c").has_value());
    EXPECT_EQ(b.scopePath(), "a/b/c");
    // Leaving cuts the path back to a recorded length, here 3 for "a/b". Cutting at the last slash
    // would give the same result here, but would leave "a" when closing the outer scope.
    b.endScopeAtDepth(1);
    EXPECT_EQ(b.scopePath(), "a/b");
    EXPECT_EQ(b.scopeDepth(), 1u);
    const uint32_t v = add(x, x);
    EXPECT_EQ(nm(v), "a/b/add#0");
    b.endScopeAtDepth(0);

    // An empty scope at the root adds no separator, and leaving the scope
    // entered inside it restores the empty path.
    ASSERT_TRUE(b.beginScope("").has_value());
    const uint32_t in_empty = add(x, x);
    ASSERT_TRUE(b.beginScope("x").has_value());
    EXPECT_EQ(b.scopePath(), "x");
    // Depth 1 is the empty scope itself, which is still open although the path reads as empty.
    b.endScopeAtDepth(1);
    EXPECT_EQ(b.scopePath(), "");
    EXPECT_EQ(b.scopeDepth(), 1u);
    EXPECT_EQ(nm(in_empty), "add#0");  // the empty scope's own counter
    b.endScopeAtDepth(0);
    // Two values now share the name "add#0", because an empty scope adds nothing to the path but
    // has its own counter.
    EXPECT_EQ(nm(add(x, x)), "add#0");  // the root counter was not used
}

TEST_F(BuilderTest, ScopeThatRunsOutOfMemoryRestoresThePath) {
    ASSERT_TRUE(b.beginScope("outer").has_value());
    // Moves the point of failure through the first allocations, so that each step of entering a
    // scope gets to fail.
    for (long k = 0; k < 3; ++k) {
        alloc.failAfter(k);
        // The long name makes it likely that the path text has to grow, which is one of the
        // allocations that can fail.
        Result<Builder::Scope> s = b.pushScope("a-rather-long-scope-name-that-needs-room");
        // Turns failures off before the checks, so that these and the cleanup run with a working
        // allocator.
        alloc.failAfter(-1);
        // A round whose failure point lies beyond the last allocation succeeds; the scope is
        // closed so that the next round starts from "outer" again.
        if (s) {
            b.endScopeAtDepth(s->depth);
            continue;
        }
        EXPECT_EQ(s.error(), Error::OutOfMemory);
        EXPECT_EQ(b.scopePath(), "outer");
        EXPECT_EQ(b.scopeDepth(), 1u);
        // The list of saved lengths must shrink back along with the path and the depth, or a later
        // endScopeAtDepth would cut at the wrong place.
        EXPECT_EQ(b.scope_path_lens.size(), 1u);
    }
}

TEST_F(BuilderTest, ParametersAreNamedByValueIdAndScope) {
    // Three inputs take ids 0 to 2, so the parameter below gets id 3. Its automatic name carries
    // that id, not a count of parameters.
    in({1});
    in({1});
    in({1});
    const uint32_t p3 = *b.param(weight({2, 2}));
    EXPECT_EQ(p3, 3u);
    EXPECT_EQ(nm(p3), "param@3");
    // Stored tensors are numbered apart from graph values: this is value 3 but tensor 0.
    EXPECT_EQ(b.graph.values[p3].external, std::optional<uint32_t>(0));
    EXPECT_EQ(shapeOf(p3), (Sizes{2, 2}));
    ASSERT_TRUE(b.beginScope("enc").has_value());
    const uint32_t p4 = *b.param(weight({3}));
    const uint32_t w = *b.paramNamed(weight({3}), "w");
    EXPECT_EQ(nm(p4), "enc/param@4");
    EXPECT_EQ(nm(w), "enc/w");
    // Lookup takes the full path, so the bare name is not found.
    EXPECT_TRUE(b.hasParamNamed("enc/w"));
    EXPECT_FALSE(b.hasParamNamed("w"));
    EXPECT_EQ(b.paramNamed(weight({3}), "").error(), Error::InvalidArgument);

    EXPECT_EQ(b.paramKind(p3), Builder::ParamKind::user);
    // An input is a value but not a parameter, and 999 is no value at all; both give nullopt.
    EXPECT_EQ(b.paramKind(0), std::nullopt);
    EXPECT_EQ(b.paramKind(999), std::nullopt);
    const uint32_t c = *b.constant(2.0f);
    EXPECT_EQ(b.paramKind(c), Builder::ParamKind::synthesized);

    // A name given to an id before the value exists is kept, and an
    // operation output named that way consumes no automatic number.
    const uint32_t next = uint32_t(b.graph.values.size());
    ASSERT_TRUE(b.name(next, "early").has_value());
    ASSERT_TRUE(b.name(next + 1, "early-op").has_value());
    EXPECT_EQ(*b.param(weight({2})), next);
    EXPECT_EQ(nm(next), "early");
    const uint32_t op = add(next, next);
    EXPECT_EQ(nm(op), "early-op");
    EXPECT_EQ(nm(add(next, next)), "enc/add#0");

    // Renaming replaces any name, automatic ones included.
    ASSERT_TRUE(b.name(op, "renamed").has_value());
    EXPECT_EQ(nm(op), "renamed");
}

TEST_F(BuilderTest, ParameterTensorChecks) {
    TensorHandle h = weight({2});
    h.rank = 9;
    EXPECT_EQ(b.param(h).error(), Error::InvalidArgument);
    h.rank = 0;
    EXPECT_EQ(b.param(h).error(), Error::InvalidArgument);
    // Puts back a valid rank, so that the next refusal can come only from the data type.
    h.rank = 1;
    h.dtype = DType(6);
    EXPECT_EQ(b.param(h).error(), Error::InvalidArgument);
    // The checks come before the graph is touched, so no refused parameter leaves a value behind.
    EXPECT_EQ(b.graph.values.size(), 0u);
}

TEST_F(BuilderTest, ScalarConstantsAreDeduplicatedByBitPattern) {
    ASSERT_TRUE(b.beginScope("enc").has_value());  // constant names carry no scope
    const uint32_t one = *b.constant(1.0f);
    EXPECT_EQ(*b.constant(1.0f), one);
    // The suffix is the bit pattern in hex without leading zeros: 1.0f is 3f800000 and 0.0f is
    // just 0.
    EXPECT_EQ(nm(one), "const.scalar.3f800000");
    const uint32_t zero = *b.constant(0.0f);
    const uint32_t neg_zero = *b.constant(-0.0f);
    // The two zeros compare equal as floats, so this holds only if the cache is keyed by bits.
    EXPECT_NE(zero, neg_zero);
    EXPECT_EQ(nm(zero), "const.scalar.0");
    EXPECT_EQ(nm(neg_zero), "const.scalar.80000000");
    const float nan = std::bit_cast<float>(0x7fc00001u);
    // A NaN is unequal to itself, so a lookup by value would never hit and each call would add a
    // tensor.
    EXPECT_EQ(*b.constant(nan), *b.constant(nan));

    EXPECT_EQ(shapeOf(one), (Sizes{1}));
    EXPECT_EQ(dataOf(one), (std::vector<float>{1.0f}));
    EXPECT_EQ(std::bit_cast<uint32_t>(dataOf(neg_zero)[0]), 0x80000000u);
    // The four patterns are 1, 0, -0 and the NaN.
    EXPECT_EQ(mgr.tensorCount(), 4u);  // one stored tensor per distinct pattern
}

TEST_F(BuilderTest, FilledVectorsAreCachedPerLengthAndFill) {
    const uint32_t ones4 = *b.ones(4);
    EXPECT_EQ(*b.ones(4), ones4);
    EXPECT_EQ(nm(ones4), "const.ones.4");
    EXPECT_EQ(dataOf(ones4), (std::vector<float>(4, 1.0f)));
    const uint32_t zeros4 = *b.zeros(4);
    EXPECT_NE(zeros4, ones4);
    EXPECT_EQ(nm(zeros4), "const.zeros.4");
    // Here the fill is matched by value, so -0 shares the vector of zeros, unlike the scalar
    // constants above.
    EXPECT_EQ(*b.filledVec(4, -0.0f), zeros4);
    const uint32_t ones300 = *b.ones(300);
    EXPECT_EQ(nm(ones300), "const.ones.300");
    EXPECT_EQ(dataOf(ones300), (std::vector<float>(300, 1.0f)));

    const size_t values = b.graph.values.size();
    // Only fills of 0 and 1 are accepted, and a NaN equals neither.
    EXPECT_EQ(b.filledVec(4, 0.5f).error(), Error::InvalidArgument);
    EXPECT_EQ(b.filledVec(4, std::nanf("")).error(), Error::InvalidArgument);
    EXPECT_EQ(b.ones(0).error(), Error::InvalidArgument);
    // 2^62 elements of four bytes make 2^64 bytes, one more than 64 bits can hold; this is
    // reported as running out of memory.
    EXPECT_EQ(b.zeros(uint64_t(1) << 62).error(), Error::OutOfMemory);
    EXPECT_EQ(b.graph.values.size(), values);
}

TEST_F(BuilderTest, MatMulPadsTheLowerRankOperand) {
    const uint32_t a = in({4, 8});
    const uint32_t bb = in({2, 8, 16});
    const uint32_t mm = *b.matmul(a, bb, 1.0f, 0.0f);
    // One call adds two nodes: the unsqueeze turns {4, 8} into {1, 4, 8}, and the product with {2,
    // 8, 16} then gives {2, 4, 16}.
    ASSERT_EQ(b.graph.nodes.size(), 2u);
    EXPECT_EQ(b.graph.nodes[0].op.tag, OpTag::ViewUnsqueeze);
    EXPECT_EQ(b.graph.nodes[0].op.view_unsqueeze.axis, 0);
    EXPECT_EQ(nm(b.graph.nodes[0].output), "unsqueeze#0");
    EXPECT_EQ(b.graph.nodes[1].inputs[0], b.graph.nodes[0].output);
    EXPECT_EQ(nm(mm), "matmul#1");
    EXPECT_EQ(shapeOf(mm), (Sizes{2, 4, 16}));

    // Rank 2 against rank 4: two unsqueezes, numbered before the product.
    const uint32_t b4 = in({3, 2, 8, 16});
    const uint32_t mm4 = *b.matmul(a, b4, 1.0f, 0.0f);
    // The two nodes from before, two unsqueezes and the product make five.
    EXPECT_EQ(b.graph.nodes.size(), 5u);
    EXPECT_EQ(nm(b.graph.nodes[2].output), "unsqueeze#2");
    EXPECT_EQ(nm(b.graph.nodes[3].output), "unsqueeze#3");
    EXPECT_EQ(nm(mm4), "matmul#4");

    // A rank-1 a, or an equal rank, is used as given; matmul_nt never pads.
    const uint32_t v = in({8});
    (void)b.matmul(v, bb, 1.0f, 0.0f);
    // The result of the call is ignored, because a node is added before its shapes are inferred;
    // only the operand it was given matters here.
    EXPECT_EQ(b.graph.nodes.back().inputs[0], v);
    (void)b.matmulNT(a, in({2, 16, 8}), 1.0f, 0.0f);
    EXPECT_EQ(b.graph.nodes.back().op.tag, OpTag::MatMulNT);
    EXPECT_EQ(b.graph.nodes.back().inputs[0], a);
}

TEST_F(BuilderTest, TopKNamesBothOutputsInOrder) {
    const uint32_t x = in({2, 10});
    // Uses up number 0, so the names below show that topk draws on the shared counter.
    add(x, x);
    const Builder::TopK t = *b.topk(x, 3, -1, true);
    // Both outputs come from one node, yet each takes its own id and its own number, values first.
    EXPECT_EQ(t.indices.value, t.values.value + 1);
    EXPECT_EQ(nm(t.values.value), "topk_values#1");
    EXPECT_EQ(nm(t.indices.value), "topk_indices#2");
    // Axis -1 is the last one, whose 10 entries shrink to the 3 asked for.
    EXPECT_EQ(shapeOf(t.values.value), (Sizes{2, 3}));
    EXPECT_EQ(b.topk(x, 0, -1, true).error(), Error::InvalidArgument);
}

TEST_F(BuilderTest, DimensionSymbolsOnValuesAndViews) {
    const uint32_t x = in({2, 6});
    const uint32_t y = in({5, 6});
    // Unregistered: refused after the node was added.
    const OptName seq[] = {std::string_view("seq"), std::nullopt};
    const size_t nodes = b.graph.nodes.size();
    // The 12 elements fit the new shape, so the refusal comes from the unknown symbol and not from
    // the reshape.
    EXPECT_EQ(b.reshapeSym(x, Sizes{3, 4}, seq).error(), Error::InvalidArgument);
    EXPECT_EQ(b.graph.nodes.size(), nodes + 1);

    // A refused registration keeps the name and record; symbolSize skips it.
    EXPECT_EQ(b.symbolicDim(x, 2, "seq").error(), Error::InvalidArgument);
    EXPECT_EQ(b.symbolSize("seq").error(), Error::InvalidArgument);
    ASSERT_TRUE(b.symbolicDim(x, 0, "seq").has_value());
    ASSERT_TRUE(b.symbolicDim(y, 0, "seq").has_value());  // a later binding of another size
    // The first valid binding decides: x has 2 along axis 0, and the 5 from y is not used.
    EXPECT_EQ(*b.symbolSize("seq"), 2u);
    EXPECT_EQ(b.symbolIndex("seq"), std::optional<uint32_t>(0));
    EXPECT_EQ(b.symbol_names.size(), 1u);
    // One record from the refused call and two from the accepted ones, all under a single name.
    EXPECT_EQ(b.dim_symbols.size(), 3u);
    EXPECT_EQ(b.dimAt(x, 0)->kind, Builder::Dim::Kind::symbol);
    EXPECT_EQ(b.dimAt(x, 0)->symbol, "seq");
    EXPECT_EQ(b.dimAt(x, 1)->kind, Builder::Dim::Kind::size);
    EXPECT_EQ(b.dimAt(x, 1)->size, 6u);
    EXPECT_EQ(b.dimAt(x, 2).error(), Error::InvalidArgument);
    // Fails for the unknown value, but the name still takes the next symbol index, which shows
    // further down.
    EXPECT_EQ(b.symbolicDim(999, 0, "other").error(), Error::InvalidArgument);

    ASSERT_TRUE(b.symbolicDim(y, 1, "width").has_value());
    std::string caller_text = "width";  // the builder keeps its own copy
    const OptName syms[] = {std::nullopt, std::string_view("seq"), std::string_view(caller_text)};
    const uint32_t r = *b.reshapeSym(x, Sizes{1, 2, 6}, syms);
    // Overwrites the caller's text in place; a builder that kept only a view would now read
    // "xxxxx".
    caller_text = "xxxxx";
    // Number 0 went to the reshape refused at the start: it failed after it was named, unlike a
    // node whose inference fails.
    EXPECT_EQ(nm(r), "reshape#1");
    const Value& rv = b.graph.values[r];
    ASSERT_EQ(rv.dim_symbols.size(), 3u);
    EXPECT_FALSE(rv.dim_symbols[0].has_value());
    EXPECT_EQ(*rv.dim_symbols[1], "seq");
    EXPECT_EQ(*rv.dim_symbols[2], "width");
    const FreeDims fd = b.graph.nodes.back().op.view_reshape.free_dims;
    // The node stores symbol indices where the value stores names, with one entry per axis and
    // nullopt for a fixed one.
    ASSERT_EQ(fd.size(), 3u);
    EXPECT_FALSE(fd[0].has_value());
    EXPECT_EQ(fd[1], std::optional<uint32_t>(0));
    EXPECT_EQ(fd[2], std::optional<uint32_t>(2));  // "other" took index 1

    const OptName slice_syms[] = {std::string_view("seq"), std::nullopt};
    const uint32_t s = *b.sliceSym(x, Sizes{0, 1}, Sizes{2, 3}, slice_syms);
    EXPECT_EQ(b.graph.nodes.back().op.view_slice_nd.free_dims[0], std::optional<uint32_t>(0));
    EXPECT_EQ(*b.graph.values[s].dim_symbols[0], "seq");

    // Length rules.
    EXPECT_EQ(b.reshapeSym(x, Sizes{12}, seq).error(), Error::InvalidArgument);
    EXPECT_EQ(b.reshapeSym(x, Sizes{}, {}).error(), Error::InvalidArgument);
    EXPECT_EQ(b.sliceSym(x, Sizes{0}, Sizes{2, 3}, slice_syms).error(), Error::InvalidArgument);
}

TEST_F(BuilderTest, EnumerationValuesOutsideTheirRangeAreRefused) {
    const uint32_t x = in({2, 2});
    const uint32_t w = in({2, 2, 3});
    const size_t nodes = b.graph.nodes.size();
    Conv1DAttrs c1;
    // The casts build values that no enumerator has, as a caller passing plain integers could.
    c1.pad_mode = PadMode(2);
    Conv2DAttrs c2;
    c2.pad_mode = PadMode(9);
    struct Refused {
        const char* name;
        Result<uint32_t> r;
    };
    // All calls run while this array is built, so the counts after the loop cover every refusal at
    // once. gate has an enumerator but is not among the ten operators that elemwiseBinary accepts.
    const Refused cases[] = {
        {"gate", b.elemwiseBinary(ElemwiseBinaryOp::gate, x, x)},
        {"binary 11", b.elemwiseBinary(ElemwiseBinaryOp(11), x, x)},
        {"unary 7", b.unary(UnaryOp(7), x)},
        {"reduce 2", b.reduce(ReduceOp(2), x)},
        {"reduce axis 200", b.reduceAxis(ReduceOp(200), x, 0)},
        {"conv1d pad 2", b.conv1dPadMode(x, w, std::nullopt, c1)},
        {"conv2d pad 9", b.conv2dPadMode(x, w, std::nullopt, c2)},
        {"cast to 6", b.cast(x, DType(6))},
        {"input of 6", b.input(DType(6), Sizes{2})},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.r.has_value());
        EXPECT_EQ(c.r.error(), Error::InvalidArgument);
    }
    // The refusals come before a node is added, in contrast to errors found by inference.
    EXPECT_EQ(b.graph.nodes.size(), nodes);
    EXPECT_EQ(b.graph.values.size(), 2u);
    // Every valid operator has its word.
    const uint32_t xi = in({2}, DType::i32);  // comparisons take 32-bit integers
    // Ten binary operators become nodes 0 to 9, and the seven unary ones nodes 10 to 16. Each
    // takes one number, so node index and name suffix agree below.
    for (uint8_t op = 0; op <= 9; ++op) {
        const uint32_t operand = isComparison(ElemwiseBinaryOp(op)) ? xi : x;
        ASSERT_TRUE(b.elemwiseBinary(ElemwiseBinaryOp(op), operand, operand).has_value()) << int(op);
    }
    for (uint8_t op = 0; op <= 6; ++op) ASSERT_TRUE(b.unary(UnaryOp(op), x).has_value());
    EXPECT_EQ(nm(b.graph.nodes[9].output), "ge#9");
    EXPECT_EQ(nm(b.graph.nodes[16].output), "log#16");
}

TEST_F(BuilderTest, CountAndLengthChecks) {
    const uint32_t x = in({2, 2});
    // The limit is 16, so one list sits on it and the other is one past it.
    std::vector<uint32_t> sixteen(16, x), seventeen(17, x);
    // Sixteen inputs with 2 rows each are joined along axis 0 into 32 rows.
    EXPECT_EQ(shapeOf(*b.concat(sixteen, 0)), (Sizes{32, 2}));
    EXPECT_EQ(b.concat(seventeen, 0).error(), Error::InvalidArgument);
    EXPECT_EQ(b.concat({}, 0).error(), Error::InvalidArgument);
    EXPECT_EQ(b.reshape(x, Sizes{}).error(), Error::InvalidArgument);
    EXPECT_EQ(b.reshape(x, Sizes(9, 1)).error(), Error::InvalidArgument);
    EXPECT_EQ(b.slice(x, Sizes{0}, Sizes{1, 1}).error(), Error::InvalidArgument);
    EXPECT_EQ(b.slice(x, Sizes{}, Sizes{}).error(), Error::InvalidArgument);
    EXPECT_EQ(b.layernorm(x, x, x, Sizes(9, 1), 1e-5f).error(), Error::InvalidArgument);
    EXPECT_EQ(b.rmsnorm(x, x, x, Sizes{}, 1e-5f).error(), Error::InvalidArgument);
    EXPECT_EQ(b.stft(x, x, 0, 4, false).error(), Error::InvalidArgument);
    EXPECT_EQ(b.stft(x, x, 4, 0, false).error(), Error::InvalidArgument);
    EXPECT_EQ(b.lstmCell(x, x, x, x, x, x, std::nullopt).error(), Error::InvalidArgument);
    EXPECT_EQ(b.loopMulti(seventeen, 0, 1, std::nullopt, false).error(), Error::InvalidArgument);
    EXPECT_EQ(b.loopMulti({}, 0, 1, std::nullopt, false).error(), Error::InvalidArgument);
    // Each refusal above came before a node was added.
    EXPECT_EQ(b.graph.nodes.size(), 1u);  // only the 16-input concat
}

TEST_F(BuilderTest, RegionsIfAndLoop) {
    const uint32_t x = in({3});
    const uint32_t cond = in({1}, DType::i32);
    ASSERT_TRUE(b.beginScope("blk").has_value());
    ASSERT_TRUE(b.beginRegion().has_value());
    // Regions do not nest: a second one is refused while the first stays open.
    EXPECT_EQ(b.beginRegion().error(), Error::InvalidArgument);
    const uint32_t t = add(x, x);
    // Between beginRegion and endRegion, operations go into the region, so the graph's own node
    // list stays empty.
    EXPECT_EQ(b.graph.nodes.size(), 0u);
    EXPECT_EQ(nm(t), "blk/add#0");
    // A refused endRegion keeps the region open, which lets the valid call below still close it.
    EXPECT_EQ(b.endRegion({}).error(), Error::InvalidArgument);
    std::vector<uint32_t> seventeen(17, t);
    EXPECT_EQ(b.endRegion(seventeen).error(), Error::InvalidArgument);
    const uint32_t then_r = *b.endRegion(std::vector<uint32_t>{t});
    ASSERT_TRUE(b.beginRegion().has_value());
    const uint32_t e = *b.elemwiseBinary(ElemwiseBinaryOp::mul, x, x);
    const uint32_t else_r = *b.endRegion(std::vector<uint32_t>{e});
    EXPECT_EQ(then_r, 0u);
    EXPECT_EQ(else_r, 1u);

    const uint32_t out = *b.ifThenElse(cond, then_r, else_r);
    // Names go on counting across regions: the add took 0 and the mul 1, so the if gets 2.
    EXPECT_EQ(nm(out), "blk/if#2");
    EXPECT_EQ(shapeOf(out), (Sizes{3}));

    ASSERT_TRUE(b.beginRegion().has_value());
    const uint32_t body0 = add(x, x);
    // A region may return a value from outside itself, here x, next to one it computed.
    const uint32_t body_r = *b.endRegion(std::vector<uint32_t>{body0, x});
    // Refused before a number is taken: the body's add has 3 and the loop below starts at 4.
    EXPECT_EQ(b.ifThenElse(cond, body_r, else_r).error(), Error::InvalidArgument);  // two outputs
    const std::vector<uint32_t> carried = {x, x};
    const std::span<const uint32_t> outs = *b.loopMulti(carried, body_r, 4, std::nullopt, false);
    ASSERT_EQ(outs.size(), 2u);
    // A loop has one output per carried value, with consecutive ids and a number for each.
    EXPECT_EQ(outs[1], outs[0] + 1);
    EXPECT_EQ(nm(outs[0]), "blk/loop#4");
    EXPECT_EQ(nm(outs[1]), "blk/loop#5");
    EXPECT_EQ(b.loopMulti(carried, body_r, 4, uint64_t(2), false).error(), Error::InvalidArgument);
}

TEST_F(BuilderTest, InferenceErrorsPassThroughAndLeaveTheNode) {
    const uint32_t x = in({2, 3});
    const uint32_t y = in({4, 5});
    const Result<uint32_t> r = b.elemwiseBinary(ElemwiseBinaryOp::add, x, y);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::ShapeMismatch);
    // The node is added before inference runs and is not taken back. Its output exists, but
    // without a name or a shape.
    ASSERT_EQ(b.graph.nodes.size(), 1u);
    const uint32_t left = b.graph.nodes[0].output;
    EXPECT_EQ(nm(left), "<none>");
    EXPECT_TRUE(b.graph.values[left].shape.empty());
    // The failed node consumed no number.
    EXPECT_EQ(nm(add(x, x)), "add#0");
    // An input id beyond the graph is an inference failure.
    EXPECT_EQ(b.unary(UnaryOp::relu, 999).error(), Error::InvalidGraph);
}

TEST(TensorFromF32, TileLengthAndChecks) {
    test::FailingAllocator alloc(pageAllocator());
    {
        // The block ends the manager's life before the allocator is asked for leftover blocks.
        StorageManager mgr(alloc);
        TilePolicy p = TilePolicy::cpuDefault();
        p.small_tensor_threshold = 100;
        struct Case {
            uint64_t n;
            uint64_t max_binding;
            uint64_t tile;
        };
        // Budget for max_binding 800 is 600 bytes, so 4 × tile must be ≤ 600.
        for (const Case& c : {Case{100, 0, 100}, Case{101, 0, 101}, Case{1000, 0, 256}, Case{1000, 800, 128},
                              Case{1000, 8, 1}, Case{150, 800, 150}, Case{151, 800, 76}}) {
            SCOPED_TRACE(testing::Message() << c.n << " " << c.max_binding);
            p.max_binding_bytes = c.max_binding;
            std::vector<float> v(c.n);
            // Each element differs from the others, so a tile put in the wrong place shows up when
            // read back.
            for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
            const Sizes shape = {c.n};
            Result<TensorHandle> h = tensorFromF32(mgr, p, shape, v);
            ASSERT_TRUE(h.has_value());
            EXPECT_EQ(h->rank, 1);
            EXPECT_EQ(h->shape()[0], c.n);
            EXPECT_EQ(h->dtype, DType::f32);
            const TiledTensor& t = *mgr.tensors[h->id];
            EXPECT_EQ(t.tile_shape[0], c.tile);
            std::vector<float> back(c.n);
            ASSERT_TRUE(mgr.readToPackedScalar(h->id, {reinterpret_cast<uint8_t*>(back.data()), c.n * 4}).has_value());
            EXPECT_EQ(back, v);
        }
        const std::vector<float> three(3, 1.0f);
        EXPECT_EQ(tensorFromF32(mgr, p, Sizes{4}, three).error(), Error::InvalidArgument);
        // The element count fits, so what is refused is the second axis: the shape must have rank
        // 1.
        EXPECT_EQ(tensorFromF32(mgr, p, Sizes{1, 3}, three).error(), Error::InvalidArgument);
        mgr.deinit();
    }
    EXPECT_EQ(alloc.liveBlocks(), 0);
}

}  // namespace
}  // namespace tazu
