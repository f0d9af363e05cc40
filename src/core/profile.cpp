/*
 * Reads the profiling settings from the environment and collects timed events for a later report.
 * fromEnv() starts from the defaults and replaces what parses, captures() tells whether an
 * execution falls in the chosen window, and a Session then takes tracks and events under a
 * one-byte spin lock. A track has to be added before events name it, because record() drops an
 * event whose track is not known. Lost events are counted in `dropped` instead of being reported
 * to the caller.
 */
#include "core/profile.h"

#include <immintrin.h>
#include <time.h>

#include "core/diag.h"
#include "core/env.h"

namespace tazu::profile {

namespace {

// `lower` must already be lowercase: only s is folded, and only its ASCII letters.
bool equalsIgnoreCase(std::string_view s, std::string_view lower) noexcept {
    if (s.size() != lower.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

Mode parseMode(const std::optional<env::OwnedValue>& v) noexcept {
    // Unset means off, while set to an empty text means summary.
    if (!v) return Mode::off;
    std::string_view s = v->view();
    if (s.empty() || s == "1" || equalsIgnoreCase(s, "summary")) return Mode::summary;
    if (equalsIgnoreCase(s, "timeline")) return Mode::timeline;
    // A misspelt setting would otherwise look like a run without events.
    if (s != "0" && !equalsIgnoreCase(s, "off"))
        diag::printf("[tazu] TAZU_PROFILE=%.*s is not a setting (1, summary, timeline, 0, off): profiling is off\n",
                     int(s.size() > 64 ? 64 : s.size()), s.data());
    return Mode::off;
}

std::optional<uint64_t> readNumber(const char* name) noexcept {
    auto v = env::getOwned(name);
    if (!v) return std::nullopt;
    return parseDecimal(v->view());
}

}  // namespace

// Checks the sign and the outer underscores first, then adds digit by digit with overflow tests.
// "+1_000" gives 1000 and "-0" gives 0; "_1", "+", "-5" and 18446744073709551616 give nothing.
std::optional<uint64_t> parseDecimal(std::string_view s) noexcept {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c == '_') continue;
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(v, uint64_t(10), &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v))
            return std::nullopt;
    }
    if (negative && v != 0) return std::nullopt;
    return v;
}

Config Config::fromEnv() noexcept {
    Config c;
    c.mode = parseMode(env::getOwned("TAZU_PROFILE"));
    if (auto v = readNumber("TAZU_PROFILE_SKIP")) c.skip = *v;
    if (auto v = readNumber("TAZU_PROFILE_COUNT")) c.count = *v;
    if (auto v = readNumber("TAZU_PROFILE_TOP")) c.top = *v;
    if (auto v = readNumber("TAZU_PROFILE_CAPACITY")) c.event_capacity = *v;
    if (auto v = readNumber("TAZU_PROFILE_MIN_US")) {
        uint64_t ns;
        // Saturates, so a huge minimum hides events instead of wrapping to a small one.
        c.min_duration_ns = __builtin_mul_overflow(*v, uint64_t(1000), &ns) ? UINT64_MAX : ns;
    }
    return c;
}

bool Config::captures(uint64_t invocation) const noexcept {
    // Subtracting after the comparison avoids both an underflow and an overflowing skip + count.
    // With skip = 2 and count = 3, invocations 2, 3 and 4 are captured.
    return mode != Mode::off && invocation >= skip && invocation - skip < count;
}

Session::Session(Allocator& a, const Config& c, std::string_view n) noexcept
    : allocator(&a), config(c), name(n), tracks(a), events(a) {
    // A failed reservation only means events are added one by one.
    if (config.event_capacity) (void)events.reserve(config.event_capacity);
}

void Session::lock() noexcept {
    for (;;) {
        // A failed exchange writes the value it saw into `open`, so each try has to start from 0
        // again.
        uint8_t open = 0;
        if (mutex.compare_exchange_weak(open, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        _mm_pause();
    }
}

void Session::unlock() noexcept { mutex.store(0, std::memory_order_release); }

std::optional<TrackId> Session::addTrack(std::string_view track_name, Clock clock) noexcept {
    lock();
    std::optional<TrackId> id;
    // Ids have 16 bits, so the last track that fits is number 65535; after that the caller gets no
    // id.
    if (tracks.size() <= 0xFFFF) {
        const size_t before = tracks.size();
        if (tracks.push(Track{track_name, clock})) id = TrackId(uint16_t(before));
        else if (dropped != UINT64_MAX) ++dropped;
    }
    unlock();
    return id;
}

void Session::record(const Event& event) noexcept {
    lock();
    if (size_t(event.track) >= tracks.size() || !events.push(event)) {
        if (dropped != UINT64_MAX) ++dropped;
    }
    unlock();
}

void Session::recordSpan(TrackId track, std::string_view event_name, Category category, uint64_t start_ns,
                         uint64_t end_ns) noexcept {
    Event e;
    e.name = event_name;
    e.start_ns = start_ns;
    // An end before the start gives 0 rather than a wrapped, enormous duration.
    e.duration_ns = end_ns > start_ns ? end_ns - start_ns : 0;
    e.track = track;
    e.category = category;
    record(e);
}

void Session::noteDropped(uint64_t count) noexcept {
    lock();
    // The builtin stores the wrapped sum even when it overflows, so the maximum is written over
    // it.
    if (__builtin_add_overflow(dropped, count, &dropped)) dropped = UINT64_MAX;
    unlock();
}

// Takes no lock, so no other thread may still be recording.
void Session::deinit() noexcept {
    tracks.reset();
    events.reset();
}

uint64_t nowNs() noexcept {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    // 128 bits hold seconds times 10^9 without overflow, so the range can be checked afterwards.
    __int128 ns = (__int128)ts.tv_sec * 1000000000 + ts.tv_nsec;
    if (ns <= 0) return 0;
    return ns > (__int128)UINT64_MAX ? UINT64_MAX : uint64_t(ns);
}

const char* categoryName(Category c) noexcept {
    switch (c) {
        case Category::phase: return "phase";
        case Category::operation: return "operation";
        case Category::kernel: return "kernel";
        case Category::copy: return "copy";
        case Category::wait: return "wait";
        case Category::submit: return "submit";
    }
    return "unknown";
}

const char* clockName(Clock c) noexcept {
    switch (c) {
        case Clock::host: return "host";
        case Clock::device: return "device";
    }
    return "unknown";
}

}  // namespace tazu::profile
