#include "graph/program/workspace.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/error_note.h"
#include "graph/program/placement.h"
#include "program_fixture.h"
#include "support/scoped_env.h"

namespace tazu::test {
namespace {

class WorkspaceTest : public ProgramTest {
protected:
    Status plan(MemoryLimit limit = {}) {
        return workspace::plan(alloc, prog, mgr, {owned.data(), owned.size()}, alias, limit);
    }
    Status placeAndPlan(BackendKind kind = BackendKind::cpu, MemoryLimit limit = {}) {
        TZ_TRY(placement::place(alloc, prog, mgr, owned, kind));
        return plan(limit);
    }
    std::vector<std::vector<uint32_t>> slotMembers() {
        std::vector<std::vector<uint32_t>> out;
        for (const WorkspaceSlot& s : prog.workspace_slots) out.emplace_back(s.members.begin(), s.members.end());
        return out;
    }
    const WorkspaceSlot* slotOf(uint32_t id) {
        for (const WorkspaceSlot& s : prog.workspace_slots)
            for (uint32_t m : s.members)
                if (m == id) return &s;
        return nullptr;
    }
    uint32_t backing(uint32_t id) { return *mgr.physicalBackingId(id); }

    TensorAliasMap alias{alloc};
};

using Slots = std::vector<std::vector<uint32_t>>;

TEST_F(WorkspaceTest, UnaryChainPacksIntoThreeSlotsAndTracesTheSummary) {
    const uint32_t x = stored({256});
    const uint32_t a = meta({256}), b = meta({256}), c = meta({256}), d = meta({512});
    const uint32_t unused = meta({64});
    add(unary(a, x));
    add(unary(b, a));
    add(unary(c, b));
    add(unary(d, c));  // d is wider than its input; the kernels are not run here
    outputs({d});

    ScopedEnv trace("TAZU_TRACE", "1");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(placeAndPlan());
    const std::string err = testing::internal::GetCapturedStderr();

    // a lives over ticks [0, 1], b [1, 2], c [2, 3]: b touches a's end and
    // cannot share; c can. d is an output and keeps a slot of its own.
    EXPECT_EQ(slotMembers(), (Slots{{a, c}, {b}, {d}}));
    EXPECT_EQ(prog.workspace_bytes, 1024u + 1024u + 2048u);
    EXPECT_EQ(err, "[tazu][workspace] logical=5 slots=3 bytes=4096\n");

    EXPECT_EQ(backing(c), a);
    EXPECT_EQ(backing(b), b);
    EXPECT_GE(rec(a).data.size(), 1024u);
    EXPECT_TRUE(rec(unused).data.empty());
    EXPECT_EQ(slotOf(unused), nullptr) << "unnamed tensor joins no slot";
    for (uint32_t id : {a, b, c, d, unused}) EXPECT_TRUE(rec(id).workspace_owned);
    for (const WorkspaceSlot& s : prog.workspace_slots) {
        EXPECT_EQ(s.owner, s.members[0]);
        EXPECT_EQ(s.placement, kCpu);
        EXPECT_FALSE(s.preserve_contents);
    }
}

// The same chain against the process's limit: at the planned 4,096 bytes it
// is planned; one byte below it is OutOfMemory before any slot is reserved,
// noted with both sizes.
TEST_F(WorkspaceTest, AWorkspacePastTheLimitReservesNothing) {
    for (const uint64_t limit : {uint64_t(4096), uint64_t(4095)}) {
        SCOPED_TRACE(limit);
        prog.deinit();
        owned.clear();
        const uint32_t x = stored({256});
        const uint32_t a = meta({256}), b = meta({256}), c = meta({256}), d = meta({512});
        add(unary(a, x));
        add(unary(b, a));
        add(unary(c, b));
        add(unary(d, c));
        outputs({d});
        clearErrorNote();
        const Status s = placeAndPlan(BackendKind::cpu, MemoryLimit{limit, "RLIMIT_AS"});
        EXPECT_EQ(s.has_value(), limit == 4096);
        if (!s) {
            EXPECT_EQ(s.error(), Error::OutOfMemory);
            ASSERT_NE(errorNote(Error::OutOfMemory), nullptr);
            EXPECT_STREQ(errorNote(Error::OutOfMemory),
                         "the plan's workspace takes 4096 bytes, past the 4095 bytes of RLIMIT_AS");
        }
        if (!s)
            for (uint32_t id : {a, b, c, d}) EXPECT_TRUE(rec(id).data.empty());
    }
}

TEST_F(WorkspaceTest, NoTraceLineWithoutTheFlagOrWithoutOwnedTensors) {
    const uint32_t x = stored({4});
    {
        const uint32_t a = meta({4});
        add(unary(a, x));
        outputs({a});
        ScopedEnv trace("TAZU_TRACE", "0");
        testing::internal::CaptureStderr();
        ASSERT_TRUE(placeAndPlan());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    prog.deinit();
    owned.clear();
    const uint32_t y = stored({4});
    add(unary(y, x));
    ScopedEnv trace("TAZU_TRACE", "1");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(placeAndPlan());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(prog.workspace_slots.empty());
    EXPECT_EQ(prog.workspace_bytes, 0u);
}

TEST_F(WorkspaceTest, EqualGrowthGoesToTheEarlierSlot) {
    const uint32_t x = stored({16});
    const uint32_t a = meta({16}), b = meta({16}), p = meta({16}), c = meta({16}), q = meta({16});
    add(unary(a, x));
    add(unary(b, x));
    add(binary(ElemwiseBinaryOp::add, p, a, b));
    add(unary(c, p));
    add(unary(q, c));
    outputs({q});
    ASSERT_TRUE(placeAndPlan());
    // a and b both end at tick 2, where p starts, so p takes a slot of its
    // own; c (first at 3) can join a's or b's without growth and takes a's,
    // the earlier one.
    EXPECT_EQ(slotMembers(), (Slots{{a, c}, {b}, {p}, {q}}));
}

TEST_F(WorkspaceTest, TensorReadBeforeItsFirstWriteKeepsASlotOfItsOwn) {
    const uint32_t x = stored({8, 8}), w = stored({8, 8});
    const uint32_t acc = meta({8, 8}), t = meta({8, 8}), u = meta({8, 8}), v = meta({8, 8});
    add(unary(t, x));
    add(StepMatMulTiled{.c = acc, .a = t, .b = w, .alpha = 1.0f, .beta = 1.0f});  // reads acc first
    add(unary(u, acc));
    add(unary(v, u));
    outputs({v});
    ASSERT_TRUE(placeAndPlan());
    // t [0, 1] and u [2, 3] share; acc is read at its first touch and shares
    // with nothing.
    EXPECT_EQ(slotMembers(), (Slots{{t, u}, {acc}, {v}}));
}

TEST_F(WorkspaceTest, OutputNamedByNoStepSpansTheWholeProgram) {
    const uint32_t x = stored({4});
    const uint32_t o = meta({4}), a = meta({4}), b = meta({4});
    add(unary(a, x));
    add(unary(b, a));
    outputs({o, b});
    ASSERT_TRUE(placeAndPlan());
    // o counts as living from tick 0 to the end, alone in its slot.
    EXPECT_EQ(slotMembers(), (Slots{{o}, {a}, {b}}));
    EXPECT_FALSE(rec(o).backing_owner.has_value());
}

// A slot's memory is reserved, not faulted in: the run that writes it takes
// its pages. It still reads as zero.
TEST_F(WorkspaceTest, SlotMemoryIsReservedZeroedAndNotYetResident) {
    const uint32_t x = stored({4});
    const uint32_t a = meta({1024, 1024}, {256, 1024}), b = meta({1024, 1024}, {256, 1024});
    add(unary(a, x));
    add(unary(b, a));
    outputs({b});
    ASSERT_TRUE(placeAndPlan());
    const long page = sysconf(_SC_PAGESIZE);
    for (uint32_t id : {a, b}) {
        const std::span<uint8_t> data = rec(id).data;
        ASSERT_GE(data.size(), size_t(4) << 20);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(data.data()) % page, 0u);
        std::vector<unsigned char> in_core((data.size() + page - 1) / page);
        ASSERT_EQ(mincore(data.data(), data.size(), in_core.data()), 0);
        size_t resident = 0;
        for (unsigned char c : in_core) resident += c & 1;
        EXPECT_EQ(resident, 0u);
        size_t nonzero = 0;
        for (uint8_t v : data) nonzero += v != 0;
        EXPECT_EQ(nonzero, 0u);
    }
}

TEST_F(WorkspaceTest, TensorWithStorageKeepsItAndItsContents) {
    const uint32_t x = stored({4});
    const uint32_t a = meta({4}), b = meta({4}), c = meta({4});
    const uint32_t mirror = stored({4});  // like a host mirror made by placement
    ASSERT_TRUE(owned.push(mirror));
    add(unary(a, x));
    add(unary(mirror, a));
    add(unary(b, mirror));
    add(unary(c, b));
    outputs({c});
    ASSERT_TRUE(placeAndPlan());
    const WorkspaceSlot* s = slotOf(mirror);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->members.size(), 1u);
    EXPECT_TRUE(s->preserve_contents);
    EXPECT_FALSE(rec(mirror).data.empty());
    EXPECT_EQ(slotMembers(), (Slots{{a, b}, {mirror}, {c}}));
}

TEST_F(WorkspaceTest, LoopBodyTemporariesShareOnlyWithinTheirBody) {
    const uint32_t x = stored({4});
    const uint32_t carried = meta({4}), body_out = meta({4});
    const uint32_t t1 = meta({4}), t2 = meta({4}), t3 = meta({4});
    const uint32_t inside_and_after = meta({4}), after = meta({4}), after2 = meta({4}), last = meta({4});
    // Body: t1 [0,1], t2 [1,2], t3 [2,3] (t3 may join t1); inside_and_after is
    // also read after the loop and shares with nothing.
    const uint32_t body = block({unary(t1, carried), unary(t2, t1), unary(t3, t2), unary(body_out, t3),
                                 unary(inside_and_after, carried)});
    add(unary(carried, x));  // tick 0 (the body is walked before the loop step)
    add(loopStep(std::nullopt, std::nullopt, body, {carried}, {body_out}));
    add(unary(after, inside_and_after));
    add(unary(after2, after));
    add(unary(last, after2));
    outputs({last});
    ASSERT_TRUE(placeAndPlan());

    EXPECT_EQ(slotOf(t3), slotOf(t1));
    for (uint32_t id : {inside_and_after, carried, body_out}) {
        ASSERT_NE(slotOf(id), nullptr);
        EXPECT_EQ(slotOf(id)->members.size(), 1u) << id;
    }
    // Temporaries after the loop never join a body slot.
    for (uint32_t id : {t1, t2})
        for (uint32_t m : slotOf(id)->members) EXPECT_TRUE(m == t1 || m == t2 || m == t3);
    EXPECT_EQ(slotOf(after)->members.size(), 1u);
}

TEST_F(WorkspaceTest, DeviceSlotCapacitiesAreThePerTileMaximum) {
    const uint32_t x = stored({10});
    const uint32_t a = meta({10}, {5}), y = meta({10}, {5});
    const uint32_t b = meta({9}, {3}), z = meta({9}, {3});
    add(unary(a, x));
    add(unary(y, a));
    add(unary(b, x));
    add(unary(z, b));
    outputs({y, z});
    ASSERT_TRUE(placeAndPlan(BackendKind::webgpu));

    const WorkspaceSlot* s = slotOf(a);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(s->members.begin(), s->members.end()), (std::vector{a, b}));
    EXPECT_EQ(s->placement, kGpu);
    EXPECT_EQ(std::vector<size_t>(s->tile_capacities.begin(), s->tile_capacities.end()),
              (std::vector<size_t>{20, 20, 12}));
    // Device slots count their capacities, not their host bytes.
    size_t expect = 0;
    for (const WorkspaceSlot& w : prog.workspace_slots)
        for (size_t c : w.tile_capacities) expect += c;
    EXPECT_EQ(prog.workspace_bytes, expect);
    EXPECT_EQ(prog.workspace_bytes, 52u + 40u + 36u);
}

TEST_F(WorkspaceTest, ViewAliasJoinsTheSlotOfItsSource) {
    const uint32_t x = stored({4, 4});
    const uint32_t a = meta({4, 4}), v = meta({16}), b = meta({16});
    add(unary(a, x));
    add(unary(b, v));  // the reshape a → v was elided
    outputs({b});
    ASSERT_TRUE(alias.put(v, a));
    ASSERT_TRUE(placeAndPlan());
    const WorkspaceSlot* s = slotOf(a);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(s->members.begin(), s->members.end()), (std::vector{a, v}));
    EXPECT_EQ(backing(v), a);
    // a lives until v's last read, so b (written at tick 1) cannot share.
    EXPECT_NE(slotOf(b), s);
}

TEST_F(WorkspaceTest, BadBlockIndexOrSelfReachingBlockIsRefused) {
    const uint32_t x = stored({4});
    const uint32_t c = stored({1}), t = meta({4}), e = meta({4}), o = meta({4});
    add(ifStep(c, 0, 9, o, t, e));
    block({unary(t, x)});
    ASSERT_TRUE(placement::place(alloc, prog, mgr, owned, BackendKind::cpu));
    EXPECT_EQ(plan().error(), Error::InvalidArgument);

    prog.deinit();
    const uint32_t self = uint32_t(prog.blocks.size());
    block({unary(t, x), ifStep(c, self, self, o, t, e)});
    add(ifStep(c, self, self, o, t, e));
    ASSERT_TRUE(placement::place(alloc, prog, mgr, owned, BackendKind::cpu));
    EXPECT_EQ(plan().error(), Error::InvalidArgument);
}

TEST_F(WorkspaceTest, StepNamingTwoTensorsOfOneStorageIsRefused) {
    const uint32_t a = meta({4}), b = meta({4}), c = meta({4});
    ASSERT_TRUE(mgr.reserveHostBacking(a, 64));
    ASSERT_TRUE(mgr.aliasTensorBacking(b, a));
    add(binary(ElemwiseBinaryOp::add, c, a, a));  // one tensor twice is fine
    ASSERT_TRUE(placement::place(alloc, prog, mgr, owned, BackendKind::cpu));
    EXPECT_TRUE(workspace::validateAliases(mgr, prog));
    prog.steps[0].op = binary(ElemwiseBinaryOp::add, c, a, b);
    EXPECT_EQ(workspace::validateAliases(mgr, prog).error(), Error::InvalidArgument);
}

TEST_F(WorkspaceTest, OutOfMemoryAnywhereIsReported) {
    const uint32_t x = stored({4});
    const uint32_t a = meta({4}), b = meta({4}), c = meta({4});
    add(unary(a, x));
    add(unary(b, a));
    add(unary(c, b));
    outputs({c});
    ASSERT_TRUE(placement::place(alloc, prog, mgr, owned, BackendKind::cpu));
    for (long budget = 0;; ++budget) {
        ASSERT_LT(budget, 200);
        alloc.failAfter(budget);
        Status s = plan();
        alloc.failAfter(-1);
        if (s) break;
        EXPECT_EQ(s.error(), Error::OutOfMemory) << "budget " << budget;
        // Aliases made by the failed attempt stay; undo them for the next one.
        for (uint32_t id : owned) (*mgr.getMut(id))->backing_owner.reset();
    }
    EXPECT_EQ(slotMembers(), (Slots{{a}, {b}, {c}}));
}

}  // namespace
}  // namespace tazu::test
