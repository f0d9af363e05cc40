// One-row products with f16 weights (a decoding step) streamed over B in the
// order it is stored: each work item is a run of neighbouring column tiles,
// walked K tile by K tile, so a worker reads one contiguous stretch of B per
// K tile. The runs are claimed in turn by whichever worker is free, so a core
// slowed by other work leaves its later runs to the others. Each C tile takes
// its K tiles in order with the matrix-vector kernel calls of the tile-by-tile
// path, so the bits are the same at every thread count and in every split.
#include <algorithm>
#include <optional>

#include "backend/cpu/exec/matmul_internal.h"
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
    MatvecFn* kernel;
    size_t Tn, Tk;
    // Tile strides of the last two axes: tiles are borrowed by linear index,
    // so a [1, ..., 1, N] C takes this path too.
    size_t a_k, b_k, b_n, c_n;
    TaskErrors errors;
    PieceCounter* claims = nullptr;
    // Runs of whole column tiles: `head_runs` of `head_tiles` each, then
    // `tail` over the rest.
    size_t head_runs = 0, head_tiles = 1;
    const TaperedRuns* tail = nullptr;

    size_t runStart(size_t i) const noexcept {
        if (i < head_runs) return i * head_tiles;
        return head_runs * head_tiles + (tail ? tail->start(i - head_runs) : Tn * (i > head_runs));
    }

    // Column tiles [j0, j1), in chunks whose C tiles stay borrowed across
    // the whole K walk.
    Status runRange(size_t j0, size_t j1) noexcept {
        for (size_t lo = j0; lo < j1; lo += kHeldC) {
            const size_t hi = std::min(lo + kHeldC, j1);
            std::optional<HeldMutTile> c[kHeldC];
            for (size_t tj = lo; tj < hi; ++tj) TZ_TRY(c[tj - lo].emplace(*store).acquireLinear(s.c, tj * c_n));
            // B tiles: the one in use and the next in the chunk's walk,
            // whose first bytes the kernel asks for as it nears this one's end.
            HeldConstTile held[2] = {HeldConstTile(*store), HeldConstTile(*store)};
            size_t cur = 0;
            for (size_t t = 0; t < Tk; ++t) {
                HeldConstTile a(*store);
                TZ_TRY(a.acquireLinear(s.a, t * a_k));
                for (size_t tj = lo; tj < hi; ++tj) {
                    if (errors.stopped()) return ok();
                    HeldConstTile& b = held[cur];
                    if (!b.held()) TZ_TRY(b.acquireLinear(s.b, t * b_k + tj * b_n));
                    HeldConstTile& next = held[cur ^ 1];
                    if (tj + 1 < hi) TZ_TRY(next.acquireLinear(s.b, t * b_k + (tj + 1) * b_n));
                    else if (t + 1 < Tk) TZ_TRY(next.acquireLinear(s.b, (t + 1) * b_k + lo * b_n));
                    const HeldMutTile& ct = *c[tj - lo];
                    MatMulParams p = TZ_TRY(tileParams(ct.ref(), a.ref(), b.ref(), DType::f16, DType::f16, c_dt,
                                                       s.alpha, effectiveBeta(s.beta, t)));
                    if (next.held()) {
                        p.b_next = next.bytes().data();
                        p.b_next_len = next.bytes().size();
                    }
                    TZ_TRY(fromCode(kernel(p, ct.bytes().data(), ct.bytes().size(), a.bytes().data(),
                                           a.bytes().size(), b.bytes().data(), b.bytes().size())));
                    b.release();
                    cur ^= 1;
                }
            }
        }
        return ok();
    }

    static void runItems(void* ctx, uint64_t, uint64_t, uint64_t) {
        auto& t = *static_cast<HalfStream*>(ctx);
        uint64_t i, end;
        while (!t.errors.stopped() && t.claims->take(i, end))
            if (Status st = t.runRange(t.runStart(i), t.runStart(end)); !st) t.errors.fail(st.error());
    }
};

}  // namespace

bool halfStreamApplies(const MatmulCtx& cx, const TensorMeta& c, const TensorMeta& a, const TensorMeta& b) noexcept {
    if (b.dtype != DType::f16 || a.dtype != DType::f16) return false;
    if (c.shape[0] != 1 || c.tile_counts[0] != 1) return false;
    if (a.tile_shape[1] != b.tile_shape[0] || c.tile_counts[1] != b.tile_counts[1]) return false;
    return c.dtype == DType::f16 ? cx.matvec.matvec_f16 != nullptr
                                 : c.dtype == DType::f32 && cx.matvec.matvec_f16_f32c != nullptr;
}

Status execHalfStream(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s, const TensorMeta& c,
                      const TensorMeta& a, const TensorMeta& b, bool parallel) noexcept {
    HalfStream task{&store,
                    &cx,
                    s,
                    c.dtype,
                    c.dtype == DType::f16 ? cx.matvec.matvec_f16 : cx.matvec.matvec_f16_f32c,
                    c.tile_counts[1],
                    a.tile_counts[1],
                    a.tile_strides[1],
                    b.tile_strides[0],
                    b.tile_strides[1],
                    c.tile_strides[1]};
    // Runs of about 1 MiB of B first; over the last two such runs per worker,
    // a round of one run per worker over half of what is left, then over half
    // of the rest, down to single tiles, so the workers finish together (the
    // last runs of fixed size left the others waiting up to a whole run).
    std::optional<TaperedRuns> tail;
    size_t runs = 1;
    if (parallel) {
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
