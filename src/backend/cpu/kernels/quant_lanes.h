// L-lane helpers of the f32 quantized kernels: signed bytes widened to f32
// and the in-order sum of a vector's lanes.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::qlanes {

// L signed bytes (any address) as L f32 values, exactly.
template <int L>
TZ_INLINE typename Vf<L>::F bytesToF32(const uint8_t* p) {
    if constexpr (L == 4) {
        int32_t w;
        std::memcpy(&w, p, 4);
        return _mm_cvtepi32_ps(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(w)));
    } else if constexpr (L == 8) {
        return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    } else {
#if TAZU_TIER == 3
        // Masked forms: GCC 12 warns falsely about the plain ones' undefined
        // pass-through operand.
        const __m512i w = _mm512_maskz_cvtepi8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm512_maskz_cvtepi32_ps(0xFFFF, w);
#else
        return {bytesToF32<8>(p), bytesToF32<8>(p + 8)};
#endif
    }
}

// ((l0 + l1) + l2) + ... in lane order.
template <int L>
TZ_INLINE float laneSum(typename Vf<L>::F v) {
    float l[L];
    Vf<L>::lanes(v, l);
    float s = l[0];
#pragma GCC unroll 16
    for (int i = 1; i < L; ++i) s += l[i];
    return s;
}

// C element = alpha·s, plus beta·C when beta is not 0 (C unread otherwise);
// each product rounded, then the sum.
TZ_INLINE void storeScaled(uint8_t* cp, float s, float alpha, float beta) {
    const float t = alpha * s;
    if (beta == 0.0f) {
        stf(cp, t);
    } else {
        const float u = beta * ldf(cp);
        stf(cp, t + u);
    }
}

}  // namespace tazu::TAZU_KNS::qlanes
