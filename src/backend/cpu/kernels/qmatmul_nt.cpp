// C = alpha·A·Bᵀ + beta·C with B as n rows of k/32 q8_0 blocks. Each element
// is one dot product: 32/L lane accumulators, each block adding
// f32(q) · (scale · A) with the product of scale and A rounded first; the
// accumulators are then added vector by vector and their lanes in order.
// The loop over B rows is outside the loop over A rows, so a B row serves all
// of A while it is in cache.
#include "backend/cpu/kernels/quant_int8.h"
#include "backend/cpu/kernels/quant_kernels.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul_nt_q {

namespace {

constexpr size_t QB = qi8::kQ8BlockBytes;

template <int L>
TZ_INLINE float dotRow(const uint8_t* arow, const uint8_t* brow, size_t kb_n) {
    using V = Vf<L>;
    using T = typename V::F;
    constexpr int CH = 32 / L;
    T acc[CH];
#pragma GCC unroll 8
    for (int ch = 0; ch < CH; ++ch) acc[ch] = V::zero();
    for (size_t kb = 0; kb < kb_n; ++kb) {
        const uint8_t* blk = brow + kb * QB;
        const T d = V::set1(halfToFloat(ldh(blk)));
        const uint8_t* ab = arow + kb * 128;
#pragma GCC unroll 8
        for (int ch = 0; ch < CH; ++ch)
            acc[ch] = V::fma(V::fromI8(blk + 2 + ch * L), V::mul(d, V::loadu(ab + ch * L * 4)), acc[ch]);
    }
    T total = acc[0];
#pragma GCC unroll 8
    for (int ch = 1; ch < CH; ++ch) total = V::add(total, acc[ch]);
    return laneSum<L>(total);
}

}  // namespace

template <int L, int NR>
ErrCode Kernel<L, NR>::matmulNtQ8_0(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len,
                                    const uint8_t* b, size_t b_len) {
    const size_t ldc = p.ldc == 0 ? p.n : p.ldc;
    if (ldc < p.n || p.k % 32 != 0) return kInvalid;
    if (p.m == 0 || p.n == 0) return kOk;
    const size_t kb_n = p.k / 32, row_bytes = kb_n * QB;
    size_t need;
    if (!mulOk(p.m, p.k, &need) || a_len / 4 < need) return kInvalid;
    if (!mulOk(p.n, row_bytes, &need) || b_len < need) return kInvalid;
    if (!stridedFits(c_len / 4, p.m, ldc, p.n)) return kInvalid;

    for (size_t j = 0; j < p.n; ++j) {
        const uint8_t* brow = b + j * row_bytes;
        if (p.m == 1 && j + 1 < p.n) _mm_prefetch(reinterpret_cast<const char*>(brow + row_bytes), _MM_HINT_T0);
        for (size_t i = 0; i < p.m; ++i)
            storeScaled(c + (i * ldc + j) * 4, dotRow<L>(a + i * p.k * 4, brow, kb_n), p.alpha, p.beta);
    }
    return kOk;
}

#define TZ_INST(L, NR) template struct Kernel<L, NR>;
TZ_QNT_INSTANCE(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::matmul_nt_q
