// One command encoder being recorded (Frame), the uniform buffers it hands
// out (UniformPool), and the positional replay of the previous execution's
// bind groups (BindGroupCache).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "backend/gpu/device_memory.h"
#include "backend/gpu/gpu.h"
#include "backend/gpu/pipelines.h"
#include "backend/gpu/timestamps.h"
#include "core/allocator.h"
#include "core/errors.h"
#include "core/vec.h"

namespace tazu {

inline constexpr size_t kUniformSlotBytes = 256;
inline constexpr size_t kMaxUniformBytes = 240;
inline constexpr size_t kMaxDispatchBuffers = 8;
inline constexpr size_t kBindCacheBufs = 10;

struct UniformPool {
    Gpu* gpu = nullptr;
    Vec<wgpu::Buffer> buffers;
    size_t cursor = 0;

    static UniformPool init(Allocator& a, Gpu& gpu) noexcept;
    void reset() noexcept { cursor = 0; }
    Result<wgpu::Buffer> next() noexcept;
    void deinit() noexcept;
};

struct BindGroupCache {
    struct Entry {
        wgpu::ComputePipeline pipeline = nullptr;
        wgpu::BindGroup bind_group = nullptr;
        wgpu::Buffer uniform_buf = nullptr;
        uint32_t n = 0;
        // Buffers are matched by generation, never by address alone: a
        // released buffer's address may be handed to a new buffer.
        uint64_t gens[kBindCacheBufs] = {};
        uint64_t sizes[kBindCacheBufs] = {};
        uint32_t ulen = 0;
        uint32_t ub_size = 0;
        uint8_t ubytes[kUniformSlotBytes] = {};
    };

    Gpu* gpu = nullptr;
    Vec<Entry> entries;
    size_t cursor = 0;
    // Bind groups built (not replayed) so far; for tests and tuning.
    uint64_t built = 0;

    static BindGroupCache init(Allocator& a, Gpu& gpu) noexcept;
    void reset() noexcept { cursor = 0; }
    // Releases every entry's bind group and uniform buffer.
    void clear() noexcept;
    void deinit() noexcept { clear(); }
    // The bind group for the next dispatch: the cached one when it matches.
    Result<wgpu::BindGroup> acquire(const Built& built, std::span<const BufRef> bufs, std::span<const uint64_t> sizes,
                                    std::span<const uint8_t> uniform) noexcept;
};

struct Frame {
    Gpu* gpu = nullptr;
    Allocator* allocator = nullptr;
    wgpu::CommandEncoder encoder = nullptr;
    wgpu::ComputePass compute_pass = nullptr;
    Vec<wgpu::Buffer> transient_buffers;
    Vec<wgpu::BindGroup> transient_groups;
    UniformPool* uniform_pool = nullptr;
    BindGroupCache* bind_cache = nullptr;
    TimestampProfiler* timestamps = nullptr;
    const char* profile_op = "unknown";
    size_t records = 0;
    size_t submits = 0;

    // ExecutionFailed when the encoder cannot be created.
    static Result<Frame> init(Allocator& a, Gpu& gpu) noexcept;
    Frame() noexcept = default;
    Frame(Frame&& o) noexcept;
    Frame& operator=(Frame&&) = delete;
    ~Frame() { deinit(); }

    // One dispatch: 1 to 8 storage buffers at bindings 0..n-1 (each bound
    // from offset 0 with its size raised to a multiple of 4) and the uniform
    // record (1 to 240 bytes) at binding n. ExecutionFailed only.
    Status recordCompute(const Built& built, std::span<const BufRef> bufs, std::span<const uint64_t> sizes,
                         std::span<const uint8_t> uniform, const uint32_t groups[3]) noexcept;
    // The same with the workgroup counts read on the device, three words at
    // `offset` of `args` (written by an earlier dispatch); `most` is the
    // largest grid they may name, for profiles.
    Status recordComputeIndirect(const Built& built, std::span<const BufRef> bufs, std::span<const uint64_t> sizes,
                                 std::span<const uint8_t> uniform, wgpu::Buffer args, uint64_t offset,
                                 const uint32_t most[3]) noexcept;
    // A buffer-to-buffer copy between buffers of `src_cap` and `dst_cap`
    // bytes; InvalidArgument, before any call, for offsets or sizes that are
    // not multiples of 4 or a range beyond either buffer.
    Status recordCopy(wgpu::Buffer src, uint64_t src_cap, uint64_t src_off, wgpu::Buffer dst, uint64_t dst_cap,
                      uint64_t dst_off, uint64_t bytes) noexcept;
    // Finishes and submits the encoder (null afterwards).
    Status submit() noexcept;
    // Chunk submission: submits what was recorded and begins a new encoder.
    Status flushInPlace() noexcept;
    void deinit() noexcept;

private:
    void endComputePass() noexcept;
    struct Indirect {
        wgpu::Buffer args = nullptr;
        uint64_t offset = 0;
    };
    Status recordAny(const Built& built, std::span<const BufRef> bufs, std::span<const uint64_t> sizes,
                     std::span<const uint8_t> uniform, const uint32_t groups[3], Indirect indirect) noexcept;
    Status recordDispatch(const Built& built, wgpu::BindGroup group, const uint32_t groups[3],
                          std::span<const uint8_t> uniform, std::span<const uint64_t> sizes,
                          Indirect indirect) noexcept;
    wgpu::ComputePass beginPass(std::optional<uint32_t> first_query) noexcept;
    void releaseTransients() noexcept;
};

}  // namespace tazu
