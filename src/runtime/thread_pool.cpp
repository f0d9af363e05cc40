#include "runtime/thread_pool.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tazu {

namespace {

// The pool (address of its Shared record) and worker index of the job piece
// this thread is running; 0 and 0 outside any job.
constinit thread_local uint64_t tls_current_pool_token = 0;
constinit thread_local uint64_t tls_current_tid = 0;

struct WorkerArgs {
    ThreadPool::Shared* shared;
    uint64_t tid;
    Allocator* allocator;  // the thread frees its own start record
};

void futexWait(std::atomic<uint32_t>* word, uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>* word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

ThreadPool::TlsExecutionState pushTlsExecution(uint64_t token, uint64_t tid) noexcept {
    ThreadPool::TlsExecutionState saved{tls_current_pool_token, tls_current_tid};
    tls_current_pool_token = token;
    tls_current_tid = tid;
    return saved;
}

void popTlsExecution(ThreadPool::TlsExecutionState saved) noexcept {
    tls_current_pool_token = saved.pool_token;
    tls_current_tid = saved.tid;
}

uint64_t monotonicNs() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// Spins while `keep(word)` holds, until `budget_ns` passed; returns the
// value last read. The clock is read every 64 pauses only.
template <class Keep>
uint32_t spinWhile(const std::atomic<uint32_t>& word, uint64_t budget_ns, Keep keep) noexcept {
    uint32_t cur = word.load(std::memory_order_acquire);
    if (!keep(cur)) return cur;
    const uint64_t deadline = monotonicNs() + budget_ns;
    for (uint32_t i = 1;; ++i) {
        _mm_pause();
        cur = word.load(std::memory_order_acquire);
        if (!keep(cur)) return cur;
        if ((i & 63) == 0 && monotonicNs() >= deadline) return cur;
    }
}

uint32_t spinWhileEqual(const std::atomic<uint32_t>& word, uint32_t old, uint64_t budget_ns) noexcept {
    return spinWhile(word, budget_ns, [old](uint32_t v) { return v == old; });
}

uint32_t spinUntilZero(const std::atomic<uint32_t>& word, uint64_t budget_ns) noexcept {
    return spinWhile(word, budget_ns, [](uint32_t v) { return v != 0; });
}

uint64_t poolToken(const ThreadPool::Shared* sh) noexcept { return reinterpret_cast<uintptr_t>(sh); }

// Calls func over [start, end) in chunks of at most g items (g != 0).
void runChunks(void* ctx, uint64_t start, uint64_t end, uint64_t g, JobFn func, uint64_t tid) noexcept {
    uint64_t s = start;
    while (s < end) {
        uint64_t e = end - s > g ? s + g : end;
        func(ctx, s, e, tid);
        s = e;
    }
}

// Piece k of T. The bounds go through 128 bits: k * n overflows 64 bits for
// large n, which would drop or repeat items.
void runForTid(void* ctx, uint64_t n, uint64_t grain, JobFn func, uint64_t k, uint64_t t) noexcept {
    uint64_t start = uint64_t((unsigned __int128)k * n / t);
    uint64_t end = uint64_t((unsigned __int128)(k + 1) * n / t);
    if (end <= start) return;
    runChunks(ctx, start, end, grain ? grain : end - start, func, k);
}

ThreadPool::WorkerSlot& workerJobSeq(ThreadPool::Shared* sh, uint64_t k) noexcept {
    return sh->worker_slots[k - 1];
}

template <class T>
T relaxedLoad(const T& field) noexcept {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

template <class T>
void relaxedStore(T& field, T value) noexcept {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

struct JobView {
    uint64_t gen, t, n, grain;
    void* ctx;
    JobFn func;
};

// A consistent copy of the current job (sequence lock, see Shared).
JobView readJob(const ThreadPool::Shared* sh) noexcept {
    for (;;) {
        const uint64_t g = sh->job_gen.load(std::memory_order_acquire);
        if (g & 1) {
            _mm_pause();
            continue;
        }
        JobView v{g, relaxedLoad(sh->job_thread_count_total), relaxedLoad(sh->n), relaxedLoad(sh->grain),
                  relaxedLoad(sh->ctx), relaxedLoad(sh->func)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sh->job_gen.load(std::memory_order_relaxed) == g) return v;
    }
}

// Called by the submitter only, while no piece of an earlier job is unclaimed.
uint64_t publishJob(ThreadPool::Shared* sh, void* ctx, uint64_t n, uint64_t grain, JobFn func, uint64_t t) noexcept {
    const uint64_t g = sh->job_gen.load(std::memory_order_relaxed) + 2;
    sh->job_gen.store(g - 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    relaxedStore(sh->ctx, ctx);
    relaxedStore(sh->n, n);
    relaxedStore(sh->grain, grain);
    relaxedStore(sh->func, func);
    relaxedStore(sh->job_thread_count_total, t);
    sh->pending_workers.store(uint32_t(t - 1), std::memory_order_relaxed);
    sh->job_gen.store(g, std::memory_order_release);
    return g;
}

// True for exactly one caller per piece and generation; false once a later
// generation was published, so a stale copy of the job never runs.
bool claimPiece(ThreadPool::WorkerSlot& slot, uint64_t gen) noexcept {
    uint64_t c = slot.claimed_gen.load(std::memory_order_relaxed);
    while (c < gen)
        if (slot.claimed_gen.compare_exchange_weak(c, gen, std::memory_order_acq_rel, std::memory_order_relaxed))
            return true;
    return false;
}

void finishPiece(ThreadPool::Shared* sh) noexcept {
    if (sh->pending_workers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        sh->submitter_sleeping.load(std::memory_order_seq_cst))
        futexWakeOne(&sh->pending_workers);
}

// Pieces 1.. of the job, starting at `first` and wrapping: a thread's own
// piece first, then any piece whose worker has not started it yet.
void runPieces(ThreadPool::Shared* sh, const JobView& v, uint64_t first) noexcept {
    for (uint64_t i = 0; i + 1 < v.t; ++i) {
        if (sh->pending_workers.load(std::memory_order_relaxed) == 0) return;
        const uint64_t k = 1 + (first - 1 + i) % (v.t - 1);
        if (!claimPiece(workerJobSeq(sh, k), v.gen)) continue;
        auto saved = pushTlsExecution(poolToken(sh), k);
        runForTid(v.ctx, v.n, v.grain, v.func, k, v.t);
        popTlsExecution(saved);
        finishPiece(sh);
    }
}

void* workerMain(void* arg) {
    auto* args = static_cast<WorkerArgs*>(arg);
    ThreadPool::Shared* sh = args->shared;
    const uint64_t k = args->tid;
    ThreadPool::WorkerSlot& slot = workerJobSeq(sh, k);
    std::atomic<uint32_t>& seq = slot.job_seq;

    // The last seen value starts at the slot's initial 0 rather than being
    // read: a job published right after init returns, or a teardown raised
    // before this thread first ran, must count as new.
    uint32_t last = 0;
    sh->ready_workers.fetch_add(1, std::memory_order_acq_rel);
    futexWakeOne(&sh->ready_workers);

    for (;;) {
        // A wake without a job (wakeWorkers) starts another spin budget.
        uint32_t cur;
        uint64_t extra_ns = 0;
        while ((cur = spinWhileEqual(seq, last, ThreadPool::kWorkerSpinNs)) == last) {
            // The budget runs from the end of the last loop: a worker that
            // finished its piece of a product of several ms early would
            // otherwise sleep before the product ends, and every short step
            // after it waited for the wake-up.
            if (extra_ns < ThreadPool::kWorkerLoopSpinNs &&
                (sh->loop_running.load(std::memory_order_relaxed) ||
                 monotonicNs() - sh->loop_end_ns.load(std::memory_order_relaxed) < ThreadPool::kWorkerSpinNs)) {
                extra_ns += ThreadPool::kWorkerSpinNs;
                continue;
            }
            // Announce the sleep before the last look at seq (both
            // sequentially consistent): a submitter either sees the flag and
            // wakes us, or its new seq is seen here.
            slot.sleeping.store(1, std::memory_order_seq_cst);
            if (seq.load(std::memory_order_seq_cst) == last) futexWait(&seq, last);
            slot.sleeping.store(0, std::memory_order_relaxed);
        }
        last = cur;
        if (sh->stop.load(std::memory_order_acquire)) break;
        runPieces(sh, readJob(sh), k);
    }
    args->allocator->destroy(args);
    return nullptr;
}

// Stops and joins workers 1..started (teardown and failed creation alike).
void stopWorkers(ThreadPool::Shared* sh, pthread_t* threads, size_t started, size_t slots) noexcept {
    sh->stop.store(true, std::memory_order_release);
    for (size_t i = 0; i < slots; ++i) {
        sh->worker_slots[i].job_seq.fetch_add(1, std::memory_order_release);
        futexWakeOne(&sh->worker_slots[i].job_seq);
    }
    for (size_t i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
}

}  // namespace

void FutexMutex::lock() noexcept {
    uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        futexWait(&state_, 2);
        c = state_.exchange(2, std::memory_order_acquire);
    }
}

bool FutexMutex::tryLock() noexcept {
    uint32_t c = 0;
    return state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void FutexMutex::unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) futexWakeOne(&state_);
}

ThreadPool::ThreadPool(ThreadPool&& o) noexcept
    : allocator(o.allocator),
      worker_threads(o.worker_threads),
      worker_thread_count(o.worker_thread_count),
      thread_count_total(o.thread_count_total),
      shared(o.shared) {
    o.worker_threads = nullptr;
    o.worker_thread_count = 0;
    o.thread_count_total = 1;
    o.shared = nullptr;
}

Result<ThreadPool> ThreadPool::init(Allocator& a, uint64_t total) noexcept {
    TZ_ENSURE(total != 0, Error::InvalidArgument);
    ThreadPool pool;
    pool.allocator = &a;
    if (total == 1) return pool;

    const uint64_t w = total - 1;
    Shared* sh = a.create<Shared>();
    if (!sh) return fail(Error::OutOfMemory);
    pthread_t* threads = a.alloc<pthread_t>(w);
    if (!threads) {
        a.destroy(sh);
        return fail(Error::OutOfMemory);
    }
    WorkerSlot* slots = a.alloc<WorkerSlot>(w, 64);
    if (!slots) {
        a.free(threads, w);
        a.destroy(sh);
        return fail(Error::OutOfMemory);
    }
    for (uint64_t i = 0; i < w; ++i) new (slots + i) WorkerSlot{};
    sh->worker_slots = slots;

    Error err{};
    bool failed = false;
    size_t started = 0;
    pthread_attr_t attr;
    bool attr_ready = pthread_attr_init(&attr) == 0;
    if (!attr_ready || pthread_attr_setstacksize(&attr, kWorkerStackBytes) != 0 ||
        pthread_attr_setguardsize(&attr, kWorkerGuardBytes) != 0) {
        failed = true;
        err = Error::SystemResources;
    }
    for (uint64_t k = 1; !failed && k <= w; ++k) {
        WorkerArgs* args = a.create<WorkerArgs>(WorkerArgs{sh, k, &a});
        if (!args) {
            failed = true;
            err = Error::OutOfMemory;
            break;
        }
        int rc = pthread_create(&threads[k - 1], &attr, workerMain, args);
        if (rc != 0) {
            a.destroy(args);
            failed = true;
            err = rc == EAGAIN ? Error::SystemResources : Error::Unexpected;
            break;
        }
        started = k;
    }
    if (attr_ready) pthread_attr_destroy(&attr);

    if (failed) {
        stopWorkers(sh, threads, started, started);
        a.free(slots, w, 64);
        a.free(threads, w);
        a.destroy(sh);
        return fail(err);
    }

    for (;;) {
        uint32_t ready = sh->ready_workers.load(std::memory_order_acquire);
        if (ready >= w) break;
        futexWait(&sh->ready_workers, ready);
    }

    pool.worker_threads = threads;
    pool.worker_thread_count = w;
    pool.thread_count_total = total;
    pool.shared = sh;
    return pool;
}

void ThreadPool::parallelForAny(void* ctx, uint64_t n, uint64_t grain, JobFn func) noexcept {
    if (n == 0) return;
    // Read without the mutex: deinit may be running on another thread.
    Shared* sh = __atomic_load_n(&shared, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&thread_count_total, __ATOMIC_RELAXED) <= 1 || !sh) {
        func(ctx, 0, n, 0);
        return;
    }
    if (tls_current_pool_token == poolToken(sh)) {
        // Nested loop from inside a piece of this pool: the mutex is held by
        // the outer submitter, so run inline with this thread's index.
        runChunks(ctx, 0, n, grain ? grain : n, func, tls_current_tid);
        return;
    }

    submit_mutex.lock();
    sh = __atomic_load_n(&shared, __ATOMIC_ACQUIRE);
    if (!sh) {
        func(ctx, 0, n, 0);
        submit_mutex.unlock();
        return;
    }
    const uint64_t t = thread_count_total < n ? thread_count_total : n;
    const uint64_t g = grain ? grain : n;
    const JobView v{publishJob(sh, ctx, n, g, func, t), t, n, g, ctx, func};
    sh->loop_running.store(true, std::memory_order_relaxed);
    // Only the submitter writes job_seq, so plain stores raise it; one fence
    // then orders them all before the sleeping flags are read (a locked
    // addition per worker cost more than the short loops between steps).
    for (uint64_t k = 1; k < t; ++k) {
        std::atomic<uint32_t>& seq = workerJobSeq(sh, k).job_seq;
        seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (uint64_t k = 1; k < t; ++k) {
        ThreadPool::WorkerSlot& slot = workerJobSeq(sh, k);
        if (slot.sleeping.load(std::memory_order_relaxed)) futexWakeOne(&slot.job_seq);
    }

    auto saved = pushTlsExecution(poolToken(sh), 0);
    runForTid(ctx, n, g, func, 0, t);
    popTlsExecution(saved);
    runPieces(sh, v, 1);  // pieces whose workers have not started yet

    // Spins until every piece is done (not just until the next one is): a
    // sleeping submitter costs a futex wake, 50-200 us, on the last finish.
    uint32_t pending = spinUntilZero(sh->pending_workers, kSubmitterSpinNs);
    while (pending != 0) {
        sh->submitter_sleeping.store(1, std::memory_order_seq_cst);
        uint32_t now = sh->pending_workers.load(std::memory_order_seq_cst);
        if (now != 0) futexWait(&sh->pending_workers, now);
        sh->submitter_sleeping.store(0, std::memory_order_relaxed);
        pending = sh->pending_workers.load(std::memory_order_acquire);
    }
    sh->loop_end_ns.store(monotonicNs(), std::memory_order_relaxed);
    sh->loop_running.store(false, std::memory_order_relaxed);
    submit_mutex.unlock();
}

void ThreadPool::wakeWorkers() noexcept {
    Shared* sh = __atomic_load_n(&shared, __ATOMIC_ACQUIRE);
    if (!sh || tls_current_pool_token == poolToken(sh)) return;
    // A held mutex means a loop (whose workers are awake) or deinit.
    if (!submit_mutex.tryLock()) return;
    sh = shared;
    for (uint64_t k = 1; sh && k < thread_count_total; ++k) {
        WorkerSlot& slot = workerJobSeq(sh, k);
        if (slot.sleeping.load(std::memory_order_relaxed)) futexWakeOne(&slot.job_seq);
    }
    submit_mutex.unlock();
}

void ThreadPool::deinit() noexcept {
    submit_mutex.lock();
    Shared* sh = shared;
    if (sh) {
        stopWorkers(sh, worker_threads, worker_thread_count, worker_thread_count);
        allocator->free(sh->worker_slots, worker_thread_count, 64);
    }
    if (worker_threads) allocator->free(worker_threads, worker_thread_count);
    worker_threads = nullptr;
    worker_thread_count = 0;
    __atomic_store_n(&thread_count_total, uint64_t(1), __ATOMIC_RELAXED);
    __atomic_store_n(&shared, static_cast<Shared*>(nullptr), __ATOMIC_RELEASE);
    if (sh) allocator->destroy(sh);
    submit_mutex.unlock();
}

}  // namespace tazu
