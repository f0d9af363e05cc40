// One opened WebGPU device: instance, adapter, device, queue, the limits the
// executors respect, and whether timestamp queries were granted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "backend/gpu/wgpu_api.h"
#include "core/allocator.h"

namespace tazu {

struct GpuLimits {
    uint64_t max_storage_binding_bytes = 134217728;
    uint32_t max_shared_bytes = 16384;
    uint32_t max_invocations = 256;
    uint32_t max_workgroup_size_x = 256;
};

// What a device creation needs of a GPU option record.
struct GpuOpenOptions {
    std::optional<size_t> adapter_index;
    uint8_t power = 0;    // default 0, low 1, high 2
    uint8_t backend = 0;  // any 0, vulkan 1, d3d12 2, metal 3, gl 4
};

// Why a device could not be opened; named by the creation trace.
enum class GpuOpenFailure : uint8_t {
    none = 0,
    library,
    instance,
    no_adapter,
    adapter_index,
    adapter_request,
    no_shader_f16,
    device_refused,
    out_of_memory,
};
const char* gpuOpenFailureText(GpuOpenFailure f) noexcept;

struct AdapterReq {
    wgpu::Adapter adapter = nullptr;
    uint32_t status = 0;
    bool done = false;
};
struct DeviceReq {
    wgpu::Device device = nullptr;
    uint32_t status = 0;
    bool done = false;
};
struct MapReq {
    uint32_t status = 0;
    bool done = false;
};

struct Gpu {
    wgpu::Instance instance = nullptr;
    wgpu::Adapter adapter = nullptr;
    wgpu::Device device = nullptr;
    wgpu::Queue queue = nullptr;
    GpuLimits limits;
    bool timestamp_query = false;
    // Uncaptured device errors (validation, out of memory, internal): a
    // count the step runner compares around each step, and the last text.
    uint64_t error_count = 0;
    char last_error[256] = {};

    // Opens the device (the library must be loaded). On failure every handle
    // is released and the cause returned.
    GpuOpenFailure init(Allocator& allocator, const GpuOpenOptions& options) noexcept;
    void deinit() noexcept;
    // Maps the first `size` bytes of `buffer` for reading and waits.
    bool mapBlocking(wgpu::Buffer buffer, uint64_t size) noexcept;
    // Blocks until every submitted piece of work is done.
    void waitIdle() noexcept;
};

// How many adapters are considered when choosing one by index.
inline constexpr size_t kMaxAdapters = 16;
// Limit of the request pump: calls of the event pump per request.
inline constexpr size_t kPumpRounds = 1000001;
inline constexpr size_t kMapRounds = 1025;

}  // namespace tazu
