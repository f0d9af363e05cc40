// The shared tile loop: every item runs exactly once in pieces whose bounds
// do not depend on the worker count, and the first error stops the loop and
// comes back.
#include <atomic>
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

}  // namespace
}  // namespace tazu::cpu_test
