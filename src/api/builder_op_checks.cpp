/*
 * Turns away operand dtypes, shapes and counts that certain ops can't take, with a message naming
 * what was given. checkOperandForms picks a check by op tag, and that check looks its operands up
 * through known. An operand whose dtype or shape isn't known yet passes, so an ok result means no
 * conflict was found, not that the operands are proven to fit.
 */
#include "api/builder_op_checks.h"

#include <optional>

#include "core/shape_text.h"
#include "core/error_note.h"
#include "core/types.h"

namespace tazu::capi {
namespace {

// The span views the shape stored in the graph value, so it is good only while that value stays
// unchanged.
struct Known {
    DType dt;
    std::span<const uint64_t> shape;
};

// The dtype and shape of a value when inference has given it both.
std::optional<Known> known(const Graph& g, uint32_t id) noexcept {
    if (id >= g.values.size()) return std::nullopt;
    const Value& v = g.values[id];
    // An empty shape counts as not inferred, so a value without dimensions is never rejected by
    // these checks.
    if (!v.dtype || v.shape.empty()) return std::nullopt;
    return Known{*v.dtype, v.shape};
}

bool isQuantized(DType t) noexcept { return t == DType::q4_0 || t == DType::q8_0; }

// A known shape such as [2, 3, 4] has rank 3 and fails.
Status checkTranspose2D(const Graph& g, uint32_t x) noexcept {
    const auto v = known(g, x);
    if (!v || v->shape.size() == 2) return ok();
    return failNoted(Error::InvalidArgument, "transpose2d swaps the axes of a rank-2 value; this one is %s %s",
                     dtypeName(v->dt), ShapeText(v->shape).c_str());
}

// A plain product: an f16 B takes an f16 A; an f32 or quantized B an f32 A.
Status checkMatMul(const Graph& g, uint32_t a_id, uint32_t b_id) noexcept {
    const auto a = known(g, a_id), b = known(g, b_id);
    if (!a || !b) return ok();
    if (b->dt == DType::f16 && a->dt != DType::f16)
        return failNoted(Error::DTypeMismatch, "an f16 B takes an f16 A; A is %s: cast it to f16, or give B as f32",
                         dtypeName(a->dt));
    // With a q8_0 B and an f16 A, the test above is passed over and this one fails.
    if ((b->dt == DType::f32 || isQuantized(b->dt)) && a->dt != DType::f32)
        return failNoted(Error::DTypeMismatch, "a %s B takes an f32 A; A is %s", dtypeName(b->dt), dtypeName(a->dt));
    // A B of some other dtype gets here whatever A is.
    return ok();
}

// The product with B transposed: f32 A, f32 or q8_0 B.
Status checkMatMulNT(const Graph& g, uint32_t a_id, uint32_t b_id) noexcept {
    const auto a = known(g, a_id), b = known(g, b_id);
    // An f32 A with a q4_0 B falls through to the error, and only that B dtype adds the hint about
    // the plain product.
    if (!a || !b || (a->dt == DType::f32 && (b->dt == DType::f32 || b->dt == DType::q8_0))) return ok();
    return failNoted(Error::Unsupported,
                     "a product with B transposed takes an f32 A and an f32 or q8_0 B; A is %s, B is %s%s",
                     dtypeName(a->dt), dtypeName(b->dt),
                     b->dt == DType::q4_0 ? "; a q4_0 weight goes in a plain product as [K, N], blocked along K"
                                          : "");
}

Status checkConv(const Graph& g, const char* what, uint32_t x_id, uint32_t w_id) noexcept {
    const auto x = known(g, x_id), w = known(g, w_id);
    if (!x || !w || (x->dt == DType::f32 && w->dt == DType::f32)) return ok();
    return failNoted(Error::Unsupported, "%s takes an f32 input and weight; the input is %s, the weight %s", what,
                     dtypeName(x->dt), dtypeName(w->dt));
}

}  // namespace

// The caller must pass at least two ids for products and convolutions and one for the transpose,
// since they are indexed without a length check.
Status checkOperandForms(const Graph& g, OpTag kind, std::span<const uint32_t> in) noexcept {
    switch (kind) {
        case OpTag::ViewTranspose2D: return checkTranspose2D(g, in[0]);
        case OpTag::MatMul: return checkMatMul(g, in[0], in[1]);
        case OpTag::MatMulNT: return checkMatMulNT(g, in[0], in[1]);
        case OpTag::Conv1D: return checkConv(g, "conv1d", in[0], in[1]);
        case OpTag::Conv2D: return checkConv(g, "conv2d", in[0], in[1]);
        default: return ok();
    }
}

// Both bounds are inclusive: 0 fails, kMaxConcatInputs passes and one more fails.
Status checkConcatCount(size_t n) noexcept {
    if (n >= 1 && n <= kMaxConcatInputs) return ok();
    return failNoted(Error::InvalidArgument, "concat joins 1 to %zu values; %zu were given", kMaxConcatInputs, n);
}

}  // namespace tazu::capi
