// The storage layer's view of one execution device's buffers: a plain record
// of an opaque context and a constant table of entry points. The GPU backend
// provides the one real implementation; tests use a host-memory stand-in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/errors.h"

namespace tazu {

enum class MemoryModel : uint8_t { discrete = 0, unified = 1 };

// A device buffer; 0 names no buffer.
using DeviceHandle = uint64_t;

struct DeviceMemory {
    // Slot order is fixed; the context pointer comes first in every call.
    struct VTable {
        MemoryModel (*model)(void* ctx) noexcept;
        Result<DeviceHandle> (*alloc)(void* ctx, size_t bytes, size_t alignment) noexcept;
        void (*free)(void* ctx, DeviceHandle handle) noexcept;
        Status (*copyH2D)(void* ctx, DeviceHandle handle, size_t dst_offset, std::span<const uint8_t> src) noexcept;
        Status (*copyD2H)(void* ctx, std::span<uint8_t> dst, DeviceHandle handle, size_t src_offset) noexcept;
        Status (*copyD2D)(void* ctx, DeviceHandle dst, size_t dst_offset, DeviceHandle src, size_t src_offset,
                          size_t bytes) noexcept;
        // Optional (may be null).
        Result<DeviceHandle> (*importHost)(void* ctx, std::span<const uint8_t> host) noexcept;
        // Optional (may be null).
        uint64_t (*maxBindingBytes)(void* ctx) noexcept;
    };

    void* ctx = nullptr;
    const VTable* vtable = nullptr;

    MemoryModel model() const noexcept { return vtable->model(ctx); }
    Result<DeviceHandle> alloc(size_t bytes, size_t alignment) const noexcept {
        return vtable->alloc(ctx, bytes, alignment);
    }
    void free(DeviceHandle handle) const noexcept { vtable->free(ctx, handle); }
    Status copyH2D(DeviceHandle handle, size_t dst_offset, std::span<const uint8_t> src) const noexcept {
        return vtable->copyH2D(ctx, handle, dst_offset, src);
    }
    Status copyD2H(std::span<uint8_t> dst, DeviceHandle handle, size_t src_offset) const noexcept {
        return vtable->copyD2H(ctx, dst, handle, src_offset);
    }
    Status copyD2D(DeviceHandle dst, size_t dst_offset, DeviceHandle src, size_t src_offset,
                   size_t bytes) const noexcept {
        return vtable->copyD2D(ctx, dst, dst_offset, src, src_offset, bytes);
    }
    // Unsupported when the device cannot import host memory.
    Result<DeviceHandle> importHost(std::span<const uint8_t> host) const noexcept {
        if (!vtable->importHost) return fail(Error::Unsupported);
        return vtable->importHost(ctx, host);
    }
    // No value when the device states no limit; the caller then applies none.
    std::optional<uint64_t> maxBindingBytes() const noexcept {
        if (!vtable->maxBindingBytes) return std::nullopt;
        return vtable->maxBindingBytes(ctx);
    }
};

}  // namespace tazu
