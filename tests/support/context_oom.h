// Context creation with memory running out at each allocation in turn: every
// attempt that fails must say OutOfMemory and leave no block behind, and
// some attempt within `limit` allocations must succeed.
#pragma once
#include <gtest/gtest.h>

#include <span>

#include "api/context.h"
#include "support/failing_allocator.h"

namespace tazu::test {

inline void expectContextOomSweep(FailingAllocator& fa, std::span<const GpuOptions> gpus, long limit) {
    bool built = false;
    for (long n = 0; n < limit && !built; ++n) {
        fa.failAfter(n);
        auto c = createContext(&fa, 2, gpus);
        if (c) {
            built = true;
            fa.failAfter(-1);
            destroyContext(*c);
        } else {
            EXPECT_EQ(c.error(), Error::OutOfMemory) << n;
        }
        EXPECT_EQ(fa.liveBlocks(), 0) << n;
    }
    EXPECT_TRUE(built);
}

}  // namespace tazu::test
