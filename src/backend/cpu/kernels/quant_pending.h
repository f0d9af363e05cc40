// Entry points of the f32 quantized GEMM sets until those kernels land: the
// sets carry their tuning values, and every entry refuses with Unsupported.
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

}  // namespace tazu::TAZU_KNS::quant_pending
