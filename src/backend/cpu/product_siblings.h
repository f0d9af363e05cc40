// Products that read one activation (q, k and v of a layer; its gate and
// up) lie a few steps apart in a program. Run as one pool job, the workers
// go from one product's weights to the next's instead of waiting for the
// slowest of each: this finds the later products a step may take along.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "backend/cpu/exec/executors.h"
#include "core/tensor_store.h"
#include "runtime/executable_program.h"

namespace tazu {

// The steps of products run as one job: the first, then those it takes
// along from later in the list.
struct ProductGroup {
    size_t at[cpu::kMaxProductGroup] = {};  // at[0]: the first product's own step
    size_t count = 0;
};

// The later steps of a list that a group ran already, until the walk
// reaches them.
struct RanEarly {
    size_t at[cpu::kMaxProductGroup] = {};
    size_t count = 0;

    // Whether step i ran early (and forgets it).
    bool take(size_t i) noexcept {
        for (size_t k = 0; k < count; ++k)
            if (at[k] == i) {
                at[k] = at[--count];
                return true;
            }
        return false;
    }
};

// Step i (a MatMulTiled) and the later MatMulTiled steps within a few steps
// that read its A and may run in its place: no step between writes bytes
// such a product reads or writes, or reads bytes it writes (compared by the
// store's storage owner, so views and shared workspace count), and its
// output is none of the program's. Control flow ends the search. A group
// of one when nothing qualifies or the store cannot tell storage apart.
ProductGroup productGroup(const TensorStore& store, std::span<const PlacedStep> steps,
                          std::span<const uint32_t> outputs, size_t i) noexcept;

}  // namespace tazu
