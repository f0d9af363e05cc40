// The gates of many LSTM rows at once as two GEMMs, x·W_ih and h·W_hh added
// onto the biases, with both weights packed once into the packed-weight cache;
// gate-column tiles are split over the pool.
#include <algorithm>

#include "backend/cpu/exec/conv_utils.h"
#include "backend/cpu/exec/lstm_internal.h"
#include "backend/cpu/exec/task.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

struct Operand {
    const float* a;  // rows × k, row-major
    size_t k;
    PackedWeights* slabs;  // one per column tile
};

struct GemmTask {
    MatmulPackedABFn* gemm;
    Operand ops[2];
    float* gates;
    size_t rows, n, tile_n, kc, nc, mr;
    MatmulScratch scratch;
    TaskErrors errors;

    Status tile(std::span<uint8_t> buf, size_t t) noexcept {
        const size_t a_floats = (rows + mr - 1) / mr * mr * kc;
        TZ_ENSURE(buf.size() / sizeof(float) >= kc * nc + a_floats, Error::InvalidArgument);
        float* a = reinterpret_cast<float*>(buf.data()) + kc * nc;
        const size_t n0 = t * tile_n, nt = std::min(tile_n, n - n0);
        for (const Operand& op : ops) {
            for (size_t k0 = 0, bi = 0; k0 < op.k; k0 += kc, ++bi) {
                const size_t kd = std::min(kc, op.k - k0);
                for (size_t r = 0; r < rows; ++r) std::memcpy(a + r * kc, op.a + r * op.k + k0, kd * sizeof(float));
                const MatMulParams p{rows, nt, kd, n, 1.0f, 1.0f};
                const size_t c_len = ((rows - 1) * n + nt) * sizeof(float);
                TZ_TRY(fromCode(gemm(a, a_floats, op.slabs[t].block(bi), op.slabs[t].blockElems(), p,
                                     reinterpret_cast<uint8_t*>(gates + n0), c_len)));
            }
        }
        return ok();
    }

    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
        auto& t = *static_cast<GemmTask*>(ctx);
        if (start >= end || t.errors.stopped()) return;
        if (worker >= t.scratch.size()) return t.errors.fail(Error::InvalidArgument);
        for (uint64_t i = start; i < end && !t.errors.stopped(); ++i)
            if (Status s = t.tile(t.scratch[worker], i); !s) t.errors.fail(s.error());
    }
};

// The packed column tiles of one weight, read densely only on a miss.
Status packWeight(const ConvExecCtx& ctx, const TensorStore& store, const TensorMeta& m, uint32_t id, size_t k,
                  size_t n, size_t tile_n, Buf<PackedWeights>& out) noexcept {
    const size_t tiles = (n + tile_n - 1) / tile_n;
    TZ_TRY(out.init(*ctx.allocator, tiles));
    for (size_t t = 0; t < tiles; ++t) new (&out[t]) PackedWeights();
    Buf<float> dense, slab;
    for (size_t t = 0; t < tiles; ++t) {
        const size_t n0 = t * tile_n, nt = std::min(tile_n, n - n0);
        const PackedWeightKey key = packedWeightKey(m, id, ctx.matmul_f32, n0, k, nt, 1);
        if (auto hit = findPackedWeights(key)) {
            out[t] = std::move(*hit);
            continue;
        }
        if (!dense.data()) {
            TZ_TRY(dense.init(pageAllocator(), TZ_TRY(checkedMul(k, n))));
            TZ_TRY(readTensorPackedF32(store, m, id, dense.span()));
            TZ_TRY(slab.init(pageAllocator(), TZ_TRY(checkedMul(k, tile_n))));
        }
        TZ_TRY(fillWeightBlock(slab.span(), dense.span(), k, n, n0, nt));
        out[t] = TZ_TRY(getOrCreatePackedWeights(ctx.matmul_f32, key, slab.data(), slab.size()));
    }
    return ok();
}

void dropSlabs(Buf<PackedWeights>& b) noexcept {
    for (size_t i = 0; i < b.size(); ++i) b[i].~PackedWeights();
    b.reset();
}

}  // namespace

bool lstmGemmUsable(const ConvExecCtx& ctx, DType dt, size_t rows) noexcept {
    const MatmulTuning& t = ctx.matmul_f32.tuning;
    return dt == DType::f32 && rows >= 4 && rows <= t.mc && ctx.matmul_f32.matmul_packed_ab && t.kc && t.nc && t.mr;
}

Status lstmGatesGemm(const ConvExecCtx& ctx, const TensorStore& store, const LstmWeights& w, const float* x,
                     const float* h, float* gates, size_t rows, size_t in, size_t hidden) noexcept {
    const F32Kernels& ks = ctx.matmul_f32;
    const size_t n = 4 * hidden, tile_n = std::min<size_t>(n, ks.tuning.nc);
    Buf<PackedWeights> ih, hh;
    ScopeExit drop([&] {
        dropSlabs(ih);
        dropSlabs(hh);
    });
    TZ_TRY(packWeight(ctx, store, *w.ih_meta, w.ih, in, n, tile_n, ih));
    TZ_TRY(packWeight(ctx, store, *w.hh_meta, w.hh, hidden, n, tile_n, hh));
    GemmTask task{ks.matmul_packed_ab, {{x, in, ih.data()}, {h, hidden, hh.data()}}, gates, rows, n, tile_n,
                  ks.tuning.kc, ks.tuning.nc, ks.tuning.mr, ctx.matmul_scratch, {}};
    const size_t tiles = ih.size();
    if (gemmLoopParallel(ctx, tiles)) {
        ctx.pool->parallelForAny(&task, tiles, 1, GemmTask::run);
        return task.errors.result();
    }
    SerialScratch own;
    const std::span<uint8_t> buf = TZ_TRY(own.get(ctx));
    for (size_t t = 0; t < tiles; ++t) TZ_TRY(task.tile(buf, t));
    return ok();
}

}  // namespace tazu::cpu
