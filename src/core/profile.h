// Profiling of one program execution: configuration from TAZU_PROFILE*, a
// session of timed events on named tracks, and its report on standard error.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/allocator.h"
#include "core/vec.h"

namespace tazu::profile {

enum class Mode : uint8_t { off = 0, summary = 1, timeline = 2 };

struct Config {
    uint64_t skip = 0;               // executions left unprofiled first
    uint64_t count = 1;              // executions profiled after those
    uint64_t top = 20;               // rows per report table
    uint64_t min_duration_ns = 0;    // shortest event shown in the timeline
    uint64_t event_capacity = 4096;  // events reserved when a session starts
    Mode mode = Mode::off;

    // Reads TAZU_PROFILE, _SKIP, _COUNT, _TOP, _MIN_US and _CAPACITY; never fails.
    static Config fromEnv() noexcept;
    // Whether the execution numbered `invocation` (from 0) is profiled.
    bool captures(uint64_t invocation) const noexcept;
};

// The number of this execution; raises the backend's counter (saturating).
inline uint64_t takeInvocation(uint64_t& profile_invocations) noexcept {
    uint64_t n = profile_invocations;
    if (profile_invocations != UINT64_MAX) ++profile_invocations;
    return n;
}

// Decimal setting value: optional "+", digits with underscores between them;
// "-" only before all-zero digits. Absent when it does not parse.
std::optional<uint64_t> parseDecimal(std::string_view s) noexcept;

enum class Clock : uint8_t { host = 0, device = 1 };
enum class Category : uint8_t { phase = 0, operation = 1, kernel = 2, copy = 3, wait = 4, submit = 5 };
enum class TrackId : uint16_t {};

struct Track {
    std::string_view name;  // referenced, not copied
    Clock clock = Clock::host;
};

struct Dispatch {
    std::string_view entry;
    uint64_t signature = 0;
    uint64_t bound_bytes = 0;
    uint32_t groups[3] = {0, 0, 0};
};

enum class DetailTag : uint8_t { none = 0, dispatch = 1, bytes = 2 };

struct Detail {
    DetailTag tag = DetailTag::none;
    Dispatch dispatch;   // valid for `dispatch`
    uint64_t bytes = 0;  // valid for `bytes`

    static Detail ofDispatch(const Dispatch& d) noexcept { return {DetailTag::dispatch, d, 0}; }
    static Detail ofBytes(uint64_t b) noexcept { return {DetailTag::bytes, {}, b}; }
};

// Texts are referenced and must outlive the session.
struct Event {
    std::string_view name;
    std::optional<std::string_view> operation;  // the step, when the name is something else
    uint64_t start_ns = 0;
    uint64_t duration_ns = 0;
    Detail detail;
    TrackId track{};
    Category category = Category::phase;
};

class Session {
public:
    Allocator* allocator;
    Config config;
    std::string_view name;
    Vec<Track> tracks;
    Vec<Event> events;
    uint64_t dropped = 0;
    std::atomic<uint8_t> mutex{0};  // one-byte spin lock: 0 open, 1 held

    // Reserves room for config.event_capacity events; never fails.
    static Session init(Allocator& allocator, const Config& config, std::string_view name) noexcept {
        return Session(allocator, config, name);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::optional<TrackId> addTrack(std::string_view track_name, Clock clock) noexcept;
    void record(const Event& event) noexcept;
    void recordSpan(TrackId track, std::string_view event_name, Category category, uint64_t start_ns,
                    uint64_t end_ns) noexcept;
    void noteDropped(uint64_t count) noexcept;
    // Writes the report to standard error; reads the session without its lock.
    void report() const noexcept;
    void deinit() noexcept;

private:
    Session(Allocator& a, const Config& c, std::string_view n) noexcept;
    void lock() noexcept;
    void unlock() noexcept;
};

// Host monotonic clock in nanoseconds; 0 when it cannot be read.
uint64_t nowNs() noexcept;

const char* categoryName(Category c) noexcept;
const char* clockName(Clock c) noexcept;

}  // namespace tazu::profile
