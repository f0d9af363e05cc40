/*
 * Answers GPU calls in host memory: requests for adapters, devices and buffer maps queue a Pending
 * record, and wgpuInstanceProcessEvents later runs the callbacks. Buffer copies are recorded in an
 * encoder, moved into a command buffer by wgpuCommandEncoderFinish and carried out by
 * wgpuQueueSubmit, while wgpuQueueWriteBuffer writes at once. Dispatches are only logged and
 * counted, so no shader result ever appears in a buffer. Settings, counters and the log share one
 * global state, which a test may change between calls to steer the next answers.
 */
#include <cstdarg>
// The stand-in WebGPU library (see standin.h). Records are laid out as the
// backend's own declarations in backend/gpu/wgpu_api.h.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backend/gpu/wgpu_api.h"
#include "standin.h"

using namespace tazu::wgpu;

namespace {

standin::State g_state;

// A Buffer handle is the address of one of these. data.size() is the bound that copies and writes
// are checked against.
struct FakeBuffer {
    std::vector<uint8_t> data;
    Flags usage = 0;
    bool mapped = false;
};
// Released buffers kept for reuse; freed when the library is unloaded.
struct FreeBuffers {
    // Works as a stack: wgpuBufferRelease pushes and wgpuDeviceCreateBuffer pops, so the buffer
    // released last is the first to come back.
    std::vector<FakeBuffer*> list;
    ~FreeBuffers() {
        for (FakeBuffer* b : list) delete b;
    }
} g_free;

// Offsets and length are in bytes. The pointers own nothing, so both buffers must outlive the
// submission.
struct Command {
    FakeBuffer *src, *dst;
    uint64_t so, dof, n;
};
// Stands behind both command encoders and command buffers, which is why both release functions
// delete this type.
struct FakeEncoder {
    std::vector<Command> cmds;
};
// There is one device: each granted request returns the address of g_device and replaces the error
// handler of the request before it.
struct FakeDevice {
    UncapturedErrorCallback on_error = nullptr;
    void* error_user = nullptr;
};
FakeDevice g_device;
int g_token;  // address for handles that carry nothing

// One callback waiting to run. kind tells which of acb, dcb and mcb is set, the other two being
// null, and u1 is handed back as the first user pointer.
struct Pending {
    enum Kind { adapter, device, map } kind;
    uint32_t status;
    void* handle;
    void* u1;
    RequestAdapterCallback acb;
    RequestDeviceCallback dcb;
    BufferMapCallback mcb;
};
// Lies outside g_state, so State::reset() does not drop callbacks that are still queued.
std::vector<Pending> g_pending;

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
    // A longer entry is cut to 255 characters, which can shorten the list that
    // wgpuDeviceCreateBindGroup logs.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_state.log.emplace_back(buf);
}

template <class T>
T handle() {
    // Every handle made here has the same non-null address, so it passes a null check but cannot
    // be told apart from another.
    return reinterpret_cast<T>(&g_token);
}

void raise(const char* msg) {
    // The handler runs inside the entry point that found the error, before that returns. Until a
    // device has been granted with a handler, the message is dropped.
    if (g_device.on_error) g_device.on_error(nullptr, 2, StringView{msg, strlen(msg)}, g_device.error_user, nullptr);
}

}  // namespace

extern "C" {

// Default visibility together with C linkage lets dlsym find the plain name. The pointer leads to
// the live state, not a copy, so changes to cfg take effect at once.
__attribute__((visibility("default"))) standin::State* standin_state() { return &g_state; }

// Gives the same status as a failing wgpuAdapterGetLimits and leaves the caller's record
// untouched.
uint32_t wgpuAdapterGetInfo(Adapter, void*) { return 2; }
uint32_t wgpuAdapterGetLimits(Adapter, Limits* l) {
    note("wgpuAdapterGetLimits");
    if (g_state.cfg.adapter_limits_fail) return 2;
    // 1 << 27 is 134217728 bytes, or 128 MiB. The other limits keep whatever the caller put there.
    l->max_storage_buffer_binding_size = 1u << 27;
    return kStatusSuccess;
}
Bool wgpuAdapterHasFeature(Adapter, uint32_t f) {
    if (f == kFeatureShaderF16) return g_state.cfg.shader_f16;
    if (f == kFeatureTimestampQuery) return g_state.cfg.timestamp_query;
    return 0;
}
void wgpuAdapterInfoFreeMembers(void*) {}
// Adapter handles are an index plus one, so releasing the second adapter logs 2.
void wgpuAdapterRelease(Adapter a) { note("wgpuAdapterRelease %zu", reinterpret_cast<size_t>(a)); }
Future wgpuAdapterRequestDevice(Adapter, const DeviceDescriptor* d, RequestDeviceCallbackInfo cb) {
    // Judged by the number of features alone; the list itself is not read.
    const bool ts = d->required_feature_count == 2;
    const uint32_t chained = d->next_in_chain ? d->next_in_chain->s_type : 0;
    note("wgpuAdapterRequestDevice features=%zu limits=%d chain=0x%x error_cb=%d", d->required_feature_count,
         d->required_limits != nullptr, chained, d->uncaptured_error_callback_info.callback != nullptr);
    // The note above has already logged this request, so the first attempt counts as 1. With
    // refuse_first_devices = 2, attempts 1 and 2 are refused and attempt 3 is granted.
    const size_t attempt = g_state.count("wgpuAdapterRequestDevice");
    const auto& c = g_state.cfg;
    const bool refuse = c.refuse_all_devices || (ts && c.refuse_timestamp_devices) || attempt <= c.refuse_first_devices;
    if (!refuse) {
        g_device.on_error = d->uncaptured_error_callback_info.callback;
        g_device.error_user = d->uncaptured_error_callback_info.userdata1;
    }
    // Refusal is decided now but reported later, through the same callback, with a null device.
    g_pending.push_back({Pending::device, refuse ? 3u : kStatusSuccess, refuse ? nullptr : &g_device, cb.userdata1,
                         nullptr, cb.callback, nullptr});
    return {};
}
void wgpuBindGroupLayoutRelease(BindGroupLayout) {}
void wgpuBindGroupRelease(BindGroup) { note("wgpuBindGroupRelease"); }
const void* wgpuBufferGetConstMappedRange(Buffer b, size_t off, size_t) {
    // Points straight into the buffer's storage, with no check of the offset or the map state. The
    // pointer holds until the buffer is released.
    return reinterpret_cast<FakeBuffer*>(b)->data.data() + off;
}
Future wgpuBufferMapAsync(Buffer b, Flags, size_t, size_t size, BufferMapCallbackInfo cb) {
    note("wgpuBufferMapAsync %zu", size);
    // Nothing has to be copied for a map, since the bytes are in host memory already; only the
    // callback is delayed.
    g_pending.push_back({Pending::map, kStatusSuccess, b, cb.userdata1, nullptr, nullptr, cb.callback});
    return {};
}
void wgpuBufferRelease(Buffer b) {
    note("wgpuBufferRelease");
    // Pairs with the increment in wgpuDeviceCreateBuffer, so the count holds only if no reset()
    // falls between a creation and its release.
    g_state.live_buffers -= 1;
    auto* fb = reinterpret_cast<FakeBuffer*>(b);
    if (g_state.cfg.reuse_buffer_addresses)
        g_free.list.push_back(fb);
    else
        delete fb;
}
void wgpuBufferUnmap(Buffer b) { reinterpret_cast<FakeBuffer*>(b)->mapped = false; }
void wgpuCommandBufferRelease(CommandBuffer c) { delete reinterpret_cast<FakeEncoder*>(c); }
ComputePass wgpuCommandEncoderBeginComputePass(CommandEncoder, const ComputePassDescriptor*) {
    note("wgpuCommandEncoderBeginComputePass");
    return handle<ComputePass>();
}
void wgpuCommandEncoderCopyBufferToBuffer(CommandEncoder e, Buffer s, uint64_t so, Buffer d, uint64_t dof,
                                          uint64_t n) {
    note("wgpuCommandEncoderCopyBufferToBuffer %llu %llu %llu", (unsigned long long)so, (unsigned long long)dof,
         (unsigned long long)n);
    auto* src = reinterpret_cast<FakeBuffer*>(s);
    auto* dst = reinterpret_cast<FakeBuffer*>(d);
    // Checked when recorded, not when submitted. For a 16-byte source, offset 8 with length 8
    // passes and length 12 does not; a length must also be a multiple of 4. A refused copy is left
    // out, and the encoder's other commands still run.
    if (so + n > src->data.size() || dof + n > dst->data.size() || n % 4) {
        raise("copy out of bounds");
        return;
    }
    reinterpret_cast<FakeEncoder*>(e)->cmds.push_back({src, dst, so, dof, n});
}
CommandBuffer wgpuCommandEncoderFinish(CommandEncoder e, const void*) {
    // The recorded commands move into the command buffer.
    auto* cb = new FakeEncoder(std::move(*reinterpret_cast<FakeEncoder*>(e)));
    // The encoder is now empty but still exists, so the caller releases it and the command buffer
    // separately.
    return reinterpret_cast<CommandBuffer>(cb);
}
void wgpuCommandEncoderRelease(CommandEncoder e) { delete reinterpret_cast<FakeEncoder*>(e); }
// Writes nothing, so the destination keeps the bytes it had.
void wgpuCommandEncoderResolveQuerySet(CommandEncoder, QuerySet, uint32_t, uint32_t, Buffer, uint64_t) {}
void wgpuComputePassEncoderDispatchWorkgroups(ComputePass, uint32_t x, uint32_t y, uint32_t z) {
    note("wgpuComputePassEncoderDispatchWorkgroups %u %u %u", x, y, z);
    g_state.dispatches += 1;
    // The dispatch has been logged and counted by now, even when it raises an error.
    if (g_state.cfg.error_on_dispatch) raise("dispatch rejected by the stand-in");
}
void wgpuComputePassEncoderDispatchWorkgroupsIndirect(ComputePass, Buffer, uint64_t offset) {
    note("wgpuComputePassEncoderDispatchWorkgroupsIndirect %llu", (unsigned long long)offset);
    g_state.dispatches += 1;
    if (g_state.cfg.error_on_dispatch) raise("dispatch rejected by the stand-in");
}
void wgpuComputePassEncoderEnd(ComputePass) { note("wgpuComputePassEncoderEnd"); }
void wgpuComputePassEncoderRelease(ComputePass) {}
void wgpuComputePassEncoderSetBindGroup(ComputePass, uint32_t, BindGroup, size_t, const uint32_t*) {}
void wgpuComputePassEncoderSetPipeline(ComputePass, ComputePipeline) {}
BindGroupLayout wgpuComputePipelineGetBindGroupLayout(ComputePipeline, uint32_t) {
    return handle<BindGroupLayout>();
}
void wgpuComputePipelineRelease(ComputePipeline) {}
Instance wgpuCreateInstance(const void*) {
    note("wgpuCreateInstance");
    return handle<Instance>();
}
BindGroup wgpuDeviceCreateBindGroup(Device, const BindGroupDescriptor* d) {
    // Becomes binding:size pairs in entry order: binding 0 with 64 bytes and binding 1 with 256
    // give "0:64,1:256".
    std::string sizes;
    for (size_t i = 0; i < d->entry_count; ++i)
        sizes += (i ? "," : "") + std::to_string(d->entries[i].binding) + ":" + std::to_string(d->entries[i].size);
    note("wgpuDeviceCreateBindGroup %s", sizes.c_str());
    g_state.bind_groups_created += 1;
    return handle<BindGroup>();
}
Buffer wgpuDeviceCreateBuffer(Device, const BufferDescriptor* d) {
    note("wgpuDeviceCreateBuffer %llu", (unsigned long long)d->size);
    FakeBuffer* b;
    // Does not look at reuse_buffer_addresses, so buffers shelved before that flag was cleared are
    // still handed out.
    if (!g_free.list.empty()) {
        b = g_free.list.back();
        g_free.list.pop_back();
    } else {
        b = new FakeBuffer;
    }
    // assign also sets the size, so a recycled buffer shows neither its old length nor its old
    // bytes.
    b->data.assign(d->size, 0xEE);  // not zero: a test sees bytes nobody wrote
    b->usage = d->usage;
    g_state.live_buffers += 1;
    g_state.last_buffer_size = d->size;
    return reinterpret_cast<Buffer>(b);
}
CommandEncoder wgpuDeviceCreateCommandEncoder(Device, const void*) {
    return reinterpret_cast<CommandEncoder>(new FakeEncoder);
}
ComputePipeline wgpuDeviceCreateComputePipeline(Device, const ComputePipelineDescriptor* d) {
    // The entry point name is a pointer with a length, so the precision keeps printf from reading
    // past its end.
    note("wgpuDeviceCreateComputePipeline %.*s", int(d->compute.entry_point.length), d->compute.entry_point.data);
    return handle<ComputePipeline>();
}
QuerySet wgpuDeviceCreateQuerySet(Device, const QuerySetDescriptor*) { return handle<QuerySet>(); }
ShaderModule wgpuDeviceCreateShaderModule(Device, const ShaderModuleDescriptor*) {
    note("wgpuDeviceCreateShaderModule");
    return handle<ShaderModule>();
}
uint32_t wgpuDeviceGetLimits(Device, Limits* l) {
    l->max_storage_buffer_binding_size = g_state.cfg.max_storage_binding;
    l->max_compute_workgroup_storage_size = UINT32_MAX;
    l->max_compute_invocations_per_workgroup = 1024;
    l->max_compute_workgroup_size_x = 1024;
    return kStatusSuccess;
}
Queue wgpuDeviceGetQueue(Device) { return handle<Queue>(); }
void wgpuInstanceProcessEvents(Instance);
// Runs no queued callbacks; a map completes only through wgpuInstanceProcessEvents.
Bool wgpuDevicePoll(Device, Bool, const uint64_t*) {
    note("wgpuDevicePoll");
    return 1;
}
void wgpuDeviceRelease(Device) { note("wgpuDeviceRelease"); }
size_t wgpuInstanceEnumerateAdapters(Instance, const void*, Adapter* out) {
    note("wgpuInstanceEnumerateAdapters %s", out ? "list" : "count");
    // Callers ask twice: a null out yields the count, then out must have room for that many.
    // Handles start at 1 so that the first adapter is not null.
    if (out)
        for (size_t i = 0; i < g_state.cfg.adapters; ++i) out[i] = reinterpret_cast<Adapter>(i + 1);
    return g_state.cfg.adapters;
}
void wgpuInstanceProcessEvents(Instance) {
    std::vector<Pending> now;
    // A callback may queue another request, which would grow g_pending during the loop. After the
    // swap, such a request waits for the next call.
    now.swap(g_pending);
    for (const Pending& p : now) {
        if (p.kind == Pending::adapter) p.acb(p.status, static_cast<Adapter>(p.handle), {}, p.u1, nullptr);
        if (p.kind == Pending::device) p.dcb(p.status, static_cast<Device>(p.handle), {}, p.u1, nullptr);
        if (p.kind == Pending::map) p.mcb(p.status, {}, p.u1, nullptr);
    }
}
void wgpuInstanceRelease(Instance) { note("wgpuInstanceRelease"); }
Future wgpuInstanceRequestAdapter(Instance, const RequestAdapterOptions* o, RequestAdapterCallbackInfo cb) {
    note("wgpuInstanceRequestAdapter power=%u backend=%u", o->power_preference, o->backend_type);
    // With no adapters the callback gets a null handle; otherwise it gets handle 1, the first one
    // that enumeration lists, whatever the options say.
    const bool any = g_state.cfg.adapters > 0;
    g_pending.push_back({Pending::adapter, any ? kStatusSuccess : 3u, any ? reinterpret_cast<void*>(size_t(1)) : nullptr,
                         cb.userdata1, cb.callback, nullptr, nullptr});
    return {};
}
void wgpuQuerySetRelease(QuerySet) {}
float wgpuQueueGetTimestampPeriod(Queue) { return 1.0f; }
void wgpuQueueRelease(Queue) { note("wgpuQueueRelease"); }
void wgpuQueueSubmit(Queue, size_t n, const CommandBuffer* cmds) {
    note("wgpuQueueSubmit %zu", n);
    // Empty submissions are counted apart, so submits tells how often work was really sent.
    if (n == 0) g_state.empty_submits += 1;
    else g_state.submits += 1;
    // Copies run in recorded order and see writes made after they were recorded. The command
    // buffers stay owned by the caller.
    for (size_t i = 0; i < n; ++i)
        for (const Command& c : reinterpret_cast<FakeEncoder*>(cmds[i])->cmds)
            memcpy(c.dst->data.data() + c.dof, c.src->data.data() + c.so, c.n);
}
void wgpuQueueWriteBuffer(Queue, Buffer b, uint64_t off, const void* data, size_t n) {
    note("wgpuQueueWriteBuffer %llu %zu", (unsigned long long)off, n);
    auto* fb = reinterpret_cast<FakeBuffer*>(b);
    // Unlike a copy, a write needs no multiple of 4. One that would pass the end changes nothing.
    if (off + n > fb->data.size()) {
        raise("write out of bounds");
        return;
    }
    memcpy(fb->data.data() + off, data, n);
}
#ifndef STANDIN_WITHOUT_SET_LOG_LEVEL
// Building with the macro defined gives a library that lacks just this entry point.
void wgpuSetLogLevel(uint32_t) {}
#endif
void wgpuSetLogCallback(void*, void*) {}
void wgpuShaderModuleRelease(ShaderModule) {}

}  // extern "C"
