// Entry points of the quantized GEMM and matrix-vector sets until the
// quantized kernels land: the sets carry their tuning values, and every entry
// refuses with Unsupported.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"

#ifndef TAZU_KNS
#error "quant_pending.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS::quant_pending {

PackBTileQFn packBTile;  // q4_0 and q8_0 alike
MatmulQPackedBFn matmulPackedB;
MatvecFn matvecQ8_0KMajor;
MatvecAccumulateFn matvecQ8_0KMajorAccumulate;
MatmulNtFn matmulNtQ8_0;

}  // namespace tazu::TAZU_KNS::quant_pending
