// A storage manager over a leak-counting allocator with one host-memory
// device registered as device 0, plus packed-data helpers.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/storage_manager.h"
#include "support/failing_allocator.h"
#include "support/host_device_memory.h"

namespace tazu::test {

using Sizes = std::vector<size_t>;

inline constexpr DeviceRef kDev0 = deviceRefFor(0);
inline constexpr DeviceRef kDev1 = deviceRefFor(1);

// Whole numbers up to 2^24 are exact in a float, so tests can compare these values with ==.
// iota(3) gives 1, 2, 3.
inline std::vector<float> iota(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + float(i);
    return v;
}

// Returns a view, not a copy, so v must stay alive and unresized while the span is used. A
// temporary is fine within one full expression, as in createF32.
inline std::span<const uint8_t> bytesOf(const std::vector<float>& v) {
    return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(float)};
}

inline Sizes toSizes(std::span<const size_t> s) { return Sizes(s.begin(), s.end()); }

// Member order matters: the allocator and both devices are declared before mgr, so they are built
// first and outlive it.
class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() : alloc(pageAllocator()), mgr(alloc) {
        entries[0] = {dev.iface(), {}};
        entries[1] = {dev1.iface(), {}};
        mgr.device_registry = entries;
    }
    ~ManagerTest() override {
        // The counts below are only meaningful after deinit, since mgr's own destructor does not
        // run until this body has finished.
        mgr.deinit();
        EXPECT_EQ(alloc.liveBlocks(), 0) << "allocator blocks leaked";
        EXPECT_EQ(dev.liveBuffers(), 0u) << "device buffers leaked";
        EXPECT_EQ(dev.doubleFrees(), 0u);
        EXPECT_EQ(dev1.liveBuffers(), 0u);
    }

    // A failed creation is recorded without stopping the test, and the id falls back to 0. That is
    // also the first id a manager hands out, so only the recorded failure tells them apart.
    uint32_t create(DType dt, Sizes shape, Sizes tile, uint8_t axis = 0) {
        auto id = mgr.createTiledTensor(dt, shape, tile, {64, axis});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    uint32_t createMeta(DType dt, Sizes shape, Sizes tile, uint8_t axis = 0) {
        auto id = mgr.createTiledTensorMetadata(dt, shape, tile, {64, axis});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    // An f32 tensor holding 1, 2, 3, ... in packed order.
    uint32_t createF32(Sizes shape, Sizes tile, float start = 1.0f) {
        uint32_t id = create(DType::f32, shape, tile);
        size_t n = 1;
        for (size_t d : shape) n *= d;
        EXPECT_TRUE(mgr.writeFromPackedScalar(id, bytesOf(iota(n, start))));
        return id;
    }
    // Packed f32 contents, read from wherever the tensor lives.
    std::vector<float> readF32(uint32_t id) {
        const TiledTensor* t = *mgr.getConst(id);
        size_t n = 1;
        for (size_t d : t->shape) n *= d;
        std::vector<float> v(n);
        Status s = mgr.readPackedAtPlacement(id, {reinterpret_cast<uint8_t*>(v.data()), n * sizeof(float)});
        EXPECT_TRUE(s) << "read failed";
        return v;
    }
    // The id must exist, because the lookup result is dereferenced unchecked.
    TiledTensor& rec(uint32_t id) { return **mgr.getMut(id); }

    FailingAllocator alloc;
    HostDeviceMemory dev;
    HostDeviceMemory dev1;
    StorageManager::DeviceEntry entries[2];
    StorageManager mgr;
};

}  // namespace tazu::test
