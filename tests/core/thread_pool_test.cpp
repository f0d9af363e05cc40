#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/thread_pool.h"
#include "support/failing_allocator.h"

using namespace tazu;

namespace {

struct Call {
    uint64_t start, end, tid;
    bool operator==(const Call&) const = default;
    bool operator<(const Call& o) const { return std::tie(start, end, tid) < std::tie(o.start, o.end, o.tid); }
};

// Records every call with the thread it ran on.
struct Recorder {
    std::mutex mu;
    std::vector<Call> calls;
    std::vector<std::pair<uint64_t, pthread_t>> threads;

    static void fn(void* ctx, uint64_t s, uint64_t e, uint64_t tid) {
        auto* r = static_cast<Recorder*>(ctx);
        std::lock_guard<std::mutex> g(r->mu);
        r->calls.push_back({s, e, tid});
        r->threads.push_back({tid, pthread_self()});
    }
    std::vector<Call> sorted() {
        std::vector<Call> c = calls;
        std::sort(c.begin(), c.end());
        return c;
    }
};

ThreadPool makePool(Allocator& a, uint64_t total) {
    auto r = ThreadPool::init(a, total);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

}  // namespace

TEST(ThreadPoolInit, ZeroIsInvalidOneStartsNoThreadMoreWaitForAllWorkers) {
    test::FailingAllocator fa(pageAllocator());
    EXPECT_EQ(ThreadPool::init(fa, 0).error(), Error::InvalidArgument);

    auto one = ThreadPool::init(fa, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(fa.allocations(), 0);
    EXPECT_EQ(one->shared, nullptr);
    EXPECT_EQ(one->worker_thread_count, 0u);
    EXPECT_EQ(one->thread_count_total, 1u);

    ThreadPool four = makePool(fa, 4);
    EXPECT_EQ(four.thread_count_total, 4u);
    EXPECT_EQ(four.worker_thread_count, 3u);
    EXPECT_EQ(four.shared->ready_workers.load(), 3u);  // init returned only after every worker started
    four.deinit();
    EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(ThreadPoolInit, WorkersHaveBigStacksWithGuardPages) {
    ThreadPool pool = makePool(pageAllocator(), 3);
    struct Ctx {
        pthread_t caller = pthread_self();
        std::mutex mu;
        std::vector<std::pair<size_t, size_t>> seen;  // stack, guard of worker threads
    } ctx;
    // The caller may take a piece whose worker has not started yet, so piece
    // 0 holds the caller until a worker thread has run one (or 20 s passed).
    pool.parallelForAny(&ctx, 3, 0, [](void* c, uint64_t, uint64_t, uint64_t tid) {
        auto* x = static_cast<Ctx*>(c);
        if (tid == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                {
                    std::lock_guard<std::mutex> g(x->mu);
                    if (!x->seen.empty()) return;
                }
                std::this_thread::yield();
            }
            return;
        }
        if (pthread_equal(pthread_self(), x->caller)) return;
        pthread_attr_t attr;
        size_t stack = 0, guard = 0;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
        std::lock_guard<std::mutex> g(x->mu);
        x->seen.push_back({stack, guard});
    });
    ASSERT_FALSE(ctx.seen.empty());
    for (auto [stack, guard] : ctx.seen) {
        EXPECT_GE(stack, size_t(16) << 20);
        EXPECT_EQ(guard, 4096u);
    }
    pool.deinit();
}

TEST(ThreadPoolInit, FailedCreationStopsStartedWorkersAndFreesEverything) {
    // Allocation order: Shared, handles, slots, then one start record per worker.
    for (long ok_allocs = 0; ok_allocs < 6; ++ok_allocs) {
        test::FailingAllocator fa(pageAllocator(), ok_allocs);
        auto r = ThreadPool::init(fa, 4);
        ASSERT_FALSE(r) << ok_allocs;
        EXPECT_EQ(r.error(), Error::OutOfMemory);
        EXPECT_EQ(fa.liveBlocks(), 0) << ok_allocs;
    }
}

TEST(ThreadPoolSplit, StaticPiecesGrainChunksAndParticipants) {
    const uint64_t kMax = UINT64_MAX;
    struct Case {
        uint64_t total, n, grain;
        std::vector<Call> want;
    } cases[] = {
        {1, 0, 0, {}},
        {4, 0, 3, {}},
        {1, 10, 3, {{0, 10, 0}}},
        {4, 10, 0, {{0, 2, 0}, {2, 5, 1}, {5, 7, 2}, {7, 10, 3}}},
        {4, 10, 2, {{0, 2, 0}, {2, 4, 1}, {4, 5, 1}, {5, 7, 2}, {7, 9, 3}, {9, 10, 3}}},
        {8, 3, 0, {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}}},
        {2, 5, 1, {{0, 1, 0}, {1, 2, 0}, {2, 3, 1}, {3, 4, 1}, {4, 5, 1}}},
        // Piece bounds of a huge range: k * n does not fit 64 bits.
        {4, kMax, 0,
         {{0, kMax / 4, 0}, {kMax / 4, kMax / 2, 1}, {kMax / 2, uint64_t((unsigned __int128)3 * kMax / 4), 2},
          {uint64_t((unsigned __int128)3 * kMax / 4), kMax, 3}}},
        // A grain so large that start + grain overflows: one call per piece.
        {2, kMax, kMax - 1, {{0, kMax / 2, 0}, {kMax / 2, kMax, 1}}},
    };
    for (const Case& c : cases) {
        ThreadPool pool = makePool(pageAllocator(), c.total);
        Recorder rec;
        pool.parallelForAny(&rec, c.n, c.grain, Recorder::fn);
        EXPECT_EQ(rec.sorted(), c.want) << "total " << c.total << " n " << c.n << " grain " << c.grain;
        // Only the participants' wake words moved: workers min(total, n) and up were not woken.
        for (uint64_t k = 1; k < c.total; ++k) {
            const uint32_t seq = pool.shared->worker_slots[k - 1].job_seq.load();
            EXPECT_EQ(seq, c.n != 0 && k < c.n ? 1u : 0u) << "worker " << k << " of " << c.total << ", n " << c.n;
        }
        // Piece 0 runs on the caller; every piece runs on one thread.
        std::vector<pthread_t> by_tid(c.total, pthread_self());
        std::vector<bool> seen(c.total, false);
        for (auto [tid, th] : rec.threads) {
            if (tid == 0) EXPECT_TRUE(pthread_equal(th, pthread_self()));
            if (seen[tid]) EXPECT_TRUE(pthread_equal(th, by_tid[tid])) << "piece " << tid << " split over threads";
            seen[tid] = true;
            by_tid[tid] = th;
        }
        pool.deinit();
    }
}

TEST(ThreadPoolSplit, EveryItemExactlyOnceOverManyLoops) {
    for (uint64_t total : {1, 2, 3, 5, 8}) {
        ThreadPool pool = makePool(pageAllocator(), total);
        for (uint64_t n : {1, 2, 7, 1000, 12345}) {
            for (uint64_t grain : {0, 1, 7, 64}) {
                struct Ctx {
                    std::vector<std::atomic<uint32_t>> hits;
                    uint64_t grain;
                    std::atomic<bool> oversized{false};
                } ctx{std::vector<std::atomic<uint32_t>>(n), grain};
                pool.parallelForAny(&ctx, n, grain, [](void* p, uint64_t s, uint64_t e, uint64_t) {
                    auto* c = static_cast<Ctx*>(p);
                    if (c->grain && e - s > c->grain) c->oversized = true;
                    for (uint64_t i = s; i < e; ++i) c->hits[i].fetch_add(1, std::memory_order_relaxed);
                });
                uint64_t wrong = 0;
                for (auto& h : ctx.hits) wrong += h.load() != 1;
                EXPECT_EQ(wrong, 0u) << "total " << total << " n " << n << " grain " << grain;
                // A single-threaded pool ignores the grain: one call over the whole range.
                EXPECT_EQ(ctx.oversized.load(), total == 1 && grain && n > grain);
            }
        }
        pool.deinit();
    }
}

// Workers skip the wake system call while they spin and sleep after the
// spin budget; loops at gaps on both sides of the budget, and pieces that
// outlast the submitter's own spin, must all complete (a lost wake hangs).
TEST(ThreadPoolSplit, LoopsAfterWorkersAndSubmitterFellAsleep) {
    ThreadPool pool = makePool(pageAllocator(), 4);
    const auto budget = std::chrono::nanoseconds(ThreadPool::kWorkerSpinNs);
    for (auto gap : {std::chrono::nanoseconds(0), budget / 2, budget * 3}) {
        for (int round = 0; round < 20; ++round) {
            std::this_thread::sleep_for(gap);
            std::atomic<uint64_t> items{0};
            const bool slow_worker = round % 5 == 4;
            struct Ctx {
                std::atomic<uint64_t>* items;
                bool slow;
                std::chrono::nanoseconds stall;
            } ctx{&items, slow_worker, std::chrono::nanoseconds(ThreadPool::kSubmitterSpinNs) * 3};
            pool.parallelForAny(&ctx, 4, 0, [](void* p, uint64_t s, uint64_t e, uint64_t tid) {
                auto* c = static_cast<Ctx*>(p);
                if (c->slow && tid == 3) std::this_thread::sleep_for(c->stall);
                c->items->fetch_add(e - s);
            });
            ASSERT_EQ(items.load(), 4u) << "gap " << gap.count() << " ns, round " << round;
        }
    }
    pool.deinit();
}

// Stealing finishes a loop even when no worker wakes, so only pieces that
// wait for each other show that the workers run: after gaps on both sides of
// the spin budget, every piece must start while the others are still
// running. A lost wake leaves a piece to the caller, after its own piece
// gave up waiting.
TEST(ThreadPoolSplit, EveryWorkerRunsItsPieceAfterAnyGap) {
    ThreadPool pool = makePool(pageAllocator(), 4);
    const auto budget = std::chrono::nanoseconds(ThreadPool::kWorkerSpinNs);
    const auto near = std::chrono::microseconds(10);
    for (auto gap : {std::chrono::nanoseconds(0), budget / 2, budget - near, budget + near, budget * 3}) {
        for (int round = 0; round < 10; ++round) {
            std::this_thread::sleep_for(gap);
            if (round % 2) pool.wakeWorkers();
            struct Ctx {
                std::atomic<int> started{0};
                std::atomic<int> saw_all{0};
            } ctx;
            pool.parallelForAny(&ctx, 4, 0, [](void* p, uint64_t, uint64_t, uint64_t) {
                auto* c = static_cast<Ctx*>(p);
                c->started++;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (c->started.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                if (c->started.load() == 4) c->saw_all++;
            });
            ASSERT_EQ(ctx.saw_all.load(), 4) << "gap " << gap.count() << " ns, round " << round;
        }
    }
    pool.deinit();
}

// A worker's spin budget runs from the end of the loop, not of its own
// piece: workers done early with a loop that runs on for several budgets are
// still spinning when it returns (the short steps after a long product found
// them asleep and waited for their wake-up), and an idle pool still sleeps.
TEST(ThreadPoolSplit, WorkersDoneEarlyStayAwakeUntilTheLoopEndsThenSleep) {
    ThreadPool pool = makePool(pageAllocator(), 4);
    const auto budget = std::chrono::nanoseconds(ThreadPool::kWorkerSpinNs);
    auto asleep = [&](size_t k) { return pool.shared->worker_slots[k].sleeping.load() != 0; };
    struct Round {
        std::chrono::nanoseconds stall;
        const pthread_t* workers;  // worker k + 1 at k
        std::atomic<bool> ran[3];  // worker k + 1 ran a piece itself (any thread may run any piece)
    };
    size_t checked = 0;
    for (int round = 0; round < 3; ++round) {
        Round r{budget * 8, pool.worker_threads, {}};
        const auto start = std::chrono::steady_clock::now();
        pool.parallelForAny(&r, 4, 0, [](void* p, uint64_t, uint64_t, uint64_t tid) {
            auto& rr = *static_cast<Round*>(p);
            for (size_t k = 0; k < 3; ++k)
                if (pthread_equal(pthread_self(), rr.workers[k])) rr.ran[k].store(true);
            if (tid == 1) std::this_thread::sleep_for(rr.stall);
        });
        bool slept[3];
        for (size_t k = 0; k < 3; ++k) slept[k] = asleep(k);
        // A worker may sleep once a budget has passed since the loop ended,
        // or once the loop outlasts the extra spinning it allows, so the
        // flags tell only when read within a budget of a loop that kept
        // within it (a loaded machine can hold either thread longer), and
        // only of workers that ran a piece (a woken worker may not be
        // scheduled before another thread ran its piece in its stead).
        const bool loop_within_cap = std::chrono::steady_clock::now() - start <
                                     std::chrono::nanoseconds(ThreadPool::kWorkerLoopSpinNs / 2);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_ns = uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
        if (loop_within_cap && now_ns - pool.shared->loop_end_ns.load() < ThreadPool::kWorkerSpinNs) {
            for (size_t k = 0; k < 3; ++k) {
                if (!r.ran[k].load()) continue;
                ++checked;
                EXPECT_FALSE(slept[k]) << "worker " << k + 1 << ", round " << round;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!(asleep(0) && asleep(1) && asleep(2)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(budget);
        for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(asleep(k)) << "worker " << k + 1 << " idle, round " << round;
    }
    pool.deinit();
    if (checked == 0) GTEST_SKIP() << "no worker ran a piece within the time allowed (loaded machine)";
}

// A wake without a job sends sleeping workers back to spinning; loops after
// it, after repeated wakes, after wakes from inside a piece and after a
// second sleep must all complete (a wake that lost a worker hangs here).
TEST(ThreadPoolSplit, WakesWithoutAJobKeepTheWorkersServing) {
    for (uint64_t total : {1, 4}) {
        ThreadPool pool = makePool(pageAllocator(), total);
        const auto asleep = std::chrono::nanoseconds(ThreadPool::kWorkerSpinNs) * 3;
        for (int round = 0; round < 6; ++round) {
            if (round % 2 == 0) std::this_thread::sleep_for(asleep);
            for (int w = 0; w <= round % 3; ++w) pool.wakeWorkers();
            std::atomic<uint64_t> items{0};
            struct Ctx {
                ThreadPool* pool;
                std::atomic<uint64_t>* items;
            } ctx{&pool, &items};
            pool.parallelForAny(&ctx, 8, 1, [](void* p, uint64_t s, uint64_t e, uint64_t) {
                auto* c = static_cast<Ctx*>(p);
                c->pool->wakeWorkers();
                c->items->fetch_add(e - s);
            });
            ASSERT_EQ(items.load(), 8u) << total << " threads, round " << round;
        }
        pool.deinit();
        pool.wakeWorkers();  // a stopped pool has nothing to wake
    }
}

TEST(ThreadPoolNested, SamePoolRunsInlineWithTheCurrentWorkerIndex) {
    ThreadPool pool = makePool(pageAllocator(), 4);
    struct Ctx {
        ThreadPool* pool;
        std::mutex mu;
        std::vector<std::vector<Call>> inner = std::vector<std::vector<Call>>(4);
        std::atomic<int> wrong_thread{0};
    } ctx{&pool};
    struct Inner {
        std::vector<Call> calls;
        pthread_t self;
        bool other_thread = false;
    };
    pool.parallelForAny(&ctx, 4, 0, [](void* p, uint64_t, uint64_t, uint64_t tid) {
        auto* c = static_cast<Ctx*>(p);
        Inner whole{{}, pthread_self()};
        Inner chunked{{}, pthread_self()};
        auto fn = [](void* q, uint64_t s, uint64_t e, uint64_t t) {
            auto* in = static_cast<Inner*>(q);
            in->calls.push_back({s, e, t});
            if (!pthread_equal(in->self, pthread_self())) in->other_thread = true;
        };
        c->pool->parallelForAny(&whole, 10, 0, fn);
        c->pool->parallelForAny(&chunked, 10, 3, fn);
        if (whole.other_thread || chunked.other_thread) c->wrong_thread++;
        std::lock_guard<std::mutex> g(c->mu);
        c->inner[tid] = whole.calls;
        c->inner[tid].insert(c->inner[tid].end(), chunked.calls.begin(), chunked.calls.end());
    });
    EXPECT_EQ(ctx.wrong_thread.load(), 0);
    for (uint64_t tid = 0; tid < 4; ++tid) {
        std::vector<Call> want = {{0, 10, tid}, {0, 3, tid}, {3, 6, tid}, {6, 9, tid}, {9, 10, tid}};
        EXPECT_EQ(ctx.inner[tid], want) << "worker " << tid;
    }
    pool.deinit();
}

TEST(ThreadPoolNested, OtherPoolFromInsideAPieceThenBackToInline) {
    ThreadPool a = makePool(pageAllocator(), 2);
    ThreadPool b = makePool(pageAllocator(), 3);
    struct Ctx {
        ThreadPool *a, *b;
        std::mutex mu;
        std::vector<std::string> problems;
    } ctx{&a, &b};
    a.parallelForAny(&ctx, 2, 0, [](void* p, uint64_t, uint64_t, uint64_t tid) {
        auto* c = static_cast<Ctx*>(p);
        // Only one piece of pool a may submit to b at a time when both run; the
        // submission mutex serialises them. The caller of b is its worker 0.
        Recorder rec;
        c->b->parallelForAny(&rec, 3, 0, Recorder::fn);
        std::vector<Call> want = {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}};
        Recorder back;
        c->a->parallelForAny(&back, 5, 0, Recorder::fn);
        std::lock_guard<std::mutex> g(c->mu);
        if (rec.sorted() != want) c->problems.push_back("pool b split");
        if (back.calls != std::vector<Call>{{0, 5, tid}}) c->problems.push_back("marks not restored");
    });
    EXPECT_TRUE(ctx.problems.empty()) << ctx.problems.front();
    b.deinit();
    a.deinit();
}

TEST(ThreadPoolDeinit, JoinsFreesAndLeavesASingleThreadedPool) {
    test::FailingAllocator fa(pageAllocator());
    ThreadPool pool = makePool(fa, 4);
    pool.deinit();
    EXPECT_EQ(fa.liveBlocks(), 0);  // slots, handles, Shared and every start record
    EXPECT_EQ(pool.thread_count_total, 1u);
    EXPECT_EQ(pool.shared, nullptr);
    Recorder rec;
    pool.parallelForAny(&rec, 9, 2, Recorder::fn);
    EXPECT_EQ(rec.calls, (std::vector<Call>{{0, 9, 0}}));
    pool.deinit();
    EXPECT_EQ(pool.thread_count_total, 1u);
    EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(ThreadPoolConcurrency, SecondSubmitterStartsAfterTheFirstLoopFinished) {
    ThreadPool pool = makePool(pageAllocator(), 4);
    struct Ctx {
        std::atomic<int> first_started{0};
        std::atomic<int> first_done{0};
        std::atomic<int> early{0};
        std::atomic<int> second_calls{0};
    } ctx;
    std::thread first([&] {
        pool.parallelForAny(&ctx, 4, 0, [](void* p, uint64_t, uint64_t, uint64_t) {
            auto* c = static_cast<Ctx*>(p);
            c->first_started++;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            c->first_done++;
        });
    });
    while (ctx.first_started.load() == 0) std::this_thread::yield();
    pool.parallelForAny(&ctx, 4, 0, [](void* p, uint64_t, uint64_t, uint64_t) {
        auto* c = static_cast<Ctx*>(p);
        if (c->first_done.load() != 4) c->early++;
        c->second_calls++;
    });
    first.join();
    EXPECT_EQ(ctx.early.load(), 0);
    EXPECT_EQ(ctx.second_calls.load(), 4);
    pool.deinit();
}

TEST(ThreadPoolConcurrency, JobWritesAreVisibleWhenTheLoopReturns) {
    ThreadPool pool = makePool(pageAllocator(), 8);
    std::vector<uint64_t> out(4096);
    for (int round = 0; round < 200; ++round) {
        struct Ctx {
            uint64_t* out;
            int round;
        } ctx{out.data(), round};
        pool.parallelForAny(&ctx, out.size(), 16, [](void* p, uint64_t s, uint64_t e, uint64_t) {
            auto* c = static_cast<Ctx*>(p);
            for (uint64_t i = s; i < e; ++i) c->out[i] = i * 1000 + uint64_t(c->round);
        });
        uint64_t bad = 0;
        for (uint64_t i = 0; i < out.size(); ++i) bad += out[i] != i * 1000 + uint64_t(round);
        ASSERT_EQ(bad, 0u) << "round " << round;
    }
    pool.deinit();
}

namespace {
std::atomic<bool> g_worker_held{false};
std::atomic<bool> g_worker_release{false};

void holdWorker(int) {
    g_worker_held.store(true);
    while (!g_worker_release.load()) std::this_thread::yield();
}
}  // namespace

// A worker that does not start (descheduled, stopped in a signal handler
// here) must not stall loops: another thread claims its piece, with the
// piece's own bounds and index.
TEST(ThreadPoolConcurrency, APieceWhoseWorkerIsHeldRunsOnAnotherThread) {
    ThreadPool pool = makePool(pageAllocator(), 4);
    struct sigaction hold {}, saved{};
    hold.sa_handler = holdWorker;
    sigemptyset(&hold.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &hold, &saved), 0);
    g_worker_release = false;
    g_worker_held = false;
    const pthread_t held = pool.worker_threads[1];  // worker 2
    ASSERT_EQ(pthread_kill(held, SIGUSR1), 0);
    while (!g_worker_held.load()) std::this_thread::yield();

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread submitter([&] {
        for (int round = 0; round < 50; ++round) {
            Recorder rec;
            pool.parallelForAny(&rec, 8, 0, Recorder::fn);
            if (rec.sorted() != std::vector<Call>{{0, 2, 0}, {2, 4, 1}, {4, 6, 2}, {6, 8, 3}}) wrong++;
            for (auto [tid, th] : rec.threads) wrong += pthread_equal(th, held) ? 1 : 0;
        }
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool finished_while_held = done.load();
    g_worker_release = true;
    submitter.join();
    EXPECT_TRUE(finished_while_held) << "loops waited for the held worker";
    EXPECT_EQ(wrong.load(), 0);

    // Released, the worker finds its pieces taken and joins later loops.
    Recorder rec;
    pool.parallelForAny(&rec, 4, 0, Recorder::fn);
    EXPECT_EQ(rec.sorted(), (std::vector<Call>{{0, 1, 0}, {1, 2, 1}, {2, 3, 2}, {3, 4, 3}}));
    pool.deinit();
    sigaction(SIGUSR1, &saved, nullptr);
}
