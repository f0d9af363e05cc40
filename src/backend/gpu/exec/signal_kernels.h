// The WGSL modules of the FFT, STFT and LSTM-cell steps.
#pragma once
#include <cstdint>

#include "backend/gpu/pipelines.h"

namespace tazu::gpu_exec {

// "rfft_dft" (direct DFT, grid stride) and "rfft_coop" (one 256-thread
// workgroup per row, radix-2 Stockham in workgroup memory); bindings 0 x,
// 1 o, 2 RfftParams. Rows out hold N/2 + 1 real parts, then the imaginary.
extern const KernelDesc fft_kernel;
// "stft_dft" and "stft_coop": framing, centre reflection and windowing in
// the kernel; bindings 0 signal, 1 window, 2 o, 3 StftParams.
extern const KernelDesc stft_kernel;
// "lstm_cell" / "lstm_cell_f16": bindings 0 x, 1 h_prev, 2 c_prev, 3 w_ih,
// 4 w_hh, 5 b_ih, 6 b_hh, 7 out [h' | c'], 8 LstmParams.
extern const KernelDesc lstm_kernel;
extern const KernelDesc lstm_f16_kernel;

inline constexpr uint32_t kFftCoopMaxPoints = 1024;

struct RfftParams {
    uint32_t rows = 0, n = 0, bins = 0, total = 0;
};
struct StftParams {
    uint32_t batch = 0, samples = 0, frames = 0, n_fft = 0, hop = 0, bins = 0, center = 0, total = 0;
};
struct LstmParams {
    uint32_t batch = 0, input_size = 0, hidden = 0, has_bias = 0, total = 0, p0 = 0, p1 = 0, p2 = 0;
};
static_assert(sizeof(RfftParams) == 16 && sizeof(StftParams) == 32 && sizeof(LstmParams) == 32);

}  // namespace tazu::gpu_exec
