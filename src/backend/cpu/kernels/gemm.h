// The blocked f32 GEMM family: one instance per vector width L (NR = 2L
// columns per panel, MR = 6 rows per micro-tile as callers see it; the
// AVX-512 tier also runs tiles of 8 rows) and size class (KC, MC, NC).
// Packers live in gemm_pack.cpp, tile drivers in gemm_driver.cpp, the
// micro-kernels in gemm_microkernel.h; each build instantiates the widths it
// needs (kGemmInstances).
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"
#include "core/errors.h"

#ifndef TAZU_KNS
#error "gemm.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS::matmul {

inline constexpr size_t kMR = 6;

// Bytes of per-worker scratch of an instance: packed B region, then A region.
constexpr size_t scratchBytes(size_t kc, size_t mc, size_t nc) { return (mc * kc + kc * nc) * 4; }

template <int L, size_t KC, size_t MC, size_t NC>
struct Pack {
    static constexpr size_t NR = 2 * L;
    static PackBTileF32Fn packBTileF32;
    static PackATileF32Fn packATileF32;
    static PackBTileF16Fn packBTileF16ToPackedF32;
    static PackATileF16Fn packATileF16ToPackedF32;
};

template <int L, size_t KC, size_t MC, size_t NC>
struct Driver {
    static constexpr size_t NR = 2 * L;
    static MatmulPackedBFn matmulF32PackedB;
    static MatmulPackedABFn matmulF32PackedAB;
    static MatmulTiledAFn matmulF32TiledA;
};

// Few-row products with B row-major where it lies: the packed drivers' bits
// without packing (gemm_in_place.cpp).
template <int L>
struct InPlace {
    static MatmulInPlaceFn matmulF32InPlace;
};

// Few rows of unpacked A against packed B tiles of depth KC (gemm_rows.cpp).
template <int L, size_t KC>
struct Rows {
    static constexpr size_t NR = 2 * L;
    // Rows of a block: 16 (12) sums of two vectors of columns, two B vectors
    // and a broadcast fit the 32 (16) registers.
#ifdef __AVX512F__
    static constexpr size_t kMaxRows = 8;
#else
    static constexpr size_t kMaxRows = 6;
#endif
    static MatmulRowsPackedBFn matmulF32RowsPackedB;
    // Whether the arguments of matmulF32RowsPackedB (m, n > 0) are sound.
    static bool argsFit(const RowsSegment* segs, size_t seg_count, size_t m, size_t n, const float* c,
                        size_t ldc, size_t c_len) noexcept;
};

// Rows of A through per-row pointers against packed B tiles of depth KC
// (gemm_indirect.cpp; the AVX-512 tier only).
template <int L, size_t KC>
struct Indirect {
    static MatmulIndirectFn matmulF32Indirect;
};

// Size classes shared by every width: {KC, MC, NC}.
#define TZ_GEMM_CLASSES(X, L) X(L, 128, 144, 128) X(L, 256, 144, 256) X(L, 512, 288, 512)

// Widths built here: the library build carries all three for the candidate
// tables; a tier build only its own vector width.
#if TAZU_TIER == 0
#define TZ_GEMM_INSTANCES(X) TZ_GEMM_CLASSES(X, 4) TZ_GEMM_CLASSES(X, 8) TZ_GEMM_CLASSES(X, 16)
#define TZ_GEMM_WIDTHS(X) X(4) X(8) X(16)
#elif TAZU_TIER >= 3
#define TZ_GEMM_INSTANCES(X) TZ_GEMM_CLASSES(X, 16)
#define TZ_GEMM_WIDTHS(X) X(16)
#else
#define TZ_GEMM_INSTANCES(X) TZ_GEMM_CLASSES(X, 8)
#define TZ_GEMM_WIDTHS(X) X(8)
#endif

}  // namespace tazu::TAZU_KNS::matmul
