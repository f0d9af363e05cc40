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

namespace tazu::gpu_exec {

// Rotary embedding, rotate-half layout: bindings 0 x, 1 positions (i32),
// 2 out, 3 RopeParams; "rope" in f32, "rope_f16" widening half floats.
extern const KernelDesc rope_kernel;
extern const KernelDesc rope_f16_kernel;

struct RopeParams {
    uint32_t count = 0, th = 0, tn = 0, pairs_total = 0, rope_pairs = 0;
    float freq_step = 0, scale_factor = 0;
    uint32_t pad = 0;
};
static_assert(sizeof(RopeParams) == 32);

}  // namespace tazu::gpu_exec
