// Element-wise binary kernels: out = a op b over one output tile, for f32, f16
// and i32 data, in three layouts:
//  - identical: element i of the output combines element i of a and of b;
//  - contiguous suffix: b is one row of col_count elements repeated for every
//    row of a (also serves a scalar b with col_count 1);
//  - broadcast: each output element is mapped onto each operand through the
//    output's shape and the operand's byte strides.
// Buffers are byte buffers at any address; element counts are byte lengths
// divided by the element size (trailing partial elements ignored).
// f32/f16 serve add, sub, mul, div; i32 serves the ten operations add .. ge.
// i32 add/sub/mul wrap to the low 32 bits; i32 div truncates toward zero,
// gives 0 for a zero divisor and INT32_MIN for INT32_MIN / -1.
// Every kernel returns 0 or InvalidArgument. The output may be the first
// operand itself; otherwise it must not overlap a or b.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "backend/cpu/kernels/signatures.h"
#include "core/errors.h"
#include "core/types.h"

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

namespace tazu::TAZU_KNS::elemwise {

// Identical layout. Fails, writing nothing, when a buffer holds fewer than
// elem_count elements or the operation is not served.
ElemwiseBinaryFn elemwiseBinaryF32;
ElemwiseBinaryFn elemwiseBinaryF16;
ElemwiseBinaryFn elemwiseBinaryI32;

// Contiguous suffix: out[r*col_count + c] = a[r*col_count + c] op b[c]. Fails,
// writing nothing, when col_count is 0, elem_count is not a multiple of it, out
// or a hold fewer than elem_count elements, or b fewer than col_count. The
// f32/f16 forms have one instance per operation add, sub, mul, div.
template <ElemwiseBinaryOp Op>
ErrCode contiguousSuffixBinaryF32Packed(uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len,
                                        const uint8_t* b, size_t b_len, uint64_t elem_count,
                                        uint64_t col_count);
template <ElemwiseBinaryOp Op>
ErrCode contiguousSuffixBinaryF16Packed(uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len,
                                        const uint8_t* b, size_t b_len, uint64_t elem_count,
                                        uint64_t col_count);
ErrCode contiguousSuffixBinaryI32Packed(ElemwiseBinaryOp op, uint8_t* out, size_t out_len, const uint8_t* a,
                                        size_t a_len, const uint8_t* b, size_t b_len, uint64_t elem_count,
                                        uint64_t col_count);

#define TZ_SUFFIX_INSTANCE(T, OP)                                                                        \
    extern template ErrCode contiguousSuffixBinary##T##Packed<ElemwiseBinaryOp::OP>(                     \
        uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, uint64_t, uint64_t);        \
    static_assert(std::is_same_v<decltype(contiguousSuffixBinary##T##Packed<ElemwiseBinaryOp::OP>),     \
                                 ElemwiseSuffixFn>);
TZ_SUFFIX_INSTANCE(F32, add)
TZ_SUFFIX_INSTANCE(F32, sub)
TZ_SUFFIX_INSTANCE(F32, mul)
TZ_SUFFIX_INSTANCE(F32, div)
TZ_SUFFIX_INSTANCE(F16, add)
TZ_SUFFIX_INSTANCE(F16, sub)
TZ_SUFFIX_INSTANCE(F16, mul)
TZ_SUFFIX_INSTANCE(F16, div)
#undef TZ_SUFFIX_INSTANCE

// Index of the operand element that output element `linear` reads: output axes
// are decoded from the last; axes the operand lacks (it is aligned to the
// output's trailing axes) or whose bit is set in broadcast_axes add nothing.
// Fails on an output rank outside 1..8, an operand rank of 0 or above the
// output's, a zero output extent, a negative operand stride, an offset
// overflow, or an offset that is not a whole element.
ErrCode broadcastElementIndex(const Layout& out, const Layout& operand, uint64_t linear, uint8_t broadcast_axes,
                              uint64_t elem_bytes, uint64_t* index);

// Broadcast layout, element by element over the output view's bytes. An
// unserved operation fails before anything is written; the other failures
// (those of broadcastElementIndex, or an index beyond the operand) stop at the
// offending element, the elements before it written.
ElemwiseBroadcastFn elemwiseBroadcastF32;
ElemwiseBroadcastFn elemwiseBroadcastF16;
ElemwiseBroadcastFn elemwiseBroadcastI32;

// Two-level broadcast over `outer` runs of `inner` elements: element i of run
// o combines a[o * a_outer + i * a_inner] and b[o * b_outer + i * b_inner],
// where each inner step is 0 (the value repeats along the run) or 1. Serves
// same-shape, row, column, left-row, outer (column op row) and scalar
// broadcasts at vector speed; f32 serves add .. div, i32 the ten operations
// add .. ge, f16 add .. div (computed in f32, each result rounded to f16,
// never streamed); the caller has checked every index against its buffer.
// `stream`: the output is not read again soon, so its stores bypass the
// caches (the caller fences them, sfence, before the output is handed on);
// the results are the same either way.
ErrCode twoLevelBinaryF32(ElemwiseBinaryOp op, uint8_t* out, const uint8_t* a, size_t a_outer, size_t a_inner,
                          const uint8_t* b, size_t b_outer, size_t b_inner, size_t outer, size_t inner,
                          bool stream = false);
ErrCode twoLevelBinaryF16(ElemwiseBinaryOp op, uint8_t* out, const uint8_t* a, size_t a_outer, size_t a_inner,
                          const uint8_t* b, size_t b_outer, size_t b_inner, size_t outer, size_t inner,
                          bool stream = false);
ErrCode twoLevelBinaryI32(ElemwiseBinaryOp op, uint8_t* out, const uint8_t* a, size_t a_outer, size_t a_inner,
                          const uint8_t* b, size_t b_outer, size_t b_inner, size_t outer, size_t inner,
                          bool stream = false);

// One i32 result of a op b (ops add .. ge; anything else gives 0).
int32_t scalarBinaryI32(ElemwiseBinaryOp op, int32_t a, int32_t b);

}  // namespace tazu::TAZU_KNS::elemwise
