/*
 * Builds small graphs through a Builder, lowers them with compileGraph for a CPU or a WebGPU
 * target, and checks the resulting program: its steps and their operands, placements, output
 * tensors, workspace slots and what is released after a failure. CompileTest holds the shared
 * state, with one allocator under the storage manager, the builder and the program. A test adds
 * values to the builder's graph, names its outputs, then compiles and inspects prog. DecoderTest
 * adds a feed-forward block that several tests lower in different ways. The LiveNodes tests at the
 * end skip the compiler and ask liveNodes directly which top-level nodes an output needs.
 */
#include "graph/compile/compile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "graph/builder.h"
#include "storage/storage_manager.h"
#include "support/failing_allocator.h"
#include "support/host_device_memory.h"
#include "support/scoped_env.h"

namespace tazu::test {
namespace {

constexpr Placement kCpuP{BackendKind::cpu};
constexpr Placement kGpuP{BackendKind::webgpu};

// A builder over a storage manager with one host-memory stand-in for a GPU
// registered as device 0.
class CompileTest : public ::testing::Test {
protected:
    // mgr and b take alloc, so alloc has to be constructed before them; the member order below,
    // not this list, decides that. The device table is filled in the body because entries[0] needs
    // dev to exist already, and mgr keeps a range over entries, which therefore has to live as
    // long as mgr.
    CompileTest() : alloc(pageAllocator()), mgr(alloc), b(alloc, mgr) {
        entries[0] = {dev.iface(), TilePolicy::gpuDefault(0)};
        mgr.device_registry = {entries, 1};
        mgr.cpu_policy = TilePolicy::cpuDefault();
    }
    // Teardown is explicit so that the leak count can be taken while alloc still exists and after
    // its users have let go. The program goes before the manager because it names tensors by ids
    // that belong to mgr. A block still counted here fails the test that made it, even if its own
    // checks passed.
    ~CompileTest() override {
        prog.deinit();
        b.deinit();
        mgr.deinit();
        EXPECT_EQ(alloc.liveBlocks(), 0) << "allocator blocks leaked";
    }

    // Both targets use the same policies that the fixture registers with mgr, so tensors made by
    // the manager and tensors made by the compiler are tiled by the same rules.
    static Target cpuTarget() { return Target::init(TilePolicy::cpuDefault(), kHostDevice); }
    static Target gpuTarget() { return Target::init(TilePolicy::gpuDefault(0), deviceRefFor(0)); }

    // A stored f32 tensor, one tile, bound as a graph parameter.
    uint32_t weight(std::vector<size_t> shape, float fill = 0.5f, std::vector<size_t> tile = {}) {
        // Without an explicit tile the tile shape equals the tensor shape, which gives a single
        // tile. Passing one, as in {256, 384} with {64, 256}, gives 4 by 2 tiles, the second
        // column of them only 128 wide.
        if (tile.empty()) tile = shape;
        const uint32_t tid = *mgr.createTiledTensor(DType::f32, shape, tile, {64, 0});
        // The manager takes the packed data as bytes, so the element count is scaled by the 4
        // bytes of an f32: shape {2, 3} gives 6 values and 24 bytes.
        size_t n = 1;
        for (size_t d : shape) n *= d;
        std::vector<float> v(n, fill);
        EXPECT_TRUE(mgr.writeFromPackedScalar(tid, {reinterpret_cast<const uint8_t*>(v.data()), n * 4}));
        TensorHandle h{&mgr, tid, DType::f32, uint8_t(shape.size()), {}};
        for (size_t i = 0; i < shape.size(); ++i) h.shape_mem[i] = shape[i];
        auto v_id = b.param(h);
        EXPECT_TRUE(v_id.has_value());
        // Zero can also be a real value id, so a caller can't detect the failure from the result;
        // the expectation above is what records it.
        return v_id.value_or(0);
    }
    // ASSERT macros need a function returning void, and on failure they leave only this helper.
    // The calling test carries on, so a later compile would then run with whatever outputs the
    // graph had before.
    void outputs(std::initializer_list<uint32_t> ids) {
        std::vector<uint32_t> v(ids);
        ASSERT_TRUE(b.graph.setOutputs(v));
    }
    // The old program is released first, so one test may compile repeatedly; tensor ids taken from
    // an earlier program are stale afterwards. When compilation fails, prog stays released, and
    // the destructor calls deinit on it again, so deinit has to accept a program that holds
    // nothing.
    Status compile(Target t) {
        prog.deinit();
        auto r = compileGraph(alloc, &b.graph, mgr, t);
        if (!r) return fail(r.error());
        prog = std::move(*r);
        return ok();
    }
    // Valid only for values bound to a stored tensor, such as those made by weight: the optional
    // is dereferenced unchecked. Results of nodes get their tensors from the compiler and are
    // found through the steps instead.
    uint32_t tensorOf(uint32_t value) { return *b.graph.values[value].external; }
    // Both ids must be members of the same slot. The two flags start afresh for each slot, so ids
    // found in two different slots don't count as sharing.
    bool workspaceHas(uint32_t a, uint32_t c) {
        for (const WorkspaceSlot& s : prog.workspace_slots) {
            bool ha = false, hc = false;
            for (uint32_t m : s.members) ha = ha || m == a, hc = hc || m == c;
            if (ha && hc) return true;
        }
        return false;
    }

    static std::vector<StepTag> tags(const Vec<PlacedStep>& list) {
        std::vector<StepTag> out;
        for (const PlacedStep& p : list) out.push_back(p.op.tag);
        return out;
    }
    // Used as the failure message where a list of tags alone wouldn't show which tensor a surplus
    // copy reads or writes.
    static std::string describe(const Vec<PlacedStep>& list) {
        std::string s;
        for (const PlacedStep& p : list) {
            s += stepTagName(p.op.tag);
            s += "(";
            for (const ConstTensorUse& u : tensorUses(p.op)) s += std::to_string(*u.id) + " ";
            s += ") ";
        }
        return s;
    }

    // Declaration order matters: members are destroyed in reverse, so alloc outlives everything
    // that allocates from it, and dev and entries outlive the manager that refers to them.
    FailingAllocator alloc;
    HostDeviceMemory dev;
    StorageManager::DeviceEntry entries[1];
    StorageManager mgr;
    Builder b;
    ExecutableProgram prog;
};

// x → RMSNorm → gate/up products → SiLU · up → down product → + x, with a
// second norm whose output is added to x (the add_norm pattern).
struct Decoder {
    // These are value ids in the graph, not tensor ids. Only x comes from a bound parameter, so it
    // is the one the tests pass to tensorOf.
    uint32_t x, n, a, u, s, m, d, o, y, z;
};

class DecoderTest : public CompileTest {
protected:
    // `hidden`: the width of the gate and up products; `rows`: of x.
    Decoder build(DType w_dtype = DType::f32, size_t hidden = 128, size_t rows = 4) {
        Decoder k;
        k.x = weight({rows, 64});
        // Both norms share this scale and offset, so a program reads the same two tensors from two
        // steps.
        const uint32_t g1 = weight({64}, 1.0f), beta = weight({64}, 0.0f);
        const uint32_t wg = w_dtype == DType::f32 ? weight({64, hidden}) : q8Weight(64, hidden);
        const uint32_t wu = w_dtype == DType::f32 ? weight({64, hidden}) : q8Weight(64, hidden);
        const uint32_t wd = weight({hidden, 64});
        const uint64_t ns[] = {64};
        // From here on, calls add nodes in the order that the tests rely on: 0 norm, 1 gate
        // product, 2 up product, 3 SiLU, 4 mul, 5 down product, 6 add, 7 second norm, 8 last add.
        // Steps follow this order, so inserting a node shifts the indices used below.
        k.n = *b.rmsnorm(k.x, g1, beta, ns, 1e-5f);
        k.a = *b.matmul(k.n, wg, 1.0f, 0.0f);
        k.u = *b.matmul(k.n, wu, 1.0f, 0.0f);
        k.s = *b.unary(UnaryOp::silu, k.a);
        k.m = *b.elemwiseBinary(ElemwiseBinaryOp::mul, k.s, k.u);
        k.d = *b.matmul(k.m, wd, 1.0f, 0.0f);
        k.o = *b.elemwiseBinary(ElemwiseBinaryOp::add, k.x, k.d);
        k.y = *b.rmsnorm(k.o, g1, beta, ns, 1e-5f);
        k.z = *b.elemwiseBinary(ElemwiseBinaryOp::add, k.y, k.x);
        // Only the last sum is an output, which leaves the other eight results free to be fused
        // away or to share storage.
        outputs({k.z});
        return k;
    }
    // A q8_0 weight quantized along K, tiled as a product on the GPU asks.
    uint32_t q8Weight(size_t k, size_t n) {
        const TilePolicy pol = TilePolicy::gpuDefault(0);
        // The chooser takes the column count before K, the reverse of the weight's shape {k, n}.
        // Tiling by its answer means that the product can read the weight as stored; a q8_0 tensor
        // tiled otherwise could not simply be re-tiled during lowering.
        const MatMulTiles t = chooseMatMulTiles(pol, matMulMHint(pol), n, k, DType::q8_0);
        std::vector<size_t> shape{k, n}, tile{t.tk, t.tn};
        const uint32_t tid = *mgr.createTiledTensor(DType::q8_0, shape, tile, {64, 0});
        TensorHandle h{&mgr, tid, DType::q8_0, 2, {k, n}};
        return *b.param(h);
    }
    // The tensor each step writes first, in step order.
    std::vector<uint32_t> written(const Vec<PlacedStep>& list) {
        // Depends on tensorUses listing the result ahead of the operands. For the fused norm, for
        // example, entry 0 has to be its out and not x or the residual.
        std::vector<uint32_t> out;
        for (const PlacedStep& p : list) out.push_back(*tensorUses(p.op)[0].id);
        return out;
    }
    // A host slot is one block with one size, while a device slot has a capacity per tile, so its
    // size is the sum of those.
    size_t slotBytes(const WorkspaceSlot& s) {
        if (s.placement == kCpuP) return s.host_bytes;
        size_t n = 0;
        for (size_t c : s.tile_capacities) n += c;
        return n;
    }
};

TEST_F(DecoderTest, CompilesOnTheCpuWithOneStepPerNode) {
    // Products 64 wide: one tile each way by the M hint, so nothing is re-tiled.
    const Decoder k = build(DType::f32, 64);
    // The variable has to be set before compile runs, since the workspace summary checked further
    // down is printed only during compilation.
    ScopedEnv trace("TAZU_TRACE", "1");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(compile(cpuTarget()));
    const std::string err = testing::internal::GetCapturedStderr();

    using T = StepTag;
    // Fatal on mismatch, because the checks after it index into steps and read the op member that
    // belongs to the expected tag.
    ASSERT_EQ(tags(prog.steps), (std::vector{T::RMSNormTiled, T::MatMulTiled, T::MatMulTiled, T::UnaryTiled,
                                             T::ElemwiseBinaryTiled, T::MatMulTiled, T::ElemwiseBinaryTiled,
                                             T::RMSNormTiled, T::ElemwiseBinaryTiled}));
    // Operands follow the graph: each step reads what the one before made.
    const std::vector<uint32_t> outs = written(prog.steps);
    const StepMatMulTiled& gate = prog.steps[1].op.matmul_tiled;
    EXPECT_EQ(gate.a, outs[0]);
    EXPECT_EQ(gate.b, tensorOf(b.graph.nodes[1].inputs[1]));
    EXPECT_EQ(prog.steps[3].op.unary_tiled.a, outs[1]);
    EXPECT_EQ(prog.steps[3].op.unary_tiled.op, UnaryOp::silu);
    EXPECT_EQ(prog.steps[4].op.elemwise_binary_tiled.a, outs[3]);
    EXPECT_EQ(prog.steps[4].op.elemwise_binary_tiled.b, outs[2]);
    EXPECT_EQ(prog.steps[6].op.elemwise_binary_tiled.a, tensorOf(k.x));
    EXPECT_EQ(prog.steps[6].op.elemwise_binary_tiled.b, outs[5]);
    ASSERT_EQ(prog.outputs.size(), 1u);
    EXPECT_EQ(prog.outputs[0], outs.back());

    // The cpu passes fuse nothing here; everything lives on the cpu.
    EXPECT_EQ(prog.target, kCpuP);
    for (const PlacedStep& p : prog.steps) {
        EXPECT_EQ(p.placement, kCpuP);
        EXPECT_EQ(p.host_operands, 0u);
    }
    for (size_t i = 0; i < prog.tensor_placements.size(); ++i) {
        EXPECT_EQ(prog.tensor_placements[i].placement, kCpuP);
        // Strictly rising ids also prove that no tensor is placed twice.
        if (i) EXPECT_LT(prog.tensor_placements[i - 1].id, prog.tensor_placements[i].id);
    }
    // With no fusion and no copies, the program owns exactly one tensor per step, in step order.
    // Bound weights are absent because they belong to the manager's caller, not to the program.
    EXPECT_EQ(std::vector<uint32_t>(prog.owned_tensors.begin(), prog.owned_tensors.end()), outs);

    // Lifetimes (ticks): n [0,2], a [1,3], u [2,4], s [3,4], m [4,5], d [5,6],
    // o [6,7], y [7,8], z output. Best fit packs them into four slots.
    std::vector<std::vector<uint32_t>> members;
    for (const WorkspaceSlot& s : prog.workspace_slots) members.emplace_back(s.members.begin(), s.members.end());
    // Lifetimes include both ends, so a slot is free only from the tick after its last read. u
    // [2,4] blocks its slot for m [4,5], which goes to the slot that a [1,3] left. s [3,4], d
    // [5,6] and y [7,8] follow n [0,2] in the first slot. z is an output and keeps a slot of its
    // own.
    EXPECT_EQ(members, (std::vector<std::vector<uint32_t>>{
                           {outs[0], outs[3], outs[5], outs[7]}, {outs[1], outs[4], outs[6]}, {outs[2]}, {outs[8]}}));
    size_t total = 0;
    for (const WorkspaceSlot& s : prog.workspace_slots) total += slotBytes(s);
    EXPECT_EQ(prog.workspace_bytes, total);
    // Each result is 4 by 64 f32 values, 4 * 64 * 4 = 1024 bytes, so four slots take 4096 bytes
    // where nine separate results would take 9216.
    EXPECT_EQ(prog.workspace_bytes, 4u * 1024u);
    EXPECT_EQ(err, "[tazu][workspace] logical=9 slots=4 bytes=4096\n");
    for (uint32_t id : prog.owned_tensors) {
        const TiledTensor& t = **mgr.getConst(id);
        EXPECT_TRUE(t.workspace_owned);
        EXPECT_TRUE(t.backing_owner || !t.data.empty()) << "slot members have storage through their owner";
    }
}

// One row, products 256 wide and tiled 64 columns apart: the element-wise
// steps take whole rows, and every copy between the two tilings is a view.
TEST_F(DecoderTest, OneRowNeedsNoCopiesOnTheCpu) {
    build(DType::f32, 256, 1);
    ASSERT_TRUE(compile(cpuTarget()));
    using T = StepTag;
    ASSERT_EQ(tags(prog.steps), (std::vector{T::RMSNormTiled, T::MatMulTiled, T::MatMulTiled, T::UnaryTiled,
                                             T::ElemwiseBinaryTiled, T::MatMulTiled, T::ElemwiseBinaryTiled,
                                             T::RMSNormTiled, T::ElemwiseBinaryTiled}));
    const std::vector<uint32_t> outs = written(prog.steps);
    // Looks the tensor up by id at each call, so the same lambda also serves the second program
    // below.
    auto tile = [&](uint32_t id) {
        const TiledTensor& t = **mgr.getConst(id);
        return std::vector<size_t>(t.tile_shape.begin(), t.tile_shape.end());
    };
    // The product writes four tiles of 1 by 64. Laid end to end, they hold the same bytes as one
    // row of 256, which is why the wider tile of the next step can be a view.
    EXPECT_EQ(tile(outs[1]), (std::vector<size_t>{1, 64}));
    EXPECT_EQ(tile(outs[3]), (std::vector<size_t>{1, 256}));
    EXPECT_EQ(tile(outs[4]), (std::vector<size_t>{1, 256}));
    const StepUnaryTiled& silu = prog.steps[3].op.unary_tiled;
    // The operand may carry an id of its own as a view, so it is resolved to the tensor that owns
    // the storage before comparing.
    EXPECT_EQ(*mgr.physicalBackingId(silu.a), outs[1]) << "silu reads the gate product in place";
    const StepElemwiseBinaryTiled& mul = prog.steps[4].op.elemwise_binary_tiled;
    EXPECT_EQ(*mgr.physicalBackingId(mul.b), outs[2]);

    // Four rows: the products' 4×64 tiles are no row-major chunks, so the
    // element-wise steps keep them and the down product's operand is copied.
    build(DType::f32, 256, 4);
    // The second decoder joins the first in the same graph, but the outputs now name only its
    // result, so the first one's nodes aren't lowered again. The ids in outs belonged to the
    // released program and can't be used past this point.
    ASSERT_TRUE(compile(cpuTarget()));
    EXPECT_EQ(tile(prog.steps[3].op.unary_tiled.out), (std::vector<size_t>{4, 64}));
    // Index 5 held the down product in the one-row program; the inserted copy now takes that place
    // and pushes the product back by one.
    EXPECT_EQ(prog.steps[5].op.tag, T::ReTileCopyScalar);
}

TEST_F(DecoderTest, WebGpuTargetFusesGateAndNormAndPlacesOnTheDevice) {
    const Decoder k = build();
    ASSERT_TRUE(compile(gpuTarget()));
    using T = StepTag;
    // Nine nodes become seven steps: SiLU and mul merge into one gate step, and the second norm
    // absorbs the addition after it. Step indices past the gate therefore run one lower than node
    // indices.
    ASSERT_EQ(tags(prog.steps), (std::vector{T::RMSNormTiled, T::MatMulTiled, T::MatMulTiled,
                                             T::ElemwiseBinaryTiled, T::MatMulTiled, T::ElemwiseBinaryTiled,
                                             T::RMSNormTiled}));
    const std::vector<uint32_t> outs = written(prog.steps);
    const StepElemwiseBinaryTiled& gate = prog.steps[3].op.elemwise_binary_tiled;
    EXPECT_EQ(gate.op, ElemwiseBinaryOp::gate);
    EXPECT_EQ(gate.act, UnaryOp::silu);
    EXPECT_EQ(gate.a, outs[1]);
    EXPECT_EQ(gate.b, outs[2]);
    // z = rmsnorm(o) + x became one norm of o with x as residual.
    const StepRMSNormTiled& fused = prog.steps[6].op.rms_norm_tiled;
    // outs[5] is the residual sum o: after the fusion the results run n, a, u, gate, d, o, fused
    // norm.
    EXPECT_EQ(fused.x, outs[5]);
    EXPECT_EQ(fused.residual, OptId(tensorOf(k.x)));
    EXPECT_EQ(prog.outputs[0], fused.out);

    EXPECT_EQ(prog.target, kGpuP);
    for (const PlacedStep& p : prog.steps) EXPECT_EQ(p.placement, kGpuP);
    for (const TensorPlacement& tp : prog.tensor_placements) EXPECT_EQ(tp.placement, kGpuP);
    // The fused-away results are named by no step: no placement, no slot, no data.
    size_t orphans = 0;
    // Tensors are made for all nine nodes before the fusions drop two steps, so owned_tensors
    // still lists the two results that no step names. They stay owned so that releasing the
    // program releases them too.
    for (uint32_t id : prog.owned_tensors) {
        if (prog.placementOf(id)) continue;
        ++orphans;
        EXPECT_TRUE((*mgr.getConst(id))->data.empty());
        for (const WorkspaceSlot& s : prog.workspace_slots)
            for (uint32_t m : s.members) EXPECT_NE(m, id);
    }
    EXPECT_EQ(orphans, 2u);
    size_t total = 0;
    for (const WorkspaceSlot& s : prog.workspace_slots) {
        EXPECT_EQ(s.placement, kGpuP);
        total += slotBytes(s);
    }
    EXPECT_EQ(prog.workspace_bytes, total);
}

TEST_F(DecoderTest, WebGpuMergesQ8ProductsOfOneInput) {
    build(DType::q8_0);
    // Counted before compiling because the joined weight is recorded with the manager's derived
    // tensors, and the check below expects the merge to add a single entry.
    const size_t entries_before = mgr.derived.entries.size();
    ASSERT_TRUE(compile(gpuTarget()));
    using T = StepTag;
    ASSERT_EQ(tags(prog.steps), (std::vector{T::RMSNormTiled, T::MatMulTiled, T::SliceNDScalar, T::SliceNDScalar,
                                             T::ElemwiseBinaryTiled, T::MatMulTiled, T::ElemwiseBinaryTiled,
                                             T::RMSNormTiled}));
    const StepMatMulTiled& wide = prog.steps[1].op.matmul_tiled;
    const TiledTensor& w = **mgr.getConst(wide.b);
    // The gate and up weights are each 64 by 128; joined along the columns they make 64 by 256,
    // still quantized.
    EXPECT_EQ(std::vector<size_t>(w.shape.begin(), w.shape.end()), (std::vector<size_t>{64, 256}));
    EXPECT_EQ(w.dtype, DType::q8_0);
    EXPECT_EQ(mgr.derived.entries.size(), entries_before + 1);
    EXPECT_EQ(prog.steps[2].op.slice_nd_scalar.src, wide.c);
    // The wide product holds both results side by side. The first slice gives the gate's 128
    // columns and this one starts at column 128 for the up product's. The gate fusion still
    // applies with the slices as its operands.
    EXPECT_EQ(prog.steps[3].op.slice_nd_scalar.starts[1], 128u);
    EXPECT_EQ(prog.steps[4].op.elemwise_binary_tiled.op, ElemwiseBinaryOp::gate);
}

TEST_F(CompileTest, OutputsThatAreAllExternalGiveAnEmptyProgram) {
    const uint32_t p = weight({4});
    const uint32_t q = weight({2, 3});
    // Named in the reverse of their creation order, so the comparison below also shows that
    // outputs keep the order given to the graph.
    outputs({q, p});
    ScopedEnv trace("TAZU_TRACE", "1");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(compile(cpuTarget()));
    // Nothing is planned, so no workspace line may appear even with tracing on.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(prog.steps.empty());
    EXPECT_EQ(std::vector<uint32_t>(prog.outputs.begin(), prog.outputs.end()),
              (std::vector{tensorOf(q), tensorOf(p)}));
    EXPECT_TRUE(prog.owned_tensors.empty());
    EXPECT_TRUE(prog.workspace_slots.empty());
    EXPECT_EQ(prog.workspace_bytes, 0u);
    EXPECT_TRUE(prog.tensor_placements.empty());
}

TEST_F(CompileTest, NodeFeedingNoOutputIsNotLowered) {
    const uint32_t x = weight({4, 4});
    const uint32_t y = *b.unary(UnaryOp::relu, x);
    const uint32_t dead = *b.unary(UnaryOp::sigmoid, x);
    ASSERT_TRUE(b.unary(UnaryOp::tanh, dead));  // reads the dead value, itself dead
    outputs({y});
    const size_t before = mgr.tensorCount();
    ASSERT_TRUE(compile(cpuTarget()));
    EXPECT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled}));
    EXPECT_EQ(prog.steps[0].op.unary_tiled.op, UnaryOp::relu);
    // Counts tensors made and not just steps: lowering the two dead nodes as well would have
    // raised the count by three.
    EXPECT_EQ(mgr.tensorCount(), before + 1);
}

TEST_F(CompileTest, ZeroExtentFailsInferenceWithATraceLine) {
    // The graph accepts the zero extent when the input is added; it is shape inference inside
    // compileGraph that refuses it.
    const uint32_t x = *b.graph.addInput(DType::f32, std::vector<uint64_t>{4, 0});
    outputs({x});
    ScopedEnv trace("TAZU_TRACE", "1");
    testing::internal::CaptureStderr();
    auto r = compileGraph(alloc, &b.graph, mgr, cpuTarget());
    // The capture is read before the fatal check below, so that it has ended even if that check
    // leaves the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tazu][compile] infer failed: InvalidGraph\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::InvalidGraph);
}

TEST_F(CompileTest, ExternalTensorMustMatchItsValue) {
    struct Case {
        const char* name;
        DType tensor_dtype;
        std::vector<size_t> tensor_shape;
        bool unknown_id;
    };
    // The value is an 8 by 4 f32. The transposed and the flat tensor both hold the same 32
    // elements, so comparing sizes alone would let them pass; type, rank and each extent have to
    // agree.
    const std::vector<Case> cases = {
        {"transposed shape", DType::f32, {4, 8}, false},
        {"f16 tensor for an f32 value", DType::f16, {8, 4}, false},
        {"rank differs", DType::f32, {32}, false},
        {"unknown tensor id", DType::f32, {8, 4}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a graph without the previous case's bad binding. Placement new runs no
        // destructor on the old builder, so deinit has to give back its blocks first, or the leak
        // count in the fixture would fail.
        b.deinit();
        new (&b) Builder(alloc, mgr);
        const uint32_t tid = *mgr.createTiledTensor(c.tensor_dtype, c.tensor_shape, c.tensor_shape, {64, 0});
        const uint32_t v = *b.graph.addInput(DType::f32, std::vector<uint64_t>{8, 4});
        // Binding succeeds even for a wrong tensor or an id the manager never gave out, which
        // leaves the check to compileGraph.
        ASSERT_TRUE(b.graph.bindExternal(v, c.unknown_id ? 9999 : tid));
        const uint32_t y = *b.graph.addUnary(UnaryOp::relu, v);
        outputs({y});
        auto r = compileGraph(alloc, &b.graph, mgr, cpuTarget());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::InvalidArgument);
    }
}

TEST_F(CompileTest, FailedLoweringReleasesTheDataOfEarlierResults) {
    const uint32_t x = weight({2, 3});
    const uint32_t dim = *b.dimSize(x, 1);
    const uint32_t io = *b.iota(x, 1);
    // Rows gathered from a q8_0 table tiled across its rows: such a table is
    // never re-tiled, so lowering of this third node fails.
    const uint32_t tt = *mgr.createTiledTensor(DType::q8_0, std::vector<size_t>{4, 64}, std::vector<size_t>{4, 32},
                                               {64, 1});
    const uint32_t table = *b.param(TensorHandle{&mgr, tt, DType::q8_0, 2, {4, 64}});
    const uint32_t it = *mgr.createTiledTensor(DType::i32, std::vector<size_t>{1, 2}, std::vector<size_t>{1, 2},
                                               {64, 0});
    const uint32_t idx = *b.param(TensorHandle{&mgr, it, DType::i32, 2, {1, 2}});
    const uint32_t m = *b.gather(table, idx, 0, 0);
    // All three are outputs, so none is skipped as dead, and they are lowered in node order: Dim
    // and Iota have their tensors by the time the gather fails.
    outputs({dim, io, m});
    // Nothing has been released yet, so this number is both the count of tensor slots and the
    // count of live tensors, and both checks below can use it.
    const size_t before = mgr.tensorCount();
    ScopedEnv trace("TAZU_TRACE", nullptr);
    auto r = compileGraph(alloc, &b.graph, mgr, cpuTarget());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::InvalidArgument);
    // tensorCount still includes slots that were given up, while liveTensorCount doesn't. The
    // first shows that lowering got past two nodes, the second that their tensors were then
    // released.
    ASSERT_GE(mgr.tensorCount(), before + 2) << "Dim and Iota made their tensors";
    // ... and gave them up with their slots.
    EXPECT_EQ(mgr.liveTensorCount(), before);
}

TEST_F(DecoderTest, FailureAtAnyAllocationReleasesEverythingItMade) {
    build();
    // Each round lets the allocator fail a little later than the round before, so the error path
    // is taken from successive points of the compilation until one attempt gets through. The limit
    // of 5000 turns a compilation that never succeeds into a failure instead of an endless loop.
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 5000);
        std::vector<bool> was_live(mgr.tensorCount());
        for (size_t id = 0; id < was_live.size(); ++id) was_live[id] = mgr.isLive(uint32_t(id));
        alloc.failAfter(budget);
        auto r = compileGraph(alloc, &b.graph, mgr, gpuTarget());
        // Failure is switched off before the result is examined, so that the checks themselves and
        // the next round's setup can allocate.
        alloc.failAfter(-1);
        if (r) {
            prog = std::move(*r);
            break;
        }
        // Slots freed on the way may be taken again: any tensor alive now
        // that was not before holds no data.
        for (size_t id = 0; id < mgr.tensorCount(); ++id)
            if (mgr.isLive(uint32_t(id)) && (id >= was_live.size() || !was_live[id]))
                ASSERT_TRUE((*mgr.getConst(uint32_t(id)))->data.empty()) << "budget " << budget << " tensor " << id;
    }
    // All the failed attempts worked on this same graph and manager, so getting the usual seven
    // fused steps shows that they left nothing behind that changes the result.
    EXPECT_EQ(prog.steps.size(), 7u);
}

TEST_F(CompileTest, ViewElisionOnlyWithItsPass) {
    const uint32_t x = weight({4, 8});
    const uint32_t r = *b.unary(UnaryOp::relu, x);
    const uint64_t flat[] = {32};
    const uint32_t v = *b.reshape(r, flat);
    const uint32_t y = *b.unary(UnaryOp::sigmoid, v);
    outputs({y});

    // An empty pass set keeps the reshape as a step with its own result. Its lifetime [1,2]
    // touches the relu's [0,1] at tick 1 and the output's at tick 2, hence three slots for three
    // results.
    ASSERT_TRUE(compile(cpuTarget().withPasses(PassSet{})));
    EXPECT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::ReshapeScalar, StepTag::UnaryTiled}));
    // The reshape's result starts where the relu's ends: no sharing.
    EXPECT_EQ(prog.workspace_slots.size(), 3u);

    ASSERT_TRUE(compile(cpuTarget()));
    ASSERT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::UnaryTiled}));
    const uint32_t relu_out = prog.steps[0].op.unary_tiled.out;
    // A view has a tensor id of its own, so sharing shows only in the backing id and in slot
    // membership. The slot has to list both, since it must stay occupied until the view's last
    // reader is done.
    const uint32_t view = prog.steps[1].op.unary_tiled.a;
    EXPECT_NE(relu_out, view);
    EXPECT_EQ(*mgr.physicalBackingId(view), relu_out) << "the view shares the relu result's storage";
    EXPECT_TRUE(workspaceHas(relu_out, view));
}

// An encoder block over 256 rows: products with their biases, reshapes into
// 12 heads of 32, attention, the reshape back, the output product and the
// residual addition. The products' outputs are as wide as the next product's
// K tiles (256 columns: tiles of 8 heads and an edge of 4), so every reshape
// is a view and nothing is re-tiled. (x stands for the first layer's input,
// tiled as the product reads it.)
TEST_F(CompileTest, EncoderBlockOfManyRowsNeedsNoCopies) {
    const uint32_t x = weight({256, 384}, 0.5f, {64, 256});
    // The reshape splits 256 rows into 2 * 128 and 384 columns into 12 * 32, so the element order
    // is unchanged and only the tiling decides whether a view is possible.
    const uint64_t heads[] = {2, 128, 12, 32}, rows[] = {256, 384};
    // Each call makes its own weight and bias, so the four projections are separate products, each
    // followed by the addition of its bias. With the attention and the residual that makes ten
    // steps, and the reshapes add none.
    auto projected = [&](uint32_t in) {
        const uint32_t mm = *b.matmul(in, weight({384, 384}, 0.01f, {64, 64}), 1.0f, 0.0f);
        return *b.elemwiseBinary(ElemwiseBinaryOp::add, mm, weight({384}, 0.1f));
    };
    const uint32_t q = *b.reshape(projected(x), heads), k = *b.reshape(projected(x), heads);
    const uint32_t v = *b.reshape(projected(x), heads);
    const uint32_t att = *b.attention(q, k, v, std::nullopt, 0.17f, 0.0f, std::nullopt, AttentionWindow::full());
    const uint32_t h = *b.elemwiseBinary(ElemwiseBinaryOp::add, x, projected(*b.reshape(att, rows)));
    outputs({h});
    ASSERT_TRUE(compile(cpuTarget()));
    using T = StepTag;
    EXPECT_EQ(tags(prog.steps), (std::vector{T::MatMulTiled, T::ElemwiseBinaryTiled, T::MatMulTiled,
                                             T::ElemwiseBinaryTiled, T::MatMulTiled, T::ElemwiseBinaryTiled,
                                             T::AttentionTiled, T::MatMulTiled, T::ElemwiseBinaryTiled,
                                             T::ElemwiseBinaryTiled}))
        << describe(prog.steps);
    // The product's tile of 64 rows by 256 columns reappears as 64 positions by 8 heads of 32,
    // with 8 * 32 = 256. A different tile here would mean that a copy had been needed.
    const TiledTensor& q_in = **mgr.getConst(prog.steps[6].op.attention_tiled.q);
    EXPECT_EQ(std::vector<size_t>(q_in.tile_shape.begin(), q_in.tile_shape.end()), (std::vector<size_t>{1, 64, 8, 32}));
}

// Logits of one row, tiled by the product, are an output and the arg-max
// takes them whole: on the host the arg-max reads the product's result in
// place, which stays the output. Four rows need the copy.
TEST_F(CompileTest, ArgMaxReadsOneRowOfLogitsInPlace) {
    for (const size_t rows : {size_t(1), size_t(4)}) {
        SCOPED_TRACE(rows);
        const uint32_t x = weight({rows, 64});
        const uint32_t logits = *b.matmul(x, weight({64, 256}), 1.0f, 0.0f);
        outputs({logits, *b.argmax(logits, -1)});
        ASSERT_TRUE(compile(cpuTarget()));
        const std::vector<uint32_t> outs = {prog.outputs.begin(), prog.outputs.end()};
        if (rows == 4) {
            EXPECT_EQ(tags(prog.steps), (std::vector{StepTag::MatMulTiled, StepTag::ReTileCopyScalar, StepTag::ArgMax}));
            // The output becomes the copy's result, in the whole form that the arg-max also reads,
            // so one copy serves both.
            EXPECT_EQ(outs[0], prog.steps[1].op.retile_copy_scalar.dst);
            continue;
        }
        ASSERT_EQ(tags(prog.steps), (std::vector{StepTag::MatMulTiled, StepTag::ArgMax}));
        const uint32_t product = prog.steps[0].op.matmul_tiled.c;
        EXPECT_EQ(outs, (std::vector{product, prog.steps[1].op.argmax.out}));
        // The arg-max has a different id as operand but the same storage: it reads a whole-row
        // view, while the output goes on naming the product itself.
        EXPECT_NE(prog.steps[1].op.argmax.a, product);
        EXPECT_EQ(*mgr.physicalBackingId(prog.steps[1].op.argmax.a), product);
    }
}

// One step reading one value twice through re-tilings or views that share
// its storage: the value is either an output (copies into the element-wise
// tiling stay views of it) or viewed twice alike. One builder serves every
// case: only the nodes feeding the outputs are lowered.
TEST_F(CompileTest, StepReadingOneValueTwiceCompiles) {
    using T = StepTag;
    const uint64_t flat[] = {128}, lifted[] = {1, 8, 16};
    struct Case {
        const char* name;
        // A function, so that a case's nodes join the graph only when its turn comes.
        std::function<std::pair<uint32_t, uint32_t>()> build;  // (value, result)
        // When set, the shared value is an output as well, so its storage must survive the step
        // that reads it twice.
        bool mark_value;
        std::vector<T> steps;
    };
    const std::vector<Case> cases = {
        {"marked softmax squared",
         [&] {
             const uint32_t s = *b.softmax(weight({1, 257, 33}), -1);
             return std::pair{s, *b.elemwiseBinary(ElemwiseBinaryOp::mul, s, s)};
         },
         true, {T::SoftmaxTiled, T::ElemwiseBinaryTiled}},
        {"marked product doubled",
         [&] {
             const uint32_t h = *b.matmul(weight({1, 1024, 64}), weight({64, 64}), 1.0f, 0.0f);
             return std::pair{h, *b.elemwiseBinary(ElemwiseBinaryOp::add, h, h)};
         },
         true, {T::MatMulTiled, T::ElemwiseBinaryTiled}},
        {"two reshapes of one value",
         [&] {
             // Two equal reshape nodes are expected to give one ReshapeScalar step, whose result
             // the addition reads for both operands.
             const uint32_t r = *b.unary(UnaryOp::relu, weight({8, 16}));
             return std::pair{r, *b.elemwiseBinary(ElemwiseBinaryOp::add, *b.reshape(r, flat),
                                                     *b.reshape(r, flat))};
         },
         false, {T::UnaryTiled, T::ReshapeScalar, T::ElemwiseBinaryTiled}},
        {"two lifts of a marked value",
         [&] {
             const uint32_t r = *b.unary(UnaryOp::relu, weight({8, 16}));
             return std::pair{r, *b.elemwiseBinary(ElemwiseBinaryOp::add, *b.reshape(r, lifted),
                                                     *b.reshape(r, lifted))};
         },
         true, {T::UnaryTiled, T::ReshapeScalar, T::ElemwiseBinaryTiled}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [value, result] = c.build();
        if (c.mark_value) outputs({value, result});
        else outputs({result});
        const Status compiled = compile(cpuTarget());
        // Not fatal, so one failing case doesn't hide the others; the tags are compared only on
        // success because prog is empty after a failure.
        EXPECT_TRUE(compiled);
        if (compiled) EXPECT_EQ(tags(prog.steps), c.steps) << describe(prog.steps);
    }
}

TEST_F(CompileTest, ValueReadOnlyByAnIfInsideALoopBodyIsComputed) {
    const uint32_t x = weight({4});
    const uint32_t ctid = *mgr.createTiledTensor(DType::i32, std::vector<size_t>{1}, std::vector<size_t>{1}, {64, 0});
    const uint32_t c = *b.param(TensorHandle{&mgr, ctid, DType::i32, 1, {1}});
    const uint32_t deep = *b.unary(UnaryOp::relu, x);  // read only two regions down
    const uint32_t carried = *b.unary(UnaryOp::sigmoid, x);
    // Both branches are closed before the loop body opens, and the body refers to them by region
    // id. The only reader of deep sits in the first branch, so no top-level node mentions it and a
    // search that stopped at the loop body would drop it.
    ASSERT_TRUE(b.beginRegion());
    const uint32_t t = *b.unary(UnaryOp::tanh, deep);
    const uint32_t tout[] = {t};
    const uint32_t tr = *b.endRegion(tout);
    ASSERT_TRUE(b.beginRegion());
    const uint32_t e = *b.unary(UnaryOp::relu, x);
    const uint32_t eout[] = {e};
    const uint32_t er = *b.endRegion(eout);
    ASSERT_TRUE(b.beginRegion());
    const uint32_t picked = *b.ifThenElse(c, tr, er);
    const uint32_t next = *b.elemwiseBinary(ElemwiseBinaryOp::add, picked, carried);
    const uint32_t bout[] = {next};
    const uint32_t body = *b.endRegion(bout);
    const uint32_t carried_in[] = {carried};
    const uint32_t out = (*b.loopMulti(carried_in, body, 3, std::nullopt, false))[0];
    outputs({out});

    ScopedEnv trace("TAZU_TRACE", "1");
    Status st = compile(cpuTarget());
    ASSERT_TRUE(st) << errorName(st.error());
    // Only top-level steps are listed here: the relu, the sigmoid and the loop. The If and its
    // branches are lowered into prog.blocks.
    ASSERT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::UnaryTiled, StepTag::Loop}));
    EXPECT_EQ(prog.steps[0].op.unary_tiled.op, UnaryOp::relu);
    // The tanh in the then branch reads the relu's result.
    bool found = false;
    // The graph has a single tanh, so at most one step matches and the plain assignment can't be
    // overwritten by a later one.
    for (const Block& blk : prog.blocks)
        for (const PlacedStep& p : blk.steps)
            if (p.op.tag == StepTag::UnaryTiled && p.op.unary_tiled.op == UnaryOp::tanh)
                found = p.op.unary_tiled.a == prog.steps[0].op.unary_tiled.out;
    EXPECT_TRUE(found);
}

// ---- reachability --------------------------------------------------------------

TEST(LiveNodes, BranchReadsKeepTheirProducersAlive) {
    Graph g = Graph::init(pageAllocator());
    const uint32_t c = *g.addInput(DType::i32, std::vector<uint64_t>{1});
    const uint32_t x = *g.addInput(DType::f32, std::vector<uint64_t>{4});
    const uint32_t p1 = *g.addUnary(UnaryOp::relu, x);     // read in the then branch by a dead node
    const uint32_t p2 = *g.addUnary(UnaryOp::sigmoid, x);  // read in the else branch
    const uint32_t p3 = *g.addUnary(UnaryOp::tanh, x);     // read by nobody
    ASSERT_TRUE(g.beginRegion());
    // Reads inside a region count even when the reading node is itself unused, so p1 stays alive.
    // Liveness is decided for top-level nodes, not within the branch.
    ASSERT_TRUE(g.addUnary(UnaryOp::sqrt, p1));  // its result is unused inside the branch
    const uint32_t t = *g.addUnary(UnaryOp::relu, x);
    const uint32_t tout[] = {t};
    const uint32_t tr = *g.endRegion(tout);
    ASSERT_TRUE(g.beginRegion());
    const uint32_t eout[] = {p2};
    const uint32_t er = *g.endRegion(eout);
    const uint32_t out = *g.addIf(c, tr, er);
    const uint32_t outs[] = {out};
    ASSERT_TRUE(g.setOutputs(outs));
    (void)p3;

    Vec<uint8_t> live = *liveNodes(pageAllocator(), g);
    // One flag per top-level node in order: p1, p2, p3 and the If. Nodes inside the regions have
    // no entry, and only p3, which nothing reads, is 0.
    EXPECT_EQ(std::vector<uint8_t>(live.begin(), live.end()), (std::vector<uint8_t>{1, 1, 0, 1}));
}

TEST(LiveNodes, ReadsInsideNestedRegionsCount) {
    // A top-level value read only inside the then branch of an If that sits
    // in a Loop body.
    Graph g = Graph::init(pageAllocator());
    const uint32_t c = *g.addInput(DType::i32, std::vector<uint64_t>{1});
    const uint32_t x = *g.addInput(DType::f32, std::vector<uint64_t>{4});
    const uint32_t deep = *g.addUnary(UnaryOp::relu, x);
    const uint32_t carried = *g.addUnary(UnaryOp::sigmoid, x);
    ASSERT_TRUE(g.beginRegion());
    const uint32_t t = *g.addUnary(UnaryOp::tanh, deep);
    const uint32_t tout[] = {t};
    const uint32_t tr = *g.endRegion(tout);
    ASSERT_TRUE(g.beginRegion());
    const uint32_t e = *g.addUnary(UnaryOp::relu, x);
    const uint32_t eout[] = {e};
    const uint32_t er = *g.endRegion(eout);
    ASSERT_TRUE(g.beginRegion());
    const uint32_t picked = *g.addIf(c, tr, er);
    const uint32_t bout[] = {picked};
    const uint32_t body = *g.endRegion(bout);
    // The body never reads carried; being the loop's initial value is enough to keep it alive.
    const uint32_t carried_in[] = {carried};
    const uint32_t loop_out = (*g.addLoopMulti(carried_in, body, 3, std::nullopt, false))[0];
    const uint32_t outs[] = {loop_out};
    ASSERT_TRUE(g.setOutputs(outs));

    Vec<uint8_t> live = *liveNodes(pageAllocator(), g);
    // The flags stand for deep, carried and the loop. The first is 1 only if the search goes from
    // the loop into its body and from the If there into the then branch.
    EXPECT_EQ(std::vector<uint8_t>(live.begin(), live.end()), (std::vector<uint8_t>{1, 1, 1}));
}

}  // namespace
}  // namespace tazu::test
