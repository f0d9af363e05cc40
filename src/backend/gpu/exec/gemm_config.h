// The built-in GEMM configurations and the kernels generated from them: one
// WGSL module per configuration, written when a GPU device is created. The
// index in `kGemmConfigs` is how the rest of the system names a
// configuration (the tuning cache, TAZU_MATMUL_CONFIG, configuration 0 as
// the fixed choice for products with beta other than 0).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "backend/gpu/exec/wgsl_builder.h"
#include "backend/gpu/gpu.h"
#include "backend/gpu/pipelines.h"
#include "core/errors.h"

namespace tazu::gpu_exec {

struct MatmulConfig {
    uint32_t bm, bn, bk;  // C block of one workgroup, K slab depth
    uint32_t tm, tn;      // C block of one thread
    bool vec4_load;       // A and B bound as vec4 arrays
    bool double_buffer;   // next slab prefetched into registers
    bool bounds_check;    // edge blocks tested; without it every block must be full

    constexpr uint32_t threads() const noexcept { return (bm / tm) * (bn / tn); }
    constexpr uint32_t vpr() const noexcept { return tn / 4; }
    constexpr uint32_t aVecs() const noexcept { return bm * bk / 4; }
    constexpr uint32_t bVecs() const noexcept { return bn * bk / 4; }
    constexpr uint32_t aRegs() const noexcept { return (aVecs() + threads() - 1) / threads(); }
    constexpr uint32_t bRegs() const noexcept { return (bVecs() + threads() - 1) / threads(); }
    constexpr uint64_t sharedBytes() const noexcept { return uint64_t(bm + bn) * bk * 4; }
    // Workgroup memory and size within the device's limits.
    bool fits(const GpuLimits& l) const noexcept {
        return sharedBytes() <= l.max_shared_bytes && threads() <= l.max_invocations &&
               threads() <= l.max_workgroup_size_x;
    }
};

inline constexpr size_t kGemmConfigCount = 17;
inline constexpr MatmulConfig kGemmConfigs[kGemmConfigCount] = {
    {128, 128, 8, 8, 8, false, false, true},  {128, 128, 8, 8, 8, true, false, true},
    {128, 128, 16, 8, 8, true, false, true},  {128, 128, 16, 8, 8, true, true, true},
    {128, 128, 16, 16, 4, true, true, true},  {128, 128, 16, 16, 4, true, true, false},
    {64, 64, 8, 4, 4, true, false, true},     {64, 64, 16, 4, 4, true, false, true},
    {64, 64, 32, 4, 4, true, false, true},    {64, 64, 32, 4, 4, true, true, true},
    {128, 64, 16, 8, 4, true, false, true},   {128, 64, 16, 8, 4, true, true, true},
    {64, 128, 16, 4, 8, true, false, true},   {128, 256, 8, 8, 16, true, true, true},
    {256, 64, 8, 8, 8, true, true, true},     {64, 256, 8, 8, 8, true, true, true},
    {256, 128, 16, 16, 4, true, true, true},
};

// One generated kernel: the module (named after the configuration), its
// entry point (the same name) and the configuration.
struct GeneratedGemm {
    KernelDesc desc;
    const char* entry;
    MatmulConfig cfg;
};

// "mm_{bm}x{bn}x{bk}_{tm}x{tn}_{v|s}[_db][_nb]", from the builder's allocator.
std::string_view gemmConfigName(Wgsl& w, const MatmulConfig& cfg) noexcept;
// The whole module of one configuration, NUL-terminated, from `arena`;
// nothing when memory runs out.
std::optional<std::string_view> emitGemm(const MatmulConfig& cfg, Allocator& arena) noexcept;
// The kernels of every built-in configuration, in order; OutOfMemory.
Result<std::span<const GeneratedGemm>> generateGemms(Allocator& arena) noexcept;

// The parts of a module (gemm_kernels.cpp) and its K loop (gemm_kloop.cpp).
void emitGemmHeader(Wgsl& w, const MatmulConfig& cfg) noexcept;
void emitGemmPreamble(Wgsl& w, const MatmulConfig& cfg) noexcept;
void emitGemmEpilogue(Wgsl& w, const MatmulConfig& cfg) noexcept;
void emitWriteOne(Wgsl& w, bool bounds_check) noexcept;
void kLoopSingle(Wgsl& w, const MatmulConfig& cfg) noexcept;
void kLoopDouble(Wgsl& w, const MatmulConfig& cfg) noexcept;

}  // namespace tazu::gpu_exec
