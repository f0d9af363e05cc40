// Collection of a built graph into template parts: value records with
// symbolic shapes, the tensor bound to each value, owned copies of the nodes
// and regions, named inputs and outputs, debug names, dimension symbols and
// their expressions. The records are the package's own, so the parts become
// either the tables of a package (export) or a compiled builder's template.
#pragma once
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "graph/builder.h"
#include "graph/template.h"
#include "package/tazu_file/format.h"
#include "core/vec.h"

namespace tazu::package_export {

using tazu_file::DebugName;
using tazu_file::InputRole;
using tazu_file::IoAlias;
using tazu_file::NamedValue;

// Everything is owned through `allocator`.
struct Parts {
    Allocator* allocator = nullptr;
    Vec<ValueRecord> values;     // per graph value, in value-id order; no initializer indices
    Vec<uint32_t> params;        // per graph value: its bound tensor id, or kNoParam
    std::span<Node> nodes;       // top level
    Vec<Region> regions;
    Vec<NamedValue> inputs;      // public inputs, in value-id order
    Vec<NamedValue> outputs;     // declared outputs, in declaration order
    Vec<uint32_t> input_values;
    Vec<uint32_t> output_values;
    Vec<DebugName> debug_names;  // named values, in value-id order
    Vec<tazu_file::DimSymbol> dim_symbols;
    Vec<DimExpr> dim_exprs;      // expression i is symbol i
    Vec<IoAlias> io_aliases;     // left empty by collection
    Vec<InputRole> input_roles;  // left empty by collection

    Parts() noexcept = default;
    explicit Parts(Allocator& a) noexcept;
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;
    Parts(Parts&& o) noexcept;
    Parts& operator=(Parts&& o) noexcept;
    ~Parts() { deinit(); }
    // Releases everything; safe to repeat.
    void deinit() noexcept;
    // The graph template these parts hold (views; valid while the parts live).
    Template asTemplate() const noexcept;
};

// Collects the builder's graph with the declared outputs. With
// `strict_naming` an unnamed public input is InvalidArgument; without, it is
// named "input" and its position among the public inputs. InvalidArgument
// also for no declared output, a value without a dtype or with more than 8
// axes, and a symbol declaration that does not name an axis of a public
// input with a registered name; OutOfMemory. The builder is not changed.
Result<Parts> collect(Allocator& a, const Builder& b, std::span<const NamedTensorRef> outputs,
                      bool strict_naming) noexcept;

// Owned copies of graph nodes (an empty slice allocates nothing).
Result<std::span<Node>> collectNodeSlice(Allocator& a, std::span<const Node> nodes) noexcept;

}  // namespace tazu::package_export
