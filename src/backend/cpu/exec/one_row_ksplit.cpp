// One run of K tiles of a one-row product split by K (KSplit): the f32 and
// f16 walks share it, each naming its tiles and kernels in a KRun.
#include <algorithm>
#include <optional>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/exec/one_row_stream.h"

namespace tazu::cpu::mm {

// Splits a one-row product along K into items whose partial sums go to a shared buffer.
// oneRowKSplit builds the KSplit in the caller's optional and points it into the slab's memory, so
// both must outlive the runs; after a null return the optional may still hold an unplaced split,
// so go by the pointer. runKRun sums its K tiles stack by stack, and the run that completes a
// column tile writes C.
KSplit* oneRowKSplit(const MatmulCtx& cx, size_t first, size_t col_tiles, size_t k_tiles, size_t tile_cols,
                     std::optional<KSplit>& split, SlabHold& slab) noexcept {
    const MatvecKernels& mv = cx.matvec;
    if (col_tiles == 0 || !mv.matvec_f32_sums || !mv.matvec_f16_sums || !mv.matvec_add_sums ||
        !mv.matvec_add_sums_f16c)
        return nullptr;
    KSplit& ks = split.emplace(first, col_tiles, k_tiles, tile_cols, cx.thread_count);
    const Result<uint8_t*> area = slab.get(ks.bytes());
    if (!area) return nullptr;
    ks.place(*area);
    return &ks;
}

Status runKRun(const KRun& r, KSplit& split, size_t item, const TaskErrors& errors) noexcept {
    constexpr size_t S = kMatvecStackMax;
    const TensorStore& st = *r.store;
    HeldConstTile a[S] = {HeldConstTile(st), HeldConstTile(st), HeldConstTile(st), HeldConstTile(st)};
    OneRowStream b[S] = {OneRowStream(st), OneRowStream(st), OneRowStream(st), OneRowStream(st)};
    MatvecPart parts[S];
    size_t tj, t0, t1;
    split.item(item, tj, t0, t1);
    const size_t n = std::min(r.tn, r.N - tj * r.tn);
    const auto depth = [&r](size_t t) { return std::min(r.tk, r.K - t * r.tk); };
    float* const sums = split.sums(tj);
    // Rows are packed at the real width n: with N = 100 and tn = 32, tile 3 is 4 wide and its K
    // row 2 starts at 8.
    const size_t len = split.sumsLen(n);
    for (size_t t = t0; t < t1;) {
        // Returning before finish() leaves the tile's count short, so C is never written from
        // incomplete sums.
        if (errors.stopped()) return ok();
        const size_t k = depth(t), g = stackDepth(t, t1, depth);
        for (size_t q = 0; q < g; ++q) {
            a[q].release();
            TZ_TRY(a[q].acquireLinear(r.a, (t + q) * r.a_k));
            TZ_TRY(checkTile(a[q].ref(), 1, k, r.in_dt));
            // The one-column range leaves only the next stack to ask for: t = 0, g = 4, q = 1
            // gives K tile 5 when t1 > 5.
            const size_t ahead = aheadTile(t, g, q, tj, tj, tj + 1, t1, r.b_k, r.b_n);
            TZ_TRY(b[q].advance(r.b, (t + q) * r.b_k + tj * r.b_n, ahead));
            TZ_TRY(checkTile(b[q].tile().ref(), k, n, r.in_dt));
            parts[q] = b[q].part(a[q], 0.0f);
        }
        // Neutral alpha and beta: r.add applies the real ones, once per column tile.
        MatMulParams p{1, n, k, 0, 1.0f, 0.0f};
        p.b_once = r.b_once;
        TZ_TRY(fromCode(r.sums(p, sums + t * n, len - t * n, parts, g)));
        t += g;
    }
    if (!split.finish(tj)) return ok();
    HeldMutTile c(st);
    TZ_TRY(c.acquireLinear(r.c, tj * r.c_n));
    TZ_TRY(checkTile(c.ref(), 1, n, r.c_dt));
    const MatMulParams p{1, n, r.K, 0, r.alpha, r.beta};
    return fromCode(r.add(p, c.bytes().data(), c.bytes().size(), sums, len, split.kTiles()));
}

}  // namespace tazu::cpu::mm
