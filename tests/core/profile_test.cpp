/*
 * Checks how profiling is configured and how events are collected, without looking at the printed
 * report. The first tests set TAZU_PROFILE variables, build a Config with fromEnv() and check
 * which executions it selects; ProfileEnv clears those variables around each of its tests. The
 * session tests then add tracks, record events and drive the limits: unknown tracks, failed
 * allocations, saturating counters and several threads at once. Sessions are released by an
 * explicit deinit().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "core/profile.h"
#include "support/failing_allocator.h"

using namespace tazu;
using namespace tazu::profile;

namespace {

// A variable set by a test must be listed here, or its value would leak into later tests.
const char* const kProfileVars[] = {"TAZU_PROFILE",       "TAZU_PROFILE_SKIP",   "TAZU_PROFILE_COUNT",
                                    "TAZU_PROFILE_TOP",   "TAZU_PROFILE_MIN_US", "TAZU_PROFILE_CAPACITY"};

class ProfileEnv : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* v : kProfileVars) unsetenv(v);
    }
    // A null value removes the variable, so that a case table can say "unset" and a value from the
    // case before does not linger.
    static void set(const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
};

}  // namespace

TEST_F(ProfileEnv, ModeFromTazuProfile) {
    // The whole value must match, ignoring case but not spaces. An empty or "1" value means
    // summary, and an unknown word turns profiling off instead of falling back to summary.
    struct Case {
        const char* value;  // null: unset
        Mode mode;
    } cases[] = {
        {nullptr, Mode::off},         {"", Mode::summary},          {"1", Mode::summary},
        {"summary", Mode::summary},   {"SuMmArY", Mode::summary},   {"timeline", Mode::timeline},
        {"TimeLINE", Mode::timeline}, {"0", Mode::off},             {"2", Mode::off},
        {"true", Mode::off},          {"off", Mode::off},           {" summary", Mode::off},
        {"summary ", Mode::off},      {"summaryx", Mode::off},      {"timelines", Mode::off},
    };
    for (const Case& c : cases) {
        set("TAZU_PROFILE", c.value);
        EXPECT_EQ(Config::fromEnv().mode, c.mode) << (c.value ? c.value : "(unset)");
    }
}

TEST(ProfileDecimal, ParsesSignsUnderscoresAndRefusesTheRest) {
    // One leading sign is allowed, and underscores may stand between digits, even doubled, but not
    // at either end. A minus is accepted for zero alone. Values above 2^64 - 1 are refused, not
    // clamped.
    struct Case {
        const char* text;
        std::optional<uint64_t> want;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"1_000", 1000},
        {"1__0_0", 100},
        {"-0", 0},
        {"-0_00", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"+_1", std::nullopt},
        {"+-1", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDecimal(c.text), c.want) << '"' << c.text << '"';
}

TEST_F(ProfileEnv, NumbersDefaultsAndSaturatingMicroseconds) {
    Config d = Config::fromEnv();
    EXPECT_EQ(d.skip, 0u);
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.top, 20u);
    EXPECT_EQ(d.min_duration_ns, 0u);
    EXPECT_EQ(d.event_capacity, 4096u);
    EXPECT_EQ(d.mode, Mode::off);

    set("TAZU_PROFILE_SKIP", "+3");
    set("TAZU_PROFILE_COUNT", "1_000");
    set("TAZU_PROFILE_TOP", "-1");           // unparsable: default
    set("TAZU_PROFILE_CAPACITY", "0x10");    // unparsable: default
    set("TAZU_PROFILE_MIN_US", "1000");
    Config c = Config::fromEnv();
    EXPECT_EQ(c.skip, 3u);
    EXPECT_EQ(c.count, 1000u);
    EXPECT_EQ(c.top, 20u);
    EXPECT_EQ(c.event_capacity, 4096u);
    EXPECT_EQ(c.min_duration_ns, 1000000u);

    // Two kinds of overflow differ: a number that parses but overflows when multiplied by 1000
    // becomes UINT64_MAX, while one that does not fit 64 bits is unparsable and gives the default
    // of 0.
    struct Case {
        const char* us;
        uint64_t ns;
    } min_cases[] = {
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709552", UINT64_MAX},  // times 1000 passes 2^64 - 1
        {"18446744073709551", 18446744073709551000u},
        {"18446744073709551616", 0},
        {"-0", 0},
        {" 1", 0},
    };
    for (const Case& m : min_cases) {
        set("TAZU_PROFILE_MIN_US", m.us);
        EXPECT_EQ(Config::fromEnv().min_duration_ns, m.ns) << m.us;
    }
}

TEST_F(ProfileEnv, SelectedExecutionsFollowSkipAndCount) {
    // An execution is profiled when the mode is on and its index lies in the count indices from
    // skip onward: skip 2 and count 3 select 2, 3 and 4. A count of 0 selects none.
    struct Case {
        const char *mode, *skip, *count;
        std::vector<bool> profiled;  // executions 0, 1, 2, ...
    } cases[] = {
        {nullptr, "0", "5", {false, false, false}},
        {"1", nullptr, nullptr, {true, false, false}},
        {"summary", "2", "3", {false, false, true, true, true, false, false}},
        {"timeline", "0", "0", {false, false, false}},
    };
    for (const Case& c : cases) {
        set("TAZU_PROFILE", c.mode);
        set("TAZU_PROFILE_SKIP", c.skip);
        set("TAZU_PROFILE_COUNT", c.count);
        Config cfg = Config::fromEnv();
        uint64_t invocations = 0;
        for (size_t i = 0; i < c.profiled.size(); ++i)
            EXPECT_EQ(cfg.captures(takeInvocation(invocations)), c.profiled[i]) << "execution " << i;
        // The counter advances whether or not anything is profiled.
        EXPECT_EQ(invocations, c.profiled.size());
    }
    // At the maximum the counter stays put; wrapping to 0 would select early executions again.
    uint64_t at_max = UINT64_MAX;
    EXPECT_EQ(takeInvocation(at_max), UINT64_MAX);
    EXPECT_EQ(at_max, UINT64_MAX);
    Config far;
    far.mode = Mode::summary;
    // Here skip + count would wrap to 3, so a test against that sum would go wrong. UINT64_MAX
    // lies 1 past skip, within the count of 5, and is selected.
    far.skip = UINT64_MAX - 1;
    far.count = 5;
    EXPECT_FALSE(far.captures(3));
    EXPECT_TRUE(far.captures(UINT64_MAX));
}

TEST(ProfileSession, TracksEventsAndDroppedCounts) {
    test::FailingAllocator fa(pageAllocator());
    Config cfg;
    cfg.event_capacity = 4096;
    Session s = Session::init(fa, cfg, "CPU program");
    EXPECT_GE(s.events.capacity(), 4096u);
    auto cpu = s.addTrack("CPU", Clock::host);
    auto gpu = s.addTrack("GPU", Clock::device);
    ASSERT_TRUE(cpu && gpu);
    EXPECT_EQ(size_t(*cpu), 0u);
    EXPECT_EQ(size_t(*gpu), 1u);

    // The session has tracks 0 and 1, so an event for track 5 is counted as dropped and not
    // stored.
    Event bad;
    bad.name = "lost";
    bad.track = TrackId(5);
    s.record(bad);
    EXPECT_EQ(s.events.size(), 0u);
    EXPECT_EQ(s.dropped, 1u);

    // The capacity is a first reservation and not a limit: 4096 were asked for and 5000 events are
    // kept.
    for (uint64_t i = 0; i < 5000; ++i) s.recordSpan(*cpu, "MatMulTiled", Category::operation, i * 10, i * 10 + 7);
    EXPECT_EQ(s.events.size(), 5000u);
    EXPECT_EQ(s.events[4999].start_ns, 49990u);
    EXPECT_EQ(s.events[4999].duration_ns, 7u);

    // An end before the start gives a duration of 0 instead of a huge unsigned difference.
    s.recordSpan(*gpu, "backwards", Category::phase, 100, 40);
    const Event& back = s.events.back();
    EXPECT_EQ(back.duration_ns, 0u);
    EXPECT_FALSE(back.operation.has_value());
    EXPECT_EQ(back.detail.tag, DetailTag::none);
    EXPECT_EQ(back.track, *gpu);

    s.noteDropped(2);
    EXPECT_EQ(s.dropped, 3u);
    s.noteDropped(UINT64_MAX);
    EXPECT_EQ(s.dropped, UINT64_MAX);
    s.deinit();
    EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(ProfileSession, AtMost65536Tracks) {
    Session s = Session::init(pageAllocator(), Config{}, "many");
    for (uint32_t i = 0; i < 65536; ++i) {
        auto id = s.addTrack("t", Clock::host);
        ASSERT_TRUE(id);
        ASSERT_EQ(uint32_t(*id), i);
    }
    // Ids run from 0 to 65535. A track refused for this limit does not count as dropped, unlike
    // one refused for lack of memory in the next test.
    EXPECT_FALSE(s.addTrack("one too many", Clock::host).has_value());
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.tracks.size(), 65536u);
    s.deinit();
}

TEST(ProfileSession, AllocationFailuresNeverFailTheExecution) {
    test::FailingAllocator fa(pageAllocator(), 0);
    Config cfg;  // reservation of 4096 events fails and is ignored
    Session s = Session::init(fa, cfg, "oom");
    EXPECT_EQ(s.events.capacity(), 0u);
    EXPECT_FALSE(s.addTrack("CPU", Clock::host).has_value());
    EXPECT_EQ(s.dropped, 1u);

    // One more allocation may succeed, and addTrack() uses it up; the span after it finds no room
    // and raises dropped to 2.
    fa.failAfter(1);  // the track list grows, the event list does not
    auto t = s.addTrack("CPU", Clock::host);
    ASSERT_TRUE(t);
    s.recordSpan(*t, "program", Category::phase, 0, 10);
    EXPECT_EQ(s.events.size(), 0u);
    EXPECT_EQ(s.dropped, 2u);

    fa.failAfter(-1);  // then events are added one by one
    s.recordSpan(*t, "program", Category::phase, 0, 10);
    EXPECT_EQ(s.events.size(), 1u);
    s.deinit();
    EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(ProfileSession, RecordingFromSeveralThreadsKeepsEveryEvent) {
    Config cfg;
    cfg.event_capacity = 16;  // growth happens under the lock while others record
    Session s = Session::init(pageAllocator(), cfg, "threads");
    auto t = s.addTrack("CPU", Clock::host);
    ASSERT_TRUE(t);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&s, t, k] {
            // The start encodes thread and index, so each event can be told apart later. The end
            // of 0 lies before nearly all starts, which is harmless as durations are not checked
            // here.
            for (uint64_t i = 0; i < 2000; ++i) s.recordSpan(*t, "x", Category::kernel, uint64_t(k) * 1000000 + i, 0);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(s.events.size(), 8000u);
    EXPECT_EQ(s.dropped, 0u);
    std::vector<int> seen(4 * 2000);
    // Undoes the encoding: thread 3, index 7 has start 3000007 and lands in slot 3 * 2000 + 7 =
    // 6007. A count of 1 everywhere rules out lost and doubled events.
    for (const Event& e : s.events) seen[(e.start_ns / 1000000) * 2000 + e.start_ns % 1000000]++;
    for (int v : seen) ASSERT_EQ(v, 1);
    s.deinit();
}

TEST(ProfileClock, MonotonicNanoseconds) {
    uint64_t a = nowNs();
    uint64_t b = nowNs();
    EXPECT_GT(a, 0u);
    // Two readings may fall on the same nanosecond value, so equality is allowed.
    EXPECT_GE(b, a);
}
