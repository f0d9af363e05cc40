// Reshape, re-tiling and 2-D transposition copies: element bytes moved
// unchanged, in runs that stay inside one tile of each tensor.
#include <algorithm>
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/layout_copy_util.h"
#include "backend/cpu/exec/tile_access.h"

namespace tazu::cpu {

using namespace layout;

namespace {

// Moves a coordinate counter `run` positions along its last axis, carrying
// towards axis 0.
void advance(size_t* coords, const TensorMeta& m, size_t run) noexcept {
    const size_t last = m.rank - 1;
    coords[last] += run;
    for (size_t d = last; d > 0 && coords[d] >= m.shape[d]; --d) {
        coords[d] = 0;
        ++coords[d - 1];
    }
}

Status reshapeSingleTile(const TensorStore& store, uint32_t dst, uint32_t src, size_t count, size_t e) noexcept {
    HeldConstTile s(store);
    HeldMutTile d(store);
    TZ_TRY(s.acquireLinear(src, 0));
    TZ_TRY(d.acquireLinear(dst, 0));
    const size_t bytes = TZ_TRY(checkedMul(count, e));
    TZ_ENSURE(s.bytes().size() >= bytes && d.bytes().size() >= bytes, Error::InvalidArgument);
    // memmove: a reshape into a tensor sharing the same storage is a no-op.
    std::memmove(d.bytes().data(), s.bytes().data(), bytes);
    return ok();
}

Status reshapeRuns(const TensorStore& store, const TensorMeta& dm, const TensorMeta& sm, uint32_t dst,
                   uint32_t src, size_t count, size_t e) noexcept {
    TileCacheConstND sc;
    TileCacheMutND dc;
    CacheGuard<TileCacheConstND> sg(sc, store);
    CacheGuard<TileCacheMutND> dg(dc, store);
    size_t scoord[kMaxRank] = {}, dcoord[kMaxRank] = {};
    const size_t sl = sm.rank - 1, dl = dm.rank - 1;
    size_t remaining = count;
    while (remaining > 0) {
        size_t st[kMaxRank], sw[kMaxRank], dt[kMaxRank], dw[kMaxRank];
        splitCoords(sm, scoord, st, sw);
        splitCoords(dm, dcoord, dt, dw);
        TZ_TRY(ensureConstTileLinear(sc, store, src, TZ_TRY(linearTile(sm, st)), sm.rank));
        TZ_TRY(ensureMutTileLinear(dc, store, dst, TZ_TRY(linearTile(dm, dt)), dm.rank));
        const size_t ls = sc.tile.shape_mem[sl], ld = dc.tile.shape_mem[dl];
        TZ_ENSURE(ls != 0 && ld != 0 && sw[sl] < ls && dw[dl] < ld, Error::InvalidArgument);
        size_t run = std::min({sm.shape[sl] - scoord[sl], dm.shape[dl] - dcoord[dl], ls - sw[sl], ld - dw[dl]});
        TZ_ENSURE(run != 0, Error::InvalidArgument);
        run = std::min(run, remaining);
        const size_t so = TZ_TRY(byteRange(TZ_TRY(elemOffset(sw, sc.strides, sm.rank)), run, e, sc.tile.bytes.size()));
        const size_t dof = TZ_TRY(byteRange(TZ_TRY(elemOffset(dw, dc.strides, dm.rank)), run, e, dc.tile.bytes.size()));
        std::memmove(dc.tile.bytes.data() + dof, sc.tile.bytes.data() + so, run * e);
        advance(scoord, sm, run);
        advance(dcoord, dm, run);
        remaining -= run;
    }
    return ok();
}

Status retile2D(const TensorStore& store, const TensorMeta& dm, const TensorMeta& sm, uint32_t dst, uint32_t src,
                size_t e) noexcept {
    TZ_ENSURE(dm.tile_counts[0] != 0 && dm.tile_counts[1] != 0, Error::InvalidArgument);
    ScalarTileCacheConst sc;
    ScalarTileCacheMut dc;
    CacheGuard<ScalarTileCacheConst> sg(sc, store);
    CacheGuard<ScalarTileCacheMut> dg(dc, store);
    const size_t dts0 = dm.tile_shape[0], dts1 = dm.tile_shape[1];
    const size_t sts0 = sm.tile_shape[0], sts1 = sm.tile_shape[1];
    for (size_t ti0 = 0; ti0 < dm.tile_counts[0]; ++ti0) {
        for (size_t ti1 = 0; ti1 < dm.tile_counts[1]; ++ti1) {
            TZ_TRY(ensureMutTile(dc, store, dst, ti0, ti1));
            TZ_ENSURE(dc.tile.rank == 2, Error::InvalidArgument);
            const size_t rows = dc.tile.shape_mem[0], cols = dc.tile.shape_mem[1];
            if (rows == 0 || cols == 0) continue;
            for (size_t r = 0; r < rows; ++r) {
                const size_t g = ti0 * dts0 + r;
                size_t c = 0;
                while (c < cols) {
                    const size_t h = ti1 * dts1 + c;
                    TZ_TRY(ensureConstTile(sc, store, src, g / sts0, h / sts1));
                    TZ_ENSURE(sc.tile.rank == 2, Error::InvalidArgument);
                    const size_t rs = sc.tile.shape_mem[0], cs = sc.tile.shape_mem[1];
                    const size_t wr = g % sts0, wc = h % sts1;
                    TZ_ENSURE(wr < rs && wc < cs, Error::InvalidArgument);
                    const size_t run = std::min(cs - wc, cols - c);
                    const size_t so = TZ_TRY(byteRange(wr * cs + wc, run, e, sc.tile.bytes.size()));
                    const size_t dof = TZ_TRY(byteRange(r * cols + c, run, e, dc.tile.bytes.size()));
                    std::memmove(dc.tile.bytes.data() + dof, sc.tile.bytes.data() + so, run * e);
                    c += run;
                }
            }
        }
    }
    return ok();
}

Status retileND(const TensorStore& store, const TensorMeta& dm, const TensorMeta& sm, uint32_t dst, uint32_t src,
                size_t e) noexcept {
    const size_t r = dm.rank, last = r - 1;
    size_t row_strides[kMaxRank];
    TZ_TRY(computePackedStrides(dm.shape.data(), last, row_strides));
    const size_t rows = TZ_TRY(elemCountFromShape(dm.shape.data(), last));
    const size_t w = dm.shape[last];
    if (rows == 0 || w == 0) return ok();
    TileCacheConstND sc;
    TileCacheMutND dc;
    CacheGuard<TileCacheConstND> sg(sc, store);
    CacheGuard<TileCacheMutND> dg(dc, store);
    size_t coords[kMaxRank];
    for (size_t row = 0; row < rows; ++row) {
        TZ_TRY(decodeLinearToCoords(row, row_strides, dm.shape.data(), last, coords));
        size_t c = 0;
        while (c < w) {
            coords[last] = c;
            size_t st[kMaxRank], sw[kMaxRank], dt[kMaxRank], dw[kMaxRank];
            splitCoords(sm, coords, st, sw);
            splitCoords(dm, coords, dt, dw);
            TZ_TRY(ensureConstTileLinear(sc, store, src, TZ_TRY(linearTile(sm, st)), r));
            TZ_TRY(ensureMutTileLinear(dc, store, dst, TZ_TRY(linearTile(dm, dt)), r));
            const size_t ls = sc.tile.shape_mem[last], ld = dc.tile.shape_mem[last];
            TZ_ENSURE(ls != 0 && ld != 0 && ls > sw[last] && ld > dw[last], Error::InvalidArgument);
            const size_t run = std::min({ls - sw[last], ld - dw[last], w - c});
            const size_t so = TZ_TRY(byteRange(TZ_TRY(elemOffset(sw, sc.strides, r)), run, e, sc.tile.bytes.size()));
            const size_t dof = TZ_TRY(byteRange(TZ_TRY(elemOffset(dw, dc.strides, r)), run, e, dc.tile.bytes.size()));
            std::memmove(dc.tile.bytes.data() + dof, sc.tile.bytes.data() + so, run * e);
            c += run;
        }
    }
    return ok();
}

}  // namespace

Status reshapeCopyScalar(TensorStore store, uint32_t dst, uint32_t src) noexcept {
    const TensorMeta dm = TZ_TRY(store.meta(dst));
    const TensorMeta sm = TZ_TRY(store.meta(src));
    TZ_ENSURE(dm.dtype == sm.dtype, Error::InvalidArgument);
    const size_t e = TZ_TRY(copyElemBytes(dm.dtype));
    TZ_TRY(checkMeta(dm));
    TZ_TRY(checkMeta(sm));
    const size_t count = TZ_TRY(elemCountFromShape(dm.shape.data(), dm.rank));
    TZ_ENSURE(count == TZ_TRY(elemCountFromShape(sm.shape.data(), sm.rank)), Error::InvalidArgument);
    const size_t s_tiles = TZ_TRY(elemCount(sm.tile_counts));
    const size_t d_tiles = TZ_TRY(elemCount(dm.tile_counts));
    if (s_tiles == 1 && d_tiles == 1) return reshapeSingleTile(store, dst, src, count, e);
    if (count == 0) return ok();
    return reshapeRuns(store, dm, sm, dst, src, count, e);
}

Status retileCopyScalar(TensorStore store, uint32_t dst, uint32_t src) noexcept {
    const TensorMeta dm = TZ_TRY(store.meta(dst));
    const TensorMeta sm = TZ_TRY(store.meta(src));
    TZ_ENSURE(dm.dtype == sm.dtype && dm.rank == sm.rank, Error::InvalidArgument);
    TZ_TRY(checkMeta(dm));
    TZ_TRY(checkMeta(sm));
    for (size_t d = 0; d < dm.rank; ++d) TZ_ENSURE(dm.shape[d] == sm.shape[d], Error::InvalidArgument);
    const size_t e = TZ_TRY(copyElemBytes(dm.dtype));
    if (dm.rank == 1) return reshapeCopyScalar(store, dst, src);
    if (dm.rank == 2) return retile2D(store, dm, sm, dst, src, e);
    return retileND(store, dm, sm, dst, src, e);
}

Status transpose2DCopyScalar(TensorStore store, uint32_t dst, uint32_t src) noexcept {
    const TensorMeta dm = TZ_TRY(store.meta(dst));
    const TensorMeta sm = TZ_TRY(store.meta(src));
    // Both must be matrices of one element type, src the mirror of dst's
    // shape: anything else would read outside src.
    TZ_ENSURE(dm.rank == 2 && sm.rank == 2 && dm.dtype == sm.dtype, Error::InvalidArgument);
    const size_t e = TZ_TRY(copyElemBytes(dm.dtype));
    TZ_TRY(checkMeta(dm));
    TZ_TRY(checkMeta(sm));
    TZ_ENSURE(sm.shape[0] == dm.shape[1] && sm.shape[1] == dm.shape[0], Error::InvalidArgument);
    const size_t rows = dm.shape[0], cols = dm.shape[1];
    if (rows == 0 || cols == 0) return ok();
    ScalarTileCacheConst sc;
    ScalarTileCacheMut dc;
    CacheGuard<ScalarTileCacheConst> sg(sc, store);
    CacheGuard<ScalarTileCacheMut> dg(dc, store);
    uint8_t buf[4];
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < cols; ++j) {
            TZ_TRY(readScalarBytesAt(store, sm, src, j, i, sc, e, buf));
            TZ_TRY(writeScalarBytesAt(store, dm, dst, i, j, dc, e, buf));
        }
    }
    return ok();
}

}  // namespace tazu::cpu
