// Read bandwidth of the access patterns a one-row product may walk its
// weights in, T threads over one buffer larger than the caches:
//   contig      one contiguous chunk per thread
//   run R/P     runs of R bytes every P bytes (a column range of tiled
//               weights: R the range's tiles, P a row of tiles), the P/R
//               column items dealt round-robin to the threads
// each with 1, 2 or 4 independent streams per thread and with or without a
// software prefetch D bytes ahead in the thread's own order. Plain loads.
// Prints GB/s (1e9 B/s), best of the rounds.
//
// Usage: read_pattern_bench [MiB=1024] [threads=8] [rounds=5]
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Seg {
    size_t off, len;
};

struct Pattern {
    const char* name;
    size_t run, period;  // run == 0: contiguous chunks
};

// The thread's segments in its order of reading.
std::vector<Seg> segments(const Pattern& pt, size_t bytes, size_t threads, size_t t) {
    std::vector<Seg> out;
    if (pt.run == 0) {
        const size_t lo = bytes * t / threads / 256 * 256, hi = bytes * (t + 1) / threads / 256 * 256;
        for (size_t o = lo; o < hi; o += 65536) out.push_back({o, std::min<size_t>(65536, hi - o)});
        return out;
    }
    const size_t items = pt.period / pt.run;
    for (size_t c = t; c < items; c += threads)
        for (size_t row = 0; row + pt.period <= bytes; row += pt.period) out.push_back({row + c * pt.run, pt.run});
    return out;
}

struct Cursor {
    const Seg* seg;
    const Seg* end;
    size_t pos;  // within *seg
};

// AVX2, so that it runs on every processor the library takes.
__attribute__((target("avx2"))) float readAll(const uint8_t* base, const std::vector<Seg>& segs, size_t streams,
                                              size_t ahead) {
    Cursor cur[4];
    const size_t n = segs.size();
    for (size_t s = 0; s < streams; ++s)
        cur[s] = {segs.data() + n * s / streams, segs.data() + n * (s + 1) / streams, 0};
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    size_t live = streams;
    while (live) {
        live = 0;
        for (size_t s = 0; s < streams; ++s) {
            Cursor& c = cur[s];
            if (c.seg == c.end) continue;
            ++live;
            const uint8_t* p = base + c.seg->off + c.pos;
            if (ahead) {
                // D bytes on in this stream's order, into its next segment.
                size_t a = c.pos + ahead;
                const Seg* sg = c.seg;
                while (sg != c.end && a >= sg->len) a -= sg->len, ++sg;
                if (sg != c.end) {
                    const uint8_t* q = base + sg->off + a;
                    for (int l = 0; l < 4; ++l) _mm_prefetch(reinterpret_cast<const char*>(q + 64 * l), _MM_HINT_T0);
                }
            }
            for (int l = 0; l < 8; ++l)
                acc[l & 3] = _mm256_add_ps(acc[l & 3], _mm256_loadu_ps(reinterpret_cast<const float*>(p + 32 * l)));
            c.pos += 256;
            if (c.pos >= c.seg->len) ++c.seg, c.pos = 0;
        }
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
    float sum = 0;
    for (float v : lanes) sum += v;
    return sum;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const size_t threads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const size_t bytes = mib << 20;
    auto* buf = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes));
    if (!buf || threads == 0) return 1;
    {
        std::vector<std::thread> ts;
        for (size_t t = 0; t < threads; ++t)
            ts.emplace_back([=] {
                std::memset(buf + bytes * t / threads, 1, bytes * (t + 1) / threads - bytes * t / threads);
            });
        for (auto& t : ts) t.join();
    }
    const Pattern pats[] = {
        {"contig", 0, 0},
        {"run 64K / 1M", 64 << 10, 1 << 20},
        {"run 128K / 1M", 128 << 10, 1 << 20},
        {"run 64K / 512K", 64 << 10, 512 << 10},
        {"run 256K / 2M", 256 << 10, 2 << 20},
        {"run 2M / 16M", 2 << 20, 16 << 20},
    };
    const size_t streams_set[] = {1, 2, 4};
    const size_t ahead_set[] = {0, 1024, 4096};
    float sink = 0;
    std::printf("%-16s %7s %6s %8s\n", "pattern", "streams", "ahead", "GB/s");
    for (const Pattern& pt : pats) {
        std::vector<std::vector<Seg>> segs(threads);
        size_t total = 0;
        for (size_t t = 0; t < threads; ++t) {
            segs[t] = segments(pt, bytes, threads, t);
            for (const Seg& s : segs[t]) total += s.len;
        }
        for (size_t streams : streams_set)
            for (size_t ahead : ahead_set) {
                double best = 0;
                for (int r = 0; r < rounds; ++r) {
                    std::atomic<size_t> go{0};
                    std::vector<float> part(threads);
                    std::vector<std::thread> ts;
                    const double t0 = now();
                    for (size_t t = 0; t < threads; ++t)
                        ts.emplace_back([&, t] {
                            go.fetch_add(1);
                            while (go.load() < threads) {
                            }
                            part[t] = readAll(buf, segs[t], streams, ahead);
                        });
                    for (auto& t : ts) t.join();
                    const double dt = now() - t0;
                    for (float v : part) sink += v;
                    best = std::max(best, total / dt / 1e9);
                }
                std::printf("%-16s %7zu %6zu %8.1f\n", pt.name, streams, ahead, best);
            }
    }
    std::free(buf);
    return sink == 1.0f ? 2 : 0;
}
