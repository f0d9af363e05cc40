// The failure record every parallel executor shares: the first failing worker
// raises `stop` and records its error with its note (why, see
// core/error_note.h), later failures are dropped, and the other workers skip
// their remaining items once they see the flag.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/error_note.h"
#include "core/errors.h"
#include "runtime/thread_pool.h"

namespace tazu::cpu {

struct TaskErrors {
    std::mutex err_mutex;
    std::optional<Error> err_any;
    std::atomic<bool> stop{false};
    ErrorNoteCarrier note;

    // The stop flag alone decides who is first; a dropped failure's note goes too.
    void fail(Error e) noexcept {
        if (stop.exchange(true, std::memory_order_acq_rel)) {
            clearErrorNote();
            return;
        }
        note.take();
        std::lock_guard<std::mutex> lock(err_mutex);
        if (!err_any) err_any = e;
    }
    bool stopped() const noexcept { return stop.load(std::memory_order_acquire); }
    // Read after the parallel loop has returned, on the thread that ran it:
    // the first failure's note becomes this thread's.
    Status result() const noexcept {
        if (!err_any) return ok();
        note.hand();
        return ::tazu::fail(*err_any);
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
