#include "storage/tiled_pack.h"

#include <cstring>

#include "backend/utils.h"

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
// tile and a matrix one run per row of each tile. The walk follows the packed
// order, so the packed side streams sequentially.
//
// "Items" are elements for unquantized types and whole blocks for quantized
// ones (the same walk over the block grid, block_bytes per item).

namespace {

bool fitsIn(size_t offset, size_t len, size_t size) {
    size_t end;
    return !__builtin_add_overflow(offset, len, &end) && end <= size;
}

struct RunCopy {
    const TiledTensor& t;
    std::span<const size_t> shape;       // in items
    std::span<const size_t> tile_shape;  // in items
    size_t item_bytes;
};

// Every tile must hold exactly its items and lie inside `data`; checked for
// all tiles before any byte moves.
Status checkTiles(const RunCopy& rc, std::span<size_t> coords, std::span<size_t> dims) {
    const TiledTensor& t = rc.t;
    for (size_t i = 0; i < t.numTiles(); ++i) {
        TZ_TRY(decodeTileCoords(i, t.tile_strides, t.tile_counts, coords));
        TZ_TRY(computeTileDimsND(rc.shape, rc.tile_shape, coords, dims));
        size_t items = TZ_TRY(mulAll(dims));
        size_t bytes = TZ_TRY(checkedMul(items, rc.item_bytes));
        TZ_ENSURE(t.tile_lens[i] == bytes, Error::InvalidArgument);
        TZ_ENSURE(fitsIn(t.tile_offsets[i], t.tile_lens[i], t.data.size()), Error::InvalidArgument);
    }
    return ok();
}

// Direction: true copies packed → tiles.
void copyRuns(const RunCopy& rc, uint8_t* packed, bool to_tiles, std::span<size_t> g) {
    const TiledTensor& t = rc.t;
    const size_t r = rc.shape.size();
    const size_t* S = rc.shape.data();
    const size_t* TS = rc.tile_shape.data();
    const size_t* counts = t.tile_counts.data();
    const size_t* tstrides = t.tile_strides.data();
    uint8_t* base = t.data.data();

    size_t k = r - 1;
    while (k > 0 && counts[k] == 1) --k;
    // These products are bounded by the packed length already checked.
    size_t inner = 1;
    for (size_t i = k + 1; i < r; ++i) inner *= S[i];
    const size_t ib = rc.item_bytes;
    const size_t run_full = TS[k] * inner * ib;  // bytes of a run of an inner tile column
    const size_t last_col = counts[k] - 1;
    const size_t run_last = (S[k] - last_col * TS[k]) * inner * ib;
    const size_t stride_k = tstrides[k];

    for (size_t i = 0; i < k; ++i) g[i] = 0;
    for (;;) {
        // The tile row and the row within each tile of this packed row.
        size_t tile0 = 0, row = 0;
        for (size_t i = 0; i < k; ++i) {
            const size_t c = g[i] / TS[i];
            const size_t l = g[i] - c * TS[i];
            const size_t rest = S[i] - c * TS[i];
            const size_t e = TS[i] < rest ? TS[i] : rest;
            tile0 += c * tstrides[i];
            row = row * e + l;
        }
        size_t ti = tile0;
        for (size_t c = 0; c < last_col; ++c, ti += stride_k) {
            uint8_t* tile = base + t.tile_offsets[ti] + row * run_full;
            if (to_tiles) std::memcpy(tile, packed, run_full);
            else std::memcpy(packed, tile, run_full);
            packed += run_full;
        }
        uint8_t* tile = base + t.tile_offsets[ti] + row * run_last;
        if (to_tiles) std::memcpy(tile, packed, run_last);
        else std::memcpy(packed, tile, run_last);
        packed += run_last;

        // Next packed row over the axes before k.
        size_t i = k;
        for (; i > 0; --i) {
            if (++g[i - 1] < S[i - 1]) break;
            g[i - 1] = 0;
        }
        if (i == 0) return;
    }
}

// Scratch of the tensor's rank: inline up to rank 8.
struct Scratch {
    SmallVec a, b, c, d;
    static Result<Scratch> make(Allocator& al, size_t r) {
        Scratch s;
        s.a = TZ_TRY(SmallVec::initWithLen(al, r));
        s.b = TZ_TRY(SmallVec::initWithLen(al, r));
        s.c = TZ_TRY(SmallVec::initWithLen(al, r));
        s.d = TZ_TRY(SmallVec::initWithLen(al, r));
        return s;
    }
};

Status scalarEntry(const TiledTensor& t, size_t given, size_t* packed_len) {
    TZ_ENSURE(!t.onDevice(), Error::InvalidArgument);
    const DTypeInfo info = dtypeInfo(t.dtype);
    TZ_ENSURE(!info.is_quantized, Error::InvalidArgument);
    TZ_ENSURE(t.rank != 0 && t.allocator && t.shape.size() == t.rank, Error::InvalidArgument);
    size_t elems = TZ_TRY(elemCount(t.shape));
    *packed_len = TZ_TRY(checkedMul(elems, info.block_bytes));
    TZ_ENSURE(given >= *packed_len, Error::InvalidArgument);
    return ok();
}

Status scalarCopy(const TiledTensor& t, uint8_t* packed, bool to_tiles) {
    Scratch s = TZ_TRY(Scratch::make(*t.allocator, t.rank));
    RunCopy rc{t, t.shape, t.tile_shape, dtypeInfo(t.dtype).block_bytes};
    TZ_TRY(checkTiles(rc, s.a.slice(), s.b.slice()));
    copyRuns(rc, packed, to_tiles, s.a.slice());
    return ok();
}

}  // namespace

Status TiledTensor::writeFromPackedScalar(std::span<const uint8_t> src) noexcept {
    size_t len;
    TZ_TRY(scalarEntry(*this, src.size(), &len));
    // The source is only read in this direction.
    return scalarCopy(*this, const_cast<uint8_t*>(src.data()), true);
}

Status TiledTensor::readToPackedScalar(std::span<uint8_t> dst) const noexcept {
    size_t len;
    TZ_TRY(scalarEntry(*this, dst.size(), &len));
    return scalarCopy(*this, dst.data(), false);
}

Status TiledTensor::forEachQuantBlock(std::optional<std::span<const uint8_t>> src,
                                      std::optional<std::span<uint8_t>> dst) noexcept {
    TZ_ENSURE(!onDevice(), Error::InvalidArgument);
    const DTypeInfo info = dtypeInfo(dtype);
    TZ_ENSURE(info.is_quantized, Error::InvalidArgument);
    TZ_ENSURE(rank != 0 && quant_axis < rank && allocator && shape.size() == rank, Error::InvalidArgument);
    size_t elems = TZ_TRY(elemCount(shape));
    size_t packed_len = TZ_TRY(requiredBytesForElems(dtype, elems));
    TZ_ENSURE(src || dst, Error::InvalidArgument);
    size_t given = src ? src->size() : dst->size();
    TZ_ENSURE(given >= packed_len, Error::InvalidArgument);

    Scratch s = TZ_TRY(Scratch::make(*allocator, rank));
    // Walk the block grid: the quantization axis counted in blocks.
    TZ_TRY(computeBlockShapeAxis(shape, info.block_elems, quant_axis, s.c.slice()));
    std::span<size_t> tile_blocks = s.d.slice();
    for (size_t i = 0; i < rank; ++i) tile_blocks[i] = tile_shape[i];
    if (tile_shape[quant_axis] % info.block_elems == 0) {
        tile_blocks[quant_axis] = tile_shape[quant_axis] / info.block_elems;
    } else {
        // Only a single tile along the axis can hold whole blocks then.
        TZ_ENSURE(tile_counts[quant_axis] == 1, Error::InvalidArgument);
        tile_blocks[quant_axis] = s.c[quant_axis];
    }
    RunCopy rc{*this, s.c.constSlice(), s.d.constSlice(), info.block_bytes};
    TZ_TRY(checkTiles(rc, s.a.slice(), s.b.slice()));
    if (src) copyRuns(rc, const_cast<uint8_t*>(src->data()), true, s.a.slice());
    else copyRuns(rc, dst->data(), false, s.a.slice());
    return ok();
}

Status TiledTensor::writeFromPackedQuant(std::span<const uint8_t> src) noexcept {
    return forEachQuantBlock(src, std::nullopt);
}

Status TiledTensor::readToPackedQuant(std::span<uint8_t> dst) const noexcept {
    // Reading only touches the destination; the record and tiles stay as they are.
    return const_cast<TiledTensor*>(this)->forEachQuantBlock(std::nullopt, dst);
}

}  // namespace tazu
