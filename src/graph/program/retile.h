// Bringing an operand to the tile shape a step needs. An operand already
// tiled so is used as it is; otherwise a new tensor of the value with the
// wanted tiling is made and a ReTileCopyScalar step copies into it, unless the
// copy would be one the tile policy forbids (large tensors changing the tiling
// of their last two axes, huge batch tile grids) or the operand is
// block-quantized, which is never copied.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/types.h"
#include "core/errors.h"
#include "graph/program/lowering_context.h"
#include "graph/tile_policy.h"
#include "runtime/executable_program.h"
#include "core/vec.h"

namespace tazu {

class StorageManager;
struct TiledTensor;

// Which limit of the tile policy a copy of a tensor of `shape`, tiled as
// `cur`, into tiles `want` would break (ensureTilingScalarMaybeRetile then
// refuses it); none when the copy is allowed. Ranks below 3 have no limits.
enum class RetileLimit : uint8_t { none, last_axis, second_last_axis, batch_grid, overflow };
RetileLimit retileLimit(const TilePolicy& policy, std::span<const uint64_t> shape, const TiledTensor& cur,
                        std::span<const uint64_t> want) noexcept;

// How a note of a refused copy starts: the copy cannot name the step that
// asked for it, so the lowering puts the step before it.
inline constexpr char kCopyRefusalNote[] = "a copy of ";

// The id of a tensor of `value` tiled exactly as `want`, appending a copy
// step to `steps` when one is needed; later operands of the value then read
// the copy. InvalidArgument for a value without a (known) tensor, a tile rank
// mismatch, an overflowing count or a refused copy (trace line when
// TAZU_TRACE is on); errors of allocTensor and appendStepChecked pass through.
Result<uint32_t> ensureTilingScalarMaybeRetile(Allocator& allocator, Vec<PlacedStep>& steps, StorageManager& mgr,
                                               const TilePolicy& policy, allocation::Context& ctx, uint32_t value,
                                               DType dtype, std::span<const uint64_t> shape,
                                               std::span<const uint64_t> want) noexcept;

// The same for an operand that may be block-quantized: a q4_0 or q8_0 operand
// must already be tiled as wanted, otherwise InvalidArgument (trace line when
// TAZU_TRACE is on).
Result<uint32_t> ensureTilingMaybeRetile(Allocator& allocator, Vec<PlacedStep>& steps, StorageManager& mgr,
                                         const TilePolicy& policy, allocation::Context& ctx, uint32_t value,
                                         DType dtype, std::span<const uint64_t> shape,
                                         std::span<const uint64_t> want) noexcept;

// A 2-D weight kept in rows ([N, K]; q8_0 blocks along K) laid out once in
// columns ([K, N], blocks along K), tiled as `want`: made with the first
// compilation that asks and kept in the derived table, where later ones find
// it. As with a re-tiled weight, a package's weight then gives its storage
// back while no plan places it (its contents are read from the copy). `src`
// may be a re-tiling of the weight (storedWeight): the layout is made from,
// and found by, the weight itself, whichever step re-tiled it first.
Result<uint32_t> transposedWeight(StorageManager& mgr, const allocation::Context& ctx, uint32_t src,
                                  std::span<const uint64_t> want) noexcept;

// The weight a tensor holds: the tensor itself, or the weight it is a
// re-tiling of (made for a gather's whole rows or a product's tiles); none
// for any other derived tensor (weights merged, or laid out in columns).
std::optional<uint32_t> storedWeight(const StorageManager& mgr, uint32_t tensor) noexcept;

}  // namespace tazu
