#include "package/product_weights.h"

#include <cstdint>
#include <optional>

#include "core/error_note.h"
#include "core/vec.h"
#include "graph/product_blocks.h"

namespace tazu::package_load {

namespace {

using tazu_file::Initializer;
using tazu_file::Package;

constexpr uint32_t kNone = UINT32_MAX;

// What a product reads through copies: the value each Copy node copies,
// by its output (kNone elsewhere). Ids out of range are the validator's to
// refuse and are left out.
void noteCopies(std::span<const Node> nodes, Vec<uint32_t>& copied) noexcept {
    for (const Node& n : nodes)
        if (n.op.tag == OpTag::Copy && !n.inputs.empty() && n.output < copied.size() && n.inputs[0] < copied.size())
            copied[n.output] = n.inputs[0];
}

// The quantized initializer value `v` holds (itself or through copies), or
// none; its value record in `rec`.
const Initializer* quantizedWeight(const Package& pkg, const Vec<uint32_t>& copied, uint32_t v,
                                   const ValueRecord*& rec) noexcept {
    // A chain of copies longer than the values would be a cycle.
    for (size_t hops = 0; v < pkg.values.size() && hops <= pkg.values.size(); ++hops) {
        const ValueRecord& r = pkg.values[v];
        if (r.source == ValueSource::initializer) {
            if (!r.initializer_index || *r.initializer_index >= pkg.initializers.size()) return nullptr;
            const Initializer& init = pkg.initializers[*r.initializer_index];
            rec = &r;
            return init.encoding.isQuantized() ? &init : nullptr;
        }
        v = copied[v];
    }
    return nullptr;
}

Status checkNodes(const Package& pkg, const Vec<uint32_t>& copied, std::span<const Node> nodes,
                  std::optional<size_t> region) noexcept {
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        const bool transposed = n.op.tag == OpTag::MatMulNT;
        if ((n.op.tag != OpTag::MatMul && !transposed) || n.inputs.size() < 2) continue;
        const ValueRecord* w = nullptr;
        const Initializer* init = quantizedWeight(pkg, copied, n.inputs[1], w);
        if (!init) continue;
        const int32_t axis = init->encoding.quantized.quant_axis;
        // An axis outside the rank is refused where the tensor is made.
        if (axis < 0 || axis >= int32_t(w->rank) || productReadsBlocks(w->dtype, w->rank, size_t(axis), transposed))
            continue;
        uint64_t dims[8];
        size_t rank = 0;
        for (const ShapeTerm& t : w->shape_terms) {
            if (rank == 8 || t.kind != ShapeTerm::Kind::constant) break;
            dims[rank++] = t.value;
        }
        char why[kErrorNoteCap];
        productBlocksReason(why, w->dtype, {dims, rank}, size_t(axis), transposed);
        if (region) noteError(Error::InvalidFormat, "region %zu node %zu (%s): %s", *region, i, opTagName(n.op.tag), why);
        else noteError(Error::InvalidFormat, "node %zu (%s): %s", i, opTagName(n.op.tag), why);
        return fail(Error::InvalidFormat);
    }
    return ok();
}

}  // namespace

Status checkProductWeights(Allocator& a, const Package& pkg) noexcept {
    Vec<uint32_t> copied(a);
    TZ_TRY(copied.resize(pkg.values.size()));
    for (uint32_t& c : copied) c = kNone;
    noteCopies(pkg.nodes, copied);
    for (const Region& r : pkg.regions) noteCopies(r.nodes, copied);
    TZ_TRY(checkNodes(pkg, copied, pkg.nodes, std::nullopt));
    for (size_t r = 0; r < pkg.regions.size(); ++r) TZ_TRY(checkNodes(pkg, copied, pkg.regions[r].nodes, r));
    return ok();
}

}  // namespace tazu::package_load
