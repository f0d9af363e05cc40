// GPU timestamps of one profiled execution: a query set with two queries per
// attributed compute pass or dispatch, resolved at the final submission and
// read back into the profile session's "GPU" track.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "backend/gpu/gpu.h"
#include "core/allocator.h"
#include "core/profile.h"
#include "core/vec.h"

namespace tazu {

inline constexpr uint32_t kMaxTimestampQueries = 4096;

enum class TimestampMode : uint8_t { pass = 0, dispatch = 1 };

struct TimestampSample {
    std::string_view name;
    std::optional<std::string_view> operation;
    profile::Detail detail;
    uint32_t first_query = 0;
    profile::Category category = profile::Category::kernel;
};

struct TimestampProfiler {
    Allocator* allocator = nullptr;
    Gpu* gpu = nullptr;
    wgpu::QuerySet query_set = nullptr;
    wgpu::Buffer resolve_buffer = nullptr;
    wgpu::Buffer read_buffer = nullptr;
    profile::Session* session = nullptr;
    uint64_t dropped = 0;
    Vec<TimestampSample> samples;
    uint32_t query_capacity = 0;
    uint32_t query_count = 0;
    profile::TrackId track{};
    TimestampMode mode = TimestampMode::dispatch;

    // Query capacity min(2 × event capacity, 4096), even, at least 2. False
    // (with nothing left allocated) when a WebGPU object or the sample list
    // cannot be made.
    bool init(Allocator& a, Gpu& g, profile::Session& s, profile::TrackId t, TimestampMode m,
              uint64_t event_capacity) noexcept;
    void deinit() noexcept;

    // Appends the sample and hands out its two queries; nothing (and one more
    // dropped) when they do not fit or the sample cannot be kept.
    std::optional<uint32_t> reserve(TimestampSample sample) noexcept;
    // Resolves the queries handed out so far and copies them to the read buffer.
    void resolvePending(wgpu::CommandEncoder encoder) noexcept;
    // Records one event per sample; the failure's name ("MapTimeout",
    // "MapFailed") when the read-back fails.
    std::optional<const char*> readResults() noexcept;
};

// The dispatch detail of a sample: entry, uniform signature, bound bytes (saturating), groups.
profile::Detail dispatchDetail(const char* entry, std::span<const uint8_t> uniform, std::span<const uint64_t> sizes,
                               const uint32_t groups[3]) noexcept;

}  // namespace tazu
