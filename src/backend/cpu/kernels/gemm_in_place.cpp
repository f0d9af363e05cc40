// f32 product of a few rows with B read where it lies (row-major k x n, no
// packing), bit for bit what packing B and A and running the blocked driver
// gives: every element is one fused multiply-add chain over k in order from
// +0.0, and each column is finished with the epilogue the driver uses for
// its place (whole panels of NR columns as whole vectors; in a narrower last
// panel the first L columns as a vector when it has that many, the rest
// column by column). The rows of a group share every B row while it is in
// registers, and a group walks B front to back, so B streams through once
// per six rows and the first group asks for it ahead.
#include "backend/cpu/kernels/gemm.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul {

namespace {

// Bytes of B asked for ahead of the row being read.
constexpr size_t kAhead = 2048;

// The driver's whole-vector epilogue.
template <int L>
TZ_INLINE void storeVec(uint8_t* p, typename Vf<L>::F s, float alpha, float beta) {
    using V = Vf<L>;
    const typename V::F t = alpha == 1.0f ? s : V::mul(s, V::set1(alpha));
    if (beta == 0.0f) V::storeu(p, t);
    else if (beta == 1.0f) V::storeu(p, V::add(t, V::loadu(p)));
    else V::storeu(p, V::fma(V::loadu(p), V::set1(beta), t));
}

// The same for one element: `vec` for a column the driver stores as part of
// a vector, otherwise its column-by-column form.
TZ_INLINE void storeOne(uint8_t* p, float s, float alpha, float beta, bool vec) {
    if (vec) {
        const float t = alpha == 1.0f ? s : s * alpha;
        if (beta == 0.0f) stf(p, t);
        else if (beta == 1.0f) stf(p, t + ldf(p));
        else stf(p, fmaS(ldf(p), beta, t));
    } else if (beta == 0.0f) {
        stf(p, alpha * s);
    } else {
        const float t = alpha * s;
        const float u = beta * ldf(p);
        stf(p, t + u);
    }
}

// Rows [0, R) of A against W whole vectors of columns from j0.
template <int L, int R, int W>
TZ_INLINE void block(const MatMulParams& p, size_t ldc, uint8_t* c, const uint8_t* a, const uint8_t* b, size_t j0,
                     bool ahead) {
    using V = Vf<L>;
    using T = typename V::F;
    const size_t n = p.n, k = p.k;
    T acc[R][W];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) acc[r][w] = V::zero();
    const uint8_t* brow = b + j0 * 4;
    const size_t ahead_bytes = ahead ? (kAhead + n * 4 - 1) / (n * 4) * n * 4 : 0;
    for (size_t kk = 0; kk < k; ++kk, brow += n * 4) {
        if (ahead)
            for (size_t off = 0; off < size_t(W) * L * 4; off += 64)
                _mm_prefetch(reinterpret_cast<const char*>(brow + ahead_bytes + off), _MM_HINT_T0);
        T bv[W];
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) bv[w] = V::loadu(brow + w * L * 4);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const T av = V::set1(ldf(a + (r * k + kk) * 4));
#pragma GCC unroll 4
            for (int w = 0; w < W; ++w) acc[r][w] = V::fma(av, bv[w], acc[r][w]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) storeVec<L>(c + (r * ldc + j0 + w * L) * 4, acc[r][w], p.alpha, p.beta);
}

// Columns [j0, n) that make no whole vector group: one chain per element.
template <int L, int R>
void tailColumns(const MatMulParams& p, size_t ldc, uint8_t* c, const uint8_t* a, const uint8_t* b, size_t j0) {
    constexpr size_t NR = 2 * L;
    const size_t n = p.n, k = p.k;
    const size_t last_panel = n / NR * NR, last_nr = n - last_panel;
    for (int r = 0; r < R; ++r)
        for (size_t j = j0; j < n; ++j) {
            float s = 0.0f;
            for (size_t kk = 0; kk < k; ++kk) s = fmaS(ldf(a + (r * k + kk) * 4), ldf(b + (kk * n + j) * 4), s);
            const bool vec = j < last_panel || (last_nr >= size_t(L) && j - last_panel < size_t(L));
            storeOne(c + (r * ldc + j) * 4, s, p.alpha, p.beta, vec);
        }
}

template <int L, int R>
void rowGroup(const MatMulParams& p, size_t ldc, uint8_t* c, const uint8_t* a, const uint8_t* b, bool ahead) {
    // Four vectors at a time where the registers hold them, else two; then
    // whole vectors of full panels one panel at a time.
    constexpr int W = L == 16 ? 4 : 2;
    constexpr size_t NR = 2 * L;
    size_t j = 0;
    for (; j + W * L <= p.n / NR * NR; j += W * L) block<L, R, W>(p, ldc, c, a, b, j, ahead);
    if constexpr (W > 2)
        for (; j + NR <= p.n; j += NR) block<L, R, 2>(p, ldc, c, a, b, j, ahead);
    // A last panel of at least L columns keeps its first vector.
    if (p.n - j >= size_t(L) && p.n - j < NR) {
        block<L, R, 1>(p, ldc, c, a, b, j, ahead);
        j += L;
    }
    if (j < p.n) tailColumns<L, R>(p, ldc, c, a, b, j);
}

}  // namespace

template <int L>
ErrCode InPlace<L>::matmulF32InPlace(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len,
                                     const uint8_t* b, size_t b_len) {
    const size_t ldc = p.ldc == 0 ? p.n : p.ldc;
    if (ldc < p.n) return kInvalid;
    size_t need;
    if (!mulOk(p.m, p.k, &need) || a_len / 4 < need) return kInvalid;
    if (!mulOk(p.k, p.n, &need) || b_len / 4 < need) return kInvalid;
    if (p.m == 0 || p.n == 0) return kOk;
    if (!stridedFits(c_len / 4, p.m, ldc, p.n)) return kInvalid;
    for (size_t i0 = 0; i0 < p.m; i0 += kMR) {
        const size_t rows = minSz(kMR, p.m - i0);
        uint8_t* cr = c + i0 * ldc * 4;
        const uint8_t* ar = a + i0 * p.k * 4;
        const bool ahead = i0 == 0;
        switch (rows) {
            case 1: rowGroup<L, 1>(p, ldc, cr, ar, b, ahead); break;
            case 2: rowGroup<L, 2>(p, ldc, cr, ar, b, ahead); break;
            case 3: rowGroup<L, 3>(p, ldc, cr, ar, b, ahead); break;
            case 4: rowGroup<L, 4>(p, ldc, cr, ar, b, ahead); break;
            case 5: rowGroup<L, 5>(p, ldc, cr, ar, b, ahead); break;
            default: rowGroup<L, 6>(p, ldc, cr, ar, b, ahead); break;
        }
    }
    return kOk;
}

#define TZ_INST(L) template struct InPlace<L>;
TZ_GEMM_WIDTHS(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::matmul
