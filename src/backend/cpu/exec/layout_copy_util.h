// Shape and offset helpers shared by the layout copies (reshape, re-tiling,
// transposition, slice, concatenation). Every overflow is InvalidArgument.
#pragma once
#include <algorithm>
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

// A box [lo, hi) of a tensor's coordinates, walked row by row: every axis
// but the last in row-major order, the last one a contiguous run.
struct Box {
    size_t lo[kMaxRank], hi[kMaxRank];
    size_t rank;

    bool empty() const noexcept {
        for (size_t d = 0; d < rank; ++d)
            if (lo[d] >= hi[d]) return true;
        return false;
    }
    // Calls fn(coords) with coords[last] = lo[last] for every row.
    template <class Fn>
    Status forEachRow(Fn&& fn) const noexcept {
        size_t x[kMaxRank];
        for (size_t d = 0; d < rank; ++d) x[d] = lo[d];
        for (;;) {
            TZ_TRY(fn(x));
            size_t d = rank - 1;
            for (;;) {
                if (d == 0) return ok();
                --d;
                if (++x[d] < hi[d]) break;
                x[d] = lo[d];
            }
        }
    }
};

// The box of a lent tile at tile coordinates `tc`, its extents checked
// against the grid and its bytes, and its packed element strides.
template <class Ref>
Status tileBox(const TensorMeta& m, const Ref& t, const size_t* tc, size_t e, Box& box, size_t* strides) noexcept {
    const size_t r = m.rank;
    TZ_ENSURE(t.rank == r, Error::InvalidArgument);
    box.rank = r;
    for (size_t d = 0; d < r; ++d) {
        box.lo[d] = TZ_TRY(checkedMul(tc[d], m.tile_shape[d]));
        TZ_ENSURE(box.lo[d] < m.shape[d], Error::InvalidArgument);
        const size_t ext = std::min(m.tile_shape[d], m.shape[d] - box.lo[d]);
        TZ_ENSURE(t.shape_mem[d] == ext, Error::InvalidArgument);
        box.hi[d] = box.lo[d] + ext;
    }
    TZ_TRY(computePackedStrides(t.shape_mem, r, strides));
    TZ_ENSURE(TZ_TRY(checkedMul(TZ_TRY(elemCountFromShape(t.shape_mem, r)), e)) <= t.bytes.size(),
              Error::InvalidArgument);
    return ok();
}

// A tile lent with its box and packed strides.
template <bool Mut>
struct BoxedTile {
    HeldTile<Mut> held;
    Box box;
    size_t strides[kMaxRank];

    explicit BoxedTile(const TensorStore& store) noexcept : held(store) {}

    // The tile at tile coordinates `tc` of tensor `id`.
    Status lend(const TensorMeta& m, uint32_t id, const size_t* tc, size_t e) noexcept {
        TZ_TRY(held.acquireLinear(id, TZ_TRY(linearTile(m, tc))));
        return tileBox(m, held.ref(), tc, e, box, strides);
    }
    // The tile at linear index `linear`.
    Status lendLinear(const TensorMeta& m, uint32_t id, size_t linear, size_t e) noexcept {
        size_t tc[kMaxRank];
        TZ_TRY(decodeTileCoords(m, linear, std::span<size_t>(tc, m.rank)));
        return lend(m, id, tc, e);
    }
};

// Element types the layout copies move: f32, f16, i8, i32.
inline Result<size_t> copyElemBytes(DType t) noexcept { return scalarElemBytes(t); }

}  // namespace tazu::cpu::layout
