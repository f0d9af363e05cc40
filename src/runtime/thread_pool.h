// Fork-join pool of persistent workers. A parallel loop splits [0, n)
// statically into one piece per participant; piece k is claimed by worker k,
// or by a thread that finished its own piece while worker k had not started
// (a descheduled worker no longer stalls the loop). The caller runs piece 0.
// Nothing is allocated per loop.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/allocator.h"
#include "core/errors.h"

namespace tazu {

// Called for [start, end) of piece `tid` (0 on the submitting thread); the
// pieces' bounds never depend on which thread runs them.
// Failures are reported through the job's own context record.
using JobFn = void (*)(void* ctx, uint64_t start, uint64_t end, uint64_t tid);

// Mutex whose waiters sleep on a futex (0 open, 1 held, 2 held with waiters).
class FutexMutex {
public:
    constexpr FutexMutex() noexcept = default;
    FutexMutex(const FutexMutex&) = delete;
    FutexMutex& operator=(const FutexMutex&) = delete;
    void lock() noexcept;
    bool tryLock() noexcept;  // false when held
    void unlock() noexcept;

private:
    std::atomic<uint32_t> state_{0};
};

struct ThreadPool {
    // One cache line per worker wake word, so waking one worker never touches
    // a line another worker spins on.
    // `sleeping` is set while the worker waits in the kernel, so a submitter
    // pays the wake system call only for workers that stopped spinning.
    // `claimed_gen` is the last job generation whose piece k was claimed.
    struct alignas(64) WorkerSlot {
        std::atomic<uint32_t> job_seq{0};
        std::atomic<uint32_t> sleeping{0};
        std::atomic<uint64_t> claimed_gen{0};
        uint8_t _padding[48];
    };
    static_assert(sizeof(WorkerSlot) == 64);

    // The job fields are published under a sequence lock: `job_gen` is odd
    // while they are written, and a thread that read them claims a piece only
    // for the generation it read, so a stale read never runs a newer job.
    struct alignas(64) Shared {
        WorkerSlot* worker_slots = nullptr;
        std::atomic<uint64_t> job_gen{0};
        void* ctx = nullptr;
        uint64_t n = 0;
        uint64_t grain = 0;
        JobFn func = nullptr;
        uint64_t job_thread_count_total = 1;
        alignas(64) std::atomic<uint32_t> pending_workers{0};  // pieces 1.. not yet finished
        std::atomic<uint32_t> submitter_sleeping{0};
        std::atomic<uint32_t> ready_workers{0};
        std::atomic<bool> stop{false};
        // When the last loop returned (monotonic ns), and whether one runs:
        // a worker's spin budget counts from the end of the loop, not from
        // the end of its own piece (see workerMain).
        std::atomic<uint64_t> loop_end_ns{0};
        std::atomic<bool> loop_running{false};
    };

    // Saved copy of the calling thread's pool marks.
    struct TlsExecutionState {
        uint64_t pool_token;
        uint64_t tid;
    };

    static constexpr size_t kWorkerStackBytes = 16u << 20;
    static constexpr size_t kWorkerGuardBytes = 4096;
    // Spin budgets by time, not by PAUSE count: PAUSE lasts anywhere from a
    // few to 140 cycles, and a futex wake of a sleeping thread costs 50-200 us
    // on virtual machines, so loops that follow each other within the budget
    // must find their workers still spinning.
    static constexpr uint64_t kWorkerSpinNs = 500'000;
    static constexpr uint64_t kSubmitterSpinNs = 500'000;
    // At most this much spinning beyond kWorkerSpinNs while a loop runs on
    // (a worker done early with a long product) before a worker sleeps.
    static constexpr uint64_t kWorkerLoopSpinNs = 20'000'000;

    Allocator* allocator = nullptr;
    pthread_t* worker_threads = nullptr;  // worker k at position k - 1
    size_t worker_thread_count = 0;
    uint64_t thread_count_total = 1;
    Shared* shared = nullptr;
    FutexMutex submit_mutex;

    ThreadPool() noexcept = default;
    ThreadPool(ThreadPool&& o) noexcept;
    ThreadPool& operator=(ThreadPool&&) = delete;
    ThreadPool(const ThreadPool&) = delete;

    // `total` counts the caller; a total of 1 starts no thread. Returns once
    // every worker has started.
    static Result<ThreadPool> init(Allocator& allocator, uint64_t total) noexcept;

    // Returns when func has been called for every item of [0, n). grain bounds
    // the items of one call (0: one call per participant's piece).
    void parallelForAny(void* ctx, uint64_t n, uint64_t grain, JobFn func) noexcept;

    // Wakes the workers that sleep, without a job, so that they spin again
    // for their budget: called when loops are about to follow (a program
    // run), it hides their wake-up behind the steps before the first loop.
    // Nothing when the workers spin already, or from inside a piece.
    void wakeWorkers() noexcept;

    // Joins the workers; afterwards the pool behaves as a single-threaded one.
    void deinit() noexcept;
};

}  // namespace tazu
