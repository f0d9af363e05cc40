#include "api/tensor.h"

#include <algorithm>

#include "api/context.h"
#include "graph/tensor_from_f32.h"
#include "graph/tiling_defaults.h"
#include "storage/quantize.h"
#include "storage/storage_manager.h"

namespace tazu {

Result<Tensor> Tensor::of(StorageManager& store, uint32_t id) noexcept {
    const TiledTensor* t = TZ_TRY(store.getConst(id));
    return Tensor{&store, t->shape, id, t->dtype};
}

Status Tensor::read(std::span<uint8_t> out) const noexcept { return store->readToPackedScalar(id, out); }

Status Tensor::writePackedScalar(std::span<const uint8_t> packed) const noexcept {
    return store->writeFromPackedScalar(id, packed);
}

Status Tensor::writePackedQuant(std::span<const uint8_t> packed) const noexcept {
    return store->writeFromPackedQuant(id, packed);
}

TensorHandle Tensor::handle() const noexcept {
    TensorHandle h;
    h.manager = store;
    h.id = id;
    h.dtype = dtype;
    h.rank = uint8_t(std::min<size_t>(shape.size(), 8));
    for (size_t i = 0; i < h.rank; ++i) h.shape_mem[i] = shape[i];
    return h;
}

Status chooseTileShapeForTensor(const TilePolicy& p, DType dtype, std::span<const size_t> shape, size_t quant_axis,
                                std::span<size_t> tile) noexcept {
    const size_t r = shape.size();
    TZ_ENSURE(r >= 1 && r <= 8 && tile.size() == r, Error::InvalidArgument);
    const DTypeInfo info = dtypeInfo(dtype);
    if (info.is_quantized && r >= 2 && quant_axis == r - 2) {
        // A K×N weight stored K-major (leading batch axes one at a time).
        for (size_t i = 0; i + 2 < r; ++i) tile[i] = 1;
        const MatMulTiles mt = chooseMatMulTiles(p, matMulMHint(p), shape[r - 1], shape[r - 2], dtype);
        tile[r - 2] = mt.tk;
        tile[r - 1] = mt.tn;
        return ok();
    }
    if (info.is_quantized && r == 2 && quant_axis == 1) {
        // A row table: whole rows, as many as the policy allows.
        uint64_t rows = std::max<uint64_t>(1, std::min<uint64_t>(shape[0], p.base_1d));
        if (p.max_binding_bytes != 0 && shape[1] >= 32) {
            const uint64_t per_row = (shape[1] / 32) * info.block_bytes;
            rows = std::min(rows, std::max<uint64_t>(1, p.max_binding_bytes / 4 * 3 / per_row));
        }
        tile[0] = rows;
        tile[1] = shape[1];
        return ok();
    }
    return fillDefaultTileShape(p, dtype, shape, tile);
}

// ---- tensors made by the context ------------------------------------------

Result<Tensor> Context::tensor(DType dtype, std::span<const size_t> shape) noexcept {
    TZ_ENSURE(shape.size() >= 1 && shape.size() <= 8, Error::InvalidArgument);
    size_t tile[8];
    TZ_TRY(fillDefaultTileShape(policy, dtype, shape, {tile, shape.size()}));
    const uint32_t id = TZ_TRY(store.createTiledTensor(
        dtype, shape, {tile, shape.size()},
        TiledTensor::InitOptions{.tile_alignment = size_t(policy.tile_alignment), .quant_axis = 0}));
    return Tensor::of(store, id);
}

Result<Tensor> Context::fromPackedScalar(DType dtype, std::span<const size_t> shape,
                                         std::span<const uint8_t> bytes) noexcept {
    const Tensor t = TZ_TRY(tensor(dtype, shape));
    TZ_TRY(t.writePackedScalar(bytes));
    return t;
}

Result<Tensor> Context::fromF32(std::span<const size_t> shape, std::span<const float> values) noexcept {
    const TensorHandle h = TZ_TRY(tensorFromF32(store, policy, shape, values));
    return Tensor::of(store, h.id);
}

Result<Tensor> Context::fromPackedQuant(DType dtype, std::span<const size_t> shape, size_t quant_axis,
                                        std::span<const uint8_t> packed) noexcept {
    TZ_ENSURE(dtype == DType::q4_0 || dtype == DType::q8_0, Error::InvalidArgument);
    TZ_ENSURE(quant_axis < shape.size() && shape.size() <= 8, Error::InvalidArgument);
    size_t tile[8];
    TZ_TRY(chooseTileShapeForTensor(policy, dtype, shape, quant_axis, {tile, shape.size()}));
    const uint32_t id = TZ_TRY(store.createTiledTensor(
        dtype, shape, {tile, shape.size()},
        TiledTensor::InitOptions{.tile_alignment = size_t(policy.tile_alignment),
                                 .quant_axis = uint8_t(quant_axis)}));
    const Tensor t = TZ_TRY(Tensor::of(store, id));
    TZ_TRY(t.writePackedQuant(packed));
    return t;
}

Result<Tensor> Context::fromF32Quantized(DType dtype, std::span<const size_t> shape, size_t quant_axis,
                                         std::span<const float> values) noexcept {
    if (dtype == DType::q4_0) return fail(Error::UnsupportedFeature);
    TZ_ENSURE(dtype == DType::q8_0, Error::InvalidArgument);
    const std::span<uint8_t> packed = TZ_TRY(quantizeF32(*allocator, shape, quant_axis, values));
    auto t = fromPackedQuant(DType::q8_0, shape, quant_axis, packed);
    allocator->free(packed.data(), packed.size());
    return t;
}

}  // namespace tazu
