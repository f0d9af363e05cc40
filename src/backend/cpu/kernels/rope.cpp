#include "backend/cpu/kernels/rope.h"

#include "backend/cpu/kernels/fast_math.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::rope {
namespace {


TZ_INLINE bool mulOk(uint64_t a, uint64_t b, uint64_t* r) { return !__builtin_mul_overflow(a, b, r); }

template <bool Half>
ErrCode runTile(const BufferViewMut& out, const BufferViewConst& x, const BufferViewConst& pos,
                uint64_t pairs_total, uint64_t rope_pairs, float freq_step, float scale_factor) {
    constexpr size_t esz = Half ? 2 : 4;
    if (out.len % esz != 0 || x.len % esz != 0 || pos.len % 4 != 0) return kInvalid;
    if (out.len != x.len) return kInvalid;
    if (out.layout.rank < 4 || out.layout.shape == nullptr) return kInvalid;
    if (pos.layout.rank < 2 || pos.layout.shape == nullptr) return kInvalid;
    const uint64_t tb = out.layout.shape[0], tl = out.layout.shape[1];
    const uint64_t tn = out.layout.shape[2], th = out.layout.shape[3];
    const uint64_t pb = pos.layout.shape[0], pl = pos.layout.shape[1];
    if (pb != tb || pl != tl) return kInvalid;
    uint64_t pos_count;
    if (!mulOk(pb, pl, &pos_count) || pos.len / 4 < pos_count) return kInvalid;
    // The tile must hold what its extents name, and the pairs must lie in a row.
    uint64_t rows, elems, twice_pairs;
    if (!mulOk(pos_count, tn, &rows) || !mulOk(rows, th, &elems) || out.len / esz < elems) return kInvalid;
    if (!mulOk(pairs_total, 2, &twice_pairs) || twice_pairs > th || rope_pairs > pairs_total) return kInvalid;

    for (uint64_t bl = 0; bl < pos_count; ++bl) {
        const float p = static_cast<float>(ldI32(pos.bytes, bl));
        for (uint64_t n = 0; n < tn; ++n) {
            const size_t row = (bl * tn + n) * th;
            __builtin_memmove(out.bytes + row * esz, x.bytes + row * esz, th * esz);
            float f = scale_factor;
            for (uint64_t i = 0; i < rope_pairs; ++i) {
                const size_t il = row + i, ir = row + i + pairs_total;
                const float xl = Half ? ldF16(x.bytes, il) : ldF32(x.bytes, il);
                const float xr = Half ? ldF16(x.bytes, ir) : ldF32(x.bytes, ir);
                const SinCosF32 sc = sinCosFastF32(f * p);
                const float yl = xl * sc.cos - xr * sc.sin;
                const float yr = xl * sc.sin + xr * sc.cos;
                if constexpr (Half) {
                    stF16(out.bytes, il, yl);
                    stF16(out.bytes, ir, yr);
                } else {
                    stF32(out.bytes, il, yl);
                    stF32(out.bytes, ir, yr);
                }
                f = f * freq_step;
            }
        }
    }
    return kOk;
}

}  // namespace

ErrCode runTileF32(const BufferViewMut& out_view, const BufferViewConst& x_view, const BufferViewConst& pos_view,
                   uint64_t pairs_total, uint64_t rope_pairs, float freq_step, float scale_factor) {
    return runTile<false>(out_view, x_view, pos_view, pairs_total, rope_pairs, freq_step, scale_factor);
}
ErrCode runTileF16(const BufferViewMut& out_view, const BufferViewConst& x_view, const BufferViewConst& pos_view,
                   uint64_t pairs_total, uint64_t rope_pairs, float freq_step, float scale_factor) {
    return runTile<true>(out_view, x_view, pos_view, pairs_total, rope_pairs, freq_step, scale_factor);
}

}  // namespace tazu::TAZU_KNS::rope
