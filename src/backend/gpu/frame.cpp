/*
 * Records compute dispatches and buffer copies into one command encoder and submits them. A
 * dispatch is validated, gets a bind group from the cache or a newly built one, and is then
 * encoded into a compute pass that stays open for the next dispatch unless each is timed alone.
 * Copies and submission close that pass first. UniformPool and BindGroupCache hand out their
 * objects by a running cursor, so they are reused only after reset() rewinds it. After submit()
 * the frame has no encoder and recording fails, whereas flushInPlace() opens a new one and goes
 * on.
 */
#include "backend/gpu/frame.h"

#include <cstring>

namespace tazu {

using wgpu::procs;

namespace {

// Rounds up to a multiple of 16: 20 bytes bind as 32, and the limit of 240 stays 240, within a
// slot of kUniformSlotBytes.
uint32_t uniformBindingSize(size_t ulen) noexcept { return uint32_t((ulen + 15) & ~size_t(15)); }

wgpu::Buffer createUniform(Gpu& gpu, uint64_t size) noexcept {
    return createBuffer(gpu, size, wgpu::kUsageUniform | wgpu::kUsageCopyDst);
}

// The uniform takes the binding right after the storage buffers, so the shader's layout must
// number it the same way. The entry array has room for kMaxDispatchBuffers plus that one;
// validDispatch() has bounded the count beforehand. A size of 10 is bound as 12, which the buffer
// itself must cover. The result is null when creation fails.
wgpu::BindGroup createBindGroup(Gpu& gpu, const Built& built, std::span<const BufRef> bufs,
                                std::span<const uint64_t> sizes, wgpu::Buffer uniform, uint32_t ub_size) noexcept {
    wgpu::BindGroupEntry e[kMaxDispatchBuffers + 1];
    const size_t n = bufs.size();
    for (size_t i = 0; i < n; ++i) {
        e[i].binding = uint32_t(i);
        e[i].buffer = bufs[i].buf;
        e[i].size = (sizes[i] + 3) & ~uint64_t(3);
    }
    e[n].binding = uint32_t(n);
    e[n].buffer = uniform;
    e[n].size = ub_size;
    wgpu::BindGroupDescriptor d;
    d.layout = built.bgl;
    d.entry_count = n + 1;
    d.entries = e;
    return procs.wgpuDeviceCreateBindGroup(gpu.device, &d);
}

// The fixed arrays further on rely on these limits: the entry array in createBindGroup(), and
// gens, sizes and ubytes in a cache entry. Raising a limit means checking those capacities too.
bool validDispatch(std::span<const BufRef> bufs, std::span<const uint64_t> sizes,
                   std::span<const uint8_t> uniform) noexcept {
    if (bufs.empty() || bufs.size() > kMaxDispatchBuffers || sizes.size() != bufs.size()) return false;
    if (uniform.empty() || uniform.size() > kMaxUniformBytes) return false;
    for (const BufRef& b : bufs)
        if (!b.buf) return false;
    return true;
}

}  // namespace

// ---- UniformPool ------------------------------------------------------------

UniformPool UniformPool::init(Allocator& a, Gpu& gpu) noexcept {
    UniformPool p;
    p.gpu = &gpu;
    p.buffers = Vec<wgpu::Buffer>(a);
    return p;
}

// Each call gives a different buffer until reset(). That matters because queue writes take effect
// before commands submitted later: two dispatches of one encoder sharing a buffer would both read
// the last write. The slots have one fixed size, so a reused one fits whatever record comes next.
Result<wgpu::Buffer> UniformPool::next() noexcept {
    if (cursor < buffers.size()) return buffers[cursor++];
    wgpu::Buffer b = createUniform(*gpu, kUniformSlotBytes);
    TZ_ENSURE(b, Error::ExecutionFailed);
    if (!buffers.push(b)) {
        // The list did not take the buffer, so nothing else would release it.
        procs.wgpuBufferRelease(b);
        return fail(Error::ExecutionFailed);
    }
    cursor = buffers.size();
    return b;
}

void UniformPool::deinit() noexcept {
    for (size_t i = 0; i < buffers.size(); ++i) procs.wgpuBufferRelease(buffers[i]);
    buffers.reset();
    cursor = 0;
}

// ---- BindGroupCache ---------------------------------------------------------

BindGroupCache BindGroupCache::init(Allocator& a, Gpu& gpu) noexcept {
    BindGroupCache c;
    c.gpu = &gpu;
    c.entries = Vec<Entry>(a);
    return c;
}

void BindGroupCache::clear() noexcept {
    for (size_t i = 0; i < entries.size(); ++i) {
        procs.wgpuBindGroupRelease(entries[i].bind_group);
        procs.wgpuBufferRelease(entries[i].uniform_buf);
    }
    entries.reset();
    cursor = 0;
}

// Compares the dispatch only with the entry at the same position of the previous run. If A, B, C
// was recorded and now A, X, C comes, position 1 is rebuilt while 0 and 2 are replayed; an
// inserted dispatch shifts the rest and usually makes them miss. The cache owns the returned
// group, so the caller must not release it.
Result<wgpu::BindGroup> BindGroupCache::acquire(const Built& b, std::span<const BufRef> bufs,
                                                std::span<const uint64_t> sizes,
                                                std::span<const uint8_t> uniform) noexcept {
    const size_t at = cursor++;
    if (at < entries.size()) {
        const Entry& e = entries[at];
        // The lengths are compared first, so memcmp and the loop below read only what the entry
        // holds. Sizes count because they are part of the bindings, and they are compared before
        // rounding: 10 and 12 differ here although both bind 12 bytes.
        bool same = e.pipeline == b.pipeline && e.n == bufs.size() && e.ulen == uniform.size() &&
                    memcmp(e.ubytes, uniform.data(), uniform.size()) == 0;
        for (size_t i = 0; same && i < bufs.size(); ++i) same = e.gens[i] == bufs[i].gen && e.sizes[i] == sizes[i];
        // A hit needs no upload: the entry's uniform buffer is written once, when it is built, and
        // still holds these bytes.
        if (same) return e.bind_group;
    }
    Entry fresh;
    fresh.pipeline = b.pipeline;
    fresh.n = uint32_t(bufs.size());
    fresh.ulen = uint32_t(uniform.size());
    fresh.ub_size = uniformBindingSize(uniform.size());
    for (size_t i = 0; i < bufs.size(); ++i) {
        fresh.gens[i] = bufs[i].gen;
        fresh.sizes[i] = sizes[i];
    }
    memcpy(fresh.ubytes, uniform.data(), uniform.size());
    fresh.uniform_buf = createUniform(*gpu, kUniformSlotBytes);
    TZ_ENSURE(fresh.uniform_buf, Error::ExecutionFailed);
    procs.wgpuQueueWriteBuffer(gpu->queue, fresh.uniform_buf, 0, uniform.data(), uniform.size());
    fresh.bind_group = createBindGroup(*gpu, b, bufs, sizes, fresh.uniform_buf, fresh.ub_size);
    if (!fresh.bind_group) {
        procs.wgpuBufferRelease(fresh.uniform_buf);
        return fail(Error::ExecutionFailed);
    }
    // The old entry is released only now that its replacement is complete, so a failure above
    // leaves it usable.
    if (at < entries.size()) {
        procs.wgpuBindGroupRelease(entries[at].bind_group);
        procs.wgpuBufferRelease(entries[at].uniform_buf);
        entries[at] = fresh;
    } else if (!entries.push(fresh)) {
        procs.wgpuBindGroupRelease(fresh.bind_group);
        procs.wgpuBufferRelease(fresh.uniform_buf);
        return fail(Error::ExecutionFailed);
    }
    built += 1;
    return fresh.bind_group;
}

// ---- Frame ------------------------------------------------------------------

Frame::Frame(Frame&& o) noexcept
    : gpu(o.gpu), allocator(o.allocator), encoder(o.encoder), compute_pass(o.compute_pass),
      transient_buffers(std::move(o.transient_buffers)), transient_groups(std::move(o.transient_groups)),
      uniform_pool(o.uniform_pool), bind_cache(o.bind_cache), timestamps(o.timestamps), profile_op(o.profile_op), records(o.records),
      submits(o.submits) {
    // The source's destructor still runs deinit(); the null encoder keeps it from ending the pass
    // and releasing the encoder that this frame now owns.
    o.encoder = nullptr;
    o.compute_pass = nullptr;
}

// The pool, the cache and the timestamps stay null here; the caller sets the ones it wants before
// recording.
Result<Frame> Frame::init(Allocator& a, Gpu& gpu) noexcept {
    Frame f;
    f.gpu = &gpu;
    f.allocator = &a;
    f.transient_buffers = Vec<wgpu::Buffer>(a);
    f.transient_groups = Vec<wgpu::BindGroup>(a);
    f.encoder = procs.wgpuDeviceCreateCommandEncoder(gpu.device, nullptr);
    TZ_ENSURE(f.encoder, Error::ExecutionFailed);
    return f;
}

// Does nothing without an open pass, so callers need not check. An encoder accepts neither a copy
// nor its finish while a pass is open.
void Frame::endComputePass() noexcept {
    if (!compute_pass) return;
    procs.wgpuComputePassEncoderEnd(compute_pass);
    procs.wgpuComputePassEncoderRelease(compute_pass);
    compute_pass = nullptr;
}

// Drops the frame's own references. Work already submitted keeps what it uses alive, so this may
// run right after a submission.
void Frame::releaseTransients() noexcept {
    for (size_t i = 0; i < transient_groups.size(); ++i) procs.wgpuBindGroupRelease(transient_groups[i]);
    for (size_t i = 0; i < transient_buffers.size(); ++i) procs.wgpuBufferRelease(transient_buffers[i]);
    transient_groups.clear();
    transient_buffers.clear();
}

Status Frame::recordCompute(const Built& built, std::span<const BufRef> bufs, std::span<const uint64_t> sizes,
                            std::span<const uint8_t> uniform, const uint32_t groups[3]) noexcept {
    return recordAny(built, bufs, sizes, uniform, groups, {});
}

Status Frame::recordComputeIndirect(const Built& built, std::span<const BufRef> bufs, std::span<const uint64_t> sizes,
                                    std::span<const uint8_t> uniform, wgpu::Buffer args, uint64_t offset,
                                    const uint32_t most[3]) noexcept {
    // A null args must stop here, since recordDispatch() takes it to mean a direct dispatch and
    // would run the upper bound `most` as the real grid.
    TZ_ENSURE(args && offset % 4 == 0, Error::ExecutionFailed);
    return recordAny(built, bufs, sizes, uniform, most, {args, offset});
}

// Chooses the owner of the bind group: the cache when set, otherwise the frame, with its uniform
// buffer from the pool or, lacking that, a transient one. An error midway leaks nothing, as each
// object is either in a list already or released on the spot. records grows only after the
// dispatch is encoded.
Status Frame::recordAny(const Built& built, std::span<const BufRef> bufs, std::span<const uint64_t> sizes,
                        std::span<const uint8_t> uniform, const uint32_t groups[3], Indirect indirect) noexcept {
    TZ_ENSURE(encoder && validDispatch(bufs, sizes, uniform), Error::ExecutionFailed);
    wgpu::BindGroup group = nullptr;
    if (bind_cache) {
        group = TZ_TRY(bind_cache->acquire(built, bufs, sizes, uniform));
    } else {
        const uint32_t ub_size = uniformBindingSize(uniform.size());
        wgpu::Buffer ub = nullptr;
        if (uniform_pool) {
            ub = TZ_TRY(uniform_pool->next());
        } else {
            ub = createUniform(*gpu, ub_size);
            TZ_ENSURE(ub, Error::ExecutionFailed);
            if (!transient_buffers.push(ub)) {
                procs.wgpuBufferRelease(ub);
                return fail(Error::ExecutionFailed);
            }
        }
        procs.wgpuQueueWriteBuffer(gpu->queue, ub, 0, uniform.data(), uniform.size());
        group = createBindGroup(*gpu, built, bufs, sizes, ub, ub_size);
        TZ_ENSURE(group, Error::ExecutionFailed);
        if (!transient_groups.push(group)) {
            procs.wgpuBindGroupRelease(group);
            return fail(Error::ExecutionFailed);
        }
    }
    TZ_TRY(recordDispatch(built, group, groups, uniform, sizes, indirect));
    records += 1;
    return ok();
}

// A timed pass uses two neighbouring queries: first_query 6 writes its start to 6 and its end to
// 7. Having a value requires timestamps to be set.
wgpu::ComputePass Frame::beginPass(std::optional<uint32_t> first_query) noexcept {
    if (!first_query) return procs.wgpuCommandEncoderBeginComputePass(encoder, nullptr);
    wgpu::PassTimestampWrites writes;
    writes.query_set = timestamps->query_set;
    writes.beginning_of_pass_write_index = *first_query;
    writes.end_of_pass_write_index = *first_query + 1;
    wgpu::ComputePassDescriptor d;
    d.timestamp_writes = &writes;
    return procs.wgpuCommandEncoderBeginComputePass(encoder, &d);
}

// Without timestamps, dispatches share one open pass. Timestamps per
// dispatch give each dispatch a pass of its own; per pass, a shared pass is
// attributed to the step that opened it.
Status Frame::recordDispatch(const Built& built, wgpu::BindGroup group, const uint32_t groups[3],
                             std::span<const uint8_t> uniform, std::span<const uint64_t> sizes,
                             Indirect indirect) noexcept {
    const bool own_pass = timestamps && timestamps->mode == TimestampMode::dispatch;
    if (own_pass) {
        // A shared pass may still be open, and timestamps are written at pass boundaries, so this
        // dispatch needs new ones.
        endComputePass();
        const auto q = timestamps->reserve({built.kernel_name, std::string_view(profile_op),
                                            dispatchDetail(built.entry_name, uniform, sizes, groups), 0,
                                            profile::Category::kernel});
        compute_pass = beginPass(q);
    } else if (!compute_pass) {
        std::optional<uint32_t> q;
        if (timestamps)
            q = timestamps->reserve({"compute pass", std::string_view(profile_op), {}, 0, profile::Category::phase});
        compute_pass = beginPass(q);
    }
    TZ_ENSURE(compute_pass, Error::ExecutionFailed);
    procs.wgpuComputePassEncoderSetPipeline(compute_pass, built.pipeline);
    procs.wgpuComputePassEncoderSetBindGroup(compute_pass, 0, group, 0, nullptr);
    // For an indirect dispatch the device reads the counts from args; `groups` has then served
    // only the profile detail.
    if (indirect.args)
        procs.wgpuComputePassEncoderDispatchWorkgroupsIndirect(compute_pass, indirect.args, indirect.offset);
    else
        procs.wgpuComputePassEncoderDispatchWorkgroups(compute_pass, groups[0], groups[1], groups[2]);
    if (own_pass) endComputePass();
    return ok();
}

Status Frame::recordCopy(wgpu::Buffer src, uint64_t src_cap, uint64_t src_off, wgpu::Buffer dst, uint64_t dst_cap,
                         uint64_t dst_off, uint64_t bytes) noexcept {
    TZ_ENSURE(encoder, Error::ExecutionFailed);
    TZ_ENSURE(src && dst, Error::InvalidArgument);
    TZ_ENSURE(src_off % kCopyAlign == 0 && dst_off % kCopyAlign == 0 && bytes % kCopyAlign == 0,
              Error::InvalidArgument);
    // Checking the offset first keeps the subtraction from going below zero, and subtracting
    // avoids a sum that could wrap. With a capacity of 100 and an offset of 96, 8 bytes are
    // refused because 4 remain.
    TZ_ENSURE(src_off <= src_cap && bytes <= src_cap - src_off, Error::InvalidArgument);
    TZ_ENSURE(dst_off <= dst_cap && bytes <= dst_cap - dst_off, Error::InvalidArgument);
    endComputePass();
    procs.wgpuCommandEncoderCopyBufferToBuffer(encoder, src, src_off, dst, dst_off, bytes);
    records += 1;
    return ok();
}

// The order is fixed: the pass must end before the encoder takes other commands, and resolving the
// queries is itself recorded, so it comes before the finish. The encoder is cleared before cmd is
// checked, so a failure cannot lead to a second release. Transients stay until flushInPlace() or
// deinit().
Status Frame::submit() noexcept {
    TZ_ENSURE(encoder, Error::ExecutionFailed);
    endComputePass();
    if (timestamps) timestamps->resolvePending(encoder);
    wgpu::CommandBuffer cmd = procs.wgpuCommandEncoderFinish(encoder, nullptr);
    procs.wgpuCommandEncoderRelease(encoder);
    encoder = nullptr;
    TZ_ENSURE(cmd, Error::ExecutionFailed);
    procs.wgpuQueueSubmit(gpu->queue, 1, &cmd);
    procs.wgpuCommandBufferRelease(cmd);
    return ok();
}

Status Frame::flushInPlace() noexcept {
    if (records == 0) return ok();
    // A chunk submission never resolves the queries: the final one does.
    TimestampProfiler* ts = timestamps;
    timestamps = nullptr;
    Status s = submit();
    // Restored before the status is checked, so that a failed submission does not lose the
    // profiler.
    timestamps = ts;
    TZ_TRY(s);
    // Comes after the submission because the recorded commands used these objects. The cursors of
    // the pool and the cache are not rewound, so positions run on across chunks.
    releaseTransients();
    encoder = procs.wgpuDeviceCreateCommandEncoder(gpu->device, nullptr);
    TZ_ENSURE(encoder, Error::ExecutionFailed);
    compute_pass = nullptr;
    records = 0;
    submits += 1;
    return ok();
}

// Commands not yet submitted are dropped. The pass ends before its encoder is released, and the
// cleared encoder lets the destructor call this again after an explicit call.
void Frame::deinit() noexcept {
    if (encoder) {
        endComputePass();
        procs.wgpuCommandEncoderRelease(encoder);
        encoder = nullptr;
    }
    releaseTransients();
    transient_groups.reset();
    transient_buffers.reset();
}

}  // namespace tazu
