/*
 * Runs loaded programs on the WebGPU device behind the type-erased Backend, Session and
 * DeviceStore interfaces. GpuBackend holds what its sessions share: device memory, pipelines,
 * scratch pools, and the uniform and bind-group caches. execute checks the program's target, fills
 * a GpuRunner and calls run, which records the steps into a frame, submits in chunks and at the
 * end, then reads the fault state and writes the profile if there is one. run resets the shared
 * pools at its start, so two executions on one backend must not overlap.
 */
#include "backend/gpu/gpu_backend.h"

#include "core/diag.h"
#include "core/env.h"
#include "core/error_note.h"

namespace tazu {

namespace {

// The context must be the very pointer stored beside the vtable: a GpuBackend from iface(), or a
// GpuSession from createSessionImpl or deviceStore().
GpuBackend& backendOf(void* ctx) noexcept { return *static_cast<GpuBackend*>(ctx); }
GpuSession& sessionOf(void* ctx) noexcept { return *static_cast<GpuSession*>(ctx); }

const char* backendKindName(BackendKind k) noexcept {
    switch (k) {
        case BackendKind::cpu: return "cpu";
        case BackendKind::cuda: return "cuda";
        case BackendKind::metal: return "metal";
        case BackendKind::vulkan: return "vulkan";
        case BackendKind::webgpu: return "webgpu";
    }
    return "?";
}

// The session is allocated from the backend's allocator and returned to it by the last entry of
// session_vtable, so the backend must outlive it.
Result<Session> createSessionImpl(void* ctx, TensorStore host) {
    GpuBackend& gb = backendOf(ctx);
    // The pointer leads into the optional inside the backend, which is another reason why the
    // backend must stay where it is.
    if (gb.pool) gb.devmem.pool = &*gb.pool;
    auto* s = gb.allocator->create<GpuSession>();
    TZ_ENSURE(s, Error::OutOfMemory);
    s->gb = &gb;
    s->host = host;
    return Session{s, &GpuSession::session_vtable};
}

// Serves both the read and the write entry of store_vtable. It looks the tile up in the host store
// and takes no lock or count, which is why the two release entries do nothing.
Result<DeviceStore::TileRef> deviceAcquire(void* ctx, uint32_t id, size_t tile) {
    const TensorStore& host = sessionOf(ctx).host;
    // The entry may be null in a host store's vtable, so it is checked before the call.
    TZ_ENSURE(host.vtable->deviceTile, Error::InvalidArgument);
    auto dt = host.deviceTile(id, tile);
    if (!dt) return fail(dt.error());
    // There are two layers: the Result says whether the lookup worked, the optional inside whether
    // the tile has a device copy. A missing copy is an InvalidArgument.
    TZ_ENSURE(dt->has_value(), Error::InvalidArgument);
    const DeviceTileRef& d = **dt;
    DeviceStore::TileRef r;
    r.handle = d.handle;
    r.len = d.len;
    // d refers into the local dt, so shape and strides are copied by value to survive the return.
    for (size_t i = 0; i < kTileRefRank; ++i) {
        r.shape_mem[i] = d.shape_mem[i];
        r.strides_mem[i] = d.strides_mem[i];
    }
    r.dtype = d.dtype;
    r.rank = d.rank;
    return r;
}

}  // namespace

// The entries are positional and must follow the member order of Backend::VTable.
constinit const Backend::VTable GpuBackend::backend_vtable = {
    [](void*) { return BackendKind::webgpu; },
    [](void*) { return std::string_view("Tazu WebGPU Backend"); },
    [](void*) { return BackendCaps{}; },
    [](void*) {},
    createSessionImpl,
};

constinit const Session::VTable GpuSession::session_vtable = {
    [](void* ctx, const ExecutableProgram& p) { return sessionOf(ctx).execute(p); },
    [](void* ctx) { sessionOf(ctx).retireResources(); },
    [](void* ctx) {
        // The allocator is reached through the session itself, so it is looked up before the
        // session is destroyed.
        GpuSession* s = &sessionOf(ctx);
        s->gb->allocator->destroy(s);
    },
};

// Metadata and sequence calls go straight to the host store; only tile access is turned into
// device handles.
constinit const DeviceStore::VTable GpuSession::store_vtable = {
    [](void* ctx, uint32_t id) { return sessionOf(ctx).host.meta(id); },
    deviceAcquire,
    deviceAcquire,
    [](void*, size_t) {},
    [](void*, size_t) {},
    [](void* ctx, uint32_t id) { return sessionOf(ctx).host.sequenceCachePolicyInfo(id); },
    [](void* ctx, uint32_t id, size_t pos, size_t cap) { return sessionOf(ctx).host.mapSequenceStep(id, pos, cap); },
};

// Keeps the addresses of both arguments, so they must outlive the backend. When matmul.init fails,
// the parts set up below it keep their default state.
Status GpuBackend::init(Allocator& a, Gpu& g, std::optional<size_t> cpus) noexcept {
    allocator = &a;
    gpu = &g;
    // Device memory, both scratch pools and both matmul states get the address of this one
    // counter, so they share a single sequence of generations.
    devmem = WgpuDeviceMemory::init(a, g, &buffer_generation);
    pipes = Pipelines::init(a, g);
    scratch = ScratchPool{};
    scratch.generation = &buffer_generation;
    dispatch_args = ScratchPool{};
    dispatch_args.generation = &buffer_generation;
    // These buffers are written by shaders as storage and then read as indirect dispatch
    // arguments, which needs both usages on the same buffer.
    dispatch_args.usage = wgpu::kUsageStorage | wgpu::kUsageIndirect | wgpu::kUsageCopySrc;
    fault = DeviceFault{&devmem};
    matmul_nt.init(&buffer_generation);
    TZ_TRY(matmul.init(a, &buffer_generation));
    profile_config = profile::Config::fromEnv();
    if (cpus) {
        // 16 CPUs give 4 threads and 3 give 3. A single CPU gets no pool, and neither does a
        // failed pool creation, which is not an error: sessions then leave devmem.pool unset.
        const size_t n = *cpus < kD2HMaxThreads ? *cpus : kD2HMaxThreads;
        if (n >= 2) {
            auto p = ThreadPool::init(a, n);
            if (p) pool.emplace(std::move(*p));
        }
    }
    uniform_pool = UniformPool::init(a, g);
    bind_cache = BindGroupCache::init(a, g);
    profile_invocations = 0;
    return ok();
}

// The thread pool ends last because devmem may hold a pointer to it.
void GpuBackend::deinit() noexcept {
    scratch.deinit();
    dispatch_args.deinit();
    fault.deinit();
    matmul.deinit();
    matmul_nt.deinit();
    pipes.deinit();
    devmem.deinit();
    uniform_pool.deinit();
    bind_cache.deinit();
    if (pool) {
        pool->deinit();
        pool.reset();
    }
}

// The wait comes first, so bind groups are dropped only when the submitted work that may use them
// has finished.
void GpuSession::retireResources() noexcept {
    gb->gpu->waitIdle();
    gb->bind_cache.clear();
}

Status GpuSession::execute(const ExecutableProgram& program) noexcept {
    // Checked before anything is recorded or counted, so a program built for another backend
    // leaves no trace in the shared state.
    if (program.target.backend != BackendKind::webgpu) {
        if (gpuTraceEnabled())
            diag::printf("[gpu] placement guard rejected target %s\n", backendKindName(program.target.backend));
        return fail(Error::Unsupported);
    }
    const uint64_t invocation = profile::takeInvocation(gb->profile_invocations);
    GpuRunner r;
    r.gb = gb;
    r.op_ctx = Ctx{gb->gpu, &gb->devmem, &gb->pipes, gb->allocator, deviceStore(), ControlTransfers{host}, &gb->scratch,
                   &gb->fault, &gb->matmul, &gb->matmul_nt, &gb->dispatch_args};
    r.prog = &program;
    // A null profile and empty tracks make run skip its clock reads and spans.
    if (!gb->profile_config.captures(invocation)) return run(program, r, nullptr, std::nullopt, std::nullopt);

    profile::Session prof = profile::Session::init(*gb->allocator, gb->profile_config, "WebGPU program");
    const auto cpu = prof.addTrack("CPU", profile::Clock::host);
    const auto gpu_track = prof.addTrack("GPU", profile::Clock::device);
    // run writes the report before it returns, so the profile can be closed whatever the status
    // is.
    Status s = run(program, r, &prof, cpu, gpu_track);
    prof.deinit();
    return s;
}

// Records and submits the program; with a profile session also the host
// spans, GPU timestamps when the device has them, and the report.
Status GpuSession::run(const ExecutableProgram& program, GpuRunner& r, profile::Session* prof,
                       std::optional<profile::TrackId> cpu, std::optional<profile::TrackId> gpu_track) noexcept {
    Gpu& g = *gb->gpu;
    // Errors counted before this run must not fail it; only a change from this value does.
    const uint64_t errors_before = g.error_count;
    TimestampProfiler ts;
    bool have_ts = false;
    // Without timestamp support the run goes on and the profile simply lacks GPU times.
    if (prof && gpu_track) {
        if (!g.timestamp_query) {
            diag::printf("[tazu-profile] GPU track unavailable: adapter does not support timestamp-query\n");
        } else {
            auto value = env::getOwned("TAZU_PROFILE_GPU");
            // Only the exact value "pass" selects timing per pass; anything else, or an unset
            // variable, times each dispatch.
            const bool per_pass = value && value->view() == "pass";
            have_ts = ts.init(*gb->allocator, g, *prof, *gpu_track,
                              per_pass ? TimestampMode::pass : TimestampMode::dispatch, prof->config.event_capacity);
        }
    }
    // Called on every way out after the frame is gone, because the frame keeps a pointer to ts.
    auto cleanup = [&] {
        if (have_ts) ts.deinit();
    };
    // The early returns below skip the reset at the end, so a flag left by a failed run is cleared
    // here.
    gb->fault.armed = false;
    auto frame = Frame::init(*gb->allocator, g);
    if (!frame) {
        cleanup();
        return fail(frame.error());
    }
    new (&r.frame) Frame(std::move(*frame));
    // Both shared pools start afresh before the frame borrows them and the first step records.
    gb->uniform_pool.reset();
    gb->bind_cache.reset();
    r.frame.uniform_pool = &gb->uniform_pool;
    r.frame.bind_cache = &gb->bind_cache;
    r.frame.timestamps = have_ts ? &ts : nullptr;
    r.profiler = prof;
    r.cpu_track = cpu;
    const uint64_t t0 = prof ? profile::nowNs() : 0;

    size_t since_chunk = 0;
    for (size_t i = 0; i < program.steps.size(); ++i) {
        Status s = r.runStep(program.steps[i].op);
        if (!s) {
            r.frame.deinit();
            cleanup();
            return s;
        }
        // Splits long programs into several submissions. With 70 steps, flushes follow steps 32
        // and 64 and the final submit takes the last 6. Only top-level steps count, so a whole
        // Loop is one.
        if (++since_chunk < kStepsPerChunk) continue;
        since_chunk = 0;
        const uint64_t c0 = prof ? profile::nowNs() : 0;
        s = r.frame.flushInPlace();
        // Device errors arrive through the callback rather than the flush result, so the count is
        // compared even when the flush succeeded.
        if (s && g.error_count != errors_before) s = fail(Error::ExecutionFailed);
        if (!s) {
            if (gpuTraceEnabled())
                diag::printf("[gpu] chunk submit failed: %s\n", errorName(Error::ExecutionFailed));
            r.frame.deinit();
            cleanup();
            return fail(Error::ExecutionFailed);
        }
        if (prof && cpu) prof->recordSpan(*cpu, "chunk submit", profile::Category::phase, c0, profile::nowNs());
    }
    const uint64_t t1 = prof ? profile::nowNs() : 0;
    Status s = r.frame.submit();
    // A device error raised by the submission itself fails the execution.
    if (s && g.error_count != errors_before) {
        if (gpuTraceEnabled()) diag::printf("[gpu] submit failed: device error: %s\n", g.last_error);
        s = fail(Error::ExecutionFailed);
    }
    const uint64_t t2 = prof ? profile::nowNs() : 0;
    // The fault state is read only after a good submission. A failed read passes on its own error,
    // while a raised flag means a shader met a bad index and becomes InvalidArgument.
    if (s) {
        auto raised = gb->fault.takeRaised();
        if (!raised)
            s = fail(raised.error());
        else if (*raised)
            s = failNoted(Error::InvalidArgument,
                          "a GPU step met an index outside its table or buffer, or a position or key length outside "
                          "its cache; the device does not say which");
    }
    gb->fault.armed = false;
    const uint64_t t3 = prof ? profile::nowNs() : 0;
    // A failed timestamp read is only printed, since the program's own results are not affected.
    if (s && have_ts)
        if (auto failure = ts.readResults())
            diag::printf("[tazu-profile] GPU timestamp read failed: %s\n", *failure);
    if (s && prof) {
        // Ends the profiler's own readback. The program span stops at t3, so this cost is not
        // charged to the program.
        const uint64_t t4 = profile::nowNs();
        if (cpu) {
            prof->recordSpan(*cpu, "record", profile::Category::phase, t0, t1);
            prof->recordSpan(*cpu, "final submit", profile::Category::phase, t1, t2);
            prof->recordSpan(*cpu, "output readback", profile::Category::wait, t2, t3);
            prof->recordSpan(*cpu, "profiler readback", profile::Category::phase, t3, t4);
            prof->recordSpan(*cpu, "program", profile::Category::phase, t0, t3);
        }
        prof->report();
    }
    r.frame.deinit();
    cleanup();
    return s;
}

}  // namespace tazu
