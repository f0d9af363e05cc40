/*
 * Times GPU work with pairs of timestamp queries and turns them into profile events. init sizes
 * the query set and two buffers, reserve hands out two neighbouring queries per sample, and
 * resolvePending encodes the path of the ticks from query set through resolve buffer to read
 * buffer. The encoder given to resolvePending must be submitted before readResults maps that copy,
 * with no reserve in between. query_count links the steps: it is the next free query, the number
 * to resolve and, times 8, the bytes to map.
 */
#include "backend/gpu/timestamps.h"

#include <cstring>

#include "backend/gpu/device_memory.h"
#include "core/hash.h"

namespace tazu {

using wgpu::procs;

bool TimestampProfiler::init(Allocator& a, Gpu& g, profile::Session& s, profile::TrackId t, TimestampMode m,
                             uint64_t event_capacity) noexcept {
    allocator = &a;
    gpu = &g;
    session = &s;
    track = t;
    mode = m;
    // Doubles without wrapping, then clamps and rounds down to even so that each sample gets a
    // whole pair: 100 events give 200 queries, 5000 give 4096, 0 gives 2.
    uint64_t cap = event_capacity > UINT64_MAX / 2 ? UINT64_MAX : event_capacity * 2;
    if (cap > kMaxTimestampQueries) cap = kMaxTimestampQueries;
    cap &= ~uint64_t(1);
    query_capacity = uint32_t(cap < 2 ? 2 : cap);
    wgpu::QuerySetDescriptor qd;
    qd.type = wgpu::kQueryTypeTimestamp;
    qd.count = query_capacity;
    query_set = procs.wgpuDeviceCreateQuerySet(g.device, &qd);
    const uint64_t bytes = uint64_t(query_capacity) * 8;
    // WebGPU lets map-read usage combine only with copy-destination usage, so queries resolve into
    // one buffer and are copied to another.
    if (query_set) resolve_buffer = createBuffer(g, bytes, wgpu::kUsageQueryResolve | wgpu::kUsageCopySrc);
    if (resolve_buffer) read_buffer = createBuffer(g, bytes, wgpu::kUsageMapRead | wgpu::kUsageCopyDst);
    samples = Vec<TimestampSample>(a);
    // Each creation step runs only if the one before succeeded, so a null read_buffer covers a
    // failure of all three objects.
    if (!read_buffer || !samples.reserve(query_capacity / 2)) {
        deinit();
        return false;
    }
    return true;
}

void TimestampProfiler::deinit() noexcept {
    samples.reset();
    if (read_buffer) procs.wgpuBufferRelease(read_buffer);
    if (resolve_buffer) procs.wgpuBufferRelease(resolve_buffer);
    if (query_set) procs.wgpuQuerySetRelease(query_set);
    read_buffer = resolve_buffer = nullptr;
    query_set = nullptr;
}

std::optional<uint32_t> TimestampProfiler::reserve(TimestampSample sample) noexcept {
    if (query_count + 2 > query_capacity) {
        dropped += 1;
        return std::nullopt;
    }
    sample.first_query = query_count;
    if (!samples.push(sample)) {
        dropped += 1;
        return std::nullopt;
    }
    // Advanced only after the push succeeded, so a failed push leaves the pair free for the next
    // sample.
    query_count += 2;
    return sample.first_query;
}

void TimestampProfiler::resolvePending(wgpu::CommandEncoder encoder) noexcept {
    if (query_count == 0) return;
    procs.wgpuCommandEncoderResolveQuerySet(encoder, query_set, 0, query_count, resolve_buffer, 0);
    procs.wgpuCommandEncoderCopyBufferToBuffer(encoder, resolve_buffer, 0, read_buffer, 0, uint64_t(query_count) * 8);
}

std::optional<const char*> TimestampProfiler::readResults() noexcept {
    if (query_count == 0) return std::nullopt;
    gpu->waitIdle();
    const uint64_t bytes = uint64_t(query_count) * 8;
    if (!gpu->mapBlocking(read_buffer, bytes)) return "MapTimeout";
    const auto* ticks = static_cast<const uint8_t*>(procs.wgpuBufferGetConstMappedRange(read_buffer, 0, bytes));
    if (!ticks) {
        procs.wgpuBufferUnmap(read_buffer);
        return "MapFailed";
    }
    const double period = double(procs.wgpuQueueGetTimestampPeriod(gpu->queue));
    for (size_t i = 0; i < samples.size(); ++i) {
        const TimestampSample& s = samples[i];
        uint64_t b, e;
        memcpy(&b, ticks + size_t(s.first_query) * 8, 8);
        memcpy(&e, ticks + size_t(s.first_query + 1) * 8, 8);
        // The unsigned subtraction below would wrap if the end lay before the beginning.
        if (e < b) continue;
        // The period is nanoseconds per tick. Subtracting as integers first keeps short durations
        // exact even when b is too large for a double: at period 2.5, ticks 1000 and 1400 give
        // start 2500 and length 1000.
        session->record(profile::Event{s.name, s.operation, uint64_t(double(b) * period),
                                       uint64_t(double(e - b) * period), s.detail, track, s.category});
    }
    session->noteDropped(dropped);
    procs.wgpuBufferUnmap(read_buffer);
    return std::nullopt;
}

profile::Detail dispatchDetail(const char* entry, std::span<const uint8_t> uniform, std::span<const uint64_t> sizes,
                               const uint32_t groups[3]) noexcept {
    profile::Dispatch d;
    d.entry = entry;
    d.signature = wyhash(uniform, 0);
    // Once clamped, the sum stays at UINT64_MAX, because adding a further non-zero size overflows
    // again.
    for (uint64_t s : sizes)
        if (__builtin_add_overflow(d.bound_bytes, s, &d.bound_bytes)) d.bound_bytes = UINT64_MAX;
    for (int i = 0; i < 3; ++i) d.groups[i] = groups[i];
    return profile::Detail::ofDispatch(d);
}

}  // namespace tazu
