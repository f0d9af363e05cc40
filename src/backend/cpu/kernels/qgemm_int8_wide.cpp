// The bw form's packed int8 product on 16-column panels (kWidePanels), 512
// bits wide and without VNNI; A arrives quantised plus 128 (unsigned). A
// panel whose blocks are all narrow (values within [-8, 8]: every q4_0
// panel) adds the eight units' byte products of A + 128 and B in 16-bit
// words (8 · 2 · 255 · 8 < 2^15) and widens them once. Any other panel
// takes A + 128 = 16 · hi + lo apart into nibbles, once per row group: each
// nibble's products with signed bytes of B add up in words over a block too
// (8 · 2 · 15 · 128 < 2^15), and 16 · hi + lo is A + 128 again. Either way
// 128 times the column sums takes the offset back out, and each block's
// exact sums are converted as in every form: cvt(sum - correction) · column
// scales · row scale, added into the row's accumulators block after block.
// A panel's unit meets a broadcast of four bytes of A per row, and two
// panels share each broadcast.
#include <cstring>

#include "backend/cpu/kernels/quant_int8.h"
#include "backend/cpu/kernels/quant_kernels.h"
#include "backend/cpu/kernels/simd.h"

#ifdef TZ_QGEMM_I8_WIDE_PANELS
// GCC 12 reads the unmasked AVX-512 intrinsics' unused pass-through operand
// as an uninitialised value and warns (falsely) where they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tazu::TAZU_KNS::matmul_q_i8::wide {

namespace {

constexpr int kUnits = 8;  // 64-byte units of a block: four K values each

TZ_INLINE __m512i loadUnit(const uint8_t* blk, int u) {
    return _mm512_loadu_si512(blk + kWideHeaderBytes + 64 * u);
}

// Bytes 4u .. 4u+3 of A's block in every dword lane.
TZ_INLINE __m512i broadcastA(const uint8_t* ab, int u) {
    int32_t w;
    std::memcpy(&w, ab + 4 * u, 4);
    return _mm512_set1_epi32(w);
}

// Pins the running sums to registers unit by unit: GCC otherwise reassociates
// the eight units' additions into a tree and spills the products it holds.
template <int R, int P>
TZ_INLINE void pinSums(__m512i (&v)[P][4]) {
#pragma GCC unroll 2
    for (int q = 0; q < P; ++q)
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) asm("" : "+v"(v[q][r]));
}

// Whether every block of the panel is narrow.
TZ_INLINE bool narrowPanel(const uint8_t* panel, size_t kb_n) {
    return qi8::narrowBlocks(panel, kb_n, kWideBlockBytes, 64);
}

// 128 times the block's column sums: A's offset in the sums. Shifted left by
// seven, the narrow mark (bit 30) leaves the word.
TZ_INLINE __m512i offsetCorrection(const uint8_t* blk) {
    return _mm512_slli_epi32(_mm512_loadu_si512(blk + 64), 7);
}

// cvt(sum - corr) · column scales · row scale into the accumulator.
TZ_INLINE __m512 addBlock(__m512 cacc, __m512i sum, __m512i corr, __m512 bs, float as) {
    __m512 v = _mm512_cvtepi32_ps(_mm512_sub_epi32(sum, corr));
    v = _mm512_mul_ps(v, bs);
    v = _mm512_mul_ps(v, _mm512_set1_ps(as));
    return _mm512_add_ps(cacc, v);
}

// R rows (R <= 4) over P narrow panels, every broadcast of A serving each.
template <int R, int P>
TZ_INLINE void narrowRows(const uint8_t* const* panels, size_t kb_n, const uint8_t* aq, size_t aq_stride,
                          const float* ascale, __m512 (*cacc)[4]) {
    const __m512i ones = _mm512_set1_epi16(1);
    for (size_t kb = 0; kb < kb_n; ++kb) {
        const uint8_t* ab = aq + kb * 32;
        __m512i words[P][4];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
            for (int q = 0; q < P; ++q) words[q][r] = _mm512_setzero_si512();
#pragma GCC unroll 8
        for (int u = 0; u < kUnits; ++u) {
            __m512i b[P];
#pragma GCC unroll 2
            for (int q = 0; q < P; ++q) b[q] = loadUnit(panels[q] + kb * kWideBlockBytes, u);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m512i a = broadcastA(ab + r * aq_stride, u);
#pragma GCC unroll 2
                for (int q = 0; q < P; ++q)
                    words[q][r] = _mm512_add_epi16(words[q][r], _mm512_maddubs_epi16(a, b[q]));
            }
            pinSums<R, P>(words);
        }
#pragma GCC unroll 2
        for (int q = 0; q < P; ++q) {
            const uint8_t* blk = panels[q] + kb * kWideBlockBytes;
            const __m512i corr = offsetCorrection(blk);
            const __m512 bs = _mm512_loadu_ps(reinterpret_cast<const float*>(blk));
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r)
                cacc[q][r] = addBlock(cacc[q][r], _mm512_madd_epi16(words[q][r], ones), corr, bs,
                                      ascale[r * kb_n + kb]);
        }
    }
}

// A's rows split into nibbles for panels of any values: A + 128 = 16·hi + lo,
// each nibble times a signed byte of B stays within 15 · 128, so eight
// units' pair sums add up in words (8 · 2 · 15 · 128 < 2^15) for both.
struct NibbleRows {
    alignas(64) uint8_t lo[4][kMaxDepth];
    alignas(64) uint8_t hi[4][kMaxDepth];
    bool ready = false;
};

template <int R>
void splitNibbles(NibbleRows& nr, const uint8_t* aq, size_t aq_stride, size_t k) {
    const __m256i m = _mm256_set1_epi8(0x0F);
    for (int r = 0; r < R; ++r)
        for (size_t i = 0; i < k; i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(aq + r * aq_stride + i));
            _mm256_store_si256(reinterpret_cast<__m256i*>(nr.lo[r] + i), _mm256_and_si256(v, m));
            _mm256_store_si256(reinterpret_cast<__m256i*>(nr.hi[r] + i), _mm256_and_si256(_mm256_srli_epi16(v, 4), m));
        }
    nr.ready = true;
}

// R rows over P panels of any values: 16 · (hi · B) + lo · B is A + 128
// times B, whose offset the column sums take back out.
template <int R, int P>
TZ_INLINE void nibbleRows(const uint8_t* const* panels, size_t kb_n, const NibbleRows& nr, const float* ascale,
                          __m512 (*cacc)[4]) {
    const __m512i ones = _mm512_set1_epi16(1), sixteen = _mm512_set1_epi16(16);
    for (size_t kb = 0; kb < kb_n; ++kb) {
        __m512i lo[P][4], hi[P][4];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
            for (int q = 0; q < P; ++q) lo[q][r] = hi[q][r] = _mm512_setzero_si512();
#pragma GCC unroll 8
        for (int u = 0; u < kUnits; ++u) {
            __m512i b[P];
#pragma GCC unroll 2
            for (int q = 0; q < P; ++q) b[q] = loadUnit(panels[q] + kb * kWideBlockBytes, u);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m512i al = broadcastA(nr.lo[r] + kb * 32, u);
                const __m512i ah = broadcastA(nr.hi[r] + kb * 32, u);
#pragma GCC unroll 2
                for (int q = 0; q < P; ++q) {
                    lo[q][r] = _mm512_add_epi16(lo[q][r], _mm512_maddubs_epi16(al, b[q]));
                    hi[q][r] = _mm512_add_epi16(hi[q][r], _mm512_maddubs_epi16(ah, b[q]));
                }
            }
            pinSums<R, P>(lo);
            pinSums<R, P>(hi);
        }
#pragma GCC unroll 2
        for (int q = 0; q < P; ++q) {
            const uint8_t* blk = panels[q] + kb * kWideBlockBytes;
            const __m512i corr = offsetCorrection(blk);
            const __m512 bs = _mm512_loadu_ps(reinterpret_cast<const float*>(blk));
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m512i sum =
                    _mm512_add_epi32(_mm512_madd_epi16(hi[q][r], sixteen), _mm512_madd_epi16(lo[q][r], ones));
                cacc[q][r] = addBlock(cacc[q][r], sum, corr, bs, ascale[r * kb_n + kb]);
            }
        }
    }
}

TZ_INLINE void storeRow(uint8_t* dst, __m512 acc, size_t cols, float alpha, float beta) {
    const __mmask16 m = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
    float* d = reinterpret_cast<float*>(dst);
    const __m512 out = _mm512_mul_ps(_mm512_set1_ps(alpha), acc);
    if (beta == 0.0f) {
        _mm512_mask_storeu_ps(d, m, out);
        return;
    }
    const __m512 old = _mm512_mul_ps(_mm512_set1_ps(beta), _mm512_maskz_loadu_ps(m, d));
    _mm512_mask_storeu_ps(d, m, _mm512_add_ps(out, old));
}

// P neighbouring panels from panel `first` for R rows, stored into C.
template <int R, int P>
TZ_INLINE void panelRun(const uint8_t* packed_b, size_t first, const uint8_t* aq, size_t aq_stride,
                        const float* ascale, const MatMulParams& p, size_t ldc, uint8_t* c_rows, NibbleRows& nr) {
    const size_t kb_n = p.k / 32;
    const uint8_t* panels[P];
    bool narrow = true;
#pragma GCC unroll 2
    for (int q = 0; q < P; ++q) {
        panels[q] = packed_b + (first + q) * kb_n * kWideBlockBytes;
        narrow &= narrowPanel(panels[q], kb_n);
    }
    __m512 cacc[P][4];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int q = 0; q < P; ++q) cacc[q][r] = _mm512_setzero_ps();
    if (narrow) narrowRows<R, P>(panels, kb_n, aq, aq_stride, ascale, cacc);
    else {
        if (!nr.ready) splitNibbles<R>(nr, aq, aq_stride, p.k);
        nibbleRows<R, P>(panels, kb_n, nr, ascale, cacc);
    }
#pragma GCC unroll 2
    for (int q = 0; q < P; ++q) {
        const size_t col = 16 * (first + q);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            storeRow(c_rows + (r * ldc + col) * 4, cacc[q][r], minSz(16, p.n - col), p.alpha, p.beta);
    }
}

// Panel pairs, then a last single panel.
template <int R>
void rowGroup(const uint8_t* packed_b, const uint8_t* aq, size_t aq_stride, const float* ascale,
              const MatMulParams& p, size_t ldc, uint8_t* c_rows) {
    const size_t panels = (p.n + 15) / 16;
    NibbleRows nr;  // split when a panel first needs it
    size_t q = 0;
    for (; q + 2 <= panels; q += 2) panelRun<R, 2>(packed_b, q, aq, aq_stride, ascale, p, ldc, c_rows, nr);
    if (q < panels) panelRun<R, 1>(packed_b, q, aq, aq_stride, ascale, p, ldc, c_rows, nr);
}

}  // namespace

void rowGroups(const uint8_t* packed_b, const uint8_t* aq, size_t aq_stride, const float* ascale,
               const MatMulParams& p, size_t ldc, uint8_t* c) {
    const size_t kb_n = p.k / 32;
    qi8::forRowGroups(p.m, [&](auto rows, size_t i0) {
        rowGroup<decltype(rows)::value>(packed_b, aq + i0 * aq_stride, aq_stride, ascale + i0 * kb_n, p, ldc,
                                        c + i0 * ldc * 4);
    });
}

}  // namespace tazu::TAZU_KNS::matmul_q_i8::wide

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
