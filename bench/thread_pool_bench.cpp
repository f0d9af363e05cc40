// Round trip of an empty parallel loop (n = threads items that do nothing):
// the pool against a mutex + condition-variable pool with the same static
// split, and against starting and joining threads for every loop.
//
// `thread_pool_bench latency [threads]`: back-to-back loops whose pieces each
// take a fixed time, with a serial gap between loops; per loop, the time from
// submit to each piece's start and from the last piece's end to the return,
// for the pool and for a team of threads that only ever spin (the floor).
#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// ---- latency mode ----

uint64_t g_tsc_per_us = 0;

// The time stamp counter read after every earlier instruction finished (a
// plain read may run ahead of the load that ends a wait).
uint64_t stamp() {
    _mm_lfence();
    return __rdtsc();
}

uint64_t since(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

uint64_t tscPerUs() {
    const auto t0 = Clock::now();
    const uint64_t c0 = __rdtsc();
    while (Clock::now() - t0 < std::chrono::milliseconds(50)) {
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    return uint64_t(double(__rdtsc() - c0) / us);
}

// Busy for `cycles` without PAUSE: serial work between loops, or a piece.
void busy(uint64_t cycles) {
    const uint64_t t0 = __rdtsc();
    while (__rdtsc() - t0 < cycles) {
    }
}

std::atomic<uint32_t> g_next_thread{0};
uint32_t threadIndex() {
    thread_local uint32_t id = g_next_thread.fetch_add(1);
    return id;
}

struct alignas(64) Stamp {
    uint64_t start, end;
    uint32_t thread;
};

struct TimedJob {
    uint64_t work;
    Stamp* stamps;  // one per piece
};

void timedPiece(void* ctx, uint64_t, uint64_t, uint64_t tid) {
    auto* j = static_cast<TimedJob*>(ctx);
    Stamp& s = j->stamps[tid];
    s.start = stamp();
    s.thread = threadIndex();
    busy(j->work);
    s.end = stamp();
}

// Workers that spin on one generation word forever, never sleeping; parked
// on a futex while the pool is measured so the two never share the CPUs.
class SpinTeam {
public:
    explicit SpinTeam(uint64_t total) : total_(total) {
        for (uint64_t k = 1; k < total; ++k) workers_.emplace_back([this, k] { loop(k); });
    }
    ~SpinTeam() {
        stop_ = true;
        unpark();
        gen_.fetch_add(1);
        for (auto& t : workers_) t.join();
    }
    void park() { parked_.store(1); }
    void unpark() {
        parked_.store(0);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&parked_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    }
    void parallelFor(void* ctx, JobFn fn) {
        ctx_ = ctx;
        fn_ = fn;
        pending_.store(uint32_t(total_ - 1), std::memory_order_relaxed);
        gen_.fetch_add(1, std::memory_order_release);
        fn(ctx, 0, 1, 0);
        while (pending_.load(std::memory_order_acquire) != 0) _mm_pause();
    }

private:
    void loop(uint64_t k) {
        uint64_t seen = 0;
        for (;;) {
            uint64_t g;
            while ((g = gen_.load(std::memory_order_acquire)) == seen) {
                _mm_pause();
                if (parked_.load(std::memory_order_relaxed))
                    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&parked_), FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr,
                            0);
            }
            seen = g;
            if (stop_) return;
            fn_(ctx_, k, k + 1, k);
            pending_.fetch_sub(1, std::memory_order_release);
        }
    }

    uint64_t total_;
    std::vector<std::thread> workers_;
    alignas(64) std::atomic<uint64_t> gen_{0};
    void* ctx_ = nullptr;
    JobFn fn_ = nullptr;
    alignas(64) std::atomic<uint32_t> pending_{0};
    alignas(64) std::atomic<uint32_t> parked_{0};
    std::atomic<bool> stop_{false};
};

// Per loop, in cycles: the starts of the caller's piece and of the first and
// last worker piece after submit, the return after the last piece's end, the
// whole loop beyond one piece's work, and pieces that ran on a thread which
// also ran another piece of the loop.
struct LoopTimes {
    std::vector<uint64_t> own_start, first_start, last_start, ret, over;
    uint64_t stolen = 0;
};

template <class Submit>
void timeLoops(const Submit& submit, uint64_t t, uint64_t work, uint64_t gap, int loops, LoopTimes& out) {
    std::vector<Stamp> stamps(t);
    TimedJob job{work, stamps.data()};
    for (int i = -3; i < loops; ++i) {  // the first loops wake the threads
        busy(gap);
        const uint64_t t0 = stamp();
        submit(&job);
        const uint64_t t1 = stamp();
        if (i < 0) continue;
        uint64_t first = UINT64_MAX, last = 0, end = 0;
        std::vector<uint32_t> threads;
        for (uint64_t k = 0; k < t; ++k) {
            if (k) first = std::min(first, since(t0, stamps[k].start)), last = std::max(last, since(t0, stamps[k].start));
            end = std::max(end, stamps[k].end);
            threads.push_back(stamps[k].thread);
        }
        std::sort(threads.begin(), threads.end());
        out.stolen += t - uint64_t(std::unique(threads.begin(), threads.end()) - threads.begin());
        out.own_start.push_back(since(t0, stamps[0].start));
        out.first_start.push_back(first);
        out.last_start.push_back(last);
        out.ret.push_back(since(end, t1));
        out.over.push_back(since(work, t1 - t0));
    }
}

std::string quantiles(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    auto us = [&](size_t i) { return double(v[i]) / double(g_tsc_per_us); };
    char buf[64];
    std::snprintf(buf, sizeof buf, "%5.1f %5.1f %6.0f", us(v.size() / 2), us(v.size() * 9 / 10), us(v.size() - 1));
    return buf;
}

int latency(uint64_t t) {
    g_tsc_per_us = tscPerUs();
    auto pool = ThreadPool::init(pageAllocator(), t);
    if (!pool) {
        std::printf("pool init failed: %s\n", errorName(pool.error()));
        return 1;
    }
    SpinTeam team(t);
    team.park();
    std::printf("loop latency, %llu threads, us after submit (median p90 max): starts of the caller's piece, the "
                "first and the last worker piece; return after the last piece's end; the loop beyond one piece\n",
                (unsigned long long)t);
    std::printf("%5s %5s %-4s %18s %18s %18s %18s %18s %6s\n", "work", "gap", "impl", "own start", "first start",
                "last start", "return", "over", "stolen");
    for (uint64_t work_us : {50, 200, 1000}) {
        for (uint64_t gap_us : {0, 20, 1000}) {
            const uint64_t work = work_us * g_tsc_per_us, gap = gap_us * g_tsc_per_us;
            const int loops = int(std::clamp<uint64_t>(100'000 / (work_us + gap_us), 20, 400));
            LoopTimes ours, spin;
            // Blocks alternate so that the neighbours' load falls on both.
            for (int block = 0; block < 5; ++block) {
                timeLoops([&](TimedJob* j) { pool->parallelForAny(j, t, 0, timedPiece); }, t, work, gap, loops, ours);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the pool's workers go to sleep
                team.unpark();
                timeLoops([&](TimedJob* j) { team.parallelFor(j, timedPiece); }, t, work, gap, loops, spin);
                team.park();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (auto [name, lt] : {std::pair<const char*, LoopTimes*>{"pool", &ours}, {"spin", &spin}})
                std::printf("%5llu %5llu %-4s %18s %18s %18s %18s %18s %6llu\n", (unsigned long long)work_us,
                            (unsigned long long)gap_us, name, quantiles(lt->own_start).c_str(),
                            quantiles(lt->first_start).c_str(),
                            quantiles(lt->last_start).c_str(), quantiles(lt->ret).c_str(),
                            quantiles(lt->over).c_str(), (unsigned long long)lt->stolen);
            std::fflush(stdout);
        }
    }
    pool->deinit();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && !std::strcmp(argv[1], "latency")) return latency(argc > 2 ? std::atoi(argv[2]) : usableCpus());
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
