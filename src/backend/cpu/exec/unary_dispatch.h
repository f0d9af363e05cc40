// The seven unary functions over one run of f32 or f16 elements, as the unary
// step and the gated product use them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/errors.h"
#include "core/types.h"

namespace tazu::cpu {

// dst[i] = f(src[i]) for i < count; InvalidArgument, with nothing written,
// when either buffer holds fewer than count elements. dst may be src.
Status unaryDispatchF32(UnaryOp op, std::span<uint8_t> dst, std::span<const uint8_t> src, size_t count) noexcept;
Status unaryDispatchF16(UnaryOp op, std::span<uint8_t> dst, std::span<const uint8_t> src, size_t count) noexcept;

}  // namespace tazu::cpu
