// Few-row products with q8_0 / q4_0 weights (C one row tile of at most four
// rows) streamed over B in the order it is stored: each work item is a run of
// neighbouring column tiles, walked K tile by K tile, so a worker reads one
// contiguous stretch of every tile row of B and the kernel's read-ahead runs
// into the next tile it needs. That stretch is read as four streams, its
// quarters (q8_0 over the pool: two, its halves), a tile of each at a time:
// distant streams keep more of memory's reads in flight than one, and a
// thread here reads fastest with four. Each C tile still takes its K tiles
// in order with the same kernel arithmetic as the tile-by-tile path, so the
// bits are the same at every thread count and in every split. Products that
// read one A (q, k and v; gate and up) may run as one pool job.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"
#include "backend/cpu/kernels/form_switches.h"

namespace tazu::cpu::mm {

namespace {

// Column tiles of a chunk (C tiles held across its K walk). One thread
// decoding read chunks of 8 tiles at about 0.6 of a plain read's rate and
// whole rows of 64 at 0.9: every chunk's K tile starts a new stretch of B,
// and a stretch is read at the full rate only some way in.
constexpr size_t kHeldC = 64;
constexpr size_t kRangesPerWorker = 4;
// Column tiles per worker from which the ranges are whole tiles.
constexpr size_t kWholeTilesPerWorker = 2;
// Fewest column tiles in a whole-tile range. The last ranges set how long
// the first workers to finish wait for the last: a decoder at eight threads
// made tokens about 6% faster (q4_0; q8_0 within 2%) with runs down to one
// tile than down to two, though one product alone on the pool reads about
// as fast with either. A lone tile is still read as every stream (depth()).
constexpr size_t kLeastRunTiles = 1;
// Streams a chunk's K tile is read as (its parts, a tile of each a step).
constexpr size_t kStreams = 4;
// ... for q8_0 weights over the pool: its blocks carry nearly twice q4_0's
// bytes a column, and eight workers of four streams each asked for more
// than memory served well. A 1B decoder's q8_0 tokens at eight threads on
// an AMD EPYC (Zen 3): 3-10 % faster with two (q4_0 the same with either);
// two and four threads within the noise.
constexpr size_t kPooledQ8Streams = 2;
// Streams the whole pool keeps open on weights read with the non-temporal
// hint (kernels::readsNonTemporal; weights past the L3), each worker's
// share at least one: eight. A 1B decoder's tokens on an AMD EPYC (family
// 17h), in one process with the counts alternating: q4_0 at eight threads
// 2.6 % faster with one or two a worker than four, at four threads 4.5 %
// with two, at two the same with four or two; q8_0 at eight threads 2.5 %
// faster with one than two. (q8_0 at four threads: the decoder 4 % faster
// with one, lone products 4-7 % slower; it keeps two.)
constexpr size_t kPoolStreams = 8;

// Streams a worker reads a chunk's K tile as when the product runs over the pool.
size_t pooledStreams(const MatmulCtx& cx, DType b) noexcept {
    const size_t most = b == DType::q8_0 ? kPooledQ8Streams : kStreams;
    if (!kernels::readsNonTemporal(cx.stream_b)) return most;
    return std::clamp<size_t>(kPoolStreams / std::max<size_t>(cx.thread_count, 1), 1, most);
}

template <size_t... I>
std::array<HeldConstTile, sizeof...(I)> heldConstTiles(const TensorStore& store, std::index_sequence<I...>) noexcept {
    return {((void)I, HeldConstTile(store))...};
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
    TaskErrors* errors = nullptr;  // the job's, shared by every product of a group
    const TaperedRuns* tile_runs = nullptr;  // whole-tile ranges, when there are tiles enough
    size_t streams = kStreams;  // a chunk's K tile is read as this many (at most kStreams)

    // Columns of column tile tj inside [col0, col1), relative to the tile.
    struct Piece {
        size_t lo, hi;
    };
    Piece piece(size_t tj, size_t col0, size_t col1) const noexcept {
        const size_t start = tj * tile_n;
        return {col0 > start ? col0 - start : 0, (col1 < start + tile_n ? col1 : start + tile_n) - start};
    }

    // A tile's product as the kernel takes it: its parameters, and its C and
    // B bytes (a range starting or ending inside a tile gives that tile's
    // columns with the tile's row pitch).
    struct TileCall {
        MatMulParams p;
        std::span<uint8_t> c;
        std::span<const uint8_t> b;
        std::span<const uint8_t> a;
        const RouteChoice* route = nullptr;
    };
    Status tileCall(const HeldMutTile& ct, const HeldConstTile& a, const HeldConstTile& bt, size_t t, size_t tj,
                    size_t col0, size_t col1, TileCall& call) const noexcept {
        MatMulParams& p = call.p;
        p = TZ_TRY(tileParams(ct.ref(), a.ref(), bt.ref(), a_dt, b_dt, c_dt, s.alpha, effectiveBeta(s.beta, t)));
        p.b_once = cx->stream_b;
        call.c = ct.bytes();
        call.b = bt.bytes();
        const Piece pc = piece(tj, col0, col1);
        if (pc.lo != 0 || pc.hi != p.n) {
            TZ_ENSURE(pc.hi <= p.n && pc.lo * block_bytes <= call.b.size() && pc.lo * 4 <= call.c.size(),
                      Error::InvalidArgument);
            p.ldb = p.ldc = p.n;
            p.n = pc.hi - pc.lo;
            call.b = call.b.subspan(pc.lo * block_bytes);
            call.c = call.c.subspan(pc.lo * 4);
        }
        return ok();
    }

    // The bytes of `next` from column tile nj's first column in [col0, col1).
    std::span<const uint8_t> nextBytes(const HeldConstTile& next, size_t nj, size_t col0, size_t col1) const noexcept {
        if (!next.held()) return {};
        const size_t skip = piece(nj, col0, col1).lo * block_bytes;
        const std::span<const uint8_t> nb = next.bytes();
        return skip < nb.size() ? nb.subspan(skip) : std::span<const uint8_t>{};
    }

    // The walk of a range: chunks of up to kHeldC column tiles, each taken
    // K tile by K tile; a chunk's K tile is read as `streams` streams, its
    // parts of h tiles, a tile of each a step (the later parts' tiles are
    // absent on the last steps of a chunk that does not divide evenly). A
    // chunk of at most half as many column tiles as streams takes depth() K
    // tiles a step instead, so it too is read as that many (each tile with
    // its own A and beta).
    struct Step {
        size_t lo, t, i;
    };
    static constexpr size_t kNone = SIZE_MAX;
    struct StepTiles {
        size_t x[kStreams];  // column tiles; kNone: no such stream this step
        size_t k[kStreams];  // their K tiles
    };
    size_t partTiles(size_t lo, size_t j1) const noexcept {
        return (std::min(lo + kHeldC, j1) - lo + streams - 1) / streams;
    }
    size_t depth(size_t lo, size_t j1) const noexcept {
        const size_t w = std::min(lo + kHeldC, j1) - lo;
        return w * 2 <= streams ? streams / w : 1;
    }
    // K tiles the step at K tile t takes.
    size_t stepDepth(const Step& st, size_t j1) const noexcept { return std::min(depth(st.lo, j1), Tk - st.t); }
    StepTiles stepTiles(const Step& st, size_t j1) const noexcept {
        const size_t hi = std::min(st.lo + kHeldC, j1), h = partTiles(st.lo, j1);
        StepTiles out;
        const size_t d = depth(st.lo, j1);
        if (d > 1) {
            const size_t w = hi - st.lo, dn = stepDepth(st, j1);
            for (size_t q = 0; q < kStreams; ++q) {
                const bool in = q < streams && q / w < dn;
                out.x[q] = in ? st.lo + q % w : kNone;
                out.k[q] = st.t + q / w;
            }
            return out;
        }
        for (size_t q = 0; q < kStreams; ++q) {
            const size_t x = st.lo + q * h + st.i;
            out.x[q] = q < streams && x < hi ? x : kNone;
            out.k[q] = st.t;
        }
        return out;
    }
    // The step after `st`; false after the range's last.
    bool nextStep(Step& st, size_t j1) const noexcept {
        const size_t hi = std::min(st.lo + kHeldC, j1), h = partTiles(st.lo, j1);
        if (depth(st.lo, j1) > 1) {
            st.t += stepDepth(st, j1);
        } else if (++st.i < h) {
            return true;
        } else {
            st.i = 0;
            ++st.t;
        }
        if (st.t < Tk) return true;
        st.t = 0;
        st.lo = hi;
        return hi < j1;
    }

    // Columns [col0, col1): the column tiles they touch, in chunks whose C
    // tiles stay borrowed across the whole K walk (one write borrow per C
    // tile and run, not per K tile). Long chunks: a stretch of B read in
    // stored order is fetched at the full rate only some way in, and each
    // K tile of a chunk starts a new one. Each step's B tiles, and those of
    // the step after (whose first bytes the kernel's read-ahead asks for
    // near the current tiles' ends), are borrowed a step early.
    // Each stream's route, chosen once per shape and worker (only edge tiles
    // change it): a decoding product's workers take several short ranges.
    struct Routes {
        std::optional<RouteChoice> rc[kStreams];
        size_t k[kStreams] = {}, n[kStreams] = {};

        // Stream q's route for tiles of p's shape, chosen again when that changes.
        Result<const RouteChoice*> get(const MatmulCtx& cx, DType b_dt, DType c_dt, size_t q,
                                       const MatMulParams& p) noexcept {
            if (!rc[q] || p.k != k[q] || p.n != n[q]) {
                const RouteQuery rq{b_dt, c_dt, isMatvecShape(p.m), p.m, p.k, p.n, true, p.m};
                rc[q] = TZ_TRY(chooseRoute(cx, rq, 0));
                TZ_ENSURE(rc[q]->route == Route::quant_in_place, Error::InvalidArgument);
                k[q] = p.k;
                n[q] = p.n;
            }
            return &*rc[q];
        }
    };

    Status runRange(size_t col0, size_t col1, Routes& routes) noexcept {
        if (col0 >= col1) return ok();
        const size_t j0 = col0 / tile_n, j1 = (col1 + tile_n - 1) / tile_n;
        auto b = heldConstTiles(*store, std::make_index_sequence<2 * kStreams>());
        size_t cur = 0;  // slots kStreams·cur + q hold the step's tiles
        // Engaged only for the chunk's tiles: most ranges hold a few.
        std::optional<HeldMutTile> c[kHeldC];
        // The step's A tiles: a[q] is the one of K tile a_t + q.
        auto a = heldConstTiles(*store, std::make_index_sequence<kStreams>());
        size_t a_t = kNone;
        Step st{j0, 0, 0};
        const auto borrow = [&](const Step& at, size_t slot) -> Status {
            const StepTiles tiles = stepTiles(at, j1);
            for (size_t q = 0; q < kStreams && tiles.x[q] != kNone; ++q)
                if (!b[slot + q].held()) TZ_TRY(b[slot + q].acquireLinear(s.b, tiles.k[q] * b_k + tiles.x[q] * b_n));
            return ok();
        };
        TZ_TRY(borrow(st, 0));
        // Filled whole for each step; built once, not zeroed per step.
        TileCall calls[kStreams];
        for (;;) {
            if (errors->stopped()) return ok();
            const size_t hi = std::min(st.lo + kHeldC, j1);
            if (st.t == 0 && st.i == 0) {
                for (std::optional<HeldMutTile>& held : c) held.reset();
                for (size_t tj = st.lo; tj < hi; ++tj)
                    TZ_TRY(c[tj - st.lo].emplace(*store).acquireLinear(s.c, tj * c_n));
            }
            const StepTiles tiles = stepTiles(st, j1);
            if (a_t != st.t) {
                for (HeldConstTile& held : a) held.release();
                a_t = st.t;
            }
            for (size_t q = 0; q < kStreams && tiles.x[q] != kNone; ++q) {
                HeldConstTile& at = a[tiles.k[q] - st.t];
                if (!at.held()) TZ_TRY(at.acquireLinear(s.a, tiles.k[q] * a_k));
            }
            Step nx = st;
            const bool more = nextStep(nx, j1);
            const size_t slot = kStreams * cur, nslot = kStreams * (cur ^ 1);
            if (more) TZ_TRY(borrow(nx, nslot));
            size_t count = 0;
            for (size_t q = 0; q < kStreams; ++q) {
                const size_t tj = tiles.x[q];
                if (tj == kNone) break;
                const HeldConstTile& at = a[tiles.k[q] - st.t];
                TZ_TRY(tileCall(*c[tj - st.lo], at, b[slot + q], tiles.k[q], tj, col0, col1, calls[q]));
                calls[q].a = at.bytes();
                ++count;
                calls[q].route = TZ_TRY(routes.get(*cx, b_dt, c_dt, q, calls[q].p));
            }
            // Each stream's read-ahead runs on into its tile of the next
            // step; a later stream that ends runs on into the first's.
            std::span<const uint8_t> nexts[kStreams];
            if (more) {
                const StepTiles ntiles = stepTiles(nx, j1);
                for (size_t q = 0; q < count; ++q)
                    nexts[q] = ntiles.x[q] != kNone ? nextBytes(b[nslot + q], ntiles.x[q], col0, col1) : nexts[0];
            }
            TZ_TRY(runCalls(calls, count, tiles.k[count - 1] != st.t, nexts));
            for (size_t q = 0; q < kStreams; ++q) b[slot + q].release();
            cur ^= 1;
            if (!more) break;
            st = nx;
        }
        return ok();
    }

    // One step's products: all four in one call when the kernels have it
    // and the tiles' parameters agree (so do their routes), else by pairs
    // the same way, else one call each. `deep`: the step spans several K
    // tiles, so each tile brings its own A and beta.
    Status runCalls(const TileCall* calls, size_t count, bool deep,
                    const std::span<const uint8_t>* nexts) const noexcept {
        const QuantKernels& ks = calls[0].route->quant;
        const bool q4 = b_dt == DType::q4_0;
        MatmulQInPlacePairFn* const quad = q4 ? ks.matmul_in_place_quad_q4_0 : ks.matmul_in_place_quad_q8_0;
        MatmulQInPlacePairFn* const pair = q4 ? ks.matmul_in_place_pair_q4_0 : ks.matmul_in_place_pair_q8_0;
        const auto together = [&](MatmulQInPlacePairFn* fn, size_t q0, size_t q1) -> Status {
            InPlaceTile tiles[kStreams];
            for (size_t q = q0; q < q1; ++q) {
                tiles[q - q0] = {calls[q].c.data(), calls[q].c.size(), calls[q].b.data(), calls[q].b.size(),
                                 nexts[q].data(), nexts[q].size()};
                if (deep) {
                    tiles[q - q0].a = calls[q].a.data();
                    tiles[q - q0].a_len = calls[q].a.size();
                    tiles[q - q0].beta = calls[q].p.beta;
                }
            }
            return fromCode(fn(calls[q0].p, tiles, calls[q0].a.data(), calls[q0].a.size()));
        };
        const auto same = [&](size_t x, size_t y) { return sameShape(calls[x].p, calls[y].p, deep); };
        if (count == 4 && quad && same(0, 1) && same(0, 2) && same(0, 3)) return together(quad, 0, 4);
        for (size_t q = 0; q < count;) {
            if (q + 1 < count && pair && same(q, q + 1)) {
                TZ_TRY(together(pair, q, q + 2));
                q += 2;
                continue;
            }
            MatMulParams p = calls[q].p;
            // Run one after the other, the first's read-ahead runs on into
            // the second.
            const std::span<const uint8_t> next = q + 1 < count ? calls[q + 1].b : nexts[q];
            p.b_next = next.data();
            p.b_next_len = next.size();
            TZ_TRY(runTile(*cx, *calls[q].route, {}, p, c_dt, calls[q].c, calls[q].a, calls[q].b));
            ++q;
        }
        return ok();
    }

    // Tiles with their own beta (`own_beta`) need not agree on it.
    static bool sameShape(const MatMulParams& x, const MatMulParams& y, bool own_beta) noexcept {
        return x.m == y.m && x.n == y.n && x.k == y.k && x.ldc == y.ldc && x.ldb == y.ldb && x.alpha == y.alpha &&
               (own_beta || x.beta == y.beta);
    }

    // With tiles enough, ranges of whole column tiles that shrink towards
    // the end: a worker reads whole tiles (long runs of neighbouring bytes,
    // which the hardware read-ahead follows; a part of a tile is many short
    // strided runs, and the neighbouring run of tiles is read faster than a
    // lone tile), and the last ranges are pairs of tiles, so the workers
    // finish together and still read two streams. With fewer tiles: equal
    // ranges, cut on tile edges while there are tiles enough for every
    // range, else on multiples of eight.
    size_t rangeStart(size_t i) const noexcept {
        if (tile_runs) return std::min(N, tile_runs->start(i) * tile_n);
        if (i >= ranges) return N;
        return std::min(N, Tn >= ranges ? Tn * i / ranges * tile_n : N * i / ranges / 8 * 8);
    }
};

// Products run as one pool job: their ranges in one count, each product's
// in order, claimed in turn. A worker done with one product's ranges goes on
// to the next product's, so only the last product's end leaves workers idle.
struct StreamGroup {
    std::optional<QuantStream> streams[kMaxStreamGroup];
    std::optional<TaperedRuns> tile_runs[kMaxStreamGroup];
    JobItems ranges;
    PieceCounter* claims = nullptr;
    TaskErrors errors;

    static void runItems(void* ctx, uint64_t, uint64_t, uint64_t) {
        auto& g = *static_cast<StreamGroup*>(ctx);
        // A product's own: the products may differ in element types.
        QuantStream::Routes routes[kMaxStreamGroup];
        uint64_t i, end;
        while (!g.errors.stopped() && g.claims->take(i, end)) {
            const size_t p = g.ranges.owner(i);
            QuantStream& t = *g.streams[p];
            const size_t r = i - g.ranges.first[p];
            if (Status st = t.runRange(t.rangeStart(r), t.rangeStart(r + 1), routes[p]); !st)
                g.errors.fail(st.error());
        }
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

Status execQuantStreams(const MatmulCtx& cx, const TensorStore& store, std::span<const ProductOperands> products,
                        bool parallel) noexcept {
    TZ_ENSURE(!products.empty() && products.size() <= kMaxStreamGroup, Error::InvalidArgument);
    StreamGroup group;
    for (size_t p = 0; p < products.size(); ++p) {
        const ProductOperands& pr = products[p];
        const TensorMeta &c = pr.c, &a = pr.a, &b = pr.b;
        QuantStream& task = group.streams[p].emplace(QuantStream{
            &store, &cx, pr.s, a.dtype, b.dtype, c.dtype, c.tile_counts[1], a.tile_counts[1], 1, c.shape[1],
            c.tile_shape[1], b.dtype == DType::q8_0 ? size_t(34) : size_t(18), a.tile_strides[1], b.tile_strides[0],
            b.tile_strides[1], c.tile_strides[1]});
        task.errors = &group.errors;
        if (parallel) task.streams = pooledStreams(cx, b.dtype);
        // Ranges claimed in turn: cores here run at uneven speeds, and a
        // fixed range per worker left the product waiting for the slowest
        // one. Without tiles enough, a few per worker, none narrower than 64
        // columns.
        if (parallel && task.Tn >= cx.thread_count * kWholeTilesPerWorker) {
            // A product that others follow in the job needs no short runs
            // at its end (workers done with it go on to the next): a run
            // per worker, each a long read, and the first to finish take
            // the rest. Only the last product tapers.
            const size_t least = p + 1 < products.size() ? std::max<size_t>(1, task.Tn / cx.thread_count)
                                                         : kLeastRunTiles;
            task.tile_runs = &group.tile_runs[p].emplace(task.Tn, cx.thread_count, least);
            task.ranges = task.tile_runs->count;
        } else if (parallel) {
            task.ranges = std::max<size_t>(1, std::min(cx.thread_count * kRangesPerWorker, task.N / 64));
        }
        TZ_ENSURE(group.ranges.add(task.ranges), Error::InvalidArgument);
    }
    const size_t ranges = group.ranges.total();
    PieceCounter claims(ranges, 1);
    group.claims = &claims;
    const size_t workers = parallel ? std::min(cx.thread_count, ranges) : 1;
    ::tazu::cpu::runItems(cx.pool, parallel, &group, workers, 1, &StreamGroup::runItems);
    return group.errors.result();
}

}  // namespace tazu::cpu::mm
