// Softmax row kernels. A numerically stable softmax over rows is assembled
// from three passes, each run over every tile (or strided segment) of a set of
// rows before the next starts:
//   1. maximum:       updateMax*            raises max_buf[r] (caller starts it at -inf)
//   2. exponentials:  expSumStore* (f32)    writes e = exp(x - max) and adds into sum_buf[r]
//                     sumExp*      (f16)    only adds into sum_buf[r] (caller starts it at 0)
//   3. final values:  normalize*   (f32)    scales the output in place by 1 / sum
//                     expNormalizeStore* (f16) recomputes exp from the input and writes
//                                          each final value once
// The difference x - max is clamped into [-20, 0] before the fast exponential,
// so no weight is ever 0 and an element more than 20 below its maximum weighs
// exactly as one 20 below. NaN handling follows the two clamps of fast_math.h:
// a NaN difference weighs 1 in scalar loops and exp(-20) in the 8-lane loop.
//
// Contiguous kernels: `rank` 1 means the whole view is one row (statistics in
// entry 0); otherwise the view is shape[0] rows of shape[1] elements, row r
// starting at element r * shape[1] in input and output alike (byte strides are
// not read). They check nothing: the caller provides one statistic per row and
// tiles of matching shape.
//
// Strided kernels: row r's element c lies at start + offsets[r] + c * stride
// (bytes). They validate the lengths they are given and return 0 or
// InvalidArgument without touching anything on failure; offsets and strides
// themselves are trusted.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "core/errors.h"

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

namespace tazu::TAZU_KNS::softmax {

// ---- contiguous tiles ----------------------------------------------------------
void updateMaxF32(const BufferViewConst& in_view, float* max_buf, size_t rank);
void updateMaxF16(const BufferViewConst& in_view, float* max_buf, size_t rank);
void expSumStoreF32(const BufferViewConst& in_view, const BufferViewMut& out_view, const float* max_buf,
                    float* sum_buf, size_t rank);
void sumExpF16(const BufferViewConst& in_view, const float* max_buf, float* sum_buf, size_t rank);
void normalizeF32(const BufferViewMut& out_view, const float* sum_buf, size_t rank);
void expNormalizeStoreF16(const BufferViewMut& out_view, const BufferViewConst& in_view, const float* max_buf,
                          const float* sum_buf, size_t rank);

// One f32 line whose elements lie in `segs` runs (its rows in the tiles it
// crosses, in tile order), run k holding lens[k] elements at in[k] and out[k]:
// the three passes above over that line alone, with the same results as
// updateMaxF32, expSumStoreF32 and normalizeF32 run over those tiles. When
// fetch_in is not null, the runs of a later line (fetch_in[k] and
// fetch_out[k], lens[k] elements each) are asked for along the way, spread
// over the exponentials so that memory works while they compute. With
// `stream`, a line of at most 8192 elements keeps its exponentials aside and
// stores the results past the caches without reading the output (the caller
// fences them, sfence, before the output is handed on); the results are the
// same.
void lineF32(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, size_t segs,
             const uint8_t* const* fetch_in, uint8_t* const* fetch_out, bool stream = false);
// lineF32 with the exponentials taken sixteen lanes at a time (AVX-512 builds
// only): the same bits.
#ifdef __AVX512F__
void lineWideF32(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, size_t segs,
                 const uint8_t* const* fetch_in, uint8_t* const* fetch_out, bool stream = false);
#endif

// Lines [first, end) of `segs` runs each (at most 64), run s of line r
// holding lens[s] elements at in[s] + r * row_bytes[s] and out[s] +
// r * row_bytes[s]: every line as lineF32 (with `stream`) gives it, bit for
// bit, with the lines overlapped so that memory works while they compute.
void linesF32(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, const size_t* row_bytes,
              size_t segs, size_t first, size_t end, bool stream);
// linesF32 on lineWideF32's arithmetic (AVX-512 builds only): the same bits.
#ifdef __AVX512F__
void linesWideF32(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, const size_t* row_bytes,
                  size_t segs, size_t first, size_t end, bool stream);
#endif

// ---- strided rows --------------------------------------------------------------
// The row count is max_len for the maximum kernels and sum_len for the others.
ErrCode updateMaxStridedRowsF32(float* max_buf, size_t max_len, const uint8_t* in, size_t axis_len,
                                size_t axis_stride, const uint64_t* row_offsets_in, size_t offsets_in_len);
ErrCode updateMaxStridedRowsF16(float* max_buf, size_t max_len, const uint8_t* in, size_t axis_len,
                                size_t axis_stride, const uint64_t* row_offsets_in, size_t offsets_in_len);
ErrCode expSumStoreStridedRowsF32(float* sum_buf, size_t sum_len, uint8_t* out, const uint8_t* in,
                                  size_t axis_len, size_t axis_stride_in, size_t axis_stride_out,
                                  const uint64_t* row_offsets_in, size_t offsets_in_len,
                                  const uint64_t* row_offsets_out, size_t offsets_out_len, const float* max_buf,
                                  size_t max_len);
ErrCode sumExpStridedRowsF16(float* sum_buf, size_t sum_len, const uint8_t* in, size_t axis_len,
                             size_t axis_stride_in, const uint64_t* row_offsets_in, size_t offsets_in_len,
                             const float* max_buf, size_t max_len);
// Also refuses row_offsets_out shorter than sum_buf (it would be read past its end).
ErrCode normalizeStridedRowsF32(uint8_t* out, size_t axis_len, size_t axis_stride_out,
                                const uint64_t* row_offsets_out, size_t offsets_out_len, const float* sum_buf,
                                size_t sum_len);
ErrCode expNormalizeStoreStridedRowsF16(uint8_t* out, const uint8_t* in, size_t axis_len, size_t axis_stride_in,
                                        size_t axis_stride_out, const uint64_t* row_offsets_in,
                                        size_t offsets_in_len, const uint64_t* row_offsets_out,
                                        size_t offsets_out_len, const float* max_buf, size_t max_len,
                                        const float* sum_buf, size_t sum_len);

}  // namespace tazu::TAZU_KNS::softmax
