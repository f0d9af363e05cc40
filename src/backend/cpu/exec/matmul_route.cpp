// Routing of one tile product to a kernel entry of the context's sets:
// matrix-vector kernels for one-row products, blocked GEMM on a packed B
// tile (sub-blocked when B exceeds the set's block), the half-precision path,
// and the quantized kernels. Also the MatMulTiled entry.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/registry/matmul_registry.h"
#include "core/utils.h"
#include "storage/half.h"

namespace tazu::cpu {

namespace mm {

namespace {

size_t roundUp(size_t x, size_t to) noexcept { return to == 0 ? x : (x + to - 1) / to * to; }

// The f16 C staging runs once per K tile over the whole C tile, so it uses
// F16C: widening is exact and narrowing with the immediate nearest-even mode
// gives f32ToF16's bits for every input (NaNs quieted alike).
void widenHalves(const uint8_t* src, float* dst, size_t cnt) noexcept {
    size_t i = 0;
    for (; i + 8 <= cnt; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 2))));
    for (; i < cnt; ++i) {
        uint16_t h;
        std::memcpy(&h, src + i * 2, 2);
        dst[i] = f16ToF32(h);
    }
}

void narrowToHalves(const float* src, uint8_t* dst, size_t cnt) noexcept {
    size_t i = 0;
    for (; i + 8 <= cnt; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 2),
                         _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < cnt; ++i) {
        const uint16_t h = f32ToF16(src[i]);
        std::memcpy(dst + i * 2, &h, 2);
    }
}

// Extents of a tile's last two axes; every axis before them must be 1.
Status lastTwo(const size_t* shape, uint8_t rank, size_t& r0, size_t& r1) noexcept {
    TZ_ENSURE(rank >= 2 && rank <= kTileRefRank, Error::InvalidArgument);
    for (size_t d = 0; d + 2 < rank; ++d) TZ_ENSURE(shape[d] == 1, Error::InvalidArgument);
    r0 = shape[rank - 2];
    r1 = shape[rank - 1];
    return ok();
}

// f32 product of a B wider or deeper than the set's block: B is taken in
// sub-blocks of at most nc columns and kc rows, and each C row runs against a
// packed sub-block with its A row cut at the sub-block's rows. Sub-blocks
// narrower than B are first gathered into a contiguous staging area after
// the set's scratch, since the packer reads rows n apart.
Status f32SubBlocked(const F32Kernels& ks, std::span<uint8_t> scratch, const MatMulParams& p,
                     std::span<uint8_t> c, std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    const size_t kc = ks.tuning.kc, nc = ks.tuning.nc;
    const size_t m = p.m, n = p.n, k = p.k;
    TZ_ENSURE(kc != 0 && nc != 0, Error::InvalidArgument);
    TZ_ENSURE(scratch.size() >= ks.scratch_bytes, Error::InvalidArgument);
    const size_t packed_len = TZ_TRY(checkedMul(kc, nc));
    size_t k_step = kc;
    float* staging = nullptr;
    if (n > nc) {
        const size_t off = roundUp(ks.scratch_bytes, kScratchAlign);
        const size_t room = scratch.size() > off ? (scratch.size() - off) / 4 : 0;
        k_step = std::min(kc, room / nc);
        TZ_ENSURE(k_step != 0, Error::InvalidArgument);
        staging = reinterpret_cast<float*>(scratch.data() + off);
    }
    float* packed = reinterpret_cast<float*>(scratch.data());
    for (size_t jj = 0; jj < n; jj += nc) {
        const size_t n_sub = std::min(nc, n - jj);
        for (size_t kk = 0; kk < k; kk += k_step) {
            const size_t k_sub = std::min(k_step, k - kk);
            // The sub-block's last element must lie within B.
            const size_t last = TZ_TRY(checkedAdd(TZ_TRY(checkedMul(kk + k_sub - 1, n)), jj + n_sub));
            TZ_ENSURE(TZ_TRY(checkedMul(last, 4)) <= b.size(), Error::InvalidArgument);
            const uint8_t* src = b.data() + (kk * n + jj) * 4;
            size_t src_len = k_sub * n_sub * 4;
            if (staging) {
                for (size_t r = 0; r < k_sub; ++r)
                    std::memcpy(staging + r * n_sub, b.data() + ((kk + r) * n + jj) * 4, n_sub * 4);
                src = reinterpret_cast<const uint8_t*>(staging);
            }
            TZ_TRY(fromCode(ks.pack_b_tile(scratch.data(), scratch.size(), k_sub, n_sub, src, src_len)));
            for (size_t r = 0; r < m; ++r) {
                MatMulParams rp{1, n_sub, k_sub, 0, p.alpha, kk == 0 ? p.beta : 1.0f};
                uint8_t* crow = c.data() + (r * n + jj) * 4;
                const uint8_t* arow = a.data() + (r * k + kk) * 4;
                TZ_TRY(fromCode(ks.matmul_packed_b(scratch.data(), scratch.size(), packed, packed_len, rp, crow,
                                                   n_sub * 4, arow, k_sub * 4)));
            }
        }
    }
    return ok();
}

}  // namespace

ScratchHold::ScratchHold(const MatmulCtx& cx, size_t worker) noexcept : allocator_(cx.allocator) {
    if (worker < cx.scratch.size()) own_ = cx.scratch[worker];
}

size_t ScratchHold::capacity() const noexcept { return own_.data() ? own_.size() : kFallbackScratchBytes; }

Result<std::span<uint8_t>> ScratchHold::get() noexcept {
    if (own_.data()) return own_;
    if (!fallback_) {
        TZ_ENSURE(allocator_, Error::ExecutionFailed);
        fallback_ = allocator_->alloc<uint8_t>(kFallbackScratchBytes, kScratchAlign);
        TZ_ENSURE(fallback_, Error::ExecutionFailed);
    }
    return std::span<uint8_t>(fallback_, kFallbackScratchBytes);
}

void ScratchHold::dropFallback() noexcept {
    if (!fallback_) return;
    allocator_->free(fallback_, kFallbackScratchBytes, kScratchAlign);
    fallback_ = nullptr;
}

bool shouldUseQ8DirectMatvec(size_t threads, size_t rows, size_t k, size_t n) noexcept {
    size_t kn;
    if (__builtin_mul_overflow(k, n, &kn)) return false;
    return threads >= 2 && rows >= 1 && rows <= 16 && kn >= 65536;
}

MatmulQInPlaceFn* inPlaceKernel(const QuantKernels& ks, DType b_dt) noexcept {
    return b_dt == DType::q4_0 ? ks.matmul_in_place_q4_0 : b_dt == DType::q8_0 ? ks.matmul_in_place_q8_0 : nullptr;
}

size_t quantizedABytes(size_t k_tile_width) noexcept { return roundUp(k_tile_width / 32 * 36, 32); }

Status checkOperandTypes(DType a, DType b, DType c) noexcept {
    switch (b) {
        case DType::f32:
        case DType::q4_0:
        case DType::q8_0: TZ_ENSURE(a == DType::f32 && c == DType::f32, Error::Unsupported); return ok();
        case DType::f16:
            TZ_ENSURE(a == DType::f16 && (c == DType::f16 || c == DType::f32), Error::Unsupported);
            return ok();
        default: return fail(Error::Unsupported);
    }
}

std::optional<F32Kernels> f32Variant(const MatmulCtx& cx, size_t k, size_t n) noexcept {
    if (cx.tier) return selectF32FromTier(*cx.tier, k, n);
    return matmul_registry::selectForTile(cx.matmul_f32.tuning.lanes, k, n);
}

std::optional<QuantKernels> quantVariant(const MatmulCtx& cx, size_t k, size_t n) noexcept {
    if (cx.tier) return selectQuantFromTier(*cx.tier, k, n);
    return matmul_q_registry::selectForTile(cx.matmul_qx0.tuning.lanes, k, n);
}

Result<RouteChoice> chooseRoute(const MatmulCtx& cx, const RouteQuery& q, size_t scratch_len) noexcept {
    RouteChoice rc;
    rc.b_dt = q.b_dt;
    switch (q.b_dt) {
        case DType::f32: {
            if (q.one_row) {
                rc.route = Route::matvec_f32;
                return rc;
            }
            const F32Kernels& ks = cx.matmul_f32;
            rc.f32 = ks;
            if (q.k <= ks.tuning.kc && q.n <= ks.tuning.nc) {
                rc.route = Route::f32_packed;
                return rc;
            }
            if (q.sub_block_f32) {
                rc.route = Route::f32_sub_blocked;
                return rc;
            }
            auto v = f32Variant(cx, q.k, q.n);
            TZ_ENSURE(v.has_value(), Error::InvalidArgument);
            rc.f32 = *v;
            rc.route = Route::f32_packed;
            return rc;
        }
        case DType::f16: {
            if (q.one_row && (q.c_dt == DType::f16 || (q.c_dt == DType::f32 && cx.matvec.matvec_f16_f32c))) {
                rc.route = Route::matvec_f16;
                return rc;
            }
            auto v = f32Variant(cx, q.k, q.n);
            rc.f32 = v ? *v : cx.matmul_f32;
            const size_t kc = rc.f32.tuning.kc, nc = rc.f32.tuning.nc;
            TZ_ENSURE(kc >= q.k && nc >= q.n && nc != 0, Error::InvalidArgument);
            TZ_ENSURE(scratch_len / 4 / nc >= kc, Error::InvalidArgument);
            rc.route = Route::f16_packed;
            return rc;
        }
        case DType::q4_0:
        case DType::q8_0: {
            if (q.rows != 0 && q.rows <= kInPlaceRows && inPlaceKernel(cx.matmul_qx0, q.b_dt)) {
                const QuantKernels& ks = cx.matmul_qx0;
                auto v = ks.tuning.kc >= q.k && ks.tuning.nc >= q.n ? std::optional<QuantKernels>(ks)
                                                                     : quantVariant(cx, q.k, q.n);
                if (v && inPlaceKernel(*v, q.b_dt)) {
                    rc.quant = *v;
                    rc.route = Route::quant_in_place;
                    return rc;
                }
            }
            if (q.b_dt == DType::q8_0 && q.q8_rows != 0 &&
                shouldUseQ8DirectMatvec(cx.thread_count, q.q8_rows, q.k, q.n)) {
                rc.route = Route::q8_direct;
                return rc;
            }
            const QuantKernels& ks = cx.matmul_qx0;
            if (ks.tuning.kc >= q.k && ks.tuning.nc >= q.n) {
                rc.quant = ks;
            } else {
                auto v = quantVariant(cx, q.k, q.n);
                TZ_ENSURE(v.has_value(), Error::InvalidArgument);
                rc.quant = *v;
            }
            rc.route = Route::quant_packed;
            return rc;
        }
        default: return fail(Error::Unsupported);
    }
}

Status prepareB(const RouteChoice& rc, std::span<uint8_t> scratch, std::span<const uint8_t> b, size_t k,
                size_t n) noexcept {
    switch (rc.route) {
        case Route::f32_packed:
            return fromCode(rc.f32.pack_b_tile(scratch.data(), scratch.size(), k, n, b.data(), b.size()));
        case Route::f16_packed: {
            const size_t len = rc.f32.tuning.kc * rc.f32.tuning.nc;
            TZ_ENSURE(scratch.size() / 4 >= len, Error::InvalidArgument);
            return fromCode(rc.f32.pack_b_tile_f16_to_packed_f32(reinterpret_cast<float*>(scratch.data()), len, k, n,
                                                                 b.data(), b.size(), 0));
        }
        case Route::quant_packed: {
            PackBTileQFn* const pack = rc.b_dt == DType::q4_0 ? rc.quant.pack_b_tile_q4_0 : rc.quant.pack_b_tile_q8_0;
            return fromCode(pack(scratch.data(), scratch.size(), k, n, b.data(), b.size()));
        }
        default: return ok();
    }
}

Status runTile(const MatmulCtx& cx, const RouteChoice& rc, std::span<uint8_t> scratch, const MatMulParams& p,
               DType c_dt, std::span<uint8_t> c, std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    switch (rc.route) {
        case Route::matvec_f32:
            return fromCode(cx.matvec.matvec_f32(p, c.data(), c.size(), a.data(), a.size(), b.data(), b.size()));
        case Route::matvec_f16: {
            MatvecFn* const fn = c_dt == DType::f16 ? cx.matvec.matvec_f16 : cx.matvec.matvec_f16_f32c;
            return fromCode(fn(p, c.data(), c.size(), a.data(), a.size(), b.data(), b.size()));
        }
        case Route::q8_direct:
            return fromCode(
                cx.matvec.matvec_q8_0_kmajor(p, c.data(), c.size(), a.data(), a.size(), b.data(), b.size()));
        case Route::f32_packed: {
            const size_t len = rc.f32.tuning.kc * rc.f32.tuning.nc;
            return fromCode(rc.f32.matmul_packed_b(scratch.data(), scratch.size(),
                                                   reinterpret_cast<const float*>(scratch.data()), len, p, c.data(),
                                                   c.size(), a.data(), a.size()));
        }
        case Route::f32_sub_blocked: return f32SubBlocked(rc.f32, scratch, p, c, a, b);
        case Route::f16_packed: {
            const size_t len = rc.f32.tuning.kc * rc.f32.tuning.nc;
            return runF16TilePackedB(rc.f32, scratch, reinterpret_cast<const float*>(scratch.data()), len, p, c_dt, c,
                                     a);
        }
        case Route::quant_in_place:
            return fromCode(inPlaceKernel(rc.quant, rc.b_dt)(p, c.data(), c.size(), a.data(), a.size(), b.data(),
                                                             b.size()));
        case Route::quant_packed:
            return fromCode(rc.quant.matmul_packed_b(scratch.data(), scratch.size(), scratch.data(),
                                                     rc.quant.packed_b_bytes, p, c.data(), c.size(), a.data(),
                                                     a.size()));
    }
    return fail(Error::Unsupported);
}

Result<MatMulParams> tileParams(const TileRefMut& c, const TileRefConst& a, const TileRefConst& b, DType a_dt,
                                DType b_dt, DType c_dt, float alpha, float beta) noexcept {
    TZ_ENSURE(c.dtype == c_dt && a.dtype == a_dt && b.dtype == b_dt, Error::InvalidArgument);
    size_t m, n, am, k, bk, bn;
    TZ_TRY(lastTwo(c.shape_mem, c.rank, m, n));
    TZ_TRY(lastTwo(a.shape_mem, a.rank, am, k));
    TZ_TRY(lastTwo(b.shape_mem, b.rank, bk, bn));
    TZ_ENSURE(am == m && bk == k && bn == n && m != 0 && n != 0 && k != 0, Error::InvalidArgument);
    const size_t c_need = TZ_TRY(checkedMul(TZ_TRY(checkedMul(m, n)), TZ_TRY(elemBytes(c_dt))));
    const size_t a_need = TZ_TRY(checkedMul(TZ_TRY(checkedMul(m, k)), TZ_TRY(elemBytes(a_dt))));
    const size_t b_need = TZ_TRY(requiredBytesForElems(b_dt, TZ_TRY(checkedMul(k, n))));
    TZ_ENSURE(c.bytes.size() >= c_need && a.bytes.size() >= a_need && b.bytes.size() >= b_need,
              Error::InvalidArgument);
    return MatMulParams{m, n, k, 0, alpha, beta};
}

namespace {

// Rows of an f16 C block (rows ldc apart) to and from the contiguous f32
// staging area.
void widenRows(const uint8_t* c, size_t ldc, float* stage, size_t rows, size_t n) noexcept {
    if (ldc == n) return widenHalves(c, stage, rows * n);
    for (size_t r = 0; r < rows; ++r) widenHalves(c + r * ldc * 2, stage + r * n, n);
}

void narrowRows(const float* stage, uint8_t* c, size_t ldc, size_t rows, size_t n) noexcept {
    if (ldc == n) return narrowToHalves(stage, c, rows * n);
    for (size_t r = 0; r < rows; ++r) narrowToHalves(stage + r * n, c + r * ldc * 2, n);
}

// The half-precision tile product; `shared` holds A already packed (rows kc
// apart, as packing the whole tile lays them out), else A is packed here.
// Either way the kernel calls and their row blocks are the same. C's rows lie
// p.ldc apart (0 means n), so a run of a tile's columns is a product of its own.
Status f16Tile(const F32Kernels& ks, std::span<uint8_t> scratch, const float* packed_b, size_t packed_b_len,
               const MatMulParams& p, DType c_dt, std::span<uint8_t> c, std::span<const uint8_t> a,
               std::span<const float> shared) noexcept {
    const size_t kc = ks.tuning.kc, mc = ks.tuning.mc, nc = ks.tuning.nc, mr = ks.tuning.mr;
    const size_t m = p.m, n = p.n, k = p.k, ldc = p.ldc == 0 ? n : p.ldc;
    TZ_ENSURE(k <= kc && n <= nc && m <= mc && mr != 0 && ldc >= n, Error::InvalidArgument);
    TZ_ENSURE(c_dt == DType::f16 || c_dt == DType::f32, Error::InvalidArgument);
    const size_t esz = c_dt == DType::f16 ? 2 : 4;
    if (shared.data()) TZ_ENSURE(shared.size() >= roundUp(m, mr) * kc, Error::InvalidArgument);
    else TZ_ENSURE(a.size() >= TZ_TRY(checkedMul(TZ_TRY(checkedMul(m, k)), 2)), Error::InvalidArgument);
    if (m != 0)
        TZ_ENSURE(c.size() / esz >= TZ_TRY(checkedAdd(TZ_TRY(checkedMul(m - 1, ldc)), n)), Error::InvalidArgument);
    const size_t packed_b_floats = TZ_TRY(checkedMul(kc, nc));
    TZ_ENSURE(scratch.size() >= TZ_TRY(checkedMul(TZ_TRY(checkedMul(4, kc)), TZ_TRY(checkedAdd(nc, mc)))),
              Error::InvalidArgument);
    TZ_ENSURE(packed_b_len >= packed_b_floats, Error::InvalidArgument);
    TZ_ENSURE(roundUp(m, mr) * kc <= kc * mc, Error::InvalidArgument);

    float* pa = reinterpret_cast<float*>(scratch.data()) + packed_b_floats;
    const size_t room = scratch.size() / 4 - packed_b_floats;
    if (c_dt == DType::f32) {
        MatMulParams fp{m, n, k, ldc, p.alpha, p.beta};
        fp.b_next = p.b_next, fp.b_next_len = p.b_next_len;
        if (shared.data()) return fromCode(ks.matmul_packed_ab(shared.data(), shared.size(), packed_b, packed_b_len,
                                                                fp, c.data(), c.size()));
        TZ_TRY(fromCode(ks.pack_a_tile_f16_to_packed_f32(pa, room, m, k, a.data(), a.size())));
        return fromCode(ks.matmul_packed_ab(pa, room, packed_b, packed_b_len, fp, c.data(), c.size()));
    }
    // f16 C: blocks of rows go through an f32 staging area after packed A.
    size_t row = 0;
    while (row < m) {
        size_t rows = m - row;
        while (rows > 0 && rows * n + roundUp(rows, mr) * kc > room) rows = rows > mr ? rows - mr : rows - 1;
        TZ_ENSURE(rows != 0, Error::InvalidArgument);
        const size_t pa_len = roundUp(rows, mr) * kc;
        const float* block_a = pa;
        size_t block_len = pa_len;
        if (shared.data())
            block_a = shared.data() + row * kc, block_len = shared.size() - row * kc;
        else
            TZ_TRY(fromCode(
                ks.pack_a_tile_f16_to_packed_f32(pa, pa_len, rows, k, a.data() + row * k * 2, rows * k * 2)));
        float* stage = pa + pa_len;
        uint8_t* cb = c.data() + row * ldc * 2;
        const size_t cnt = rows * n;
        // With beta 0 the kernels write C without reading it (as for an f32
        // C), so the staging area needs no zeros.
        if (!(p.beta == 0.0f)) widenRows(cb, ldc, stage, rows, n);
        MatMulParams bp{rows, n, k, 0, p.alpha, p.beta};
        // The caller's read-ahead, shared among the blocks by their rows.
        if (p.b_next) {
            const size_t lo = p.b_next_len * row / m, hi = p.b_next_len * (row + rows) / m;
            bp.b_next = p.b_next + lo, bp.b_next_len = hi - lo;
        }
        TZ_TRY(fromCode(ks.matmul_packed_ab(block_a, block_len, packed_b, packed_b_len, bp,
                                            reinterpret_cast<uint8_t*>(stage), cnt * 4)));
        narrowRows(stage, cb, ldc, rows, n);
        row += rows;
    }
    return ok();
}

}  // namespace

Status runF16TilePackedB(const F32Kernels& ks, std::span<uint8_t> scratch, const float* packed_b,
                         size_t packed_b_len, const MatMulParams& p, DType c_dt, std::span<uint8_t> c,
                         std::span<const uint8_t> a) noexcept {
    return f16Tile(ks, scratch, packed_b, packed_b_len, p, c_dt, c, a, {});
}

Status runF16TilePackedAB(const F32Kernels& ks, std::span<uint8_t> scratch, const float* packed_b,
                          size_t packed_b_len, std::span<const float> packed_a, const MatMulParams& p, DType c_dt,
                          std::span<uint8_t> c) noexcept {
    TZ_ENSURE(packed_a.data(), Error::InvalidArgument);
    return f16Tile(ks, scratch, packed_b, packed_b_len, p, c_dt, c, {}, packed_a);
}

}  // namespace mm

namespace {

// The last two axes of a tensor whose leading axes all have size 1: its only
// matrix, whose tiles keep their linear indices.
std::optional<TensorMeta> matrixView(const TensorMeta& m) noexcept {
    if (m.rank < 2 || m.shape.size() != m.rank || m.tile_shape.size() != m.rank || m.tile_counts.size() != m.rank ||
        m.tile_strides.size() != m.rank)
        return std::nullopt;
    for (size_t d = 0; d + 2 < m.rank; ++d)
        if (m.shape[d] != 1) return std::nullopt;
    const size_t lead = m.rank - 2;
    TensorMeta v = m;
    v.shape = m.shape.subspan(lead);
    v.tile_shape = m.tile_shape.subspan(lead);
    v.tile_counts = m.tile_counts.subspan(lead);
    v.tile_strides = m.tile_strides.subspan(lead);
    v.rank = 2;
    return v;
}

// Rows per matrix tile below which a batch of matrices keeps the batched
// walk: few-row products (decoding several sequences, a few rows each) keep
// their matrix-vector and in-place kernels. Lowering takes the same bound.
constexpr size_t kStackMinRows = 32;

// Every matrix of a tensor stacked into one matrix of all their rows, when
// no tile crosses from one matrix into the next: each leading axis tiled by
// 1. The tiles then keep their linear indices and bytes, so leading axes
// over one B are only more rows of the 2-D product; a matrix whose rows are
// not a whole number of row tiles ends in a short tile of its own (row tile
// i holds rows of matrix i / ceil(rows / tm)). `dims` holds the view's
// extents, `matrix_rows` the rows of each matrix.
std::optional<TensorMeta> stackedRows(const TensorMeta& m, size_t (&dims)[8], size_t& matrix_rows) noexcept {
    if (m.rank < 3 || m.shape.size() != m.rank || m.tile_shape.size() != m.rank || m.tile_counts.size() != m.rank ||
        m.tile_strides.size() != m.rank)
        return std::nullopt;
    const size_t r = m.rank, rows = m.shape[r - 2], tm = m.tile_shape[r - 2];
    if (tm < kStackMinRows || rows < kStackMinRows || m.tile_counts[r - 2] != (rows + tm - 1) / tm)
        return std::nullopt;
    size_t matrices = 1, stride = 1;
    for (size_t d = r; d-- > 0;) {
        if (m.tile_strides[d] != stride) return std::nullopt;
        stride *= m.tile_counts[d];
        if (d + 2 < r) {
            if (m.tile_shape[d] != 1 || m.tile_counts[d] != m.shape[d]) return std::nullopt;
            matrices *= m.shape[d];
        }
    }
    size_t all_rows, row_tiles;
    if (__builtin_mul_overflow(matrices, rows, &all_rows) ||
        __builtin_mul_overflow(matrices, m.tile_counts[r - 2], &row_tiles))
        return std::nullopt;
    dims[0] = all_rows, dims[1] = m.shape[r - 1];
    dims[2] = tm, dims[3] = m.tile_shape[r - 1];
    dims[4] = row_tiles, dims[5] = m.tile_counts[r - 1];
    dims[6] = m.tile_counts[r - 1], dims[7] = 1;
    TensorMeta v = m;
    v.shape = {dims, 2};
    v.tile_shape = {dims + 2, 2};
    v.tile_counts = {dims + 4, 2};
    v.tile_strides = {dims + 6, 2};
    v.rank = 2;
    matrix_rows = rows;
    return v;
}

// Whether stacked matrices keep the batched walk: an f16 B, whose grouped
// walk converts each A tile once for all the column tiles (the 2-D walk
// converts A again for each column group: a 128-row prompt's products ran
// 8-13 % slower there at one thread, with the same bits), and a q8_0 B
// whose short last row tiles the batched walk gives the direct kernel (the
// 2-D walk packs B for them, with other bits).
bool stayBatched(const mm::MatmulCtx& cx, size_t matrix_rows, size_t tm, const TensorMeta& b) noexcept {
    if (b.dtype == DType::f16) return true;
    if (matrix_rows % tm == 0) return false;
    return b.dtype == DType::q8_0 &&
           mm::shouldUseQ8DirectMatvec(cx.thread_count, matrix_rows % tm, b.tile_shape[0], b.tile_shape[1]);
}

// The walk a product of rank 3 or more takes.
enum class Walk { matrix, stacked, batched };

// The views the walks take; the stacked views point into the dims.
struct WalkViews {
    std::optional<TensorMeta> c2, a2, b2, cs, as;
    size_t c_dims[8] = {}, a_dims[8] = {};
    size_t c_rows = 0, a_rows = 0;
};

Walk walkOf(const mm::MatmulCtx& cx, const TensorMeta& c_meta, const TensorMeta& a_meta, const TensorMeta& b_meta,
            WalkViews& v) noexcept {
    // A single matrix in batched form (a decoding step's [1, 1, N], a
    // prompt's [1, S, N]) with q8_0 / q4_0 or f16 weights streams over B
    // as the 2D product does, a prompt's rows on quantized weights share
    // one quantized A, and f32 weights run the 2D product's blocked GEMM,
    // which packs each B tile once for all its row tiles.
    v.c2 = matrixView(c_meta), v.a2 = matrixView(a_meta), v.b2 = matrixView(b_meta);
    if (v.c2 && v.a2 && v.b2 &&
        (mm::quantStreamApplies(cx, *v.c2, *v.a2, *v.b2) || mm::halfStreamApplies(cx, *v.c2, *v.a2, *v.b2) ||
         mm::quantRowsApply(cx, *v.c2, *v.b2) || mm::blockedF32Applies(cx, *v.c2, *v.a2, *v.b2)))
        return Walk::matrix;
    v.cs = stackedRows(c_meta, v.c_dims, v.c_rows), v.as = stackedRows(a_meta, v.a_dims, v.a_rows);
    if (v.b2 && v.b2->rank == 2 && v.cs && v.as && a_meta.rank == c_meta.rank && v.a_rows == v.c_rows &&
        v.as->shape[0] == v.cs->shape[0] && !stayBatched(cx, v.c_rows, v.cs->tile_shape[0], *v.b2))
        return Walk::stacked;
    return Walk::batched;
}

using GroupPick = Result<std::optional<mm::ProductOperands>> (*)(const mm::MatmulCtx&, const TensorStore&,
                                                                const StepMatMulTiled&);

// The step as the quantized stream takes it on the pool (the path
// execMatMulTiled gives it, and in parallel); none on any other path.
Result<std::optional<mm::ProductOperands>> pooledQuantStream(const mm::MatmulCtx& cx, const TensorStore& store,
                                                             const StepMatMulTiled& step) noexcept {
    const TensorMeta c_meta = TZ_TRY(store.meta(step.c));
    const TensorMeta a_meta = TZ_TRY(store.meta(step.a));
    const TensorMeta b_meta = TZ_TRY(store.meta(step.b));
    const bool batched = c_meta.rank >= 3;
    const auto c = batched ? matrixView(c_meta) : std::optional<TensorMeta>(c_meta);
    const auto a = batched ? matrixView(a_meta) : std::optional<TensorMeta>(a_meta);
    const auto b = batched ? matrixView(b_meta) : std::optional<TensorMeta>(b_meta);
    std::optional<mm::ProductOperands> none;
    if (!c || !a || !b || !mm::check2D(*c, *a, *b) || mm::blockedF32Applies(cx, *c, *a, *b) ||
        !mm::quantStreamApplies(cx, *c, *a, *b))
        return none;
    size_t items = 0;
    if (__builtin_mul_overflow(c->tile_counts[0], c->tile_counts[1], &items) || !mm::pooled(cx, items)) return none;
    return std::optional<mm::ProductOperands>(mm::ProductOperands{step, *c, *a, *b});
}

// The step as the grouped f16 walk takes it on the pool (an f16 prompt's
// products); none on any other path.
Result<std::optional<mm::ProductOperands>> pooledHalfGroup(const mm::MatmulCtx& cx, const TensorStore& store,
                                                           const StepMatMulTiled& step) noexcept {
    const TensorMeta c_meta = TZ_TRY(store.meta(step.c));
    const TensorMeta a_meta = TZ_TRY(store.meta(step.a));
    const TensorMeta b_meta = TZ_TRY(store.meta(step.b));
    std::optional<mm::ProductOperands> none;
    // On the pool: a group holds two products at least.
    if (c_meta.rank < 3 || !mm::pooled(cx, 2) || !mm::halfGroupedApplies(c_meta, b_meta)) return none;
    WalkViews v;
    if (walkOf(cx, c_meta, a_meta, b_meta, v) != Walk::batched) return none;
    return std::optional<mm::ProductOperands>(mm::ProductOperands{step, c_meta, a_meta, b_meta});
}

// Every step's operands, when each takes the walk `pick` finds.
Result<bool> collectGroup(GroupPick pick, const mm::MatmulCtx& cx, const TensorStore& store,
                          std::span<const StepMatMulTiled> steps, mm::ProductOperands* line) noexcept {
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::optional<mm::ProductOperands> o = TZ_TRY(pick(cx, store, steps[i]));
        if (!o) return false;
        line[i] = *o;
    }
    return true;
}

}  // namespace

Result<bool> execMatMulTiledGroup(Allocator& allocator, ThreadPool* pool, size_t thread_count,
                                  const F32Kernels& matmul_f32, const QuantKernels& matmul_qx0,
                                  const MatvecKernels& matvec, MatmulScratch matmul_scratch,
                                  std::span<const StepMatMulTiled> steps, TensorStore store, PackArea* pack,
                                  const DispatchTable* tier, bool stream_b) noexcept {
    if (steps.size() < 2 || steps.size() > mm::kMaxStreamGroup) return false;
    const mm::MatmulCtx cx{&allocator,    pool, thread_count, matmul_f32, matmul_qx0, matvec,
                           matmul_scratch, pack, tier,         stream_b};
    mm::ProductOperands line[mm::kMaxStreamGroup];
    const std::span<const mm::ProductOperands> group(line, steps.size());
    if (TZ_TRY(collectGroup(&pooledQuantStream, cx, store, steps, line))) {
        TZ_TRY(mm::execQuantStreams(cx, store, group, true));
        return true;
    }
    if (TZ_TRY(collectGroup(&pooledHalfGroup, cx, store, steps, line))) {
        TZ_TRY(mm::execHalfProductGroup(cx, store, group));
        return true;
    }
    return false;
}

Status execMatMulTiled(Allocator& allocator, ThreadPool* pool, size_t thread_count, const F32Kernels& matmul_f32,
                       const QuantKernels& matmul_qx0, const MatvecKernels& matvec, MatmulScratch matmul_scratch,
                       const StepMatMulTiled& step, TensorStore store, PackArea* pack,
                       const DispatchTable* tier, bool stream_b) noexcept {
    const TensorMeta c_meta = TZ_TRY(store.meta(step.c));
    const TensorMeta a_meta = TZ_TRY(store.meta(step.a));
    const TensorMeta b_meta = TZ_TRY(store.meta(step.b));
    const mm::MatmulCtx cx{&allocator,    pool, thread_count, matmul_f32, matmul_qx0, matvec,
                           matmul_scratch, pack, tier,         stream_b};
    if (c_meta.rank >= 3) {
        WalkViews v;
        switch (walkOf(cx, c_meta, a_meta, b_meta, v)) {
            case Walk::matrix: return mm::execMatMulTiled2D(cx, store, step, *v.c2, *v.a2, *v.b2);
            case Walk::stacked: return mm::execMatMulTiled2D(cx, store, step, *v.cs, *v.as, *v.b2, v.c_rows);
            case Walk::batched: break;
        }
        return mm::execMatMulTiledBatched(cx, store, step, c_meta, a_meta, b_meta);
    }
    return mm::execMatMulTiled2D(cx, store, step, c_meta, a_meta, b_meta);
}

}  // namespace tazu::cpu
