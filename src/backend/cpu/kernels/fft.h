// Forward real FFT of frames of n_fft f32 samples (n_fft a power of two, at
// least 4): the real frame is packed into a complex sequence of length n_fft/2
// (even samples real, odd samples imaginary), transformed by an iterative
// radix-2 decimation-in-time FFT and split into the n_fft/2 + 1 bins of the
// real spectrum.
//
// The Plan holds the tables that depend only on n_fft; it is the one
// allocation of the kernel modules (the CPU backend builds and caches it).
// Kernel<lanes>::processGroup transforms 1 to `lanes` frames at once, one
// frame per SIMD lane, through a caller-supplied aligned scratch.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"
#include "core/allocator.h"
#include "core/errors.h"

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

namespace tazu::fft {

// Plain record shared by every build: no member functions and no default
// initialisers, so no build contributes inline code to it.
struct Plan {
    uint64_t n_fft;  // transform length
    uint64_t m;      // n_fft / 2: length of the complex FFT
    uint64_t bins;   // m + 1 output bins
    uint32_t* bit_rev;  // m entries: bit reversal of log2(m) bits
    size_t bit_rev_len;
    float* cfft_cos;  // m/2 entries: cos(-2πt/m)
    size_t cfft_cos_len;
    float* cfft_sin;  // m/2 entries: sin(-2πt/m)
    size_t cfft_sin_len;
    float* split_cos;  // bins entries: cos(-2πk/n_fft)
    size_t split_cos_len;
    float* split_sin;  // bins entries: sin(-2πk/n_fft)
    size_t split_sin_len;
    Allocator* allocator;  // owns the five tables
};

}  // namespace tazu::fft

namespace tazu::TAZU_KNS::fft {

using ::tazu::fft::Plan;

// Builds the tables of `n_fft` into *out. InvalidArgument unless n_fft is a
// power of two of at least 4; OutOfMemory when a table cannot be allocated
// (nothing stays allocated and *out is left empty).
ErrCode planInit(Allocator& allocator, uint64_t n_fft, Plan* out);

// Frees the five tables in the order bit_rev, cfft_cos, cfft_sin, split_cos,
// split_sin (empty ones are skipped) and leaves the record empty.
void planDeinit(Plan* plan);

template <int Lanes>
struct Kernel {
    static constexpr size_t kLanes = Lanes;
    static constexpr size_t kScratchAlignment = Lanes * 4;

    // Frames 0 .. count-1 of `input` (n_fft samples each) into `output`
    // (2·bins values each: real parts of bins 0..m, then imaginary parts).
    // InvalidArgument, writing nothing, when count is 0 or above Lanes, a
    // buffer is too short, or the scratch is misaligned or shorter than
    // m·2·Lanes·4 bytes.
    static FftProcessGroupFn processGroup;
};

#if TAZU_TIER >= 3
using BuildKernel = Kernel<16>;
#else
using BuildKernel = Kernel<8>;
#endif

}  // namespace tazu::TAZU_KNS::fft
