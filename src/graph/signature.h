// The rules of every operation that hold whatever the sizes: operand counts,
// operand ranks and element types, attributes that name axes or counts, and
// the rank and element type of each result, checked over a template's
// stored value records. Sizes are left to inference, which sees them only
// once a model is specialised for real input shapes; a template that passes
// here can still be refused there, but one refused here is refused for every
// size.
#pragma once
#include <cstdint>
#include <optional>

#include "graph/template.h"

namespace tazu {

// The first rule a template breaks: where, and a sentence saying which rule.
struct SignatureFault {
    uint32_t node = 0;                 // index among its list's nodes
    std::optional<uint32_t> region;    // the region holding it; top level when empty
    OpTag op = OpTag::MatMul;
    char text[160] = {};
};

// Every node of the top level and of every region, in order, checked against
// the stored records of its operands and results. The template's references
// must be in range (a validated package's are).
std::optional<SignatureFault> findSignatureFault(const Template& t) noexcept;

}  // namespace tazu
