// The check every lowered step passes before it joins a step list: element
// types, ranks, shapes, tiles and scalar parameters must fit what the
// executors of its kind accept. Pure: reads the storage manager's tensor
// records and the step, changes and allocates nothing. Placements are checked
// later, for the whole program.
#pragma once
#include <cstddef>

#include "core/errors.h"
#include "runtime/step.h"

namespace tazu {

class StorageManager;

// Every violated rule, an operand id beyond the tensor table included, is
// InvalidArgument.
Status validateStep(const StorageManager& mgr, const Step& step) noexcept;

// Kept apart from shape inference's function of the same name, which reports
// its own errors.
namespace step_validation {

// Output extent of one convolution axis: (input + pads − effective kernel) /
// stride + 1. Zero kernel, stride or dilation, a padded input shorter than
// the effective kernel, or an overflow is InvalidArgument.
Result<size_t> convOutDim(size_t input, size_t kernel, size_t stride, size_t dilation, size_t pad_before,
                          size_t pad_after) noexcept;

}  // namespace step_validation

}  // namespace tazu
