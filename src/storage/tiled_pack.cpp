#include "storage/tiled_pack.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "core/utils.h"

namespace tazu {

// ---------------------------------------------------------------------------
// Coordinate helpers

Status computeBlockShapeAxis(std::span<const size_t> shape, size_t block_len, size_t axis,
                             std::span<size_t> out) noexcept {
    TZ_ENSURE(out.size() == shape.size() && !shape.empty() && block_len != 0 && axis < shape.size(),
              Error::InvalidArgument);
    TZ_ENSURE(shape[axis] % block_len == 0, Error::InvalidArgument);
    for (size_t i = 0; i < shape.size(); ++i) out[i] = shape[i];
    out[axis] = shape[axis] / block_len;
    return ok();
}

Result<size_t> globalBlockIndex(std::span<const size_t> tile_shape, std::span<const size_t> tile_coords,
                                std::span<const size_t> local_block_coords, std::span<const size_t> packed_block_strides,
                                std::span<const size_t> packed_block_grid, size_t block_len, size_t axis) noexcept {
    const size_t r = tile_shape.size();
    TZ_ENSURE(tile_coords.size() == r && local_block_coords.size() == r && packed_block_strides.size() == r &&
                  packed_block_grid.size() == r && axis < r && block_len != 0,
              Error::InvalidArgument);
    size_t idx = 0;
    for (size_t d = 0; d < r; ++d) {
        size_t start = TZ_TRY(checkedMul(tile_shape[d], tile_coords[d]));
        size_t g;
        if (d == axis) {
            TZ_ENSURE(start % block_len == 0, Error::InvalidArgument);
            g = TZ_TRY(checkedAdd(start / block_len, local_block_coords[d]));
        } else {
            g = TZ_TRY(checkedAdd(start, local_block_coords[d]));
        }
        TZ_ENSURE(g < packed_block_grid[d], Error::InvalidArgument);
        idx = TZ_TRY(checkedAdd(idx, TZ_TRY(checkedMul(g, packed_block_strides[d]))));
    }
    return idx;
}

Status computePackedStridesElems(std::span<const size_t> shape, std::span<size_t> out) noexcept {
    TZ_ENSURE(!shape.empty() && out.size() == shape.size(), Error::InvalidArgument);
    size_t s = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        out[i] = s;
        if (i > 0) s = TZ_TRY(checkedMul(s, shape[i]));
    }
    return ok();
}

Status decodeLinearIndex(size_t index, std::span<const size_t> strides, std::span<const size_t> shape,
                         std::span<size_t> out) noexcept {
    TZ_ENSURE(strides.size() == shape.size() && out.size() == shape.size(), Error::InvalidArgument);
    for (size_t i = 0; i < shape.size(); ++i) {
        TZ_ENSURE(strides[i] != 0, Error::InvalidArgument);
        out[i] = index / strides[i];
        index %= strides[i];
        TZ_ENSURE(out[i] < shape[i], Error::InvalidArgument);
    }
    return ok();
}

// ---------------------------------------------------------------------------
// Run copy
//
// Both orders are row-major boxes, so the conversion moves whole contiguous
// runs: along the last axis whose tiles do not span the whole tensor (axis k),
// every tile row holds e_k × inner consecutive items in both orders, where
// inner is the product of the extents of the axes after k (each covered by a
// single tile). A one-tile tensor is one run, a rank-1 tensor one run per
// tile and a matrix one run per row of each tile.
//
// The walk takes one band of tiles (fixed tile coordinates on the axes before
// k) and a group of neighbouring tiles along k at a time, and runs through the
// band's rows: the packed side then sees about kGroupBytes of consecutive
// bytes per row while only a handful of tiles are streamed at once. Large
// tensors are copied with streaming stores, which skip reading the
// destination lines first and keep a copy that will not fit in cache from
// evicting everything else.
//
// "Items" are elements for unquantized types and whole blocks for quantized
// ones (the same walk over the block grid, block_bytes per item).

namespace {

constexpr size_t kGroupBytes = 4096;
constexpr size_t kStreamMinBytes = size_t(8) << 20;

bool fitsIn(size_t offset, size_t len, size_t size) {
    size_t end;
    return !__builtin_add_overflow(offset, len, &end) && end <= size;
}

// memcpy with non-temporal stores for the 32-byte aligned body of `dst`.
void streamCopy(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n < 64) {
        std::memcpy(dst, src, n);
        return;
    }
    const size_t head = (size_t(0) - reinterpret_cast<uintptr_t>(dst)) & 31;
    std::memcpy(dst, src, head);
    dst += head;
    src += head;
    n -= head;
    size_t i = 0;
    // Long runs: four pages at a time, a line from each in turn, which keeps
    // more DRAM pages busy than one sequential stream does.
    for (; i + 4 * 4096 <= n; i += 4 * 4096) {
        for (size_t off = 0; off < 4096; off += 64) {
            for (size_t p = 0; p < 4 * 4096; p += 4096) {
                const uint8_t* s = src + i + p + off;
                _mm_prefetch(reinterpret_cast<const char*>(s) + 256, _MM_HINT_T0);
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
                _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + p + off), a);
                _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + p + off + 32), b);
            }
        }
    }
    for (; i + 128 <= n; i += 128) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 96));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 64), c);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 96), d);
    }
    for (; i + 32 <= n; i += 32)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    std::memcpy(dst + i, src + i, n - i);
}

struct RunCopy {
    const TiledTensor& t;
    std::span<const size_t> shape;       // in items
    std::span<const size_t> tile_shape;  // in items
    size_t item_bytes;
    // The rows of axis 0 copied; the packed side holds these rows only.
    size_t row0 = 0, row1 = 0;
};

// Every tile the rows [row0, row1) lie in must hold exactly its items and lie
// inside `data`; checked before any byte moves. Tiles are numbered row-major,
// so those of the bands of axis 0 the rows cross are one range: a tensor
// filled a few rows at a time has each tile checked about once.
Status checkTiles(const RunCopy& rc, std::span<size_t> coords, std::span<size_t> dims) {
    const TiledTensor& t = rc.t;
    const size_t band = rc.tile_shape[0], per_band = t.tile_strides[0];
    TZ_ENSURE(band != 0 && per_band != 0 && t.numTiles() % per_band == 0, Error::InvalidArgument);
    const size_t first = rc.row0 / band * per_band;
    const size_t last = std::min(t.numTiles(), TZ_TRY(checkedMul(TZ_TRY(checkedAdd(rc.row1, band - 1)) / band, per_band)));
    for (size_t i = first; i < last; ++i) {
        TZ_TRY(decodeTileCoords(i, t.tile_strides, t.tile_counts, coords));
        TZ_TRY(computeTileDimsND(rc.shape, rc.tile_shape, coords, dims));
        size_t items = TZ_TRY(mulAll(dims));
        size_t bytes = TZ_TRY(checkedMul(items, rc.item_bytes));
        TZ_ENSURE(t.tile_lens[i] == bytes, Error::InvalidArgument);
        TZ_ENSURE(fitsIn(t.tile_offsets[i], t.tile_lens[i], t.data.size()), Error::InvalidArgument);
    }
    return ok();
}

// Scratch of rank length: band tile coordinates, band extents, local row
// coordinates and packed item strides.
struct WalkScratch {
    std::span<size_t> band, ext, local, pstride;
};

// Copies every run of rows [row0, row1) of axis 0, packed → tiles when
// `to_tiles`, else tiles → packed. Every size here is bounded by the packed
// length or a tile length, both checked for overflow before.
template <bool kStream>
void copyRuns(const RunCopy& rc, uint8_t* packed, bool to_tiles, const WalkScratch& ws) {
    const TiledTensor& t = rc.t;
    const size_t r = rc.shape.size();
    const size_t* S = rc.shape.data();
    const size_t* TS = rc.tile_shape.data();
    const size_t* counts = t.tile_counts.data();
    const size_t* tstrides = t.tile_strides.data();
    uint8_t* const base = t.data.data();
    const size_t ib = rc.item_bytes;
    const size_t row0 = rc.row0, row1 = rc.row1;

    auto copy = [&](uint8_t* tile, uint8_t* pk, size_t n) {
        uint8_t* dst = to_tiles ? tile : pk;
        const uint8_t* src = to_tiles ? pk : tile;
        if constexpr (kStream) streamCopy(dst, src, n);
        else std::memcpy(dst, src, n);
    };

    size_t k = r - 1;
    while (k > 0 && counts[k] == 1) --k;
    size_t inner = 1;
    for (size_t i = k + 1; i < r; ++i) inner *= S[i];
    for (size_t i = r; i-- > 0;) ws.pstride[i] = i + 1 == r ? 1 : ws.pstride[i + 1] * S[i + 1];
    const size_t first_item = row0 * ws.pstride[0];  // of the packed side
    const size_t last_band = (row1 + TS[0] - 1) / TS[0];

    if (k == 0) {
        // Only axis 0 is split: each tile holds whole rows, one run per tile.
        for (size_t c = row0 / TS[0]; c < last_band; ++c) {
            const size_t lo = c * TS[0] > row0 ? c * TS[0] : row0;
            const size_t end = (c + 1) * TS[0] < S[0] ? (c + 1) * TS[0] : S[0];
            const size_t hi = end < row1 ? end : row1;
            copy(base + t.tile_offsets[c * tstrides[0]] + (lo - c * TS[0]) * inner * ib,
                 packed + (lo - row0) * inner * ib, (hi - lo) * inner * ib);
        }
        if constexpr (kStream) _mm_sfence();
        return;
    }

    const size_t run_full = TS[k] * inner * ib;  // a run of a tile inside axis k
    const size_t group = run_full >= kGroupBytes ? 1 : (kGroupBytes + run_full - 1) / run_full;

    for (size_t i = 0; i < k; ++i) ws.band[i] = 0;
    ws.band[0] = row0 / TS[0];
    for (;;) {
        // One band: its first tile, its extents and its rows within [row0, row1).
        size_t tile0 = 0, per_row0 = 1;
        for (size_t i = 0; i < k; ++i) {
            const size_t rest = S[i] - ws.band[i] * TS[i];
            ws.ext[i] = TS[i] < rest ? TS[i] : rest;
            tile0 += ws.band[i] * tstrides[i];
            if (i > 0) per_row0 *= ws.ext[i];
        }
        const size_t start0 = ws.band[0] * TS[0];
        const size_t lo0 = (row0 > start0 ? row0 : start0) - start0;
        const size_t hi0 = (row1 < start0 + ws.ext[0] ? row1 : start0 + ws.ext[0]) - start0;
        for (size_t g0 = 0; g0 < counts[k]; g0 += group) {
            const size_t g1 = g0 + group < counts[k] ? g0 + group : counts[k];
            ws.local[0] = lo0;
            for (size_t i = 1; i < k; ++i) ws.local[i] = 0;
            for (size_t row = lo0 * per_row0; row < hi0 * per_row0; ++row) {
                size_t pk = g0 * TS[k] * inner;
                for (size_t i = 0; i < k; ++i) pk += (ws.band[i] * TS[i] + ws.local[i]) * ws.pstride[i];
                uint8_t* p = packed + (pk - first_item) * ib;
                for (size_t c = g0; c < g1; ++c) {
                    const size_t rest = S[k] - c * TS[k];
                    const size_t run = (TS[k] < rest ? TS[k] : rest) * inner * ib;
                    copy(base + t.tile_offsets[tile0 + c * tstrides[k]] + row * run, p, run);
                    p += run;
                }
                for (size_t i = k; i-- > 0;) {
                    if (++ws.local[i] < ws.ext[i]) break;
                    ws.local[i] = 0;
                }
            }
        }
        // Next band over the axes before k; axis 0 stops at the last row's band.
        size_t i = k;
        for (; i > 0; --i) {
            if (++ws.band[i - 1] < (i == 1 ? last_band : counts[i - 1])) break;
            ws.band[i - 1] = 0;
        }
        if (i == 0) break;
    }
    if constexpr (kStream) _mm_sfence();
}

void copyAllRuns(const RunCopy& rc, uint8_t* packed, size_t packed_len, bool to_tiles, const WalkScratch& ws) {
    if (packed_len >= kStreamMinBytes) copyRuns<true>(rc, packed, to_tiles, ws);
    else copyRuns<false>(rc, packed, to_tiles, ws);
}

// Six rows of the tensor's rank: on the stack up to rank 8, so a small read
// or write (one per model call) allocates nothing.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Status init(Allocator& al, size_t r) noexcept {
        rank_ = r;
        if (r <= kMaxTileRank) {
            base_ = stack_;
            return ok();
        }
        heap_ = TZ_TRY(SmallVec::initWithLen(al, 6 * r));
        base_ = heap_.data();
        return ok();
    }
    // 0, 1: tile coordinates and extents while checking; then the walk's four.
    std::span<size_t> row(size_t i) noexcept { return {base_ + i * rank_, rank_}; }
    WalkScratch walk() noexcept { return {row(0), row(1), row(4), row(5)}; }

private:
    size_t stack_[6 * kMaxTileRank];
    SmallVec heap_;
    size_t* base_ = nullptr;
    size_t rank_ = 0;
};

// A tensor seen as items: its shape and tile shape in elements, or in
// blocks of the block grid for a quantized type (the quantization axis
// counted in blocks), and the bytes of one item.
struct Items {
    std::span<const size_t> shape, tile;
    size_t item_bytes = 0;
};

Result<Items> itemsOf(const TiledTensor& t, Scratch& s) {
    TZ_ENSURE(!t.onDevice(), Error::InvalidArgument);
    TZ_ENSURE(t.rank != 0 && t.allocator && t.shape.size() == t.rank, Error::InvalidArgument);
    const DTypeInfo info = dtypeInfo(t.dtype);
    if (!info.is_quantized) return Items{t.shape, t.tile_shape, info.block_bytes};
    TZ_ENSURE(t.quant_axis < t.rank, Error::InvalidArgument);
    const size_t axis = t.quant_axis;
    TZ_TRY(computeBlockShapeAxis(t.shape, info.block_elems, axis, s.row(2)));
    std::span<size_t> tile_blocks = s.row(3);
    for (size_t i = 0; i < t.rank; ++i) tile_blocks[i] = t.tile_shape[i];
    if (t.tile_shape[axis] % info.block_elems == 0) {
        tile_blocks[axis] = t.tile_shape[axis] / info.block_elems;
    } else {
        // Only a single tile along the axis can hold whole blocks then.
        TZ_ENSURE(t.tile_counts[axis] == 1, Error::InvalidArgument);
        tile_blocks[axis] = s.row(2)[axis];
    }
    return Items{s.row(2), s.row(3), info.block_bytes};
}

// Bytes of one row of axis 0 in packed order.
Result<size_t> rowBytes(const Items& it) {
    size_t n = it.item_bytes;
    for (size_t i = 1; i < it.shape.size(); ++i) n = TZ_TRY(checkedMul(n, it.shape[i]));
    return n;
}

// Rows [row0, row1) of axis 0 (in items; a row1 of SIZE_MAX means every row)
// between the tiles and `packed`, which holds those rows only (at least
// `given` bytes of it may be touched). Large tensors are copied with
// streaming stores, whatever part of them moves.
Status copyPackedRows(const TiledTensor& t, bool quantized, size_t row0, size_t row1, uint8_t* packed,
                      size_t given, bool to_tiles) {
    TZ_ENSURE(dtypeInfo(t.dtype).is_quantized == quantized && t.allocator, Error::InvalidArgument);
    Scratch s;
    TZ_TRY(s.init(*t.allocator, t.rank));
    const Items it = TZ_TRY(itemsOf(t, s));
    if (row1 == SIZE_MAX) row1 = it.shape[0];
    TZ_ENSURE(row0 <= row1 && row1 <= it.shape[0], Error::InvalidArgument);
    const size_t row_bytes = TZ_TRY(rowBytes(it));
    const size_t packed_len = TZ_TRY(checkedMul(row_bytes, it.shape[0]));
    TZ_ENSURE(given >= (row1 - row0) * row_bytes, Error::InvalidArgument);
    RunCopy rc{t, it.shape, it.tile, it.item_bytes, row0, row1};
    TZ_TRY(checkTiles(rc, s.row(0), s.row(1)));
    if (row0 < row1) copyAllRuns(rc, packed, packed_len, to_tiles, s.walk());
    return ok();
}

Status copyPacked(const TiledTensor& t, bool quantized, uint8_t* packed, size_t given, bool to_tiles) {
    return copyPackedRows(t, quantized, 0, SIZE_MAX, packed, given, to_tiles);
}

}  // namespace

// The source is only read in the writing direction.
Status TiledTensor::writeFromPackedScalar(std::span<const uint8_t> src) noexcept {
    return copyPacked(*this, false, const_cast<uint8_t*>(src.data()), src.size(), true);
}

Status TiledTensor::readToPackedScalar(std::span<uint8_t> dst) const noexcept {
    return copyPacked(*this, false, dst.data(), dst.size(), false);
}

Status TiledTensor::forEachQuantBlock(std::optional<std::span<const uint8_t>> src,
                                      std::optional<std::span<uint8_t>> dst) noexcept {
    TZ_ENSURE(src || dst, Error::InvalidArgument);
    if (src) return copyPacked(*this, true, const_cast<uint8_t*>(src->data()), src->size(), true);
    return copyPacked(*this, true, dst->data(), dst->size(), false);
}

Status TiledTensor::writeFromPackedQuant(std::span<const uint8_t> src) noexcept {
    return forEachQuantBlock(src, std::nullopt);
}

Status TiledTensor::readToPackedQuant(std::span<uint8_t> dst) const noexcept {
    // Reading only touches the destination; the record and tiles stay as they are.
    return const_cast<TiledTensor*>(this)->forEachQuantBlock(std::nullopt, dst);
}

Result<size_t> TiledTensor::packedRowBytes() const noexcept {
    TZ_ENSURE(allocator, Error::InvalidArgument);
    Scratch s;
    TZ_TRY(s.init(*allocator, rank));
    return rowBytes(TZ_TRY(itemsOf(*this, s)));
}

namespace {

// Whole rows [first_row, first_row + rows / row bytes) between the tiles and `rows`.
Status copyWholeRows(const TiledTensor& t, size_t first_row, uint8_t* rows, size_t len, bool to_tiles) {
    const size_t row_bytes = TZ_TRY(t.packedRowBytes());
    TZ_ENSURE(row_bytes != 0 && len % row_bytes == 0, Error::InvalidArgument);
    const size_t end = TZ_TRY(checkedAdd(first_row, len / row_bytes));
    TZ_ENSURE(end != SIZE_MAX, Error::InvalidArgument);
    return copyPackedRows(t, dtypeInfo(t.dtype).is_quantized, first_row, end, rows, len, to_tiles);
}

}  // namespace

Status TiledTensor::writePackedRows(size_t first_row, std::span<const uint8_t> rows) noexcept {
    return copyWholeRows(*this, first_row, const_cast<uint8_t*>(rows.data()), rows.size(), true);
}

Status TiledTensor::readPackedRows(size_t first_row, std::span<uint8_t> rows) const noexcept {
    return copyWholeRows(*this, first_row, rows.data(), rows.size(), false);
}

Status TiledTensor::checkPackedTiles() const noexcept {
    TZ_ENSURE(allocator, Error::InvalidArgument);
    Scratch s;
    TZ_TRY(s.init(*allocator, rank));
    const Items it = TZ_TRY(itemsOf(*this, s));
    const RunCopy rc{*this, it.shape, it.tile, it.item_bytes, 0, it.shape[0]};
    return checkTiles(rc, s.row(0), s.row(1));
}

}  // namespace tazu
