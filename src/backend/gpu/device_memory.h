// The GPU device's DeviceMemory: every storage buffer holding tensor tiles,
// named by a 64-bit handle, with uploads as queue writes and read-backs
// through one growing staging buffer. A handle is the slot number + 1 in its
// low 32 bits and the slot's reuse count in its high 32 bits: freed slots
// serve later buffers (the table stays as large as the most buffers alive at
// once), and a freed handle never names a later buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "backend/gpu/gpu.h"
#include "core/allocator.h"
#include "core/errors.h"
#include "core/vec.h"
#include "core/device_memory.h"

namespace tazu {

struct ThreadPool;

// A buffer as a dispatch binds it: `gen` tells buffers apart across their
// lifetimes (a released buffer's address may come back for a new one).
struct BufRef {
    wgpu::Buffer buf = nullptr;
    uint64_t gen = 0;
};

inline constexpr uint64_t kCopyAlign = 4;
inline constexpr uint64_t kH2DFlushBytes = 33554432;
inline constexpr uint64_t kStagingStep = 1048576;
inline constexpr size_t kParallelMemcpyMinBytes = 8388608;

constexpr uint64_t alignUp4(uint64_t n) noexcept { return (n + 3) & ~uint64_t(3); }

struct WgpuDeviceMemory {
    struct Slot {
        wgpu::Buffer buf = nullptr;
        uint64_t size = 0;  // bytes asked for (the buffer holds alignUp4 of it)
        uint64_t gen = 0;
        uint32_t reuse = 0;  // times the slot has served a buffer before
    };

    Allocator* allocator = nullptr;
    Gpu* gpu = nullptr;
    Vec<Slot> buffers;
    Vec<uint32_t> free_slots;
    wgpu::Buffer staging = nullptr;
    uint64_t staging_cap = 0;
    ThreadPool* pool = nullptr;
    uint64_t h2d_since_flush = 0;
    // Source of buffer generations, shared with the backend's scratch buffer.
    uint64_t* generation = nullptr;

    static WgpuDeviceMemory init(Allocator& a, Gpu& gpu, uint64_t* generation) noexcept;
    void deinit() noexcept;

    static const DeviceMemory::VTable vtable;
    DeviceMemory iface() noexcept { return {this, &vtable}; }

    Result<DeviceHandle> alloc(size_t bytes) noexcept;
    void free(DeviceHandle h) noexcept;
    Status copyH2D(DeviceHandle h, size_t offset, std::span<const uint8_t> src) noexcept;
    Status copyD2H(std::span<uint8_t> dst, DeviceHandle h, size_t offset) noexcept;
    Status copyD2D(DeviceHandle dst, size_t dst_off, DeviceHandle src, size_t src_off, size_t bytes) noexcept;

    // The live buffer of a handle, or null for 0, unknown or freed handles.
    wgpu::Buffer bufFor(DeviceHandle h) const noexcept;
    BufRef refFor(DeviceHandle h) const noexcept;
    // Bytes asked for at allocation; 0 for a handle with no live buffer.
    uint64_t sizeOf(DeviceHandle h) const noexcept;

private:
    // The slot a live handle names, or null.
    const Slot* slotFor(DeviceHandle h) const noexcept;
    Status ensureStaging(uint64_t n) noexcept;
    Status submitCopy(wgpu::Buffer src, uint64_t src_off, wgpu::Buffer dst, uint64_t dst_off, uint64_t n) noexcept;
    Status readWord(DeviceHandle h, size_t offset, uint8_t out[4]) noexcept;
};

// A buffer of `size` bytes for storage and copies (null on failure).
wgpu::Buffer createBuffer(Gpu& gpu, uint64_t size, wgpu::Flags usage) noexcept;

}  // namespace tazu
