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

// The 32 int8 values of a q8_0 block: its bytes 2..33 as they stand.
struct Q8Values {
    static constexpr size_t kBytes = kQ8Bytes;
    static TZ_INLINE void decode(const uint8_t* block, int8_t* out) { std::memcpy(out, block + 2, 32); }
};

// The 32 values of a q4_0 block: byte i holds element 2i in its low nibble and
// 2i + 1 in its high one, both stored offset by 8.
struct Q4Values {
    static constexpr size_t kBytes = kQ4Bytes;
    static TZ_INLINE void decode(const uint8_t* block, int8_t* out) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2));
        const __m128i mask = _mm_set1_epi8(15);
        const __m128i eight = _mm_set1_epi8(8);
        const __m128i lo = _mm_sub_epi8(_mm_and_si128(x, mask), eight);
        const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(x, 4), mask), eight);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(lo, hi));
    }
};

// One k-block of one panel: scales, then the values column by column; panel
// columns at or beyond nr get scale 0 and value 0.
template <class Src, size_t NR>
TZ_INLINE void packKBlock(uint8_t* kblock, const uint8_t* src_row, size_t nr) {
    float* scales = reinterpret_cast<float*>(kblock);
    int8_t* values = reinterpret_cast<int8_t*>(kblock + 4 * NR);
    for (size_t j = 0; j < nr; ++j) {
        const uint8_t* block = src_row + j * Src::kBytes;
        scales[j] = halfToFloat(ldh(block));  // exact, subnormals included
        alignas(16) int8_t v[kBlockElems];
        Src::decode(block, v);
        for (size_t t = 0; t < kBlockElems; ++t) values[t * NR + j] = v[t];
    }
    if (nr < NR) {
        for (size_t j = nr; j < NR; ++j) scales[j] = 0.0f;
        for (size_t t = 0; t < kBlockElems; ++t) std::memset(values + t * NR + nr, 0, NR - nr);
    }
}

template <class Src, size_t NR, size_t PANEL_BYTES, size_t KBLOCK_BYTES>
void packTile(uint8_t* pb, size_t k, size_t n, const uint8_t* src) {
    const size_t kblocks = k / kBlockElems;
    for (size_t jr = 0; jr < n; jr += NR) {
        const size_t nr = minSz(NR, n - jr);
        uint8_t* panel = pb + jr / NR * PANEL_BYTES;
        for (size_t kb = 0; kb < kblocks; ++kb)
            packKBlock<Src, NR>(panel + kb * KBLOCK_BYTES, src + (kb * n + jr) * Src::kBytes, nr);
    }
}

}  // namespace

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Kernel<L, KC, MC, NC>::packBTileQ8_0(uint8_t* dest, size_t dest_len, size_t k, size_t n,
                                             const uint8_t* src, size_t src_len) {
    if (!packChecks<KC, NC, SCRATCH_BYTES>(dest, dest_len, k, n, src_len, kQ8Bytes)) return kInvalid;
    packTile<Q8Values, NR, PANEL_BYTES, KBLOCK_BYTES>(dest, k, n, src);
    return kOk;
}

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Kernel<L, KC, MC, NC>::packBTileQ4_0(uint8_t* dest, size_t dest_len, size_t k, size_t n,
                                             const uint8_t* src, size_t src_len) {
    if (!packChecks<KC, NC, SCRATCH_BYTES>(dest, dest_len, k, n, src_len, kQ4Bytes)) return kInvalid;
    packTile<Q4Values, NR, PANEL_BYTES, KBLOCK_BYTES>(dest, k, n, src);
    return kOk;
}

#define TZ_INST(L, KC, MC, NC) template struct Kernel<L, KC, MC, NC>;
TZ_QGEMM_INSTANCES(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::qgemm
