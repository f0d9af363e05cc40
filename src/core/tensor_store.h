// The interface through which executors reach tensor data: describe a tensor,
// lend one host tile at a time, take the loan back, map sequence-cache
// positions, and hand out device-resident tiles. The storage manager
// implements it; backends only ever see this record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/types.h"
#include "core/errors.h"
#include "core/cache_policy.h"

namespace tazu {

inline constexpr size_t kTileRefRank = 8;

struct SequenceCachePolicyInfo {
    size_t rolling_history_tokens = 0;
    CachePolicy kind = CachePolicy::none;
};

// Borrowed from the tensor's record: valid until the tensor is moved, grown
// or its manager torn down.
struct TensorMeta {
    std::span<const size_t> shape;
    std::span<const size_t> tile_shape;
    std::span<const size_t> tile_counts;
    std::span<const size_t> tile_strides;
    DType dtype = DType::f32;
    uint8_t rank = 0;
    // Which data the tensor holds: `store_identity` names the store process-
    // wide (0: the store cannot say), `data_generation` changes whenever the
    // tensor's data may have been written. Caches built from tensor data key
    // on both.
    uint64_t store_identity = 0;
    uint64_t data_generation = 0;
};

// One lent host tile. Extents and byte strides of the tile's own row-major
// layout; strides are all 0 for block-quantized types. The layout of the
// buffer view points into this record, so keep the record alive while the
// view is used.
struct TileRefConst {
    std::span<const uint8_t> bytes;
    size_t shape_mem[kTileRefRank] = {};
    int64_t strides_mem[kTileRefRank] = {};
    size_t token = 0;  // 0: the loan is not recorded
    DType dtype = DType::f32;
    uint8_t rank = 0;

    BufferViewConst bufferView() const noexcept {
        return {bytes.data(), bytes.size(), Layout{shape_mem, strides_mem, rank}, dtype};
    }
};

struct TileRefMut {
    std::span<uint8_t> bytes;
    size_t shape_mem[kTileRefRank] = {};
    int64_t strides_mem[kTileRefRank] = {};
    size_t token = 0;
    DType dtype = DType::f32;
    uint8_t rank = 0;

    BufferViewMut bufferView() const noexcept {
        return {bytes.data(), bytes.size(), Layout{shape_mem, strides_mem, rank}, dtype};
    }
};

// One device-resident tile; device tiles are not leased.
struct DeviceTileRef {
    uint64_t handle = 0;
    size_t len = 0;
    size_t shape_mem[kTileRefRank] = {};
    int64_t strides_mem[kTileRefRank] = {};
    DType dtype = DType::f32;
    uint8_t rank = 0;
};

// Tile coordinates of the coordinate-pair slots are (row tile, column tile)
// of a rank-2 tensor, or (tile, 0) of a rank-1 tensor. Every error is
// InvalidArgument or OutOfMemory.
struct TensorStore {
    struct VTable {
        Result<TensorMeta> (*meta)(void* ctx, uint32_t id);
        Result<TileRefConst> (*acquireTileConst)(void* ctx, uint32_t id, size_t row_tile, size_t col_tile);
        Result<TileRefMut> (*acquireTileMut)(void* ctx, uint32_t id, size_t row_tile, size_t col_tile);
        Result<TileRefConst> (*acquireTileConstLinear)(void* ctx, uint32_t id, size_t tile);
        Result<TileRefMut> (*acquireTileMutLinear)(void* ctx, uint32_t id, size_t tile);
        void (*releaseConst)(void* ctx, size_t token);
        void (*releaseMut)(void* ctx, size_t token);
        // Optional slots (may be null).
        SequenceCachePolicyInfo (*sequenceCachePolicyInfo)(void* ctx, uint32_t id);
        Result<size_t> (*mapSequenceStep)(void* ctx, uint32_t id, size_t position, size_t capacity);
        void (*prefetch)(void* ctx, uint32_t id, size_t row_tile, size_t col_tile);
        void (*prefetchLinear)(void* ctx, uint32_t id, size_t tile);
        Status (*swapTensors)(void* ctx, uint32_t a, uint32_t b);
        Result<std::optional<DeviceTileRef>> (*deviceTile)(void* ctx, uint32_t id, size_t tile);
        // The linear borrows written into a reference the borrower keeps:
        // one borrowed per step of a streamed product costs less than a
        // new reference built and copied each time.
        Status (*lendTileConstLinear)(void* ctx, uint32_t id, size_t tile, TileRefConst& out);
        Status (*lendTileMutLinear)(void* ctx, uint32_t id, size_t tile, TileRefMut& out);
        // The tensor whose bytes this one's are: itself, or the owner of the
        // storage it shares (a view, a workspace slot). Two tensors with
        // different owners never share bytes.
        Result<uint32_t> (*storageOf)(void* ctx, uint32_t id);
    };

    void* ctx = nullptr;
    const VTable* vtable = nullptr;

    Result<TensorMeta> meta(uint32_t id) const { return vtable->meta(ctx, id); }
    Result<TileRefConst> acquireTileConst(uint32_t id, size_t row_tile, size_t col_tile) const {
        return vtable->acquireTileConst(ctx, id, row_tile, col_tile);
    }
    Result<TileRefMut> acquireTileMut(uint32_t id, size_t row_tile, size_t col_tile) const {
        return vtable->acquireTileMut(ctx, id, row_tile, col_tile);
    }
    Result<TileRefConst> acquireTileConstLinear(uint32_t id, size_t tile) const {
        return vtable->acquireTileConstLinear(ctx, id, tile);
    }
    Result<TileRefMut> acquireTileMutLinear(uint32_t id, size_t tile) const {
        return vtable->acquireTileMutLinear(ctx, id, tile);
    }
    // As acquireTile*Linear, into `out`; after an error `out` holds nothing
    // to use (nothing is borrowed then).
    Status lendTileConstLinear(uint32_t id, size_t tile, TileRefConst& out) const {
        if (vtable->lendTileConstLinear) return vtable->lendTileConstLinear(ctx, id, tile, out);
        out = TZ_TRY(acquireTileConstLinear(id, tile));
        return {};
    }
    Status lendTileMutLinear(uint32_t id, size_t tile, TileRefMut& out) const {
        if (vtable->lendTileMutLinear) return vtable->lendTileMutLinear(ctx, id, tile, out);
        out = TZ_TRY(acquireTileMutLinear(id, tile));
        return {};
    }
    // Unsupported without the slot.
    Result<uint32_t> storageOf(uint32_t id) const {
        if (!vtable->storageOf) return fail(Error::Unsupported);
        return vtable->storageOf(ctx, id);
    }
    void releaseConst(size_t token) const { vtable->releaseConst(ctx, token); }
    void releaseMut(size_t token) const { vtable->releaseMut(ctx, token); }

    SequenceCachePolicyInfo sequenceCachePolicyInfo(uint32_t id) const {
        if (!vtable->sequenceCachePolicyInfo) return {};
        return vtable->sequenceCachePolicyInfo(ctx, id);
    }
    // Without the slot a position maps to itself within the capacity.
    Result<size_t> mapSequenceStep(uint32_t id, size_t position, size_t capacity) const {
        TZ_ENSURE(capacity != 0, Error::InvalidArgument);
        if (!vtable->mapSequenceStep) {
            TZ_ENSURE(position < capacity, Error::InvalidArgument);
            return position;
        }
        return vtable->mapSequenceStep(ctx, id, position, capacity);
    }
    void prefetch(uint32_t id, size_t row_tile, size_t col_tile) const {
        if (vtable->prefetch) vtable->prefetch(ctx, id, row_tile, col_tile);
    }
    void prefetchLinear(uint32_t id, size_t tile) const {
        if (vtable->prefetchLinear) vtable->prefetchLinear(ctx, id, tile);
    }
    Status swapTensors(uint32_t a, uint32_t b) const {
        if (!vtable->swapTensors) return fail(Error::InvalidArgument);
        return vtable->swapTensors(ctx, a, b);
    }
    Result<std::optional<DeviceTileRef>> deviceTile(uint32_t id, size_t tile) const {
        if (!vtable->deviceTile) return std::optional<DeviceTileRef>{};
        return vtable->deviceTile(ctx, id, tile);
    }
};

// Per-axis tile coordinates to a linear tile index; every coordinate must be
// below its tile count and there must be one per axis.
Result<size_t> encodeTileIndex(const TensorMeta& m, std::span<const size_t> coords) noexcept;

// Linear tile index to per-axis coordinates (`out` has one entry per axis).
Status decodeTileCoords(const TensorMeta& m, size_t index, std::span<size_t> out) noexcept;

// Projects an output tile's coordinates onto an input's tile grid: the
// input's leading axes line up with the output's last axes, an axis maps to 0
// when it broadcasts (bit o of `mask` set for output axis o, or without a mask
// an input extent of 1), and the input's trailing axes take `trailing`.
Result<size_t> projectTileIndex(const TensorMeta& input, std::span<const size_t> out_coords,
                                std::span<const size_t> trailing, std::optional<uint8_t> mask) noexcept;

}  // namespace tazu
