/*
 * Checks two steps of preparing a program: turning a symbolic graph template into a concrete
 * graph, and getting stored tensors ready where a program wants them. In the first half
 * TemplateBuilder owns the arrays, tpl() bundles them, and specialize() joins them with the sizes
 * and parameter ids of a Spec to give a Graph; infer() then fills in the shapes of produced
 * values. In the second half a fixture ties a storage manager to a test device and a program, and
 * the tests list placements in that program, then lease or materialise them. Leaks are caught by
 * counting live blocks after refused specialisations and at fixture teardown.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "graph/infer.h"
#include "graph/program/lease.h"
#include "graph/program/workspace_materialize.h"
#include "graph/template.h"
#include "storage/storage_manager.h"
#include "support/failing_allocator.h"
#include "support/host_device_memory.h"

namespace tazu {
namespace {

using Sizes = std::vector<uint64_t>;
using K = DimExpr::Kind;
constexpr ShapeTerm C(uint64_t v) { return ShapeTerm::constant(v); }
// The number is an index into the template's exprs, not a symbol number. The two agree for E(0) in
// MatMulTemplate because exprs[0] there is sym(0).
constexpr ShapeTerm E(uint32_t i) { return ShapeTerm::expr(i); }

// Builds a template out of owned std containers; every array handed out
// stays where it is while more are added.
struct TemplateBuilder {
    // Deques, because push_back leaves existing elements in place and records hold spans into
    // these vectors. Moving a builder keeps those spans good, but a copy would still point into
    // the builder it was copied from.
    std::deque<std::vector<ShapeTerm>> term_lists;
    std::deque<std::vector<uint32_t>> id_lists;
    std::deque<std::vector<Node>> node_lists;
    std::deque<std::vector<uint64_t>> size_lists;
    std::deque<std::vector<std::optional<uint32_t>>> fd_lists;
    std::vector<ValueRecord> values;
    std::vector<Node> nodes;
    std::vector<Region> regions;
    std::vector<uint32_t> inputs, outputs;
    std::vector<DimExpr> exprs;
    // Stays 1 in the tests here, and a template that uses no symbol still specialises with an
    // empty symbol list.
    uint32_t symbols = 1;

    // Returns the new value's id, which is its index in values. Public inputs are also listed in
    // inputs as they are added, so that list rises by id unless a test rewrites it. Produced
    // values are given no terms, since their shape comes from infer().
    uint32_t value(ValueSource src, std::vector<ShapeTerm> terms = {}, DType dt = DType::f32) {
        term_lists.push_back(std::move(terms));
        ValueRecord r;
        // The span is taken from the stored vector, not from the parameter, which has been moved
        // from and ends with this call.
        r.shape_terms = term_lists.back();
        r.dtype = dt;
        r.rank = uint8_t(term_lists.back().size());
        r.source = src;
        values.push_back(r);
        if (src == ValueSource::public_input) inputs.push_back(uint32_t(values.size() - 1));
        return uint32_t(values.size() - 1);
    }
    std::span<uint32_t> ids(std::vector<uint32_t> v) {
        id_lists.push_back(std::move(v));
        return id_lists.back();
    }
    Node node(Op op, std::vector<uint32_t> ins, uint32_t out, std::vector<uint32_t> extra = {}) {
        Node n;
        n.op = op;
        n.inputs = ids(std::move(ins));
        n.extra_outputs = ids(std::move(extra));
        n.output = out;
        return n;
    }
    Node copyNode(uint32_t in, uint32_t out) { return node(Op::make(OpTag::Copy), {in}, out); }
    // The two region numbers are template region ids and may name regions that are added later;
    // nothing is checked here.
    Node ifNode(uint32_t cond, uint32_t t, uint32_t e, uint32_t then_r, uint32_t else_r, uint32_t out) {
        Op op = Op::make(OpTag::If);
        op.if_ = {then_r, else_r};
        return node(op, {cond, t, e}, out);
    }
    Node loopNode(std::vector<uint32_t> carried, uint32_t body, std::vector<uint32_t> outs) {
        Op op = Op::make(OpTag::Loop);
        op.loop.body_region = body;
        op.loop.static_max_trip_count = 2;
        // The first result goes into the node's output and the rest become extra_outputs, so outs
        // must hold at least one id. For {a, b, c} the output is a and the extras are {b, c}.
        const uint32_t first = outs[0];
        outs.erase(outs.begin());
        return node(op, std::move(carried), first, std::move(outs));
    }
    // The entries of fd run parallel to sizes: nullopt keeps the stored size, while a number names
    // the entry of exprs that replaces it.
    Node reshapeNode(uint32_t in, uint32_t out, Sizes sizes, std::vector<std::optional<uint32_t>> fd) {
        size_lists.push_back(std::move(sizes));
        fd_lists.push_back(std::move(fd));
        Op op = Op::make(OpTag::ViewReshape);
        op.view_reshape.new_shape = size_lists.back();
        op.view_reshape.free_dims = fd_lists.back();
        return node(op, {in}, out);
    }
    // Returns the region's index. Ids follow the order of the calls, so a node that refers forward
    // relies on the later regions being added in the expected order.
    uint32_t region(std::vector<Node> ns, std::vector<uint32_t> outs) {
        node_lists.push_back(std::move(ns));
        Region r;
        r.nodes = node_lists.back();
        r.outputs = ids(std::move(outs));
        regions.push_back(r);
        return uint32_t(regions.size() - 1);
    }
    // Built anew from the current arrays on each call, so edits made to the builder between two
    // specialisations take effect in the second.
    Template tpl() const { return {values, nodes, regions, inputs, outputs, exprs, symbols}; }
};

struct Spec {
    // One value per symbol, where 0 means the symbol is unbound.
    Sizes symbols;
    // The sizes of the public inputs joined end to end without separators, in input order. Inputs
    // of shape [3] and [1] give {3, 1}, and the template's ranks tell where one ends.
    Sizes input_shapes;
    // Indexed by value id, with kNoParam where a value has no parameter. It may be empty when the
    // template has no initializers.
    std::vector<uint32_t> params;
};

// Specialises and, on success, keeps the graph and the id arrays.
struct Specialized {
    // A placeholder, as a Result must hold something before specialize() assigns the real outcome.
    Result<Graph> graph = fail(Error::Unexpected);
    std::vector<uint32_t> input_ids, output_ids;
};
Specialized specialize(const TemplateBuilder& tb, const Spec& s, Allocator& a = pageAllocator()) {
    Specialized out;
    const Template t = tb.tpl();
    // The id arrays are sized from the template and prefilled with a number that is no value id
    // here, so a slot left unwritten shows up when a test compares them.
    out.input_ids.assign(t.inputs.size(), 0xEEEEEEEE);
    out.output_ids.assign(t.outputs.size(), 0xEEEEEEEE);
    out.graph = t.specialize(a, s.symbols, s.input_shapes, s.params, out.input_ids, out.output_ids);
    return out;
}

Sizes shapeOf(const Graph& g, uint32_t v) { return {g.values[v].shape.begin(), g.values[v].shape.end()}; }

// x [seq, 4] (public input), w [4, 3] (initializer), y = x·w (produced).
struct MatMulTemplate : TemplateBuilder {
    uint32_t x, w, y;
    MatMulTemplate() {
        // Symbol 0 is the sequence length, the one size of x that is left open.
        exprs = {DimExpr::sym(0)};
        x = value(ValueSource::public_input, {E(0), C(4)});
        w = value(ValueSource::initializer, {C(4), C(3)});
        y = value(ValueSource::produced);
        nodes.push_back(node(Op::make(OpTag::MatMul), {x, w}, y));
        outputs = {y};
    }
};

TEST(TemplateSpecialize, ValuesKeepTheirIdsAndInputsAreBound) {
    MatMulTemplate tb;
    EXPECT_EQ(tb.tpl().inputShapeTerms(0)->size(), 2u);
    // The argument is a position in the input list, not a value id. There is one input, so
    // position 1 is out of range even though value 1 exists.
    EXPECT_EQ(tb.tpl().inputShapeTerms(1).error(), Error::InvalidArgument);
    // Symbol 0 is 5, which agrees with the first size given for x, and w, being value 1, takes
    // parameter 7 from slot 1.
    Specialized s = specialize(tb, {{5}, {5, 4}, {kNoParam, 7, kNoParam}});
    ASSERT_TRUE(s.graph.has_value()) << errorName(s.graph.error());
    Graph& g = *s.graph;
    ASSERT_EQ(g.values.size(), 3u);
    EXPECT_EQ(shapeOf(g, tb.x), (Sizes{5, 4}));
    EXPECT_EQ(shapeOf(g, tb.w), (Sizes{4, 3}));
    EXPECT_EQ(g.values[tb.w].external, std::optional<uint32_t>(7));
    EXPECT_FALSE(g.values[tb.x].external.has_value());
    // Specialising leaves produced shapes empty; infer() below works out [5, 4] times [4, 3] as
    // [5, 3].
    EXPECT_TRUE(g.values[tb.y].shape.empty());
    ASSERT_EQ(g.nodes.size(), 1u);
    EXPECT_EQ(g.values[tb.y].producer, std::optional<uint32_t>(0));
    EXPECT_EQ(s.input_ids, (std::vector<uint32_t>{0}));
    EXPECT_EQ(s.output_ids, (std::vector<uint32_t>{2}));
    ASSERT_TRUE(infer(g).has_value());
    EXPECT_EQ(shapeOf(g, tb.y), (Sizes{5, 3}));
}

TEST(TemplateSpecialize, RefusedTemplatesAndBindings) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing. Each edit
        // gets a fresh template and Spec, so the cases can't affect one another.
        void (*edit)(MatMulTemplate&, Spec&);
        Error err;
    };
    const Case cases[] = {
        {"input shapes run out", [](MatMulTemplate&, Spec& s) { s.input_shapes = {5}; }, Error::InvalidArgument},
        {"input rank 0",
         [](MatMulTemplate& t, Spec&) { t.values[t.x].shape_terms = {}; },
         Error::InvalidArgument},
        {"input rank 9",
         [](MatMulTemplate& t, Spec& s) {
             // Nine sizes are supplied to match the nine terms, which leaves the rank itself as
             // the reason for refusal.
             t.term_lists.push_back(std::vector<ShapeTerm>(9, C(1)));
             t.values[t.x].shape_terms = t.term_lists.back();
             s.input_shapes = Sizes(9, 1);
         },
         Error::InvalidArgument},
        {"input unmatched", [](MatMulTemplate& t, Spec&) { t.inputs.push_back(2); }, Error::InvalidArgument},
        {"input missing from the list", [](MatMulTemplate& t, Spec&) { t.inputs.clear(); }, Error::InvalidArgument},
        {"initializer unbound", [](MatMulTemplate&, Spec& s) { s.params[1] = kNoParam; }, Error::InvalidArgument},
        {"params array too short", [](MatMulTemplate&, Spec& s) { s.params.resize(1); }, Error::InvalidArgument},
        {"initializer from an unbound symbol",
         [](MatMulTemplate& t, Spec&) {
             // The Spec used below sets symbol 0 to 0, so the second size of w can't be computed.
             t.term_lists.push_back({C(4), E(0)});
             t.values[t.w].shape_terms = t.term_lists.back();
         },
         Error::InvalidArgument},
        {"output beyond values", [](MatMulTemplate& t, Spec&) { t.outputs = {3}; }, Error::InvalidArgument},
        {"unknown value source",
         [](MatMulTemplate& t, Spec&) { t.values[t.y].source = ValueSource(3); },
         Error::InvalidArgument},
        {"node output beyond values",
         [](MatMulTemplate& t, Spec&) { t.nodes[0].output = 9; },
         Error::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatMulTemplate tb;
        Spec s{{0}, {5, 4}, {kNoParam, 7, kNoParam}};
        // The vector is assigned first and the span is then taken from it again, because the
        // assignment may change where its elements live or how many there are.
        tb.values[tb.x].shape_terms = tb.term_lists[0] = {C(5), C(4)};  // no symbol needed
        c.edit(tb, s);
        // No failure is requested from this allocator; it serves to count the blocks still live.
        test::FailingAllocator fa(pageAllocator());
        {
            // The inner scope destroys r before the count, so a block still live afterwards was
            // left behind by the refused specialisation.
            Specialized r = specialize(tb, s, fa);
            ASSERT_FALSE(r.graph.has_value());
            EXPECT_EQ(r.graph.error(), c.err);
        }
        EXPECT_EQ(fa.liveBlocks(), 0) << "partial graph not freed";
    }
}

TEST(TemplateSpecialize, InputsOutOfOrderAreRefused) {
    TemplateBuilder tb;
    const uint32_t a = tb.value(ValueSource::public_input, {C(2)});
    const uint32_t b = tb.value(ValueSource::public_input, {C(3)});
    tb.outputs = {a};
    EXPECT_TRUE(specialize(tb, {{}, {2, 3}, {}}).graph.has_value());
    // The sizes are swapped along with the ids, 3 for b and 2 for a, so they still fit and the
    // order of the ids is what gets refused.
    tb.inputs = {b, a};
    EXPECT_EQ(specialize(tb, {{}, {3, 2}, {}}).graph.error(), Error::InvalidArgument);
}

TEST(TemplateSpecialize, SymbolicPayloadSizes) {
    TemplateBuilder tb;
    // Expression 1 builds on expression 0: with symbol 0 set to 3 it gives 3 * 2 = 6.
    tb.exprs = {DimExpr::sym(0), DimExpr::binary(K::mul, E(0), C(2))};
    const uint32_t x = tb.value(ValueSource::public_input, {C(4), C(6)});
    const uint32_t r = tb.value(ValueSource::produced);
    // Size 0 stays 4 and size 1 comes from expression 1. The result 4 x 6 has the 24 elements of
    // x, which the stored 4 x 7 would not.
    tb.nodes.push_back(tb.reshapeNode(x, r, {4, 7}, {std::nullopt, 1}));
    tb.outputs = {r};

    Specialized s = specialize(tb, {{3}, {4, 6}, {}});
    ASSERT_TRUE(s.graph.has_value()) << errorName(s.graph.error());
    const ViewReshapeAttrs& got = s.graph->nodes[0].op.view_reshape;
    EXPECT_EQ(Sizes(got.new_shape.begin(), got.new_shape.end()), (Sizes{4, 6}));  // the stored 7 is ignored
    ASSERT_EQ(got.free_dims.size(), 2u);
    EXPECT_EQ(got.free_dims[1], std::optional<uint32_t>(1));
    // Payload arrays are the graph's own.
    EXPECT_NE(got.new_shape.data(), tb.size_lists.back().data());
    EXPECT_NE(got.free_dims.data(), tb.fd_lists.back().data());
    ASSERT_TRUE(infer(*s.graph).has_value());
    EXPECT_EQ(shapeOf(*s.graph, r), (Sizes{4, 6}));

    // A symbol value of 0 is unbound: the free size cannot be computed.
    EXPECT_EQ(specialize(tb, {{0}, {4, 6}, {}}).graph.error(), Error::InvalidArgument);
    // ... while a graph without free sizes still specialises.
    tb.nodes[0] = tb.reshapeNode(x, r, {4, 6}, {});
    EXPECT_TRUE(specialize(tb, {{0}, {4, 6}, {}}).graph.has_value());
    // free_dims must match the sizes.
    tb.nodes[0] = tb.reshapeNode(x, r, {4, 6}, {std::nullopt});
    EXPECT_EQ(specialize(tb, {{3}, {4, 6}, {}}).graph.error(), Error::InvalidArgument);
    // Expression errors end the specialisation as they are.
    tb.exprs = {DimExpr::binary(K::add, E(0), C(1))};
    tb.nodes[0] = tb.reshapeNode(x, r, {4, 6}, {std::nullopt, 0});
    EXPECT_EQ(specialize(tb, {{3}, {4, 6}, {}}).graph.error(), Error::InvalidFormat);
}

// A Loop whose body holds an If, with the If's branches stored after the body.
TEST(TemplateSpecialize, NestedRegionsAreRebuiltInnermostFirst) {
    TemplateBuilder tb;
    const uint32_t x = tb.value(ValueSource::public_input, {C(3)});
    const uint32_t cond = tb.value(ValueSource::public_input, {C(1)}, DType::i32);
    const uint32_t t = tb.value(ValueSource::produced);
    const uint32_t e = tb.value(ValueSource::produced);
    const uint32_t if_out = tb.value(ValueSource::produced);
    const uint32_t loop_out = tb.value(ValueSource::produced);
    // The body becomes region 0 and names regions 1 and 2 before they exist; the next two calls
    // must create them in that order.
    const uint32_t body = tb.region({tb.ifNode(cond, t, e, 1, 2, if_out)}, {if_out});
    tb.region({tb.copyNode(x, t)}, {t});
    tb.region({tb.copyNode(x, e)}, {e});
    tb.nodes.push_back(tb.loopNode({x}, body, {loop_out}));
    tb.outputs = {loop_out};

    Specialized s = specialize(tb, {{}, {3, 1}, {}});
    ASSERT_TRUE(s.graph.has_value()) << errorName(s.graph.error());
    const Graph& g = *s.graph;
    ASSERT_EQ(g.regions.size(), 3u);
    // A region is added after those it refers to, so the branches take ids 0 and 1 and the body,
    // region 0 in the template, becomes 2. The ids inside the ops have to be rewritten to match.
    EXPECT_EQ(g.nodes[0].op.loop.body_region, 2u);
    const Node& inner_if = g.regions[2].nodes[0];
    EXPECT_EQ(inner_if.op.if_.then_region, 0u);
    EXPECT_EQ(inner_if.op.if_.else_region, 1u);
    EXPECT_EQ(g.regions[0].nodes[0].output, t);
    // A value made inside a region carries this marker instead of a node index, while loop_out
    // below names top-level node 0.
    EXPECT_EQ(g.values[t].producer, std::optional<uint32_t>(Graph::REGION_PRODUCER));
    EXPECT_EQ(g.values[loop_out].producer, std::optional<uint32_t>(0));
    EXPECT_FALSE(g.active_region);
    ASSERT_TRUE(infer(*s.graph).has_value());
    EXPECT_EQ(shapeOf(g, loop_out), (Sizes{3}));
}

TEST(TemplateSpecialize, SharedRegionsOnceUnusedRegionsNever) {
    TemplateBuilder tb;
    const uint32_t x = tb.value(ValueSource::public_input, {C(3)});
    const uint32_t cond = tb.value(ValueSource::public_input, {C(1)}, DType::i32);
    const uint32_t t = tb.value(ValueSource::produced);
    const uint32_t e = tb.value(ValueSource::produced);
    const uint32_t o1 = tb.value(ValueSource::produced);
    const uint32_t o2 = tb.value(ValueSource::produced);
    tb.region({tb.copyNode(x, e)}, {e});  // 0: unused
    const uint32_t then_r = tb.region({tb.copyNode(x, t)}, {t});
    const uint32_t else_r = tb.region({tb.copyNode(x, e)}, {e});
    tb.nodes.push_back(tb.ifNode(cond, t, e, then_r, else_r, o1));
    tb.nodes.push_back(tb.ifNode(cond, t, e, then_r, else_r, o2));
    tb.outputs = {o1, o2};

    Specialized s = specialize(tb, {{}, {3, 1}, {}});
    ASSERT_TRUE(s.graph.has_value()) << errorName(s.graph.error());
    const Graph& g = *s.graph;
    // Template regions 1 and 2 become 0 and 1. Both If nodes point at the same pair, so using a
    // region twice doesn't copy it.
    ASSERT_EQ(g.regions.size(), 2u);
    for (const Node& n : g.nodes) {
        EXPECT_EQ(n.op.if_.then_region, 0u);
        EXPECT_EQ(n.op.if_.else_region, 1u);
    }
    EXPECT_EQ(s.output_ids, (std::vector<uint32_t>{o1, o2}));
}

TEST(TemplateSpecialize, RegionCyclesAndDepth) {
    // Region 0 names itself through an If inside it.
    {
        TemplateBuilder tb;
        const uint32_t cond = tb.value(ValueSource::public_input, {C(1)}, DType::i32);
        const uint32_t a = tb.value(ValueSource::produced);
        const uint32_t out = tb.value(ValueSource::produced);
        tb.region({tb.ifNode(cond, a, a, 0, 1, a)}, {a});
        tb.region({tb.copyNode(cond, a)}, {a});
        tb.nodes.push_back(tb.ifNode(cond, a, a, 0, 1, out));
        EXPECT_EQ(specialize(tb, {{}, {1}, {}}).graph.error(), Error::InvalidFormat);
    }
    // Regions 0 and 1 name each other through Loop bodies.
    auto chain = [](size_t n, bool close_ring) {
        // Region i loops over region i + 1. The last one either loops back to region 0 or, with
        // close_ring false, ends the chain with a plain Copy. For n = 2 and a ring, 0 names 1 and
        // 1 names 0.
        TemplateBuilder tb;
        const uint32_t x = tb.value(ValueSource::public_input, {C(2)});
        for (size_t i = 0; i < n; ++i) {
            const uint32_t out = tb.value(ValueSource::produced);
            const bool last = i + 1 == n;
            if (last && !close_ring) tb.region({tb.copyNode(x, out)}, {out});
            else tb.region({tb.loopNode({x}, last ? 0 : uint32_t(i + 1), {out})}, {out});
        }
        const uint32_t top = tb.value(ValueSource::produced);
        tb.nodes.push_back(tb.loopNode({x}, 0, {top}));
        tb.outputs = {top};
        return tb;
    };
    EXPECT_EQ(specialize(chain(2, true), {{}, {2}, {}}).graph.error(), Error::InvalidFormat);
    // At this length the depth error comes out whether or not the chain closes, so a long ring is
    // reported as too deep and not as a cycle.
    EXPECT_EQ(specialize(chain(50000, true), {{}, {2}, {}}).graph.error(), Error::Unsupported);
    EXPECT_EQ(specialize(chain(50000, false), {{}, {2}, {}}).graph.error(), Error::Unsupported);
    Specialized ok10 = specialize(chain(10, false), {{}, {2}, {}});
    ASSERT_TRUE(ok10.graph.has_value());
    EXPECT_EQ(ok10.graph->regions.size(), 10u);
    // The builder was a temporary that ended with the specialize() statement, so the graph must
    // not lean on its arrays.
    ASSERT_TRUE(infer(*ok10.graph).has_value());

    // A region id beyond the table.
    TemplateBuilder tb;
    const uint32_t x = tb.value(ValueSource::public_input, {C(2)});
    const uint32_t out = tb.value(ValueSource::produced);
    // The template has no regions at all, so id 4 names nothing.
    tb.nodes.push_back(tb.loopNode({x}, 4, {out}));
    EXPECT_EQ(specialize(tb, {{}, {2}, {}}).graph.error(), Error::InvalidArgument);
}

// ---------------------------------------------------------------------------
// Leases and placement materialisation

class ProgramStorageTest : public ::testing::Test {
protected:
    // The device sits in registry slot 0, which is the index kDev is made from. The registry is
    // given the member array, which outlives mgr.
    ProgramStorageTest() : alloc(pageAllocator()), mgr(alloc), prog(alloc) {
        entries[0] = {dev.iface(), TilePolicy::gpuDefault(0)};
        mgr.device_registry = entries;
        mgr.cpu_policy = TilePolicy::cpuDefault();
    }
    // The program and then the manager are shut down by hand because the members are destroyed
    // after this body, too late for the counts. Each test using the fixture is thus also checked
    // for leaked host blocks and device buffers.
    ~ProgramStorageTest() override {
        prog.deinit();
        mgr.deinit();
        EXPECT_EQ(alloc.liveBlocks(), 0);
        EXPECT_EQ(dev.liveBuffers(), 0u);
    }
    // Fills the tensor with start, start + 1 and so on in packed order, so an element's value
    // tells its position: with start 1, element 5 holds 6.
    uint32_t f32(std::vector<size_t> shape, std::vector<size_t> tile, float start = 1.0f) {
        const uint32_t id = *mgr.createTiledTensor(DType::f32, shape, tile, {64, 0});
        size_t n = 1;
        for (size_t d : shape) n *= d;
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = start + float(i);
        EXPECT_TRUE(mgr.writeFromPackedScalar(id, bytes(v)).has_value());
        return id;
    }
    // Works for tensors on the host and on the device, so tests can compare contents after a move.
    std::vector<float> read(uint32_t id) {
        std::vector<float> v(*mgr.tensors[id]->packedByteLen() / 4);
        EXPECT_TRUE(mgr.readPackedAtPlacement(id, {reinterpret_cast<uint8_t*>(v.data()), v.size() * 4}).has_value());
        return v;
    }
    // The result points into v, which must stay alive while it is used.
    static std::span<const uint8_t> bytes(const std::vector<float>& v) {
        return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4};
    }
    uint32_t refs(uint32_t id) { return *mgr.tensorProgramRefs(id); }
    // Only lists the placement; nothing moves or is leased yet. Entries pile up in prog, so later
    // calls in the same test also see the earlier ones.
    void place(uint32_t id, BackendKind k) { ASSERT_TRUE(prog.tensor_placements.push({id, Placement{k}})); }

    // The order of declaration matters: mgr and prog are built from alloc, and destruction runs in
    // reverse, so both are gone before the device and the allocator.
    test::FailingAllocator alloc;
    test::HostDeviceMemory dev;
    StorageManager::DeviceEntry entries[1];
    StorageManager mgr;
    ExecutableProgram prog;
    static constexpr DeviceRef kDev = deviceRefFor(0);
};

TEST_F(ProgramStorageTest, LeasesCountPlansAndNeverGoBelowZero) {
    const uint32_t a = f32({4}, {4});
    const uint32_t b = f32({4}, {4});
    place(a, BackendKind::cpu);
    place(b, BackendKind::cpu);
    ASSERT_TRUE(lease::acquire(mgr, prog.tensor_placements).has_value());
    // Leases just the first placement a second time, which leaves a at 2 and b at 1.
    ASSERT_TRUE(lease::acquire(mgr, std::span(prog.tensor_placements.data(), 1)).has_value());
    EXPECT_EQ(refs(a), 2u);
    EXPECT_EQ(refs(b), 1u);
    lease::release(mgr, prog.tensor_placements);
    // The second release finds b already at 0 and must leave it there, while a goes from 1 to 0.
    lease::release(mgr, prog.tensor_placements);
    EXPECT_EQ(refs(a), 0u);
    EXPECT_EQ(refs(b), 0u);

    // An id beyond the table is refused before any count moves.
    place(99, BackendKind::cpu);
    EXPECT_EQ(lease::acquire(mgr, prog.tensor_placements).error(), Error::InvalidArgument);
    EXPECT_EQ(refs(a), 0u);
    lease::release(mgr, prog.tensor_placements);  // ignores 99, keeps 0
    EXPECT_EQ(refs(a), 0u);

    // An alias whose owner is itself an alias.
    const uint32_t c = f32({4}, {4});
    // Links c to b and b to a. A separate placement list is used because prog still holds the bad
    // id 99.
    mgr.tensors[b]->backing_owner = a;
    mgr.tensors[c]->backing_owner = b;
    const TensorPlacement chained[] = {{c, Placement{}}};
    EXPECT_EQ(lease::acquire(mgr, chained).error(), Error::InvalidArgument);
    mgr.tensors[b]->backing_owner.reset();
    mgr.tensors[c]->backing_owner.reset();
}

TEST_F(ProgramStorageTest, LeaseRestoresContentsHeldOnlyByADerivedTensor) {
    const uint32_t s1 = f32({4}, {4}, 1.0f);
    const uint32_t s2 = f32({4}, {4}, 5.0f);
    // Holds 1 to 8, the values of s1 followed by those of s2, so its first half is enough to
    // rebuild s1.
    const uint32_t merged = f32({8}, {8}, 1.0f);  // s1 then s2
    const derived::Source sources[] = {{{1, 8, 0, 4, 4}, s1}, {{1, 8, 4, 4, 4}, s2}};
    const size_t tiles[] = {8};
    ASSERT_TRUE(mgr.derivedRecord(tiles, sources, merged, kHostDevice).has_value());
    // Drops the bytes of s1 after the derivation has been recorded; from here its values exist
    // only in merged.
    mgr.tensors[s1]->releaseData();
    ASSERT_FALSE(StorageManager::tensorHasBacking(*mgr.tensors[s1]));
    // Through an alias of s1: the owner's contents come back.
    const uint32_t alias = *mgr.createTiledTensorMetadata(DType::f32, std::vector<size_t>{4}, std::vector<size_t>{4},
                                                          {64, 0});
    mgr.tensors[alias]->backing_owner = s1;
    place(alias, BackendKind::cpu);
    ASSERT_TRUE(lease::acquire(mgr, prog.tensor_placements).has_value());
    EXPECT_EQ(read(s1), (std::vector<float>{1, 2, 3, 4}));
    // The lease is counted under the id that was placed, here the alias, even though the contents
    // restored belong to s1.
    EXPECT_EQ(refs(alias), 1u);
    lease::release(mgr, prog.tensor_placements);
}

TEST_F(ProgramStorageTest, MaterializeMovesPlacedTensorsAndKeepsTheirTiles) {
    const uint32_t host = f32({4, 4}, {2, 2});
    const uint32_t cpu_only = f32({4}, {4});
    const uint32_t already = f32({4}, {4});
    ASSERT_TRUE(mgr.moveTensor(already, kDev, dev.iface(), std::vector<size_t>{4}, 64).has_value());
    // Kept for comparison after the call: an unchanged handle shows that a tensor already on the
    // device is not uploaded again.
    const DeviceHandle already_handle = mgr.tensors[already]->tile_handles[0];
    const uint32_t alias = *mgr.createTiledTensorMetadata(DType::f32, std::vector<size_t>{4}, std::vector<size_t>{4},
                                                          {64, 0});
    // The alias is placed on the device but its backing belongs to cpu_only, which is placed on
    // the host. It is expected to stay on the host with its owner.
    ASSERT_TRUE(mgr.aliasTensorBacking(alias, cpu_only).has_value());
    place(host, BackendKind::webgpu);
    place(cpu_only, BackendKind::cpu);
    place(already, BackendKind::webgpu);
    place(alias, BackendKind::webgpu);

    // Slots: one on the device, one on the host.
    const uint32_t dev_owner = *mgr.createTiledTensorMetadata(DType::f32, std::vector<size_t>{8},
                                                              std::vector<size_t>{4}, {64, 0});
    const uint32_t host_owner = *mgr.createTiledTensorMetadata(DType::f32, std::vector<size_t>{8},
                                                               std::vector<size_t>{8}, {64, 0});
    WorkspaceSlot ds(alloc);
    ds.owner = dev_owner;
    ds.placement = Placement{BackendKind::webgpu};
    // One capacity per tile: 8 floats in tiles of 4 make two tiles of 16 bytes each.
    ASSERT_TRUE(ds.tile_capacities.push(16));
    ASSERT_TRUE(ds.tile_capacities.push(16));
    ASSERT_TRUE(prog.workspace_slots.push(std::move(ds)));
    WorkspaceSlot hs(alloc);
    hs.owner = host_owner;
    // Room for the single tile of 8 floats, 8 * 4 = 32 bytes. The slot's placement is left at its
    // default.
    hs.host_bytes = 32;
    ASSERT_TRUE(prog.workspace_slots.push(std::move(hs)));

    ASSERT_TRUE(materializePlacements(mgr, prog, kDev, dev.iface()).has_value());
    const TiledTensor& moved = *mgr.tensors[host];
    EXPECT_EQ(moved.device, kDev);
    EXPECT_EQ(std::vector<size_t>(moved.tile_shape.begin(), moved.tile_shape.end()), (std::vector<size_t>{2, 2}));
    // Read back from the device; element 5 was written as 1 + 5.
    EXPECT_EQ(read(host)[5], 6.0f);
    EXPECT_EQ(mgr.tensors[cpu_only]->device, kHostDevice);
    EXPECT_EQ(mgr.tensors[already]->tile_handles[0], already_handle);
    EXPECT_EQ(mgr.tensors[alias]->device, kHostDevice);
    EXPECT_EQ(mgr.tensors[dev_owner]->device, kDev);
    EXPECT_EQ(mgr.tensors[dev_owner]->tile_handles.size(), 2u);
    EXPECT_GE(mgr.tensors[host_owner]->data.size(), 32u);

    // A placed tensor with nothing to move is refused.
    const uint32_t empty = *mgr.createTiledTensorMetadata(DType::f32, std::vector<size_t>{4}, std::vector<size_t>{4},
                                                          {64, 0});
    // This tensor has metadata but neither data nor an owner. The earlier placements and slots are
    // still in prog, so the second call meets them again in their materialised state.
    place(empty, BackendKind::webgpu);
    EXPECT_EQ(materializePlacements(mgr, prog, kDev, dev.iface()).error(), Error::InvalidArgument);
}

TEST_F(ProgramStorageTest, MaterializeFailuresLeaveTheTensorOnTheHost) {
    const uint32_t t = f32({4}, {4});
    place(t, BackendKind::webgpu);
    // With 0 the very first allocation fails, and -1 below turns the failure off again.
    dev.failAllocAfter(0);
    // A refused device buffer is OutOfMemory inside the storage manager.
    EXPECT_EQ(materializePlacements(mgr, prog, kDev, dev.iface()).error(), Error::OutOfMemory);
    dev.failAllocAfter(-1);
    // Now the buffer can be allocated but the upload fails, so the buffer has to be given back;
    // the fixture's destructor checks that. The same placement is tried again, so the first
    // failure must have left the tensor movable.
    dev.failCopiesAfter(0);
    EXPECT_EQ(materializePlacements(mgr, prog, kDev, dev.iface()).error(), Error::InvalidArgument);
    dev.failCopiesAfter(-1);
    EXPECT_EQ(mgr.tensors[t]->device, kHostDevice);
}

}  // namespace
}  // namespace tazu
