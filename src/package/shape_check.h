// The load-time checks of a package's graph. What holds whatever the sizes
// is checked on every package: each operation's operand count, the ranks and
// element types of its operands, and the rank and element type its results
// are stored with. Sizes are checked when the model is specialised for the
// caller's shapes, except in a package without dimension symbols, whose
// graph has only its own sizes: it is inferred here, and its stored shapes
// must be the ones its operations give.
// A convolution may be padded by any count the reader admits: what a large
// padding costs is the plan's, bounded by the memory check of each run.
#pragma once
#include "core/allocator.h"
#include "core/errors.h"
#include "package/tazu_file/format.h"

namespace tazu::package_load {

// InvalidFormat with the rule broken noted for the caller's message (an
// operation's operands or results, a fixed graph that cannot be inferred, a
// stored shape); OutOfMemory when a work graph cannot be made.
Status checkStoredShapes(Allocator& a, const tazu_file::Package& pkg) noexcept;

}  // namespace tazu::package_load
