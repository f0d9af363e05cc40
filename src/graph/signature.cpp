/*
 * Checks each node of a template against the element types and ranks stored for its operands and
 * results, without looking at sizes. findSignatureFault runs firstFault over the top-level nodes
 * and then over each region; firstFault gives each node its own NodeCheck, and checkNode picks the
 * rule function by operation tag. A rule first tests operands and attributes through need and its
 * relatives, then states the expected result through gives. They share the failed_ flag: once it
 * is set, later tests return false and write nothing, so the first message survives and rules may
 * ignore some return values.
 */
#include "graph/signature.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "graph/infer.h"

namespace tazu {

namespace {

bool isFloat(DType t) noexcept { return t == DType::f32 || t == DType::f16; }
bool isQuant(DType t) noexcept { return t == DType::q4_0 || t == DType::q8_0; }
bool positiveFinite(float v) noexcept { return std::isfinite(v) && v > 0.0f; }
bool nonNegativeFinite(float v) noexcept { return std::isfinite(v) && v >= 0.0f; }
// A power of two has a single bit set, so n & (n - 1) clears it to 0: 8 & 7 is 0, while 6 & 5 is 4
// and is refused. 2 fails on the lower bound.
bool pow2AtLeast4(uint64_t n) noexcept { return n >= 4 && (n & (n - 1)) == 0; }

// One node against the records of its operands and results. Each rule is
// the part of the operation's inference rule that no size decides; the
// first broken one is kept.
class NodeCheck {
public:
    NodeCheck(const Template& t, const Node& n, SignatureFault& f) noexcept : t_(t), n_(n), f_(f) {}

    bool failed() const noexcept { return failed_; }

    // Operand `i`'s record.
    const ValueRecord& in(size_t i) const noexcept { return t_.values[n_.inputs[i]]; }
    uint32_t rank(size_t i) const noexcept { return in(i).rank; }
    DType dt(size_t i) const noexcept { return in(i).dtype; }

    // True only if `cond` holds and nothing failed earlier, so a true condition still returns
    // false after a fault. Rules use this to stop a chain without testing failed() themselves.
    bool need(bool cond, const char* why) noexcept {
        if (!cond && !failed_) say("%s", why);
        return cond && !failed_;
    }
    bool ranked(size_t i) noexcept { return need(rank(i) >= 1, "an operand of rank 0"); }
    // Writes its own message instead of going through need because the text carries the operand
    // index and both ranks. The early return keeps an earlier fault from being overwritten.
    bool rankIs(size_t i, uint32_t r) noexcept {
        if (failed_ || rank(i) == r) return !failed_;
        say("operand %zu has rank %u, the operation takes rank %u", i, rank(i), r);
        return false;
    }
    bool axis(int64_t a, uint32_t r) noexcept { return need(normalizeAxis(a, r).has_value(), "an axis outside its operand"); }
    // Returns 0 both for axis 0 and for a refused axis. A caller has to pass through another check
    // before acting on the result, as gather does with its next need.
    uint32_t axisOf(int64_t a, uint32_t r) noexcept { return axis(a, r) ? *normalizeAxis(a, r) : 0; }

    // The result `id` must be stored as the operation gives it.
    void gives(uint32_t id, DType d, uint32_t r) noexcept {
        // A rule may call this after an unchecked failure, so it must not replace the message. The
        // element type is compared before the rank, and at most one of the two is reported.
        if (failed_) return;
        const ValueRecord& v = t_.values[id];
        if (v.dtype != d)
            say("its result is stored as %s, the operation gives %s", dtypeName(v.dtype), dtypeName(d));
        else if (v.rank != r)
            say("its result is stored with rank %u, the operation gives rank %u", unsigned(v.rank), r);
    }
    void gives(DType d, uint32_t r) noexcept { gives(n_.output, d, r); }
    void givesLike(size_t i) noexcept { gives(dt(i), rank(i)); }

    // The only output of region `r`, when it is in range and has one.
    std::optional<uint32_t> soleOutput(uint32_t r) noexcept {
        // The range test comes first in the condition, so regions[r] is read only for a valid
        // index. An earlier fault also gives an empty result, even when the region itself is well
        // formed.
        if (!need(r < t_.regions.size() && t_.regions[r].outputs.size() == 1, "a branch without exactly one output"))
            return std::nullopt;
        return t_.regions[r].outputs[0];
    }
    const ValueRecord& record(uint32_t id) const noexcept { return t_.values[id]; }

private:
    void say(const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

    const Template& t_;
    const Node& n_;
    SignatureFault& f_;
    // Set by say and not reset, which is why a NodeCheck serves a single node.
    bool failed_ = false;
};

// Writes without looking at failed_; need, rankIs and gives test the flag before calling it.
// vsnprintf cuts text that does not fit in SignatureFault::text and still terminates it.
void NodeCheck::say(const char* fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(f_.text, sizeof f_.text, fmt, args);
    va_end(args);
    failed_ = true;
}

// The result takes the first operand's rank, so rank 3 by rank 2 gives rank 3, while rank 2 by
// rank 3 is refused. Whether the extents agree is not decided here.
void matMul(NodeCheck& c, const Node& n) noexcept {
    if (!c.need(c.rank(0) >= 2 && c.rank(1) >= 2, "a matrix product of an operand below rank 2") ||
        !c.need(c.rank(0) >= c.rank(1), "a matrix product whose second operand has more axes"))
        return;
    const DType a = c.dt(0), b = c.dt(1);
    if (b == DType::f16) {
        // f16 products may be declared to accumulate into f32.
        c.need(a == DType::f16, "a matrix product of mixed element types");
        // The stored record chooses between the two permitted results: f32 is accepted as it
        // stands, and another type, such as i32, is compared with f16 and reported. If the need
        // above failed, gives does nothing.
        const DType stored = c.record(n.output).dtype;
        c.gives(stored == DType::f32 ? DType::f32 : DType::f16, c.rank(0));
        return;
    }
    if (!c.need(b == DType::f32 || isQuant(b), "a matrix product of an unsupported element type") ||
        !c.need(a == DType::f32, "a matrix product of mixed element types"))
        return;
    c.gives(DType::f32, c.rank(0));
}

// The second operand may be f32 or q8_0 but not q4_0, and has exactly two axes, unlike in matMul
// where it may have more. Both scales must be finite, so a NaN or an infinity is refused.
void matMulNT(NodeCheck& c, const Node& n) noexcept {
    if (!c.need(c.rank(0) >= 2 && c.rank(1) == 2, "a transposed product of operands of the wrong ranks") ||
        !c.need(std::isfinite(n.op.matmul_nt.alpha) && std::isfinite(n.op.matmul_nt.beta), "a scale that is not finite") ||
        !c.need(c.dt(0) == DType::f32 && (c.dt(1) == DType::f32 || c.dt(1) == DType::q8_0),
                "a transposed product of an unsupported element type"))
        return;
    c.gives(DType::f32, c.rank(0));
}

void elemwise(NodeCheck& c, const Node& n) noexcept {
    if (!c.ranked(0) || !c.ranked(1) || !c.need(c.dt(0) == c.dt(1), "operands of different element types") ||
        !c.need(!isQuant(c.dt(0)) && c.dt(0) != DType::i8, "an element type the operation does not take"))
        return;
    const ElemwiseBinaryOp op = n.op.elemwise_binary.op;
    // This compares enum positions: gate and the operators declared with higher values are
    // refused, so where a new operator is placed in ElemwiseBinaryOp decides whether it passes.
    if (!c.need(uint8_t(op) < uint8_t(ElemwiseBinaryOp::gate), "an unknown operator") ||
        !c.need(!isComparison(op) || c.dt(0) == DType::i32, "a comparison of operands other than i32"))
        return;
    // The result has the larger rank: rank 2 with rank 4 gives rank 4. A comparison has i32
    // operands, so its result is i32 as well.
    c.gives(c.dt(0), std::max(c.rank(0), c.rank(1)));
}

// Shared by operations whose result has the operand's type and rank. An empty `axis` means there
// is no axis to check, as for Unary.
void floatLike(NodeCheck& c, std::optional<int32_t> axis) noexcept {
    if (!c.ranked(0) || !c.need(isFloat(c.dt(0)), "an operand that is not f32 or f16")) return;
    if (axis && !c.axis(*axis, c.rank(0))) return;
    c.givesLike(0);
}

void norm(NodeCheck& c, const NormAttrs& a) noexcept {
    // The number of normalised axes fixes the rank of operands 1 and 2. Normalising two axes of a
    // rank 4 input takes two operands of rank 2 and gives rank 4.
    const uint32_t n = uint32_t(a.normalized_shape.size());
    if (!c.ranked(0) || !c.ranked(1) || !c.ranked(2) ||
        !c.need(c.dt(0) == c.dt(1) && c.dt(0) == c.dt(2), "operands of different element types") ||
        !c.need(isFloat(c.dt(0)), "an operand that is not f32 or f16") || !c.need(n != 0, "no normalised axes") ||
        !c.rankIs(1, n) || !c.rankIs(2, n) || !c.need(c.rank(0) >= n, "fewer axes than it normalises"))
        return;
    c.givesLike(0);
}

// The rank left when one axis goes: rank 1 stays rank 1 ([1]).
uint32_t dropAxis(uint32_t r) noexcept { return r == 1 ? 1 : r - 1; }

// With an axis, rank 3 becomes rank 2 and rank 1 stays 1; without one the result has rank 1
// whatever the operand. i32 is accepted unless the reduction is a mean.
void reduce(NodeCheck& c, const Node& n) noexcept {
    const ReduceAttrs& a = n.op.reduce;
    if (!c.ranked(0) || !c.need(!isQuant(c.dt(0)), "a quantized operand") ||
        !c.need(!(c.dt(0) == DType::i32 && a.op == ReduceOp::mean), "a mean of i32"))
        return;
    if (a.axis && !c.axis(*a.axis, c.rank(0))) return;
    c.gives(c.dt(0), a.axis ? dropAxis(c.rank(0)) : 1);
}

// The axis is checked against operand 0 alone. That is enough because the loop then holds the
// other operands to the same rank.
void concat(NodeCheck& c, const Node& n) noexcept {
    if (!c.ranked(0) || !c.need(!isQuant(c.dt(0)), "a quantized operand") || !c.axis(n.op.concat.axis, c.rank(0)))
        return;
    for (size_t k = 1; k < n.inputs.size(); ++k)
        if (!c.ranked(k) || !c.need(c.dt(k) == c.dt(0), "operands of different element types") ||
            !c.need(c.rank(k) == c.rank(0), "operands of different ranks"))
            return;
    c.givesLike(0);
}

void squeeze(NodeCheck& c, const Node& n) noexcept {
    if (!c.ranked(0)) return;
    const std::optional<int32_t> axis = n.op.view_squeeze.axis;
    if (axis) {
        if (c.axis(*axis, c.rank(0))) c.gives(c.dt(0), dropAxis(c.rank(0)));
        return;
    }
    // Which axes have extent 1 may depend on the sizes.
    const uint8_t r = c.record(n.output).rank;
    // Without an axis the stored rank is taken as the expected one once it lies between 1 and the
    // operand's rank. The gives call can then only find a wrong element type.
    if (c.need(r >= 1 && r <= c.rank(0), "a squeeze that adds axes")) c.gives(c.dt(0), r);
}

void sliceND(NodeCheck& c, const Node& n) noexcept {
    const ViewSliceNDAttrs& s = n.op.view_slice_nd;
    if (!c.ranked(0) || !c.need(s.starts.size() == c.rank(0) && s.lens.size() == c.rank(0),
                                "a slice with another number of axes than its operand"))
        return;
    // A stored length of 0 passes only where free_dims has an entry for that axis. With free_dims
    // empty, each length must be nonzero.
    for (size_t i = 0; i < s.lens.size(); ++i)
        if (!c.need(s.lens[i] != 0 || (!s.free_dims.empty() && s.free_dims[i]), "a slice of length 0")) return;
    c.givesLike(0);
}

void cast(NodeCheck& c, const Node& n) noexcept {
    const DType from = c.dt(0), to = n.op.cast.to_dtype;
    // Direct casts between f16 and i32 are not in the list; f32 is the type that converts to and
    // from both. Casting a type to itself is accepted unless it is quantized.
    const bool pair = from == to || (from == DType::f16 && to == DType::f32) || (from == DType::f32 && to == DType::f16) ||
                      (from == DType::f32 && to == DType::i32) || (from == DType::i32 && to == DType::f32);
    if (c.need(!isQuant(from) && !isQuant(to) && pair, "a cast between element types it does not convert"))
        c.gives(to, c.rank(0));
}

void argMax(NodeCheck& c, const Node& n) noexcept {
    if (c.ranked(0) && c.need(isFloat(c.dt(0)), "an operand that is not f32 or f16") &&
        c.axis(n.op.argmax.axis, c.rank(0)))
        c.gives(DType::i32, dropAxis(c.rank(0)));
}

void scatterRow(NodeCheck& c) noexcept {
    if (c.ranked(0) && c.need(!isQuant(c.dt(0)), "a quantized operand") &&
        c.need(c.dt(1) == DType::i32, "an index that is not i32") && c.rankIs(1, 1) &&
        c.need(c.dt(2) == c.dt(0), "operands of different element types"))
        c.givesLike(0);
}

void gather(NodeCheck& c, const Node& n) noexcept {
    if (!c.ranked(0) || !c.ranked(1) || !c.need(c.dt(1) == DType::i32, "an index that is not i32")) return;
    const uint32_t axis = c.axisOf(n.op.gather.axis, c.rank(0));
    const uint64_t bd = n.op.gather.batch_dims;
    // This also catches a refused axis: axisOf then returned 0, but need returns false because the
    // fault is already recorded. The bound on bd keeps the subtraction below from going under
    // zero.
    if (!c.need(bd == axis && bd <= c.rank(1), "batch axes other than those before the gathered axis")) return;
    const DType d = c.dt(0);
    if (!c.need(isFloat(d) || (d == DType::q8_0 && axis == 0 && c.rank(0) == 2), "a table it cannot gather from"))
        return;
    // The gathered axis goes, the index axes take its place, and batch axes count once. A rank 2
    // table with rank 2 indices on axis 0 gives 2 + 2 - 0 - 1 = 3; rank 3 data with rank 2 indices
    // and one batch axis gives 2 + 3 - 1 - 1 = 3. A q8_0 table yields f32.
    const uint64_t r = uint64_t(c.rank(1)) + c.rank(0) - bd - 1;
    if (c.need(r <= Graph::MAX_RANK, "a result of more than 8 axes")) c.gives(isFloat(d) ? d : DType::f32, uint32_t(r));
}

// There are two results of the operand's rank: the values keep its element type and the extra
// output holds i32 indices. k is only tested for 0, since comparing it with the axis needs the
// size.
void topK(NodeCheck& c, const Node& n) noexcept {
    if (!c.ranked(0) || !c.need(isFloat(c.dt(0)), "an operand that is not f32 or f16") ||
        !c.axis(n.op.topk.axis, c.rank(0)) || !c.need(n.op.topk.k != 0, "k of 0") ||
        !c.need(n.extra_outputs.size() == 1, "no index output"))
        return;
    c.givesLike(0);
    c.gives(n.extra_outputs[0], DType::i32, c.rank(0));
}

// The third operand is optional. Nothing is returned: a fault here stays in failed_ and silences
// the gives that follows in conv.
void bias(NodeCheck& c, const Node& n) noexcept {
    if (n.inputs.size() > 2 && c.need(c.dt(2) == DType::f32, "a bias that is not f32")) c.rankIs(2, 1);
}

// `axes` is 1 for Conv1D and 2 for Conv2D and selects which attributes are read. The second
// operand has axes + 2 axes, so 3 or 4, while the input may have extra leading axes beyond the
// axes + 1 it needs.
void conv(NodeCheck& c, const Node& n, uint32_t axes) noexcept {
    const bool two = axes == 2;
    const uint64_t groups = two ? n.op.conv2d.groups : n.op.conv1d.groups;
    const bool steps = two ? n.op.conv2d.stride_h && n.op.conv2d.stride_w && n.op.conv2d.dilation_h &&
                                 n.op.conv2d.dilation_w
                           : n.op.conv1d.stride && n.op.conv1d.dilation;
    if (!c.need(c.rank(0) >= axes + 1, "an input of too few axes") || !c.rankIs(1, axes + 2) ||
        !c.need(c.dt(0) == DType::f32 && c.dt(1) == DType::f32, "an operand that is not f32") ||
        !c.need(groups != 0 && steps, "a stride, dilation or group count of 0"))
        return;
    bias(c, n);
    c.gives(DType::f32, c.rank(0));
}

// rope_proportion may be 0 or 1 exactly, but the base frequency and the scale must be above 0. The
// isfinite tests refuse NaN as well.
void rope(NodeCheck& c, const Node& n) noexcept {
    const RoPE1DAttrs& a = n.op.rope1d;
    if (c.rankIs(0, 4) && c.rankIs(1, 2) && c.need(isFloat(c.dt(0)), "an operand that is not f32 or f16") &&
        c.need(c.dt(1) == DType::i32, "positions that are not i32") &&
        c.need(positiveFinite(a.base_frequency) && positiveFinite(a.scale_factor) && std::isfinite(a.rope_proportion) &&
                   a.rope_proportion >= 0.0f && a.rope_proportion <= 1.0f,
               "frequencies out of range"))
        c.givesLike(0);
}

void sequenceAppend(NodeCheck& c) noexcept {
    if (c.rankIs(0, 4) && c.rankIs(1, 4) && c.rankIs(2, 1) &&
        c.need(c.dt(0) == c.dt(1), "operands of different element types") &&
        c.need(isFloat(c.dt(0)), "a cache that is not f32 or f16") && c.need(c.dt(2) == DType::i32, "an end that is not i32"))
        c.givesLike(0);
}

void attention(NodeCheck& c, const Node& n) noexcept {
    const AttentionAttrs& a = n.op.attention;
    if (!c.rankIs(0, 4) || !c.rankIs(1, 4) || !c.rankIs(2, 4)) return;
    // Optional operands follow the first three without gaps, so `next` moves on only past one that
    // is present. With both, positions are operand 3 and lengths operand 4; with lengths alone
    // they are operand 3.
    size_t next = 3;
    if (a.has_query_positions && (!c.rankIs(next, 2) || !c.need(c.dt(next) == DType::i32, "positions that are not i32")))
        return;
    next += a.has_query_positions ? 1 : 0;
    if (a.has_kv_lengths && (!c.rankIs(next, 1) || !c.need(c.dt(next) == DType::i32, "lengths that are not i32")))
        return;
    // The three operands may mix f32 and f16, yet the result is f32. A soft cap of 0 is accepted,
    // a scale of 0 is not.
    if (c.need(isFloat(c.dt(0)) && isFloat(c.dt(1)) && isFloat(c.dt(2)), "an operand that is not f32 or f16") &&
        c.need(positiveFinite(a.scale) && nonNegativeFinite(a.attn_logits_soft_cap), "a scale or cap out of range"))
        c.gives(DType::f32, 4);
}

void relPos(NodeCheck& c, const Node& n) noexcept {
    // The ranks of operands 0 to 5 in order. The optional mask is operand 6, which is why has_mask
    // requires seven inputs.
    static constexpr uint32_t kRanks[6] = {4, 4, 4, 3, 2, 2};
    const RelPosMHAAttrs& a = n.op.relpos_mha;
    for (size_t i = 0; i < 6; ++i)
        if (!c.rankIs(i, kRanks[i]) || !c.need(c.dt(i) == DType::f32, "an operand that is not f32")) return;
    if (!c.need(positiveFinite(a.scale) && nonNegativeFinite(a.attn_logits_soft_cap), "a scale or cap out of range"))
        return;
    if (a.has_mask && (!c.need(n.inputs.size() == 7, "no mask operand") || !c.rankIs(6, 2) ||
                       !c.need(c.dt(6) == DType::f32, "a mask that is not f32")))
        return;
    c.gives(DType::f32, 4);
}

void lstm(NodeCheck& c, const Node& n) noexcept {
    if (!c.need(isFloat(c.dt(0)), "an operand that is not f32 or f16")) return;
    // The first five operands have rank 2 and the ones after them rank 1. Comparing types with
    // operand 0 extends its f32 or f16 test to them all.
    for (size_t i = 0; i < n.inputs.size(); ++i)
        if (!c.need(c.dt(i) == c.dt(0), "operands of different element types") || !c.rankIs(i, i < 5 ? 2 : 1)) return;
    c.gives(c.dt(0), 2);
}

void stft(NodeCheck& c, const Node& n) noexcept {
    if (c.need(c.dt(0) == DType::f32 && c.dt(1) == DType::f32, "an operand that is not f32") && c.rankIs(0, 2) &&
        c.rankIs(1, 1) && c.need(pow2AtLeast4(n.op.stft.n_fft), "n_fft not a power of two from 4") &&
        c.need(n.op.stft.hop_length != 0, "a hop of 0"))
        c.gives(DType::f32, 3);
}

void condition(NodeCheck& c, size_t i) noexcept {
    c.need(c.dt(i) == DType::i32 && c.rank(i) == 1, "a condition that is not one i32");
}

// Either branch may run, so both must give the same type and rank for the node to have a single
// signature. A bad condition makes soleOutput return empty, which ends the check with that
// message.
void ifNode(NodeCheck& c, const Node& n) noexcept {
    condition(c, 0);
    const std::optional<uint32_t> a = c.soleOutput(n.op.if_.then_region), b = c.soleOutput(n.op.if_.else_region);
    if (!a || !b) return;
    const ValueRecord &x = c.record(*a), &y = c.record(*b);
    if (c.need(x.dtype == y.dtype && x.rank == y.rank && x.rank >= 1, "branches that give different results"))
        c.gives(x.dtype, x.rank);
}

void loop(NodeCheck& c, const Node& n, const Template& t) noexcept {
    const LoopAttrs& a = n.op.loop;
    // The node's results are `output` followed by extra_outputs, so three carried values need two
    // extra outputs. The equation also rules out a loop with no inputs and keeps the indexing of
    // extra_outputs in range.
    if (!c.need(a.static_max_trip_count != 0 && n.extra_outputs.size() + 1 == n.inputs.size(), "a malformed loop") ||
        !c.need(a.body_region < t.regions.size() && t.regions[a.body_region].outputs.size() == n.inputs.size(),
                "a body whose outputs are not its carried values"))
        return;
    const Region& body = t.regions[a.body_region];
    // Carried value i is one signature seen in three places: input i, output i of the body and
    // result i of the node. They must agree because each pass feeds the next.
    for (size_t i = 0; i < n.inputs.size(); ++i) {
        const ValueRecord& out = c.record(body.outputs[i]);
        if (!c.ranked(i) || !c.need(out.dtype == c.dt(i) && out.rank == c.rank(i), "a body that changes a carried value"))
            return;
        c.gives(i == 0 ? n.output : n.extra_outputs[i - 1], c.dt(i), c.rank(i));
    }
    // The index is tested before condition reads the operand. Since the loop above matched body
    // outputs to inputs, the updated condition is one i32 too.
    if (a.cond_carry && c.need(*a.cond_carry < n.inputs.size(), "a condition outside the carried values"))
        condition(c, size_t(*a.cond_carry));
}

void checkNode(NodeCheck& c, const Node& n, const Template& t) noexcept {
    // Comes before the rules because they index the operands directly and NodeCheck::in does no
    // range check.
    if (!c.need(opInputCountValid(n), "a wrong number of operands")) return;
    switch (n.op.tag) {
        case OpTag::MatMul: return matMul(c, n);
        case OpTag::MatMulNT: return matMulNT(c, n);
        case OpTag::ElemwiseBinary: return elemwise(c, n);
        case OpTag::Unary: return floatLike(c, std::nullopt);
        case OpTag::Softmax: return floatLike(c, n.op.softmax.axis);
        case OpTag::LayerNorm: return norm(c, n.op.layer_norm);
        case OpTag::RMSNorm: return norm(c, n.op.rms_norm);
        case OpTag::Reduce: return reduce(c, n);
        case OpTag::Concat: return concat(c, n);
        case OpTag::Copy:
            if (c.ranked(0)) c.givesLike(0);
            return;
        case OpTag::ViewReshape:
            if (c.ranked(0) && c.need(!n.op.view_reshape.new_shape.empty(), "a reshape to no axes"))
                c.gives(c.dt(0), uint32_t(n.op.view_reshape.new_shape.size()));
            return;
        case OpTag::ViewSqueeze: return squeeze(c, n);
        case OpTag::ViewUnsqueeze:
            // The new axis is a position in the result, so it is checked against rank + 1: a rank
            // 2 operand takes positions 0 to 2. The rank limit is tested first.
            if (c.ranked(0) && c.need(c.rank(0) < Graph::MAX_RANK, "a result of more than 8 axes") &&
                c.axis(n.op.view_unsqueeze.axis, c.rank(0) + 1))
                c.gives(c.dt(0), c.rank(0) + 1);
            return;
        case OpTag::ViewTranspose2D:
            if (c.rankIs(0, 2)) c.givesLike(0);
            return;
        case OpTag::ViewSliceND: return sliceND(c, n);
        case OpTag::Cast: return cast(c, n);
        case OpTag::ArgMax: return argMax(c, n);
        case OpTag::ScatterRow: return scatterRow(c);
        case OpTag::Gather: return gather(c, n);
        case OpTag::Dim:
            if (c.ranked(0) && c.axis(n.op.dim.axis, c.rank(0))) c.gives(DType::i32, 1);
            return;
        case OpTag::Iota:
            if (c.ranked(0) && c.axis(n.op.iota.axis, c.rank(0))) c.gives(DType::i32, c.rank(0));
            return;
        case OpTag::TopK: return topK(c, n);
        case OpTag::Conv1D: return conv(c, n, 1);
        case OpTag::Conv2D: return conv(c, n, 2);
        case OpTag::RoPE1D: return rope(c, n);
        case OpTag::SequenceAppend: return sequenceAppend(c);
        case OpTag::Attention: return attention(c, n);
        case OpTag::RelPosMHA: return relPos(c, n);
        case OpTag::LSTMCell: return lstm(c, n);
        case OpTag::RFFT:
            if (c.ranked(0) && c.need(c.dt(0) == DType::f32, "an operand that is not f32")) c.givesLike(0);
            return;
        case OpTag::STFT: return stft(c, n);
        case OpTag::If: return ifNode(c, n);
        case OpTag::Loop: return loop(c, n, t);
    }
    // Reached when the tag matches no case, as a stored value outside the enum would, because the
    // cases above all return.
    c.need(false, "an unknown operation");
}

std::optional<SignatureFault> firstFault(const Template& t, std::span<const Node> nodes,
                                         std::optional<uint32_t> region) noexcept {
    for (size_t i = 0; i < nodes.size(); ++i) {
        // A fresh fault and checker per node keep messages and flags apart. The rules fill only
        // the text; the location is added once a failure is known.
        SignatureFault f;
        NodeCheck c(t, nodes[i], f);
        checkNode(c, nodes[i], t);
        if (!c.failed()) continue;
        f.node = uint32_t(i);
        f.region = region;
        f.op = nodes[i].op.tag;
        return f;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SignatureFault> findSignatureFault(const Template& t) noexcept {
    if (std::optional<SignatureFault> f = firstFault(t, t.nodes, std::nullopt)) return f;
    // Regions are scanned as a flat list by index, so nested bodies need no recursion and a region
    // shared by several nodes is checked once.
    for (size_t r = 0; r < t.regions.size(); ++r)
        if (std::optional<SignatureFault> f = firstFault(t, t.regions[r].nodes, uint32_t(r))) return f;
    return std::nullopt;
}

}  // namespace tazu
