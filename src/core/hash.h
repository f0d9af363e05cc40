// wyhash (final version 4 algorithm, with the default secret of the widely used
// implementation whose published test vectors pin it): the 64-bit hash of
// package images and string tables, and of GPU dispatch uniforms in profiles.
#pragma once
#include <cstdint>
#include <span>

namespace tazu {

uint64_t wyhash(std::span<const uint8_t> bytes, uint64_t seed) noexcept;

}  // namespace tazu
