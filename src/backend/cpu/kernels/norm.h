// Layer and RMS normalisation over the last axis of a tile of rows. A row may
// span several tiles: the caller runs accumulateStats on every tile of the row,
// turns the finished sums into mu and inv per row, then runs applyNorm on every
// tile with the part of gamma and beta under that tile's columns.
//
// Tiles are shape[0] rows of shape[1] elements, row r starting at element
// r * shape[1] (byte strides are not read), f32 when the view's dtype is f32
// and f16 otherwise; arithmetic is f32, f16 results round to nearest even.
// Neither kernel checks anything.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/types.h"

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

namespace tazu::TAZU_KNS::layernorm {

// Numbering of the CPU kernel (the GPU numbers its modes the other way round).
enum class Mode : uint8_t { layernorm = 0, rmsnorm = 1 };

// Adds each row's sum and sum of squares (8-lane accumulators reduced lane 0
// to 7, then the tail in order) into sums[r] and sums_sq[r].
void accumulateStats(const BufferViewConst& xv, float* sums, float* sums_sq);

// Adds each row's sum of squared deviations from mu[r] into sums_sq[r], in
// the same lane order: the variance without the cancellation that
// E[x²] − E[x]² suffers when the mean is large against the spread.
void accumulateCentredSq(const BufferViewConst& xv, const float* mu, float* sums_sq);

// y = n * gamma[c] + beta[c] with n = (x - mu[r]) * inv[r] (layernorm) or
// n = x * inv[r] (rmsnorm), product and sum rounded separately. Rows at or
// beyond min(mu_len, inv_len, shape[0]) are left untouched. gamma and beta are
// of the tile's element type and cover its columns.
void applyNorm(Mode mode, const float* mu, size_t mu_len, const float* inv, size_t inv_len,
               const BufferViewMut& ov, const uint8_t* x_bytes, const uint8_t* gamma, const uint8_t* beta);

// One f32 row whose elements lie in `count` runs (its rows in the tiles it
// crosses, in tile order): run k holds lens[k] elements of x at x[k], of the
// output at out[k], and gamma[k] and beta[k] hold the weights under it.
struct LineRuns {
    const uint8_t* const* x;
    uint8_t* const* out;
    const uint8_t* const* gamma;
    const uint8_t* const* beta;
    const size_t* lens;
    size_t count;
    // When not null: the runs of a later row, asked for along lineApplyF32
    // so that memory works while it computes.
    const uint8_t* const* fetch_x;
    uint8_t* const* fetch_out;
    // lineApplyF32 stores past the caches (the caller fences, sfence, before
    // the output is handed on); the results are the same.
    bool stream = false;
};

// accumulateStats (its sum or its sum of squares alone), accumulateCentredSq
// and applyNorm over the runs of one row, run after run: the results those
// give over the same tiles.
void lineSumF32(const LineRuns& line, float* sum);
void lineSumSqF32(const LineRuns& line, float* sumsq);
void lineCentredSqF32(const LineRuns& line, float mu, float* sumsq);
void lineApplyF32(Mode mode, float mu, float inv, const LineRuns& line);

}  // namespace tazu::TAZU_KNS::layernorm
