// Int8 dot-product GEMM: C = alpha·A·B + beta·C with B a q8_0 / q4_0 tile
// packed into blocks of 8 columns by 32 K values (8 f32 column scales, 8
// column sums, then eight 32-byte groups whose lane c holds four consecutive
// K values of column c), and A quantised per row and 32 values on the fly.
// In the VNNI forms A's bytes enter the dot product plus 128 (unsigned); the
// packed column sums times 128 take that offset back out exactly, so each
// block's integer sum is the exact product of the quantised values. The AVX2
// form keeps A signed and has two ways: a panel whose values all lie within
// [-8, 8] (all of q4_0's do) adds eight groups' byte products of A + 128 and
// B in 16-bit words (8 · 2 · 255 · 8 < 2^15), widens them once and takes the
// offset out as above; any other panel multiplies the signed bytes
// (qi8::dotSigned) and needs no correction. Its blocks carry the narrow mark
// beside their column sums. The bw form packs 16-column panels (see
// kWidePanels) and multiplies them in qgemm_int8_wide.cpp. Blocks are
// converted to f32 one at a time: (sum · column scales) · row scale, added
// into the row's f32 accumulators.
#include <cstring>

#include "backend/cpu/kernels/quant_int8.h"
#include "backend/cpu/kernels/quant_kernels.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul_q_i8 {

namespace {


// Source bytes ahead of the packer's position that it asks the L2 for.
constexpr size_t kPrefetchAhead = 2048;
using qi8::kQ4BlockBytes;
using qi8::kQ8BlockBytes;

// ---- packing ---------------------------------------------------------------

[[maybe_unused]] TZ_INLINE __m256i expandQ8(const uint8_t* blk) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
}

// Byte i of the payload: element 2i in its low nibble, 2i+1 in its high one,
// each minus 8.
[[maybe_unused]] TZ_INLINE __m256i expandQ4(const uint8_t* blk) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 2));
    const __m128i m = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(x, m);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), m);
    const __m256i v = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
    return _mm256_sub_epi8(v, _mm256_set1_epi8(8));
}

// Scales, column sums and the eight groups of one packed block.
template <QuantDot E>
TZ_INLINE void storeBlock(uint8_t* out, const __m256i g[8], const uint16_t scales[8]) {
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i sums = _mm256_setzero_si256(), mag = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        sums = qi8::dotNarrow<E>(sums, ones, g[i]);
        if constexpr (E == QuantDot::avx2) mag = _mm256_max_epu8(mag, _mm256_abs_epi8(g[i]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 + 32 * i), g[i]);
    }
    if constexpr (E == QuantDot::avx2) {
        // |-128| is 128 as an unsigned byte.
        const __m256i eight = _mm256_set1_epi8(8);
        if (_mm256_testc_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(mag, eight), eight), _mm256_set1_epi8(-1)))
            sums = _mm256_add_epi32(sums, _mm256_set1_epi32(kNarrowMark));
    }
    // Assembled in registers: two 8-byte stores read back as one 16-byte load
    // would defeat store forwarding.
    const uint64_t lo = uint64_t(scales[0]) | uint64_t(scales[1]) << 16 | uint64_t(scales[2]) << 32 |
                        uint64_t(scales[3]) << 48;
    const uint64_t hi = uint64_t(scales[4]) | uint64_t(scales[5]) << 16 | uint64_t(scales[6]) << 32 |
                        uint64_t(scales[7]) << 48;
    const __m128i h = _mm_set_epi64x(int64_t(hi), int64_t(lo));
    _mm256_storeu_ps(reinterpret_cast<float*>(out), _mm256_cvtph_ps(h));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), sums);
}

// The eight groups of 8 columns' 32 values each (zero for slots at or beyond
// n): an 8 x 8 transpose of 4-byte groups.
TZ_INLINE void transposeGroups(const __m256i v[8], __m256i g[8]) {
    const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    g[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    g[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    g[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    g[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    g[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    g[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    g[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    g[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The groups of a full panel of q4_0 blocks: group g of a column is payload
// word g (four nibbles), so the 16-bit words of the eight columns are
// transposed first (two columns per register, one per 128-bit half) and the
// nibbles expanded afterwards, each expansion giving two whole groups.
TZ_INLINE void q4FullGroups(const uint8_t* blocks, __m256i g[8], uint16_t scales[8]) {
    __m256i y[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
        const uint8_t* lo_blk = blocks + c * kQ4BlockBytes;
        const uint8_t* hi_blk = blocks + (c + 4) * kQ4BlockBytes;
        y[c] = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_blk + 2)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_blk + 2)));
        scales[c] = ldh(lo_blk);
        scales[c + 4] = ldh(hi_blk);
    }
    const __m256i t0 = _mm256_unpacklo_epi16(y[0], y[1]), t1 = _mm256_unpackhi_epi16(y[0], y[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(y[2], y[3]), t3 = _mm256_unpackhi_epi16(y[2], y[3]);
    // u[i]: words 2i and 2i+1 of columns 0-3 (low half) and 4-7 (high half).
    const __m256i u[4] = {_mm256_unpacklo_epi32(t0, t2), _mm256_unpackhi_epi32(t0, t2),
                          _mm256_unpacklo_epi32(t1, t3), _mm256_unpackhi_epi32(t1, t3)};
    const __m256i m = _mm256_set1_epi8(0x0F), eight = _mm256_set1_epi8(8);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m256i lo = _mm256_sub_epi8(_mm256_and_si256(u[i], m), eight);
        const __m256i hi = _mm256_sub_epi8(_mm256_and_si256(_mm256_srli_epi16(u[i], 4), m), eight);
        g[2 * i] = _mm256_unpacklo_epi8(lo, hi);
        g[2 * i + 1] = _mm256_unpackhi_epi8(lo, hi);
    }
}

// The groups and scales of up to 8 columns' blocks (zero beyond cols).
template <bool Q4>
TZ_INLINE void panelGroups(const uint8_t* blocks, size_t cols, __m256i g[8], uint16_t scales[8]) {
    constexpr size_t BB = Q4 ? kQ4BlockBytes : kQ8BlockBytes;
    if (Q4 && cols == 8) {
        q4FullGroups(blocks, g, scales);
        return;
    }
    __m256i v[8];
#pragma GCC unroll 8
    for (size_t c = 0; c < 8; ++c) {
        if (c < cols) {
            const uint8_t* blk = blocks + c * BB;
            scales[c] = ldh(blk);
            v[c] = Q4 ? expandQ4(blk) : expandQ8(blk);
        } else {
            scales[c] = 0;
            v[c] = _mm256_setzero_si256();
        }
    }
    transposeGroups(v, g);
}

// Source bytes of the 8 blocks from `blocks` on asked for ahead: the tile
// usually streams from memory, so further ahead than the out-of-order
// window reaches (prefetches never fault, also past the tile's end).
template <bool Q4>
TZ_INLINE void prefetchAhead(const uint8_t* blocks) {
    constexpr size_t BB = Q4 ? kQ4BlockBytes : kQ8BlockBytes;
    for (size_t off = 0; off < 8 * BB; off += 64)
        _mm_prefetch(reinterpret_cast<const char*>(blocks + kPrefetchAhead + off), _MM_HINT_T1);
}

#ifdef TZ_QGEMM_I8_WIDE_PANELS
// GCC 12 reads the unmasked AVX-512 intrinsics' unused pass-through operand
// as an uninitialised value and warns (falsely) where they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// A 16-column block of the bw form: two halves' groups side by side in each
// 64-byte unit, the 16 scales and column sums ahead; narrow when all 16
// columns are.
TZ_INLINE void storeWideBlock(uint8_t* out, const __m256i g[2][8], const uint16_t scales[16]) {
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i mag = _mm256_setzero_si256();
    __m256i sums[2];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        sums[h] = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            sums[h] = qi8::dotNarrow<QuantDot::bw>(sums[h], ones, g[h][i]);
            mag = _mm256_max_epu8(mag, _mm256_abs_epi8(g[h][i]));
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        _mm512_storeu_si512(out + kWideHeaderBytes + 64 * i,
                            _mm512_inserti64x4(_mm512_castsi256_si512(g[0][i]), g[1][i], 1));
    __m512i all = _mm512_inserti64x4(_mm512_castsi256_si512(sums[0]), sums[1], 1);
    const __m256i eight = _mm256_set1_epi8(8);
    if (_mm256_testc_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(mag, eight), eight), _mm256_set1_epi8(-1)))
        all = _mm512_add_epi32(all, _mm512_set1_epi32(kNarrowMark));
    // Assembled in registers (see storeBlock).
    uint64_t q[4];
    for (int j = 0; j < 4; ++j)
        q[j] = uint64_t(scales[4 * j]) | uint64_t(scales[4 * j + 1]) << 16 | uint64_t(scales[4 * j + 2]) << 32 |
               uint64_t(scales[4 * j + 3]) << 48;
    const __m256i h = _mm256_set_epi64x(int64_t(q[3]), int64_t(q[2]), int64_t(q[1]), int64_t(q[0]));
    _mm512_storeu_ps(out, _mm512_cvtph_ps(h));
    _mm512_storeu_si512(out + 64, all);
}

// One block row of the bw form's 16-column panels.
template <bool Q4>
void packWideRow(uint8_t* dst, size_t kb_n, size_t kb, size_t n, const uint8_t* row) {
    constexpr size_t BB = Q4 ? kQ4BlockBytes : kQ8BlockBytes;
    for (size_t q = 0; q * 16 < n; ++q) {
        __m256i g[2][8];
        uint16_t scales[16];
#pragma GCC unroll 2
        for (size_t h = 0; h < 2; ++h) {
            const size_t first = 16 * q + 8 * h;
            const size_t cols = first < n ? minSz(8, n - first) : 0;
            prefetchAhead<Q4>(row + first * BB);
            panelGroups<Q4>(row + first * BB, cols, g[h], scales + 8 * h);
        }
        storeWideBlock(dst + (q * kb_n + kb) * kWideBlockBytes, g, scales);
    }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

template <size_t KC, QuantDot E, bool Q4>
ErrCode packGeneric(uint8_t* dst, size_t dst_len, size_t k, size_t n, const uint8_t* src, size_t src_len) {
    using K = Kernel<KC, E>;
    constexpr size_t BB = Q4 ? kQ4BlockBytes : kQ8BlockBytes;
    if (k % 32 != 0 || k > K::KC_ || n > K::NC) return kInvalid;
    // k and n are bounded above, so these products cannot overflow.
    if (src_len < n * (k / 32) * BB || dst_len < K::PB_TOTAL_BYTES) return kInvalid;
    if (k == 0 || n == 0) return kOk;
    const size_t kb_n = k / 32;
    // Source order: block rows one after another, so the tile is read as one
    // forward stream; the packed blocks land in the scratch in any order.
    for (size_t kb = 0; kb < kb_n; ++kb) {
        const uint8_t* row = src + kb * n * BB;
#ifdef TZ_QGEMM_I8_WIDE_PANELS
        if constexpr (kWidePanels<E>) {
            packWideRow<Q4>(dst, kb_n, kb, n, row);
            continue;
        }
#endif
        for (size_t p = 0; p * 8 < n; ++p) {
            const uint8_t* blocks = row + 8 * p * BB;
            prefetchAhead<Q4>(blocks);
            __m256i g[8];
            uint16_t scales[8];
            panelGroups<Q4>(blocks, minSz(8, n - 8 * p), g, scales);
            storeBlock<E>(dst + (p * kb_n + kb) * kBlockBytes, g, scales);
        }
    }
    return kOk;
}

// ---- product ---------------------------------------------------------------

// Group g of a packed block (b) times A's group g broadcast (a): A offset
// and unsigned in the VNNI forms, signed in the AVX2 form.
template <QuantDot E>
TZ_INLINE __m256i groupDot(__m256i acc, __m256i a, __m256i b) {
    if constexpr (qi8::kSignedQ8<E>) return qi8::dotSigned<E>(acc, b, a);
    else return qi8::dot<E>(acc, a, b);
}

// 128 times the block's column sums, which take A's offset back out (zero
// where the product was signed).
template <QuantDot E>
TZ_INLINE __m256i offsetCorrection(const uint8_t* blk) {
    if constexpr (qi8::kSignedQ8<E>) return _mm256_setzero_si256();
    else return _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 32)), 7);
}

// Whether every block of the AVX2 form's panel is narrow.
[[maybe_unused]] TZ_INLINE bool narrowPanel(const uint8_t* panel, size_t kb_n) {
    return qi8::narrowBlocks(panel, kb_n, kBlockBytes, 32);
}

// panelRows of the AVX2 form over P narrow panels at once (every broadcast of
// A serving each): each row's byte products (A plus 128 again) added in words
// over the block's eight groups, widened once, the offset taken out; then
// panelRows's conversion in its order.
template <int R, int P>
TZ_INLINE void narrowPanelRows(const uint8_t* const* panels, size_t kb_n, const uint8_t* aq, size_t aq_stride,
                               const float* ascale, __m256 (*cacc)[4]) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
        for (int q = 0; q < P; ++q) cacc[q][r] = _mm256_setzero_ps();
    for (size_t kb = 0; kb < kb_n; ++kb) {
        const uint8_t* ab = aq + kb * 32;
        __m256i words[P][R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            for (int q = 0; q < P; ++q) words[q][r] = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) {
            __m256i bg[P];
            for (int q = 0; q < P; ++q)
                bg[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(panels[q] + kb * kBlockBytes + 64 + 32 * g));
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                int32_t w;
                std::memcpy(&w, ab + r * aq_stride + 4 * g, 4);
                const __m256i av = qi8::flipSign(_mm256_set1_epi32(w));
                for (int q = 0; q < P; ++q)
                    words[q][r] = _mm256_add_epi16(words[q][r], _mm256_maddubs_epi16(av, bg[q]));
            }
        }
        for (int q = 0; q < P; ++q) {
            const uint8_t* blk = panels[q] + kb * kBlockBytes;
            const __m256i marked = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 32));
            const __m256i corr = _mm256_slli_epi32(_mm256_sub_epi32(marked, _mm256_set1_epi32(kNarrowMark)), 7);
            const __m256 bs = _mm256_loadu_ps(reinterpret_cast<const float*>(blk));
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                __m256 v = _mm256_cvtepi32_ps(_mm256_sub_epi32(qi8::pairSums(words[q][r]), corr));
                v = _mm256_mul_ps(v, bs);
                v = _mm256_mul_ps(v, _mm256_set1_ps(ascale[r * kb_n + kb]));
                cacc[q][r] = _mm256_add_ps(cacc[q][r], v);
            }
        }
    }
}

// f32 accumulators of R rows (R <= 4) for one panel over every block.
template <QuantDot E, int R>
TZ_INLINE void panelRows(const uint8_t* panel, size_t kb_n, const uint8_t* aq, size_t aq_stride,
                         const float* ascale, __m256* cacc) {
    if constexpr (E == QuantDot::avx2) {
        if (narrowPanel(panel, kb_n)) {
            __m256 out[1][4];
            narrowPanelRows<R, 1>(&panel, kb_n, aq, aq_stride, ascale, out);
            for (int r = 0; r < R; ++r) cacc[r] = out[0][r];
            return;
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) cacc[r] = _mm256_setzero_ps();
    for (size_t kb = 0; kb < kb_n; ++kb) {
        const uint8_t* blk = panel + kb * kBlockBytes;
        const uint8_t* ab = aq + kb * 32;
        // Few rows leave few independent dot chains: with one or two rows the
        // groups alternate between two accumulators (integer sums, so the
        // result is the same).
        constexpr int CH = R <= 2 ? 2 : 1;
        __m256i acc[CH][R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            for (int h = 0; h < CH; ++h) acc[h][r] = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) {
            const __m256i bg = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 64 + 32 * g));
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                int32_t w;
                std::memcpy(&w, ab + r * aq_stride + 4 * g, 4);
                acc[g % CH][r] = groupDot<E>(acc[g % CH][r], _mm256_set1_epi32(w), bg);
            }
        }
        if constexpr (CH == 2) {
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) acc[0][r] = _mm256_add_epi32(acc[0][r], acc[1][r]);
        }
        const __m256i corr = offsetCorrection<E>(blk);
        const __m256 bs = _mm256_loadu_ps(reinterpret_cast<const float*>(blk));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            __m256 v = _mm256_cvtepi32_ps(_mm256_sub_epi32(acc[0][r], corr));
            v = _mm256_mul_ps(v, bs);
            v = _mm256_mul_ps(v, _mm256_set1_ps(ascale[r * kb_n + kb]));
            cacc[r] = _mm256_add_ps(cacc[r], v);
        }
    }
}

[[maybe_unused]] TZ_INLINE void storeRow(uint8_t* dst, __m256 acc, size_t cols, float alpha, float beta) {
    const __m256 out = _mm256_mul_ps(_mm256_set1_ps(alpha), acc);
    if (cols == 8) {
        float* d = reinterpret_cast<float*>(dst);
        if (beta == 0.0f) {
            _mm256_storeu_ps(d, out);
        } else {
            const __m256 old = _mm256_mul_ps(_mm256_set1_ps(beta), _mm256_loadu_ps(d));
            _mm256_storeu_ps(d, _mm256_add_ps(out, old));
        }
        return;
    }
    float l[8];
    _mm256_storeu_ps(l, out);
    for (size_t c = 0; c < cols; ++c) {
        if (beta == 0.0f) {
            stf(dst + 4 * c, l[c]);
        } else {
            const float old = beta * ldf(dst + 4 * c);
            stf(dst + 4 * c, l[c] + old);
        }
    }
}

// Four rows against two neighbouring panels at once: every broadcast of A
// serves two dot products. Each column's sums, conversions and additions
// are those of panelRows, in the same order, so the bits are the same.
template <QuantDot E>
TZ_INLINE void panelPairRows4(const uint8_t* panel0, const uint8_t* panel1, size_t kb_n, const uint8_t* aq,
                              size_t aq_stride, const float* ascale, __m256* cacc0, __m256* cacc1) {
    constexpr int R = 4;
    if constexpr (E == QuantDot::avx2) {
        if (narrowPanel(panel0, kb_n) && narrowPanel(panel1, kb_n)) {
            const uint8_t* const panels[2] = {panel0, panel1};
            __m256 out[2][4];
            narrowPanelRows<R, 2>(panels, kb_n, aq, aq_stride, ascale, out);
            for (int r = 0; r < R; ++r) {
                cacc0[r] = out[0][r];
                cacc1[r] = out[1][r];
            }
            return;
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) cacc0[r] = cacc1[r] = _mm256_setzero_ps();
    for (size_t kb = 0; kb < kb_n; ++kb) {
        const uint8_t* blk0 = panel0 + kb * kBlockBytes;
        const uint8_t* blk1 = panel1 + kb * kBlockBytes;
        const uint8_t* ab = aq + kb * 32;
        __m256i acc0[R], acc1[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc0[r] = acc1[r] = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) {
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk0 + 64 + 32 * g));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk1 + 64 + 32 * g));
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                int32_t w;
                std::memcpy(&w, ab + r * aq_stride + 4 * g, 4);
                const __m256i av = _mm256_set1_epi32(w);
                acc0[r] = groupDot<E>(acc0[r], av, b0);
                acc1[r] = groupDot<E>(acc1[r], av, b1);
            }
        }
        const __m256i corr0 = offsetCorrection<E>(blk0);
        const __m256i corr1 = offsetCorrection<E>(blk1);
        const __m256 bs0 = _mm256_loadu_ps(reinterpret_cast<const float*>(blk0));
        const __m256 bs1 = _mm256_loadu_ps(reinterpret_cast<const float*>(blk1));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m256 as = _mm256_set1_ps(ascale[r * kb_n + kb]);
            __m256 v0 = _mm256_cvtepi32_ps(_mm256_sub_epi32(acc0[r], corr0));
            __m256 v1 = _mm256_cvtepi32_ps(_mm256_sub_epi32(acc1[r], corr1));
            v0 = _mm256_mul_ps(_mm256_mul_ps(v0, bs0), as);
            v1 = _mm256_mul_ps(_mm256_mul_ps(v1, bs1), as);
            cacc0[r] = _mm256_add_ps(cacc0[r], v0);
            cacc1[r] = _mm256_add_ps(cacc1[r], v1);
        }
    }
}

template <QuantDot E, int R>
void rowGroup(const uint8_t* packed_b, const uint8_t* aq, size_t aq_stride, const float* ascale,
              const MatMulParams& p, size_t ldc, uint8_t* c_rows) {
    const size_t kb_n = p.k / 32;
    size_t pn = 0;
    // Whole panel pairs first (a pair's sums keep their registers even with
    // 16 of them), then single panels.
    if constexpr (R == 4 && (E == QuantDot::evex || E == QuantDot::vex || E == QuantDot::avx2)) {
        for (; (pn + 2) * 8 <= p.n; pn += 2) {
            __m256 cacc0[R], cacc1[R];
            panelPairRows4<E>(packed_b + pn * kb_n * kBlockBytes, packed_b + (pn + 1) * kb_n * kBlockBytes, kb_n,
                              aq, aq_stride, ascale, cacc0, cacc1);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                storeRow(c_rows + (r * ldc + 8 * pn) * 4, cacc0[r], 8, p.alpha, p.beta);
                storeRow(c_rows + (r * ldc + 8 * pn + 8) * 4, cacc1[r], 8, p.alpha, p.beta);
            }
        }
    }
    for (; pn * 8 < p.n; ++pn) {
        __m256 cacc[R];
        panelRows<E, R>(packed_b + pn * kb_n * kBlockBytes, kb_n, aq, aq_stride, ascale, cacc);
        const size_t cols = minSz(8, p.n - 8 * pn);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) storeRow(c_rows + (r * ldc + 8 * pn) * 4, cacc[r], cols, p.alpha, p.beta);
    }
}

}  // namespace

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::packBTileQ8_0(uint8_t* dst, size_t dst_len, size_t k, size_t n, const uint8_t* src,
                                     size_t src_len) {
    return packGeneric<KC, E, false>(dst, dst_len, k, n, src, src_len);
}

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::packBTileQ4_0(uint8_t* dst, size_t dst_len, size_t k, size_t n, const uint8_t* src,
                                     size_t src_len) {
    return packGeneric<KC, E, true>(dst, dst_len, k, n, src, src_len);
}

namespace {

// Whether A is quantised plus 128 (the unsigned operand).
template <QuantDot E>
constexpr bool kOffsetA = !qi8::kSignedQ8<E>;

// Row groups of four over every panel; aq row r of the call at aq + r·k,
// its block scales at ascale + r·(k/32).
template <QuantDot E>
void rowGroups(const uint8_t* packed_b, const uint8_t* aq, size_t aq_stride, const float* ascale,
               const MatMulParams& p, size_t ldc, uint8_t* c) {
    if constexpr (kWidePanels<E>) {
        wide::rowGroups(packed_b, aq, aq_stride, ascale, p, ldc, c);
    } else {
        const size_t kb_n = p.k / 32;
        qi8::forRowGroups(p.m, [&](auto rows, size_t i0) {
            rowGroup<E, decltype(rows)::value>(packed_b, aq + i0 * aq_stride, aq_stride, ascale + i0 * kb_n, p, ldc,
                                               c + i0 * ldc * 4);
        });
    }
}

// Bytes of a quantised m x k tile: the values, then the f32 block scales.
[[maybe_unused]] bool quantizedABytes(size_t m, size_t k, size_t* out) {
    size_t q;
    return mulOk(m, k, &q) && addOk(q, q / 32 * 4, out);
}

}  // namespace

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::quantizeATile(uint8_t* qa, size_t qa_len, size_t m, size_t k, const uint8_t* a,
                                     size_t a_len) {
    size_t need, a_need;
    if (k % 32 != 0 || !quantizedABytes(m, k, &need) || qa_len < need) return kInvalid;
    if (!mulOk(m, k, &a_need) || a_len / 4 < a_need || reinterpret_cast<uintptr_t>(qa) % 4 != 0) return kInvalid;
    const size_t kb_n = k / 32;
    float* scales = reinterpret_cast<float*>(qa + m * k);
    for (size_t r = 0; r < m; ++r)
        for (size_t kb = 0; kb < kb_n; ++kb)
            scales[r * kb_n + kb] = qi8::quantizeBlock<kOffsetA<E>>(a + (r * k + kb * 32) * 4,
                                                                    reinterpret_cast<int8_t*>(qa + r * k + kb * 32));
    return kOk;
}

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::matmulPackedBQuantA(const uint8_t* packed_b, size_t packed_b_len, MatMulParams p,
                                           uint8_t* c, size_t c_len, const uint8_t* qa, size_t qa_len) {
    const size_t ldc = p.ldc == 0 ? p.n : p.ldc;
    if (p.k > KC || p.n > NC || p.k % 32 != 0 || packed_b_len < PB_TOTAL_BYTES || ldc < p.n) return kInvalid;
    size_t need;
    if (!quantizedABytes(p.m, p.k, &need) || qa_len < need || reinterpret_cast<uintptr_t>(qa) % 4 != 0)
        return kInvalid;
    if (p.m == 0) return kOk;
    if (!stridedFits(c_len / 4, p.m, ldc, p.n)) return kInvalid;
    rowGroups<E>(packed_b, qa, p.k, reinterpret_cast<const float*>(qa + p.m * p.k), p, ldc, c);
    return kOk;
}

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::matmulPackedB(uint8_t* scratch, size_t scratch_len, const uint8_t* packed_b,
                                     size_t packed_b_len, MatMulParams p, uint8_t* c, size_t c_len,
                                     const uint8_t* a, size_t a_len) {
    const size_t ldc = p.ldc == 0 ? p.n : p.ldc;
    if (p.k > KC || p.n > NC || p.k % 32 != 0) return kInvalid;
    if (packed_b_len < PB_TOTAL_BYTES) return kInvalid;
    size_t a_need;
    if (!mulOk(p.m, p.k, &a_need) || a_len / 4 < a_need || scratch_len < SCRATCH_BYTES) return kInvalid;
    // C must hold every row it is given at its stride.
    if (ldc < p.n) return kInvalid;
    if (p.m == 0) return kOk;
    if (!stridedFits(c_len / 4, p.m, ldc, p.n)) return kInvalid;

    uint8_t* aq = scratch + PB_TOTAL_BYTES;
    float* ascale = reinterpret_cast<float*>(scratch + PB_TOTAL_BYTES + AQ_ACT_BYTES);
    const size_t kb_n = p.k / 32;
    for (size_t i0 = 0; i0 < p.m; i0 += MR) {
        const size_t rows = minSz(MR, p.m - i0);
        for (size_t r = 0; r < rows; ++r) {
            const uint8_t* arow = a + (i0 + r) * p.k * 4;
            for (size_t kb = 0; kb < kb_n; ++kb)
                ascale[r * kb_n + kb] =
                    qi8::quantizeBlock<kOffsetA<E>>(arow + kb * 128, reinterpret_cast<int8_t*>(aq + r * KC + kb * 32));
        }
        MatMulParams group = p;
        group.m = rows;
        rowGroups<E>(packed_b, aq, KC, ascale, group, ldc, c + i0 * ldc * 4);
    }
    return kOk;
}

#ifdef TZ_QGEMM_I8_DOT
template struct Kernel<128, TZ_QGEMM_I8_DOT>;
template struct Kernel<256, TZ_QGEMM_I8_DOT>;
template struct Kernel<512, TZ_QGEMM_I8_DOT>;
#endif

}  // namespace tazu::TAZU_KNS::matmul_q_i8
