// Kernel-variant choice for GEMM tiles the context's own set cannot cover:
// the smallest size class, of the context's vector width, whose kc and nc
// both cover the tile. The variants come from the library build's candidate
// tables (widths 4, 8 and 16; classes small, medium, large).
#pragma once
#include <cstddef>
#include <optional>

#include "backend/cpu/registry/kernel_sets.h"

namespace tazu {
struct DispatchTable;
}

namespace tazu::cpu {

namespace matmul_registry {
// None for a width other than 4, 8, 16 or a tile beyond every class.
std::optional<F32Kernels> selectForTile(size_t lanes, size_t k, size_t n) noexcept;
}  // namespace matmul_registry

namespace matmul_q_registry {
std::optional<QuantKernels> selectForTile(size_t lanes, size_t k, size_t n) noexcept;
}  // namespace matmul_q_registry

// The smallest size class of a tier's own table covering (k, n): the kernels
// of the tier the context chose, for tiles its copied set cannot cover.
std::optional<F32Kernels> selectF32FromTier(const DispatchTable& tier, size_t k, size_t n) noexcept;
std::optional<QuantKernels> selectQuantFromTier(const DispatchTable& tier, size_t k, size_t n) noexcept;

// The f32 set for a convolution tile of `oc` output channels: the default set
// for 0 channels or when no variant covers (default kc, oc).
F32Kernels selectForConvOcTile(const F32Kernels& def, size_t oc) noexcept;

}  // namespace tazu::cpu
