// Tile caches, element access, the parallel rule and the shared failure record.
#include <atomic>
#include <thread>

#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "core/error_note.h"
#include "exec_store.h"

namespace tazu::cpu_test {
namespace {

using cpu::ScalarTileCacheConst;
using cpu::ScalarTileCacheMut;
using cpu::TileCacheConstND;
using cpu::TileCacheMutND;

// The size comes from the tile's dimensions, not from the tensor's. A q8_0 tile of 33 elements
// spills into a second block of 32 and takes 2 * 34 = 68 bytes.
TEST(TileByteSize, CountsWholeBlocksAndElementSizes) {
    struct Case {
        DType dt;
        Sizes tile;
        size_t bytes;
    } cases[] = {
        {DType::q8_0, {33}, 68},        {DType::q4_0, {32}, 18},   {DType::i8, {64, 64}, 4096},
        {DType::f16, {3, 5}, 30},       {DType::f32, {2, 3, 4}, 96}, {DType::i32, {7}, 28},
        {DType::f32, {}, 4},  // rank 0: one element
    };
    for (const Case& c : cases) {
        // The tensor's dimensions are all 1, smaller than most tiles here, so a size clipped to
        // the tensor would show: the 64 x 64 i8 tile must still count 4096 bytes.
        const Sizes shape(c.tile.size(), 1);
        TensorMeta m{shape, c.tile, shape, shape, c.dt, uint8_t(c.tile.size())};
        EXPECT_EQ(cpu::tileByteSize(m), c.bytes) << dtypeName(c.dt) << " rank " << c.tile.size();
    }
}

// Light steps also need 64 KiB of output: a decoding step's row of a few
// KiB stays on the calling thread however many tiles it has.
TEST(ShouldParallelTiles, ByteRuleTileRuleAndTheLightFloor) {
    // The cases fit two ways to go parallel, both needing two threads or more: at least one tile
    // for every two threads, or at least 256 KiB in all. With 5 threads, 2 tiles of 4 bytes stay
    // serial and 3 are shared; one tile of 262143 bytes stays serial and one byte more shares it.
    // The light floor is met exactly by 64 * 1024 = 65536 bytes and missed by 22 * 1024 = 22528.
    struct Case {
        size_t threads, tiles, bytes;
        bool parallel, light;
    } cases[] = {
        {2, 1, 4, false, false},       {16, 7, 4, false, false},       {16, 8, 4, true, false},
        {2, 1, 262144, true, true},    {2, 1, 262143, false, false},   {1, 100, 1 << 20, false, false},
        {4, 2, 4, true, false},        {5, 2, 4, false, false},        {5, 3, 4, true, false},
        {2, 0, 1 << 20, false, false}, {64, 8, 1, true, false},        {64, 7, 1, false, false},
        {8, 22, 1024, true, false},    {8, 64, 1024, true, true},      {8, 3, 65536, false, false},
        {8, 4, 16384, true, true},     {1, 64, 65536, false, false},
        {2, SIZE_MAX, 2, true, true},  // an overflowing total is plenty of data
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpu::shouldParallelTiles(c.threads, c.tiles, c.bytes), c.parallel)
            << c.threads << " threads, " << c.tiles << " tiles of " << c.bytes;
        EXPECT_EQ(cpu::shouldParallelLight(c.threads, c.tiles, c.bytes), c.light)
            << "light: " << c.threads << " threads, " << c.tiles << " tiles of " << c.bytes;
    }
}

// Quantized types pack elements into blocks, 18 bytes for 32 elements of q4_0, so no whole number
// of bytes belongs to one element and the call returns an error instead of a size.
TEST(ScalarElemBytes, QuantizedTypesHaveNone) {
    EXPECT_EQ(*cpu::scalarElemBytes(DType::f32), 4u);
    EXPECT_EQ(*cpu::scalarElemBytes(DType::f16), 2u);
    EXPECT_EQ(*cpu::scalarElemBytes(DType::i8), 1u);
    EXPECT_EQ(*cpu::scalarElemBytes(DType::i32), 4u);
    EXPECT_EQ(cpu::scalarElemBytes(DType::q4_0).error(), Error::InvalidArgument);
    EXPECT_EQ(cpu::scalarElemBytes(DType::q8_0).error(), Error::InvalidArgument);
}

using TileCacheTest = ExecTest;

// A cache holds one borrowed tile, keyed by tensor and tile index. A repeated request costs no
// lend, and a switch gives the old tile back, so outstanding stays at 1 while lends grows.
TEST_F(TileCacheTest, SameTileBorrowedOnceOtherTileOrTensorSwitches) {
    const uint32_t a = tensor(DType::f32, {4, 4}, {2, 2}, std::vector<float>(16, 1.0f));
    const uint32_t b = tensor(DType::f32, {4, 4}, {2, 2}, std::vector<float>(16, 2.0f));
    TensorStore s = store();
    TileCacheConstND nd;
    ASSERT_TRUE(cpu::ensureConstTileLinear(nd, s, a, 1, 2));
    ASSERT_TRUE(cpu::ensureConstTileLinear(nd, s, a, 1, 2));
    EXPECT_EQ(counting.lends(), 1);
    EXPECT_EQ(counting.outstanding(), 1);
    ASSERT_TRUE(cpu::ensureConstTileLinear(nd, s, a, 2, 2));  // another tile of the same tensor
    EXPECT_EQ(counting.lends(), 2);
    EXPECT_EQ(counting.outstanding(), 1);
    // The index is still 2 and just the tensor differs; a cache that compared the index alone
    // would go on serving a's data for b.
    ASSERT_TRUE(cpu::ensureConstTileLinear(nd, s, b, 2, 2));  // the same index of another tensor
    EXPECT_EQ(counting.lends(), 3);
    EXPECT_EQ(counting.outstanding(), 1);
    // Strides count elements within the 2 x 2 tile, not within the 4 x 4 tensor: one row down is 2
    // elements, one column across is 1.
    EXPECT_EQ(nd.strides[0], 2u);
    EXPECT_EQ(nd.strides[1], 1u);
    nd.deinit(s);
    nd.deinit(s);  // a second deinit gives nothing back
    EXPECT_EQ(counting.outstanding(), 0);

    // The scalar cache takes a tile's row and column in the grid instead of a linear index. Three
    // requests for two different tiles make two mutable lends.
    ScalarTileCacheMut sc;
    ASSERT_TRUE(cpu::ensureMutTile(sc, s, a, 1, 0));
    ASSERT_TRUE(cpu::ensureMutTile(sc, s, a, 1, 0));
    ASSERT_TRUE(cpu::ensureMutTile(sc, s, a, 1, 1));
    EXPECT_EQ(counting.mutLends(), 2);
    EXPECT_EQ(counting.outstanding(), 1);
    sc.deinit(s);
}

// The rank is checked after the tile has been lent, so a mismatch returns an error with the tile
// still held. The valid flag records that, which lets deinit or the next switch give it back.
TEST_F(TileCacheTest, RankMismatchKeepsTileForDeinitAndFailedLendLeavesCacheEmpty) {
    const uint32_t a = tensor(DType::f32, {4, 4}, {2, 2}, std::vector<float>(16, 1.0f));
    TensorStore s = store();
    TileCacheMutND nd;
    EXPECT_EQ(cpu::ensureMutTileLinear(nd, s, a, 0, 3).error(), Error::InvalidArgument);
    EXPECT_TRUE(nd.valid);
    EXPECT_EQ(counting.outstanding(), 1);
    // Makes the next lend fail. The tile held from the rank mismatch is given back all the same,
    // so outstanding drops to 0 and valid must be false, or a later deinit would return a tile
    // twice.
    counting.failLendAfter(0);
    EXPECT_EQ(cpu::ensureMutTileLinear(nd, s, a, 1, 2).error(), Error::OutOfMemory);
    EXPECT_FALSE(nd.valid);
    EXPECT_EQ(counting.outstanding(), 0);
    // A 4 x 4 tensor in 2 x 2 tiles has four tiles, 0 to 3.
    EXPECT_EQ(cpu::ensureMutTileLinear(nd, s, a, 9, 2).error(), Error::InvalidArgument);  // beyond the grid
    EXPECT_FALSE(nd.valid);
}

// With 2 x 2 x 4 tiles, the last tile along each axis is partly filled: it holds 1 of 2, 1 of 2
// and 3 of 4 positions. The f16 tensor is tiled 3 x 3 x 3, so one coordinate falls in different
// tiles of the two tensors, and each needs its own meta and cache.
TEST_F(TileCacheTest, F32AccessAcrossEdgeTilesOfRank3) {
    const Sizes shape{3, 5, 7};
    std::vector<float> v(product(shape));
    // Each element holds its own row-major index, so a read from a wrong place shows up as a wrong
    // value.
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
    const uint32_t a = tensor(DType::f32, shape, {2, 2, 4}, v);
    const uint32_t h = tensor(DType::f16, shape, {3, 3, 3}, std::vector<float>(v.size(), 0.0f));
    TensorStore s = store();
    const TensorMeta am = *s.meta(a);
    const TensorMeta hm = *s.meta(h);
    TileCacheConstND rc;
    TileCacheMutND wc;
    const Sizes st = stridesOf(shape);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 5; ++j)
            for (size_t k = 0; k < 7; ++k) {
                const size_t c[3] = {i, j, k};
                auto x = cpu::readScalarF32At(s, am, a, c, rc);
                ASSERT_TRUE(x.has_value());
                // The strides of 3 x 5 x 7 are 35, 7 and 1, so element (2, 4, 6) must read 70 + 28
                // + 6 = 104.
                EXPECT_EQ(*x, float(i * st[0] + j * st[1] + k));
                ASSERT_TRUE(cpu::writeScalarFromF32At(s, hm, h, c, wc, *x + 0.5f));
            }
    // Both caches still hold their last tile here; they give it back before h is read.
    rc.deinit(s);
    wc.deinit(s);
    const std::vector<float> back = read(h);
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], roundToHalf(v[i] + 0.5f)) << i;
}

// Integer types are refused even though these small values would fit a float exactly, and the
// number of coordinates must equal the rank, neither more nor fewer.
TEST_F(TileCacheTest, F32AccessRefusals) {
    const uint32_t i8 = tensor(DType::i8, {4}, {4}, {1, 2, 3, 4});
    const uint32_t i32 = tensor(DType::i32, {4}, {4}, {1, 2, 3, 4});
    const uint32_t f = tensor(DType::f32, {2, 2}, {2, 2}, {1, 2, 3, 4});
    TensorStore s = store();
    TileCacheConstND c;
    // Coordinate (0, 2) is past the second axis of a 2 x 2 tensor, yet its flat offset 0 * 2 + 2 =
    // 2 would land on a real element, so each axis needs its own bound check.
    const size_t one[1] = {0}, two[2] = {0, 0}, three[3] = {0, 0, 0}, outside[2] = {0, 2};
    EXPECT_EQ(cpu::readScalarF32At(s, *s.meta(i8), i8, one, c).error(), Error::InvalidArgument);
    EXPECT_EQ(cpu::readScalarF32At(s, *s.meta(i32), i32, one, c).error(), Error::InvalidArgument);
    EXPECT_EQ(cpu::readScalarF32At(s, *s.meta(f), f, three, c).error(), Error::InvalidArgument);
    EXPECT_EQ(cpu::readScalarF32At(s, *s.meta(f), f, one, c).error(), Error::InvalidArgument);
    EXPECT_EQ(cpu::readScalarF32At(s, *s.meta(f), f, outside, c).error(), Error::InvalidArgument);
    // The cache that went through the refusals still serves a valid read.
    EXPECT_EQ(*cpu::readScalarF32At(s, *s.meta(f), f, two, c), 1.0f);
    c.deinit(s);
}

TEST_F(TileCacheTest, HalfWriteRoundsToNearestEven) {
    const uint32_t h = tensor(DType::f16, {2}, {2}, {0, 0});
    TensorStore s = store();
    TileCacheMutND c;
    const size_t at[1] = {1};
    // The value lies exactly halfway between the half floats 0x3C00 and 0x3C01, so the tie rule
    // alone decides the result.
    ASSERT_TRUE(cpu::writeScalarFromF32At(s, *s.meta(h), h, at, c, 1.00048828125f));  // 1 + 2^-11
    c.deinit(s);
    const std::vector<uint8_t> b = readBytes(h);
    uint16_t bits;
    // Element 1 starts at byte 2, as a half takes two bytes.
    std::memcpy(&bits, &b[2], 2);
    EXPECT_EQ(bits, 0x3C00);  // 1.0, the even neighbour
}

TEST_F(TileCacheTest, ByteAccessOfRank1AndRank2) {
    const uint32_t v = tensor(DType::i32, {5}, {2}, {10, 11, 12, 13, 14});
    const uint32_t m = tensor(DType::i8, {3, 5}, {2, 2}, std::vector<float>(15, 0.0f));
    TensorStore s = store();
    ScalarTileCacheConst rc;
    ScalarTileCacheMut wc;
    int32_t x = 0;
    // A rank 1 tensor has no second axis, so the 7 must not affect the result. Element 4 sits in
    // the third tile, which holds one element of its two.
    ASSERT_TRUE(cpu::readScalarBytesAt(s, *s.meta(v), v, 4, 7, rc, 4, reinterpret_cast<uint8_t*>(&x)));
    EXPECT_EQ(x, 14);
    rc.deinit(s);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 5; ++j) {
            const uint8_t b = uint8_t(i * 5 + j);
            ASSERT_TRUE(cpu::writeScalarBytesAt(s, *s.meta(m), m, i, j, wc, 1, &b));
        }
    wc.deinit(s);
    const std::vector<float> back = read(m);
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], float(i));
}

// The winner's note reaches the thread that reads the result; every
// failing thread is left without one.
TEST(TaskErrors, FirstFailureWinsAndStopsTheOthers) {
    // Which thread wins depends on scheduling, so the race is run many times.
    for (int round = 0; round < 20; ++round) {
        clearErrorNote();
        cpu::TaskErrors e;
        std::atomic<bool> go{false};
        std::atomic<int> kept_notes{0};
        std::vector<std::thread> ts;
        const Error errs[] = {Error::InvalidArgument, Error::OutOfMemory, Error::Unsupported, Error::ExecutionFailed};
        for (Error err : errs)
            ts.emplace_back([&, err] {
                // Holds every thread until all have been started, so that their failures come
                // close together.
                while (!go.load()) {
                }
                noteError(err, "failed with %s", errorName(err));
                // The note is recorded before this call, because fail takes it from the calling
                // thread.
                e.fail(err);
                if (errorNote(err)) ++kept_notes;
            });
        go = true;
        for (auto& t : ts) t.join();
        EXPECT_EQ(kept_notes.load(), 0);
        ASSERT_TRUE(e.stopped());
        ASSERT_FALSE(e.result().has_value());
        const Error got = e.result().error();
        // Any of the four errors may win, but the note must belong to the winning one, not to
        // another thread's failure.
        EXPECT_TRUE(got == errs[0] || got == errs[1] || got == errs[2] || got == errs[3]);
        ASSERT_NE(errorNote(got), nullptr);
        EXPECT_EQ(std::string(errorNote(got)), std::string("failed with ") + errorName(got));
        e.fail(Error::Overflow);  // a later failure is dropped
        EXPECT_EQ(e.result().error(), got);
    }
}

// Items after the first failure are skipped in every participant.
struct CountingTask {
    cpu::TaskErrors errors;
    // Shared by all participants, hence atomic. It counts finished items, so the failing one is
    // left out.
    std::atomic<int> done{0};
    // Has no default and must be set before the task runs.
    size_t fail_at;

    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t) {
        auto& t = *static_cast<CountingTask*>(ctx);
        for (uint64_t i = start; i < end; ++i) {
            // Checked before each item, so a participant stops partway through its range once
            // another has failed.
            if (t.errors.stopped()) return;
            if (i == t.fail_at) {
                t.errors.fail(Error::ExecutionFailed);
                return;
            }
            ++t.done;
        }
    }
};

// A failure on a pool worker reads on the calling thread as the worker's
// note, and one without a note as none.
TEST_F(TileCacheTest, WorkersNoteReachesTheCaller) {
    struct Task {
        cpu::TaskErrors errors;
        uint64_t fail_at;
        bool note;
        static void run(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
            auto& t = *static_cast<Task*>(ctx);
            for (uint64_t i = start; i < end && !t.errors.stopped(); ++i) {
                if (i != t.fail_at) continue;
                if (t.note) noteError(Error::InvalidArgument, "item %llu on worker %llu", (unsigned long long)i,
                                      (unsigned long long)worker);
                t.errors.fail(Error::InvalidArgument);
            }
        }
    };
    for (size_t threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        // The last item falls to the last participant, a worker when there are several.
        const std::string want = "item 99 on worker " + std::to_string(threads - 1);
        for (const bool note : {true, false}) {
            // Both rounds fail with the same error code, so a note left from the first could pass
            // for one from the second.
            clearErrorNote();
            Task t{{}, 99, note};
            cpu::runItems(pool(threads), threads > 1, &t, 100, 1, &Task::run);
            EXPECT_EQ(t.errors.result().error(), Error::InvalidArgument);
            const char* got = errorNote(Error::InvalidArgument);
            if (note) {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(std::string(got), want);
            } else {
                EXPECT_EQ(got, nullptr);
            }
        }
    }
    clearErrorNote();
}

TEST_F(TileCacheTest, SerialSkeletonStopsAtFirstFailure) {
    for (size_t threads : kThreadCounts) {
        CountingTask t;
        t.fail_at = 3;
        cpu::runItems(pool(threads), threads > 1, &t, 1000, 1, &CountingTask::run);
        EXPECT_EQ(t.errors.result().error(), Error::ExecutionFailed);
        // On one thread items run in order: 0, 1 and 2 finish, then item 3 fails. With more
        // threads the count depends on how far the others got before they saw the failure.
        if (threads == 1) EXPECT_EQ(t.done.load(), 3);
        EXPECT_LT(t.done.load(), 1000);
    }
}

}  // namespace
}  // namespace tazu::cpu_test
