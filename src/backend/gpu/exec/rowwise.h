// What the row-wise executors share: float element sizes, the row view of a
// device tile, the two-dimensional grid of one-workgroup-per-row kernels,
// and the cross-tile norm and softmax passes the single-tile executors hand
// split rows to.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "backend/gpu/context.h"
#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/frame.h"
#include "runtime/step.h"

namespace tazu::gpu_exec {

// The value the cross-tile passes read from their `mode` word; the CPU norm
// kernels number their modes the other way round.
enum class NormMode : uint8_t { rmsnorm = 0, layernorm = 1 };

// Rows a kernel that holds one row per workgroup takes in one dimension.
inline constexpr uint32_t kMaxRowsPerTile = kMaxGroupsPerDim;

// 4 for f32, 2 for f16; Unsupported for every other type.
Result<size_t> floatBytes(DType t) noexcept;
Status requireF32(DType t) noexcept;

// The rows of a device tile read with `dt`'s element size, row stride in
// elements; Unsupported when the tile is not a stack of rows.
Result<RowView> deviceRowViewDt(const DeviceStore::TileRef& t, DType dt) noexcept;

// (gx, gy) covering `rows` workgroups, row = x + y * gx; nothing for no rows
// or a grid of 65,536 or more in y.
struct RowGrid {
    uint32_t x = 0, y = 0;
};
std::optional<RowGrid> rowGrid(uint64_t rows) noexcept;

// Tiles about to be bound: all held (else ExecutionFailed) and each within
// the storage-binding limit (else Unsupported).
Status bindableTiles(const Ctx& c, std::span<const LentTile* const> tiles) noexcept;

template <typename P>
std::span<const uint8_t> uniformOf(const P& p) noexcept {
    return {reinterpret_cast<const uint8_t*>(&p), sizeof p};
}

// Norms and softmax over rows split across several tiles of the last axis
// (crosstile_ops.cpp); `out` is the output's metadata, already checked by
// the caller for element type and rank.
Status execNormCrossTile(const Ctx& c, Frame& f, NormMode mode, const StepLayerNormTiled& s, const TensorMeta& out,
                         const TensorMeta& gamma, const TensorMeta& beta) noexcept;
Status execSoftmaxCrossTile(const Ctx& c, Frame& f, uint32_t out, uint32_t in, const TensorMeta& out_meta) noexcept;

}  // namespace tazu::gpu_exec
