// The shared tile loop: every item runs exactly once in pieces whose bounds
// do not depend on the worker count, and the first error stops the loop and
// comes back.
#include <atomic>
#include <string>
#include <vector>

#include "backend/cpu/exec/tile_loop.h"
#include "exec_store.h"

namespace tazu::cpu_test {
namespace {

class TileLoopTest : public ExecTest {};

TEST_F(TileLoopTest, EveryItemOnceInFixedPieces) {
    struct Case {
        size_t n, grain;
    };
    for (const Case c : {Case{1, 1}, Case{7, 1}, Case{100, 7}, Case{64, 64}, Case{65, 16}, Case{3, 10}}) {
        for (size_t threads : {size_t(1), size_t(2), size_t(3), size_t(8)}) {
            std::vector<std::atomic<int>> calls(c.n);
            std::vector<size_t> ends(c.n);
            const Status s = cpu::forEachItem(pool(threads), true, c.n, c.grain, [&](size_t i, size_t end) {
                calls[i].fetch_add(1);
                ends[i] = end;
                return ok();
            });
            ASSERT_TRUE(s);
            for (size_t i = 0; i < c.n; ++i) {
                EXPECT_EQ(calls[i].load(), 1) << "n " << c.n << " item " << i << " threads " << threads;
                // One thread runs item by item; the pool in whole pieces of `grain`.
                const size_t want = threads < 2 ? i + 1 : std::min(c.n, (i / c.grain + 1) * c.grain);
                EXPECT_EQ(ends[i], want) << "n " << c.n << " item " << i << " threads " << threads;
            }
        }
    }
}

TEST_F(TileLoopTest, FirstErrorStopsAndReturns) {
    for (size_t threads : {size_t(1), size_t(4)}) {
        std::atomic<size_t> after{0};
        const Status s = cpu::forEachItem(pool(threads), true, 1000, 1, [&](size_t i, size_t) -> Status {
            if (i == 10) return fail(Error::OutOfMemory);
            if (i > 10) after.fetch_add(1);
            return ok();
        });
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), Error::OutOfMemory);
        // In order on one thread: nothing after the failing item runs.
        if (threads < 2) EXPECT_EQ(after.load(), size_t(0));
    }
}

// A light step's output is cut into about four pieces a thread, but never
// below 16 KiB nor above 256 KiB a piece: an output of under 256 KiB a
// thread (the feed-forward activation of a short sentence) is not left to
// one worker whole, and a worker held up leaves its share to the others.
// Output too small for that is cut into a multiple of the threads, so that
// no thread waits on a piece left over after a round.
TEST_F(TileLoopTest, PiecesShareTheOutputOverTheThreads) {
    struct Case {
        size_t tiles, tile_bytes, threads;
        uint64_t want;
    } cases[] = {
        {24, 4096, 8, 3},       // 96 KiB over 8 threads: one piece each, under 16 KiB
        {24, 4096, 4, 6},       // over 4: one of 24 KiB each, not six of 16 KiB
        {40, 4096, 4, 5},       // 160 KiB over 4: two each of 20 KiB, not ten of 16
        {48, 4096, 2, 6},       // 192 KiB over 2: 24 KiB
        {176, 16384, 8, 5},     // 2.75 MiB over 8: 88 KiB
        {384, 65536, 8, 4},     // 24 MiB: 256 KiB pieces
        {3, 4096, 8, 1},        // fewer tiles than threads: one tile each
        {5, 65536, 8, 1},       // tiles above the least piece: one tile each
        {2, 1 << 20, 2, 1},     // tiles above the largest piece
        {10, 0, 8, 10},         // empty tiles take the given grain, capped by the tiles
        {100, 0, 8, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cpu::tilePieceGrain(c.tiles, c.tile_bytes, 32, c.threads), c.want)
            << c.tiles << " tiles of " << c.tile_bytes << " bytes, " << c.threads << " threads";
}

// Tiles too few to share are cut into blocks only when the work is shared
// out, never below 16 KiB a block; the blocks cover the tile's elements in
// order, cut at multiples of the unit, the last one taking the remainder.
TEST_F(TileLoopTest, BlocksOfFewTilesCoverEachTileAtWholeUnits) {
    EXPECT_EQ(cpu::tileBlocks(8, 1, 1 << 20, true), size_t(32));
    EXPECT_EQ(cpu::tileBlocks(8, 1, 1 << 20, false), size_t(1));
    EXPECT_EQ(cpu::tileBlocks(8, 1, 40000, true), size_t(2));
    EXPECT_EQ(cpu::tileBlocks(8, 64, 16384, true), size_t(1));
    for (size_t count : {size_t(0), size_t(1), size_t(63), size_t(1001), size_t(128 * 2048)}) {
        for (size_t blocks : {size_t(1), size_t(3), size_t(32)}) {
            size_t at = 0;
            for (size_t b = 0; b < blocks; ++b) {
                const cpu::ElemBlock e = cpu::elemBlock(count, 64, b, blocks);
                EXPECT_EQ(e.first, at) << count << " " << blocks << " " << b;
                EXPECT_TRUE(e.first == count || e.first % 64 == 0);
                EXPECT_LE(e.first, e.end);
                at = e.end;
            }
            EXPECT_EQ(at, count) << count << " " << blocks;
        }
    }
}

// Shrinking runs cover [0, n) in order without gaps; the first round holds
// about half the work, one run per worker; no run is shorter than `least`
// and the last ones are short.
TEST_F(TileLoopTest, TaperedRunsShrinkTowardsTheEnd) {
    struct Case {
        uint64_t n, workers, least;
    };
    const Case cases[] = {
        {64, 8, 1}, {172, 8, 1}, {16, 8, 1}, {1376, 8, 7}, {1000, 3, 5},
        {7, 8, 1},  {5, 2, 10},  {0, 4, 1},  {1, 1, 1},    {uint64_t(1) << 40, 8, 1000},
    };
    for (const Case& c : cases) {
        const cpu::TaperedRuns runs(c.n, c.workers, c.least);
        const std::string what = "n " + std::to_string(c.n) + " workers " + std::to_string(c.workers);
        ASSERT_GE(runs.count, uint64_t(1)) << what;
        EXPECT_EQ(runs.start(0), uint64_t(0)) << what;
        EXPECT_EQ(runs.start(runs.count), c.n) << what;
        EXPECT_EQ(runs.start(runs.count + 5), c.n) << what;
        uint64_t last = 0;
        for (uint64_t i = 0; i < runs.count; ++i) {
            const uint64_t a = runs.start(i), b = runs.start(i + 1);
            ASSERT_LE(a, b) << what << " run " << i;
            if (c.n >= c.least) EXPECT_GE(b - a, c.least) << what << " run " << i;
            last = b - a;
        }
        if (c.n >= 2 * c.workers * c.least) {
            EXPECT_GE(runs.start(1), c.n / (2 * c.workers)) << what;
            EXPECT_LT(last, 2 * c.least) << what;
        }
    }
    // 64 tiles on 8 workers: runs of four, two, then single tiles.
    const cpu::TaperedRuns tiles(64, 8, 1);
    std::vector<uint64_t> sizes;
    for (uint64_t i = 0; i < tiles.count; ++i) sizes.push_back(tiles.start(i + 1) - tiles.start(i));
    std::vector<uint64_t> want(8, 4);
    want.insert(want.end(), 8, 2);
    want.insert(want.end(), 16, 1);
    EXPECT_EQ(sizes, want);
}

// A worker leaves the last items only to workers still taking items at
// twice its pace or more, one item to each; never before it has a pace of
// its own, and never the fastest, so some worker always takes them.
TEST(WorkerPaceTest, LeavesTheLastItemsToWorkersTwiceAsFast) {
    struct Other {
        uint64_t ns, units;
        bool taking;
    };
    struct Case {
        const char* what;
        uint64_t my_ns, my_units, left;
        std::vector<Other> others;
        bool yields;
    };
    const uint64_t big = uint64_t(1) << 62;
    const Case cases[] = {
        {"alone", 10, 1, 1, {}, false},
        {"no pace of its own yet", 0, 0, 1, {{1, 1, true}}, false},
        {"twice as fast, one left", 10, 1, 1, {{5, 1, true}}, true},
        {"twice as fast over more units", 40, 4, 1, {{10, 2, true}}, true},
        {"twice as fast, two left", 10, 1, 2, {{5, 1, true}}, false},
        {"two twice as fast, two left", 10, 1, 2, {{5, 1, true}, {4, 1, true}}, true},
        {"not quite twice as fast", 10, 1, 1, {{6, 1, true}}, false},
        {"faster one stopped taking", 10, 1, 1, {{1, 1, false}}, false},
        {"faster one has no pace yet", 10, 1, 1, {{0, 0, true}}, false},
        {"none left", 10, 1, 0, {{1, 1, true}}, false},
        {"the fastest", 5, 1, 1, {{10, 1, true}, {20, 1, true}}, false},
        {"long times", big, 1, 1, {{big, 2, true}}, true},
        {"long times, slower", big / 2, 1, 1, {{big, 1, true}}, false},
    };
    for (const Case& c : cases) {
        cpu::WorkerPace pace;
        pace.join(0);
        if (c.my_units != 0) pace.record(0, c.my_ns, c.my_units);
        for (size_t k = 0; k < c.others.size(); ++k) {
            pace.join(k + 1);
            if (c.others[k].units != 0) pace.record(k + 1, c.others[k].ns, c.others[k].units);
            if (!c.others[k].taking) pace.leave(k + 1);
        }
        EXPECT_EQ(pace.yields(0, c.left), c.yields) << c.what;
    }
    // Workers past the tracked ones take every item.
    cpu::WorkerPace pace;
    pace.join(1);
    pace.record(1, 1, 1);
    EXPECT_FALSE(pace.yields(cpu::WorkerPace::kMaxWorkers, 1));
}

}  // namespace
}  // namespace tazu::cpu_test
