// Overflow-checked size arithmetic: an overflow is InvalidArgument, never wrapped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/types.h"
#include "core/errors.h"

namespace tazu {

inline Result<size_t> checkedMul(size_t a, size_t b) noexcept {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return fail(Error::InvalidArgument);
    return r;
}
inline Result<size_t> checkedAdd(size_t a, size_t b) noexcept {
    size_t r;
    if (__builtin_add_overflow(a, b, &r)) return fail(Error::InvalidArgument);
    return r;
}

// Bytes of `count` elements; a partial quantized block or an overflow is InvalidArgument.
Result<size_t> requiredBytesForElems(DType t, size_t count) noexcept;

// Product of the extents (1 for an empty shape).
Result<size_t> elemCount(std::span<const size_t> shape) noexcept;

// Whether two extent lists are equal, entry for entry.
bool sameSizes(std::span<const size_t> a, std::span<const size_t> b) noexcept;

}  // namespace tazu
