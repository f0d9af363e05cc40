/*
 * Checks how callers reach the tiles of a tensor through a TensorStore, which pairs a context
 * pointer with a table of functions. The first tests work on tile indexes and on a bare table
 * without a manager; the others borrow tiles from a manager, on the host as bytes and on a device
 * as a buffer handle. A borrow carries a token that is handed back on release: it names a lease in
 * the manager's cache, or is 0 when no lease was taken. Write borrows also advance the generation
 * that a tensor's meta reports, so that cached results can be told from stale ones.
 */
#include "core/tensor_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "manager_fixture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

// Keeps the four vectors that meta() builds a TensorMeta from; the tests hold it in a local for as
// long as they use the meta.
struct MetaHolder {
    Sizes shape, tiles, counts, strides;
    TensorMeta meta() const { return TensorMeta{shape, tiles, counts, strides, DType::f32, uint8_t(shape.size())}; }
};

// Works out a row-major grid of tiles. Counts round up, so a short tile at the edge counts as one:
// {5, 7, 9} in tiles of {2, 4, 4} gives counts 3, 2, 3 and strides 6, 3, 1.
MetaHolder holder(Sizes shape, Sizes tiles) {
    MetaHolder h{shape, tiles, Sizes(shape.size()), Sizes(shape.size())};
    size_t s = 1;
    // Goes from the last axis to the first because a stride is the product of the counts after it.
    for (size_t i = shape.size(); i-- > 0;) {
        h.counts[i] = (shape[i] + tiles[i] - 1) / tiles[i];
        h.strides[i] = s;
        s *= h.counts[i];
    }
    return h;
}

}  // namespace

TEST(TileIndex, EncodeAndDecode) {
    MetaHolder h = holder({5, 7, 9}, {2, 4, 4});  // counts 3, 2, 3
    TensorMeta m = h.meta();
    EXPECT_EQ(*encodeTileIndex(m, Sizes{2, 1, 2}), 2u * 6 + 1 * 3 + 2);
    Sizes out(3);
    ASSERT_TRUE(decodeTileCoords(m, 17, out));
    EXPECT_EQ(out, (Sizes{2, 1, 2}));
    EXPECT_EQ(encodeTileIndex(m, Sizes{3, 0, 0}).error(), Error::InvalidArgument);  // equal to its count
    EXPECT_EQ(encodeTileIndex(m, Sizes{0, 0}).error(), Error::InvalidArgument);     // too few coordinates
    EXPECT_EQ(encodeTileIndex(m, Sizes{}).error(), Error::InvalidArgument);
    Sizes short_out(2);
    EXPECT_EQ(decodeTileCoords(m, 0, short_out).error(), Error::InvalidArgument);
}

TEST(TileIndex, ProjectOntoBroadcastInput) {
    MetaHolder in = holder({1, 6}, {1, 2});  // counts 1, 3
    // Output coordinates are matched with the input's axes from the end, so for {2, 5, 1} axis 0
    // sees 5 and axis 1 sees 1. Trailing coordinates, where given, fill the last input axes, and
    // the output supplies the ones before them.
    struct Case {
        const char* name;
        Sizes out;
        Sizes trailing;
        std::optional<uint8_t> mask;
        bool ok;
        size_t index;
    } cases[] = {
        {"extent-1 axis broadcasts", {2, 5, 1}, {}, std::nullopt, true, 1},
        {"mask bit 1 broadcasts axis 0", {2, 5, 1}, {}, uint8_t(0x2), true, 1},
        {"mask bit 2 only: axis 0 keeps 5", {2, 5, 1}, {}, uint8_t(0x4), false, 0},
        {"trailing coordinate given", {2, 0}, {2}, std::nullopt, true, 2},
        {"too few output coordinates", {1}, {}, std::nullopt, false, 0},
        {"trailing out of range", {0}, {3}, std::nullopt, false, 0},
        {"more trailing than axes", {}, {0, 0, 0}, std::nullopt, false, 0},
    };
    // Axis 0 has a single tile. Without a mask its extent of 1 makes it broadcast and the 5
    // becomes 0; with a mask the bits decide instead, so when axis 0 is not marked the 5 stands
    // and is out of range.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = projectTileIndex(in.meta(), c.out, c.trailing, c.mask);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*r, c.index);
        else EXPECT_EQ(r.error(), Error::InvalidArgument);
    }
    MetaHolder rank9 = holder(Sizes(9, 1), Sizes(9, 1));
    EXPECT_EQ(projectTileIndex(rank9.meta(), Sizes(9, 0), {}, std::nullopt).error(), Error::InvalidArgument);
}

TEST(TensorStoreWrappers, AbsentOptionalSlots) {
    // The seven entries filled in here are set and the rest stay null. The table is static because
    // the store keeps a pointer to it, and the functions ignore their context, which is why that
    // may be null.
    static constexpr TensorStore::VTable kBare = {
        .meta = [](void*, uint32_t) -> Result<TensorMeta> { return fail(Error::InvalidArgument); },
        .acquireTileConst = [](void*, uint32_t, size_t, size_t) -> Result<TileRefConst> { return fail(Error::InvalidArgument); },
        .acquireTileMut = [](void*, uint32_t, size_t, size_t) -> Result<TileRefMut> { return fail(Error::InvalidArgument); },
        .acquireTileConstLinear = [](void*, uint32_t, size_t) -> Result<TileRefConst> { return fail(Error::InvalidArgument); },
        .acquireTileMutLinear = [](void*, uint32_t, size_t) -> Result<TileRefMut> { return fail(Error::InvalidArgument); },
        .releaseConst = [](void*, size_t) {},
        .releaseMut = [](void*, size_t) {},
    };
    TensorStore s{nullptr, &kBare};
    EXPECT_EQ(s.sequenceCachePolicyInfo(0).kind, CachePolicy::none);
    // With no mapping a step stands for itself as long as it is below the capacity: 3 of 4 is
    // accepted, 4 of 4 is not, and a capacity of 0 leaves no valid step.
    EXPECT_EQ(*s.mapSequenceStep(0, 3, 4), 3u);
    EXPECT_EQ(s.mapSequenceStep(0, 4, 4).error(), Error::InvalidArgument);
    EXPECT_EQ(s.mapSequenceStep(0, 0, 0).error(), Error::InvalidArgument);
    EXPECT_EQ(s.swapTensors(0, 1).error(), Error::InvalidArgument);
    EXPECT_FALSE(s.deviceTile(0, 0)->has_value());
    s.prefetch(0, 0, 0);
    s.prefetchLinear(0, 0);
    // Without the lend slots a borrow into a kept reference is an acquire.
    TileRefConst c;
    TileRefMut m;
    EXPECT_EQ(s.lendTileConstLinear(0, 0, c).error(), Error::InvalidArgument);
    EXPECT_EQ(s.lendTileMutLinear(0, 0, m).error(), Error::InvalidArgument);
}

using TensorStoreTest = ManagerTest;

TEST_F(TensorStoreTest, MetaAndLendingByCoordinates) {
    uint32_t id = createF32({5, 7}, {4, 4});
    TensorStore s = mgr.tensorStore();
    TensorMeta m = *s.meta(id);
    EXPECT_EQ(toSizes(m.tile_counts), (Sizes{2, 2}));
    EXPECT_EQ(m.rank, 2);
    EXPECT_EQ(s.meta(9).error(), Error::InvalidArgument);

    // Tile (1, 1) is the corner: one row of three floats, 12 bytes, with a row stride of 12 and
    // not the 16 of a full tile.
    TileRefConst t3 = *s.acquireTileConst(id, 1, 1);
    EXPECT_EQ(t3.bytes.size(), 12u);
    EXPECT_EQ(t3.shape_mem[0], 1u);
    EXPECT_EQ(t3.shape_mem[1], 3u);
    EXPECT_EQ(t3.strides_mem[0], 12);
    EXPECT_EQ(t3.token, 0u);
    const float* f = reinterpret_cast<const float*>(t3.bytes.data());
    EXPECT_EQ(f[0], 33.0f);  // element (4, 4)
    BufferViewConst bv = t3.bufferView();
    EXPECT_EQ(bv.len, 12u);
    EXPECT_EQ(bv.layout.rank, 2);
    EXPECT_EQ(bv.layout.shape[1], 3u);

    TileRefMut w = *s.acquireTileMutLinear(id, 0);
    reinterpret_cast<float*>(w.bytes.data())[0] = -1.0f;
    s.releaseMut(w.token);
    s.releaseConst(t3.token);
    EXPECT_EQ(readF32(id)[0], -1.0f);

    EXPECT_EQ(s.acquireTileConst(id, 2, 0).error(), Error::InvalidArgument);
    EXPECT_EQ(s.acquireTileMutLinear(id, 4).error(), Error::InvalidArgument);
    EXPECT_EQ(s.acquireTileConst(40, 0, 0).error(), Error::InvalidArgument);
}

// Two coordinates cannot name a tile in three axes. By linear index, tile 7 is (1, 1, 1) of the 2
// by 2 by 2 grid, and what is left for it is 3 - 2 and 5 - 4, one element along each of the last
// two axes.
TEST_F(TensorStoreTest, RankThreeOnlyByLinearIndex) {
    uint32_t id = createF32({2, 3, 5}, {1, 2, 4});
    TensorStore s = mgr.tensorStore();
    EXPECT_EQ(s.acquireTileConst(id, 0, 0).error(), Error::InvalidArgument);
    EXPECT_EQ(s.acquireTileMut(id, 0, 0).error(), Error::InvalidArgument);
    auto t = s.acquireTileConstLinear(id, 7);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->rank, 3);
    EXPECT_EQ(t->shape_mem[1], 1u);
    EXPECT_EQ(t->shape_mem[2], 1u);
}

TEST_F(TensorStoreTest, DeviceTilesAreNotLentButHandedOut) {
    uint32_t id = createF32({8, 8}, {4, 4});
    uint32_t host = createF32({8, 8}, {4, 4});
    ASSERT_TRUE(mgr.moveTensor(id, kDev0, dev.iface(), Sizes{4, 4}, 64));
    TensorStore s = mgr.tensorStore();
    // A borrow hands out host bytes, which a tensor on a device does not have. deviceTile gives
    // the buffer handle instead, with length and strides in bytes as for a host tile.
    EXPECT_EQ(s.acquireTileConst(id, 0, 1).error(), Error::InvalidArgument);
    EXPECT_EQ(s.acquireTileMutLinear(id, 1).error(), Error::InvalidArgument);
    auto d = s.deviceTile(id, 1);
    ASSERT_TRUE(d && d->has_value());
    EXPECT_EQ((*d)->handle, rec(id).tile_handles[1]);
    EXPECT_EQ((*d)->len, 64u);
    EXPECT_EQ((*d)->shape_mem[0], 4u);
    EXPECT_EQ((*d)->strides_mem[0], 16);
    EXPECT_FALSE(s.deviceTile(host, 1)->has_value());
    EXPECT_EQ(s.deviceTile(id, 4).error(), Error::InvalidArgument);
    EXPECT_EQ(s.deviceTile(99, 0).error(), Error::InvalidArgument);

    // An alias hands out its owner's buffers with its own layout.
    uint32_t alias = createMeta(DType::f32, {8, 8}, {4, 4});
    ASSERT_TRUE(mgr.aliasTensorBacking(alias, id));
    auto da = s.deviceTile(alias, 2);
    ASSERT_TRUE(da && da->has_value());
    EXPECT_EQ((*da)->handle, rec(id).tile_handles[2]);
}

TEST_F(TensorStoreTest, AliasLendsOwnerBytesAtItsOwnOffsets) {
    uint32_t owner = createF32({64}, {64});
    uint32_t alias = createMeta(DType::f32, {2, 8}, {1, 8});  // tiles at 0 and 64
    ASSERT_TRUE(mgr.aliasTensorBacking(alias, owner));
    TensorStore s = mgr.tensorStore();
    TileRefConst t = *s.acquireTileConst(alias, 1, 0);
    // The alias lays its own tiles over the owner's bytes. Its rows take 32 bytes but start 64
    // apart, so tile 1 begins at the owner's element 16, whose value is 17.
    EXPECT_EQ(t.bytes.data(), rec(owner).data.data() + 64);
    EXPECT_EQ(t.bytes.size(), 32u);
    EXPECT_EQ(reinterpret_cast<const float*>(t.bytes.data())[0], 17.0f);
    EXPECT_EQ(s.meta(alias)->shape[0], 2u);
    // An alias reaching beyond its owner's storage is not lent.
    uint32_t big = createMeta(DType::f32, {4, 32}, {1, 32});
    // Aliasing succeeds although the alias needs more than the owner's 256 bytes; the limit is
    // checked for a tile when it is lent. Tiles of 128 bytes put tile 1 at 128 to 256, which just
    // fits, and tile 2 past the end.
    ASSERT_TRUE(mgr.aliasTensorBacking(big, owner));
    EXPECT_TRUE(s.acquireTileConst(big, 1, 0));
    EXPECT_EQ(s.acquireTileConst(big, 2, 0).error(), Error::InvalidArgument);
}

TEST_F(TensorStoreTest, LeasesOnlyForTensorsWithAPolicy) {
    uint32_t rolling = createF32({1, 4, 1, 1}, {1, 4, 1, 1});
    uint32_t plain = createF32({4}, {4});
    TensorStore s = mgr.tensorStore();
    // Without a cache nothing is recorded.
    EXPECT_EQ(s.acquireTileConstLinear(rolling, 0)->token, 0u);
    s.releaseConst(0);

    ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 2}));
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(rolling, SequenceCachePolicy::makeRolling({3})));
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(plain, SequenceCachePolicy::none()));
    TileRefConst a = *s.acquireTileConstLinear(rolling, 0);
    TileRefMut b = *s.acquireTileMutLinear(rolling, 0);
    // Tokens count up from 1, since 0 already says that no lease was taken, and read and write
    // borrows draw from one sequence.
    EXPECT_EQ(a.token, 1u);
    EXPECT_EQ(b.token, 2u);
    auto lease = mgr.cache->lease(2);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->is_mut);
    EXPECT_EQ(lease->tensor_id, rolling);
    // The limit is reached: a policy tensor is refused, a none tensor is lent.
    EXPECT_EQ(s.acquireTileConstLinear(rolling, 0).error(), Error::InvalidArgument);
    EXPECT_EQ(s.acquireTileConst(plain, 0, 0)->token, 0u);
    s.releaseMut(b.token);
    EXPECT_EQ(s.acquireTileConstLinear(rolling, 0)->token, 3u);  // a refused loan takes no token
    EXPECT_EQ(mgr.cache->liveLeaseCount(), 2u);
    s.releaseConst(12345);  // unknown: ignored
    EXPECT_EQ(mgr.cache->liveLeaseCount(), 2u);
}

// A borrow written into a reference the borrower keeps is the acquired
// one, field for field, over whatever that reference held before; a
// refused borrow is refused the same way.
TEST_F(TensorStoreTest, LendIntoKeptReferenceIsTheAcquiredOne) {
    const uint32_t edges = createF32({5, 7}, {4, 4});
    const uint32_t even = createF32({8, 12}, {4, 4});
    const uint32_t rank3 = createF32({2, 3, 5}, {1, 2, 4});
    const uint32_t owner = createF32({64}, {64});
    const uint32_t alias = createMeta(DType::f32, {2, 8}, {1, 8});
    ASSERT_TRUE(mgr.aliasTensorBacking(alias, owner));
    const uint32_t on_device = createF32({8, 8}, {4, 4});
    ASSERT_TRUE(mgr.moveTensor(on_device, kDev0, dev.iface(), Sizes{4, 4}, 64));
    TensorStore s = mgr.tensorStore();
    // Fills a reference with junk so that a field the lend forgets to write fails a comparison
    // below. bytes is put back to a proper empty value; the other fields keep the junk.
    const auto stale = [](auto& ref) {
        std::memset(static_cast<void*>(&ref), 0xA5, sizeof ref);
        ref.bytes = {};
    };
    struct Case {
        const char* name;
        uint32_t id;
        size_t tile;
    } lent[] = {{"edge tile", edges, 3}, {"inner tile", edges, 0}, {"even tiles", even, 5},
                {"rank 3", rank3, 7},    {"alias", alias, 1}};
    for (const Case& c : lent) {
        SCOPED_TRACE(c.name);
        const TileRefConst want = *s.acquireTileConstLinear(c.id, c.tile);
        TileRefConst got;
        stale(got);
        ASSERT_TRUE(s.lendTileConstLinear(c.id, c.tile, got));
        TileRefMut got_mut;
        stale(got_mut);
        ASSERT_TRUE(s.lendTileMutLinear(c.id, c.tile, got_mut));
        EXPECT_EQ(got.bytes.data(), want.bytes.data());
        EXPECT_EQ(got.bytes.size(), want.bytes.size());
        EXPECT_EQ(got_mut.bytes.data(), want.bytes.data());
        EXPECT_EQ(got_mut.bytes.size(), want.bytes.size());
        // Goes over all kTileRefRank entries, beyond the rank too, so a lend must also write the
        // unused ones as acquire does instead of leaving old values there.
        for (size_t i = 0; i < kTileRefRank; ++i) {
            EXPECT_EQ(got.shape_mem[i], want.shape_mem[i]);
            EXPECT_EQ(got.strides_mem[i], want.strides_mem[i]);
            EXPECT_EQ(got_mut.shape_mem[i], want.shape_mem[i]);
            EXPECT_EQ(got_mut.strides_mem[i], want.strides_mem[i]);
        }
        EXPECT_EQ(got.dtype, want.dtype);
        EXPECT_EQ(got.rank, want.rank);
        EXPECT_EQ(got.token, 0u);
        EXPECT_EQ(got_mut.token, 0u);
    }
    struct Refused {
        const char* name;
        uint32_t id;
        size_t tile;
    } refused[] = {{"tile equal to N", edges, 4}, {"even tiles: tile equal to N", even, 6},
                   {"unknown tensor", 99, 0},      {"device tensor", on_device, 0}};
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        TileRefConst got;
        TileRefMut got_mut;
        EXPECT_EQ(s.acquireTileConstLinear(c.id, c.tile).error(), Error::InvalidArgument);
        EXPECT_EQ(s.lendTileConstLinear(c.id, c.tile, got).error(), Error::InvalidArgument);
        EXPECT_EQ(s.lendTileMutLinear(c.id, c.tile, got_mut).error(), Error::InvalidArgument);
    }
    // A write borrow marks the data written; a lease is taken as by acquire
    // and refused at the limit the same way.
    const uint64_t before = mgr.dataGeneration(even);
    TileRefMut w;
    ASSERT_TRUE(s.lendTileMutLinear(even, 0, w));
    EXPECT_GT(mgr.dataGeneration(even), before);
    ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 1}));
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(even, SequenceCachePolicy::makeRolling({3})));
    TileRefConst leased;
    ASSERT_TRUE(s.lendTileConstLinear(even, 0, leased));
    EXPECT_EQ(leased.token, 1u);
    EXPECT_EQ(s.lendTileConstLinear(even, 1, leased).error(), Error::InvalidArgument);
    s.releaseConst(1);
    EXPECT_EQ(mgr.cache->liveLeaseCount(), 0u);
}

// Caches of tensor data key on the generation a meta hands out: no write
// after it may leave the tensor (or an alias of its storage) at that value,
// while writes nobody has looked at in between share one.
TEST_F(TensorStoreTest, WritesAfterAGenerationIsReadChangeIt) {
    const uint32_t owner = createF32({64}, {64});
    const uint32_t alias = createMeta(DType::f32, {2, 8}, {1, 8});
    ASSERT_TRUE(mgr.aliasTensorBacking(alias, owner));
    const uint32_t other = createF32({8}, {8});
    TensorStore s = mgr.tensorStore();
    TileRefMut w;
    // read is the id whose meta is asked, written the id whose tile is borrowed. With an alias the
    // two differ, but the storage is the same, so a write through one must show in the other.
    struct Case {
        const char* name;
        uint32_t read, written;
    } cases[] = {{"the tensor itself", other, other},
                 {"an alias, its owner written", alias, owner},
                 {"an owner, its alias written", owner, alias}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s.lendTileMutLinear(c.written, 0, w));
        // Reading the meta also marks the value as seen, and that is what obliges the next write
        // to move on to a new one.
        const uint64_t seen = s.meta(c.read)->data_generation;
        ASSERT_TRUE(s.lendTileMutLinear(c.written, 0, w));
        const uint64_t after = s.meta(c.read)->data_generation;
        EXPECT_GT(after, seen);
        // Unread, further writes keep the serial where it is.
        ASSERT_TRUE(s.lendTileMutLinear(c.written, 0, w));
        // Taken after the first write since the meta was read, which did advance the serial. The
        // two writes below find its value unseen and share it.
        const uint64_t serial = mgr.write_serial;
        ASSERT_TRUE(s.lendTileMutLinear(c.written, 0, w));
        ASSERT_TRUE(s.lendTileMutLinear(c.written, 0, w));
        EXPECT_EQ(mgr.write_serial, serial);
        EXPECT_GT(s.meta(c.read)->data_generation, after);
    }
}

TEST_F(TensorStoreTest, ConcurrentLendingKeepsLeaseTableConsistent) {
    uint32_t id = createF32({1, 64, 1, 1}, {1, 64, 1, 1});
    ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 6}));
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(id, SequenceCachePolicy::makeRolling({8})));
    TensorStore s = mgr.tensorStore();
    // Eight threads compete for six leases, so borrows can be refused; how many are varies from
    // run to run, and the checks do not depend on it.
    constexpr int kThreads = 8, kIters = 4000;
    std::vector<std::vector<size_t>> tokens(kThreads);
    std::atomic<int> refused{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < kThreads; ++w) {
        // w is captured by value, since the loop goes on changing it while the thread runs. Each
        // thread appends to its own vector, so the tokens need no lock, and they are read after
        // the join.
        pool.emplace_back([&, w] {
            for (int i = 0; i < kIters; ++i) {
                auto t = s.acquireTileMutLinear(id, 0);
                if (!t) {
                    refused.fetch_add(1);
                    continue;
                }
                tokens[w].push_back(t->token);
                EXPECT_LE(mgr.cache->liveLeaseCount(), 6u);
                s.releaseMut(t->token);
            }
        });
    }
    for (auto& t : pool) t.join();
    std::vector<size_t> all;
    for (auto& v : tokens) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a token was handed out twice";
    EXPECT_EQ(all.size() + size_t(refused.load()), size_t(kThreads) * kIters);
    EXPECT_EQ(mgr.cache->liveLeaseCount(), 0u);
    // Tokens start at 1 and refusals use none, so after n loans the next one is n + 1; a lost
    // update would leave it lower.
    EXPECT_EQ(mgr.cache->next_lease_token, all.size() + 1);
}

TEST_F(TensorStoreTest, SwapTensors) {
    uint32_t a = createF32({6}, {4}, 1.0f);
    uint32_t b = createF32({6}, {4}, 100.0f);
    TensorStore s = mgr.tensorStore();
    mgr.retainTensor(a);
    ASSERT_TRUE(s.swapTensors(a, b));
    EXPECT_EQ(readF32(a), iota(6, 100.0f));
    EXPECT_EQ(readF32(b), iota(6, 1.0f));
    EXPECT_EQ(*mgr.tensorProgramRefs(a), 1u);  // bookkeeping stays with the id

    uint32_t on_dev = createF32({6}, {4}, 50.0f);
    ASSERT_TRUE(mgr.moveTensor(on_dev, kDev0, dev.iface(), Sizes{4}, 64));
    // Storage changes hands together with its place: after this swap a is the tensor on the
    // device, and the id on_dev names the one on the host.
    ASSERT_TRUE(s.swapTensors(a, on_dev));
    EXPECT_TRUE(rec(a).onDevice());
    EXPECT_EQ(readF32(a), iota(6, 50.0f));
    EXPECT_EQ(readF32(on_dev), iota(6, 100.0f));

    // The same shape is not enough, as the storage is taken over as it lies. With 32-byte
    // alignment the second tile starts at 32 instead of 64, and tiles of 3 cut the data elsewhere.
    uint32_t other_align = *mgr.createTiledTensor(DType::f32, Sizes{6}, Sizes{4}, {32, 0});
    uint32_t other_tiles = create(DType::f32, {6}, {3});
    uint32_t other_type = create(DType::i32, {6}, {4});
    EXPECT_EQ(s.swapTensors(b, other_align).error(), Error::InvalidArgument);
    EXPECT_EQ(s.swapTensors(b, other_tiles).error(), Error::InvalidArgument);
    EXPECT_EQ(s.swapTensors(b, other_type).error(), Error::InvalidArgument);
    EXPECT_EQ(s.swapTensors(b, 99).error(), Error::InvalidArgument);
}

// A prefetch only touches memory: valid or not, it takes no lease and no
// token, and leaves the tile's bytes and later loans as they were.
TEST_F(TensorStoreTest, PrefetchTakesNoLeaseAndChangesNothing) {
    uint32_t id = createF32({1, 8, 1, 1}, {1, 4, 1, 1});
    ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 4}));
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(id, SequenceCachePolicy::makeRolling({8})));
    TensorStore s = mgr.tensorStore();
    auto first = s.acquireTileMutLinear(id, 1);
    ASSERT_TRUE(first);
    float* data = reinterpret_cast<float*>(first->bytes.data());
    // The tile was created with 5 to 8; writing 1 to 4 makes sure that the read at the end sees
    // this write and not the initial contents.
    for (int i = 0; i < 4; ++i) data[i] = float(i + 1);
    s.releaseMut(first->token);

    s.prefetchLinear(id, 1);
    s.prefetchLinear(id, 5);  // past the last tile
    s.prefetch(id, 0, 0);     // rank 4: coordinates refused
    s.prefetch(99, 0, 0);     // unknown tensor
    s.prefetchLinear(99, 0);
    EXPECT_EQ(mgr.cache->liveLeaseCount(), 0u);

    auto again = s.acquireTileConstLinear(id, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->token, first->token + 1);  // no token went to a prefetch
    const float* read = reinterpret_cast<const float*>(again->bytes.data());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(read[i], float(i + 1));
    s.releaseConst(again->token);

    // The record stays when its data is released, so the prefetch finds the tensor but no bytes,
    // unlike with the unknown id 99.
    mgr.releaseTensorData(id);
    s.prefetchLinear(id, 0);  // released data: nothing to touch, no fault
    EXPECT_EQ(mgr.cache->liveLeaseCount(), 0u);
}
