// Slice (a box of a larger tensor) and concatenation (tensors joined along
// one axis): element bytes moved unchanged, by whole inner blocks where the
// trailing axes are taken whole and untiled, else in runs bounded by tile edges.
#include <algorithm>
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/layout_copy_util.h"
#include "backend/cpu/exec/tile_access.h"

namespace tazu::cpu {

using namespace layout;

namespace {

// Switches both caches to the tiles holding `dcoord` / `scoord` and returns
// the element offsets inside them.
struct Located {
    size_t d_off;
    size_t s_off;
    size_t d_within[kMaxRank];
    size_t s_within[kMaxRank];
};

Result<Located> locateBoth(const TensorStore& store, const TensorMeta& dm, uint32_t dst, TileCacheMutND& dc,
                           const size_t* dcoord, const TensorMeta& sm, uint32_t src, TileCacheConstND& sc,
                           const size_t* scoord) noexcept {
    Located l;
    size_t dt[kMaxRank], st[kMaxRank];
    splitCoords(dm, dcoord, dt, l.d_within);
    splitCoords(sm, scoord, st, l.s_within);
    TZ_TRY(ensureMutTileLinear(dc, store, dst, TZ_TRY(linearTile(dm, dt)), dm.rank));
    TZ_TRY(ensureConstTileLinear(sc, store, src, TZ_TRY(linearTile(sm, st)), sm.rank));
    l.d_off = TZ_TRY(elemOffset(l.d_within, dc.strides, dm.rank));
    l.s_off = TZ_TRY(elemOffset(l.s_within, sc.strides, sm.rank));
    return l;
}

// Copies `count` contiguous elements, both ranges checked against their tiles.
Status copyRun(TileCacheMutND& dc, size_t d_off, const TileCacheConstND& sc, size_t s_off, size_t count,
               size_t e) noexcept {
    const size_t db = TZ_TRY(byteRange(d_off, count, e, dc.tile.bytes.size()));
    const size_t sb = TZ_TRY(byteRange(s_off, count, e, sc.tile.bytes.size()));
    std::memmove(dc.tile.bytes.data() + db, sc.tile.bytes.data() + sb, count * e);
    return ok();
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

// Element offset of tensor coordinates x (shifted by `shift` on `axis`) in
// the tile whose box starts at `lo`.
size_t offsetIn(const size_t* x, const size_t* lo, const size_t* strides, size_t r, size_t axis,
                size_t shift) noexcept {
    size_t off = 0;
    for (size_t d = 0; d < r; ++d) off += (x[d] + (d == axis ? shift : 0) - lo[d]) * strides[d];
    return off;
}

// Output tile `linear` of a concatenation: from each input it overlaps
// along the axis, the input tiles holding that part, row by row.
Status concatTile(const StepConcatScalar& step, const TensorStore& store, const TensorMeta& om,
                  const TensorMeta* im, const size_t* offsets, size_t e, size_t linear) noexcept {
    const size_t r = om.rank, last = r - 1, axis = step.axis;
    HeldMutTile d(store);
    TZ_TRY(d.acquireLinear(step.out, linear));
    size_t tc[kMaxRank], dstr[kMaxRank];
    TZ_TRY(decodeTileCoords(om, linear, std::span<size_t>(tc, r)));
    Box out;
    TZ_TRY(tileBox(om, d.ref(), tc, e, out, dstr));
    for (size_t i = 0; i < step.input_count; ++i) {
        const TensorMeta& m = im[i];
        // The part of the output tile input i fills, in the input's coordinates.
        Box part = out;
        part.lo[axis] = std::max(out.lo[axis], offsets[i]) - offsets[i];
        part.hi[axis] = std::min(out.hi[axis], offsets[i] + m.shape[axis]);
        if (part.hi[axis] <= offsets[i] + part.lo[axis]) continue;
        part.hi[axis] -= offsets[i];
        Box tiles;  // the input's tiles over that part
        tiles.rank = r;
        for (size_t k = 0; k < r; ++k) {
            tiles.lo[k] = part.lo[k] / m.tile_shape[k];
            tiles.hi[k] = (part.hi[k] - 1) / m.tile_shape[k] + 1;
        }
        // Each input tile: the rows of its part of the box.
        const auto each_tile = [&](const size_t* stc) -> Status {
            size_t tj[kMaxRank];
            const size_t last_lo = tiles.lo[last];
            for (size_t t = last_lo; t < tiles.hi[last]; ++t) {
                for (size_t k = 0; k < r; ++k) tj[k] = stc[k];
                tj[last] = t;
                HeldConstTile s(store);
                TZ_TRY(s.acquireLinear(step.inputs[i], TZ_TRY(encodeTileIndex(m, std::span<const size_t>(tj, r)))));
                Box in;
                size_t sstr[kMaxRank];
                TZ_TRY(tileBox(m, s.ref(), tj, e, in, sstr));
                Box sub = in;
                for (size_t k = 0; k < r; ++k) {
                    sub.lo[k] = std::max(in.lo[k], part.lo[k]);
                    sub.hi[k] = std::min(in.hi[k], part.hi[k]);
                }
                if (sub.empty()) continue;
                const size_t run = (sub.hi[last] - sub.lo[last]) * e;
                TZ_TRY(sub.forEachRow([&](const size_t* x) -> Status {
                    std::memcpy(d.bytes().data() + offsetIn(x, out.lo, dstr, r, axis, offsets[i]) * e,
                                s.bytes().data() + offsetIn(x, in.lo, sstr, r, axis, 0) * e, run);
                    return ok();
                }));
            }
            return ok();
        };
        TZ_TRY(tiles.forEachRow(each_tile));
    }
    return ok();
}

}  // namespace

Status sliceNDCopyScalar(TensorStore store, uint32_t dst, uint32_t src, uint8_t rank,
                         std::span<const size_t> starts) noexcept {
    const TensorMeta dm = TZ_TRY(store.meta(dst));
    const TensorMeta sm = TZ_TRY(store.meta(src));
    TZ_ENSURE(dm.dtype == sm.dtype, Error::InvalidArgument);
    TZ_ENSURE(dm.rank >= 1 && dm.rank <= kMaxRank && sm.rank == dm.rank && rank == dm.rank, Error::InvalidArgument);
    const size_t e = TZ_TRY(copyElemBytes(dm.dtype));
    TZ_TRY(checkMeta(dm));
    TZ_TRY(checkMeta(sm));
    const size_t r = dm.rank, last = r - 1;
    TZ_ENSURE(starts.size() >= r, Error::InvalidArgument);
    for (size_t d = 0; d < r; ++d) {
        TZ_ENSURE(dm.shape[d] != 0, Error::InvalidArgument);
        TZ_ENSURE(TZ_TRY(checkedAdd(starts[d], dm.shape[d])) <= sm.shape[d], Error::InvalidArgument);
    }
    // Trailing axes taken whole by single tiles on both sides.
    size_t k = 0;
    for (size_t d = r; d-- > 0;) {
        if (starts[d] != 0 || sm.shape[d] != dm.shape[d] || dm.tile_shape[d] < dm.shape[d] ||
            sm.tile_shape[d] < sm.shape[d])
            break;
        ++k;
    }
    TileCacheConstND sc;
    TileCacheMutND dc;
    CacheGuard<TileCacheConstND> sg(sc, store);
    CacheGuard<TileCacheMutND> dg(dc, store);
    size_t dcoord[kMaxRank] = {}, scoord[kMaxRank];

    if (k >= 1) {
        const size_t outer_rank = r - k;
        const size_t block = TZ_TRY(elemCountFromShape(dm.shape.data() + outer_rank, k));
        size_t ostr[kMaxRank];
        TZ_TRY(computePackedStrides(dm.shape.data(), outer_rank, ostr));
        const size_t outer = TZ_TRY(elemCountFromShape(dm.shape.data(), outer_rank));
        for (size_t o = 0; o < outer; ++o) {
            TZ_TRY(decodeLinearToCoords(o, ostr, dm.shape.data(), outer_rank, dcoord));
            for (size_t d = 0; d < r; ++d) scoord[d] = starts[d] + dcoord[d];
            const Located l = TZ_TRY(locateBoth(store, dm, dst, dc, dcoord, sm, src, sc, scoord));
            TZ_TRY(copyRun(dc, l.d_off, sc, l.s_off, block, e));
        }
        return ok();
    }

    size_t rstr[kMaxRank];
    TZ_TRY(computePackedStrides(dm.shape.data(), last, rstr));
    const size_t rows = TZ_TRY(elemCountFromShape(dm.shape.data(), last));
    const size_t w = dm.shape[last];
    for (size_t row = 0; row < rows; ++row) {
        TZ_TRY(decodeLinearToCoords(row, rstr, dm.shape.data(), last, dcoord));
        size_t j = 0;
        while (j < w) {
            dcoord[last] = j;
            for (size_t d = 0; d < r; ++d) scoord[d] = starts[d] + dcoord[d];
            const Located l = TZ_TRY(locateBoth(store, dm, dst, dc, dcoord, sm, src, sc, scoord));
            const size_t run = std::min({dm.tile_shape[last] - l.d_within[last], w - j,
                                         sm.tile_shape[last] - l.s_within[last]});
            TZ_TRY(copyRun(dc, l.d_off, sc, l.s_off, run, e));
            j += run;
        }
    }
    return ok();
}

Status concatScalar(const StepConcatScalar& step, TensorStore store) noexcept {
    const TensorMeta om = TZ_TRY(store.meta(step.out));
    TZ_ENSURE(om.rank >= 1 && om.rank <= kMaxRank && step.axis < om.rank, Error::InvalidArgument);
    // The record holds at most MAX_CONCAT_INPUTS ids; a larger count would
    // read past them.
    TZ_ENSURE(step.input_count != 0 && step.input_count <= MAX_CONCAT_INPUTS, Error::InvalidArgument);
    const size_t e = TZ_TRY(copyElemBytes(om.dtype));
    TZ_TRY(checkMeta(om));
    const size_t r = om.rank, axis = step.axis;
    const size_t n_in = step.input_count;
    TensorMeta im[MAX_CONCAT_INPUTS];
    size_t offsets[MAX_CONCAT_INPUTS];
    size_t total = 0;
    for (size_t i = 0; i < n_in; ++i) {
        im[i] = TZ_TRY(store.meta(step.inputs[i]));
        const TensorMeta& m = im[i];
        TZ_ENSURE(m.dtype == om.dtype && m.rank == om.rank, Error::InvalidArgument);
        TZ_TRY(checkMeta(m));
        for (size_t d = 0; d < r; ++d)
            if (d != axis) TZ_ENSURE(m.shape[d] == om.shape[d], Error::InvalidArgument);
        offsets[i] = total;
        total = TZ_TRY(checkedAdd(total, m.shape[axis]));
    }
    TZ_ENSURE(total == om.shape[axis], Error::InvalidArgument);

    for (size_t d = 0; d < r; ++d)
        if (om.shape[d] == 0) return ok();
    // Output tile by tile, each from the input tiles it overlaps, row by row
    // along the last axis: walked element by element along the axis, an
    // axis-0 concatenation of two 2048 x 2048 matrices took 120 ms.
    const size_t tiles = TZ_TRY(elemCount(om.tile_counts));
    for (size_t t = 0; t < tiles; ++t) TZ_TRY(concatTile(step, store, om, im, offsets, e, t));
    return ok();
}

}  // namespace tazu::cpu
