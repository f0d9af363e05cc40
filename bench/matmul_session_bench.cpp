// Throughput of a compiled f32 matrix product on the CPU session, the way a
// loaded model runs one: a one-node graph (C = A·B) made with the builder,
// compiled for the CPU target, then executed through a CPU session at 1, 2
// and all threads. Compilation is not timed; each timed run is one
// Session.execute. A and B are stored tiled as the product asks, so the
// program is the single MatMulTiled step (checked, and reported otherwise).
//
// Output: one "result M N K threads best_gflops median_gflops" line per f32
// case (read by matmul_session_peer.py), after a short header; the f16 decode
// case (f16 A, B and C, one row) prints "decode_f16 ..." with GB/s of B.
// Options: --threads a,b,c (default 1,2,all), --cases 256,1024,2048,gemv,
// decode_f16 (default all), --min-time seconds per case (default 0.5), --min-reps N
// (default 5), --cpu-time (time each run by the process's CPU time instead of
// the wall clock: with one thread, runs preempted by neighbours on a shared
// machine then count only their own work).
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "bench_util.h"
#include "core/allocator.h"
#include "backend/cpu/cpu_backend.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "graph/builder.h"
#include "graph/compile/compile.h"
#include "graph/tile_policy.h"
#include "storage/half.h"
#include "storage/storage_manager.h"

using namespace tazu;
using tazu::bench::nowSec;
using tazu::bench::must;
using tazu::bench::parseList;

namespace {

struct Shape {
    size_t m, n, k;
    const char* name;
    DType dt = DType::f32;
};

// A tensor of the given tiling filled with small pseudo-random values.
uint32_t makeInput(StorageManager& mgr, DType dt, size_t rows, size_t cols, size_t tile_r, size_t tile_c,
                   uint32_t seed) {
    const size_t shape[2] = {rows, cols}, tile[2] = {tile_r, tile_c};
    const uint32_t id = must(mgr.createTiledTensor(dt, shape, tile, {64, 0}), "create tensor");
    std::vector<float> v(rows * cols);
    uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = float(int32_t(s >> 8) % 2001 - 1000) * 1e-3f;
    }
    if (dt == DType::f16) {
        std::vector<uint16_t> h(v.size());
        for (size_t i = 0; i < v.size(); ++i) h[i] = f32ToF16(v[i]);
        must(mgr.writeFromPackedScalar(id, {reinterpret_cast<const uint8_t*>(h.data()), h.size() * 2}), "fill tensor");
    } else {
        must(mgr.writeFromPackedScalar(id, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}), "fill tensor");
    }
    return id;
}

uint32_t param(Builder& b, StorageManager& mgr, uint32_t id, DType dt, size_t rows, size_t cols) {
    TensorHandle h{&mgr, id, dt, 2, {rows, cols}};
    return must(b.param(h), "param");
}

bool g_cpu_time = false;

double runClock() {
    if (!g_cpu_time) return nowSec();
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Timing {
    double best = 0, median = 0;
    size_t reps = 0;
};

Timing timeCase(const Shape& sh, const std::vector<size_t>& thread_counts, size_t t_index, double min_time,
                size_t min_reps, ContextAllocator& alloc, StorageManager& mgr, const ExecutableProgram& prog) {
    auto cpu = must(CpuBackend::initWithOptions(alloc, thread_counts[t_index]), "backend");
    Session session = must(cpu.backend().createSession(mgr.tensorStore()), "session");
    must(session.execute(prog), "warm-up run");
    std::vector<double> secs;
    const double start = nowSec();
    while (secs.size() < min_reps || nowSec() - start < min_time) {
        const double t0 = runClock();
        must(session.execute(prog), "run");
        secs.push_back(runClock() - t0);
        if (secs.size() >= 1000) break;
    }
    session.deinit();
    cpu.deinit();
    std::sort(secs.begin(), secs.end());
    const double flops = 2.0 * double(sh.m) * double(sh.n) * double(sh.k);
    Timing t;
    t.best = flops / secs.front() / 1e9;
    t.median = flops / secs[secs.size() / 2] / 1e9;
    t.reps = secs.size();
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t all = cpu::usableCpuCount().value_or(1);
    std::vector<size_t> threads = {1, 2, all};
    std::vector<Shape> shapes = {{256, 256, 256, "256"},
                                 {1024, 1024, 1024, "1024"},
                                 {2048, 2048, 2048, "2048"},
                                 {1, 4096, 4096, "gemv"},
                                 {1, 4096, 4096, "decode_f16", DType::f16}};
    double min_time = 0.5;
    size_t min_reps = 5;
    for (int i = 1; i < argc; i += 2) {
        if (!std::strcmp(argv[i], "--cpu-time")) {
            g_cpu_time = true;
            --i;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "option %s needs a value\n", argv[i]);
            return 2;
        } else if (!std::strcmp(argv[i], "--threads")) {
            threads = parseList(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--cases")) {
            std::vector<Shape> keep;
            for (const Shape& s : shapes)
                if (std::strstr(argv[i + 1], s.name)) keep.push_back(s);
            shapes = keep;
        } else if (!std::strcmp(argv[i], "--min-time")) {
            min_time = std::atof(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--min-reps")) {
            min_reps = std::strtoul(argv[i + 1], nullptr, 10);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    threads.erase(std::unique(threads.begin(), threads.end()), threads.end());

    const cpu::CpuInfo info = cpu::detect();
    std::printf("cpus %zu  l2 %llu bytes\n", all, (unsigned long long)info.l2_bytes);
    for (const Shape& sh : shapes) {
        ContextAllocator alloc;
        StorageManager mgr(alloc);
        mgr.cpu_policy = TilePolicy::cpuDefault();
        const TilePolicy pol = TilePolicy::cpuDefault();
        // The tiling the product asks for, so that no re-tiling step is compiled in.
        const MatMulTiles t = chooseMatMulTiles(pol, matMulMHint(pol), sh.n, sh.k, sh.dt);
        const size_t tm = std::min<size_t>(t.tm, sh.m);
        const uint32_t a = makeInput(mgr, sh.dt, sh.m, sh.k, tm, t.tk, 7);
        const uint32_t bw = makeInput(mgr, sh.dt, sh.k, sh.n, t.tk, t.tn, 11);
        std::optional<ExecutableProgram> prog;
        {
            Builder b(alloc, mgr);
            const uint32_t va = param(b, mgr, a, sh.dt, sh.m, sh.k);
            const uint32_t vb = param(b, mgr, bw, sh.dt, sh.k, sh.n);
            const uint32_t c = must(b.matmul(va, vb, 1.0f, 0.0f), "matmul node");
            const uint32_t outs[] = {c};
            must(b.graph.setOutputs(outs), "outputs");
            prog.emplace(must(compileGraph(alloc, &b.graph, mgr, Target::init(pol, kHostDevice)), "compile"));
        }
        if (prog->steps.size() != 1)
            std::printf("note: %zu steps compiled for %zux%zux%zu (re-tiling included)\n", prog->steps.size(), sh.m,
                        sh.n, sh.k);
        for (size_t ti = 0; ti < threads.size(); ++ti) {
            const Timing tm_ = timeCase(sh, threads, ti, min_time, min_reps, alloc, mgr, *prog);
            if (sh.dt == DType::f16) {
                // Two flops per two-byte weight: GFLOP/s equals GB/s of streamed B.
                std::printf("decode_f16 %zu %zu %zu %zu %.2f %.2f (GB/s of B)\n", sh.m, sh.n, sh.k, threads[ti],
                            tm_.best, tm_.median);
            } else {
                std::printf("result %zu %zu %zu %zu %.2f %.2f\n", sh.m, sh.n, sh.k, threads[ti], tm_.best,
                            tm_.median);
            }
            std::fflush(stdout);
        }
        prog->deinit();
        mgr.deinit();
    }
    return 0;
}
