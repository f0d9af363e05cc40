// Placement of a lowered program: every step goes to the target's backend,
// control steps learn which operands they read on the host, and on a device
// target those operands are copied into host mirrors by Transfer steps (a
// loop condition is copied again at the end of every iteration). Finally the
// program's tensor placement list names every tensor a step uses.
#pragma once
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "core/types.h"
#include "core/errors.h"
#include "runtime/executable_program.h"
#include "core/vec.h"

namespace tazu {

class StorageManager;

namespace placement {

// Places `prog` on `target_kind`. Mirrors it creates are appended to `owned`
// (and stay there on failure, for the caller to release). Errors:
// OutOfMemory, InvalidArgument.
Status place(Allocator& a, ExecutableProgram& prog, StorageManager& mgr, Vec<uint32_t>& owned,
             BackendKind target_kind) noexcept;

// Drops the placements of tensors no step names any more, keeping the order.
Status pruneOrphaned(Allocator& a, ExecutableProgram& prog) noexcept;

// Stable merge sort by ascending id; the loaded model orders its own lists
// with it too.
Status sortTensorPlacements(Allocator& a, std::span<TensorPlacement> items) noexcept;

}  // namespace placement
}  // namespace tazu
