// Batched matrix products: C of rank 3 to 8, whose leading axes A and B
// broadcast against (an axis of size 1, or a missing one, takes tile 0).
// Every C tile is one item; products with an f16 B go by groups of one batch
// tile and one column tile, so a B tile is converted and packed once.
#include <algorithm>
#include <atomic>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/registry/matmul_registry.h"
#include "core/utils.h"

namespace tazu::cpu::mm {

namespace {

Status checkListLengths(const TensorMeta& m) noexcept {
    TZ_ENSURE(m.shape.size() == m.rank && m.tile_shape.size() == m.rank && m.tile_counts.size() == m.rank &&
                  m.tile_strides.size() == m.rank,
              Error::InvalidArgument);
    return ok();
}

// Shapes, broadcasting and tilings of a batched product. A tile product
// covers one matrix, so every batch axis must be tiled by 1 (or be of size 1).
Status checkBatched(const TensorMeta& c, const TensorMeta& a, const TensorMeta& b) noexcept {
    const size_t rc = c.rank;
    TZ_ENSURE(rc >= 3 && rc <= kMaxRank, Error::InvalidArgument);
    for (const TensorMeta* m : {&a, &b}) TZ_ENSURE(m->rank >= 2 && m->rank <= rc, Error::InvalidArgument);
    for (const TensorMeta* m : {&c, &a, &b}) {
        TZ_TRY(checkListLengths(*m));
        for (size_t d = 0; d + 2 < m->rank; ++d)
            TZ_ENSURE(m->tile_shape[d] == 1 || m->shape[d] == 1, Error::InvalidArgument);
    }
    TZ_TRY(checkOperandTypes(a.dtype, b.dtype, c.dtype));
    const size_t ra = a.rank, rb = b.rank;
    TZ_ENSURE(a.shape[ra - 2] == c.shape[rc - 2] && b.shape[rb - 1] == c.shape[rc - 1] &&
                  a.shape[ra - 1] == b.shape[rb - 2],
              Error::InvalidArgument);
    for (const TensorMeta* m : {&a, &b}) {
        const size_t lead = m->rank - 2, first = rc - 2 - lead;
        for (size_t d = 0; d < lead; ++d)
            TZ_ENSURE(m->shape[d] == 1 || m->shape[d] == c.shape[first + d], Error::InvalidArgument);
    }
    TZ_ENSURE(a.tile_counts[ra - 2] == c.tile_counts[rc - 2] && b.tile_counts[rb - 1] == c.tile_counts[rc - 1] &&
                  b.tile_counts[rb - 2] == a.tile_counts[ra - 1],
              Error::InvalidArgument);
    return ok();
}

Result<size_t> projectA(const TensorMeta& a, const size_t* c_coords, size_t rc, size_t row_tile,
                        size_t k_tile) noexcept {
    const size_t tr[2] = {row_tile, k_tile};
    return projectTileIndex(a, std::span<const size_t>(c_coords, rc - 2), tr, std::nullopt);
}

Result<size_t> projectB(const TensorMeta& b, const size_t* c_coords, size_t rc, size_t k_tile,
                        size_t col_tile) noexcept {
    const size_t tr[2] = {k_tile, col_tile};
    return projectTileIndex(b, std::span<const size_t>(c_coords, rc - 2), tr, std::nullopt);
}

struct BatchedTask {
    TensorStore store;
    TensorMeta c_meta, a_meta, b_meta;
    const MatmulCtx* cx;
    StepMatMulTiled s;
    TaskErrors errors;
    DType a_dtype, b_dtype, c_dtype;
    size_t k_tiles;
    size_t k_width;  // A's nominal tile extent along K
    bool range_fast;

    // Worker-local memory of the last per-tile fast path: its quantized A
    // may be reused by the next tile with the same A tile and width.
    struct QuantReuse {
        bool valid = false;
        size_t a_tile0 = 0;
        size_t n = 0;
    };

    static void runTiles(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
        auto& t = *static_cast<BatchedTask*>(ctx);
        if (!workerMayRun(*t.cx, t.errors, start, end, worker)) return;
        const std::span<uint8_t> scratch = t.cx->scratch[worker];
        if (t.range_fast) {
            if (auto st = t.runRangeFast(start, end, scratch); !st) t.errors.fail(st.error());
            return;
        }
        QuantReuse reuse;
        for (uint64_t i = start; i < end; ++i) {
            if (t.errors.stopped()) return;
            ScratchHold hold(*t.cx, worker);
            if (auto st = t.runCTile(i, hold, true, reuse); !st) {
                t.errors.fail(st.error());
                return;
            }
        }
    }

    // One-row decoder product over C's column tiles [start, end): per K tile,
    // A is quantized once for the whole range and C written on the last.
    Status runRangeFast(size_t start, size_t end, std::span<uint8_t> scratch) {
        const size_t items = end - start;
        const size_t big_n = c_meta.tile_shape[2];
        const size_t qa = quantizedABytes(k_width);
        const size_t acc_each = TZ_TRY(checkedMul(big_n, 32));
        const size_t acc_all = TZ_TRY(checkedMul(items, acc_each));
        const size_t need = TZ_TRY(checkedAdd(acc_all, TZ_TRY(checkedMul(k_tiles, qa))));
        TZ_ENSURE(need <= scratch.size(), Error::InvalidArgument);
        const size_t zero[1] = {0};
        for (size_t ay = 0; ay < k_tiles; ++ay) {
            if (errors.stopped()) return ok();
            const bool last = ay + 1 == k_tiles;
            HeldConstTile a(store);
            TZ_TRY(a.acquireLinear(s.a, TZ_TRY(projectA(a_meta, zero, 3, 0, ay))));
            for (size_t i = start; i < end; ++i) {
                const size_t p = i - start;
                HeldConstTile b(store);
                HeldMutTile c(store);
                TZ_TRY(b.acquireLinear(s.b, TZ_TRY(projectB(b_meta, zero, 3, ay, i))));
                MatMulParams mp;
                if (last) {
                    TZ_TRY(c.acquireLinear(s.c, i));
                    mp = TZ_TRY(tileParams(c.ref(), a.ref(), b.ref(), a_dtype, b_dtype, c_dtype, s.alpha, s.beta));
                } else {
                    mp = TZ_TRY(rowParams(a.ref(), b.ref()));
                }
                TZ_ENSURE(mp.m == 1 && mp.n <= big_n && mp.k <= k_width, Error::InvalidArgument);
                uint8_t* cb = last ? c.bytes().data() : nullptr;
                const size_t cl = last ? c.bytes().size() : 0;
                TZ_TRY(fromCode(cx->matvec.matvec_q8_0_kmajor_accumulate(
                    mp, cb, cl, a.bytes().data(), a.bytes().size(), b.bytes().data(), b.bytes().size(),
                    scratch.data() + p * acc_each, acc_each, scratch.data() + acc_all + ay * qa, qa, p == 0, ay == 0,
                    last)));
            }
        }
        return ok();
    }

    // (1, n, k) of a K step before C is borrowed: A one row, B [k, n].
    Result<MatMulParams> rowParams(const TileRefConst& a, const TileRefConst& b) const noexcept {
        TZ_ENSURE(a.dtype == a_dtype && b.dtype == b_dtype && a.rank >= 2 && b.rank >= 2, Error::InvalidArgument);
        for (size_t d = 0; d + 2 < a.rank; ++d) TZ_ENSURE(a.shape_mem[d] == 1, Error::InvalidArgument);
        for (size_t d = 0; d + 2 < b.rank; ++d) TZ_ENSURE(b.shape_mem[d] == 1, Error::InvalidArgument);
        const size_t k = a.shape_mem[a.rank - 1], n = b.shape_mem[b.rank - 1];
        TZ_ENSURE(a.shape_mem[a.rank - 2] == 1 && b.shape_mem[b.rank - 2] == k && k != 0 && n != 0,
                  Error::InvalidArgument);
        TZ_ENSURE(a.bytes.size() >= TZ_TRY(checkedMul(k, 4)) &&
                      b.bytes.size() >= TZ_TRY(requiredBytesForElems(b_dtype, TZ_TRY(checkedMul(k, n)))),
                  Error::InvalidArgument);
        return MatMulParams{1, n, k, 0, s.alpha, s.beta};
    }

    // Every K step of C tile `index`.
    Status runCTile(size_t index, ScratchHold& hold, bool fast_paths, QuantReuse& reuse) {
        const size_t rc = c_meta.rank;
        size_t tc[kMaxRank];
        TZ_TRY(decodeTileCoords(c_meta, index, std::span<size_t>(tc, rc)));
        HeldMutTile c(store);
        TZ_TRY(c.acquireLinear(s.c, index));
        TZ_ENSURE(c.ref().rank == rc, Error::InvalidArgument);
        const size_t m = c.ref().shape_mem[rc - 2], n = c.ref().shape_mem[rc - 1];
        const size_t row_tile = tc[rc - 2], col_tile = tc[rc - 1];

        if (fast_paths && m == 1 && b_dtype == DType::q8_0 && k_tiles >= 2 &&
            !inPlaceKernel(cx->matmul_qx0, DType::q8_0)) {
            const std::span<uint8_t> scratch = TZ_TRY(hold.get());
            const size_t qa = quantizedABytes(k_width);
            const size_t acc = TZ_TRY(checkedMul(n, 64));
            const size_t need = TZ_TRY(checkedAdd(acc, TZ_TRY(checkedMul(k_tiles, qa))));
            TZ_ENSURE(need <= scratch.size(), Error::InvalidArgument);
            const size_t a_tile0 = TZ_TRY(projectA(a_meta, tc, rc, row_tile, 0));
            const bool quantize = !(reuse.valid && reuse.a_tile0 == a_tile0 && reuse.n == n);
            reuse.valid = false;
            for (size_t ti_k = 0; ti_k < k_tiles; ++ti_k) {
                if (errors.stopped()) return ok();
                HeldConstTile a(store), b(store);
                TZ_TRY(a.acquireLinear(s.a, TZ_TRY(projectA(a_meta, tc, rc, row_tile, ti_k))));
                TZ_TRY(b.acquireLinear(s.b, TZ_TRY(projectB(b_meta, tc, rc, ti_k, col_tile))));
                const MatMulParams p =
                    TZ_TRY(tileParams(c.ref(), a.ref(), b.ref(), a_dtype, b_dtype, c_dtype, s.alpha, s.beta));
                TZ_ENSURE(p.k <= k_width, Error::InvalidArgument);
                TZ_TRY(fromCode(cx->matvec.matvec_q8_0_kmajor_accumulate(
                    p, c.bytes().data(), c.bytes().size(), a.bytes().data(), a.bytes().size(), b.bytes().data(),
                    b.bytes().size(), scratch.data(), acc, scratch.data() + acc + ti_k * qa, qa, quantize, ti_k == 0,
                    ti_k + 1 == k_tiles)));
            }
            reuse = {true, a_tile0, n};
            return ok();
        }

        reuse.valid = false;
        for (size_t ti_k = 0; ti_k < k_tiles; ++ti_k) {
            if (errors.stopped()) return ok();
            HeldConstTile a(store), b(store);
            TZ_TRY(a.acquireLinear(s.a, TZ_TRY(projectA(a_meta, tc, rc, row_tile, ti_k))));
            TZ_TRY(b.acquireLinear(s.b, TZ_TRY(projectB(b_meta, tc, rc, ti_k, col_tile))));
            const MatMulParams p = TZ_TRY(tileParams(c.ref(), a.ref(), b.ref(), a_dtype, b_dtype, c_dtype, s.alpha,
                                                     effectiveBeta(s.beta, ti_k)));
            const RouteQuery q{b_dtype, c_dtype, isMatvecShape(p.m), p.m, p.k, p.n, true, p.m};
            const RouteChoice rch = TZ_TRY(chooseRoute(*cx, q, hold.capacity()));
            std::span<uint8_t> scratch;
            if (routeNeedsScratch(rch.route)) scratch = TZ_TRY(hold.get());
            TZ_TRY(prepareB(rch, scratch, b.bytes(), p.k, p.n));
            TZ_TRY(mm::runTile(*cx, rch, scratch, p, c_dtype, c.bytes(), a.bytes(), b.bytes()));
            hold.dropFallback();
        }
        return ok();
    }
};

// ---- f16 B, grouped -------------------------------------------------------------

// Every A tile packed once to f32 for the set of B's nominal tile, in the
// context's pack area, region i for A's linear tile i: otherwise each column
// group packs the same A tiles again.
struct SharedHalfA {
    const float* base = nullptr;
    size_t region = 0;  // floats per A tile
    size_t kc = 0;
    PackATileF16Fn* pack = nullptr;
    std::span<const float> at(size_t tile) const noexcept { return {base + tile * region, region}; }
};

struct PackHalfATask {
    TensorStore store;
    uint32_t a;
    SharedHalfA shared;
    F32Kernels ks;
    TaskErrors errors;

    Status packTile(size_t i) noexcept {
        HeldConstTile t(store);
        TZ_TRY(t.acquireLinear(a, i));
        const uint8_t r = t.ref().rank;
        TZ_ENSURE(r >= 2, Error::InvalidArgument);
        float* dst = const_cast<float*>(shared.base) + i * shared.region;
        return fromCode(ks.pack_a_tile_f16_to_packed_f32(dst, shared.region, t.ref().shape_mem[r - 2],
                                                         t.ref().shape_mem[r - 1], t.bytes().data(),
                                                         t.bytes().size()));
    }

    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t) {
        auto& t = *static_cast<PackHalfATask*>(ctx);
        for (uint64_t i = start; i < end && !t.errors.stopped(); ++i)
            if (Status st = t.packTile(i); !st) t.errors.fail(st.error());
    }
};

// Packs A when more than one column group would use it; none otherwise (or
// without the memory, when each group packs its own).
Result<SharedHalfA> shareHalfA(const MatmulCtx& cx, const TensorStore& store, uint32_t a_id, const TensorMeta& a,
                               const TensorMeta& b, size_t col_tiles, bool parallel) noexcept {
    if (!cx.pack || col_tiles < 2) return SharedHalfA{};
    const size_t ra = a.rank, rb = b.rank;
    auto v = f32Variant(cx, b.tile_shape[rb - 2], b.tile_shape[rb - 1]);
    const F32Kernels ks = v ? *v : cx.matmul_f32;
    const size_t kc = ks.tuning.kc, mr = ks.tuning.mr, rows = a.tile_shape[ra - 2];
    if (mr == 0 || a.tile_shape[ra - 1] > kc || rows > ks.tuning.mc) return SharedHalfA{};
    SharedHalfA sh;
    sh.region = TZ_TRY(checkedMul((rows + mr - 1) / mr * mr, kc));
    sh.kc = kc;
    sh.pack = ks.pack_a_tile_f16_to_packed_f32;
    const size_t tiles = TZ_TRY(elemCount(a.tile_counts));
    const size_t bytes = TZ_TRY(checkedMul(TZ_TRY(checkedMul(tiles, sh.region)), 4));
    const Result<uint8_t*> area = cx.pack->reserve(*cx.allocator, bytes);
    if (!area) return SharedHalfA{};
    sh.base = reinterpret_cast<const float*>(*area);
    PackHalfATask task{store, a_id, sh, ks, {}};
    ::tazu::cpu::runItems(cx.pool, parallel, &task, tiles, 1, &PackHalfATask::run);
    TZ_TRY(task.errors.result());
    return sh;
}

// One product of the grouped walk: its groups (a batch tile and a column
// tile each) and how they become items. The first `whole` groups are items
// of their own; each later group's columns go in `runs` runs of `run_cols`
// (whole panels of the set), so that the last items are short and the
// workers finish together, and a few wide column tiles still give every
// worker its share. A run packs only its own panels of B; a whole group
// reads twice the columns per row of A, which runs faster.
struct HalfProduct {
    TensorMeta c_meta, a_meta, b_meta;
    StepMatMulTiled s;
    size_t col_tiles = 0;
    size_t groups = 0;
    size_t whole = 0;
    size_t runs = 1;
    size_t run_cols = 0;

    size_t items() const noexcept { return whole + (groups - whole) * runs; }

    // Batch and column tile coordinates of group g into tc; its column tile.
    Result<size_t> groupCoords(size_t g, size_t* tc) const noexcept {
        const size_t rc = c_meta.rank;
        // Batch tile coordinates, row-major over C's batch tile counts.
        size_t rem = g / col_tiles;
        for (size_t d = rc - 2; d-- > 0;) {
            TZ_ENSURE(c_meta.tile_counts[d] != 0, Error::InvalidArgument);
            tc[d] = rem % c_meta.tile_counts[d];
            rem /= c_meta.tile_counts[d];
        }
        tc[rc - 1] = g % col_tiles;
        return g % col_tiles;
    }
};

// Products of one A as one job: every product's items in one count, in
// order, so a worker done with one product's goes on to the next's and only
// the last product's end leaves workers idle. A is packed once for all.
struct GroupedF16Task {
    TensorStore store;
    const MatmulCtx* cx;
    std::span<const HalfProduct> products;
    TaskErrors errors;
    JobItems spans;  // the products' items
    SharedHalfA shared_a{};
    // Items (product, group, run) are claimed one at a time: a worker that
    // joins late or shares its core with other load takes fewer, instead of
    // holding a fixed share the others wait for.
    std::atomic<size_t> next{0};

    static void claimItems(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
        auto& t = *static_cast<GroupedF16Task*>(ctx);
        if (!workerMayRun(*t.cx, t.errors, start, end, worker)) return;
        ScratchHold hold(*t.cx, worker);
        if (auto st = t.runClaimed(hold); !st) t.errors.fail(st.error());
    }

    struct Item {
        const HalfProduct* pr;
        size_t g, run, runs;
    };
    Item itemAt(size_t i) const noexcept {
        const size_t p = spans.owner(i);
        const HalfProduct& pr = products[p];
        const size_t j = i - spans.first[p];
        if (j < pr.whole) return {&pr, j, 0, 1};
        return {&pr, pr.whole + (j - pr.whole) / pr.runs, (j - pr.whole) % pr.runs, pr.runs};
    }

    // Items claimed until none are left or a worker failed.
    Status runClaimed(ScratchHold& hold) {
        size_t i = next.fetch_add(1, std::memory_order_relaxed);
        while (i < spans.total() && !errors.stopped()) {
            size_t after = SIZE_MAX;
            TZ_TRY(runGroup(itemAt(i), hold, &after));
            i = after != SIZE_MAX ? after : next.fetch_add(1, std::memory_order_relaxed);
        }
        return ok();
    }

    // The share of B tile (K tile ti_k of the item's group) that the item
    // asks for ahead.
    Status aimAhead(Item it, size_t ti_k, HeldConstTile& nb, Ahead& ahead, size_t calls) const {
        size_t tc[kMaxRank] = {};
        const HalfProduct& pr = *it.pr;
        const size_t col = TZ_TRY(pr.groupCoords(it.g, tc));
        TZ_TRY(nb.acquireLinear(pr.s.b, TZ_TRY(projectB(pr.b_meta, tc, pr.c_meta.rank, ti_k, col))));
        const size_t bytes = nb.bytes().size(), lo = bytes * it.run / it.runs, hi = bytes * (it.run + 1) / it.runs;
        ahead.aim(nb.bytes().data() + lo, hi - lo, calls);
        return ok();
    }

    // Every K step of an item. With `after`, the worker's next item is
    // claimed as its last step starts, so that step reads the next item's
    // first B ahead; *after is that item, or stays SIZE_MAX if none was
    // claimed here.
    Status runGroup(Item it, ScratchHold& hold, size_t* after) {
        const HalfProduct& pr = *it.pr;
        const TensorMeta &c_meta = pr.c_meta, &a_meta = pr.a_meta, &b_meta = pr.b_meta;
        const StepMatMulTiled& s = pr.s;
        const DType c_dtype = c_meta.dtype;
        const size_t rc = c_meta.rank;
        size_t tc[kMaxRank] = {};
        const size_t col = TZ_TRY(pr.groupCoords(it.g, tc));
        const size_t k_tiles = a_meta.tile_counts[a_meta.rank - 1];
        const size_t row_tiles = c_meta.tile_counts[rc - 2];
        HeldConstTile held[2] = {HeldConstTile(store), HeldConstTile(store)};
        for (size_t ti_k = 0; ti_k < k_tiles; ++ti_k) {
            if (errors.stopped()) return ok();
            const float beta = effectiveBeta(s.beta, ti_k);
            HeldConstTile& b = held[ti_k & 1];
            if (!b.held()) TZ_TRY(b.acquireLinear(s.b, TZ_TRY(projectB(b_meta, tc, rc, ti_k, col))));
            // The next K tile's B, asked for ahead while this one computes so
            // that packing it reads from L2, not memory: each run of the
            // group takes its share of the tile's rows (the runs go at about
            // the same time), spread over this step's row tiles.
            HeldConstTile& nb = held[(ti_k + 1) & 1];
            nb.release();
            Ahead ahead;
            if (ti_k + 1 < k_tiles) {
                TZ_TRY(aimAhead(it, ti_k + 1, nb, ahead, row_tiles));
            } else if (after) {
                *after = next.fetch_add(1, std::memory_order_relaxed);
                if (*after < spans.total()) TZ_TRY(aimAhead(itemAt(*after), 0, nb, ahead, row_tiles));
            }
            const uint8_t rb = b.ref().rank;
            TZ_ENSURE(rb >= 2, Error::InvalidArgument);
            const size_t k = b.ref().shape_mem[rb - 2], n = b.ref().shape_mem[rb - 1];
            auto v = f32Variant(*cx, k, n);
            const F32Kernels ks = v ? *v : cx->matmul_f32;
            const size_t kc = ks.tuning.kc, nc = ks.tuning.nc;
            // This run's columns [j0, j0 + w) of the tile; a short last tile
            // may have none.
            const size_t j0 = it.run * pr.run_cols;
            if (j0 >= n) return ok();
            const size_t w = it.runs == 1 ? n : std::min(pr.run_cols, n - j0);
            const size_t esz = c_dtype == DType::f16 ? 2 : 4;
            const std::span<uint8_t> scratch = TZ_TRY(hold.get());
            TZ_ENSURE(kc >= k && nc >= n && nc != 0 && scratch.size() / 4 / nc >= kc, Error::InvalidArgument);
            bool packed = false;
            const bool use_shared =
                shared_a.base && ks.tuning.kc == shared_a.kc && ks.pack_a_tile_f16_to_packed_f32 == shared_a.pack;
            for (size_t ri = 0; ri < c_meta.tile_counts[rc - 2]; ++ri) {
                tc[rc - 2] = ri;
                HeldMutTile c(store);
                HeldConstTile a(store);
                TZ_TRY(c.acquireLinear(s.c, TZ_TRY(encodeTileIndex(c_meta, std::span<const size_t>(tc, rc)))));
                const size_t a_tile = TZ_TRY(projectA(a_meta, tc, rc, ri, ti_k));
                TZ_TRY(a.acquireLinear(s.a, a_tile));
                MatMulParams p =
                    TZ_TRY(tileParams(c.ref(), a.ref(), b.ref(), DType::f16, DType::f16, c_dtype, s.alpha, beta));
                if (!packed) {
                    TZ_TRY(fromCode(ks.pack_b_tile_f16_to_packed_f32(reinterpret_cast<float*>(scratch.data()), kc * nc,
                                                                     k, w, b.bytes().data() + j0 * 2,
                                                                     b.bytes().size() - j0 * 2, n)));
                    packed = true;
                }
                p.ldc = n;
                p.n = w;
                ahead.give(p);
                const std::span<uint8_t> cw = c.bytes().subspan(j0 * esz);
                const float* pb = reinterpret_cast<const float*>(scratch.data());
                if (use_shared)
                    TZ_TRY(runF16TilePackedAB(ks, scratch, pb, kc * nc, shared_a.at(a_tile), p, c_dtype, cw));
                else
                    TZ_TRY(runF16TilePackedB(ks, scratch, pb, kc * nc, p, c_dtype, cw, a.bytes()));
            }
        }
        return ok();
    }
};

// Work items per worker the grouped f16 product aims at: enough that the
// last round leaves few idle and a worker slowed by other load is covered.
constexpr size_t kHalfItemsPerWorker = 8;

// Split items per worker at the end of a grouped f16 product.
constexpr size_t kHalfTailItemsPerWorker = 2;

// Column runs per split group: whole panels of the set that the nominal B
// tile takes, as many runs as bring the job's `groups` to
// kHalfItemsPerWorker items per worker, and at least two.
// Splitting columns changes no bits: every element keeps its panel's
// kernel calls and K order.
Status splitHalfColumns(const MatmulCtx& cx, const TensorMeta& c, const TensorMeta& b, size_t groups, size_t& runs,
                        size_t& run_cols) noexcept {
    runs = 1, run_cols = 0;
    const size_t rc = c.rank, rb = b.rank;
    const size_t tn = std::min(c.tile_shape[rc - 1], c.shape[rc - 1]);
    const size_t tk = std::min(b.tile_shape[rb - 2], b.shape[rb - 2]);
    auto v = f32Variant(cx, tk, tn);
    const size_t nr = (v ? *v : cx.matmul_f32).tuning.nr;
    if (nr == 0 || tn == 0 || groups == 0) return ok();
    const size_t panels = (tn + nr - 1) / nr;
    const size_t want = TZ_TRY(checkedMul(kHalfItemsPerWorker, cx.thread_count));
    // At least two runs: the last groups go in runs even when the whole
    // groups are enough items.
    const size_t split = std::min(panels, std::max<size_t>(2, (want + groups - 1) / groups));
    if (split < 2) return ok();
    const size_t per_run = (panels + split - 1) / split;
    runs = (panels + per_run - 1) / per_run;
    run_cols = per_run * nr;
    return ok();
}

// The products' groups as items: every product but the last in whole
// groups (workers done with it go on to the next), the last's final groups
// cut in column runs, as many as the job's groups call for.
Status planHalfItems(const MatmulCtx& cx, std::span<HalfProduct> products, bool threads) noexcept {
    size_t all_groups = 0;
    for (HalfProduct& pr : products) {
        const size_t rc = pr.c_meta.rank;
        const size_t batch_tiles = TZ_TRY(elemCount(pr.c_meta.tile_counts.first(rc - 2)));
        pr.col_tiles = pr.c_meta.tile_counts[rc - 1];
        pr.groups = TZ_TRY(checkedMul(batch_tiles, pr.col_tiles));
        pr.whole = pr.groups, pr.runs = 1, pr.run_cols = 0;
        all_groups = TZ_TRY(checkedAdd(all_groups, pr.groups));
    }
    HalfProduct& last = products.back();
    last.whole = 0;
    if (!threads) return ok();
    TZ_TRY(splitHalfColumns(cx, last.c_meta, last.b_meta, all_groups, last.runs, last.run_cols));
    const size_t tail = (kHalfTailItemsPerWorker * cx.thread_count + last.runs - 1) / last.runs;
    last.whole = last.runs > 1 && last.groups > tail ? last.groups - tail : 0;
    return ok();
}

// Products of one f16 A (each halfGroupedApplies) as one job.
Status execHalfProducts(const MatmulCtx& cx, const TensorStore& store, std::span<HalfProduct> products) noexcept {
    TZ_ENSURE(!products.empty() && products.size() <= kMaxStreamGroup, Error::InvalidArgument);
    for (const HalfProduct& pr : products) TZ_TRY(checkBatched(pr.c_meta, pr.a_meta, pr.b_meta));
    const bool threads = pooled(cx, 2);
    TZ_TRY(planHalfItems(cx, products, threads));
    GroupedF16Task task{store, &cx, products};
    size_t column_runs = 0;
    for (const HalfProduct& pr : products) {
        TZ_ENSURE(task.spans.add(pr.items()), Error::InvalidArgument);
        column_runs = TZ_TRY(checkedAdd(column_runs, TZ_TRY(checkedMul(pr.col_tiles, pr.runs))));
    }
    const size_t items = task.spans.total();
    const HalfProduct& lead = products.front();
    const bool parallel = threads && items >= 2;
    if (lead.a_meta.dtype == DType::f16)
        task.shared_a = TZ_TRY(shareHalfA(cx, store, lead.s.a, lead.a_meta, lead.b_meta, column_runs, parallel));
    if (parallel) {
        cx.pool->parallelForAny(&task, std::min(items, cx.thread_count), 1, &GroupedF16Task::claimItems);
        TZ_TRY(task.errors.result());
        // Worker 0 has a buffer and claims until none are left.
        TZ_ENSURE(task.next.load(std::memory_order_relaxed) >= items, Error::ExecutionFailed);
        return ok();
    }
    ScratchHold hold(cx, 0);
    return task.runClaimed(hold);
}

}  // namespace

bool halfGroupedApplies(const TensorMeta& c, const TensorMeta& b) noexcept {
    return b.dtype == DType::f16 && !(c.rank >= 2 && c.shape[c.rank - 2] == 1);
}

Status execHalfProductGroup(const MatmulCtx& cx, const TensorStore& store,
                            std::span<const ProductOperands> products) noexcept {
    TZ_ENSURE(!products.empty() && products.size() <= kMaxStreamGroup, Error::InvalidArgument);
    HalfProduct line[kMaxStreamGroup];
    for (size_t p = 0; p < products.size(); ++p) {
        const ProductOperands& o = products[p];
        // One A for all: its packing is shared.
        TZ_ENSURE(o.s.a == products[0].s.a, Error::InvalidArgument);
        line[p].c_meta = o.c, line[p].a_meta = o.a, line[p].b_meta = o.b, line[p].s = o.s;
    }
    return execHalfProducts(cx, store, {line, products.size()});
}

Status execMatMulTiledBatched(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s,
                              const TensorMeta& c_meta, const TensorMeta& a_meta, const TensorMeta& b_meta) noexcept {
    // Grouping shares one f32 packing of B among row tiles; a single row per
    // batch (decoding) goes tile by tile to the f16 matrix-vector kernel.
    if (halfGroupedApplies(c_meta, b_meta)) {
        const ProductOperands one{s, c_meta, a_meta, b_meta};
        return execHalfProductGroup(cx, store, {&one, 1});
    }
    TZ_ENSURE(c_meta.rank <= kMaxRank, Error::InvalidArgument);
    TZ_TRY(checkBatched(c_meta, a_meta, b_meta));
    const size_t rc = c_meta.rank;
    const size_t items = TZ_TRY(elemCount(c_meta.tile_counts));
    BatchedTask task{store,        c_meta,       a_meta,       b_meta, &cx, s, {}, a_meta.dtype, b_meta.dtype,
                     c_meta.dtype, a_meta.tile_counts[a_meta.rank - 1], a_meta.tile_shape[a_meta.rank - 1], false};
    const bool parallel = pooled(cx, items);
    if (parallel) {
        task.range_fast = rc == 3 && b_meta.dtype == DType::q8_0 && c_meta.shape[1] == 1 &&
                          c_meta.tile_counts[0] == 1 && c_meta.tile_counts[1] == 1 && task.k_tiles >= 2;
        const size_t grain = std::min<size_t>(std::max<size_t>(1, items / cx.thread_count), 32);
        cx.pool->parallelForAny(&task, items, grain, &BatchedTask::runTiles);
        return task.errors.result();
    }
    BatchedTask::QuantReuse reuse;
    for (size_t i = 0; i < items; ++i) {
        ScratchHold hold(cx, 0);
        TZ_TRY(task.runCTile(i, hold, false, reuse));
    }
    return ok();
}

}  // namespace tazu::cpu::mm
