// Slots of given-up tensors: freed only once nothing holds, reads, borrows
// from or derives from the tensor, then taken by the next tensor made,
// which starts with none of the old one's bookkeeping.
#include <gtest/gtest.h>

#include <functional>

#include "manager_fixture.h"

namespace tazu::test {
namespace {

using SlotTest = ManagerTest;

TEST_F(SlotTest, AGivenUpTensorGoesWithTheLastThingNamingIt) {
    struct Case {
        const char* name;
        // Ties the tensor to something; returns how to let that go.
        std::function<std::function<void()>(uint32_t)> tie;
        bool storage_kept;  // while tied, after the drop
        bool readable;      // its contents, from wherever they are
    } cases[] = {
        {"nothing", [](uint32_t) { return [] {}; }, false, false},
        {"a holder",
         [&](uint32_t id) {
             mgr.holdTensor(id);
             return std::function<void()>([&, id] { mgr.unholdTensor(id); });
         },
         true, true},
        {"a plan",
         [&](uint32_t id) {
             mgr.retainTensor(id);
             return std::function<void()>([&, id] { mgr.releaseTensor(id); });
         },
         true, true},
        {"an alias a plan reads",
         [&](uint32_t id) {
             const uint32_t view = createF32({4, 4}, {4, 4});
             EXPECT_TRUE(mgr.aliasTensorBacking(view, id));
             mgr.retainTensor(view);
             return std::function<void()>([&, view] {
                 mgr.releaseTensor(view);
                 mgr.dropTensor(view);
             });
         },
         true, true},
        {"an alias nothing reads",
         [&](uint32_t id) {
             const uint32_t view = createF32({4, 4}, {4, 4});
             EXPECT_TRUE(mgr.aliasTensorBacking(view, id));
             return std::function<void()>([&, view] { mgr.dropTensor(view); });
         },
         false, false},
        {"a tile lent out of it",
         [&](uint32_t id) {
             EXPECT_TRUE(mgr.configureCache({SIZE_MAX, 0}));
             EXPECT_TRUE(mgr.registerSequenceCachePolicy(id, SequenceCachePolicy::makeRolling({4})));
             const size_t token = mgr.tensorStore().acquireTileConstLinear(id, 0)->token;
             EXPECT_NE(token, 0u);
             return std::function<void()>([&, id, token] {
                 mgr.tensorStore().releaseConst(token);
                 mgr.dropTensor(id);  // given up again once the tile is back
             });
         },
         true, true},
        {"a derived tensor made from it",
         [&](uint32_t id) {
             const uint32_t r = createF32({4, 4}, {4, 4});
             const derived::Source whole{{1, 16, 0, 16, 4}, id};
             const size_t tiles[] = {4, 4};
             EXPECT_TRUE(mgr.derivedRecord(tiles, {&whole, 1}, r, kHostDevice, true));
             mgr.retainTensor(r);
             return std::function<void()>([&, r] { mgr.releaseTensor(r); });
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t table = mgr.tensorCount();
        const uint32_t id = createF32({4, 4}, {2, 2});
        const std::function<void()> untie = c.tie(id);
        mgr.dropTensor(id);
        const bool tied = std::string(c.name) != "nothing";
        ASSERT_EQ(mgr.isLive(id), tied);
        if (tied) EXPECT_EQ(mgr.tensorHasBacking(rec(id)), c.storage_kept);
        if (c.readable) EXPECT_EQ(readF32(id), iota(16));
        untie();
        mgr.collectDerived();
        EXPECT_FALSE(mgr.isLive(id));
        EXPECT_TRUE(mgr.derived.entries.empty());
        EXPECT_EQ(mgr.liveTensorCount(), 0u) << "everything the case made went with it";
        // The freed slots serve the next tensors: the table does not grow.
        const uint32_t again = createF32({4, 4}, {2, 2});
        EXPECT_LT(again, mgr.tensorCount());
        EXPECT_LE(mgr.tensorCount(), table + 2);
        mgr.dropTensor(again);
    }
}

TEST_F(SlotTest, AReusedSlotStartsClean) {
    ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 0}));
    const uint32_t owner = createF32({4, 4}, {2, 2});
    const uint32_t id = create(DType::f32, {1, 8, 2, 4}, {1, 8, 2, 4});
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(id, SequenceCachePolicy::makeRolling({8})));
    ASSERT_TRUE(mgr.aliasTensorBacking(id, owner));
    const uint64_t generation = mgr.dataGeneration(id);
    mgr.dropTensor(id);
    ASSERT_FALSE(mgr.isLive(id));

    // A freed id names nothing: lookups refuse it, bookkeeping ignores it.
    EXPECT_EQ(mgr.getConst(id).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.backingId(id).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.tensorStore().meta(id).error(), Error::InvalidArgument);
    mgr.holdTensor(id);
    mgr.retainTensor(id);
    mgr.dropTensor(id);
    EXPECT_EQ(mgr.tensorHolders(id), 0u);

    const uint32_t fresh = createF32({3}, {3});
    ASSERT_EQ(fresh, id);
    const TiledTensor& t = rec(fresh);
    EXPECT_EQ(t.holders, 0u);
    EXPECT_EQ(t.program_refs, 0u);
    EXPECT_FALSE(t.release_unheld);
    EXPECT_FALSE(t.backing_owner.has_value());
    EXPECT_GT(mgr.dataGeneration(fresh), generation);
    EXPECT_EQ(mgr.sequenceCachePolicyInfo(fresh).kind, CachePolicy::none);
    EXPECT_EQ(readF32(fresh), iota(3));
    // The owner no longer lists the freed alias: it may borrow itself now.
    const uint32_t other = createF32({4, 4}, {2, 2});
    EXPECT_TRUE(mgr.aliasTensorBacking(owner, other));
}

// Every new slot has a link beside it; the links grow as a table does, so
// making many tensors copies them a logarithmic number of times, not once each.
TEST_F(SlotTest, LinksGrowGeometrically) {
    size_t growths = 0, capacity = mgr.links.capacity();
    for (int i = 0; i < 2000; ++i) {
        createMeta(DType::f32, {4}, {4});
        if (mgr.links.capacity() != capacity) ++growths;
        capacity = mgr.links.capacity();
    }
    EXPECT_LE(growths, 12u);
}

}  // namespace
}  // namespace tazu::test
