// The rules an input role obeys. A compiled builder, a package being written
// and a package being read accept exactly the same roles.
#pragma once
#include <cstddef>
#include <cstdint>

#include "graph/shape_expr.h"
#include "package/tazu_file/format.h"

namespace tazu::tazu_file {

// Why `role` does not fit the input whose template value is `value`, or null
// when it does. `aliased`: some output feeds the input; `dim_symbol_count`:
// the symbols a capacity symbol may name. The write-index, visible-end,
// positions and tokens kinds may each appear once per model: `seen_kinds`
// collects them across calls.
const char* inputRoleFault(const InputRole& role, const ValueRecord& value, bool aliased, size_t dim_symbol_count,
                           uint8_t& seen_kinds) noexcept;

}  // namespace tazu::tazu_file
