// C = alpha·A·Bᵀ + beta·C with B stored [N, K] (a projection by a weight kept
// in rows). A is used whole from its single tile; each item is one column
// tile of C, computed against the matching row tile of B.
#include <algorithm>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

// Checks the shapes, types and tiling of the three tensors once, then runs a kernel per tile
// index, through the pool when the work is judged large enough and otherwise in a plain loop.
// NtRunner carries the checked sizes and the kernel pointers; NtTask adds the error record the
// workers share. Items with different indices write different tiles of C, so they need no order
// among themselves. The first failure is recorded and makes the remaining items stop early.
struct NtRunner {
    TensorStore store;
    // Borrowed from the tile that execMatMulNTTiled holds, so the runner must not outlive that
    // hold.
    std::span<const uint8_t> a_bytes;
    size_t m_total;
    size_t k;
    size_t n_total;
    size_t n_tile_size;
    MatmulNtFn* matmul_nt_q8_0;
    MatmulNtFn* matmul_nt_f32;
    uint32_t c, b;
    float alpha, beta;
    DType b_dtype;

    Status runItem(size_t t) const noexcept {
        HeldMutTile ct(store);
        TZ_TRY(ct.acquireLinear(c, t));
        TZ_ENSURE(ct.bytes().size() % 4 == 0 && ct.ref().dtype == DType::f32, Error::InvalidArgument);
        HeldConstTile bt(store);
        TZ_TRY(bt.acquireLinear(b, t));
        // The last tile may be narrower: with 100 columns in tiles of 64, t = 1 gives 36. t must
        // be below the tile count, or the unsigned subtraction wraps.
        const size_t n = std::min(n_tile_size, n_total - t * n_tile_size);
        // The tiles must hold the whole M × n block of C and n × K of B.
        TZ_ENSURE(bt.ref().dtype == b_dtype && bt.ref().rank == 2 && bt.ref().shape_mem[0] == n &&
                      bt.ref().shape_mem[1] == k,
                  Error::InvalidArgument);
        TZ_ENSURE(ct.bytes().size() >= TZ_TRY(checkedMul(TZ_TRY(checkedMul(m_total, n)), 4)), Error::InvalidArgument);
        TZ_ENSURE(bt.bytes().size() >= TZ_TRY(requiredBytesForElems(b_dtype, TZ_TRY(checkedMul(n, k)))),
                  Error::InvalidArgument);
        // beta goes in unchanged because K is not split: each C tile gets exactly one kernel call,
        // so it is scaled once.
        const MatMulParams p{m_total, n, k, 0, alpha, beta};
        MatmulNtFn* fn;
        if (b_dtype == DType::f32) fn = matmul_nt_f32;
        else if (b_dtype == DType::q8_0) fn = matmul_nt_q8_0;
        else return fail(Error::Unsupported);
        return fromCode(fn(p, ct.bytes().data(), ct.bytes().size(), a_bytes.data(), a_bytes.size(), bt.bytes().data(),
                           bt.bytes().size()));
    }

    Status runRange(size_t start, size_t end, const TaskErrors* errors) const noexcept {
        for (size_t t = start; t < end; ++t) {
            // Stopping returns ok because the failure is already in the shared record; the serial
            // caller passes null and stops through TZ_TRY instead.
            if (errors && errors->stopped()) return ok();
            TZ_TRY(runItem(t));
        }
        return ok();
    }
};

struct NtTask {
    const NtRunner* runner;
    TaskErrors errors;

    static void runTiles(void* ctx, uint64_t start, uint64_t end, uint64_t /*worker*/) {
        auto& t = *static_cast<NtTask*>(ctx);
        if (start >= end || t.errors.stopped()) return;
        if (auto s = t.runner->runRange(start, end, &t.errors); !s) t.errors.fail(s.error());
    }
};

}  // namespace

Status execMatMulNTTiled(ThreadPool* pool, size_t thread_count, MatmulNtFn* matmul_nt_f32, MatmulNtFn* matmul_nt_q8_0,
                         const StepMatMulNTTiled& step, TensorStore store) noexcept {
    const TensorMeta c = TZ_TRY(store.meta(step.c));
    const TensorMeta a = TZ_TRY(store.meta(step.a));
    const TensorMeta b = TZ_TRY(store.meta(step.b));
    TZ_ENSURE(b.rank == 2 && a.rank == c.rank && a.rank >= 1 && a.rank <= kMaxRank, Error::InvalidArgument);
    for (const TensorMeta* m : {&a, &b, &c})
        TZ_ENSURE(m->shape.size() == m->rank && m->tile_shape.size() == m->rank && m->tile_counts.size() == m->rank,
                  Error::InvalidArgument);
    TZ_ENSURE(a.dtype == DType::f32 && c.dtype == DType::f32, Error::InvalidArgument);
    TZ_ENSURE(b.dtype == DType::f32 || b.dtype == DType::q8_0, Error::InvalidArgument);
    const size_t r = a.rank, last = r - 1;
    const size_t k = b.shape[1], n = b.shape[0];
    TZ_ENSURE(k == a.shape[last] && n == c.shape[last], Error::InvalidArgument);
    // A q8_0 row consists of whole 32-element blocks: K = 64 passes, K = 48 is refused.
    TZ_ENSURE(b.dtype != DType::q8_0 || k % 32 == 0, Error::InvalidArgument);
    // Leading axes fold into one row count: A of [2, 3, K] gives m = 6, and rank 1 leaves m = 1.
    size_t m = 1;
    for (size_t d = 0; d < last; ++d) {
        TZ_ENSURE(a.shape[d] == c.shape[d], Error::InvalidArgument);
        m = TZ_TRY(checkedMul(m, a.shape[d]));
    }
    // Equal tiling along N lets one index t name matching tiles of B and C.
    TZ_ENSURE(b.tile_counts[0] == c.tile_counts[last] && b.tile_shape[0] == c.tile_shape[last],
              Error::InvalidArgument);
    // Column tile t must be C's linear tile t holding all M rows, and B's
    // linear tile t must hold whole rows of K.
    for (size_t d = 0; d < last; ++d) TZ_ENSURE(c.tile_counts[d] == 1, Error::InvalidArgument);
    TZ_ENSURE(b.tile_counts[1] == 1, Error::InvalidArgument);
    const size_t n_tile = b.tile_shape[0];
    TZ_ENSURE(n_tile != 0, Error::InvalidArgument);

    HeldConstTile at(store);
    TZ_TRY(at.acquireLinear(step.a, 0));
    // The kernel reads all M × K floats from this one tile, so m = 6 and k = 64 need at least 1536
    // bytes.
    TZ_ENSURE(at.ref().dtype == DType::f32 &&
                  at.bytes().size() >= TZ_TRY(checkedMul(TZ_TRY(checkedMul(m, k)), 4)),
              Error::InvalidArgument);

    // Filled by position, with the q8_0 kernel before the f32 one, the reverse of the parameter
    // order above; both have the same type, so a swap would still compile.
    const NtRunner runner{store,        at.bytes(), m,      k,      n,         n_tile, matmul_nt_q8_0,
                          matmul_nt_f32, step.c,    step.b, step.alpha, step.beta, b.dtype};
    const size_t items = b.tile_counts[0];
    const size_t tile_bytes = tileByteSize(c);
    if (pool && shouldParallelTiles(thread_count, items, tile_bytes)) {
        // Aims at about 256 KiB of C per claim: tiles of 64 KiB go four at a time, larger than 256
        // KiB singly. The zero test avoids a division by zero.
        size_t grain = tile_bytes == 0 ? 1 : std::max<size_t>(1, 262144 / tile_bytes);
        grain = std::min(grain, items);
        // The task, the runner and A's tile live in this frame, so the pool call must finish every
        // range before it returns.
        NtTask task{&runner, {}};
        pool->parallelForAny(&task, items, grain, &NtTask::runTiles);
        return task.errors.result();
    }
    return runner.runRange(0, items, nullptr);
}

}  // namespace tazu::cpu
