// The loop shared by the executors whose work items are the output tiles in
// linear order: in parallel when a pool exists and there is enough work, in
// pieces of up to 256 KiB of output (16 KiB or more unless the output is
// small); otherwise tile by tile on the calling thread, stopping at the
// first error.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "core/errors.h"
#include "runtime/thread_pool.h"

namespace tazu::cpu {

inline constexpr size_t kTilePieceBytes = 262144;
// A piece is never cut below this: less output than a pool round costs.
inline constexpr size_t kTileLeastPieceBytes = 16384;

// Tiles of one work piece: the output cut into about four pieces a thread
// (the shared counter then evens out a worker that starts late or runs
// slower), each between 16 and 256 KiB, `zero_bytes_grain` when a tile has
// no bytes, never more than the tiles there are. Output too small for four
// pieces a thread is cut into a multiple of `threads` pieces, as many as the
// floor allows, and at least `threads` even below it: six pieces for four
// threads would leave the step waiting on two of them in turn.
inline uint64_t tilePieceGrain(size_t tiles, size_t tile_bytes, uint64_t zero_bytes_grain, size_t threads) noexcept {
    if (tile_bytes == 0) return std::min<uint64_t>(zero_bytes_grain, tiles);
    size_t total;
    if (__builtin_mul_overflow(tiles, tile_bytes, &total)) total = SIZE_MAX;
    const size_t piece = std::clamp(total / (4 * std::max<size_t>(threads, 1)), kTileLeastPieceBytes, kTilePieceBytes);
    const uint64_t grain = std::min<uint64_t>(std::max<uint64_t>(1, piece / tile_bytes), tiles);
    const uint64_t count = tiles / grain + (tiles % grain != 0);
    if (threads < 2 || count >= 4 * threads || count % threads == 0) return grain;
    const uint64_t pieces = threads * std::max<uint64_t>(1, count / threads);
    return tiles / pieces + (tiles % pieces != 0);
}

// Blocks each tile of a parallel light step is cut into when the tiles are
// too few to share: enough for about four items a thread, none under
// kTileLeastPieceBytes; 1 when the work runs serially or the tiles suffice.
inline size_t tileBlocks(size_t threads, size_t tiles, size_t tile_bytes, bool parallel) noexcept {
    if (!parallel || tiles == 0) return 1;
    const size_t want = (4 * threads + tiles - 1) / tiles;
    return std::clamp<size_t>(std::min(want, tile_bytes / kTileLeastPieceBytes), 1, 64);
}

// Elements [first, end) of block b of `blocks` over `count` elements, cut
// only at multiples of `unit` (the last block takes the remainder): a
// kernel then meets every element at the same place of its vector groups as
// over the whole tile, so it gives the same bits.
struct ElemBlock {
    size_t first, end;
};
inline ElemBlock elemBlock(size_t count, size_t unit, size_t b, size_t blocks) noexcept {
    if (blocks <= 1 || unit == 0) return {0, count};
    const size_t units = count / unit + (count % unit != 0);
    const size_t u0 = units * b / blocks, u1 = units * (b + 1) / blocks;
    return {std::min(count, u0 * unit), b + 1 == blocks ? count : std::min(count, u1 * unit)};
}

// The unit of elemBlock for element-by-element kernels: 64 elements, past
// any kernel's vector group.
inline constexpr size_t kElemBlockUnit = 64;

// Elements [e.first, e.end) of a tile's bytes (nothing past its end).
template <class T>
std::span<T> elemSpan(std::span<T> bytes, ElemBlock e, size_t elem) noexcept {
    const size_t lo = std::min(bytes.size(), e.first * elem);
    return bytes.subspan(lo, std::min(bytes.size() - lo, (e.end - e.first) * elem));
}

// Pieces [k * grain, (k + 1) * grain) of [0, n) handed out from a shared
// counter: every participant of the pool loop takes the next piece until
// none is left, so a worker the system holds up leaves its pieces to the
// others. Piece bounds never depend on the worker count.
struct PieceCounter {
    alignas(64) std::atomic<uint64_t> next{0};
    uint64_t n = 0, grain = 1, count = 0;

    PieceCounter(uint64_t items, uint64_t piece) noexcept { reset(items, piece); }

    // Only while no participant takes pieces.
    void reset(uint64_t items, uint64_t piece) noexcept {
        n = items;
        grain = std::max<uint64_t>(piece, 1);
        count = n / grain + (n % grain != 0);
        next.store(0, std::memory_order_relaxed);
    }

    // Pieces not yet taken.
    uint64_t left() const noexcept { return count - std::min(count, next.load(std::memory_order_relaxed)); }

    // False once every piece has been taken.
    bool take(uint64_t& start, uint64_t& end) noexcept {
        const uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= count) return false;
        start = k * grain;
        end = std::min(n, start + grain);
        return true;
    }
};

// Runs of [0, n) for `workers` participants that shrink as the work runs
// out: a round of one run per worker over half of what is left, then one
// over half of the rest, and so on while runs keep at least `least` items;
// the remainder goes in runs of about `least`. Claimed in turn (run i is
// [start(i), start(i + 1))), the long runs go first and those still open
// when the first worker finds none left are short, so the workers finish
// close together while most of the work is read in long stretches.
struct TaperedRuns {
    uint64_t n = 0, workers = 1, least = 1, rounds = 0, tail_runs = 1, count = 1;

    TaperedRuns(uint64_t items, uint64_t participants, uint64_t least_items) noexcept;

    uint64_t start(uint64_t i) const noexcept;
};

// The pace of each worker over one step's items. Cores may run at uneven
// speeds (two threads of a core, a hypervisor's neighbours, efficiency
// cores); a worker at half the pace of another, taking one of the last
// items, would finish it after that worker had finished both its own and
// this one, so it leaves them to the faster workers. Who runs an item
// changes, the items do not.
class WorkerPace {
public:
    static constexpr uint64_t kMaxWorkers = 64;

    void join(uint64_t worker) noexcept;
    void leave(uint64_t worker) noexcept;
    // `units` of work (items of one size count 1 each) run in `ns`.
    void record(uint64_t worker, uint64_t ns, uint64_t units) noexcept;
    // Whether `worker` leaves the `left` items not yet taken to those at
    // twice its pace or more that are still taking items. Never for the
    // fastest of them, so some worker runs every item; the caller still
    // runs what is left after the loop, as two workers may each have
    // counted the other before it stopped.
    bool yields(uint64_t worker, uint64_t left) const noexcept;

private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> ns{0}, units{0};
        std::atomic<bool> taking{false};
    };
    Slot slots_[kMaxWorkers];
};

// Runs `body(start, end)` for every piece of [0, n) on the pool's workers
// (at most one participant per piece). Pieces no more than the threads go
// one to each, piece k to worker k: consecutive small steps cut alike then
// find on each worker the lines it wrote itself in the step before, instead
// of pulling them from the other cores.
template <class Body>
void runPieces(ThreadPool& pool, uint64_t n, uint64_t grain, const Body& body) noexcept {
    struct Job {
        PieceCounter pieces;
        const Body* body;
    } job{PieceCounter(n, grain), &body};
    const uint64_t threads = __atomic_load_n(&pool.thread_count_total, __ATOMIC_RELAXED);
    if (job.pieces.count <= threads) {
        pool.parallelForAny(&job, job.pieces.count, 1, [](void* ctx, uint64_t first, uint64_t end, uint64_t) {
            auto& j = *static_cast<Job*>(ctx);
            for (uint64_t k = first; k < end; ++k)
                (*j.body)(k * j.pieces.grain, std::min(j.pieces.n, (k + 1) * j.pieces.grain));
        });
        return;
    }
    const uint64_t participants = std::min<uint64_t>(job.pieces.count, std::max<uint64_t>(threads, 1));
    pool.parallelForAny(&job, participants, 1, [](void* ctx, uint64_t, uint64_t, uint64_t) {
        auto& j = *static_cast<Job*>(ctx);
        uint64_t start, end;
        while (j.pieces.take(start, end)) (*j.body)(start, end);
    });
}

// Calls `fn(item, piece_end)` for every item of [0, n): on the pool in
// pieces of `grain` items when `parallel` (and a pool exists), each worker
// stopping at its first error or once another worker has failed; otherwise
// in order on the calling thread with `piece_end` = item + 1, stopping at the
// first error. Returns the first error.
template <class Fn>
Status forEachItem(ThreadPool* pool, bool parallel, size_t n, uint64_t grain, const Fn& fn) noexcept {
    if (pool && parallel && n > 0) {
        TaskErrors errors;
        runPieces(*pool, n, grain, [&](uint64_t start, uint64_t end) {
            for (uint64_t i = start; i < end; ++i) {
                if (errors.stopped()) return;
                if (Status s = fn(size_t(i), size_t(end)); !s) {
                    errors.fail(s.error());
                    return;
                }
            }
        });
        return errors.result();
    }
    for (size_t i = 0; i < n; ++i) TZ_TRY(fn(i, i + 1));
    return ok();
}

// The tile loop of the light steps: items are output tiles, parallel when
// shouldParallelLight says so, in pieces of tilePieceGrain tiles.
template <class Fn>
Status forEachTile(ThreadPool* pool, size_t threads, size_t tiles, size_t tile_bytes, uint64_t zero_bytes_grain,
                   const Fn& fn) noexcept {
    return forEachItem(pool, shouldParallelLight(threads, tiles, tile_bytes), tiles,
                       tilePieceGrain(tiles, tile_bytes, zero_bytes_grain, threads), fn);
}

// The tile loop for light runners that keep state across the tiles of a
// piece: runner.runRange(first, end) fills output tiles [first, end); on the
// pool when shouldParallelLight says so, in pieces of tilePieceGrain tiles,
// otherwise over every tile on the calling thread. Returns the first error.
template <class Runner>
Status runTileRanges(ThreadPool* pool, size_t threads, const Runner& runner, size_t tiles,
                     size_t tile_bytes) noexcept {
    if (pool && shouldParallelLight(threads, tiles, tile_bytes)) {
        TaskErrors errors;
        runPieces(*pool, tiles, tilePieceGrain(tiles, tile_bytes, 16, threads), [&](uint64_t start, uint64_t end) {
            if (errors.stopped()) return;
            if (Status s = runner.runRange(start, end); !s) errors.fail(s.error());
        });
        return errors.result();
    }
    return runner.runRange(0, tiles);
}

// f32 outputs at least this large are stored past the caches by the kernels
// that can (same results): they outgrow what the caches would keep for the
// next step, and the lines are not read before they are written.
inline constexpr size_t kStreamOutputBytes = size_t(16) << 20;

// True when `m` is an f32 tensor of at least kStreamOutputBytes.
bool streamsOutput(const TensorMeta& m) noexcept;

// Streamed stores are weakly ordered: a worker fences them once its piece is
// done, before the tiles it wrote are given back and read elsewhere.
inline void fenceStreamedStores() noexcept { _mm_sfence(); }

// Fences streamed stores when the scope ends, on an early error return too.
struct StreamFence {
    bool on;
    ~StreamFence() {
        if (on) fenceStreamedStores();
    }
};

// Blocks of lines each row tile is split into when its lines are
// independent, so that `threads` workers get several items each however few
// the row tiles are (enough for the shared piece counter to even out a
// worker the system holds up); 1 when the work runs serially. Results never
// depend on it.
inline size_t lineBlocks(size_t threads, size_t row_tiles, bool parallel) noexcept {
    if (!parallel || row_tiles == 0) return 1;
    return std::clamp<size_t>((8 * threads + row_tiles - 1) / row_tiles, 1, 8);
}

// Lines [first, end) of block b of `blocks` over `rows` lines.
struct LineBlock {
    size_t first, end;
};
inline LineBlock lineBlock(size_t rows, size_t b, size_t blocks) noexcept {
    return {rows * b / blocks, rows * (b + 1) / blocks};
}

// Product of the tile counts of a tensor; an overflow is InvalidArgument.
Result<size_t> tileTotal(const TensorMeta& m) noexcept;

// Elements of a lent tile: the product of its extents (1 for rank 0);
// an overflow or a rank above 8 is InvalidArgument.
Result<size_t> tileElems(size_t rank, const size_t* shape) noexcept;

}  // namespace tazu::cpu
