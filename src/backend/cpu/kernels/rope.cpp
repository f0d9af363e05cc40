#include "backend/cpu/kernels/rope.h"

#include "backend/cpu/kernels/fast_math.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::rope {
namespace {


constexpr size_t kChunk = 64;

// out[l + i], out[r + i] = the pair (x[l + i], x[r + i]) rotated by the
// angle whose sine and cosine are sn[i] and cs[i], for i < n.
template <bool Half, bool Stream>
TZ_INLINE void rotatePairs(uint8_t* out, const uint8_t* x, size_t l, size_t r, const float* sn, const float* cs,
                               size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 s = _mm256_loadu_ps(sn + i), c = _mm256_loadu_ps(cs + i);
        const __m256 xl = Half ? ld8F16(x, l + i) : ld8F32(x, l + i);
        const __m256 xr = Half ? ld8F16(x, r + i) : ld8F32(x, r + i);
        const __m256 yl = _mm256_sub_ps(_mm256_mul_ps(xl, c), _mm256_mul_ps(xr, s));
        const __m256 yr = _mm256_add_ps(_mm256_mul_ps(xl, s), _mm256_mul_ps(xr, c));
        if constexpr (Half) {
            st8F16(out, l + i, yl);
            st8F16(out, r + i, yr);
        } else if constexpr (Stream) {
            _mm256_stream_ps(reinterpret_cast<float*>(out + (l + i) * 4), yl);
            _mm256_stream_ps(reinterpret_cast<float*>(out + (r + i) * 4), yr);
        } else {
            st8F32(out, l + i, yl);
            st8F32(out, r + i, yr);
        }
    }
    for (; i < n; ++i) {
        const float xl = Half ? ldF16(x, l + i) : ldF32(x, l + i);
        const float xr = Half ? ldF16(x, r + i) : ldF32(x, r + i);
        const float yl = xl * cs[i] - xr * sn[i];
        const float yr = xl * sn[i] + xr * cs[i];
        if constexpr (Half) {
            stF16(out, l + i, yl);
            stF16(out, r + i, yr);
        } else {
            stF32(out, l + i, yl);
            stF32(out, r + i, yr);
        }
    }
}

// Copies the elements of `rows` head rows that no pair rotation writes: the
// unrotated pairs and, for an odd width, the last element.
TZ_INLINE void copyUnrotated(uint8_t* out, const uint8_t* x, size_t first_row, size_t rows, size_t width,
                                 size_t pairs_total, size_t rope_pairs, size_t esz) {
    if (rope_pairs == 0) {
        __builtin_memmove(out + first_row * esz, x + first_row * esz, rows * width * esz);
        return;
    }
    const size_t left = pairs_total - rope_pairs, right = width - pairs_total - rope_pairs;
    if (left == 0 && right == 0) return;
    for (size_t n = 0; n < rows; ++n) {
        const size_t row = first_row + n * width;
        const size_t a = row + rope_pairs, b = row + pairs_total + rope_pairs;
        if (left) __builtin_memmove(out + a * esz, x + a * esz, left * esz);
        if (right) __builtin_memmove(out + b * esz, x + b * esz, right * esz);
    }
}

TZ_INLINE bool mulOk(uint64_t a, uint64_t b, uint64_t* r) { return !__builtin_mul_overflow(a, b, r); }

// The checks every tile entry shares; the tile's rows and positions when they pass.
struct TileDims {
    uint64_t pos_count = 0, tn = 0, th = 0;
};
template <bool Half>
ErrCode checkTile(const BufferViewMut& out, const BufferViewConst& x, const BufferViewConst& pos, uint64_t pairs_total,
                  uint64_t rope_pairs, TileDims& dims) {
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
    dims = {pos_count, tn, th};
    return kOk;
}

// Sines and cosines of the first n pairs at position p, the frequency carried
// on from f (updated), in chunks of kChunk angles.
TZ_INLINE void sinCosChunk(float p, float& f, float freq_step, size_t n, float* sn, float* cs) {
    float ang[kChunk];
    for (size_t i = 0; i < n; ++i) {
        ang[i] = f * p;
        f = f * freq_step;
    }
    sinCosBatchF32(ang, sn, cs, n);
}

// Streaming stores need every eight-lane group 32-byte aligned: the tile,
// the row width and the pair offset all in whole groups.
template <bool Half>
TZ_INLINE bool streamsTile(const BufferViewMut& out, bool stream, uint64_t th, uint64_t pairs_total) {
    return !Half && stream && (reinterpret_cast<uintptr_t>(out.bytes) % 32) == 0 && th % 8 == 0 &&
           pairs_total % 8 == 0;
}

// The tn head rows of position bl rotated by n pairs from pair c0 on.
template <bool Half>
TZ_INLINE void rotateRows(const BufferViewMut& out, const BufferViewConst& x, size_t first_row, uint64_t tn,
                          uint64_t th, uint64_t pairs_total, uint64_t c0, const float* sn, const float* cs, size_t n,
                          bool streaming) {
    for (uint64_t h = 0; h < tn; ++h) {
        const size_t row = first_row + h * th + c0;
        if (streaming) rotatePairs<Half, true>(out.bytes, x.bytes, row, row + pairs_total, sn, cs, n);
        else rotatePairs<Half, false>(out.bytes, x.bytes, row, row + pairs_total, sn, cs, n);
    }
}

template <bool Half>
ErrCode runTile(const BufferViewMut& out, const BufferViewConst& x, const BufferViewConst& pos,
                uint64_t pairs_total, uint64_t rope_pairs, float freq_step, float scale_factor, bool stream) {
    constexpr size_t esz = Half ? 2 : 4;
    TileDims dims;
    if (const ErrCode rc = checkTile<Half>(out, x, pos, pairs_total, rope_pairs, dims); rc != kOk) return rc;
    const uint64_t tn = dims.tn, th = dims.th;
    // The angles depend only on (position, pair): each chunk of sines and
    // cosines is computed once per position and serves every head row. The
    // products are the scalar ones, eight lanes at a time.
    const bool streaming = streamsTile<Half>(out, stream, th, pairs_total);
    float sn[kChunk], cs[kChunk];
    for (uint64_t bl = 0; bl < dims.pos_count; ++bl) {
        const float p = static_cast<float>(ldI32(pos.bytes, bl));
        const size_t first_row = bl * tn * th;
        if (out.bytes != x.bytes) copyUnrotated(out.bytes, x.bytes, first_row, tn, th, pairs_total, rope_pairs, esz);
        float f = scale_factor;
        for (uint64_t c0 = 0; c0 < rope_pairs; c0 += kChunk) {
            const size_t cn = static_cast<size_t>(minSz(kChunk, rope_pairs - c0));
            sinCosChunk(p, f, freq_step, cn, sn, cs);
            rotateRows<Half>(out, x, first_row, tn, th, pairs_total, c0, sn, cs, cn, streaming);
        }
    }
    // Streaming stores are weakly ordered: make them visible before the
    // caller hands the tile on.
    if (streaming) _mm_sfence();
    return kOk;
}

template <bool Half>
ErrCode runTileTable(const BufferViewMut& out, const BufferViewConst& x, const BufferViewConst& pos,
                     uint64_t pairs_total, uint64_t rope_pairs, const float* sn, const float* cs, bool stream) {
    constexpr size_t esz = Half ? 2 : 4;
    TileDims dims;
    if (const ErrCode rc = checkTile<Half>(out, x, pos, pairs_total, rope_pairs, dims); rc != kOk) return rc;
    const uint64_t tn = dims.tn, th = dims.th;
    const bool streaming = streamsTile<Half>(out, stream, th, pairs_total);
    for (uint64_t bl = 0; bl < dims.pos_count; ++bl) {
        const size_t first_row = bl * tn * th;
        if (out.bytes != x.bytes) copyUnrotated(out.bytes, x.bytes, first_row, tn, th, pairs_total, rope_pairs, esz);
        rotateRows<Half>(out, x, first_row, tn, th, pairs_total, 0, sn + bl * rope_pairs, cs + bl * rope_pairs,
                         rope_pairs, streaming);
    }
    if (streaming) _mm_sfence();
    return kOk;
}

}  // namespace

ErrCode runTileF32(const BufferViewMut& out_view, const BufferViewConst& x_view, const BufferViewConst& pos_view,
                   uint64_t pairs_total, uint64_t rope_pairs, float freq_step, float scale_factor, bool stream) {
    return runTile<false>(out_view, x_view, pos_view, pairs_total, rope_pairs, freq_step, scale_factor, stream);
}
ErrCode runTileF16(const BufferViewMut& out_view, const BufferViewConst& x_view, const BufferViewConst& pos_view,
                   uint64_t pairs_total, uint64_t rope_pairs, float freq_step, float scale_factor, bool stream) {
    return runTile<true>(out_view, x_view, pos_view, pairs_total, rope_pairs, freq_step, scale_factor, stream);
}

ErrCode sinCosTable(const BufferViewConst& pos_view, uint64_t rope_pairs, float freq_step, float scale_factor,
                    float* sn, float* cs, size_t cap) {
    if (pos_view.len % 4 != 0 || pos_view.layout.rank < 2 || pos_view.layout.shape == nullptr) return kInvalid;
    uint64_t pos_count, need;
    if (!mulOk(pos_view.layout.shape[0], pos_view.layout.shape[1], &pos_count) || pos_view.len / 4 < pos_count)
        return kInvalid;
    if (!mulOk(pos_count, rope_pairs, &need) || need > cap) return kInvalid;
    for (uint64_t bl = 0; bl < pos_count; ++bl) {
        const float p = static_cast<float>(ldI32(pos_view.bytes, bl));
        float f = scale_factor;
        for (uint64_t c0 = 0; c0 < rope_pairs; c0 += kChunk) {
            const size_t cn = static_cast<size_t>(minSz(kChunk, rope_pairs - c0));
            const size_t at = bl * rope_pairs + c0;
            sinCosChunk(p, f, freq_step, cn, sn + at, cs + at);
        }
    }
    return kOk;
}

ErrCode runTileTableF32(const BufferViewMut& out_view, const BufferViewConst& x_view, const BufferViewConst& pos_view,
                        uint64_t pairs_total, uint64_t rope_pairs, const float* sn, const float* cs, bool stream) {
    return runTileTable<false>(out_view, x_view, pos_view, pairs_total, rope_pairs, sn, cs, stream);
}
ErrCode runTileTableF16(const BufferViewMut& out_view, const BufferViewConst& x_view, const BufferViewConst& pos_view,
                        uint64_t pairs_total, uint64_t rope_pairs, const float* sn, const float* cs, bool stream) {
    return runTileTable<true>(out_view, x_view, pos_view, pairs_total, rope_pairs, sn, cs, stream);
}

}  // namespace tazu::TAZU_KNS::rope
