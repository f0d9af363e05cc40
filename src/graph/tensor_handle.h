// A stored tensor as the builder sees it: which manager holds it, its id,
// element type and shape. The shape is a copy, so it stays valid when the
// manager re-tiles or moves the tensor.
#pragma once
#include <cstdint>
#include <span>

#include "core/types.h"

namespace tazu {

class StorageManager;

struct TensorHandle {
    StorageManager* manager = nullptr;
    uint32_t id = 0;
    DType dtype = DType::f32;
    uint8_t rank = 0;
    uint64_t shape_mem[8] = {};

    std::span<const uint64_t> shape() const noexcept { return {shape_mem, rank}; }
};

}  // namespace tazu
