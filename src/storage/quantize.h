// Host quantization of f32 data into q8_0 blocks (34 bytes: an f16 scale and
// 32 signed bytes), in packed quantized order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"

namespace tazu {

inline constexpr size_t kQ8BlockBytes = 34;

// Quantizes `values` (packed row-major, one per element of `shape`) along
// `quant_axis`, whose extent must be a multiple of 32. The returned bytes are
// owned by the caller: free them with `a.free(bytes.data(), bytes.size())`.
Result<std::span<uint8_t>> quantizeF32(Allocator& a, std::span<const size_t> shape, size_t quant_axis,
                                       std::span<const float> values) noexcept;

// Quantizes values[base + t·stride], t = 0..31, into the 34-byte block at `dst`.
void packQ8Block(const float* values, size_t base, size_t stride, uint8_t* dst) noexcept;

}  // namespace tazu
