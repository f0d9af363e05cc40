// B-transposed GEMM: every element is a dot product of an A row and a B row,
// formed with four fused multiply-add accumulators over blocks of 4L values,
// their lanes added in order, then the tail added term by term. Several B rows
// share each loaded A block; that changes no sum.
#include "backend/cpu/kernels/matmul_nt.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul_nt {

namespace {

// Dot products of one A row with JB B rows (JB in 1..4), in the fixed order.
template <int L, int JB>
TZ_INLINE void dots(const uint8_t* arow, const uint8_t* const* brow, size_t k, float* out) {
    using V = Vf<L>;
    using T = typename V::F;
    constexpr size_t BLK = 4 * L;
    const size_t k4 = k / BLK * BLK;
    T acc[JB][4];
#pragma GCC unroll 4
    for (int j = 0; j < JB; ++j) acc[j][0] = acc[j][1] = acc[j][2] = acc[j][3] = V::zero();
    for (size_t o = 0; o < k4; o += BLK) {
        const T a0 = V::loadu(arow + (o + 0 * L) * 4);
        const T a1 = V::loadu(arow + (o + 1 * L) * 4);
        const T a2 = V::loadu(arow + (o + 2 * L) * 4);
        const T a3 = V::loadu(arow + (o + 3 * L) * 4);
#pragma GCC unroll 4
        for (int j = 0; j < JB; ++j) {
            const uint8_t* bp = brow[j] + o * 4;
            acc[j][0] = V::fma(a0, V::loadu(bp + 0 * L * 4), acc[j][0]);
            acc[j][1] = V::fma(a1, V::loadu(bp + 1 * L * 4), acc[j][1]);
            acc[j][2] = V::fma(a2, V::loadu(bp + 2 * L * 4), acc[j][2]);
            acc[j][3] = V::fma(a3, V::loadu(bp + 3 * L * 4), acc[j][3]);
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < JB; ++j) {
        float s = ((laneSum<L>(acc[j][0]) + laneSum<L>(acc[j][1])) + laneSum<L>(acc[j][2])) +
                  laneSum<L>(acc[j][3]);
        for (size_t t = k4; t < k; ++t) {
            const float prod = ldf(arow + t * 4) * ldf(brow[j] + t * 4);
            s = s + prod;
        }
        out[j] = s;
    }
}

// Columns j0 .. j0+JB-1 of every row of C.
template <int L, int JB>
TZ_INLINE void columns(const MatMulParams& p, size_t ldc, size_t j0, uint8_t* c, const uint8_t* a,
                       const uint8_t* b) {
    const size_t rb = p.k * 4;
    const uint8_t* brow[JB];
#pragma GCC unroll 4
    for (int j = 0; j < JB; ++j) brow[j] = b + (j0 + j) * rb;
    if (p.m == 1 && j0 + JB < p.n) prefetchT0(b + (j0 + JB) * rb);
    float s[JB];
    for (size_t i = 0; i < p.m; ++i) {
        dots<L, JB>(a + i * rb, brow, p.k, s);
        uint8_t* cp = c + (i * ldc + j0) * 4;
#pragma GCC unroll 4
        for (int j = 0; j < JB; ++j) storeScaled(cp + j * 4, s[j], p.alpha, p.beta);
    }
}

}  // namespace

template <int L>
ErrCode Kernel<L>::matmulNtF32(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a,
                               size_t a_len, const uint8_t* b, size_t b_len) {
    const size_t ldc = p.ldc == 0 ? p.n : p.ldc;
    if (ldc < p.n) return kInvalid;
    if (p.m == 0 || p.n == 0) return kOk;
    size_t need;
    if (!mulOk(p.k, p.m, &need) || a_len / 4 < need) return kInvalid;
    if (!mulOk(p.k, p.n, &need) || b_len / 4 < need) return kInvalid;
    if (!stridedFits(c_len / 4, p.m, ldc, p.n)) return kInvalid;

    // B rows per pass: as many as the vector registers hold accumulators for.
    constexpr int JB = L == 16 ? 4 : 2;
    size_t j0 = 0;
    for (; j0 + JB <= p.n; j0 += JB) columns<L, JB>(p, ldc, j0, c, a, b);
    for (; j0 < p.n; ++j0) columns<L, 1>(p, ldc, j0, c, a, b);
    return kOk;
}

template struct Kernel<TZ_MATMUL_NT_LANES>;

}  // namespace tazu::TAZU_KNS::matmul_nt
