// Package validation: every reference in range, every value defined once
// before it is used, shapes, roles and attributes sane. Run on every package
// the reader decodes and by the writer before it writes anything.
#pragma once
#include <span>

#include "core/errors.h"
#include "package/tazu_file/format.h"

namespace tazu::tazu_file {

// Most inputs, region outputs and loop carries one node may have.
inline constexpr size_t kMaxListed = 16;

// Success, InvalidFormat at the first broken rule, or OutOfMemory for the
// work arrays. Changes nothing.
Status validatePackage(const Package& p) noexcept;

// Whether no name occurs twice among the inputs, among the outputs, or
// between the two (the signature rule of a package); OutOfMemory for the work
// array. When not, `first` and `second` get the positions of two that share
// one (inputs first, then outputs).
Result<bool> signatureNamesDistinct(Allocator& allocator, std::span<const NamedValue> inputs,
                                    std::span<const NamedValue> outputs, size_t* first = nullptr,
                                    size_t* second = nullptr) noexcept;

// The per-operation attribute rules of one node: success or InvalidFormat.
Status validateNode(const Package& p, const Node& node) noexcept;

// Whether an operation accepts `n` inputs.
bool inputCountAllowed(const Op& op, size_t n) noexcept;

}  // namespace tazu::tazu_file
