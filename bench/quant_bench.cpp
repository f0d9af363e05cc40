// Matrix products with q8_0 and q4_0 weights on the CPU session, the way a
// loaded model runs them (one-node graph, compiled, Session.execute).
//
// Decode (default): x [1, K] times W [K, N], K = 4096, N = 4096 and 11008
// (--k / --n measure another shape, e.g. a smaller model's). The
// weights come in enough copies to exceed the last-level cache 1.5 times and
// the runs rotate over them, so every run streams its weights from memory.
// Reported in GB/s of weight bytes, next to a plain streaming read of the
// same bytes in this process (same thread count), and their ratio.
//
// Prefill (--prefill): M = 128 and 512, K = N = 4096, per kernel tier the
// processor offers, in GFLOP/s; quant_peer.py runs numpy's f32 matmul on the
// same shapes beside it.
//
// Output: "decode dtype K N threads tier ours_gbs read_gbs ratio median_ratio"
// (ratio of the best rounds, and the median of the rounds' own ratios) and
// "prefill tier dtype M threads gflops" lines.
// Options: --prefill, --threads a,b (default 1,all), --min-time seconds,
// --dtype q8_0|q4_0 and --n N (decode, any N) / --m M (prefill) to run one
// case, --k K (decode: depth, a multiple of 32), --batched (decode: x as
// [1, 1, K], the shape of a decoder's step),
// --copies C (decode: C weight copies; 1 keeps them in cache, which shows
// the kernels' own speed).
#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "api/tensor.h"
#include "backend/cpu/cpu_backend.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "backend/cpu/tuning/tier_choice.h"
#include "core/allocator.h"
#include "graph/builder.h"
#include "graph/compile/compile.h"
#include "graph/tile_policy.h"
#include "bench_util.h"
#include "storage/storage_manager.h"

using namespace tazu;
using tazu::bench::must;
using tazu::bench::nowSec;
using tazu::bench::parseList;

namespace {

size_t blockBytes(DType dt) { return dt == DType::q8_0 ? 34 : 18; }

// The last-level cache from sysfs (the largest level listed), 32 MiB when
// unknown.
size_t lastLevelCacheBytes() {
    size_t best = 0;
    for (int i = 0; i < 8; ++i) {
        char path[96];
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", i);
        FILE* f = std::fopen(path, "r");
        if (!f) continue;
        unsigned long v = 0;
        char unit = 0;
        if (std::fscanf(f, "%lu%c", &v, &unit) >= 1) {
            size_t b = v * (unit == 'K' ? 1024ul : unit == 'M' ? 1048576ul : 1ul);
            best = std::max(best, b);
        }
        std::fclose(f);
    }
    return best ? best : size_t(32) << 20;
}

// q8_0 / q4_0 blocks with small scales and random payloads.
std::vector<uint8_t> randomBlocks(DType dt, size_t blocks, uint32_t seed) {
    const size_t bb = blockBytes(dt);
    std::vector<uint8_t> out(blocks * bb);
    uint32_t s = seed;
    for (size_t i = 0; i < out.size(); ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        out[i] = uint8_t(s);
    }
    const uint16_t scale = 0x2000;  // about 0.0078
    for (size_t b = 0; b < blocks; ++b) std::memcpy(&out[b * bb], &scale, 2);
    return out;
}

// [rows, cols], or [1, rows, cols] when `batched` (a decoding step's shape).
uint32_t f32Tensor(StorageManager& mgr, size_t rows, size_t cols, size_t tr, size_t tc, bool batched = false) {
    const size_t shape[3] = {1, rows, cols}, tile[3] = {1, tr, tc};
    const size_t skip = batched ? 0 : 1;
    const uint32_t id = must(mgr.createTiledTensor(DType::f32, std::span(shape + skip, 3 - skip),
                                                   std::span(tile + skip, 3 - skip), {64, 0}),
                             "create A");
    std::vector<float> v(rows * cols);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(int(i * 2654435761u >> 20) % 2001 - 1000) * 1e-3f;
    must(mgr.writeFromPackedScalar(id, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}), "fill A");
    return id;
}

// Tiled as the API tiles a K-major weight (the compiler asks for exactly that).
uint32_t quantTensor(StorageManager& mgr, DType dt, size_t k, size_t n, uint32_t seed) {
    const size_t shape[2] = {k, n};
    size_t tile[2];
    must(chooseTileShapeForTensor(mgr.cpu_policy, dt, shape, 0, tile), "weight tiling");
    const uint32_t id = must(mgr.createTiledTensor(dt, shape, tile, {64, 0}), "create W");
    must(mgr.writeFromPackedQuant(id, randomBlocks(dt, k / 32 * n, seed)), "fill W");
    return id;
}

ExecutableProgram productProgram(ContextAllocator& alloc, StorageManager& mgr, uint32_t a, DType a_dt, size_t m,
                                 size_t k, uint32_t w, DType w_dt, size_t n, bool batched = false) {
    Builder b(alloc, mgr);
    const TensorHandle ha = batched ? TensorHandle{&mgr, a, a_dt, 3, {1, m, k}} : TensorHandle{&mgr, a, a_dt, 2, {m, k}};
    const uint32_t va = must(b.param(ha), "param A");
    const uint32_t vw = must(b.param(TensorHandle{&mgr, w, w_dt, 2, {k, n}}), "param W");
    const uint32_t c = must(b.matmul(va, vw, 1.0f, 0.0f), "matmul node");
    const uint32_t outs[] = {c};
    must(b.graph.setOutputs(outs), "outputs");
    ExecutableProgram p = must(compileGraph(alloc, &b.graph, mgr, Target::init(TilePolicy::cpuDefault(), kHostDevice)),
                               "compile");
    if (p.steps.size() != 1) std::printf("note: %zu steps compiled (re-tiling included)\n", p.steps.size());
    return p;
}

// Every tile's bytes of a tensor (the spans stay valid while the tensor lives).
void tileSpans(StorageManager& mgr, uint32_t id, std::vector<std::span<const uint8_t>>& out) {
    TensorStore store = mgr.tensorStore();
    const TensorMeta meta = must(store.meta(id), "meta");
    for (size_t r = 0; r < meta.tile_counts[0]; ++r)
        for (size_t c = 0; c < meta.tile_counts[1]; ++c) {
            const TileRefConst t = must(store.acquireTileConst(id, r, c), "tile");
            out.push_back(t.bytes);
            store.releaseConst(t.token);
        }
}

// Streams the spans [lo, hi) through AVX2 loads; the sum keeps the loads.
uint64_t readSpans(const std::vector<std::span<const uint8_t>>& spans, size_t lo, size_t hi) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    uint64_t tail = 0;
    for (size_t s = lo; s < hi; ++s) {
        const uint8_t* p = spans[s].data();
        const size_t n = spans[s].size(), n128 = n / 128 * 128;
        for (size_t i = 0; i < n128; i += 128) {
            acc0 = _mm256_add_epi64(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
            acc1 = _mm256_add_epi64(acc1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
            acc2 = _mm256_add_epi64(acc2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
            acc3 = _mm256_add_epi64(acc3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
        }
        for (size_t i = n128; i < n; ++i) tail += p[i];
    }
    alignas(32) uint64_t l[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l),
                       _mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3)));
    return l[0] + l[1] + l[2] + l[3] + tail;
}

// Seconds of one streaming read of every span on `threads` threads (each a
// contiguous share of the spans).
double timeRead(const std::vector<std::span<const uint8_t>>& spans, size_t threads) {
    std::vector<uint64_t> sink(threads);
    const double t0 = nowSec();
    std::vector<std::thread> ts;
    for (size_t t = 1; t < threads; ++t)
        ts.emplace_back([&, t] { sink[t] = readSpans(spans, spans.size() * t / threads, spans.size() * (t + 1) / threads); });
    sink[0] = readSpans(spans, 0, spans.size() / threads);
    for (auto& th : ts) th.join();
    const double dt = nowSec() - t0;
    volatile uint64_t keep = 0;
    for (uint64_t v : sink) keep = keep + v;
    return dt;
}

struct TierProbe {
    const char* name;
    cpu::CpuInfo info;
};

// The host's description with the features of higher tiers masked off.
std::vector<TierProbe> tiersOnThisCpu() {
    const cpu::CpuInfo host = cpu::detect();
    std::vector<TierProbe> out;
    cpu::CpuInfo v3 = host;
    v3.features.avx_vnni = v3.features.avx512f = v3.features.avx512_vnni = false;
    cpu::CpuInfo vnni = host;
    vnni.features.avx512f = vnni.features.avx512_vnni = false;
    cpu::CpuInfo novnni = host;
    novnni.features.avx512_vnni = false;
    out.push_back({"v3", v3});
    if (host.features.avx_vnni) out.push_back({"v3_vnni", vnni});
    if (cpu::tierRuns(cpu::KernelTier::v4_novnni, host.features)) out.push_back({"v4_novnni", novnni});
    if (cpu::tierRuns(cpu::KernelTier::v4, host.features)) out.push_back({"v4", host});
    return out;
}

const char* hostTierName() {
    // The tier a context picks, TAZU_CPU_TIER's cap included.
    const auto t = cpu::selectTier(cpu::detect().features, cpu::tierCapFromEnv());
    if (!t) return "none";
    switch (*t) {
        case cpu::KernelTier::v3: return "v3";
        case cpu::KernelTier::v3_vnni: return "v3_vnni";
        case cpu::KernelTier::v4: return "v4";
        case cpu::KernelTier::v4_novnni: return "v4_novnni";
    }
    return "?";
}

// Cases left out by --dtype / --n / --m.
struct Filter {
    const char* dtype = nullptr;
    size_t size = 0;
    size_t copies = 0;  // decode: weight copies, 0 = enough to exceed the cache
    size_t k = 0;       // decode: depth, 0 = 4096
    bool batched = false;  // decode: x [1, 1, K], as a decoder's step
    bool skip(DType dt, size_t s) const {
        return (dtype && std::strcmp(dtype, dtypeName(dt)) != 0) || (size && size != s);
    }
};

void decode(const std::vector<size_t>& threads, double min_time, const Filter& f) {
    const size_t llc = lastLevelCacheBytes();
    std::printf("decode: last-level cache %zu MiB, host tier %s\n", llc >> 20, hostTierName());
    const size_t k = f.k ? f.k : 4096;
    const std::vector<size_t> ns = f.size ? std::vector<size_t>{f.size} : std::vector<size_t>{4096, 11008};
    for (DType dt : {DType::q8_0, DType::q4_0}) {
        for (size_t n : ns) {
            if (f.skip(dt, n)) continue;
            ContextAllocator alloc;
            StorageManager mgr(alloc);
            mgr.cpu_policy = TilePolicy::cpuDefault();
            const MatMulTiles t = chooseMatMulTiles(mgr.cpu_policy, 1, n, k, dt);
            const size_t bytes = k / 32 * n * blockBytes(dt);
            const size_t copies = f.copies ? f.copies : std::max<size_t>(2, (llc * 3 / 2 + bytes - 1) / bytes);
            const uint32_t a = f32Tensor(mgr, 1, k, 1, t.tk, f.batched);
            std::vector<ExecutableProgram> progs;
            std::vector<std::span<const uint8_t>> spans;
            for (size_t r = 0; r < copies; ++r) {
                const uint32_t w = quantTensor(mgr, dt, k, n, uint32_t(r * 7919 + 1));
                progs.push_back(productProgram(alloc, mgr, a, DType::f32, 1, k, w, dt, n, f.batched));
                tileSpans(mgr, w, spans);
            }
            for (size_t th : threads) {
                auto cpu = must(CpuBackend::initWithOptions(alloc, th), "backend");
                Session session = must(cpu.backend().createSession(mgr.tensorStore()), "session");
                for (auto& p : progs) must(session.execute(p), "warm-up");
                // Rounds over all copies, alternating with the read: the best
                // of each, and the median of the rounds' own ratios (a round
                // and its read share the machine's state, so neighbours'
                // load moves that figure least).
                double best_ours = 1e30, best_read = 1e30;
                std::vector<double> round_ratios;
                const double start = nowSec();
                size_t rounds = 0;
                while (rounds < 5 || nowSec() - start < min_time) {
                    const double t0 = nowSec();
                    for (auto& p : progs) must(session.execute(p), "run");
                    const double t_ours = nowSec() - t0, t_read = timeRead(spans, th);
                    best_ours = std::min(best_ours, t_ours);
                    best_read = std::min(best_read, t_read);
                    round_ratios.push_back(t_read / t_ours);
                    if (++rounds >= 50) break;
                }
                std::nth_element(round_ratios.begin(), round_ratios.begin() + round_ratios.size() / 2,
                                 round_ratios.end());
                const double median_ratio = round_ratios[round_ratios.size() / 2];
                session.deinit();
                cpu.deinit();
                const double total = double(bytes) * double(copies);
                const double ours = total / best_ours / 1e9, read = total / best_read / 1e9;
                std::printf("decode %s %zu %zu %zu %s %.2f %.2f %.3f %.3f\n", dtypeName(dt), k, n, th, hostTierName(),
                            ours, read, ours / read, median_ratio);
                std::fflush(stdout);
            }
            for (auto& p : progs) p.deinit();
            mgr.deinit();
        }
    }
}

void prefill(const std::vector<size_t>& threads, double min_time, const Filter& f) {
    const size_t k = 4096, n = 4096;
    for (const TierProbe& tier : tiersOnThisCpu()) {
        for (DType dt : {DType::q8_0, DType::q4_0}) {
            for (size_t m : {size_t(128), size_t(512)}) {
                if (f.skip(dt, m)) continue;
                ContextAllocator alloc;
                StorageManager mgr(alloc);
                mgr.cpu_policy = TilePolicy::cpuDefault();
                const MatMulTiles t = chooseMatMulTiles(mgr.cpu_policy, m, n, k, dt);
                const uint32_t a = f32Tensor(mgr, m, k, std::min<size_t>(t.tm, m), t.tk);
                const uint32_t w = quantTensor(mgr, dt, k, n, 5);
                ExecutableProgram prog = productProgram(alloc, mgr, a, DType::f32, m, k, w, dt, n);
                for (size_t th : threads) {
                    CpuBackend::Probe probe{cpu::usableCpuCount(), tier.info};
                    auto cpu = must(CpuBackend::initWithProbe(alloc, th, probe), "backend");
                    Session session = must(cpu.backend().createSession(mgr.tensorStore()), "session");
                    if (Status s = session.execute(prog); !s) {
                        std::printf("prefill %s %s %zu %zu failed: %s\n", tier.name, dtypeName(dt), m, th,
                                    errorName(s.error()));
                        session.deinit();
                        cpu.deinit();
                        continue;
                    }
                    double best = 1e30;
                    const double start = nowSec();
                    size_t reps = 0;
                    while (reps < 3 || nowSec() - start < min_time) {
                        const double t0 = nowSec();
                        must(session.execute(prog), "run");
                        best = std::min(best, nowSec() - t0);
                        if (++reps >= 200) break;
                    }
                    session.deinit();
                    cpu.deinit();
                    std::printf("prefill %s %s %zu %zu %.1f\n", tier.name, dtypeName(dt), m, th,
                                2.0 * double(m) * double(n) * double(k) / best / 1e9);
                    std::fflush(stdout);
                }
                prog.deinit();
                mgr.deinit();
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t all = cpu::usableCpuCount().value_or(1);
    std::vector<size_t> threads = {1, all};
    bool do_prefill = false;
    Filter filter;
    double min_time = 0.5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--prefill")) {
            do_prefill = true;
        } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = parseList(argv[++i]);
        } else if (!std::strcmp(argv[i], "--dtype") && i + 1 < argc) {
            filter.dtype = argv[++i];
        } else if ((!std::strcmp(argv[i], "--n") || !std::strcmp(argv[i], "--m")) && i + 1 < argc) {
            filter.size = size_t(std::atol(argv[++i]));
        } else if (!std::strcmp(argv[i], "--k") && i + 1 < argc) {
            filter.k = size_t(std::atol(argv[++i]));
            if (filter.k == 0 || filter.k % 32 != 0) {
                std::fprintf(stderr, "--k must be a positive multiple of 32\n");
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--batched")) {
            filter.batched = true;
        } else if (!std::strcmp(argv[i], "--copies") && i + 1 < argc) {
            filter.copies = size_t(std::atol(argv[++i]));
        } else if (!std::strcmp(argv[i], "--min-time") && i + 1 < argc) {
            min_time = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
    if (do_prefill) {
        prefill(threads, min_time, filter);
    } else {
        std::printf("columns: decode dtype K N threads tier ours_GB/s read_GB/s ratio median_round_ratio\n");
        decode(threads, min_time, filter);
    }
    return 0;
}
