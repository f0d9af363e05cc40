// Few-row products with q8_0 / q4_0 weights (C one row tile of at most four
// rows) streamed over B in the order it is stored: each work item is a run of
// neighbouring column tiles, walked K tile by K tile, so a worker reads one
// contiguous stretch of every tile row of B and the kernel's read-ahead runs
// into the next tile it needs. Each C tile still takes its K tiles in order
// with the same kernel calls as the tile-by-tile path, so the bits are the
// same at every thread count and in every split.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"

namespace tazu::cpu::mm {

namespace {

constexpr size_t kHeldC = 8;
constexpr size_t kRangesPerWorker = 4;
// Column tiles per worker from which the ranges are whole tiles.
constexpr size_t kWholeTilesPerWorker = 2;

template <size_t... I>
std::array<HeldMutTile, sizeof...(I)> heldTiles(const TensorStore& store, std::index_sequence<I...>) noexcept {
    return {((void)I, HeldMutTile(store))...};
}

struct QuantStream {
    const TensorStore* store;
    const MatmulCtx* cx;
    StepMatMulTiled s;
    DType a_dt, b_dt, c_dt;
    size_t Tn, Tk, ranges;
    size_t N, tile_n;  // columns of C, and of a full column tile
    size_t block_bytes;
    // Tile strides of the last two axes: tiles are borrowed by linear index,
    // so a [1, ..., 1, N] C (one decoding step) takes this path too.
    size_t a_k, b_k, b_n, c_n;
    TaskErrors errors;
    PieceCounter* claims = nullptr;  // the ranges, taken in turn by whoever is free
    const TaperedRuns* tile_runs = nullptr;  // whole-tile ranges, when there are tiles enough

    // Columns of column tile tj inside [col0, col1), relative to the tile.
    struct Piece {
        size_t lo, hi;
    };
    Piece piece(size_t tj, size_t col0, size_t col1) const noexcept {
        const size_t start = tj * tile_n;
        return {col0 > start ? col0 - start : 0, (col1 < start + tile_n ? col1 : start + tile_n) - start};
    }

    // Columns [col0, col1): the column tiles they touch, in chunks whose C
    // tiles stay borrowed across the whole K walk (one write borrow per C
    // tile and run, not per K tile). A range may start or end inside a tile:
    // the kernel then reads that tile's columns with the tile's row pitch.
    // The B tile after the current one is borrowed a step early and handed
    // to the kernel, whose read-ahead runs on into it near the current
    // tile's end.
    Status runRange(size_t col0, size_t col1) noexcept {
        if (col0 >= col1) return ok();
        const size_t j0 = col0 / tile_n, j1 = (col1 + tile_n - 1) / tile_n;
        std::optional<RouteChoice> rc;
        size_t rc_k = 0, rc_n = 0;
        std::array<HeldConstTile, 2> b{HeldConstTile(*store), HeldConstTile(*store)};
        size_t cur = 0;
        for (size_t lo = j0; lo < j1; lo += kHeldC) {
            const size_t hi = lo + kHeldC < j1 ? lo + kHeldC : j1;
            auto c = heldTiles(*store, std::make_index_sequence<kHeldC>());
            for (size_t tj = lo; tj < hi; ++tj) TZ_TRY(c[tj - lo].acquireLinear(s.c, tj * c_n));
            if (!b[cur].held()) TZ_TRY(b[cur].acquireLinear(s.b, lo * b_n));
            for (size_t t = 0; t < Tk; ++t) {
                HeldConstTile a(*store);
                TZ_TRY(a.acquireLinear(s.a, t * a_k));
                for (size_t tj = lo; tj < hi; ++tj) {
                    if (errors.stopped()) return ok();
                    const size_t nj = TZ_TRY(borrowNext(b[cur ^ 1], t, tj, hi, lo, j1));
                    const HeldConstTile& bt = b[cur];
                    const HeldMutTile& ct = c[tj - lo];
                    MatMulParams p = TZ_TRY(tileParams(ct.ref(), a.ref(), bt.ref(), a_dt, b_dt, c_dt, s.alpha,
                                                       effectiveBeta(s.beta, t)));
                    // Only edge tiles change the shape: the route is chosen once per shape.
                    if (!rc || p.k != rc_k || p.n != rc_n) {
                        const RouteQuery q{b_dt, c_dt, isMatvecShape(p.m), p.m, p.k, p.n, true, p.m};
                        rc = TZ_TRY(chooseRoute(*cx, q, 0));
                        TZ_ENSURE(rc->route == Route::quant_in_place, Error::InvalidArgument);
                        rc_k = p.k;
                        rc_n = p.n;
                    }
                    const Piece pc = piece(tj, col0, col1);
                    std::span<const uint8_t> bb = bt.bytes();
                    std::span<uint8_t> cb = ct.bytes();
                    if (pc.lo != 0 || pc.hi != p.n) {
                        TZ_ENSURE(pc.hi <= p.n && pc.lo * block_bytes <= bb.size() && pc.lo * 4 <= cb.size(),
                                  Error::InvalidArgument);
                        p.ldb = p.ldc = p.n;
                        p.n = pc.hi - pc.lo;
                        bb = bb.subspan(pc.lo * block_bytes);
                        cb = cb.subspan(pc.lo * 4);
                    }
                    if (b[cur ^ 1].held()) {
                        const size_t skip = piece(nj, col0, col1).lo * block_bytes;
                        const std::span<const uint8_t> next = b[cur ^ 1].bytes();
                        if (skip < next.size()) {
                            p.b_next = next.data() + skip;
                            p.b_next_len = next.size() - skip;
                        }
                    }
                    TZ_TRY(runTile(*cx, *rc, {}, p, c_dt, cb, a.bytes(), bb));
                    b[cur].release();
                    cur ^= 1;
                }
            }
        }
        return ok();
    }

    // Borrows the B tile that follows (t, tj) in this run's walk into `next`
    // and gives its column tile; nothing after the run's last tile.
    Result<size_t> borrowNext(HeldConstTile& next, size_t t, size_t tj, size_t hi, size_t lo, size_t j1) noexcept {
        size_t nt = t, nj = tj + 1;
        if (nj == hi) {
            nj = lo;
            if (++nt == Tk) {
                if (hi == j1) return nj;
                nt = 0;
                nj = hi;
            }
        }
        TZ_TRY(next.acquireLinear(s.b, nt * b_k + nj * b_n));
        return nj;
    }

    static void runItems(void* ctx, uint64_t, uint64_t, uint64_t) {
        auto& t = *static_cast<QuantStream*>(ctx);
        uint64_t i, end;
        while (!t.errors.stopped() && t.claims->take(i, end))
            if (Status st = t.runRange(t.rangeStart(i), t.rangeStart(end)); !st) t.errors.fail(st.error());
    }

    // With tiles enough, ranges of whole column tiles that shrink towards
    // the end: a worker reads whole tiles (long runs of neighbouring bytes,
    // which the hardware read-ahead follows; a part of a tile is many short
    // strided runs, and the neighbouring run of tiles is read faster than a
    // lone tile), and the last ranges are single tiles, so the workers
    // finish together. With fewer tiles: equal ranges, cut on tile edges
    // while there are tiles enough for every range, else on multiples of
    // eight.
    size_t rangeStart(size_t i) const noexcept {
        if (tile_runs) return std::min(N, tile_runs->start(i) * tile_n);
        if (i >= ranges) return N;
        return std::min(N, Tn >= ranges ? Tn * i / ranges * tile_n : N * i / ranges / 8 * 8);
    }
};

}  // namespace

bool quantStreamApplies(const MatmulCtx& cx, const TensorMeta& c, const TensorMeta& a, const TensorMeta& b) noexcept {
    if (b.dtype != DType::q4_0 && b.dtype != DType::q8_0) return false;
    if (c.tile_counts[0] != 1 || c.tile_shape[0] > kInPlaceRows || c.shape[0] == 0) return false;
    if (a.tile_shape[1] != b.tile_shape[0]) return false;
    // Every tile's set must read B in place: the largest tile decides.
    const RouteQuery q{b.dtype, c.dtype, false, 0, b.tile_shape[0], b.tile_shape[1], true, c.tile_shape[0]};
    const Result<RouteChoice> rc = chooseRoute(cx, q, 0);
    return rc && rc->route == Route::quant_in_place;
}

Status execQuantStream(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s, const TensorMeta& c,
                       const TensorMeta& a, const TensorMeta& b, bool parallel) noexcept {
    QuantStream task{&store,           &cx,
                     s,                a.dtype,
                     b.dtype,          c.dtype,
                     c.tile_counts[1], a.tile_counts[1],
                     1,                c.shape[1],
                     c.tile_shape[1],  b.dtype == DType::q8_0 ? size_t(34) : size_t(18),
                     a.tile_strides[1], b.tile_strides[0],
                     b.tile_strides[1], c.tile_strides[1]};
    // Ranges claimed in turn: cores here run at uneven speeds, and a fixed
    // range per worker left the product waiting for the slowest one. Without
    // tiles enough, a few per worker, none narrower than 64 columns.
    std::optional<TaperedRuns> tile_runs;
    if (parallel && task.Tn >= cx.thread_count * kWholeTilesPerWorker) {
        tile_runs.emplace(task.Tn, cx.thread_count, 1);
        task.tile_runs = &*tile_runs;
        task.ranges = tile_runs->count;
    } else if (parallel) {
        task.ranges = std::max<size_t>(1, std::min(cx.thread_count * kRangesPerWorker, task.N / 64));
    }
    PieceCounter claims(task.ranges, 1);
    task.claims = &claims;
    const size_t workers = parallel ? std::min(cx.thread_count, task.ranges) : 1;
    ::tazu::cpu::runItems(cx.pool, parallel, &task, workers, 1, &QuantStream::runItems);
    return task.errors.result();
}

}  // namespace tazu::cpu::mm
