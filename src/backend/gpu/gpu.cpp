/*
 * Opens a WebGPU device in stages, from instance to adapter to device to queue, and offers
 * blocking waits on it. The adapter, device and map requests are asynchronous: each passes a small
 * request record as userdata1, a callback fills that record, and a bounded loop pumps events until
 * it is marked done. Device errors that no scope caught land in a counter and a text buffer inside
 * Gpu, where the step runner and the session look for them. init has to succeed before the waits
 * are used, and deinit releases whatever handles are set.
 */
#include "backend/gpu/gpu.h"

#include <cstring>

namespace tazu {

namespace {

using wgpu::procs;

// done is set for a failed status too, so a refusal ends the pump at once and the caller decides
// from status and handle.
void onAdapter(uint32_t status, wgpu::Adapter adapter, wgpu::StringView, void* u1, void*) {
    auto* r = static_cast<AdapterReq*>(u1);
    r->status = status;
    r->adapter = adapter;
    r->done = true;
}

void onDevice(uint32_t status, wgpu::Device device, wgpu::StringView, void* u1, void*) {
    auto* r = static_cast<DeviceReq*>(u1);
    r->status = status;
    r->device = device;
    r->done = true;
}

void onMap(uint32_t status, wgpu::StringView, void* u1, void*) {
    auto* r = static_cast<MapReq*>(u1);
    r->status = status;
    r->done = true;
}

// Device errors no error scope caught: counted, the text kept for the trace.
void onUncapturedError(const wgpu::Device*, uint32_t type, wgpu::StringView message, void* u1, void*) {
    // Returning here keeps the counter for real errors, because any change in it fails the step or
    // execution under way.
    if (type == wgpu::kErrorTypeNoError) return;
    auto* g = static_cast<Gpu*>(u1);
    // The count only grows, so users save it before their work and compare afterwards instead of
    // resetting it.
    g->error_count += 1;
    // The text is taken by its length and needs its own terminator. With the 256-byte buffer a
    // 300-byte message is cut to 255 bytes plus the NUL, and null data leaves an empty string.
    const size_t n = message.data ? (message.length < sizeof g->last_error - 1 ? message.length
                                                                                : sizeof g->last_error - 1)
                                  : 0;
    if (n) memcpy(g->last_error, message.data, n);
    g->last_error[n] = '\0';
}

// The callbacks run inside the event pump, so waiting means calling it until done is set. The
// round limit turns a request that never completes into false instead of a hang.
template <class Req>
bool pumpUntil(wgpu::Instance instance, Req& req) noexcept {
    for (size_t i = 0; i < kPumpRounds && !req.done; ++i) procs.wgpuInstanceProcessEvents(instance);
    return req.done;
}

// A value other than 1 or 2 states no preference and leaves the choice to WebGPU.
uint32_t powerPreference(uint8_t p) noexcept {
    return p == 1 ? wgpu::kPowerLow : p == 2 ? wgpu::kPowerHigh : wgpu::kPowerUndefined;
}

uint32_t backendType(uint8_t b) noexcept {
    switch (b) {
        case 1: return wgpu::kBackendVulkan;
        case 2: return wgpu::kBackendD3D12;
        case 3: return wgpu::kBackendMetal;
        case 4: return wgpu::kBackendOpenGL;
        default: return wgpu::kBackendUndefined;
    }
}

// By index: the list is sized from the count the first enumeration gives,
// so the second one never writes past it; only the first 16 count.
GpuOpenFailure adapterByIndex(Allocator& a, wgpu::Instance instance, size_t index, wgpu::Adapter* out) noexcept {
    // A null list asks for the count alone.
    const size_t count = procs.wgpuInstanceEnumerateAdapters(instance, nullptr, nullptr);
    if (count == 0) return GpuOpenFailure::no_adapter;
    auto* list = a.alloc<wgpu::Adapter>(count);
    if (!list) return GpuOpenFailure::out_of_memory;
    memset(list, 0, count * sizeof(wgpu::Adapter));
    const size_t got = procs.wgpuInstanceEnumerateAdapters(instance, nullptr, list);
    const size_t listed = got < count ? got : count;
    // With 20 adapters listed, n is 16: index 17 gives adapter_index, yet the loop below still
    // walks all 20 handles to release them.
    const size_t n = listed < kMaxAdapters ? listed : kMaxAdapters;
    GpuOpenFailure result = GpuOpenFailure::none;
    if (index >= n) result = n == 0 ? GpuOpenFailure::no_adapter : GpuOpenFailure::adapter_index;
    // Each listed handle is owned here. The chosen one passes to the caller and the others are
    // released, including all of them when the index is out of range.
    for (size_t i = 0; i < listed; ++i) {
        if (result == GpuOpenFailure::none && i == index) {
            *out = list[i];
        } else if (list[i]) {
            procs.wgpuAdapterRelease(list[i]);
        }
    }
    a.free(list, count);
    return result;
}

// Writes the adapter out only on success. A request that never finishes gives adapter_request,
// while one that finishes without a usable adapter gives no_adapter.
GpuOpenFailure requestAdapter(wgpu::Instance instance, const GpuOpenOptions& o, wgpu::Adapter* out) noexcept {
    wgpu::RequestAdapterOptions opts;
    opts.power_preference = powerPreference(o.power);
    opts.backend_type = backendType(o.backend);
    AdapterReq req;
    wgpu::RequestAdapterCallbackInfo cb;
    cb.mode = wgpu::kCallbackModeAllowProcessEvents;
    cb.callback = onAdapter;
    cb.userdata1 = &req;
    procs.wgpuInstanceRequestAdapter(instance, &opts, cb);
    if (!pumpUntil(instance, req)) return GpuOpenFailure::adapter_request;
    if (req.status != wgpu::kStatusSuccess || !req.adapter) {
        if (req.adapter) procs.wgpuAdapterRelease(req.adapter);
        return GpuOpenFailure::no_adapter;
    }
    *out = req.adapter;
    return GpuOpenFailure::none;
}

// Makes one attempt and returns null for any failure, so init can go on to its next combination.
// Null limits ask for the WebGPU default limits.
wgpu::Device requestDevice(Gpu& g, bool with_timestamps, const wgpu::Limits* limits) noexcept {
    // The order matters: a feature count of 1 must keep shader-f16, which is required, and drop
    // only the timestamp query.
    static const uint32_t kFeatures[2] = {wgpu::kFeatureShaderF16, wgpu::kFeatureTimestampQuery};
    // This release's device extras carry only a trace path (left empty).
    wgpu::DeviceExtras extras;
    extras.chain.s_type = wgpu::kSTypeDeviceExtras;
    wgpu::DeviceDescriptor desc;
    desc.next_in_chain = &extras.chain;
    desc.required_feature_count = with_timestamps ? 2 : 1;
    desc.required_features = kFeatures;
    desc.required_limits = limits;
    desc.uncaptured_error_callback_info.callback = onUncapturedError;
    // The error callback writes through this address for as long as the device lives, so the Gpu
    // record must not move after init.
    desc.uncaptured_error_callback_info.userdata1 = &g;
    DeviceReq req;
    wgpu::RequestDeviceCallbackInfo cb;
    cb.mode = wgpu::kCallbackModeAllowProcessEvents;
    cb.callback = onDevice;
    cb.userdata1 = &req;
    procs.wgpuAdapterRequestDevice(g.adapter, &desc, cb);
    if (!pumpUntil(g.instance, req)) return nullptr;
    if (req.status != wgpu::kStatusSuccess) {
        if (req.device) procs.wgpuDeviceRelease(req.device);
        return nullptr;
    }
    return req.device;
}

// The API marks a limit it does not report with a special undefined value. Such a limit takes the
// fallback, for example 16384 for the shared bytes, and any other value passes through.
template <class T>
T orDefault(T v, T undefined, T fallback) noexcept {
    return v == undefined ? fallback : v;
}

}  // namespace

const char* gpuOpenFailureText(GpuOpenFailure f) noexcept {
    switch (f) {
        case GpuOpenFailure::none: return "none";
        case GpuOpenFailure::library: return "WebGPU library not loaded";
        case GpuOpenFailure::instance: return "no WebGPU instance";
        case GpuOpenFailure::no_adapter: return "no WebGPU adapter";
        case GpuOpenFailure::adapter_index: return "adapter index out of range";
        case GpuOpenFailure::adapter_request: return "adapter request did not complete";
        case GpuOpenFailure::no_shader_f16: return "adapter without shader-f16";
        case GpuOpenFailure::device_refused: return "every device request was refused";
        case GpuOpenFailure::out_of_memory: return "out of memory";
    }
    return "?";
}

// Expects the handles to be null on entry, since the attempt loop below runs only while device is
// null. After the instance exists, every failing path releases what was obtained so far.
GpuOpenFailure Gpu::init(Allocator& a, const GpuOpenOptions& o) noexcept {
    instance = procs.wgpuCreateInstance(nullptr);
    if (!instance) return GpuOpenFailure::instance;
    // A given index selects the adapter by itself, and the power and backend options are then
    // ignored.
    GpuOpenFailure f = o.adapter_index ? adapterByIndex(a, instance, *o.adapter_index, &adapter)
                                       : requestAdapter(instance, o, &adapter);
    if (f != GpuOpenFailure::none) {
        adapter = nullptr;
        procs.wgpuInstanceRelease(instance);
        instance = nullptr;
        return f;
    }
    wgpu::Limits adapter_limits{};
    const bool have_limits = procs.wgpuAdapterGetLimits(adapter, &adapter_limits) == wgpu::kStatusSuccess;
    const bool offers_ts = procs.wgpuAdapterHasFeature(adapter, wgpu::kFeatureTimestampQuery) != 0;
    // Every attempt below requests shader-f16, so an adapter without it is turned away here with
    // its own cause rather than after four refusals.
    if (!procs.wgpuAdapterHasFeature(adapter, wgpu::kFeatureShaderF16)) {
        deinit();
        return GpuOpenFailure::no_shader_f16;
    }
    // Asking for the adapter's own limits lifts the device above the WebGPU defaults. If they
    // cannot be read, the pointer is null and the attempts with and without limits become the
    // same.
    const wgpu::Limits* req_limits = have_limits ? &adapter_limits : nullptr;
    struct Attempt {
        bool ts;
        const wgpu::Limits* limits;
    };
    // Ordered from most to least wanted: the raised limits are given up before the timestamps, and
    // the last attempt asks for shader-f16 alone.
    const Attempt attempts[4] = {{offers_ts, req_limits}, {offers_ts, nullptr}, {false, req_limits}, {false, nullptr}};
    for (size_t i = 0; i < 4 && !device; ++i) {
        device = requestDevice(*this, attempts[i].ts, attempts[i].limits);
        // Only attempts 0 and 1 ask for timestamps, and only when the adapter offers them, so the
        // flag tells what this device was really granted.
        if (device) timestamp_query = i < 2 && offers_ts;
    }
    if (!device) {
        deinit();
        return GpuOpenFailure::device_refused;
    }
    wgpu::Limits dl{};
    // If the query fails, limits keeps its built-in values, so executors still have figures to
    // work with.
    if (procs.wgpuDeviceGetLimits(device, &dl) == wgpu::kStatusSuccess) {
        const GpuLimits d;
        limits.max_storage_binding_bytes =
            orDefault(dl.max_storage_buffer_binding_size, wgpu::kLimitU64Undefined, d.max_storage_binding_bytes);
        limits.max_shared_bytes =
            orDefault(dl.max_compute_workgroup_storage_size, wgpu::kLimitU32Undefined, d.max_shared_bytes);
        limits.max_invocations =
            orDefault(dl.max_compute_invocations_per_workgroup, wgpu::kLimitU32Undefined, d.max_invocations);
        limits.max_workgroup_size_x =
            orDefault(dl.max_compute_workgroup_size_x, wgpu::kLimitU32Undefined, d.max_workgroup_size_x);
    }
    queue = procs.wgpuDeviceGetQueue(device);
    return GpuOpenFailure::none;
}

// Releases from the queue back to the instance, the reverse of how they were obtained. Null
// handles are skipped and all are cleared afterwards, so it works on a half-opened device and can
// be called twice.
void Gpu::deinit() noexcept {
    if (queue) procs.wgpuQueueRelease(queue);
    if (device) procs.wgpuDeviceRelease(device);
    if (adapter) procs.wgpuAdapterRelease(adapter);
    if (instance) procs.wgpuInstanceRelease(instance);
    queue = nullptr;
    device = nullptr;
    adapter = nullptr;
    instance = nullptr;
}

// The mapping starts at offset 0 and stays in place after a true result, so unmapping is left to
// the caller. False means the map failed or did not finish within kMapRounds rounds.
bool Gpu::mapBlocking(wgpu::Buffer buffer, uint64_t size) noexcept {
    MapReq req;
    wgpu::BufferMapCallbackInfo cb;
    cb.mode = wgpu::kCallbackModeAllowProcessEvents;
    cb.callback = onMap;
    cb.userdata1 = &req;
    procs.wgpuBufferMapAsync(buffer, wgpu::kMapModeRead, 0, size_t(size), cb);
    for (size_t i = 0; i < kMapRounds && !req.done; ++i) {
        // The poll waits for the device's submitted work, and the event pump after it lets onMap
        // run.
        procs.wgpuDevicePoll(device, 1, nullptr);
        procs.wgpuInstanceProcessEvents(instance);
    }
    return req.done && req.status == wgpu::kStatusSuccess;
}

void Gpu::waitIdle() noexcept { procs.wgpuDevicePoll(device, 1, nullptr); }

}  // namespace tazu
