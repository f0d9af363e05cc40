// B packers of the quantized GEMM: a K-major q8_0 or q4_0 tile (block (kb, j)
// at number kb*n + j) becomes panels of NR columns, each 32-row block of a
// panel holding NR f32 scales then 32 rows of NR int8 values. Both sources
// give the same packed form, so the micro-kernels need not know which it was.
#include <cstring>

#include "backend/cpu/kernels/qgemm.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::qgemm {

namespace {

constexpr ErrCode kInvalid = code(Error::InvalidArgument);

// Checks shared by both packers, in their order; nothing is written on failure.
template <size_t KC, size_t NC, size_t SCRATCH>
bool packChecks(const uint8_t* dest, size_t dest_len, size_t k, size_t n, size_t src_len,
                size_t block_bytes) {
    if (k % kBlockElems != 0 || k > KC || n > NC) return false;
    size_t need;
    if (!mulOk(n, k / kBlockElems, &need) || !mulOk(need, block_bytes, &need)) return false;
    if (src_len < need) return false;
    return aligned32(dest) && dest_len >= SCRATCH;
}

// The 32 int8 values of a q8_0 block, values 0..15 in lo and 16..31 in hi:
// its bytes 2..33 as they stand.
struct Q8Values {
    [[maybe_unused]] static constexpr size_t kBytes = kQ8Bytes;
    static TZ_INLINE void decode(const uint8_t* block, __m128i& lo, __m128i& hi) {
        lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2));
        hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 18));
    }
};

// The 32 values of a q4_0 block: byte i holds element 2i in its low nibble and
// 2i + 1 in its high one, both stored offset by 8.
struct Q4Values {
    [[maybe_unused]] static constexpr size_t kBytes = kQ4Bytes;
    static TZ_INLINE void decode(const uint8_t* block, __m128i& lo, __m128i& hi) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2));
        const __m128i mask = _mm_set1_epi8(15);
        const __m128i eight = _mm_set1_epi8(8);
        const __m128i even = _mm_sub_epi8(_mm_and_si128(x, mask), eight);
        const __m128i odd = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(x, 4), mask), eight);
        lo = _mm_unpacklo_epi8(even, odd);
        hi = _mm_unpackhi_epi8(even, odd);
    }
};

// Sixteen values of eight columns (v[j] = values t0..t0+15 of column j)
// written as sixteen rows of eight bytes, `stride` bytes apart.
[[maybe_unused]] TZ_INLINE void transpose8x16(const __m128i (&v)[8], int8_t* out, size_t stride) {
    __m128i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm_unpacklo_epi8(v[2 * i], v[2 * i + 1]);      // t 0..7, columns 2i, 2i+1
        a[2 * i + 1] = _mm_unpackhi_epi8(v[2 * i], v[2 * i + 1]);  // t 8..15
    }
    for (int h = 0; h < 2; ++h) {  // columns 0..3, then 4..7
        const __m128i* p = a + 4 * h;
        b[4 * h + 0] = _mm_unpacklo_epi16(p[0], p[2]);  // t 0..3
        b[4 * h + 1] = _mm_unpackhi_epi16(p[0], p[2]);  // t 4..7
        b[4 * h + 2] = _mm_unpacklo_epi16(p[1], p[3]);  // t 8..11
        b[4 * h + 3] = _mm_unpackhi_epi16(p[1], p[3]);  // t 12..15
    }
    for (int q = 0; q < 4; ++q) {  // rows 4q .. 4q+3
        const __m128i r01 = _mm_unpacklo_epi32(b[q], b[4 + q]);
        const __m128i r23 = _mm_unpackhi_epi32(b[q], b[4 + q]);
        int8_t* row = out + 4 * q * stride;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row), r01);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + stride), _mm_unpackhi_epi64(r01, r01));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 2 * stride), r23);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 3 * stride), _mm_unpackhi_epi64(r23, r23));
    }
}

// One k-block of one panel: scales, then the values, eight columns at a time
// through a byte transpose and the rest one by one; panel columns at or
// beyond nr get scale 0 and value 0.
template <class Src, size_t NR>
TZ_INLINE void packKBlock(uint8_t* kblock, const uint8_t* src_row, size_t nr) {
    float* scales = reinterpret_cast<float*>(kblock);
    int8_t* values = reinterpret_cast<int8_t*>(kblock + 4 * NR);
    for (size_t j = 0; j < nr; ++j) scales[j] = halfToFloat(ldh(src_row + j * Src::kBytes));  // exact
    size_t j = 0;
    for (; j + 8 <= nr; j += 8) {
        __m128i lo[8], hi[8];
        for (int c = 0; c < 8; ++c) Src::decode(src_row + (j + c) * Src::kBytes, lo[c], hi[c]);
        transpose8x16(lo, values + j, NR);
        transpose8x16(hi, values + 16 * NR + j, NR);
    }
    for (; j < nr; ++j) {
        alignas(16) int8_t v[kBlockElems];
        __m128i lo, hi;
        Src::decode(src_row + j * Src::kBytes, lo, hi);
        _mm_store_si128(reinterpret_cast<__m128i*>(v), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(v + 16), hi);
        for (size_t t = 0; t < kBlockElems; ++t) values[t * NR + j] = v[t];
    }
    if (nr < NR) {
        for (size_t c = nr; c < NR; ++c) scales[c] = 0.0f;
        for (size_t t = 0; t < kBlockElems; ++t) std::memset(values + t * NR + nr, 0, NR - nr);
    }
}

// Row of source blocks by row, so the source streams in order; the panels
// it scatters into stay in cache.
template <class Src, size_t NR, size_t PANEL_BYTES, size_t KBLOCK_BYTES>
void packTile(uint8_t* pb, size_t k, size_t n, const uint8_t* src) {
    const size_t kblocks = k / kBlockElems;
    for (size_t kb = 0; kb < kblocks; ++kb) {
        for (size_t jr = 0; jr < n; jr += NR) {
            uint8_t* kblock = pb + jr / NR * PANEL_BYTES + kb * KBLOCK_BYTES;
            packKBlock<Src, NR>(kblock, src + (kb * n + jr) * Src::kBytes, minSz(NR, n - jr));
        }
    }
}

template <class K, class Src>
ErrCode packWith(uint8_t* dest, size_t dest_len, size_t k, size_t n, const uint8_t* src, size_t src_len) {
    if (!packChecks<K::KC_, K::NC_, K::SCRATCH_BYTES>(dest, dest_len, k, n, src_len, Src::kBytes)) return kInvalid;
    packTile<Src, K::NR, K::PANEL_BYTES, K::KBLOCK_BYTES>(dest, k, n, src);
    return kOk;
}

}  // namespace

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Kernel<L, KC, MC, NC>::packBTileQ8_0(uint8_t* dest, size_t dest_len, size_t k, size_t n,
                                             const uint8_t* src, size_t src_len) {
    return packWith<Kernel, Q8Values>(dest, dest_len, k, n, src, src_len);
}

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Kernel<L, KC, MC, NC>::packBTileQ4_0(uint8_t* dest, size_t dest_len, size_t k, size_t n,
                                             const uint8_t* src, size_t src_len) {
    return packWith<Kernel, Q4Values>(dest, dest_len, k, n, src, src_len);
}

#define TZ_INST(L, KC, MC, NC) template struct Kernel<L, KC, MC, NC>;
TZ_QGEMM_INSTANCES(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::qgemm
