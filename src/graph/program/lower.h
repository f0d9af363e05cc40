// Lowering of graph nodes into steps. Every node becomes the steps that
// compute it; every value it touches gets a tensor in the storage manager
// (new tensors carry geometry only, the workspace plan gives them storage).
// Nodes are lowered in graph order, so a node's inputs already have tensors.
// Steps are appended with no host operands and the cpu placement; placement
// rewrites both later.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "graph/graph.h"
#include "graph/program/lowering_context.h"
#include "graph/tile_policy.h"
#include "runtime/executable_program.h"
#include "runtime/step.h"
#include "core/vec.h"

namespace tazu {

class StorageManager;

// Lowers one node into `steps`; If and Loop regions become blocks appended
// to `blocks`. Dim and Iota append nothing: their values are computed here
// and stored into their output tensors. On failure, steps and tensors already
// made for the node stay; the compilation is meant to be abandoned.
Status lowerNode(Allocator& allocator, const Graph& graph, const Node& node, StorageManager& mgr,
                 const TilePolicy& policy, allocation::Context& ctx, Vec<PlacedStep>& steps,
                 Vec<Block>& blocks) noexcept;

// lowerNode, describing the failing node (operation, error, inputs, output)
// on standard error when TAZU_TRACE is on. The entry the compiler driver and
// region lowering use.
Status lowerTraced(Allocator& allocator, const Graph& graph, const Node& node, StorageManager& mgr,
                   const TilePolicy& policy, allocation::Context& ctx, Vec<PlacedStep>& steps,
                   Vec<Block>& blocks) noexcept;

// Lowers the nodes of region `region` into a new block and returns its index
// in `blocks`. `out_tensors` (one element per region output) receives the
// tensor that holds each region output at the end of the block. With
// `aliases` (one tensor per region output), each output ends up tiled like the
// alias at its position. A region output that is not made inside the region
// (an outer value), that repeats an earlier output's tensor, or whose tensor
// holds compile-time data, is copied into a fresh tensor inside the block, so
// a block never hands out a tensor that lives on outside it. Values defined before the region point at their
// earlier tensors again afterwards.
Result<uint32_t> lowerRegionBlock(Allocator& allocator, const Graph& graph, uint32_t region, StorageManager& mgr,
                                  const TilePolicy& policy, allocation::Context& ctx, Vec<Block>& blocks,
                                  std::optional<std::span<const uint32_t>> aliases,
                                  std::span<uint32_t> out_tensors) noexcept;

}  // namespace tazu
