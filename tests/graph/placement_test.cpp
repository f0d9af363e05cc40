/*
 * Exercises place(), which assigns steps and tensors to a CPU or GPU target, and pruneOrphaned(),
 * which trims the tensor list afterwards. Tests build a small program from tensors, nested blocks
 * and hand-made steps, run place() on it, then read back step lists, host operand masks and
 * placements. On the GPU target, If and Loop read their control operands on the host, so a device
 * value reaches them through a host mirror and a Transfer step ahead of the reader. Blocks have to
 * be built before the steps that name them, because a block's index is an operand of the step.
 */
#include "graph/program/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "program_fixture.h"

namespace tazu::test {
namespace {

using placement::place;
using placement::pruneOrphaned;

class PlacementTest : public ProgramTest {
protected:
    // Fails the test when the tensor has no entry. The fallback is cuda because the tests expect
    // only cpu or webgpu, so a missing entry cannot match an expected placement by accident.
    Placement placementOf(uint32_t id) {
        auto p = prog.placementOf(id);
        EXPECT_TRUE(p.has_value()) << "no placement for tensor " << id;
        return p.value_or(Placement{BackendKind::cuda});
    }
    // Keeps the list's own order, so that callers can check ordering as well as membership.
    std::vector<uint32_t> placementIds() {
        std::vector<uint32_t> ids;
        for (const TensorPlacement& tp : prog.tensor_placements) ids.push_back(tp.id);
        return ids;
    }
};

// With the CPU as target, control operands are already where the host can read them. Steps only
// get their masks and placements; no step is inserted and no operand is renamed.
TEST_F(PlacementTest, CpuTargetMarksControlOperandsWithoutTransfers) {
    const uint32_t x = meta({4}), c = meta({1}, {}, DType::i32), n = meta({1}, {}, DType::i32);
    const uint32_t t = meta({4}), e = meta({4}), o = meta({4});
    const uint32_t body_out = meta({4}), body_c = meta({1}, {}, DType::i32);
    const uint32_t tb = block({unary(t, x)});
    const uint32_t eb = block({unary(e, x)});
    const uint32_t lb_both = block({unary(body_out, x)});
    add(unary(c, x));
    add(ifStep(c, tb, eb, o, t, e));
    add(loopStep(n, c, lb_both, {x}, {body_out}));    // trip count and condition
    add(loopStep(n, std::nullopt, lb_both, {x}, {body_out}));  // trip count only
    add(loopStep(std::nullopt, c, lb_both, {x}, {body_out}));  // condition only
    add(loopStep(std::nullopt, std::nullopt, lb_both, {x}, {body_c}));
    // The metadata tensors made above are already in the owned list, so a new mirror shows up as
    // growth from this size, not as a non-empty list.
    const size_t owned_before = owned.size();

    ASSERT_TRUE(place(alloc, prog, mgr, owned, BackendKind::cpu));

    EXPECT_EQ(prog.target, kCpu);
    EXPECT_EQ(owned.size(), owned_before) << "no mirror on the CPU";
    // Bits number the control operands that are present, in the order trip count, condition. The
    // loop with both has bits 0 and 1 set, which gives 3; a loop with only a condition uses bit 0
    // and gives 1, not 2. The unary step and the loop with neither operand give 0.
    const std::vector<uint64_t> masks = {0, 1, 3, 1, 1, 0};
    ASSERT_EQ(prog.steps.size(), masks.size());
    for (size_t i = 0; i < masks.size(); ++i) {
        EXPECT_EQ(prog.steps[i].host_operands, masks[i]) << "step " << i;
        EXPECT_EQ(prog.steps[i].placement, kCpu);
        EXPECT_NE(prog.steps[i].op.tag, StepTag::Transfer);
    }
    EXPECT_EQ(prog.steps[1].op.if_.cond, c) << "operand unchanged";
    for (const TensorPlacement& tp : prog.tensor_placements) EXPECT_EQ(tp.placement, kCpu);
    EXPECT_TRUE(prog.validatePlacements());
}

TEST_F(PlacementTest, DeviceConditionGetsMirrorAndTransferBeforeIf) {
    const uint32_t x = meta({4}), c = meta({1}), t = meta({4}), e = meta({4}), o = meta({4});
    const uint32_t tb = block({unary(t, x)});
    const uint32_t eb = block({unary(e, x)});
    add(unary(c, x));
    add(ifStep(c, tb, eb, o, t, e));

    ASSERT_TRUE(place(alloc, prog, mgr, owned, BackendKind::webgpu));

    // The transfer has to sit after the unary step that computes c and before the If that reads
    // it; any earlier and it would copy a value not yet written.
    ASSERT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::Transfer, StepTag::If}));
    // place() appends the mirrors it creates to the owned list, so the newest entry is this one.
    const uint32_t mirror = owned.back();
    ASSERT_NE(mirror, c);
    const StepTransfer& tr = prog.steps[1].op.transfer;
    EXPECT_EQ(tr.src, c);
    EXPECT_EQ(tr.dst, mirror);
    EXPECT_EQ(tr.source, kGpu);
    EXPECT_EQ(tr.destination, kCpu);
    // A transfer to the host counts as a CPU step, and its own operands set no mask bits.
    EXPECT_EQ(prog.steps[1].placement, kCpu);
    EXPECT_EQ(prog.steps[1].host_operands, 0u);
    EXPECT_EQ(prog.steps[2].op.if_.cond, mirror);
    EXPECT_EQ(prog.steps[2].host_operands, 1u);
    // The If itself stays on the GPU; only its condition, operand bit 0, is read on the host.
    EXPECT_EQ(prog.steps[2].placement, kGpu);
    EXPECT_EQ(prog.steps[0].placement, kGpu);
    EXPECT_EQ(placementOf(mirror), kCpu);
    EXPECT_EQ(placementOf(c), kGpu);
    EXPECT_EQ(placementOf(x), kGpu);

    // The mirror is a host tensor of the condition's geometry, with storage.
    EXPECT_EQ(rec(mirror).device, kHostDevice);
    EXPECT_FALSE(rec(mirror).data.empty());
    EXPECT_TRUE(std::ranges::equal(rec(mirror).shape, rec(c).shape));
    EXPECT_TRUE(prog.validatePlacements());
    // The mirror is created after the other tensors, yet its entry must still fit the ascending id
    // order of the list.
    EXPECT_TRUE(std::ranges::is_sorted(placementIds()));
}

// A condition that has host storage and is written by no step needs neither mirror nor transfer,
// even on a GPU target. The If keeps the original id and only marks it as a host operand.
TEST_F(PlacementTest, HostConditionNeverWrittenIsReadInPlace) {
    const uint32_t x = meta({4}), t = meta({4}), e = meta({4}), o = meta({4});
    const uint32_t c = stored({1});
    const uint32_t tb = block({unary(t, x)});
    const uint32_t eb = block({unary(e, x)});
    add(ifStep(c, tb, eb, o, t, e));
    const size_t owned_before = owned.size();

    ASSERT_TRUE(place(alloc, prog, mgr, owned, BackendKind::webgpu));

    ASSERT_EQ(tags(prog.steps), (std::vector{StepTag::If}));
    EXPECT_EQ(prog.steps[0].op.if_.cond, c);
    EXPECT_EQ(prog.steps[0].host_operands, 1u);
    EXPECT_EQ(owned.size(), owned_before);
    EXPECT_EQ(placementOf(c), kCpu);
    // The result of the If was made without storage and still goes to the GPU, so the host
    // placement of c does not spread to other tensors.
    EXPECT_EQ(placementOf(o), kGpu);
    EXPECT_TRUE(prog.validatePlacements());
}

TEST_F(PlacementTest, ConditionStoredOnDeviceIsTransferredEvenIfNeverWritten) {
    const uint32_t x = meta({4}), t = meta({4}), e = meta({4}), o = meta({4});
    const uint32_t c = stored({1});
    // Moves the storage of c to device 0 before placement. That is the one difference from the
    // previous test, so where the data lives decides on a transfer, not just whether a step writes
    // it.
    ASSERT_TRUE(mgr.moveTensor(c, deviceRefFor(0), dev.iface(), rec(c).tile_shape, 64));
    const uint32_t tb = block({unary(t, x)});
    const uint32_t eb = block({unary(e, x)});
    add(ifStep(c, tb, eb, o, t, e));

    ASSERT_TRUE(place(alloc, prog, mgr, owned, BackendKind::webgpu));

    ASSERT_EQ(tags(prog.steps), (std::vector{StepTag::Transfer, StepTag::If}));
    EXPECT_EQ(placementOf(c), kGpu);
    // The condition the If now names is the mirror, which is why the lookup goes through the step
    // and not through c.
    EXPECT_EQ(placementOf(prog.steps[1].op.if_.cond), kCpu);
}

TEST_F(PlacementTest, LoopConditionIsRefreshedFromTheBodyAtEveryIteration) {
    const uint32_t n = meta({1}, {}, DType::i32), c = meta({1}, {}, DType::i32), acc = meta({4});
    const uint32_t next_c = meta({1}, {}, DType::i32), next_acc = meta({4}), x = meta({4});
    // The second step computes next_c = c < n, the value that decides whether another iteration
    // runs.
    const uint32_t body = block({unary(next_acc, acc), binary(ElemwiseBinaryOp::lt, next_c, c, n)});
    add(unary(acc, x));
    add(unary(n, x));  // stand for device steps computing the trip count
    add(unary(c, x));  // and the first condition
    // Carried tensors and body outputs pair up by position: acc takes next_acc and c takes next_c.
    // The refresh checked below relies on this pairing to find its source.
    add(loopStep(n, c, body, {acc, c}, {next_acc, next_c}));
    const size_t owned_before = owned.size();

    ASSERT_TRUE(place(alloc, prog, mgr, owned, BackendKind::webgpu));

    // Trip count and condition each get a mirror and a transfer before the loop.
    ASSERT_EQ(owned.size(), owned_before + 2);
    // Mirrors are created in operand order, trip count first, then condition.
    const uint32_t trip_mirror = owned[owned_before], cond_mirror = owned[owned_before + 1];
    ASSERT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::UnaryTiled, StepTag::UnaryTiled,
                                             StepTag::Transfer, StepTag::Transfer, StepTag::Loop}));
    EXPECT_EQ(prog.steps[3].op.transfer.src, n);
    EXPECT_EQ(prog.steps[3].op.transfer.dst, trip_mirror);
    EXPECT_EQ(prog.steps[4].op.transfer.src, c);
    EXPECT_EQ(prog.steps[4].op.transfer.dst, cond_mirror);
    const StepLoop& loop = prog.steps[5].op.loop;
    EXPECT_EQ(loop.trip_count, OptId(trip_mirror));
    EXPECT_EQ(loop.cond, OptId(cond_mirror));
    // Bit 0 is the trip count and bit 1 the condition, so both together give 3.
    EXPECT_EQ(prog.steps[5].host_operands, 3u);

    // Only the condition is refreshed, as the body's last step, from the body
    // output that becomes the next condition (the carried tensor still holds
    // the old one until the body has ended).
    const Vec<PlacedStep>& b = prog.blocks[body].steps;
    ASSERT_EQ(tags(b), (std::vector{StepTag::UnaryTiled, StepTag::ElemwiseBinaryTiled, StepTag::Transfer}));
    const StepTransfer& refresh = b.back().op.transfer;
    EXPECT_EQ(refresh.src, next_c);
    // The refresh writes the same mirror as the transfer before the loop, because the loop step
    // names just one condition tensor for all its iterations.
    EXPECT_EQ(refresh.dst, cond_mirror);
    EXPECT_EQ(refresh.source, kGpu);
    EXPECT_EQ(refresh.destination, kCpu);
    EXPECT_EQ(b.back().placement, kCpu);
    EXPECT_EQ(placementOf(cond_mirror), kCpu);
    EXPECT_EQ(placementOf(c), kGpu);
    EXPECT_TRUE(prog.validatePlacements());
}

// Both Ifs read the same condition, so one mirror serves them and the owned list grows by one.
// Each still gets a transfer directly before it, although c is not written in between.
TEST_F(PlacementTest, TwoIfsShareOneMirrorEachWithItsOwnTransfer) {
    const uint32_t x = meta({4}), c = meta({1}), t = meta({4}), e = meta({4}), o1 = meta({4}), o2 = meta({4});
    const uint32_t tb = block({unary(t, x)});
    const uint32_t eb = block({unary(e, x)});
    add(unary(c, x));
    add(ifStep(c, tb, eb, o1, t, e));
    add(ifStep(c, tb, eb, o2, t, e));
    const size_t owned_before = owned.size();

    ASSERT_TRUE(place(alloc, prog, mgr, owned, BackendKind::webgpu));

    ASSERT_EQ(owned.size(), owned_before + 1);
    const uint32_t mirror = owned.back();
    ASSERT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::Transfer, StepTag::If,
                                             StepTag::Transfer, StepTag::If}));
    EXPECT_EQ(prog.steps[1].op.transfer.dst, mirror);
    EXPECT_EQ(prog.steps[3].op.transfer.dst, mirror);
    EXPECT_EQ(prog.steps[2].op.if_.cond, mirror);
    EXPECT_EQ(prog.steps[4].op.if_.cond, mirror);
}

TEST_F(PlacementTest, ConditionInsideABranchIsHoistedWithinThatBlock) {
    const uint32_t x = meta({4}), c_in = meta({1}), t = meta({4}), e = meta({4}), o_in = meta({4});
    const uint32_t o = meta({4}), c = meta({1});
    const uint32_t it = block({unary(t, x)});
    const uint32_t ie = block({unary(e, x)});
    // The inner condition c_in is computed inside this block, so its transfer has to be inserted
    // here; in the top-level list it would run before c_in exists.
    const uint32_t outer_then = block({unary(c_in, x), ifStep(c_in, it, ie, o_in, t, e)});
    const uint32_t outer_else = block({unary(o_in, x)});
    add(unary(c, x));
    add(ifStep(c, outer_then, outer_else, o, o_in, o_in));

    ASSERT_TRUE(place(alloc, prog, mgr, owned, BackendKind::webgpu));

    EXPECT_EQ(tags(prog.blocks[outer_then].steps),
              (std::vector{StepTag::UnaryTiled, StepTag::Transfer, StepTag::If}));
    // The top level holds only the transfer for c, with nothing added for the nested condition.
    EXPECT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::Transfer, StepTag::If}));
    EXPECT_TRUE(prog.validatePlacements());
}

// A program without steps is valid input: both calls succeed with an empty list, and the target is
// recorded all the same.
TEST_F(PlacementTest, EmptyProgramHasNoPlacementsAndPruningKeepsItSo) {
    ASSERT_TRUE(place(alloc, prog, mgr, owned, BackendKind::webgpu));
    EXPECT_TRUE(prog.tensor_placements.empty());
    EXPECT_EQ(prog.target, kGpu);
    ASSERT_TRUE(pruneOrphaned(alloc, prog));
    EXPECT_TRUE(prog.tensor_placements.empty());
}

TEST_F(PlacementTest, PruningDropsTensorsNoStepNamesAndKeepsOrder) {
    const uint32_t a = meta({4}), b = meta({4}), c = meta({4}), d = meta({4});
    add(unary(b, a));
    add(unary(c, b));
    add(unary(d, c));
    ASSERT_TRUE(place(alloc, prog, mgr, owned, BackendKind::cpu));
    // Tensors that are only read, such as a, are listed as well as the written ones.
    ASSERT_EQ(placementIds(), (std::vector{a, b, c, d}));

    // A fusion replaced the middle pair by one step reading b and writing d.
    prog.steps.pop();
    // After the pop, steps[1] was still the one writing c from b. Overwriting it leaves c named by
    // no step, so pruning must remove c and keep a, b and d in order.
    prog.steps[1].op = unary(d, b);
    ASSERT_TRUE(pruneOrphaned(alloc, prog));
    EXPECT_EQ(placementIds(), (std::vector{a, b, d}));
}

TEST_F(PlacementTest, RefreshForAMissingBodyBlockIsRefused) {
    const uint32_t c = meta({1}), x = meta({4}), y = meta({4});
    add(unary(c, x));
    // No block was ever added, so index 7 does not exist. The condition c is a device value
    // carried through the loop, so place() has to add a refresh to the body and must report the
    // bad index.
    add(loopStep(std::nullopt, c, 7, {c}, {y}));
    EXPECT_EQ(place(alloc, prog, mgr, owned, BackendKind::webgpu).error(), Error::InvalidArgument);
}

TEST_F(PlacementTest, FailureAtAnyAllocationIsOutOfMemoryAndLeavesTheListAsItWas) {
    const uint32_t x = meta({4}), c = meta({1}), t = meta({4}), e = meta({4}), o = meta({4});
    // Every allocation of place() fails in turn, on a fresh program each time,
    // until the first budget that lets it through.
    for (long budget = 0;; ++budget) {
        // Bounds the search, so that a place() that never succeeds fails the test and does not
        // loop forever.
        ASSERT_LT(budget, 200);
        // Each attempt starts from an empty program, since a failed one may have left it partly
        // changed. The tensors are made once, outside the loop, and reused.
        prog.deinit();
        const uint32_t tb = block({unary(t, x)});
        const uint32_t eb = block({unary(e, x)});
        add(unary(c, x));
        add(ifStep(c, tb, eb, o, t, e));
        alloc.failAfter(budget);
        Status s = place(alloc, prog, mgr, owned, BackendKind::webgpu);
        // Turns the failures off again before anything else allocates, as the next round's blocks
        // and steps must be built without failing.
        alloc.failAfter(-1);
        if (s) break;
        ASSERT_EQ(s.error(), Error::OutOfMemory) << "budget " << budget;
        // If the list still has its two original steps, no transfer was inserted, so the If must
        // still name c; otherwise it would read a mirror that nothing fills.
        if (prog.steps.size() == 2) EXPECT_EQ(prog.steps[1].op.if_.cond, c) << "budget " << budget;
    }
    EXPECT_EQ(tags(prog.steps), (std::vector{StepTag::UnaryTiled, StepTag::Transfer, StepTag::If}));
    // Mirrors of failed attempts stay owned, for the driver to release.
    for (uint32_t id : owned) mgr.releaseTensorData(id);
}

TEST(PlacementSort, OrdersByIdLikeAStableSort) {
    FailingAllocator a(pageAllocator());
    std::mt19937 rng(7);
    for (size_t n : {0u, 1u, 2u, 3u, 17u, 100u}) {
        std::vector<uint32_t> ids(n);
        // Ids are distinct multiples of 3, so after sorting the entry at position i must have id
        // 3i. The fixed seed makes every run shuffle alike.
        for (size_t i = 0; i < n; ++i) ids[i] = uint32_t(i * 3);
        std::shuffle(ids.begin(), ids.end(), rng);
        std::vector<TensorPlacement> items;
        // The placement follows from the id's parity: 0 and 6 get kCpu, 3 gets kGpu. A sort that
        // moved ids without their placements would therefore be caught below.
        for (uint32_t id : ids) items.push_back({id, id % 2 ? kGpu : kCpu});
        ASSERT_TRUE(placement::sortTensorPlacements(a, items));
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(items[i].id, i * 3);
            EXPECT_EQ(items[i].placement, (i * 3) % 2 ? kGpu : kCpu);
        }
    }
    // Any working memory the sort took must have been given back by now.
    EXPECT_EQ(a.liveBlocks(), 0);
}

}  // namespace
}  // namespace tazu::test
