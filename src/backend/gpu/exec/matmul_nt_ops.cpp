// The GPU product with B stored transposed, C = alpha * A * B^T + beta * C,
// B [N, K] in f32 or q8_0 with whole rows of K in every tile. One-row
// products read B in its stored form in a matrix-vector kernel; others
// transpose (and expand) B's tile into f32 [K, N] scratch for a generated
// GEMM picked by a fixed rule. C tile t holds the columns of B tile t's rows.
#include "backend/gpu/exec/matmul_internal.h"

namespace tazu::gpu_exec {

namespace {

// Must equal the 8 columns that TAZU_NT_GEMV spreads over its 256 invocations; a larger value here
// would leave columns uncomputed.
constexpr uint32_t kNtColsPerGroup = 8;

// The Operand lengths are bytes, while b_wpr counts 32-bit words per stored row of B.
struct NtOperands {
    Operand a, b, c;
    uint32_t m = 0, n = 0, k = 0, a_row = 0, c_row = 0, b_wpr = 0;
    bool q8 = false;
};

// The one-row path: B is bound as stored, with no scratch. N = 20 gives 3 workgroups.
Status recordGemv(const Ctx& c, Frame& f, const NtOperands& o, float alpha, float beta) noexcept {
    const uint64_t groups = ceilDiv(o.n, kNtColsPerGroup);
    TZ_ENSURE(groups <= kMaxGroupsPerDim, Error::Unsupported);
    const Built b = TZ_TRY(c.pipes->get(matmul_nt_gemv_kernel, o.q8 ? "gemv_q8" : "gemv_f32"));
    const GemvParams p{o.k, o.n, o.b_wpr, 0, alpha, beta};
    const BufRef bufs[3] = {o.a.buf, o.b.buf, o.c.buf};
    const uint64_t sizes[3] = {o.a.len, o.b.len, o.c.len};
    // An empty product still dispatches one group, whose invocations all fail the shader's column
    // test.
    const uint32_t grid[3] = {uint32_t(groups == 0 ? 1 : groups), 1, 1};
    return f.recordCompute(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&p), sizeof p}, grid);
}

// Records two dispatches, the conversion of B into scratch and then the GEMM that reads it, so
// their order must stay. The size, count and configuration checks come first and refuse the
// product before scratch is requested.
Status recordDequantGemm(const Ctx& c, Frame& f, const NtOperands& o, float alpha, float beta) noexcept {
    const uint64_t bytes = uint64_t(o.k) * o.n * 4;
    TZ_ENSURE(storageBindingFits(*c.gpu, bytes), Error::Unsupported);
    // Items as the shader counts them: for N = 100 and K = 128, 200 block pairs in q8 or 12,800
    // elements in f32.
    const uint64_t count = o.q8 ? uint64_t(o.n) * (o.k / 64) : uint64_t(o.n) * o.k;
    TZ_ENSURE(fitsU32(count), Error::Unsupported);
    const auto idx = pickNtGemmConfig(c.matmul->generated, c.gpu->limits, o.a_row, o.n);
    TZ_ENSURE(idx.has_value(), Error::Unsupported);
    const BufRef scratch = TZ_TRY(c.matmul_nt->scratch.ensure(*c.gpu, bytes));
    const Operand bt{scratch, bytes};
    {
        const Built b = TZ_TRY(c.pipes->get(dequant_kernel, o.q8 ? "q8_nt_to_f32t" : "f32_nt_t"));
        const DequantParams p{o.n, o.k, o.b_wpr, o.n, uint32_t(count), 0, 0, 0};
        const BufRef bufs[2] = {o.b.buf, scratch};
        const uint64_t sizes[2] = {o.b.len, bytes};
        const uint32_t grid[3] = {groups1D(count), 1, 1};
        TZ_TRY(f.recordCompute(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&p), sizeof p}, grid));
    }
    const GeneratedGemm& g = c.matmul->generated[*idx];
    const Built gemm = TZ_TRY(c.pipes->get(g.desc, g.entry));
    // B's row stride is N, matching the dst_row given to the conversion above.
    const MatMulParams p{o.m, o.n, o.k, 0, o.a_row, o.n, o.c_row, 0, alpha, beta, 0, 0};
    return recordGemm(c, f, gemm, g.cfg, o.a, bt, o.c, p);
}

}  // namespace

// N matters beside A's stride because it is also the row stride of the transposed B: N = 130
// leaves 2 over and rules out vec4 loads. In the aligned case the second loop may also return a
// scalar kernel.
std::optional<size_t> pickNtGemmConfig(std::span<const GeneratedGemm> gens, const GpuLimits& l, uint32_t a_row,
                                       uint32_t n) noexcept {
    auto ok_for = [&](const MatmulConfig& cfg) { return cfg.bounds_check && cfg.fits(l); };
    if (a_row % 4 == 0 && n % 4 == 0) {
        for (size_t i = 0; i < gens.size(); ++i) {
            const MatmulConfig& cfg = gens[i].cfg;
            if (ok_for(cfg) && cfg.bm == 128 && cfg.bn == 128 && cfg.bk == 16 && cfg.vec4_load && cfg.double_buffer)
                return i;
        }
        for (size_t i = 0; i < gens.size(); ++i)
            if (ok_for(gens[i].cfg)) return i;
        return std::nullopt;
    }
    for (size_t i = 0; i < gens.size(); ++i)
        if (ok_for(gens[i].cfg) && !gens[i].cfg.vec4_load) return i;
    return std::nullopt;
}

Status execMatMulNT(const Ctx& c, Frame& f, const StepMatMulNTTiled& s) noexcept {
    auto cm = c.store.meta(s.c);
    auto am = c.store.meta(s.a);
    auto bm = c.store.meta(s.b);
    TZ_ENSURE(cm && am && bm, Error::ExecutionFailed);
    TZ_ENSURE(cm->dtype == DType::f32 && am->dtype == DType::f32, Error::Unsupported);
    TZ_ENSURE((bm->dtype == DType::f32 || bm->dtype == DType::q8_0) && bm->rank == 2, Error::Unsupported);
    const bool q8 = bm->dtype == DType::q8_0;
    const size_t k = bm->shape[1];
    // K in whole vec4s, or whole q8 block pairs, because the kernels drop any remainder.
    TZ_ENSURE(fitsU32(k) && k % 4 == 0 && (!q8 || k % 64 == 0), Error::Unsupported);
    // A must be a single tile; a missing tile count reads as 0 and is refused too.
    TZ_ENSURE(bm->tile_shape[1] == k && totalTiles(*am).value_or(0) == 1, Error::Unsupported);
    // C's tiles run along its last axis only, each as wide as a B tile is
    // tall, so C tile t and B tile t cover the same columns.
    TZ_ENSURE(cm->rank >= 1 && totalTiles(*cm) == std::optional<size_t>(cm->tile_counts[cm->rank - 1]),
              Error::Unsupported);
    const size_t tiles = bm->tile_counts[0];
    TZ_ENSURE(cm->tile_counts[cm->rank - 1] == tiles, Error::Unsupported);
    // A lone tile may differ in width here; the row check in the loop then decides.
    TZ_ENSURE(tiles <= 1 || cm->tile_shape[cm->rank - 1] == bm->tile_shape[0], Error::Unsupported);

    // A's loan spans the whole loop, while B's and C's end with each pass.
    const LentTile at(c, s.a, 0, false);
    TZ_ENSURE(at.held(), Error::ExecutionFailed);
    const auto av = rowView(at->shape_mem, at->strides_mem, at->rank);
    TZ_ENSURE(storageBindingFits(*c.gpu, at->len) && av && av->cols == k, Error::Unsupported);
    // K = 128 in q8 is 4 blocks of 34 bytes, 136 bytes or 34 words. The multiple of 64 makes this
    // a whole number of words; K = 32 would give 34 bytes.
    const uint64_t row_bytes = q8 ? k / 32 * 34 : 4 * k;
    for (size_t t = 0; t < tiles; ++t) {
        const LentTile bt(c, s.b, t, false), ct(c, s.c, t, true);
        TZ_ENSURE(bt.held() && ct.held(), Error::ExecutionFailed);
        TZ_ENSURE(storageBindingFits(*c.gpu, bt->len) && storageBindingFits(*c.gpu, ct->len), Error::Unsupported);
        const auto cv = rowView(ct->shape_mem, ct->strides_mem, ct->rank);
        TZ_ENSURE(cv && cv->rows == av->rows, Error::Unsupported);
        // B's tile may have more rows than C's has columns, but not fewer, and its bytes must
        // cover the rows that are read.
        TZ_ENSURE(bt->shape_mem[0] >= cv->cols && uint64_t(cv->cols) * row_bytes <= bt->len, Error::Unsupported);
        NtOperands o{{at.ref(), at->len}, {bt.ref(), bt->len}, {ct.ref(), ct->len}, av->rows, cv->cols,
                     uint32_t(k), av->row_stride, cv->row_stride, uint32_t(row_bytes / 4), q8};
        if (o.m == 1)
            TZ_TRY(recordGemv(c, f, o, s.alpha, s.beta));
        else
            TZ_TRY(recordDequantGemm(c, f, o, s.alpha, s.beta));
    }
    return ok();
}

}  // namespace tazu::gpu_exec
