/*
 * Judges a package's stored graph against its own operations before the model is built from it. A
 * template viewing the package's records is made first, and the size-independent signature rules
 * are tested on it. A package without dimension symbols is then specialised and inferred into a
 * temporary graph, whose values are compared with the stored records id by id. Running out of
 * memory in that second stage keeps its own error, while other failures there become InvalidFormat
 * with a note.
 */
#include "package/shape_check.h"

#include <algorithm>
#include <optional>

#include "core/error_note.h"
#include "graph/infer.h"
#include "graph/signature.h"
#include "graph/template.h"
#include "package/load.h"

namespace tazu::package_load {

namespace {

// The verdict of one stored value against its inferred record.
bool agrees(const ValueRecord& rec, const Value& v, std::span<const uint64_t> stored) noexcept {
    // The types are compared only where the graph value carries one.
    if (v.dtype && *v.dtype != rec.dtype) return false;
    if (v.shape.empty()) return true;  // not reached by inference (an unused region)
    // The rank counts too: a stored {2, 3} does not match an inferred {2, 3, 1}.
    return std::ranges::equal(stored, v.shape);
}

Status refuse(const char* fmt, auto... args) noexcept {
    noteError(Error::InvalidFormat, fmt, args...);
    return fail(Error::InvalidFormat);
}

// The graph of a package without dimension symbols, inferred at its sizes:
// the only sizes it will ever run at.
Result<Graph> inferFixed(Allocator& a, const tazu_file::Package& pkg, const Template& t) noexcept {
    // One flat list holds the extents of all inputs in template order: inputs shaped {2, 3} and
    // {4} give 2, 3, 4.
    Vec<uint64_t> input_shapes(a);
    for (uint32_t v : t.inputs) {
        const Vec<uint64_t> shape = TZ_TRY(resolveShapeTermsExprs(a, t.dim_exprs, pkg.values[v].shape_terms, {}));
        TZ_TRY(input_shapes.appendSlice(shape.data(), shape.size()));
    }
    // Inference reads no tensor: any id stands for the weights.
    Vec<uint32_t> params(a);
    TZ_TRY(params.resize(pkg.values.size()));
    for (size_t v = 0; v < pkg.values.size(); ++v)
        params[v] = pkg.values[v].source == ValueSource::initializer ? 0 : kNoParam;
    Vec<uint32_t> input_ids(a);
    Vec<uint32_t> output_ids(a);
    TZ_TRY(input_ids.resize(t.inputs.size()));
    TZ_TRY(output_ids.resize(t.outputs.size()));
    Graph g = TZ_TRY(t.specialize(a, {}, {input_shapes.data(), input_shapes.size()}, {params.data(), params.size()},
                                  {input_ids.data(), input_ids.size()}, {output_ids.data(), output_ids.size()}));
    TZ_TRY(infer(g));
    return g;
}

Status checkFixedShapes(Allocator& a, const tazu_file::Package& pkg, const Template& t, const Graph& g) noexcept {
    for (size_t v = 0; v < pkg.values.size(); ++v) {
        const ValueRecord& rec = pkg.values[v];
        // A record without shape terms is passed over whole, its dtype included.
        if (rec.shape_terms.empty()) continue;
        const Result<Vec<uint64_t>> stored = resolveShapeTermsExprs(a, t.dim_exprs, rec.shape_terms, {});
        if (!stored && stored.error() == Error::OutOfMemory) return fail(stored.error());
        // Terms that do not resolve count as a mismatch; testing `stored` first keeps the error
        // case from being dereferenced.
        if (!stored || !agrees(rec, g.values[v], {stored->data(), stored->size()}))
            return refuse("value %zu is stored with another shape than its operation gives", v);
    }
    return ok();
}

Status checkSignatures(const Template& t) noexcept {
    const std::optional<SignatureFault> f = findSignatureFault(t);
    if (!f) return ok();
    if (f->region) return refuse("region %u node %u (%s): %s", *f->region, f->node, opTagName(f->op), f->text);
    return refuse("node %u (%s): %s", f->node, opTagName(f->op), f->text);
}

}  // namespace

Status checkStoredShapes(Allocator& a, const tazu_file::Package& pkg) noexcept {
    // Declared before the template that views them, so they are destroyed after it.
    Vec<uint32_t> inputs(a);
    Vec<uint32_t> outputs(a);
    const Template t = TZ_TRY(templateOf(pkg, inputs, outputs));
    // Goes before inference because a fault found here names its node and rule, whereas a failed
    // inference gives only an error name.
    TZ_TRY(checkSignatures(t));
    if (pkg.dim_symbols.empty()) {
        Result<Graph> g = inferFixed(a, pkg, t);
        if (!g) {
            if (g.error() == Error::OutOfMemory) return fail(g.error());
            return refuse("the graph cannot be inferred at its fixed sizes: %s", errorName(g.error()));
        }
        TZ_TRY(checkFixedShapes(a, pkg, t, *g));
    }
    return ok();
}

}  // namespace tazu::package_load
