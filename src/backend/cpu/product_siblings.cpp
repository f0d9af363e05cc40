#include "backend/cpu/product_siblings.h"

#include <algorithm>

namespace tazu {

namespace {

// Steps past the first product searched for its siblings: q, k and v lie
// five apart (RoPE of q and k between), gate and up two.
constexpr size_t kSearchSteps = 8;

// The storage owners a step reads and writes.
struct Touches {
    uint32_t reads[MAX_TENSOR_USES], writes[MAX_TENSOR_USES];
    size_t n_reads = 0, n_writes = 0;

    bool reads_any(std::span<const uint32_t> ids) const noexcept { return meets(reads, n_reads, ids); }
    bool writes_any(std::span<const uint32_t> ids) const noexcept { return meets(writes, n_writes, ids); }

private:
    static bool meets(const uint32_t* xs, size_t n, std::span<const uint32_t> ids) noexcept {
        for (size_t i = 0; i < n; ++i)
            if (std::find(ids.begin(), ids.end(), xs[i]) != ids.end()) return true;
        return false;
    }
};

bool touches(const TensorStore& store, const Step& step, Touches& out) noexcept {
    for (const ConstTensorUse& u : tensorUses(step)) {
        const Result<uint32_t> owner = store.storageOf(*u.id);
        if (!owner) return false;
        if (u.access != Access::write) out.reads[out.n_reads++] = *owner;
        if (u.access != Access::read) out.writes[out.n_writes++] = *owner;
    }
    return true;
}

}  // namespace

ProductGroup productGroup(const TensorStore& store, std::span<const PlacedStep> steps,
                          std::span<const uint32_t> outputs, size_t i) noexcept {
    ProductGroup g;
    g.at[g.count++] = i;
    if (i >= steps.size() || steps[i].op.tag != StepTag::MatMulTiled) return g;
    const uint32_t a = steps[i].op.matmul_tiled.a;
    const size_t end = std::min(steps.size(), i + 1 + kSearchSteps);
    // Whether a sibling exists at all before any storage is looked up.
    size_t j = i + 1;
    while (j < end && !isControlStep(steps[j].op.tag) &&
           !(steps[j].op.tag == StepTag::MatMulTiled && steps[j].op.matmul_tiled.a == a))
        ++j;
    if (j == end || isControlStep(steps[j].op.tag)) return g;

    // What the group so far reads and writes, and what the steps it skips do.
    Touches group, between;
    if (!touches(store, steps[i].op, group)) return g;
    for (size_t k = i + 1; k < end && g.count < cpu::kMaxProductGroup; ++k) {
        const Step& st = steps[k].op;
        if (isControlStep(st.tag)) break;
        Touches t;
        if (!touches(store, st, t)) break;
        if (st.tag == StepTag::MatMulTiled && st.matmul_tiled.a == a &&
            std::find(outputs.begin(), outputs.end(), st.matmul_tiled.c) == outputs.end()) {
            const std::span<const uint32_t> r(t.reads, t.n_reads), w(t.writes, t.n_writes);
            // Nothing between, nor the group, writes its operands or
            // touches its output; run together, the group's outputs must
            // not be bytes it reads either.
            if (!between.writes_any(r) && !between.writes_any(w) && !between.reads_any(w) && !group.writes_any(r) &&
                !group.writes_any(w) && !group.reads_any(w)) {
                g.at[g.count++] = k;
                for (size_t x = 0; x < t.n_reads; ++x) group.reads[group.n_reads++] = t.reads[x];
                for (size_t x = 0; x < t.n_writes; ++x) group.writes[group.n_writes++] = t.writes[x];
                continue;
            }
        }
        for (size_t x = 0; x < t.n_reads && between.n_reads < MAX_TENSOR_USES; ++x)
            between.reads[between.n_reads++] = t.reads[x];
        for (size_t x = 0; x < t.n_writes && between.n_writes < MAX_TENSOR_USES; ++x)
            between.writes[between.n_writes++] = t.writes[x];
        if (between.n_reads == MAX_TENSOR_USES || between.n_writes == MAX_TENSOR_USES) break;
    }
    return g;
}

}  // namespace tazu
