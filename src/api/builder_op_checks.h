// Operation forms that inference would refuse with a bare error name, refused
// at the builder call instead, before any node is added, with what the
// operation takes and what it was given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/errors.h"
#include "graph/graph.h"

namespace tazu::capi {

// The most values one concat joins.
inline constexpr size_t kMaxConcatInputs = 16;

// `in` holds at least the inputs `kind` reads. Ids the graph does not hold
// are left to inference.
Status checkOperandForms(const Graph& g, OpTag kind, std::span<const uint32_t> in) noexcept;

// 1 to kMaxConcatInputs values.
Status checkConcatCount(size_t n) noexcept;

}  // namespace tazu::capi
