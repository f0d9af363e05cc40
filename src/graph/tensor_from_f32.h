// A rank-1 f32 tensor made from host values: the constants and filled
// vectors of the builder, and the context's own f32 tensors.
#pragma once
#include <cstdint>
#include <span>

#include "core/errors.h"
#include "graph/tensor_handle.h"
#include "graph/tile_policy.h"

namespace tazu {

class StorageManager;

// `shape` must be [n] with n == values.size(), else InvalidArgument; other
// failures are the storage manager's.
Result<TensorHandle> tensorFromF32(StorageManager& mgr, const TilePolicy& policy, std::span<const uint64_t> shape,
                                   std::span<const float> values) noexcept;

}  // namespace tazu
