/*
 * Builds small graphs, runs the graph passes over them and checks the rewritten node list, the
 * values it reads and the stored tensors behind it. The tests follow one path: create stored
 * weights in the manager, bind them to graph values, add nodes, set outputs, infer shapes, run the
 * passes, then inspect the nodes. The fixture gives the graph one allocator and the passes and
 * storage manager another, so leaks, misdirected frees and failed allocations can be told apart.
 * Merging of matrix products comes first, including regions and running out of memory, then the
 * rewrite of one-tap convolutions.
 */
#include "graph/opt/graph_rewrite.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "graph/infer.h"
#include "storage/storage_manager.h"
#include "support/failing_allocator.h"

namespace tazu::test {
namespace {

// Bytes one q8_0 block takes in packed form. A block covers 32 values along the quantized axis, so
// a [64, 64] weight has 2 * 64 = 128 blocks and packs into 4352 bytes.
constexpr size_t kQ8Block = 34;
constexpr PassSet kAllPasses{0x1F};

// Remembers the blocks it handed out, so that a block freed through the wrong
// allocator is seen.
class OwnerCheckingAllocator final : public Allocator {
public:
    explicit OwnerCheckingAllocator(Allocator& inner) : inner_(inner) {}
    // Zero-length requests are not recorded, and rawFree skips them in the same way, so the two
    // sides stay in step.
    void* rawAlloc(size_t len, size_t align) noexcept override {
        void* p = inner_.rawAlloc(len, align);
        if (p && len) live_.insert(p);
        return p;
    }
    // erase returns 0 when the pointer is not in the live set, which marks it as foreign. The
    // block still goes on to the inner allocator, so a wrong free is counted here and reported by
    // the fixture's destructor instead of stopping the test at once.
    void rawFree(void* p, size_t len, size_t align) noexcept override {
        if (p && len && live_.erase(p) == 0) ++foreign_;
        inner_.rawFree(p, len, align);
    }
    size_t foreignFrees() const { return foreign_; }
    size_t liveBlocks() const { return live_.size(); }

private:
    Allocator& inner_;
    std::set<void*> live_;
    size_t foreign_ = 0;
};

// A graph over its own allocator and the passes over another, so that a node
// array freed with the wrong one is caught.
class RewriteTest : public ::testing::Test {
protected:
    // Each allocator wraps the one before it, and mgr and g are built on the outer two, so this
    // list depends on the members being declared in the same order. FailingAllocator sits outside
    // the owner check and is the layer that tests tell to fail.
    RewriteTest()
        : gchecked(pageAllocator()), galloc(gchecked), ccheck(pageAllocator()), calloc(ccheck), mgr(calloc),
          g(Graph::init(galloc)) {}
    // The graph and the manager must release their memory before the counts are read, because
    // their blocks would otherwise still be live and show up as leaks.
    ~RewriteTest() override {
        g.deinit();
        mgr.deinit();
        EXPECT_EQ(galloc.liveBlocks(), 0) << "graph allocator leaked";
        EXPECT_EQ(calloc.liveBlocks(), 0) << "pass allocator leaked";
        EXPECT_EQ(gchecked.foreignFrees(), 0u) << "graph allocator freed blocks it never gave";
        EXPECT_EQ(ccheck.foreignFrees(), 0u) << "pass allocator freed blocks it never gave";
    }

    // The context points at the fixture's own allocator and manager, so a weight created by a pass
    // lands in mgr, and a failure set on calloc reaches both the pass and the storage it creates.
    opt::Ctx ctx(PassSet passes = kAllPasses) {
        return {&calloc, &mgr, Target::init(TilePolicy::cpuDefault(), kHostDevice).withPasses(passes)};
    }

    uint32_t input(DType dt, std::vector<uint64_t> shape) { return *g.addInput(dt, shape); }

    // A stored q8_0 weight [k, n] quantized along axis 0; block b of it holds
    // the byte `tag + b` throughout, so merged layouts can be checked.
    uint32_t q8Weight(size_t k, size_t n, uint8_t tag, uint8_t quant_axis = 0) {
        std::vector<size_t> shape{k, n}, tile{k, n};
        uint32_t tid = *mgr.createTiledTensor(DType::q8_0, shape, tile, {64, quant_axis});
        // The division assumes the quantized axis is a multiple of 32. For [64, 128] on axis 0
        // this gives 2 rows of 128 blocks; for [64, 32] on axis 1 it gives 64 rows of one block.
        // Tags wrap at 256 because they are stored as bytes.
        const size_t blocks = quant_axis == 0 ? (k / 32) * n : k * (n / 32);
        std::vector<uint8_t> packed(blocks * kQ8Block);
        for (size_t b = 0; b < blocks; ++b)
            for (size_t i = 0; i < kQ8Block; ++i) packed[b * kQ8Block + i] = uint8_t(tag + b);
        EXPECT_TRUE(mgr.writeFromPackedQuant(tid, packed));
        return tid;
    }
    uint32_t f32Weight(std::vector<size_t> shape) { return *mgr.createTiledTensor(DType::f32, shape, shape, {64, 0}); }
    // A graph value bound to a stored tensor.
    uint32_t param(uint32_t tid) {
        // Dtype and shape are copied from the stored tensor, so the graph value cannot disagree
        // with what it is bound to. Each call adds a new value, even for a tensor that is already
        // bound.
        const TiledTensor& t = **mgr.getConst(tid);
        std::vector<uint64_t> shape(t.shape.begin(), t.shape.end());
        uint32_t v = input(t.dtype, shape);
        EXPECT_TRUE(g.bindExternal(v, tid));
        return v;
    }
    std::vector<OpTag> topTags() {
        std::vector<OpTag> out;
        for (const Node& n : g.nodes) out.push_back(n.op.tag);
        return out;
    }
    std::vector<uint64_t> shapeOf(uint32_t v) { return {g.values[v].shape.begin(), g.values[v].shape.end()}; }

    OwnerCheckingAllocator gchecked;
    FailingAllocator galloc;
    OwnerCheckingAllocator ccheck;
    FailingAllocator calloc;
    StorageManager mgr;
    Graph g;
};

// ---- horizontal_matmul -------------------------------------------------------------

TEST_F(RewriteTest, ThreeQ8ProductsOfOneInputMergeIntoOneWideProduct) {
    // With 64 rows and 32 values per block, each weight has two rows of blocks, so a merge that
    // merely appended one weight's bytes after another's would give a wrong layout and be caught
    // below.
    const size_t K = 64;
    const uint32_t a = input(DType::f32, {5, K});
    const uint32_t w0 = q8Weight(K, 64, 0), w1 = q8Weight(K, 64, 100), w2 = q8Weight(K, 128, 200);
    const uint32_t m0 = *g.addMatMul(a, param(w0), 1.0f, 0.0f);
    const uint32_t m1 = *g.addMatMul(a, param(w1), 1.0f, 0.0f);
    // This product sits between two members of the merge and uses the same stored weight as m2, so
    // only its beta keeps it out.
    const uint32_t other = *g.addMatMul(a, param(w2), 1.0f, 0.5f);  // different beta stays apart
    const uint32_t m2 = *g.addMatMul(a, param(w2), 1.0f, 0.0f);
    const uint32_t sum = *g.addElemwiseBinary(ElemwiseBinaryOp::add, m0, m1);
    const uint32_t outs[] = {sum, m2, other};
    ASSERT_TRUE(g.setOutputs(outs));
    ASSERT_TRUE(infer(g));
    // The manager numbers tensors in order of creation, so this count is also the id the
    // concatenated weight is expected to get.
    const size_t tensors_before = mgr.tensorCount();

    opt::Ctx c = ctx();
    ASSERT_TRUE(opt::graphPasses(c, g));

    // The wide product and its slices take the place of the first member. m2 was added after the
    // product that stays apart, yet its slice now comes before it.
    ASSERT_EQ(topTags(), (std::vector{OpTag::MatMul, OpTag::ViewSliceND, OpTag::ViewSliceND, OpTag::ViewSliceND,
                                      OpTag::MatMul, OpTag::ElemwiseBinary}));
    const Node& wide = g.nodes[0];
    EXPECT_EQ(wide.inputs[0], a);
    EXPECT_EQ(shapeOf(wide.output), (std::vector<uint64_t>{5, 256}));
    const Value& wv = g.values[wide.inputs[1]];
    ASSERT_TRUE(wv.external.has_value());
    EXPECT_EQ(*wv.external, tensors_before);
    // Column offsets in the 64 + 64 + 128 = 256 wide output: each member starts where the previous
    // one ends.
    const uint64_t starts[] = {0, 64, 128};
    for (size_t j = 0; j < 3; ++j) {
        const Node& s = g.nodes[1 + j];
        EXPECT_EQ(s.inputs[0], wide.output);
        EXPECT_EQ(std::vector<uint64_t>(s.op.view_slice_nd.starts.begin(), s.op.view_slice_nd.starts.end()),
                  (std::vector<uint64_t>{0, starts[j]}));
        EXPECT_EQ(shapeOf(s.output), (std::vector<uint64_t>{5, j == 2 ? 128u : 64u}));
    }
    EXPECT_EQ(g.nodes[4].output, other);
    EXPECT_EQ(g.nodes[4].op.matmul.beta, 0.5f);
    // Every use of a merged product's output now reads its slice.
    EXPECT_EQ(g.nodes[5].inputs[0], g.nodes[1].output);
    EXPECT_EQ(g.nodes[5].inputs[1], g.nodes[2].output);
    EXPECT_EQ(g.outputs[0], sum);
    // m2 was a graph output itself, so the output list has to be redirected to its slice as well
    // as the node inputs.
    EXPECT_EQ(g.outputs[1], g.nodes[3].output);
    EXPECT_EQ(g.outputs[2], other);

    // The concatenated weight: [K, 256] q8_0 along axis 0, tiled for a product,
    // each row of blocks holding the members' rows side by side.
    const TiledTensor& cat = **mgr.getConst(*wv.external);
    EXPECT_EQ(cat.dtype, DType::q8_0);
    EXPECT_EQ(cat.quant_axis, 0);
    EXPECT_EQ(std::vector<size_t>(cat.shape.begin(), cat.shape.end()), (std::vector<size_t>{K, 256}));
    const TilePolicy pol = TilePolicy::cpuDefault();
    // The merged weight must be tiled as a product of its full width of 256 would want it, not as
    // the single whole-shape tile that q8Weight gives its sources.
    const MatMulTiles mt = chooseMatMulTiles(pol, matMulMHint(pol), 256, K, DType::q8_0);
    EXPECT_EQ(std::vector<size_t>(cat.tile_shape.begin(), cat.tile_shape.end()), (std::vector<size_t>{mt.tk, mt.tn}));
    std::vector<uint8_t> packed(2 * 256 * kQ8Block);
    ASSERT_TRUE(mgr.readToPackedQuant(*wv.external, packed));
    // Reads the first byte of a block in the merged layout, where a row is 256 blocks wide. Block
    // (1, 127) is column 63 in row 1 of w1, that is its block 64 + 63 = 127, so it holds 100 + 127
    // = 227. Block (1, 255) is block 255 of w2, and 200 + 255 wraps to 199.
    auto blockTag = [&](size_t row, size_t col) { return packed[(row * 256 + col) * kQ8Block]; };
    EXPECT_EQ(blockTag(0, 0), 0);
    EXPECT_EQ(blockTag(1, 0), 64);
    EXPECT_EQ(blockTag(0, 64), 100);
    EXPECT_EQ(blockTag(1, 127), 100 + 64 + 63);
    EXPECT_EQ(blockTag(0, 128), 200);
    EXPECT_EQ(blockTag(1, 255), uint8_t(200 + 128 + 127));

    // The derived table records where each source lies in the result, counted in blocks: row r of
    // a source starts at r * row_stride + offset. Row 1 of w2 thus starts at block 256 + 128 =
    // 384.
    ASSERT_EQ(mgr.derived.entries.size(), 1u);
    const derived::Entry& e = mgr.derived.entries[0];
    EXPECT_EQ(e.result, *wv.external);
    ASSERT_EQ(e.sources.size(), 3u);
    const size_t offsets[] = {0, 64, 128}, lens[] = {64, 64, 128};
    const uint32_t ws[] = {w0, w1, w2};
    for (size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(e.sources[j].tid, ws[j]);
        EXPECT_EQ(e.sources[j].view.rows, 2u);
        EXPECT_EQ(e.sources[j].view.row_stride, 256u);
        EXPECT_EQ(e.sources[j].view.offset, offsets[j]);
        EXPECT_EQ(e.sources[j].view.len, lens[j]);
        EXPECT_EQ(e.sources[j].view.block_bytes, kQ8Block);
    }

    // Compiling the same products again reuses the derived tensor.
    Graph g2 = Graph::init(galloc);
    // The helpers input and param work on the member g, so the new graph has to be swapped in. g2
    // then holds the first graph and needs its own deinit at the end, or the destructor would
    // report its blocks as leaked.
    std::swap(g, g2);
    // The input has 3 rows instead of 5, which shows that reuse depends on the weights and not on
    // the input's shape.
    const uint32_t a2 = input(DType::f32, {3, K});
    const uint32_t n0 = *g.addMatMul(a2, param(w0), 1.0f, 0.0f);
    const uint32_t n1 = *g.addMatMul(a2, param(w1), 1.0f, 0.0f);
    const uint32_t n2 = *g.addMatMul(a2, param(w2), 1.0f, 0.0f);
    const uint32_t outs2[] = {n0, n1, n2};
    ASSERT_TRUE(g.setOutputs(outs2));
    ASSERT_TRUE(infer(g));
    const size_t tensors_after_first = mgr.tensorCount();
    ASSERT_TRUE(opt::graphPasses(c, g));
    EXPECT_EQ(mgr.tensorCount(), tensors_after_first);
    EXPECT_EQ(mgr.derived.entries.size(), 1u);
    EXPECT_EQ(*g.values[g.nodes[0].inputs[1]].external, e.result);
    g2.deinit();
}

// The first three cases each break one condition for merging while all passes are on. The last has
// weights that could merge, but the default cpu pass set leaves the merge off.
TEST_F(RewriteTest, ProductsThatStaySeparate) {
    struct Case {
        const char* name;
        bool f32_weights;
        bool quant_last_axis;
        bool other_input;
        PassSet passes;
    };
    const std::vector<Case> cases = {
        {"f32 weights", true, false, false, kAllPasses},
        {"quantized along the last axis", false, true, false, kAllPasses},
        {"different inputs", false, false, true, kAllPasses},
        {"cpu default passes", false, false, false, PassSet::defaults(BackendKind::cpu)},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        // The fixture already holds a graph, so it is released before a new one takes its place.
        // The manager is kept across the cases, which lets the single check after the loop cover
        // the derived table for all of them.
        g.deinit();
        g = Graph::init(galloc);
        const uint32_t a = input(DType::f32, {4, 64});
        const uint32_t b = input(DType::f32, {4, 64});
        auto weight = [&](uint8_t tag) {
            if (cs.f32_weights) return f32Weight({64, 32});
            return cs.quant_last_axis ? q8Weight(64, 32, tag, 1) : q8Weight(64, 32, tag);
        };
        const uint32_t m0 = *g.addMatMul(a, param(weight(0)), 1.0f, 0.0f);
        const uint32_t m1 = *g.addMatMul(cs.other_input ? b : a, param(weight(9)), 1.0f, 0.0f);
        const uint32_t outs[] = {m0, m1};
        ASSERT_TRUE(g.setOutputs(outs));
        ASSERT_TRUE(infer(g));
        // Comparing the array's address before and after catches a pass that rebuilds an unchanged
        // node list, which comparing the op tags alone would miss.
        const Node* before = g.nodes.data();
        opt::Ctx c = ctx(cs.passes);
        ASSERT_TRUE(opt::graphPasses(c, g));
        EXPECT_EQ(topTags(), (std::vector{OpTag::MatMul, OpTag::MatMul}));
        EXPECT_EQ(g.nodes.data(), before) << "an untouched list keeps its array";
    }
    EXPECT_TRUE(mgr.derived.entries.empty());
}

// The else branch repeats the then branch's first product on the same values. It must stay a lone
// product, since merging works within one node list and not across branches.
TEST_F(RewriteTest, ProductsInsideARegionMergeThere) {
    const uint32_t cond = input(DType::i32, {1});
    const uint32_t a = input(DType::f32, {2, 32});
    const uint32_t w0 = param(q8Weight(32, 32, 1)), w1 = param(q8Weight(32, 32, 50));
    ASSERT_TRUE(g.beginRegion());
    const uint32_t t0 = *g.addMatMul(a, w0, 1.0f, 0.0f);
    const uint32_t t1 = *g.addMatMul(a, w1, 1.0f, 0.0f);
    const uint32_t tsum = *g.addElemwiseBinary(ElemwiseBinaryOp::add, t0, t1);
    const uint32_t then_outs[] = {tsum};
    const uint32_t tr = *g.endRegion(then_outs);
    ASSERT_TRUE(g.beginRegion());
    const uint32_t e0 = *g.addMatMul(a, w0, 1.0f, 0.0f);
    const uint32_t else_outs[] = {e0};
    const uint32_t er = *g.endRegion(else_outs);
    const uint32_t out = *g.addIf(cond, tr, er);
    const uint32_t outs[] = {out};
    ASSERT_TRUE(g.setOutputs(outs));
    ASSERT_TRUE(infer(g));

    opt::Ctx c = ctx();
    ASSERT_TRUE(opt::graphPasses(c, g));
    const Region& then_r = g.regions[tr];
    // Two products and a sum become one wide product, two slices and the sum. The two 32-wide
    // results make the wide output 64 wide, and the sum at index 3 now reads the slices.
    ASSERT_EQ(then_r.nodes.size(), 4u);
    EXPECT_EQ(then_r.nodes[0].op.tag, OpTag::MatMul);
    EXPECT_EQ(shapeOf(then_r.nodes[0].output), (std::vector<uint64_t>{2, 64}));
    EXPECT_EQ(then_r.nodes[3].inputs[0], then_r.nodes[1].output);
    EXPECT_EQ(g.regions[er].nodes.size(), 1u);
}

TEST_F(RewriteTest, MergedWeightThatCannotBeRecordedGivesItsStorageBack) {
    const uint32_t a = input(DType::f32, {4, 64});
    const uint32_t w0 = q8Weight(64, 32, 1), w1 = q8Weight(64, 64, 60);
    const uint32_t m0 = *g.addMatMul(a, param(w0), 1.0f, 0.0f);
    const uint32_t m1 = *g.addMatMul(a, param(w1), 1.0f, 0.0f);
    const uint32_t outs[] = {m0, m1};
    ASSERT_TRUE(g.setOutputs(outs));
    ASSERT_TRUE(infer(g));
    opt::Ctx c = ctx();
    // Every allocation of the merge fails in turn. A concatenated weight that
    // is not in the derived table (so no later compilation finds it) must not
    // stay: neither its storage nor its slot.
    size_t failures = 0, unrecorded = 0;
    // Each round allows one more allocation than the last and runs on the same graph, so a failed
    // attempt must also leave that graph fit for another try. The limit of 500 keeps the test from
    // looping forever if the passes never succeed.
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 500);
        const size_t live = mgr.liveTensorCount();
        const size_t entries = mgr.derived.entries.size();
        const uint64_t writes = mgr.write_serial;
        calloc.failAfter(budget);
        Status s = opt::graphPasses(c, g);
        // Failing is switched off before anything else runs, so that the checks below and the
        // teardown can allocate normally.
        calloc.failAfter(-1);
        if (s) break;
        ++failures;
        EXPECT_EQ(s.error(), Error::OutOfMemory);
        // An attempt may fail after its weight has been recorded. That weight rightly stays, and
        // the next attempt finds it, which is why the table ends with exactly one entry after many
        // tries.
        const size_t recorded = mgr.derived.entries.size() - entries;  // kept for reuse
        // A changed write serial with no new entry shows that the weight's data was written and
        // the attempt failed before recording it. The count proves that the loop really reached
        // this case.
        if (recorded == 0 && mgr.write_serial != writes) ++unrecorded;  // made, then failed
        EXPECT_EQ(mgr.liveTensorCount(), live + recorded) << "budget " << budget;
    }
    EXPECT_GT(failures, 5u);
    EXPECT_GT(unrecorded, 0u) << "no attempt failed between creating and recording the weight";
    EXPECT_EQ(mgr.derived.entries.size(), 1u);
    EXPECT_EQ(topTags(), (std::vector{OpTag::MatMul, OpTag::ViewSliceND, OpTag::ViewSliceND}));
}

// ---- pointwise_conv ------------------------------------------------------------------

TEST_F(RewriteTest, PointwiseConvolutionBecomesAProduct) {
    const uint32_t x = input(DType::f32, {2, 7, 4});
    const uint32_t w = input(DType::f32, {1, 4, 6});
    const uint32_t bias = input(DType::f32, {6});
    // The weight is [taps, input channels, output channels] = [1, 4, 6]. With one tap, each of the
    // 7 positions is simply multiplied by a 4 by 6 matrix.
    const uint32_t plain = *g.addConv1DWithPadMode(x, w, std::nullopt, Conv1DAttrs{});
    const uint32_t biased = *g.addConv1DWithPadMode(x, w, bias, Conv1DAttrs{});
    const uint32_t outs[] = {plain, biased};
    ASSERT_TRUE(g.setOutputs(outs));
    ASSERT_TRUE(infer(g));

    opt::Ctx c = ctx(PassSet::defaults(BackendKind::cpu).with(Pass::pointwise_conv));
    ASSERT_TRUE(opt::graphPasses(c, g));

    ASSERT_EQ(topTags(), (std::vector{OpTag::MatMul, OpTag::MatMul, OpTag::ElemwiseBinary}));
    EXPECT_EQ(g.nodes[0].output, plain);
    // The product reads the convolution's own weight value with its leading axis of 1 still in
    // place, so no reshape node is added.
    EXPECT_EQ(std::vector<uint32_t>(g.nodes[0].inputs.begin(), g.nodes[0].inputs.end()), (std::vector{x, w}));
    EXPECT_EQ(g.nodes[0].op.matmul.alpha, 1.0f);
    EXPECT_EQ(g.nodes[0].op.matmul.beta, 0.0f);
    // With a bias the product writes to a new value and the addition takes over the old output id.
    // Users of the convolution and the output list therefore stay valid without being changed.
    const uint32_t t = g.nodes[1].output;
    EXPECT_NE(t, biased);
    EXPECT_EQ(shapeOf(t), (std::vector<uint64_t>{2, 7, 6}));
    EXPECT_EQ(g.nodes[2].op.elemwise_binary.op, ElemwiseBinaryOp::add);
    EXPECT_EQ(std::vector<uint32_t>(g.nodes[2].inputs.begin(), g.nodes[2].inputs.end()), (std::vector{t, bias}));
    EXPECT_EQ(g.nodes[2].output, biased);
    EXPECT_EQ(g.outputs[1], biased);
    EXPECT_EQ(shapeOf(biased), (std::vector<uint64_t>{2, 7, 6}));
}

TEST_F(RewriteTest, ConvolutionsThatStay) {
    struct Case {
        const char* name;
        Conv1DAttrs attrs;
        uint64_t c_in_w;
        uint64_t taps;
        DType w_dtype;
    };
    // Each case departs in one respect from a convolution that would be rewritten. With two groups
    // the weight has 4 / 2 = 2 input channels, so that case still passes inference.
    const std::vector<Case> cases = {
        {"stride 2", {.stride = 2}, 4, 1, DType::f32},
        {"two groups", {.groups = 2}, 2, 1, DType::f32},
        {"left padding", {.pad_left = 1}, 4, 1, DType::f32},
        {"three taps", {}, 4, 3, DType::f32},
        {"q8_0 weights", {}, 4, 1, DType::q8_0},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        g.deinit();
        g = Graph::init(galloc);
        const uint32_t x = input(DType::f32, {1, 8, 4});
        const uint32_t w = input(cs.w_dtype, {cs.taps, cs.c_in_w, 32});
        const uint32_t y = *g.addConv1DWithPadMode(x, w, std::nullopt, cs.attrs);
        const uint32_t outs[] = {y};
        ASSERT_TRUE(g.setOutputs(outs));
        const bool typed_ok = cs.w_dtype == DType::f32;
        if (typed_ok) ASSERT_TRUE(infer(g));
        opt::Ctx c = ctx();
        // The status is checked only where inference was able to run. For the quantized weight the
        // passes see a graph without inferred types, and the check that matters is that the node
        // is left alone.
        Status s = opt::graphPasses(c, g);
        // Inference refuses a quantized convolution weight; the node stays all the same.
        if (typed_ok) EXPECT_TRUE(s);
        EXPECT_EQ(topTags(), (std::vector{OpTag::Conv1D}));
    }
}

TEST_F(RewriteTest, OutOfMemoryIsReported) {
    const uint32_t a = input(DType::f32, {4, 32});
    const uint32_t w0 = param(q8Weight(32, 32, 1)), w1 = param(q8Weight(32, 32, 50));
    const uint32_t m0 = *g.addMatMul(a, w0, 1.0f, 0.0f);
    const uint32_t m1 = *g.addMatMul(a, w1, 1.0f, 0.0f);
    const uint32_t outs[] = {m0, m1};
    ASSERT_TRUE(g.setOutputs(outs));
    ASSERT_TRUE(infer(g));
    opt::Ctx c = ctx();
    // The pass allocator runs out at its first allocation: nothing is merged.
    calloc.failAfter(0);
    Status s = opt::graphPasses(c, g);
    calloc.failAfter(-1);
    EXPECT_EQ(s.error(), Error::OutOfMemory);
    // Both products must still be in place, since a failed merge may not leave the node list
    // partly rewritten.
    EXPECT_EQ(topTags(), (std::vector{OpTag::MatMul, OpTag::MatMul}));
}

}  // namespace
}  // namespace tazu::test
