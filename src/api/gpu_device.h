// One WebGPU device of a context, as the context sees it: made from one GPU
// option record, destroyed with the context, and reached for its backend,
// device memory and tile policy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/allocator.h"
#include "backend/backend.h"
#include "core/errors.h"
#include "graph/tile_policy.h"
#include "core/device_memory.h"

namespace tazu {

// Internal form of one TazuGpuOptions record.
struct GpuOptions {
    std::optional<size_t> adapter_index;  // absent: the platform chooses
    uint8_t power = 0;                    // default 0, low 1, high 2
    uint8_t backend = 0;                  // any 0, vulkan 1, d3d12 2, metal 3, gl 4
};

struct GpuDevice;

namespace gpu_device {

// Opens one device; OutOfMemory, or another error when no WebGPU library,
// adapter or device can be had.
Result<GpuDevice*> create(Allocator& allocator, const GpuOptions& options) noexcept;
// Tears the device down and frees it.
void destroy(Allocator& allocator, GpuDevice* device) noexcept;

Backend backend(GpuDevice& device) noexcept;
DeviceMemory deviceMemory(GpuDevice& device) noexcept;
TilePolicy policy(const GpuDevice& device) noexcept;

}  // namespace gpu_device
}  // namespace tazu
