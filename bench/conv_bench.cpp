// Time of the convolution, real FFT, STFT and LSTM-cell executors on shapes
// of a speech front end and of a small vision network, at 1 thread and at
// every CPU. Each timed run is one executor call through the storage
// manager's tensor store, as a session makes it. Convolutions are timed twice:
// "first" runs with weights just written (packing included), the others in
// steady state (packed weights from the cache).
//
// Output: one "result NAME threads best_ms median_ms" line per case (read by
// conv_peer.py). Options: --threads a,b (default 1,all), --min-time seconds
// per case (default 0.5), --case NAME[,NAME...] (only those).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backend/cpu/cpu_backend.h"
#include "backend/cpu/exec/executors.h"
#include "bench_util.h"
#include "core/allocator.h"
#include "storage/storage_manager.h"

using namespace tazu;

namespace {

// Prints the failing step and ends the process with status 1, so callers carry on without
// checking. Results that hold a value are tested by the caller, who passes the error in through
// fail().
void must(Status s, const char* what) {
    if (s) return;
    std::fprintf(stderr, "conv_bench: %s: %s\n", what, errorName(s.error()));
    std::exit(1);
}

// Creates an f32 tensor, fills it with pseudo-random values and returns its id. The same seed and
// shape give the same contents on every run. Shape and tile must have the same rank, and the
// values are written in packed order whatever the tiling.
uint32_t makeTensor(StorageManager& mgr, std::vector<size_t> shape, std::vector<size_t> tile, uint32_t seed,
                    float scale = 1.0f) {
    auto id = mgr.createTiledTensor(DType::f32, shape, tile, {64, 0});
    if (!id) must(fail(id.error()), "create tensor");
    size_t n = 1;
    for (size_t d : shape) n *= d;
    std::vector<float> v(n);
    uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        // The shift leaves 24 bits, so the cast is never negative and the remainder lies in
        // 0..2000, giving -1 to 1 in steps of 0.001 before scaling. Seed 1 starts with s =
        // 1015568748, then 3967065 after the shift, remainder 1083, value 0.083.
        x = float(int32_t(s >> 8) % 2001 - 1000) * 1e-3f * scale;
    }
    must(mgr.writeFromPackedScalar(*id, {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}), "fill");
    return *id;
}

// Activation tiles as the CPU tile policy makes them for convolutions:
// whole when small, else 512 positions (or 64 × 64 pixels) by 64 channels.
std::vector<size_t> actTile(const std::vector<size_t>& shape) {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    // {1, 500, 256} has 128000 elements and stays whole. {1, 56, 56, 128} has 401408 and becomes
    // tiles of {1, 56, 56, 64}, two in all.
    if (n <= 131072) return shape;
    std::vector<size_t> t = shape;
    t[0] = 1;
    t.back() = std::min<size_t>(t.back(), 64);
    // Rank 3 is batch, length, channels; any other rank is taken as batch, height, width,
    // channels, so shapes past the threshold need at least three dimensions.
    if (shape.size() == 3) t[1] = std::min<size_t>(shape[1], 512);
    else t[1] = std::min<size_t>(shape[1], 64), t[2] = std::min<size_t>(shape[2], 64);
    return t;
}

// Whether `name` is one of the comma-separated names in `list`.
bool listed(const char* list, const std::string& name) {
    for (const char* p = list;;) {
        const char* end = std::strchr(p, ',');
        const size_t n = end ? size_t(end - p) : std::strlen(p);
        // Lengths are compared first because p is not terminated at the comma. Only whole names
        // match: "c1d_k3" does not select "c1d_k3_first".
        if (n == name.size() && !name.compare(0, n, p, n)) return true;
        if (!end) return false;
        p = end + 1;
    }
}

// A case is built once and replayed under each thread count, so pool and thread count arrive as
// arguments instead of being captured.
struct Case {
    std::string name;
    std::function<Status(ThreadPool*, size_t)> run;
    std::function<void()> before;  // runs untimed ahead of each timed call
};

}  // namespace

int main(int argc, char** argv) {
    const size_t all = cpu::usableCpuCount().value_or(1);
    const tazu::bench::BenchArgs args = tazu::bench::parseBenchArgs(argc, argv, all);
    const char* only = args.only;
    ContextAllocator alloc;
    StorageManager mgr(alloc);
    const TensorStore store = mgr.tensorStore();
    std::vector<Case> cases;
    // The closures capture this pointer by reference and read it when they run, so they follow the
    // backend of the current thread count. It is null outside the loop at the end, and no case may
    // run then.
    CpuBackend* backend = nullptr;

    auto conv1d = [&](const char* name, size_t l, size_t ci, size_t co, size_t k, size_t groups) {
        // For odd k, with unit stride and dilation, this keeps the length: 500 + 2 * 2 - 5 + 1 =
        // 500 for k = 5. An even k would give one position more than the output tensor has.
        const size_t pad = k / 2;
        const uint32_t x = makeTensor(mgr, {1, l, ci}, actTile({1, l, ci}), 1);
        std::vector<size_t> ws{k, ci / groups, co}, wt = ws;
        // Grouped weights are split by output channel, at most 64 a tile, and the bias below is
        // cut the same way. With 256 groups the weights are {5, 1, 256} in four tiles.
        if (groups > 1) wt[2] = std::min<size_t>(co, 64);
        const uint32_t w = makeTensor(mgr, ws, wt, 2, 0.1f);
        const uint32_t b = makeTensor(mgr, {co}, {groups > 1 ? std::min<size_t>(co, 64) : co}, 3);
        const uint32_t out = makeTensor(mgr, {1, l, co}, actTile({1, l, co}), 4);
        StepConv1DTiled s;
        s.pad_left = s.pad_right = pad;
        s.groups = groups;
        s.out = out, s.x = x, s.w = w, s.bias = b;
        // The step is copied because it dies when conv1d returns; what is captured by reference
        // must live in main. The context is built on each call since its kernels belong to the
        // current backend.
        auto run = [&, s](ThreadPool* p, size_t t) {
            const cpu::ConvExecCtx ctx{&alloc, p, t, backend->matmul_f32, backend->depthwise_conv1d,
                                       backend->depthwise_conv2d, backend->matmul_scratch_f32};
            return cpu::execConv1DTiled(ctx, s, store);
        };
        cases.push_back({name, run, nullptr});
        // Shares its tensors with the steady case. Marking the weights written before each call
        // makes the executor pack them again, though their values stay the same.
        cases.push_back({std::string(name) + "_first", run, [&, w] { mgr.markWritten(w); }});
    };
    auto conv2d = [&](const char* name, size_t hw, size_t ci, size_t co, size_t k, size_t groups) {
        // As in conv1d, odd kernels keep the image size: 56 + 2 - 3 + 1 = 56.
        const size_t pad = k / 2;
        const uint32_t x = makeTensor(mgr, {1, hw, hw, ci}, actTile({1, hw, hw, ci}), 1);
        std::vector<size_t> ws{k, k, ci / groups, co}, wt = ws;
        if (groups > 1) wt[3] = std::min<size_t>(co, 64);
        const uint32_t w = makeTensor(mgr, ws, wt, 2, 0.1f);
        const uint32_t b = makeTensor(mgr, {co}, {groups > 1 ? std::min<size_t>(co, 64) : co}, 3);
        const uint32_t out = makeTensor(mgr, {1, hw, hw, co}, actTile({1, hw, hw, co}), 4);
        StepConv2DTiled s;
        s.pad_top = s.pad_bottom = s.pad_left = s.pad_right = pad;
        s.groups = groups;
        s.out = out, s.x = x, s.w = w, s.bias = b;
        auto run = [&, s](ThreadPool* p, size_t t) {
            const cpu::ConvExecCtx ctx{&alloc, p, t, backend->matmul_f32, backend->depthwise_conv1d,
                                       backend->depthwise_conv2d, backend->matmul_scratch_f32};
            return cpu::execConv2DTiled(ctx, s, store);
        };
        cases.push_back({name, run, nullptr});
        cases.push_back({std::string(name) + "_first", run, [&, w] { mgr.markWritten(w); }});
    };
    // Speech front end: 500 frames of 80 mel bins, 256 channels.
    conv1d("c1d_k3", 500, 80, 256, 3, 1);
    conv1d("c1d_pw", 500, 256, 256, 1, 1);
    conv1d("c1d_dw", 500, 256, 256, 5, 256);
    // Small vision network.
    conv2d("c2d_3x3", 56, 64, 64, 3, 1);
    conv2d("c2d_pw", 28, 128, 256, 1, 1);
    conv2d("c2d_dw", 56, 128, 128, 3, 128);
    for (size_t n : {256, 1024, 4096}) {
        const size_t rows = 64;
        const uint32_t x = makeTensor(mgr, {rows, n}, {rows, n}, 5);
        // A real transform of n points has n / 2 + 1 complex bins, stored as n + 2 floats: 258 for
        // n = 256.
        const uint32_t out = makeTensor(mgr, {rows, n + 2}, {rows, n + 2}, 6);
        // The pool and thread count are ignored, so this case does the same work on every pass of
        // the thread loop. The plan lookup falls inside the timed call.
        cases.push_back({"rfft" + std::to_string(n), [&, x, out, n](ThreadPool*, size_t) -> Status {
                             const fft::Plan* plan = TZ_TRY(backend->fftPlanFor(n));
                             return cpu::execRFFT(alloc, *plan, backend->fft.lanes, backend->fft.process_group,
                                                  StepRFFT{n, out, x}, store);
                         }, nullptr});
    }
    {
        // Only frames that fit entirely are counted: 15488 / 160 = 96, plus one is 97. The last
        // starts at 15360 and ends at 15872. The signal must be no shorter than n, or the unsigned
        // subtraction wraps.
        const size_t t_len = 16000, n = 512, hop = 160, frames = (t_len - n) / hop + 1;
        const uint32_t sig = makeTensor(mgr, {1, t_len}, {1, t_len}, 7);
        const uint32_t win = makeTensor(mgr, {n}, {n}, 8);
        const uint32_t out = makeTensor(mgr, {1, frames, n + 2}, {1, frames, n + 2}, 9);
        cases.push_back({"stft", [&, sig, win, out, n, hop, frames](ThreadPool* p, size_t t) -> Status {
                             const fft::Plan* plan = TZ_TRY(backend->fftPlanFor(n));
                             return cpu::execSTFT(alloc, p, t, backend->fft, *plan,
                                                  StepSTFT{n, hop, frames, out, sig, win, false}, store);
                         }, nullptr});
    }
    for (size_t batch : {1, 16})
        for (size_t h : {256, 1024}) {
            StepLSTMCellFused s;
            s.x = makeTensor(mgr, {batch, h}, {batch, h}, 10);
            s.h_prev = makeTensor(mgr, {batch, h}, {batch, h}, 11);
            s.c_prev = makeTensor(mgr, {batch, h}, {batch, h}, 12);
            // The 4 * h columns hold the cell's four gate blocks. The result goes to its own
            // tensor of width 2 * h, so repeated calls start from the same previous state.
            s.w_ih = makeTensor(mgr, {h, 4 * h}, {h, 4 * h}, 13, 0.05f);
            s.w_hh = makeTensor(mgr, {h, 4 * h}, {h, 4 * h}, 14, 0.05f);
            s.b_ih = makeTensor(mgr, {4 * h}, {4 * h}, 15);
            s.b_hh = makeTensor(mgr, {4 * h}, {4 * h}, 16);
            s.out_state = makeTensor(mgr, {batch, 2 * h}, {batch, 2 * h}, 17);
            cases.push_back({"lstm_b" + std::to_string(batch) + "_h" + std::to_string(h),
                             [&, s](ThreadPool* p, size_t t) {
                                 const cpu::ConvExecCtx ctx{&alloc, p, t, backend->matmul_f32, backend->depthwise_conv1d,
                                                            backend->depthwise_conv2d, backend->matmul_scratch_f32};
                                 return cpu::execLSTMCellFused(ctx, s, store);
                             }, nullptr});
        }

    std::printf("cpus %zu\n", all);
    for (size_t t : args.threads) {
        auto be = CpuBackend::initWithOptions(alloc, t);
        if (!be) must(fail(be.error()), "backend");
        backend = &*be;
        for (const Case& c : cases) {
            // The filter acts after all tensors have been made, so choosing one case does not
            // shorten the setup.
            if (only && !listed(only, c.name)) continue;
            if (c.before) c.before();
            // One untimed call first, so that steady convolutions find their weights already
            // packed when timing begins.
            must(c.run(backend->poolPtr(), t), c.name.c_str());
            // CONV_BENCH_CAP replaces the limit of 300 calls. The limit is tested after each call,
            // so a value below 5 overrides both the minimum count and the minimum time, and 0
            // still gives one run.
            const auto [best, median] = tazu::bench::timeRuns(
                [&] { must(c.run(backend->poolPtr(), t), c.name.c_str()); },
                [&] {
                    // Calling an empty std::function throws, and the steady cases have none.
                    if (c.before) c.before();
                },
                args.min_time, getenv("CONV_BENCH_CAP") ? size_t(atol(getenv("CONV_BENCH_CAP"))) : 300);
            std::printf("result %s %zu %.3f %.3f\n", c.name.c_str(), t, best * 1e3, median * 1e3);
            std::fflush(stdout);
        }
        // The pointer is cleared along with the backend, while the tensors stay in the manager for
        // the next thread count.
        be->deinit();
        backend = nullptr;
    }
    mgr.deinit();
    return 0;
}
