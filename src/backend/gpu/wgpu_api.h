// Our own declarations of the part of the WebGPU C interface (with the
// native extensions of wgpu-native 29) that the GPU backend calls: the
// records and constants with the layouts of that release, and the table of
// the 48 entry points resolved from the library at run time.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tazu::wgpu {

using Bool = uint32_t;
using Flags = uint64_t;

// These types stay incomplete: the library owns what the handles point to, and callers only pass
// the pointers on. A separate type per handle makes the compiler reject a Buffer where a QuerySet
// is expected, which void pointers would let through. WebGPU handles are reference counted, so one
// that was obtained has to be given back through its own Release entry in the table.
struct InstanceImpl;
struct AdapterImpl;
struct DeviceImpl;
struct QueueImpl;
struct BufferImpl;
struct ShaderModuleImpl;
struct ComputePipelineImpl;
struct BindGroupLayoutImpl;
struct BindGroupImpl;
struct CommandEncoderImpl;
struct CommandBufferImpl;
struct ComputePassImpl;
struct QuerySetImpl;
using Instance = InstanceImpl*;
using Adapter = AdapterImpl*;
using Device = DeviceImpl*;
using Queue = QueueImpl*;
using Buffer = BufferImpl*;
using ShaderModule = ShaderModuleImpl*;
using ComputePipeline = ComputePipelineImpl*;
using BindGroupLayout = BindGroupLayoutImpl*;
using BindGroup = BindGroupImpl*;
using CommandEncoder = CommandEncoderImpl*;
using CommandBuffer = CommandBufferImpl*;
using ComputePass = ComputePassImpl*;
using QuerySet = QuerySetImpl*;

// ---- constants ------------------------------------------------------------
inline constexpr uint32_t kStatusSuccess = 1;  // every request / map status: success is 1
// Lets the library run a callback from inside wgpuInstanceProcessEvents, so code that waits for a
// request or map has to keep processing events until the callback has run.
inline constexpr uint32_t kCallbackModeAllowProcessEvents = 2;
// Optional features: ask the adapter with wgpuAdapterHasFeature, then list them in
// DeviceDescriptor::required_features. A device created without the timestamp feature cannot make
// a timestamp query set.
inline constexpr uint32_t kFeatureTimestampQuery = 0x09;
inline constexpr uint32_t kFeatureShaderF16 = 0x0B;
// Tags for ChainedStruct::s_type. The library decides from the tag which struct it reads, so a tag
// that does not fit its struct makes it misread memory.
inline constexpr uint32_t kSTypeShaderSourceWGSL = 0x02;
inline constexpr uint32_t kSTypeDeviceExtras = 0x00030001;
inline constexpr uint32_t kQueryTypeTimestamp = 2;
// No error is 1 and not 0, so compare an error type with this constant instead of testing it for
// non-zero.
inline constexpr uint32_t kErrorTypeNoError = 1;

// For RequestAdapterOptions. The undefined values are 0, the default of the fields they go into,
// and leave the choice to the library.
inline constexpr uint32_t kPowerUndefined = 0, kPowerLow = 1, kPowerHigh = 2;
inline constexpr uint32_t kBackendUndefined = 0, kBackendD3D12 = 4, kBackendMetal = 5, kBackendVulkan = 6,
                          kBackendOpenGL = 7;

// Single bits of BufferDescriptor::usage, combined with or: map-read plus copy-destination is 0x01
// | 0x08 = 0x09. A buffer can be used only in the ways named when it was created.
inline constexpr Flags kUsageMapRead = 0x01;
inline constexpr Flags kUsageCopySrc = 0x04;
inline constexpr Flags kUsageCopyDst = 0x08;
inline constexpr Flags kUsageUniform = 0x40;
inline constexpr Flags kUsageStorage = 0x80;
inline constexpr Flags kUsageIndirect = 0x100;
inline constexpr Flags kUsageQueryResolve = 0x200;
// Goes to wgpuBufferMapAsync. It has the same value as kUsageMapRead but belongs to a separate set
// of flags.
inline constexpr Flags kMapModeRead = 0x01;

// Written into a Limits field to ask for nothing beyond the default. Zero would not do, since it
// counts as a real value.
inline constexpr uint32_t kLimitU32Undefined = UINT32_MAX;
inline constexpr uint64_t kLimitU64Undefined = UINT64_MAX;

// ---- records --------------------------------------------------------------
struct StringView {
    // Not owned, and not necessarily null-terminated, so read exactly length bytes. Text received
    // in a callback has to be copied if it is needed after the callback returns.
    const char* data = nullptr;
    size_t length = 0;
};

struct ChainedStruct {
    // Links extension structs into a list that ends at null. An extension struct holds its
    // ChainedStruct as its first member, so a pointer to the link is also a pointer to the whole
    // struct.
    ChainedStruct* next = nullptr;
    uint32_t s_type = 0;
};

// Returned by value from C functions: kept a plain C struct (no member
// initialiser), which is what the C side returns.
struct Future {
    // No entry in the table below takes a Future, so completion is learned from the callback and
    // not through this id.
    uint64_t id;
};

struct Limits {
    ChainedStruct* next_in_chain = nullptr;
    // The numbers have no initialiser, unlike the pointer above, so write every one, or let a
    // GetLimits call fill them, before reading the struct or passing it as required_limits.
    uint32_t max_texture_dimension_1d, max_texture_dimension_2d, max_texture_dimension_3d;
    uint32_t max_texture_array_layers, max_bind_groups, max_bind_groups_plus_vertex_buffers;
    uint32_t max_bindings_per_bind_group, max_dynamic_uniform_buffers_per_pipeline_layout;
    uint32_t max_dynamic_storage_buffers_per_pipeline_layout, max_sampled_textures_per_shader_stage;
    uint32_t max_samplers_per_shader_stage, max_storage_buffers_per_shader_stage;
    uint32_t max_storage_textures_per_shader_stage, max_uniform_buffers_per_shader_stage;
    uint64_t max_uniform_buffer_binding_size;
    uint64_t max_storage_buffer_binding_size;
    uint32_t min_uniform_buffer_offset_alignment, min_storage_buffer_offset_alignment;
    uint32_t max_vertex_buffers;
    // Field order and widths fix the offsets shared with the library. With 64-bit pointers, the
    // three 32-bit fields before this one start at byte 80 and end at 92, and padding puts this
    // one at 96. Adding, dropping or reordering a field would shift what follows.
    uint64_t max_buffer_size;
    uint32_t max_vertex_attributes, max_vertex_buffer_array_stride, max_inter_stage_shader_variables;
    uint32_t max_color_attachments, max_color_attachment_bytes_per_sample;
    uint32_t max_compute_workgroup_storage_size;
    uint32_t max_compute_invocations_per_workgroup;
    uint32_t max_compute_workgroup_size_x, max_compute_workgroup_size_y, max_compute_workgroup_size_z;
    uint32_t max_compute_workgroups_per_dimension;
    uint32_t max_immediate_size;
};

using RequestAdapterCallback = void (*)(uint32_t status, Adapter adapter, StringView message, void* u1, void* u2);
using RequestDeviceCallback = void (*)(uint32_t status, Device device, StringView message, void* u1, void* u2);
using BufferMapCallback = void (*)(uint32_t status, StringView message, void* u1, void* u2);
using UncapturedErrorCallback = void (*)(const Device* device, uint32_t type, StringView message, void* u1,
                                         void* u2);
using DeviceLostCallback = void (*)(const Device* device, uint32_t reason, StringView message, void* u1, void* u2);

// The callback records of requests and maps: one layout for every callback type.
template <class Callback>
struct CallbackInfo {
    ChainedStruct* next_in_chain = nullptr;
    // Has to be set by the caller: the default 0 is not kCallbackModeAllowProcessEvents, which is
    // 2.
    uint32_t mode = 0;
    Callback callback = nullptr;
    // Both pointers come back unchanged as u1 and u2. The library does not manage what they point
    // to, so it has to stay alive until the callback has run.
    void* userdata1 = nullptr;
    void* userdata2 = nullptr;
};

struct RequestAdapterOptions {
    ChainedStruct* next_in_chain = nullptr;
    uint32_t feature_level = 0;
    // Takes one of the kPower constants, and backend_type one of the kBackend constants; both are
    // plain integers, so the compiler does not catch a mix-up.
    uint32_t power_preference = 0;
    Bool force_fallback_adapter = 0;
    uint32_t backend_type = 0;
    // Null for compute work, which presents to no surface. It is a void pointer because no surface
    // handle is declared here.
    void* compatible_surface = nullptr;
};

using RequestAdapterCallbackInfo = CallbackInfo<RequestAdapterCallback>;

using RequestDeviceCallbackInfo = CallbackInfo<RequestDeviceCallback>;

struct QueueDescriptor {
    ChainedStruct* next_in_chain = nullptr;
    StringView label;
};

using DeviceLostCallbackInfo = CallbackInfo<DeviceLostCallback>;

// Not a CallbackInfo, because this record has no mode. With 64-bit pointers its callback lies at
// byte 8, while in CallbackInfo the mode and its padding push the callback to byte 16.
struct UncapturedErrorCallbackInfo {
    ChainedStruct* next_in_chain = nullptr;
    UncapturedErrorCallback callback = nullptr;
    void* userdata1 = nullptr;
    void* userdata2 = nullptr;
};

struct DeviceDescriptor {
    ChainedStruct* next_in_chain = nullptr;
    StringView label;
    // Must equal the number of elements at required_features. Device creation fails if the adapter
    // lacks one of the features listed.
    size_t required_feature_count = 0;
    const uint32_t* required_features = nullptr;
    // Null asks for the default limits, even on an adapter that supports more, so larger buffers
    // or bindings need a Limits filled in here.
    const Limits* required_limits = nullptr;
    QueueDescriptor default_queue;
    // Held by value, so its size is part of this struct's layout. Its mode needs setting when a
    // callback is given.
    DeviceLostCallbackInfo device_lost_callback_info;
    UncapturedErrorCallbackInfo uncaptured_error_callback_info;
};

// The native device extras of this release: only an API trace path.
struct DeviceExtras {
    // Must stay the first member. Set its s_type to kSTypeDeviceExtras and point
    // DeviceDescriptor::next_in_chain at it; the struct has to live until the device request has
    // been made.
    ChainedStruct chain;
    StringView trace_path;
};

struct BufferDescriptor {
    ChainedStruct* next_in_chain = nullptr;
    StringView label;
    // An or of kUsage bits; the default 0 names no use and has to be replaced.
    Flags usage = 0;
    uint64_t size = 0;
    Bool mapped_at_creation = 0;
};

using BufferMapCallbackInfo = CallbackInfo<BufferMapCallback>;

// Carries the shader text, for which ShaderModuleDescriptor has no field of its own. Set
// chain.s_type to kSTypeShaderSourceWGSL and hang the chain on that descriptor's next_in_chain;
// without it the module has no source.
struct ShaderSourceWGSL {
    ChainedStruct chain;
    StringView code;
};

struct ShaderModuleDescriptor {
    ChainedStruct* next_in_chain = nullptr;
    StringView label;
};

struct ComputeState {
    ChainedStruct* next_in_chain = nullptr;
    ShaderModule module = nullptr;
    StringView entry_point;
    // With a count of 0, constants is not read and may stay null. It is a void pointer because no
    // record for pipeline constants is declared here.
    size_t constant_count = 0;
    const void* constants = nullptr;
};

struct ComputePipelineDescriptor {
    ChainedStruct* next_in_chain = nullptr;
    StringView label;
    // Null makes the library derive the layout from the shader. The layout for a bind group then
    // comes from wgpuComputePipelineGetBindGroupLayout, and bind groups made with it fit only that
    // pipeline.
    void* layout = nullptr;
    ComputeState compute;
};

struct BindGroupEntry {
    ChainedStruct* next_in_chain = nullptr;
    // The number in the shader's binding attribute, not the position in the entries array.
    uint32_t binding = 0;
    Buffer buffer = nullptr;
    // Has to be a multiple of the device's minimum offset alignment for uniform or storage
    // buffers, whichever the binding is: with an alignment of 256, offsets 0 and 256 work and 128
    // does not.
    uint64_t offset = 0;
    // In bytes, and needed for a buffer entry: the default 0 does not mean the rest of the buffer.
    uint64_t size = 0;
    void* sampler = nullptr;
    void* texture_view = nullptr;
};

struct BindGroupDescriptor {
    ChainedStruct* next_in_chain = nullptr;
    StringView label;
    BindGroupLayout layout = nullptr;
    // Must equal the number of elements at entries, which in turn must supply each binding of the
    // layout exactly once.
    size_t entry_count = 0;
    const BindGroupEntry* entries = nullptr;
};

// Makes a pass write its start and end ticks into a query set. The two indexes must differ, so the
// defaults of 0 and 0 cannot both stay. TimestampProfiler::readResults takes the first query of a
// pair as the start: if reserve returned 6, use 6 for the beginning and 7 for the end.
struct PassTimestampWrites {
    ChainedStruct* next_in_chain = nullptr;
    QuerySet query_set = nullptr;
    uint32_t beginning_of_pass_write_index = 0;
    uint32_t end_of_pass_write_index = 0;
};

struct ComputePassDescriptor {
    ChainedStruct* next_in_chain = nullptr;
    StringView label;
    // Null leaves the pass untimed. Otherwise the record pointed to has to live until the call
    // that begins the pass returns.
    const PassTimestampWrites* timestamp_writes = nullptr;
};

struct QuerySetDescriptor {
    ChainedStruct* next_in_chain = nullptr;
    StringView label;
    // Set to kQueryTypeTimestamp for ticks; the default 0 is a different value. A resolved query
    // takes 8 bytes, so a count of 4096 needs a buffer of 32768 bytes.
    uint32_t type = 0;
    uint32_t count = 0;
};

// ---- the entry-point table ------------------------------------------------
// One X(name, return type, parameters) line per entry point, in the table's
// (alphabetical) order; the loader resolves them in this order.
#define TAZU_WGPU_PROCS(X)                                                                                      \
    X(wgpuAdapterGetInfo, uint32_t, (Adapter, void*))                                                          \
    X(wgpuAdapterGetLimits, uint32_t, (Adapter, Limits*))                                                      \
    X(wgpuAdapterHasFeature, Bool, (Adapter, uint32_t))                                                        \
    X(wgpuAdapterInfoFreeMembers, void, (void*))                                                               \
    X(wgpuAdapterRelease, void, (Adapter))                                                                     \
    X(wgpuAdapterRequestDevice, Future, (Adapter, const DeviceDescriptor*, RequestDeviceCallbackInfo))        \
    X(wgpuBindGroupLayoutRelease, void, (BindGroupLayout))                                                     \
    X(wgpuBindGroupRelease, void, (BindGroup))                                                                 \
    X(wgpuBufferGetConstMappedRange, const void*, (Buffer, size_t, size_t))                                    \
    X(wgpuBufferMapAsync, Future, (Buffer, Flags, size_t, size_t, BufferMapCallbackInfo))                      \
    X(wgpuBufferRelease, void, (Buffer))                                                                       \
    X(wgpuBufferUnmap, void, (Buffer))                                                                         \
    X(wgpuCommandBufferRelease, void, (CommandBuffer))                                                         \
    X(wgpuCommandEncoderBeginComputePass, ComputePass, (CommandEncoder, const ComputePassDescriptor*))         \
    X(wgpuCommandEncoderCopyBufferToBuffer, void, (CommandEncoder, Buffer, uint64_t, Buffer, uint64_t, uint64_t)) \
    X(wgpuCommandEncoderFinish, CommandBuffer, (CommandEncoder, const void*))                                  \
    X(wgpuCommandEncoderRelease, void, (CommandEncoder))                                                       \
    X(wgpuCommandEncoderResolveQuerySet, void, (CommandEncoder, QuerySet, uint32_t, uint32_t, Buffer, uint64_t)) \
    X(wgpuComputePassEncoderDispatchWorkgroups, void, (ComputePass, uint32_t, uint32_t, uint32_t))             \
    X(wgpuComputePassEncoderDispatchWorkgroupsIndirect, void, (ComputePass, Buffer, uint64_t))                 \
    X(wgpuComputePassEncoderEnd, void, (ComputePass))                                                          \
    X(wgpuComputePassEncoderRelease, void, (ComputePass))                                                      \
    X(wgpuComputePassEncoderSetBindGroup, void, (ComputePass, uint32_t, BindGroup, size_t, const uint32_t*))   \
    X(wgpuComputePassEncoderSetPipeline, void, (ComputePass, ComputePipeline))                                 \
    X(wgpuComputePipelineGetBindGroupLayout, BindGroupLayout, (ComputePipeline, uint32_t))                     \
    X(wgpuComputePipelineRelease, void, (ComputePipeline))                                                     \
    X(wgpuCreateInstance, Instance, (const void*))                                                             \
    X(wgpuDeviceCreateBindGroup, BindGroup, (Device, const BindGroupDescriptor*))                              \
    X(wgpuDeviceCreateBuffer, Buffer, (Device, const BufferDescriptor*))                                       \
    X(wgpuDeviceCreateCommandEncoder, CommandEncoder, (Device, const void*))                                   \
    X(wgpuDeviceCreateComputePipeline, ComputePipeline, (Device, const ComputePipelineDescriptor*))            \
    X(wgpuDeviceCreateQuerySet, QuerySet, (Device, const QuerySetDescriptor*))                                 \
    X(wgpuDeviceCreateShaderModule, ShaderModule, (Device, const ShaderModuleDescriptor*))                     \
    X(wgpuDeviceGetLimits, uint32_t, (Device, Limits*))                                                        \
    X(wgpuDeviceGetQueue, Queue, (Device))                                                                     \
    X(wgpuDevicePoll, Bool, (Device, Bool, const uint64_t*))                                                   \
    X(wgpuDeviceRelease, void, (Device))                                                                       \
    X(wgpuInstanceEnumerateAdapters, size_t, (Instance, const void*, Adapter*))                                \
    X(wgpuInstanceProcessEvents, void, (Instance))                                                             \
    X(wgpuInstanceRelease, void, (Instance))                                                                   \
    X(wgpuInstanceRequestAdapter, Future, (Instance, const RequestAdapterOptions*, RequestAdapterCallbackInfo)) \
    X(wgpuQuerySetRelease, void, (QuerySet))                                                                   \
    X(wgpuQueueGetTimestampPeriod, float, (Queue))                                                             \
    X(wgpuQueueRelease, void, (Queue))                                                                         \
    X(wgpuQueueSubmit, void, (Queue, size_t, const CommandBuffer*))                                            \
    X(wgpuQueueWriteBuffer, void, (Queue, Buffer, uint64_t, const void*, size_t))                              \
    X(wgpuSetLogCallback, void, (void*, void*))                                                                \
    X(wgpuSetLogLevel, void, (uint32_t))                                                                       \
    X(wgpuShaderModuleRelease, void, (ShaderModule))

// The pointers start out null, so calling through the table before ensureLoaded has returned true
// would jump to address zero.
struct Procs {
// Turns a list line into a member: the wgpuBufferUnmap line becomes void(*wgpuBufferUnmap)
// (Buffer) = nullptr. The signatures come from the list alone, so a wrong parameter there still
// compiles and breaks the call at run time.
#define TAZU_WGPU_FIELD(name, ret, params) ret(*name) params = nullptr;
    TAZU_WGPU_PROCS(TAZU_WGPU_FIELD)
#undef TAZU_WGPU_FIELD
};

// Written by hand and equal to the number of X lines in the list. Change it along with the list,
// because it sets the size of kProcNames.
inline constexpr size_t kProcCount = 49;

// Tells a load not yet tried from one that failed. Since a failure is final, failed does not go
// back to unattempted.
enum class LoadState : uint8_t { unattempted = 0, ok = 1, failed = 2 };

// The process-wide table, filled once by ensureLoaded and only read after.
extern Procs procs;

// Loads the library once per process (TAZU_WGPU_LIB first, then
// "libwgpu_native.so"); a failed load is final. True when the table is ready.
bool ensureLoaded() noexcept;
LoadState loadState() noexcept;

// The 48 names in table order.
extern const char* const kProcNames[kProcCount];

}  // namespace tazu::wgpu
