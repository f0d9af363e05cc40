/*
 * Copies a builder's graph into a Parts record whose names, nodes, regions and shape terms are its
 * own, allocated from one allocator. collect drives the steps: symbols come first because they
 * fill the per-axis table that collectValues reads, then values, inputs, outputs, debug names,
 * nodes and regions. Value ids are kept throughout, as values are copied in id order. asTemplate
 * then lends the result out as a Template, and deinit gives the memory back.
 */
#include "package/export/collect.h"

#include <cstring>

#include "core/error_note.h"
#include "graph/template.h"
#include "package/tazu_file/node_records.h"

namespace tazu::package_export {

using tazu_file::dupString;
using tazu_file::freeString;
using tazu_file::kNone;

Parts::Parts(Allocator& a) noexcept
    : allocator(&a),
      values(a),
      params(a),
      regions(a),
      inputs(a),
      outputs(a),
      input_values(a),
      output_values(a),
      debug_names(a),
      dim_symbols(a),
      dim_exprs(a),
      io_aliases(a),
      input_roles(a) {}

Parts::Parts(Parts&& o) noexcept
    : allocator(o.allocator),
      values(std::move(o.values)),
      params(std::move(o.params)),
      nodes(o.nodes),
      regions(std::move(o.regions)),
      inputs(std::move(o.inputs)),
      outputs(std::move(o.outputs)),
      input_values(std::move(o.input_values)),
      output_values(std::move(o.output_values)),
      debug_names(std::move(o.debug_names)),
      dim_symbols(std::move(o.dim_symbols)),
      dim_exprs(std::move(o.dim_exprs)),
      io_aliases(std::move(o.io_aliases)),
      input_roles(std::move(o.input_roles)) {
    // `nodes` is a plain span, so copying it leaves the source pointing at the same array; without
    // this, deinit on both objects would free the nodes twice.
    o.nodes = {};
}

Parts& Parts::operator=(Parts&& o) noexcept {
    // A self-move would otherwise free the contents before moving them.
    if (this != &o) {
        // Must come before the allocator is replaced, since the old contents belong to the old
        // one.
        deinit();
        allocator = o.allocator;
        values = std::move(o.values);
        params = std::move(o.params);
        nodes = o.nodes;
        regions = std::move(o.regions);
        inputs = std::move(o.inputs);
        outputs = std::move(o.outputs);
        input_values = std::move(o.input_values);
        output_values = std::move(o.output_values);
        debug_names = std::move(o.debug_names);
        dim_symbols = std::move(o.dim_symbols);
        dim_exprs = std::move(o.dim_exprs);
        io_aliases = std::move(o.io_aliases);
        input_roles = std::move(o.input_roles);
        o.nodes = {};
    }
    return *this;
}

void Parts::deinit() noexcept {
    if (!allocator) return;
    Allocator& a = *allocator;
    // The tazu_file helpers handle the arrays whose elements own further memory, such as names or
    // shape terms; arrays of plain ids and flags only need a reset.
    tazu_file::freeValues(a, values);
    params.reset();
    tazu_file::freeNodes(a, nodes);
    // Cleared so that a second deinit does not free the same array again.
    nodes = {};
    tazu_file::freeRegions(a, regions);
    tazu_file::freeNamedValues(a, inputs);
    tazu_file::freeNamedValues(a, outputs);
    input_values.reset();
    output_values.reset();
    tazu_file::freeDebugNames(a, debug_names);
    tazu_file::freeDimSymbols(a, dim_symbols);
    dim_exprs.reset();
    io_aliases.reset();
    input_roles.reset();
}

Template Parts::asTemplate() const noexcept {
    // The template borrows these arrays, so it is valid only while this object keeps them
    // unchanged. `params` is not part of it: Template::specialize takes that array as a separate
    // argument.
    Template t;
    t.values = {values.data(), values.size()};
    t.nodes = nodes;
    t.regions = {regions.data(), regions.size()};
    t.inputs = {input_values.data(), input_values.size()};
    t.outputs = {output_values.data(), output_values.size()};
    t.dim_exprs = {dim_exprs.data(), dim_exprs.size()};
    t.dim_symbol_count = uint32_t(dim_symbols.size());
    return t;
}

Result<std::span<Node>> collectNodeSlice(Allocator& a, std::span<const Node> nodes) noexcept {
    return tazu_file::cloneNodes(a, nodes);
}

namespace {

constexpr size_t kAxes = Graph::MAX_RANK;

bool isPublicInput(const Value& v) noexcept { return !v.producer && !v.external; }

// Symbol names and expressions, and per public-input axis the symbol declared there.
Status collectSymbols(Allocator& a, const Builder& b, Parts& parts, Vec<uint32_t>& input_expr) noexcept {
    const Graph& g = b.graph;
    TZ_TRY(parts.dim_symbols.reserve(b.symbol_names.size()));
    TZ_TRY(parts.dim_exprs.reserve(b.symbol_names.size()));
    for (size_t i = 0; i < b.symbol_names.size(); ++i) {
        TZ_TRY(parts.dim_symbols.push({TZ_TRY(dupString(a, b.symbol_names[i]))}));
        // Expression i is simply symbol i, so a symbol index also serves as an index into
        // dim_exprs. collectValues relies on this when it makes a shape term from a symbol index.
        TZ_TRY(parts.dim_exprs.push(DimExpr::sym(uint32_t(i))));
    }
    // A flat table with kAxes entries per value, indexed by id · kAxes + axis; kNone marks an axis
    // without a symbol.
    TZ_TRY(input_expr.resize(g.values.size() * kAxes));
    for (uint32_t& e : input_expr) e = kNone;
    for (const DimSymbol& d : b.dim_symbols) {
        const uint32_t id = d.tensor.value;
        // The names are string views without a terminator, so the messages print them by length
        // through %.*s, which takes an int.
        const int len = int(d.name.size());
        // The id is checked before it indexes the values. Only public inputs may carry symbols, as
        // collectValues looks them up for no other source.
        if (id >= g.values.size() || !isPublicInput(g.values[id]))
            return failNoted(Error::InvalidArgument, "size symbol '%.*s' on value %u, which is not a graph input", len,
                             d.name.data(), id);
        if (d.axis >= g.values[id].shape.size() || d.axis >= kAxes)
            return failNoted(Error::InvalidArgument, "size symbol '%.*s' on axis %llu of input value %u, of rank %zu",
                             len, d.name.data(), (unsigned long long)d.axis, id, g.values[id].shape.size());
        const std::optional<uint32_t> index = b.symbolIndex(d.name);
        TZ_ENSURE(index.has_value(), Error::InvalidArgument);
        // A later declaration on the same axis wins.
        input_expr[size_t(id) * kAxes + size_t(d.axis)] = *index;
    }
    return ok();
}

Status collectValues(Allocator& a, const Builder& b, const Vec<uint32_t>& input_expr, Parts& parts) noexcept {
    const Graph& g = b.graph;
    // Room for every value is taken first, so that a push does not fail for lack of memory after
    // the shape terms were copied and leave them without an owner.
    TZ_TRY(parts.values.reserve(g.values.size()));
    TZ_TRY(parts.params.reserve(g.values.size()));
    for (size_t id = 0; id < g.values.size(); ++id) {
        const Value& v = g.values[id];
        // The rank bound also protects the fixed `terms` array below.
        TZ_ENSURE(v.dtype.has_value() && v.shape.size() <= kAxes, Error::InvalidArgument);
        ValueRecord rec;
        rec.dtype = *v.dtype;
        rec.rank = uint8_t(v.shape.size());
        uint32_t param = kNoParam;
        ShapeTerm terms[kAxes];
        size_t n_terms = 0;
        if (v.producer) {
            // A produced value stores its rank and dtype but no terms, so n_terms stays 0.
            rec.source = ValueSource::produced;
        } else if (v.external) {
            rec.source = ValueSource::initializer;
            param = *v.external;
            for (uint64_t e : v.shape) terms[n_terms++] = ShapeTerm::constant(e);
        } else {
            rec.source = ValueSource::public_input;
            for (size_t axis = 0; axis < v.shape.size(); ++axis) {
                const uint32_t sym = input_expr[id * kAxes + axis];
                // An input of shape [8, 128] with symbol 2 on axis 0 becomes expr(2),
                // constant(128): the 8 the builder used is not stored, while an axis without a
                // symbol keeps its extent.
                terms[n_terms++] = sym != kNone ? ShapeTerm::expr(sym) : ShapeTerm::constant(v.shape[axis]);
            }
        }
        // `terms` lives on the stack for one iteration, so the record needs a copy from the
        // allocator.
        rec.shape_terms = TZ_TRY(tazu_file::dupTerms(a, {terms, n_terms}));
        TZ_TRY(parts.values.push(rec));
        TZ_TRY(parts.params.push(param));
    }
    return ok();
}

// "input" followed by a decimal position.
Result<std::string_view> defaultInputName(Allocator& a, size_t position) noexcept {
    char buf[32] = "input";
    char digits[24];
    size_t n = 0;
    // Digits come out lowest first and are written back in reverse: position 12 gives '2', '1' and
    // then "input12". The do loop makes position 0 yield one digit. A 64-bit position has at most
    // 20 digits, which fits both buffers.
    do {
        digits[n++] = char('0' + position % 10);
        position /= 10;
    } while (position != 0);
    size_t len = 5;
    while (n > 0) buf[len++] = digits[--n];
    return dupString(a, {buf, len});
}

Status collectInputs(Allocator& a, const Builder& b, bool strict_naming, Parts& parts) noexcept {
    const Graph& g = b.graph;
    // Counts public inputs, named ones included, and not value ids: if values 0 and 2 are the
    // inputs and only the first has a name, the second is called "input1".
    size_t position = 0;
    for (size_t id = 0; id < g.values.size(); ++id) {
        if (!isPublicInput(g.values[id])) continue;
        const OptName name = b.valueName(uint32_t(id));
        // With strict naming an input without a name is an error instead of getting a default one.
        TZ_ENSURE(name || !strict_naming, Error::InvalidArgument);
        const std::string_view copy = name ? TZ_TRY(dupString(a, *name)) : TZ_TRY(defaultInputName(a, position));
        const Status st = parts.inputs.push(NamedValue{copy, uint32_t(id)});
        if (!st) {
            // Nothing was reserved for this list, so the push can fail while the copied name has
            // no owner yet; releasing `parts` would not reach it.
            freeString(a, copy);
            return st;
        }
        ++position;
    }
    return ok();
}

Status collectOutputs(Allocator& a, std::span<const NamedTensorRef> outputs, Parts& parts) noexcept {
    TZ_TRY(parts.outputs.reserve(outputs.size()));
    for (const NamedTensorRef& o : outputs)
        TZ_TRY(parts.outputs.push(NamedValue{TZ_TRY(dupString(a, o.name)), o.tensor.value}));
    return ok();
}

Status collectDebugNames(Allocator& a, const Builder& b, Parts& parts) noexcept {
    for (size_t id = 0; id < b.graph.values.size(); ++id) {
        const OptName name = b.valueName(uint32_t(id));
        // Values without a name are skipped, so each entry carries its value id.
        if (!name) continue;
        const std::string_view copy = TZ_TRY(dupString(a, *name));
        const Status st = parts.debug_names.push(DebugName{copy, uint32_t(id)});
        if (!st) {
            freeString(a, copy);
            return st;
        }
    }
    return ok();
}

Status collectRegions(Allocator& a, const Graph& g, Parts& parts) noexcept {
    // Regions are copied in graph order, so the region ids held by the copied nodes still select
    // the same bodies.
    TZ_TRY(parts.regions.reserve(g.regions.size()));
    for (const Region& r : g.regions) {
        Region copy;
        copy.nodes = TZ_TRY(collectNodeSlice(a, r.nodes));
        if (!r.outputs.empty()) {
            uint32_t* outs = a.alloc<uint32_t>(r.outputs.size());
            if (!outs) {
                // The copied nodes are not in `parts` yet, so they have to be freed here.
                tazu_file::freeNodes(a, copy.nodes);
                return fail(Error::OutOfMemory);
            }
            std::memcpy(outs, r.outputs.data(), r.outputs.size_bytes());
            copy.outputs = {outs, r.outputs.size()};
        }
        TZ_TRY(parts.regions.push(copy));
    }
    return ok();
}

}  // namespace

Result<Parts> collect(Allocator& a, const Builder& b, std::span<const NamedTensorRef> outputs,
                      bool strict_naming) noexcept {
    TZ_ENSURE(!outputs.empty(), Error::InvalidArgument);
    // Everything collected so far is released with `parts` on any failure.
    Parts parts(a);
    Vec<uint32_t> input_expr(a);
    // Fills input_expr, which collectValues needs to tell symbolic axes from constant ones.
    TZ_TRY(collectSymbols(a, b, parts, input_expr));
    TZ_TRY(collectValues(a, b, input_expr, parts));
    // The table has no reader after this point, so its memory is returned before the remaining
    // copies are made.
    input_expr.reset();
    TZ_TRY(collectInputs(a, b, strict_naming, parts));
    TZ_TRY(collectOutputs(a, outputs, parts));
    // The ids are repeated in plain arrays, in the order of the named lists, because a Template
    // takes its inputs and outputs as spans of ids.
    TZ_TRY(parts.input_values.reserve(parts.inputs.size()));
    for (const NamedValue& nv : parts.inputs) TZ_TRY(parts.input_values.push(nv.value));
    TZ_TRY(parts.output_values.reserve(parts.outputs.size()));
    for (const NamedValue& nv : parts.outputs) TZ_TRY(parts.output_values.push(nv.value));
    TZ_TRY(collectDebugNames(a, b, parts));
    parts.nodes = TZ_TRY(collectNodeSlice(a, {b.graph.nodes.data(), b.graph.nodes.size()}));
    TZ_TRY(collectRegions(a, b.graph, parts));
    return parts;
}

}  // namespace tazu::package_export
