/*
 * Turns a template into a graph for given symbol values and input shapes. Template::specialize
 * first adds a graph value for each record, giving inputs and initializers their shapes, and then
 * walks the top-level nodes. For each node Instantiate::ensureRegions builds the regions it names,
 * innermost first, and emit appends a copy with attributes resolved and region indices translated.
 * One ExprScratch serves initializer shapes and attributes alike, so an expression they share is
 * evaluated once. Node operands keep their template indices, which works because values are added
 * in template order.
 */
#include "graph/template.h"

#include <cstring>

#include "graph/infer.h"

namespace tazu {

// symbolicFields hands back pointers into `op`, so the write changes the operation itself; one
// without such fields is left alone. The span is stored, not its contents, so the array must live
// as long as the operation.
void setAttrSizes(Op& op, std::span<const uint64_t> sizes) noexcept {
    if (const std::optional<SymbolicFields> f = symbolicFields(op)) *f->sizes = sizes;
}

namespace {

void setAttrFreeDims(Op& op, FreeDims dims) noexcept {
    if (const std::optional<SymbolicFields> f = symbolicFields(op)) *f->free_dims = dims;
}

}  // namespace

Result<std::span<const ShapeTerm>> Template::inputShapeTerms(size_t index) const noexcept {
    TZ_ENSURE(index < inputs.size() && inputs[index] < values.size(), Error::InvalidArgument);
    return values[inputs[index]].shape_terms;
}

// ---------------------------------------------------------------------------
// Instantiation

Result<uint32_t> Instantiate::mapped(uint32_t r) const noexcept {
    // A region has a graph index only once it is finished, so asking before ensureRegions has run
    // for the node is an error.
    TZ_ENSURE(r < t->regions.size() && built[r] == kBuilt, Error::InvalidArgument);
    return region_map[r];
}

Result<Op> Instantiate::resolveAttr(const Op& op) noexcept {
    Op out = op;
    const std::optional<SymbolicAttr> attr = symbolicAttr(op);
    if (attr) {
        // Payload arrays belong in the graph's arena, not the template's.
        std::span<const uint64_t> sizes = attr->sizes;
        if (!attr->free_dims.empty()) {
            TZ_ENSURE(attr->free_dims.size() == sizes.size(), Error::InvalidArgument);
            uint64_t* fresh = arena->array<uint64_t>(sizes.size());
            if (!fresh) return fail(Error::OutOfMemory);
            for (size_t i = 0; i < sizes.size(); ++i) {
                const std::optional<uint32_t> e = attr->free_dims[i];
                // An axis with a free dimension takes its expression's value and the others keep
                // the stored size: sizes {0, 64} with the first entry naming an expression worth 7
                // become {7, 64}.
                fresh[i] = e ? TZ_TRY(evaluateExpr(t->dim_exprs, *e, optional, *scratch)) : sizes[i];
            }
            sizes = {fresh, sizes.size()};
        }
        setAttrSizes(out, TZ_TRY(g->dupeShape(sizes)));
        setAttrFreeDims(out, TZ_TRY(g->dupeFreeDims(attr->free_dims)));
    }
    if (op.tag == OpTag::ViewSliceND) out.view_slice_nd.starts = TZ_TRY(g->dupeShape(op.view_slice_nd.starts));
    return out;
}

Status Instantiate::ensureRegions(const Node& node) noexcept {
    if (node.op.tag == OpTag::If) {
        TZ_TRY(region(node.op.if_.then_region));
        return region(node.op.if_.else_region);
    }
    if (node.op.tag == OpTag::Loop) return region(node.op.loop.body_region);
    return ok();
}

Status Instantiate::region(uint32_t r) noexcept {
    TZ_ENSURE(r < t->regions.size(), Error::InvalidArgument);
    // Several nodes may name the same region; it is built once and they share its entry in
    // region_map.
    if (built[r] == kBuilt) return ok();
    // A stored template may name a region from inside itself, directly or
    // through others; that is a malformed file, not a deeper recursion.
    TZ_ENSURE(built[r] != kInProgress, Error::InvalidFormat);
    TZ_ENSURE(depth < kMaxRegionDepth, Error::Unsupported);
    // The mark is what exposes a cycle, so it has to be set before the nested regions are visited.
    // A failure leaves it and depth as they are, because specialize then gives up the whole
    // instance.
    built[r] = kInProgress;
    ++depth;
    const Region& src = t->regions[r];
    // Nested bodies first, so no two regions are ever open at once.
    for (const Node& n : src.nodes) TZ_TRY(ensureRegions(n));
    --depth;
    TZ_TRY(g->beginRegion());
    for (const Node& n : src.nodes) TZ_TRY(emit(n));
    // Regions close in nesting order: if region 0 holds an If over 1 and 2, the order is 1, 2, 0.
    // Graph indices can thus differ from template ones, and emit has to translate them.
    region_map[r] = TZ_TRY(g->endRegion(src.outputs));
    built[r] = kBuilt;
    return ok();
}

Status Instantiate::emit(const Node& node) noexcept {
    Node copy = node;
    copy.op = TZ_TRY(resolveAttr(node.op));
    if (copy.op.tag == OpTag::If) {
        copy.op.if_.then_region = TZ_TRY(mapped(node.op.if_.then_region));
        copy.op.if_.else_region = TZ_TRY(mapped(node.op.if_.else_region));
    } else if (copy.op.tag == OpTag::Loop) {
        copy.op.loop.body_region = TZ_TRY(mapped(node.op.loop.body_region));
    }
    return g->appendNode(copy);
}

// ---------------------------------------------------------------------------
// Specialisation

Result<Graph> Template::specialize(Allocator& a, std::span<const uint64_t> symbol_values,
                                   std::span<const uint64_t> input_shapes, std::span<const uint32_t> params_by_value,
                                   std::span<uint32_t> input_ids, std::span<uint32_t> output_ids) const noexcept {
    TZ_ENSURE(input_ids.size() == inputs.size() && output_ids.size() == outputs.size(), Error::InvalidArgument);
    Graph g = Graph::init(a);

    auto* optional = g.arena.array<std::optional<uint64_t>>(symbol_values.size());
    if (!optional && !symbol_values.empty()) return fail(Error::OutOfMemory);
    // A symbol value of 0 means unbound and is not assigned; evaluateExpr refuses an expression
    // that needs such a symbol.
    for (size_t k = 0; k < symbol_values.size(); ++k)
        if (symbol_values[k] != 0) optional[k] = symbol_values[k];
    const std::span<const std::optional<uint64_t>> syms(optional, symbol_values.size());

    ExprScratch scratch(a);
    TZ_TRY(scratch.init(dim_exprs.size()));

    size_t shape_pos = 0;
    size_t next_input = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const ValueRecord& rec = values[i];
        // Emitted nodes and output_ids use template value indices unchanged, so values must be
        // added here in record order and before any node.
        const uint32_t id = TZ_TRY(g.addValue());
        Value& v = g.values[id];
        switch (rec.source) {
            case ValueSource::public_input: {
                const size_t rank = rec.shape_terms.size();
                // input_shapes holds the inputs' sizes end to end: with ranks 2 and 3, the first
                // takes entries 0 and 1 and the second 2 to 4. shape_pos never passes the end, so
                // the subtraction cannot wrap.
                TZ_ENSURE(rank <= input_shapes.size() - shape_pos, Error::InvalidArgument);
                v.shape = TZ_TRY(g.dupeShape(input_shapes.subspan(shape_pos, rank)));
                v.dtype = rec.dtype;
                shape_pos += rank;
                // Public inputs must be listed in the order of their value records; otherwise
                // sizes would go to the wrong input.
                TZ_ENSURE(next_input < inputs.size() && inputs[next_input] == i, Error::InvalidArgument);
                input_ids[next_input++] = id;
                break;
            }
            case ValueSource::initializer: {
                const size_t rank = rec.shape_terms.size();
                // Must precede the loop, which writes one entry per axis into a fixed array of
                // MAX_RANK.
                TZ_ENSURE(rank >= 1 && rank <= Graph::MAX_RANK, Error::InvalidArgument);
                uint64_t sizes[Graph::MAX_RANK];
                for (size_t d = 0; d < rank; ++d)
                    sizes[d] = TZ_TRY(evaluateShapeTerm(dim_exprs, rec.shape_terms[d], syms, scratch));
                v.shape = TZ_TRY(g.dupeShape({sizes, rank}));
                v.dtype = rec.dtype;
                TZ_ENSURE(i < params_by_value.size() && params_by_value[i] != kNoParam, Error::InvalidArgument);
                TZ_TRY(g.bindConstant(id, params_by_value[i]));
                break;
            }
            case ValueSource::produced: break;
            default: return fail(Error::InvalidArgument);
        }
    }
    // Catches entries of `inputs` that no public input record matched, whose input_ids would be
    // unset.
    TZ_ENSURE(next_input == inputs.size(), Error::InvalidArgument);

    Instantiate inst;
    inst.t = this;
    inst.g = &g;
    inst.arena = &g.arena;
    inst.optional = syms;
    inst.scratch = &scratch;
    uint8_t* built = g.arena.array<uint8_t>(regions.size());
    uint32_t* region_map = g.arena.array<uint32_t>(regions.size());
    if (!regions.empty() && (!built || !region_map)) return fail(Error::OutOfMemory);
    inst.built = {built, regions.size()};
    inst.region_map = {region_map, regions.size()};

    for (const Node& n : nodes) {
        // emit looks up finished regions through mapped, so they have to be built before the node
        // that names them.
        TZ_TRY(inst.ensureRegions(n));
        TZ_TRY(inst.emit(n));
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
        TZ_ENSURE(outputs[k] < values.size(), Error::InvalidArgument);
        output_ids[k] = outputs[k];
    }
    return g;
}

}  // namespace tazu
