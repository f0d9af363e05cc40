// The seven unary functions over one run of f32 or f16 elements, as the unary
// step and the gated product use them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "backend/cpu/registry/kernel_sets.h"
#include "core/errors.h"
#include "core/types.h"

namespace tazu::cpu {

// dst[i] = f(src[i]) for i < count; InvalidArgument, with nothing written,
// when either buffer holds fewer than count elements. dst may be src. The f32
// functions come from `kernels` (the context's tier; null: the main build's).
Status unaryDispatchF32(const ActivationKernels* kernels, UnaryOp op, std::span<uint8_t> dst, std::span<const uint8_t> src, size_t count) noexcept;
Status unaryDispatchF16(UnaryOp op, std::span<uint8_t> dst, std::span<const uint8_t> src, size_t count) noexcept;

}  // namespace tazu::cpu
