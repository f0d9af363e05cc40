// The packed-weight form of the LSTM gates, used for f32 rows.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/exec/executors.h"

namespace tazu::cpu {

struct LstmWeights {
    const TensorMeta* ih_meta;
    const TensorMeta* hh_meta;
    uint32_t ih, hh;
};

inline size_t ceilDivSz(size_t a, size_t b) noexcept { return a / b + (a % b != 0); }

// Whether rows of element type `dt` take the packed-weight form.
bool lstmGemmUsable(const ConvExecCtx& ctx, DType dt) noexcept;

// The cell update of a block's rows: previous and new states, rows hidden
// floats apart.
struct LstmCellRows {
    LstmCellUpdateFn* update;
    const float* c_prev;
    float* h;
    float* c;
};

// gates[r] += x[r]·W_ih + h[r]·W_hh for r < rows (gates hold the biases),
// rows 4·hidden floats apart. True when the cell update of every row has
// been done as well (gates then hold the activations).
Result<bool> lstmGatesGemm(const ConvExecCtx& ctx, const TensorStore& store, const LstmWeights& w, const float* x,
                           const float* h, float* gates, size_t rows, size_t in, size_t hidden,
                           const LstmCellRows& cell) noexcept;

}  // namespace tazu::cpu
