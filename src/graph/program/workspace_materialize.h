// Gives a compiled program's workspace slots their storage and moves the
// tensors it places on a GPU device onto that device (models on a GPU).
#pragma once
#include "core/types.h"
#include "core/errors.h"
#include "core/device_memory.h"
#include "runtime/executable_program.h"

namespace tazu {

class StorageManager;

// `device` is the model's device, `mem` its device memory. Slots placed on
// the CPU get host storage, the others device storage; every tensor placed
// off the CPU that is not an alias and not yet on the device moves there
// with its current tiling. Errors: InvalidArgument (an alias of an alias, a
// tensor without data to move, and every storage failure but running out of
// memory), OutOfMemory.
Status materializePlacements(StorageManager& mgr, const ExecutableProgram& prog, DeviceRef device,
                             const DeviceMemory& mem) noexcept;

}  // namespace tazu
