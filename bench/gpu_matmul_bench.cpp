// GPU matrix products on whatever WebGPU device is found (lavapipe in CI):
//  1. the configuration the timed choice picks against configuration 0 on
//     the same product (time of configuration 0 / time of the choice),
//  2. the cost of the choice itself (first run of a new shape, less a run
//     that finds the choice in the cache),
//  3. host time per recorded step (recording only), with the previous
//     execution's bind groups replayed and with them built afresh.
// Device times include waiting for the device; host times do not.
//
//   gpu_matmul_bench [--min-time s] [--case choice|steps]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/context.h"
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/gpu_device.h"
#include "bench_util.h"
#include "runtime/executable_program.h"

using namespace tazu;
using namespace tazu::bench;

namespace {

struct Bench {
    TazuContext* ctx = nullptr;
    GpuDevice& dev() { return *ctx->ctx.gpu_devices[0]; }

    uint32_t tensor(size_t rows, size_t cols) {
        StorageManager& st = ctx->ctx.store;
        const size_t shape[2] = {rows, cols};
        const uint32_t id = must(st.createTiledTensor(DType::f32, shape, shape, {64, 0, true}), "tensor");
        std::vector<float> v(rows * cols);
        for (size_t i = 0; i < v.size(); ++i) v[i] = float(int(i % 13) - 6) * 0.125f;
        must(st.writeFromPackedScalar(id, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}), "write");
        must(st.moveTensor(id, deviceRefFor(0), dev().backend.devmem.iface(), shape, 64), "move");
        return id;
    }

    void fill(ExecutableProgram& p, const std::vector<Step>& steps) {
        for (const Step& s : steps) must(p.steps.push(PlacedStep{0, s, Placement{BackendKind::webgpu}}), "push");
        p.target = Placement{BackendKind::webgpu};
    }
};

void setConfig(const char* v) {
    if (v)
        setenv("TAZU_MATMUL_CONFIG", v, 1);
    else
        unsetenv("TAZU_MATMUL_CONFIG");
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArgs args = parseBenchArgs(argc, argv, 1);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    TazuGpuOptions o{TAZU_GPU_POWER_DEFAULT, TAZU_GPU_BACKEND_ANY, -1};
    Bench b;
    if (tazu_context_create(2, &o, 1, &b.ctx) != TAZU_OK) {
        std::printf("gpu_matmul_bench: no WebGPU adapter, skipped\n");
        return 0;
    }
    Session s = must(b.dev().backend.iface().createSession(b.ctx->ctx.store.tensorStore()), "session");
    Gpu& gpu = b.dev().gpu;
    auto& mm = b.dev().backend.matmul;

    const size_t shapes[][3] = {{64, 64, 64}, {256, 256, 256}, {512, 512, 256}, {128, 1024, 512}};
    const bool choice = !args.only || std::strcmp(args.only, "choice") == 0;
    if (choice) {
        std::printf("gpu_matmul_bench: timed choice against configuration 0 (device time, best of runs)\n");
        std::printf("%-16s %-26s %10s %10s %8s %12s\n", "M x N x K", "chosen", "cfg0 ms", "chosen ms", "ratio",
                    "choice ms");
    }
    for (const auto& sh : shapes) {
        if (!choice) break;
        const size_t m = sh[0], n = sh[1], k = sh[2];
        const uint32_t a = b.tensor(m, k), bb = b.tensor(k, n), c = b.tensor(m, n);
        ExecutableProgram p(*b.ctx->allocator);
        b.fill(p, {StepMatMulTiled{.c = c, .a = a, .b = bb, .alpha = 1, .beta = 0}});
        auto once = [&] {
            must(s.execute(p), "execute");
            gpu.waitIdle();
        };
        // The first run of a new shape times every eligible configuration.
        setConfig(nullptr);
        const double t0 = nowSec();
        once();
        const double first = nowSec() - t0;
        const size_t chosen = mm.last_choice.value_or(0);
        const double cached = timeRuns(once, [] {}, args.min_time, 50).first;
        const std::string idx = std::to_string(chosen);
        setConfig(idx.c_str());
        const double with_choice = timeRuns(once, [] {}, args.min_time, 50).first;
        setConfig("0");
        const double with_0 = timeRuns(once, [] {}, args.min_time, 50).first;
        char shape[32];
        std::snprintf(shape, sizeof shape, "%zux%zux%zu", m, n, k);
        std::printf("%-16s %-26s %10.3f %10.3f %8.2f %12.1f\n", shape, mm.generated[chosen].entry, with_0 * 1e3,
                    with_choice * 1e3, with_0 / with_choice, (first - cached) * 1e3);
    }

    // Many small products recorded the way a run records them, timed up to
    // (not including) the submission, which on a software device waits for
    // the work itself.
    const size_t steps = 64;
    const uint32_t a = b.tensor(32, 32), bb = b.tensor(32, 32);
    std::vector<StepMatMulTiled> list;
    for (size_t i = 0; i < steps; ++i)
        list.push_back(StepMatMulTiled{.c = b.tensor(32, 32), .a = a, .b = bb, .alpha = 1, .beta = 0});
    GpuBackend& gb = b.dev().backend;
    const Ctx ctx{&gpu, &gb.devmem, &gb.pipes, gb.allocator, static_cast<GpuSession*>(s.ctx)->deviceStore(),
                  ControlTransfers{b.ctx->ctx.store.tensorStore()}, &gb.scratch, &gb.fault, &gb.matmul,
                  &gb.matmul_nt};
    setConfig("0");
    double record_s = 0;
    auto record = [&] {
        Frame f = must(Frame::init(*gb.allocator, gpu), "frame");
        gb.uniform_pool.reset();
        gb.bind_cache.reset();
        f.uniform_pool = &gb.uniform_pool;
        f.bind_cache = &gb.bind_cache;
        const double t0 = nowSec();
        for (const StepMatMulTiled& st : list) must(gpu_exec::execMatMul(ctx, f, st), "record");
        record_s = nowSec() - t0;
        must(f.submit(), "submit");
        gpu.waitIdle();
    };
    auto median = [&](bool replay) {
        std::vector<double> secs;
        const double start = nowSec();
        while (secs.size() < 5 || nowSec() - start < args.min_time) {
            if (!replay) gb.bind_cache.clear();
            record();
            secs.push_back(record_s);
        }
        std::sort(secs.begin(), secs.end());
        return secs[secs.size() / 2];
    };
    record();
    const double replayed = median(true), built = median(false);
    std::printf("\nhost time per recorded step (%zu products of 32x32x32, median)\n", steps);
    std::printf("  bind groups replayed: %8.2f us\n", replayed / steps * 1e6);
    std::printf("  bind groups built:    %8.2f us\n", built / steps * 1e6);
    std::printf("  built / replayed:     %8.2f\n", built / replayed);
    gpu.waitIdle();
    s.deinit();
    setConfig(nullptr);
    tazu_context_destroy(b.ctx);
    return 0;
}
