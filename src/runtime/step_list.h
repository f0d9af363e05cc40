// Every step kind, one row each. StepTag, the Step union and its
// constructors, the names and the operand lists (tensorUses, the host
// operands of control flow) are generated from this list (step.h, step.cpp).
//
// X(Name, tag, member, Record, operands)
//   Name      StepTag enumerator, also the name trace lines print
//   tag       StepTag value; the values run densely from 0
//   member    the kind's member of the Step union
//   Record    its payload record
//   operands  the tensor ids the step touches, in their fixed order (the
//             position is the bit in PlacedStep::host_operands):
//     OUT(f)               written whole
//     IN(f)                read
//     INOUT(f)             read and written
//     IN_OPT(f)            read, when the optional id is present
//     PRODUCT(f, beta)     written whole when `beta` is zero, else read first
//     HOST_IN(f), HOST_IN_OPT(f)   read on the host by control flow
//     EACH_OUT/EACH_IN/EACH_INOUT(array, count)   the first `count` entries
//                          of a fixed array (count capped at its size)
#pragma once

// clang-format off
#define TAZU_STEP_LIST(X) \
    X(MatMulTiled,         0,  matmul_tiled,          StepMatMulTiled,         PRODUCT(c, beta) IN(a) IN(b)) \
    X(ElemwiseBinaryTiled, 1,  elemwise_binary_tiled, StepElemwiseBinaryTiled, OUT(out) IN(a) IN(b)) \
    X(UnaryTiled,          2,  unary_tiled,           StepUnaryTiled,          OUT(out) IN(a)) \
    X(SoftmaxTiled,        3,  softmax_tiled,         StepSoftmaxTiled,        OUT(out) IN(a)) \
    X(Conv1DTiled,         4,  conv1d_tiled,          StepConv1DTiled,         OUT(out) IN(x) IN(w) IN_OPT(bias)) \
    X(Conv2DTiled,         5,  conv2d_tiled,          StepConv2DTiled,         OUT(out) IN(x) IN(w) IN_OPT(bias)) \
    X(LayerNormTiled,      6,  layer_norm_tiled,      StepLayerNormTiled,      OUT(out) IN(x) IN(gamma) IN(beta)) \
    X(RMSNormTiled,        7,  rms_norm_tiled,        StepRMSNormTiled, \
      OUT(out) IN(x) IN(gamma) IN(beta) IN_OPT(residual)) \
    X(AttentionTiled,      8,  attention_tiled,       StepAttentionTiled, \
      OUT(out) IN(q) IN(k) IN(v) IN_OPT(query_positions) IN_OPT(kv_lengths)) \
    X(RelPosMHATiled,      9,  relpos_mha_tiled,      StepRelPosMHATiled, \
      OUT(out) IN(q) IN(k) IN(v) IN(pos_emb) IN(pos_bias_u) IN(pos_bias_v) IN_OPT(mask)) \
    X(ArgMax,              10, argmax,                StepArgMax,              OUT(out) IN(a)) \
    X(TopK,                11, topk,                  StepTopK,                OUT(values) OUT(indices) IN(a)) \
    X(ScatterRow,          12, scatter_row,           StepScatterRow,          INOUT(buf) IN(idx) IN(src)) \
    X(ReduceAll,           13, reduce_all,            StepReduceAll,           OUT(out) IN(a)) \
    X(ReduceAxis,          14, reduce_axis,           StepReduceAxis,          OUT(out) IN(a)) \
    X(ConcatScalar,        15, concat_scalar,         StepConcatScalar,        OUT(out) EACH_IN(inputs, input_count)) \
    X(CopyTiled,           16, copy_tiled,            StepCopyTiled,           OUT(dst) IN(src)) \
    X(GatherRowsTiled,     17, gather_rows_tiled,     StepGatherRowsTiled,     OUT(out) IN(table) IN(indices)) \
    X(GatherTiled,         18, gather_tiled,          StepGatherTiled,         OUT(out) IN(data) IN(indices)) \
    X(RoPE1DTiled,         19, rope1d_tiled,          StepRoPE1DTiled,         OUT(out) IN(x) IN(positions)) \
    X(SequenceAppendTiled, 20, sequence_append_tiled, StepSequenceAppendTiled, INOUT(cache) IN(new_kv) IN(end_index)) \
    X(LSTMCellFused,       21, lstm_cell_fused,       StepLSTMCellFused, \
      OUT(out_state) IN(x) IN(h_prev) IN(c_prev) IN(w_ih) IN(w_hh) IN_OPT(b_ih) IN_OPT(b_hh)) \
    X(If,                  22, if_,                   StepIf, \
      HOST_IN(cond) EACH_OUT(outputs, output_count) EACH_IN(then_outputs, output_count) \
      EACH_IN(else_outputs, output_count)) \
    X(Loop,                23, loop,                  StepLoop, \
      HOST_IN_OPT(trip_count) HOST_IN_OPT(cond) EACH_INOUT(carried, carried_count) \
      EACH_INOUT(body_carried_outputs, carried_count)) \
    X(RFFT,                24, rfft,                  StepRFFT,                OUT(out) IN(x)) \
    X(STFT,                25, stft,                  StepSTFT,                OUT(out) IN(signal) IN(window)) \
    X(ReTileCopyScalar,    26, retile_copy_scalar,    StepReTileCopyScalar,    OUT(dst) IN(src)) \
    X(ReshapeScalar,       27, reshape_scalar,        StepReshapeScalar,       OUT(dst) IN(src)) \
    X(Transpose2DScalar,   28, transpose2d_scalar,    StepTranspose2DScalar,   OUT(dst) IN(src)) \
    X(SliceNDScalar,       29, slice_nd_scalar,       StepSliceNDScalar,       OUT(dst) IN(src)) \
    X(CastTiled,           30, cast_tiled,            StepCastTiled,           OUT(out) IN(x)) \
    X(MatMulNTTiled,       31, matmul_nt_tiled,       StepMatMulNTTiled,       PRODUCT(c, beta) IN(a) IN(b)) \
    X(Transfer,            32, transfer,              StepTransfer,            OUT(dst) IN(src))
// clang-format on
