// This build has no WebGPU backend: no device can be opened, so a context
// asked for one is refused and the accessors are never reached.
#include "api/gpu_device.h"

namespace tazu::gpu_device {

Result<GpuDevice*> create(Allocator&, const GpuOptions&) noexcept { return fail(Error::BackendUnavailable); }

void destroy(Allocator&, GpuDevice*) noexcept {}

Backend backend(GpuDevice&) noexcept { return {}; }
DeviceMemory deviceMemory(GpuDevice&) noexcept { return {}; }
TilePolicy policy(const GpuDevice&) noexcept { return {}; }

}  // namespace tazu::gpu_device
