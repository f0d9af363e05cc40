/*
 * Computes one 64-bit hash in two forms that must agree bit for bit: a single call over a whole
 * buffer, and a stream fed in pieces. Both mix the seed first, fold blocks into it by
 * multiplication, and finish on the tail and the length. In the stream, update() asks blockLen()
 * for the next block size, gathers split blocks in pending_ for absorb(), and keeps the tail in
 * last_ for finish(). A round changed in one form has to change in the other.
 */
#include "core/hash.h"

#include <algorithm>
#include <cstring>

namespace tazu {

namespace {

constexpr uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                 0x589965cc75374cc3ull};

// The 128-bit product is split, low half into a and high half into b: 2^63 times 4 is 2^65, so a
// becomes 0 and b becomes 2.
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
// Takes 1 to 3 bytes without branching: k = 1 reads p[0] three times, k = 2 reads p[0], p[1],
// p[1]. With k = 0 the last read would be out of range.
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
            // The offset is 0 for 4 to 7 bytes, 4 for 8 to 15 and 8 for 16, so the four reads
            // overlap and cover everything: 10 bytes are read at 0, 4, 6 and 2.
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
        // i is now 1 to 16, so these reads may reach back into bytes already mixed; len > 16 keeps
        // them in the buffer. For 20 bytes they start at 4 and 12.
        a = r8(p + i - 16);
        b = r8(p + i - 8);
    }
    a ^= kSecret[1];
    b ^= seed;
    mum(a, b);
    // The length separates inputs whose a and b are equal: the bytes {5} and {5, 5} both give
    // 0x050505 from r3.
    return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

// The one-shot form mixes 48-byte blocks while more than 48 bytes remain,
// then 16-byte blocks while more than 16 remain, and ends on the last 16
// bytes of the input; with the length known, each block can be mixed as soon
// as it is complete.
WyhashStream::WyhashStream(uint64_t length, uint64_t seed) noexcept : length_(length), seed0_(seed) {
    seed_ = seed ^ mix(seed ^ kSecret[0], kSecret[1]);
    see1_ = see2_ = seed_;
}

// Gives the size of the next block, or 0 when only the tail is left. It also merges the side lanes
// into seed_, once, before a 16-byte round uses it. Length 90 gives 48, then merges and gives 16,
// 16 and 0, as rest goes 90, 42, 26, 10.
size_t WyhashStream::blockLen() noexcept {
    if (length_ <= 16) return 0;
    const uint64_t rest = length_ - absorbed_;
    if (length_ > 48 && !lanes_merged_) {
        if (rest > 48) return 48;
        seed_ ^= see1_ ^ see2_;
        lanes_merged_ = true;
    }
    return rest > 16 ? 16 : 0;
}

void WyhashStream::absorb(const uint8_t* p, size_t n) noexcept {
    if (n == 48) {
        seed_ = mix(r8(p) ^ kSecret[1], r8(p + 8) ^ seed_);
        see1_ = mix(r8(p + 16) ^ kSecret[2], r8(p + 24) ^ see1_);
        see2_ = mix(r8(p + 32) ^ kSecret[3], r8(p + 40) ^ see2_);
    } else {
        seed_ = mix(r8(p) ^ kSecret[1], r8(p + 8) ^ seed_);
    }
    absorbed_ += n;
}

void WyhashStream::update(std::span<const uint8_t> bytes) noexcept {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    // Keep the last 16 bytes seen: the end of the hash reads them.
    if (n >= 16) {
        std::memcpy(last_, p + n - 16, 16);
    } else if (n > 0) {
        // Drops the n oldest bytes so the newest stay right-aligned, which finish() relies on for
        // short inputs.
        std::memmove(last_, last_ + n, 16 - n);
        std::memcpy(last_ + 16 - n, p, n);
    }
    fed_ += n;
    while (n > 0) {
        const size_t block = blockLen();
        if (block == 0) return;  // only the tail is left, kept in last_
        if (pending_len_ == 0 && block == 48 && n >= 48) {
            // Whole blocks straight from the input while more than 48 remain.
            uint64_t seed = seed_, see1 = see1_, see2 = see2_;
            size_t i = 0;
            const uint64_t rest = length_ - absorbed_;
            while (n - i >= 48 && rest - i > 48) {
                const uint8_t* q = p + i;
                seed = mix(r8(q) ^ kSecret[1], r8(q + 8) ^ seed);
                see1 = mix(r8(q + 16) ^ kSecret[2], r8(q + 24) ^ see1);
                see2 = mix(r8(q + 32) ^ kSecret[3], r8(q + 40) ^ see2);
                i += 48;
            }
            seed_ = seed, see1_ = see1, see2_ = see2;
            absorbed_ += i;
            p += i;
            n -= i;
            continue;
        }
        if (pending_len_ == 0 && n >= block) {
            absorb(p, block);
            p += block;
            n -= block;
            continue;
        }
        // absorbed_ stands still while a block is part full, so blockLen() keeps giving the same
        // size between calls.
        const size_t take = std::min(block - pending_len_, n);
        std::memcpy(pending_ + pending_len_, p, take);
        pending_len_ += take;
        p += take;
        n -= take;
        if (pending_len_ == block) {
            absorb(pending_, block);
            pending_len_ = 0;
        }
    }
}

uint64_t WyhashStream::finish() noexcept {
    if (length_ <= 16) {
        // The whole input is the tail of last_; the one-shot form handles it.
        return wyhash({last_ + 16 - length_, size_t(length_)}, seed0_);
    }
    (void)blockLen();
    uint64_t a = r8(last_) ^ kSecret[1];
    uint64_t b = r8(last_ + 8) ^ seed_;
    mum(a, b);
    return mix(a ^ kSecret[0] ^ length_, b ^ kSecret[1]);
}

}  // namespace tazu
