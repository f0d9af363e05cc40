// Device memory on the stand-in: handles and their slots, bounds and alignment checks made on
// the host, partial-word uploads that keep their neighbours, the staging
// buffer and the upload flush.
#include <unistd.h>

#include <cstdio>

#include "standin_fixture.h"
#include "support/resident_memory.h"
#include "support/sanitizers.h"

using namespace tazu;
using namespace tazu::test;

namespace {

class DeviceMemoryTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        ASSERT_EQ(open(), TAZU_OK);
        mem = &backend().devmem;
        state().log.clear();
    }
    std::vector<uint8_t> read(DeviceHandle h, size_t off, size_t n) {
        std::vector<uint8_t> out(n);
        EXPECT_TRUE(mem->copyD2H(out, h, off).has_value());
        return out;
    }
    WgpuDeviceMemory* mem = nullptr;
};

std::vector<uint8_t> iota(size_t n, uint8_t from) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + i);
    return v;
}

}  // namespace

// A freed slot serves the next buffer under a new handle: the freed handle
// names nothing from then on, whatever call it is given to.
TEST_F(DeviceMemoryTest, FreedSlotsServeLaterBuffersUnderNewHandles) {
    const DeviceHandle a = *mem->alloc(5);
    EXPECT_EQ(state().last_buffer_size, 8u) << "sizes round up to whole words";
    const DeviceHandle b = *mem->alloc(0);
    mem->free(a);
    const DeviceHandle c = *mem->alloc(4);
    EXPECT_EQ(mem->buffers.size(), 2u) << "the freed slot is reused";
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(mem->sizeOf(c), 4u);
    const uint8_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(mem->copyH2D(a, 0, four).error(), Error::InvalidArgument);
    uint8_t out[4];
    EXPECT_EQ(mem->copyD2H(out, a, 0).error(), Error::InvalidArgument);
    EXPECT_EQ(mem->copyD2D(c, 0, a, 0, 4).error(), Error::InvalidArgument);
    EXPECT_EQ(mem->bufFor(a), nullptr);
    EXPECT_EQ(mem->sizeOf(a), 0u);
    EXPECT_TRUE(mem->copyH2D(c, 0, four).has_value());
    EXPECT_TRUE(mem->copyD2H({out, 0}, 0, 0).has_value()) << "an empty read looks at nothing";
    for (DeviceHandle h : {DeviceHandle(0), a, DeviceHandle(99), c + (uint64_t(7) << 32)}) mem->free(h);  // ignored
    EXPECT_EQ(state().count("wgpuBufferRelease"), 1u);
    EXPECT_EQ(read(c, 0, 4), std::vector<uint8_t>(four, four + 4)) << "a stale handle freed nothing";
}

// A service allocates and frees device buffers for days: a million of each,
// a few alive at a time, leave the slot table and resident memory as they
// were after the first thousand.
TEST_F(DeviceMemoryTest, ResidentMemoryStaysFlatOverAMillionAllocations) {
    DeviceHandle live[3] = {};
    auto cycle = [&](size_t i) {
        DeviceHandle& h = live[i % 3];
        mem->free(h);
        h = *mem->alloc(16 + i % 5);
        if (i % 1000 == 0) state().log.clear();  // the stand-in's own record of calls
    };
    for (size_t i = 0; i < 1000; ++i) cycle(i);
    const size_t slots = mem->buffers.size();
    const long before = residentKiB();
    for (size_t i = 1000; i < 1000000; ++i) cycle(i);
    const long after = residentKiB();
    EXPECT_EQ(mem->buffers.size(), slots);
    // A sanitizer's quarantine holds the stand-in's freed buffers for a while.
    if (!TAZU_TEST_ASAN && !TAZU_TEST_TSAN) EXPECT_LT(after - before, 1024) << "KiB gained over a million allocations";
    for (DeviceHandle h : live) EXPECT_EQ(mem->sizeOf(h) >= 16, true);
}

TEST_F(DeviceMemoryTest, CopiesOutsideTheBufferOrMisalignedAreRefusedBeforeAnyCall) {
    const DeviceHandle h = *mem->alloc(16);
    const DeviceHandle g = *mem->alloc(8);
    const std::vector<uint8_t> eight(8, 7);
    std::vector<uint8_t> out(8);
    state().log.clear();
    EXPECT_EQ(mem->copyH2D(h, 2, {eight.data(), 4}).error(), Error::InvalidArgument);
    EXPECT_EQ(mem->copyH2D(h, 12, eight).error(), Error::InvalidArgument);
    EXPECT_EQ(mem->copyD2H(out, h, 12).error(), Error::InvalidArgument);
    EXPECT_EQ(mem->copyD2H(out, h, 6).error(), Error::InvalidArgument);
    EXPECT_EQ(mem->copyD2D(g, 4, h, 0, 8).error(), Error::InvalidArgument);
    EXPECT_EQ(mem->copyD2D(h, 2, g, 0, 4).error(), Error::InvalidArgument);
    EXPECT_EQ(mem->copyD2D(h, 0, g, 0, 6).error(), Error::InvalidArgument);
    EXPECT_TRUE(state().log.empty()) << state().log.front();
}

TEST_F(DeviceMemoryTest, PartialWordUploadsKeepTheBytesAfterThem) {
    const DeviceHandle h = *mem->alloc(16);
    ASSERT_TRUE(mem->copyH2D(h, 0, iota(16, 100)).has_value());
    ASSERT_TRUE(mem->copyH2D(h, 4, iota(5, 1)).has_value());
    std::vector<uint8_t> want = iota(16, 100);
    for (size_t i = 0; i < 5; ++i) want[4 + i] = uint8_t(1 + i);
    EXPECT_EQ(read(h, 0, 16), want);

    // At the end of what was asked for, the rest of the last word is padding
    // and is written without reading it back.
    const DeviceHandle t = *mem->alloc(5);
    state().log.clear();
    ASSERT_TRUE(mem->copyH2D(t, 0, iota(5, 9)).has_value());
    EXPECT_EQ(state().count("wgpuBufferMapAsync"), 0u);
    EXPECT_EQ(read(t, 0, 5), iota(5, 9));
}

TEST_F(DeviceMemoryTest, StagingGrowsInWholeMebibytesAndIsReused) {
    const size_t big = (1u << 20) + 1;
    const DeviceHandle h = *mem->alloc(big);
    const std::vector<uint8_t> data = iota(big, 3);
    ASSERT_TRUE(mem->copyH2D(h, 0, data).has_value());
    EXPECT_EQ(read(h, 0, big), data);
    EXPECT_EQ(mem->staging_cap, 2u << 20);
    const size_t creates = state().count("wgpuDeviceCreateBuffer");
    EXPECT_EQ(read(h, 1024, 1024), std::vector<uint8_t>(data.begin() + 1024, data.begin() + 2048));
    EXPECT_EQ(state().count("wgpuDeviceCreateBuffer"), creates);
}

TEST_F(DeviceMemoryTest, UploadsFlushTheQueueEvery32MiB) {
    const size_t four = 4u << 20;
    const DeviceHandle h = *mem->alloc(four);
    const std::vector<uint8_t> data(four, 1);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(mem->copyH2D(h, 0, data).has_value());
    EXPECT_EQ(state().empty_submits, 0u);
    ASSERT_TRUE(mem->copyH2D(h, 0, data).has_value());
    EXPECT_EQ(state().empty_submits, 1u);
    EXPECT_EQ(mem->h2d_since_flush, 0u);
}
