// Time of the softmax, layer norm, RMS norm and element-wise add/mul
// executors on [4096, 4096] f32 tensors (the element-wise cases also with a
// [4096] row and a [4096, 1] column broadcast), tiled the way the compiler tiles them for the CPU,
// at 1 thread and at every CPU. Each timed run is one executor call through
// the storage manager's tensor store, as a session makes it.
//
// Output: one "result NAME threads best_ms median_ms" line per case (read by
// rowwise_peer.py). Options: --threads a,b (default 1,all), --min-time
// seconds per case (default 0.5), --case NAME (only that one).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "backend/cpu/tuning/tier_choice.h"
#include "bench_util.h"
#include "core/allocator.h"
#include "storage/storage_manager.h"

using namespace tazu;

namespace {

constexpr size_t kN = 4096;

void must(Status s, const char* what) {
    if (s) return;
    std::fprintf(stderr, "rowwise_bench: %s: %s\n", what, errorName(s.error()));
    std::exit(1);
}

uint32_t makeTensor(StorageManager& mgr, std::vector<size_t> shape, std::vector<size_t> tile, uint32_t seed) {
    auto id = mgr.createTiledTensor(DType::f32, shape, tile, {64, 0});
    if (!id) must(fail(id.error()), "create tensor");
    size_t n = 1;
    for (size_t d : shape) n *= d;
    std::vector<float> v(n);
    uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = float(int32_t(s >> 8) % 2001 - 1000) * 1e-3f;
    }
    must(mgr.writeFromPackedScalar(*id, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}), "fill");
    return *id;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t all = cpu::usableCpuCount().value_or(1);
    const tazu::bench::BenchArgs args = tazu::bench::parseBenchArgs(argc, argv, all);
    const std::vector<size_t>& threads = args.threads;
    const double min_time = args.min_time;
    const char* only = args.only;
    ContextAllocator alloc;
    StorageManager mgr(alloc);
    // Rows and softmax/norm tiles as the CPU tile policy makes them: 256 rows
    // by 64 columns; element-wise tensors in 64 × 64 squares.
    const uint32_t x_rows = makeTensor(mgr, {kN, kN}, {256, 64}, 1);
    const uint32_t o_rows = makeTensor(mgr, {kN, kN}, {256, 64}, 2);
    const uint32_t gamma = makeTensor(mgr, {kN}, {64}, 3);
    const uint32_t beta = makeTensor(mgr, {kN}, {64}, 4);
    const uint32_t a = makeTensor(mgr, {kN, kN}, {64, 64}, 5);
    const uint32_t b = makeTensor(mgr, {kN, kN}, {64, 64}, 6);
    const uint32_t row = makeTensor(mgr, {kN}, {64}, 7);
    const uint32_t col = makeTensor(mgr, {kN, 1}, {64, 1}, 9);
    const uint32_t out = makeTensor(mgr, {kN, kN}, {64, 64}, 8);
    const TensorStore store = mgr.tensorStore();
    // The processor's tier kernels, as a session takes them.
    const auto tier = cpu::selectTier(cpu::detect().features);
    if (!tier) must(fail(tier.error()), "pick the kernel tier");
    SoftmaxLinesF32Fn* const softmax_lines = cpu::tierTable(*tier)->attention.softmax_lines_f32;
    // Plans as the compiler makes them: same shape, a [4096] row (suffix),
    // a [4096, 1] column (generic, b broadcast along axis 1).
    const ElementwiseBroadcastPlan same{ElementwiseBroadcastKind::identical, 2, 0, 0};
    const ElementwiseBroadcastPlan suffix{ElementwiseBroadcastKind::contiguous_suffix_b, 2, 0, 1};
    const ElementwiseBroadcastPlan column{ElementwiseBroadcastKind::generic, 2, 0, 2};
    auto binary = [&](ElemwiseBinaryOp op, uint32_t rhs, const ElementwiseBroadcastPlan& plan) {
        return StepElemwiseBinaryTiled{out, a, rhs, op, UnaryOp::relu, plan};
    };
    struct Case {
        const char* name;
        std::function<Status(ThreadPool*, size_t, std::span<float>)> run;
    } cases[] = {
        {"softmax", [&](ThreadPool* p, size_t t, std::span<float> s) {
             return cpu::execSoftmaxTiled(p, t, s, {o_rows, x_rows, -1}, store, softmax_lines);
         }},
        {"layernorm", [&](ThreadPool* p, size_t t, std::span<float>) {
             return cpu::execLayerNormTiled(p, t, {o_rows, x_rows, gamma, beta, 1e-5f}, store);
         }},
        {"rmsnorm", [&](ThreadPool* p, size_t t, std::span<float>) {
             return cpu::execRMSNormTiled(p, t, {o_rows, x_rows, gamma, beta, 1e-5f, {}}, store);
         }},
        {"add", [&](ThreadPool* p, size_t t, std::span<float>) {
             return cpu::execElemwiseBinaryTiled(p, t, binary(ElemwiseBinaryOp::add, b, same), store);
         }},
        {"mul", [&](ThreadPool* p, size_t t, std::span<float>) {
             return cpu::execElemwiseBinaryTiled(p, t, binary(ElemwiseBinaryOp::mul, b, same), store);
         }},
        {"add_row", [&](ThreadPool* p, size_t t, std::span<float>) {
             return cpu::execElemwiseBinaryTiled(p, t, binary(ElemwiseBinaryOp::add, row, suffix), store);
         }},
        {"mul_row", [&](ThreadPool* p, size_t t, std::span<float>) {
             return cpu::execElemwiseBinaryTiled(p, t, binary(ElemwiseBinaryOp::mul, row, suffix), store);
         }},
        {"mul_col", [&](ThreadPool* p, size_t t, std::span<float>) {
             return cpu::execElemwiseBinaryTiled(p, t, binary(ElemwiseBinaryOp::mul, col, column), store);
         }},
    };
    std::printf("cpus %zu  [4096, 4096] f32\n", all);
    for (size_t t : threads) {
        auto pool = ThreadPool::init(alloc, t);
        if (!pool) must(fail(pool.error()), "pool");
        ThreadPool* p = t >= 2 ? &*pool : nullptr;
        std::vector<float> scratch(2 * t);
        for (const Case& c : cases) {
            if (only && std::strcmp(only, c.name)) continue;
            must(c.run(p, t, scratch), c.name);
            const auto [best, median] = tazu::bench::timeRuns([&] { must(c.run(p, t, scratch), c.name); }, [] {},
                                                              min_time, 500);
            std::printf("result %s %zu %.3f %.3f\n", c.name, t, best * 1e3, median * 1e3);
            std::fflush(stdout);
        }
        pool->deinit();
    }
    mgr.deinit();
    return 0;
}
