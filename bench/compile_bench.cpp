// Compile time of a decoder-sized graph: 32 layers of RMSNorm, Q/K/V
// products, rotary embedding, grouped-query attention, output product and
// residual add, then RMSNorm, gate/up products, SiLU·up, down product and
// residual add. Weights carry geometry only and are tiled the way the
// products ask for them, so compilation never reads them; the activations and
// positions are graph inputs bound to tensors, as a loaded model binds them.
// Each run builds the graph with the builder into a fresh storage manager
// (not timed) and times compileGraph; prints the first run's time (the
// process's first compile for that target), the median over the runs, the
// minor page faults taken inside the first and the median compile, the
// workspace size and the program's shape, for a CPU and a WebGPU target.
//
//   compile_bench [layers] [tokens] [runs] [cpu|webgpu]   (default 32 64 7, both)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/resource.h>

#include "core/allocator.h"
#include "graph/builder.h"
#include "graph/compile/compile.h"
#include "storage/storage_manager.h"

using namespace tazu;

namespace {

constexpr uint64_t kHidden = 4096;
constexpr uint64_t kHeads = 32;
constexpr uint64_t kKvHeads = 8;
constexpr uint64_t kHeadDim = kHidden / kHeads;
constexpr uint64_t kFfn = 11008;

struct Built {
    size_t nodes = 0;
    size_t values = 0;
};

#define CHECK(expr)                                                              \
    ({                                                                           \
        auto _r = (expr);                                                        \
        if (!_r) {                                                               \
            std::fprintf(stderr, "%s failed: %s\n", #expr, errorName(_r.error())); \
            std::exit(1);                                                        \
        }                                                                        \
        ::tazu::detail::take(std::move(_r));                                     \
    })

// A parameter with geometry only, tiled the way lowering tiles a product's
// weight on `policy` (by the policy's row hint, whatever the token count), so
// no other tiling of it is made from its data.
uint32_t weight(Builder& b, StorageManager& mgr, const TilePolicy& policy, uint64_t k, uint64_t n) {
    const MatMulTiles t = chooseMatMulTiles(policy, matMulMHint(policy), n, k, DType::f32);
    const size_t shape[2] = {k, n};
    const size_t tile[2] = {t.tk, t.tn};
    const uint32_t id = CHECK(mgr.createTiledTensorMetadata(DType::f32, shape, tile, {64, 0}));
    return CHECK(b.param(TensorHandle{&mgr, id, DType::f32, 2, {k, n}}));
}

uint32_t vecParam(Builder& b, StorageManager& mgr, uint64_t n) {
    const size_t shape[1] = {n};
    const uint32_t id = CHECK(mgr.createTiledTensorMetadata(DType::f32, shape, shape, {64, 0}));
    return CHECK(b.param(TensorHandle{&mgr, id, DType::f32, 1, {n}}));
}

uint32_t boundInput(Builder& b, StorageManager& mgr, DType dtype, uint64_t rows, uint64_t cols) {
    const size_t shape[2] = {rows, cols};
    const uint64_t dims[2] = {rows, cols};
    const uint32_t id = CHECK(mgr.createTiledTensorMetadata(dtype, shape, shape, {64, 0}));
    const uint32_t v = CHECK(b.input(dtype, dims));
    CHECK(b.graph.bindExternal(v, id));
    return v;
}

Built buildDecoder(Builder& b, StorageManager& mgr, const TilePolicy& policy, uint64_t layers, uint64_t tokens) {
    uint32_t x = boundInput(b, mgr, DType::f32, tokens, kHidden);
    const uint32_t pos = boundInput(b, mgr, DType::i32, 1, tokens);
    const uint64_t ns[] = {kHidden};
    const uint64_t q4[] = {1, tokens, kHeads, kHeadDim};
    const uint64_t kv4[] = {1, tokens, kKvHeads, kHeadDim};
    const uint64_t flat[] = {tokens, kHidden};
    const float scale = 1.0f / 11.3137085f;

    for (uint64_t l = 0; l < layers; ++l) {
        const uint32_t g1 = vecParam(b, mgr, kHidden), b1 = vecParam(b, mgr, kHidden);
        const uint32_t g2 = vecParam(b, mgr, kHidden), b2 = vecParam(b, mgr, kHidden);
        const uint32_t wq = weight(b, mgr, policy, kHidden, kHidden);
        const uint32_t wk = weight(b, mgr, policy, kHidden, kKvHeads * kHeadDim);
        const uint32_t wv = weight(b, mgr, policy, kHidden, kKvHeads * kHeadDim);
        const uint32_t wo = weight(b, mgr, policy, kHidden, kHidden);
        const uint32_t wg = weight(b, mgr, policy, kHidden, kFfn);
        const uint32_t wu = weight(b, mgr, policy, kHidden, kFfn);
        const uint32_t wd = weight(b, mgr, policy, kFfn, kHidden);

        const uint32_t n1 = CHECK(b.rmsnorm(x, g1, b1, ns, 1e-5f));
        const uint32_t q = CHECK(b.reshape(CHECK(b.matmul(n1, wq, 1.0f, 0.0f)), q4));
        const uint32_t k = CHECK(b.reshape(CHECK(b.matmul(n1, wk, 1.0f, 0.0f)), kv4));
        const uint32_t v = CHECK(b.reshape(CHECK(b.matmul(n1, wv, 1.0f, 0.0f)), kv4));
        const uint32_t qr = CHECK(b.rope1d(q, pos, 10000.0f, 1.0f, 1.0f));
        const uint32_t kr = CHECK(b.rope1d(k, pos, 10000.0f, 1.0f, 1.0f));
        const uint32_t att = CHECK(b.attention(qr, kr, v, std::nullopt, scale, 0.0f, std::nullopt,
                                               AttentionWindow::full()));
        const uint32_t o = CHECK(b.matmul(CHECK(b.reshape(att, flat)), wo, 1.0f, 0.0f));
        const uint32_t h = CHECK(b.elemwiseBinary(ElemwiseBinaryOp::add, x, o));
        const uint32_t n2 = CHECK(b.rmsnorm(h, g2, b2, ns, 1e-5f));
        const uint32_t gate = CHECK(b.matmul(n2, wg, 1.0f, 0.0f));
        const uint32_t up = CHECK(b.matmul(n2, wu, 1.0f, 0.0f));
        const uint32_t act = CHECK(b.elemwiseBinary(ElemwiseBinaryOp::mul, CHECK(b.unary(UnaryOp::silu, gate)), up));
        const uint32_t down = CHECK(b.matmul(act, wd, 1.0f, 0.0f));
        x = CHECK(b.elemwiseBinary(ElemwiseBinaryOp::add, h, down));
    }
    const uint32_t outs[] = {x};
    CHECK(b.graph.setOutputs(outs));
    return {b.graph.nodes.size(), b.graph.values.size()};
}

long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

struct Run {
    double seconds = 0;
    long faults = 0;
    size_t steps = 0, owned = 0, slots = 0, bytes = 0;
    Built built;
};

Run runOnce(const Target& target, uint64_t layers, uint64_t tokens) {
    ContextAllocator alloc;
    Run r;
    {
        StorageManager mgr(alloc);
        mgr.cpu_policy = TilePolicy::cpuDefault();
        Builder b(alloc, mgr);
        r.built = buildDecoder(b, mgr, target.tiles, layers, tokens);
        const long f0 = minorFaults();
        const auto t0 = std::chrono::steady_clock::now();
        auto prog = compileGraph(alloc, &b.graph, mgr, target);
        const auto t1 = std::chrono::steady_clock::now();
        r.faults = minorFaults() - f0;
        if (!prog) {
            std::fprintf(stderr, "compileGraph failed: %s\n", errorName(prog.error()));
            std::exit(1);
        }
        r.seconds = std::chrono::duration<double>(t1 - t0).count();
        r.steps = prog->steps.size();
        r.owned = prog->owned_tensors.size();
        r.slots = prog->workspace_slots.size();
        r.bytes = prog->workspace_bytes;
        prog->deinit();
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t layers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
    const uint64_t tokens = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
    const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 7);
    const char* only = argc > 4 ? argv[4] : nullptr;
    std::printf("compile_bench: %llu layers, %llu tokens, hidden %llu, ffn %llu, median of %d runs\n",
                (unsigned long long)layers, (unsigned long long)tokens, (unsigned long long)kHidden,
                (unsigned long long)kFfn, runs);
    std::printf("%-8s %7s %7s %7s %7s %6s %9s %10s %13s %14s\n", "target", "nodes", "values", "steps", "owned", "slots",
                "first ms", "median ms", "faults 1st/mid", "workspace MiB");
    struct Named {
        const char* name;
        Target target;
    };
    const Named targets[] = {
        {"cpu", Target::init(TilePolicy::cpuDefault(), kHostDevice)},
        {"webgpu", Target::init(TilePolicy::gpuDefault(uint64_t(1) << 30), deviceRefFor(0))},
    };
    for (const Named& t : targets) {
        if (only && std::strcmp(only, t.name) != 0) continue;
        std::vector<double> times;
        std::vector<long> faults;
        Run last;
        for (int i = 0; i < runs; ++i) {
            last = runOnce(t.target, layers, tokens);
            times.push_back(last.seconds);
            faults.push_back(last.faults);
        }
        const double first = times.front();
        const long first_faults = faults.front();
        std::sort(times.begin(), times.end());
        std::sort(faults.begin(), faults.end());
        std::printf("%-8s %7zu %7zu %7zu %7zu %6zu %9.2f %10.2f %6ld/%-6ld %14.2f\n", t.name, last.built.nodes,
                    last.built.values, last.steps, last.owned, last.slots, first * 1e3, times[times.size() / 2] * 1e3,
                    first_faults, faults[faults.size() / 2], double(last.bytes) / (1024.0 * 1024.0));
    }
    return 0;
}
