// Micro-kernels of the quantized GEMM: one tile of at most 6 x NR elements of
// C = alpha*A*B + beta*C from an A micro-panel (rows KC floats apart) and one
// B panel of 32-row blocks (NR f32 scales, then 32 rows of NR int8).
//
// Per row t of a block the int8 values are widened and multiplied by their
// column's scale; that product is exact (an f16 scale has 11 significant bits,
// the integer at most 8), so every accumulator is one fused multiply-add chain
// over k in ascending order, starting at +0.0, in every variant.
//
// A row block of several micro-panels may instead widen a full panel once
// (dequantPanel) and run its tiles from those f32 weights: the same products
// and chains, so the same results.
//
// Finish per lane group of L columns: beta 0 stores alpha*acc without reading
// C; a whole group stores fma(alpha, acc, beta*C); a partial group stores
// (alpha*acc) + (beta*C) column by column, unfused.
#pragma once
#include <type_traits>

#include "backend/cpu/kernels/gemm_microkernel.h"
#include "backend/cpu/kernels/qgemm.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::qgemm {

// f(std::integral_constant<int, mr>{}) for mr in 1..6 (6 for anything above).
template <class F>
TZ_INLINE void withRows(size_t mr, F&& f) {
    switch (mr) {
        case 1: f(std::integral_constant<int, 1>{}); break;
        case 2: f(std::integral_constant<int, 2>{}); break;
        case 3: f(std::integral_constant<int, 3>{}); break;
        case 4: f(std::integral_constant<int, 4>{}); break;
        case 5: f(std::integral_constant<int, 5>{}); break;
        default: f(std::integral_constant<int, 6>{}); break;
    }
}

template <int L, size_t KC>
struct QMicro {
    using V = Vf<L>;
    using T = typename V::F;
    static constexpr size_t NR = 2 * L;
    static constexpr size_t KB = kblockBytes(NR);

    // f(k, w0, w1) for k < 32*floor(kc/32) in ascending order, with w0 and w1
    // the dequantised weights of panel columns 0..L-1 and L..NR-1 at step k:
    // int8 values widened and multiplied by their column's scale (exact). The
    // scales are loaded aligned: every k-block starts on a 32-byte boundary of
    // the packed buffer.
    template <class F>
    static TZ_INLINE void forEachWeightRow(size_t kc, const uint8_t* pb, F&& f) {
        const size_t kblocks = kc / kBlockElems;
        for (size_t kb = 0; kb < kblocks; ++kb) {
            const uint8_t* blk = pb + kb * KB;
            const float* scales = reinterpret_cast<const float*>(blk);
            const T s0 = V::load(scales);
            const T s1 = V::load(scales + L);
            const int8_t* vals = reinterpret_cast<const int8_t*>(blk + 4 * NR);
#pragma GCC unroll 4
            for (size_t t = 0; t < kBlockElems; ++t) {
                f(kb * kBlockElems + t, V::mul(V::fromI8(vals + t * NR), s0),
                  V::mul(V::fromI8(vals + t * NR + L), s1));
            }
        }
    }

    // One step of every row's chains: acc[r][g] = fma(A[r][k], w_g, acc[r][g]),
    // with a[r * KC] = A[r][k].
    template <int MR_>
    static TZ_INLINE void step(T (&acc)[MR_][2], const float* a, T w0, T w1) {
#pragma GCC unroll 6
        for (int r = 0; r < MR_; ++r) {
            const T av = V::set1(a[r * KC]);
            acc[r][0] = V::fma(av, w0, acc[r][0]);
            acc[r][1] = V::fma(av, w1, acc[r][1]);
        }
    }

    template <int MR_>
    static TZ_INLINE void clear(T (&acc)[MR_][2]) {
#pragma GCC unroll 6
        for (int r = 0; r < MR_; ++r) acc[r][0] = acc[r][1] = V::zero();
    }

    // acc[r][g] = sum over k < 32*floor(kc/32) of A[r][k] * w[k][g*L ...], one
    // fma per step.
    template <int MR_>
    static TZ_INLINE void accumulate(size_t kc, const float* pa, const uint8_t* pb, T (&acc)[MR_][2]) {
        clear<MR_>(acc);
        forEachWeightRow(kc, pb, [&](size_t k, T w0, T w1) __attribute__((always_inline)) {
            step<MR_>(acc, pa + k, w0, w1);
        });
    }

    // The panel's weights as f32, NR per step: w[k*NR + c] = scale[c] *
    // value[k][c], the same exact products the variants form on the fly.
    static TZ_INLINE void dequantPanel(size_t kc, const uint8_t* pb, float* w) {
        forEachWeightRow(kc, pb, [&](size_t k, T w0, T w1) __attribute__((always_inline)) {
            V::store(w + k * NR, w0);
            V::store(w + k * NR + L, w1);
        });
    }

    // mr x NR tile from a dequantised panel: the same chains as the variants,
    // for row blocks that reuse one panel several times.
    template <int MR_>
    static TZ_INLINE void tileFromWeights(size_t kc, float alpha, float beta, const float* pa, const float* w,
                                          uint8_t* c, size_t c_stride, size_t idx_m, size_t idx_n) {
        T acc[MR_][2];
        clear<MR_>(acc);
        const size_t steps = kc / kBlockElems * kBlockElems;
#pragma GCC unroll 4
        for (size_t k = 0; k < steps; ++k) step<MR_>(acc, pa + k, V::load(w + k * NR), V::load(w + k * NR + L));
        finishRows<MR_>(acc, c, c_stride, idx_m, idx_n, NR, alpha, beta);
    }

    static void partialFromWeights(size_t kc, float alpha, float beta, const float* pa, const float* w, uint8_t* c,
                                   size_t c_stride, size_t idx_m, size_t idx_n, size_t mr) {
        withRows(mr, [&](auto rows) {
            tileFromWeights<decltype(rows)::value>(kc, alpha, beta, pa, w, c, c_stride, idx_m, idx_n);
        });
    }

    // A whole group of L columns.
    static TZ_INLINE void finishGroup(uint8_t* p, T s, float alpha, float beta) {
        if (beta == 0.0f) {
            V::storeu(p, V::mul(V::set1(alpha), s));
        } else {
            const T bc = V::mul(V::set1(beta), V::loadu(p));
            V::storeu(p, V::fma(V::set1(alpha), s, bc));
        }
    }

    // The first `cols` (< L) columns of a group, each unfused: the f32 GEMM's
    // edge-column finish.
    static TZ_INLINE void finishPartial(uint8_t* p, T s, size_t cols, float alpha, float beta) {
        matmul::Micro<L, KC>::storeCols(p, s, cols, alpha, beta);
    }

    static TZ_INLINE void finishRow(uint8_t* row, T s0, T s1, size_t nr, float alpha, float beta) {
        if (nr >= L) {
            finishGroup(row, s0, alpha, beta);
            if (nr == NR) finishGroup(row + L * 4, s1, alpha, beta);
            else if (nr > L) finishPartial(row + L * 4, s1, nr - L, alpha, beta);
        } else {
            finishPartial(row, s0, nr, alpha, beta);
        }
    }

    template <int MR_>
    static TZ_INLINE void finishRows(T (&acc)[MR_][2], uint8_t* c, size_t c_stride, size_t idx_m, size_t idx_n,
                                     size_t nr, float alpha, float beta) {
        uint8_t* row = c + (idx_m * c_stride + idx_n) * 4;
#pragma GCC unroll 6
        for (int r = 0; r < MR_; ++r) finishRow(row + r * c_stride * 4, acc[r][0], acc[r][1], nr, alpha, beta);
    }

    template <int MR_>
    static TZ_INLINE void tile(size_t kc, float alpha, float beta, const float* pa, const uint8_t* pb,
                               uint8_t* c, size_t c_stride, size_t idx_m, size_t idx_n, size_t nr) {
        T acc[MR_][2];
        accumulate<MR_>(kc, pa, pb, acc);
        finishRows<MR_>(acc, c, c_stride, idx_m, idx_n, nr, alpha, beta);
    }

    // Full 6 x NR tile.
    static TZ_INLINE void microKernel_Qx0_Fast(size_t kc, float alpha, float beta, const float* pa,
                                               const uint8_t* pb, uint8_t* c, size_t c_stride,
                                               size_t idx_m, size_t idx_n) {
        tile<6>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, NR);
    }

    // One row of NR columns; `pa` is row 0 of a micro-panel.
    static TZ_INLINE void microKernel_Qx0_MR1_Fast(size_t kc, float alpha, float beta, const float* pa,
                                                   const uint8_t* pb, uint8_t* c, size_t c_stride,
                                                   size_t idx_m, size_t idx_n) {
        tile<1>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, NR);
    }

    // One row of nr (1..NR) columns.
    static TZ_INLINE void microKernel_Qx0_MR1(size_t kc, float alpha, float beta, const float* pa,
                                              const uint8_t* pb, uint8_t* c, size_t c_stride,
                                              size_t idx_m, size_t idx_n, size_t nr) {
        tile<1>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, nr);
    }

    // Any tile of mr (1..6) rows and nr (1..NR) columns; nothing for 0.
    static void microKernel_Qx0(size_t kc, float alpha, float beta, const float* pa, const uint8_t* pb,
                                uint8_t* c, size_t c_stride, size_t idx_m, size_t idx_n, size_t mr,
                                size_t nr) {
        if (mr == 0 || nr == 0) return;
        withRows(mr, [&](auto rows) {
            tile<decltype(rows)::value>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, nr);
        });
    }
};

}  // namespace tazu::TAZU_KNS::qgemm
