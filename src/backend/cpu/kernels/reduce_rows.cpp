/*
 * One template sums both element widths, widening f16 to f32 as it loads, and the two entries only
 * pick the width.
 */
#include "backend/cpu/kernels/reduce_rows.h"

#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::reduce {
namespace {


template <bool Half>
ErrCode sumRange(const uint8_t* data, size_t byte_len, size_t start, size_t end, float* sum) {
    // Leaving here also keeps the unsigned end - start below from wrapping.
    if (start >= end) {
        *sum = 0.0f;
        return kOk;
    }
    // Dividing the byte length, not multiplying end, cannot overflow.
    if (end > byte_len / (Half ? 2 : 4)) return kInvalid;
    // For start 3 and end 20, 17 rounds down to 16, so vec_end is 19 and one element stays scalar.
    const size_t vec_end = start + ((end - start) & ~size_t(7));
    __m256 accv = _mm256_setzero_ps();
    size_t i = start;
    for (; i < vec_end; i += 8) accv = _mm256_add_ps(accv, Half ? ld8F16(data, i) : ld8F32(data, i));
    float acc = sumLanesInOrder(accv);
    for (; i < end; ++i) acc = acc + (Half ? ldF16(data, i) : ldF32(data, i));
    *sum = acc;
    return kOk;
}

}  // namespace

ErrCode sumF32Range(const uint8_t* data, size_t byte_len, size_t start, size_t end, float* sum) {
    return sumRange<false>(data, byte_len, start, end, sum);
}
ErrCode sumF16RangeToF32(const uint8_t* data, size_t byte_len, size_t start, size_t end, float* sum) {
    return sumRange<true>(data, byte_len, start, end, sum);
}

}  // namespace tazu::TAZU_KNS::reduce
