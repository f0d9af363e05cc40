// Kernel tier and GEMM size classes, as pure functions of what the processor
// probe found, so every rule can be checked against invented processors.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "backend/cpu/multiversion/dispatch_table.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "core/errors.h"

namespace tazu::cpu {

// In order of preference: a cap admits its own tier and those before it.
enum class KernelTier : uint8_t { v3 = 0, v3_vnni = 1, v4_novnni = 2, v4 = 3 };

// Below this L2 size a class no larger than `small` is raised to `medium`.
inline constexpr uint64_t L2_MIN_FOR_MEDIUM = 1048576;

// Participants of every parallel loop: min(requested, usable CPUs), or the
// request when the CPU count is unknown.
size_t effectiveThreadCount(size_t requested, std::optional<size_t> usable_cpus) noexcept;

// Whether the processor and the OS can both run the tier's code: every tier
// needs AVX, AVX2, FMA and F16C with the YMM state saved; the AVX-VNNI tier
// adds AVX-VNNI; the x86-64-v4 tiers add AVX512 F, CD, BW, DQ and VL with the
// ZMM state saved, and v4 also AVX512 VNNI.
bool tierRuns(KernelTier tier, const CpuFeatures& f) noexcept;

// The best tier that runs, no later than `cap` (a measurement setting can
// only lower the choice). Unsupported when not even x86-64-v3 runs.
Result<KernelTier> selectTier(const CpuFeatures& f, KernelTier cap = KernelTier::v4) noexcept;

// The cap named by TAZU_CPU_TIER: "v3", "v3_vnni", "v4_novnni" or "v4".
std::optional<KernelTier> parseTierName(std::string_view name) noexcept;

// The cap of TAZU_CPU_TIER, read now: v4 (no cap) when unset or empty; an
// unknown value is reported on standard error and caps nothing.
KernelTier tierCapFromEnv() noexcept;

// The tier's exported table.
const DispatchTable* tierTable(KernelTier tier) noexcept;

// floor(3 × l2 / 4), without overflow.
uint64_t l2Budget75(uint64_t l2_bytes) noexcept;

// The largest class whose packed B panel (4·kc·nc bytes for f32,
// packed_b_bytes when quantized) fits three quarters of L2; `small` when none
// does, `medium` when L2 is unknown, and `small` raised to `medium` from
// L2_MIN_FOR_MEDIUM up.
PackedVariantId pickMatmul(std::span<const F32Kernels, kPackedVariantCount> classes, uint64_t l2_bytes) noexcept;
PackedVariantId pickQuant(std::span<const QuantKernels, kPackedVariantCount> classes, uint64_t l2_bytes) noexcept;

// Whether the one-row products read a narrow W in the order it is stored
// (DispatchTable::matvec_in_order): on AMD's Zen cores (family 0x17 on). On
// an EPYC of family 25 model 1 the in-order set read a decoder's weights at
// 0.95 (f32) and 0.9 (f16) of a plain streaming read on one thread, the
// default set at 0.6-0.75 (bench/matvec_stream_bench); elsewhere the set
// tuned with several streams and read-ahead stays.
bool matvecReadsInOrder(const CpuInfo& cpu) noexcept;

// The table's matrix-vector set for the processor.
const MatvecKernels& pickMatvec(const DispatchTable& table, const CpuInfo& cpu) noexcept;

}  // namespace tazu::cpu
