/*
 * Checks four rewrites of a step list: an RMS norm folded into the addition that reads it, a unary
 * folded into a product, products sharing one operand moved side by side, and copies or reshapes
 * turned into aliases. A test builds tensors and steps in the fixture's program, places them, runs
 * the chosen passes, then compares step tags, operand ids and the alias map. run() does placement
 * and passes in that order for the CPU; tests that need a device or a hand-set mark call the
 * pieces themselves. Program and alias map outlive a loop round, so looping tests reset what they
 * compare.
 */
#include "graph/opt/step_fusion.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "graph/program/placement.h"
#include "program_fixture.h"

namespace tazu::test {
namespace {

// A PassSet holds one bit per pass, at the position of the pass's enum value. Each of these sets
// has a single bit, so a test that uses one sees the effect of that pass alone.
constexpr PassSet kAddNorm{1u << uint8_t(Pass::add_norm)};
constexpr PassSet kGate{1u << uint8_t(Pass::gate)};
constexpr PassSet kAliasViews{1u << uint8_t(Pass::alias_views)};
constexpr PassSet kSiblings{1u << uint8_t(Pass::sibling_products)};

class StepFusionTest : public ProgramTest {
protected:
    // Placement has to come first, because the passes work on the placed program and also drop
    // table entries of tensors they remove. A placement error returns before any pass has run.
    Status run(PassSet passes) {
        TZ_TRY(placement::place(alloc, prog, mgr, owned, BackendKind::cpu));
        return opt::stepPasses(alloc, mgr, prog, {owned.data(), owned.size()}, passes, alias);
    }
    // Copies the ids in table order, so comparing with a list checks both which tensors still have
    // an entry and that the order was kept.
    std::vector<uint32_t> placementIds() {
        std::vector<uint32_t> ids;
        for (const TensorPlacement& tp : prog.tensor_placements) ids.push_back(tp.id);
        return ids;
    }

    // Separate from prog, so prog.deinit() does not empty it. A test that checks aliases over
    // several programs assigns a fresh map before each one.
    TensorAliasMap alias{alloc};
};

// ---- add_norm -------------------------------------------------------------------

struct NormPair {
    // Tensor ids. The norm reads x, gamma and beta and writes n; the addition reads r and n and
    // writes o.
    uint32_t x, gamma, beta, n, r, o;
};

class AddNormTest : public StepFusionTest {
protected:
    // x → RMSNorm → n; o = n + r. Every tensor [4, 8] f32 in one tile.
    NormPair tensors(DType dt = DType::f32) {
        // dt reaches n, r and o only. x, gamma and beta keep the default type of stored(), so the
        // f16 case changes the norm's output and the addition, not the norm's inputs.
        NormPair p;
        p.x = stored({4, 8});
        p.gamma = stored({8});
        p.beta = stored({8});
        p.n = meta({4, 8}, {}, dt);
        p.r = meta({4, 8}, {}, dt);
        p.o = meta({4, 8}, {}, dt);
        return p;
    }
    static Step norm(const NormPair& p) {
        return StepRMSNormTiled{.out = p.n, .x = p.x, .gamma = p.gamma, .beta = p.beta, .eps = 1e-6f};
    }
    // The residual r is the first operand and the norm's output n the second.
    static Step addStep(const NormPair& p) { return binary(ElemwiseBinaryOp::add, p.o, p.r, p.n); }
};

TEST_F(AddNormTest, NormFoldsIntoTheAdditionThatAloneReadsIt) {
    NormPair p = tensors();
    // r is written by a step of its own ahead of the norm, so its value is ready wherever the
    // fused step lands.
    const uint32_t rsrc = stored({4, 8});
    add(unary(p.r, rsrc));
    add(norm(p));
    add(addStep(p));
    outputs({p.o});
    ASSERT_TRUE(run(kAddNorm));

    // Three steps become two: the addition is gone, and the norm now writes o itself with r as its
    // residual.
    ASSERT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::RMSNormTiled}));
    const StepRMSNormTiled& f = prog.steps[1].op.rms_norm_tiled;
    EXPECT_EQ(f.out, p.o);
    EXPECT_EQ(f.x, p.x);
    EXPECT_EQ(f.gamma, p.gamma);
    EXPECT_EQ(f.beta, p.beta);
    EXPECT_EQ(f.eps, 1e-6f);
    EXPECT_EQ(f.residual, OptId(p.r));
    // The norm's output is named by no step any more and loses its placement.
    EXPECT_EQ(placementIds(), (std::vector{p.x, p.gamma, p.beta, p.r, p.o, rsrc}));
}

TEST_F(AddNormTest, CandidatesThatMustStayApart) {
    // build takes the ids by reference so that a case can swap in another tensor before the steps
    // that name it are made. dt is passed to tensors() before build runs.
    struct Case {
        const char* name;
        std::function<void(AddNormTest&, NormPair&)> build;
        DType dt = DType::f32;
    };
    const std::vector<Case> cases = {
        {"norm output is a program output",
         [](AddNormTest& t, NormPair& p) {
             // n must still hold the norm for the caller, and once the steps were folded nothing
             // would write it.
             t.add(norm(p));
             t.add(addStep(p));
             t.outputs({p.n, p.o});
         }},
        {"norm output read by two steps",
         [](AddNormTest& t, NormPair& p) {
             // A second reader needs n as a tensor of its own, just as a program output does.
             const uint32_t other = t.meta({4, 8});
             t.add(norm(p));
             t.add(addStep(p));
             t.add(unary(other, p.n));
         }},
        {"norm output read in another block",
         [](AddNormTest& t, NormPair& p) {
             // The norm sits in the top-level list and its reader in the then block, so the pair
             // does not share a step list. The else block is there only to supply e, the other
             // branch's result.
             const uint32_t c = t.stored({1}), e = t.meta({4, 8}), out = t.meta({4, 8});
             const uint32_t tb = t.block({addStep(p)});
             const uint32_t eb = t.block({unary(e, p.x)});
             t.add(norm(p));
             t.add(ifStep(c, tb, eb, out, p.o, e));
         }},
        {"broadcasting addition",
         [](AddNormTest& t, NormPair& p) {
             t.add(norm(p));
             // The operands have equal shapes here, so it is the broadcast kind that has to stop
             // the fold.
             t.add(binary(ElemwiseBinaryOp::add, p.o, p.n, p.r, ElementwiseBroadcastKind::scalar_b));
         }},
        {"norm output added to itself",
         [](AddNormTest& t, NormPair& p) {
             t.add(norm(p));
             // With n on both sides there is no separate tensor that could become the residual.
             t.add(binary(ElemwiseBinaryOp::add, p.o, p.n, p.n));
         }},
        {"subtraction",
         [](AddNormTest& t, NormPair& p) {
             t.add(norm(p));
             // A residual is added to the norm, and r - n is not such a sum.
             t.add(binary(ElemwiseBinaryOp::sub, p.o, p.r, p.n));
         }},
        {"norm that already has a residual",
         [](AddNormTest& t, NormPair& p) {
             Step s = norm(p);
             // The record has a single residual field and r already fills it, so the addition of a
             // second one has nowhere to go.
             s.rms_norm_tiled.residual = p.r;
             t.add(s);
             t.add(addStep(p));
         }},
        {"norm input written again after the norm",
         [](AddNormTest& t, NormPair& p) {
             // x becomes a tensor the program writes itself, once before the norm and once after
             // it. A norm moved down to the addition's place would read the second value instead
             // of the first.
             p.x = t.meta({4, 8});
             t.add(unary(p.x, p.r));
             t.add(norm(p));
             t.add(unary(p.x, p.r));
             t.add(addStep(p));
         }},
        {"gamma written again after the norm",
         [](AddNormTest& t, NormPair& p) {
             // The same hazard as for x, this time through a weight: gamma changes between the
             // norm and the addition.
             const uint32_t g = t.stored({8});
             t.add(norm(p));
             t.add(unary(p.gamma, g));
             t.add(addStep(p));
         }},
        {"producer and consumer on different placements",
         [](AddNormTest& t, NormPair& p) {
             t.add(norm(p));
             t.add(addStep(p));
             // Index 1 is the addition. The norm at index 0 keeps the placement it was built with,
             // so the two steps disagree.
             t.prog.steps[1].placement = kGpu;  // placement runs after; see run()
         }},
        {"f16 tensors", [](AddNormTest& t, NormPair& p) {
             t.add(norm(p));
             t.add(addStep(p));
         },
         DType::f16},
        {"gamma tile shorter than a row",
         [](AddNormTest& t, NormPair& p) {
             // Two tiles of 4 for a gamma of 8: one tile no longer covers a whole row of x.
             p.gamma = t.stored({8}, {4});
             t.add(norm(p));
             t.add(addStep(p));
         }},
        {"output tiled differently from the residual",
         [](AddNormTest& t, NormPair& p) {
             // o is cut into two tiles of 2 rows while r is one tile of 4 rows, so output and
             // residual tiles cannot be paired one for one.
             p.o = t.meta({4, 8}, {2, 8});
             t.add(norm(p));
             t.add(addStep(p));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the steps of the previous case. The tensors are made anew as well, since a case
        // may have replaced ids in its pair.
        prog.deinit();
        NormPair p = tensors(c.dt);
        c.build(*this, p);
        // A fold would take the addition's tag out of the list, so equal lists before and after
        // mean the pair stayed apart.
        const std::vector<StepTag> before = tags(prog.steps);
        const bool split_placement = prog.steps.size() > 1 && prog.steps[1].placement == kGpu;
        if (split_placement) {
            // Placement would overwrite a hand-set placement, so call the pass directly.
            ASSERT_TRUE(opt::stepPasses(alloc, mgr, prog, {owned.data(), owned.size()}, kAddNorm, alias));
        } else {
            ASSERT_TRUE(run(kAddNorm));
        }
        EXPECT_EQ(tags(prog.steps), before);
    }
}

TEST_F(AddNormTest, HostOperandOnEitherStepBlocksTheFusion) {
    NormPair p = tensors();
    add(norm(p));
    add(addStep(p));
    ASSERT_TRUE(placement::place(alloc, prog, mgr, owned, BackendKind::cpu));
    // Bit i of host_operands stands for operand i in the order of tensorUses, so 1 marks the
    // norm's output. The mark is set after placement and before the pass, which is why this test
    // does not go through run().
    prog.steps[0].host_operands = 1;
    ASSERT_TRUE(opt::stepPasses(alloc, mgr, prog, {owned.data(), owned.size()}, kAddNorm, alias));
    EXPECT_EQ(prog.steps.size(), 2u);
}

TEST_F(AddNormTest, FusesInsideBlocksToo) {
    NormPair p = tensors();
    const uint32_t c = stored({1}), e = meta({4, 8}), out = meta({4, 8}), other = stored({4, 8});
    // The block holds the same foldable sequence as the top-level test: r is written, then the
    // norm, then the addition whose result o is the then branch's output.
    const uint32_t tb = block({unary(p.r, p.x), norm(p), addStep(p)});
    const uint32_t eb = block({unary(e, other)});  // x stays confined to the then branch
    add(ifStep(c, tb, eb, out, p.o, e));
    outputs({out});
    ASSERT_TRUE(run(kAddNorm));
    // The pass rewrites the block's own list, from three steps to two; the top-level list holds
    // just the If.
    EXPECT_EQ(tags(prog.blocks[tb].steps), (std::vector{StepTag::UnaryTiled, StepTag::RMSNormTiled}));
    EXPECT_EQ(prog.blocks[tb].steps[1].op.rms_norm_tiled.residual, OptId(p.r));
}

// ---- gate -----------------------------------------------------------------------

TEST_F(StepFusionTest, GateFoldsTheUnaryIntoTheProduct) {
    const uint32_t in = stored({4, 8});
    const uint32_t x = meta({4, 8}), y = meta({4, 8}), u = meta({4, 8}), o = meta({4, 8});
    // Computes o = silu(x) * y in four steps. x and y are both written before the unary, so the
    // product can read x directly in place of u.
    add(unary(x, in));
    add(binary(ElemwiseBinaryOp::add, y, in, in));
    add(unary(u, x, UnaryOp::silu));
    add(binary(ElemwiseBinaryOp::mul, o, u, y));
    outputs({o});
    ASSERT_TRUE(run(kGate));

    ASSERT_EQ(tags(prog.steps),
              (std::vector{StepTag::UnaryTiled, StepTag::ElemwiseBinaryTiled, StepTag::ElemwiseBinaryTiled}));
    // The former product now carries the activation in act and reads the unary's input x as a. The
    // operand under the activation must be a and the plain factor b, or silu would be applied to
    // y.
    const StepElemwiseBinaryTiled& g = prog.steps[2].op.elemwise_binary_tiled;
    EXPECT_EQ(g.op, ElemwiseBinaryOp::gate);
    EXPECT_EQ(g.act, UnaryOp::silu);
    EXPECT_EQ(g.a, x);
    EXPECT_EQ(g.b, y);
    EXPECT_EQ(g.out, o);
    EXPECT_EQ(g.broadcast.kind, ElementwiseBroadcastKind::identical);
    // No step names u after the fold, so its table entry must be gone too.
    EXPECT_FALSE(prog.placementOf(u).has_value());
}

TEST_F(StepFusionTest, GateCandidatesThatMustStayApart) {
    struct Case {
        const char* name;
        DType dt;
        bool square;  // u·u
        bool output;  // u is a program output
        ElemwiseBinaryOp op;
    };
    const std::vector<Case> cases = {
        {"u times u", DType::f32, true, false, ElemwiseBinaryOp::mul},
        {"f16 product", DType::f16, false, false, ElemwiseBinaryOp::mul},
        {"unary output is an output", DType::f32, false, true, ElemwiseBinaryOp::mul},
        {"addition, not a product", DType::f32, false, false, ElemwiseBinaryOp::add},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prog.deinit();
        // The type of the case goes to the input and to the four tensors made from it, so the f16
        // case has no f32 operand left.
        const uint32_t in = stored({4, 8}, {}, c.dt);
        const uint32_t x = meta({4, 8}, {}, c.dt), y = meta({4, 8}, {}, c.dt), u = meta({4, 8}, {}, c.dt);
        const uint32_t o = meta({4, 8}, {}, c.dt);
        add(unary(x, in));
        add(binary(ElemwiseBinaryOp::add, y, in, in));
        add(unary(u, x, UnaryOp::silu));
        // The square case uses u for both operands, which leaves no plain factor beside the
        // activated one.
        add(binary(c.op, o, u, c.square ? u : y));
        if (c.output) outputs({u});
        ASSERT_TRUE(run(kGate));
        // The size shows that the unary was not removed; the check on the last step shows that it
        // was not turned into a gate either.
        EXPECT_EQ(prog.steps.size(), 4u);
        EXPECT_NE(prog.steps[3].op.elemwise_binary_tiled.op, ElemwiseBinaryOp::gate);
    }
}

// ---- sibling_products -------------------------------------------------------------

class SiblingTest : public StepFusionTest {
public:
    // Values of an f16 prompt, [1, 4, 8]; a product of one by a new f16 weight.
    uint32_t rows() { return meta({1, 4, 8}, {}, DType::f16); }
    // A new weight is stored on every call, so two products made here share a at most, never b. A
    // nonzero beta makes the product read its old output as well as write it.
    Step product(uint32_t c, uint32_t a, float beta = 0.0f) {
        return StepMatMulTiled{.c = c, .a = a, .b = stored({8, 8}, {}, DType::f16), .beta = beta};
    }
};

// p1 = a·w1, what `between` adds, p2 = a·w2, then a step reading both: p2
// moves up beside p1 exactly when nothing between meets it.
TEST_F(SiblingTest, ALaterProductOfOneAMovesUpBesideTheFirst) {
    struct Case {
        const char* name;
        // Receives the ids of the shared operand and of both outputs, and adds the steps that go
        // between the two products. beta belongs to the second product only.
        std::function<void(SiblingTest&, uint32_t a, uint32_t p1, uint32_t p2)> between;
        bool moves;
        float beta = 0.0f;
    };
    const std::vector<Case> cases = {
        {"SiLU of the first", [](SiblingTest& t, uint32_t, uint32_t p1, uint32_t) {
             t.add(unary(t.rows(), p1, UnaryOp::silu));
         }, true},
        {"four steps", [](SiblingTest& t, uint32_t, uint32_t p1, uint32_t) {
             // Three unaries between make the second product the fourth step after the first,
             // which is still within reach.
             for (int i = 0; i < 3; ++i) t.add(unary(t.rows(), p1));
         }, true},
        {"five steps", [](SiblingTest& t, uint32_t, uint32_t p1, uint32_t) {
             // One more unary makes it the fifth step after the first, one beyond the farthest
             // distance that still moves.
             for (int i = 0; i < 4; ++i) t.add(unary(t.rows(), p1));
         }, false},
        {"a step writing A", [](SiblingTest& t, uint32_t a, uint32_t p1, uint32_t) { t.add(unary(a, p1)); }, false},
        {"a step writing the output", [](SiblingTest& t, uint32_t, uint32_t p1, uint32_t p2) {
             // Both this unary and the second product write p2. If the product went first, the
             // unary's value would be the one left in p2.
             t.add(unary(p2, p1));
         }, false},
        {"a step reading the output it adds to", [](SiblingTest& t, uint32_t, uint32_t, uint32_t p2) {
             // With beta 1 the product adds to what p2 already holds. Moved up, it would change p2
             // before this unary has read the old value.
             t.add(unary(t.rows(), p2));
         }, false, 1.0f},
        {"an If", [](SiblingTest& t, uint32_t, uint32_t p1, uint32_t) {
             // Both blocks are empty and p1 is the result of either branch. The If merely reads
             // p1, which a unary may do as well, so it is the control step itself that keeps the
             // products apart.
             const uint32_t c = t.stored({1}), o = t.rows();
             t.add(ifStep(c, t.block({}), t.block({}), o, p1, p1));
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prog.deinit();
        prog = ExecutableProgram(alloc);
        const uint32_t a = rows(), p1 = rows(), p2 = rows(), o = rows();
        add(unary(a, stored({1, 4, 8}, {}, DType::f16)));
        add(product(p1, a));
        c.between(*this, a, p1, p2);
        // Index the second product gets when it is added, and where it must still be if it does
        // not move.
        const size_t at = prog.steps.size();
        add(product(p2, a, c.beta));
        add(binary(ElemwiseBinaryOp::mul, o, p1, p2));
        outputs({o});
        ASSERT_TRUE(run(kSiblings));
        // Index 0 writes a and index 1 is the first product, so a moved product lands at 2. With
        // the single SiLU between, at is 3 and the product goes from 3 to 2.
        const size_t want = c.moves ? 2 : at;
        ASSERT_EQ(prog.steps[want].op.tag, StepTag::MatMulTiled);
        EXPECT_EQ(prog.steps[want].op.matmul_tiled.c, p2);
        // The pass reorders and removes nothing: the steps up to at, the second product and the
        // final multiplication are still there.
        EXPECT_EQ(prog.steps.size(), at + 2);
    }
}

// A weight written between the two keeps the second where it is.
TEST_F(SiblingTest, AStepWritingTheWeightKeepsTheProductApart) {
    // w is named here rather than made inside product(), because the step between the two products
    // has to write it.
    const uint32_t a = rows(), p1 = rows(), p2 = rows(), w = stored({8, 8}, {}, DType::f16);
    add(product(p1, a));
    add(unary(w, p1));
    add(StepMatMulTiled{.c = p2, .a = a, .b = w});
    ASSERT_TRUE(run(kSiblings));
    EXPECT_EQ(tags(prog.steps), (std::vector{StepTag::MatMulTiled, StepTag::UnaryTiled, StepTag::MatMulTiled}));
}

// Only products the CPU runs as one job move: several rows by f16 weights
// (a batched product), one row by quantized ones.
TEST_F(SiblingTest, OnlyProductsThatRunAsOneJobMove) {
    struct Case {
        const char* name;
        DType w;
        // Shape of a and of both outputs; the extents before the last give the rows. {1, 4, 8} has
        // four rows and {1, 1, 8} one. {4, 8} has four rows too, but no leading batch axis, and
        // its f16 product stays.
        std::vector<size_t> c_shape;
        bool moves;
    } cases[] = {
        {"f16 prompt", DType::f16, {1, 4, 8}, true},
        {"f16 decoding step", DType::f16, {1, 1, 8}, false},
        {"f16 matrix", DType::f16, {4, 8}, false},
        {"q8_0 decoding step", DType::q8_0, {1, 1, 8}, true},
        {"q4_0 decoding step", DType::q4_0, {1, 8}, true},
        {"q8_0 prompt", DType::q8_0, {1, 4, 8}, false},
        {"f32", DType::f32, {1, 4, 8}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prog.deinit();
        prog = ExecutableProgram(alloc);
        const uint32_t a = meta(c.c_shape), p1 = meta(c.c_shape), p2 = meta(c.c_shape);
        add(StepMatMulTiled{.c = p1, .a = a, .b = stored({32, 8}, {}, c.w)});
        add(unary(meta(c.c_shape), p1, UnaryOp::silu));
        add(StepMatMulTiled{.c = p2, .a = a, .b = stored({32, 8}, {}, c.w)});
        ASSERT_TRUE(run(kSiblings));
        // The list starts with the first product at 0, so index 1 holds the second one if it moved
        // and the SiLU if it did not.
        EXPECT_EQ(prog.steps[1].op.tag, c.moves ? StepTag::MatMulTiled : StepTag::UnaryTiled);
    }
}

TEST_F(SiblingTest, ProductsMoveUpInsideBlocksToo) {
    const uint32_t a = rows(), p1 = rows(), p2 = rows(), u = rows();
    // The SiLU reads p1 and touches neither a nor p2, so the second product may pass it, just as
    // at the top level.
    const uint32_t body = block({product(p1, a), unary(u, p1), product(p2, a)});
    const uint32_t c = stored({1}), o = rows();
    add(ifStep(c, body, block({unary(p2, a)}), o, p2, p2));
    ASSERT_TRUE(run(kSiblings));
    EXPECT_EQ(tags(prog.blocks[body].steps),
              (std::vector{StepTag::MatMulTiled, StepTag::MatMulTiled, StepTag::UnaryTiled}));
}

// A product takes up to three later ones beside it, the CPU's largest job.
TEST_F(SiblingTest, AtMostThreeProductsJoinTheFirst) {
    const uint32_t a = rows();
    uint32_t p[5];
    for (size_t i = 0; i < 5; ++i) {
        p[i] = rows();
        add(product(p[i], a));
        // The SiLU follows the first product directly, so the list starts as p0, SiLU, p1, p2, p3,
        // p4 and the later products have something to move past.
        if (i == 0) add(unary(rows(), p[0], UnaryOp::silu));
    }
    ASSERT_TRUE(run(kSiblings));
    // p1, p2 and p3 pass the SiLU and make a group of four with p0. p4 stays behind it at index 5.
    ASSERT_EQ(tags(prog.steps), (std::vector{StepTag::MatMulTiled, StepTag::MatMulTiled, StepTag::MatMulTiled,
                                             StepTag::MatMulTiled, StepTag::UnaryTiled, StepTag::MatMulTiled}));
    EXPECT_EQ(prog.steps[5].op.matmul_tiled.c, p[4]);
}

// ---- alias_views --------------------------------------------------------------

TEST_F(StepFusionTest, ReshapeChainIsElidedToItsRoot) {
    const uint32_t in = stored({4, 8});
    // Each of these has 32 elements in one tile, so the reshapes change the shape and leave the
    // order of the elements alone.
    const uint32_t a = meta({4, 8}), b = meta({32}), c = meta({2, 16}), d = meta({2, 16});
    add(unary(a, in));
    add(StepReshapeScalar{.dst = b, .src = a});
    add(StepReshapeScalar{.dst = c, .src = b});
    add(unary(d, c));
    outputs({d});
    ASSERT_TRUE(run(kAliasViews));
    EXPECT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::UnaryTiled}));
    EXPECT_EQ(alias.size(), 2u);
    EXPECT_EQ(alias.get(b), OptId(a));
    // c was made from b, yet its entry names a, the root of the chain. A lookup therefore needs no
    // second hop through b.
    EXPECT_EQ(alias.get(c), OptId(a));
}

// A reshape that splits rows into (sequence, token) and columns into (head,
// width) over square tiles holds the same tiles one for one: a view.
TEST_F(StepFusionTest, ReshapeRegroupingSquareTilesIsAView) {
    const uint32_t in = stored({64, 48});
    // a has 4 x 3 tiles and v has 2 x 2 x 3 x 1, so 12 tiles of 256 elements on both sides.
    // Sequence 1, tokens 0 to 15, head 2 of v is rows 32 to 47, columns 32 to 47 of a: exactly one
    // tile of it.
    const uint32_t a = meta({64, 48}, {16, 16}), v = meta({2, 32, 3, 16}, {1, 16, 1, 16});
    const uint32_t o = meta({2, 32, 3, 16}, {1, 16, 1, 16});
    add(unary(a, in));
    add(StepReshapeScalar{.dst = v, .src = a});
    add(unary(o, v));
    outputs({o});
    ASSERT_TRUE(run(kAliasViews));
    EXPECT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::UnaryTiled}));
    EXPECT_EQ(alias.get(v), OptId(a));
}

// On the host a tensor is one buffer: tilings of other tile counts whose tiles
// lie packed in row-major order are the same bytes, and a view may read an
// output. A device keeps a buffer per tile, so there the tiles must match one
// for one and outputs are never shared.
TEST_F(StepFusionTest, PackedRetilingIsAViewOnTheHostOnly) {
    for (const BackendKind where : {BackendKind::cpu, BackendKind::webgpu}) {
        SCOPED_TRACE(where == BackendKind::cpu ? "host" : "device");
        prog.deinit();
        alias = TensorAliasMap(alloc);
        const uint32_t in = stored({1, 256});
        // The same 256 elements in 4 tiles of 64, in one tile, and in 2 tiles of 128. The tile
        // counts all differ, so no two of a, b and v match tile for tile.
        const uint32_t a = meta({1, 256}, {1, 64}), b = meta({1, 256}), v = meta({1, 4, 64}, {1, 2, 64});
        const uint32_t o = meta({1, 4, 64}, {1, 2, 64});
        add(unary(a, in));
        add(StepReTileCopyScalar{.dst = b, .src = a});
        add(StepReshapeScalar{.dst = v, .src = b});
        add(unary(o, v));
        // a is an output and also the root of both views, which the host allows.
        outputs({a, o});
        ASSERT_TRUE(placement::place(alloc, prog, mgr, owned, where));
        ASSERT_TRUE(opt::stepPasses(alloc, mgr, prog, {owned.data(), owned.size()}, kAliasViews, alias));
        if (where == BackendKind::cpu) {
            EXPECT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::UnaryTiled}));
            EXPECT_EQ(alias.get(b), OptId(a));
            EXPECT_EQ(alias.get(v), OptId(a));
        } else {
            // On the device the copy and the reshape both stay, because their tile counts differ.
            EXPECT_EQ(prog.steps.size(), 4u);
            EXPECT_TRUE(alias.empty());
        }
    }
    // On a device an output is not shared even when the tiles match.
    prog.deinit();
    alias = TensorAliasMap(alloc);
    const uint32_t in = stored({4, 8});
    // Here a and b are one tile each, so the tiles do match and what is left to forbid the view is
    // that a is an output.
    const uint32_t a = meta({4, 8}), b = meta({32}), o = meta({32});
    add(unary(a, in));
    add(StepReshapeScalar{.dst = b, .src = a});
    add(unary(o, b));
    outputs({a, o});
    ASSERT_TRUE(placement::place(alloc, prog, mgr, owned, BackendKind::webgpu));
    ASSERT_TRUE(opt::stepPasses(alloc, mgr, prog, {owned.data(), owned.size()}, kAliasViews, alias));
    EXPECT_EQ(prog.steps.size(), 3u);
    EXPECT_TRUE(alias.empty());
}

TEST_F(StepFusionTest, ViewsThatMustStay) {
    struct Case {
        const char* name;
        std::function<void(StepFusionTest&, uint32_t in)> build;
    };
    const std::vector<Case> cases = {
        {"destination written again later",
         [](StepFusionTest& t, uint32_t in) {
             // b is written twice. As another name for a, its second write would land in a's
             // storage.
             const uint32_t a = t.meta({4, 8}), b = t.meta({4, 8}), o = t.meta({4, 8});
             t.add(unary(a, in));
             t.add(StepReTileCopyScalar{.dst = b, .src = a});
             t.add(unary(b, in));
             t.add(unary(o, b));
         }},
        {"source written after the view",
         [](StepFusionTest& t, uint32_t in) {
             // b must keep the value a had at the reshape. Sharing storage, o would be computed
             // from a's second value.
             const uint32_t a = t.meta({4, 8}), b = t.meta({32}), o = t.meta({32});
             t.add(unary(a, in));
             t.add(StepReshapeScalar{.dst = b, .src = a});
             t.add(unary(a, in));
             t.add(unary(o, b));
         }},
        {"a later step names both",
         [](StepFusionTest& t, uint32_t in) {
             // With b replaced by its root, the addition would name a for both operands.
             const uint32_t a = t.meta({4, 8}), b = t.meta({4, 8}), o = t.meta({4, 8});
             t.add(unary(a, in));
             t.add(StepReTileCopyScalar{.dst = b, .src = a});
             t.add(binary(ElemwiseBinaryOp::add, o, a, b));
         }},
        {"destination is an output",
         [](StepFusionTest& t, uint32_t in) {
             const uint32_t a = t.meta({4, 8}), b = t.meta({32});
             t.add(unary(a, in));
             t.add(StepReshapeScalar{.dst = b, .src = a});
             t.outputs({b});
         }},
        {"source not created by the compilation",
         [](StepFusionTest& t, uint32_t in) {
             // in comes from stored(), so it is not among the owned tensors handed to the pass.
             const uint32_t b = t.meta({32}), o = t.meta({32});
             t.add(StepReshapeScalar{.dst = b, .src = in});
             t.add(unary(o, b));
         }},
        {"tiles padded apart",
         [](StepFusionTest& t, uint32_t in) {
             // b holds each row of 8 elements in a tile of its own, with padding between tiles,
             // while a is a single tile without gaps. The bytes do not line up.
             const uint32_t a = t.meta({4, 8}), b = t.meta({4, 8}, {1, 8}), o = t.meta({4, 8}, {1, 8});
             t.add(unary(a, in));
             t.add(StepReTileCopyScalar{.dst = b, .src = a});
             t.add(unary(o, b));
         }},
        // Tiles of the same size whose elements differ: a 4x4 square of a 4x8
        // matrix is no run of the packed order an 8x4 tiling could cut.
        {"tiles not row-major chunks",
         [](StepFusionTest& t, uint32_t in) {
             // Counted in row-major order, the first tile of a holds elements 0-3, 8-11, 16-19 and
             // 24-27, and the first tile of b holds 0 to 15.
             const uint32_t a = t.meta({4, 8}, {4, 4}), b = t.meta({8, 4}, {4, 4}), o = t.meta({8, 4}, {4, 4});
             t.add(unary(a, in));
             t.add(StepReshapeScalar{.dst = b, .src = a});
             t.add(unary(o, b));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prog.deinit();
        alias = TensorAliasMap(alloc);
        const uint32_t in = stored({4, 8});
        c.build(*this, in);
        const size_t before = prog.steps.size();
        ASSERT_TRUE(run(kAliasViews));
        EXPECT_EQ(prog.steps.size(), before);
        EXPECT_TRUE(alias.empty());
    }
}

TEST_F(StepFusionTest, NothingIsElidedWithoutOwnedTensors) {
    // The tensors are all made by stored(), so the reshape has no owned tensor on either side.
    const uint32_t a = stored({4, 8}), b = stored({32}), o = stored({32});
    add(StepReshapeScalar{.dst = b, .src = a});
    add(unary(o, b));
    ASSERT_TRUE(run(kAliasViews));
    EXPECT_EQ(prog.steps.size(), 2u);
}

// A tiling passes when each tile is one run of the row-major order: after the first axis with a
// tile extent above 1, the later axes must be whole. {1, 4} on {8, 16} gives runs of 4 elements.
// {8, 4} gives tiles whose rows of 4 lie 16 elements apart, so it fails.
TEST(RowMajorChunked, Table) {
    struct Case {
        std::vector<size_t> shape, tile;
        bool want;
    };
    const std::vector<Case> cases = {
        {{8, 16}, {8, 16}, true},          // one tile
        {{8, 16}, {2, 16}, true},          // whole rows, split along axis 0
        {{8, 16}, {8, 4}, false},          // split along the last axis
        {{1, 16}, {1, 4}, true},           // leading tile extent 1
        {{8, 16}, {1, 4}, true},           // one row per tile, split within the row
        {{2, 3, 16}, {1, 3, 16}, true},    // split on axis 0 only
        {{2, 3, 16}, {2, 1, 16}, false},   // axis 1 split, axis 0 tile 2
        {{2, 3, 16}, {1, 1, 16}, true},
        {{32}, {8}, true},
    };
    Allocator& a = pageAllocator();
    for (const Case& c : cases) {
        TiledTensor t;
        ASSERT_TRUE(t.init(a, DType::f32, c.shape, c.tile, {64, 0}));
        EXPECT_EQ(opt::rowMajorChunked(t), c.want) << c.shape.size() << "-d tile " << c.tile.back();
    }
}

TEST_F(StepFusionTest, AllPassesTogetherAndOutOfMemory) {
    const uint32_t in = stored({4, 8}), gamma = stored({8}), beta = stored({8});
    const uint32_t x = meta({4, 8}), n = meta({4, 8}), h = meta({4, 8}), v = meta({32});
    const uint32_t u = meta({32}), y = meta({32}), o = meta({32});
    // Rebuilds the steps over the same tensors for each budget, because a pass that ran out of
    // memory may have left the list half rewritten.
    auto build = [&] {
        prog.deinit();
        add(unary(x, in));
        add(StepRMSNormTiled{.out = n, .x = in, .gamma = gamma, .beta = beta});
        add(binary(ElemwiseBinaryOp::add, h, x, n));
        add(StepReshapeScalar{.dst = v, .src = h});
        add(unary(u, v, UnaryOp::gelu));
        add(unary(y, v));
        add(binary(ElemwiseBinaryOp::mul, o, u, y));
    };
    // The budget of allowed allocations grows by one per round until the passes succeed, so each
    // allocation they make gets its turn to fail. The bound of 400 ends the loop if they never
    // succeed.
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 400);
        build();
        alias = TensorAliasMap(alloc);
        ASSERT_TRUE(placement::place(alloc, prog, mgr, owned, BackendKind::cpu));
        // Armed after build and placement, so that the budget is spent in the passes alone, and
        // switched off again right after them.
        alloc.failAfter(budget);
        Status s = opt::stepPasses(alloc, mgr, prog, {owned.data(), owned.size()}, PassSet{0x1F}, alias);
        alloc.failAfter(-1);
        if (s) break;
        EXPECT_EQ(s.error(), Error::OutOfMemory);
    }
    // Seven steps become four: the norm takes in the addition, the reshape becomes a view and the
    // gelu goes into the product. What remains writes x, h, y and o.
    EXPECT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::RMSNormTiled, StepTag::UnaryTiled,
                                             StepTag::ElemwiseBinaryTiled}));
    EXPECT_EQ(alias.get(v), OptId(h));
}

}  // namespace
}  // namespace tazu::test
