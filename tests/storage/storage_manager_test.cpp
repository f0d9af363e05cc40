/*
 * Takes tensors through creation, host and device storage, moves, copies, borrowed storage,
 * reference counts and teardown, with a fresh manager for each test. Tensors from createF32 hold
 * 1, 2, 3 and so on in logical order, so reading them back shows whether the contents survived a
 * change of tiling or place. The two test devices count buffers and copies, and they and the host
 * allocator can be told to fail. A test can thus check that a failed step left the tensor, the
 * buffers and the memory as they were.
 */
#include "storage/storage_manager.h"

#include <gtest/gtest.h>

#include <optional>

#include "manager_fixture.h"

using namespace tazu;
using namespace tazu::test;

using StorageManagerTest = ManagerTest;

// Ids count up from zero, and giving back a tensor's data does not give back its id: after tensor
// 0 is emptied the next one is still 2, and record 0 keeps its rank.
TEST_F(StorageManagerTest, IdsAreDenseAndReleasedDataKeepsTheSlot) {
    EXPECT_EQ(create(DType::f32, {4}, {4}), 0u);
    EXPECT_EQ(create(DType::f32, {4}, {4}), 1u);
    mgr.releaseTensorData(0);
    mgr.releaseTensorData(99);  // out of range: ignored
    EXPECT_EQ(create(DType::f32, {4}, {4}), 2u);
    EXPECT_FALSE(mgr.tensorHasBacking(rec(0)));
    EXPECT_EQ(rec(0).shape.size(), 1u);
    EXPECT_EQ(mgr.getConst(3).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.backingId(3).error(), Error::InvalidArgument);
    // A bad geometry leaves no record behind.
    EXPECT_EQ(mgr.createTiledTensor(DType::q8_0, Sizes{64}, Sizes{16}, {64, 0}).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.tensorCount(), 3u);
}

// Each round lets n allocations through and refuses the one after, so creation is cut off at a
// different point each time. Whatever was allocated before that point has to be given back.
TEST_F(StorageManagerTest, CreationOutOfMemoryLeavesNothing) {
    for (long n = 0; n < 4; ++n) {
        alloc.failAfter(n);
        auto id = mgr.createTiledTensor(DType::f32, Sizes{100, 100}, Sizes{64, 64}, {64, 0});
        alloc.failAfter(-1);
        if (id) continue;
        EXPECT_EQ(id.error(), Error::OutOfMemory);
    }
    // The manager's own tables and the tensors that did get made hold blocks until here, so the
    // count can be compared with zero after teardown and not before.
    mgr.deinit();
    EXPECT_EQ(alloc.liveBlocks(), 0);
}

TEST_F(StorageManagerTest, MetadataTensorGetsHostBackingOnFirstWrite) {
    uint32_t id = createMeta(DType::f32, {5, 7}, {4, 4});
    EXPECT_FALSE(mgr.tensorHasBacking(rec(id)));
    // The size comes from the tile layout, not from 35 elements times 4 bytes. Tiles of 64, 48, 16
    // and 12 bytes each start on a 64-byte boundary, at 0, 64, 128 and 192, and the last ends at
    // 204.
    EXPECT_EQ(*mgr.tensorLogicalBackingBytes(rec(id)), 204u);
    auto vals = iota(35);
    ASSERT_TRUE(mgr.writeFromPackedScalar(id, bytesOf(vals)));
    EXPECT_EQ(rec(id).data.size(), 204u);
    EXPECT_EQ(*mgr.tensorBackingBytes(id), 204u);
    EXPECT_EQ(readF32(id), vals);
}

TEST_F(StorageManagerTest, MetadataTensorLargerThanMemoryAllocatesNoData) {
    // 2^40 f32 elements: only the geometry is recorded, nothing that size is mapped.
    long before = alloc.allocations();
    auto id = mgr.createTiledTensorMetadata(DType::f32, Sizes{size_t(1) << 20, size_t(1) << 20},
                                            Sizes{4096, 4096}, {64, 0});
    ASSERT_TRUE(id) << errorName(id.error());
    EXPECT_FALSE(mgr.tensorHasBacking(rec(*id)));
    // 2^40 elements of 4 bytes make 2^42. A full tile takes 2^26 bytes, already a multiple of 64,
    // and 4096 divides both extents, so there is no padding and no short tile to account for.
    EXPECT_EQ(*mgr.tensorLogicalBackingBytes(rec(*id)), size_t(1) << 42);
    EXPECT_LT(alloc.allocations() - before, 10);
}

TEST_F(StorageManagerTest, ReserveHostBacking) {
    uint32_t id = createF32({4}, {4});
    ASSERT_TRUE(mgr.reserveHostBacking(id, 8));  // at or below the length: kept
    EXPECT_EQ(readF32(id), iota(4));
    ASSERT_TRUE(mgr.reserveHostBacking(id, 256));
    EXPECT_EQ(rec(id).data.size(), 256u);
    EXPECT_EQ(rec(id).backing_bytes, 256u);

    uint32_t owner = createF32({4}, {4});
    // A reservation grows host bytes that the tensor owns itself. An alias has none and a device
    // tensor keeps its contents in buffers, so both are refused, even for a size as small as 16.
    ASSERT_TRUE(mgr.aliasTensorBacking(id, owner));
    EXPECT_EQ(mgr.reserveHostBacking(id, 16).error(), Error::InvalidArgument);
    uint32_t on_dev = createF32({4}, {4});
    ASSERT_TRUE(mgr.moveTensor(on_dev, kDev0, dev.iface(), Sizes{4}, 64));
    EXPECT_EQ(mgr.reserveHostBacking(on_dev, 16).error(), Error::InvalidArgument);
}

// A move to the place where the tensor already is succeeds without work and ignores the tile shape
// asked for. A caller that needs another tiling cannot get it by moving in place.
TEST_F(StorageManagerTest, MoveToSameDeviceKeepsTiling) {
    uint32_t id = createF32({8, 8}, {4, 4});
    ASSERT_TRUE(mgr.moveTensor(id, kHostDevice, std::nullopt, Sizes{8, 8}, 64));
    EXPECT_EQ(toSizes(rec(id).tile_shape), (Sizes{4, 4}));
    ASSERT_TRUE(mgr.moveTensor(id, kDev0, dev.iface(), Sizes{4, 4}, 64));
    size_t uploads = dev.copiesH2D();
    ASSERT_TRUE(mgr.moveTensor(id, kDev0, dev.iface(), Sizes{8, 8}, 64));
    EXPECT_EQ(toSizes(rec(id).tile_shape), (Sizes{4, 4}));
    EXPECT_EQ(dev.copiesH2D(), uploads);
}

TEST_F(StorageManagerTest, MoveRoundTripsContentsThroughDevices) {
    uint32_t id = createF32({5, 7}, {4, 4});
    const auto vals = iota(35);
    // Same tiling: each tile uploaded as it is.
    ASSERT_TRUE(mgr.moveTensor(id, kDev0, dev.iface(), Sizes{4, 4}, 64));
    EXPECT_TRUE(rec(id).data.empty());
    EXPECT_EQ(rec(id).tile_handles.size(), 4u);
    EXPECT_EQ(dev.liveBuffers(), 4u);
    EXPECT_EQ(dev.copiesH2D(), 4u);
    EXPECT_EQ(dev.copiesD2H(), 0u);
    // Device buffers hold a tile's bytes without the padding between host tiles, so the sum is 140
    // here against 204 on the host.
    EXPECT_EQ(rec(id).backing_bytes, 64u + 48 + 16 + 12);
    EXPECT_EQ(*mgr.tensorDevice(id), kDev0);
    EXPECT_EQ(readF32(id), vals);
    // Device to device with a new tiling.
    ASSERT_TRUE(mgr.moveTensor(id, kDev1, dev1.iface(), Sizes{8, 8}, 64));
    EXPECT_EQ(dev.liveBuffers(), 0u);
    EXPECT_EQ(dev1.liveBuffers(), 1u);
    EXPECT_EQ(readF32(id), vals);
    // Back to the host with yet another tiling.
    ASSERT_TRUE(mgr.moveTensor(id, kHostDevice, std::nullopt, Sizes{2, 3}, 64));
    EXPECT_EQ(toSizes(rec(id).tile_shape), (Sizes{2, 3}));
    EXPECT_FALSE(rec(id).dev.has_value());
    EXPECT_EQ(dev1.liveBuffers(), 0u);
    EXPECT_EQ(readF32(id), vals);
}

TEST_F(StorageManagerTest, FailedMovesLeaveTensorAsItWas) {
    // alloc_after and copy_after give how many buffers or uploads succeed before one fails, with
    // -1 for no failure. Twenty elements make five tiles of 4, so 2 stops at the third; in tiles
    // of 8 they make three, so 1 stops at the second.
    struct Case {
        const char* name;
        Sizes tiles;
        long alloc_after, copy_after;
        bool give_dev;
        Error err;
    } cases[] = {
        {"no device memory given", {4}, -1, -1, false, Error::InvalidArgument},
        {"third of five buffers refused", {4}, 2, -1, true, Error::OutOfMemory},
        {"third upload fails", {4}, -1, 2, true, Error::InvalidArgument},
        {"re-tiled, second buffer refused", {8}, 1, -1, true, Error::OutOfMemory},
        {"re-tiled, upload fails", {8}, -1, 0, true, Error::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = createF32({20}, {4});
        dev.failAllocAfter(c.alloc_after);
        dev.failCopiesAfter(c.copy_after);
        auto dm = c.give_dev ? std::optional<DeviceMemory>(dev.iface()) : std::nullopt;
        EXPECT_EQ(mgr.moveTensor(id, kDev0, dm, c.tiles, 64).error(), c.err);
        dev.failAllocAfter(-1);
        dev.failCopiesAfter(-1);
        // Buffers made before the failure are freed, and the record still describes the host
        // tensor. A move may therefore give up the old storage no earlier than when the new one is
        // complete.
        EXPECT_EQ(dev.liveBuffers(), 0u);
        EXPECT_FALSE(rec(id).onDevice());
        EXPECT_EQ(toSizes(rec(id).tile_shape), Sizes{4});
        EXPECT_EQ(readF32(id), iota(20));
    }
}

// A move with another tiling replaces the geometry and storage under the same id. The plan count
// and the workspace flag belong to neither, so they have to come through in both directions.
TEST_F(StorageManagerTest, RetilingMoveKeepsPlanCountsAndWorkspaceFlag) {
    uint32_t id = createF32({6, 6}, {3, 3});
    mgr.retainTensor(id);
    mgr.retainTensor(id);
    ASSERT_TRUE(mgr.markWorkspaceTensor(id));
    ASSERT_TRUE(mgr.moveTensor(id, kDev0, dev.iface(), Sizes{6, 6}, 64));
    EXPECT_EQ(*mgr.tensorProgramRefs(id), 2u);
    EXPECT_TRUE(rec(id).workspace_owned);
    ASSERT_TRUE(mgr.moveTensor(id, kHostDevice, std::nullopt, Sizes{2, 2}, 64));
    EXPECT_EQ(*mgr.tensorProgramRefs(id), 2u);
    EXPECT_TRUE(rec(id).workspace_owned);
    EXPECT_EQ(readF32(id), iota(36));
}

// Releases without a matching retain stop at zero, so one release too many cannot cancel a retain
// made later.
TEST_F(StorageManagerTest, PlanCounts) {
    uint32_t id = create(DType::f32, {2}, {2});
    mgr.releaseTensor(id);
    EXPECT_EQ(*mgr.tensorProgramRefs(id), 0u);
    mgr.retainTensor(id);
    mgr.retainTensor(77);  // ignored
    mgr.releaseTensor(77);
    EXPECT_EQ(*mgr.tensorProgramRefs(id), 1u);
    mgr.releaseTensor(id);
    mgr.releaseTensor(id);
    EXPECT_EQ(*mgr.tensorProgramRefs(id), 0u);
    EXPECT_EQ(mgr.markWorkspaceTensor(77).error(), Error::InvalidArgument);
}

// A caller tensor's storage goes when its last holder goes and nothing
// reads it; the record and its geometry stay.
TEST_F(StorageManagerTest, HoldersDecideWhenACallerTensorsStorageGoes) {
    // left_behind is an alias that no plan reads: it keeps its owner's record alive but not the
    // storage. read_by_a_plan keeps both, since the plan reaches the owner's bytes through the
    // alias.
    enum class Borrower { none, read_by_a_plan, left_behind };
    struct Case {
        const char* name;
        bool caller;        // made for a caller (released when unheld)
        int holds;          // holds taken, then all but one dropped before the check
        bool plan;          // a plan reads it
        Borrower borrower;  // a record borrowing its storage
        bool kept;          // storage still there after the last hold goes
        bool record_kept;   // and the record (an alias still names it)
    } cases[] = {
        {"caller tensor, one holder", true, 1, false, Borrower::none, false, false},
        {"caller tensor, three holders", true, 3, false, Borrower::none, false, false},
        {"a plan reads it", true, 1, true, Borrower::none, true, true},
        {"borrowed by what a plan reads", true, 1, false, Borrower::read_by_a_plan, true, true},
        {"borrowed by a record nothing reads", true, 1, false, Borrower::left_behind, false, true},
        {"internal tensor", false, 1, false, Borrower::none, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = createF32({4, 4}, {2, 2});
        // Without this mark holds are merely counted, which is why the last case, an internal
        // tensor, keeps its storage when its holder goes.
        if (c.caller) mgr.releaseWhenUnheld(id);
        for (int i = 0; i < c.holds; ++i) mgr.holdTensor(id);
        if (c.plan) mgr.retainTensor(id);
        std::optional<uint32_t> view;
        if (c.borrower != Borrower::none) {
            view = createF32({4, 4}, {2, 2});
            ASSERT_TRUE(mgr.aliasTensorBacking(*view, id));
            if (c.borrower == Borrower::read_by_a_plan) mgr.retainTensor(*view);
        }
        for (int i = 1; i < c.holds; ++i) mgr.unholdTensor(id);
        EXPECT_TRUE(mgr.tensorHasBacking(rec(id))) << "held once more";
        mgr.unholdTensor(id);
        EXPECT_EQ(mgr.tensorHolders(id), 0u);
        ASSERT_EQ(mgr.isLive(id), c.record_kept);
        if (c.record_kept) {
            EXPECT_EQ(mgr.tensorHasBacking(rec(id)), c.kept);
            EXPECT_EQ(rec(id).shape.size(), 2u);
        }
        mgr.unholdTensor(id);  // one too many changes nothing
        EXPECT_EQ(mgr.tensorHolders(id), 0u);
        // What kept it lets go: the plan's count, then the borrower's.
        if (c.plan) mgr.releaseTensor(id);
        if (view) {
            // For an alias no plan reads this is a release at zero and changes nothing; there the
            // owner's storage went with its last holder. For an alias that a plan reads, this is
            // the step that frees it.
            mgr.releaseTensor(*view);
            EXPECT_TRUE(!mgr.isLive(id) || !mgr.tensorHasBacking(rec(id)));
            mgr.dropTensor(*view);
            EXPECT_FALSE(mgr.isLive(*view));
        }
        EXPECT_EQ(mgr.isLive(id), !c.caller) << "a caller tensor nothing names goes";
    }
    mgr.holdTensor(99);  // out of range: ignored
    mgr.unholdTensor(99);
    EXPECT_EQ(mgr.tensorHolders(99), 0u);
}

// A tensor nothing else names can take a new geometry under its own id.
TEST_F(StorageManagerTest, RelayoutOnlyWhatNothingElseSees) {
    const uint32_t id = createF32({2, 3}, {2, 3});
    // The new layout starts from zeros: the six old values are not carried over, even though they
    // would fit.
    ASSERT_TRUE(mgr.relayoutUnseen(id, DType::f32, Sizes{5, 3}, Sizes{5, 3}, {64, 0}));
    EXPECT_EQ(std::vector<size_t>(rec(id).shape.begin(), rec(id).shape.end()), (Sizes{5, 3}));
    EXPECT_EQ(readF32(id), std::vector<float>(15, 0.0f));
    mgr.holdTensor(id);
    EXPECT_EQ(mgr.relayoutUnseen(id, DType::f32, Sizes{1, 3}, Sizes{1, 3}, {64, 0}).error(), Error::InvalidArgument);
    mgr.unholdTensor(id);
    mgr.retainTensor(id);
    EXPECT_EQ(mgr.relayoutUnseen(id, DType::f32, Sizes{1, 3}, Sizes{1, 3}, {64, 0}).error(), Error::InvalidArgument);
    EXPECT_EQ(rec(id).shape[0], 5u);
    EXPECT_EQ(*mgr.tensorProgramRefs(id), 1u);
}

TEST_F(StorageManagerTest, Aliases) {
    uint32_t a = createF32({4}, {4});
    uint32_t b = createF32({4}, {4});
    uint32_t c = createF32({4}, {4});
    // Aliasing a tensor to itself succeeds and does nothing. Recording it would make the tensor
    // its own owner and free the data it still needs.
    ASSERT_TRUE(mgr.aliasTensorBacking(a, a));
    EXPECT_FALSE(rec(a).backing_owner.has_value());
    EXPECT_FALSE(rec(a).data.empty());

    ASSERT_TRUE(mgr.aliasTensorBacking(b, c));
    EXPECT_TRUE(rec(b).data.empty());  // its own storage is freed
    EXPECT_EQ(*rec(b).backing_owner, c);
    EXPECT_EQ(*mgr.backingId(b), c);
    EXPECT_EQ(*mgr.tensorBackingBytes(b), 0u);
    EXPECT_EQ(*mgr.tensorDevice(b), kHostDevice);
    // An owner that is itself an alias would chain.
    EXPECT_EQ(mgr.aliasTensorBacking(a, b).error(), Error::InvalidArgument);
    // So would a tensor that others already borrow from.
    EXPECT_EQ(mgr.aliasTensorBacking(c, a).error(), Error::InvalidArgument);
    EXPECT_FALSE(rec(c).backing_owner.has_value());
    EXPECT_EQ(readF32(c), iota(4));
    // Re-aliasing an alias to another owner is fine.
    ASSERT_TRUE(mgr.aliasTensorBacking(b, a));
    // With b moved over to a, nothing borrows from c any more, so the next call may turn c into an
    // alias, which was refused above.
    EXPECT_EQ(*mgr.backingId(b), a);
    ASSERT_TRUE(mgr.aliasTensorBacking(c, a));

    // Its own data is empty: packed access and moves through its id fail.
    std::vector<float> out(4);
    auto out_bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), 16);
    // These calls work on the record's own storage and do not follow backing_owner, so a caller
    // has to go through backingId first to reach the contents.
    EXPECT_EQ(mgr.writeFromPackedScalar(b, bytesOf(iota(4))).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.readToPackedScalar(b, out_bytes).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.readPackedAtPlacement(b, out_bytes).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.moveTensor(b, kDev0, dev.iface(), Sizes{4}, 64).error(), Error::InvalidArgument);
    EXPECT_EQ(dev.liveBuffers(), 0u);
    // Releasing an alias frees nothing.
    mgr.releaseTensorData(b);
    EXPECT_EQ(readF32(a), iota(4));
    EXPECT_EQ(mgr.aliasTensorBacking(a, 50).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.aliasTensorBacking(50, a).error(), Error::InvalidArgument);
}

TEST_F(StorageManagerTest, BrokenAliasChainDoesNotResolve) {
    uint32_t a = createF32({4}, {4});
    uint32_t b = createF32({4}, {4});
    uint32_t c = createF32({4}, {4});
    // Forced by hand: the manager never builds a chain itself.
    rec(b).backing_owner = c;
    rec(a).backing_owner = b;
    // An owner must be a tensor with storage of its own. Here a leads to b, which is an alias
    // itself, and the lookup stops with an error instead of going on to c.
    EXPECT_EQ(mgr.backingId(a).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.tensorDevice(a).error(), Error::InvalidArgument);
    rec(a).backing_owner = 40;
    EXPECT_EQ(mgr.backingId(a).error(), Error::InvalidArgument);
    rec(a).backing_owner.reset();
    rec(b).backing_owner.reset();
}

TEST_F(StorageManagerTest, CopyTensorDataAcrossTilingsAndPlaces) {
    uint32_t src = createF32({70, 130}, {64, 64});
    uint32_t dst = create(DType::f32, {70, 130}, {4096, 4096});
    ASSERT_TRUE(mgr.moveTensor(dst, kDev0, dev.iface(), Sizes{4096, 4096}, 64));
    ASSERT_TRUE(mgr.copyTensorData(dst, src));
    EXPECT_EQ(readF32(dst), iota(70 * 130));
    // And back from the device into a fresh host tensor.
    uint32_t back = create(DType::f32, {70, 130}, {3, 130});
    ASSERT_TRUE(mgr.copyTensorData(back, dst));
    EXPECT_EQ(readF32(back), iota(70 * 130));

    // Each of these differs from the source in one respect. i32 has the width of f32 and the flat
    // tensor has the same 9100 elements, so comparing byte sizes would not catch those two.
    uint32_t other_shape = create(DType::f32, {70, 131}, {64, 64});
    uint32_t other_type = create(DType::i32, {70, 130}, {64, 64});
    uint32_t other_rank = create(DType::f32, {70 * 130}, {64});
    EXPECT_EQ(mgr.copyTensorData(other_shape, src).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.copyTensorData(other_type, src).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.copyTensorData(other_rank, src).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.copyTensorData(src, 99).error(), Error::InvalidArgument);
}

TEST_F(StorageManagerTest, QuantizedPackedRoundTripOnDevice) {
    // q8_0 stores 32 elements in a block of 34 bytes; 64 by 10 elements are 20 blocks, which gives
    // 680 packed bytes.
    uint32_t id = create(DType::q8_0, {64, 10}, {32, 8});
    std::vector<uint8_t> packed(680);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t(i * 7 + 3);
    ASSERT_TRUE(mgr.writeFromPackedQuant(id, packed));
    ASSERT_TRUE(mgr.moveTensor(id, kDev0, dev.iface(), Sizes{32, 8}, 64));
    std::vector<uint8_t> out(680);
    ASSERT_TRUE(mgr.gatherPacked(rec(id), out));
    EXPECT_EQ(out, packed);
    // Writing where it lives, then reading back.
    for (auto& b : packed) b ^= 0x5A;
    ASSERT_TRUE(mgr.writePackedAtPlacement(id, packed));
    ASSERT_TRUE(mgr.readPackedAtPlacement(id, out));
    EXPECT_EQ(out, packed);
    // Host-only converters refuse a device tensor.
    EXPECT_EQ(mgr.readToPackedQuant(id, out).error(), Error::InvalidArgument);
    EXPECT_EQ(StorageManager::scatterPacked(rec(id), packed).error(), Error::InvalidArgument);
}

TEST_F(StorageManagerTest, DeviceTensorWithoutInterfaceIsRefused) {
    uint32_t id = createF32({8}, {4});
    ASSERT_TRUE(mgr.moveTensor(id, kDev0, dev.iface(), Sizes{4}, 64));
    auto saved = rec(id).dev;
    // The record now claims a device but has no means of reaching it. Reads, writes and clearing
    // must report that instead of falling back to the host data, which is empty.
    rec(id).dev.reset();
    std::vector<float> out(8);
    auto out_bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), 32);
    EXPECT_EQ(mgr.gatherPacked(rec(id), out_bytes).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.writePackedAtPlacement(id, bytesOf(iota(8))).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.zeroTensorData(id).error(), Error::InvalidArgument);
    // Put back so that teardown can free the two tile buffers through it.
    rec(id).dev = saved;
}

TEST_F(StorageManagerTest, ZeroTensorData) {
    uint32_t host = createF32({5, 7}, {4, 4});
    ASSERT_TRUE(mgr.zeroTensorData(host));
    for (uint8_t b : rec(host).data) ASSERT_EQ(b, 0);
    uint32_t on_dev = createF32({5, 7}, {4, 4});
    ASSERT_TRUE(mgr.moveTensor(on_dev, kDev0, dev.iface(), Sizes{4, 4}, 64));
    ASSERT_TRUE(mgr.zeroTensorData(on_dev));
    EXPECT_EQ(readF32(on_dev), std::vector<float>(35, 0.0f));
    uint32_t alias = createF32({4}, {4});
    uint32_t owner = createF32({4}, {4});
    ASSERT_TRUE(mgr.aliasTensorBacking(alias, owner));
    ASSERT_TRUE(mgr.zeroTensorData(alias));  // nothing of its own to clear
    // The call on the alias reports success, yet the owner keeps its values: clearing borrowed
    // contents takes a call with the owner's id.
    EXPECT_EQ(readF32(owner), iota(4));
}

TEST_F(StorageManagerTest, MaterializeWorkspaceSlot) {
    // Device, no preserve: one uncleared buffer per capacity, no upload.
    uint32_t owner = createMeta(DType::f32, {8, 8}, {4, 4});
    // The owner needs four tiles of 64 bytes. The slot gives the fourth tile twice that and adds a
    // fifth buffer that no tile of the owner uses; the sum is 352.
    const Sizes caps = {64, 64, 64, 128, 32};
    ASSERT_TRUE(mgr.materializeWorkspaceSlot(owner, kDev0, 0, false, caps, dev.iface()));
    EXPECT_EQ(rec(owner).tile_handles.size(), 5u);
    EXPECT_EQ(rec(owner).backing_bytes, 352u);
    EXPECT_EQ(dev.requestedBytes(rec(owner).tile_handles[3]), 128u);
    EXPECT_EQ(dev.copiesH2D(), 0u);
    // The owner's own tiles are the first buffers of the slot: its contents can
    // be written, read back and copied although the slot holds more buffers.
    ASSERT_TRUE(mgr.writePackedAtPlacement(owner, bytesOf(iota(64))));
    EXPECT_EQ(readF32(owner), iota(64));
    uint32_t host_copy = create(DType::f32, {8, 8}, {8, 8});
    ASSERT_TRUE(mgr.copyTensorData(host_copy, owner));
    EXPECT_EQ(readF32(host_copy), iota(64));
    ASSERT_TRUE(mgr.copyTensorData(owner, createF32({8, 8}, {2, 8}, 100.0f)));
    EXPECT_EQ(readF32(owner), iota(64, 100.0f));
    // Already there with as many buffers: nothing happens.
    const size_t allocs = dev.allocations();
    ASSERT_TRUE(mgr.materializeWorkspaceSlot(owner, kDev0, 0, false, caps, dev.iface()));
    EXPECT_EQ(dev.allocations(), allocs);
    // A device owner cannot take host bytes.
    EXPECT_EQ(mgr.materializeWorkspaceSlot(owner, kHostDevice, 64, false, {}, std::nullopt).error(),
              Error::InvalidArgument);

    // Device with preserve: the contents move.
    uint32_t kept = createF32({8, 8}, {4, 4});
    ASSERT_TRUE(mgr.materializeWorkspaceSlot(kept, kDev0, 0, true, Sizes{64, 64, 64, 64}, dev.iface()));
    EXPECT_TRUE(rec(kept).onDevice());
    EXPECT_EQ(readF32(kept), iota(64));

    // Host: a reservation.
    uint32_t host = createMeta(DType::f32, {8, 8}, {4, 4});
    ASSERT_TRUE(mgr.materializeWorkspaceSlot(host, kHostDevice, 1000, false, {}, std::nullopt));
    EXPECT_EQ(rec(host).data.size(), 1000u);

    // Refusals.
    uint32_t alias = createF32({4}, {4});
    ASSERT_TRUE(mgr.aliasTensorBacking(alias, host));
    EXPECT_EQ(mgr.materializeWorkspaceSlot(alias, kHostDevice, 16, false, {}, std::nullopt).error(),
              Error::InvalidArgument);
    uint32_t fresh = createMeta(DType::f32, {8}, {8});
    EXPECT_EQ(mgr.materializeWorkspaceSlot(fresh, kDev0, 0, false, Sizes{32}, std::nullopt).error(),
              Error::InvalidArgument);
    // One of the three buffers is made before the refusal. The record must not keep its handle, or
    // the tensor would look as though it had storage.
    dev.failAllocAfter(1);
    EXPECT_EQ(mgr.materializeWorkspaceSlot(fresh, kDev0, 0, false, Sizes{32, 32, 32}, dev.iface()).error(),
              Error::OutOfMemory);
    dev.failAllocAfter(-1);
    EXPECT_TRUE(rec(fresh).tile_handles.empty());
}

TEST_F(StorageManagerTest, RegistryLookups) {
    mgr.cpu_policy.base_square_2d = 64;
    entries[0].policy.base_square_2d = 4096;
    EXPECT_EQ(mgr.policyFor(kHostDevice)->base_square_2d, 64u);
    EXPECT_EQ(mgr.policyFor(kDev0)->base_square_2d, 4096u);
    EXPECT_EQ(mgr.policyFor(deviceRefFor(2)).error(), Error::InvalidArgument);
    // For the host the lookup succeeds with an empty value, since there is no device memory to
    // hand out, while an unknown device is an error. Callers have to tell the two apart.
    EXPECT_FALSE(mgr.deviceMemoryFor(kHostDevice)->has_value());
    EXPECT_EQ((*mgr.deviceMemoryFor(kDev1))->ctx, &dev1);
    EXPECT_EQ(mgr.deviceMemoryFor(deviceRefFor(5)).error(), Error::InvalidArgument);
}

TEST_F(StorageManagerTest, TeardownReleasesDeviceBuffersAndRecords) {
    uint32_t a = createF32({16}, {4});
    uint32_t b = createF32({16}, {4});
    ASSERT_TRUE(mgr.moveTensor(a, kDev0, dev.iface(), Sizes{4}, 64));
    ASSERT_TRUE(mgr.moveTensor(b, kDev1, dev1.iface(), Sizes{16}, 64));
    // A cache and a policy are set up so that teardown has their records to free too, besides the
    // tables and the device buffers.
    ASSERT_TRUE(mgr.configureCache({1, 0}));
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(a, SequenceCachePolicy::makeRolling({4})));
    EXPECT_EQ(dev.liveBuffers(), 4u);
    EXPECT_EQ(dev1.liveBuffers(), 1u);
    mgr.deinit();
    EXPECT_EQ(dev.liveBuffers(), 0u);
    EXPECT_EQ(dev1.liveBuffers(), 0u);
    EXPECT_EQ(alloc.liveBlocks(), 0);
}
