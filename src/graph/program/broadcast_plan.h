// How the two inputs of a binary element-wise step broadcast against its
// output, worked out once when the step is lowered so that executors can pick
// a fast path (same shapes, one scalar side, one side repeating along leading
// axes) or fall back to the per-axis walk.
#pragma once
#include <cstdint>
#include <span>

#include "core/errors.h"
#include "runtime/step.h"

namespace tazu {

// Inputs are aligned to the output from the right; a missing leading axis
// counts as extent 1. InvalidArgument when the output's rank is 0 or above 8,
// or when the element count of an input overflows.
Result<ElementwiseBroadcastPlan> makeElementwiseBroadcastPlan(std::span<const uint64_t> a,
                                                              std::span<const uint64_t> b,
                                                              std::span<const uint64_t> out) noexcept;

}  // namespace tazu
