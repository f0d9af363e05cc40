// Operation entry points: a TazuOpSpec becomes one graph node (the C
// operation numbers differ from OpTag; the operation list maps them),
// inferred and named at once; top-k is the one operation with two outputs
// and has its own entry.
#include <cstring>
#include <optional>
#include <span>

#include "api/builder_handle.h"
#include "api/builder_op_checks.h"
#include "api/c_api_common.h"
#include "api/c_enum.h"

using namespace tazu;

namespace {

// Highest C operator numbers; the internal `gate` (10) has no C constant.
constexpr uint32_t kMaxBinaryOp = TAZU_BINARY_GE;
// Both limits are inclusive and are compared with the caller's full number before it is cast, so a
// new last operator in the header has to move the matching limit or it is refused.
constexpr uint32_t kMaxUnaryOp = TAZU_UNARY_LOG;

using capi::cEnumValue;
using capi::cOpNumber;

// The public header's numbers are the operation list's.
static_assert(cOpNumber(OpTag::MatMul) == TAZU_OP_MATMUL && cOpNumber(OpTag::MatMulNT) == TAZU_OP_MATMUL_NT &&
              cOpNumber(OpTag::ElemwiseBinary) == TAZU_OP_ELEMWISE && cOpNumber(OpTag::Unary) == TAZU_OP_UNARY &&
              cOpNumber(OpTag::Softmax) == TAZU_OP_SOFTMAX && cOpNumber(OpTag::LayerNorm) == TAZU_OP_LAYERNORM &&
              cOpNumber(OpTag::RMSNorm) == TAZU_OP_RMSNORM && cOpNumber(OpTag::Attention) == TAZU_OP_ATTENTION &&
              cOpNumber(OpTag::RelPosMHA) == TAZU_OP_RELPOS_MHA && cOpNumber(OpTag::Conv1D) == TAZU_OP_CONV1D &&
              cOpNumber(OpTag::Conv2D) == TAZU_OP_CONV2D && cOpNumber(OpTag::Copy) == TAZU_OP_COPY &&
              cOpNumber(OpTag::RoPE1D) == TAZU_OP_ROPE1D &&
              cOpNumber(OpTag::SequenceAppend) == TAZU_OP_SEQUENCE_APPEND &&
              cOpNumber(OpTag::Reduce) == TAZU_OP_REDUCE && cOpNumber(OpTag::Concat) == TAZU_OP_CONCAT &&
              cOpNumber(OpTag::ViewReshape) == TAZU_OP_RESHAPE && cOpNumber(OpTag::ViewSqueeze) == TAZU_OP_SQUEEZE &&
              cOpNumber(OpTag::ViewUnsqueeze) == TAZU_OP_UNSQUEEZE &&
              cOpNumber(OpTag::ViewTranspose2D) == TAZU_OP_TRANSPOSE2D &&
              cOpNumber(OpTag::ViewSliceND) == TAZU_OP_SLICE && cOpNumber(OpTag::LSTMCell) == TAZU_OP_LSTM_CELL &&
              cOpNumber(OpTag::RFFT) == TAZU_OP_RFFT && cOpNumber(OpTag::STFT) == TAZU_OP_STFT &&
              cOpNumber(OpTag::Cast) == TAZU_OP_CAST && cOpNumber(OpTag::ArgMax) == TAZU_OP_ARGMAX &&
              cOpNumber(OpTag::ScatterRow) == TAZU_OP_SCATTER_ROW && cOpNumber(OpTag::Gather) == TAZU_OP_GATHER &&
              cOpNumber(OpTag::Dim) == TAZU_OP_DIM && cOpNumber(OpTag::Iota) == TAZU_OP_IOTA);

// A two-way choice: every number other than TAZU_REDUCE_SUM reads as mean and none is refused, so
// a third reduction needs its own test here.
ReduceOp reduceFromC(const TazuReduceOp& op) noexcept {
    return cEnumValue(op) == TAZU_REDUCE_SUM ? ReduceOp::sum : ReduceOp::mean;
}
// Same pattern as reduceFromC: zero padding is recognised by its number and every other number
// reads as reflect.
PadMode padFromC(const TazuPadMode& m) noexcept {
    return cEnumValue(m) == TAZU_PAD_ZERO ? PadMode::zero : PadMode::reflect;
}

// Filled by position, so the order left, right, chunk has to follow the order of the fields in
// AttentionWindow.
AttentionWindow windowFromC(const TazuAttentionWindow& w) noexcept { return {w.left, w.right, w.chunk}; }

// One optional symbol name per axis, or nothing when the caller gave none.
std::span<const OptName> symbolsFromC(const char* const* names, size_t n, OptName* store) noexcept {
    // `store` needs room for `n` entries and this loop does not check it: both callers bound the
    // length by Graph::MAX_RANK first. For names {"batch", null} and n = 2, entry 0 becomes
    // "batch" and entry 1 becomes nullopt, an axis without a symbol.
    for (size_t i = 0; i < n; ++i)
        store[i] = names[i] ? OptName(std::string_view(names[i], std::strlen(names[i]))) : std::nullopt;
    // The span points into the caller's `store`, so that array has to stay alive until the builder
    // call that takes the span has returned.
    return {store, n};
}

// Turns one spec into one builder call: the C number selects the tag, the case checks the input
// count and the attribute pointers it will follow, and the Builder method returns the id of the
// new value. Each case reads just the union member of its own operation. Refusals made here happen
// before any builder method is called.
Result<uint32_t> addOp(Builder& b, const TazuOpSpec& spec) noexcept {
    const TazuOpAttr& at = spec.attr;
    const size_t n = spec.inputs_len;
    const TazuValueId* in = spec.inputs;
    // Inputs beyond those an operation reads are ignored.
    auto need = [&](size_t count) noexcept { return in != nullptr && n >= count; };
    // Tests the length alone, not the pointer, so it may be used only after `need` or `checked`
    // has shown `in` to be non-null. With six inputs opt(6) is empty; with seven it is in[6].
    auto opt = [&](size_t i) noexcept { return n > i ? std::optional<uint32_t>(in[i]) : std::nullopt; };

    // A number that belongs to no operation gives an empty result, which must be refused before
    // the dereference below.
    const std::optional<OpTag> tag = capi::opTagOfC(cEnumValue(spec.op));
    TZ_ENSURE(tag.has_value(), Error::InvalidArgument);
    const OpTag kind = *tag;
    // A form inference would refuse bare is refused here with its reason.
    auto checked = [&](size_t count) noexcept -> Status {
        // The count comes first, so the form check receives a non-null list with at least `count`
        // operands. It is handed all `n` inputs, optional ones included.
        TZ_ENSURE(need(count), Error::InvalidArgument);
        return capi::checkOperandForms(b.graph, kind, {in, n});
    };
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a tag added to OpTag without a case here.
    switch (kind) {
        case OpTag::MatMul:
            TZ_TRY(checked(2));
            return b.matmul(in[0], in[1], at.matmul.alpha, at.matmul.beta);
        case OpTag::MatMulNT:
            TZ_TRY(checked(2));
            return b.matmulNT(in[0], in[1], at.matmul.alpha, at.matmul.beta);
        case OpTag::ElemwiseBinary: {
            TZ_ENSURE(need(2), Error::InvalidArgument);
            const uint32_t op = cEnumValue(at.elemwise.op);
            // Checked on the full number: the internal enum is one byte wide.
            TZ_ENSURE(op <= kMaxBinaryOp, Error::InvalidArgument);
            // The cast keeps the number, so the C constants and ElemwiseBinaryOp must agree value
            // for value. Without the limit above, 256 cut to one byte would arrive as 0 and pass
            // for a different operator.
            return b.elemwiseBinary(static_cast<ElemwiseBinaryOp>(op), in[0], in[1]);
        }
        case OpTag::Unary: {
            TZ_ENSURE(need(1), Error::InvalidArgument);
            const uint32_t op = cEnumValue(at.unary.op);
            TZ_ENSURE(op <= kMaxUnaryOp, Error::InvalidArgument);
            return b.unary(static_cast<UnaryOp>(op), in[0]);
        }
        case OpTag::Softmax:
            TZ_ENSURE(need(1), Error::InvalidArgument);
            return b.softmax(in[0], at.softmax.axis);
        case OpTag::LayerNorm:
        case OpTag::RMSNorm: {
            // Three inputs are required for both norms, since RMSNorm also passes in[2] on.
            TZ_ENSURE(need(3), Error::InvalidArgument);
            const size_t len = at.norm.normalized_shape_len;
            // The pointer and length are checked before the span is formed; an empty shape is
            // refused along with one longer than Graph::MAX_RANK.
            TZ_ENSURE(at.norm.normalized_shape != nullptr && len >= 1 && len <= Graph::MAX_RANK,
                      Error::InvalidArgument);
            const std::span<const uint64_t> shape(at.norm.normalized_shape, len);
            if (kind == OpTag::LayerNorm) return b.layernorm(in[0], in[1], in[2], shape, at.norm.eps);
            return b.rmsnorm(in[0], in[1], in[2], shape, at.norm.eps);
        }
        case OpTag::Attention: {
            const auto& a = at.attention;
            // The count must match exactly here, because the two flags alone decide what the
            // inputs after the third mean. It is 3 with no flag set, 4 with either one and 5 with
            // both.
            const size_t want = 3 + (a.has_query_positions ? 1 : 0) + (a.has_kv_lengths ? 1 : 0);
            TZ_ENSURE(in != nullptr && n == want, Error::InvalidArgument);
            const std::optional<uint32_t> qpos = a.has_query_positions ? std::optional<uint32_t>(in[3]) : std::nullopt;
            // The lengths are the last input: in[4] when query positions are present too, in[3]
            // when they are not.
            const std::optional<uint32_t> kvlen =
                a.has_kv_lengths ? std::optional<uint32_t>(in[want - 1]) : std::nullopt;
            return b.attention(in[0], in[1], in[2], qpos, a.scale, a.attn_logits_soft_cap, kvlen,
                               windowFromC(a.window));
        }
        case OpTag::RelPosMHA: {
            TZ_ENSURE(need(6), Error::InvalidArgument);
            const auto& r = at.relpos_mha;
            RelPosMHAAttrs attrs;
            attrs.relative_zero_index = r.relative_zero_index;
            attrs.scale = r.scale;
            attrs.window = windowFromC(r.window);
            attrs.attn_logits_soft_cap = r.attn_logits_soft_cap;
            // Uses the same condition as opt(6) below, so the flag and the optional mask operand
            // cannot disagree.
            attrs.has_mask = n >= 7;
            return b.relPosMHA(in[0], in[1], in[2], in[3], in[4], in[5], opt(6), attrs);
        }
        case OpTag::Conv1D: {
            TZ_TRY(checked(2));
            const auto& c = at.conv1d;
            // Filled by position; two swapped fields of the same type would still compile. A third
            // input, when given, is passed on as the optional operand.
            Conv1DAttrs attrs{c.stride, c.dilation, c.pad_left, c.pad_right, c.groups, padFromC(c.pad_mode)};
            return b.conv1dPadMode(in[0], in[1], opt(2), attrs);
        }
        case OpTag::Conv2D: {
            TZ_TRY(checked(2));
            const auto& c = at.conv2d;
            // Also positional: the pads go top, bottom, left, right, while stride and dilation go
            // height first.
            Conv2DAttrs attrs{c.stride_h, c.stride_w,   c.dilation_h, c.dilation_w, c.pad_top,
                              c.pad_bottom, c.pad_left, c.pad_right,  c.groups,     padFromC(c.pad_mode)};
            return b.conv2dPadMode(in[0], in[1], opt(2), attrs);
        }
        case OpTag::Copy:
            TZ_ENSURE(need(1), Error::InvalidArgument);
            return b.copy(in[0]);
        case OpTag::RoPE1D:
            TZ_ENSURE(need(2), Error::InvalidArgument);
            return b.rope1d(in[0], in[1], at.rope1d.base_frequency, at.rope1d.scale_factor,
                            at.rope1d.rope_proportion);
        case OpTag::SequenceAppend:
            TZ_ENSURE(need(3), Error::InvalidArgument);
            return b.sequenceAppend(in[0], in[1], in[2]);
        case OpTag::Reduce: {
            TZ_ENSURE(need(1), Error::InvalidArgument);
            const ReduceOp op = reduceFromC(at.reduce.op);
            // Axis 0 is a real axis, so its absence is told by has_axis; when that is 0 the axis
            // field is not read.
            if (at.reduce.has_axis) return b.reduceAxis(op, in[0], at.reduce.axis);
            return b.reduce(op, in[0]);
        }
        case OpTag::Concat:
            // A null list is accepted when the count is 0, which leaves the verdict on an empty
            // list to checkConcatCount.
            TZ_ENSURE(in != nullptr || n == 0, Error::InvalidArgument);
            TZ_TRY(capi::checkConcatCount(n));
            return b.concat({in, n}, at.concat.axis);
        case OpTag::ViewReshape: {
            TZ_ENSURE(need(1), Error::InvalidArgument);
            const auto& r = at.reshape;
            TZ_ENSURE(r.shape != nullptr && r.shape_len >= 1 && r.shape_len <= Graph::MAX_RANK,
                      Error::InvalidArgument);
            const std::span<const uint64_t> shape(r.shape, r.shape_len);
            if (!r.shape_symbols) return b.reshape(in[0], shape);
            // Local storage is enough because the names are used within this call, and the check
            // on shape_len above keeps the writes inside the array.
            OptName names[Graph::MAX_RANK];
            return b.reshapeSym(in[0], shape, symbolsFromC(r.shape_symbols, r.shape_len, names));
        }
        case OpTag::ViewSqueeze:
            TZ_ENSURE(need(1), Error::InvalidArgument);
            return b.squeeze(in[0], at.squeeze.has_axis ? std::optional<int32_t>(at.squeeze.axis) : std::nullopt);
        case OpTag::ViewUnsqueeze:
            TZ_ENSURE(need(1), Error::InvalidArgument);
            return b.unsqueeze(in[0], at.unsqueeze.axis);
        case OpTag::ViewTranspose2D:
            TZ_TRY(checked(1));
            return b.transpose2d(in[0]);
        case OpTag::ViewSliceND: {
            TZ_ENSURE(need(1), Error::InvalidArgument);
            const auto& s = at.slice;
            // One length covers both arrays, so `starts` and `lens` must each hold s.len entries,
            // as must len_symbols when it is given.
            TZ_ENSURE(s.starts != nullptr && s.lens != nullptr && s.len >= 1 && s.len <= Graph::MAX_RANK,
                      Error::InvalidArgument);
            const std::span<const uint64_t> starts(s.starts, s.len), lens(s.lens, s.len);
            if (!s.len_symbols) return b.slice(in[0], starts, lens);
            OptName names[Graph::MAX_RANK];
            return b.sliceSym(in[0], starts, lens, symbolsFromC(s.len_symbols, s.len, names));
        }
        case OpTag::LSTMCell: {
            TZ_ENSURE(need(5), Error::InvalidArgument);
            // Both biases or none: a sixth input alone is ignored.
            const bool bias = n >= 7;
            // With five or six inputs both biases are empty; with seven they are in[5] and in[6].
            return b.lstmCell(in[0], in[1], in[2], in[3], in[4], bias ? opt(5) : std::nullopt,
                              bias ? opt(6) : std::nullopt);
        }
        case OpTag::RFFT:
            TZ_ENSURE(need(1), Error::InvalidArgument);
            return b.rfft(in[0]);
        case OpTag::STFT:
            TZ_ENSURE(need(2), Error::InvalidArgument);
            // A zero hop would never advance the window and a zero transform length would cover no
            // samples, so both are refused before the builder sees them.
            TZ_ENSURE(at.stft.n_fft != 0 && at.stft.hop_length != 0, Error::InvalidArgument);
            return b.stft(in[0], in[1], at.stft.n_fft, at.stft.hop_length, at.stft.center != 0);
        case OpTag::Cast: {
            TZ_ENSURE(need(1), Error::InvalidArgument);
            const auto to = capi::dtypeOfC(at.cast.to_dtype);
            TZ_ENSURE(to.has_value(), Error::InvalidArgument);
            return b.cast(in[0], *to);
        }
        case OpTag::ArgMax:
            TZ_ENSURE(need(1), Error::InvalidArgument);
            return b.argmax(in[0], at.argmax.axis);
        case OpTag::ScatterRow:
            TZ_ENSURE(need(3), Error::InvalidArgument);
            return b.scatterRow(in[0], in[1], in[2]);
        case OpTag::Gather:
            TZ_ENSURE(need(2), Error::InvalidArgument);
            return b.gather(in[0], in[1], at.gather.axis, at.gather.batch_dims);
        case OpTag::Dim:
        case OpTag::Iota: {
            TZ_ENSURE(need(1), Error::InvalidArgument);
            // The axis is the first four bytes of the union, whichever member set it.
            int32_t axis;
            // Holds only while each union member a caller may set for these two operations begins
            // with its int32_t axis.
            std::memcpy(&axis, &at, sizeof axis);
            if (kind == OpTag::Dim) return b.dimSize(in[0], axis);
            return b.iota(in[0], axis);
        }
        case OpTag::If:
        case OpTag::Loop:
        case OpTag::TopK: break;  // no C operation number: built by their own entries
    }
    // Reached by the tags that break out of the switch.
    return fail(Error::InvalidArgument);
}

}  // namespace

extern "C" {

TAZU_API TazuStatus tazu_builder_op(TazuBuilder* b_opt, const TazuOpSpec* spec_opt, TazuValueId* out_value) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    // Held until the function returns, and taken before the message is cleared, because the
    // message buffer belongs to the thread inside the context.
    const capi::Entry entry(*b_opt->owner, "builder_op");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    // These refusals leave the message empty; refusals from addOp below are written into it under
    // "builder_op".
    if (!spec_opt || !out_value) return TAZU_INVALID_ARGUMENT;
    auto out = addOp(b_opt->builder, *spec_opt);
    if (!out) return capi::failWith(ctx, "builder_op", out.error());
    *out_value = *out;
    return TAZU_OK;
}

// Follows the same order as tazu_builder_op. Both ids are stored after the builder has succeeded,
// so a failure leaves both outputs as the caller had them.
TAZU_API TazuStatus tazu_builder_topk(TazuBuilder* b_opt, TazuValueId x, size_t k, int32_t axis, uint8_t largest,
                                      TazuValueId* out_values, TazuValueId* out_indices) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_topk");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!out_values || !out_indices) return TAZU_INVALID_ARGUMENT;
    constexpr const char* op = "builder_topk";
    // Unlike a null output pointer, a zero k leaves a message.
    if (k == 0) return capi::failWith(ctx, op, Error::InvalidArgument);
    auto outs = b_opt->builder.topk(x, k, axis, largest != 0);
    if (!outs) return capi::failWith(ctx, op, outs.error());
    *out_values = outs->values.value;
    *out_indices = outs->indices.value;
    return TAZU_OK;
}

}  // extern "C"
