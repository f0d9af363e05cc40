// The tiling limits of one device. The CPU and every GPU device have their
// own; the storage manager keeps them in its device registry and the compiler
// tiles a program's tensors by them. Also the compile target (a policy, the
// device whose tensors a program uses and the optimizer passes allowed there)
// and the tile choosers, which turn extents and a policy into tile extents.
//
// The policy record itself lives in core (the storage area keeps policies).
#pragma once
#include <cstdint>
#include <span>

#include "core/errors.h"
#include "core/tile_policy.h"
#include "core/types.h"

namespace tazu {

// Optimizer passes; a pass set holds bit n for pass n. `sibling_products`
// moves a product up beside an earlier one of the same A, for the CPU to run
// them as one job.
enum class Pass : uint8_t {
    pointwise_conv = 0, horizontal_matmul = 1, add_norm = 2, gate = 3, alias_views = 4, sibling_products = 5
};
inline constexpr uint8_t kPassCount = 6;

struct PassSet {
    uint8_t bits = 0;

    constexpr bool has(Pass p) const noexcept { return (bits >> uint8_t(p)) & 1u; }
    constexpr PassSet with(Pass p) const noexcept { return {uint8_t(bits | (1u << uint8_t(p)))}; }
    // The passes a target of this kind runs unless told otherwise.
    static constexpr PassSet defaults(BackendKind kind) noexcept {
        return kind == BackendKind::cpu ? PassSet{0x31} : PassSet{0x1F};
    }
    friend constexpr bool operator==(PassSet, PassSet) = default;
};

// What one compilation targets; a plain record, copied by value.
struct Target {
    TilePolicy tiles;
    DeviceRef device = kHostDevice;
    PassSet passes;

    static constexpr Target init(const TilePolicy& tiles, DeviceRef device) noexcept {
        return {tiles, device, PassSet::defaults(tiles.target_kind)};
    }
    constexpr Target withPasses(PassSet p) const noexcept {
        Target t = *this;
        t.passes = p;
        return t;
    }
    constexpr bool runs(Pass p) const noexcept { return passes.has(p); }
};

// ---- tile choosers (pure; every tile is at least 1 on every axis) ----------

struct MatMulTiles {
    uint64_t tm = 1, tn = 1, tk = 1;
};
struct Conv1DTiles {
    uint64_t tl = 1, tc = 1;
};
struct Conv2DTiles {
    uint64_t th = 1, tw = 1, tc = 1;
};
struct RowTiles {
    uint64_t tm = 1, tn = 1;
};

// C[m×n] = A[m×k]·B[k×n]; `b_dtype` is B's element type.
MatMulTiles chooseMatMulTiles(const TilePolicy& p, uint64_t m, uint64_t n, uint64_t k, DType b_dtype) noexcept;
// GPU cap of the N and K tiles of a quantized B whose columns are `k` long.
uint64_t chooseQuantTileCap(const TilePolicy& p, uint64_t k, DType b_dtype) noexcept;
// Stands for the rows of A when a weight is tiled without knowing them.
uint64_t matMulMHint(const TilePolicy& p) noexcept;
Conv1DTiles chooseConv1DTiles(const TilePolicy& p, uint64_t l, uint64_t c_out) noexcept;
Conv2DTiles chooseConv2DTiles(const TilePolicy& p, uint64_t h, uint64_t w, uint64_t c_out) noexcept;
RowTiles chooseNormTiles(const TilePolicy& p, uint64_t m, uint64_t n) noexcept;
RowTiles chooseSoftmaxTiles(const TilePolicy& p, uint64_t m, uint64_t n) noexcept;
uint64_t chooseTileShape1D(const TilePolicy& p, uint64_t n) noexcept;
// Tile of the last two axes (m rows, n columns).
RowTiles chooseTileShape2DSquare(const TilePolicy& p, uint64_t m, uint64_t n) noexcept;

// Whether the tiles of `tile` over `shape` are row-major chunks of the tensor
// stored back to back, with no alignment gap between them: on the host, where
// a tensor is one buffer, every such tiling of a shape holds the same bytes,
// so a copy between two of them can be a view. False for quantized types and
// for a length mismatch.
bool tilesPackRowMajor(const TilePolicy& p, DType dtype, std::span<const uint64_t> shape,
                       std::span<const uint64_t> tile) noexcept;

// ---- tile-shape fillers -----------------------------------------------------
// Both write one tile extent per axis into `tile` (same length as `shape`); an
// empty shape or a length mismatch is InvalidArgument.

// One tile for a small tensor, otherwise the default tile rule.
Status fillTileShapeDefault(const TilePolicy& p, DType dtype, std::span<const uint64_t> shape,
                            std::span<uint64_t> tile) noexcept;
// One tile whatever the size on a GPU; fillTileShapeDefault on the CPU.
Status fillTileShapeSingleOnGpu(const TilePolicy& p, DType dtype, std::span<const uint64_t> shape,
                                std::span<uint64_t> tile) noexcept;

}  // namespace tazu
