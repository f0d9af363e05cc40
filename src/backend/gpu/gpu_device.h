// A context's GPU: the opened device, its backend and its tile policy. A heap
// record that is never moved (the backend and sessions point into it).
#pragma once
#include "backend/gpu/gpu.h"
#include "backend/gpu/gpu_backend.h"
#include "core/tile_policy.h"

namespace tazu {

struct GpuDevice {
    Gpu gpu;
    GpuBackend backend;
    TilePolicy policy;
};

}  // namespace tazu
