// How the CPU executors reach tensor data: one borrowed tile at a time
// through the TensorStore, held in a one-tile cache local to one worker and
// given back before the worker returns. Nothing here allocates.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "core/errors.h"
#include "core/tensor_store.h"
#include "storage/half.h"

namespace tazu::cpu {

inline constexpr size_t kMaxRank = 8;

// Bytes of one element for byte-wise access; block-quantized types have none.
Result<size_t> scalarElemBytes(DType t) noexcept;

// Elements of one full tile (1 for rank 0), and its bytes (a started
// quantized block counts whole). Not overflow-checked.
size_t tileElemCount(const TensorMeta& meta) noexcept;
size_t tileByteSize(const TensorMeta& meta) noexcept;

// Parallel when there is enough tile data (at least 256 KiB) or enough tiles
// for half the threads (between 2 and 8).
bool shouldParallelTiles(size_t threads, size_t tiles, size_t bytes_per_tile) noexcept;

// Steps with little arithmetic per output byte (element-wise, casts, copies,
// gathers, rotations, row norms) split only from this much output: a
// decoding step's few KiB are done on the calling thread in less time than
// a pool round trip takes.
inline constexpr size_t kLightParallelBytes = 65536;

// shouldParallelTiles, and at least kLightParallelBytes of output.
bool shouldParallelLight(size_t threads, size_t tiles, size_t bytes_per_tile) noexcept;

// ---- one-tile caches ----------------------------------------------------------

// Holds at most one tile of a tensor, borrowed by linear index; `strides`
// are the packed element strides of the tile's own extents.
struct TileCacheConstND {
    size_t tile_index = 0;
    TileRefConst tile{};
    size_t strides[kMaxRank] = {};
    uint32_t tensor_id = 0;
    bool valid = false;

    void deinit(const TensorStore& store) noexcept;
};

struct TileCacheMutND {
    size_t tile_index = 0;
    TileRefMut tile{};
    size_t strides[kMaxRank] = {};
    uint32_t tensor_id = 0;
    bool valid = false;

    void deinit(const TensorStore& store) noexcept;
};

// Rank-1/rank-2 caches keyed by the (row tile, column tile) pair; one cache
// serves one tensor.
struct ScalarTileCacheConst {
    size_t ti0 = 0, ti1 = 0;
    TileRefConst tile{};
    bool valid = false;

    void deinit(const TensorStore& store) noexcept;
};

struct ScalarTileCacheMut {
    size_t ti0 = 0, ti1 = 0;
    TileRefMut tile{};
    bool valid = false;

    void deinit(const TensorStore& store) noexcept;
};

Status ensureConstTileLinear(TileCacheConstND& cache, const TensorStore& store, uint32_t id, size_t tile_index,
                             size_t rank) noexcept;
Status ensureMutTileLinear(TileCacheMutND& cache, const TensorStore& store, uint32_t id, size_t tile_index,
                           size_t rank) noexcept;
Status ensureConstTile(ScalarTileCacheConst& cache, const TensorStore& store, uint32_t id, size_t ti0,
                       size_t ti1) noexcept;
Status ensureMutTile(ScalarTileCacheMut& cache, const TensorStore& store, uint32_t id, size_t ti0,
                     size_t ti1) noexcept;

// Packed element strides of `rank` extents into `out` (last axis 1); an
// overflowing product is InvalidArgument.
Status packedTileStrides(const size_t* extents, size_t rank, size_t* out) noexcept;

// ---- element access -------------------------------------------------------------

// Element j of a packed row of f32 (Elem float) or f16 (Elem uint16_t)
// values at any address, widened to f32.
template <class Elem>
float widenedAt(const uint8_t* row, size_t j) noexcept {
    Elem e;
    std::memcpy(&e, row + j * sizeof(Elem), sizeof(Elem));
    if constexpr (sizeof(Elem) == 2) return f16ToF32(e);
    else return e;
}

// Copies the `elem_bytes` bytes of element (c0, c1) of a rank-1 (c1 ignored)
// or rank-2 tensor out of / into `buf`, through a 2-D cache. The element must
// lie inside the borrowed tile's bytes.
Status readScalarBytesAt(const TensorStore& store, const TensorMeta& meta, uint32_t id, size_t c0, size_t c1,
                         ScalarTileCacheConst& cache, size_t elem_bytes, uint8_t* buf) noexcept;
Status writeScalarBytesAt(const TensorStore& store, const TensorMeta& meta, uint32_t id, size_t c0, size_t c1,
                          ScalarTileCacheMut& cache, size_t elem_bytes, const uint8_t* buf) noexcept;

// One element of an f32 or f16 tensor of any rank, by coordinates, widened to
// f32 / narrowed from f32 (round to nearest even).
Result<float> readScalarF32At(const TensorStore& store, const TensorMeta& meta, uint32_t id,
                              std::span<const size_t> coords, TileCacheConstND& cache) noexcept;
Status writeScalarFromF32At(const TensorStore& store, const TensorMeta& meta, uint32_t id,
                            std::span<const size_t> coords, TileCacheMutND& cache, float value) noexcept;

// Rows `first` to `first + count` along the last axis (rows counted
// row-major over the leading axes) of a tensor of `elem_bytes`-byte
// elements, copied out of whichever tiles hold their pieces into `out`, one
// packed row after another. A tile is borrowed once for all the rows it holds.
Status readRows(const TensorStore& store, const TensorMeta& meta, uint32_t id, size_t first, size_t count,
                TileCacheConstND& cache, size_t elem_bytes, std::span<uint8_t> out) noexcept;

// Rows that readRows copies at a time: up to 64, and 4 MiB at most (one at least).
size_t rowsPerRead(size_t row_bytes) noexcept;

// ---- tiles held directly ------------------------------------------------------

// One borrowed tile given back when the holder goes out of scope (or on
// release()); HeldTile<true> borrows it for writing.
template <bool Mut>
class HeldTile {
public:
    using Ref = std::conditional_t<Mut, TileRefMut, TileRefConst>;

    explicit HeldTile(const TensorStore& store) noexcept : store_(&store) {}
    ~HeldTile() {
        if (held_) release();
    }
    HeldTile(const HeldTile&) = delete;
    HeldTile& operator=(const HeldTile&) = delete;

    Status acquire(uint32_t id, size_t ti0, size_t ti1) noexcept;
    Status acquireLinear(uint32_t id, size_t tile) noexcept;
    void release() noexcept;
    bool held() const noexcept { return held_; }
    const Ref& ref() const noexcept { return tile_; }
    decltype(Ref::bytes) bytes() const noexcept { return tile_.bytes; }

private:
    const TensorStore* store_;
    Ref tile_{};
    bool held_ = false;
};

extern template class HeldTile<false>;
extern template class HeldTile<true>;
using HeldConstTile = HeldTile<false>;
using HeldMutTile = HeldTile<true>;

// Releases a cache's tile when the scope ends.
template <class Cache>
class CacheGuard {
public:
    CacheGuard(Cache& cache, const TensorStore& store) noexcept : cache_(cache), store_(store) {}
    ~CacheGuard() { cache_.deinit(store_); }
    CacheGuard(const CacheGuard&) = delete;
    CacheGuard& operator=(const CacheGuard&) = delete;

private:
    Cache& cache_;
    const TensorStore& store_;
};

}  // namespace tazu::cpu
