#include "api/tensor.h"

#include <algorithm>
#include <atomic>

#include "api/context.h"
#include "core/error_note.h"
#include "core/utils.h"
#include "graph/tensor_from_f32.h"
#include "graph/tiling_defaults.h"
#include "storage/quantize.h"
#include "storage/storage_manager.h"

namespace tazu {

Result<Tensor> Tensor::of(StorageManager& store, uint32_t id) noexcept {
    const TiledTensor* t = TZ_TRY(store.getConst(id));
    return Tensor{&store, t->shape, id, t->dtype};
}

namespace {

// Packed copies from this size on are shared out in bands of rows, each band
// at least kBandBytes: one thread moves a few GB/s, and the input and output
// of a large product took a tenth of a caller's call on one.
constexpr size_t kSharedCopyBytes = size_t(4) << 20;
constexpr size_t kBandBytes = size_t(1) << 20;

// Bands of rows of one copy between a host tensor and its packed bytes:
// into the tiles of `into` from `from`, or out of the tiles of `t` to `to`.
struct RowBands {
    const TiledTensor* t;
    TiledTensor* into;  // null when reading
    const uint8_t* from;
    uint8_t* to;
    size_t rows, row_bytes, bands;
    std::atomic<bool> failed{false};
    Error first = Error::InvalidArgument;  // read once the loop has returned

    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t) noexcept {
        auto& c = *static_cast<RowBands*>(ctx);
        for (uint64_t i = start; i < end && !c.failed.load(std::memory_order_relaxed); ++i) {
            const size_t r0 = c.rows * i / c.bands, r1 = c.rows * (i + 1) / c.bands;
            const size_t off = r0 * c.row_bytes, len = (r1 - r0) * c.row_bytes;
            Status st = c.into ? c.into->writePackedRows(r0, {c.from + off, len})
                               : c.t->readPackedRows(r0, {c.to + off, len});
            if (!st && !c.failed.exchange(true, std::memory_order_acq_rel)) c.first = st.error();
        }
    }
};

// Bands a copy of `t` with `bytes` of packed data is cut into on `w`; below 2
// the copy stays on the calling thread.
size_t bandCount(const TiledTensor& t, size_t bytes, CopyWorkers w) noexcept {
    if (!w.pool || w.threads < 2 || bytes < kSharedCopyBytes || t.onDevice() || dtypeInfo(t.dtype).is_quantized ||
        t.rank == 0)
        return 1;
    return std::min({w.threads, bytes / kBandBytes, t.shape[0]});
}

// Every row of `c.t` between its tiles and the packed bytes (`given` of them,
// at least its packed length), band by band on the workers, once every tile
// has passed the checks: `c` names the direction and the buffers.
Status copyBands(RowBands& c, size_t given, CopyWorkers w) noexcept {
    TZ_TRY(c.t->checkPackedTiles());
    c.row_bytes = TZ_TRY(c.t->packedRowBytes());
    c.rows = c.t->shape[0];
    TZ_ENSURE(given >= TZ_TRY(checkedMul(c.row_bytes, c.rows)), Error::InvalidArgument);
    w.pool->parallelForAny(&c, c.bands, 1, &RowBands::run);
    if (c.failed.load(std::memory_order_acquire)) return fail(c.first);
    return ok();
}

}  // namespace

Status readPackedShared(const StorageManager& store, uint32_t id, std::span<uint8_t> out,
                        CopyWorkers workers) noexcept {
    const TiledTensor* t = TZ_TRY(store.getConst(id));
    const size_t bands = bandCount(*t, out.size(), workers);
    if (bands < 2) return store.gatherPacked(*t, out);
    RowBands c{t, nullptr, nullptr, out.data(), 0, 0, bands};
    return copyBands(c, out.size(), workers);
}

Status Tensor::read(std::span<uint8_t> out, CopyWorkers workers) const noexcept {
    const TiledTensor* t = TZ_TRY(store->getConst(id));
    if (bandCount(*t, out.size(), workers) < 2) return store->readToPackedScalar(id, out);
    return readPackedShared(*store, id, out, workers);
}

Status Tensor::writePackedScalar(std::span<const uint8_t> packed, CopyWorkers workers) const noexcept {
    const TiledTensor* t = TZ_TRY(store->getConst(id));
    const size_t bands = bandCount(*t, packed.size(), workers);
    // A tensor still without storage gets it on the calling thread's path.
    if (bands < 2 || !StorageManager::tensorHasBacking(*TZ_TRY(store->backingConst(id))))
        return store->writeFromPackedScalar(id, packed);
    TiledTensor* into = TZ_TRY(store->getMut(id));
    RowBands c{into, into, packed.data(), nullptr, 0, 0, bands};
    TZ_TRY(copyBands(c, packed.size(), workers));
    return store->refreshDerivedFrom(id);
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
    TZ_TRY(t.writePackedScalar(bytes, copyWorkers()));
    return t;
}

Result<Tensor> Context::fromF32(std::span<const size_t> shape, std::span<const float> values) noexcept {
    const TensorHandle h = TZ_TRY(tensorFromF32(store, policy, shape, values));
    return Tensor::of(store, h.id);
}

namespace {

// Blocks of 32 run along `quant_axis` of `shape`: an axis of it, whose
// extent they divide.
Status checkBlockedShape(std::span<const size_t> shape, size_t quant_axis) noexcept {
    if (shape.empty() || shape.size() > 8)
        return failNoted(Error::InvalidArgument, "a tensor has 1 to 8 axes; this one has %zu", shape.size());
    if (quant_axis >= shape.size())
        return failNoted(Error::InvalidArgument, "quant_axis %zu is not an axis of the rank-%zu tensor", quant_axis,
                         shape.size());
    if (shape[quant_axis] % 32 != 0)
        return failNoted(Error::InvalidArgument,
                         "the blocks of 32 run along axis %zu, whose extent %zu is not a multiple of 32", quant_axis,
                         shape[quant_axis]);
    return ok();
}

}  // namespace

Result<Tensor> Context::fromPackedQuant(DType dtype, std::span<const size_t> shape, size_t quant_axis,
                                        std::span<const uint8_t> packed) noexcept {
    TZ_ENSURE(dtype == DType::q4_0 || dtype == DType::q8_0, Error::InvalidArgument);
    TZ_TRY(checkBlockedShape(shape, quant_axis));
    const size_t count = TZ_TRY(elemCount(shape));
    const Result<size_t> need = requiredBytesForElems(dtype, count);
    // Bytes past the blocks are not read.
    if (need && *need > packed.size())
        return failNoted(Error::InvalidArgument, "the %s blocks of %zu values take %zu bytes; %zu were given",
                         dtype == DType::q4_0 ? "q4_0" : "q8_0", count, *need, packed.size());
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
    if (dtype == DType::q4_0)
        return failNoted(Error::UnsupportedFeature, "values are quantized to q8_0 only; q4_0 tensors come as packed "
                         "blocks through tazu_tensor_create_quant");
    TZ_ENSURE(dtype == DType::q8_0, Error::InvalidArgument);
    TZ_TRY(checkBlockedShape(shape, quant_axis));
    const size_t count = TZ_TRY(elemCount(shape));
    if (values.size() != count)
        return failNoted(Error::InvalidArgument, "the shape holds %zu values; %zu were given", count, values.size());
    const std::span<uint8_t> packed = TZ_TRY(quantizeF32(*allocator, shape, quant_axis, values));
    auto t = fromPackedQuant(DType::q8_0, shape, quant_axis, packed);
    allocator->free(packed.data(), packed.size());
    return t;
}

}  // namespace tazu
