// Conversion between packed arrays and the tile order of a TiledTensor.
//
// Packed unquantized order is plain row-major over the whole shape; packed
// quantized order is row-major over the block grid (the shape with the
// quantization axis divided by 32), one whole block per grid cell. The
// conversions themselves are TiledTensor members (writeFromPackedScalar,
// readToPackedScalar, writeFromPackedQuant, readToPackedQuant,
// forEachQuantBlock); this header holds the coordinate helpers they share.
#pragma once
#include <cstddef>
#include <span>

#include "core/errors.h"
#include "storage/tiled_tensor.h"

namespace tazu {

// Elements per quantized block along the quantization axis.
inline constexpr size_t kQuantBlockLen = 32;

// `out` = `shape` with the extent on `axis` divided by `block_len`. Lengths
// must agree and be non-zero, block_len non-zero, axis in range and the axis
// extent a multiple of block_len; otherwise InvalidArgument.
Status computeBlockShapeAxis(std::span<const size_t> shape, size_t block_len, size_t axis,
                             std::span<size_t> out) noexcept;

// Linear index, in the packed block grid, of a tile's local block.
Result<size_t> globalBlockIndex(std::span<const size_t> tile_shape, std::span<const size_t> tile_coords,
                                std::span<const size_t> local_block_coords, std::span<const size_t> packed_block_strides,
                                std::span<const size_t> packed_block_grid, size_t block_len, size_t axis) noexcept;

// Row-major element strides of `shape` (last axis 1); overflow is InvalidArgument.
Status computePackedStridesElems(std::span<const size_t> shape, std::span<size_t> out) noexcept;

// Row-major linear index → coordinates.
Status decodeLinearIndex(size_t index, std::span<const size_t> strides, std::span<const size_t> shape,
                         std::span<size_t> out) noexcept;

}  // namespace tazu
