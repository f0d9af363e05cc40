// The steps without arithmetic of their own: If, Loop and Transfer, and the
// scalar reads and tensor swaps they rest on.
#pragma once
#include <cstdint>
#include <span>

#include "core/errors.h"
#include "runtime/step.h"
#include "core/tensor_store.h"

namespace tazu {
struct CpuBackend;
struct ExecutableProgram;
}  // namespace tazu

namespace tazu::cpu {

// The one value of an i32 tensor of shape [1]: the first four bytes of its
// linear tile 0, little-endian. InvalidArgument for any other tensor or a
// tile shorter than four bytes.
Result<int32_t> readI32Scalar(TensorStore store, uint32_t id) noexcept;
// True when readI32Scalar gives anything but 0.
Result<bool> readPredicate(TensorStore store, uint32_t id) noexcept;
// Exchanges the storage of a[i] and b[i] for each pair of distinct ids, in
// order; InvalidArgument when the store cannot swap. Stops at the first error.
Status swapTensorLists(TensorStore store, std::span<const uint32_t> a, std::span<const uint32_t> b) noexcept;

// `depth` counts the blocks around the step itself (0 at top level).
Status execIf(CpuBackend& cpu, const ExecutableProgram& program, const StepIf& step, TensorStore store,
              uint32_t depth) noexcept;
Status execLoop(CpuBackend& cpu, const ExecutableProgram& program, const StepLoop& step, TensorStore store,
                uint32_t depth) noexcept;
Status execTransfer(const StepTransfer& step, TensorStore store) noexcept;

}  // namespace tazu::cpu
