// An f32 2-D product run as one blocked GEMM over the whole tile grid. K is
// cut into blocks: whole K tiles up to the set's kc rows, or exactly one K
// tile when the tier has a set that deep, so that A's tiles serve as packed A
// where they lie. B is packed once, a group of K blocks at a time (see
// phaseBlocks), into panels shared by every worker; several workers pack A
// there once too unless it is read in place. Each work item - a few row
// tiles and a run of column tiles - walks those K blocks in order: it makes
// the rows of A of the block ready once and runs them against every column
// tile of the run, so each B panel serves all its row tiles and the run's C
// stays in the worker's cache from block to block. Workers take the items
// from a shared counter; the first item to need a piece packs it, so packing
// overlaps the other workers' products and a piece is warm in the cache of
// one of its readers. The kernel calls, and so the bits of C, are the same at
// every thread count: only who makes them changes.
//
// A B beyond the slab would take phases the workers meet at, and with A read
// in place the slab is only B written out and read back; so when every row
// tile fits one group, each worker instead packs a column tile's panels of a
// block into its own buffer, runs all the row tiles against them at once,
// and has the kernels ask for the B rows it packs next while they compute.
// No worker then waits on another's packing of B (an A not read in place is
// still packed once, by whoever needs a piece first), and the items are runs
// of column tiles, long ones first and short ones last (see taperItems).
#include <algorithm>
#include <atomic>
#include <new>
#include <optional>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/exec/one_row_stream.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"
#include "core/profile.h"
#include "core/utils.h"

namespace tazu::cpu::mm {

namespace {

size_t ceilDiv(size_t a, size_t b) noexcept { return (a + b - 1) / b; }
size_t extent(size_t total, size_t tile, size_t i) noexcept { return std::min(tile, total - i * tile); }

// Rows [k0, k0 + kb) of K packed together.
struct KBlock {
    size_t k0 = 0, kb = 0;
};

// A of a row tile in one block: rows kc apart (packed, or a tile that deep),
// or, with tile_floats, the caller's K tiles of kATileDepth steps where they
// lie, tile_floats apart.
struct ARef {
    const float* a = nullptr;
    size_t len = 0, tile_floats = 0;
};

// The B tiles an Ahead reads from, held while it does.
using AheadTiles = std::optional<HeldConstTile>[Ahead::kMaxRanges];

// Packed B kept at once when several workers share it: all of B's K blocks
// when they fit, so one pass over the work items covers the product; a larger
// B is taken in groups of blocks.
constexpr size_t kSlabBudgetBytes = size_t(32) << 20;
// B panels that one work item reads over a phase, at most (about a core's
// L2), where it reads at least twice that over the product: a worker's next
// item of the same columns then finds them in its cache, where a phase of
// all the blocks had sent them out to memory in between. Products with less
// gained nothing from the extra phases, and phases of fewer than
// kMinPhaseBlocks blocks made the workers meet too often for what the cache
// gained.
constexpr size_t kPhaseItemBBytes = size_t(2) << 20;
constexpr size_t kMinPhaseBlocks = 2;
// Packed A of the row tiles of one work item, at most (a share of L2; far
// below a worker's buffer).
constexpr size_t kGroupABytes = 512 * 1024;
static_assert(kGroupABytes <= kFallbackScratchBytes);

// Row tiles of one work item, at most.
constexpr size_t kMaxGroup = 16;

// C tiles one work item keeps borrowed from block to block, at most.
constexpr size_t kMaxHeldC = 64;

// Work items per worker in a parallel product, at least.
constexpr size_t kItemsPerWorker = 4;

// Tiles per worker below which the runs cut tiles in halves.
constexpr size_t kFewTilesPerWorker = 8;

// C of one piece of a run, at most (a share of L2).
constexpr size_t kRunCBytes = 512 * 1024;

// The K tile of an f32 product's A and B when K is that deep.
constexpr size_t kUsualKDepth = 256;

// A caller's K tiles in one block, at most.
constexpr size_t kMaxATiles = kUsualKDepth / kATileDepth;

// The A of a group's row tiles in one block: the tiles held, where the
// kernels read it, and which row tiles were held before the block began
// (asked for ahead).
struct GroupA {
    std::optional<HeldConstTile> held[kMaxGroup][kMaxATiles];
    ARef at[kMaxGroup];
    bool early[kMaxGroup] = {};

    void release() noexcept {
        for (auto& row : held)
            for (auto& t : row) t.reset();
        std::fill(std::begin(early), std::end(early), false);
    }
};

// Column tiles [j0, j1) of a work item, the first from column `lo` on and
// the last up to column `hi` (whole panels): a run may end inside a tile.
struct ColSpan {
    size_t j0 = 0, j1 = 0, lo = 0, hi = SIZE_MAX;

    // Columns [c_lo, c_hi) of tile tj (of `cols` columns) in the span.
    void of(size_t tj, size_t cols, size_t& c_lo, size_t& c_hi) const noexcept {
        c_lo = tj == j0 ? std::min(lo, cols) : 0;
        c_hi = tj + 1 == j1 ? std::min(hi, cols) : cols;
    }
};

struct BlockedF32 {
    const TensorStore* store;
    const MatmulCtx* cx;
    F32Kernels ks;         // the set the product runs with
    StepMatMulTiled s;
    size_t M, N, K;        // whole extents
    size_t tm, tn, tk;     // nominal tile extents
    size_t Tm, Tn, Tk;     // tile counts
    size_t kc, nc, nr;     // the set's blocking
    bool parallel;
    std::span<uint8_t> serial_scratch;
    // Rows of each matrix stacked in A and C (M for one): a matrix ends in
    // a short row tile of its own when its rows are not whole tiles.
    size_t S = M;
    float* slab = nullptr;
    size_t slab_floats = 0;
    size_t panel_floats = 0;    // one K block's panels
    // Several workers pack a block's A once into the slab too, behind the
    // panels, unless A is read where it lies (see aInPlace, a_tiled).
    bool shared_a = false;
    // A's K tiles, kATileDepth deep and several to a block, are read where
    // they lie (see holdATiles).
    bool a_tiled = false;
    bool c_leaseless = false;  // C lent without leases: a group may hold its tiles
    // Each worker packs the panels of a column tile into its own buffer right
    // before its items run every row tile against them, block by block: for
    // a B beyond the slab, read once from memory and used while in L2,
    // without a shared slab to wait on.
    bool own_b = false;
    size_t a_block_floats = 0;  // one K block's shared A: Tm regions
    // Marks of the pieces packed in the slab (per block: Tn B column tiles,
    // then Tm A row tiles when A is shared): kFree, kClaimed or kReady.
    std::atomic<uint32_t>* ready = nullptr;
    static constexpr uint32_t kFree = 0, kClaimed = 1, kReady = 2;
    // Work items: row groups × column groups of neighbouring tiles, or
    // (several workers on their own panels) tapered runs of column tiles.
    size_t row_groups = 1, col_groups = 1;
    std::optional<TaperedRuns> runs;
    // Parts of whole panels each column tile is cut into for the runs, so
    // that the last ones end at half a tile when the tiles are few.
    size_t parts = 1;
    size_t halves_from = SIZE_MAX;  // see halveLastRound
    size_t phase0 = 0, phase_n = 1;  // the K blocks packed in the slab now
    size_t phase_max = 1;            // K blocks the slab holds
    size_t first_block = 0;          // the first block that is not empty takes the step's beta
    TaskErrors errors;
    // Work items, one at a time from a shared counter.
    PieceCounter items{0, 1};
    WorkerPace pace;

    // Rows of row tile ti.
    size_t rowsOf(size_t ti) const noexcept { return extent(S, tm, ti % ceilDiv(S, tm)); }

    // K blocks: whole K tiles up to kc rows; a K tile deeper than kc is cut
    // into pieces of kc rows.
    size_t blockCount() const noexcept {
        return tk <= kc ? ceilDiv(Tk, kc / tk) : Tk * ceilDiv(tk, kc);
    }
    KBlock blockAt(size_t b) const noexcept {
        size_t lo, hi;
        if (tk <= kc) {
            const size_t g = kc / tk;
            lo = b * g * tk;
            hi = std::min(K, (b + 1) * g * tk);
        } else {
            const size_t per = ceilDiv(tk, kc), t = b / per, p = b % per;
            const size_t end = t * tk + extent(K, tk, t);
            lo = std::min(end, t * tk + p * kc);
            hi = std::min(end, lo + kc);
        }
        return {lo, hi - lo};
    }
    // Row range [lo, hi) of K tile t inside the current block, and the
    // block row where it lands.
    static void piece(const KBlock& blk, size_t t, size_t tk, size_t K, size_t& lo, size_t& hi,
                      size_t& kk) noexcept {
        const size_t t0 = t * tk;
        lo = std::max(blk.k0, t0) - t0;
        hi = std::min(blk.k0 + blk.kb, t0 + extent(K, tk, t)) - t0;
        kk = t0 + lo - blk.k0;
    }
    // Whether block `blk` is one whole K tile exactly kc deep: A's tiles then
    // hold its rows kc apart already and are read where they lie.
    bool aInPlace(const KBlock& blk) const noexcept { return tk == kc && blk.kb == kc; }
    // Whether every block is: no piece of A is ever packed.
    bool aAlwaysInPlace() const noexcept { return tk == kc && K % kc == 0; }

    // The K tiles of row tile ti in block blk, held in `tiles`, as the
    // kernel reads them where they lie: evenly spaced, as in one host
    // tensor. False when they are not (they are then packed).
    Result<bool> holdATiles(size_t ti, const KBlock& blk, std::optional<HeldConstTile>* tiles, ARef& out) noexcept {
        const size_t rows = rowsOf(ti), n = blk.kb / tk;
        TZ_ENSURE(n >= 1 && n <= kMaxATiles, Error::InvalidArgument);
        uintptr_t at[kMaxATiles];
        for (size_t q = 0; q < n; ++q) {
            HeldConstTile& h = tiles[q].emplace(*store);
            TZ_TRY(h.acquireLinear(s.a, ti * Tk + blk.k0 / tk + q));
            TZ_TRY(checkTile(h.ref(), rows, tk));
            at[q] = reinterpret_cast<uintptr_t>(h.bytes().data());
        }
        const size_t tile_floats = n > 1 ? (at[1] - at[0]) / 4 : rows * tk;
        if (at[0] % 4 != 0 || tile_floats < rows * tk) return false;
        for (size_t q = 1; q < n; ++q)
            if (at[q] <= at[q - 1] || at[q] - at[q - 1] != tile_floats * 4) return false;
        out = {reinterpret_cast<const float*>(at[0]), (n - 1) * tile_floats + rows * tk, tile_floats};
        return true;
    }

    // Panels of column `col` of the j-th block in the slab.
    float* panelsOf(size_t j, size_t col) const noexcept { return slab + j * panel_floats + col / nr * nr * kc; }
    // Shared A of row tile ti in the j-th block.
    float* sharedA(size_t j, size_t ti) const noexcept {
        return slab + phase_max * slabPanelFloats() + j * a_block_floats + ti * groupRegion();
    }
    // One K block's panels in the slab: none when each worker packs its own.
    size_t slabPanelFloats() const noexcept { return own_b ? 0 : panel_floats; }
    size_t slabLeft(const float* p) const noexcept { return slab_floats - size_t(p - slab); }
    // Shared B pieces per block: a column part of a tile each.
    size_t bPieces() const noexcept { return own_b ? 0 : Tn * parts; }
    size_t piecesPerBlock() const noexcept { return bPieces() + (shared_a ? Tm : 0); }
    // Floats of the panels of one column tile of one block.
    size_t ownPanelFloats() const noexcept { return ceilDiv(tn, nr) * nr * kc; }

    std::span<uint8_t> scratchOf(uint64_t worker) const noexcept {
        return parallel ? cx->scratch[worker] : serial_scratch;
    }
    size_t scratchFloats(std::span<uint8_t> scratch) const noexcept {
        return std::min(scratch.size(), kFallbackScratchBytes) / 4;
    }

    // Columns [c_lo, c_hi) (from whole panels on) of column tile tj of B,
    // rows of block `blk`, into the tile's panels at `pb` (`pb_len` floats
    // from there to the end of their buffer).
    Status packB(size_t tj, const KBlock& blk, float* pb, size_t pb_len, size_t c_lo = 0,
                 size_t c_hi = SIZE_MAX) noexcept {
        const size_t cols = extent(N, tn, tj);
        c_hi = std::min(c_hi, cols);
        if (c_lo >= c_hi) return ok();
        const size_t t_end = (blk.k0 + blk.kb - 1) / tk;
        for (size_t t = blk.k0 / tk; t <= t_end; ++t) {
            HeldConstTile b(*store);
            TZ_TRY(b.acquireLinear(s.b, t * Tn + tj));
            TZ_TRY(checkTile(b.ref(), extent(K, tk, t), cols));
            size_t lo, hi, kk;
            piece(blk, t, tk, K, lo, hi, kk);
            const uint8_t* src = b.bytes().data();
            for (size_t c0 = c_lo; c0 < c_hi; c0 += nc) {
                const size_t w = std::min(nc, c_hi - c0);
                float* dst = pb + c0 / nr * nr * kc + kk * nr;
                const size_t left = pb_len - size_t(dst - pb);
                if (w == cols) {
                    TZ_TRY(fromCode(ks.pack_b_tile(reinterpret_cast<uint8_t*>(dst), left * 4, hi - lo, cols,
                                                   src + lo * cols * 4, (hi - lo) * cols * 4)));
                    continue;
                }
                // Part of the tile's columns: its rows are not contiguous.
                for (size_t r = lo; r < hi; ++r) {
                    float* d = dst + (r - lo) * nr;
                    TZ_TRY(fromCode(ks.pack_b_tile(reinterpret_cast<uint8_t*>(d), (left - (r - lo) * nr) * 4, 1, w,
                                                   src + (r * cols + c0) * 4, w * 4)));
                }
            }
        }
        return ok();
    }

    // Rows [r0, r0 + rows) of row tile ti_m of A, columns of block `blk`,
    // packed at `pa` (row r at r·kc).
    Status packA(size_t ti_m, size_t r0, size_t rows, float* pa, size_t pa_len, const KBlock& blk) noexcept {
        const size_t t_end = (blk.k0 + blk.kb - 1) / tk;
        for (size_t t = blk.k0 / tk; t <= t_end; ++t) {
            HeldConstTile a(*store);
            TZ_TRY(a.acquireLinear(s.a, ti_m * Tk + t));
            const size_t kt = extent(K, tk, t);
            TZ_TRY(checkTile(a.ref(), rowsOf(ti_m), kt));
            size_t lo, hi, kk;
            piece(blk, t, tk, K, lo, hi, kk);
            const uint8_t* src = a.bytes().data();
            if (lo == 0 && hi == kt) {
                TZ_TRY(fromCode(ks.pack_a_tile(kt, rows, src + r0 * kt * 4, rows * kt * 4, pa + kk, pa_len - kk)));
                continue;
            }
            for (size_t r = 0; r < rows; ++r) {
                const size_t off = kk + r * kc;
                TZ_TRY(fromCode(ks.pack_a_tile(hi - lo, 1, src + ((r0 + r) * kt + lo) * 4, (hi - lo) * 4, pa + off,
                                               pa_len - off)));
            }
        }
        return ok();
    }

    // Floats of packed A per row tile of a group: whole micro-panels and six
    // rows spare for the packer.
    size_t groupRegion() const noexcept { return (ceilDiv(tm, 6) + 1) * 6 * kc; }

    // Piece r of block j of the phase - a column tile of B or (shared A) a
    // row tile of A - packed here unless another worker has claimed it;
    // marked ready once packed. Returns whether this call packed it.
    Result<bool> claimPiece(size_t j, size_t r) noexcept {
        std::atomic<uint32_t>& flag = ready[j * piecesPerBlock() + r];
        uint32_t free = kFree;
        if (flag.load(std::memory_order_relaxed) != kFree ||
            !flag.compare_exchange_strong(free, kClaimed, std::memory_order_acquire))
            return false;
        const KBlock blk = blockAt(phase0 + j);
        if (r < bPieces()) {
            const size_t tj = r / parts, w = tn / parts, c_lo = r % parts * w;
            float* const pb = panelsOf(j, tj * tn);
            TZ_TRY(packB(tj, blk, pb, slabLeft(pb), c_lo, c_lo + w));
        } else {
            const size_t ti = r - bPieces();
            TZ_TRY(packA(ti, 0, rowsOf(ti), sharedA(j, ti), groupRegion(), blk));
        }
        flag.store(kReady, std::memory_order_release);
        return true;
    }
    // Piece r of block j, packed: packs it when it is free; while another
    // worker packs it, packs the first free one of [help, help_end) instead
    // of waiting idle. False when the step has failed meanwhile.
    Result<bool> awaitPiece(size_t j, size_t r, size_t help = 0, size_t help_end = 0) noexcept {
        TZ_TRY(claimPiece(j, r));
        const std::atomic<uint32_t>& flag = ready[j * piecesPerBlock() + r];
        for (size_t h = help; h < help_end && flag.load(std::memory_order_acquire) != kReady; ++h)
            if (TZ_TRY(claimPiece(j, h))) break;
        while (flag.load(std::memory_order_acquire) != kReady) {
            if (errors.stopped()) return false;
            __builtin_ia32_pause();
        }
        return true;
    }
    // The B pieces of columns [lo, hi) of column tile tj in block j, packed;
    // helps with those of the item's later tiles (up to j1) meanwhile.
    Result<bool> awaitColumns(size_t j, size_t tj, size_t lo, size_t hi, size_t j1) noexcept {
        const size_t w = tn / parts, u_end = tj * parts + ceilDiv(hi, w);
        for (size_t u = tj * parts + lo / w; u < u_end; ++u)
            if (!TZ_TRY(awaitPiece(j, u, u + 1, j1 * parts))) return false;
        return true;
    }

    // C tile (ti, tj), borrowed into `slot` unless it holds it already.
    Result<std::span<uint8_t>> cTile(std::optional<HeldMutTile>& slot, size_t ti, size_t tj) noexcept {
        if (!slot) {
            slot.emplace(*store);
            TZ_TRY(slot->acquireLinear(s.c, ti * Tn + tj));
            TZ_TRY(checkTile(slot->ref(), rowsOf(ti), extent(N, tn, tj)));
        }
        return slot->bytes();
    }

    // Rows [r0, r0 + rows), columns [c_lo, c_hi) (whole panels) of C tile
    // (ti, tj) (its bytes `c`) from their packed A and the column tile's
    // panels at `pb_tile` (`pb_len` floats to the end of their buffer). Every
    // micro-tile gets the same kernel call whichever columns one call covers.
    Status tileProduct(const ARef& a, std::span<uint8_t> c, size_t tj, size_t r0, size_t rows,
                       const float* pb_tile, size_t pb_len, const KBlock& blk, float beta, size_t c_lo,
                       size_t c_hi, Ahead* ahead = nullptr) noexcept {
        const size_t cols = extent(N, tn, tj);
        for (size_t c0 = c_lo; c0 < c_hi; c0 = (c0 / nc + 1) * nc) {
            MatMulParams p{rows, std::min((c0 / nc + 1) * nc, c_hi) - c0, blk.kb, cols, s.alpha, beta};
            if (ahead) ahead->give(p);
            const size_t skip = c0 / nr * nr * kc, off = (r0 * cols + c0) * 4;
            if (a.tile_floats != 0)
                TZ_TRY(fromCode(ks.matmul_tiled_a(a.a, a.len, a.tile_floats, pb_tile + skip, pb_len - skip, p,
                                                  c.data() + off, c.size() - off)));
            else
                TZ_TRY(fromCode(ks.matmul_packed_ab(a.a, a.len, pb_tile + skip, pb_len - skip, p, c.data() + off,
                                                    c.size() - off)));
        }
        return ok();
    }
    // Aims `ahead` at the B rows of column tile tj of block j (of up to
    // Ahead::kMaxRanges of its K tiles), borrowed into `tiles`; nothing when
    // there is no such block.
    Status aimAhead(Ahead& ahead, AheadTiles& tiles, size_t j, size_t tj, size_t calls) noexcept {
        for (std::optional<HeldConstTile>& t : tiles) t.reset();
        ahead.clear();
        const KBlock blk = j < phase_n ? blockAt(phase0 + j) : KBlock{};
        const size_t cols = extent(N, tn, tj);
        for (size_t t = blk.k0 / tk, q = 0; blk.kb != 0 && t * tk < blk.k0 + blk.kb && q < Ahead::kMaxRanges;
             ++t, ++q) {
            HeldConstTile& b = tiles[q].emplace(*store);
            TZ_TRY(b.acquireLinear(s.b, t * Tn + tj));
            TZ_TRY(checkTile(b.ref(), extent(K, tk, t), cols));
            size_t lo, hi, kk;
            piece(blk, t, tk, K, lo, hi, kk);
            ahead.add(b.bytes().data() + lo * cols * 4, (hi - lo) * cols * 4);
        }
        ahead.share(calls);
        return ok();
    }

    // Calls tileProduct makes on the group's rows over the span in a block.
    size_t groupCalls(size_t rows_n, const ColSpan& span) const noexcept {
        size_t calls = 0;
        for (size_t tj = span.j0; tj < span.j1; ++tj) {
            size_t lo, hi;
            span.of(tj, extent(N, tn, tj), lo, hi);
            if (lo < hi) calls += rows_n * ceilDiv(hi - lo, c_leaseless ? nr : nc);
        }
        return calls;
    }
    // A caller's 64-deep tiles are too short a run for the hardware to fetch
    // ahead, so each block's first panel waited for its A: the group's A of
    // the next block (held early in `next_a`) is asked for over `calls`
    // calls of this block. None past the phase.
    Result<Ahead*> aimNextA(Ahead& ahead, GroupA& next_a, size_t j, size_t i0, size_t i1, size_t calls) noexcept {
        const KBlock next = j + 1 < phase_n ? blockAt(phase0 + j + 1) : KBlock{};
        if (next.kb == 0) return nullptr;
        ahead.clear();
        for (size_t ti = i0; ti < i1; ++ti) {
            const size_t g = ti - i0;
            next_a.early[g] = TZ_TRY(holdATiles(ti, next, next_a.held[g], next_a.at[g]));
            if (next_a.early[g]) ahead.add(reinterpret_cast<const uint8_t*>(next_a.at[g].a), next_a.at[g].len * 4);
        }
        ahead.share(calls);
        return &ahead;
    }

    // The group's row tiles after the first (their A held in `pa`), one to
    // each call of a panel; none for a lone row tile.
    static Ahead* aimLeadA(Ahead& ahead, const ARef* pa, size_t rows_n) noexcept {
        if (rows_n < 2) return nullptr;
        for (size_t g = 1; g < rows_n; ++g) ahead.add(reinterpret_cast<const uint8_t*>(pa[g].a), pa[g].len * 4);
        ahead.share(ahead.ranges);
        return &ahead;
    }

    // The A of row tiles [i0, i1) in the j-th block of the phase, into `ga`:
    // read in place, its tiles held (unless held early), shared, or packed
    // into `own` (`own_len` floats). False when the step failed meanwhile.
    Result<bool> readyGroupA(size_t j, const KBlock& blk, size_t i0, size_t i1, GroupA& ga, float* own,
                             size_t own_len) noexcept {
        const size_t region = groupRegion();
        for (size_t ti = i0; ti < i1; ++ti) {
            const size_t g = ti - i0, rows = rowsOf(ti);
            ARef& pa = ga.at[g];
            if (aInPlace(blk)) {
                HeldConstTile& h = ga.held[g][0].emplace(*store);
                TZ_TRY(h.acquireLinear(s.a, ti * Tk + blk.k0 / tk));
                TZ_TRY(checkTile(h.ref(), rows, blk.kb));
                pa = {reinterpret_cast<const float*>(h.bytes().data()), h.bytes().size() / 4};
            } else if (a_tiled && (ga.early[g] || TZ_TRY(holdATiles(ti, blk, ga.held[g], pa)))) {
                // read where they lie
            } else if (shared_a) {
                const size_t pi = bPieces() + ti;
                if (!TZ_TRY(awaitPiece(j, pi, pi + 1, bPieces() + i1))) return false;
                pa = {sharedA(j, ti), region};
            } else {
                TZ_ENSURE(own_len / region >= i1 - i0, Error::InvalidArgument);
                TZ_TRY(packA(ti, 0, rows, own + g * region, region, blk));
                pa = {own + g * region, region};
            }
        }
        return true;
    }

    // Row tiles [i0, i1) against column tiles [j0, j1), over the K blocks in
    // the slab in order: per block every row tile's A is made ready (read in
    // place, shared, or packed here), then each column tile's panels serve
    // all of them while they are in the cache. Each C tile gets the calls it
    // would get in a group of its own.
    Status runGroup(size_t i0, size_t i1, const ColSpan& span, std::span<uint8_t> scratch) noexcept {
        const size_t j0 = span.j0, j1 = span.j1;
        const size_t rows_n = i1 - i0;
        TZ_ENSURE(rows_n <= kMaxGroup, Error::InvalidArgument);
        // The worker's buffer: its own panels of one column tile first when
        // it packs them itself, then its packed A.
        float* const own_pb = reinterpret_cast<float*>(scratch.data());
        const size_t own_pb_len = scratchFloats(scratch);
        float* const own = own_pb + (own_b ? ownPanelFloats() : 0);
        // The group's C tiles stay borrowed from block to block when they are
        // few and lent without leases; else each product borrows its own.
        std::optional<HeldMutTile> held_c[kMaxHeldC];
        const bool keep_c = c_leaseless && rows_n * (j1 - j0) <= kMaxHeldC;
        Ahead ahead;
        AheadTiles next_b;
        // A of the block running and (A in tiles) of the next, held early.
        GroupA group_a[2];
        for (size_t j = 0; j < phase_n; ++j) {
            const KBlock blk = blockAt(phase0 + j);
            if (blk.kb == 0) continue;
            const float beta = phase0 + j == first_block ? s.beta : 1.0f;
            GroupA& ga = group_a[j % 2];
            if (!TZ_TRY(readyGroupA(j, blk, i0, i1, ga, own, own_pb_len - size_t(own - own_pb)))) return ok();
            const ARef* const pa = ga.at;
            // Nobody asked for the first block's A: there each call of the
            // first panel asks for the next row tile's, the others for the
            // next block's.
            Ahead lead;
            Ahead* const lead_p = a_tiled && j == 0 ? aimLeadA(lead, pa, rows_n) : nullptr;
            Ahead* a_ahead = nullptr;
            if (a_tiled) {
                const size_t all = groupCalls(rows_n, span), lead_calls = lead_p ? std::min(all, rows_n) : 0;
                a_ahead = TZ_TRY(aimNextA(ahead, group_a[(j + 1) % 2], j, i0, i1, all - lead_calls));
            }
            for (size_t tj = j0; tj < j1; ++tj) {
                size_t lo, hi;
                span.of(tj, extent(N, tn, tj), lo, hi);
                if (lo >= hi) continue;
                const float* pb = own_pb;
                size_t pb_len = own_pb_len;
                Ahead* ahead_p = a_ahead;
                if (own_b) {
                    TZ_TRY(packB(tj, blk, own_pb, own_pb_len));
                    // The next column tile of the item, else the first of the next block.
                    const bool more = tj + 1 < j1;
                    // tileProduct's calls on this column tile, below.
                    const size_t calls = rows_n * ceilDiv(extent(N, tn, tj), c_leaseless ? nr : nc);
                    TZ_TRY(aimAhead(ahead, next_b, more ? j : j + 1, more ? tj + 1 : j0, calls));
                    ahead_p = &ahead;
                } else {
                    if (!TZ_TRY(awaitColumns(j, tj, lo, hi, j1))) return ok();
                    pb = panelsOf(j, tj * tn);
                    pb_len = slabLeft(pb);
                }
                if (!c_leaseless) {
                    // A cache may limit the tiles lent at once: one C tile at a time.
                    for (size_t ti = i0; ti < i1; ++ti) {
                        if (errors.stopped()) return ok();
                        std::optional<HeldMutTile> once;
                        const std::span<uint8_t> c = TZ_TRY(cTile(once, ti, tj));
                        TZ_TRY(tileProduct(pa[ti - i0], c, tj, 0, rowsOf(ti), pb, pb_len, blk,
                                           beta, lo, hi, tj == j0 && lead_p ? lead_p : ahead_p));
                    }
                    continue;
                }
                // Panel by panel over all the group's rows, so each panel
                // stays in L1 while the group's A (in L2) runs against it.
                std::optional<HeldMutTile> col_c[kMaxGroup];
                std::span<uint8_t> c[kMaxGroup];
                for (size_t ti = i0; ti < i1; ++ti) {
                    std::optional<HeldMutTile>& slot = keep_c ? held_c[(tj - j0) * rows_n + ti - i0] : col_c[ti - i0];
                    c[ti - i0] = TZ_TRY(cTile(slot, ti, tj));
                }
                for (size_t c0 = lo; c0 < hi; c0 += nr) {
                    if (errors.stopped()) return ok();
                    for (size_t ti = i0; ti < i1; ++ti)
                        TZ_TRY(tileProduct(pa[ti - i0], c[ti - i0], tj, 0, rowsOf(ti), pb,
                                           pb_len, blk, beta, c0, std::min(hi, c0 + nr),
                                           tj == j0 && c0 == lo && lead_p ? lead_p : ahead_p));
                }
            }
            // Given back with the block: a cache may limit the tiles lent at once.
            ga.release();
        }
        return ok();
    }

    // One row tile too tall for a worker's buffer, packed in row blocks.
    Status runTallTile(size_t ti_m, const ColSpan& span, std::span<uint8_t> scratch) noexcept {
        const size_t j0 = span.j0, j1 = span.j1;
        const size_t tile_rows = rowsOf(ti_m);
        // Rows per packing: from the least buffer any worker has, so the calls
        // do not depend on which worker runs them; six rows spare for the
        // packer's whole micro-panels.
        const size_t floats = scratchFloats(scratch);
        const size_t fit = floats / kc;
        TZ_ENSURE(fit >= 13, Error::InvalidArgument);
        const size_t row_cap = (fit - 7) / 6 * 6;
        float* pa = reinterpret_cast<float*>(scratch.data());
        for (size_t r0 = 0; r0 < tile_rows; r0 += row_cap) {
            const size_t rows = std::min(row_cap, tile_rows - r0);
            for (size_t j = 0; j < phase_n; ++j) {
                const KBlock blk = blockAt(phase0 + j);
                if (blk.kb == 0) continue;
                const float beta = phase0 + j == first_block ? s.beta : 1.0f;
                TZ_TRY(packA(ti_m, r0, rows, pa, floats, blk));
                for (size_t tj = j0; tj < j1; ++tj) {
                    size_t lo, hi;
                    span.of(tj, extent(N, tn, tj), lo, hi);
                    if (lo >= hi) continue;
                    if (!TZ_TRY(awaitColumns(j, tj, lo, hi, j1)) || errors.stopped()) return ok();
                    std::optional<HeldMutTile> once;
                    const std::span<uint8_t> c = TZ_TRY(cTile(once, ti_m, tj));
                    const float* pb = panelsOf(j, tj * tn);
                    TZ_TRY(tileProduct({pa, floats}, c, tj, r0, rows, pb, slabLeft(pb), blk, beta, lo, hi));
                }
            }
        }
        return ok();
    }

    // Row tiles [i0, i1) against column parts [q0, q1) of the tiles
    // (`parts` to a tile).
    Status runPart(size_t i0, size_t i1, size_t q0, size_t q1, std::span<uint8_t> scratch) noexcept {
        if (i0 >= i1 || q0 >= q1) return ok();
        const size_t w = tn / parts;
        const size_t j0 = q0 / parts, j1 = ceilDiv(q1, parts), lo = q0 % parts * w;
        const size_t hi = q1 % parts ? q1 % parts * w : SIZE_MAX;
        // A long run in pieces whose C stays in L2 over the K blocks.
        const size_t chunk = runs ? std::max<size_t>(1, kRunCBytes / ((i1 - i0) * tm * tn * 4)) : SIZE_MAX;
        for (size_t j = j0, e; j < j1 && !errors.stopped(); j = e) {
            e = j1 - j <= chunk ? j1 : j + chunk;
            const ColSpan span{j, e, j == j0 ? lo : 0, e == j1 ? hi : SIZE_MAX};
            if (i1 - i0 > 1 || own_b || shared_a || scratchFloats(scratch) >= groupRegion())
                TZ_TRY(runGroup(i0, i1, span, scratch));
            else
                TZ_TRY(runTallTile(i0, span, scratch));
        }
        return ok();
    }
    // Row tiles of row group r, a balanced share of them.
    size_t groupStart(size_t r) const noexcept { return r * Tm / row_groups; }

    // Item i: with tapered runs, run i over the pairs (row group, column
    // part) in row-group order, cut where a row group ends; else row group
    // i / col_groups against column group i % col_groups, a balanced share
    // of the tiles. The items of the last round are run as halves, so the
    // workers finish closer together whichever ran slower.
    Status runItem(size_t item, std::span<uint8_t> scratch) noexcept {
        if (runs) {
            const size_t per = Tn * parts, u0 = runs->start(item), u1 = runs->start(item + 1);
            for (size_t u = u0; u < u1 && !errors.stopped();) {
                const size_t r = u / per, q1 = std::min(per, u1 - r * per);
                TZ_TRY(runPart(groupStart(r), groupStart(r + 1), u - r * per, q1, scratch));
                u = r * per + q1;
            }
            return ok();
        }
        const bool halved = item >= halves_from, second = halved && (item - halves_from) % 2 == 1;
        if (halved) item = halves_from + (item - halves_from) / 2;
        const size_t c = item % col_groups, units = Tn * parts, r = item / col_groups;
        size_t i0 = groupStart(r), i1 = groupStart(r + 1);
        size_t q0 = c * units / col_groups, q1 = (c + 1) * units / col_groups;
        if (halved) {
            // Halves of the rows, else of the column parts; a single tile
            // and part runs whole in the first half.
            size_t& lo = i1 - i0 > 1 ? i0 : q0;
            size_t& hi = i1 - i0 > 1 ? i1 : q1;
            if (hi - lo > 1) (second ? lo : hi) = lo + (hi - lo) / 2;
            else if (second) hi = lo;
        }
        return runPart(i0, i1, q0, q1, scratch);
    }
    // Halves of the last round's items: from the coarse item `halves_from`
    // on, each is two items.
    void halveLastRound(size_t threads) noexcept {
        const size_t coarse = row_groups * col_groups;
        halves_from = coarse - std::min(coarse, threads);
    }

    // Tapered runs over the row groups' column tiles for `threads` workers:
    // long runs while much is left, single tiles at the end, so the workers
    // finish close together whichever ran slower; with few tiles a worker,
    // halves of tiles (whole panels), so the last runs are shorter still;
    // two workers then write one C tile, so only a C lent without leases.
    // Which worker makes a kernel call changes, the calls do not.
    void taperItems(size_t threads) noexcept {
        parts = c_leaseless && row_groups * Tn < kFewTilesPerWorker * threads && tn % (2 * nr) == 0 ? 2 : 1;
        runs.emplace(row_groups * Tn * parts, threads, 1);
    }
    // The work items: one worker, row groups whose A fits its share of L2;
    // several on their own panels, tapered runs; else row groups by column
    // groups, the last round halved.
    void planItems(size_t threads) noexcept {
        if (!parallel) {
            if (!own_b) row_groups = ceilDiv(Tm, maxGroupRows());
        } else if (own_b) {
            taperItems(threads);
        } else {
            splitColumnTiles(threads);
            chooseItems(threads);
            halveLastRound(threads);
        }
    }
    size_t itemCount() const noexcept {
        const size_t coarse = row_groups * col_groups;
        return runs ? runs->count : coarse + (coarse - std::min(coarse, halves_from));
    }

    // Each worker takes items while any is left.
    static void work(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
        auto& t = *static_cast<BlockedF32*>(ctx);
        if (t.parallel ? !workerMayRun(*t.cx, t.errors, start, end, worker) : t.errors.stopped()) return;
        uint64_t i, item_end;
        const std::span<uint8_t> scratch = t.scratchOf(worker);
        // Runs of uneven length: paced by the columns they cover.
        const bool paced = t.parallel && t.runs;
        if (paced) t.pace.join(worker);
        while (!t.errors.stopped() && !(paced && t.pace.yields(worker, t.items.left())) &&
               t.items.take(i, item_end)) {
            const uint64_t t0 = paced ? profile::nowNs() : 0;
            if (Status st = t.runItem(i, scratch); !st) t.errors.fail(st.error());
            if (paced) t.pace.record(worker, profile::nowNs() - t0, t.runs->start(i + 1) - t.runs->start(i));
        }
        if (paced) t.pace.leave(worker);
    }

    // Blocks packed at once. One worker takes the blocks one at a time: it
    // runs every row tile on a block while the block's panels are still in
    // its cache. Several workers take as many as the slab budget allows and
    // (see kPhaseItemBBytes) as keep the panels an item reads over a phase -
    // its column group's share of each block - in its cache, in phases of
    // equal size, so that they meet once per phase instead of once per block.
    size_t phaseBlocks() const noexcept {
        const size_t per = (panel_floats + a_block_floats) * 4, blocks = blockCount();
        if (!parallel || per == 0) return 1;
        size_t most = kSlabBudgetBytes / per;
        const size_t item_b = std::max<size_t>(1, ceilDiv(panel_floats * 4, col_groups));
        if (item_b >= 2 * kPhaseItemBBytes / blocks)
            most = std::min(most, std::max(kMinPhaseBlocks, kPhaseItemBBytes / item_b));
        const size_t phases = ceilDiv(blocks, std::clamp<size_t>(most, 1, blocks));
        return ceilDiv(blocks, phases);
    }

    // Whether the workers pack their own panels (see own_b): B is beyond
    // the slab, so the shared one would take it in phases the workers meet
    // at, or A is read where it lies and there is a column tile for every
    // worker, so an item makes nothing ready but its panels, which are then
    // read from L2 rather than written out to a slab and read back; every
    // row tile fits one group, so each panel is packed once; and every
    // worker's buffer holds a column tile's panels (with the packer's slack)
    // and the group's packed A behind them.
    bool ownPanelsFit(size_t least_scratch, size_t threads) const noexcept {
        size_t whole_b;
        if (__builtin_mul_overflow(panel_floats, blockCount(), &whole_b) ||
            (whole_b <= kSlabBudgetBytes / 4 && (tk != kc || Tn < threads)))
            return false;
        if (Tm > maxGroupRows()) return false;
        const size_t need = std::max<size_t>(ks.scratch_bytes / 4, ownPanelFloats() + Tm * groupRegion());
        return std::min(least_scratch, kFallbackScratchBytes) / 4 >= need;
    }

    // Row tiles per item, at most: their A within a share of L2, as read
    // where it lies when every block is one whole K tile, else as packed.
    size_t maxGroupRows() const noexcept {
        const size_t per_tile = aAlwaysInPlace() ? tm * kc : groupRegion();
        return std::clamp<size_t>(kGroupABytes / 4 / per_tile, 1, std::min(Tm, kMaxGroup));
    }

    // A grid of fewer tiles than the workers want items cuts its column
    // tiles into parts of whole panels, packed and run apart, so that every
    // worker has items and none waits for a whole tile's panels; two workers
    // then write one C tile, so only a C lent without leases.
    void splitColumnTiles(size_t threads) noexcept {
        parts = 1;
        while (c_leaseless && Tm * Tn * parts < kItemsPerWorker * threads && tn % (2 * parts * nr) == 0) parts *= 2;
    }

    // Work items of several workers: at least kItemsPerWorker each where the
    // grid has that many pairs of a row tile and a column part; of those
    // shapes, the one whose rounds of items end soonest (by the largest
    // item), then the one whose items read the fewest panels between them
    // (B once per row group, A once per column group).
    void chooseItems(size_t threads) noexcept {
        const size_t units = Tn * parts;
        const size_t want = std::min(kItemsPerWorker * threads, Tm * units), rows_max = maxGroupRows();
        size_t best_span = SIZE_MAX, best_read = SIZE_MAX;
        for (size_t r = 1; r <= Tm; ++r) {
            if (ceilDiv(Tm, r) > rows_max) continue;
            const size_t c0 = std::min(units, ceilDiv(want, r));
            for (size_t c = c0; c <= std::min(units, 2 * c0); ++c) {
                if (r * c < want) continue;
                const size_t span = ceilDiv(r * c, threads) * ceilDiv(Tm, r) * ceilDiv(units, c);
                const size_t read = r * N + c * M;
                if (span < best_span || (span == best_span && read < best_read)) {
                    best_span = span, best_read = read;
                    row_groups = r, col_groups = c;
                }
            }
        }
    }

    Status run() noexcept {
        const size_t blocks = blockCount();
        first_block = 0;
        while (first_block < blocks && blockAt(first_block).kb == 0) ++first_block;
        for (phase0 = 0; phase0 < blocks; phase0 += phase_max) {
            phase_n = std::min(phase_max, blocks - phase0);
            const size_t n_pieces = piecesPerBlock() * phase_n;
            for (size_t i = 0; i < n_pieces; ++i) ready[i].store(kFree, std::memory_order_relaxed);
            items.reset(itemCount(), 1);
            ::tazu::cpu::runItems(cx->pool, parallel, this, items.count, items.count, &BlockedF32::work);
            // Items every worker left to another (see WorkerPace).
            for (uint64_t i, e; runs && !errors.stopped() && items.take(i, e);)
                if (Status st = runItem(i, scratchOf(0)); !st) errors.fail(st.error());
            if (errors.stopped()) break;
        }
        return errors.result();
    }
};

// Rows of a streamed tile that read B in place rather than packed: one walk
// of the in-place kernel over each tile of up to 128 columns.
constexpr size_t kInPlaceMaxRows = 36;

bool readsInPlace(const F32Kernels& ks, size_t rows) noexcept {
    return rows > 1 && rows <= kInPlaceMaxRows && ks.matmul_in_place;
}

// Products of one or two row tiles (up to twice the M hint's rows) stream B
// instead: a worker claims a run of column tiles of one row tile and walks
// them K tile by K tile, so B is read in the order it is stored. One-row
// tiles take the matrix-vector kernel on B as it is; tiles of up to
// kInPlaceMaxRows rows the set's in-place product (packing's bits without the
// packed copy); taller ones each tile packed into the worker's own buffer.
// Chosen by shape alone, whatever the thread count.
struct StreamF32 {
    const TensorStore* store;
    const MatmulCtx* cx;
    StepMatMulTiled s;
    size_t M, N, K, tm, tn, tk, Tm, Tn, Tk, ranges;
    bool parallel;
    std::span<uint8_t> serial_scratch;
    TaskErrors errors;
    PieceCounter* claims = nullptr;  // the items, taken in turn by whoever is free
    // The column tiles of each item, when tapered. Whole tiles: a part of
    // one reads its rows of B strided, not back to back, and with a B that
    // stays in the cache that cost more than the workers gained by finishing
    // closer together. With B from memory too: halves of a short last
    // round's tiles (six tiles at four workers) each took about as long as
    // the whole tile, its rows' lines fetched whole. Nor did splitting those
    // rows by K pay (each K tile's sums apart, added to C in order): the
    // sums written and added back cost more than the idle workers.
    const TaperedRuns* runs = nullptr;
    // Items [0, range_items) are even ranges over the first range_cols
    // column tiles; with one row, the rest are runs of K tiles (all of them
    // over few column tiles, else those of the last tile per worker).
    size_t range_items = 0, range_cols = Tn;
    KSplit* k_split = nullptr;
    KRun k_run{};

    void splitByK(KSplit* split, size_t first_item) noexcept {
        k_split = split;
        k_run = {store, s.a, s.b, s.c, 1, Tn, 1, 1, DType::f32, DType::f32, cx->matvec.matvec_f32_sums,
                 cx->matvec.matvec_add_sums, s.alpha, s.beta, N, tn, K, tk, cx->stream_b};
        range_items = first_item;
        ranges = first_item + split->items();
    }

    // One row, column tiles [j0, j1): up to kMatvecStackMax K tiles of equal
    // depth at a time, each column tile's stack of them in one kernel call,
    // so the worker reads as many streams of B (a row of tiles apart) at
    // once. C takes the K tiles' sums in order, as one call per tile would.
    Status runOneRow(size_t j0, size_t j1) noexcept {
        constexpr size_t S = kMatvecStackMax;
        HeldConstTile a[S] = {HeldConstTile(*store), HeldConstTile(*store), HeldConstTile(*store),
                              HeldConstTile(*store)};
        OneRowStream b[S] = {OneRowStream(*store), OneRowStream(*store), OneRowStream(*store), OneRowStream(*store)};
        MatvecPart parts[S];
        for (size_t t = 0; t < Tk;) {
            const size_t k = extent(K, tk, t);
            const size_t g = stackDepth(t, Tk, [this](size_t u) { return extent(K, tk, u); });
            for (size_t q = 0; q < g; ++q) {
                a[q].release();
                TZ_TRY(a[q].acquireLinear(s.a, t + q));
                TZ_TRY(checkTile(a[q].ref(), 1, k));
            }
            for (size_t tj = j0; tj < j1; ++tj) {
                if (errors.stopped()) return ok();
                const size_t n = extent(N, tn, tj);
                HeldMutTile c(*store);
                TZ_TRY(c.acquireLinear(s.c, tj));
                TZ_TRY(checkTile(c.ref(), 1, n));
                for (size_t q = 0; q < g; ++q) {
                    TZ_TRY(b[q].advance(s.b, (t + q) * Tn + tj, aheadTile(t, g, q, tj, j0, j1, Tk, Tn, 1)));
                    TZ_TRY(checkTile(b[q].tile().ref(), k, n));
                    parts[q] = b[q].part(a[q], effectiveBeta(s.beta, t + q));
                }
                MatMulParams p{1, n, k, 0, s.alpha, s.beta};
                p.b_once = cx->stream_b;
                TZ_TRY(fromCode(
                    cx->matvec.matvec_f32_stack(p, c.bytes().data(), c.bytes().size(), parts, g)));
            }
            t += g;
        }
        return ok();
    }

    // Row tile and column tiles of item i; false for a run of K tiles.
    bool itemTiles(uint64_t i, size_t& ti_m, size_t& j0, size_t& j1) const noexcept {
        const size_t r = i % ranges;
        ti_m = i / ranges;
        if (r >= range_items) return false;
        j0 = runs ? runs->start(r) : r * range_cols / range_items;
        j1 = runs ? runs->start(r + 1) : (r + 1) * range_cols / range_items;
        return true;
    }

    // The item a worker runs next, taken as the last call of the one before
    // begins, so that call asks for the next item's first B tile ahead:
    // taken only once the item was done, every item began with a tile read
    // from memory while the kernel waited. Taken that late, it waits for one
    // call at most, and only while no worker is short of items.
    struct Next {
        bool taken = false, any = false;
        uint64_t item = 0;
    };
    // Takes the next item and holds its first B tile in `tile`; false when
    // there is none.
    Result<bool> holdNextItem(Next& next, HeldConstTile& tile) noexcept {
        if (!next.taken) {
            // Near the end an idle worker would have started the item at
            // once: taken early only while more are left than workers.
            if (claims->next.load(std::memory_order_relaxed) + cx->thread_count >= claims->count) return false;
            uint64_t stop;
            next.taken = true;
            next.any = claims->take(next.item, stop);
        }
        size_t ti, j0, j1;
        if (!next.any || !itemTiles(next.item, ti, j0, j1) || j0 >= j1) return false;
        TZ_TRY(tile.acquireLinear(s.b, j0));
        return true;
    }

    // Column tiles [j0, j1) of row tile ti_m; `after`, when given, takes
    // the worker's next item (see Next).
    Status runRange(size_t ti_m, size_t j0, size_t j1, std::span<uint8_t> scratch, Next* after) noexcept {
        const size_t rows = extent(M, tm, ti_m);
        if (M == 1) return runOneRow(j0, j1);
        const F32Kernels& ks = cx->matmul_f32;
        const size_t kc = ks.tuning.kc, nc = ks.tuning.nc;
        const size_t pb_len = kc * nc;
        float* pb = reinterpret_cast<float*>(scratch.data());
        // One row packs nothing and may come with no scratch at all (null).
        const bool packs = scratch.size() / 4 >= pb_len;
        float* pa = packs ? pb + pb_len : nullptr;
        const size_t pa_len = packs ? scratch.size() / 4 - pb_len : 0;
        // B tiles: the one in use and the one after it in the walk.
        HeldConstTile held[2] = {HeldConstTile(*store), HeldConstTile(*store)};
        size_t cur = 0;
        // A run of one column tile keeps its C lent over the K tiles: lending
        // it again per K tile counted a write each time, on a counter every
        // worker shares.
        HeldMutTile kept(*store);
        const bool keep_c = j1 - j0 == 1;
        for (size_t t = 0; t < Tk; ++t) {
            const size_t k = extent(K, tk, t);
            const float beta = effectiveBeta(s.beta, t);
            HeldConstTile a(*store);
            TZ_TRY(a.acquireLinear(s.a, ti_m * Tk + t));
            TZ_TRY(checkTile(a.ref(), rows, k));
            // Up to kInPlaceMaxRows rows read B in place: the kernel walks a
            // tile once for all of them (a wide one once per band of rows,
            // again from the cache) while the memory streams in the next
            // tile, which costs less than writing a packed copy of every
            // tile. More rows would walk it more often, where a packed copy
            // serves them better.
            const bool in_place = readsInPlace(ks, rows);
            if (rows > 1 && !in_place)
                TZ_TRY(fromCode(ks.pack_a_tile(k, rows, a.bytes().data(), a.bytes().size(), pa, pa_len)));
            for (size_t tj = j0; tj < j1; ++tj) {
                if (errors.stopped()) return ok();
                const size_t n = extent(N, tn, tj);
                HeldConstTile& b = held[cur];
                if (!b.held()) TZ_TRY(b.acquireLinear(s.b, t * Tn + tj));
                TZ_TRY(checkTile(b.ref(), k, n));
                HeldMutTile own(*store);
                HeldMutTile& c = keep_c ? kept : own;
                if (!c.held()) TZ_TRY(c.acquireLinear(s.c, ti_m * Tn + tj));
                TZ_TRY(checkTile(c.ref(), rows, n));
                MatMulParams p{rows, n, k, 0, s.alpha, beta};
                if (rows == 1 || in_place) {
                    // The tile after this one in the walk, which the kernel
                    // asks for ahead as it nears the end of this one; after
                    // the item's last, the next item's first.
                    HeldConstTile& next = held[cur ^ 1];
                    if (tj + 1 < j1) {
                        TZ_TRY(next.acquireLinear(s.b, t * Tn + tj + 1));
                    } else if (t + 1 < Tk) {
                        TZ_TRY(next.acquireLinear(s.b, (t + 1) * Tn + j0));
                    } else if (after && !TZ_TRY(holdNextItem(*after, next))) {
                        next.release();
                    }
                    if (next.held()) {
                        p.b_next = next.bytes().data();
                        p.b_next_len = next.bytes().size();
                    }
                }
                if (rows == 1) {
                    TZ_TRY(fromCode(cx->matvec.matvec_f32(p, c.bytes().data(), c.bytes().size(), a.bytes().data(),
                                                          a.bytes().size(), b.bytes().data(), b.bytes().size())));
                } else if (in_place) {
                    TZ_TRY(fromCode(ks.matmul_in_place(p, c.bytes().data(), c.bytes().size(), a.bytes().data(),
                                                       a.bytes().size(), b.bytes().data(), b.bytes().size())));
                } else {
                    TZ_TRY(fromCode(ks.pack_b_tile(scratch.data(), scratch.size(), k, n, b.bytes().data(),
                                                   b.bytes().size())));
                    TZ_TRY(fromCode(
                        ks.matmul_packed_ab(pa, pa_len, pb, pb_len, p, c.bytes().data(), c.bytes().size())));
                }
                b.release();
                cur ^= 1;
            }
        }
        return ok();
    }

    static void runItems(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
        auto& t = *static_cast<StreamF32*>(ctx);
        if (t.parallel ? !workerMayRun(*t.cx, t.errors, start, end, worker) : t.errors.stopped()) return;
        const std::span<uint8_t> scratch = t.parallel ? t.cx->scratch[worker] : t.serial_scratch;
        Next next;
        uint64_t i, stop;
        while (!t.errors.stopped()) {
            if (next.taken) {
                if (!next.any) break;
                i = next.item;
                next = {};
            } else if (!t.claims->take(i, stop)) {
                break;
            }
            size_t ti_m, j0, j1;
            if (!t.itemTiles(i, ti_m, j0, j1)) {
                if (Status st = runKRun(t.k_run, *t.k_split, i % t.ranges - t.range_items, t.errors); !st)
                    t.errors.fail(st.error());
                continue;
            }
            if (Status st = t.runRange(ti_m, j0, j1, scratch, &next); !st) t.errors.fail(st.error());
        }
    }
};

// The slab of the pieces packed for all the workers: every column tile's
// panels (unless each worker packs its own) and the shared A of the blocks of
// a phase, the packer's scratch length as slack, since it checks a whole
// set's scratch behind its start, then the pieces' ready marks.
Status placeSlab(BlockedF32& task, SlabHold& slab) noexcept {
    const size_t per_block = TZ_TRY(checkedAdd(task.slabPanelFloats(), task.a_block_floats));
    task.slab_floats =
        TZ_TRY(checkedAdd(TZ_TRY(checkedMul(per_block, task.phase_max)), task.ks.scratch_bytes / 4));
    const size_t marks_at = ceilDiv(TZ_TRY(checkedMul(task.slab_floats, 4)), 64) * 64;
    const size_t marks = TZ_TRY(checkedMul(task.piecesPerBlock(), task.phase_max));
    uint8_t* const area = TZ_TRY(slab.get(TZ_TRY(checkedAdd(marks_at, TZ_TRY(checkedMul(marks, 4))))));
    task.slab = reinterpret_cast<float*>(area);
    task.ready = reinterpret_cast<std::atomic<uint32_t>*>(area + marks_at);
    for (size_t i = 0; i < marks; ++i) new (&task.ready[i]) std::atomic<uint32_t>(0);
    return ok();
}

}  // namespace

bool blockedF32Applies(const MatmulCtx& cx, const TensorMeta& c, const TensorMeta& a, const TensorMeta& b) noexcept {
    const MatmulTuning& t = cx.matmul_f32.tuning;
    if (b.dtype != DType::f32 || c.shape[0] == 0) return false;
    if (t.kc == 0 || t.nr == 0 || t.nc == 0 || t.nc % t.nr != 0) return false;
    if (a.tile_shape[0] != c.tile_shape[0] || b.tile_shape[1] != c.tile_shape[1] ||
        a.tile_shape[1] != b.tile_shape[0])
        return false;
    if (c.tile_shape[0] == 0 || c.tile_shape[1] == 0 || a.tile_shape[1] == 0 || a.tile_counts[1] == 0) return false;
    // Column tiles must start on whole panels.
    return c.tile_counts[1] == 1 || c.tile_shape[1] % t.nr == 0;
}

Status execBlockedF32(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s, const TensorMeta& c,
                      const TensorMeta& a, bool parallel, size_t matrix_rows) noexcept {
    const size_t S = matrix_rows == 0 ? c.shape[0] : matrix_rows;
    const MatmulTuning& t = cx.matmul_f32.tuning;
    ScratchHold hold(cx, 0);
    // Packed B and packed A of a row tile must both fit a worker's buffer.
    const size_t stream_need = (t.kc * t.nc + (c.tile_shape[0] + 5) / 6 * 6 * t.kc) * 4;
    const bool fits_set = a.tile_shape[1] <= t.kc && c.tile_shape[1] <= t.nc &&
                          stream_need <= std::min(hold.capacity(), kFallbackScratchBytes);
    // Taller row tiles pack B once for all of them in the blocked product.
    const bool stream_rows =
        c.shape[0] == 1 || (fits_set && std::min(c.tile_shape[0], c.shape[0]) <= kInPlaceMaxRows);
    if (c.tile_counts[0] <= 2 && stream_rows && S == c.shape[0]) {
        StreamF32 task{&store, &cx, s, c.shape[0], c.shape[1], a.shape[1], c.tile_shape[0], c.tile_shape[1],
                       a.tile_shape[1], c.tile_counts[0], c.tile_counts[1], a.tile_counts[1], 1, parallel};
        // One row tile of B read in place over column tiles enough: runs
        // that shrink as the work runs out, most of B read in long runs of
        // neighbouring tiles (the next one asked for ahead), the last ones
        // single tiles, so the workers finish together.
        std::optional<TaperedRuns> runs;
        // One row over fewer column tiles than workers: runs of K tiles.
        std::optional<KSplit> k_split;
        SlabHold slab(cx);
        const bool one_row = parallel && task.M == 1;
        KSplit* const split = one_row && KSplit::pays(task.Tn, task.Tk, cx.thread_count)
                                  ? oneRowKSplit(cx, 0, task.Tn, task.Tk, task.tn, k_split, slab)
                                  : nullptr;
        if (split) {
            task.splitByK(split, 0);
        } else if (parallel && task.Tm == 1 && readsInPlace(cx.matmul_f32, c.shape[0]) &&
                   task.Tn >= 2 * cx.thread_count) {
            task.runs = &runs.emplace(task.Tn, cx.thread_count, 1);
            task.ranges = runs->count;
        } else if (parallel) {
            task.ranges = streamRanges(task.Tn, task.Tm, cx.thread_count);
            // One row over more: the last tile per worker split by K, so the
            // workers finish a part of a tile's read apart, not up to a
            // whole one (at 8 threads about a tenth of each worker's time
            // in a decoding step's products).
            const size_t last = cx.thread_count;
            if (one_row && task.Tk > 1 && task.Tn > last) {
                if (KSplit* const tail = oneRowKSplit(cx, task.Tn - last, last, task.Tk, task.tn, k_split, slab)) {
                    task.range_cols = task.Tn - last;
                    task.splitByK(tail, streamRanges(task.range_cols, 1, cx.thread_count));
                }
            }
        } else if (c.shape[0] > 1) {
            task.serial_scratch = TZ_TRY(hold.get());
        }
        if (!task.k_split) task.range_items = task.ranges;
        // Items are claimed, not dealt: the cores run at uneven speeds, and
        // a fixed share per worker left the product waiting for the slowest.
        PieceCounter claims(task.Tm * task.ranges, 1);
        task.claims = &claims;
        const size_t workers = parallel ? std::min<size_t>(cx.thread_count, claims.count) : 1;
        ::tazu::cpu::runItems(cx.pool, parallel, &task, workers, 1, &StreamF32::runItems);
        return task.errors.result();
    }
    // K tiles that divide a product's usual K tile, several to a row (a
    // caller's A kept in its own tiling), are packed in blocks that deep, so
    // the product makes the kernel calls, and gets the bits, it would with A
    // and B cut into tiles that deep. Otherwise blocks of one K tile when the
    // tier has a set exactly that deep: A is then read where it lies instead
    // of packed. A worker then holds a row group's A tiles at once, so only
    // for an A lent without leases (no cache policy), whose count a cache may
    // limit.
    F32Kernels ks = cx.matmul_f32;
    const bool a_leaseless = store.sequenceCachePolicyInfo(s.a).kind == CachePolicy::none;
    const auto same_panels = [&](const std::optional<F32Kernels>& v, size_t kc) {
        return v && v->tuning.kc == kc && v->tuning.nr == t.nr && v->tuning.nc % t.nr == 0;
    };
    if (const size_t tk = a.tile_shape[1]; tk < kUsualKDepth && kUsualKDepth % tk == 0 && a.tile_counts[1] > 1) {
        if (const auto v = f32Variant(cx, kUsualKDepth, 1); same_panels(v, kUsualKDepth)) ks = *v;
    } else if (tk < t.kc && a_leaseless) {
        if (const auto v = f32Variant(cx, tk, 1); same_panels(v, tk)) ks = *v;
    }
    const MatmulTuning& kt = ks.tuning;
    BlockedF32 task{&store, &cx, ks, s,
                    c.shape[0], c.shape[1], a.shape[1],
                    c.tile_shape[0], c.tile_shape[1], a.tile_shape[1],
                    c.tile_counts[0], c.tile_counts[1], a.tile_counts[1],
                    kt.kc, kt.nc, kt.nr, parallel};
    task.S = S;
    // One block's panels of every column tile (see placeSlab).
    const size_t last_cols = extent(task.N, task.tn, task.Tn - 1);
    const size_t panels = (task.Tn - 1) * task.tn / kt.nr + ceilDiv(last_cols, kt.nr);
    task.panel_floats = TZ_TRY(checkedMul(TZ_TRY(checkedMul(panels, kt.nr)), kt.kc));
    // Several workers pack an A not read in place once for all of them, a
    // block of it (every row tile's region) beside each block's panels.
    const size_t a_block = TZ_TRY(checkedMul(task.Tm, task.groupRegion()));
    bool share_a = parallel && task.tk != task.kc && a_block <= kSlabBudgetBytes / 8;
    task.c_leaseless = store.sequenceCachePolicyInfo(s.c).kind == CachePolicy::none;
    size_t least_scratch = parallel ? SIZE_MAX : hold.capacity();
    if (parallel)
        for (const std::span<uint8_t> w : cx.scratch) least_scratch = std::min(least_scratch, w.size());
    if (!parallel) task.serial_scratch = TZ_TRY(hold.get());
    if (!(parallel && cx.scratch.empty()) && task.ownPanelsFit(least_scratch, parallel ? cx.thread_count : 1)) {
        task.own_b = true;
        task.phase_max = task.blockCount();
        // Shared only with every block of it in the slab: each item packing
        // it again for itself cost as much as the product gained.
        size_t a_all;
        share_a = share_a && !__builtin_mul_overflow(a_block, task.phase_max, &a_all) &&
                  a_all <= kSlabBudgetBytes / 4;
    } else {
        // Several workers read a caller's K tiles of kATileDepth (all whole,
        // several to a block) where they lie, with a kernel that steps from
        // tile to tile: A packed once for all of them cost its packer the
        // time, the others a wait and a read from that core's cache, and
        // room in the slab. The edge kernels read packed rows only, so
        // whole panels; lent without leases, as a worker holds a group's
        // tiles at once. A lone worker packs A where it stays warm: the
        // stepping cost it more than the packing.
        if (parallel && ks.matmul_tiled_a && task.tk == kATileDepth && task.kc == kUsualKDepth &&
            task.K % task.tk == 0 && task.N % task.nr == 0 && a_leaseless) {
            task.a_tiled = true;
            share_a = false;
        }
    }
    task.shared_a = share_a;
    task.a_block_floats = share_a ? a_block : 0;
    // The items first: the phases follow from their columns.
    task.planItems(cx.thread_count);
    if (!task.own_b) task.phase_max = task.phaseBlocks();
    SlabHold slab(cx);
    if (task.piecesPerBlock() != 0) TZ_TRY(placeSlab(task, slab));
    return task.run();
}

}  // namespace tazu::cpu::mm

namespace tazu::cpu {

Result<uint8_t*> PackArea::reserve(Allocator& allocator, size_t bytes) noexcept {
    if (bytes <= size) return data;
    if (data) allocator.free(data, size, 64);
    data = nullptr;
    size = 0;
    data = allocator.alloc<uint8_t>(bytes, 64);
    TZ_ENSURE(data, Error::ExecutionFailed);
    size = bytes;
    return data;
}

void PackArea::release(Allocator& allocator) noexcept {
    if (data) allocator.free(data, size, 64);
    data = nullptr;
    size = 0;
}

}  // namespace tazu::cpu
