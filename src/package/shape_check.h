// The load-time check that a package's graph can be inferred and that its
// stored value shapes are the ones the graph gives: the graph is specialised
// with its dimension symbols set to probe sizes and inferred, and every
// stored shape (its terms evaluated with the same probe) must equal the
// inferred one, element type included. A file whose graph cannot be inferred,
// or whose stored shapes disagree with its own operations and attributes, is
// malformed, and is refused before any plan or tensor is made.
// So is a convolution padded past both its input's extent and its dilated
// kernel, where that extent is fixed (the same under a second probe): the
// padding only adds output that sees nothing, blowing a small input up.
#pragma once
#include "core/allocator.h"
#include "core/errors.h"
#include "package/tazu_file/format.h"

namespace tazu::package_load {

// InvalidFormat on a mismatch, on an expression or region cycle, and when
// the graph cannot be inferred at all: without dimension symbols, at its
// sizes; with symbols, at none of a few probes (distinct sizes, then every
// symbol 1, 64, 4096, 2^20, 2^24). A probe that the graph's own rules refuse (a slice
// longer than the probe, say) proves nothing while another goes through:
// such sizes are checked when the model is specialised for real ones, and a
// run whose shapes the graph refuses fails with InvalidArgument. OutOfMemory
// when the work graph cannot be made.
Status checkStoredShapes(Allocator& a, const tazu_file::Package& pkg) noexcept;

}  // namespace tazu::package_load
