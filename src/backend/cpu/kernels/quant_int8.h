// Shared by the int8 dot-product kernels: the per-32 quantisation of
// f32 activations and the unsigned-by-signed 4-byte dot product in its forms
// (VEX and EVEX VPDPBUSD; AVX2's VPMADDUBSW and VPMADDWD with operands kept
// where no pair sum saturates; and a widening emulation that any x86-64-v3
// processor runs, which the tests use as the reference of the others).
// Everything is inline and lives in the build's own namespace.
#pragma once
#include <immintrin.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "backend/cpu/kernels/quant_kernels.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::qi8 {

inline constexpr size_t kBlockElems = 32;
inline constexpr size_t kQ8BlockBytes = 34;
inline constexpr size_t kQ4BlockBytes = 18;

// The rows of a product in groups of four, the last one of 1 to 3 rows:
// fn(std::integral_constant<int, rows>, first row).
template <class Fn>
TZ_INLINE void forRowGroups(size_t m, Fn&& fn) {
    for (size_t i0 = 0; i0 < m; i0 += 4) {
        switch (minSz(4, m - i0)) {
            case 4: fn(std::integral_constant<int, 4>{}, i0); break;
            case 3: fn(std::integral_constant<int, 3>{}, i0); break;
            case 2: fn(std::integral_constant<int, 2>{}, i0); break;
            default: fn(std::integral_constant<int, 1>{}, i0); break;
        }
    }
}

// Whether every block of a packed panel carries the narrow mark (values
// within [-8, 8]) on its column sums, which lie `sums` bytes into blocks
// `block_bytes` apart.
TZ_INLINE bool narrowBlocks(const uint8_t* panel, size_t kb_n, size_t block_bytes, size_t sums) {
    bool all = true;
    for (size_t kb = 0; kb < kb_n; ++kb) {
        int32_t marked;
        std::memcpy(&marked, panel + kb * block_bytes + sums, 4);
        all &= marked >= matmul_q_i8::kNarrowMark / 2;
    }
    return all;
}

// Pairs of 16-bit lanes added into 32 bits.
TZ_INLINE __m256i pairSums(__m256i v) { return _mm256_madd_epi16(v, _mm256_set1_epi16(1)); }

// lane[c] += sum over i < 4 of u8(u byte 4c+i) * s8(s byte 4c+i), exact and
// wrapping like VPDPBUSD (no saturation anywhere).
template <QuantDot E>
TZ_INLINE __m256i dot(__m256i acc, __m256i u, __m256i s) {
    if constexpr (E == QuantDot::vex) {
#if defined(__AVXVNNI__)
        return _mm256_dpbusd_avx_epi32(acc, u, s);
#else
        static_assert(E != QuantDot::vex, "the VEX form needs an AVX-VNNI build");
#endif
    } else if constexpr (E == QuantDot::evex) {
#if defined(__AVX512VNNI__) && defined(__AVX512VL__)
        return _mm256_dpbusd_epi32(acc, u, s);
#else
        static_assert(E != QuantDot::evex, "the EVEX form needs an AVX-512 VNNI build");
#endif
    } else if constexpr (E == QuantDot::avx2 || E == QuantDot::bw) {
        // The unsigned bytes split into their low seven bits and their top
        // bit: a pair sum of either part with signed bytes lies within
        // [-32768, 32512], so VPMADDUBSW never saturates.
        const __m256i top = _mm256_set1_epi8(char(0x80));
        const __m256i lo = _mm256_maddubs_epi16(_mm256_andnot_si256(top, u), s);
        const __m256i hi = _mm256_maddubs_epi16(_mm256_and_si256(top, u), s);
        return _mm256_add_epi32(acc, _mm256_add_epi32(pairSums(lo), pairSums(hi)));
    } else {
        static_assert(E == QuantDot::portable, "no such encoding");
        // Widen both operands to 16 bits (products fit: 255 * 128), pair them
        // into 32 bits with VPMADDWD, then add neighbouring pairs. The
        // saturating byte multiply is never used.
        const __m256i z = _mm256_setzero_si256();
        const __m256i u_lo = _mm256_unpacklo_epi8(u, z);
        const __m256i u_hi = _mm256_unpackhi_epi8(u, z);
        const __m256i s_lo = _mm256_srai_epi16(_mm256_unpacklo_epi8(z, s), 8);
        const __m256i s_hi = _mm256_srai_epi16(_mm256_unpackhi_epi8(z, s), 8);
        const __m256i p_lo = _mm256_madd_epi16(u_lo, s_lo);  // pairs of bytes 0-7 (and 16-23)
        const __m256i p_hi = _mm256_madd_epi16(u_hi, s_hi);  // pairs of bytes 8-15 (and 24-31)
        return _mm256_add_epi32(acc, _mm256_hadd_epi32(p_lo, p_hi));
    }
}

// acc + dot(u0, s0) + dot(u1, s1) for operands small enough that the four
// products of bytes 2i and 2i+1 of both pairs sum within a signed 16-bit
// word (q4_0 nibbles times quantised activations: 4 · 15 · 127 at most):
// the byte-multiply forms add the byte products in words and widens once.
template <QuantDot E>
TZ_INLINE __m256i dotNarrow2(__m256i acc, __m256i u0, __m256i s0, __m256i u1, __m256i s1) {
    if constexpr (E == QuantDot::avx2 || E == QuantDot::bw) {
        const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(u0, s0), _mm256_maddubs_epi16(u1, s1));
        return _mm256_add_epi32(acc, pairSums(p));
    } else {
        return dot<E>(dot<E>(acc, u0, s0), u1, s1);
    }
}

// dot for operands whose pair sums u0·s0 + u1·s1 fit a signed word.
template <QuantDot E>
TZ_INLINE __m256i dotNarrow(__m256i acc, __m256i u, __m256i s) {
    if constexpr (E == QuantDot::avx2 || E == QuantDot::bw)
        return _mm256_add_epi32(acc, pairSums(_mm256_maddubs_epi16(u, s)));
    else return dot<E>(acc, u, s);
}

// Whether the form multiplies q8_0 weights and activations both signed. The
// VNNI forms need one unsigned operand: there the weights are stored plus 128
// (q8Operand) or the activations are (quantizeBlock<true>), and 128 times
// the other operand's group sums takes the offset back out. The AVX2 form
// multiplies signed bytes directly (dotSigned) and needs no correction.
template <QuantDot E>
inline constexpr bool kSignedQ8 = E == QuantDot::avx2;

// lane[c] += sum over i < 4 of s8(w byte 4c+i) * s8(a byte 4c+i) for any w
// and a in [-127, 127] (quantizeBlock's range): |w| as the unsigned operand,
// a with w's sign (zero where w is), so a pair sum is at most 2 · 128 · 127.
template <QuantDot E>
TZ_INLINE __m256i dotSigned(__m256i acc, __m256i w, __m256i a) {
    static_assert(kSignedQ8<E>, "the signed product is the AVX2 form's");
    return dotNarrow<E>(acc, _mm256_abs_epi8(w), _mm256_sign_epi8(a, w));
}

TZ_INLINE __m256i flipSign(__m256i v) { return _mm256_xor_si256(v, _mm256_set1_epi8(char(0x80))); }

// 32 f32 (any address) to 32 signed bytes and the block scale. The largest
// magnitude amax gives inv = 127 / amax; each value becomes round(v * inv),
// halves away from zero, limited to [-127, 127]; the scale is amax / 127 (a
// block so small that 127 / amax overflows is scaled up by 2^64 first). An
// all-zero block gives zero bytes and scale 0. A block holding NaN or an
// infinity gives zero bytes and a NaN scale, so every product that uses it is
// NaN, as the f32 kernels give. With OFFSET the bytes are stored plus 128
// (XOR 0x80): the unsigned operand of the dot product.
template <bool OFFSET = false>
TZ_INLINE float quantizeBlock(const uint8_t* src, int8_t* dst) {
    const __m256i bias = OFFSET ? _mm256_set1_epi8(char(0x80)) : _mm256_setzero_si256();
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 v[4], mag[4], finite = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + 32 * i));
        mag[i] = _mm256_andnot_ps(sign, v[i]);
        // False for NaN and for an infinity.
        finite = _mm256_and_ps(finite, _mm256_cmp_ps(mag[i], _mm256_set1_ps(FLT_MAX), _CMP_LE_OQ));
    }
    if (_mm256_movemask_ps(finite) != 0xFF) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bias);
        return __builtin_nanf("");
    }
    __m256 mx = _mm256_max_ps(_mm256_max_ps(mag[0], mag[1]), _mm256_max_ps(mag[2], mag[3]));
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    if (amax == 0.0f) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bias);
        return 0.0f;
    }
    float inv_s = 127.0f / amax;
    if (inv_s > FLT_MAX) {
        // amax below 127 / FLT_MAX: 127 / amax overflows, and v * inf would
        // be inf (or NaN for a zero). The block is scaled up by 2^64 first,
        // which is exact, and gives the quotients the division meant.
        const __m256 up = _mm256_set1_ps(0x1p64f);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) v[i] = _mm256_mul_ps(v[i], up);
        inv_s = 127.0f / (amax * 0x1p64f);
    }
    const __m256 inv = _mm256_set1_ps(inv_s);
    // Rounding halves away from zero is trunc(p + copysign(0.49999997, p)):
    // the sum is exact or rounds to the right side for every |p| <= 127.5
    // (0.5 itself gives 0.99999997, which rounds to 1). |v * inv| <= 127
    // (1 + 2^-23) < 127.5, so the result already lies in [-127, 127] and the
    // limits need no instruction.
    const __m256 below_half = _mm256_set1_ps(0.49999997f);
    __m256i q[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m256 p = _mm256_mul_ps(v[i], inv);
        const __m256 bump = _mm256_or_ps(_mm256_and_ps(p, sign), below_half);
        q[i] = _mm256_cvttps_epi32(_mm256_add_ps(p, bump));
    }
    // packs keep 128-bit halves apart: dwords come out as 0a 1a 2a 3a 0b 1b 2b 3b.
    const __m256i w01 = _mm256_packs_epi32(q[0], q[1]);
    const __m256i w23 = _mm256_packs_epi32(q[2], q[3]);
    const __m256i b = _mm256_packs_epi16(w01, w23);
    const __m256i ordered = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_xor_si256(ordered, bias));
    return amax / 127.0f;
}

// Lane g = 128 * (sum of the four signed bytes 4g .. 4g+3 of v).
template <QuantDot E>
TZ_INLINE __m256i groupSums128(__m256i v) {
    return _mm256_slli_epi32(dotNarrow<E>(_mm256_setzero_si256(), _mm256_set1_epi8(1), v), 7);
}

// 32 q8_0 weights as the form's products take them (see kSignedQ8).
template <QuantDot E>
TZ_INLINE __m256i q8Operand(__m256i w) {
    if constexpr (kSignedQ8<E>) return w;
    else return flipSign(w);
}

// A q8_0 weight operand (q8Operand) times signed activations in [-127, 127]:
// the offset form's sum (weights + 128) or the exact signed one.
template <QuantDot E>
TZ_INLINE __m256i dotQ8(__m256i acc, __m256i w, __m256i a) {
    if constexpr (kSignedQ8<E>) return dotSigned<E>(acc, w, a);
    else return dot<E>(acc, w, a);
}

}  // namespace tazu::TAZU_KNS::qi8
