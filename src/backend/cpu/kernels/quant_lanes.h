// L signed bytes widened to an L-lane f32 vector, for the f32 quantized
// kernels.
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

}  // namespace tazu::TAZU_KNS::qlanes
