#include "storage/quantize.h"

#include <cmath>
#include <cstring>

#include "core/utils.h"
#include "core/small_vec.h"
#include "storage/half.h"

namespace tazu {

void packQ8Block(const float* values, size_t base, size_t stride, uint8_t* dst) noexcept {
    float absmax = 0.0f;
    for (size_t t = 0; t < 32; ++t) {
        const float a = std::fabs(values[base + t * stride]);
        if (a > absmax) absmax = a;  // NaN never wins
    }
    const float d = absmax == 0.0f ? 1.0f : absmax / 127.0f;
    // A block too large for a half-precision scale (or holding an infinity)
    // takes the largest finite one and saturates, rather than an infinite
    // scale that would zero the whole block.
    uint16_t scale = f32ToF16(d);
    if ((scale & 0x7FFFu) == 0x7C00u) scale = 0x7BFF;
    dst[0] = uint8_t(scale & 0xFF);
    dst[1] = uint8_t(scale >> 8);
    // Divide by the scale as stored, after its rounding to half precision.
    const float e = f16ToF32(scale);
    const float inv = (absmax == 0.0f || e == 0.0f) ? 0.0f : 1.0f / e;
    for (size_t t = 0; t < 32; ++t) {
        const float p = values[base + t * stride] * inv;
        int q = 0;
        if (!std::isnan(p)) {
            const float r = std::round(p);  // halves away from zero
            q = r <= -128.0f ? -128 : r >= 127.0f ? 127 : int(r);
        }
        dst[2 + t] = uint8_t(int8_t(q));
    }
}

Result<std::span<uint8_t>> quantizeF32(Allocator& a, std::span<const size_t> shape, size_t quant_axis,
                                       std::span<const float> values) noexcept {
    const size_t r = shape.size();
    TZ_ENSURE(quant_axis < r && shape[quant_axis] % 32 == 0, Error::InvalidArgument);
    const size_t total = TZ_TRY(elemCount(shape));
    TZ_ENSURE(values.size() == total, Error::InvalidArgument);

    SmallVec strides_v = TZ_TRY(SmallVec::initWithLen(a, r));
    SmallVec grid_v = TZ_TRY(SmallVec::initWithLen(a, r));
    SmallVec coord_v = TZ_TRY(SmallVec::initWithLen(a, r));
    size_t* stride = strides_v.data();
    size_t* grid = grid_v.data();
    size_t* coord = coord_v.data();
    // Row-major strides; bounded by `total`, which did not overflow.
    size_t s = 1;
    for (size_t d = r; d-- > 0;) {
        stride[d] = s;
        s *= shape[d];
    }
    for (size_t d = 0; d < r; ++d) {
        grid[d] = d == quant_axis ? shape[d] / 32 : shape[d];
        coord[d] = 0;
    }
    const size_t num_blocks = total / 32;
    const size_t out_len = TZ_TRY(checkedMul(num_blocks, kQ8BlockBytes));
    uint8_t* out = a.alloc<uint8_t>(out_len);
    TZ_ENSURE(out, Error::OutOfMemory);

    const size_t axis_stride = stride[quant_axis];
    for (size_t blk = 0; blk < num_blocks; ++blk) {
        size_t base = 0;
        for (size_t d = 0; d < r; ++d) base += coord[d] * stride[d] * (d == quant_axis ? 32 : 1);
        packQ8Block(values.data(), base, axis_stride, out + blk * kQ8BlockBytes);
        for (size_t d = r; d-- > 0;) {
            if (++coord[d] < grid[d]) break;
            coord[d] = 0;
        }
    }
    return std::span<uint8_t>(out, out_len);
}

}  // namespace tazu
