// Workspace planning: the tensors a compilation created share storage when
// their lifetimes do not overlap. Lifetimes come from one walk of the program
// in execution order (branch and loop-body steps before their control step);
// sharable tensors are packed best-fit into slots, every slot member borrows
// the first member's storage, and the first member gets the slot's host bytes.
#pragma once
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "core/process_memory.h"
#include "graph/program/id_table.h"
#include "runtime/executable_program.h"

namespace tazu {

class StorageManager;

namespace workspace {

// Fills prog.workspace_slots and prog.workspace_bytes from the owned tensors
// and the view aliases left by step elision, changing the storage manager
// (aliases, host reservations, released data of unused tensors, workspace
// flags). Nothing happens for an empty owned list. With TAZU_TRACE on, writes
// the "[tazu][workspace]" summary line. A workspace larger than `limit` is
// refused with OutOfMemory before any of it is reserved, with an error note
// giving its bytes and the limit. Errors: InvalidArgument, OutOfMemory.
Status plan(Allocator& a, ExecutableProgram& prog, StorageManager& mgr, std::span<const uint32_t> owned,
            const TensorAliasMap& view_alias, const MemoryLimit& limit = {}) noexcept;

// InvalidArgument when some step names two different tensors that share one
// storage (or a tensor whose backing does not resolve).
Status validateAliases(const StorageManager& mgr, const ExecutableProgram& prog) noexcept;

}  // namespace workspace
}  // namespace tazu
