#include "runtime/step.h"

#include <algorithm>
#include <type_traits>

namespace tazu {

const char* stepTagName(StepTag t) noexcept {
    static constexpr const char* kNames[kStepTagCount] = {
        "MatMulTiled",      "ElemwiseBinaryTiled", "UnaryTiled",        "SoftmaxTiled",     "Conv1DTiled",
        "Conv2DTiled",      "LayerNormTiled",      "RMSNormTiled",      "AttentionTiled",   "RelPosMHATiled",
        "ArgMax",           "TopK",                "ScatterRow",        "ReduceAll",        "ReduceAxis",
        "ConcatScalar",     "CopyTiled",           "GatherRowsTiled",   "GatherTiled",      "RoPE1DTiled",
        "SequenceAppendTiled", "LSTMCellFused",    "If",                "Loop",             "RFFT",
        "STFT",             "ReTileCopyScalar",    "ReshapeScalar",     "Transpose2DScalar", "SliceNDScalar",
        "CastTiled",        "MatMulNTTiled",       "Transfer",
    };
    uint8_t i = static_cast<uint8_t>(t);
    return i < kStepTagCount ? kNames[i] : "?";
}

Result<StepConcatScalar> StepConcatScalar::make(size_t axis, uint32_t out,
                                                std::span<const uint32_t> inputs) noexcept {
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

// One body for the mutable and the read-only operand list. S is Step or
// const Step; U the matching TensorUses.
template <class S, class U>
U collectUses(S& s) noexcept {
    U u;
    switch (s.tag) {
        case StepTag::MatMulTiled: {
            auto& p = s.matmul_tiled;
            u.add(p.c, productAccess(p.beta));
            u.add(p.a, kR);
            u.add(p.b, kR);
            break;
        }
        case StepTag::MatMulNTTiled: {
            auto& p = s.matmul_nt_tiled;
            u.add(p.c, productAccess(p.beta));
            u.add(p.a, kR);
            u.add(p.b, kR);
            break;
        }
        case StepTag::ElemwiseBinaryTiled: {
            auto& p = s.elemwise_binary_tiled;
            u.add(p.out, kW);
            u.add(p.a, kR);
            u.add(p.b, kR);
            break;
        }
        case StepTag::UnaryTiled:
            u.add(s.unary_tiled.out, kW);
            u.add(s.unary_tiled.a, kR);
            break;
        case StepTag::SoftmaxTiled:
            u.add(s.softmax_tiled.out, kW);
            u.add(s.softmax_tiled.a, kR);
            break;
        case StepTag::Conv1DTiled: {
            auto& p = s.conv1d_tiled;
            u.add(p.out, kW);
            u.add(p.x, kR);
            u.add(p.w, kR);
            u.addOptional(p.bias, kR);
            break;
        }
        case StepTag::Conv2DTiled: {
            auto& p = s.conv2d_tiled;
            u.add(p.out, kW);
            u.add(p.x, kR);
            u.add(p.w, kR);
            u.addOptional(p.bias, kR);
            break;
        }
        case StepTag::LayerNormTiled: {
            auto& p = s.layer_norm_tiled;
            u.add(p.out, kW);
            u.add(p.x, kR);
            u.add(p.gamma, kR);
            u.add(p.beta, kR);
            break;
        }
        case StepTag::RMSNormTiled: {
            auto& p = s.rms_norm_tiled;
            u.add(p.out, kW);
            u.add(p.x, kR);
            u.add(p.gamma, kR);
            u.add(p.beta, kR);
            u.addOptional(p.residual, kR);
            break;
        }
        case StepTag::AttentionTiled: {
            auto& p = s.attention_tiled;
            u.add(p.out, kW);
            u.add(p.q, kR);
            u.add(p.k, kR);
            u.add(p.v, kR);
            u.addOptional(p.query_positions, kR);
            u.addOptional(p.kv_lengths, kR);
            break;
        }
        case StepTag::RelPosMHATiled: {
            auto& p = s.relpos_mha_tiled;
            u.add(p.out, kW);
            u.add(p.q, kR);
            u.add(p.k, kR);
            u.add(p.v, kR);
            u.add(p.pos_emb, kR);
            u.add(p.pos_bias_u, kR);
            u.add(p.pos_bias_v, kR);
            u.addOptional(p.mask, kR);
            break;
        }
        case StepTag::ArgMax:
            u.add(s.argmax.out, kW);
            u.add(s.argmax.a, kR);
            break;
        case StepTag::TopK:
            u.add(s.topk.values, kW);
            u.add(s.topk.indices, kW);
            u.add(s.topk.a, kR);
            break;
        case StepTag::ScatterRow:
            u.add(s.scatter_row.buf, kRW);
            u.add(s.scatter_row.idx, kR);
            u.add(s.scatter_row.src, kR);
            break;
        case StepTag::ReduceAll:
            u.add(s.reduce_all.out, kW);
            u.add(s.reduce_all.a, kR);
            break;
        case StepTag::ReduceAxis:
            u.add(s.reduce_axis.out, kW);
            u.add(s.reduce_axis.a, kR);
            break;
        case StepTag::ConcatScalar: {
            auto& p = s.concat_scalar;
            u.add(p.out, kW);
            size_t n = std::min<size_t>(p.input_count, MAX_CONCAT_INPUTS);
            for (size_t i = 0; i < n; ++i) u.add(p.inputs[i], kR);
            break;
        }
        case StepTag::CopyTiled:
            u.add(s.copy_tiled.dst, kW);
            u.add(s.copy_tiled.src, kR);
            break;
        case StepTag::GatherRowsTiled:
            u.add(s.gather_rows_tiled.out, kW);
            u.add(s.gather_rows_tiled.table, kR);
            u.add(s.gather_rows_tiled.indices, kR);
            break;
        case StepTag::GatherTiled:
            u.add(s.gather_tiled.out, kW);
            u.add(s.gather_tiled.data, kR);
            u.add(s.gather_tiled.indices, kR);
            break;
        case StepTag::RoPE1DTiled:
            u.add(s.rope1d_tiled.out, kW);
            u.add(s.rope1d_tiled.x, kR);
            u.add(s.rope1d_tiled.positions, kR);
            break;
        case StepTag::SequenceAppendTiled:
            u.add(s.sequence_append_tiled.cache, kRW);
            u.add(s.sequence_append_tiled.new_kv, kR);
            u.add(s.sequence_append_tiled.end_index, kR);
            break;
        case StepTag::LSTMCellFused: {
            auto& p = s.lstm_cell_fused;
            u.add(p.out_state, kW);
            u.add(p.x, kR);
            u.add(p.h_prev, kR);
            u.add(p.c_prev, kR);
            u.add(p.w_ih, kR);
            u.add(p.w_hh, kR);
            u.addOptional(p.b_ih, kR);
            u.addOptional(p.b_hh, kR);
            break;
        }
        case StepTag::If: {
            auto& p = s.if_;
            u.add(p.cond, kR);
            size_t n = std::min<size_t>(p.output_count, MAX_CONTROL_OUTPUTS);
            for (size_t i = 0; i < n; ++i) u.add(p.outputs[i], kW);
            for (size_t i = 0; i < n; ++i) u.add(p.then_outputs[i], kR);
            for (size_t i = 0; i < n; ++i) u.add(p.else_outputs[i], kR);
            break;
        }
        case StepTag::Loop: {
            auto& p = s.loop;
            u.addOptional(p.trip_count, kR);
            u.addOptional(p.cond, kR);
            size_t n = std::min<size_t>(p.carried_count, MAX_LOOP_CARRIED);
            for (size_t i = 0; i < n; ++i) u.add(p.carried[i], kRW);
            for (size_t i = 0; i < n; ++i) u.add(p.body_carried_outputs[i], kRW);
            break;
        }
        case StepTag::RFFT:
            u.add(s.rfft.out, kW);
            u.add(s.rfft.x, kR);
            break;
        case StepTag::STFT:
            u.add(s.stft.out, kW);
            u.add(s.stft.signal, kR);
            u.add(s.stft.window, kR);
            break;
        case StepTag::ReTileCopyScalar:
            u.add(s.retile_copy_scalar.dst, kW);
            u.add(s.retile_copy_scalar.src, kR);
            break;
        case StepTag::ReshapeScalar:
            u.add(s.reshape_scalar.dst, kW);
            u.add(s.reshape_scalar.src, kR);
            break;
        case StepTag::Transpose2DScalar:
            u.add(s.transpose2d_scalar.dst, kW);
            u.add(s.transpose2d_scalar.src, kR);
            break;
        case StepTag::SliceNDScalar:
            u.add(s.slice_nd_scalar.dst, kW);
            u.add(s.slice_nd_scalar.src, kR);
            break;
        case StepTag::CastTiled:
            u.add(s.cast_tiled.out, kW);
            u.add(s.cast_tiled.x, kR);
            break;
        case StepTag::Transfer:
            u.add(s.transfer.dst, kW);
            u.add(s.transfer.src, kR);
            break;
    }
    return u;
}

}  // namespace

TensorUses tensorUses(Step& step) noexcept { return collectUses<Step, TensorUses>(step); }
ConstTensorUses tensorUses(const Step& step) noexcept { return collectUses<const Step, ConstTensorUses>(step); }

uint64_t controlHostOperands(const Step& step) noexcept {
    if (step.tag == StepTag::If) return 1;
    if (step.tag != StepTag::Loop) return 0;
    // trip_count and cond lead the list when present.
    uint64_t mask = 0;
    unsigned bit = 0;
    if (step.loop.trip_count) mask |= uint64_t(1) << bit++;
    if (step.loop.cond) mask |= uint64_t(1) << bit++;
    return mask;
}

}  // namespace tazu
