// What every GPU executor receives (Ctx), the backend's shared scratch
// buffer, host reads of control scalars, and the tile-shape helpers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "backend/gpu/device_memory.h"
#include "backend/gpu/gpu.h"
#include "backend/gpu/pipelines.h"
#include "core/allocator.h"
#include "core/errors.h"
#include "runtime/device_store.h"
#include "core/tensor_store.h"

namespace tazu {

namespace gpu_exec {
struct Matmul;
struct MatmulNt;
}  // namespace gpu_exec

inline constexpr uint32_t kMaxGroups1D = 32768;
inline constexpr uint32_t kMaxGroupsPerDim = 65535;
inline constexpr uint64_t kScratchStep = 1048576;

// One storage buffer shared by every executor of a device, meaningful only
// between the dispatches of one step. Grows in 1 MiB steps.
struct ScratchPool {
    wgpu::Buffer buf = nullptr;
    uint64_t cap = 0;
    uint64_t gen = 0;
    uint64_t* generation = nullptr;  // the device memory's generation source
    wgpu::Flags usage = wgpu::kUsageStorage | wgpu::kUsageCopySrc | wgpu::kUsageCopyDst;

    // ExecutionFailed when the buffer cannot be created (the pool is then empty).
    Result<BufRef> ensure(Gpu& gpu, uint64_t bytes) noexcept;
    void deinit() noexcept;
};

// A device word that kernels set when they meet an index they must refuse
// (kernels cannot return errors). A run that recorded such a kernel reads
// it back at its end and fails with InvalidArgument when it is set, as the
// CPU does for the same operands.
struct DeviceFault {
    WgpuDeviceMemory* devmem = nullptr;
    DeviceHandle handle = 0;
    bool armed = false;  // a kernel of this run may set the word

    // The word to bind, cleared before the first kernel of a run that uses
    // it. ExecutionFailed when it cannot be made or cleared.
    Result<BufRef> arm() noexcept;
    // The word for a dispatch whose kernel cannot set it this time (it is
    // bound all the same): made when missing, neither cleared nor read back.
    Result<BufRef> idle() noexcept;
    // Whether the word was set in this run (then cleared again); waits for
    // the device. Nothing to do when no kernel used it.
    Result<bool> takeRaised() noexcept;
    void deinit() noexcept;
};

struct I32Lease {
    const uint8_t* vals = nullptr;
    size_t len = 0;
    size_t token = 0;
    TensorStore host;
    void release() noexcept { host.releaseConst(token); }
};

// Control scalars (If conditions, Loop trip counts) come from host memory.
struct ControlTransfers {
    TensorStore host;
    bool isHostPlaced(uint32_t id) const noexcept;
    // ExecutionFailed for a device-resident or unreadable tensor, or one that
    // is not i32 with a length a multiple of 4.
    Result<I32Lease> readI32(uint32_t id) const noexcept;
};

struct Ctx {
    Gpu* gpu = nullptr;
    WgpuDeviceMemory* devmem = nullptr;
    Pipelines* pipes = nullptr;
    Allocator* allocator = nullptr;
    DeviceStore store;
    ControlTransfers control;
    ScratchPool* scratch = nullptr;
    DeviceFault* fault = nullptr;
    gpu_exec::Matmul* matmul = nullptr;
    gpu_exec::MatmulNt* matmul_nt = nullptr;
    // Workgroup counts that kernels write for a later indirect dispatch.
    ScratchPool* dispatch_args = nullptr;
};

struct RowView {
    uint32_t rows = 0, cols = 0, row_stride = 0;
};

std::optional<RowView> rowViewSized(std::span<const size_t> shape, std::span<const int64_t> strides, size_t rank,
                                    size_t elem) noexcept;
inline std::optional<RowView> rowView(std::span<const size_t> shape, std::span<const int64_t> strides,
                                      size_t rank) noexcept {
    return rowViewSized(shape, strides, rank, 4);
}
std::optional<uint32_t> packedElems(std::span<const size_t> shape, std::span<const int64_t> strides,
                                    size_t rank) noexcept;
std::optional<size_t> packedElemsSized(std::span<const size_t> shape, std::span<const int64_t> strides, size_t rank,
                                       size_t elem) noexcept;

inline bool storageBindingFits(const Gpu& gpu, uint64_t bytes) noexcept {
    return bytes <= gpu.limits.max_storage_binding_bytes;
}
// Product of the tile counts (1 for rank 0); nothing on overflow.
std::optional<size_t> totalTiles(const TensorMeta& m) noexcept;
constexpr uint64_t ceilDiv(uint64_t a, uint64_t b) noexcept { return (a + b - 1) / b; }
// Workgroups of a 64-thread grid-stride dispatch over n items.
constexpr uint32_t groups1D(uint64_t n) noexcept {
    const uint64_t g = ceilDiv(n, 64);
    return g == 0 ? 1 : g > kMaxGroups1D ? kMaxGroups1D : uint32_t(g);
}

}  // namespace tazu
