/*
 * Builds and tears down a context: a CPU backend, optional GPU devices and the store that holds
 * tensors. createContext places the handle in page-allocator memory and runs init, which sets up
 * the CPU backend, then the devices, and finally gives the store its view of the device entries.
 * resolveDevice hands out backend, policy and memory from what init prepared. deinit releases the
 * store before the devices and the CPU backend.
 */
#include "api/context.h"

#include <new>

#include "backend/cpu/exec/conv_utils.h"

namespace tazu {

Status Context::init(size_t thread_count, std::span<const GpuOptions> gpus) noexcept {
    TZ_ENSURE(gpus.size() <= kMaxGpuDevices, Error::InvalidArgument);
    auto backend_r = CpuBackend::initWithOptions(*allocator, thread_count);
    if (!backend_r) return fail(backend_r.error());
    // The record is built elsewhere and moved into place: sessions keep its address.
    cpu.~CpuBackend();
    new (&cpu) CpuBackend(std::move(*backend_r));
    cpu_ready_ = true;
    store.cpu_policy = cpuDefaultTilePolicy();
    policy = cpuDefaultTilePolicy();
    if (!gpus.empty()) {
        Status s = initGpuDevices(gpus);
        if (!s) {
            // Undoes the CPU backend set up above. initGpuDevices has cleaned up after itself and
            // left gpu_devices empty, so no device is destroyed twice.
            deinit();
            return s;
        }
    }
    store.device_registry = device_entries;
    return ok();
}

Status Context::initGpuDevices(std::span<const GpuOptions> gpus) noexcept {
    const size_t n = gpus.size();
    GpuDevice** devs = allocator->alloc<GpuDevice*>(n);
    TZ_ENSURE(devs, Error::OutOfMemory);
    auto* entries = allocator->alloc<StorageManager::DeviceEntry>(n);
    if (!entries) {
        allocator->free(devs, n);
        return fail(Error::OutOfMemory);
    }
    for (size_t i = 0; i < n; ++i) {
        auto dev = gpu_device::create(*allocator, gpus[i]);
        if (!dev) {
            // destroyGpuDevices works on the member, so it is pointed at the finished part for a
            // moment: a failure at i = 2 destroys devices 0 and 1. Clearing it afterwards keeps
            // the later deinit away from the freed array.
            gpu_devices = {devs, i};
            destroyGpuDevices(i);
            gpu_devices = {};
            allocator->free(devs, n);
            allocator->free(entries, n);
            // Only running out of memory keeps its own error; every other cause becomes
            // BackendUnavailable.
            return fail(dev.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::BackendUnavailable);
        }
        devs[i] = *dev;
        new (&entries[i]) StorageManager::DeviceEntry{gpu_device::deviceMemory(**dev), gpu_device::policy(**dev)};
    }
    gpu_devices = {devs, n};
    device_entries = {entries, n};
    return ok();
}

void Context::destroyGpuDevices(size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) gpu_device::destroy(*allocator, gpu_devices[i]);
}

void Context::deinit() noexcept {
    // Packed weights built from this context's tensors can never be asked for again.
    cpu::dropPackedWeightsOf(store.identity);
    // Goes first because tensors may live in memory that belongs to the devices destroyed below.
    store.deinit();
    store.device_registry = {};
    destroyGpuDevices(gpu_devices.size());
    if (!gpu_devices.empty()) allocator->free(gpu_devices.data(), gpu_devices.size());
    if (!device_entries.empty()) allocator->free(device_entries.data(), device_entries.size());
    gpu_devices = {};
    device_entries = {};
    // The flag is cleared with the backend, so a repeated deinit skips this part.
    if (cpu_ready_) {
        cpu.deinit();
        cpu_ready_ = false;
    }
}

Result<Device> Context::resolveDevice(DeviceSelector sel) noexcept {
    if (sel.tag == DeviceSelector::Tag::cpu) return Device{backend(), policy, std::nullopt, kHostDevice};
    // The limit of 255 keeps the uint8_t cast below exact; the other bound protects the array
    // access.
    TZ_ENSURE(sel.index <= 255 && sel.index < gpu_devices.size(), Error::InvalidArgument);
    GpuDevice& dev = *gpu_devices[sel.index];
    return Device{gpu_device::backend(dev), gpu_device::policy(dev), gpu_device::deviceMemory(dev),
                  deviceRefFor(uint8_t(sel.index))};
}

Result<TazuContext*> createContext(Allocator* allocator_opt, size_t thread_count,
                                   std::span<const GpuOptions> gpus) noexcept {
    Allocator& pages = pageAllocator();
    void* mem = pages.rawAlloc(sizeof(TazuContext), alignof(TazuContext));
    TZ_ENSURE(mem, Error::OutOfMemory);
    auto* handle = new (mem) TazuContext(allocator_opt);
    Status s = handle->ctx.init(thread_count, gpus);
    if (!s) {
        // The handle was built by placement new, so its destructor is called by hand before the
        // memory goes back with the same size and alignment.
        handle->~TazuContext();
        pages.rawFree(mem, sizeof(TazuContext), alignof(TazuContext));
        return fail(s.error());
    }
    handle->clearLastError();
    return handle;
}

void destroyContext(TazuContext* handle) noexcept {
    if (!handle) return;
    handle->~TazuContext();
    pageAllocator().rawFree(handle, sizeof(TazuContext), alignof(TazuContext));
}

}  // namespace tazu
