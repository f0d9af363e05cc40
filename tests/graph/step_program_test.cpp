// Operand lists of every step kind, the whole-program placement check and
// the release of a program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/executable_program.h"
#include "support/failing_allocator.h"

namespace tazu::test {
namespace {

constexpr Access R = Access::read;
constexpr Access W = Access::write;
constexpr Access RW = Access::read_write;

using Uses = std::vector<std::pair<uint32_t, Access>>;

// Copies ids and access out of the list, whose entries point into the step. The result can be
// compared after the step has changed.
Uses usesOf(const Step& s) {
    Uses out;
    for (const ConstTensorUse& u : tensorUses(s)) out.emplace_back(*u.id, u.access);
    return out;
}

// Consecutive ids: seq(10, 3) is 10, 11, 12. Distinct starting points keep the operand groups of a
// record apart in the expected lists.
std::vector<uint32_t> seq(uint32_t from, size_t n) {
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + uint32_t(i);
    return v;
}

// want is in list order, and the order counts: the bits of host_operands and the results of
// operandMask are positions in this list.
struct UseCase {
    const char* name;
    Step step;
    Uses want;
};

// Every kind with distinct ids in declaration order; optional operands both
// present and absent where a kind has them.
std::vector<UseCase> useCases() {
    StepConv1DTiled c1{.out = 1, .x = 2, .w = 3};
    StepConv1DTiled c1b = c1;
    c1b.bias = 4;
    StepConv2DTiled c2{.out = 1, .x = 2, .w = 3, .bias = 4};
    StepRMSNormTiled rms{.out = 1, .x = 2, .gamma = 3, .beta = 4};
    StepRMSNormTiled rmsr = rms;
    rmsr.residual = 5;
    StepAttentionTiled att{.out = 1, .q = 2, .k = 3, .v = 4};
    StepAttentionTiled attkv = att;
    attkv.kv_lengths = 6;  // without query positions: listed right after v
    StepAttentionTiled attboth = att;
    attboth.query_positions = 5;
    attboth.kv_lengths = 6;
    StepRelPosMHATiled rp{.out = 1, .q = 2, .k = 3, .v = 4, .pos_emb = 5, .pos_bias_u = 6, .pos_bias_v = 7};
    StepRelPosMHATiled rpm = rp;
    rpm.mask = 8;
    StepLSTMCellFused lstm{.out_state = 1, .x = 2, .h_prev = 3, .c_prev = 4, .w_ih = 5, .w_hh = 6};
    StepLSTMCellFused lstmb = lstm;
    lstmb.b_ih = 7;
    lstmb.b_hh = 8;
    // Of the leading numbers only the output 1 is a tensor; the 0 before it must not show up among
    // the uses.
    auto concat = *StepConcatScalar::make(0, 1, seq(10, 3));
    // The condition 1 is the one tensor among the first three arguments. The id lists follow as
    // outputs, then-outputs and else-outputs.
    auto iff = *StepIf::make(1, 0, 1, seq(10, 2), seq(20, 2), seq(30, 2));
    // The trip count is absent and the condition is 2, so the condition moves to the front of the
    // list. The bounds 4 and 0 name no tensor.
    auto loop = *StepLoop::make(4, std::nullopt, 2, 0, seq(10, 2), seq(20, 2), false);
    auto slice = *StepSliceNDScalar::make(1, 2, std::vector<size_t>{0, 1});

    return {
        {"MatMulTiled", StepMatMulTiled{.c = 1, .a = 2, .b = 3}, {{1, W}, {2, R}, {3, R}}},
        {"ElemwiseBinaryTiled", StepElemwiseBinaryTiled{.out = 1, .a = 2, .b = 3}, {{1, W}, {2, R}, {3, R}}},
        {"UnaryTiled", StepUnaryTiled{.out = 1, .a = 2}, {{1, W}, {2, R}}},
        {"SoftmaxTiled", StepSoftmaxTiled{.out = 1, .a = 2}, {{1, W}, {2, R}}},
        {"Conv1DTiled", c1, {{1, W}, {2, R}, {3, R}}},
        {"Conv1DTiled+bias", c1b, {{1, W}, {2, R}, {3, R}, {4, R}}},
        {"Conv2DTiled+bias", c2, {{1, W}, {2, R}, {3, R}, {4, R}}},
        {"LayerNormTiled", StepLayerNormTiled{.out = 1, .x = 2, .gamma = 3, .beta = 4},
         {{1, W}, {2, R}, {3, R}, {4, R}}},
        {"RMSNormTiled", rms, {{1, W}, {2, R}, {3, R}, {4, R}}},
        {"RMSNormTiled+residual", rmsr, {{1, W}, {2, R}, {3, R}, {4, R}, {5, R}}},
        {"AttentionTiled", att, {{1, W}, {2, R}, {3, R}, {4, R}}},
        {"AttentionTiled+kv_lengths", attkv, {{1, W}, {2, R}, {3, R}, {4, R}, {6, R}}},
        {"AttentionTiled+both", attboth, {{1, W}, {2, R}, {3, R}, {4, R}, {5, R}, {6, R}}},
        {"RelPosMHATiled", rp, {{1, W}, {2, R}, {3, R}, {4, R}, {5, R}, {6, R}, {7, R}}},
        {"RelPosMHATiled+mask", rpm, {{1, W}, {2, R}, {3, R}, {4, R}, {5, R}, {6, R}, {7, R}, {8, R}}},
        {"ArgMax", StepArgMax{.out = 1, .a = 2}, {{1, W}, {2, R}}},
        {"TopK", StepTopK{.values = 1, .indices = 2, .a = 3}, {{1, W}, {2, W}, {3, R}}},
        {"ScatterRow", StepScatterRow{.buf = 1, .idx = 2, .src = 3}, {{1, RW}, {2, R}, {3, R}}},
        {"ReduceAll", StepReduceAll{.out = 1, .a = 2}, {{1, W}, {2, R}}},
        {"ReduceAxis", StepReduceAxis{.out = 1, .a = 2}, {{1, W}, {2, R}}},
        {"ConcatScalar", concat, {{1, W}, {10, R}, {11, R}, {12, R}}},
        {"CopyTiled", StepCopyTiled{.dst = 1, .src = 2}, {{1, W}, {2, R}}},
        {"GatherRowsTiled", StepGatherRowsTiled{.out = 1, .table = 2, .indices = 3}, {{1, W}, {2, R}, {3, R}}},
        {"GatherTiled", StepGatherTiled{.out = 1, .data = 2, .indices = 3}, {{1, W}, {2, R}, {3, R}}},
        {"RoPE1DTiled", StepRoPE1DTiled{.out = 1, .x = 2, .positions = 3}, {{1, W}, {2, R}, {3, R}}},
        {"SequenceAppendTiled", StepSequenceAppendTiled{.cache = 1, .new_kv = 2, .end_index = 3},
         {{1, RW}, {2, R}, {3, R}}},
        {"LSTMCellFused", lstm, {{1, W}, {2, R}, {3, R}, {4, R}, {5, R}, {6, R}}},
        {"LSTMCellFused+biases", lstmb, {{1, W}, {2, R}, {3, R}, {4, R}, {5, R}, {6, R}, {7, R}, {8, R}}},
        // All outputs, then all then-outputs, then all else-outputs.
        {"If", iff, {{1, R}, {10, W}, {11, W}, {20, R}, {21, R}, {30, R}, {31, R}}},
        // cond alone leads; carried values, then body outputs, all read-write.
        {"Loop", loop, {{2, R}, {10, RW}, {11, RW}, {20, RW}, {21, RW}}},
        {"RFFT", StepRFFT{.out = 1, .x = 2}, {{1, W}, {2, R}}},
        {"STFT", StepSTFT{.out = 1, .signal = 2, .window = 3}, {{1, W}, {2, R}, {3, R}}},
        {"ReTileCopyScalar", StepReTileCopyScalar{.dst = 1, .src = 2}, {{1, W}, {2, R}}},
        {"ReshapeScalar", StepReshapeScalar{.dst = 1, .src = 2}, {{1, W}, {2, R}}},
        {"Transpose2DScalar", StepTranspose2DScalar{.dst = 1, .src = 2}, {{1, W}, {2, R}}},
        {"SliceNDScalar", slice, {{1, W}, {2, R}}},
        {"CastTiled", StepCastTiled{.out = 1, .x = 2}, {{1, W}, {2, R}}},
        {"MatMulNTTiled", StepMatMulNTTiled{.c = 1, .a = 2, .b = 3}, {{1, W}, {2, R}, {3, R}}},
        {"Transfer", StepTransfer{.dst = 1, .src = 2}, {{1, W}, {2, R}}},
    };
}

TEST(TensorUses, OperandOrderAndAccessPerKind) {
    // Indexed by tag. A step kind that is added without a case in useCases() leaves its flag false
    // and fails in the last loop, with its name in the message.
    bool seen[kStepTagCount] = {};
    for (const UseCase& c : useCases()) {
        SCOPED_TRACE(c.name);
        seen[uint8_t(c.step.tag)] = true;
        EXPECT_EQ(usesOf(c.step), c.want);
    }
    for (uint8_t t = 0; t < kStepTagCount; ++t) EXPECT_TRUE(seen[t]) << stepTagName(StepTag(t)) << " not covered";
}

// The uses are the record's own fields: rewriting through them changes the
// step, and the read-only list points at the same places.
TEST(TensorUses, RewriteOperandsInPlace) {
    for (UseCase& c : useCases()) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so the addresses checked below have to lie in s and not in the table's
        // own step.
        Step s = c.step;
        TensorUses uses = tensorUses(s);
        ConstTensorUses cuses = tensorUses(static_cast<const Step&>(s));
        ASSERT_EQ(uses.len, cuses.len);
        for (size_t i = 0; i < uses.len; ++i) {
            // Both overloads must give the same addresses, and these must lie within the bytes of
            // s. A use that pointed to a temporary would take the write below without changing the
            // step.
            EXPECT_EQ(uses[i].id, cuses[i].id);
            EXPECT_GE(reinterpret_cast<const char*>(uses[i].id), reinterpret_cast<const char*>(&s));
            EXPECT_LT(reinterpret_cast<const char*>(uses[i].id), reinterpret_cast<const char*>(&s + 1));
            *uses[i].id += 100;
        }
        // Ids 1, 2, 3 become 101, 102, 103. A field listed twice would have gained 200 and would
        // differ from want.
        Uses want = c.want;
        for (auto& [id, access] : want) id += 100;
        EXPECT_EQ(usesOf(s), want);
    }
}

TEST(TensorUses, ProductOutputAccessFollowsBeta) {
    struct Case {
        float beta;
        Access want;
    };
    // Minus zero equals zero, so the old output is not read and the access stays a plain write.
    // NaN is unequal to zero and therefore counts as a read, like any other nonzero factor.
    const Case cases[] = {{0.0f, W}, {-0.0f, W}, {1.0f, RW}, {-2.5f, RW}, {std::nanf(""), RW}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.beta);
        Step mm = StepMatMulTiled{.c = 1, .a = 2, .b = 3, .alpha = 1.0f, .beta = c.beta};
        Step nt = StepMatMulNTTiled{.c = 1, .a = 2, .b = 3, .alpha = 1.0f, .beta = c.beta};
        EXPECT_EQ(tensorUses(mm)[0].access, c.want);
        EXPECT_EQ(tensorUses(nt)[0].access, c.want);
    }
}

TEST(TensorUses, LargestListsAndControlPositions) {
    const Step iff = *StepIf::make(1, 0, 1, seq(100, 16), seq(200, 16), seq(300, 16));
    ConstTensorUses u = tensorUses(iff);
    // One condition and three groups of 16. Position 16 is the last output, 115, position 17 the
    // first then-output, 200, and position 48 the last else-output, 315.
    ASSERT_EQ(u.len, 49u);
    EXPECT_EQ(*u[16].id, 115u);
    EXPECT_EQ(*u[17].id, 200u);
    EXPECT_EQ(*u[48].id, 315u);

    const Step full = *StepLoop::make(8, 1, 2, 0, seq(100, 16), seq(200, 16), true);
    u = tensorUses(full);
    // Two control operands and two groups of 16 carried ids.
    ASSERT_EQ(u.len, 34u);
    EXPECT_EQ(*u[0].id, 1u);  // trip_count first, then cond
    EXPECT_EQ(*u[1].id, 2u);
    // Trip count and condition take positions 0 and 1, so both low bits are set.
    EXPECT_EQ(controlHostOperands(full), 0b11u);

    const Step bare = *StepLoop::make(8, std::nullopt, std::nullopt, 0, seq(100, 2), seq(200, 2), false);
    u = tensorUses(bare);
    ASSERT_EQ(u.len, 4u);
    EXPECT_EQ(*u[0].id, 100u);  // carried values from position 0
    EXPECT_EQ(controlHostOperands(bare), 0u);

    // A loop with one control operand has it at position 0 whichever of the two it is. The mask is
    // 1 here and for the loop with only a condition below.
    Step trip_only = *StepLoop::make(8, 7, std::nullopt, 0, {}, {}, false);
    EXPECT_EQ(controlHostOperands(trip_only), 0b1u);
    const Step cond_only = *StepLoop::make(8, std::nullopt, 7, 0, seq(100, 1), seq(200, 1), false);
    EXPECT_EQ(*tensorUses(cond_only)[0].id, 7u);
    EXPECT_EQ(controlHostOperands(cond_only), 0b1u);
    // The condition of an If is at position 0; a step without control flow has no such operand and
    // gives 0.
    EXPECT_EQ(controlHostOperands(iff), 0b1u);
    EXPECT_EQ(controlHostOperands(Step(StepCopyTiled{.dst = 1, .src = 2})), 0u);
}

// Records with fixed arrays refuse more entries than they hold before
// anything is written, and a count that got past that never reaches outside
// the record.
TEST(TensorUses, FixedArrayCountsAreBounded) {
    // 16 entries fit and 17 are refused. The If and Loop cases with 17 use groups of equal length,
    // so the refusal comes from the size and not from a mismatch.
    EXPECT_TRUE(StepConcatScalar::make(0, 1, seq(10, 16)));
    EXPECT_EQ(StepConcatScalar::make(0, 1, seq(10, 17)).error(), Error::InvalidArgument);
    EXPECT_TRUE(StepIf::make(1, 0, 1, seq(10, 16), seq(30, 16), seq(50, 16)));
    EXPECT_EQ(StepIf::make(1, 0, 1, seq(10, 17), seq(30, 17), seq(50, 17)).error(), Error::InvalidArgument);
    // Two outputs need two results from each branch, and the then list has one. The loop with 2
    // carried values and 3 body outputs fails for the same reason.
    EXPECT_EQ(StepIf::make(1, 0, 1, seq(10, 2), seq(30, 1), seq(50, 2)).error(), Error::InvalidArgument);
    EXPECT_TRUE(StepLoop::make(1, {}, {}, 0, seq(10, 16), seq(30, 16), false));
    EXPECT_EQ(StepLoop::make(1, {}, {}, 0, seq(10, 17), seq(30, 17), false).error(), Error::InvalidArgument);
    EXPECT_EQ(StepLoop::make(1, {}, {}, 0, seq(10, 2), seq(30, 3), false).error(), Error::InvalidArgument);
    // Up to 8 entries are accepted; 9 are too many, and an empty list is refused as well.
    EXPECT_TRUE(StepSliceNDScalar::make(1, 2, std::vector<size_t>(8, 0)));
    EXPECT_EQ(StepSliceNDScalar::make(1, 2, std::vector<size_t>(9, 0)).error(), Error::InvalidArgument);
    EXPECT_EQ(StepSliceNDScalar::make(1, 2, {}).error(), Error::InvalidArgument);

    // Setting the fields directly goes past the checks in make(). tensorUses cuts the count at the
    // array size, so a count of 200 gives the output and MAX_CONCAT_INPUTS inputs.
    Step concat = StepConcatScalar{.out = 1, .input_count = 200};
    EXPECT_EQ(tensorUses(concat).len, 1 + MAX_CONCAT_INPUTS);
    Step iff = StepIf{.cond = 1, .output_count = 255};
    EXPECT_EQ(tensorUses(iff).len, 1 + 3 * MAX_CONTROL_OUTPUTS);
    // Neither trip count nor condition is set, so the list is just the two carried groups, each
    // cut at MAX_LOOP_CARRIED.
    Step loop = StepLoop{.static_max_trip_count = 1, .carried_count = 99};
    EXPECT_EQ(tensorUses(loop).len, 2 * MAX_LOOP_CARRIED);
}

// The mask is found by the address of the field, not by the id stored in it. The list and the
// pointer must therefore come from the same step object.
TEST(TensorUses, OperandMaskFindsTheFieldsPosition) {
    Step s = StepRMSNormTiled{.out = 1, .x = 2, .gamma = 3, .beta = 4, .residual = 5};
    TensorUses u = tensorUses(s);
    EXPECT_EQ(operandMask(u, &s.rms_norm_tiled.out), 1u << 0);
    EXPECT_EQ(operandMask(u, &s.rms_norm_tiled.beta), 1u << 3);
    // The address is that of the value inside the optional, which is what the list points to.
    // residual comes after out, x, gamma and beta, so its bit is 4.
    EXPECT_EQ(operandMask(u, &*s.rms_norm_tiled.residual), 1u << 4);
    // Same value, different field: not an operand of this step.
    uint32_t other = 2;
    EXPECT_EQ(operandMask(u, &other), 0u);

    // query_positions is absent and takes no position, so kv_lengths follows v directly at 4. With
    // both present it would be at 5.
    Step att = StepAttentionTiled{.out = 1, .q = 2, .k = 3, .v = 4, .kv_lengths = 6};
    ConstTensorUses cu = tensorUses(static_cast<const Step&>(att));
    EXPECT_EQ(operandMask(cu, &*att.attention_tiled.kv_lengths), 1u << 4);
}

TEST(PlacedStep, HostOperandBitsStopAt63) {
    PlacedStep ps;
    // With all 64 bits set, positions 64 and above must still answer false. They cannot be
    // answered by a shift, since shifting a 64-bit value by 64 or more is undefined in C++.
    ps.host_operands = ~uint64_t(0);
    EXPECT_TRUE(ps.readsOperandOnHost(0));
    EXPECT_TRUE(ps.readsOperandOnHost(63));
    EXPECT_FALSE(ps.readsOperandOnHost(64));
    EXPECT_FALSE(ps.readsOperandOnHost(1000));
    ps.host_operands = uint64_t(1) << 5;
    EXPECT_FALSE(ps.readsOperandOnHost(4));
    EXPECT_TRUE(ps.readsOperandOnHost(5));
}

TEST(StepTag, NamesAsTracesPrintThem) {
    // Indexed by tag value, so the order of this table has to follow the enum.
    const char* want[kStepTagCount] = {
        "MatMulTiled",      "ElemwiseBinaryTiled", "UnaryTiled",      "SoftmaxTiled",      "Conv1DTiled",
        "Conv2DTiled",      "LayerNormTiled",      "RMSNormTiled",    "AttentionTiled",    "RelPosMHATiled",
        "ArgMax",           "TopK",                "ScatterRow",      "ReduceAll",         "ReduceAxis",
        "ConcatScalar",     "CopyTiled",           "GatherRowsTiled", "GatherTiled",       "RoPE1DTiled",
        "SequenceAppendTiled", "LSTMCellFused",    "If",              "Loop",              "RFFT",
        "STFT",             "ReTileCopyScalar",    "ReshapeScalar",   "Transpose2DScalar", "SliceNDScalar",
        "CastTiled",        "MatMulNTTiled",       "Transfer"};
    for (uint8_t t = 0; t < kStepTagCount; ++t) EXPECT_STREQ(stepTagName(StepTag(t)), want[t]) << int(t);
    // Transfer is tag 32, the last one. A value past the end gets a placeholder string and does
    // not read beyond the names.
    EXPECT_STREQ(stepTagName(StepTag(33)), "?");
    // Building a Step from a record sets the matching tag by itself.
    EXPECT_EQ(Step(StepTransfer{}).tag, StepTag::Transfer);
    EXPECT_EQ(uint8_t(Step(StepMatMulNTTiled{}).tag), 31);
}

// ---- placement check -------------------------------------------------------

constexpr Placement kCpu{BackendKind::cpu};
constexpr Placement kGpu{BackendKind::webgpu};

// Holds a program whose allocations are counted. Tests fill the placement table with place() and
// then hand single steps to check().
class PlacementCheck : public ::testing::Test {
protected:
    PlacementCheck() : alloc(pageAllocator()), prog(alloc) {}
    // The program is released by hand here, because its own destructor would run only after this
    // body and the blocks would still count as live.
    ~PlacementCheck() override {
        prog.deinit();
        EXPECT_EQ(alloc.liveBlocks(), 0);
    }

    // Placements by id; the table is sorted here as the compiler keeps it.
    void place(std::initializer_list<std::pair<uint32_t, Placement>> entries) {
        // Only the entries of one call are sorted, and they are appended to the table. A test
        // therefore passes everything in a single call, or the table would lose the order that
        // lookups rely on.
        std::vector<std::pair<uint32_t, Placement>> v(entries);
        std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (auto& [id, p] : v) ASSERT_TRUE(prog.tensor_placements.push({id, p}));
    }
    // Wraps the step in a list of one. Bit i of host marks operand i as read from the host, so for
    // a copy 0b01 is dst and 0b10 is src.
    Status check(Step s, Placement where, uint64_t host = 0) {
        PlacedStep ps{host, s, where};
        return prog.validateStepList({&ps, 1});
    }

    // Declared before prog, which is built with it and must be destroyed before it.
    FailingAllocator alloc;
    ExecutableProgram prog;
};

TEST_F(PlacementCheck, PlacementOfSearchesTheSortedTable) {
    EXPECT_EQ(prog.placementOf(0).error(), Error::MissingPlacement);
    place({{9, kGpu}, {2, kCpu}, {5, kGpu}, {7, kCpu}});
    EXPECT_EQ(*prog.placementOf(2), kCpu);
    EXPECT_EQ(*prog.placementOf(5), kGpu);
    EXPECT_EQ(*prog.placementOf(7), kCpu);
    EXPECT_EQ(*prog.placementOf(9), kGpu);
    // Tries an id below the first entry, two that fall between entries and one above the last.
    for (uint32_t missing : {0u, 3u, 8u, 10u}) EXPECT_EQ(prog.placementOf(missing).error(), Error::MissingPlacement);
}

TEST_F(PlacementCheck, EmptyTable) {
    EXPECT_TRUE(prog.validatePlacements());
    EXPECT_TRUE(prog.validateStepList({}));
    // A loop with no control operands and nothing carried names no tensor.
    EXPECT_TRUE(check(StepLoop{.static_max_trip_count = 3}, kGpu));
    EXPECT_EQ(check(StepCopyTiled{.dst = 1, .src = 2}, kCpu).error(), Error::MissingPlacement);
}

TEST_F(PlacementCheck, OperandRules) {
    // Tensor 1 is on the host, 2 and 3 on the device. An unmarked operand has to be on the step's
    // backend when the step writes it, while a plain read from elsewhere passes. A marked operand
    // has to be on the host. An operand without a table entry fails with MissingPlacement.
    place({{1, kCpu}, {2, kGpu}, {3, kGpu}});
    struct Case {
        const char* name;
        Step step;
        Placement where;
        uint64_t host;
        // Empty when the step is expected to pass.
        std::optional<Error> want;
    };
    const Case cases[] = {
        {"gpu step reads a host tensor unmarked", StepCopyTiled{.dst = 2, .src = 1}, kGpu, 0, {}},
        {"gpu step writes a host tensor", StepCopyTiled{.dst = 1, .src = 2}, kGpu, 0, Error::MissingTransfer},
        {"read-write operand elsewhere", StepScatterRow{.buf = 1, .idx = 2, .src = 3}, kGpu, 0,
         Error::MissingTransfer},
        {"marked operand on the host", StepCopyTiled{.dst = 2, .src = 1}, kGpu, 0b10, {}},
        {"marked operand not on the host", StepCopyTiled{.dst = 2, .src = 3}, kGpu, 0b10,
         Error::PlacementMismatch},
        // A marked operand is judged only by being on the host, even when written.
        {"marked written host operand", StepCopyTiled{.dst = 1, .src = 2}, kGpu, 0b01, {}},
        {"operand without entry", StepCopyTiled{.dst = 2, .src = 4}, kGpu, 0, Error::MissingPlacement},
        {"optional operand without entry", StepConv1DTiled{.out = 2, .x = 3, .w = 3, .bias = 8}, kGpu, 0,
         Error::MissingPlacement},
        {"beta 0 product on its own backend", StepMatMulTiled{.c = 2, .a = 1, .b = 3}, kGpu, 0, {}},
        {"beta 1 product into a host tensor", StepMatMulTiled{.c = 1, .a = 2, .b = 3, .beta = 1.0f}, kGpu, 0,
         Error::MissingTransfer},
        {"If cond marked on host", *StepIf::make(1, 0, 1, seq(2, 1), seq(3, 1), seq(3, 1)), kGpu, 0b1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status s = check(c.step, c.where, c.host);
        // The failure is asserted before error() is read, since a successful status has no error
        // to compare.
        if (c.want) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), *c.want);
        } else {
            EXPECT_TRUE(s);
        }
    }
}

TEST_F(PlacementCheck, TransferRules) {
    // A transfer names its two ends itself. The destination must be the backend the step runs on,
    // and both ends must agree with the table, where 1 is on the host and 2 on the device.
    place({{1, kCpu}, {2, kGpu}});
    struct Case {
        const char* name;
        StepTransfer t;
        Placement where;
        std::optional<Error> want;
    };
    const Case cases[] = {
        {"host to device", {.dst = 2, .src = 1, .source = kCpu, .destination = kGpu}, kGpu, {}},
        {"destination is not where it runs", {.dst = 2, .src = 1, .source = kCpu, .destination = kGpu}, kCpu,
         Error::PlacementMismatch},
        {"source disagrees with the table", {.dst = 2, .src = 1, .source = kGpu, .destination = kGpu}, kGpu,
         Error::PlacementMismatch},
        {"destination disagrees with the table", {.dst = 1, .src = 2, .source = kGpu, .destination = kGpu}, kGpu,
         Error::PlacementMismatch},
        {"src without entry", {.dst = 2, .src = 5, .source = kCpu, .destination = kGpu}, kGpu,
         Error::MissingPlacement},
        {"dst without entry", {.dst = 5, .src = 1, .source = kCpu, .destination = kGpu}, kGpu,
         Error::MissingPlacement},
        // The destination is compared with the step before the table is read.
        {"mismatch before missing entry", {.dst = 5, .src = 6, .source = kCpu, .destination = kGpu}, kCpu,
         Error::PlacementMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status s = check(c.t, c.where);
        if (c.want) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), *c.want);
        } else {
            EXPECT_TRUE(s);
        }
    }
}

TEST_F(PlacementCheck, WholeProgramChecksBlocksInOrder) {
    place({{1, kCpu}, {2, kGpu}});
    prog.target = kGpu;
    // Reads host tensor 1 from a device step and writes tensor 2 on the device, which is allowed.
    // Later failures therefore come from the steps added after it.
    ASSERT_TRUE(prog.steps.push({0, StepCopyTiled{.dst = 2, .src = 1}, kGpu}));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(prog.blocks.push(Block(alloc)));
    // Block 0 stays valid throughout, so the next error can only come from block 1.
    ASSERT_TRUE(prog.blocks[0].steps.push({0, StepCopyTiled{.dst = 2, .src = 2}, kGpu}));
    EXPECT_TRUE(prog.validatePlacements());

    // A device step that writes host tensor 1. It shows that the check reaches past the first
    // block.
    ASSERT_TRUE(prog.blocks[1].steps.push({0, StepCopyTiled{.dst = 1, .src = 2}, kGpu}));
    EXPECT_EQ(prog.validatePlacements().error(), Error::MissingTransfer);
    // The top-level list is checked first.
    ASSERT_TRUE(prog.steps.push({0, StepCopyTiled{.dst = 2, .src = 9}, kGpu}));
    EXPECT_EQ(prog.validatePlacements().error(), Error::MissingPlacement);
}

// ---- release ---------------------------------------------------------------

// Counts every call, zero-length frees included.
class CountingAllocator final : public Allocator {
public:
    // Counts the request before passing it on, so an attempt that fails is counted too.
    void* rawAlloc(size_t len, size_t align) noexcept override {
        ++allocs;
        return pageAllocator().rawAlloc(len, align);
    }
    // Length and alignment go through unchanged, because the block came from the page allocator
    // with those values.
    void rawFree(void* p, size_t len, size_t align) noexcept override {
        ++frees;
        pageAllocator().rawFree(p, len, align);
    }
    long allocs = 0;
    long frees = 0;
};

TEST(ProgramRelease, EmptyProgramFreesNothing) {
    CountingAllocator a;
    {
        ExecutableProgram p(a);
        // Released twice by hand and once more by the destructor at the end of the scope. The
        // counts are read after that, so they cover all three.
        p.deinit();
        p.deinit();
    }
    EXPECT_EQ(a.allocs, 0);
    EXPECT_EQ(a.frees, 0);
}

TEST(ProgramRelease, FreesEveryNestedArray) {
    // No failure is armed; the allocator is used for its count of live blocks.
    FailingAllocator a(pageAllocator());
    {
        ExecutableProgram p(a);
        ASSERT_TRUE(p.steps.push({0, StepCopyTiled{.dst = 1, .src = 2}, kCpu}));
        ASSERT_TRUE(p.blocks.push(Block(a)));
        ASSERT_TRUE(p.blocks.push(Block(a)));  // an empty block
        ASSERT_TRUE(p.blocks[0].steps.push({0, StepCopyTiled{.dst = 1, .src = 2}, kCpu}));
        ASSERT_TRUE(p.outputs.push(1));
        ASSERT_TRUE(p.tensor_placements.push({1, kCpu}));
        ASSERT_TRUE(p.owned_tensors.push(1));
        // A slot owns two arrays of its own, so releasing the program has to go one level below
        // workspace_slots, as it does for the steps of a block.
        WorkspaceSlot slot(a);
        ASSERT_TRUE(slot.members.push(1));
        ASSERT_TRUE(slot.tile_capacities.push(64));
        // The slot is moved in, so its arrays now belong to the program and the local slot has
        // nothing left to free.
        ASSERT_TRUE(p.workspace_slots.push(std::move(slot)));
        ASSERT_TRUE(p.workspace_slots.push(WorkspaceSlot(a)));
        p.workspace_bytes = 64;
        EXPECT_GT(a.liveBlocks(), 0);

        ExecutableProgram moved = std::move(p);  // the holder takes it over
        // p gave up its arrays in the move, so this must free nothing. The count checked next
        // would drop to 0 if both objects still held the same blocks.
        p.deinit();
        EXPECT_GT(a.liveBlocks(), 0);
        moved.deinit();
        EXPECT_EQ(a.liveBlocks(), 0);
        // The byte total is reset along with the arrays it describes, so a released program
        // reports no workspace.
        EXPECT_EQ(moved.workspace_bytes, 0u);
    }
    // Both destructors have run by now on programs that were already released, and the count must
    // not have moved from 0.
    EXPECT_EQ(a.liveBlocks(), 0);
}

}  // namespace
}  // namespace tazu::test
