// Tilings of a reshape that only regroups axes: the destination tiling whose
// tiles hold the source tiles' elements one for one, in the same order.
#pragma once
#include <cstdint>
#include <span>

namespace tazu {

// Fills `tile` (one extent per destination axis) and returns true when every
// source tile is a run of the packed order that the destination axes can cut
// alike: within each group of axes whose extents multiply to the same count,
// the source tile covers whole inner axes, part of one axis and single
// elements of the outer ones, and so does the destination tile. A part that
// does not divide its axis leaves a shorter edge tile; the destination must
// then cut an axis spanning the same elements, so its edge tiles are the
// source's. False (tile unspecified) otherwise, and for an empty shape or a
// zero extent.
bool regroupTile(std::span<const uint64_t> src_shape, std::span<const uint64_t> src_tile,
                 std::span<const uint64_t> dst_shape, std::span<uint64_t> tile) noexcept;

}  // namespace tazu
