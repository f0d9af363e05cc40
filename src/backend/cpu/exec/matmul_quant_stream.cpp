// Few-row products with q8_0 / q4_0 weights (C one row tile of at most four
// rows) streamed over B in the order it is stored: each work item is a run of
// neighbouring column tiles, walked K tile by K tile, so a worker reads one
// contiguous stretch of every tile row of B and the kernel's read-ahead runs
// into the next tile it needs. Each C tile still takes its K tiles in order
// with the same kernel calls as the tile-by-tile path, so the bits are the
// same at every thread count and in every split.
#include <array>
#include <optional>
#include <utility>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"

namespace tazu::cpu::mm {

namespace {

constexpr size_t kHeldC = 8;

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
    TaskErrors errors;

    // Column tiles [j0, j1) in chunks whose C tiles stay borrowed across
    // the whole K walk: one write borrow per C tile and run, not per K tile.
    // The B tile after the current one is borrowed a step early and handed
    // to the kernel, whose read-ahead runs on into it near the current
    // tile's end: the next tile's first lines arrive while this one finishes.
    Status runRange(size_t j0, size_t j1) noexcept {
        std::optional<RouteChoice> rc;
        size_t rc_k = 0, rc_n = 0;
        std::array<HeldConstTile, 2> b{HeldConstTile(*store), HeldConstTile(*store)};
        size_t cur = 0;
        for (size_t lo = j0; lo < j1; lo += kHeldC) {
            const size_t hi = lo + kHeldC < j1 ? lo + kHeldC : j1;
            auto c = heldTiles(*store, std::make_index_sequence<kHeldC>());
            for (size_t tj = lo; tj < hi; ++tj) TZ_TRY(c[tj - lo].acquire(s.c, 0, tj));
            if (!b[cur].held()) TZ_TRY(b[cur].acquire(s.b, 0, lo));
            for (size_t t = 0; t < Tk; ++t) {
                HeldConstTile a(*store);
                TZ_TRY(a.acquire(s.a, 0, t));
                for (size_t tj = lo; tj < hi; ++tj) {
                    if (errors.stopped()) return ok();
                    TZ_TRY(borrowNext(b[cur ^ 1], t, tj, hi, lo, j1));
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
                    if (b[cur ^ 1].held()) {
                        p.b_next = b[cur ^ 1].bytes().data();
                        p.b_next_len = b[cur ^ 1].bytes().size();
                    }
                    TZ_TRY(runTile(*cx, *rc, {}, p, c_dt, ct.bytes(), a.bytes(), bt.bytes()));
                    b[cur].release();
                    cur ^= 1;
                }
            }
        }
        return ok();
    }

    // Borrows the B tile that follows (t, tj) in this run's walk into `next`;
    // nothing after the run's last tile.
    Status borrowNext(HeldConstTile& next, size_t t, size_t tj, size_t hi, size_t lo, size_t j1) noexcept {
        size_t nt = t, nj = tj + 1;
        if (nj == hi) {
            nj = lo;
            if (++nt == Tk) {
                if (hi == j1) return ok();
                nt = 0;
                nj = hi;
            }
        }
        return next.acquire(s.b, nt, nj);
    }

    static void runItems(void* ctx, uint64_t start, uint64_t end, uint64_t) {
        auto& t = *static_cast<QuantStream*>(ctx);
        for (uint64_t i = start; i < end && !t.errors.stopped(); ++i)
            if (Status st = t.runRange(i * t.Tn / t.ranges, (i + 1) * t.Tn / t.ranges); !st) t.errors.fail(st.error());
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
    QuantStream task{&store, &cx, s, a.dtype, b.dtype, c.dtype, c.tile_counts[1], a.tile_counts[1], 1};
    if (parallel) task.ranges = streamRanges(task.Tn, 1, cx.thread_count);
    ::tazu::cpu::runItems(cx.pool, parallel, &task, task.ranges, 1, &QuantStream::runItems);
    return task.errors.result();
}

}  // namespace tazu::cpu::mm
