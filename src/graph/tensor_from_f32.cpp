/*
 * Picks a tile extent for a rank-1 f32 tensor, creates it in the storage manager, fills it from
 * the packed host values and returns a handle with its own copy of the shape.
 */
#include "graph/tensor_from_f32.h"

#include "storage/storage_manager.h"

namespace tazu {

Result<TensorHandle> tensorFromF32(StorageManager& mgr, const TilePolicy& policy, std::span<const uint64_t> shape,
                                   std::span<const float> values) noexcept {
    TZ_ENSURE(shape.size() == 1 && shape[0] == values.size(), Error::InvalidArgument);
    const uint64_t n = shape[0];
    uint64_t tile = n;
    if (n > policy.small_tensor_threshold) {
        tile = n < policy.base_1d ? n : policy.base_1d;
        // Reached only when base_1d is 0, since n is above the threshold here.
        if (tile == 0) tile = 1;
        if (policy.max_binding_bytes != 0) {
            // Dividing first keeps the product from overflowing. A max_binding_bytes of 4096 gives
            // 3072, room for 768 floats, so a tile of 1000 is halved to 500.
            const uint64_t budget = policy.max_binding_bytes / 4 * 3;
            // 4 · tile > budget, written so it cannot overflow.
            while (tile >= 2 && tile > budget / 4) tile = tile / 2 + (tile & 1);
        }
    }
    const size_t shape_arr[1] = {n};
    const size_t tile_arr[1] = {tile};
    const uint32_t id =
        TZ_TRY(mgr.createTiledTensor(DType::f32, shape_arr, tile_arr, {size_t(policy.tile_alignment), 0}));
    const auto bytes = std::as_bytes(values);
    Status written =
        mgr.writeFromPackedScalar(id, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (!written) {
        // Nothing half-filled is kept.
        mgr.dropTensor(id);
        return fail(written.error());
    }
    TensorHandle h;
    h.manager = &mgr;
    h.id = id;
    h.dtype = DType::f32;
    h.rank = 1;
    h.shape_mem[0] = n;
    return h;
}

}  // namespace tazu
