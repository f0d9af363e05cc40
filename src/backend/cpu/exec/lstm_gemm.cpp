// The gates of f32 LSTM rows, x·W_ih + h·W_hh added onto the biases, with both
// weights packed once into the packed-weight cache. The rows kernel carries
// every gate's sum through both weights in registers (a batch's groups of
// rows taking turns on each stretch of weights); strips of gate columns
// (or of units, all four gates each, then their cell update) are split over
// the pool. A gate is one chain (bias, then W_ih, then W_hh
// rows in order) whatever the batch size or worker count.
#include <algorithm>
#include <atomic>

#include "backend/cpu/exec/conv_utils.h"
#include "backend/cpu/exec/lstm_internal.h"
#include "backend/cpu/exec/task.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

// Segments of one column tile at most (kc 64 already covers 2048 + 1024 rows).
constexpr size_t kMaxSegments = 48;
// Panels per work item: enough items for every worker at hidden 256.
constexpr size_t kPanelsPerItem = 4;
// Work that pays for one more worker: multiply-adds (weights hot in cache),
// or weight bytes streamed (a few rows, weights beyond one core's cache).
// With less, the wake-up and the wait for the last worker cost more than the
// share saves, so fewer workers join, each with wider strips.
constexpr size_t kMacsPerWorker = size_t(1) << 17;
constexpr size_t kWeightBytesPerWorker = size_t(1) << 19;

struct GateTask {
    MatmulRowsPackedBFn* rows_fn;
    const float* x;
    const float* h;
    const PackedWeights* ih;  // per column tile
    const PackedWeights* hh;
    float* gates;
    size_t rows, in, hidden, n, tile_n, item_cols, items_per_tile, kc;
    size_t reversed_of;  // nonzero: item i runs as item reversed_of - 1 - i
    const LstmCellRows* cell;  // set: items are runs of units, updated once their gates are in
    TaskErrors errors;

    // Columns [c0, c0 + w) of tile t: W_ih's blocks against x, then W_hh's against h.
    Status columns(size_t t, size_t c0, size_t w) const noexcept {
        RowsSegment segs[kMaxSegments];
        size_t count = 0;
        auto add = [&](const float* a, size_t k, const PackedWeights& p) {
            for (size_t k0 = 0, bi = 0; k0 < k && count < kMaxSegments; k0 += kc, ++bi) {
                const size_t kd = std::min(kc, k - k0);
                segs[count++] = RowsSegment{a + k0, k, (rows - 1) * k + kd, kd, p.block(bi) + c0 * kc,
                                            p.blockElems() - c0 * kc};
            }
        };
        add(x, in, ih[t]);
        add(h, hidden, hh[t]);
        TZ_ENSURE(count == ceilDivSz(in, kc) + ceilDivSz(hidden, kc), Error::InvalidArgument);
        const size_t n0 = t * tile_n;
        return fromCode(rows_fn(segs, count, rows, w, gates + n0 + c0, n, (rows - 1) * n + w));
    }

    // Item i: a run of item_cols columns of a tile, or with `cell` the units
    // [j0, j0 + item_cols): their four gates' columns (each piece inside one
    // tile), then their cell update in every row.
    Status item(size_t i) const noexcept {
        if (!cell) {
            const size_t t = i / items_per_tile, c0 = (i % items_per_tile) * item_cols;
            const size_t nt = std::min(tile_n, n - t * tile_n);
            return c0 < nt ? columns(t, c0, std::min(item_cols, nt - c0)) : ok();
        }
        const size_t j0 = i * item_cols;
        if (j0 >= hidden) return ok();
        const size_t w = std::min(item_cols, hidden - j0);
        for (size_t q = 0; q < 4; ++q)
            for (size_t col = q * hidden + j0, end = col + w; col < end;) {
                const size_t c0 = col % tile_n, piece = std::min(end - col, tile_n - c0);
                TZ_TRY(columns(col / tile_n, c0, piece));
                col += piece;
            }
        for (size_t r = 0; r < rows; ++r)
            cell->update(gates + r * n + j0, hidden, cell->c_prev + r * hidden + j0, cell->h + r * hidden + j0,
                         cell->c + r * hidden + j0, w);
        return ok();
    }

    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t) {
        auto& t = *static_cast<GateTask*>(ctx);
        for (uint64_t i = start; i < end && !t.errors.stopped(); ++i)
            if (Status s = t.item(t.reversed_of ? t.reversed_of - 1 - i : i); !s) t.errors.fail(s.error());
    }
};

// The packed column tiles of one weight, read densely only on a miss.
Status packWeight(const ConvExecCtx& ctx, const TensorStore& store, const TensorMeta& m, uint32_t id, size_t k,
                  size_t n, size_t tile_n, Buf<PackedWeights>& out) noexcept {
    const size_t tiles = (n + tile_n - 1) / tile_n;
    TZ_TRY(out.init(*ctx.allocator, tiles));
    for (size_t t = 0; t < tiles; ++t) new (&out[t]) PackedWeights();
    Buf<float> dense, slab;
    for (size_t t = 0; t < tiles; ++t) {
        const size_t n0 = t * tile_n, nt = std::min(tile_n, n - n0);
        const PackedWeightKey key = packedWeightKey(m, id, ctx.matmul_f32, n0, k, nt, 1);
        if (auto hit = findPackedWeights(key)) {
            out[t] = std::move(*hit);
            continue;
        }
        if (!dense.data()) {
            TZ_TRY(dense.init(pageAllocator(), TZ_TRY(checkedMul(k, n))));
            TZ_TRY(readTensorPackedF32(store, m, id, dense.span()));
            TZ_TRY(slab.init(pageAllocator(), TZ_TRY(checkedMul(k, tile_n))));
        }
        TZ_TRY(fillWeightBlock(slab.span(), dense.span(), k, n, n0, nt));
        out[t] = TZ_TRY(getOrCreatePackedWeights(ctx.matmul_f32, key, slab.data(), slab.size()));
    }
    return ok();
}

void dropSlabs(Buf<PackedWeights>& b) noexcept {
    for (size_t i = 0; i < b.size(); ++i) b[i].~PackedWeights();
    b.reset();
}

}  // namespace

bool lstmGemmUsable(const ConvExecCtx& ctx, DType dt) noexcept {
    const MatmulTuning& t = ctx.matmul_f32.tuning;
    return dt == DType::f32 && ctx.matmul_f32.matmul_rows_packed_b && ctx.matmul_f32.pack_b_tile && t.kc && t.nc &&
           t.nr && t.nc % t.nr == 0;
}

Result<bool> lstmGatesGemm(const ConvExecCtx& ctx, const TensorStore& store, const LstmWeights& w, const float* x,
                           const float* h, float* gates, size_t rows, size_t in, size_t hidden,
                           const LstmCellRows& cell) noexcept {
    const F32Kernels& ks = ctx.matmul_f32;
    const size_t kc = ks.tuning.kc, n = 4 * hidden, tile_n = std::min<size_t>(n, ks.tuning.nc);
    TZ_ENSURE(rows && ceilDivSz(in, kc) + ceilDivSz(hidden, kc) <= kMaxSegments, Error::InvalidArgument);
    Buf<PackedWeights> ih, hh;
    ScopeExit drop([&] {
        dropSlabs(ih);
        dropSlabs(hh);
    });
    TZ_TRY(packWeight(ctx, store, *w.ih_meta, w.ih, in, n, tile_n, ih));
    TZ_TRY(packWeight(ctx, store, *w.hh_meta, w.hh, hidden, n, tile_n, hh));
    const size_t tiles = ih.size();
    const size_t nr = ks.tuning.nr, macs = rows * (in + hidden) * n;
    const size_t workers = std::min(ctx.thread_count, std::max(macs / kMacsPerWorker,
                                                                (in + hidden) * n * sizeof(float) / kWeightBytesPerWorker));
    // The pool runs one participant per item at most: below the thread count,
    // as many items as workers.
    size_t panels = kPanelsPerItem;
    if (workers >= 2 && workers < ctx.thread_count)
        panels = std::max(panels, ceilDivSz(tiles * ceilDivSz(tile_n, nr), workers));
    size_t item_cols = std::min(panels * nr, ceilDivSz(tile_n, nr) * nr);
    const size_t per_tile = ceilDivSz(tile_n, item_cols);
    size_t items = tiles * per_tile;
    // Gates of whole panels for four rows or more: an item takes a quarter as
    // many units, all four gates of each, and updates them while their gates
    // are still in cache (no second pool round). Fewer rows keep whole strips
    // (the rows kernel spreads a lone row's chains over eight vectors of
    // columns), and their cell update is too small for the pool anyway.
    const bool by_units = rows >= 4 && hidden % nr == 0 && tile_n % nr == 0;
    if (by_units) {
        item_cols = std::max(nr, item_cols / 4 / nr * nr);
        items = ceilDivSz(hidden, item_cols);
    }
    const bool parallel = workers >= 2 && items >= 2;
    // One worker walks the weights forwards and backwards on alternate
    // calls: weights a little larger than its cache then start each call on
    // the part the last one left there, where the same order every time
    // would find none of it.
    static std::atomic<uint32_t> calls{0};
    const bool backwards = !parallel && (calls.fetch_add(1, std::memory_order_relaxed) & 1);
    // Runs of units are whole panels: the batch kernel's groups of rows then
    // share each stretch of weights read from the far cache.
    MatmulRowsPackedBFn* rows_fn = by_units && ks.lstm_gates ? ks.lstm_gates : ks.matmul_rows_packed_b;
    GateTask task{rows_fn, x, h, ih.data(), hh.data(), gates, rows, in, hidden, n, tile_n, item_cols,
                  per_tile, kc, backwards ? items : 0, by_units ? &cell : nullptr, {}};
    runItems(ctx.pool, parallel, &task, items, 1, GateTask::run);
    TZ_TRY(task.errors.result());
    return by_units;
}

}  // namespace tazu::cpu
