// The context: root object of the library. It owns the CPU backend with its
// thread pool, the storage manager holding every tensor, the CPU tile policy,
// one GPU device per GPU option record and the last-error message of the C
// interface. Everything else (tensors, builders, loaded models) refers to it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "api/gpu_device.h"
#include "api/tensor.h"
#include "backend/backend.h"
#include "backend/cpu/cpu_backend.h"
#include "core/error_note.h"
#include "core/errors.h"
#include "graph/tensor_handle.h"
#include "graph/tile_policy.h"
#include "core/device_memory.h"
#include "storage/storage_manager.h"
#include "tazu.h"

namespace tazu {

// At most this many GPU devices per context (the device index is one byte of
// a DeviceRef, but the option list is capped lower).
inline constexpr size_t kMaxGpuDevices = 16;

// Where a model runs: the CPU, or GPU device `index` of the context.
struct DeviceSelector {
    enum class Tag : uint8_t { cpu = 0, gpu = 1 };
    Tag tag = Tag::cpu;
    size_t index = 0;

    static constexpr DeviceSelector cpu() noexcept { return {Tag::cpu, 0}; }
    static constexpr DeviceSelector gpu(size_t i) noexcept { return {Tag::gpu, i}; }
};

// One execution device of a context.
struct Device {
    Backend backend;
    TilePolicy policy;
    std::optional<DeviceMemory> device_memory;  // absent for the CPU
    DeviceRef ref = kHostDevice;

    // Compile target: the device's policy and storage, the default passes.
    Target target() const noexcept { return Target::init(policy, ref); }
};

class Context {
public:
    explicit Context(Allocator& a) noexcept : allocator(&a), store(a) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { deinit(); }

    // Builds the context in place: CPU backend, storage manager, CPU policy,
    // then one GPU device per record. On failure everything made is torn
    // down again and the error returned (a GPU device that cannot be opened
    // is BackendUnavailable, or OutOfMemory when memory ran out).
    Status init(size_t thread_count, std::span<const GpuOptions> gpus) noexcept;
    // Storage manager first (device buffers go back to their devices), then
    // the devices, then the CPU backend. Safe to repeat.
    void deinit() noexcept;

    // The CPU backend's Backend interface.
    Backend backend() noexcept { return cpu.backend(); }
    // InvalidArgument for a GPU index above 255 or not a device of this context.
    Result<Device> resolveDevice(DeviceSelector sel) noexcept;
    size_t gpuCount() const noexcept { return gpu_devices.size(); }
    // The CPU workers large packed copies of this context's tensors share.
    CopyWorkers copyWorkers() noexcept { return {cpu.pool ? &*cpu.pool : nullptr, size_t(cpu.thread_count)}; }

    // ---- tensors of the context (all on the host) -------------------------
    // Zero-filled, tiled by the default rule on the CPU policy.
    Result<Tensor> tensor(DType dtype, std::span<const size_t> shape) noexcept;
    // tensor() filled from packed row-major bytes; further bytes are ignored.
    Result<Tensor> fromPackedScalar(DType dtype, std::span<const size_t> shape,
                                    std::span<const uint8_t> bytes) noexcept;
    // An f32 tensor of shape [n] holding the n values.
    Result<Tensor> fromF32(std::span<const size_t> shape, std::span<const float> values) noexcept;
    // A q4_0/q8_0 tensor with blocks along `quant_axis`, from packed blocks.
    Result<Tensor> fromPackedQuant(DType dtype, std::span<const size_t> shape, size_t quant_axis,
                                   std::span<const uint8_t> packed) noexcept;
    // f32 values quantized to q8_0; q4_0 is UnsupportedFeature.
    Result<Tensor> fromF32Quantized(DType dtype, std::span<const size_t> shape, size_t quant_axis,
                                    std::span<const float> values) noexcept;

    // ---- state (fields in order) ------------------------------------------
    Allocator* allocator;
    CpuBackend cpu;
    StorageManager store;
    TilePolicy policy = cpuDefaultTilePolicy();
    std::span<GpuDevice*> gpu_devices;
    std::span<StorageManager::DeviceEntry> device_entries;

private:
    Status initGpuDevices(std::span<const GpuOptions> gpus) noexcept;
    void destroyGpuDevices(size_t count) noexcept;
    bool cpu_ready_ = false;
};

}  // namespace tazu

// The context handle. Tensor, builder and loaded-model handles begin with a
// pointer to it; every message of a call on them lands in its buffer.
struct TazuContext {
    static constexpr size_t kLastErrorCap = 512;

    // `allocator` null: the context gets its own page-backed allocator.
    explicit TazuContext(tazu::Allocator* allocator_opt) noexcept
        : allocator(allocator_opt ? allocator_opt : &own_allocator), ctx(*allocator) {}

    // Also forgets this thread's error note: a note belongs to the call
    // that left it.
    void clearLastError() noexcept {
        last_err_len = 0;
        last_err_buf[0] = '\0';
        tazu::clearErrorNote();
    }
    // "op: ErrorName", followed by " (note)" when this thread noted why (see
    // core/error_note.h) and the whole fits; else `op` alone when "op:
    // ErrorName" does not fit, or nothing when even that does not;
    // NUL-terminated when shorter than the buffer.
    void setLastError(const char* op, tazu::Error err) noexcept;

    tazu::ContextAllocator own_allocator;
    tazu::Allocator* allocator;
    tazu::Context ctx;
    // The thread inside an entry point on this context (its token), 0 when
    // none; only that thread touches the state or the message (capi::Entry).
    mutable std::atomic<uintptr_t> in_use{0};
    // Set at the first refused call; until then no thread has a refusal to forget.
    mutable std::atomic<bool> had_refusal{false};
    // Tells this context from a later one made at the same address.
    const uint64_t serial = nextSerial();
    size_t last_err_len = 0;
    char last_err_buf[kLastErrorCap] = {};

private:
    static uint64_t nextSerial() noexcept;
};

namespace tazu {

// Makes a context handle from the page allocator and builds it; `allocator`
// as for TazuContext. The handle is destroyed with destroyContext.
Result<TazuContext*> createContext(Allocator* allocator_opt, size_t thread_count,
                                   std::span<const GpuOptions> gpus) noexcept;
void destroyContext(TazuContext* handle) noexcept;

}  // namespace tazu
