// Tensors as the C interface hands them out: a value naming one stored tensor
// of a context's storage manager, and the handle that pairs it with its
// context. Several handles may name the same stored tensor.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/types.h"
#include "core/errors.h"
#include "graph/tensor_handle.h"
#include "graph/tile_policy.h"
#include "tazu.h"

namespace tazu {

class StorageManager;
struct ThreadPool;

// The workers a large packed copy is shared out to: the context's pool, or
// none (the calling thread alone).
struct CopyWorkers {
    ThreadPool* pool = nullptr;
    size_t threads = 1;
};

struct Tensor {
    StorageManager* store = nullptr;
    // The stored tensor's own extents (not a copy); the length is the rank.
    std::span<const size_t> shape;
    uint32_t id = 0;
    DType dtype = DType::f32;

    // The value naming stored tensor `id` as it stands now.
    static Result<Tensor> of(StorageManager& store, uint32_t id) noexcept;

    // Copies every element out in packed row-major order; `out` holds at least
    // element count × element size bytes. Host tensors of unquantized types.
    Status read(std::span<uint8_t> out, CopyWorkers workers = {}) const noexcept;
    // Overwrites every element from packed row-major bytes of the tensor's type.
    Status writePackedScalar(std::span<const uint8_t> packed, CopyWorkers workers = {}) const noexcept;
    // Overwrites every block from packed q4_0/q8_0 blocks in block-grid order.
    Status writePackedQuant(std::span<const uint8_t> packed) const noexcept;

    // The builder's view of the same tensor (extents copied).
    TensorHandle handle() const noexcept;
};

// Stored tensor `id` of `store` in packed row-major order into `out` (its
// packed length exactly), from a device through the host; a large host one
// in bands of rows on `workers`.
Status readPackedShared(const StorageManager& store, uint32_t id, std::span<uint8_t> out,
                        CopyWorkers workers) noexcept;

// Default tile shape of a new tensor on a device with policy `p`, for a
// tensor whose blocks (quantized types) run along `quant_axis`: K-major
// weights get matrix-product tiles, quantized row tables whole-row tiles,
// everything else the default rule. InvalidArgument for a rank outside 1..8
// or a `tile` of another length.
Status chooseTileShapeForTensor(const TilePolicy& p, DType dtype, std::span<const size_t> shape, size_t quant_axis,
                                std::span<size_t> tile) noexcept;

}  // namespace tazu

struct TazuTensor {
    TazuContext* owner;
    tazu::Tensor tensor;
};
