// The compiler's one entry point: a fully specialised graph and a target in,
// a placed step program with a planned workspace out. Phases, in order:
// inference, graph rewrites, reachability with the size check of the values
// kept, binding of external tensors, lowering of live nodes, placement, step
// passes, workspace planning and the whole-program placement check.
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

// Compiles `graph` (changed in place: inferred and rewritten) against the
// tensors of `mgr`. The program's arrays come from `allocator`; the caller
// frees them with ExecutableProgram::deinit and gives up its owned tensors
// (StorageManager::dropTensor). On failure every tensor the compilation
// created is given up.
//
// A plan of any size is compiled, unless one value it keeps (checked before
// lowering; a value only unused nodes make is never computed, so never
// checked) or its whole workspace (checked before any of it is reserved) is
// larger than this process can hold (processMemoryLimit): that is
// OutOfMemory, with an error note giving the bytes and the limit.
//
// Errors: those of inference (InvalidGraph, RankMismatch, ShapeMismatch,
// DTypeMismatch, Unsupported; traced as "[tazu][compile] infer failed" with
// TAZU_TRACE on), of the graph passes and lowering, InvalidArgument for an
// external tensor that is unknown or differs from its value in element type or
// shape and for a graph output without a tensor, OutOfMemory, and the
// placement check's InvalidProgram, MissingPlacement, PlacementMismatch,
// MissingTransfer.
Result<ExecutableProgram> compileGraph(Allocator& allocator, Graph* graph, StorageManager& mgr,
                                       Target target) noexcept;

// compileGraph for a graph that has just been inferred (infer succeeded on
// it, unchanged since): the caller tells inference's refusals from the rest.
Result<ExecutableProgram> compileInferred(Allocator& allocator, Graph* graph, StorageManager& mgr,
                                          Target target) noexcept;

// One flag per top-level node: set when the node's results reach a graph
// output, directly or through later live nodes or the regions (nested ones
// included) of live If and Loop nodes. Only fails with OutOfMemory.
Result<Vec<uint8_t>> liveNodes(Allocator& allocator, const Graph& graph) noexcept;

}  // namespace tazu
