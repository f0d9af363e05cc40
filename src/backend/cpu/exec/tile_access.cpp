/*
 * Finds the bytes behind tensor coordinates or row numbers, tile by borrowed tile, and judges from
 * tile sizes whether work is worth splitting over threads. The element and row functions split
 * coordinates into a tile index and a place inside the tile, then go through an ensure function,
 * which keeps a matching cached tile or swaps it for the wanted one. The offset is then computed
 * from the borrowed tile's extents and checked against its byte length before memcpy. Caches
 * belong to the caller and may still hold a tile after a call, failed or not, so each needs a
 * deinit with the same store at the end.
 */
#include "backend/cpu/exec/tile_access.h"

#include <algorithm>
#include <cstring>

#include "core/utils.h"
#include "storage/half.h"

namespace tazu::cpu {

Result<size_t> scalarElemBytes(DType t) noexcept {
    switch (t) {
        case DType::f32: return size_t(4);
        case DType::f16: return size_t(2);
        case DType::i8: return size_t(1);
        case DType::i32: return size_t(4);
        case DType::q4_0:
        case DType::q8_0: break;
    }
    return fail(Error::InvalidArgument);
}

size_t tileElemCount(const TensorMeta& meta) noexcept {
    size_t n = 1;
    // The second bound keeps a tile_shape shorter than the rank from being read past its end; the
    // axes it lacks count as 1.
    for (size_t d = 0; d < meta.rank && d < meta.tile_shape.size(); ++d) n *= meta.tile_shape[d];
    return n;
}

size_t tileByteSize(const TensorMeta& meta) noexcept {
    const size_t n = tileElemCount(meta);
    switch (meta.dtype) {
        case DType::f32:
        case DType::i32: return n * 4;
        case DType::f16: return n * 2;
        case DType::i8: return n;
        // Adding 31 before the division rounds up to whole blocks of 32 elements: 100 elements
        // make 4 blocks, so 72 bytes here and 136 for q8_0.
        case DType::q4_0: return (n + 31) / 32 * 18;
        case DType::q8_0: return (n + 31) / 32 * 34;
    }
    return n;
}

bool shouldParallelTiles(size_t threads, size_t tiles, size_t bytes_per_tile) noexcept {
    if (threads < 2 || tiles == 0) return false;
    size_t total;
    // An overflowing total is certainly above the byte threshold.
    if (__builtin_mul_overflow(tiles, bytes_per_tile, &total) || total > 0x3ffff) return true;
    // Reached only when the total is at most 262143 bytes. Half the threads, rounded up, is then
    // held between 2 and 8: 5 threads need 3 tiles and 32 threads need 8, while a single small
    // tile always stays serial.
    size_t min_tiles = (threads + 1) / 2;
    if (min_tiles < 2) min_tiles = 2;
    if (min_tiles > 8) min_tiles = 8;
    return tiles >= min_tiles;
}

bool shouldParallelLight(size_t threads, size_t tiles, size_t bytes_per_tile) noexcept {
    size_t total;
    // After an overflow `total` holds a wrapped value that can't be compared with the threshold.
    // The call meets the same overflow and answers true whenever there are at least two threads.
    if (__builtin_mul_overflow(tiles, bytes_per_tile, &total)) return shouldParallelTiles(threads, tiles, bytes_per_tile);
    return total >= kLightParallelBytes && shouldParallelTiles(threads, tiles, bytes_per_tile);
}

Status packedTileStrides(const size_t* extents, size_t rank, size_t* out) noexcept {
    TZ_ENSURE(rank <= kMaxRank, Error::InvalidArgument);
    size_t s = 1;
    // Testing before decrementing lets the unsigned index stop at 0, and rank 0 writes nothing.
    // Extents {2, 3, 4} give strides {12, 4, 1}; the last product, 24, is no stride but is still
    // checked, so the element count must fit in size_t too.
    for (size_t d = rank; d-- > 0;) {
        out[d] = s;
        s = TZ_TRY(checkedMul(s, extents[d]));
    }
    return ok();
}

// ---- caches -------------------------------------------------------------------

namespace {

// The overloads let the cache and HeldTile templates pick the matching release call from the type
// of the reference they hold.
void giveBack(const TensorStore& store, const TileRefConst& t) noexcept { store.releaseConst(t.token); }
void giveBack(const TensorStore& store, const TileRefMut& t) noexcept { store.releaseMut(t.token); }

template <class Cache>
void deinitCache(Cache& cache, const TensorStore& store) noexcept {
    // A second deinit is harmless, since `valid` alone says whether a tile is owed to the store.
    // The old keys stay behind but are not consulted while it is false.
    if (!cache.valid) return;
    giveBack(store, cache.tile);
    cache.valid = false;
}

}  // namespace

void TileCacheConstND::deinit(const TensorStore& store) noexcept { deinitCache(*this, store); }
void TileCacheMutND::deinit(const TensorStore& store) noexcept { deinitCache(*this, store); }
void ScalarTileCacheConst::deinit(const TensorStore& store) noexcept { deinitCache(*this, store); }
void ScalarTileCacheMut::deinit(const TensorStore& store) noexcept { deinitCache(*this, store); }

namespace {

template <class Cache, class Acquire>
Status switchND(Cache& cache, const TensorStore& store, uint32_t id, size_t tile_index, size_t rank,
                bool need_rank, Acquire acquire) noexcept {
    if (cache.valid && cache.tensor_id == id && cache.tile_index == tile_index) return ok();
    // Giving the old tile back before borrowing keeps a cache at one borrow at most. If the
    // acquire then fails, the cache is left empty and a later deinit has nothing to return.
    cache.deinit(store);
    auto t = acquire(store, id, tile_index);
    if (!t) return fail(t.error());
    cache.tile = *t;
    cache.tensor_id = id;
    cache.tile_index = tile_index;
    cache.valid = true;
    // A refused tile stays held until deinit.
    TZ_ENSURE(cache.tile.rank == rank && rank <= kMaxRank, Error::InvalidArgument);
    // Reads set need_rank and so refuse rank 0; writes accept it, with no strides to fill and the
    // one element at offset 0.
    TZ_ENSURE(!need_rank || rank != 0, Error::InvalidArgument);
    return packedTileStrides(cache.tile.shape_mem, rank, cache.strides);
}

template <class Cache, class Acquire>
Status switch2D(Cache& cache, const TensorStore& store, uint32_t id, size_t ti0, size_t ti1,
                Acquire acquire) noexcept {
    // The key has no tensor id. Using the cache for a second tensor without a deinit between them
    // would hit the first tensor's tile at the same pair.
    if (cache.valid && cache.ti0 == ti0 && cache.ti1 == ti1) return ok();
    cache.deinit(store);
    auto t = acquire(store, id, ti0, ti1);
    if (!t) return fail(t.error());
    cache.tile = *t;
    cache.ti0 = ti0;
    cache.ti1 = ti1;
    cache.valid = true;
    return ok();
}

}  // namespace

Status ensureConstTileLinear(TileCacheConstND& cache, const TensorStore& store, uint32_t id, size_t tile_index,
                             size_t rank) noexcept {
    return switchND(cache, store, id, tile_index, rank, true,
                    [](const TensorStore& s, uint32_t i, size_t t) { return s.acquireTileConstLinear(i, t); });
}

Status ensureMutTileLinear(TileCacheMutND& cache, const TensorStore& store, uint32_t id, size_t tile_index,
                           size_t rank) noexcept {
    return switchND(cache, store, id, tile_index, rank, false,
                    [](const TensorStore& s, uint32_t i, size_t t) { return s.acquireTileMutLinear(i, t); });
}

Status ensureConstTile(ScalarTileCacheConst& cache, const TensorStore& store, uint32_t id, size_t ti0,
                       size_t ti1) noexcept {
    return switch2D(cache, store, id, ti0, ti1, [](const TensorStore& s, uint32_t i, size_t a, size_t b) {
        return s.acquireTileConst(i, a, b);
    });
}

Status ensureMutTile(ScalarTileCacheMut& cache, const TensorStore& store, uint32_t id, size_t ti0,
                     size_t ti1) noexcept {
    return switch2D(cache, store, id, ti0, ti1, [](const TensorStore& s, uint32_t i, size_t a, size_t b) {
        return s.acquireTileMut(i, a, b);
    });
}

// ---- element access -------------------------------------------------------------

namespace {

// `ti0` and `ti1` name the tile, `in0` and `in1` the element's place inside it.
struct Tile2D {
    size_t ti0, ti1, in0, in1;
};

// Coordinates are split as given, without a look at meta.shape, so keeping them inside it is the
// caller's part. With tiles of 32, c0 = 70 lands in tile 2 at place 6.
Result<Tile2D> locate2D(const TensorMeta& meta, size_t c0, size_t c1) noexcept {
    TZ_ENSURE((meta.rank == 1 || meta.rank == 2) && meta.tile_shape.size() >= meta.rank, Error::InvalidArgument);
    const size_t ts0 = meta.tile_shape[0];
    TZ_ENSURE(ts0 != 0, Error::InvalidArgument);
    if (meta.rank == 1) return Tile2D{c0 / ts0, 0, c0 % ts0, 0};
    const size_t ts1 = meta.tile_shape[1];
    TZ_ENSURE(ts1 != 0, Error::InvalidArgument);
    return Tile2D{c0 / ts0, c1 / ts1, c0 % ts0, c1 % ts1};
}

// Byte offset of the element inside the tile, checked against its bytes.
template <class Ref>
Result<size_t> byteOffset2D(const TensorMeta& meta, const Ref& tile, const Tile2D& loc, size_t elem_bytes) noexcept {
    size_t off = loc.in0;
    // The row step is the borrowed tile's own width, not meta.tile_shape[1], because rows are
    // packed to that width. Place (2, 3) in a tile 5 wide is element 13, which at 4 bytes each
    // covers bytes 52 to 56.
    if (meta.rank == 2) off = TZ_TRY(checkedAdd(TZ_TRY(checkedMul(loc.in0, tile.shape_mem[1])), loc.in1));
    off = TZ_TRY(checkedMul(off, elem_bytes));
    const size_t end = TZ_TRY(checkedAdd(off, elem_bytes));
    TZ_ENSURE(end <= tile.bytes.size(), Error::InvalidArgument);
    return off;
}

// Tile and element offset of an N-d coordinate, with the cache switched to it.
template <class Cache, class Ensure>
Result<size_t> locateND(const TensorStore& store, const TensorMeta& meta, uint32_t id,
                        std::span<const size_t> coords, Cache& cache, Ensure ensure) noexcept {
    const size_t r = meta.rank;
    TZ_ENSURE(coords.size() == r && r <= kMaxRank && meta.shape.size() == r && meta.tile_shape.size() == r,
              Error::InvalidArgument);
    size_t tc[kMaxRank];
    for (size_t d = 0; d < r; ++d) {
        // Strictly below the extent, so an axis of extent 0 refuses every coordinate.
        TZ_ENSURE(coords[d] < meta.shape[d] && meta.tile_shape[d] != 0, Error::InvalidArgument);
        tc[d] = coords[d] / meta.tile_shape[d];
    }
    const size_t index = TZ_TRY(encodeTileIndex(meta, std::span<const size_t>(tc, r)));
    // Has to come before the offset loop, as a switch replaces both cache.tile and cache.strides.
    TZ_TRY(ensure(cache, store, id, index, r));
    TZ_ENSURE(cache.tile.dtype == meta.dtype && cache.tile.rank == r, Error::InvalidArgument);
    // Counts elements, not bytes; elemRange converts. In full 4 by 8 tiles, coordinates (5, 10)
    // fall in tile (1, 1) with remainders (1, 2) and strides (8, 1), giving offset 10.
    size_t off = 0;
    for (size_t d = 0; d < r; ++d)
        off = TZ_TRY(checkedAdd(off, TZ_TRY(checkedMul(coords[d] % meta.tile_shape[d], cache.strides[d]))));
    return off;
}

// Checks the end of the element rather than its start, so one that is only partly inside the tile
// is refused: offset 10 at 4 bytes needs a `len` of at least 44.
Result<size_t> elemRange(size_t off, size_t elem_bytes, size_t len) noexcept {
    const size_t b = TZ_TRY(checkedMul(off, elem_bytes));
    const size_t e = TZ_TRY(checkedAdd(b, elem_bytes));
    TZ_ENSURE(e <= len, Error::InvalidArgument);
    return b;
}

}  // namespace

namespace {

// Rows placed at once: where each starts in the tile grid and inside its tiles.
constexpr size_t kPlacedRows = 64;

// Filled anew for each batch of rows. What depends on the column tile is left out, so readRows can
// reuse one placement for all column tiles by adding j times the last tile stride.
struct PlacedRows {
    size_t tile_base[kPlacedRows];              // linear tile index at column tile 0
    size_t local[kPlacedRows][kMaxRank];        // coordinates inside the tile (last axis 0)
};

// Places rows `first` to `first + count` (count at most kPlacedRows).
Status placeRows(const TensorMeta& meta, size_t first, size_t count, PlacedRows& p) noexcept {
    const size_t last = meta.rank - 1;
    for (size_t i = 0; i < count; ++i) {
        size_t row = first + i, base = 0;
        // Peels the row number from the innermost leading axis outwards. With shape {3, 5, n}, row
        // 7 gives c = 2 on axis 1 and leaves 1 for axis 0; tiles of 2 along axis 1 put it in tile
        // 1 at local 0.
        for (size_t d = last; d-- > 0;) {
            const size_t extent = meta.shape[d], tile = meta.tile_shape[d];
            TZ_ENSURE(extent != 0 && tile != 0 && meta.tile_strides.size() > d, Error::InvalidArgument);
            const size_t c = row % extent;
            row /= extent;
            base = TZ_TRY(checkedAdd(base, TZ_TRY(checkedMul(c / tile, meta.tile_strides[d]))));
            p.local[i][d] = c % tile;
        }
        // Anything left over means the row lies past the last one. At rank 1 the loop above does
        // nothing, so only row 0 passes.
        TZ_ENSURE(row == 0, Error::InvalidArgument);
        p.tile_base[i] = base;
        p.local[i][last] = 0;
    }
    return ok();
}

}  // namespace

Status readRows(const TensorStore& store, const TensorMeta& meta, uint32_t id, size_t first, size_t count,
                TileCacheConstND& cache, size_t elem_bytes, std::span<uint8_t> out) noexcept {
    const size_t r = meta.rank;
    TZ_ENSURE(r >= 1 && r <= kMaxRank && meta.shape.size() == r && meta.tile_shape.size() == r &&
                  meta.tile_strides.size() == r && elem_bytes != 0,
              Error::InvalidArgument);
    const size_t last = r - 1, n = meta.shape[last], seg = meta.tile_shape[last];
    const size_t row_bytes = TZ_TRY(checkedMul(n, elem_bytes));
    TZ_ENSURE(seg != 0 && out.size() / row_bytes >= count, Error::InvalidArgument);
    PlacedRows placed;
    for (size_t i0 = 0; i0 < count; i0 += kPlacedRows) {
        const size_t m = std::min(kPlacedRows, count - i0);
        TZ_TRY(placeRows(meta, first + i0, m, placed));
        // Column tiles outside, rows inside: the rows of one tile follow each other.
        for (size_t c = 0, j = 0; c < n; c += seg, ++j) {
            // The last piece may be shorter: 10 columns in tiles of 4 are copied as 4, 4 and 2.
            const size_t run = std::min(seg, n - c);
            // Successive rows in one tile hit the cache. For a rank-2 tensor with tiles 32 rows
            // high and 3 tiles across, 64 rows from row 0 borrow 6 tiles; with the loops swapped
            // it would be 192.
            for (size_t i = 0; i < m; ++i) {
                const size_t index = TZ_TRY(checkedAdd(placed.tile_base[i], TZ_TRY(checkedMul(j, meta.tile_strides[last]))));
                TZ_TRY(ensureConstTileLinear(cache, store, id, index, r));
                const std::span<const uint8_t> bytes = cache.tile.bytes;
                size_t off = 0;
                // The last axis adds nothing, because each piece begins at column 0 of its tile.
                for (size_t d = 0; d < last; ++d) off += placed.local[i][d] * cache.strides[d];
                const size_t at = TZ_TRY(checkedMul(off, elem_bytes));
                // The extent check keeps the copy within one tile row, where a longer run would
                // spill into the next. `at` is compared with the size first so that the
                // subtraction can't wrap.
                TZ_ENSURE(cache.tile.dtype == meta.dtype && cache.tile.shape_mem[last] >= run && at <= bytes.size() &&
                              run <= (bytes.size() - at) / elem_bytes,
                          Error::InvalidArgument);
                std::memcpy(out.data() + (i0 + i) * row_bytes + c * elem_bytes, bytes.data() + at, run * elem_bytes);
            }
        }
    }
    return ok();
}

size_t rowsPerRead(size_t row_bytes) noexcept {
    // Rows of 100000 bytes give 41. The inner max avoids dividing by zero, and a row above 4 MiB,
    // which divides to 0, is raised to 1 so that a loop stepping by the result still advances.
    return std::clamp<size_t>((size_t(4) << 20) / std::max<size_t>(row_bytes, 1), 1, kPlacedRows);
}

Status readScalarBytesAt(const TensorStore& store, const TensorMeta& meta, uint32_t id, size_t c0, size_t c1,
                         ScalarTileCacheConst& cache, size_t elem_bytes, uint8_t* buf) noexcept {
    const Tile2D loc = TZ_TRY(locate2D(meta, c0, c1));
    TZ_TRY(ensureConstTile(cache, store, id, loc.ti0, loc.ti1));
    // Must follow the ensure call, since the offset uses the extents of the tile now in the cache.
    // `elem_bytes` is taken from the caller and not compared with meta.dtype.
    const size_t off = TZ_TRY(byteOffset2D(meta, cache.tile, loc, elem_bytes));
    std::memcpy(buf, cache.tile.bytes.data() + off, elem_bytes);
    return ok();
}

Status writeScalarBytesAt(const TensorStore& store, const TensorMeta& meta, uint32_t id, size_t c0, size_t c1,
                          ScalarTileCacheMut& cache, size_t elem_bytes, const uint8_t* buf) noexcept {
    const Tile2D loc = TZ_TRY(locate2D(meta, c0, c1));
    TZ_TRY(ensureMutTile(cache, store, id, loc.ti0, loc.ti1));
    const size_t off = TZ_TRY(byteOffset2D(meta, cache.tile, loc, elem_bytes));
    std::memcpy(cache.tile.bytes.data() + off, buf, elem_bytes);
    return ok();
}

Result<float> readScalarF32At(const TensorStore& store, const TensorMeta& meta, uint32_t id,
                              std::span<const size_t> coords, TileCacheConstND& cache) noexcept {
    const size_t off = TZ_TRY(locateND(store, meta, id, coords, cache, ensureConstTileLinear));
    const uint8_t* p = cache.tile.bytes.data();
    const size_t len = cache.tile.bytes.size();
    if (meta.dtype == DType::f32) {
        const size_t b = TZ_TRY(elemRange(off, 4, len));
        // Copying into a local reads the value at any alignment.
        float v;
        std::memcpy(&v, p + b, 4);
        return v;
    }
    if (meta.dtype == DType::f16) {
        const size_t b = TZ_TRY(elemRange(off, 2, len));
        uint16_t h;
        std::memcpy(&h, p + b, 2);
        return f16ToF32(h);
    }
    // Other dtypes are refused only after locateND has run, so the cache may have moved to a new
    // tile despite the error.
    return fail(Error::InvalidArgument);
}

Status writeScalarFromF32At(const TensorStore& store, const TensorMeta& meta, uint32_t id,
                            std::span<const size_t> coords, TileCacheMutND& cache, float value) noexcept {
    const size_t off = TZ_TRY(locateND(store, meta, id, coords, cache, ensureMutTileLinear));
    uint8_t* p = cache.tile.bytes.data();
    const size_t len = cache.tile.bytes.size();
    if (meta.dtype == DType::f32) {
        const size_t b = TZ_TRY(elemRange(off, 4, len));
        std::memcpy(p + b, &value, 4);
        return ok();
    }
    if (meta.dtype == DType::f16) {
        const size_t b = TZ_TRY(elemRange(off, 2, len));
        const uint16_t h = f32ToF16(value);
        std::memcpy(p + b, &h, 2);
        return ok();
    }
    return fail(Error::InvalidArgument);
}

// ---- held tiles -------------------------------------------------------------------

template <bool Mut>
Status HeldTile<Mut>::acquire(uint32_t id, size_t ti0, size_t ti1) noexcept {
    // Unlike the caches, a holder compares no key: asking for the same tile again returns it and
    // borrows it afresh. When the borrow fails, held_ stays false and nothing is given back later.
    release();
    if constexpr (Mut) tile_ = TZ_TRY(store_->acquireTileMut(id, ti0, ti1));
    else tile_ = TZ_TRY(store_->acquireTileConst(id, ti0, ti1));
    held_ = true;
    return ok();
}

template <bool Mut>
Status HeldTile<Mut>::acquireLinear(uint32_t id, size_t tile) noexcept {
    release();
    if constexpr (Mut) TZ_TRY(store_->lendTileMutLinear(id, tile, tile_));
    else TZ_TRY(store_->lendTileConstLinear(id, tile, tile_));
    held_ = true;
    return ok();
}

template <bool Mut>
void HeldTile<Mut>::release() noexcept {
    if (!held_) return;
    giveBack(*store_, tile_);
    // tile_ keeps its old value, so ref() and bytes() are meaningful only while held() is true.
    held_ = false;
}

// The member definitions live in this source file and the header declares both instantiations
// extern, so without these two lines their users would not link.
template class HeldTile<false>;
template class HeldTile<true>;

}  // namespace tazu::cpu
