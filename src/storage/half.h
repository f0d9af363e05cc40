// IEEE 754 half precision <-> single precision, bit-exact and portable
// (no F16C needed), so scales and f16 tensors convert identically everywhere.
#pragma once
#include <bit>
#include <cstdint>

namespace tazu {

// Round to nearest, ties to even. Too large for half → infinity; NaN stays
// NaN (quiet, keeping the top payload bits).
constexpr uint16_t f32ToF16(float f) noexcept {
    const uint32_t x = std::bit_cast<uint32_t>(f);
    const uint16_t sign = uint16_t((x >> 16) & 0x8000u);
    const uint32_t ax = x & 0x7FFFFFFFu;
    if (ax > 0x7F800000u) return uint16_t(sign | 0x7E00u | ((ax >> 13) & 0x3FFu));
    // 65520 and up round to infinity (65504 is the largest finite half).
    if (ax >= 0x477FF000u) return uint16_t(sign | 0x7C00u);
    if (ax >= 0x38800000u) {  // normal half range, 2^-14 and up
        uint32_t h = (ax - 0x38000000u) >> 13;
        const uint32_t rem = ax & 0x1FFFu;
        if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
        return uint16_t(sign | h);
    }
    // 2^-25 and below round to zero (the tie at 2^-25 goes to even, zero).
    if (ax <= 0x33000000u) return sign;
    const uint32_t mant = (ax & 0x7FFFFFu) | 0x800000u;
    const uint32_t shift = 126u - (ax >> 23);  // 14 .. 24
    uint32_t r = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1u);
    if (rem > halfway || (rem == halfway && (r & 1u))) ++r;  // may carry into the smallest normal
    return uint16_t(sign | r);
}

constexpr float f16ToF32(uint16_t h) noexcept {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t mant = h & 0x3FFu;
    if (exp == 0) {
        if (mant == 0) return std::bit_cast<float>(sign);
        uint32_t e = 113;  // biased exponent of 2^-14
        while (!(mant & 0x400u)) {
            mant <<= 1;
            --e;
        }
        return std::bit_cast<float>(sign | (e << 23) | ((mant & 0x3FFu) << 13));
    }
    if (exp == 31) {
        // NaNs come out quiet, as the F16C instructions deliver them.
        if (mant) return std::bit_cast<float>(sign | 0x7FC00000u | (mant << 13));
        return std::bit_cast<float>(sign | 0x7F800000u);
    }
    return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (mant << 13));
}

}  // namespace tazu
