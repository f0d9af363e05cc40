// Kernels over q8_0 / q4_0 weights that work without dequantising into
// f32 panels: the int8 dot-product GEMM (B packed into 8-column int8 panels,
// 16-column ones in the bw form), the q8_0 matrix-vector kernels on K-major
// weights (whole, or split over K with caller-held accumulators), and the
// GEMM with a transposed q8_0 B.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"

#ifndef TAZU_KNS
#error "quant_kernels.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS {

// How a quantized kernel forms its dot products: f32 (dequantised weights and
// fused multiply-adds) or the int8 instruction in one of its encodings; avx2
// forms the same exact sums with AVX2's byte and word multiplies. The
// portable form emulates the instruction with widening multiplies; the
// library build carries it as the reference of the others. bw is the
// AVX-512 tier without VNNI: byte multiply-adds (VPMADDUBSW, VPMADDWD) on
// 512-bit registers, operands kept in the range where no word saturates.
enum class QuantDot : uint8_t { f32, vex, evex, portable, bw, avx2 };

namespace matmul_q_i8 {

inline constexpr size_t kBlockBytes = 320;  // 8 columns x 32 K values

// The packed product of the bw form pairs neighbouring 8-column panels into
// 16-column ones (a 640-byte block: 16 f32 scales, 16 column sums, then eight
// 64-byte units whose dword lane j holds four consecutive K values of column
// j), so one 512-bit load of B meets a broadcast of A. The packed tile keeps
// its size.
template <QuantDot E>
inline constexpr bool kWidePanels = E == QuantDot::bw;
inline constexpr size_t kWideBlockBytes = 2 * kBlockBytes;
inline constexpr size_t kWideHeaderBytes = 128;

// The mark of a block whose values all lie within [-8, 8] (the avx2 and bw
// forms), added to every column sum (whose magnitude is at most 32 · 128).
inline constexpr int32_t kNarrowMark = 1 << 30;

namespace wide {
inline constexpr size_t kMaxDepth = 512;  // k of the largest class
// The bw form's product over 16-column panels (qgemm_int8_wide.cpp): rows
// quantised plus 128 at aq (row r at aq + r·aq_stride, its block scales at
// ascale + r·(k/32)), C = alpha·A·B + beta·C.
void rowGroups(const uint8_t* packed_b, const uint8_t* aq, size_t aq_stride, const float* ascale,
               const MatMulParams& p, size_t ldc, uint8_t* c);
}  // namespace wide

template <size_t KC, QuantDot E>
struct Kernel {
    static_assert(!kWidePanels<E> || KC <= wide::kMaxDepth);
    static constexpr size_t MR = 4, NR = 8, KC_ = KC, NC = KC;
    static constexpr size_t KBLOCKS_MAX = KC / 32, PANELS_MAX = NC / 8;
    static constexpr size_t PB_TOTAL_BYTES = PANELS_MAX * KBLOCKS_MAX * kBlockBytes;
    static constexpr size_t AQ_ACT_BYTES = MR * KC;
    static constexpr size_t AQ_SCALE_BYTES = MR * KBLOCKS_MAX * 4;
    static constexpr size_t SCRATCH_BYTES = PB_TOTAL_BYTES + AQ_ACT_BYTES + AQ_SCALE_BYTES;

    static PackBTileQFn packBTileQ8_0;
    static PackBTileQFn packBTileQ4_0;
    static MatmulQPackedBFn matmulPackedB;
    // The same product for a few rows with B read where it lies (K-major
    // blocks, no packing), bit for bit what packing and matmulPackedB give.
    static MatmulQInPlaceFn matmulInPlaceQ8_0;
    static MatmulQInPlaceFn matmulInPlaceQ4_0;
    // Both of a pair at once: the two tiles' panels taken in turn.
    static MatmulQInPlacePairFn matmulInPlacePairQ8_0;
    static MatmulQInPlacePairFn matmulInPlacePairQ4_0;
    // Four at once (the pair's signature, four tiles): four streams.
    static MatmulQInPlacePairFn matmulInPlaceQuadQ8_0;
    static MatmulQInPlacePairFn matmulInPlaceQuadQ4_0;
    // A quantised once per tile, then products against any number of packed
    // B tiles: matmulPackedB's bits without re-quantising A per call.
    static QuantizeATileFn quantizeATile;
    static MatmulQPackedBQuantAFn matmulPackedBQuantA;
};

}  // namespace matmul_q_i8

namespace matvec_q {

inline constexpr size_t NT = 16;            // columns per pass
inline constexpr size_t MAX_DIRECT_M = 16;  // rows of the whole-K kernel
inline constexpr size_t kPreparedBlockBytes = 36;

template <int L, QuantDot E>
struct MatvecKernel {
    static MatvecFn matvecQ8_0KMajor;
    // Flags: quantise this K range of A into the prepared area (int8 forms
    // only); start the accumulators at zero; write C.
    static MatvecAccumulateFn matvecQ8_0KMajorAccumulate;
};

}  // namespace matvec_q

namespace matmul_nt_q {

template <int L, int NR>
struct Kernel {
    static MatmulNtFn matmulNtQ8_0;
};

}  // namespace matmul_nt_q

// Instances of this build: X(lanes, dot) for the matrix-vector kernel,
// I8(kc, dot) for the int8 GEMM, NTQ(lanes, nr) for the transposed kernel.
#if TAZU_TIER == 0
#define TZ_QMATVEC_INSTANCES(X) X(4, QuantDot::f32) X(8, QuantDot::portable)
#define TZ_QGEMM_I8_DOT QuantDot::portable
#define TZ_QNT_INSTANCE(X) X(4, 8)
#elif TAZU_TIER == 1
#define TZ_QMATVEC_INSTANCES(X) X(8, QuantDot::avx2)
#define TZ_QGEMM_I8_DOT QuantDot::avx2
#define TZ_QNT_INSTANCE(X) X(8, 16)
#elif TAZU_TIER == 2
#define TZ_QMATVEC_INSTANCES(X) X(8, QuantDot::vex)
#define TZ_QGEMM_I8_DOT QuantDot::vex
#define TZ_QNT_INSTANCE(X) X(8, 16)
#elif TAZU_TIER == 3
#define TZ_QMATVEC_INSTANCES(X) X(16, QuantDot::evex)
#define TZ_QGEMM_I8_DOT QuantDot::evex
#define TZ_QNT_INSTANCE(X) X(16, 32)
#else
// AVX-512 without VNNI: the same integer sums through byte multiply-adds,
// 512 bits wide (the packed product on 16-column panels).
#define TZ_QMATVEC_INSTANCES(X) X(16, QuantDot::bw)
#define TZ_QGEMM_I8_DOT QuantDot::bw
#define TZ_QGEMM_I8_WIDE_PANELS 1
#define TZ_QNT_INSTANCE(X) X(16, 32)
#endif

}  // namespace tazu::TAZU_KNS
