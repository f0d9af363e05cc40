// wyhash (final version 4 algorithm, with the default secret of the widely used
// implementation whose published test vectors pin it): the 64-bit hash a loaded
// model keeps of its package file, and the string-table hash of the writer.
#pragma once
#include <cstdint>
#include <span>

namespace tazu::tazu_file {

uint64_t wyhash(std::span<const uint8_t> bytes, uint64_t seed) noexcept;

// The hash of a whole package image (seed 0).
inline uint64_t packageHash(std::span<const uint8_t> image) noexcept { return wyhash(image, 0); }

}  // namespace tazu::tazu_file
