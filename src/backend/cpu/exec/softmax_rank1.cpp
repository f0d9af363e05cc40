// Softmax of a rank-1 tensor: one line through every tile. Each pass is one
// loop over the tiles; in parallel every worker keeps its partial maximum
// and sum in its own slot of the backend's scratch, and the calling thread
// folds the slots between the passes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/cpu/exec/softmax_internal.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/kernels/softmax.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace sm = ::tazu::k_lib::softmax;

namespace {

// Input size in bytes from which the passes may go parallel. For f32, two tiles of 32768 elements
// reach it exactly: 32768 × 4 × 2 = 262144.
constexpr size_t kMinParallelBytes = 262144;

// A NaN never replaces a number.
float maxOf(float m, float v) noexcept { return (m != m || v > m) ? v : m; }

// The passes run in this order: exp_sum needs the folded maximum, normalize the folded sum. For
// f32, exp_sum leaves the exponentials in the output and normalize rescales them there; for f16 it
// only sums, and normalize works the exponentials out again from the input.
enum class Pass { max, exp_sum, normalize };

struct Rank1Task {
    TensorStore store;
    uint32_t out, a;
    DType dt;
    Pass pass;
    float* slot_max;  // per worker
    float* slot_sum;  // per worker
    // Written by the calling thread between passes and only read by workers. The initial values
    // merely fill the kernel arguments until the folds set them.
    float global_max = 0.0f, sum = 1.0f;
    TaskErrors errors;

    BufferViewConst view(const TileRefConst& t) const noexcept { return {t.bytes.data(), t.bytes.size(), {}, dt}; }
    BufferViewMut view(const TileRefMut& t) const noexcept { return {t.bytes.data(), t.bytes.size(), {}, dt}; }

    // One tile of the current pass; the partial result goes into *acc.
    Status tile(size_t ti, float* acc) noexcept {
        const bool f16 = dt == DType::f16;
        HeldMutTile o(store);
        // The output is needed by both later passes for f32, but only by normalize for f16.
        if (pass != Pass::max && (pass == Pass::normalize || !f16)) {
            TZ_TRY(o.acquire(out, ti, 0));
            TZ_ENSURE(o.ref().dtype == dt, Error::InvalidArgument);
        }
        HeldConstTile in(store);
        // Only the f32 normalize pass can do without the input, as it rescales what the output
        // already holds.
        if (pass != Pass::normalize || f16) {
            TZ_TRY(in.acquire(a, ti, 0));
            TZ_ENSURE(in.ref().dtype == dt, Error::InvalidArgument);
        }
        // Input and output tiles are read and written for the same length.
        if (o.held() && in.held()) TZ_ENSURE(o.bytes().size() == in.bytes().size(), Error::InvalidArgument);
        // The kernels take one maximum and one sum per line, and a rank-1 tensor is a single line.
        const float mx[1] = {global_max};
        const float sm_[1] = {sum};
        switch (pass) {
            case Pass::max:
                if (f16) sm::updateMaxF16(view(in.ref()), acc, 1);
                else sm::updateMaxF32(view(in.ref()), acc, 1);
                break;
            case Pass::exp_sum:
                if (f16) sm::sumExpF16(view(in.ref()), mx, acc, 1);
                else sm::expSumStoreF32(view(in.ref()), view(o.ref()), mx, acc, 1);
                break;
            case Pass::normalize:
                if (f16) sm::expNormalizeStoreF16(view(o.ref()), view(in.ref()), mx, sm_, 1);
                else sm::normalizeF32(view(o.ref()), sm_, 1);
                break;
        }
        return ok();
    }

    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
        auto& t = *static_cast<Rank1Task*>(ctx);
        float acc = t.pass == Pass::max ? -std::numeric_limits<float>::infinity() : 0.0f;
        for (uint64_t i = start; i < end; ++i) {
            // Once any worker has failed, the others give up before their next tile. Their partial
            // results are dropped, which is harmless because the pass then reports the error.
            if (t.errors.stopped()) return;
            if (Status s = t.tile(size_t(i), &acc); !s) {
                t.errors.fail(s.error());
                return;
            }
        }
        // Folded in, not assigned, so a worker that is handed several ranges keeps what the
        // earlier ones found.
        if (t.pass == Pass::max) t.slot_max[worker] = maxOf(t.slot_max[worker], acc);
        if (t.pass == Pass::exp_sum) t.slot_sum[worker] = t.slot_sum[worker] + acc;
    }
};

}  // namespace

Status softmaxRank1(ThreadPool* pool, size_t thread_count, std::span<float> scratch, const TensorStore& store,
                    const TensorMeta& out_meta, uint32_t out, uint32_t a) noexcept {
    const size_t tiles = out_meta.tile_counts[0];
    TZ_ENSURE(tiles != 0, Error::InvalidArgument);
    const size_t elem = out_meta.dtype == DType::f16 ? 2 : 4;
    // An overflowing byte count is certainly large enough.
    size_t bytes = 0;
    const bool big = __builtin_mul_overflow(out_meta.tile_shape[0], elem, &bytes) ||
                     __builtin_mul_overflow(bytes, tiles, &bytes) || bytes >= kMinParallelBytes;
    // Scratch that is too small means a serial run, not an error.
    const bool parallel = pool && thread_count >= 2 && tiles >= 2 && big && scratch.size() >= 2 * thread_count;
    float own[2];
    const size_t slots = parallel ? thread_count : 1;
    float* slot_max = parallel ? scratch.data() : &own[0];
    // With 4 threads, scratch[0..3] holds the maxima and scratch[4..7] the sums.
    float* slot_sum = parallel ? scratch.data() + thread_count : &own[1];
    // These are the neutral values of the two folds, so the slot of a worker that got no tile
    // changes nothing.
    std::fill_n(slot_max, slots, -std::numeric_limits<float>::infinity());
    std::fill_n(slot_sum, slots, 0.0f);

    Rank1Task task{store, out, a, out_meta.dtype, Pass::max, slot_max, slot_sum};
    // All tiles must be finished when runItems returns, since the folds read the slots without
    // locking.
    auto runPass = [&](Pass p) -> Status {
        task.pass = p;
        runItems(pool, parallel, &task, tiles, 1, Rank1Task::run);
        return task.errors.result();
    };
    TZ_TRY(runPass(Pass::max));
    task.global_max = -std::numeric_limits<float>::infinity();
    for (size_t w = 0; w < slots; ++w) task.global_max = maxOf(task.global_max, slot_max[w]);
    TZ_TRY(runPass(Pass::exp_sum));
    float sum = 0.0f;
    for (size_t w = 0; w < slots; ++w) sum = sum + slot_sum[w];
    // A NaN sum fails the first comparison. For f32 the output tiles have been through exp_sum by
    // now, so a failure here does not leave them untouched.
    TZ_ENSURE(sum > 0.0f && std::isfinite(sum), Error::InvalidArgument);
    task.sum = sum;
    return runPass(Pass::normalize);
}

}  // namespace tazu::cpu
