// Every graph operation, one row each. The enum, the payload union, the
// names, the input counts and the numbers a package file and the C interface
// use are all generated from this list (graph.h, package/tazu_file,
// api/c_api_builder_ops.cpp), so a new operation is one new row plus the
// switches the compiler then points at.
//
// X(Name, tag, member, Payload, inputs, file, c)
//   Name     OpTag enumerator, also the text name ("MatMul")
//   tag      OpTag value
//   member   the operation's member of the Op union
//   Payload  its payload record
//   inputs   InputArity of a node: exact(n), range(lo, hi) or atLeast(n); an
//            expression over `op` (const Op&) where flags add inputs
//   file     the operation's code in a package file (never renumber)
//   c        its TazuOp number, -1 when the C interface has no number for it
//            (If and Loop are built through regions, top-k has its own entry)
#pragma once

// clang-format off
#define TAZU_OP_LIST(X) \
    X(MatMul,          0,  matmul,           MatMulAttrs,         exact(2),     0,  0) \
    X(ElemwiseBinary,  1,  elemwise_binary,  ElemwiseBinaryAttrs, exact(2),     1,  2) \
    X(Unary,           2,  unary,            UnaryAttrs,          exact(1),     2,  3) \
    X(Softmax,         3,  softmax,          AxisAttrs,           exact(1),     3,  4) \
    X(Conv1D,          4,  conv1d,           Conv1DAttrs,         range(2, 3),  4,  9) \
    X(Conv2D,          5,  conv2d,           Conv2DAttrs,         range(2, 3),  5,  10) \
    X(LayerNorm,       6,  layer_norm,       NormAttrs,           exact(3),     6,  5) \
    X(RMSNorm,         7,  rms_norm,         NormAttrs,           exact(3),     7,  6) \
    X(Reduce,          8,  reduce,           ReduceAttrs,         exact(1),     8,  14) \
    X(Concat,          9,  concat,           AxisAttrs,           atLeast(1),   9,  15) \
    X(LSTMCell,        10, lstm_cell,        LSTMCellAttrs,       exact(op.lstm_cell.has_bias ? 7 : 5), 10, 21) \
    X(Copy,            11, copy,             NoAttrs,             exact(1),     11, 11) \
    X(ViewReshape,     12, view_reshape,     ViewReshapeAttrs,    exact(1),     12, 16) \
    X(ViewSqueeze,     13, view_squeeze,     ViewSqueezeAttrs,    exact(1),     13, 17) \
    X(ViewUnsqueeze,   14, view_unsqueeze,   AxisAttrs,           exact(1),     14, 18) \
    X(ViewTranspose2D, 15, view_transpose2d, NoAttrs,             exact(1),     15, 19) \
    X(ViewSliceND,     16, view_slice_nd,    ViewSliceNDAttrs,    exact(1),     16, 20) \
    X(RoPE1D,          17, rope1d,           RoPE1DAttrs,         exact(2),     17, 12) \
    X(SequenceAppend,  18, sequence_append,  NoAttrs,             exact(3),     18, 13) \
    X(Attention,       19, attention,        AttentionAttrs, \
      exact(3 + (op.attention.has_query_positions ? 1 : 0) + (op.attention.has_kv_lengths ? 1 : 0)), 19, 7) \
    X(Cast,            20, cast,             CastAttrs,           exact(1),     20, 24) \
    X(MatMulNT,        21, matmul_nt,        MatMulAttrs,         exact(2),     21, 1) \
    X(If,              22, if_,              IfAttrs,             exact(3),     22, -1) \
    X(Loop,            23, loop,             LoopAttrs,           atLeast(1),   23, -1) \
    X(RFFT,            24, rfft,             NoAttrs,             exact(1),     24, 22) \
    X(STFT,            25, stft,             STFTAttrs,           exact(2),     25, 23) \
    X(RelPosMHA,       26, relpos_mha,       RelPosMHAAttrs,      exact(op.relpos_mha.has_mask ? 7 : 6), 26, 8) \
    X(ArgMax,          27, argmax,           AxisAttrs,           exact(1),     27, 25) \
    X(ScatterRow,      28, scatter_row,      NoAttrs,             exact(3),     28, 26) \
    X(Gather,          30, gather,           GatherAttrs,         exact(2),     30, 28) \
    X(Dim,             31, dim,              AxisAttrs,           exact(1),     31, 29) \
    X(Iota,            32, iota,             AxisAttrs,           exact(1),     32, 30) \
    X(TopK,            33, topk,             TopKAttrs,           exact(1),     33, -1)
// clang-format on
