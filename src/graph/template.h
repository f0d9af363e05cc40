// A loaded model's graph with symbolic shapes, as a package stores it, and
// its specialisation into a concrete Graph for one set of dimension-symbol
// values and input shapes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "graph/graph.h"
#include "graph/shape_expr.h"

namespace tazu {

// Marks a value without a stored tensor in a params-by-value array.
inline constexpr uint32_t kNoParam = 0xFFFFFFFFu;

// Read-only views of arrays owned by the loaded model. In a template a
// present free_dims entry and a ShapeTerm expr both index `dim_exprs`.
struct Template {
    std::span<const ValueRecord> values;  // in value-id order
    std::span<const Node> nodes;          // top level; value ids are template value indices
    std::span<const Region> regions;      // bodies of If and Loop, by the ids in the nodes
    std::span<const uint32_t> inputs;     // public inputs in signature order
    std::span<const uint32_t> outputs;    // graph outputs in signature order
    std::span<const DimExpr> dim_exprs;
    uint32_t dim_symbol_count = 0;

    // Shape terms of the value behind inputs[index]; InvalidArgument when
    // either index is out of range.
    Result<std::span<const ShapeTerm>> inputShapeTerms(size_t index) const noexcept;

    // A concrete graph (owned by the caller) with one value per template
    // value under the same id. symbol_values: one value per dimension symbol,
    // 0 meaning unbound. input_shapes: the bound input shapes one after the
    // other in `inputs` order. params_by_value: per value the stored tensor id
    // or kNoParam. input_ids and output_ids (as long as `inputs` and `outputs`)
    // receive the graph's value ids. Errors: InvalidArgument, InvalidFormat (an
    // expression or region cycle), Unsupported (regions nested deeper than
    // kMaxRegionDepth), OutOfMemory; the partial graph is freed then.
    Result<Graph> specialize(Allocator& a, std::span<const uint64_t> symbol_values,
                             std::span<const uint64_t> input_shapes, std::span<const uint32_t> params_by_value,
                             std::span<uint32_t> input_ids, std::span<uint32_t> output_ids) const noexcept;
};

// The state of one specialisation.
struct Instantiate {
    enum : uint8_t { kNotBuilt = 0, kInProgress = 1, kBuilt = 2 };

    const Template* t = nullptr;
    Graph* g = nullptr;
    ArenaAllocator* arena = nullptr;
    std::span<const std::optional<uint64_t>> optional;  // per dimension symbol
    // Per template region: not built, being rebuilt (its nested regions are
    // on the way), or built. A region met again while in progress is a cycle.
    std::span<uint8_t> built;
    std::span<uint32_t> region_map;  // template region -> rebuilt region id
    ExprScratch* scratch = nullptr;  // values of evaluated expressions
    uint32_t depth = 0;              // regions currently being rebuilt

    Status emit(const Node& node) noexcept;
    Status region(uint32_t r) noexcept;
    Status ensureRegions(const Node& node) noexcept;

private:
    Result<Op> resolveAttr(const Op& op) noexcept;
    Result<uint32_t> mapped(uint32_t r) const noexcept;
};

// Puts `sizes` in place of the symbolic size array of a LayerNorm, RMSNorm,
// ViewReshape or ViewSliceND payload; other operations are left unchanged.
void setAttrSizes(Op& op, std::span<const uint64_t> sizes) noexcept;

}  // namespace tazu
