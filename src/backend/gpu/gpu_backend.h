// The GPU backend of one device (what every execution on it shares) and the
// session a loaded model gets from it: the Session and, towards the
// executors, the DeviceStore over the context's host TensorStore.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "backend/backend.h"
#include "backend/gpu/context.h"
#include "backend/gpu/device_memory.h"
#include "backend/gpu/exec/matmul_state.h"
#include "backend/gpu/frame.h"
#include "backend/gpu/gpu.h"
#include "backend/gpu/pipelines.h"
#include "core/allocator.h"
#include "core/profile.h"
#include "runtime/device_store.h"
#include "runtime/executable_program.h"
#include "runtime/thread_pool.h"

namespace tazu {

inline constexpr size_t kD2HMaxThreads = 4;
inline constexpr size_t kStepsPerChunk = 32;

struct GpuBackend {
    Allocator* allocator = nullptr;
    Gpu* gpu = nullptr;
    uint64_t buffer_generation = 0;  // source of BufRef generations
    WgpuDeviceMemory devmem;
    Pipelines pipes;
    ScratchPool scratch;
    ScratchPool dispatch_args;
    DeviceFault fault;
    gpu_exec::Matmul matmul;
    gpu_exec::MatmulNt matmul_nt;
    std::optional<ThreadPool> pool;
    UniformPool uniform_pool;
    BindGroupCache bind_cache;
    uint64_t profile_invocations = 0;
    profile::Config profile_config;

    // Builds the backend in place (it is never moved: its parts point into
    // it). `cpus` is the CPU count available to the process, when known.
    // OutOfMemory when the GEMM kernels cannot be generated (then call deinit).
    Status init(Allocator& a, Gpu& g, std::optional<size_t> cpus) noexcept;
    void deinit() noexcept;

    static const Backend::VTable backend_vtable;
    Backend iface() noexcept { return {this, &backend_vtable}; }
};

struct GpuRunner;

// The GPU's failure lines go to standard error under TAZU_TRACE, the
// library's trace, as well as under TAZU_GPU_TRACE.
bool gpuTraceEnabled() noexcept;

struct GpuSession {
    GpuBackend* gb = nullptr;
    TensorStore host;

    static const Session::VTable session_vtable;
    static const DeviceStore::VTable store_vtable;
    DeviceStore deviceStore() noexcept { return {this, &store_vtable}; }

    Status execute(const ExecutableProgram& program) noexcept;
    // Waits for the device and empties the bind-group cache.
    void retireResources() noexcept;

private:
    Status run(const ExecutableProgram& program, GpuRunner& r, profile::Session* prof,
               std::optional<profile::TrackId> cpu, std::optional<profile::TrackId> gpu) noexcept;
};

// One execution: the steps' executor context and the frame they record into.
struct GpuRunner {
    GpuBackend* gb = nullptr;
    Ctx op_ctx;
    const ExecutableProgram* prog = nullptr;
    Frame frame;
    profile::Session* profiler = nullptr;  // only when this execution is profiled
    uint32_t depth = 0;
    std::optional<profile::TrackId> cpu_track;

    Status runStep(const Step& step) noexcept;
    Status runBlock(uint32_t block) noexcept;
    Status copyLists(const uint32_t* dsts, size_t count, const uint32_t* srcs) noexcept;
    Result<int32_t> readI32Scalar(uint32_t id) noexcept;
    Status runTransfer(const StepTransfer& t) noexcept;

private:
    Status dispatchStep(const Step& step) noexcept;
    Status runIf(const StepIf& s) noexcept;
    Status runLoop(const StepLoop& s) noexcept;
    void traceFailure(const Step& step, Error e) noexcept;
};

}  // namespace tazu
