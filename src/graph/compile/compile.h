// The compiler's one entry point: a fully specialised graph and a target in,
// a placed step program with a planned workspace out. Phases, in order:
// inference, graph rewrites, binding of external tensors, reachability,
// lowering of live nodes, placement, step passes, workspace planning and the
// whole-program placement check.
#pragma once
#include <cstdint>

#include "core/allocator.h"
#include "core/errors.h"
#include "graph/graph.h"
#include "graph/tile_policy.h"
#include "runtime/executable_program.h"
#include "core/vec.h"

namespace tazu {

class StorageManager;

// A plan is refused (InvalidArgument) before lowering when one value it
// makes, and by the workspace planner before it reserves anything when the
// whole workspace, would take more than the larger of kPlanMinByteLimit and
// kPlanBytesPerInputByte times the bytes of the graph's external tensors
// (bound inputs and weights): a stored graph whose attributes blow a small
// input up fails fast and small instead of exhausting memory.
inline constexpr uint64_t kPlanMinByteLimit = uint64_t(256) << 20;
inline constexpr uint64_t kPlanBytesPerInputByte = 256;
// The limit for `graph`, inferred.
uint64_t planByteLimit(const Graph& graph) noexcept;

// Compiles `graph` (changed in place: inferred and rewritten) against the
// tensors of `mgr`. The program's arrays come from `allocator`; the caller
// frees them with ExecutableProgram::deinit and gives up its owned tensors
// (StorageManager::dropTensor). On failure every tensor the compilation
// created is given up.
//
// Errors: those of inference (InvalidGraph, RankMismatch, ShapeMismatch,
// DTypeMismatch, Unsupported; traced as "[tazu][compile] infer failed" with
// TAZU_TRACE on), of the graph passes and lowering, InvalidArgument for an
// external tensor that is unknown or differs from its value in element type or
// shape, for a graph output without a tensor and for a plan past the byte
// limit above, OutOfMemory, and the placement check's InvalidProgram,
// MissingPlacement, PlacementMismatch, MissingTransfer.
Result<ExecutableProgram> compileGraph(Allocator& allocator, Graph* graph, StorageManager& mgr,
                                       Target target) noexcept;

// One flag per top-level node: set when the node's results reach a graph
// output, directly or through later live nodes or the regions (nested ones
// included) of live If and Loop nodes. Only fails with OutOfMemory.
Result<Vec<uint8_t>> liveNodes(Allocator& allocator, const Graph& graph) noexcept;

}  // namespace tazu
