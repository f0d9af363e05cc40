// The hashes of the package format: a loaded model keeps the hash of its
// package file, and the writer hashes its string table.
#pragma once
#include <cstdint>
#include <span>

#include "core/hash.h"

namespace tazu::tazu_file {

using ::tazu::wyhash;

// The hash of a whole package image (seed 0).
inline uint64_t packageHash(std::span<const uint8_t> image) noexcept { return wyhash(image, 0); }

}  // namespace tazu::tazu_file
