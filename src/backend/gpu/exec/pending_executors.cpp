// Placeholders for the GPU executors not built yet; each answers
// Unsupported, so a program using them fails cleanly at that step.
#include "backend/gpu/exec/executors.h"

namespace tazu::gpu_exec {

#define TAZU_GPU_PENDING(name, Payload) \
    Status name(const Ctx&, Frame&, const Payload&) noexcept { return fail(Error::Unsupported); }

TAZU_GPU_PENDING(execMatMul, StepMatMulTiled)
TAZU_GPU_PENDING(execMatMulNT, StepMatMulNTTiled)

#undef TAZU_GPU_PENDING

}  // namespace tazu::gpu_exec
