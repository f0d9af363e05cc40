/*
 * Finds a GEMM kernel set big enough for a k by n tile, by two routes. The candidate tables are
 * indexed directly from vector width and size class, and the entry found is checked before use; a
 * tier's own table is scanned from its smallest class up. Sets are returned by value, and an empty
 * result means that nothing covers the tile.
 */
#include "backend/cpu/registry/matmul_registry.h"

#include "backend/cpu/multiversion/dispatch_table.h"

namespace tazu::cpu {

namespace {

// Index of the smallest class covering (k, n): 0 small, 1 medium, 2 large.
std::optional<size_t> classFor(size_t k, size_t n) noexcept {
    // Both sides must fit, so the larger decides: (100, 300) gives class 2, and (100, 513) none.
    static constexpr size_t kSides[kPackedVariantCount] = {128, 256, 512};
    for (size_t c = 0; c < kPackedVariantCount; ++c)
        if (k <= kSides[c] && n <= kSides[c]) return c;
    return std::nullopt;
}

std::optional<size_t> widthSlot(size_t lanes) noexcept {
    switch (lanes) {
        case 4: return 0;
        case 8: return 1;
        case 16: return 2;
        default: return std::nullopt;
    }
}

template <class Candidate>
const Candidate* pick(const Candidate* table, size_t lanes, size_t k, size_t n) noexcept {
    const auto w = widthSlot(lanes);
    const auto c = classFor(k, n);
    if (!w || !c) return nullptr;
    // Each width holds three consecutive classes: 8 lanes with a (200, 100) tile gives 1 * 3 + 1 =
    // entry 4.
    const Candidate* cand = &table[*w * kPackedVariantCount + *c];
    // The table is ordered by width then class; trust it only when it agrees.
    if (cand->kernels.tuning.lanes != lanes || cand->id != PackedVariantId(*c)) return nullptr;
    // The class bounds are only nominal; the entry's own kc and nc have the last word.
    if (k > cand->kernels.tuning.kc || n > cand->kernels.tuning.nc) return nullptr;
    return cand;
}

}  // namespace

std::optional<F32Kernels> matmul_registry::selectForTile(size_t lanes, size_t k, size_t n) noexcept {
    const F32Candidate* c = pick(matmulCandidates(), lanes, k, n);
    if (!c) return std::nullopt;
    return c->kernels;
}

std::optional<QuantKernels> matmul_q_registry::selectForTile(size_t lanes, size_t k, size_t n) noexcept {
    const QuantCandidate* c = pick(matmulQCandidates(), lanes, k, n);
    if (!c) return std::nullopt;
    return c->kernels;
}

namespace {
template <class Set>
std::optional<Set> smallestCovering(const Set (&classes)[kPackedVariantCount], size_t k, size_t n) noexcept {
    // The first match is the smallest only while the table stays ordered from small to large.
    for (const Set& s : classes)
        if (k <= s.tuning.kc && n <= s.tuning.nc) return s;
    return std::nullopt;
}
}  // namespace

std::optional<F32Kernels> selectF32FromTier(const DispatchTable& tier, size_t k, size_t n) noexcept {
    return smallestCovering(tier.matmul, k, n);
}

std::optional<QuantKernels> selectQuantFromTier(const DispatchTable& tier, size_t k, size_t n) noexcept {
    return smallestCovering(tier.matmul_q, k, n);
}

F32Kernels selectForConvOcTile(const F32Kernels& def, size_t oc) noexcept {
    // Without this, 0 channels would fit the smallest class that covers kc and could replace the
    // default.
    if (oc == 0) return def;
    if (auto s = matmul_registry::selectForTile(def.tuning.lanes, def.tuning.kc, oc)) return *s;
    return def;
}

}  // namespace tazu::cpu
