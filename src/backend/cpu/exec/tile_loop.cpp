/*
 * Does the arithmetic behind sharing out work: where shrinking runs begin, which workers are slow
 * enough to leave the last items to others, and how many tiles, elements or bytes a tensor has.
 * TaperedRuns is fixed once built, while WorkerPace is updated by all workers during a step
 * through relaxed atomics.
 */
#include "backend/cpu/exec/tile_loop.h"

#include <algorithm>

#include "core/utils.h"

namespace tazu::cpu {

// With 100 items, 4 workers and least 5, two rounds of 4 runs cover 50 and 25 items, and the last
// 25 go in 5 runs: count is 13.
TaperedRuns::TaperedRuns(uint64_t items, uint64_t participants, uint64_t least_items) noexcept
    : n(items), workers(std::max<uint64_t>(participants, 1)), least(std::max<uint64_t>(least_items, 1)) {
    // Round r covers [n - (n >> r), n - (n >> (r + 1))); a round is kept
    // while each of its runs holds at least `least` items.
    while (rounds < 62 && ((n >> rounds) - (n >> (rounds + 1))) / workers >= least) ++rounds;
    const uint64_t left = n >> rounds;
    // An empty remainder takes no run, unless it is all there is.
    tail_runs = left >= least ? left / least : left != 0 || rounds == 0;
    count = rounds * workers + tail_runs;
}

uint64_t TaperedRuns::start(uint64_t i) const noexcept {
    // Also keeps the tail division below from meeting tail_runs = 0, as no index then reaches the
    // tail.
    if (i >= count) return n;
    const uint64_t r = std::min(i / workers, rounds);
    const uint64_t left = n >> r, first = n - left;
    // Through 128 bits: the products overflow 64 for large n.
    if (r == rounds) return first + uint64_t((unsigned __int128)left * (i - rounds * workers) / tail_runs);
    // Rounded up, so the round ends exactly where the next begins.
    const uint64_t span = left - (left >> 1);
    return first + uint64_t((unsigned __int128)span * (i - r * workers) / workers);
}

void WorkerPace::join(uint64_t worker) noexcept {
    if (worker < kMaxWorkers) slots_[worker].taking.store(true, std::memory_order_relaxed);
}

void WorkerPace::leave(uint64_t worker) noexcept {
    if (worker < kMaxWorkers) slots_[worker].taking.store(false, std::memory_order_relaxed);
}

// Relaxed order suffices because the sums only steer who takes an item; no other data is published
// through them.
void WorkerPace::record(uint64_t worker, uint64_t ns, uint64_t units) noexcept {
    if (worker >= kMaxWorkers) return;
    slots_[worker].ns.fetch_add(ns, std::memory_order_relaxed);
    slots_[worker].units.fetch_add(units, std::memory_order_relaxed);
}

// A worker without a record never yields. At 4 units in 800 ns, it counts one with 10 units in 900
// ns as faster (7200 <= 8000), and so leaves one remaining item but not two.
bool WorkerPace::yields(uint64_t worker, uint64_t left) const noexcept {
    if (worker >= kMaxWorkers || left == 0) return false;
    const uint64_t my_units = slots_[worker].units.load(std::memory_order_relaxed);
    const uint64_t my_ns = slots_[worker].ns.load(std::memory_order_relaxed);
    if (my_units == 0) return false;
    uint64_t faster = 0;
    for (uint64_t w = 0; w < kMaxWorkers && faster < left; ++w) {
        const Slot& o = slots_[w];
        if (w == worker || !o.taking.load(std::memory_order_relaxed)) continue;
        const uint64_t units = o.units.load(std::memory_order_relaxed);
        // 2·ns/units <= my_ns/my_units, in 128 bits.
        if (units != 0 && (unsigned __int128)2 * o.ns.load(std::memory_order_relaxed) * my_units <=
                              (unsigned __int128)my_ns * units)
            ++faster;
    }
    return faster >= left;
}

bool streamsOutput(const TensorMeta& m) noexcept {
    if (m.dtype != DType::f32) return false;
    size_t bytes = 4;
    for (size_t e : m.shape)
        if (__builtin_mul_overflow(bytes, e, &bytes)) return true;
    return bytes >= kStreamOutputBytes;
}

Result<size_t> tileTotal(const TensorMeta& m) noexcept {
    size_t n = 1;
    for (size_t c : m.tile_counts) n = TZ_TRY(checkedMul(n, c));
    return n;
}

Result<size_t> tileElems(size_t rank, const size_t* shape) noexcept {
    // Checked before `shape` is read, as the bare pointer carries no length.
    TZ_ENSURE(rank <= kMaxRank, Error::InvalidArgument);
    size_t n = 1;
    for (size_t d = 0; d < rank; ++d) n = TZ_TRY(checkedMul(n, shape[d]));
    return n;
}

}  // namespace tazu::cpu
