#include "core/hash.h"

#include <cstring>

namespace tazu {

namespace {

constexpr uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                 0x589965cc75374cc3ull};

inline void mum(uint64_t& a, uint64_t& b) noexcept {
    const __uint128_t r = __uint128_t(a) * b;
    a = uint64_t(r);
    b = uint64_t(r >> 64);
}
inline uint64_t mix(uint64_t a, uint64_t b) noexcept {
    mum(a, b);
    return a ^ b;
}
inline uint64_t r8(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t r4(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t r3(const uint8_t* p, size_t k) noexcept {
    return (uint64_t(p[0]) << 16) | (uint64_t(p[k >> 1]) << 8) | p[k - 1];
}

}  // namespace

uint64_t wyhash(std::span<const uint8_t> bytes, uint64_t seed) noexcept {
    const uint8_t* p = bytes.data();
    const size_t len = bytes.size();
    seed ^= mix(seed ^ kSecret[0], kSecret[1]);
    uint64_t a, b;
    if (len <= 16) {
        if (len >= 4) {
            a = (r4(p) << 32) | r4(p + ((len >> 3) << 2));
            b = (r4(p + len - 4) << 32) | r4(p + len - 4 - ((len >> 3) << 2));
        } else if (len > 0) {
            a = r3(p, len);
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        size_t i = len;
        if (i > 48) {
            uint64_t see1 = seed, see2 = seed;
            do {
                seed = mix(r8(p) ^ kSecret[1], r8(p + 8) ^ seed);
                see1 = mix(r8(p + 16) ^ kSecret[2], r8(p + 24) ^ see1);
                see2 = mix(r8(p + 32) ^ kSecret[3], r8(p + 40) ^ see2);
                p += 48;
                i -= 48;
            } while (i > 48);
            seed ^= see1 ^ see2;
        }
        while (i > 16) {
            seed = mix(r8(p) ^ kSecret[1], r8(p + 8) ^ seed);
            i -= 16;
            p += 16;
        }
        a = r8(p + i - 16);
        b = r8(p + i - 8);
    }
    a ^= kSecret[1];
    b ^= seed;
    mum(a, b);
    return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

}  // namespace tazu
