#include "graph/program/broadcast_plan.h"

#include <cstddef>

namespace tazu {
namespace {

Result<uint64_t> countOf(std::span<const uint64_t> shape) noexcept {
    uint64_t n = 1;
    for (uint64_t d : shape)
        if (__builtin_mul_overflow(n, d, &n)) return fail(Error::InvalidArgument);
    return n;
}

// Extent of x on output axis k when x is aligned to the output from the right.
uint64_t alignedExtent(std::span<const uint64_t> x, size_t r, size_t k) noexcept {
    const size_t lead = r - x.size();
    return k >= lead ? x[k - lead] : 1;
}

bool equalsOutput(std::span<const uint64_t> x, std::span<const uint64_t> out) noexcept {
    if (x.size() != out.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != out[i]) return false;
    return true;
}

// True when x is 1 on a leading run of axes and equal to the output on the
// rest (axes of output extent 1 may hold 1 anywhere), with at least one
// non-trivial matching axis: one contiguous block repeated along the leading axes.
bool isContiguousSuffix(std::span<const uint64_t> x, std::span<const uint64_t> out) noexcept {
    const size_t r = out.size();
    bool seen = false;
    for (size_t k = 0; k < r; ++k) {
        const uint64_t d = alignedExtent(x, r, k);
        const uint64_t o = out[k];
        if (o != 1 && d == o) {
            seen = true;
        } else if (d != o && (d != 1 || seen)) {
            return false;
        }
    }
    return seen;
}

uint8_t broadcastAxes(std::span<const uint64_t> x, std::span<const uint64_t> out) noexcept {
    const size_t r = out.size();
    uint8_t bits = 0;
    for (size_t k = 0; k < r; ++k)
        if (alignedExtent(x, r, k) == 1 && out[k] != 1) bits |= uint8_t(1u << k);
    return bits;
}

}  // namespace

Result<ElementwiseBroadcastPlan> makeElementwiseBroadcastPlan(std::span<const uint64_t> a,
                                                              std::span<const uint64_t> b,
                                                              std::span<const uint64_t> out) noexcept {
    const size_t r = out.size();
    TZ_ENSURE(r >= 1 && r <= 8, Error::InvalidArgument);
    const bool a_scalar = TZ_TRY(countOf(a)) == 1;
    const bool b_scalar = TZ_TRY(countOf(b)) == 1;
    // An input of higher rank than the output cannot be aligned to it.
    TZ_ENSURE(a.size() <= r && b.size() <= r, Error::InvalidArgument);
    const bool a_eq = equalsOutput(a, out);
    const bool b_eq = equalsOutput(b, out);

    using K = ElementwiseBroadcastKind;
    ElementwiseBroadcastPlan plan;
    bool decided = true;
    if (a_eq && b.size() == r) {
        if (b_eq) plan.kind = K::identical;
        else if (a_scalar) plan.kind = K::scalar_a;
        else if (b_scalar) plan.kind = K::scalar_b;
        else decided = false;
    } else if (a_scalar) {
        plan.kind = K::scalar_a;
    } else if (b_scalar) {
        plan.kind = K::scalar_b;
    } else {
        decided = false;
    }

    if (!decided) {
        bool try_b = false;
        if (b_eq) {
            if (isContiguousSuffix(a, out)) plan.kind = K::contiguous_suffix_a;
            else if (a.size() == r) try_b = true;
            else plan.kind = K::generic;
        } else if (a.size() != r) {
            plan.kind = K::generic;
        } else {
            try_b = true;
        }
        if (try_b) plan.kind = a_eq && isContiguousSuffix(b, out) ? K::contiguous_suffix_b : K::generic;
    }

    plan.output_rank = uint8_t(r);
    plan.a_broadcast_axes = broadcastAxes(a, out);
    plan.b_broadcast_axes = broadcastAxes(b, out);
    return plan;
}

}  // namespace tazu
