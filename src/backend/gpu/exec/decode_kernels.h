// The WGSL modules of the decoder-state steps: row scatter, sequence append,
// batched gather and row gather. Indices are read on the device; an index a
// kernel must refuse skips its write and sets the run's fault word.
#pragma once
#include <cstdint>

#include "backend/gpu/pipelines.h"

namespace tazu::gpu_exec {

// Bindings 0 source, 1 indices (i32), 2 destination, 3 the fault word, 4
// DecodeParams. "gather" moves 4-byte words, "gather_f16" half floats.
extern const KernelDesc gather_kernel;
extern const KernelDesc gather_f16_kernel;

// Fields as each entry point reads them: see decode_ops.cpp.
struct DecodeParams {
    uint32_t rows = 0, d = 0, v = 0, wpr = 0, total = 0, p0 = 0, p1 = 0, p2 = 0, p3 = 0, pad[3] = {};
};
static_assert(sizeof(DecodeParams) == 48);

}  // namespace tazu::gpu_exec
