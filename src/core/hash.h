// wyhash (final version 4 algorithm, with the default secret of the widely used
// implementation whose published test vectors pin it): the 64-bit hash of
// package images and string tables, and of GPU dispatch uniforms in profiles.
#pragma once
#include <cstdint>
#include <span>

namespace tazu {

uint64_t wyhash(std::span<const uint8_t> bytes, uint64_t seed) noexcept;

// The same hash over bytes that arrive in pieces, for an input whose total
// length is known up front: update() in order with pieces adding up to
// `length`, then finish() gives wyhash of the whole.
class WyhashStream {
public:
    WyhashStream(uint64_t length, uint64_t seed) noexcept;
    void update(std::span<const uint8_t> bytes) noexcept;
    uint64_t finish() noexcept;

private:
    size_t blockLen() noexcept;
    void absorb(const uint8_t* p, size_t n) noexcept;

    uint64_t length_;
    uint64_t seed0_;
    uint64_t seed_, see1_, see2_;
    uint64_t absorbed_ = 0;  // bytes mixed into the state
    uint64_t fed_ = 0;       // bytes given to update()
    bool lanes_merged_ = false;
    size_t pending_len_ = 0;
    uint8_t pending_[48];    // a block being filled
    uint8_t last_[16] = {};  // the last 16 bytes fed (the whole input when it is that short)
};

}  // namespace tazu
