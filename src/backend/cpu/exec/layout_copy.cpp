// Reshape, re-tiling and 2-D transposition copies: element bytes moved
// unchanged. Reshapes and re-tilings both keep the packed order, so both fill
// each destination tile row by row from runs of source tile rows.
#include <algorithm>
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/layout_copy_util.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"

namespace tazu::cpu {

using namespace layout;

namespace {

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

// Tile `linear` of a tensor, each of its rows a range of the packed order:
// `move(row bytes, packed element index, elements)` is called once per row.
template <class Tile, class Move>
Status forEachTileRow(const TensorMeta& m, const size_t* packed, const Tile& t, size_t linear, size_t e,
                      Move move) noexcept {
    const size_t r = m.rank, last = r - 1;
    TZ_ENSURE(t.rank == r, Error::InvalidArgument);
    size_t origin[kMaxRank];
    size_t rem = linear;
    for (size_t k = r; k-- > 0;) {
        TZ_ENSURE(m.tile_counts[k] != 0, Error::InvalidArgument);
        origin[k] = (rem % m.tile_counts[k]) * m.tile_shape[k];
        rem /= m.tile_counts[k];
    }
    const size_t w = t.shape_mem[last];
    const size_t rows = TZ_TRY(elemCountFromShape(t.shape_mem, last));
    if (w == 0 || rows == 0) return ok();
    const size_t row_bytes = TZ_TRY(checkedMul(w, e));
    TZ_ENSURE(TZ_TRY(checkedMul(rows, row_bytes)) <= t.bytes.size(), Error::InvalidArgument);
    size_t within[kMaxRank] = {};
    for (size_t k = 0; k < r; ++k) TZ_ENSURE(origin[k] + t.shape_mem[k] <= m.shape[k], Error::InvalidArgument);
    for (size_t row = 0; row < rows; ++row) {
        size_t p = 0;
        for (size_t k = 0; k < r; ++k) p += (origin[k] + within[k]) * packed[k];
        move(t.bytes.data() + row * row_bytes, p, w);
        for (size_t k = last; k-- > 0;) {
            if (++within[k] < t.shape_mem[k]) break;
            within[k] = 0;
        }
    }
    return ok();
}

// One side of a copy through packed order: the tensor's tiles are gathered
// into (or scattered from) a packed buffer, tiles shared out over the pool.
struct PackedPass {
    const TensorStore* store;
    const TensorMeta* m;
    size_t packed[kMaxRank];
    uint32_t id;
    bool gather;  // tiles to buffer; otherwise buffer to tiles
    uint8_t* buf;
    size_t e;
    TaskErrors errors;
};

Status packTile(PackedPass& c, size_t linear) noexcept {
    const size_t e = c.e;
    uint8_t* buf = c.buf;
    if (c.gather) {
        HeldConstTile t(*c.store);
        TZ_TRY(t.acquireLinear(c.id, linear));
        return forEachTileRow(*c.m, c.packed, t.ref(), linear, e, [&](const uint8_t* row, size_t p, size_t n) {
            std::memmove(buf + p * e, row, n * e);
        });
    }
    HeldMutTile t(*c.store);
    TZ_TRY(t.acquireLinear(c.id, linear));
    return forEachTileRow(*c.m, c.packed, t.ref(), linear, e, [&](uint8_t* row, size_t p, size_t n) {
        std::memmove(row, buf + p * e, n * e);
    });
}

// Tiles [begin, end) of a copy, each by `tile`, until one fails.
template <class Copy, Status (*tile)(Copy&, size_t)>
void tileRange(void* ctx, uint64_t begin, uint64_t end, size_t) noexcept {
    Copy& c = *static_cast<Copy*>(ctx);
    for (uint64_t t = begin; t < end && !c.errors.stopped(); ++t)
        if (Status s = tile(c, size_t(t)); !s) c.errors.fail(s.error());
}

// Copies smaller than the light steps' threshold run on the calling thread:
// moving them takes less than a pool round, and a decoder step makes
// hundreds of them per token. Larger ones are shared out like the light
// steps: a re-tiling of the short sentence's activation left to one worker
// read what four or eight had just written.
constexpr size_t kParallelCopyBytes = kLightParallelBytes;

// Every item of a copy of `bytes` (a tile, or a part of one), shared out
// over the pool when large.
template <class Copy, Status (*tile)(Copy&, size_t)>
Status runTiles(Copy& c, size_t items, size_t bytes, ThreadPool* pool, size_t thread_count) noexcept {
    // Small tiles go in batches: a tile of a few rows costs less than taking it.
    const size_t grain = std::max<size_t>(1, items / (std::max<size_t>(thread_count, 1) * 8));
    runItems(pool, thread_count > 1 && items > 1 && bytes >= kParallelCopyBytes, &c, items, grain,
             tileRange<Copy, tile>);
    return c.errors.result();
}
// Staging of copies up to this size sits on the caller's stack.
constexpr size_t kStackStagingBytes = size_t(32) << 10;

// Moves every element from src to dst in packed order, whatever the shapes
// and tilings of the two: every tile row is one contiguous run. A side held
// in one tile is the packed buffer itself; otherwise the data goes through
// a packed staging buffer.
Status packedOrderCopy(Allocator& a, const TensorStore& store, const TensorMeta& dm, const TensorMeta& sm,
                       uint32_t dst, uint32_t src, size_t count, size_t e, ThreadPool* pool,
                       size_t thread_count) noexcept {
    const size_t bytes = TZ_TRY(checkedMul(count, e));
    if (TZ_TRY(elemCount(sm.tile_counts)) == 1) {
        HeldConstTile s(store);
        TZ_TRY(s.acquireLinear(src, 0));
        TZ_ENSURE(s.bytes().size() >= bytes, Error::InvalidArgument);
        // The pass only reads the buffer when scattering.
        return packedPass(store, dm, dst, false, const_cast<uint8_t*>(s.bytes().data()), e, bytes, pool,
                          thread_count);
    }
    if (TZ_TRY(elemCount(dm.tile_counts)) == 1) {
        HeldMutTile d(store);
        TZ_TRY(d.acquireLinear(dst, 0));
        TZ_ENSURE(d.bytes().size() >= bytes, Error::InvalidArgument);
        return packedPass(store, sm, src, true, d.bytes().data(), e, bytes, pool, thread_count);
    }
    alignas(64) uint8_t local[kStackStagingBytes];
    const bool on_stack = bytes <= kStackStagingBytes;
    uint8_t* staging = on_stack ? local : a.alloc<uint8_t>(bytes, 64);
    if (!staging) return fail(Error::OutOfMemory);
    Status s = packedPass(store, sm, src, true, staging, e, bytes, pool, thread_count);
    if (s) s = packedPass(store, dm, dst, false, staging, e, bytes, pool, thread_count);
    if (!on_stack) a.free(staging, bytes, 64);
    return s;
}

// A reshape between two tilings of many tiles, one destination tile per
// item: each destination tile row is a run of the packed order, read straight
// from the source tiles that hold it, without a staging buffer to fault in,
// fill and read back on every call.
struct DirectReshape {
    const TensorStore* store;
    const TensorMeta* dm;
    const TensorMeta* sm;
    size_t dpacked[kMaxRank], spacked[kMaxRank];
    uint32_t dst, src;
    size_t e;
    TaskErrors errors;
    // Every source axis after `whole_from` lies in one tile: a run of the
    // packed order then goes on across them to the tile's end on that axis.
    size_t whole_from = 0;
    // Source tiles held lent at once (see HeldSources).
    size_t held_slots = 1;
};

// Elements from packed position p (at `local` in the tile `t`) that
// follow each other in both the packed order and the source tile: to the
// tile's end on axis whole_from, when the tile holds every later axis whole.
size_t contiguousRun(const DirectReshape& c, const TileRefConst& t, const size_t* local) noexcept {
    const TensorMeta& sm = *c.sm;
    const size_t last = sm.rank - 1, m = c.whole_from;
    for (size_t k = m + 1; k <= last; ++k)
        if (t.shape_mem[k] != sm.shape[k]) return t.shape_mem[last] - local[last];
    // The position within the axes after m: the tile holds them whole, so
    // their local coordinates are the tensor's.
    size_t within = 0;
    for (size_t k = m + 1; k <= last; ++k) within += local[k] * c.spacked[k];
    return (t.shape_mem[m] - local[m]) * c.spacked[m] - within;
}

// Moves `coord` on by n elements of the packed order, carrying into the
// axes before: a division only where a carry happens.
void advanceCoords(const TensorMeta& m, size_t* coord, size_t n) noexcept {
    size_t k = m.rank - 1;
    coord[k] += n;
    while (k > 0 && coord[k] >= m.shape[k]) {
        const size_t carry = coord[k] / m.shape[k];
        coord[k] -= carry * m.shape[k];
        coord[--k] += carry;
    }
}

// Tile coordinate and place within the tile of element coordinate x on an
// axis tiled by ts; an axis in one tile or in tiles of one needs no division.
void splitAxis(size_t x, size_t ts, size_t extent, size_t& tile, size_t& local) noexcept {
    if (ts >= extent) {
        tile = 0;
        local = x;
    } else if (ts == 1) {
        tile = x;
        local = 0;
    } else {
        tile = x / ts;
        local = x % ts;
    }
}

// Source tiles kept lent while one destination tile is filled: its rows
// visit the same few source tiles in turn (the heads of a row), and lending
// one again for every row cost more than the bytes moved. A source lent
// under a cache policy, whose count of lent tiles the cache may limit, keeps
// one.
struct HeldSources {
    static constexpr size_t kSlots = 8;
    TileCacheConstND slot[kSlots];
    size_t slots = 1, next = 0;

    void deinit(const TensorStore& store) noexcept {
        for (TileCacheConstND& c : slot) c.deinit(store);
    }

    // The slot holding tile `linear` of `id`, lent on a miss in place of
    // the slot lent longest ago.
    Result<TileCacheConstND*> get(const TensorStore& store, uint32_t id, size_t linear, size_t rank) noexcept {
        for (TileCacheConstND& c : slot)
            if (c.valid && c.tensor_id == id && c.tile_index == linear) return &c;
        TileCacheConstND& c = slot[next];
        next = (next + 1) % slots;
        TZ_TRY(ensureConstTileLinear(c, store, id, linear, rank));
        return &c;
    }
};

// Elements [p, p + n) of the packed order, from the source's tiles into out.
Status readPacked(const DirectReshape& c, HeldSources& held, size_t p, size_t n, uint8_t* out) noexcept {
    const TensorMeta& sm = *c.sm;
    const size_t r = sm.rank;
    size_t coord[kMaxRank], rem = p;
    for (size_t k = 0; k < r; ++k) {
        coord[k] = rem / c.spacked[k];
        rem %= c.spacked[k];
    }
    while (n != 0) {
        size_t tcoord[kMaxRank], local[kMaxRank];
        for (size_t k = 0; k < r; ++k) splitAxis(coord[k], sm.tile_shape[k], sm.shape[k], tcoord[k], local[k]);
        const TileCacheConstND& cache = *TZ_TRY(held.get(*c.store, c.src, TZ_TRY(linearTile(sm, tcoord)), r));
        size_t off = 0;
        for (size_t k = 0; k < r; ++k) {
            TZ_ENSURE(local[k] < cache.tile.shape_mem[k], Error::InvalidArgument);
            off += local[k] * cache.strides[k];
        }
        const size_t run = std::min(n, contiguousRun(c, cache.tile, local));
        TZ_ENSURE(TZ_TRY(checkedMul(TZ_TRY(checkedAdd(off, run)), c.e)) <= cache.tile.bytes.size(),
                  Error::InvalidArgument);
        // memmove: the two may share storage.
        std::memmove(out, cache.tile.bytes.data() + off * c.e, run * c.e);
        out += run * c.e;
        n -= run;
        if (n != 0) advanceCoords(sm, coord, run);
    }
    return ok();
}

Status directReshapeTile(DirectReshape& c, size_t linear) noexcept {
    HeldMutTile t(*c.store);
    TZ_TRY(t.acquireLinear(c.dst, linear));
    HeldSources cache;
    cache.slots = c.held_slots;
    CacheGuard<HeldSources> guard(cache, *c.store);
    // Rows that follow each other in the tile and in the packed order go as
    // one run.
    Status st = ok();
    uint8_t* run = nullptr;
    size_t run_p = 0, run_n = 0;
    TZ_TRY(forEachTileRow(*c.dm, c.dpacked, t.ref(), linear, c.e, [&](uint8_t* row, size_t p, size_t n) {
        if (run && row == run + run_n * c.e && p == run_p + run_n) {
            run_n += n;
            return;
        }
        if (run && st) st = readPacked(c, cache, run_p, run_n, run);
        run = row;
        run_p = p;
        run_n = n;
    }));
    if (run && st) st = readPacked(c, cache, run_p, run_n, run);
    return st;
}

Status directReshape(const TensorStore& store, const TensorMeta& dm, const TensorMeta& sm, uint32_t dst,
                     uint32_t src, size_t e, size_t bytes, ThreadPool* pool, size_t thread_count) noexcept {
    DirectReshape c{.store = &store, .dm = &dm, .sm = &sm, .dpacked = {}, .spacked = {}, .dst = dst, .src = src,
                    .e = e, .errors = {}};
    TZ_TRY(computePackedStrides(dm.shape.data(), dm.rank, c.dpacked));
    TZ_TRY(computePackedStrides(sm.shape.data(), sm.rank, c.spacked));
    for (size_t k = 0; k < sm.rank; ++k) TZ_ENSURE(sm.tile_shape[k] != 0, Error::InvalidArgument);
    c.held_slots = store.sequenceCachePolicyInfo(src).kind == CachePolicy::none ? HeldSources::kSlots : 1;
    c.whole_from = sm.rank - 1;
    while (c.whole_from > 0 && sm.tile_counts[c.whole_from] == 1) --c.whole_from;
    return runTiles<DirectReshape, directReshapeTile>(c, TZ_TRY(elemCount(dm.tile_counts)), bytes, pool,
                                                      thread_count);
}

// A re-tiling that cuts every axis but the last alike: each destination
// tile's rows are the same rows of the source tiles beside each other, so
// they move straight across, without a staging buffer to fill and read back
// (a fresh one per copy pays its page faults every time). When the source
// tiles split the destination's evenly, an item is one source tile's part
// of a destination tile: the items then follow the source tiles in order,
// and the pool hands each worker the source tiles that the step before
// (cut the same way) had it write.
struct RowCopy {
    const TensorStore* store;
    const TensorMeta* dm;
    const TensorMeta* sm;
    uint32_t dst, src;
    size_t e;
    TaskErrors errors;
    size_t parts = 1;  // items per destination tile
};

bool sameRowTiling(const TensorMeta& dm, const TensorMeta& sm) noexcept {
    for (size_t d = 0; d + 1 < dm.rank; ++d)
        if (dm.tile_shape[d] != sm.tile_shape[d]) return false;
    return true;
}

Status rowCopyTile(RowCopy& c, size_t item) noexcept {
    const size_t linear = item / c.parts, part = item % c.parts;
    const TensorMeta& dm = *c.dm;
    const TensorMeta& sm = *c.sm;
    const size_t r = dm.rank, last = r - 1, e = c.e;
    HeldMutTile d(*c.store);
    TZ_TRY(d.acquireLinear(c.dst, linear));
    const TileRefMut& dt = d.ref();
    TZ_ENSURE(dt.rank == r, Error::InvalidArgument);
    size_t coords[kMaxRank];
    TZ_TRY(decodeTileCoords(dm, linear, std::span<size_t>(coords, r)));
    const size_t rows = TZ_TRY(elemCountFromShape(dt.shape_mem, last));
    const size_t dw = dt.shape_mem[last], c0 = coords[last] * dm.tile_shape[last];
    // Tiles of the extents the grid gives them, so the pieces cover the row.
    TZ_ENSURE(c0 < dm.shape[last] && dw == std::min(dm.tile_shape[last], dm.shape[last] - c0),
              Error::InvalidArgument);
    TZ_ENSURE(TZ_TRY(checkedMul(TZ_TRY(checkedMul(rows, dw)), e)) <= dt.bytes.size(), Error::InvalidArgument);
    if (rows == 0 || dw == 0) return ok();
    const size_t ts = sm.tile_shape[last];
    const size_t first = c0 / ts + part, end = c.parts == 1 ? SIZE_MAX : first + 1;
    for (size_t sj = first; sj < end && sj * ts < c0 + dw; ++sj) {
        coords[last] = sj;
        HeldConstTile s(*c.store);
        TZ_TRY(s.acquireLinear(c.src, TZ_TRY(linearTile(sm, coords))));
        const TileRefConst& st = s.ref();
        TZ_ENSURE(st.rank == r, Error::InvalidArgument);
        for (size_t k = 0; k < last; ++k) TZ_ENSURE(st.shape_mem[k] == dt.shape_mem[k], Error::InvalidArgument);
        const size_t sw = st.shape_mem[last], s0 = sj * ts;
        TZ_ENSURE(TZ_TRY(checkedMul(TZ_TRY(checkedMul(rows, sw)), e)) <= st.bytes.size(), Error::InvalidArgument);
        TZ_ENSURE(s0 < sm.shape[last] && sw == std::min(ts, sm.shape[last] - s0), Error::InvalidArgument);
        const size_t lo = std::max(c0, s0), hi = std::min(c0 + dw, s0 + sw);
        for (size_t row = 0; row < rows; ++row)
            std::memmove(dt.bytes.data() + (row * dw + lo - c0) * e, st.bytes.data() + (row * sw + lo - s0) * e,
                         (hi - lo) * e);
    }
    return ok();
}

Status rowCopy(const TensorStore& store, const TensorMeta& dm, const TensorMeta& sm, uint32_t dst, uint32_t src,
               size_t e, size_t bytes, ThreadPool* pool, size_t thread_count) noexcept {
    RowCopy c{.store = &store, .dm = &dm, .sm = &sm, .dst = dst, .src = src, .e = e, .errors = {}};
    const size_t dts = dm.tile_shape[dm.rank - 1], sts = sm.tile_shape[dm.rank - 1];
    if (dts > sts && dts % sts == 0) c.parts = dts / sts;
    const size_t items = TZ_TRY(checkedMul(TZ_TRY(elemCount(dm.tile_counts)), c.parts));
    return runTiles<RowCopy, rowCopyTile>(c, items, bytes, pool, thread_count);
}

}  // namespace

Status layout::packedPass(const TensorStore& store, const TensorMeta& m, uint32_t id, bool gather, uint8_t* buf,
                          size_t e, size_t bytes, ThreadPool* pool, size_t thread_count) noexcept {
    PackedPass c{.store = &store, .m = &m, .packed = {}, .id = id, .gather = gather, .buf = buf, .e = e,
                 .errors = {}};
    TZ_TRY(computePackedStrides(m.shape.data(), m.rank, c.packed));
    return runTiles<PackedPass, packTile>(c, TZ_TRY(elemCount(m.tile_counts)), bytes, pool, thread_count);
}

Status reshapeCopyScalar(Allocator& a, TensorStore store, uint32_t dst, uint32_t src, ThreadPool* pool,
                         size_t thread_count) noexcept {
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
    if (s_tiles > 1 && d_tiles > 1)
        return directReshape(store, dm, sm, dst, src, e, TZ_TRY(checkedMul(count, e)), pool, thread_count);
    return packedOrderCopy(a, store, dm, sm, dst, src, count, e, pool, thread_count);
}

Status retileCopyScalar(Allocator& a, TensorStore store, uint32_t dst, uint32_t src, ThreadPool* pool,
                        size_t thread_count) noexcept {
    const TensorMeta dm = TZ_TRY(store.meta(dst));
    const TensorMeta sm = TZ_TRY(store.meta(src));
    TZ_ENSURE(dm.dtype == sm.dtype && dm.rank == sm.rank, Error::InvalidArgument);
    TZ_TRY(checkMeta(dm));
    TZ_TRY(checkMeta(sm));
    for (size_t d = 0; d < dm.rank; ++d) TZ_ENSURE(dm.shape[d] == sm.shape[d], Error::InvalidArgument);
    const size_t e = TZ_TRY(copyElemBytes(dm.dtype));
    const size_t count = TZ_TRY(elemCount(dm.shape));
    if (count == 0) return ok();
    if (sameRowTiling(dm, sm))
        return rowCopy(store, dm, sm, dst, src, e, TZ_TRY(checkedMul(count, e)), pool, thread_count);
    return packedOrderCopy(a, store, dm, sm, dst, src, count, e, pool, thread_count);
}

namespace {

// d[i][j] = s[j][i] for i < rows, j < cols (elements of E bytes), in square
// blocks that keep the lines of both sides in the cache while they are used.
template <size_t E>
void transposeBlock(uint8_t* d, size_t d_cols, const uint8_t* s, size_t s_cols, size_t rows, size_t cols) noexcept {
    constexpr size_t kBlock = 16;
    for (size_t ib = 0; ib < rows; ib += kBlock)
        for (size_t jb = 0; jb < cols; jb += kBlock) {
            const size_t ie = std::min(rows, ib + kBlock), je = std::min(cols, jb + kBlock);
            for (size_t i = ib; i < ie; ++i)
                for (size_t j = jb; j < je; ++j) std::memcpy(d + (i * d_cols + j) * E, s + (j * s_cols + i) * E, E);
        }
}

void transposeBytes(size_t e, uint8_t* d, size_t d_cols, const uint8_t* s, size_t s_cols, size_t rows,
                    size_t cols) noexcept {
    if (e == 4) transposeBlock<4>(d, d_cols, s, s_cols, rows, cols);
    else if (e == 2) transposeBlock<2>(d, d_cols, s, s_cols, rows, cols);
    else transposeBlock<1>(d, d_cols, s, s_cols, rows, cols);
}

// Destination tile (t0, t1): the parts of the source tiles its rows and
// columns come from, each transposed in blocks.
Status transposeTile(const TensorStore& store, const TensorMeta& dm, const TensorMeta& sm, uint32_t dst,
                     uint32_t src, size_t e, size_t t0, size_t t1) noexcept {
    const size_t tc[2] = {t0, t1};
    BoxedTile<true> d(store);
    TZ_TRY(d.lend(dm, dst, tc, e));
    const Box& out = d.box;
    // Destination (r, c) is source (c, r): its box mirrored.
    const size_t ts0 = sm.tile_shape[0], ts1 = sm.tile_shape[1];
    for (size_t s0 = out.lo[1] / ts0; s0 * ts0 < out.hi[1]; ++s0) {
        for (size_t s1 = out.lo[0] / ts1; s1 * ts1 < out.hi[0]; ++s1) {
            const size_t sc[2] = {s0, s1};
            BoxedTile<false> s(store);
            TZ_TRY(s.lend(sm, src, sc, e));
            const Box& in = s.box;
            // Source rows [r_lo, r_hi) are destination columns, source columns [c_lo, c_hi) destination rows.
            const size_t r_lo = std::max(out.lo[1], in.lo[0]), r_hi = std::min(out.hi[1], in.hi[0]);
            const size_t c_lo = std::max(out.lo[0], in.lo[1]), c_hi = std::min(out.hi[0], in.hi[1]);
            if (r_lo >= r_hi || c_lo >= c_hi) continue;
            const size_t d_off = (c_lo - out.lo[0]) * d.strides[0] + (r_lo - out.lo[1]);
            const size_t s_off = (r_lo - in.lo[0]) * s.strides[0] + (c_lo - in.lo[1]);
            transposeBytes(e, d.held.bytes().data() + d_off * e, d.strides[0], s.held.bytes().data() + s_off * e,
                           s.strides[0], c_hi - c_lo, r_hi - r_lo);
        }
    }
    return ok();
}

}  // namespace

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
    if (dm.shape[0] == 0 || dm.shape[1] == 0) return ok();
    // Tile by tile of the destination, each from the source tiles it crosses:
    // element by element through tile caches, a 1024 x 1024 matrix took 60 ms.
    for (size_t t0 = 0; t0 < dm.tile_counts[0]; ++t0)
        for (size_t t1 = 0; t1 < dm.tile_counts[1]; ++t1) TZ_TRY(transposeTile(store, dm, sm, dst, src, e, t0, t1));
    return ok();
}

}  // namespace tazu::cpu
