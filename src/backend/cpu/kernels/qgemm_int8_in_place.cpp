// Int8 dot-product product of a few rows against a q8_0 / q4_0 tile read in
// place (K-major blocks, no packing), with the packed kernel's arithmetic:
// A quantised per row and 32 values as there, each block's exact integer
// sum, then (sum · column scale) · row scale added per block in K order, and
// alpha and beta applied once at the end. The integer sums are exact whatever
// order they are formed in, so every result is bit for bit the one the packed
// kernel gives; what changes is that the weights stream through once, with
// no packed copy written and read back.
//
// Here the weights are the unsigned operand: q8_0 bytes plus 128 (XOR 0x80;
// signed as they are in the AVX2 form, see qi8::kSignedQ8), q4_0 nibbles as
// they are (value + 8), and A's block sums times 128 or 8 take the offset
// back out. A q4_0 block holds its even positions in the low nibbles and its
// odd ones in the high nibbles, so A's bytes are put in that order once per
// block instead of interleaving the nibbles per column.
#include <cstring>
#include <type_traits>

#include "backend/cpu/kernels/form_switches.h"
#include "backend/cpu/kernels/quant_int8.h"
#include "backend/cpu/kernels/quant_kernels.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul_q_i8 {

namespace {

using qi8::kQ4BlockBytes;
using qi8::kQ8BlockBytes;

// Bytes ahead of the current column that are asked for, into L1. Computed
// on data already there the panels' arithmetic overlaps the memory reads;
// asked into L2 the core stalled on its loads and one thread decoded about
// as slowly as the read and the arithmetic one after the other. Less than
// 1 KiB ahead did not cover the memory latency; 3 KiB ahead in L1 measured
// slower. The read-ahead stops at the tile's end unless the caller names its
// next tile: the bytes beyond may be another worker's, and fetching them
// twice costs bandwidth that decoding on every thread is short of.
constexpr size_t kAhead = 1536;

// A row group's accumulators are laid out for the widest tile of the kernel
// tables, so one body of the row-group walk serves every tile width (three
// copies of it took most of this file's build time).
constexpr size_t kMaxCols = 512;

// One row's quantised block: its bytes (in the weights' order), the offset
// correction of every column's sum, and its scale.
struct RowBlock {
    __m256i q;
    __m256i corr;
    __m256i even, odd;  // q4_0: the even and the odd positions, each in both halves
    float scale;
};

// Exact sum of the eight 32-bit lanes, in every lane.
[[maybe_unused]] TZ_INLINE __m256i laneTotal(__m256i v) {
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(v, v, 0x01));
    v = _mm256_add_epi32(v, _mm256_shuffle_epi32(v, 0x4E));
    return _mm256_add_epi32(v, _mm256_shuffle_epi32(v, 0xB1));
}

template <QuantDot E, bool Q4>
TZ_INLINE RowBlock prepareRow(const uint8_t* a) {
    alignas(32) int8_t q[32];
    RowBlock r;
    r.scale = qi8::quantizeBlock(a, q);
    __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(q));
    // offset · (sum of the 32 values): 128 for q8_0, 8 for q4_0.
    if constexpr (!Q4 && qi8::kSignedQ8<E>) {
        r.corr = _mm256_setzero_si256();
    } else {
        const __m256i sum = laneTotal(qi8::dotNarrow<E>(_mm256_setzero_si256(), _mm256_set1_epi8(1), v));
        r.corr = _mm256_slli_epi32(sum, Q4 ? 3 : 7);
    }
    if constexpr (Q4) {
        // Even positions of each half, then odd ones; then the halves' evens
        // together, and their odds.
        const __m256i evens_odds =
            _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5,
                             7, 9, 11, 13, 15);
        v = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, evens_odds), 0xD8);
        r.even = _mm256_permute4x64_epi64(v, 0x44);
        r.odd = _mm256_permute4x64_epi64(v, 0xEE);
    }
    r.q = v;
    return r;
}

// The blocks of A this thread quantised last, by row and block position,
// with the f32 bytes they came from. A decoding product calls the kernel once
// per column tile with the same A tile, and quantising it again on every call
// took about a quarter of the kernel's time in cache; a block whose bytes are
// the same gets the same result, so it is taken from here.
struct RowCache {
    static constexpr size_t kRows = 4, kBlocks = 16;
    struct Entry {
        alignas(32) uint8_t src[128];
        RowBlock row;
        uint8_t kind;  // 0: empty, 1: q8_0, 2: q4_0
    };
    Entry e[kRows][kBlocks];
};
[[maybe_unused]] constinit thread_local RowCache tls_rows{};

[[maybe_unused]] TZ_INLINE bool sameBlock(const uint8_t* x, const uint8_t* y) {
    __m256i d = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        d = _mm256_or_si256(d, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * i)),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 32 * i))));
    return _mm256_testz_si256(d, d);
}

// Row r's block kb (at most RowCache::kBlocks blocks a call; others are
// quantised each time).
template <QuantDot E, bool Q4>
TZ_INLINE RowBlock cachedRow(RowCache& cache, size_t r, size_t kb, const uint8_t* a) {
    if (kb >= RowCache::kBlocks) return prepareRow<E, Q4>(a);
    RowCache::Entry& e = cache.e[r][kb];
    const uint8_t kind = Q4 ? 2 : 1;
    if (e.kind == kind && sameBlock(e.src, a)) return e.row;
    e.row = prepareRow<E, Q4>(a);
    std::memcpy(e.src, a, sizeof e.src);
    e.kind = kind;
    return e.row;
}

// Every byte's high nibble as a byte (x >> 4 per byte) in one GF(2) affine
// instruction instead of a word shift and a mask. Written as assembly so
// that no tier's build needs a GFNI flag: the products that use it run only
// where the processor reports GFNI (gfniReady).
constexpr int64_t kNibbleDown = 0x1020408000000000ll;

[[maybe_unused]] TZ_INLINE __m256i highNibblesAffine(__m256i x) {
    __m256i out;
    asm("vgf2p8affineqb $0, %2, %1, %0" : "=x"(out) : "x"(x), "x"(_mm256_set1_epi64x(kNibbleDown)));
    return out;
}

[[maybe_unused]] TZ_INLINE bool gfniReady() {
    return kernels::gfni_allowed.load(std::memory_order_relaxed) && __builtin_cpu_supports("gfni");
}

template <QuantDot E, bool Q4>
TZ_INLINE __m256i loadWeights(const uint8_t* blk) {
    if constexpr (Q4) {
        const __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 2)));
        // Low half: the low nibbles; high half: the high ones.
        const __m256i shifted = _mm256_srlv_epi64(x, _mm256_setr_epi64x(0, 0, 4, 4));
        return _mm256_and_si256(shifted, _mm256_set1_epi8(0x0F));
    } else {
        return qi8::q8Operand<E>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2)));
    }
}

// Column sums of four blocks' lane vectors, in lanes 0-3 of the low half
// (from lanes 0-3 of the inputs) and of the high half (lanes 4-7).
[[maybe_unused]] TZ_INLINE __m256i quadSums(__m256i d0, __m256i d1, __m256i d2, __m256i d3) {
    return _mm256_hadd_epi32(_mm256_hadd_epi32(d0, d1), _mm256_hadd_epi32(d2, d3));
}

// quadSums for q4_0's lanes, which stay small: each is eight products of a
// nibble and an int8 (|lane| <= 8 * 15 * 128), so two lanes still fit a
// signed word. Saturating packs to words and pair sums with VPMADDWD give the
// same exact totals in the same lanes with half the shuffle uops of the
// horizontal adds (three uops each).
[[maybe_unused]] TZ_INLINE __m256i quadSumsNarrow(__m256i d0, __m256i d1, __m256i d2, __m256i d3) {
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i p01 = _mm256_madd_epi16(_mm256_packs_epi32(d0, d1), ones);
    const __m256i p23 = _mm256_madd_epi16(_mm256_packs_epi32(d2, d3), ones);
    return _mm256_madd_epi16(_mm256_packs_epi32(p01, p23), ones);
}

// The eight column scales of a panel's blocks, in one gather: eight scalar
// loads and their assembly run faster in cache but measured slower when the
// weights stream from memory, which is where this kernel runs (but see
// panelScalesInserts).
template <size_t BB>
TZ_INLINE __m256 panelScales(const uint8_t* blk) {
    const __m256i idx = _mm256_setr_epi32(0, int(BB), int(2 * BB), int(3 * BB), int(4 * BB), int(5 * BB), int(6 * BB), int(7 * BB));
    const __m256i g = _mm256_i32gather_epi32(reinterpret_cast<const int*>(blk), idx, 1);
    const __m256i low_words = _mm256_shuffle_epi8(
        g, _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8, 9, 12, 13, -1,
                            -1, -1, -1, -1, -1, -1, -1));
    return _mm256_cvtph_ps(_mm256_castsi256_si128(_mm256_permute4x64_epi64(low_words, 0x08)));
}

// The same scales from eight word loads and inserts, for processors whose
// gathers run as microcode (kernels::useScaleGather).
template <size_t BB>
TZ_INLINE __m256 panelScalesInserts(const uint8_t* blk) {
    __m128i h = _mm_cvtsi32_si128(ldh(blk));
    h = _mm_insert_epi16(h, ldh(blk + BB), 1);
    h = _mm_insert_epi16(h, ldh(blk + 2 * BB), 2);
    h = _mm_insert_epi16(h, ldh(blk + 3 * BB), 3);
    h = _mm_insert_epi16(h, ldh(blk + 4 * BB), 4);
    h = _mm_insert_epi16(h, ldh(blk + 5 * BB), 5);
    h = _mm_insert_epi16(h, ldh(blk + 6 * BB), 6);
    h = _mm_insert_epi16(h, ldh(blk + 7 * BB), 7);
    return _mm256_cvtph_ps(h);
}

// The eight column scales of a q4_0 panel without a gather (on processors
// that guard gathers in microcode it cost a third of the panel's time):
// four 32-byte windows at every other block each hold two scales, at word 0
// of the low half and word 1 of the high half; two unpacks bring them
// together, in the order 0 2 4 6 1 3 5 7, which one byte shuffle puts right.
[[maybe_unused]] TZ_INLINE __m256 panelScalesQ4(const uint8_t* blk) {
    const auto window = [blk](int i) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2 * i * kQ4BlockBytes));
    };
    const __m256i w01 = _mm256_unpacklo_epi16(window(0), window(1));
    const __m256i w23 = _mm256_unpacklo_epi16(window(2), window(3));
    const __m128i mixed = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_unpacklo_epi32(w01, w23), 0x0C));
    const __m128i ordered =
        _mm_shuffle_epi8(mixed, _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
    return _mm256_cvtph_ps(ordered);
}

// ((sum − correction) · column scales) · row scale, added to acc: the packed
// kernel's three roundings in its order.
[[maybe_unused]] TZ_INLINE void addBlock(float* acc, __m256i sums, const RowBlock& a, __m256 bs) {
    __m256 v = _mm256_cvtepi32_ps(_mm256_sub_epi32(sums, a.corr));
    v = _mm256_mul_ps(v, bs);
    v = _mm256_mul_ps(v, _mm256_set1_ps(a.scale));
    _mm256_storeu_ps(acc, _mm256_add_ps(_mm256_loadu_ps(acc), v));
}

// One block row of R rows against eight full columns starting at blk
// (Gf: the high nibbles through highNibblesAffine).
template <QuantDot E, bool Q4, int R, bool Gf, bool Gather>
TZ_INLINE void panel(const uint8_t* blk, const RowBlock* ab, float* acc, size_t acc_stride) {
    constexpr size_t BB = Q4 ? kQ4BlockBytes : kQ8BlockBytes;
    // The AVX-512 tier runs this panel at most once a block row, after its
    // sixteen-column ones; there the gather and the horizontal adds stay: the
    // shuffle constants of the others, hoisted beside panel16's, measured 3%
    // slower on four rows.
    constexpr bool kWindows = Q4 && E != QuantDot::evex && E != QuantDot::bw;
    const __m256 bs = kWindows ? panelScalesQ4(blk) : Gather ? panelScales<BB>(blk) : panelScalesInserts<BB>(blk);
    const __m256i z = _mm256_setzero_si256();
    if constexpr (Q4) {
        // Columns c and c + 4 share a register (c in the low half): the low
        // nibbles meet A's even positions, the high ones its odd positions.
        __m256i lo[4], hi[4];
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
            const __m256i x = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + c * BB + 2))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + (c + 4) * BB + 2)), 1);
            lo[c] = _mm256_and_si256(x, _mm256_set1_epi8(0x0F));
            if constexpr (Gf && kWindows) hi[c] = highNibblesAffine(x);
            else hi[c] = _mm256_and_si256(_mm256_srli_epi16(x, 4), _mm256_set1_epi8(0x0F));
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            __m256i d[4];
#pragma GCC unroll 4
            for (int c = 0; c < 4; ++c) d[c] = qi8::dotNarrow2<E>(z, lo[c], ab[r].even, hi[c], ab[r].odd);
            // Four lanes per column: two rounds of pairwise sums give
            // columns 0-3 in the low half and 4-7 in the high half.
            const __m256i sums = kWindows ? quadSumsNarrow(d[0], d[1], d[2], d[3])
                                          : _mm256_hadd_epi32(_mm256_hadd_epi32(d[0], d[1]),
                                                              _mm256_hadd_epi32(d[2], d[3]));
            addBlock(acc + r * acc_stride, sums, ab[r], bs);
        }
    } else {
        __m256i w[8];
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) w[c] = loadWeights<E, false>(blk + c * BB);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m256i lo = quadSums(qi8::dotQ8<E>(z, w[0], ab[r].q), qi8::dotQ8<E>(z, w[1], ab[r].q),
                                        qi8::dotQ8<E>(z, w[2], ab[r].q), qi8::dotQ8<E>(z, w[3], ab[r].q));
            const __m256i hi = quadSums(qi8::dotQ8<E>(z, w[4], ab[r].q), qi8::dotQ8<E>(z, w[5], ab[r].q),
                                        qi8::dotQ8<E>(z, w[6], ab[r].q), qi8::dotQ8<E>(z, w[7], ab[r].q));
            const __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(lo, hi, 0x20),
                                                  _mm256_permute2x128_si256(lo, hi, 0x31));
            addBlock(acc + r * acc_stride, sums, ab[r], bs);
        }
    }
}

// The last columns of a block row when fewer than eight remain: one column
// at a time, the same arithmetic in lane 0.
template <QuantDot E, bool Q4, int R>
TZ_INLINE void columnTail(const uint8_t* blk, size_t cols, const RowBlock* ab, float* acc, size_t acc_stride) {
    constexpr size_t BB = Q4 ? kQ4BlockBytes : kQ8BlockBytes;
    for (size_t c = 0; c < cols; ++c) {
        const uint8_t* b = blk + c * BB;
        const __m256i w = loadWeights<E, Q4>(b);
        const float d = halfToFloat(ldh(b));
        for (int r = 0; r < R; ++r) {
            const __m256i z = _mm256_setzero_si256();
            const __m256i sum = laneTotal(Q4 ? qi8::dotNarrow<E>(z, w, ab[r].q) : qi8::dotQ8<E>(z, w, ab[r].q));
            const int32_t dot = _mm256_cvtsi256_si32(sum) - _mm256_cvtsi256_si32(ab[r].corr);
            float v = float(dot);
            v = v * d;
            v = v * ab[r].scale;
            acc[r * acc_stride + c] = acc[r * acc_stride + c] + v;
        }
    }
}

#if defined(__AVX512BW__)
#define TZ_IN_PLACE_512 1
// GCC 12 reads the unmasked AVX-512 intrinsics' unused pass-through operand
// as an uninitialised value and warns (falsely) where they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The AVX-512 tiers take sixteen columns a step: half the instructions per
// weight byte, and every column's arithmetic as in the eight-column panel.

// Lane i += the dot product of its four unsigned bytes of u with the four
// signed bytes of s: VPDPBUSD where the tier has it, else byte multiply-adds
// for u below 16 (q4_0 nibbles: a word pair sum is at most 2 · 15 · 128, so
// the two products below add exactly in words).
template <QuantDot E>
TZ_INLINE __m512i dotNibbles2(__m512i acc, __m512i u0, __m512i s0, __m512i u1, __m512i s1) {
#ifdef __AVX512VNNI__
    if constexpr (E == QuantDot::evex) return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(acc, u0, s0), u1, s1);
#endif
    const __m512i w = _mm512_add_epi16(_mm512_maddubs_epi16(u0, s0), _mm512_maddubs_epi16(u1, s1));
    return _mm512_add_epi32(acc, _mm512_madd_epi16(w, _mm512_set1_epi16(1)));
}

// A q8_0 weight register as the dot product takes it: the weights plus 128
// for VPDPBUSD (whose sums the row's correction then takes back), or, for the
// byte multiply-adds, their magnitudes (-128 gives the unsigned 128) and the
// mask of the negative ones, whose products are negated on A's side (A is
// within [-127, 127], so the negation is exact and a word pair sum is at most
// 2 · 128 · 127): the exact sums with no correction left.
struct Weights512 {
    __m512i u;
    __mmask64 neg;
};

template <QuantDot E>
TZ_INLINE Weights512 q8Weights(__m512i x) {
    if constexpr (E == QuantDot::evex) return {_mm512_xor_si512(x, _mm512_set1_epi8(char(0x80))), 0};
    else return {_mm512_abs_epi8(x), _mm512_movepi8_mask(x)};
}

template <QuantDot E>
TZ_INLINE __m512i dotQ8(const Weights512& w, __m512i a) {
#ifdef __AVX512VNNI__
    if constexpr (E == QuantDot::evex) return _mm512_dpbusd_epi32(_mm512_setzero_si512(), w.u, a);
#endif
    const __m512i s = _mm512_mask_sub_epi8(a, w.neg, _mm512_setzero_si512(), a);
    return _mm512_madd_epi16(_mm512_maddubs_epi16(w.u, s), _mm512_set1_epi16(1));
}

// A row's block in every quarter or half of a 512-bit register.
struct RowBlock512 {
    __m512i q;    // q8_0: the 32 bytes in both halves; q4_0: the even positions in all four quarters
    __m512i odd;  // q4_0: the odd positions in all four quarters
    __m512i corr;  // q8_0: the sum's correction in every lane; q4_0: minus each lane's share of it
};

template <QuantDot E, bool Q4>
TZ_INLINE RowBlock512 widenRow(const RowBlock& r) {
    RowBlock512 w;
    w.corr = _mm512_broadcastd_epi32(_mm256_castsi256_si128(r.corr));
    if constexpr (Q4) {
        w.q = _mm512_broadcast_i32x4(_mm256_castsi256_si128(r.even));
        w.odd = _mm512_broadcast_i32x4(_mm256_castsi256_si128(r.odd));
        // Started from this, every lane of a q4_0 product holds its exact
        // sum of (nibble − 8) · value and no subtraction is left per block.
        const __m512i eight = _mm512_set1_epi8(8), z = _mm512_setzero_si512();
        w.corr = _mm512_sub_epi32(z, dotNibbles2<E>(z, eight, w.q, eight, w.odd));
    } else {
        w.q = _mm512_broadcast_i64x4(r.q);
        w.odd = w.q;
    }
    return w;
}

// q4_0 keeps a panel's sixteen sums with column 4r + q in lane 4q + r
// (see panel16); this puts them, or puts them back, in column order.
TZ_INLINE __m512i swapQuarterLanes(__m512i v) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), v);
}

// The sixteen column scales of a panel's blocks, in one gather; for q4_0 in
// its sums' lane order. One word permute packs their halves (a truncating
// vpmovdw is two shuffle uops).
template <bool Q4>
TZ_INLINE __m512 panelScales16(const uint8_t* blk) {
    constexpr int BB = Q4 ? int(kQ4BlockBytes) : int(kQ8BlockBytes);
    const __m512i idx = Q4 ? _mm512_setr_epi32(0, 4 * BB, 8 * BB, 12 * BB, BB, 5 * BB, 9 * BB, 13 * BB, 2 * BB, 6 * BB,
                                               10 * BB, 14 * BB, 3 * BB, 7 * BB, 11 * BB, 15 * BB)
                           : _mm512_setr_epi32(0, BB, 2 * BB, 3 * BB, 4 * BB, 5 * BB, 6 * BB, 7 * BB, 8 * BB, 9 * BB,
                                               10 * BB, 11 * BB, 12 * BB, 13 * BB, 14 * BB, 15 * BB);
    const __m512i g = _mm512_i32gather_epi32(idx, blk, 1);
    const __m512i low_words = _mm512_permutexvar_epi16(
        _mm512_setr_epi32(0x20000, 0x60004, 0xA0008, 0xE000C, 0x120010, 0x160014, 0x1A0018, 0x1E001C, 0, 0, 0, 0, 0,
                          0, 0, 0),
        g);
    return _mm512_cvtph_ps(_mm512_castsi512_si256(low_words));
}

// Four registers whose quarters hold four lanes of one column each: the
// quarter's lane totals, register r's in lane r of the quarter.
TZ_INLINE __m512i quarterSums(__m512i d0, __m512i d1, __m512i d2, __m512i d3) {
    const __m512i t01 = _mm512_add_epi32(_mm512_unpacklo_epi32(d0, d1), _mm512_unpackhi_epi32(d0, d1));
    const __m512i t23 = _mm512_add_epi32(_mm512_unpacklo_epi32(d2, d3), _mm512_unpackhi_epi32(d2, d3));
    return _mm512_add_epi32(_mm512_unpacklo_epi64(t01, t23), _mm512_unpackhi_epi64(t01, t23));
}

// quarterSums for q4_0, whose lanes stay small: each lane of a register is
// eight products of a nibble less 8 and an int8 (|lane| <= 8 * 8 * 128),
// so two lanes still fit a signed word. Saturating packs to words and pair
// sums with vpmaddwd give the same exact totals with half the shuffles.
TZ_INLINE __m512i quarterSumsNarrow(__m512i d0, __m512i d1, __m512i d2, __m512i d3) {
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i p01 = _mm512_madd_epi16(_mm512_packs_epi32(d0, d1), ones);
    const __m512i p23 = _mm512_madd_epi16(_mm512_packs_epi32(d2, d3), ones);
    return _mm512_madd_epi16(_mm512_packs_epi32(p01, p23), ones);
}

// (sum · column scales) · row scale, added to acc.
TZ_INLINE void addBlock16(float* acc, __m512i sums, float scale, __m512 bs) {
    __m512 v = _mm512_cvtepi32_ps(sums);
    v = _mm512_mul_ps(v, bs);
    v = _mm512_mul_ps(v, _mm512_set1_ps(scale));
    _mm512_storeu_ps(acc, _mm512_add_ps(_mm512_loadu_ps(acc), v));
}

// highNibblesAffine on 64 bytes.
TZ_INLINE __m512i highNibblesAffine(__m512i x) {
    __m512i out;
    asm("vgf2p8affineqb $0, %2, %1, %0" : "=v"(out) : "v"(x), "v"(_mm512_set1_epi64(kNibbleDown)));
    return out;
}

// One block row of R rows against sixteen full columns starting at blk
// (Gf: the high nibbles through highNibblesAffine).
template <QuantDot E, bool Q4, int R, bool Gf>
TZ_INLINE void panel16(const uint8_t* blk, const RowBlock* ab, const RowBlock512* wb, float* acc,
                       size_t acc_stride) {
    constexpr size_t BB = Q4 ? kQ4BlockBytes : kQ8BlockBytes;
    const __m512 bs = panelScales16<Q4>(blk);
    if constexpr (Q4) {
        // Register g holds columns 4g to 4g + 3 in its quarters, picked by
        // one dword permute from two loads inside their 72 bytes (at 2 the
        // first and third columns start on dwords 0 and 9, at 8 the second
        // and fourth on dwords 3 and 12); four loads and three inserts
        // measured slower. The quarter sums then hold column 4r + q in
        // lane 4q + r: the scales are taken and the sums kept in that
        // order, and put back in column order once at the end.
        const __m512i pick = _mm512_setr_epi32(0, 1, 2, 3, 19, 20, 21, 22, 9, 10, 11, 12, 28, 29, 30, 31);
        __m512i lo[4], hi[4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            const uint8_t* q = blk + 4 * g * BB;
            const __m512i x = _mm512_permutex2var_epi32(_mm512_loadu_si512(q + 2), pick, _mm512_loadu_si512(q + 8));
            lo[g] = _mm512_and_si512(x, _mm512_set1_epi8(0x0F));
            if constexpr (Gf) hi[g] = highNibblesAffine(x);
            else hi[g] = _mm512_and_si512(_mm512_srli_epi16(x, 4), _mm512_set1_epi8(0x0F));
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            __m512i d[4];
#pragma GCC unroll 4
            for (int g = 0; g < 4; ++g)
                d[g] = dotNibbles2<E>(wb[r].corr, lo[g], wb[r].q, hi[g], wb[r].odd);
            addBlock16(acc + r * acc_stride, quarterSumsNarrow(d[0], d[1], d[2], d[3]), ab[r].scale, bs);
        }
    } else {
        // Register i holds column c in its low half and c + 4 in its high
        // half (c = i, then i + 4 from the fifth on): after the quarter sums
        // the halves' quarters pair up in column order.
        Weights512 w[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const int c = i < 4 ? i : i + 4;
            const __m512i x = _mm512_inserti64x4(
                _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + c * BB + 2))),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + (c + 4) * BB + 2)), 1);
            w[i] = q8Weights<E>(x);
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m512i a = wb[r].q;
            const __m512i f0 = quarterSums(dotQ8<E>(w[0], a), dotQ8<E>(w[1], a), dotQ8<E>(w[2], a), dotQ8<E>(w[3], a));
            const __m512i f1 = quarterSums(dotQ8<E>(w[4], a), dotQ8<E>(w[5], a), dotQ8<E>(w[6], a), dotQ8<E>(w[7], a));
            // f0: columns 0-3 first and second halves, then 4-7; f1: 8-15.
            __m512i sums = _mm512_add_epi32(_mm512_shuffle_i64x2(f0, f1, _MM_SHUFFLE(2, 0, 2, 0)),
                                            _mm512_shuffle_i64x2(f0, f1, _MM_SHUFFLE(3, 1, 3, 1)));
            if constexpr (E == QuantDot::evex) sums = _mm512_sub_epi32(sums, wb[r].corr);
            addBlock16(acc + r * acc_stride, sums, ab[r].scale, bs);
        }
    }
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

[[maybe_unused]] TZ_INLINE void finishRow(uint8_t* dst, const float* acc, size_t n, float alpha, float beta) {
    const __m256 va = _mm256_set1_ps(alpha), vb = _mm256_set1_ps(beta);
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        float* d = reinterpret_cast<float*>(dst + j * 4);  // vector access: any alignment
        const __m256 out = _mm256_mul_ps(va, _mm256_loadu_ps(acc + j));
        _mm256_storeu_ps(d, beta == 0.0f ? out : _mm256_add_ps(out, _mm256_mul_ps(vb, _mm256_loadu_ps(d))));
    }
    for (; j < n; ++j) {
        const float out = alpha * acc[j];
        stf(dst + j * 4, beta == 0.0f ? out : out + beta * ldf(dst + j * 4));
    }
}

// Rows [i0, i0 + R) over the whole of S tiles (t[s].c at the group's first
// row): block rows in K order, each walked across all columns, so every tile
// is read front to back once; with several tiles their panels alternate,
// and the weights stream from that many places at once.
// OwnA: each tile takes its own A rows (t[s].a) and beta; a tile whose A is
// its predecessor's shares its prepared rows.
template <QuantDot E, bool Q4, int R, int S, bool Gf, bool OwnA>
void rowGroup(const MatMulParams& p, size_t ldc, const InPlaceTile* t, const uint8_t* a) {
    constexpr size_t BB = Q4 ? kQ4BlockBytes : kQ8BlockBytes, NC = kMaxCols;
    const size_t n = p.n, k = p.k, kb_n = k / 32, full = n / 8 * 8, ldb = p.ldb == 0 ? n : p.ldb;
    alignas(64) float acc[S][R * NC];
    const size_t total = kb_n * n * BB;
    for (int s = 0; s < S; ++s)
        for (int r = 0; r < R; ++r) std::memset(acc[s] + r * NC, 0, sizeof(float) * n);
    RowCache& cache = tls_rows;
    const bool gather = kernels::useScaleGather(), nta = kernels::readsNonTemporal(p.b_once);
    for (size_t kb = 0; kb < kb_n; ++kb) {
        constexpr int SA = OwnA ? S : 1;
        RowBlock ab[SA][R];
        if constexpr (OwnA) {
            for (int s = 0; s < S; ++s) {
                if (s > 0 && t[s].a == t[s - 1].a) {
                    for (int r = 0; r < R; ++r) ab[s][r] = ab[s - 1][r];
                    continue;
                }
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) ab[s][r] = prepareRow<E, Q4>(t[s].a + (r * k + kb * 32) * 4);
            }
        } else {
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r)
                ab[0][r] = cachedRow<E, Q4>(cache, size_t(r), kb, a + (r * k + kb * 32) * 4);
        }
        // Asks for the bytes tile s's panel of `cols` columns at j will want
        // a little later. Inlined by force: GCC kept it a call, and q4_0
        // decode on one thread lost a sixth of its speed.
        const auto readAhead = [&](auto nta_c, int s, size_t j, size_t cols) __attribute__((always_inline)) {
            const uint8_t* b = t[s].b;
            const uint8_t* blk = b + kb * ldb * BB + j * BB;
            const size_t len = cols * BB;
            const uint8_t* pf = blk;
            if (ldb == n) {
                // Offsets, not pointers: no address past the tile is formed.
                // Past the end the read-ahead runs on into the caller's next
                // tile. The panel whose bytes ahead straddle the end asks for
                // none: asking for the next tile's first lines early, or for
                // its first line at the tile's start, measured slower.
                const size_t ahead = size_t(blk - b) + kAhead;
                if (ahead + len <= total) pf = blk + kAhead;
                else if (ahead >= total && ahead - total + len <= t[s].b_next_len) pf = t[s].b_next + (ahead - total);
            } else if (kb + 1 < kb_n) {
                // A column range of a wider tile: the bytes ahead belong to
                // other columns, so the same columns one block row down are
                // asked for, and on the last row the next tile's first.
                pf = blk + ldb * BB;
            } else if ((j + cols) * BB <= t[s].b_next_len) {
                pf = t[s].b_next + j * BB;
            }
#pragma GCC unroll 16
            for (size_t off = 0; off < len; off += 64) {
                if constexpr (decltype(nta_c)::value) _mm_prefetch(reinterpret_cast<const char*>(pf + off), _MM_HINT_NTA);
                else _mm_prefetch(reinterpret_cast<const char*>(pf + off), _MM_HINT_T0);
            }
        };
        size_t j = 0;
        // The scales' form and the read-ahead's hint are chosen once a block
        // row, not in every panel.
        const auto panels = [&](auto gather_c, auto nta_c) __attribute__((always_inline)) {
#ifdef TZ_IN_PLACE_512
            if constexpr (E == QuantDot::evex || E == QuantDot::bw) {
                // Sixteen columns a step while they last.
                RowBlock512 wb[SA][R];
                for (int sa = 0; sa < SA; ++sa)
#pragma GCC unroll 4
                    for (int r = 0; r < R; ++r) wb[sa][r] = widenRow<E, Q4>(ab[sa][r]);
                for (; j + 16 <= n; j += 16) {
#pragma GCC unroll 4
                    for (int s = 0; s < S; ++s) {
                        readAhead(nta_c, s, j, 16);
                        const int sa = OwnA ? s : 0;
                        panel16<E, Q4, R, Gf>(t[s].b + (kb * ldb + j) * BB, ab[sa], wb[sa], acc[s] + j, NC);
                    }
                }
            }
#endif
            for (; j < full; j += 8) {
#pragma GCC unroll 4
                for (int s = 0; s < S; ++s) {
                    readAhead(nta_c, s, j, 8);
                    panel<E, Q4, R, Gf, decltype(gather_c)::value>(t[s].b + (kb * ldb + j) * BB, ab[OwnA ? s : 0],
                                                                   acc[s] + j, NC);
                }
            }
        };
        const auto hinted = [&](auto gather_c) __attribute__((always_inline)) {
            if (nta) panels(gather_c, std::true_type{});
            else panels(gather_c, std::false_type{});
        };
        if constexpr (Q4) hinted(std::true_type{});
        else if (gather) hinted(std::true_type{});
        else hinted(std::false_type{});
        if (full < n)
            for (int s = 0; s < S; ++s)
                columnTail<E, Q4, R>(t[s].b + (kb * ldb + full) * BB, n - full, ab[OwnA ? s : 0], acc[s] + full,
                                     NC);
    }
    for (int s = 0; s < S; ++s) {
#ifdef TZ_IN_PLACE_512
        if constexpr ((E == QuantDot::evex || E == QuantDot::bw) && Q4) {
            for (int r = 0; r < R; ++r)
                for (size_t j = 0; j + 16 <= n; j += 16)
                    _mm512_store_si512(acc[s] + r * NC + j, swapQuarterLanes(_mm512_load_si512(acc[s] + r * NC + j)));
        }
#endif
        const float beta = OwnA ? t[s].beta : p.beta;
        for (int r = 0; r < R; ++r) finishRow(t[s].c + r * ldc * 4, acc[s] + r * NC, n, p.alpha, beta);
    }
}

// The checks of one tile's product; kOk with nothing to do is `empty`.
template <size_t NC, bool Q4>
ErrCode checkTile(const MatMulParams& p, const InPlaceTile& t, size_t a_len, bool& empty) {
    constexpr size_t BB = Q4 ? kQ4BlockBytes : kQ8BlockBytes;
    const size_t ldc = p.ldc == 0 ? p.n : p.ldc, ldb = p.ldb == 0 ? p.n : p.ldb;
    empty = true;
    if (p.k > NC || p.n > NC || p.k % 32 != 0 || ldc < p.n || ldb < p.n || ldb > NC) return kInvalid;
    size_t a_need;
    if (!mulOk(p.m, p.k, &a_need) || a_len / 4 < a_need) return kInvalid;
    // k, n and ldb are bounded above, so the weight bytes cannot overflow.
    if (p.k != 0 && t.b_len < (p.k / 32 - 1) * ldb * BB + p.n * BB) return kInvalid;
    if (p.m == 0) return kOk;
    if (!stridedFits(t.c_len / 4, p.m, ldc, p.n)) return kInvalid;
    empty = p.n == 0;
    return kOk;
}

// S tiles of the same parameters, in row groups of four.
template <size_t NC, QuantDot E, bool Q4, int S, bool Gf, bool OwnA>
ErrCode inPlaceRows(const MatMulParams& p, const InPlaceTile* tiles, const uint8_t* a, size_t a_len) {
    static_assert(NC <= kMaxCols, "tile wider than the row group's accumulators");
    bool empty = true;
    for (int s = 0; s < S; ++s) {
        if (OwnA && tiles[s].a == nullptr) return kInvalid;
        const ErrCode e = checkTile<NC, Q4>(p, tiles[s], OwnA ? tiles[s].a_len : a_len, empty);
        if (e != kOk || empty) return e;
    }
    const size_t ldc = p.ldc == 0 ? p.n : p.ldc;
    for (size_t i0 = 0; i0 < p.m; i0 += 4) {
        const size_t rows = minSz(4, p.m - i0);
        const uint8_t* arow = a + i0 * p.k * 4;
        // Only the last row group runs on into the next tile.
        InPlaceTile t[S];
        for (int s = 0; s < S; ++s) {
            t[s] = tiles[s];
            t[s].c += i0 * ldc * 4;
            if (OwnA) t[s].a += i0 * p.k * 4;
            if (i0 + 4 < p.m) {
                t[s].b_next = nullptr;
                t[s].b_next_len = 0;
            }
        }
        switch (rows) {
            case 4: rowGroup<E, Q4, 4, S, Gf, OwnA>(p, ldc, t, arow); break;
            case 3: rowGroup<E, Q4, 3, S, Gf, OwnA>(p, ldc, t, arow); break;
            case 2: rowGroup<E, Q4, 2, S, Gf, OwnA>(p, ldc, t, arow); break;
            default: rowGroup<E, Q4, 1, S, Gf, OwnA>(p, ldc, t, arow); break;
        }
    }
    return kOk;
}

template <size_t NC, QuantDot E, bool Q4, int S, bool OwnA>
ErrCode inPlaceAs(const MatMulParams& p, const InPlaceTile* tiles, const uint8_t* a, size_t a_len) {
    if constexpr (Q4)
        if (gfniReady()) return inPlaceRows<NC, E, Q4, S, true, OwnA>(p, tiles, a, a_len);
    return inPlaceRows<NC, E, Q4, S, false, OwnA>(p, tiles, a, a_len);
}

template <size_t NC, QuantDot E, bool Q4, int S>
ErrCode inPlace(const MatMulParams& p, const InPlaceTile* tiles, const uint8_t* a, size_t a_len) {
    if constexpr (S > 1)
        if (tiles[0].a != nullptr) return inPlaceAs<NC, E, Q4, S, true>(p, tiles, a, a_len);
    return inPlaceAs<NC, E, Q4, S, false>(p, tiles, a, a_len);
}

template <size_t NC, QuantDot E, bool Q4>
ErrCode inPlaceOne(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                   size_t b_len) {
    const InPlaceTile t{c, c_len, b, b_len, p.b_next, p.b_next_len};
    return inPlace<NC, E, Q4, 1>(p, &t, a, a_len);
}

}  // namespace

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::matmulInPlaceQ8_0(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len,
                                         const uint8_t* b, size_t b_len) {
    return inPlaceOne<KC, E, false>(p, c, c_len, a, a_len, b, b_len);
}

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::matmulInPlaceQ4_0(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len,
                                         const uint8_t* b, size_t b_len) {
    return inPlaceOne<KC, E, true>(p, c, c_len, a, a_len, b, b_len);
}

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::matmulInPlacePairQ8_0(MatMulParams p, const InPlaceTile* tiles, const uint8_t* a,
                                             size_t a_len) {
    return inPlace<KC, E, false, 2>(p, tiles, a, a_len);
}

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::matmulInPlacePairQ4_0(MatMulParams p, const InPlaceTile* tiles, const uint8_t* a,
                                             size_t a_len) {
    return inPlace<KC, E, true, 2>(p, tiles, a, a_len);
}

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::matmulInPlaceQuadQ8_0(MatMulParams p, const InPlaceTile* tiles, const uint8_t* a,
                                             size_t a_len) {
    return inPlace<KC, E, false, 4>(p, tiles, a, a_len);
}

template <size_t KC, QuantDot E>
ErrCode Kernel<KC, E>::matmulInPlaceQuadQ4_0(MatMulParams p, const InPlaceTile* tiles, const uint8_t* a,
                                             size_t a_len) {
    return inPlace<KC, E, true, 4>(p, tiles, a, a_len);
}

#ifdef TZ_QGEMM_I8_DOT
#define TZ_INST(KC)                                                                                         \
    template ErrCode Kernel<KC, TZ_QGEMM_I8_DOT>::matmulInPlaceQ8_0(MatMulParams, uint8_t*, size_t, const uint8_t*, \
                                                                    size_t, const uint8_t*, size_t);              \
    template ErrCode Kernel<KC, TZ_QGEMM_I8_DOT>::matmulInPlaceQ4_0(MatMulParams, uint8_t*, size_t, const uint8_t*, \
                                                                    size_t, const uint8_t*, size_t);              \
    template ErrCode Kernel<KC, TZ_QGEMM_I8_DOT>::matmulInPlacePairQ8_0(MatMulParams, const InPlaceTile*,           \
                                                                        const uint8_t*, size_t);                  \
    template ErrCode Kernel<KC, TZ_QGEMM_I8_DOT>::matmulInPlacePairQ4_0(MatMulParams, const InPlaceTile*,           \
                                                                        const uint8_t*, size_t);                  \
    template ErrCode Kernel<KC, TZ_QGEMM_I8_DOT>::matmulInPlaceQuadQ8_0(MatMulParams, const InPlaceTile*,           \
                                                                        const uint8_t*, size_t);                  \
    template ErrCode Kernel<KC, TZ_QGEMM_I8_DOT>::matmulInPlaceQuadQ4_0(MatMulParams, const InPlaceTile*,           \
                                                                        const uint8_t*, size_t);
TZ_INST(128)
TZ_INST(256)
TZ_INST(512)
#undef TZ_INST
#endif

}  // namespace tazu::TAZU_KNS::matmul_q_i8
