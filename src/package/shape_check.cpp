#include "package/shape_check.h"

#include <algorithm>
#include <optional>

#include "graph/infer.h"
#include "graph/template.h"
#include "package/load.h"

namespace tazu::package_load {

namespace {

// The first two probes give every symbol a size of its own, none a small
// power of two or a common extent, so that an expression that only agrees
// with the inferred size by chance is unlikely, and a second probe tells
// fixed extents (equal under both) from symbolic ones. The others give every
// symbol one size, from 1 to 2^24 (the largest count an attribute holds), for
// graphs whose rules want equal sizes, a broadcast or a long axis (a fixed
// slice of a symbolic one): a graph that none of them lets through is taken
// as one that cannot be inferred at all.
constexpr int kProbes = 7;
uint64_t probeSize(size_t symbol, int probe) noexcept {
    constexpr uint64_t kSame[] = {1, 64, 4096, uint64_t(1) << 20, uint64_t(1) << 24};
    if (probe < 2) return (probe == 0 ? 37 : 113) + 6 * uint64_t(symbol);
    return kSame[probe - 2];
}

// The verdict of one stored value against its inferred record.
bool agrees(const ValueRecord& rec, const Value& v, std::span<const uint64_t> stored) noexcept {
    if (v.dtype && *v.dtype != rec.dtype) return false;
    if (v.shape.empty()) return true;  // not reached by inference (an unused region)
    return std::ranges::equal(stored, v.shape);
}

// One probe: the package's graph specialised and inferred with every symbol
// at its probe size. Empty when a probe proves nothing (see the header).
struct Probe {
    Allocator& a;
    const tazu_file::Package& pkg;
    const Template& t;
    bool symbolic;
    Vec<std::optional<uint64_t>> bound{a};

    Status inconclusive(Error e) const noexcept {
        if (e == Error::OutOfMemory) return fail(e);
        if (symbolic && e != Error::InvalidFormat) return ok();
        return fail(Error::InvalidFormat);
    }

    Result<std::optional<Graph>> run(int probe) noexcept {
        Vec<uint64_t> sizes(a);
        TZ_TRY(sizes.resize(pkg.dim_symbols.size()));
        TZ_TRY(bound.resize(pkg.dim_symbols.size()));
        for (size_t k = 0; k < sizes.size(); ++k) bound[k] = sizes[k] = probeSize(k, probe);

        Vec<uint64_t> input_shapes(a);
        for (uint32_t v : t.inputs) {
            Result<Vec<uint64_t>> shape = resolveShapeTermsExprs(a, t.dim_exprs, pkg.values[v].shape_terms, syms());
            if (!shape) return nothing(shape.error());
            TZ_TRY(input_shapes.appendSlice(shape->data(), shape->size()));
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
        Result<Graph> g = t.specialize(a, {sizes.data(), sizes.size()}, {input_shapes.data(), input_shapes.size()},
                                       {params.data(), params.size()}, {input_ids.data(), input_ids.size()},
                                       {output_ids.data(), output_ids.size()});
        if (!g) return nothing(g.error());
        if (Status s = infer(*g); !s) return nothing(s.error());
        return std::optional<Graph>(std::move(*g));
    }

    std::span<const std::optional<uint64_t>> syms() const noexcept { return {bound.data(), bound.size()}; }

    Result<std::optional<Graph>> nothing(Error e) const noexcept {
        TZ_TRY(inconclusive(e));
        return std::optional<Graph>();
    }
};

// A padding past both the input's extent and the dilated kernel only adds
// output that sees nothing but padding: a file that asks for it is blowing a
// small input up. Checked where the input's extent is fixed (the same under
// both probes; `other` is null for a package without symbols).
bool padFits(const Graph& g, const Graph* other, uint32_t x, uint32_t w, size_t x_from_end, size_t w_axis,
             uint64_t dilation, uint64_t pad) noexcept {
    const std::span<const uint64_t> xs = g.values[x].shape, ws = g.values[w].shape;
    if (xs.size() < x_from_end || ws.size() <= w_axis) return true;  // inference refused it already
    const uint64_t extent = xs[xs.size() - x_from_end];
    if (other) {
        const std::span<const uint64_t> os = other->values[x].shape;
        if (os.size() != xs.size() || os[os.size() - x_from_end] != extent) return true;  // symbolic
    }
    uint64_t span;  // the dilated kernel, less one
    if (__builtin_mul_overflow(ws[w_axis] - 1, dilation, &span)) return true;
    return pad <= std::max(extent, span + 1);
}

bool nodePadsFit(const Graph& g, const Graph* other, const Node& n) noexcept {
    if (n.inputs.size() < 2) return true;
    const uint32_t x = n.inputs[0], w = n.inputs[1];
    if (n.op.tag == OpTag::Conv1D) {
        const Conv1DAttrs& c = n.op.conv1d;
        return padFits(g, other, x, w, 2, 0, c.dilation, std::max(c.pad_left, c.pad_right));
    }
    if (n.op.tag == OpTag::Conv2D) {
        const Conv2DAttrs& c = n.op.conv2d;
        return padFits(g, other, x, w, 3, 0, c.dilation_h, std::max(c.pad_top, c.pad_bottom)) &&
               padFits(g, other, x, w, 2, 1, c.dilation_w, std::max(c.pad_left, c.pad_right));
    }
    return true;
}

bool hasConv(std::span<const Node> nodes) noexcept {
    return std::ranges::any_of(nodes, [](const Node& n) { return n.op.tag == OpTag::Conv1D || n.op.tag == OpTag::Conv2D; });
}

}  // namespace

Status checkStoredShapes(Allocator& a, const tazu_file::Package& pkg) noexcept {
    Vec<uint32_t> inputs(a);
    Vec<uint32_t> outputs(a);
    const Template t = TZ_TRY(templateOf(pkg, inputs, outputs));
    Probe probe{a, pkg, t, !pkg.dim_symbols.empty()};
    // The first probe the graph's rules let through; without symbols there
    // is one, and its failure is final.
    std::optional<Graph> g;
    int at = 0;
    while (!g && at < kProbes) g = TZ_TRY(probe.run(at++));
    TZ_ENSURE(g.has_value(), Error::InvalidFormat);

    for (size_t v = 0; v < pkg.values.size(); ++v) {
        const ValueRecord& rec = pkg.values[v];
        if (rec.shape_terms.empty()) continue;
        Result<Vec<uint64_t>> stored = resolveShapeTermsExprs(a, t.dim_exprs, rec.shape_terms, probe.syms());
        if (!stored) {
            TZ_TRY(probe.inconclusive(stored.error()));
            continue;
        }
        TZ_ENSURE(agrees(rec, g->values[v], {stored->data(), stored->size()}), Error::InvalidFormat);
    }

    bool convs = hasConv(pkg.nodes);
    for (const Region& r : pkg.regions) convs = convs || hasConv(r.nodes);
    if (!convs) return ok();
    // A second probe that goes through, to tell fixed extents.
    std::optional<Graph> other;
    if (probe.symbolic) {
        while (!other && at < kProbes) other = TZ_TRY(probe.run(at++));
        if (!other) return ok();
    }
    const Graph* second = other ? &*other : nullptr;
    for (const Node& n : pkg.nodes) TZ_ENSURE(nodePadsFit(*g, second, n), Error::InvalidFormat);
    for (const Region& r : pkg.regions)
        for (const Node& n : r.nodes) TZ_ENSURE(nodePadsFit(*g, second, n), Error::InvalidFormat);
    return ok();
}

}  // namespace tazu::package_load
