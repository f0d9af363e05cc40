// Range sums over a run of f32 or f16 values (a tile's bytes at any address):
// the sum of elements [start, end) in f32, accumulated in an 8-lane vector
// reduced lane 0 to 7, then the tail in order. An empty or reversed range sums
// to 0 without further checks; a non-empty range ending beyond the data is
// InvalidArgument. A mean is the caller's division of the sum by its count.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

namespace tazu::TAZU_KNS::reduce {

// `data` holds byte_len / 4 (f32) or byte_len / 2 (f16) elements.
RangeSumFn sumF32Range;
RangeSumFn sumF16RangeToF32;

}  // namespace tazu::TAZU_KNS::reduce
