// The load-time check of a package's quantized product weights: a product
// reads its weight's blocks along K, so a weight blocked along another axis
// would give wrong sums. Such a package is refused at load, naming the node
// and the axis the product needs, before any weight tensor is made.
#pragma once
#include "core/allocator.h"
#include "core/errors.h"
#include "package/tazu_file/format.h"

namespace tazu::package_load {

// InvalidFormat with the node and the reason noted, for a plain or
// transposed product (in the graph or in any region) whose weight is a
// quantized initializer, or a copy of one, blocked along another axis than
// K; OutOfMemory when the table of copies cannot be made.
Status checkProductWeights(Allocator& a, const tazu_file::Package& pkg) noexcept;

}  // namespace tazu::package_load
