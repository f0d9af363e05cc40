/*
 * Exercises sequence caching at three levels: the Cache alone, which maps logical positions to
 * rows and counts leases; the manager, which registers policies and grows tensors; and the
 * TensorStore, through which a step can trigger growth. A cache must be configured before policies
 * can be registered, and configuring again discards both policies and leases. Growth is checked
 * for host and device tensors by reading the contents back. Failure tests arm the allocator or
 * device to fail after a set number of operations, disarm it, then check that the earlier state
 * survived.
 */
#include "storage/manager/sequence_cache.h"

#include <gtest/gtest.h>

#include "manager_fixture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

// Arguments are the initial capacity, the growth ratio num/den and the maximum. A maximum of 0
// means no limit: growable(16, 3, 2, 0) may pass 16, 24, 36, 54 and beyond.
SequenceCachePolicy growable(size_t initial, size_t num, size_t den, size_t max) {
    return SequenceCachePolicy::makeGrowable({initial, num, den, max});
}

}  // namespace

// Position t needs t + 1 tokens. For t = 40 the capacity goes 16, 24, 36, 54 and stops at the
// first value that holds 41. With the cap of 30, t = 25 needs 26, and the step from 24 to 36 is
// cut to 30. Growable rows equal t, while the rolling case folds 10 into 10 mod 8 = 2.
TEST(CacheMapping, PolicyTable) {
    struct Case {
        const char* name;
        SequenceCachePolicy policy;
        bool registered;
        size_t t, P;
        bool ok;
        size_t row;
        Error err;
        // Refused growable cases expect the initial 16 here, so a failed mapping must not leave a
        // partly grown capacity behind.
        size_t logical_capacity;  // growable only
    } cases[] = {
        {"growable 16 by 3/2", growable(16, 3, 2, 0), true, 40, 8, true, 40, {}, 54},
        {"ratio 1/1 grows one token a step", growable(4, 1, 1, 0), true, 6, 8, true, 6, {}, 7},
        {"initial 0 starts at P", growable(0, 2, 1, 0), true, 5, 4, true, 5, {}, 8},
        {"capped at the maximum", growable(16, 3, 2, 30), true, 25, 8, true, 25, {}, 30},
        {"beyond the maximum", growable(16, 3, 2, 64), true, 64, 8, false, 0, Error::CacheLimitExceeded, 16},
        {"last position overflows", growable(16, 3, 2, 0), true, SIZE_MAX, 8, false, 0, Error::CacheLimitExceeded, 16},
        {"growth overflows", growable(16, SIZE_MAX, 1, 0), true, 40, 8, false, 0, Error::CacheLimitExceeded, 16},
        {"rolling wraps", SequenceCachePolicy::makeRolling({4}), true, 10, 8, true, 2, {}, 0},
        {"none within capacity", SequenceCachePolicy::none(), true, 7, 8, true, 7, {}, 0},
        {"none at capacity", SequenceCachePolicy::none(), true, 8, 8, false, 0, Error::CacheLimitExceeded, 0},
        {"no record within capacity", {}, false, 7, 8, true, 7, {}, 0},
        {"no record at capacity", {}, false, 8, 8, false, 0, Error::CacheLimitExceeded, 0},
        {"zero capacity", SequenceCachePolicy::makeRolling({4}), true, 0, 0, false, 0, Error::InvalidArgument, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cache for each case keeps growth from one row out of the next.
        Cache cache(pageAllocator(), {1, 0});
        if (c.registered) {
            ASSERT_TRUE(cache.registerTensorPolicy(3, c.policy));
        }
        auto r = cache.mapLogicalTime(3, c.t, c.P);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*r, c.row);
        else EXPECT_EQ(r.error(), c.err);
        if (c.policy.tag == CachePolicy::growable) {
            EXPECT_EQ(cache.record(3)->state.growable.logical_capacity_tokens, c.logical_capacity);
            if (c.ok) {
                EXPECT_EQ(cache.record(3)->state.growable.max_seen_end_tokens, c.t + 1);
            }
        }
    }
}

// Position 40 raises the capacity to 54 and the end to 41. Going back to position 2 must lower
// neither, although it needs only 3 tokens.
TEST(CacheMapping, LogicalCapacityOnlyGrows) {
    Cache cache(pageAllocator(), {1, 0});
    ASSERT_TRUE(cache.registerTensorPolicy(0, growable(16, 3, 2, 0)));
    ASSERT_TRUE(cache.mapLogicalTime(0, 40, 8));
    ASSERT_TRUE(cache.mapLogicalTime(0, 2, 8));
    EXPECT_EQ(cache.record(0)->state.growable.logical_capacity_tokens, 54u);
    EXPECT_EQ(cache.record(0)->state.growable.max_seen_end_tokens, 41u);
}

// The second config value limits live leases, here to 2. A lease refused by that limit uses up no
// token, so the next success gets 3.
TEST(CacheLeases, LimitAndTokensNeverReused) {
    Cache cache(pageAllocator(), {1, 2});
    EXPECT_EQ(*cache.acquireLease(0, 0, false), 1u);
    EXPECT_EQ(*cache.acquireLease(0, 1, true), 2u);
    EXPECT_EQ(cache.acquireLease(0, 2, false).error(), Error::CacheLimitExceeded);
    cache.releaseLease(1);
    // If this second release lowered the count again, liveLeaseCount would read 1 instead of 2
    // after the next acquire.
    cache.releaseLease(1);  // already gone: ignored
    EXPECT_EQ(*cache.acquireLease(0, 2, false), 3u);
    EXPECT_EQ(cache.liveLeaseCount(), 2u);
    auto l = cache.lease(3);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->tile_index, 2u);
    EXPECT_FALSE(cache.lease(1));

    cache.next_lease_token = SIZE_MAX;  // its successor would overflow
    // Makes room under the limit of 2, so the refusal that follows can only come from the token
    // overflow, which reports the same error.
    cache.releaseLease(2);
    EXPECT_EQ(cache.acquireLease(0, 0, false).error(), Error::CacheLimitExceeded);
    EXPECT_EQ(cache.liveLeaseCount(), 1u);  // the refused lease is not counted
}

// A lease limit of 0 means unlimited, so 1000 can be live at once. Tensor i holds one lease, on
// tile i with token i + 1, which lets each lookup be checked from its token alone.
TEST(CacheLeases, ManyLiveLeasesSurviveRemovalInAnyOrder) {
    Cache cache(pageAllocator(), {1, 0});
    constexpr size_t n = 1000;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(*cache.acquireLease(uint32_t(i), i, i % 2), i + 1);
    // Drops tokens 1, 4, 7, ... and leaves gaps throughout the table; the survivors must still be
    // found with their own tile index.
    for (size_t tok = 1; tok <= n; tok += 3) cache.releaseLease(tok);
    for (size_t tok = 1; tok <= n; ++tok) {
        auto l = cache.lease(tok);
        ASSERT_EQ(l.has_value(), (tok - 1) % 3 != 0) << tok;
        // Each tensor has a single lease, so asking whether the tensor is leased must agree with
        // looking up its token.
        EXPECT_EQ(cache.leases(uint32_t(tok - 1)), l.has_value()) << tok;
        if (l) {
            EXPECT_EQ(l->tile_index, tok - 1);
        }
    }
    // A third of these tokens are already gone. Releasing them again must not disturb the count,
    // which has to end at exactly 0.
    for (size_t tok = 1; tok <= n; ++tok) cache.releaseLease(tok);
    EXPECT_EQ(cache.liveLeaseCount(), 0u);
}

// failAfter(0) makes the next allocation fail and failAfter(-1) turns failing off. Unlike a
// refusal by the lease limit, a failed allocation spends its token: 1 is lost and the next lease
// gets 2.
TEST(CacheLeases, OutOfMemoryKeepsTokenUsed) {
    FailingAllocator fa(pageAllocator());
    {
        Cache cache(fa, {1, 0});
        fa.failAfter(0);
        EXPECT_EQ(cache.acquireLease(0, 0, false).error(), Error::OutOfMemoryRam);
        fa.failAfter(-1);
        EXPECT_EQ(*cache.acquireLease(0, 0, false), 2u);
        fa.failAfter(0);
        EXPECT_EQ(cache.registerTensorPolicy(9, SequenceCachePolicy::none()).error(), Error::OutOfMemoryRam);
        fa.failAfter(-1);
    }
    // Checked outside the inner scope, once the cache's destructor has returned its blocks.
    EXPECT_EQ(fa.liveBlocks(), 0);
}

// The target is c * num / den, but at least c + 1: 16 * 3 / 2 = 24, while 3 * 1 / 2 = 1 is raised
// to 4. Zero inputs are refused, as is overflow in the product or in the final + 1, which is what
// SIZE_MAX with ratio 1/1 hits.
TEST(GrowTarget, Table) {
    struct Case { size_t c, num, den; bool ok; size_t next; } cases[] = {
        {8, 2, 1, true, 16}, {8, 1, 1, true, 9}, {16, 3, 2, true, 24}, {3, 1, 2, true, 4},
        {0, 2, 1, false, 0}, {8, 0, 1, false, 0}, {8, 2, 0, false, 0},
        {SIZE_MAX / 2 + 1, 2, 1, false, 0}, {SIZE_MAX, 1, 1, false, 0},
    };
    for (const Case& c : cases) {
        auto r = StorageManager::growTarget(c.c, c.num, c.den);
        ASSERT_EQ(r.has_value(), c.ok) << c.c << " " << c.num << "/" << c.den;
        if (c.ok) EXPECT_EQ(*r, c.next);
        else EXPECT_EQ(r.error(), Error::InvalidArgument);
    }
}

using SequenceCacheTest = ManagerTest;

TEST_F(SequenceCacheTest, RegistrationAndQueries) {
    // Creates tensors with ids 0 to 5, so id 6 below is the first unknown one.
    for (int i = 0; i < 6; ++i) create(DType::f32, {1, 4, 1, 1}, {1, 4, 1, 1});
    EXPECT_EQ(mgr.registerSequenceCachePolicy(0, SequenceCachePolicy::makeRolling({3})).error(),
              Error::InvalidArgument);  // no cache yet
    EXPECT_FALSE(mgr.sequenceCachePolicy(0));
    // The first config value must not be 0, and a refused configuration must not leave an empty
    // cache behind.
    EXPECT_EQ(mgr.configureCache({0, 0}).error(), Error::InvalidArgument);
    EXPECT_FALSE(mgr.cache.has_value());
    ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 0}));

    EXPECT_EQ(mgr.registerSequenceCachePolicy(6, SequenceCachePolicy::none()).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.registerSequenceCachePolicy(0, growable(8, 0, 1, 0)).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.registerSequenceCachePolicy(0, growable(8, 1, 0, 0)).error(), Error::InvalidArgument);
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(0, growable(100, 2, 1, 10)));  // initial above max: accepted
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(1, SequenceCachePolicy::makeRolling({3})));
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(5, SequenceCachePolicy::makeRolling({7})));
    // Registering id 5 extends the table to six records. The skipped ids 2 to 4 are filled with
    // the none policy, so they read as if never registered.
    EXPECT_EQ(mgr.cache->tensor_policies.size(), 6u);
    for (uint32_t id = 2; id <= 4; ++id) {
        auto p = mgr.sequenceCachePolicy(id);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->tag, CachePolicy::none);
    }
    EXPECT_EQ(mgr.sequenceCachePolicy(0)->growable.initial_capacity_tokens, 100u);

    // Id 40 has neither a tensor nor a record. The info query answers none for it instead of
    // failing, and history is 0 for anything but a rolling policy.
    struct Q { uint32_t id; CachePolicy kind; size_t history; } qs[] = {
        {0, CachePolicy::growable, 0}, {1, CachePolicy::rolling, 3},
        {3, CachePolicy::none, 0},     {5, CachePolicy::rolling, 7},
        {40, CachePolicy::none, 0},
    };
    TensorStore s = mgr.tensorStore();
    for (const Q& q : qs) {
        SequenceCachePolicyInfo info = s.sequenceCachePolicyInfo(q.id);
        EXPECT_EQ(info.kind, q.kind) << q.id;
        EXPECT_EQ(info.rolling_history_tokens, q.history) << q.id;
    }
    // Registering again replaces the record and restarts its state.
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(1, SequenceCachePolicy::none()));
    // The store was obtained before this registration, so it must read the manager's current
    // records rather than a snapshot.
    EXPECT_EQ(s.sequenceCachePolicyInfo(1).kind, CachePolicy::none);
}

// The refused {0, 5} must change nothing: the lease limit stays 0 rather than 5, and the policy
// and the live lease remain.
TEST_F(SequenceCacheTest, RefusedConfigurationKeepsTheExistingCache) {
    uint32_t id = create(DType::f32, {1, 4, 1, 1}, {1, 4, 1, 1});
    ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 0}));
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(id, SequenceCachePolicy::makeRolling({2})));
    TensorStore s = mgr.tensorStore();
    EXPECT_EQ(s.acquireTileConstLinear(id, 0)->token, 1u);
    EXPECT_EQ(mgr.configureCache({0, 5}).error(), Error::InvalidArgument);
    ASSERT_TRUE(mgr.cache.has_value());
    EXPECT_EQ(mgr.cache->cfg.max_live_leases, 0u);
    EXPECT_EQ(mgr.sequenceCachePolicyInfo(id).kind, CachePolicy::rolling);
    EXPECT_EQ(mgr.cache->liveLeaseCount(), 1u);
    // An accepted configuration starts from nothing.
    ASSERT_TRUE(mgr.configureCache({1, 1}));
    EXPECT_EQ(mgr.sequenceCachePolicyInfo(id).kind, CachePolicy::none);
    EXPECT_EQ(mgr.cache->liveLeaseCount(), 0u);
    // Tokens start over with a new configuration, so a token is unique only within one
    // configuration.
    EXPECT_EQ(mgr.cache->next_lease_token, 1u);
}

// Positions are 0-based and must be below the capacity. Running out of room is reported here as
// InvalidArgument, whereas the Cache itself reports CacheLimitExceeded.
TEST_F(SequenceCacheTest, MapSequenceStepWithoutGrowth) {
    uint32_t rank4 = create(DType::f32, {1, 8, 2, 4}, {1, 8, 2, 4});
    uint32_t rank1 = create(DType::f32, {8}, {8});
    TensorStore s = mgr.tensorStore();
    // Without a cache the caller's capacity decides.
    EXPECT_EQ(*s.mapSequenceStep(rank4, 11, 12), 11u);
    EXPECT_EQ(s.mapSequenceStep(rank4, 12, 12).error(), Error::InvalidArgument);

    ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 0}));
    // With one, axis 1 is the capacity for rank >= 2, the caller's for rank 1.
    EXPECT_EQ(*s.mapSequenceStep(rank4, 7, 100), 7u);
    EXPECT_EQ(s.mapSequenceStep(rank4, 8, 100).error(), Error::InvalidArgument);
    EXPECT_EQ(*s.mapSequenceStep(rank1, 20, 21), 20u);
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(rank4, SequenceCachePolicy::makeRolling({4})));
    // The ring length is axis 1 of the tensor, 8, so position 10 lands in row 2; the caller's
    // capacity of 1 is ignored.
    EXPECT_EQ(*s.mapSequenceStep(rank4, 10, 1), 2u);
    EXPECT_EQ(s.mapSequenceStep(77, 0, 1).error(), Error::InvalidArgument);
}

TEST_F(SequenceCacheTest, GrowableRefusals) {
    uint32_t rank3 = create(DType::f32, {1, 8, 2}, {1, 8, 2});
    uint32_t capped = create(DType::f32, {1, 8, 1, 1}, {1, 8, 1, 1});
    ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 0}));
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(rank3, growable(8, 2, 1, 0)));
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(capped, growable(8, 2, 1, 64)));
    TensorStore s = mgr.tensorStore();
    // Position 2 would fit the existing 8 rows, yet a growable policy on a rank 3 tensor is
    // refused even when no growth is needed.
    EXPECT_EQ(s.mapSequenceStep(rank3, 2, 8).error(), Error::InvalidArgument);
    // Position 64 needs 65 rows, one more than the maximum, so the tensor must keep its 8 rows.
    // Position 40 below needs 41 and goes 8, 16, 32, 64.
    EXPECT_EQ(s.mapSequenceStep(capped, 64, 8).error(), Error::InvalidArgument);
    EXPECT_EQ(rec(capped).shape[1], 8u);
    // Growth stops at the maximum.
    EXPECT_EQ(*s.mapSequenceStep(capped, 40, 8), 40u);
    EXPECT_EQ(rec(capped).shape[1], 64u);
    EXPECT_EQ(*s.mapSequenceStep(capped, 63, 8), 63u);
}

// A growable [2, 8, 2, 4] cache at t = 8 grows to [2, 16, 2, 4], wherever it
// lives, keeping rows 0-7 of each batch row and zeroing rows 8-15.
TEST_F(SequenceCacheTest, MapSequenceStepGrowsKeepingContents) {
    // d2d is the expected number of device-to-device copies: one per batch row when a single tile
    // grows in place on the device, none when the data goes through the host. grown_tiles shows
    // that the new tile spans the whole grown axis 1.
    struct Case {
        const char* name;
        Sizes tiles;
        bool on_device;
        Sizes grown_tiles;
        size_t d2d;
    } cases[] = {
        {"host, tiled along axis 1", {1, 4, 2, 4}, false, {1, 16, 2, 4}, 0},
        {"device, one tile: grown on the device", {2, 8, 2, 4}, true, {2, 16, 2, 4}, 2},
        {"device, several tiles: through the host", {1, 8, 2, 4}, true, {2, 16, 2, 4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = createF32({2, 8, 2, 4}, c.tiles);
        if (c.on_device) {
            ASSERT_TRUE(mgr.moveTensor(id, kDev0, dev.iface(), c.tiles, 64));
        }
        // Takes a reference and sets the workspace flag first, so the checks below can tell
        // whether growth carries both over.
        mgr.retainTensor(id);
        ASSERT_TRUE(mgr.markWorkspaceTensor(id));
        ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 0}));
        ASSERT_TRUE(mgr.registerSequenceCachePolicy(id, growable(8, 2, 1, 0)));
        const size_t d2d_before = dev.copiesD2D();

        EXPECT_EQ(*mgr.tensorStore().mapSequenceStep(id, 8, 8), 8u);
        EXPECT_EQ(toSizes(rec(id).shape), (Sizes{2, 16, 2, 4}));
        EXPECT_EQ(toSizes(rec(id).tile_shape), c.grown_tiles);
        EXPECT_EQ(rec(id).onDevice(), c.on_device);
        EXPECT_EQ(dev.copiesD2D() - d2d_before, c.d2d);
        // The plan that holds the tensor still holds it.
        EXPECT_EQ(*mgr.tensorProgramRefs(id), 1u);
        EXPECT_TRUE(rec(id).workspace_owned);
        const auto before = iota(2 * 8 * 8);
        const auto after = readF32(id);
        for (size_t b = 0; b < 2; ++b)
            for (size_t r = 0; r < 16; ++r)
                for (size_t k = 0; k < 8; ++k) {
                    // A cache row holds 2 * 4 = 8 values. Batch 1 started at row 8 and now starts
                    // at row 16, so its first value, 65, moves from index 64 to index 128. Copying
                    // the old data as one block would misplace it.
                    float want = r < 8 ? before[(b * 8 + r) * 8 + k] : 0.0f;
                    ASSERT_EQ(after[(b * 16 + r) * 8 + k], want) << b << " " << r << " " << k;
                }
        EXPECT_EQ(mgr.cache->record(id)->state.growable.logical_capacity_tokens, 16u);
    }
}

// Growing 1024 rows to 2048 takes the tensor from 8 to 16 MiB. The single batch row needs one
// device copy and no read-back.
TEST(DeviceGrowth, StaysOnTheDeviceWithoutAHostCopyOfTheCache) {
    // Records the largest single host allocation.
    struct Largest final : Allocator {
        size_t largest = 0;
        void* rawAlloc(size_t len, size_t align) noexcept override {
            if (len > largest) largest = len;
            return pageAllocator().rawAlloc(len, align);
        }
        void rawFree(void* p, size_t len, size_t align) noexcept override { pageAllocator().rawFree(p, len, align); }
    } a;
    HostDeviceMemory mem;
    StorageManager mgr(a);
    const Sizes shape = {1, 1024, 16, 128};  // 8 MiB of f32, one tile
    uint32_t id = *mgr.createTiledTensor(DType::f32, shape, shape, {64, 0});
    ASSERT_TRUE(mgr.moveTensor(id, kDev0, mem.iface(), shape, 64));
    // Forgets what creation and the move allocated, so only the growth is measured.
    a.largest = 0;
    ASSERT_TRUE(mgr.ensureTensorAxisCapacity(id, 2048));
    EXPECT_EQ((*mgr.getConst(id))->shape[1], 2048u);
    EXPECT_EQ(mem.copiesD2D(), 1u);
    EXPECT_EQ(mem.copiesD2H(), 0u);
    // Only the 4 MiB zero chunk; nothing the size of the 16 MiB cache.
    EXPECT_LE(a.largest, size_t(4) << 20);
    // The buffers must be released before they are counted, and mgr would otherwise live until the
    // end of the test.
    mgr.deinit();
    EXPECT_EQ(mem.liveBuffers(), 0u);
}

// alloc_after and copy_after give how many device operations succeed before one fails, with -1 for
// no failure. Uploads and read-backs share the copy count: four tiles take four read-backs, so
// copy_after = 4 fails the upload that follows.
TEST_F(SequenceCacheTest, FailedDeviceGrowthLeavesTensorUnchanged) {
    const Sizes one_tile = {2, 8, 2, 4}, four_tiles = {1, 4, 2, 4};
    struct Case { const char* name; Sizes tiles; long alloc_after, copy_after; Error err; } cases[] = {
        {"one tile: buffer refused", one_tile, 0, -1, Error::OutOfMemory},
        {"one tile: zeroing upload fails", one_tile, -1, 0, Error::InvalidArgument},
        {"one tile: row copy fails", one_tile, -1, 2, Error::InvalidArgument},
        // Through the host: reading the tiles back, or uploading the grown tensor, fails.
        {"tiles: read-back fails", four_tiles, -1, 0, Error::InvalidArgument},
        {"tiles: grown buffer refused", four_tiles, 0, -1, Error::OutOfMemory},
        {"tiles: grown upload fails", four_tiles, -1, 4, Error::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = createF32({2, 8, 2, 4}, c.tiles);
        ASSERT_TRUE(mgr.moveTensor(id, kDev0, dev.iface(), c.tiles, 64));
        // Copied out because the record's handle list could be replaced by the growth; equal
        // handles afterwards show that the original buffers are still in use.
        const std::vector<DeviceHandle> handles(rec(id).tile_handles.begin(), rec(id).tile_handles.end());
        const size_t live = dev.liveBuffers();
        dev.failAllocAfter(c.alloc_after);
        dev.failCopiesAfter(c.copy_after);
        EXPECT_EQ(mgr.ensureTensorAxisCapacity(id, 16).error(), c.err);
        // Failing must be off before readF32, which itself copies from the device.
        dev.failAllocAfter(-1);
        dev.failCopiesAfter(-1);
        // An equal count means that any new buffer made before the failure was freed again.
        EXPECT_EQ(dev.liveBuffers(), live);
        EXPECT_TRUE(rec(id).onDevice());
        EXPECT_EQ(std::vector<DeviceHandle>(rec(id).tile_handles.begin(), rec(id).tile_handles.end()), handles);
        EXPECT_EQ(toSizes(rec(id).tile_shape), c.tiles);
        EXPECT_EQ(rec(id).shape[1], 8u);
        EXPECT_EQ(readF32(id), iota(128));
    }
}

TEST_F(SequenceCacheTest, AxisGrowthRefusals) {
    uint32_t rank1 = createF32({8}, {8});
    // 32 and 64 are both whole numbers of 32-value blocks, so the refusal below is due to the
    // quantized type and not to the extent.
    uint32_t quant = create(DType::q8_0, {2, 32}, {2, 32}, 1);
    uint32_t host = createF32({2, 4}, {2, 4});
    EXPECT_EQ(mgr.ensureTensorAxisCapacity(rank1, 16).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.ensureTensorAxisCapacity(quant, 64).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.ensureTensorAxisCapacity(99, 16).error(), Error::InvalidArgument);
    ASSERT_TRUE(mgr.ensureTensorAxisCapacity(host, 3));  // already large enough
    EXPECT_EQ(rec(host).shape[1], 4u);
    // Asking for fewer rows than exist is an error at this level, whereas ensureTensorAxisCapacity
    // accepts it and does nothing. An equal extent passes in both.
    EXPECT_EQ(growAxisPreserveScalar(rec(host), 1, 3).error(), Error::InvalidArgument);
    ASSERT_TRUE(growAxisPreserveScalar(rec(host), 1, 4));
    ASSERT_TRUE(mgr.moveTensor(host, kDev0, dev.iface(), Sizes{2, 4}, 64));
    // This function works on host tensors only; the same tensor was accepted before the move.
    EXPECT_EQ(growAxisPreserveScalar(rec(host), 1, 8).error(), Error::InvalidArgument);
}

TEST_F(SequenceCacheTest, RollingRelayoutKeepsRecentHistory) {
    for (bool on_device : {false, true}) {
        SCOPED_TRACE(on_device ? "device" : "host");
        uint32_t id = create(DType::f32, {1, 4, 1, 1}, {1, 4, 1, 1});
        // Positions 0-5 written into a ring of 4: rows hold positions 4, 5, 2, 3.
        std::vector<float> ring = {104, 105, 102, 103};
        ASSERT_TRUE(mgr.writeFromPackedScalar(id, bytesOf(ring)));
        if (on_device) {
            ASSERT_TRUE(mgr.moveTensor(id, kDev0, dev.iface(), Sizes{1, 4, 1, 1}, 64));
        }
        const size_t ends[] = {6};
        // The row keeps min(end, history, old ring) = min(6, 3, 4) = 3 positions: 3, 4 and 5. They
        // sit in old rows 3, 0 and 1 and move to position mod 8, rows 3, 4 and 5. Position 2 is
        // older than the history and is dropped.
        ASSERT_TRUE(mgr.ensureRollingCacheCapacity(id, 8, 3, ends));
        EXPECT_EQ(readF32(id), (std::vector<float>{0, 0, 0, 103, 104, 105, 0, 0}));
        EXPECT_EQ(rec(id).onDevice(), on_device);
        ASSERT_TRUE(mgr.ensureRollingCacheCapacity(id, 8, 3, ends));  // already large enough
    }
}

TEST_F(SequenceCacheTest, RollingRelayoutOutOfMemoryLeavesTheRingAsItWas) {
    // Every allocation of the re-layout can fail in turn; each failure leaves
    // the old ring with its contents, never a grown ring in the old layout.
    uint32_t id = create(DType::f32, {1, 4, 1, 1}, {1, 4, 1, 1});
    const std::vector<float> ring = {104, 105, 102, 103};
    ASSERT_TRUE(mgr.writeFromPackedScalar(id, bytesOf(ring)));
    const size_t ends[] = {6};
    // Allows one more allocation on each pass until the call succeeds, so the number of
    // allocations need not be known here.
    for (long ok_allocs = 0;; ++ok_allocs) {
        SCOPED_TRACE(ok_allocs);
        alloc.failAfter(ok_allocs);
        Status s = mgr.ensureRollingCacheCapacity(id, 8, 3, ends);
        // Turned off before the checks so that they cannot fail on the armed allocator.
        alloc.failAfter(-1);
        if (s) break;
        EXPECT_EQ(s.error(), Error::OutOfMemory);
        EXPECT_EQ(rec(id).shape[1], 4u);
        EXPECT_EQ(readF32(id), ring);
        // Ends the loop if the call keeps failing.
        ASSERT_LT(ok_allocs, 20);
    }
    EXPECT_EQ(readF32(id), (std::vector<float>{0, 0, 0, 103, 104, 105, 0, 0}));
}

TEST_F(SequenceCacheTest, RollingRelayoutPerBatchRow) {
    uint32_t id = create(DType::f32, {2, 3, 1, 2}, {1, 3, 1, 2});
    // Batch 0 saw positions 0-1 (rows 0, 1); batch 1 saw 0-4 (rows: 3, 4, 2).
    std::vector<float> v = {10, 11, 20, 21, 0, 0, 33, 34, 43, 44, 23, 24};
    ASSERT_TRUE(mgr.writeFromPackedScalar(id, bytesOf(v)));
    // One end per batch row, each the position after the last one written.
    const size_t ends[] = {2, 5};
    // Batch 0 keeps min(2, 8, 3) = 2 positions, and batch 1 keeps min(5, 8, 3) = 3. Position 3 of
    // batch 1 moves from row 3 mod 3 = 0 to row 3 mod 5 = 3.
    ASSERT_TRUE(mgr.ensureRollingCacheCapacity(id, 5, 8, ends));
    // History 8 keeps everything the old ring held: min(end, 8, 3).
    std::vector<float> want(2 * 5 * 2, 0.0f);
    auto put = [&](size_t b, size_t row, float x, float y) {
        want[(b * 5 + row) * 2] = x;
        want[(b * 5 + row) * 2 + 1] = y;
    };
    put(0, 0, 10, 11);
    put(0, 1, 20, 21);
    put(1, 2, 23, 24);
    put(1, 3, 33, 34);
    put(1, 4, 43, 44);
    EXPECT_EQ(readF32(id), want);
}

// The re-layout takes only rank 4 scalar tensors, with exactly one end per batch row.
TEST_F(SequenceCacheTest, RollingRelayoutRefusals) {
    uint32_t rank2 = createF32({4, 4}, {4, 4});
    uint32_t rank5 = createF32({1, 4, 1, 1, 1}, {1, 4, 1, 1, 1});
    uint32_t quant = create(DType::q8_0, {1, 4, 1, 32}, {1, 4, 1, 32}, 3);
    uint32_t ok4 = createF32({2, 4, 1, 1}, {2, 4, 1, 1});
    const size_t one[] = {4};
    const size_t two[] = {4, 4};
    EXPECT_EQ(mgr.ensureRollingCacheCapacity(rank2, 8, 2, one).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.ensureRollingCacheCapacity(rank5, 8, 2, one).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.ensureRollingCacheCapacity(quant, 8, 2, one).error(), Error::InvalidArgument);
    // This tensor has the right rank and type, so the cause is the single end given for two batch
    // rows.
    EXPECT_EQ(mgr.ensureRollingCacheCapacity(ok4, 8, 2, one).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.ensureRollingCacheCapacity(99, 8, 2, two).error(), Error::InvalidArgument);
    EXPECT_EQ(rec(ok4).shape[1], 4u);
}

TEST_F(SequenceCacheTest, ZeroDeviceRangeUsesFourMiBChunks) {
    const size_t n = size_t(9) << 20;
    // Four bytes are left on each side of the zeroed range, so a write outside it would show up
    // against the 0xAB fill.
    DeviceHandle h = *dev.iface().alloc(n + 8, 64);
    std::memset(dev.bytes(h).data(), 0xAB, n + 8);
    const size_t uploads = dev.copiesH2D();
    ASSERT_TRUE(grow::zeroDeviceRange(mgr, dev.iface(), h, 4, n));
    // 9 MiB is sent as 4 + 4 + 1 MiB. An empty range must add no upload.
    EXPECT_EQ(dev.copiesH2D() - uploads, 3u);
    auto b = dev.bytes(h);
    EXPECT_EQ(b[3], 0xAB);
    EXPECT_EQ(b[4], 0);
    EXPECT_EQ(b[4 + n - 1], 0);
    EXPECT_EQ(b[4 + n], 0xAB);
    ASSERT_TRUE(grow::zeroDeviceRange(mgr, dev.iface(), h, 0, 0));
    EXPECT_EQ(dev.copiesH2D() - uploads, 3u);
    // Lets the first chunk through and fails the second, whose error must reach the caller.
    dev.failCopiesAfter(1);
    EXPECT_EQ(grow::zeroDeviceRange(mgr, dev.iface(), h, 0, n).error(), Error::InvalidArgument);
    dev.failCopiesAfter(-1);
    // Offset plus length overflows size_t. Copies work again by now, so the refusal comes from the
    // range check.
    EXPECT_EQ(grow::zeroDeviceRange(mgr, dev.iface(), h, SIZE_MAX - 2, 8).error(), Error::InvalidArgument);
    // Allocated directly from the device, so the manager will not free it, and the fixture would
    // count it as leaked.
    dev.iface().free(h);
}
