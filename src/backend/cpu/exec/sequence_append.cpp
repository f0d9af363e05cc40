// Appends the rows of new_kv [B, N, H, D] to a sequence cache [B, S, H, D] at
// per-batch logical positions end_index[b] + t. Positions become physical
// slots through the store's sequence mapping, where a rolling cache wraps and
// a growable cache grows. Every position is checked before any cache grows or
// any byte moves; a long append's rows are copied on the pool.
#include <algorithm>
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

struct AppendShape {
    size_t b = 0, n = 0, h = 0, d = 0;
    size_t row_bytes = 0;
};

int32_t endAt(std::span<const uint8_t> ends, size_t b) noexcept {
    int32_t v;
    std::memcpy(&v, ends.data() + b * 4, 4);
    return v;
}

// Any refusal of the mapping is the step's InvalidArgument.
Result<size_t> slotOf(const TensorStore& store, uint32_t cache, size_t pos, size_t capacity) noexcept {
    auto slot = store.mapSequenceStep(cache, pos, capacity);
    if (!slot) return fail(Error::InvalidArgument);
    return *slot;
}

// Checks every position against the cache's policy. The largest position is
// mapped first: it is the only one that can grow the cache, and every policy
// that refuses a position refuses every larger one, so a refusal here leaves
// the cache as it was.
Status validatePositions(const TensorStore& store, uint32_t cache, std::span<const uint8_t> ends,
                         const AppendShape& sh, size_t s) noexcept {
    size_t last = 0;
    for (size_t b = 0; b < sh.b; ++b) {
        const int32_t e = endAt(ends, b);
        TZ_ENSURE(e >= 0, Error::InvalidArgument);
        if (sh.n == 0) continue;
        const size_t p = TZ_TRY(checkedAdd(size_t(e), sh.n - 1));
        if (p > last) last = p;
    }
    if (sh.b == 0 || sh.n == 0) return ok();
    TZ_ENSURE(s != 0, Error::InvalidArgument);
    TZ_TRY(slotOf(store, cache, last, s));
    for (size_t b = 0; b < sh.b; ++b) {
        const size_t e = size_t(endAt(ends, b));
        for (size_t t = 0; t < sh.n; ++t) TZ_TRY(slotOf(store, cache, e + t, s));
    }
    return ok();
}

// Byte offset of element (i0, i1, i2, 0) of a lent rank-4 tile whose first
// element is (s0, s1, s2, 0); the row of `row_bytes` must fit in the tile.
template <class Ref>
Result<size_t> rowOffset(const Ref& tile, const size_t (&local)[3], size_t row_bytes, size_t d,
                         size_t esz) noexcept {
    TZ_ENSURE(tile.rank == 4 && tile.shape_mem[3] == d, Error::InvalidArgument);
    for (size_t a = 0; a < 4; ++a) TZ_ENSURE(tile.strides_mem[a] >= 0, Error::InvalidArgument);
    TZ_ENSURE(size_t(tile.strides_mem[3]) == esz, Error::InvalidArgument);
    size_t off = 0;
    for (size_t a = 0; a < 3; ++a) {
        TZ_ENSURE(local[a] < tile.shape_mem[a], Error::InvalidArgument);
        off = TZ_TRY(checkedAdd(off, TZ_TRY(checkedMul(local[a], size_t(tile.strides_mem[a])))));
    }
    TZ_ENSURE(TZ_TRY(checkedAdd(off, row_bytes)) <= tile.bytes.size(), Error::InvalidArgument);
    return off;
}

// What one run of positions copies: the rows of positions [t0, t0 + run) of
// batch b, whose cache slots are slots[0, run).
struct AppendRun {
    const TensorStore* store;
    const StepSequenceAppendTiled* step;
    const AppendShape* sh;
    const TensorMeta* src_meta;
    const TensorMeta* cache;
    size_t esz, b, t0;
    const size_t* slots;
};

// The source and cache tiles one thread holds, given back when it goes.
struct HeldTiles {
    TileCacheConstND src;
    TileCacheMutND dst;
    CacheGuard<TileCacheConstND> src_guard;
    CacheGuard<TileCacheMutND> dst_guard;
    explicit HeldTiles(const TensorStore& store) noexcept : src_guard(src, store), dst_guard(dst, store) {}
};

// Rows of head h for run positions [i0, i1).
Status copyHead(const AppendRun& r, HeldTiles& held, size_t h, size_t i0, size_t i1) noexcept {
    const TensorStore& store = *r.store;
    const TensorMeta &src_meta = *r.src_meta, &cache = *r.cache;
    const AppendShape& sh = *r.sh;
    TileCacheConstND& src = held.src;
    TileCacheMutND& dst = held.dst;
    const size_t b = r.b;
    for (size_t i = i0; i < i1; ++i) {
        const size_t t = r.t0 + i, slot = r.slots[i];
        const size_t sc[4] = {b / src_meta.tile_shape[0], t / src_meta.tile_shape[1], h / src_meta.tile_shape[2], 0};
        const size_t dc[4] = {b / cache.tile_shape[0], slot / cache.tile_shape[1], h / cache.tile_shape[2], 0};
        const size_t si = TZ_TRY(encodeTileIndex(src_meta, sc));
        const size_t di = TZ_TRY(encodeTileIndex(cache, dc));
        TZ_TRY(ensureConstTileLinear(src, store, r.step->new_kv, si, 4));
        TZ_TRY(ensureMutTileLinear(dst, store, r.step->cache, di, 4));
        const size_t sl[3] = {b % src_meta.tile_shape[0], t % src_meta.tile_shape[1], h % src_meta.tile_shape[2]};
        const size_t dl[3] = {b % cache.tile_shape[0], slot % cache.tile_shape[1], h % cache.tile_shape[2]};
        const size_t so = TZ_TRY(rowOffset(src.tile, sl, sh.row_bytes, sh.d, r.esz));
        const size_t dof = TZ_TRY(rowOffset(dst.tile, dl, sh.row_bytes, sh.d, r.esz));
        if (sh.row_bytes) std::memcpy(dst.tile.bytes.data() + dof, src.tile.bytes.data() + so, sh.row_bytes);
    }
    return ok();
}

Status copyRows(ThreadPool* pool, size_t threads, const TensorStore& store, const StepSequenceAppendTiled& step,
                std::span<const uint8_t> ends, const AppendShape& sh, const TensorMeta& src_meta,
                size_t esz) noexcept {
    const TensorMeta cache = TZ_TRY(store.meta(step.cache));
    TZ_ENSURE(cache.rank == 4 && cache.shape[0] == sh.b && cache.shape[2] == sh.h && cache.shape[3] == sh.d,
              Error::InvalidArgument);
    TZ_ENSURE(cache.tile_counts[3] == 1, Error::InvalidArgument);
    const size_t s = cache.shape[1];
    if (sh.n == 0 || sh.b == 0 || sh.h == 0) return ok();
    TZ_ENSURE(s != 0, Error::InvalidArgument);
    for (size_t a = 0; a < 3; ++a) {
        TZ_ENSURE(cache.tile_shape[a] != 0 && src_meta.tile_shape[a] != 0, Error::InvalidArgument);
    }
    // Positions are mapped on this thread, a run of them at a time (mapping
    // may grow the cache); the run's heads, and blocks of its positions, are
    // then copied on the pool when a prompt's worth of rows makes it pay.
    constexpr size_t kRun = 256;
    // Fewer rows a worker's item cost more to set up than to copy.
    constexpr size_t kMinBlockRows = 64;
    size_t slots[kRun];
    AppendRun r{&store, &step, &sh, &src_meta, &cache, esz, 0, 0, slots};
    // On this thread one pair of tiles serves every head (a decoding step's
    // heads share the cache tile); a worker's item holds its own.
    HeldTiles here(store);
    for (size_t b = 0; b < sh.b; ++b) {
        const size_t e = size_t(endAt(ends, b));
        for (size_t t0 = 0; t0 < sh.n; t0 += kRun) {
            const size_t run = std::min(kRun, sh.n - t0);
            for (size_t i = 0; i < run; ++i) slots[i] = TZ_TRY(slotOf(store, step.cache, e + t0 + i, s));
            r.b = b, r.t0 = t0;
            const size_t head_bytes = run * sh.row_bytes;
            const bool parallel = pool && shouldParallelLight(threads, sh.h, head_bytes);
            const size_t blocks = std::clamp<size_t>(run / kMinBlockRows, 1, lineBlocks(threads, sh.h, parallel));
            const size_t items = TZ_TRY(checkedMul(sh.h, blocks));
            if (!parallel || items < 2) {
                for (size_t h = 0; h < sh.h; ++h) TZ_TRY(copyHead(r, here, h, 0, run));
                continue;
            }
            TZ_TRY(forEachItem(pool, true, items, 1, [&](size_t i, size_t) {
                const LineBlock lines = lineBlock(run, i % blocks, blocks);
                HeldTiles held(store);
                return copyHead(r, held, i / blocks, lines.first, lines.end);
            }));
        }
    }
    return ok();
}

}  // namespace

Status execSequenceAppendTiled(ThreadPool* pool, size_t thread_count, const StepSequenceAppendTiled& step,
                               TensorStore store) noexcept {
    const TensorMeta cache = TZ_TRY(store.meta(step.cache));
    const TensorMeta kv = TZ_TRY(store.meta(step.new_kv));
    const TensorMeta ends_meta = TZ_TRY(store.meta(step.end_index));
    TZ_ENSURE(cache.rank == 4 && kv.rank == 4 && ends_meta.rank == 1, Error::InvalidArgument);
    TZ_ENSURE(cache.dtype == kv.dtype && (cache.dtype == DType::f32 || cache.dtype == DType::f16),
              Error::InvalidArgument);
    TZ_ENSURE(ends_meta.dtype == DType::i32, Error::InvalidArgument);
    AppendShape sh;
    sh.b = cache.shape[0];
    sh.h = cache.shape[2];
    sh.d = cache.shape[3];
    sh.n = kv.shape[1];
    TZ_ENSURE(kv.shape[0] == sh.b && kv.shape[2] == sh.h && kv.shape[3] == sh.d && ends_meta.shape[0] == sh.b,
              Error::InvalidArgument);
    // Rows are copied whole from tile coordinate 0 of the last axis: a split
    // last axis would copy across rows.
    TZ_ENSURE(cache.tile_counts[3] == 1 && kv.tile_counts[3] == 1, Error::InvalidArgument);
    const size_t esz = cache.dtype == DType::f32 ? 4 : 2;
    sh.row_bytes = TZ_TRY(checkedMul(sh.d, esz));

    HeldConstTile ends(store);
    TZ_TRY(ends.acquireLinear(step.end_index, 0));
    TZ_ENSURE(ends.ref().rank == 1 && ends.ref().shape_mem[0] >= sh.b && ends.bytes().size() / 4 >= sh.b,
              Error::InvalidArgument);
    TZ_TRY(validatePositions(store, step.cache, ends.bytes(), sh, cache.shape[1]));
    return copyRows(pool, thread_count, store, step, ends.bytes(), sh, kv, esz);
}

}  // namespace tazu::cpu
