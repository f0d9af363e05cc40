// GEMM with a q8_0 or q4_0 B and f32 arithmetic: C = alpha*A*B + beta*C for
// one tile. A packer turns the K-major weight tile into B panels of NR = 2L
// columns (f32 scales and int8 values per 32-row block) at the start of the
// worker's scratch; the driver then copies row blocks of A behind it and runs
// 6 x NR micro-tiles. One instance per vector width L (4, 8, 16) and size
// class (KC, MC, NC). Packers live in qgemm_pack.cpp, the driver in
// qgemm_driver.cpp, the micro-kernels in qgemm_microkernel.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"

#ifndef TAZU_KNS
#error "qgemm.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS::qgemm {

inline constexpr size_t kMR = 6;
inline constexpr size_t kBlockElems = 32;
inline constexpr size_t kQ8Bytes = 34;  // f16 scale + 32 int8
inline constexpr size_t kQ4Bytes = 18;  // f16 scale + 16 bytes of nibbles
inline constexpr size_t kScratchAlignment = 32;

// One 32-row block of a B panel: NR f32 scales, then 32 rows of NR int8.
constexpr size_t kblockBytes(size_t nr) { return 36 * nr; }
constexpr size_t panelBytes(size_t kc, size_t nr) { return kc / kBlockElems * kblockBytes(nr); }
// The packed-B buffer: NC / NR panels, kc*nc*9/8 bytes whatever NR is.
constexpr size_t packedBBytes(size_t kc, size_t nc, size_t nr) { return nc / nr * panelBytes(kc, nr); }
// Packed B, then the MC x KC f32 block of A.
constexpr size_t scratchBytes(size_t kc, size_t mc, size_t nc, size_t nr) {
    return packedBBytes(kc, nc, nr) + mc * kc * 4;
}

template <int L, size_t KC, size_t MC, size_t NC>
struct Kernel {
    static constexpr size_t NR = 2 * L;
    static constexpr size_t KC_ = KC, NC_ = NC;
    static constexpr size_t KBLOCK_BYTES = kblockBytes(NR);
    static constexpr size_t PANEL_BYTES = panelBytes(KC, NR);
    static constexpr size_t PB_TOTAL_BYTES = packedBBytes(KC, NC, NR);
    static constexpr size_t SCRATCH_BYTES = scratchBytes(KC, MC, NC, NR);
    static_assert(KC % kBlockElems == 0 && NC % NR == 0 && MC % kMR == 0);
    static_assert(PB_TOTAL_BYTES % kScratchAlignment == 0, "the A block must start aligned");

    static PackBTileQFn packBTileQ8_0;
    static PackBTileQFn packBTileQ4_0;
    static MatmulQPackedBFn matmulQx0PackedB;
};

// Size classes shared by every width: {KC, MC, NC}.
#define TZ_QGEMM_CLASSES(X, L) X(L, 128, 144, 128) X(L, 256, 144, 256) X(L, 512, 240, 512)

// The library build carries every width for the candidate list (its own table
// uses width 4). The tiers use the int8 kernels in their tables and reach
// these only through the candidates.
#if TAZU_TIER == 0
#define TZ_QGEMM_INSTANCES(X) TZ_QGEMM_CLASSES(X, 4) TZ_QGEMM_CLASSES(X, 8) TZ_QGEMM_CLASSES(X, 16)
#else
#define TZ_QGEMM_INSTANCES(X)
#endif

}  // namespace tazu::TAZU_KNS::qgemm
