// One-row products with f16 weights (a decoding step) streamed over B in the
// order it is stored: each work item is a run of neighbouring column tiles,
// walked K tile by K tile, so a worker reads one contiguous stretch of B per
// K tile; with fewer column tiles than workers, a run of one tile's K tiles.
// The runs are claimed in turn by whichever worker is free, so a core slowed
// by other work leaves its later runs to the others. Each C tile takes its K
// tiles in order, as the matrix-vector kernel calls of the tile-by-tile path
// would, so the bits are the same at every thread count and in every split.
#include <algorithm>
#include <optional>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/exec/one_row_stream.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"

namespace tazu::cpu::mm {

namespace {

// C tiles a run keeps borrowed through its K walk at once.
constexpr size_t kHeldC = 8;
// Runs read about this much of B at most, so that a worker the system holds
// up in the middle of one keeps the others waiting only that long.
constexpr size_t kRunBytes = size_t(1) << 20;

struct HalfStream {
    const TensorStore* store;
    const MatmulCtx* cx;
    StepMatMulTiled s;
    DType c_dt;
    MatvecStackFn* kernel;
    size_t Tn, Tk;
    // A's depth and K tile depth.
    size_t K, tk;
    // Tile strides of the last two axes: tiles are borrowed by linear index,
    // so a [1, ..., 1, N] C takes this path too.
    size_t a_k, b_k, b_n, c_n;
    TaskErrors errors;
    PieceCounter* claims = nullptr;
    // Runs of whole column tiles: `head_runs` of `head_tiles` each, then
    // `tail` over the rest.
    size_t head_runs = 0, head_tiles = 1;
    const TaperedRuns* tail = nullptr;
    // Fewer column tiles than workers: the items are runs of K tiles.
    KSplit* k_split = nullptr;
    KRun k_run{};

    size_t runStart(size_t i) const noexcept {
        if (i < head_runs) return i * head_tiles;
        return head_runs * head_tiles + (tail ? tail->start(i - head_runs) : Tn * (i > head_runs));
    }

    size_t kExtent(size_t t) const noexcept { return std::min(tk, K - t * tk); }

    // Column tiles [j0, j1), in chunks whose C tiles stay borrowed across
    // the whole K walk. The walk takes up to kMatvecStackMax K tiles of equal
    // depth at a time, each C tile's stack of them in one kernel call, so the
    // worker reads that many streams of B at once; C takes the K tiles' sums
    // in order, as one call per tile would.
    Status runRange(size_t j0, size_t j1) noexcept {
        constexpr size_t S = kMatvecStackMax;
        const TensorStore& st = *store;
        HeldConstTile a[S] = {HeldConstTile(st), HeldConstTile(st), HeldConstTile(st), HeldConstTile(st)};
        OneRowStream b[S] = {OneRowStream(st), OneRowStream(st), OneRowStream(st), OneRowStream(st)};
        MatvecPart parts[S];
        for (size_t lo = j0; lo < j1; lo += kHeldC) {
            const size_t hi = std::min(lo + kHeldC, j1);
            std::optional<HeldMutTile> c[kHeldC];
            for (size_t tj = lo; tj < hi; ++tj) TZ_TRY(c[tj - lo].emplace(st).acquireLinear(s.c, tj * c_n));
            for (size_t t = 0; t < Tk;) {
                const size_t g = stackDepth(t, Tk, [this](size_t u) { return kExtent(u); });
                for (size_t q = 0; q < g; ++q) {
                    a[q].release();
                    TZ_TRY(a[q].acquireLinear(s.a, (t + q) * a_k));
                }
                for (size_t tj = lo; tj < hi; ++tj) {
                    if (errors.stopped()) return ok();
                    const HeldMutTile& ct = *c[tj - lo];
                    MatMulParams p{};
                    for (size_t q = 0; q < g; ++q) {
                        const size_t ahead = aheadTile(t, g, q, tj, lo, hi, Tk, b_k, b_n);
                        TZ_TRY(b[q].advance(s.b, (t + q) * b_k + tj * b_n, ahead));
                        // Each part's shapes checked against C as for a
                        // call of its own.
                        const MatMulParams pq = TZ_TRY(tileParams(ct.ref(), a[q].ref(), b[q].tile().ref(), DType::f16,
                                                                  DType::f16, c_dt, s.alpha, s.beta));
                        if (q == 0) p = pq;
                        parts[q] = b[q].part(a[q], effectiveBeta(s.beta, t + q));
                    }
                    p.b_once = cx->stream_b;
                    TZ_TRY(fromCode(kernel(p, ct.bytes().data(), ct.bytes().size(), parts, g)));
                }
                t += g;
            }
        }
        return ok();
    }

    KRun kRun(size_t N, size_t tn) const noexcept {
        const MatvecKernels& mv = cx->matvec;
        return {store, s.a, s.b, s.c, a_k, b_k, b_n, c_n, DType::f16, c_dt, mv.matvec_f16_sums,
                c_dt == DType::f16 ? mv.matvec_add_sums_f16c : mv.matvec_add_sums, s.alpha, s.beta, N, tn, K, tk,
                cx->stream_b};
    }

    // Items one at a time: runs of column tiles, or of K tiles (k_run).
    static void runItems(void* ctx, uint64_t, uint64_t, uint64_t) {
        auto& t = *static_cast<HalfStream*>(ctx);
        uint64_t i, end;
        while (!t.errors.stopped() && t.claims->take(i, end)) {
            const Status st = t.k_split ? runKRun(t.k_run, *t.k_split, i, t.errors)
                                        : t.runRange(t.runStart(i), t.runStart(end));
            if (!st) t.errors.fail(st.error());
        }
    }
};

}  // namespace

bool halfStreamApplies(const MatmulCtx& cx, const TensorMeta& c, const TensorMeta& a, const TensorMeta& b) noexcept {
    if (b.dtype != DType::f16 || a.dtype != DType::f16) return false;
    if (c.shape[0] != 1 || c.tile_counts[0] != 1) return false;
    if (a.tile_shape[1] != b.tile_shape[0] || c.tile_counts[1] != b.tile_counts[1]) return false;
    return c.dtype == DType::f16 ? cx.matvec.matvec_f16_stack != nullptr
                                 : c.dtype == DType::f32 && cx.matvec.matvec_f16_f32c_stack != nullptr;
}

Status execHalfStream(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s, const TensorMeta& c,
                      const TensorMeta& a, const TensorMeta& b, bool parallel) noexcept {
    HalfStream task{&store,
                    &cx,
                    s,
                    c.dtype,
                    c.dtype == DType::f16 ? cx.matvec.matvec_f16_stack : cx.matvec.matvec_f16_f32c_stack,
                    c.tile_counts[1],
                    a.tile_counts[1],
                    a.shape[1],
                    a.tile_shape[1],
                    a.tile_strides[1],
                    b.tile_strides[0],
                    b.tile_strides[1],
                    c.tile_strides[1]};
    // Fewer column tiles than workers: runs of K tiles. Otherwise runs of
    // about 1 MiB of B first; over the last two such runs per worker, a round
    // of one run per worker over half of what is left, then over half of the
    // rest, down to single tiles, so the workers finish together (the last
    // runs of fixed size left the others waiting up to a whole run).
    std::optional<TaperedRuns> tail;
    std::optional<KSplit> k_split;
    SlabHold slab(cx);
    size_t runs = 1;
    KSplit* const split = parallel && KSplit::pays(task.Tn, task.Tk, cx.thread_count)
                              ? oneRowKSplit(cx, 0, task.Tn, task.Tk, b.tile_shape[1], k_split, slab)
                              : nullptr;
    if (split) {
        task.k_split = split;
        task.k_run = task.kRun(b.shape[1], b.tile_shape[1]);
        runs = split->items();
    } else if (parallel) {
        const size_t workers = std::max<size_t>(cx.thread_count, 1);
        task.head_tiles = std::max<size_t>(1, kRunBytes / std::max<size_t>(1, b.shape[0] * b.tile_shape[1] * 2));
        const size_t tapered = 2 * task.head_tiles * workers;
        if (task.Tn > tapered) task.head_runs = (task.Tn - tapered) / task.head_tiles;
        task.tail = &tail.emplace(task.Tn - task.head_runs * task.head_tiles, workers, 1);
        runs = task.head_runs + tail->count;
    }
    PieceCounter claims(runs, 1);
    task.claims = &claims;
    const size_t workers = parallel ? std::min(cx.thread_count, runs) : 1;
    ::tazu::cpu::runItems(cx.pool, parallel && workers > 1, &task, workers, 1, &HalfStream::runItems);
    return task.errors.result();
}

}  // namespace tazu::cpu::mm
