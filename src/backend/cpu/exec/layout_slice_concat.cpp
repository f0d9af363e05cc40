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

    // Outer axes: every axis but `axis`.
    size_t outer_shape[kMaxRank];
    size_t outer_rank = 0;
    for (size_t d = 0; d < r; ++d)
        if (d != axis) outer_shape[outer_rank++] = om.shape[d];
    const size_t outer = TZ_TRY(elemCountFromShape(outer_shape, outer_rank));
    size_t ostr[kMaxRank];
    TZ_TRY(computePackedStrides(outer_shape, outer_rank, ostr));

    const size_t n_in = step.input_count;
    TensorMeta im[MAX_CONCAT_INPUTS];
    size_t offsets[MAX_CONCAT_INPUTS];
    size_t total = 0;
    bool one_tile = true;
    for (size_t d = 0; d < r; ++d) one_tile = one_tile && om.tile_shape[d] >= om.shape[d];
    for (size_t i = 0; i < n_in; ++i) {
        im[i] = TZ_TRY(store.meta(step.inputs[i]));
        const TensorMeta& m = im[i];
        TZ_ENSURE(m.dtype == om.dtype && m.rank == om.rank, Error::InvalidArgument);
        TZ_TRY(checkMeta(m));
        for (size_t d = 0; d < r; ++d) {
            if (d != axis) TZ_ENSURE(m.shape[d] == om.shape[d], Error::InvalidArgument);
            one_tile = one_tile && m.tile_shape[d] >= m.shape[d];
        }
        offsets[i] = total;
        total = TZ_TRY(checkedAdd(total, m.shape[axis]));
    }
    TZ_ENSURE(total == om.shape[axis], Error::InvalidArgument);

    TileCacheConstND sc;
    TileCacheMutND dc;
    CacheGuard<TileCacheConstND> sg(sc, store);
    CacheGuard<TileCacheMutND> dg(dc, store);
    size_t ocoord[kMaxRank] = {}, icoord[kMaxRank] = {};

    if (one_tile) {
        const size_t inner = TZ_TRY(elemCountFromShape(om.shape.data() + axis + 1, r - axis - 1));
        size_t lstr[kMaxRank];
        TZ_TRY(computePackedStrides(om.shape.data(), axis, lstr));
        const size_t lead = TZ_TRY(elemCountFromShape(om.shape.data(), axis));
        for (size_t li = 0; li < lead; ++li) {
            TZ_TRY(decodeLinearToCoords(li, lstr, om.shape.data(), axis, ocoord));
            for (size_t i = 0; i < n_in; ++i) {
                const size_t n = im[i].shape[axis];
                if (n == 0) continue;
                for (size_t d = 0; d < axis; ++d) icoord[d] = ocoord[d];
                for (size_t d = axis; d < r; ++d) ocoord[d] = icoord[d] = 0;
                ocoord[axis] = offsets[i];
                const Located l = TZ_TRY(locateBoth(store, om, step.out, dc, ocoord, im[i], step.inputs[i], sc, icoord));
                TZ_TRY(copyRun(dc, l.d_off, sc, l.s_off, TZ_TRY(checkedMul(n, inner)), e));
            }
        }
        return ok();
    }

    size_t oc[kMaxRank];
    for (size_t o = 0; o < outer; ++o) {
        TZ_TRY(decodeLinearToCoords(o, ostr, outer_shape, outer_rank, oc));
        for (size_t d = 0, j = 0; d < r; ++d) {
            if (d == axis) continue;
            ocoord[d] = icoord[d] = oc[j++];
        }
        for (size_t i = 0; i < n_in; ++i) {
            const size_t n = im[i].shape[axis];
            size_t p = 0;
            while (p < n) {
                ocoord[axis] = offsets[i] + p;
                icoord[axis] = p;
                const Located l =
                    TZ_TRY(locateBoth(store, om, step.out, dc, ocoord, im[i], step.inputs[i], sc, icoord));
                const size_t oext = dc.tile.shape_mem[axis], iext = sc.tile.shape_mem[axis];
                TZ_ENSURE(oext > l.d_within[axis] && iext > l.s_within[axis], Error::InvalidArgument);
                const size_t run = std::min({n - p, oext - l.d_within[axis], iext - l.s_within[axis]});
                const size_t ds = dc.strides[axis], ss = sc.strides[axis];
                if (ds == 1 && ss == 1) {
                    TZ_TRY(copyRun(dc, l.d_off, sc, l.s_off, run, e));
                } else {
                    // Check the last element of each strided walk; the first is at the offset.
                    const size_t d_last = TZ_TRY(checkedAdd(l.d_off, TZ_TRY(checkedMul(run - 1, ds))));
                    const size_t s_last = TZ_TRY(checkedAdd(l.s_off, TZ_TRY(checkedMul(run - 1, ss))));
                    TZ_TRY(byteRange(d_last, 1, e, dc.tile.bytes.size()));
                    TZ_TRY(byteRange(s_last, 1, e, sc.tile.bytes.size()));
                    uint8_t* dp = dc.tile.bytes.data() + l.d_off * e;
                    const uint8_t* sp = sc.tile.bytes.data() + l.s_off * e;
                    for (size_t q = 0; q < run; ++q) std::memcpy(dp + q * ds * e, sp + q * ss * e, e);
                }
                p += run;
            }
        }
    }
    return ok();
}

}  // namespace tazu::cpu
