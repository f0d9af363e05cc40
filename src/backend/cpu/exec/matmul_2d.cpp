// The 2-D matrix product C = alpha·A·B + beta·C over tiled A [M, K],
// B [K, N], C [M, N]. The parallel path splits the C tiles column-group-wise
// so a packed B tile serves every row tile of its group; the serial path
// walks the C tiles one by one. Both route each tile product alike, so a
// product runs (or is refused) the same whatever the thread count.
#include <algorithm>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"
#include "core/utils.h"

namespace tazu::cpu::mm {

Status check2D(const TensorMeta& c, const TensorMeta& a, const TensorMeta& b) noexcept {
    for (const TensorMeta* m : {&c, &a, &b}) {
        TZ_ENSURE(m->rank == 2 && m->shape.size() == 2 && m->tile_shape.size() == 2 && m->tile_counts.size() == 2 &&
                      m->tile_strides.size() == 2,
                  Error::InvalidArgument);
    }
    TZ_TRY(checkOperandTypes(a.dtype, b.dtype, c.dtype));
    TZ_ENSURE(a.shape[0] == c.shape[0] && b.shape[1] == c.shape[1] && a.shape[1] == b.shape[0],
              Error::InvalidArgument);
    TZ_ENSURE(a.tile_counts[0] == c.tile_counts[0] && b.tile_counts[1] == c.tile_counts[1] &&
                  b.tile_counts[0] == a.tile_counts[1],
              Error::InvalidArgument);
    return ok();
}

namespace {

// Tile (i, j) of a matrix by its linear index, so one kept in batched form
// (leading axes of size 1) is walked as a 2-D one.
struct Axes {
    size_t s0 = 0, s1 = 0;
    size_t at(size_t i, size_t j) const noexcept { return i * s0 + j * s1; }
};
Axes axesOf(const TensorMeta& m) noexcept { return {m.tile_strides[0], m.tile_strides[1]}; }

// The last two extents of a tile whose leading extents are all 1.
Status lastTwoOf(const TileRefConst& t, size_t& r0, size_t& r1) noexcept {
    TZ_ENSURE(t.rank >= 2 && t.rank <= kTileRefRank, Error::InvalidArgument);
    for (size_t d = 0; d + 2 < t.rank; ++d) TZ_ENSURE(t.shape_mem[d] == 1, Error::InvalidArgument);
    r0 = t.shape_mem[t.rank - 2];
    r1 = t.shape_mem[t.rank - 1];
    return ok();
}

// A quantised once for the int8 sets, one region per (row tile, K tile),
// shared by every column tile: each product call would otherwise quantise
// its A tile again.
struct SharedQuantA {
    uint8_t* base = nullptr;
    size_t region = 0, tk = 0;
    uint8_t* at(size_t ti_m, size_t ti_k) const noexcept { return base + (ti_m * tk + ti_k) * region; }
};

struct QuantizeATask {
    TensorStore store;
    uint32_t a;
    Axes a_axes;
    SharedQuantA qa;
    QuantizeATileFn* quantize;
    TaskErrors errors;

    Status quantizeTile(size_t ti_m, size_t ti_k) noexcept {
        HeldConstTile t(store);
        TZ_TRY(t.acquireLinear(a, a_axes.at(ti_m, ti_k)));
        size_t m, k;
        TZ_TRY(lastTwoOf(t.ref(), m, k));
        return fromCode(quantize(qa.at(ti_m, ti_k), qa.region, m, k, t.bytes().data(), t.bytes().size()));
    }

    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t) {
        auto& t = *static_cast<QuantizeATask*>(ctx);
        for (uint64_t i = start; i < end && !t.errors.stopped(); ++i)
            if (Status st = t.quantizeTile(i / t.qa.tk, i % t.qa.tk); !st) t.errors.fail(st.error());
    }
};

// Quantises all of A into the context's pack area when the product's tiles
// run on an int8 set that takes A quantised and more than one column tile
// shares it; no region otherwise.
Result<SharedQuantA> shareQuantA(const MatmulCtx& cx, const TensorStore& store, uint32_t a_id,
                                 const TensorMeta& c, const TensorMeta& a, const TensorMeta& b,
                                 bool parallel) noexcept {
    if ((b.dtype != DType::q4_0 && b.dtype != DType::q8_0) || !cx.pack || c.shape[0] <= 1 || c.tile_counts[1] < 2)
        return SharedQuantA{};
    const RouteQuery q{b.dtype, c.dtype, false, 0, b.tile_shape[0], b.tile_shape[1], true, c.tile_shape[0]};
    const Result<RouteChoice> rc = chooseRoute(cx, q, 0);
    if (!rc || rc->route != Route::quant_packed || !rc->quant.matmul_packed_b_quant_a || !cx.matmul_qx0.quantize_a_tile)
        return SharedQuantA{};
    SharedQuantA qa;
    const size_t values = TZ_TRY(checkedMul(a.tile_shape[0], a.tile_shape[1]));
    qa.region = TZ_TRY(checkedAdd(values + values / 32 * 4, 63)) / 64 * 64;
    qa.tk = a.tile_counts[1];
    const size_t total = TZ_TRY(checkedMul(TZ_TRY(checkedMul(qa.region, a.tile_counts[0])), qa.tk));
    // Without the memory the product still runs, quantising A per call.
    const Result<uint8_t*> area = cx.pack->reserve(*cx.allocator, total);
    if (!area) return SharedQuantA{};
    qa.base = *area;
    QuantizeATask task{store, a_id, axesOf(a), qa, cx.matmul_qx0.quantize_a_tile, {}};
    ::tazu::cpu::runItems(cx.pool, parallel, &task, a.tile_counts[0] * qa.tk, 1, &QuantizeATask::run);
    TZ_TRY(task.errors.result());
    return qa;
}

struct MatMul2DTask {
    TensorStore store;
    TensorMeta c_meta;
    TensorMeta a_meta;
    Axes ca, aa, ba;  // C's, A's and B's tile axes
    const MatmulCtx* cx;
    StepMatMulTiled s;
    TaskErrors errors;
    DType a_dtype, b_dtype, c_dtype;
    size_t tm, tn, tk;
    bool fused;
    SharedQuantA qa{};
    PieceCounter* claims = nullptr;  // the chunks, taken in turn by whoever is free

    static void runTiles(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
        auto& t = *static_cast<MatMul2DTask*>(ctx);
        if (!workerMayRun(*t.cx, t.errors, start, end, worker)) return;
        const std::span<uint8_t> scratch = t.cx->scratch[worker];
        size_t i = start;
        while (i < end) {
            if (t.errors.stopped()) return;
            const size_t ti_n = i / t.tm;
            const size_t group_end = std::min<size_t>(end, (ti_n + 1) * t.tm);
            const size_t m0 = i % t.tm;
            const size_t m1 = m0 + (group_end - i);
            Status s = t.fused ? t.runFused(ti_n, scratch) : t.runGroup(ti_n, m0, m1, scratch);
            if (!s) {
                t.errors.fail(s.error());
                return;
            }
            i = group_end;
        }
    }

    // Chunks are claimed, not dealt: the cores run at uneven speeds, and a
    // fixed share per worker left the product waiting for the slowest.
    static void claimTiles(void* ctx, uint64_t, uint64_t, uint64_t worker) {
        auto& t = *static_cast<MatMul2DTask*>(ctx);
        uint64_t start, end;
        while (!t.errors.stopped() && t.claims->take(start, end)) runTiles(ctx, start, end, worker);
    }

    // One row, several q8_0 K tiles: accumulators stay in the worker scratch
    // and C is written once, on the last K tile.
    Status runFused(size_t ti_n, std::span<uint8_t> scratch) {
        const size_t qa = quantizedABytes(a_meta.tile_shape[1]);
        // The accumulators and every K tile's quantized-A area must fit the
        // worker buffer before the first kernel call.
        const size_t need = TZ_TRY(checkedAdd(TZ_TRY(checkedMul(c_meta.tile_shape[1], 64)), TZ_TRY(checkedMul(tk, qa))));
        TZ_ENSURE(need <= scratch.size(), Error::InvalidArgument);
        HeldMutTile c(store);
        TZ_TRY(c.acquireLinear(s.c, ca.at(0, ti_n)));
        for (size_t ti_k = 0; ti_k < tk; ++ti_k) {
            if (errors.stopped()) return ok();
            HeldConstTile a(store), b(store);
            TZ_TRY(a.acquireLinear(s.a, aa.at(0, ti_k)));
            TZ_TRY(b.acquireLinear(s.b, ba.at(ti_k, ti_n)));
            const MatMulParams p =
                TZ_TRY(tileParams(c.ref(), a.ref(), b.ref(), a_dtype, b_dtype, c_dtype, s.alpha, s.beta));
            TZ_ENSURE(p.k <= a_meta.tile_shape[1] && p.n <= c_meta.tile_shape[1], Error::InvalidArgument);
            const size_t acc = TZ_TRY(checkedMul(p.n, 64));
            const size_t q_off = TZ_TRY(checkedAdd(acc, TZ_TRY(checkedMul(ti_k, qa))));
            // The quantized-A area of every K tile must fit the worker buffer.
            TZ_ENSURE(TZ_TRY(checkedAdd(q_off, qa)) <= scratch.size(), Error::InvalidArgument);
            TZ_TRY(fromCode(cx->matvec.matvec_q8_0_kmajor_accumulate(
                p, c.bytes().data(), c.bytes().size(), a.bytes().data(), a.bytes().size(), b.bytes().data(),
                b.bytes().size(), scratch.data(), acc, scratch.data() + q_off, qa, true, ti_k == 0, ti_k + 1 == tk)));
        }
        return ok();
    }

    // Row tiles [m0, m1) of column tile ti_n: per K tile, B is borrowed and
    // packed once for the whole group.
    Status runGroup(size_t ti_n, size_t m0, size_t m1, std::span<uint8_t> scratch) {
        const bool one_row = c_meta.shape[0] == 1;
        for (size_t ti_k = 0; ti_k < tk; ++ti_k) {
            if (errors.stopped()) return ok();
            const float beta = effectiveBeta(s.beta, ti_k);
            HeldConstTile b(store);
            TZ_TRY(b.acquireLinear(s.b, ba.at(ti_k, ti_n)));
            size_t k, n;
            TZ_TRY(lastTwoOf(b.ref(), k, n));
            const RouteQuery q{b_dtype, c_dtype, one_row, size_t(one_row ? 1 : 0), k, n, true, c_meta.tile_shape[0]};
            const RouteChoice rc = TZ_TRY(chooseRoute(*cx, q, scratch.size()));
            bool prepared = false;
            for (size_t ti_m = m0; ti_m < m1; ++ti_m) {
                HeldMutTile c(store);
                HeldConstTile a(store);
                TZ_TRY(c.acquireLinear(s.c, ca.at(ti_m, ti_n)));
                TZ_TRY(a.acquireLinear(s.a, aa.at(ti_m, ti_k)));
                const MatMulParams p =
                    TZ_TRY(tileParams(c.ref(), a.ref(), b.ref(), a_dtype, b_dtype, c_dtype, s.alpha, beta));
                if (!prepared) {
                    TZ_TRY(prepareB(rc, scratch, b.bytes(), k, n));
                    prepared = true;
                }
                if (qa.base && rc.route == Route::quant_packed && rc.quant.matmul_packed_b_quant_a) {
                    TZ_TRY(fromCode(rc.quant.matmul_packed_b_quant_a(scratch.data(), rc.quant.packed_b_bytes, p,
                                                                     c.bytes().data(), c.bytes().size(),
                                                                     qa.at(ti_m, ti_k), qa.region)));
                    continue;
                }
                TZ_TRY(runTile(*cx, rc, scratch, p, c_dtype, c.bytes(), a.bytes(), b.bytes()));
            }
        }
        return ok();
    }
};

Status runSerial(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s, DType a_dt, DType b_dt,
                 DType c_dt, size_t tm, size_t tn, size_t tk, Axes ca, Axes aa, Axes ba) noexcept {
    ScratchHold hold(cx, 0);
    for (size_t ti_m = 0; ti_m < tm; ++ti_m) {
        for (size_t ti_n = 0; ti_n < tn; ++ti_n) {
            HeldMutTile c(store);
            TZ_TRY(c.acquireLinear(s.c, ca.at(ti_m, ti_n)));
            for (size_t ti_k = 0; ti_k < tk; ++ti_k) {
                HeldConstTile a(store), b(store);
                TZ_TRY(a.acquireLinear(s.a, aa.at(ti_m, ti_k)));
                TZ_TRY(b.acquireLinear(s.b, ba.at(ti_k, ti_n)));
                const MatMulParams p = TZ_TRY(
                    tileParams(c.ref(), a.ref(), b.ref(), a_dt, b_dt, c_dt, s.alpha, effectiveBeta(s.beta, ti_k)));
                const RouteQuery q{b_dt, c_dt, isMatvecShape(p.m), p.m, p.k, p.n, true, p.m};
                const RouteChoice rc = TZ_TRY(chooseRoute(cx, q, hold.capacity()));
                std::span<uint8_t> scratch;
                if (routeNeedsScratch(rc.route)) scratch = TZ_TRY(hold.get());
                TZ_TRY(prepareB(rc, scratch, b.bytes(), p.k, p.n));
                TZ_TRY(runTile(cx, rc, scratch, p, c_dt, c.bytes(), a.bytes(), b.bytes()));
                hold.dropFallback();
            }
        }
    }
    return ok();
}

}  // namespace

bool quantRowsApply(const MatmulCtx& cx, const TensorMeta& c, const TensorMeta& b) noexcept {
    if ((b.dtype != DType::q4_0 && b.dtype != DType::q8_0) || c.rank != 2 || b.rank != 2 || c.tile_counts[1] < 2)
        return false;
    const size_t tile = c.tile_shape[0], rows = c.shape[0];
    if (tile == 0 || rows <= kInPlaceRows) return false;
    if (b.dtype == DType::q4_0) return true;
    // The full tiles and the last one; B's nominal tile is its largest.
    const size_t least = rows % tile == 0 ? tile : std::min(tile, rows % tile);
    return !shouldUseQ8DirectMatvec(cx.thread_count, least, b.tile_shape[0], b.tile_shape[1]);
}

size_t matmul2DGrain(size_t items, size_t row_tiles, size_t threads) noexcept {
    const size_t q = std::max<size_t>(1, items / std::max<size_t>(1, threads));
    const size_t cap = std::min(row_tiles, q);
    size_t grain = std::min<size_t>(cap, 32);
    if (cap >= 2)
        while (grain > 1 && row_tiles % grain != 0) --grain;
    return std::max<size_t>(1, grain);
}

Status execMatMulTiled2D(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s,
                         const TensorMeta& c_meta, const TensorMeta& a_meta, const TensorMeta& b_meta,
                         size_t matrix_rows) noexcept {
    TZ_TRY(check2D(c_meta, a_meta, b_meta));
    // Stacked matrices: each in whole row tiles but its last.
    if (matrix_rows != 0) {
        const size_t tile = std::max<size_t>(c_meta.tile_shape[0], 1), per = (matrix_rows + tile - 1) / tile;
        TZ_ENSURE(c_meta.tile_counts[0] % per == 0 && c_meta.tile_counts[0] / per * matrix_rows == c_meta.shape[0],
                  Error::InvalidArgument);
    }
    const size_t tm = c_meta.tile_counts[0], tn = c_meta.tile_counts[1], tk = a_meta.tile_counts[1];
    const size_t items = TZ_TRY(checkedMul(tm, tn));
    const bool parallel = pooled(cx, items);
    if (blockedF32Applies(cx, c_meta, a_meta, b_meta))
        return execBlockedF32(cx, store, s, c_meta, a_meta, parallel, matrix_rows);
    if (quantStreamApplies(cx, c_meta, a_meta, b_meta)) {
        const ProductOperands one{s, c_meta, a_meta, b_meta};
        return execQuantStreams(cx, store, {&one, 1}, parallel);
    }
    if (halfStreamApplies(cx, c_meta, a_meta, b_meta))
        return execHalfStream(cx, store, s, c_meta, a_meta, b_meta, parallel);
    // Serial runs without a worker buffer keep the tile-by-tile walk.
    const SharedQuantA qa = parallel || !cx.scratch.empty()
                                ? TZ_TRY(shareQuantA(cx, store, s.a, c_meta, a_meta, b_meta, parallel))
                                : SharedQuantA{};
    const Axes ca = axesOf(c_meta), aa = axesOf(a_meta), ba = axesOf(b_meta);
    MatMul2DTask task{store, c_meta, a_meta, ca, aa, ba, &cx, s, {}, a_meta.dtype, b_meta.dtype, c_meta.dtype, tm, tn, tk, false,
                      qa};
    if (!parallel) {
        if (!qa.base) return runSerial(cx, store, s, a_meta.dtype, b_meta.dtype, c_meta.dtype, tm, tn, tk, ca, aa, ba);
        MatMul2DTask::runTiles(&task, 0, items, 0);
        return task.errors.result();
    }
    // The split-K kernel serves one-row q8_0 products of sets that cannot
    // read B in place.
    task.fused = c_meta.shape[0] == 1 && tm == 1 && tk >= 2 && b_meta.dtype == DType::q8_0 &&
                 !inPlaceKernel(cx.matmul_qx0, DType::q8_0);
    PieceCounter claims(items, matmul2DGrain(items, tm, cx.thread_count));
    task.claims = &claims;
    cx.pool->parallelForAny(&task, std::min<uint64_t>(cx.thread_count, claims.count), 1, &MatMul2DTask::claimTiles);
    return task.errors.result();
}

}  // namespace tazu::cpu::mm
