/*
 * Checks the text that Session::report() writes to standard error, down to column widths, rounding
 * and the split into writes. The tests fill a session with hand-made events whose expected figures
 * can be worked out by hand, and reportWrites() then swaps descriptor 2 for a socket and returns
 * the captured messages. Some tests compare the complete list; others use linesStarting() to pick
 * out rows by their indentation and first word. Fixture supplies a session with one host and one
 * device track and frees it at the end of its scope.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/profile.h"
#include "support/failing_allocator.h"

using namespace tazu;
using namespace tazu::profile;

namespace {

// Runs the report with standard error on a packet socket, so that every
// write() arrives as one message: the test sees both the text and how it was
// split into writes.
std::vector<std::string> reportWrites(const Session& s) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // Nothing is read until report() has returned on this same thread, so the socket must hold the
    // complete report: a full buffer would block write() and hang the test.
    int big = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Text still buffered in stderr must leave through the old descriptor, or it could turn up
    // among the captured messages.
    fflush(stderr);
    int saved = dup(2);
    dup2(sv[0], 2);
    s.report();
    dup2(saved, 2);
    close(saved);
    // Descriptor 2 is restored by now, so this closes the last writing end and lets recv() return
    // 0 after the final message.
    close(sv[0]);
    std::vector<std::string> writes;
    // A packet longer than the buffer would lose its tail, so 1 MiB is the longest single write
    // that can be checked.
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
        if (n <= 0) break;
        writes.emplace_back(buf.data(), size_t(n));
    }
    close(sv[1]);
    return writes;
}

std::string joined(const std::vector<std::string>& w) {
    std::string all;
    for (const auto& s : w) all += s;
    return all;
}

// Writes that begin with the given text.
std::vector<std::string> linesStarting(const std::vector<std::string>& w, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& s : w)
        if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
}

// Member order matters: s is initialised first because cpu and gpu call addTrack() on it. Both
// results are dereferenced, so an allocator passed in must still work here; the out-of-memory test
// switches it off afterwards.
struct Fixture {
    Session s;
    TrackId cpu, gpu;
    explicit Fixture(Mode mode = Mode::summary, Allocator& a = pageAllocator(), uint64_t top = 20)
        : s(Session::init(a, cfg(mode, top), "WebGPU program")),
          cpu(*s.addTrack("CPU", Clock::host)),
          gpu(*s.addTrack("GPU", Clock::device)) {}
    ~Fixture() { s.deinit(); }
    static Config cfg(Mode mode, uint64_t top) {
        Config c;
        c.mode = mode;
        c.top = top;
        return c;
    }
    // Takes a start and a duration, whereas recordSpan() takes a start and an end. A null op
    // leaves the event's operation unset.
    void ev(TrackId t, Category c, const char* name, uint64_t start, uint64_t dur, const char* op = nullptr,
            Detail d = {}) {
        Event e;
        e.name = name;
        if (op) e.operation = op;
        e.start_ns = start;
        e.duration_ns = dur;
        e.detail = d;
        e.track = t;
        e.category = c;
        s.record(e);
    }
};

// Values picked for how they print: 1572864 bytes are 1.5 * 1048576, shown as 1.500 MiB, and 0xabc
// is padded to sixteen hex digits.
Dispatch gemmDispatch() {
    Dispatch d;
    d.entry = "main";
    d.signature = 0xabc;
    d.bound_bytes = 1572864;
    d.groups[0] = 4;
    d.groups[1] = 2;
    d.groups[2] = 1;
    return d;
}

}  // namespace

// A track without events gets no line, and summary tables without rows lose their headings too,
// while the timeline heading stays. Drops passed to noteDropped() show in the header even with no
// events.
TEST(ProfileReport, EmptySessionPrintsHeaderAndTimelineHeadingOnly) {
    for (Mode mode : {Mode::summary, Mode::timeline}) {
        Session s = Session::init(pageAllocator(), Fixture::cfg(mode, 20), "CPU program");
        s.addTrack("CPU", Clock::host);
        s.noteDropped(3);
        std::vector<std::string> want = {"\n[tazu-profile] CPU program events=0 dropped=3\n"};
        if (mode == Mode::timeline) want.push_back("  timeline (per-track relative time, min 0.000 us):\n");
        EXPECT_EQ(reportWrites(s), want);
        s.deinit();
    }
}

TEST(ProfileReport, TrackLinesSpanCoveredAndGaps) {
    // Span runs from the earliest start to the latest end, covered is the length of the union of
    // the intervals, and gaps is the difference. In the last case the union is 0 to 100000 plus
    // 150000 to 170000: 120000 ns covered out of 170000.
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> spans;  // [start, end) in ns on track CPU
        const char* line;
    } cases[] = {
        // 14 events, 1.25 ms span, 1.2 ms covered (twelve empty events add nothing).
        {{{0, 600000}, {650000, 1250000}, {700000, 700000}, {700000, 700000}, {700000, 700000},
          {700000, 700000}, {700000, 700000}, {700000, 700000}, {700000, 700000}, {700000, 700000},
          {700000, 700000}, {700000, 700000}, {700000, 700000}, {700000, 700000}},
         "  track CPU          clock=host   span=    1.250 ms  covered=    1.200 ms  gaps=    0.050 ms  events=14\n"},
        {{{0, 10000}, {5000, 20000}},
         "  track CPU          clock=host   span=    0.020 ms  covered=    0.020 ms  gaps=    0.000 ms  events=2\n"},
        {{{0, 10000}, {15000, 20000}},
         "  track CPU          clock=host   span=    0.020 ms  covered=    0.015 ms  gaps=    0.005 ms  events=2\n"},
        // Recorded out of order, nested and overlapping intervals.
        {{{30000, 40000}, {0, 100000}, {10000, 20000}, {150000, 160000}, {155000, 170000}},
         "  track CPU          clock=host   span=    0.170 ms  covered=    0.120 ms  gaps=    0.050 ms  events=5\n"},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (auto [a, b] : c.spans) f.s.recordSpan(f.cpu, "op", Category::operation, a, b);
        auto tracks = linesStarting(reportWrites(f.s), "  track");
        // GPU has no events: no line for it.
        EXPECT_EQ(tracks, std::vector<std::string>{c.line});
    }
}

TEST(ProfileReport, WholeSummaryReport) {
    Fixture f;
    f.ev(f.cpu, Category::operation, "MatMulTiled", 0, 500000);
    f.ev(f.cpu, Category::operation, "SoftmaxTiled", 500000, 100000);
    f.ev(f.cpu, Category::operation, "MatMulTiled", 600000, 231000);
    f.ev(f.cpu, Category::submit, "chunk submit", 831000, 19000);
    f.ev(f.cpu, Category::wait, "output readback", 850000, 400000, nullptr, Detail::ofBytes(4096));
    // The five events before it already cover 0 to 1250000 ns end to end; this one overlaps them
    // and must leave covered at 1.250 ms.
    f.ev(f.cpu, Category::phase, "program", 0, 1250000);
    // A kernel counts in two tables: under kernels by its own name, and under operations by the
    // operation it carries, here 300000 + 200000 ns for MatMulTiled on GPU. The two runs touch at
    // 301000, so no gap is listed.
    f.ev(f.gpu, Category::kernel, "gemm_f16", 1000, 300000, "MatMulTiled", Detail::ofDispatch(gemmDispatch()));
    f.ev(f.gpu, Category::kernel, "gemm_f16", 301000, 200000, "MatMulTiled", Detail::ofDispatch(gemmDispatch()));
    f.ev(f.gpu, Category::kernel, "softmax", 505000, 50000, "SoftmaxTiled");
    // Starts 45000 ns after softmax ends at 555000, the largest gap. The device span is 1000 to
    // 605000 ns, hence 0.604 ms.
    f.ev(f.gpu, Category::phase, "compute pass", 600000, 5000);
    std::vector<std::string> want = {
        "\n[tazu-profile] WebGPU program events=10 dropped=0\n",
        "  track CPU          clock=host   span=    1.250 ms  covered=    1.250 ms  gaps=    0.000 ms  events=6\n",
        "  track GPU          clock=device span=    0.604 ms  covered=    0.555 ms  gaps=    0.049 ms  events=4\n",
        "  phases:\n",
        "    CPU              1.250 ms  x1     phase   program\n",
        "    CPU              0.400 ms  x1     wait    output readback\n",
        "    CPU              0.019 ms  x1     submit  chunk submit\n",
        "    GPU              0.005 ms  x1     phase   compute pass\n",
        "  operations:\n",
        "    CPU              0.731 ms  x2     MatMulTiled\n",
        "    GPU              0.500 ms  x2     MatMulTiled\n",
        "    CPU              0.100 ms  x1     SoftmaxTiled\n",
        "    GPU              0.050 ms  x1     SoftmaxTiled\n",
        "  kernels:\n",
        "        0.500 ms  x2     gemm_f16/main g=4x2x1 sig=0000000000000abc bound=1.500 MiB\n",
        "        0.050 ms  x1     softmax\n",
        "  largest device gaps:\n",
        "    GPU             45.000 us  softmax -> compute pass\n",
        "    GPU              4.000 us  gemm_f16 -> softmax\n",
    };
    EXPECT_EQ(reportWrites(f.s), want);
}

TEST(ProfileReport, AggregationKeysAndRanking) {
    {
        // A kernel with and one without an operation: two rows that print alike.
        Fixture f;
        // The operation is part of the row's key but is not printed, so these stay two rows of x1
        // instead of one of x2.
        f.ev(f.gpu, Category::kernel, "k", 0, 1000000, "MatMulTiled");
        f.ev(f.gpu, Category::kernel, "k", 1000000, 1000000);
        auto w = reportWrites(f.s);
        auto rows = linesStarting(w, "        1.000 ms  x1     k");
        EXPECT_EQ(rows, std::vector<std::string>(2, "        1.000 ms  x1     k\n"));
    }
    {
        // Dispatches differing only in bound bytes share a row; another signature does not.
        Fixture f;
        Dispatch d = gemmDispatch();
        f.ev(f.gpu, Category::kernel, "g", 0, 1000000, nullptr, Detail::ofDispatch(d));
        // The shared row keeps the bound bytes of its first event, so it prints 1.500 MiB although
        // the second has 99 bytes.
        d.bound_bytes = 99;
        f.ev(f.gpu, Category::kernel, "g", 1000000, 1000000, nullptr, Detail::ofDispatch(d));
        d.signature = 1;
        f.ev(f.gpu, Category::kernel, "g", 2000000, 3000000, nullptr, Detail::ofDispatch(d));
        auto w = reportWrites(f.s);
        std::vector<std::string> want = {
            "        3.000 ms  x1     g/main g=4x2x1 sig=0000000000000001 bound=0.000 MiB\n",
            "        2.000 ms  x2     g/main g=4x2x1 sig=0000000000000abc bound=1.500 MiB\n",
        };
        EXPECT_EQ(linesStarting(w, "        "), want);
    }
    {
        // top 3 of five: the three largest, ties in order of first appearance.
        Fixture f(Mode::summary, pageAllocator(), 3);
        // Four names end at 2 ms, one more than fits; e appeared last among them and is cut.
        f.ev(f.cpu, Category::phase, "a", 0, 1000000);
        f.ev(f.cpu, Category::phase, "b", 0, 2000000);
        f.ev(f.cpu, Category::phase, "c", 0, 2000000);
        f.ev(f.cpu, Category::phase, "d", 0, 500000);
        f.ev(f.cpu, Category::phase, "e", 0, 2000000);
        f.ev(f.cpu, Category::phase, "a", 0, 1000000);  // a now totals 2 ms as well, made first
        auto w = reportWrites(f.s);
        std::vector<std::string> want = {
            "    CPU              2.000 ms  x2     phase   a\n",
            "    CPU              2.000 ms  x1     phase   b\n",
            "    CPU              2.000 ms  x1     phase   c\n",
        };
        EXPECT_EQ(linesStarting(w, "    CPU"), want);
    }
    {
        // top 0: headings without rows.
        Fixture f(Mode::summary, pageAllocator(), 0);
        f.ev(f.cpu, Category::operation, "MatMulTiled", 0, 10);
        // A copy is listed under phases: it alone makes that heading appear here, the other event
        // being an operation.
        f.ev(f.cpu, Category::copy, "upload", 0, 10);
        auto w = reportWrites(f.s);
        EXPECT_EQ(linesStarting(w, "    "), std::vector<std::string>{});
        EXPECT_EQ(linesStarting(w, "  phases:").size(), 1u);
        EXPECT_EQ(linesStarting(w, "  operations:").size(), 1u);
    }
    {
        // An event on a track the session lacks shows "unknown".
        Fixture f;
        // record() drops an event whose track is not in the session, so this one is pushed
        // straight into the list. Its category stays at the default, which prints as phase.
        Event e;
        e.name = "stray";
        e.track = TrackId(7);
        e.duration_ns = 1000;
        ASSERT_TRUE(f.s.events.push(e));
        auto w = reportWrites(f.s);
        EXPECT_EQ(linesStarting(w, "    "), std::vector<std::string>{"    unknown          0.001 ms  x1     phase   stray\n"});
    }
}

TEST(ProfileReport, DeviceGaps) {
    // For each device event the report takes the earliest start at or after its end and lists the
    // distance if it is above zero. In the first case A ends at 10, B started at 5 and is passed
    // over, and C starts at 12: 2 ns, printed as 0.002 us. Events that touch give no row.
    struct Case {
        std::vector<std::tuple<const char*, uint64_t, uint64_t>> events;  // name, start, end on GPU
        std::vector<std::string> rows;
    } cases[] = {
        // B starts before A ends, so A's gap runs to C; nothing starts after B or C.
        {{{"A", 0, 10}, {"B", 5, 30}, {"C", 12, 14}}, {"    GPU              0.002 us  A -> C\n"}},
        {{{"A", 0, 10}, {"B", 5, 30}, {"C", 20, 25}}, {"    GPU              0.010 us  A -> C\n"}},
        {{{"A", 0, 10}, {"B", 10, 20}, {"C", 20, 25}}, {}},
        // Ties on the next start go to the earliest recorded; an empty event is its own next.
        {{{"A", 0, 10}, {"B", 15, 16}, {"C", 15, 18}, {"X", 20, 20}},
         {"    GPU              0.005 us  A -> B\n", "    GPU              0.004 us  B -> X\n",
          "    GPU              0.002 us  C -> X\n"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (auto [name, a, b] : c.events) f.s.recordSpan(f.gpu, name, Category::kernel, a, b);
        // Host tracks never produce gaps.
        f.s.recordSpan(f.cpu, "h1", Category::kernel, 0, 1);
        f.s.recordSpan(f.cpu, "h2", Category::kernel, 100, 101);
        auto w = reportWrites(f.s);
        auto heading = linesStarting(w, "  largest device gaps:\n");
        EXPECT_EQ(heading.size(), c.rows.empty() ? 0u : 1u);
        EXPECT_EQ(linesStarting(w, "    GPU"), c.rows);
    }
}

TEST(ProfileReport, TimelinePiecesFilterAndBase) {
    Fixture f(Mode::timeline);
    // Can be set after init because report() reads the threshold from the session's config.
    // Shorter events are hidden; one of exactly 1000000 ns, like the readback below, is shown.
    f.s.config.min_duration_ns = 1000000;  // TAZU_PROFILE_MIN_US=1000
    // Times are relative to the earliest start on the same track. With 5000000 as the base, the
    // readback at 5500000 prints as 0.500 ms; had the hidden event been left out of the base, it
    // would print as 0.000. GPU has its own base of 900.
    f.ev(f.cpu, Category::operation, "short", 5000000, 999999);  // hidden, but sets the base
    f.ev(f.cpu, Category::phase, "program", 6000000, 2000000);
    f.ev(f.cpu, Category::wait, "output readback", 5500000, 1000000, nullptr, Detail::ofBytes(4096));
    f.ev(f.gpu, Category::kernel, "gemm_f16", 900, 1250000, "MatMulTiled", Detail::ofDispatch(gemmDispatch()));
    auto w = reportWrites(f.s);
    // The timeline closes the report. Its ten writes are the heading and three rows of 3, 2 and 4
    // pieces, with details and line ends written separately.
    std::vector<std::string> timeline(w.end() - 10, w.end());
    std::vector<std::string> want = {
        "  timeline (per-track relative time, min 1000.000 us):\n",
        "    CPU              0.500-    1.500 ms  wait      output readback",
        "  bytes=4096",
        "\n",
        "    CPU              1.000-    3.000 ms  phase     program",
        "\n",
        "    GPU              0.000-    1.250 ms  kernel    gemm_f16",
        "  op=MatMulTiled",
        "  entry=main g=4x2x1",
        "\n",
    };
    EXPECT_EQ(timeline, want);
}

TEST(ProfileReport, TimelineOrdersByStartKeepingRecordedOrderOnTies) {
    Fixture f(Mode::timeline);
    f.s.recordSpan(f.cpu, "late", Category::operation, 3000000, 4000000);
    f.s.recordSpan(f.cpu, "first", Category::operation, 1000000, 1000000);
    f.s.recordSpan(f.cpu, "second", Category::operation, 1000000, 2000000);
    std::string all = joined(reportWrites(f.s));
    std::string want =
        "  timeline (per-track relative time, min 0.000 us):\n"
        "    CPU              0.000-    0.000 ms  operation first\n"
        "    CPU              0.000-    1.000 ms  operation second\n"
        "    CPU              2.000-    3.000 ms  operation late\n";
    // Guards the substr() below: for a shorter report the unsigned subtraction would wrap and
    // substr() would throw.
    ASSERT_GE(all.size(), want.size());
    EXPECT_EQ(all.substr(all.size() - want.size()), want);
}

TEST(ProfileReport, NumbersUseShortestDigitsRoundedHalfUp) {
    // Rounding works on the shortest decimal form of the value and not on the binary double, so
    // 1000500 ns, or 1.0005 ms, must give 1.001 where printf's %.3f would give 1.000. Nine is a
    // minimum width that longer numbers exceed.
    struct Case {
        uint64_t ns;
        const char* ms;  // {d:9.3}
    } cases[] = {
        {500, "    0.001"},        // 0.0005 rounds up
        {499, "    0.000"},
        {1000500, "    1.001"},    // 1.0005 as printed shortest, though the double lies just below
        {2000500, "    2.001"},
        {999999500, " 1000.000"},  // carry into a new digit
        {0, "    0.000"},
        {123456789012345678, "123456789012.346"},  // wider than 9: never cut
    };
    for (const Case& c : cases) {
        Fixture f;
        f.s.recordSpan(f.cpu, "p", Category::phase, 0, c.ns);
        auto rows = linesStarting(reportWrites(f.s), "    CPU ");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], std::string("    CPU          ") + c.ms + " ms  x1     phase   p\n") << c.ns;
    }
}

TEST(ProfileReport, TablesThatRunOutOfMemoryAreLeftOut) {
    test::FailingAllocator fa(pageAllocator());
    {
        Fixture f(Mode::timeline, fa);
        f.s.recordSpan(f.cpu, "program", Category::phase, 0, 1000000);
        f.s.recordSpan(f.cpu, "MatMulTiled", Category::operation, 0, 500000);
        f.s.recordSpan(f.gpu, "k", Category::kernel, 0, 10);
        f.s.recordSpan(f.gpu, "k", Category::kernel, 20, 30);
        // From here on allocations fail. The events are already stored, so just the report runs
        // short: header, track lines and timeline heading need no memory, while the tables and the
        // timeline rows are dropped without an error.
        fa.failAfter(0);
        std::vector<std::string> want = {
            "\n[tazu-profile] WebGPU program events=4 dropped=0\n",
            "  track CPU          clock=host   span=    1.000 ms  covered=    1.000 ms  gaps=    0.000 ms  events=2\n",
            "  track GPU          clock=device span=    0.000 ms  covered=    0.000 ms  gaps=    0.000 ms  events=2\n",
            "  timeline (per-track relative time, min 0.000 us):\n",
        };
        EXPECT_EQ(reportWrites(f.s), want);
        fa.failAfter(-1);
    }
    EXPECT_EQ(fa.liveBlocks(), 0);
}

// The row must arrive as one write with the full 3000 characters, neither cut nor split at some
// buffer size.
TEST(ProfileReport, LongNamesAreWrittenWhole) {
    std::string name(3000, 'n');
    Fixture f;
    f.s.recordSpan(f.cpu, name, Category::phase, 0, 1000);
    auto rows = linesStarting(reportWrites(f.s), "    CPU ");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "    CPU              0.001 ms  x1     phase   " + name + "\n");
}
