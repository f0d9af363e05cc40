/*
 * Turns logical coordinates of tiled tensors into pointers to contiguous rows in tile memory, or
 * into single integers. An access picks the tile from the coordinates, has it lent through the
 * caller's cache, works out the byte offset inside it, and checks the extent against the tile's
 * byte size before a pointer is handed out. The run forms also report how many further rows and
 * heads can be reached by stride, so kernels can walk them without a new lookup. Shape, type,
 * stride or range mismatches come back as InvalidArgument.
 */
#include "backend/cpu/exec/attention_access.h"

#include <cstring>

namespace tazu::cpu {

namespace {

// Both return false on overflow, so an && chain of them stops before a wrapped value is used.
bool mulOk(size_t a, size_t b, size_t* r) noexcept { return !__builtin_mul_overflow(a, b, r); }
bool addOk(size_t a, size_t b, size_t* r) noexcept { return !__builtin_add_overflow(a, b, r); }

// Byte offset of element `idx` (all axes but the last) inside the tile that
// holds it; the tile must be of type `dt` with non-negative byte strides.
template <class Ref>
Result<size_t> localOffset(const Ref& tile, const TensorMeta& meta, DType dt, const size_t* idx, size_t axes) noexcept {
    TZ_ENSURE(tile.rank == meta.rank && tile.dtype == dt, Error::InvalidArgument);
    size_t off = 0;
    for (size_t a = 0; a < axes; ++a) {
        const int64_t s = tile.strides_mem[a];
        TZ_ENSURE(s >= 0, Error::InvalidArgument);
        // The remainder relies on tileOf having run first, since that refuses a zero tile extent.
        // The result is then held against the tile's own extent, which may be smaller than the
        // nominal one.
        const size_t local = idx[a] % meta.tile_shape[a];
        TZ_ENSURE(local < tile.shape_mem[a], Error::InvalidArgument);
        size_t part;
        TZ_ENSURE(mulOk(local, size_t(s), &part) && addOk(off, part, &off), Error::InvalidArgument);
    }
    return off;
}

// Linear index of the tile holding element `idx` (one coordinate per axis).
Result<size_t> tileOf(const TensorMeta& meta, const size_t* idx) noexcept {
    TZ_ENSURE(meta.tile_shape.size() == meta.rank && meta.shape.size() == meta.rank, Error::InvalidArgument);
    size_t coords[kMaxRank] = {};
    for (size_t a = 0; a < meta.rank; ++a) {
        TZ_ENSURE(idx[a] < meta.shape[a] && meta.tile_shape[a] != 0, Error::InvalidArgument);
        // With tiles of 64, index 200 gives tile coordinate 3 here and local index 8 in
        // localOffset.
        coords[a] = idx[a] / meta.tile_shape[a];
    }
    return encodeTileIndex(meta, {coords, meta.rank});
}

// The defaults describe a lone head, for which no stride is needed.
struct Heads {
    size_t n = 1, stride = 0;
};

// The heads from h to the end of the tile when the last row of the last one
// ends inside it too (`end`: where head h's last row ends), else h alone.
template <class Ref>
Heads headsAfter(const Ref& ref, const TensorMeta& meta, size_t h, size_t end) noexcept {
    // For h = 5 in a tile of 8 heads this leaves 3, head h included. localOffset has already shown
    // the remainder to be below the extent, so the subtraction cannot wrap.
    const size_t n = ref.shape_mem[2] - h % meta.tile_shape[2];
    size_t last, head_end;
    // With 3 heads left, a head stride of 256 and end = 1000, the last head ends at 1512. If that
    // passes the tile's bytes, the caller still gets head h alone rather than an error.
    if (n >= 1 && ref.strides_mem[2] >= 0 && mulOk(n - 1, size_t(ref.strides_mem[2]), &last) &&
        addOk(end, last, &head_end) && head_end <= ref.bytes.size())
        return {n, size_t(ref.strides_mem[2])};
    return {};
}

// A single tile along the last axis means a row is never split. The result is the element size in
// bytes; every type but f16 yields 4, so callers pass f16 or a four-byte type.
Result<size_t> rank4Row(const TensorMeta& meta, DType dt, size_t width) noexcept {
    TZ_ENSURE(meta.rank == 4 && meta.dtype == dt && meta.shape.size() == 4, Error::InvalidArgument);
    TZ_ENSURE(meta.tile_counts.size() == 4 && meta.tile_counts[3] == 1 && meta.shape[3] == width,
              Error::InvalidArgument);
    return dt == DType::f16 ? 2 : 4;
}

}  // namespace

Result<RowRun> rowRun(const TensorStore& store, uint32_t id, const TensorMeta& meta, DType dt, size_t b, size_t t,
                      size_t h, size_t width, TileCacheConstND& cache) noexcept {
    const size_t esz = TZ_TRY(rank4Row(meta, dt, width));
    const size_t idx[4] = {b, t, h, 0};
    const size_t tile = TZ_TRY(tileOf(meta, idx));
    TZ_TRY(ensureConstTileLinear(cache, store, id, tile, 4));
    const TileRefConst& ref = cache.tile;
    const size_t off = TZ_TRY(localOffset(ref, meta, dt, idx, 3));
    // Kernels load neighbouring elements directly, so the last axis must be packed.
    TZ_ENSURE(ref.strides_mem[3] == int64_t(esz) && ref.strides_mem[1] >= 0, Error::InvalidArgument);
    const size_t stride = size_t(ref.strides_mem[1]);
    // At least 1, because localOffset bounded the local index, so rows - 1 below cannot wrap. It
    // counts to the end of the tile's extent, so callers cut the run to the keys they want.
    const size_t rows = ref.shape_mem[1] - t % meta.tile_shape[1];
    // The last row of the run must end inside the tile.
    size_t last, row_bytes, end;
    // With offset 512, 4 rows of stride 256 and 64 f32 elements, end is 512 + 768 + 256 = 1536. No
    // padding is required after the last row.
    TZ_ENSURE(mulOk(rows - 1, stride, &last) && mulOk(width, esz, &row_bytes) && addOk(off, last, &end) &&
                  addOk(end, row_bytes, &end) && end <= ref.bytes.size(),
              Error::InvalidArgument);
    const Heads hs = headsAfter(ref, meta, h, end);
    return RowRun{ref.bytes.data() + off, stride, rows, hs.n, hs.stride};
}

namespace {

// Lends the tile holding row (b, l, h) of an f32 [B, L, H, width] tensor
// into `cache` and gives the row's byte offset within it.
Result<size_t> lendRowMut(const TensorStore& store, uint32_t id, const TensorMeta& meta, size_t b, size_t l,
                          size_t h, size_t width, TileCacheMutND& cache) noexcept {
    TZ_TRY(rank4Row(meta, DType::f32, width));
    const size_t idx[4] = {b, l, h, 0};
    const size_t tile = TZ_TRY(tileOf(meta, idx));
    TZ_TRY(ensureMutTileLinear(cache, store, id, tile, 4));
    const size_t off = TZ_TRY(localOffset(cache.tile, meta, DType::f32, idx, 3));
    TZ_ENSURE(cache.tile.strides_mem[3] == 4, Error::InvalidArgument);
    return off;
}

}  // namespace

Result<RowRunMut> rowRunMut(const TensorStore& store, uint32_t id, const TensorMeta& meta, size_t b, size_t l,
                            size_t h, size_t width, TileCacheMutND& cache) noexcept {
    const size_t off = TZ_TRY(lendRowMut(store, id, meta, b, l, h, width, cache));
    const TileRefMut& ref = cache.tile;
    TZ_ENSURE(ref.strides_mem[1] >= 0, Error::InvalidArgument);
    const size_t stride = size_t(ref.strides_mem[1]);
    const size_t rows = ref.shape_mem[1] - l % meta.tile_shape[1];
    size_t last, end;
    TZ_ENSURE(mulOk(rows - 1, stride, &last) && addOk(off, last, &end) && addOk(end, width * 4, &end) &&
                  end <= ref.bytes.size(),
              Error::InvalidArgument);
    const Heads hs = headsAfter(ref, meta, h, end);
    return RowRunMut{ref.bytes.data() + off, stride, rows, hs.n, hs.stride};
}

Result<uint8_t*> rowMut(const TensorStore& store, uint32_t id, const TensorMeta& meta, size_t b, size_t l, size_t h,
                        size_t width, TileCacheMutND& cache) noexcept {
    const size_t off = TZ_TRY(lendRowMut(store, id, meta, b, l, h, width, cache));
    size_t end;
    // Just this one row has to fit, so the time stride plays no part beyond the offset.
    TZ_ENSURE(addOk(off, width * 4, &end) && end <= cache.tile.bytes.size(), Error::InvalidArgument);
    return cache.tile.bytes.data() + off;
}

// For rank 1 the second index is ignored, because the tile lookup and the offset both stop at the
// tensor's rank.
Result<int32_t> readI32(const TensorStore& store, uint32_t id, const TensorMeta& meta, size_t i0, size_t i1,
                        TileCacheConstND& cache) noexcept {
    TZ_ENSURE((meta.rank == 1 || meta.rank == 2) && meta.dtype == DType::i32, Error::InvalidArgument);
    TZ_ENSURE(meta.tile_counts.size() == meta.rank && meta.tile_strides.size() == meta.rank, Error::InvalidArgument);
    const size_t idx[2] = {i0, i1};
    const size_t tile = TZ_TRY(tileOf(meta, idx));
    TZ_TRY(ensureConstTileLinear(cache, store, id, tile, meta.rank));
    const TileRefConst& ref = cache.tile;
    const size_t off = TZ_TRY(localOffset(ref, meta, DType::i32, idx, meta.rank));
    // Testing off first keeps the subtraction from wrapping.
    TZ_ENSURE(off <= ref.bytes.size() && ref.bytes.size() - off >= 4, Error::InvalidArgument);
    int32_t v;
    // Copying the bytes avoids any alignment demand on the tile's storage.
    std::memcpy(&v, ref.bytes.data() + off, 4);
    return v;
}

}  // namespace tazu::cpu
