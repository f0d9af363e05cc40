// Shape and offset helpers shared by the layout copies (reshape, re-tiling,
// transposition, slice, concatenation). Every overflow is InvalidArgument.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "backend/cpu/exec/tile_access.h"
#include "core/utils.h"
#include "core/errors.h"
#include "core/tensor_store.h"

namespace tazu {
struct ThreadPool;
}

namespace tazu::cpu::layout {

// Every element of tensor `id` (elements of `e` bytes, `bytes` in all) from
// its tiles into the dense row-major buffer `buf` (`gather`), or from `buf`
// into its tiles; the tiles shared out over the pool when the copy is large.
Status packedPass(const TensorStore& store, const TensorMeta& m, uint32_t id, bool gather, uint8_t* buf, size_t e,
                  size_t bytes, ThreadPool* pool, size_t thread_count) noexcept;

// Row-major strides of `n` extents (last axis 1).
inline Status computePackedStrides(const size_t* shape, size_t n, size_t* out) noexcept {
    return packedTileStrides(shape, n, out);
}

// Product of the extents (1 for no axes).
inline Result<size_t> elemCountFromShape(const size_t* shape, size_t n) noexcept {
    return elemCount(std::span<const size_t>(shape, n));
}

// Linear index to coordinates over `shape` with its packed `strides`.
inline Status decodeLinearToCoords(size_t index, const size_t* strides, const size_t* shape, size_t n,
                                   size_t* out) noexcept {
    size_t rem = index;
    for (size_t d = 0; d < n; ++d) {
        TZ_ENSURE(strides[d] != 0, Error::InvalidArgument);
        out[d] = rem / strides[d];
        rem %= strides[d];
        TZ_ENSURE(out[d] < shape[d], Error::InvalidArgument);
    }
    return ok();
}

// The meta's lists must all have `rank` entries, rank 1 to 8, no zero tile extent.
inline Status checkMeta(const TensorMeta& m) noexcept {
    const size_t r = m.rank;
    TZ_ENSURE(r >= 1 && r <= kMaxRank, Error::InvalidArgument);
    TZ_ENSURE(m.shape.size() == r && m.tile_shape.size() == r && m.tile_counts.size() == r &&
                  m.tile_strides.size() == r,
              Error::InvalidArgument);
    for (size_t d = 0; d < r; ++d) TZ_ENSURE(m.tile_shape[d] != 0, Error::InvalidArgument);
    return ok();
}

// Element coordinates to tile coordinates and coordinates within the tile.
inline void splitCoords(const TensorMeta& m, const size_t* coords, size_t* tile, size_t* within) noexcept {
    for (size_t d = 0; d < m.rank; ++d) {
        tile[d] = coords[d] / m.tile_shape[d];
        within[d] = coords[d] % m.tile_shape[d];
    }
}

inline Result<size_t> linearTile(const TensorMeta& m, const size_t* tile) noexcept {
    return encodeTileIndex(m, std::span<const size_t>(tile, m.rank));
}

// Element offset inside a tile: Σ within[d] × strides[d].
inline Result<size_t> elemOffset(const size_t* within, const size_t* strides, size_t n) noexcept {
    size_t off = 0;
    for (size_t d = 0; d < n; ++d) off = TZ_TRY(checkedAdd(off, TZ_TRY(checkedMul(within[d], strides[d]))));
    return off;
}

// Byte offset of `count` elements of `e` bytes starting at element `off`,
// which must lie within a tile of `len` bytes.
inline Result<size_t> byteRange(size_t off, size_t count, size_t e, size_t len) noexcept {
    const size_t b = TZ_TRY(checkedMul(off, e));
    const size_t n = TZ_TRY(checkedMul(count, e));
    const size_t end = TZ_TRY(checkedAdd(b, n));
    TZ_ENSURE(end <= len, Error::InvalidArgument);
    return b;
}

// Element types the layout copies move: f32, f16, i8, i32.
inline Result<size_t> copyElemBytes(DType t) noexcept { return scalarElemBytes(t); }

}  // namespace tazu::cpu::layout
