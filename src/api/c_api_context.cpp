// Context entry points. There is no context to hold a message yet, so
// creation reports by status alone.
#include "api/c_api_common.h"

using namespace tazu;

namespace {

TazuStatus createImpl(size_t thread_count, std::span<const GpuOptions> gpus, TazuContext** out_ctx) {
    auto made = createContext(nullptr, thread_count, gpus);
    if (!made) return capi::mapError(made.error());
    *out_ctx = *made;
    return TAZU_OK;
}

}  // namespace

extern "C" {

TAZU_API TazuStatus tazu_context_create(size_t thread_count, const TazuGpuOptions* gpus_ptr, size_t gpu_count,
                                        TazuContext** out_ctx) {
    if (!out_ctx) return TAZU_INVALID_ARGUMENT;
    *out_ctx = nullptr;
    if (thread_count == 0 || gpu_count > kMaxGpuDevices) return TAZU_INVALID_ARGUMENT;
    if (gpu_count != 0 && !gpus_ptr) return TAZU_INVALID_ARGUMENT;
    GpuOptions gpus[kMaxGpuDevices];
    for (size_t i = 0; i < gpu_count; ++i) {
        const TazuGpuOptions& c = gpus_ptr[i];
        // Read as the numbers passed: an enum object outside its range is
        // no value the enum type can be loaded as.
        const uint32_t power = capi::cEnumValue(c.power);
        const uint32_t backend = capi::cEnumValue(c.backend);
        // Values outside the enumerations name no preference or backend.
        if (power > TAZU_GPU_POWER_HIGH || backend > TAZU_GPU_BACKEND_GL) return TAZU_INVALID_ARGUMENT;
        gpus[i].adapter_index =
            c.adapter_index >= 0 ? std::optional<size_t>(size_t(c.adapter_index)) : std::nullopt;
        gpus[i].power = uint8_t(power);
        gpus[i].backend = uint8_t(backend);
    }
    return createImpl(thread_count, {gpus, gpu_count}, out_ctx);
}

TAZU_API TazuStatus tazu_context_create_cpu(size_t thread_count, TazuContext** out_ctx) {
    if (!out_ctx) return TAZU_INVALID_ARGUMENT;
    *out_ctx = nullptr;
    if (thread_count == 0) return TAZU_INVALID_ARGUMENT;
    return createImpl(thread_count, {}, out_ctx);
}

TAZU_API void tazu_context_destroy(TazuContext* ctx_opt) {
    if (!ctx_opt) return;
    // A call still running on another thread ends first.
    { const capi::Entry entry(*ctx_opt, capi::Entry::Wait{}); }
    destroyContext(ctx_opt);
}

}  // extern "C"
