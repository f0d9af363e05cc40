// Kernel tier and GEMM size classes, as pure functions of what the processor
// probe found, so every rule can be checked against invented processors.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "backend/cpu/multiversion/dispatch_table.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "core/errors.h"

namespace tazu::cpu {

enum class KernelTier : uint8_t { v3 = 0, v3_vnni = 1, v4 = 2 };

// Below this L2 size a class no larger than `small` is raised to `medium`.
inline constexpr uint64_t L2_MIN_FOR_MEDIUM = 1048576;

// Participants of every parallel loop: min(requested, usable CPUs), or the
// request when the CPU count is unknown.
size_t effectiveThreadCount(size_t requested, std::optional<size_t> usable_cpus) noexcept;

// The best tier whose code the processor and the OS can both run:
// x86-64-v4 needs AVX512 F, CD, BW, DQ, VL and VNNI with the ZMM state saved by
// the OS; the VNNI tier needs AVX-VNNI; every tier needs AVX, AVX2, FMA and
// F16C with the YMM state saved. Unsupported when even that is missing.
Result<KernelTier> selectTier(const CpuFeatures& f) noexcept;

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

}  // namespace tazu::cpu
