// A stored tensor as a grid of tiles. Every tile covers a box of elements, is
// stored contiguously at its own extent (edge tiles are smaller, no filler) and
// starts at an aligned offset of one host allocation, or lives in a device
// buffer of its own when the tensor is on a device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/types.h"
#include "core/errors.h"
#include "core/device_memory.h"
#include "core/small_vec.h"

namespace tazu {

// Tiles are lent only from tensors of rank up to this.
inline constexpr size_t kMaxTileRank = 8;
// Alignment of a tensor's host data.
inline constexpr size_t kDataAlignment = 64;

// One lent host tile: its bytes, its extents and the row-major byte strides
// over those extents (all strides 0 for a quantized type; the consumer walks
// the blocks itself). Entries beyond the rank are 0.
struct TileViewConst {
    std::span<const uint8_t> bytes;
    size_t shape_mem[kMaxTileRank] = {};
    int64_t strides_mem[kMaxTileRank] = {};
    DType dtype = DType::f32;
    uint8_t rank = 0;
};

struct TileViewMut {
    std::span<uint8_t> bytes;
    size_t shape_mem[kMaxTileRank] = {};
    int64_t strides_mem[kMaxTileRank] = {};
    DType dtype = DType::f32;
    uint8_t rank = 0;
};

// Extents of one tile of a rank-1 or rank-2 tensor (cols is 1 for rank 1).
struct TileDims {
    size_t rows = 0;
    size_t cols = 0;
};

struct TiledTensor {
    struct InitOptions {
        size_t tile_alignment = 64;  // bytes, a power of two
        uint8_t quant_axis = 0;
        // False: geometry only, no host buffer (metadata tensors of the compiler
        // can be far larger than memory and must not be touched).
        bool with_data = true;
    };

    // tile_offsets followed by tile_lens (2·N entries); empty before layout.
    std::span<size_t> meta;
    // Views of the four vectors below; re-taken whenever the record moves.
    std::span<const size_t> shape;
    std::span<const size_t> tile_shape;
    std::span<const size_t> tile_counts;
    std::span<const size_t> tile_strides;
    SmallVec shape_storage;
    SmallVec tile_shape_storage;
    SmallVec tile_counts_storage;
    SmallVec tile_strides_storage;
    Allocator* allocator = nullptr;
    std::span<size_t> tile_offsets;
    std::span<size_t> tile_lens;
    // When every tile has the same byte length (the tiles divide the tensor
    // evenly), tile t lies at t × uniform_pitch and is uniform_len long:
    // lending finds it without reading its entries in the lists above, which
    // a stream of weights has long pushed out of the caches. 0 otherwise.
    size_t uniform_len = 0;
    size_t uniform_pitch = 0;
    // Host bytes of all tiles, 64-byte aligned; empty without host data.
    std::span<uint8_t> data;
    size_t tile_alignment = 64;
    // One device buffer per tile in linear tile order (allocated from `allocator`).
    std::span<DeviceHandle> tile_handles;
    std::optional<DeviceMemory> dev;
    size_t backing_bytes = 0;
    std::optional<uint32_t> backing_owner;
    uint32_t program_refs = 0;
    // Handles, builders, models and bindings naming the tensor. With
    // `release_unheld` (tensors made for a caller) the storage is given back
    // when this reaches 0 and no plan reads the tensor.
    uint32_t holders = 0;
    DeviceRef device = kHostDevice;
    DType dtype = DType::f32;
    uint8_t rank = 0;
    uint8_t quant_axis = 0;
    // A package's weight, which no caller can reach: a copy of it in another
    // tiling may stand in for it while no plan reads it. Set by the loader
    // once the record is made (a moved record drops it and keeps its storage).
    bool package_weight = false;
    bool owns_data = true;
    bool workspace_owned = false;
    bool release_unheld = false;
    // The owning manager's write serial at the last write of this record's
    // data. It belongs to the record, not to the storage: a move into the
    // record keeps it (the manager marks the write itself). On a cache line
    // of its own: every tile lent for writing stores to it, from every pool
    // thread, while the fields above are read on every lend.
    alignas(64) uint64_t data_generation = 0;

    TiledTensor() noexcept = default;
    TiledTensor(const TiledTensor&) = delete;
    TiledTensor& operator=(const TiledTensor&) = delete;
    // Moving hands every array over and re-takes the views of the inline
    // vectors in the new place; the source is left empty.
    TiledTensor(TiledTensor&& o) noexcept;
    // Runs deinit on this record first, then takes over `o`.
    TiledTensor& operator=(TiledTensor&& o) noexcept;
    ~TiledTensor() { deinit(); }

    // ---- lifecycle -------------------------------------------------------
    // Fills this (empty) record: host state, zeroed owned data. On failure
    // nothing stays allocated. A tile alignment of 0 or not a power of two is
    // InvalidArgument.
    Status init(Allocator& a, DType dt, std::span<const size_t> shape_in, std::span<const size_t> tile_shape_in,
                InitOptions opts) noexcept;
    // Frees everything and leaves the empty record; safe on any state.
    void deinit() noexcept;
    // Frees host data and device tiles but keeps the geometry; an alias
    // (backing_owner set) is left unchanged.
    void releaseData() noexcept;

    // ---- storage helpers used by the storage manager -----------------------
    // Makes sure `data` is at least `n` bytes. When it grows, the new buffer is
    // zeroed and the old one freed only once the new one exists, so a failed
    // allocation leaves the tensor as it was. An alias or a device tensor is
    // InvalidArgument. Without `fault_in` the new pages are faulted in by
    // their first writer instead of here.
    Status reserveHostBacking(size_t n, bool fault_in = true) noexcept;
    // Host → device with the same tiling: one buffer per tile (alignment 64),
    // each filled from the tile's bytes; then the host data is released.
    // A refused buffer is OutOfMemory, a failed copy InvalidArgument; on
    // failure every buffer made is freed and the tensor is unchanged.
    Status moveTilesToDevice(DeviceRef target, const DeviceMemory& device_mem) noexcept;
    // Releases the current storage, then gives the tensor one uncleared device
    // buffer per capacity. A refused buffer is OutOfMemory (the tensor is then
    // left without storage); an overflowing capacity sum is InvalidArgument.
    Status allocDeviceTiles(DeviceRef target, const DeviceMemory& device_mem,
                            std::span<const size_t> capacities) noexcept;
    // Device tiles → the tiles of a host tensor laid out the same way (same
    // tile count and lengths), one copy per tile from buffer t. Buffers beyond
    // the tile count (a workspace slot's owner) are left alone. A failing
    // copy, a missing `dev` or a layout mismatch is InvalidArgument.
    Status copyTilesToHost(TiledTensor& host) const noexcept;
    // Host tensor tiles → this tensor's device tiles (same layout); errors as above.
    Status copyTilesFromHost(const TiledTensor& host) noexcept;

    // ---- geometry and lending -------------------------------------------
    size_t numTiles() const noexcept { return tile_offsets.size(); }
    bool onDevice() const noexcept { return device != kHostDevice; }
    Result<size_t> tileIndex(size_t row_tile, size_t col_tile) const noexcept;
    Result<TileDims> tileDims(size_t row_tile, size_t col_tile) const noexcept;
    Result<TileViewConst> acquireTileConstFrom(std::span<const uint8_t> bytes, size_t row_tile,
                                               size_t col_tile) const noexcept;
    Result<TileViewMut> acquireTileMutFrom(std::span<uint8_t> bytes, size_t row_tile,
                                           size_t col_tile) const noexcept;
    Result<TileViewConst> acquireTileConstLinearFrom(std::span<const uint8_t> bytes, size_t t) const noexcept;
    Result<TileViewMut> acquireTileMutLinearFrom(std::span<uint8_t> bytes, size_t t) const noexcept;
    // Tile t lent into the borrower's own fields: its bytes cut from `bytes`
    // into `out`, its extents and strides into `shape` / `strides`
    // (kMaxTileRank entries each, 0 beyond the rank). A tile borrowed per
    // step of a product goes straight where it is read, with no copies of
    // views on the way. Errors as acquireTileConstLinearFrom; after an error
    // the fields hold nothing to use.
    Status lendLinear(std::span<const uint8_t> bytes, size_t t, std::span<const uint8_t>& out, size_t* shape,
                      int64_t* strides) const noexcept;
    Status lendLinear(std::span<uint8_t> bytes, size_t t, std::span<uint8_t>& out, size_t* shape,
                      int64_t* strides) const noexcept;
    // Extents and strides of tile t whatever its storage; `bytes` is empty.
    Result<TileViewConst> tileLayoutLinear(size_t t) const noexcept;
    // Byte length of the whole tensor in packed form.
    Result<size_t> packedByteLen() const noexcept;

    // ---- packed <-> tiled conversion (tiled_pack.cpp) ----------------------
    // Host tensors only. The packed array may be longer than the packed
    // length; only the packed length is touched. Every tile is checked before
    // any byte moves, so a refused conversion changes nothing.
    Status writeFromPackedScalar(std::span<const uint8_t> src) noexcept;
    Status readToPackedScalar(std::span<uint8_t> dst) const noexcept;
    Status writeFromPackedQuant(std::span<const uint8_t> src) noexcept;
    Status readToPackedQuant(std::span<uint8_t> dst) const noexcept;
    // Bytes of one row of axis 0 in packed order (of the block grid for a
    // quantized type).
    Result<size_t> packedRowBytes() const noexcept;
    // Whole rows of axis 0, from `first_row` on, from their packed bytes: a
    // tensor can be filled piece by piece in row order. Rows beyond the
    // tensor or a partial row are InvalidArgument, before any byte moves.
    Status writePackedRows(size_t first_row, std::span<const uint8_t> rows) noexcept;
    // The same rows the other way: from the tiles into their packed bytes.
    Status readPackedRows(size_t first_row, std::span<uint8_t> rows) const noexcept;
    // The checks of the conversions above over every tile, alone: a copy cut
    // into row pieces is checked whole before any piece moves a byte.
    Status checkPackedTiles() const noexcept;
    // With a source: every block from it into the tiles; otherwise every
    // block from the tiles into the destination.
    Status forEachQuantBlock(std::optional<std::span<const uint8_t>> src,
                             std::optional<std::span<uint8_t>> dst) noexcept;

private:
    void retakeViews() noexcept;
    void takeFrom(TiledTensor& o) noexcept;
    void freeHandles() noexcept;
};

// ---- coordinate helpers shared with the conversions and executors --------

// Product of sizes; an empty array or an overflow is InvalidArgument.
Result<size_t> mulAll(std::span<const size_t> xs) noexcept;
// Per-axis tile coordinates of linear tile t: ci = (t / tile_strides[i]) mod tile_counts[i].
Status decodeTileCoords(size_t t, std::span<const size_t> tile_strides, std::span<const size_t> tile_counts,
                        std::span<size_t> out) noexcept;
// Per-axis extents of the tile at `coords`: min(tile_shape[i], shape[i] − ci·tile_shape[i]).
Status computeTileDimsND(std::span<const size_t> shape, std::span<const size_t> tile_shape,
                         std::span<const size_t> coords, std::span<size_t> out) noexcept;
// Σ ci × tile_strides[i].
Result<size_t> tileIndexFromCoords(std::span<const size_t> coords, std::span<const size_t> tile_strides) noexcept;

}  // namespace tazu
