// Time of one CPU attention step as a decoder runs it: Hq 32 query heads over
// Hkv 8 key/value heads of width 128, either decoding one query against 4096
// cached keys or a causal prefill of 512 queries, with f32 or f16 caches; and
// as an encoder runs it ("bidir"): 32 sequences of 128 tokens, 12 heads of 32,
// both window sides unbounded, every key visible (lengths given), tiled as a
// compiled encoder holds them (64 tokens of two heads per tile). Two more
// encoder cases, tiled a token a tile as the products before them leave
// q, k and v: "whisper" (2 sequences of 1500 positions, 6 heads of 64) and
// "minilm" (8 sequences padded to 132 tokens, 12 heads of 32, the rows after
// the first seeing fewer keys) and "sentence" (one sentence of 16 tokens, 12
// heads of 32, tiled as the encoder leaves it: 16 tokens of two heads); asked
// for by name. The step is executed
// directly (tensors in a storage manager, the CPU backend's chosen kernel
// tier, pool, allocator and workers' buffers), at 1, 2 and all threads.
//
// Output: one "result <case> <cache dtype> <threads> best_ms median_ms" line
// per case (read by attention_peer.py), after a short header.
// Options: --threads a,b,c (default 1,2,all), --cases decode,prefill,bidir
// (default; whisper and minilm by name), --dtypes f32,f16 (default both), --min-time seconds per case
// (default 0.5), --min-reps N (default 5), --keys N (decode keys, default
// 4096; a decoder's early steps see a few hundred), --head D (decoder head
// width, default 128), --cold 1 (every operand flushed from the caches before
// each step, as a decoder finds its caches after the products of a layer),
// --decoder-tiles 1 (decode and prefill tensors tiled as a compiled decoder
// holds them: every key/value head of the cache in one tile, queries and
// outputs one row of one head a tile). "early" (by name): one query against a
// cache of --capacity rows (default 4096) of which only the first --keys are
// written (visible lengths given), as a decoder's early steps find a cache
// made for long sequences; it should cost what "decode" does at those keys.
#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/cpu/cpu_backend.h"
#include "backend/cpu/exec/executors.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "core/allocator.h"
#include "storage/half.h"
#include "storage/storage_manager.h"
#include "bench_util.h"

using namespace tazu;
using namespace tazu::bench;

namespace {

constexpr size_t kHq = 32, kHkv = 8;
size_t head_d = 128;  // --head
bool decoder_tiles = false;  // --decoder-tiles

struct Case {
    const char* name;
    size_t batch, lq, t, hq, hkv, d;
    bool bidir;
    // Encoder tiles: time rows and heads per tile.
    size_t tile_rows = 64, tile_heads = 2;
};

// A [batch, rows, heads, d] tensor tiled per head (per token for an encoder),
// filled with small values.
uint32_t makeRows(StorageManager& mgr, DType dt, const Case& c, size_t rows, size_t heads, uint32_t seed) {
    const size_t shape[4] = {c.batch, rows, heads, c.d};
    size_t tile[4] = {1, c.bidir ? c.tile_rows : rows, c.bidir ? c.tile_heads : size_t(1), c.d};
    if (decoder_tiles && !c.bidir) {
        const bool cache = heads == c.hkv && rows == c.t;
        tile[1] = cache ? rows : 1;
        tile[2] = cache ? heads : 1;
    }
    const uint32_t id = must(mgr.createTiledTensor(dt, shape, tile, {64, 0}), "create tensor");
    const size_t n = c.batch * rows * heads * c.d;
    std::vector<float> v(n);
    uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = float(int32_t(s >> 8) % 2001 - 1000) * 1e-3f;
    }
    if (dt == DType::f32) {
        must(mgr.writeFromPackedScalar(id, {reinterpret_cast<const uint8_t*>(v.data()), n * 4}), "fill");
    } else {
        std::vector<uint16_t> h(n);
        for (size_t i = 0; i < n; ++i) h[i] = f32ToF16(v[i]);
        must(mgr.writeFromPackedScalar(id, {reinterpret_cast<const uint8_t*>(h.data()), n * 2}), "fill");
    }
    return id;
}

// Every line of every tile of tensor id out of the caches.
void flushTensor(const TensorStore& st, uint32_t id) {
    const TensorMeta meta = must(st.meta(id), "meta");
    size_t tiles = 1;
    for (size_t c : meta.tile_counts) tiles *= c;
    for (size_t i = 0; i < tiles; ++i) {
        const TileRefConst t = must(st.acquireTileConstLinear(id, i), "tile");
        for (size_t o = 0; o < t.bytes.size(); o += 64) _mm_clflush(t.bytes.data() + o);
        st.releaseConst(t.token);
    }
    _mm_mfence();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t all = cpu::usableCpuCount().value_or(1);
    std::vector<size_t> threads = {1, 2, all};
    double min_time = 0.5;
    size_t min_reps = 5;
    const char* which = "decode,prefill,bidir";
    const char* dtypes = "f32,f16";
    size_t decode_keys = 4096, capacity = 4096;
    bool cold = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads")) threads = parseList(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--cases")) which = argv[i + 1];
        else if (!std::strcmp(argv[i], "--dtypes")) dtypes = argv[i + 1];
        else if (!std::strcmp(argv[i], "--min-time")) min_time = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--min-reps")) min_reps = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--keys")) decode_keys = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--head")) head_d = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--capacity")) capacity = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--cold")) cold = std::atoi(argv[i + 1]) != 0;
        else if (!std::strcmp(argv[i], "--decoder-tiles")) decoder_tiles = std::atoi(argv[i + 1]) != 0;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const Case cases[] = {{"decode", 1, 1, decode_keys, kHq, kHkv, head_d, false},
                          {"prefill", 1, 512, 512, kHq, kHkv, head_d, false},
                          {"bidir", 32, 128, 128, 12, 12, 32, true},
                          {"whisper", 2, 1500, 1500, 6, 6, 64, true, 1, 6},
                          {"minilm", 8, 132, 132, 12, 12, 32, true, 1, 12},
                          {"sentence", 1, 16, 16, 12, 12, 32, true, 16, 2},
                          {"early", 1, 1, std::max(capacity, decode_keys), kHq, kHkv, head_d, false}};
    ContextAllocator alloc;
    StorageManager mgr(alloc);
    std::printf("attention step, Hq %zu, Hkv %zu, D %zu, causal; bidir: 32 x 128 tokens, 12 heads of 32; ms per step\n",
                kHq, kHkv, head_d);
    for (size_t tc : threads) {
        CpuBackend cpu = must(CpuBackend::initWithOptions(alloc, tc), "backend");
        for (const Case& c : cases) {
            if (!std::strstr(which, c.name)) continue;
            for (DType dt : {DType::f32, DType::f16}) {
                if (!std::strstr(dtypes, dt == DType::f32 ? "f32" : "f16")) continue;
                StepAttentionTiled s;
                s.q = makeRows(mgr, DType::f32, c, c.lq, c.hq, 1);
                s.k = makeRows(mgr, dt, c, c.t, c.hkv, 2);
                s.v = makeRows(mgr, dt, c, c.t, c.hkv, 3);
                const size_t out_shape[4] = {c.batch, c.lq, c.hq, c.d};
                size_t out_tile[4] = {1, c.bidir ? c.tile_rows : size_t(16), c.bidir ? c.tile_heads : c.hq, c.d};
                if (decoder_tiles && !c.bidir) out_tile[1] = out_tile[2] = 1;
                s.out = must(mgr.createTiledTensor(DType::f32, out_shape, out_tile, {64, 0}), "create out");
                // Keys the queries see: all of them but in "early".
                const bool early = !std::strcmp(c.name, "early");
                const size_t seen = early ? decode_keys : c.t;
                if (c.bidir || early) {
                    const size_t lshape[1] = {c.batch};
                    s.kv_lengths = must(mgr.createTiledTensor(DType::i32, lshape, lshape, {64, 0}), "lengths");
                    // MiniLM's batch is padded to its longest row: the others
                    // see fewer keys.
                    std::vector<int32_t> len(c.batch, int32_t(seen));
                    if (!std::strcmp(c.name, "minilm"))
                        for (size_t i = 1; i < c.batch; ++i) len[i] = int32_t(c.t - (i * 97) % (c.t / 2));
                    must(mgr.writeFromPackedScalar(*s.kv_lengths,
                                                   {reinterpret_cast<const uint8_t*>(len.data()), len.size() * 4}),
                         "fill lengths");
                }
                if (!c.bidir) {
                    // Queries are the last lq positions of the keys they see.
                    const size_t pshape[2] = {1, c.lq};
                    s.query_positions = must(mgr.createTiledTensor(DType::i32, pshape, pshape, {64, 0}), "positions");
                    std::vector<int32_t> pos(c.lq);
                    for (size_t i = 0; i < c.lq; ++i) pos[i] = int32_t(seen - c.lq + i);
                    must(mgr.writeFromPackedScalar(*s.query_positions,
                                                   {reinterpret_cast<const uint8_t*>(pos.data()), pos.size() * 4}),
                         "fill positions");
                }
                s.scale = 1.0f / std::sqrt(float(c.d));
                s.window = {AttentionWindow::unbounded, c.bidir ? AttentionWindow::unbounded : 0, 0};
                ThreadPool* pool = cpu.pool ? &*cpu.pool : nullptr;
                auto run = [&] {
                    // The workers' buffers as a compiled program passes them.
                    must(cpu::execAttentionTiled(alloc, pool, cpu.thread_count, cpu.attention_kernels, s,
                                                 mgr.tensorStore(), cpu.matmul_scratch_f32),
                         "attention");
                };
                run();
                std::vector<double> secs;
                const double start = nowSec();
                while (secs.size() < min_reps || nowSec() - start < min_time) {
                    if (cold)
                        for (uint32_t id : {s.q, s.k, s.v, s.out}) flushTensor(mgr.tensorStore(), id);
                    const double t0 = nowSec();
                    run();
                    secs.push_back(nowSec() - t0);
                    if (secs.size() >= 2000) break;
                }
                std::sort(secs.begin(), secs.end());
                std::printf("result %s %s %zu %.4f %.4f\n", c.name, dt == DType::f32 ? "f32" : "f16",
                            size_t(cpu.thread_count), secs.front() * 1e3, secs[secs.size() / 2] * 1e3);
                std::fflush(stdout);
            }
        }
        cpu.deinit();
    }
    mgr.deinit();
    return 0;
}
