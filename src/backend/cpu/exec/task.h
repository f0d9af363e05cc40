// The failure record every parallel executor shares: the first failing worker
// raises `stop` and records its error, later failures are dropped, and the
// other workers skip their remaining items once they see the flag.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "backend/cpu/exec/tile_access.h"
#include "core/errors.h"
#include "runtime/thread_pool.h"

namespace tazu::cpu {

struct TaskErrors {
    std::mutex err_mutex;
    std::optional<Error> err_any;
    std::atomic<bool> stop{false};

    // The stop flag alone decides who is first.
    void fail(Error e) noexcept {
        if (stop.exchange(true, std::memory_order_acq_rel)) return;
        std::lock_guard<std::mutex> lock(err_mutex);
        if (!err_any) err_any = e;
    }
    bool stopped() const noexcept { return stop.load(std::memory_order_acquire); }
    // Read after the parallel loop has returned.
    Status result() const noexcept {
        if (err_any) return ::tazu::fail(*err_any);
        return ok();
    }
};

// Runs `fn` over [0, n) on the pool when `parallel` (and a pool exists),
// otherwise once on the calling thread as worker 0.
inline void runItems(ThreadPool* pool, bool parallel, void* ctx, uint64_t n, uint64_t grain, JobFn fn) noexcept {
    if (n == 0) return;
    if (pool && parallel) {
        pool->parallelForAny(ctx, n, grain, fn);
    } else {
        fn(ctx, 0, n, 0);
    }
}

// Pool body over a runner whose runRange(first, end) fills a range of output
// tiles: a range that starts after another worker failed does nothing.
template <class Runner>
struct RangeTask {
    const Runner* runner;
    TaskErrors errors;

    static void runTiles(void* ctx, uint64_t start, uint64_t end, uint64_t) {
        auto& t = *static_cast<RangeTask*>(ctx);
        if (start >= end || t.errors.stopped()) return;
        if (Status s = t.runner->runRange(start, end); !s) t.errors.fail(s.error());
    }
};

// Fills output tiles [0, tiles) through runner.runRange: on the pool when
// there is enough work, in pieces of about 256 KiB of output, otherwise in
// order on the calling thread. Returns the first error.
template <class Runner>
Status runTileRanges(ThreadPool* pool, size_t threads, const Runner& runner, size_t tiles,
                     size_t tile_bytes) noexcept {
    if (pool && shouldParallelTiles(threads, tiles, tile_bytes)) {
        RangeTask<Runner> task{&runner, {}};
        pool->parallelForAny(&task, tiles, tileGrain(tile_bytes, tiles), RangeTask<Runner>::runTiles);
        return task.errors.result();
    }
    return runner.runRange(0, tiles);
}

// Calls a callable when the scope ends: gives borrowed tiles back on every way out.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) noexcept : f_(f) {}
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F f_;
};

}  // namespace tazu::cpu
