/*
 * Builds the step payloads that carry fixed arrays and derives operand lists and host masks from
 * the step list. visitOperands expands each row of TAZU_STEP_LIST into calls on a visitor:
 * UseCollector records ids with their access, and HostBits records positions. Both take the same
 * walk, so bit i of a host mask and entry i of tensorUses mean the same operand. The make
 * functions check lengths before they copy into the arrays.
 */
#include "runtime/step.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

namespace tazu {

const char* stepTagName(StepTag t) noexcept {
    switch (t) {
#define TAZU_X(name, num, member, record, operands) \
    case StepTag::name: return #name;
        TAZU_STEP_LIST(TAZU_X)
#undef TAZU_X
    }
    return "?";
}

Result<StepConcatScalar> StepConcatScalar::make(size_t axis, uint32_t out,
                                                std::span<const uint32_t> inputs) noexcept {
    // This bound protects the copy into the fixed array and lets the count fit in uint8_t. An
    // empty list passes and gives a count of 0.
    TZ_ENSURE(inputs.size() <= MAX_CONCAT_INPUTS, Error::InvalidArgument);
    StepConcatScalar s;
    s.axis = axis;
    s.out = out;
    std::copy(inputs.begin(), inputs.end(), s.inputs);
    s.input_count = static_cast<uint8_t>(inputs.size());
    return s;
}

Result<StepIf> StepIf::make(uint32_t cond, uint32_t then_block, uint32_t else_block,
                            std::span<const uint32_t> outputs, std::span<const uint32_t> then_outputs,
                            std::span<const uint32_t> else_outputs) noexcept {
    TZ_ENSURE(outputs.size() <= MAX_CONTROL_OUTPUTS, Error::InvalidArgument);
    // Equal lengths let the single output_count describe all three arrays; the operand walk uses
    // it for each of them.
    TZ_ENSURE(then_outputs.size() == outputs.size() && else_outputs.size() == outputs.size(),
              Error::InvalidArgument);
    StepIf s;
    s.cond = cond;
    s.then_block = then_block;
    s.else_block = else_block;
    std::copy(outputs.begin(), outputs.end(), s.outputs);
    std::copy(then_outputs.begin(), then_outputs.end(), s.then_outputs);
    std::copy(else_outputs.begin(), else_outputs.end(), s.else_outputs);
    s.output_count = static_cast<uint8_t>(outputs.size());
    return s;
}

Result<StepLoop> StepLoop::make(size_t static_max_trip_count, OptId trip_count, OptId cond, uint32_t body_block,
                                std::span<const uint32_t> carried, std::span<const uint32_t> body_carried_outputs,
                                bool check_before) noexcept {
    TZ_ENSURE(carried.size() <= MAX_LOOP_CARRIED, Error::InvalidArgument);
    // carried_count serves both arrays, so a shorter second list would leave default ids of 0 to
    // be walked as operands.
    TZ_ENSURE(body_carried_outputs.size() == carried.size(), Error::InvalidArgument);
    StepLoop s;
    s.static_max_trip_count = static_max_trip_count;
    s.trip_count = trip_count;
    s.cond = cond;
    s.body_block = body_block;
    std::copy(carried.begin(), carried.end(), s.carried);
    std::copy(body_carried_outputs.begin(), body_carried_outputs.end(), s.body_carried_outputs);
    s.check_before = check_before;
    s.carried_count = static_cast<uint8_t>(carried.size());
    return s;
}

Result<StepSliceNDScalar> StepSliceNDScalar::make(uint32_t dst, uint32_t src,
                                                  std::span<const size_t> starts) noexcept {
    // Unlike the other make functions, this one refuses an empty list.
    TZ_ENSURE(!starts.empty() && starts.size() <= MAX_RANK, Error::InvalidArgument);
    StepSliceNDScalar s;
    std::copy(starts.begin(), starts.end(), s.starts);
    s.dst = dst;
    s.src = src;
    s.rank = static_cast<uint8_t>(starts.size());
    return s;
}

namespace {

constexpr Access kR = Access::read;
constexpr Access kW = Access::write;
constexpr Access kRW = Access::read_write;

// Positive and negative zero write C outright; any other beta, NaN included,
// reads it first.
constexpr Access productAccess(float beta) noexcept { return beta == 0.0f ? kW : kRW; }

// Walks the operands of `s` in the list's order: v.one(id, access, host) for
// each, through v.optional and v.each for optional ids and fixed arrays. S is
// Step or const Step.
template <class S, class V>
void visitOperands(S& s, V& v) noexcept {
// These macros give meaning to the operand column of the step list, and p is the payload bound in
// each case below. They are undefined after the switch so the short names don't leak out.
#define OUT(f) v.one(p.f, kW, false);
#define IN(f) v.one(p.f, kR, false);
#define INOUT(f) v.one(p.f, kRW, false);
#define IN_OPT(f) v.optional(p.f, kR, false);
#define PRODUCT(f, beta) v.one(p.f, productAccess(p.beta), false);
#define HOST_IN(f) v.one(p.f, kR, true);
#define HOST_IN_OPT(f) v.optional(p.f, kR, true);
#define EACH_OUT(f, n) v.each(p.f, p.n, kW);
#define EACH_IN(f, n) v.each(p.f, p.n, kR);
#define EACH_INOUT(f, n) v.each(p.f, p.n, kRW);
    switch (s.tag) {
#define TAZU_X(name, num, member, record, operands) \
    case StepTag::name: {                           \
        auto& p = s.member;                         \
        operands break;                             \
    }
        TAZU_STEP_LIST(TAZU_X)
#undef TAZU_X
    }
#undef OUT
#undef IN
#undef INOUT
#undef IN_OPT
#undef PRODUCT
#undef HOST_IN
#undef HOST_IN_OPT
#undef EACH_OUT
#undef EACH_IN
#undef EACH_INOUT
}

// Optional ids and fixed arrays in terms of the visitor's `one`.
template <class V>
struct OperandVisitor {
    template <class Opt>
    void optional(Opt& id, Access access, bool host) noexcept {
        // An absent id makes no call and takes no position: an LSTMCellFused with b_hh but no b_ih
        // has b_hh at position 6 instead of 7.
        if (id) static_cast<V&>(*this).one(*id, access, host);
    }
    template <class A, class N>
    void each(A& array, N count, Access access) noexcept {
        // A corrupt count never reaches past the array.
        const size_t n = std::min<size_t>(size_t(count), std::size(array));
        // Entries take consecutive positions: an If with two outputs has cond at 0, outputs at 1
        // and 2, then_outputs at 3 and 4, else_outputs at 5 and 6.
        for (size_t i = 0; i < n; ++i) static_cast<V&>(*this).one(array[i], access, false);
    }
};

template <class U>
struct UseCollector : OperandVisitor<UseCollector<U>> {
    U& uses;
    template <class Id>
    void one(Id& id, Access access, bool) noexcept {
        // The reference is to the field inside the step, so the stored pointer lets a caller
        // rewrite the id in place.
        uses.add(id, access);
    }
};

struct HostBits : OperandVisitor<HostBits> {
    uint64_t mask = 0;
    size_t bit = 0;
    void one(const uint32_t&, Access, bool host) noexcept {
        // The guard matters because shifting a 64-bit value by 64 or more is undefined.
        if (host && bit < 64) mask |= uint64_t(1) << bit;
        // Advances for operands not read on the host too, keeping the count in step with
        // tensorUses. A Loop with both control ids gives mask 3; with cond alone, cond moves to
        // position 0 and the mask is 1.
        ++bit;
    }
};

}  // namespace

TensorUses tensorUses(Step& step) noexcept {
    TensorUses uses;
    // The empty braces initialise the base class; the second initialiser binds the reference, so
    // the walk fills the local list directly.
    UseCollector<TensorUses> c{{}, uses};
    visitOperands(step, c);
    return uses;
}

ConstTensorUses tensorUses(const Step& step) noexcept {
    ConstTensorUses uses;
    UseCollector<ConstTensorUses> c{{}, uses};
    visitOperands(step, c);
    return uses;
}

uint64_t controlHostOperands(const Step& step) noexcept {
    HostBits b;
    visitOperands(step, b);
    return b.mask;
}

}  // namespace tazu
