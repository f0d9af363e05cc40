// The default tile shape of a new tensor on a device: one tile when small,
// otherwise 1-D or square tiles on the last two axes, shrunk until a tile
// fits the device's binding limit.
#pragma once
#include <cstdint>
#include <span>

#include "core/types.h"
#include "core/errors.h"
#include "graph/tile_policy.h"

namespace tazu {

// `shape` has 1 to 8 axes and `tile` the same length, else InvalidArgument.
Status fillDefaultTileShape(const TilePolicy& p, DType dtype, std::span<const uint64_t> shape,
                            std::span<uint64_t> tile) noexcept;

}  // namespace tazu
