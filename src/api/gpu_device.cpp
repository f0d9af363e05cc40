// GPU device creation for a context: load the WebGPU library (once per
// process), open a device, build its backend and set its tile policy.
#include "api/gpu_device.h"

#include "backend/cpu/tuning/cpu_probe.h"
#include "backend/gpu/gpu_device.h"
#include "backend/gpu/load_note.h"
#include "core/diag.h"
#include "core/env.h"

namespace tazu::gpu_device {

namespace {

// One line naming why no device could be had, when tracing.
void traceFailure(GpuOpenFailure f) noexcept {
    if (!env::flagEnabled("TAZU_TRACE") && !env::flagEnabled("TAZU_GPU_TRACE")) return;
    if (f == GpuOpenFailure::library)
        diag::printf("[gpu] device unavailable: %s (tried %s)\n", gpuOpenFailureText(f), wgpu::loadNote());
    else
        diag::printf("[gpu] device unavailable: %s\n", gpuOpenFailureText(f));
}

}  // namespace

// On success the caller owns the returned record and gives it back through destroy with the same
// allocator. Each failure path frees the record itself, so an error leaves the caller nothing to
// release.
Result<GpuDevice*> create(Allocator& allocator, const GpuOptions& options) noexcept {
    auto* dev = allocator.create<GpuDevice>();
    TZ_ENSURE(dev, Error::OutOfMemory);
    // Starting from library lets a failed ensureLoaded share the failure branch below without init
    // ever being called.
    GpuOpenFailure f = GpuOpenFailure::library;
    if (wgpu::ensureLoaded())
        f = dev->gpu.init(allocator, GpuOpenOptions{options.adapter_index, options.power, options.backend});
    if (f != GpuOpenFailure::none) {
        traceFailure(f);
        allocator.destroy(dev);
        // Apart from running out of memory, every failure becomes BackendUnavailable; the exact
        // reason survives only in the trace line.
        return fail(f == GpuOpenFailure::out_of_memory ? Error::OutOfMemory : Error::BackendUnavailable);
    }
    // The backend is built on dev->gpu, so it is torn down before the device, as in destroy. Its
    // deinit also runs here after a failed init.
    if (!dev->backend.init(allocator, dev->gpu, cpu::usableCpuCount())) {
        dev->backend.deinit();
        dev->gpu.deinit();
        allocator.destroy(dev);
        return fail(Error::OutOfMemory);
    }
    // The binding limit is read from the opened device, so the policy can be set only after
    // gpu.init has succeeded.
    dev->policy = TilePolicy::gpuDefault(dev->gpu.limits.max_storage_binding_bytes);
    return dev;
}

void destroy(Allocator& allocator, GpuDevice* device) noexcept {
    if (!device) return;
    device->backend.deinit();
    device->gpu.deinit();
    allocator.destroy(device);
}

Backend backend(GpuDevice& device) noexcept { return device.backend.iface(); }
DeviceMemory deviceMemory(GpuDevice& device) noexcept { return device.backend.devmem.iface(); }
TilePolicy policy(const GpuDevice& device) noexcept { return device.policy; }

}  // namespace tazu::gpu_device
