/*
 * Works out the element type, shape and dimension-symbol names of each node's outputs, and refuses
 * nodes whose inputs do not fit the operation. infer takes the graph's nodes in list order;
 * inferNodeIn checks the input count and switches on the tag to the operation's rule. The rules
 * here read their inputs through typedIn or rankedIn, check them, and store the result with
 * setInferred. An input without an element type is refused, so a node must come after the nodes
 * that make its inputs. Names follow sizes: a rule points at source axes, and a name is copied
 * only where the extents agree.
 */
#include "graph/infer.h"

#include <cmath>

#include "core/error_note.h"
#include "core/shape_text.h"
#include "core/utils.h"
#include "graph/infer_internal.h"

namespace tazu {

using namespace infer_detail;

// ---------------------------------------------------------------------------
// Shared helpers

namespace infer_detail {

// A value without an element type has not been inferred or declared yet, so this check is what
// enforces node order. An empty (unknown) shape still passes; rules that need axes call rankedIn
// or check the rank themselves.
Result<In> typedIn(const Graph& g, uint32_t id) noexcept {
    TZ_ENSURE(id < g.values.size(), Error::InvalidGraph);
    const Value& v = g.values[id];
    TZ_ENSURE(v.dtype.has_value(), Error::InvalidGraph);
    TZ_ENSURE(v.shape.size() <= Graph::MAX_RANK, Error::InvalidGraph);
    return In{id, *v.dtype, v.shape};
}

// An empty shape means unknown, so asking for at least one axis refuses values whose shape is not
// settled yet.
Result<In> rankedIn(const Graph& g, uint32_t id) noexcept {
    In in = TZ_TRY(typedIn(g, id));
    TZ_ENSURE(in.rank() >= 1, Error::InvalidGraph);
    return in;
}

// Output axes from `keep` on get no source and so end up without a name: out_rank 3 with keep 2
// gives 0, 1, none.
AxisMap mapLeading(uint32_t out_rank, uint32_t keep) noexcept {
    AxisMap m;
    m.n = out_rank;
    for (uint32_t j = 0; j < out_rank && j < keep; ++j) m.m[j] = j;
    return m;
}

// Needs in_rank of at least 1, or the subtraction wraps; the callers deal with rank 1 before
// coming here. Dropping axis 1 of rank 3 gives the sources 0, 2.
AxisMap mapDropAxis(uint32_t in_rank, uint32_t axis) noexcept {
    AxisMap m;
    m.n = in_rank - 1;
    for (uint32_t j = 0; j < m.n; ++j) m.m[j] = j < axis ? j : j + 1;
    return m;
}

// The resized axis gets no source even if its new extent happens to equal the old one, so it
// cannot inherit a name that describes the old size.
AxisMap mapResizeAxis(uint32_t in_rank, uint32_t axis) noexcept {
    AxisMap m;
    m.n = in_rank;
    for (uint32_t j = 0; j < in_rank; ++j)
        if (j != axis) m.m[j] = j;
    return m;
}

// n & (n - 1) clears the lowest set bit, which leaves zero only for a power of two: 8 & 7 is 0, 6
// & 5 is 4.
bool isPow2AtLeast4(uint64_t n) noexcept { return n >= 4 && (n & (n - 1)) == 0; }

}  // namespace infer_detail

// Negative axes count from the end: for rank 3, -1 becomes 2, while -4 becomes -1 and is refused.
// Rank 0 has no valid axis at all.
Result<uint32_t> normalizeAxis(int64_t axis, uint64_t rank) noexcept {
    int64_t a = axis;
    if (a < 0) a += int64_t(rank);
    TZ_ENSURE(a >= 0 && uint64_t(a) < rank, Error::InvalidGraph);
    return uint32_t(a);
}

namespace {

// normalizeAxis for an operation's attribute, saying why it is refused (the
// signature check also asks normalizeAxis, as a plain question).
Result<uint32_t> axisAttr(int64_t axis, uint64_t rank) noexcept {
    const Result<uint32_t> a = normalizeAxis(axis, rank);
    if (!a)
        return failNoted(a.error(), "axis %lld is not an axis of a rank-%llu value", (long long)axis,
                         (unsigned long long)rank);
    return a;
}

bool isFloat(DType t) noexcept { return t == DType::f32 || t == DType::f16; }
bool isQuant(DType t) noexcept { return t == DType::q4_0 || t == DType::q8_0; }

// An empty shape counts as 1. The product is checked at each step, so {2^40, 2^40, 0} is refused
// although its full product is 0. `out` is written only on success.
Status shapeCount(std::span<const uint64_t> shape, uint64_t* out) noexcept {
    uint64_t n = 1;
    for (uint64_t d : shape)
        if (__builtin_mul_overflow(n, d, &n)) return fail(Error::InvalidGraph);
    *out = n;
    return ok();
}

// ---------------------------------------------------------------------------
// Symbol derivation

// Collects the symbols an output receives; the list is allocated on the first
// symbol so that an output without any keeps an empty list.
class SymList {
public:
    SymList(Graph& g, size_t rank) noexcept : g_(g), rank_(rank) {}
    // `axis` must be below the rank given to the constructor; it is not checked here, and the
    // derive loops keep to it by running over that same rank. Only the view of the name is stored,
    // so its bytes have to outlive the value.
    Status put(size_t axis, std::string_view name) noexcept {
        if (!arr_) {
            arr_ = g_.arena.array<OptName>(rank_);
            if (!arr_) return fail(Error::InvalidGraph);
        }
        arr_[axis] = name;
        return ok();
    }
    // Returns either nothing or one entry per axis, the two forms Value::dim_symbols allows.
    std::span<OptName> list() const noexcept { return arr_ ? std::span<OptName>(arr_, rank_) : std::span<OptName>(); }

private:
    Graph& g_;
    size_t rank_;
    OptName* arr_ = nullptr;
};

// Copies names position by position, but only where the extents match. With a source {2, 3} named
// N, T and an output {2, 7}, N is kept and T dropped, since 3 is not 7.
Result<std::span<OptName>> deriveLike(Graph& g, uint32_t src, std::span<const uint64_t> shape) noexcept {
    TZ_ENSURE(src < g.values.size(), Error::InvalidGraph);
    const Value& s = g.values[src];
    SymList out(g, shape.size());
    for (size_t j = 0; j < shape.size(); ++j) {
        if (j >= s.dim_symbols.size() || !s.dim_symbols[j]) continue;
        if (j >= s.shape.size() || s.shape[j] != shape[j]) continue;
        TZ_TRY(out.put(j, *s.dim_symbols[j]));
    }
    return out.list();
}

// Entry j of `map` is the source axis behind output axis j, or absent. With map {1, 0}, a source
// {4, 6} named N, T gives an output {6, 4} named T, N.
Result<std::span<OptName>> deriveMapped(Graph& g, std::span<const std::optional<uint32_t>> map, uint32_t of,
                                        std::span<const uint64_t> shape) noexcept {
    TZ_ENSURE(of < g.values.size(), Error::InvalidGraph);
    const Value& s = g.values[of];
    // A source without names ends here, before the map's length is compared with the shape.
    if (s.dim_symbols.empty()) return std::span<OptName>();
    TZ_ENSURE(map.size() == shape.size(), Error::InvalidGraph);
    SymList out(g, shape.size());
    for (size_t j = 0; j < shape.size(); ++j) {
        if (!map[j]) continue;
        uint32_t m = *map[j];
        if (m >= s.dim_symbols.size() || !s.dim_symbols[m]) continue;
        // A mapped axis can still differ in size: a matmul whose A has batch extent 1 and B 5
        // yields 5, and the name of A's 1 must not move onto it.
        if (m >= s.shape.size() || s.shape[m] != shape[j]) continue;
        TZ_TRY(out.put(j, *s.dim_symbols[m]));
    }
    return out.list();
}

// Lines the two shapes up at their last axes and picks one name per output axis. An axis that one
// operand lacks counts as extent 1 without a name.
Result<std::span<OptName>> deriveBroadcast(Graph& g, uint32_t a, uint32_t b, std::span<const uint64_t> shape) noexcept {
    TZ_ENSURE(a < g.values.size() && b < g.values.size(), Error::InvalidGraph);
    const Value& va = g.values[a];
    const Value& vb = g.values[b];
    size_t ra = va.shape.size(), rb = vb.shape.size();
    size_t r = ra > rb ? ra : rb;
    TZ_ENSURE(shape.size() == r, Error::InvalidGraph);
    // Symbols count only when the list covers every axis.
    bool syms_a = va.dim_symbols.size() == ra;
    bool syms_b = vb.dim_symbols.size() == rb;
    SymList out(g, r);
    for (size_t j = 0; j < r; ++j) {
        uint64_t da = 1, db = 1;
        OptName sa, sb;
        // With ra 2 and r 4, axes 0 and 1 are padding, and axis 2 reads i = 2 + 2 - 4 = 0.
        if (j + ra >= r) {
            size_t i = j + ra - r;
            da = va.shape[i];
            if (syms_a) sa = va.dim_symbols[i];
        }
        if (j + rb >= r) {
            size_t i = j + rb - r;
            db = vb.shape[i];
            if (syms_b) sb = vb.dim_symbols[i];
        }
        OptName res;
        if (da == 1 && db == 1) {
            // Two different names on extents of 1 leave no way to tell which one the result should
            // carry, so the node is refused instead of picking one.
            if (sa && sb && *sa != *sb) return fail(Error::Unsupported);
            res = sa ? sa : sb;
        } else if (da == db) {
            // On equal extents above 1 a name survives only if both operands carry one; the result
            // then takes a's.
            if (sa && sb) res = sa;
        } else if (da == 1) {
            // The side of extent 1 is stretched, so the size, and with it the name, comes from the
            // other side.
            res = sb;
        } else if (db == 1) {
            res = sa;
        } else {
            return fail(Error::ShapeMismatch);
        }
        if (res) TZ_TRY(out.put(j, *res));
    }
    return out.list();
}

// ---------------------------------------------------------------------------
// Rules of the matrix, element-wise, row-wise, reduction, view, index, gather
// and scatter operations. Each follows its check order exactly: the first
// failing check decides the error.

Status inferMatMul(Graph& g, const Node& node) noexcept {
    // The output is the broadcast leading axes, then A's second-to-last extent, then B's last: A
    // {5, 2, 3} and B {3, 4} give {5, 2, 4}. Both inputs are looked up before either is tested,
    // and a failure of either gives the same InvalidGraph.
    auto ra = typedIn(g, node.inputs[0]);
    auto rb = typedIn(g, node.inputs[1]);
    TZ_ENSURE(ra && rb, Error::InvalidGraph);
    const In& a = *ra;
    const In& b = *rb;
    const auto refuse = [&](Error e, const char* why) {
        return failNoted(e, "matmul of A %s and B %s: %s", ShapeText(a.shape).c_str(), ShapeText(b.shape).c_str(),
                         why);
    };
    if (a.rank() < 2 || b.rank() < 2) return refuse(Error::InvalidGraph, "both take two axes or more");
    if (a.rank() < b.rank()) return refuse(Error::RankMismatch, "B has more axes than A");
    Dims out;
    // The rank checks above keep this and `lag` from wrapping below zero.
    uint32_t batch = a.rank() - 2;
    uint32_t lag = a.rank() - b.rank();  // B's batch axes line up with A's last ones
    for (uint32_t i = 0; i < batch; ++i) {
        uint64_t da = a[i];
        // With A of rank 4 and B of rank 3, lag is 1: axis 0 has no partner in B and counts as 1,
        // axis 1 meets b[0].
        uint64_t db = i >= lag ? b[i - lag] : 1;
        if (da != 1 && db != 1 && da != db) return refuse(Error::ShapeMismatch, "their leading axes do not broadcast");
        out.push(da > db ? da : db);
    }
    if (a[a.rank() - 1] != b[b.rank() - 2])
        return refuse(Error::ShapeMismatch, "A's last extent is not the extent of B's second-to-last axis");
    // setInferred makes this check too, but the f16 case below reads the output value before
    // getting there.
    TZ_ENSURE(node.output < g.values.size(), Error::InvalidGraph);
    DType dt;
    // B's type decides: quantized or f32 weights need an f32 A, and only f16 with f16 leaves a
    // choice of output type.
    switch (b.dt) {
        case DType::q4_0:
        case DType::q8_0:
        case DType::f32:
            TZ_ENSURE(a.dt == DType::f32, Error::DTypeMismatch);
            dt = DType::f32;
            break;
        case DType::f16: {
            TZ_ENSURE(a.dt == DType::f16, Error::DTypeMismatch);
            // f16 products may be declared to accumulate into f32.
            std::optional<DType> have = g.values[node.output].dtype;
            // An undeclared output becomes f16. A declared f32 or f16 is handed back unchanged, so
            // the type check in setInferred passes.
            if (!have) dt = DType::f16;
            else if (*have == DType::f32 || *have == DType::f16) dt = *have;
            else return fail(Error::DTypeMismatch);
            break;
        }
        default: return fail(Error::Unsupported);
    }
    out.push(a[a.rank() - 2]);
    out.push(b[b.rank() - 1]);
    // Names come from A alone, for all axes but the last. The last extent is B's, and a mapping
    // has a single source value, so that axis stays unnamed.
    AxisMap m = mapLeading(a.rank(), a.rank() - 1);
    return setInferred(g, node.output, dt, out.span(), Symbols::mapped(m.span(), a.id));
}

Status inferMatMulNT(Graph& g, const Node& node) noexcept {
    // B is held transposed, with the shared extent last: A {5, 2, 32} and B {7, 32} give {5, 2,
    // 7}. B has exactly two axes, so no batch axes need broadcasting.
    auto ra = typedIn(g, node.inputs[0]);
    auto rb = typedIn(g, node.inputs[1]);
    TZ_ENSURE(ra && rb, Error::InvalidGraph);
    const In& a = *ra;
    const In& b = *rb;
    TZ_ENSURE(a.rank() >= 2 && b.rank() == 2, Error::InvalidGraph);
    TZ_ENSURE(std::isfinite(node.op.matmul_nt.alpha) && std::isfinite(node.op.matmul_nt.beta), Error::InvalidGraph);
    TZ_ENSURE(a.dt == DType::f32, Error::Unsupported);
    TZ_ENSURE(b.dt == DType::f32 || b.dt == DType::q8_0, Error::Unsupported);
    uint64_t k = a[a.rank() - 1];
    if (k != b[1])
        return failNoted(Error::ShapeMismatch, "matmul of A %s and B %s transposed: A's last extent is not B's",
                         ShapeText(a.shape).c_str(), ShapeText(b.shape).c_str());
    // Only a q8_0 B restricts the shared extent: 64 passes, 48 is refused, and an f32 B takes
    // either.
    TZ_ENSURE(b.dt != DType::q8_0 || k % 32 == 0, Error::Unsupported);
    Dims out;
    for (uint32_t i = 0; i + 1 < a.rank(); ++i) out.push(a[i]);
    out.push(b[0]);
    AxisMap m = mapLeading(a.rank(), a.rank() - 1);
    return setInferred(g, node.output, DType::f32, out.span(), Symbols::mapped(m.span(), a.id));
}

Status inferElemwiseBinary(Graph& g, const Node& node) noexcept {
    auto ra = rankedIn(g, node.inputs[0]);
    auto rb = rankedIn(g, node.inputs[1]);
    TZ_ENSURE(ra && rb, Error::InvalidGraph);
    const In& a = *ra;
    const In& b = *rb;
    // There is no implicit promotion, not even from f16 to f32; the graph has to hold a Cast node.
    if (a.dt != b.dt)
        return failNoted(Error::DTypeMismatch, "element-wise operands of two types, %s and %s: cast one",
                         dtypeName(a.dt), dtypeName(b.dt));
    TZ_ENSURE(!isQuant(a.dt) && a.dt != DType::i8, Error::Unsupported);
    ElemwiseBinaryOp op = node.op.elemwise_binary.op;
    // `gate` only exists in fused steps; anything past it is no operator at all.
    TZ_ENSURE(uint8_t(op) < uint8_t(ElemwiseBinaryOp::gate), Error::Unsupported);
    Dims out;
    uint32_t r = a.rank() > b.rank() ? a.rank() : b.rank();
    for (uint32_t j = 0; j < r; ++j) {
        // Shapes line up at their last axes and missing leading axes count as 1: {4, 1, 3} with
        // {2, 3} gives {4, 2, 3}.
        uint64_t da = j + a.rank() >= r ? a[j + a.rank() - r] : 1;
        uint64_t db = j + b.rank() >= r ? b[j + b.rank() - r] : 1;
        if (da != 1 && db != 1 && da != db)
            return failNoted(Error::ShapeMismatch,
                             "element-wise operands %s and %s do not broadcast: extents %llu and %llu meet at axis %u",
                             ShapeText(a.shape).c_str(), ShapeText(b.shape).c_str(), (unsigned long long)da,
                             (unsigned long long)db, j);
        out.push(da > db ? da : db);
    }
    // The result keeps the operands' type, so a comparison yields i32 as well. This comes after
    // the broadcast loop, so a shape mismatch is the error reported when both are wrong.
    if (isComparison(op)) TZ_ENSURE(a.dt == DType::i32, Error::Unsupported);
    return setInferred(g, node.output, a.dt, out.span(), Symbols::broadcast(a.id, b.id));
}

Status inferUnaryLike(Graph& g, const Node& node) noexcept {  // Unary
    // The operator in the payload plays no part: type and shape pass through whichever it is.
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    TZ_ENSURE(isFloat(x.dt), Error::Unsupported);
    return setInferred(g, node.output, x.dt, x.shape, Symbols::like(x.id));
}

Status inferSoftmax(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    TZ_ENSURE(isFloat(x.dt), Error::Unsupported);
    // The axis is only validated; it does not affect the output's shape.
    TZ_TRY(axisAttr(node.op.softmax.axis, x.rank()));
    return setInferred(g, node.output, x.dt, x.shape, Symbols::like(x.id));
}

Status inferNorm(Graph& g, const Node& node, const NormAttrs& attrs) noexcept {
    auto rx = rankedIn(g, node.inputs[0]);
    auto rg = rankedIn(g, node.inputs[1]);
    auto rb = rankedIn(g, node.inputs[2]);
    TZ_ENSURE(rx && rg && rb, Error::InvalidGraph);
    const In& x = *rx;
    const In& gamma = *rg;
    const In& beta = *rb;
    // Runs before the float check, so mixed types give DTypeMismatch even when one of them is
    // unsupported.
    TZ_ENSURE(x.dt == gamma.dt && x.dt == beta.dt, Error::DTypeMismatch);
    TZ_ENSURE(isFloat(x.dt), Error::Unsupported);
    std::span<const uint64_t> ns = attrs.normalized_shape;
    TZ_ENSURE(!ns.empty(), Error::InvalidGraph);
    size_t n = ns.size();
    const auto refuse = [&](Error e) {
        return failNoted(e, "a norm over trailing axes %s takes x, gamma and beta ending in them; x is %s, gamma %s, "
                         "beta %s",
                         ShapeText(ns).c_str(), ShapeText(x.shape).c_str(), ShapeText(gamma.shape).c_str(),
                         ShapeText(beta.shape).c_str());
    };
    // gamma and beta have exactly the normalized axes. For x {8, 16, 32} normalized over {32},
    // both must be {32}. This and the next check also keep the indexing in the loop in range.
    if (gamma.rank() != n || beta.rank() != n) return refuse(Error::ShapeMismatch);
    if (x.rank() < n) return refuse(Error::RankMismatch);
    for (size_t i = 0; i < n; ++i) {
        uint64_t e = x[x.rank() - n + i];
        if (e != ns[i] || e != gamma[i] || e != beta[i]) return refuse(Error::ShapeMismatch);
    }
    return setInferred(g, node.output, x.dt, x.shape, Symbols::like(x.id));
}

// Shape for results with no axis left. An empty shape would mean unknown, and rankedIn would
// refuse the value as an input of a later node.
const uint64_t kOne[1] = {1};

Status inferReduce(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    TZ_ENSURE(!isQuant(x.dt), Error::Unsupported);
    if (x.dt == DType::i32 && node.op.reduce.op == ReduceOp::mean) {
        noteError(Error::Unsupported, "the mean of i32 values is no i32 value: cast to f32 first");
        return fail(Error::Unsupported);
    }
    if (node.op.reduce.axis) {
        uint32_t axis = TZ_TRY(axisAttr(*node.op.reduce.axis, x.rank()));
        // Dropping the only axis would leave an empty shape, hence {1}.
        if (x.rank() == 1) return setInferred(g, node.output, x.dt, kOne, Symbols::none());
        Dims out;
        for (uint32_t i = 0; i < x.rank(); ++i)
            if (i != axis) out.push(x[i]);
        AxisMap m = mapDropAxis(x.rank(), axis);
        return setInferred(g, node.output, x.dt, out.span(), Symbols::mapped(m.span(), x.id));
    }
    uint64_t count;
    // The count itself does not matter; the call refuses a shape whose element count overflows 64
    // bits.
    TZ_TRY(shapeCount(x.shape, &count));
    return setInferred(g, node.output, x.dt, kOne, Symbols::none());
}

Status inferConcat(Graph& g, const Node& node) noexcept {
    In first = TZ_TRY(rankedIn(g, node.inputs[0]));
    TZ_ENSURE(!isQuant(first.dt), Error::Unsupported);
    uint32_t axis = TZ_TRY(axisAttr(node.op.concat.axis, first.rank()));
    // Only the joined axis may differ between inputs; its extents add up: {2, 3} and {2, 4} along
    // axis 1 give {2, 7}.
    uint64_t total = first[axis];
    for (size_t k = 1; k < node.inputs.size(); ++k) {
        In x = TZ_TRY(rankedIn(g, node.inputs[k]));
        const auto refuse = [&](Error e) {
            return failNoted(e, "concat along axis %u: value %zu is %s %s, the first %s %s", axis, k, dtypeName(x.dt),
                             ShapeText(x.shape).c_str(), dtypeName(first.dt), ShapeText(first.shape).c_str());
        };
        if (x.dt != first.dt) return refuse(Error::DTypeMismatch);
        if (x.rank() != first.rank()) return refuse(Error::RankMismatch);
        for (uint32_t i = 0; i < x.rank(); ++i)
            if (i != axis && x[i] != first[i]) return refuse(Error::ShapeMismatch);
        if (__builtin_add_overflow(total, x[axis], &total)) return fail(Error::InvalidGraph);
    }
    Dims out;
    for (uint32_t i = 0; i < first.rank(); ++i) out.push(i == axis ? total : first[i]);
    // Names come from the first input. deriveLike drops the joined axis's name as soon as the
    // total differs from the first input's extent.
    return setInferred(g, node.output, first.dt, out.span(), Symbols::like(first.id));
}

Status inferCopy(Graph& g, const Node& node) noexcept {
    // No element type is refused here, quantized ones included.
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    return setInferred(g, node.output, x.dt, x.shape, Symbols::like(x.id));
}

Status inferViewReshape(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    std::span<const uint64_t> ns = node.op.view_reshape.new_shape;
    TZ_ENSURE(!ns.empty(), Error::Unsupported);
    uint64_t have, want;
    TZ_TRY(shapeCount(x.shape, &have));
    TZ_TRY(shapeCount(ns, &want));
    if (have != want)
        return failNoted(Error::ShapeMismatch, "reshape of %s (%llu values) to %s (%llu values)",
                         ShapeText(x.shape).c_str(), (unsigned long long)have, ShapeText(ns).c_str(),
                         (unsigned long long)want);
    // Equal element counts do not say which input axis became which output axis, so no names are
    // derived and those already on the output stay.
    return setInferred(g, node.output, x.dt, ns, Symbols::keep());
}

Status inferViewSqueeze(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    Dims out;
    AxisMap m;
    if (!node.op.view_squeeze.axis) {
        for (uint32_t i = 0; i < x.rank(); ++i) {
            if (x[i] == 1) continue;
            // out.n is read before the push and so is the output axis about to be added: {1, 4, 1,
            // 6} becomes {4, 6} with sources 1, 3.
            m.m[out.n] = i;
            out.push(x[i]);
        }
        // Every extent was 1, so nothing is left to list.
        if (out.n == 0) return setInferred(g, node.output, x.dt, kOne, Symbols::none());
        m.n = out.n;
        return setInferred(g, node.output, x.dt, out.span(), Symbols::mapped(m.span(), x.id));
    }
    uint32_t axis = TZ_TRY(axisAttr(*node.op.view_squeeze.axis, x.rank()));
    TZ_ENSURE(x[axis] == 1, Error::ShapeMismatch);
    if (x.rank() == 1) return setInferred(g, node.output, x.dt, kOne, Symbols::none());
    for (uint32_t i = 0; i < x.rank(); ++i)
        if (i != axis) out.push(x[i]);
    m = mapDropAxis(x.rank(), axis);
    return setInferred(g, node.output, x.dt, out.span(), Symbols::mapped(m.span(), x.id));
}

Status inferViewUnsqueeze(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    // The new axis would take a value of MAX_RANK axes past the limit.
    TZ_ENSURE(x.rank() < Graph::MAX_RANK, Error::Unsupported);
    // The axis counts in the output's rank, one more than x's: for x of rank 2, -1 means 2 and
    // appends the new axis at the end.
    uint32_t axis = TZ_TRY(axisAttr(node.op.view_unsqueeze.axis, x.rank() + 1));
    Dims out;
    AxisMap m;
    m.n = x.rank() + 1;
    for (uint32_t j = 0; j < m.n; ++j) {
        if (j < axis) {
            out.push(x[j]);
            m.m[j] = j;
        } else if (j == axis) {
            // The map entry stays absent, so the inserted axis has no name.
            out.push(1);
        } else {
            out.push(x[j - 1]);
            m.m[j] = j - 1;
        }
    }
    return setInferred(g, node.output, x.dt, out.span(), Symbols::mapped(m.span(), x.id));
}

Status inferViewTranspose2D(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(typedIn(g, node.inputs[0]));
    TZ_ENSURE(x.rank() == 2, Error::InvalidGraph);
    const uint64_t out[2] = {x[1], x[0]};
    // Output axis 0 takes its name from x's axis 1 and the other way round.
    const std::optional<uint32_t> m[2] = {1u, 0u};
    return setInferred(g, node.output, x.dt, out, Symbols::mapped(m, x.id));
}

Status inferViewSliceND(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    const ViewSliceNDAttrs& s = node.op.view_slice_nd;
    TZ_ENSURE(s.starts.size() == x.rank() && s.lens.size() == x.rank(), Error::ShapeMismatch);
    for (uint32_t i = 0; i < x.rank(); ++i) {
        uint64_t end;
        TZ_ENSURE(s.lens[i] != 0, Error::ShapeMismatch);
        // The sum is checked for overflow, because a huge start could wrap to a small end and
        // pass. On an axis of extent 10, start 7 with length 3 ends at 10 and fits; length 4 ends
        // at 11 and is refused.
        TZ_ENSURE(!__builtin_add_overflow(s.starts[i], s.lens[i], &end) && end <= x[i], Error::ShapeMismatch);
    }
    // The lengths are the output shape. As with a reshape, names already on the output stay and
    // none come from x.
    return setInferred(g, node.output, x.dt, s.lens, Symbols::keep());
}

Status inferCast(Graph& g, const Node& node) noexcept {
    // An unknown shape is accepted here; setInferred then settles only the type and leaves the
    // shape empty.
    In x = TZ_TRY(typedIn(g, node.inputs[0]));
    DType to = node.op.cast.to_dtype;
    TZ_ENSURE(!isQuant(x.dt) && !isQuant(to), Error::Unsupported);
    // Casting to the same type is allowed. f16 and i32 have no direct pair, so that conversion
    // needs two nodes with f32 between them.
    bool okPair = x.dt == to || (x.dt == DType::f16 && to == DType::f32) || (x.dt == DType::f32 && to == DType::f16) ||
                  (x.dt == DType::f32 && to == DType::i32) || (x.dt == DType::i32 && to == DType::f32);
    TZ_ENSURE(okPair, Error::Unsupported);
    return setInferred(g, node.output, to, x.shape, Symbols::like(x.id));
}

Status inferArgMax(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    TZ_ENSURE(isFloat(x.dt), Error::Unsupported);
    uint32_t axis = TZ_TRY(axisAttr(node.op.argmax.axis, x.rank()));
    // An axis of extent 0 has no largest element to point at.
    TZ_ENSURE(x[axis] != 0, Error::InvalidGraph);
    if (x.rank() == 1) return setInferred(g, node.output, DType::i32, kOne, Symbols::none());
    Dims out;
    for (uint32_t i = 0; i < x.rank(); ++i)
        if (i != axis) out.push(x[i]);
    AxisMap m = mapDropAxis(x.rank(), axis);
    return setInferred(g, node.output, DType::i32, out.span(), Symbols::mapped(m.span(), x.id));
}

Status inferScatterRow(Graph& g, const Node& node) noexcept {
    auto rd = rankedIn(g, node.inputs[0]);
    auto ri = typedIn(g, node.inputs[1]);
    auto rr = typedIn(g, node.inputs[2]);
    TZ_ENSURE(rd && ri && rr, Error::InvalidGraph);
    const In& dst = *rd;
    const In& idx = *ri;
    const In& row = *rr;
    TZ_ENSURE(!isQuant(dst.dt), Error::Unsupported);
    TZ_ENSURE(idx.dt == DType::i32, Error::DTypeMismatch);
    // Only the index's type and shape can be checked here; its value is not compared with the
    // number of rows.
    TZ_ENSURE(idx.rank() == 1 && idx[0] == 1, Error::ShapeMismatch);
    TZ_ENSURE(row.dt == dst.dt, Error::DTypeMismatch);
    uint64_t row_elems, dst_row;
    TZ_TRY(shapeCount(row.shape, &row_elems));
    // rankedIn guarantees the axis that subspan skips. The row is matched by element count, not
    // shape: for dst {10, 4, 8} both {32} and {4, 8} fit.
    TZ_TRY(shapeCount(dst.shape.subspan(1), &dst_row));
    TZ_ENSURE(row_elems == dst_row, Error::ShapeMismatch);
    return setInferred(g, node.output, dst.dt, dst.shape, Symbols::like(dst.id));
}

Status inferGather(Graph& g, const Node& node) noexcept {
    auto rd = rankedIn(g, node.inputs[0]);
    auto ri = rankedIn(g, node.inputs[1]);
    TZ_ENSURE(rd && ri, Error::InvalidGraph);
    const In& data = *rd;
    const In& idx = *ri;
    if (idx.dt != DType::i32)
        return failNoted(Error::DTypeMismatch, "gather takes i32 indices; these are %s", dtypeName(idx.dt));
    uint32_t axis = TZ_TRY(axisAttr(node.op.gather.axis, data.rank()));
    uint64_t bd = node.op.gather.batch_dims;
    // Only batch axes directly in front of the gathered axis are supported. The two conditions
    // also keep data[i] and idx[i] in range in the loop below.
    TZ_ENSURE(bd == axis && bd <= idx.rank(), Error::Unsupported);
    for (uint64_t i = 0; i < bd; ++i) TZ_ENSURE(data[i] == idx[i], Error::ShapeMismatch);
    DType dt;
    if (isFloat(data.dt)) {
        dt = data.dt;
    } else if (data.dt == DType::q8_0) {
        // Quantized data is accepted only as a two-axis table gathered by rows, and the output is
        // f32.
        TZ_ENSURE(axis == 0 && data.rank() == 2 && data[1] % 32 == 0, Error::Unsupported);
        dt = DType::f32;
    } else {
        return fail(Error::Unsupported);
    }
    // The output is the index shape followed by data's axes after `axis`: data {100, 64} with
    // indices {2, 5} on axis 0 gives {2, 5, 64}, rank 2 + 2 - 0 - 1 = 3. It cannot wrap, as bd is
    // at most idx's rank and data has an axis.
    uint64_t out_rank = uint64_t(idx.rank()) + data.rank() - bd - 1;
    TZ_ENSURE(out_rank <= Graph::MAX_RANK, Error::Unsupported);
    Dims out;
    for (uint32_t i = 0; i < idx.rank(); ++i) out.push(idx[i]);
    for (uint32_t i = axis + 1; i < data.rank(); ++i) out.push(data[i]);
    // The leading axes take their names from the indices; the ones from data stay unnamed, because
    // a mapping has one source.
    AxisMap m = mapLeading(uint32_t(out_rank), idx.rank());
    return setInferred(g, node.output, dt, out.span(), Symbols::mapped(m.span(), idx.id));
}

Status inferDim(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    TZ_TRY(axisAttr(node.op.dim.axis, x.rank()));
    return setInferred(g, node.output, DType::i32, kOne, Symbols::none());
}

Status inferIota(Graph& g, const Node& node) noexcept {
    // x serves only as a shape template; its element type is not looked at.
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    TZ_TRY(axisAttr(node.op.iota.axis, x.rank()));
    return setInferred(g, node.output, DType::i32, x.shape, Symbols::like(x.id));
}

Status inferTopK(Graph& g, const Node& node) noexcept {
    In x = TZ_TRY(rankedIn(g, node.inputs[0]));
    TZ_ENSURE(isFloat(x.dt), Error::Unsupported);
    uint32_t axis = TZ_TRY(axisAttr(node.op.topk.axis, x.rank()));
    uint64_t k = node.op.topk.k;
    // k runs from 1 to the axis's extent, and the single extra output is needed for the indices
    // stored below.
    TZ_ENSURE(k != 0 && k <= x[axis] && node.extra_outputs.size() == 1, Error::InvalidGraph);
    Dims out;
    for (uint32_t i = 0; i < x.rank(); ++i) out.push(i == axis ? k : x[i]);
    AxisMap m = mapResizeAxis(x.rank(), axis);
    // Values and indices share shape and names and differ only in type. The values are stored
    // first and stay stored if the second call fails.
    TZ_TRY(setInferred(g, node.output, x.dt, out.span(), Symbols::mapped(m.span(), x.id)));
    return setInferred(g, node.extra_outputs[0], DType::i32, out.span(), Symbols::mapped(m.span(), x.id));
}

}  // namespace

// ---------------------------------------------------------------------------
// Storing results

Status setInferred(Graph& g, uint32_t id, DType dtype, std::span<const uint64_t> shape, const Symbols& syms) noexcept {
    // Names are derived and all checks made before the first write to the value, so a refusal
    // leaves it as it was. A type or shape already present is compared and never replaced, which
    // is how declared outputs are checked and why inferring a node again is harmless.
    TZ_ENSURE(id < g.values.size(), Error::InvalidGraph);
    std::span<OptName> list;
    switch (syms.kind) {
        case Symbols::Kind::none:
        case Symbols::Kind::keep: break;
        case Symbols::Kind::like: list = TZ_TRY(deriveLike(g, syms.a, shape)); break;
        case Symbols::Kind::mapped: list = TZ_TRY(deriveMapped(g, syms.map, syms.a, shape)); break;
        case Symbols::Kind::broadcast: list = TZ_TRY(deriveBroadcast(g, syms.a, syms.b, shape)); break;
    }
    Value& v = g.values[id];
    TZ_ENSURE(!v.dtype || *v.dtype == dtype, Error::DTypeMismatch);
    if (!v.shape.empty()) {
        TZ_ENSURE(sameSizes(v.shape, shape), Error::ShapeMismatch);
    } else if (!shape.empty()) {
        // The sizes are copied into the arena because rules pass spans over local arrays that end
        // with the rule.
        uint64_t* p = g.arena.array<uint64_t>(shape.size());
        if (!p) return fail(Error::InvalidGraph);
        for (size_t i = 0; i < shape.size(); ++i) p[i] = shape[i];
        v.shape = std::span<const uint64_t>(p, shape.size());
    }
    // `none` clears any old names by storing an empty list; `keep` is the one kind that leaves
    // them alone.
    if (syms.kind != Symbols::Kind::keep) v.dim_symbols = list;
    v.dtype = dtype;
    return ok();
}

// ---------------------------------------------------------------------------
// Dispatch and passes

namespace infer_detail {

Status inferNodeIn(Graph& g, const Node& node, const RegionChain* chain) noexcept {
    // The rules index node.inputs directly and rely on this count check having run.
    TZ_ENSURE(opInputCountValid(node), Error::InvalidGraph);
    switch (node.op.tag) {
        case OpTag::MatMul: return inferMatMul(g, node);
        case OpTag::MatMulNT: return inferMatMulNT(g, node);
        case OpTag::ElemwiseBinary: return inferElemwiseBinary(g, node);
        case OpTag::Unary: return inferUnaryLike(g, node);
        case OpTag::Softmax: return inferSoftmax(g, node);
        case OpTag::LayerNorm: return inferNorm(g, node, node.op.layer_norm);
        case OpTag::RMSNorm: return inferNorm(g, node, node.op.rms_norm);
        case OpTag::Reduce: return inferReduce(g, node);
        case OpTag::Concat: return inferConcat(g, node);
        case OpTag::Copy: return inferCopy(g, node);
        case OpTag::ViewReshape: return inferViewReshape(g, node);
        case OpTag::ViewSqueeze: return inferViewSqueeze(g, node);
        case OpTag::ViewUnsqueeze: return inferViewUnsqueeze(g, node);
        case OpTag::ViewTranspose2D: return inferViewTranspose2D(g, node);
        case OpTag::ViewSliceND: return inferViewSliceND(g, node);
        case OpTag::Cast: return inferCast(g, node);
        case OpTag::ArgMax: return inferArgMax(g, node);
        case OpTag::ScatterRow: return inferScatterRow(g, node);
        case OpTag::Gather: return inferGather(g, node);
        case OpTag::Dim: return inferDim(g, node);
        case OpTag::Iota: return inferIota(g, node);
        case OpTag::TopK: return inferTopK(g, node);
        case OpTag::Conv1D: return inferConv1D(g, node);
        case OpTag::Conv2D: return inferConv2D(g, node);
        case OpTag::RoPE1D: return inferRoPE1D(g, node);
        case OpTag::SequenceAppend: return inferSequenceAppend(g, node);
        case OpTag::Attention: return inferAttention(g, node);
        case OpTag::RelPosMHA: return inferRelPosMHA(g, node);
        case OpTag::LSTMCell: return inferLSTMCell(g, node);
        case OpTag::RFFT: return inferRFFT(g, node);
        case OpTag::STFT: return inferSTFT(g, node);
        // Only If and Loop have bodies, so only they need the chain; the entry points below start
        // it as null.
        case OpTag::If: return inferIf(g, node, chain);
        case OpTag::Loop: return inferLoop(g, node, chain);
    }
    // Every operation returns from the switch, so only a tag outside the set gets here.
    return fail(Error::InvalidGraph);
}

}  // namespace infer_detail

Status inferNode(Graph& g, Node node) noexcept {
    // A new pass number makes regions inferred by an earlier call count as not yet done.
    // inferNodeIn does not raise it, so nodes handled within one call share a pass.
    ++g.infer_pass;
    return inferNodeIn(g, node, nullptr);
}

Result<Region> inferRegion(Graph& g, uint32_t region) noexcept {
    ++g.infer_pass;
    return inferRegionIn(g, region, nullptr);
}

Status infer(Graph& g) noexcept {
    ++g.infer_pass;
    // Covers sizes known before the pass, such as those of inputs; unknown shapes have no entries
    // and pass.
    for (const Value& v : g.values)
        for (uint64_t d : v.shape) TZ_ENSURE(d != 0, Error::InvalidGraph);
    for (size_t i = 0; i < g.nodes.size(); ++i) {
        // Copies the node's record only; its input and output spans still view the same arrays.
        // Results go into g.values, not into the node.
        Node node = g.nodes[i];
        TZ_TRY(inferNodeIn(g, node, nullptr));
    }
    // Values that are not outputs may stay unknown, but an output needs both type and shape. A
    // cast of a value of unknown shape, for example, passes its own rule and is refused here.
    for (uint32_t id : g.outputs) {
        TZ_ENSURE(id < g.values.size(), Error::InvalidGraph);
        const Value& v = g.values[id];
        TZ_ENSURE(v.dtype && !v.shape.empty(), Error::InvalidGraph);
    }
    return ok();
}

}  // namespace tazu
