// Program leases: a plan holds each tensor it places by its program count, so
// that derived-tensor collection keeps what a live plan needs and drops what
// no plan needs any more.
#pragma once
#include <span>

#include "core/errors.h"
#include "runtime/executable_program.h"

namespace tazu {

class StorageManager;

namespace lease {

// Restores the contents of placed tensors that only a derived tensor still
// holds, adds one program count to every placed tensor, then collects
// derived tensors. InvalidArgument for an id beyond the table or an alias of
// an alias; OutOfMemory when restoring runs out of memory.
Status acquire(StorageManager& mgr, std::span<const TensorPlacement> placements) noexcept;

// Takes one program count off every placed tensor (never below 0), then
// collects derived tensors.
void release(StorageManager& mgr, std::span<const TensorPlacement> placements) noexcept;

}  // namespace lease
}  // namespace tazu
