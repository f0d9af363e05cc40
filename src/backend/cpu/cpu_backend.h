// The CPU backend of a context: the thread pool, the kernel sets copied from
// the tier chosen for this processor, per-worker scratch, the cached FFT plan
// and the diagnostic settings. Built once when the context is created and
// embedded in it; sessions bound to a tensor store run programs on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/allocator.h"
#include "backend/backend.h"
#include "backend/cpu/exec/executors.h"
#include "backend/cpu/multiversion/dispatch_table.h"
#include "backend/cpu/product_siblings.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "backend/cpu/kernels/fft.h"
#include "core/errors.h"
#include "graph/tile_policy.h"
#include "core/profile.h"
#include "runtime/executable_program.h"
#include "runtime/step.h"
#include "core/tensor_store.h"
#include "runtime/thread_pool.h"

namespace tazu {

// Bytes of each worker's GEMM packing buffer at the least.
inline constexpr size_t kMatmulScratchMinBytes = 2228224;
inline constexpr size_t kMatmulScratchAlignment = 32;

// If branches and Loop bodies nest at most this deep while a program runs;
// deeper (or self-including) blocks are refused rather than exhausting the
// stack. Matches the graph's region depth limit.
inline constexpr uint32_t kMaxBlockDepth = 64;

inline constexpr std::string_view kCpuBackendName = "Tazu CPU Backend";

struct CpuBackend {
    Allocator* allocator = nullptr;
    std::optional<ThreadPool> pool;  // present exactly when thread_count >= 2
    uint64_t thread_count = 1;
    profile::Config profile_config;
    uint64_t profile_invocations = 0;
    std::span<float> reduce_scratch_f32;   // thread_count values
    std::span<float> softmax_scratch_f32;  // 2 × thread_count values
    F32Kernels matmul_f32{};
    QuantKernels matmul_qx0{};
    MatmulNtKernels matmul_nt{};
    MatvecKernels matvec{};
    AttentionKernels attention_kernels{};
    AttentionKernels relpos_mha_kernels{};
    Conv1dKernels depthwise_conv1d{};
    Conv2dKernels depthwise_conv2d{};
    FftKernels fft{};
    ActivationKernels activations{};
    std::optional<::tazu::fft::Plan> fft_plan;
    std::span<std::span<uint8_t>> matmul_scratch_f32;  // one 32-byte aligned buffer per worker
    cpu::PackArea matmul_pack;                         // B panels shared by a product's workers
    const DispatchTable* tier_table = nullptr;         // the chosen tier: its other GEMM size classes
    uint64_t l3_bytes = 0;                             // a core's level-3 cache; 0 when unknown
    bool trace_exec = false;

    // What set-up learns from the machine; tests describe other machines.
    struct Probe {
        std::optional<size_t> usable_cpus;
        cpu::CpuInfo cpu;
    };

    CpuBackend() noexcept = default;

    // Whether the program's products read weights that outgrow the
    // level-3 cache (known after its first run started): those are read
    // with a streaming hint where the processor takes one.
    bool streamsWeights(const ExecutableProgram& program) const noexcept;
    CpuBackend(CpuBackend&&) noexcept = default;
    CpuBackend(const CpuBackend&) = delete;
    CpuBackend& operator=(const CpuBackend&) = delete;

    // Context set-up: probes this machine, reads TAZU_TRACE, TAZU_PROFILE* and
    // TAZU_CPU_TIER (a cap on the tier), picks the kernel tier and GEMM size classes, starts the pool and
    // allocates the scratch. `requested_threads` is at least 1. Unsupported on
    // a processor (or OS) without the x86-64-v3 vector state; OutOfMemory;
    // the pool's start errors.
    static Result<CpuBackend> initWithOptions(Allocator& allocator, size_t requested_threads) noexcept;
    // The same with the machine description given.
    static Result<CpuBackend> initWithProbe(Allocator& allocator, size_t requested_threads,
                                            const Probe& probe) noexcept;

    // Stops and joins the pool, frees the FFT plan and every scratch buffer;
    // leaves thread_count 1. Safe to repeat; sessions must be gone first.
    void deinit() noexcept;

    // The Backend interface over this record.
    Backend backend() noexcept { return {this, &vtable}; }
    static const Backend::VTable vtable;
    static BackendKind kindImpl(void* ctx) noexcept;
    static std::string_view nameImpl(void* ctx) noexcept;
    static BackendCaps capsImpl(void* ctx) noexcept;
    static void deinitImpl(void* ctx) noexcept;
    static Result<Session> createSessionImpl(void* ctx, TensorStore store) noexcept;

    // The pool when there is one, for the executors.
    ThreadPool* poolPtr() noexcept { return pool ? &*pool : nullptr; }

    // ---- the step loop ----------------------------------------------------------

    // Runs the top-level steps in order with trace lines and profiling.
    Status runProgram(const ExecutableProgram& program, TensorStore store) noexcept;
    // Runs one step with its executor; `depth` counts the blocks around it.
    Status execStep(const ExecutableProgram& program, const Step& step, TensorStore store,
                    uint32_t depth = 0) noexcept;
    // Runs step i of a list, unless a product before it ran it already;
    // a product whose siblings may run with it takes them along (`ran`
    // keeps them, and is empty again once the walk has passed them).
    Status execStepAt(const ExecutableProgram& program, std::span<const PlacedStep> steps, size_t i,
                      TensorStore store, RanEarly& ran, uint32_t depth = 0) noexcept;
    // Runs the steps of block `block` in order; InvalidArgument for an index
    // out of range or a block nested deeper than kMaxBlockDepth.
    Status execBlock(const ExecutableProgram& program, uint32_t block, TensorStore store,
                     uint32_t depth = 1) noexcept;
    // The cached plan for n_fft, building (and replacing) it when needed;
    // InvalidArgument unless n_fft is a power of two of at least 4,
    // OutOfMemory; the cache is empty after a failure.
    Result<const ::tazu::fft::Plan*> fftPlanFor(uint64_t n_fft) noexcept;

    // Copies src[i] into dst[i], tile by tile; the pairs must have one layout.
    static Status copyTensorLists(TensorStore store, std::span<const uint32_t> dst,
                                  std::span<const uint32_t> src) noexcept;
    // The one value of an i32 tensor of shape [1] as a count; a negative value
    // is InvalidArgument.
    static Result<size_t> readUsizeScalar(TensorStore store, uint32_t id) noexcept;
};

// The CPU's default tiling, stored by the context for host tensors.
constexpr TilePolicy cpuDefaultTilePolicy() noexcept { return TilePolicy::cpuDefault(); }

// Stops the process when a tier table was built against another table layout.
void checkDispatchAbi(const DispatchTable& table) noexcept;

}  // namespace tazu
