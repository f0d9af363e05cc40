/*
 * Keeps the device's storage buffers in a slot table and moves bytes between them and the host.
 * alloc fills a slot and returns a handle, and the copies, size queries and free resolve that
 * handle through slotFor, which turns away stale ones. Uploads go straight to the queue, while
 * read-backs copy into one shared staging buffer, wait for it to map and then copy out. Each new
 * buffer takes the next value of a generation counter that lives outside this object. Sizes are
 * recorded as asked for, but bounds are checked against the size rounded up to 4.
 */
#include "backend/gpu/device_memory.h"

#include <cstring>

#include "runtime/thread_pool.h"

namespace tazu {

using wgpu::procs;

namespace {

WgpuDeviceMemory& self(void* ctx) noexcept { return *static_cast<WgpuDeviceMemory*>(ctx); }

struct MemcpyJob {
    uint8_t* dst;
    const uint8_t* src;
};

// Touches only bytes [start, end) of the job, so ranges that do not overlap can run on different
// threads.
void memcpyRange(void* ctx, uint64_t start, uint64_t end, uint64_t) {
    auto* j = static_cast<MemcpyJob*>(ctx);
    memcpy(j->dst + start, j->src + start, end - start);
}

// Whether [offset, offset + n) lies inside a buffer of `size` usable bytes.
bool inBounds(uint64_t offset, uint64_t n, uint64_t size) noexcept { return offset <= size && n <= size - offset; }

}  // namespace

wgpu::Buffer createBuffer(Gpu& gpu, uint64_t size, wgpu::Flags usage) noexcept {
    wgpu::BufferDescriptor d;
    d.usage = usage;
    d.size = size;
    return procs.wgpuDeviceCreateBuffer(gpu.device, &d);
}

// The entries are positional and must stay in the order of DeviceMemory::VTable. Each gets back
// the pointer that iface() stored, which self() casts to this type.
constinit const DeviceMemory::VTable WgpuDeviceMemory::vtable = {
    [](void*) noexcept { return MemoryModel::discrete; },
    [](void* c, size_t bytes, size_t) noexcept { return self(c).alloc(bytes); },
    [](void* c, DeviceHandle h) noexcept { self(c).free(h); },
    [](void* c, DeviceHandle h, size_t off, std::span<const uint8_t> src) noexcept {
        return self(c).copyH2D(h, off, src);
    },
    [](void* c, std::span<uint8_t> dst, DeviceHandle h, size_t off) noexcept { return self(c).copyD2H(dst, h, off); },
    [](void* c, DeviceHandle d, size_t doff, DeviceHandle s, size_t soff, size_t n) noexcept {
        return self(c).copyD2D(d, doff, s, soff, n);
    },
    nullptr,
    [](void* c) noexcept { return self(c).gpu->limits.max_storage_binding_bytes; },
};

// The staging buffer is made by the first read-back, and pool stays null, which makes copyD2H use
// a plain memcpy until one is set.
WgpuDeviceMemory WgpuDeviceMemory::init(Allocator& a, Gpu& gpu, uint64_t* generation) noexcept {
    WgpuDeviceMemory m;
    m.allocator = &a;
    m.gpu = &gpu;
    m.buffers = Vec<Slot>(a);
    m.free_slots = Vec<uint32_t>(a);
    m.generation = generation;
    return m;
}

void WgpuDeviceMemory::deinit() noexcept {
    for (size_t i = 0; i < buffers.size(); ++i)
        if (buffers[i].buf) procs.wgpuBufferRelease(buffers[i].buf);
    if (staging) procs.wgpuBufferRelease(staging);
    staging = nullptr;
    staging_cap = 0;
    buffers.reset();
    free_slots.reset();
}

namespace {

// Adding 1 to the slot keeps 0 free to mean no buffer. Slot 2 on its first reuse gives (1 << 32) |
// 3 = 4294967299.
DeviceHandle handleOf(size_t slot, uint32_t reuse) noexcept { return (uint64_t(reuse) << 32) | uint64_t(slot + 1); }

}  // namespace

Result<DeviceHandle> WgpuDeviceMemory::alloc(size_t bytes) noexcept {
    // Room for a new slot, and for its number on the free list, first: a
    // failure then leaves no buffer behind, and a free never needs memory.
    const bool reuse = !free_slots.empty();
    if (!reuse) {
        // Slot number + 1 must fit the handle's low 32 bits.
        TZ_ENSURE(buffers.size() < UINT32_MAX, Error::OutOfDeviceMemory);
        // The free list is empty on this path, so this reserves one entry for every slot, the new
        // one included.
        if (!buffers.reserveMore(1) || !free_slots.reserveMore(buffers.size() + 1 - free_slots.size()))
            return fail(Error::OutOfDeviceMemory);
    }
    wgpu::Buffer b = createBuffer(*gpu, alignUp4(bytes), wgpu::kUsageStorage | wgpu::kUsageCopySrc | wgpu::kUsageCopyDst);
    // On failure a reused slot is still on the free list, since it is popped only further down.
    TZ_ENSURE(b, Error::OutOfDeviceMemory);
    if (!reuse) {
        (void)buffers.push(Slot{b, bytes, ++*generation, 0});
        return handleOf(buffers.size() - 1, 0);
    }
    const uint32_t i = free_slots[free_slots.size() - 1];
    free_slots.pop();
    // The raised reuse count is what makes handles from the slot's earlier buffers stale.
    buffers[i] = Slot{b, bytes, ++*generation, buffers[i].reuse + 1};
    return handleOf(i, buffers[i].reuse);
}

const WgpuDeviceMemory::Slot* WgpuDeviceMemory::slotFor(DeviceHandle h) const noexcept {
    // A low half of 0 wraps around here, so the next line tests for it explicitly.
    const uint64_t i = (h & UINT32_MAX) - 1;
    if ((h & UINT32_MAX) == 0 || i >= buffers.size()) return nullptr;
    const Slot& s = buffers[i];
    // Two tests are needed: the buffer is null while the slot is free, and the reuse count differs
    // once the slot serves a later buffer.
    return s.buf && s.reuse == uint32_t(h >> 32) ? &s : nullptr;
}

void WgpuDeviceMemory::free(DeviceHandle h) noexcept {
    // Freeing 0, an unknown handle or the same handle twice does nothing.
    if (!slotFor(h)) return;
    const uint32_t i = uint32_t(h & UINT32_MAX) - 1;
    // Room on the list was reserved when the slot was made. A slot whose
    // reuse count is spent retires, so that no handle ever comes back.
    if (buffers[i].reuse < UINT32_MAX) (void)free_slots.push(i);
    procs.wgpuBufferRelease(buffers[i].buf);
    // The reuse count survives the free, because alloc derives the next handle from it.
    buffers[i] = Slot{nullptr, 0, 0, buffers[i].reuse};
}

wgpu::Buffer WgpuDeviceMemory::bufFor(DeviceHandle h) const noexcept {
    const Slot* s = slotFor(h);
    return s ? s->buf : nullptr;
}

BufRef WgpuDeviceMemory::refFor(DeviceHandle h) const noexcept {
    const Slot* s = slotFor(h);
    return s ? BufRef{s->buf, s->gen} : BufRef{};
}

uint64_t WgpuDeviceMemory::sizeOf(DeviceHandle h) const noexcept {
    const Slot* s = slotFor(h);
    return s ? s->size : 0;
}

// Records and submits a single copy without waiting for it. Callers check offsets, sizes and
// bounds beforehand; the status only tells whether the encoder and command buffer could be made.
Status WgpuDeviceMemory::submitCopy(wgpu::Buffer src, uint64_t src_off, wgpu::Buffer dst, uint64_t dst_off,
                                    uint64_t n) noexcept {
    wgpu::CommandEncoder enc = procs.wgpuDeviceCreateCommandEncoder(gpu->device, nullptr);
    TZ_ENSURE(enc, Error::InvalidArgument);
    procs.wgpuCommandEncoderCopyBufferToBuffer(enc, src, src_off, dst, dst_off, n);
    wgpu::CommandBuffer cmd = procs.wgpuCommandEncoderFinish(enc, nullptr);
    procs.wgpuCommandEncoderRelease(enc);
    TZ_ENSURE(cmd, Error::InvalidArgument);
    procs.wgpuQueueSubmit(gpu->queue, 1, &cmd);
    procs.wgpuCommandBufferRelease(cmd);
    return ok();
}

// Reads the 4-byte word at `offset` (a multiple of 4) back to the host.
Status WgpuDeviceMemory::readWord(DeviceHandle h, size_t offset, uint8_t out[4]) noexcept {
    return copyD2H({out, 4}, h, offset);
}

Status WgpuDeviceMemory::copyH2D(DeviceHandle h, size_t offset, std::span<const uint8_t> src) noexcept {
    wgpu::Buffer b = bufFor(h);
    TZ_ENSURE(b && offset % kCopyAlign == 0, Error::InvalidArgument);
    const uint64_t cap = alignUp4(sizeOf(h));
    // The length is rounded up because the tail is written as a whole word: 2 bytes at offset 8 of
    // a 10-byte buffer write 4, which fits its 12 real bytes.
    TZ_ENSURE(inBounds(offset, alignUp4(src.size()), cap), Error::InvalidArgument);
    // Queue writes take multiples of 4 bytes, so 7 bytes split into a head of 4 and a rest of 3.
    const size_t head = src.size() & ~size_t(3);
    if (head > 0) procs.wgpuQueueWriteBuffer(gpu->queue, b, offset, src.data(), head);
    if (const size_t rest = src.size() - head) {
        // The bytes after the range in the last word keep their value unless
        // they lie past the bytes the buffer was asked for.
        uint8_t word[4] = {};
        // This read goes through copyD2H, so an upload with an odd tail can wait for the device.
        if (offset + head + 4 <= sizeOf(h)) TZ_TRY(readWord(h, offset + head, word));
        memcpy(word, src.data() + head, rest);
        procs.wgpuQueueWriteBuffer(gpu->queue, b, offset + head, word, 4);
    }
    h2d_since_flush += src.size();
    // Bounds the bytes uploaded between waits: of a row of 8 MiB uploads, the fourth reaches 32
    // MiB, submits what is queued and waits.
    if (h2d_since_flush >= kH2DFlushBytes) {
        procs.wgpuQueueSubmit(gpu->queue, 0, nullptr);
        gpu->waitIdle();
        h2d_since_flush = 0;
    }
    return ok();
}

Status WgpuDeviceMemory::ensureStaging(uint64_t n) noexcept {
    if (staging && staging_cap >= n) return ok();
    if (staging) procs.wgpuBufferRelease(staging);
    // Cleared before the new buffer is made, so a failed creation leaves no released buffer
    // behind. The capacity only grows until deinit: 1048577 bytes ask for 2097152.
    staging = nullptr;
    staging_cap = 0;
    const uint64_t cap = (n + kStagingStep - 1) / kStagingStep * kStagingStep;
    staging = createBuffer(*gpu, cap, wgpu::kUsageMapRead | wgpu::kUsageCopyDst);
    TZ_ENSURE(staging, Error::OutOfDeviceMemory);
    staging_cap = cap;
    return ok();
}

Status WgpuDeviceMemory::copyD2H(std::span<uint8_t> dst, DeviceHandle h, size_t offset) noexcept {
    if (dst.empty()) return ok();
    wgpu::Buffer b = bufFor(h);
    TZ_ENSURE(b && offset % kCopyAlign == 0, Error::InvalidArgument);
    // Whole words are copied on the device, but only dst.size() bytes reach the caller: 10 bytes
    // wanted means 12 copied to staging and 10 to dst.
    const uint64_t n = alignUp4(dst.size());
    TZ_ENSURE(inBounds(offset, n, alignUp4(sizeOf(h))), Error::InvalidArgument);
    TZ_TRY(ensureStaging(n));
    TZ_TRY(submitCopy(b, offset, staging, 0, n));
    TZ_ENSURE(gpu->mapBlocking(staging, n), Error::InvalidArgument);
    const auto* mapped = static_cast<const uint8_t*>(procs.wgpuBufferGetConstMappedRange(staging, 0, size_t(n)));
    if (!mapped) {
        // WebGPU does not let a mapped buffer take part in a submitted copy, so leaving it mapped
        // would break the next read-back.
        procs.wgpuBufferUnmap(staging);
        return fail(Error::InvalidArgument);
    }
    if (pool && dst.size() >= kParallelMemcpyMinBytes) {
        // The job is on this stack and the mapping ends below, so every range must be finished
        // when parallelForAny returns.
        MemcpyJob job{dst.data(), mapped};
        pool->parallelForAny(&job, dst.size(), dst.size(), memcpyRange);
    } else {
        memcpy(dst.data(), mapped, dst.size());
    }
    procs.wgpuBufferUnmap(staging);
    return ok();
}

Status WgpuDeviceMemory::copyD2D(DeviceHandle dst, size_t dst_off, DeviceHandle src, size_t src_off,
                                 size_t bytes) noexcept {
    if (bytes == 0) return ok();
    wgpu::Buffer d = bufFor(dst), s = bufFor(src);
    TZ_ENSURE(d && s, Error::InvalidArgument);
    // Unlike the host copies, the length is not rounded here. To move a 10-byte tile the caller
    // passes 12, which the rounded bounds below admit.
    TZ_ENSURE(dst_off % kCopyAlign == 0 && src_off % kCopyAlign == 0 && bytes % kCopyAlign == 0,
              Error::InvalidArgument);
    TZ_ENSURE(inBounds(dst_off, bytes, alignUp4(sizeOf(dst))) && inBounds(src_off, bytes, alignUp4(sizeOf(src))),
              Error::InvalidArgument);
    return submitCopy(s, src_off, d, dst_off, bytes);
}

}  // namespace tazu
