// Round trip of an empty parallel loop (n = threads items that do nothing):
// the pool against a mutex + condition-variable pool with the same static
// split, and against starting and joining threads for every loop.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/thread_pool.h"

using namespace tazu;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> g_sink{0};

void emptyJob(void*, uint64_t, uint64_t, uint64_t tid) {
    if (tid == UINT64_MAX) g_sink.fetch_add(1, std::memory_order_relaxed);
}

// The usual textbook pool: workers sleep on a condition variable until the
// generation changes, the submitter sleeps on another until all are done.
class CondvarPool {
public:
    explicit CondvarPool(uint64_t total) : total_(total) {
        for (uint64_t k = 1; k < total; ++k) workers_.emplace_back([this, k] { loop(k); });
    }
    ~CondvarPool() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
            ++generation_;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    void parallelFor(uint64_t n, JobFn fn) {
        {
            std::lock_guard<std::mutex> g(mu_);
            n_ = n;
            fn_ = fn;
            remaining_ = total_ - 1;
            ++generation_;
        }
        wake_.notify_all();
        run(0);
        std::unique_lock<std::mutex> l(mu_);
        done_.wait(l, [this] { return remaining_ == 0; });
    }

private:
    void run(uint64_t k) {
        uint64_t s = k * n_ / total_, e = (k + 1) * n_ / total_;
        if (e > s) fn_(nullptr, s, e, k);
    }
    void loop(uint64_t k) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> l(mu_);
                wake_.wait(l, [&] { return generation_ != seen; });
                seen = generation_;
                if (stop_) return;
            }
            run(k);
            std::lock_guard<std::mutex> g(mu_);
            if (--remaining_ == 0) done_.notify_one();
        }
    }

    uint64_t total_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable wake_, done_;
    uint64_t generation_ = 0, remaining_ = 0, n_ = 0;
    JobFn fn_ = nullptr;
    bool stop_ = false;
};

void spawnJoin(uint64_t total) {
    std::vector<std::thread> ts;
    ts.reserve(total - 1);
    for (uint64_t k = 1; k < total; ++k) ts.emplace_back([k] { emptyJob(nullptr, k, k + 1, k); });
    emptyJob(nullptr, 0, 1, 0);
    for (auto& t : ts) t.join();
}

// Median over `reps` repetitions of the microseconds per round.
double usPerRound(const std::function<void()>& round, int rounds, int reps) {
    for (int i = 0; i < rounds / 10; ++i) round();
    std::vector<double> per;
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) round();
        per.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds);
    }
    std::sort(per.begin(), per.end());
    return per[per.size() / 2];
}

uint64_t usableCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
    return uint64_t(CPU_COUNT(&set));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    const uint64_t all = usableCpus();
    std::vector<uint64_t> counts = {2, 4, all};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

    std::printf("empty parallel loop round trip, n = threads, median of 5 x %d rounds (%llu CPUs usable)\n", rounds,
                (unsigned long long)all);
    std::printf("%8s %12s %12s %8s %12s %8s\n", "threads", "pool us", "condvar us", "ratio", "spawn us", "ratio");
    for (uint64_t t : counts) {
        auto pool = ThreadPool::init(pageAllocator(), t);
        if (!pool) {
            std::printf("%8llu pool init failed: %s\n", (unsigned long long)t, errorName(pool.error()));
            return 1;
        }
        double ours = usPerRound([&] { pool->parallelForAny(nullptr, t, 0, emptyJob); }, rounds, 5);
        pool->deinit();
        double cv;
        {
            CondvarPool peer(t);
            cv = usPerRound([&] { peer.parallelFor(t, emptyJob); }, rounds, 5);
        }
        double spawn = usPerRound([&] { spawnJoin(t); }, std::max(rounds / 20, 100), 5);
        // Ratio: the peer's time over the pool's (how many times faster the pool is).
        std::printf("%8llu %12.3f %12.3f %7.1fx %12.3f %7.1fx\n", (unsigned long long)t, ours, cv, cv / ours, spawn,
                    spawn / ours);
    }
    return g_sink.load() == 0 ? 0 : 2;
}
