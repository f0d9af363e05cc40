// Shared by the matrix-product executors: operand metadata, the GEMM
// dispatch, the walk over C tiles and K tiles, and the configuration choice.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/gemm_config.h"
#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/exec/matmul_kernels.h"
#include "backend/gpu/exec/matmul_state.h"

namespace tazu::gpu_exec {

struct Metas {
    TensorMeta c, a, b;
};

// One bound buffer and the bytes of it the dispatch sees.
struct Operand {
    BufRef buf;
    uint64_t len = 0;
};

// Buffers the timing runs bind in place of the operands' tiles, so that
// timing never writes a tensor.
struct PrivateOperands {
    Operand a, b, c;
};

// Records one generated GEMM over (ceil(n / bn), ceil(m / bm)) workgroups;
// a grid beyond 65,535 in either dimension is Unsupported.
Status recordGemm(const Ctx& c, Frame& f, const Built& b, const MatmulConfig& cfg, Operand a, Operand bm, Operand cm,
                  const MatMulParams& p) noexcept;

// Records C tile `ci` of the f32 road over every K tile of A (the first
// with the step's beta, the later ones accumulating); a C tile with no K
// tiles becomes beta * C.
Status recordOutputTile(const Ctx& c, Frame& f, const Built& b, const MatmulConfig& cfg, const StepMatMulTiled& s,
                        const Metas& m, size_t ci, const PrivateOperands* priv) noexcept;

// Calls fn(a tile, b tile, beta) for each K tile of C tile `ci`; with no K
// tiles calls it once with no A and B tile.
template <class Fn>
Status forEachKTile(const Metas& m, size_t ci, float beta, Fn&& fn) noexcept {
    const size_t r = m.c.rank, ra = m.a.rank;
    size_t coords[kTileRefRank];
    TZ_ENSURE(r >= 2 && r <= kTileRefRank && ra == r, Error::ExecutionFailed);
    TZ_ENSURE(decodeTileCoords(m.c, ci, std::span<size_t>(coords, r)).has_value(), Error::ExecutionFailed);
    const size_t k_tiles = m.a.tile_counts[ra - 1];
    if (k_tiles == 0) return fn(std::optional<size_t>{}, std::optional<size_t>{}, beta);
    const std::span<const size_t> lead(coords, r - 2);
    for (size_t tk = 0; tk < k_tiles; ++tk) {
        const size_t at[2] = {coords[r - 2], tk}, bt[2] = {tk, coords[r - 1]};
        auto ai = projectTileIndex(m.a, lead, at, std::nullopt);
        auto bi = projectTileIndex(m.b, lead, bt, std::nullopt);
        TZ_ENSURE(ai && bi, Error::ExecutionFailed);
        TZ_TRY(fn(std::optional<size_t>(*ai), std::optional<size_t>(*bi), tk == 0 ? beta : 1.0f));
    }
    return ok();
}

// Whether every tile of a tensor has extents of 1 on all but its last two
// axes: each tile is then one matrix.
bool tilesAreMatrices(const TensorMeta& m) noexcept;
// The first configuration with scalar loads and bounds checks that fits the
// device (configuration 0 on the built-in list).
std::optional<size_t> firstScalarConfig(const Matmul& mm, const GpuLimits& l) noexcept;
// The configuration of a rank-2 f32 product: configuration 0 when beta is
// not 0, else TAZU_MATMUL_CONFIG, the tuning cache, or timing.
Result<size_t> chooseConfig(const Ctx& c, Frame& f, const StepMatMulTiled& s, const Metas& m) noexcept;
// The GEMM of a B-transposed product: the 128x128x16 vec4 double-buffered
// kernel when A's rows and N allow vector loads (else the first kernel that
// fits), the first scalar one otherwise; bounds-checked kernels only.
std::optional<size_t> pickNtGemmConfig(std::span<const GeneratedGemm> gens, const GpuLimits& l, uint32_t a_row,
                                       uint32_t n) noexcept;

}  // namespace tazu::gpu_exec
