// Stores that bypass the caches, for outputs large enough that they will not
// be read again from cache: the line is not read before it is written, which
// saves a quarter to a third of the memory traffic of a streaming kernel.
// Streamed stores need 32-byte aligned addresses; kernels store their first
// elements one by one up to that boundary (streamHead); their callers fence
// (fenceStreamedStores in the executors) before the output is handed on.
#pragma once
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS {

// Elements of a run of n f32 at out stored one by one before the streamed
// vectors: up to out's next 32-byte boundary, n when out is not 4-aligned
// (it never reaches one).
TZ_INLINE size_t streamHead(const uint8_t* out, size_t n) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(out);
    if (p % 4 != 0) return n;
    const size_t head = ((0 - p) & 31u) / 4;
    return head < n ? head : n;
}

// Eight f32 at element i of out; streamed when Stream (out + 4i 32-byte aligned).
template <bool Stream>
TZ_INLINE void put8F32(uint8_t* out, size_t i, __m256 v) {
    if constexpr (Stream) _mm256_stream_ps(reinterpret_cast<float*>(out + i * 4), v);
    else st8F32(out, i, v);
}

}  // namespace tazu::TAZU_KNS
