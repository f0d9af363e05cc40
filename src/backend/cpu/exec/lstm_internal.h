// The GEMM form of the LSTM gates, used for batches of several f32 rows.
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

// Whether `rows` rows of element type `dt` take the GEMM form.
bool lstmGemmUsable(const ConvExecCtx& ctx, DType dt, size_t rows) noexcept;

// gates[r] += x[r]·W_ih + h[r]·W_hh for r < rows (gates hold the biases).
Status lstmGatesGemm(const ConvExecCtx& ctx, const TensorStore& store, const LstmWeights& w, const float* x,
                     const float* h, float* gates, size_t rows, size_t in, size_t hidden) noexcept;

}  // namespace tazu::cpu
