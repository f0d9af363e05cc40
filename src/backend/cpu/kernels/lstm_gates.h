// The gate sums of a batch of LSTM rows against packed weight panels.
#pragma once
#include <cstddef>

#include "backend/cpu/kernels/signatures.h"

#ifndef TAZU_KNS
#error "lstm_gates.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS::lstm {

// The rows kernel's contract (each element one chain from its value in C,
// segments in order, steps ascending) for whole panels of NR = 2L columns of
// tiles of depth KC: n a multiple of NR, anything else refused.
template <int L, size_t KC>
struct Gates {
    static constexpr size_t NR = 2 * L;
    static MatmulRowsPackedBFn rowsPanels;
};

}  // namespace tazu::TAZU_KNS::lstm
