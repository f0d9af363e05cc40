// The text report of one profiling session: header, track summaries, ranked
// tables and, in timeline mode, every event in time order.
#include <charconv>
#include <cstring>

#include "core/diag.h"
#include "core/profile.h"

namespace tazu::profile {

namespace {

// Sums stick at UINT64_MAX instead of wrapping, so an extreme duration cannot turn into a small
// total.
uint64_t satAdd(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Because the sum saturates, the end is at least the start; the subtractions in the track and
// coverage code depend on that.
uint64_t eventEnd(const Event& e) noexcept { return satAdd(e.start_ns, e.duration_ns); }

double toMs(uint64_t ns) noexcept { return double(ns) / 1000000.0; }
double toUs(uint64_t ns) noexcept { return double(ns) / 1000.0; }
double toMib(uint64_t bytes) noexcept { return double(bytes) * (1.0 / 1048576.0); }

// Characters of a UTF-8 text (bytes that do not continue a sequence).
size_t textWidth(std::string_view s) noexcept {
    size_t w = 0;
    // Continuation bytes have the top bits 10. "é" is the bytes C3 A9; A9 & 0xC0 is 0x80, so only
    // C3 counts and the width is 1.
    for (char c : s) w += (uint8_t(c) & 0xC0) != 0x80;
    return w;
}

// One report line, built whole before it is written. Short lines stay on the
// stack; longer ones spill into the session's allocator (or are cut when that
// fails).
class Line {
public:
    explicit Line(Allocator& a) noexcept : alloc_(a) {}
    ~Line() {
        // Only a spilled buffer came from the allocator, and cap_ is the size it was allocated
        // with.
        if (buf_ != inline_) alloc_.free(buf_, cap_);
    }
    // buf_ may point into the object's own inline_, so a plain copy would point into the source
    // and a spilled buffer would be freed twice.
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    Line& put(std::string_view s) noexcept {
        // A failed fit() leaves buffer and capacity as they were, so the text is cut to the room
        // left and the line stays usable.
        if (!fit(s.size())) s = s.substr(0, cap_ - len_);
        std::memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
        return *this;
    }
    Line& spaces(size_t n) noexcept {
        for (size_t i = 0; i < n; ++i) put(" ");
        return *this;
    }
    // {s:<N}
    Line& left(std::string_view s, size_t width) noexcept {
        put(s);
        // Padding counts characters, not bytes, to keep columns aligned for non-ASCII names. A
        // text wider than the column is kept whole and pushes the rest right.
        size_t w = textWidth(s);
        return w < width ? spaces(width - w) : *this;
    }
    // {d}
    Line& dec(uint64_t v) noexcept {
        // The largest 64-bit value has 20 decimal digits, so the conversion always fits.
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        return put({tmp, size_t(r.ptr - tmp)});
    }
    // {d:<N}
    Line& decLeft(uint64_t v, size_t width) noexcept {
        size_t before = len_;
        dec(v);
        size_t w = len_ - before;
        return w < width ? spaces(width - w) : *this;
    }
    // {x:0>16}
    Line& hex16(uint64_t v) noexcept {
        char tmp[17];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v, 16);
        size_t n = size_t(r.ptr - tmp);
        // to_chars writes no leading zeros, so they are added here: 0x1f becomes fourteen zeros
        // and "1f".
        for (size_t i = n; i < 16; ++i) put("0");
        return put({tmp, n});
    }
    // {d:W.3}: fixed point with three decimals, right-aligned to `width`. The
    // digits are those of the shortest round-trip decimal, rounded half up at
    // the third decimal (0.0005 gives 0.001, 1.0005 gives 1.001).
    Line& fixed3(double v, size_t width) noexcept {
        char text[340];
        size_t n = formatFixed3(v, text, sizeof text);
        // A number wider than the column is printed whole; width 0 asks for no padding at all.
        if (n < width) spaces(width - n);
        return put({text, n});
    }

    void write() noexcept {
        if (len_) diag::writeLocked(buf_, len_);
        // Only the length is reset. The buffer, spilled or not, is kept, so one Line can serve a
        // whole table or send one output line in several parts.
        len_ = 0;
    }

private:
    // Works on decimal digits to avoid binary rounding. For 1.0005, to_chars gives "1.0005e+00",
    // so the digits are 10005 and exp is 0. The places from 10^0 to 10^-3 are 1000, the next digit
    // is 5, and the carry makes 1001, written as "1.001".
    static size_t formatFixed3(double v, char* out, size_t cap) noexcept {
        // Written as a negated test so that NaN, which fails every comparison, becomes 0 too. The
        // upper bound keeps the digits within d and the caller's buffer.
        if (!(v >= 0) || v > 1e300) v = 0;  // values come from unsigned 64-bit counts
        char sci[40];
        auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
        // sci is "d[.ddd]e[+-]XX": collect the significant digits and the exponent.
        char digits[24];
        // The shortest form of a double has at most 17 significant digits, so `digits` cannot
        // overflow.
        size_t nd = 0;
        const char* p = sci;
        for (; p < r.ptr && *p != 'e'; ++p)
            if (*p != '.') digits[nd++] = *p;
        int exp = 0;
        if (p < r.ptr) {
            ++p;
            bool neg = *p == '-';
            // from_chars does not accept a plus sign, so the sign is skipped by hand and applied
            // afterwards.
            if (*p == '+' || *p == '-') ++p;
            std::from_chars(p, r.ptr, exp);
            if (neg) exp = -exp;
        }
        // Digit of weight 10^w.
        auto digitAt = [&](int w) -> int {
            // digits[0] has weight 10^exp. For 123.4, exp is 2: w = 2 picks index 0, w = -1 picks
            // index 3, the 4, and w = -2 is past the end and gives 0.
            int idx = exp - w;
            return idx >= 0 && size_t(idx) < nd ? digits[idx] - '0' : 0;
        };
        const int top = exp > 0 ? exp : 0;
        // Digits from 10^top down to 10^-3, with one spare place for a carry.
        char d[330];
        size_t len = 0;
        d[len++] = '0';
        for (int w = top; w >= -3; --w) d[len++] = char('0' + digitAt(w));
        // Half up depends on this one digit; whatever follows it cannot change the outcome.
        if (digitAt(-4) >= 5) {
            size_t i = len;
            // The carry runs left through nines and stops at the first other digit, at the latest
            // the spare zero. 9.9996 is held as 09999 and becomes 10000, printed as "10.000".
            while (i > 0) {
                --i;
                if (d[i] == '9') {
                    d[i] = '0';
                } else {
                    ++d[i];
                    break;
                }
            }
        }
        // The spare place is skipped unless a carry filled it. The last three places are the
        // decimals, and at least one integer digit remains, so 0.5 prints as "0.500".
        size_t first = d[0] == '0' ? 1 : 0;
        size_t int_digits = len - 3 - first;
        size_t n = 0;
        for (size_t i = 0; i < int_digits && n < cap; ++i) out[n++] = d[first + i];
        if (n < cap) out[n++] = '.';
        for (size_t i = len - 3; i < len && n < cap; ++i) out[n++] = d[i];
        return n;
    }

    // Makes room for `more` bytes by doubling. With 500 of 512 bytes used and 600 more wanted,
    // 1024 leaves only 524, so 2048 is allocated. The bound in the loop stops the doubling before
    // size_t can overflow. On false nothing has changed.
    bool fit(size_t more) noexcept {
        if (more <= cap_ - len_) return true;
        size_t want = cap_ * 2;
        while (want - len_ < more && want < (SIZE_MAX >> 2)) want *= 2;
        if (want - len_ < more) return false;
        char* nb = alloc_.alloc<char>(want);
        if (!nb) return false;
        // Copy first, free after: the old buffer still holds the text of the line.
        std::memcpy(nb, buf_, len_);
        if (buf_ != inline_) alloc_.free(buf_, cap_);
        buf_ = nb;
        cap_ = want;
        return true;
    }

    Allocator& alloc_;
    char inline_[512];
    char* buf_ = inline_;
    size_t len_ = 0;
    size_t cap_ = sizeof inline_;
};

// One table row: the events that sameAggregate() holds equal, with their durations and count added
// up. The texts are views taken from the events, so the session must stay alive while rows are in
// use.
struct Aggregate {
    std::string_view name;
    std::optional<std::string_view> operation;
    Detail detail;
    uint64_t duration_ns = 0;
    uint64_t count = 0;
    TrackId track{};
    Category category = Category::phase;
};

// Idle time between the end of event `before` and the start of event `after` on the same track.
struct Gap {
    uint64_t duration_ns = 0;
    std::string_view before;
    std::string_view after;
    TrackId track{};
};

// Only the field that the tag selects is compared. For a dispatch, bound_bytes is not compared, so
// a merged row shows the value of its first event.
bool sameDetail(const Detail& a, const Detail& b) noexcept {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
        case DetailTag::none: return true;
        case DetailTag::bytes: return a.bytes == b.bytes;
        case DetailTag::dispatch:
            return a.dispatch.entry == b.dispatch.entry && a.dispatch.signature == b.dispatch.signature &&
                   a.dispatch.groups[0] == b.dispatch.groups[0] && a.dispatch.groups[1] == b.dispatch.groups[1] &&
                   a.dispatch.groups[2] == b.dispatch.groups[2];
    }
    return false;
}

bool sameAggregate(const Aggregate& a, const Aggregate& b) noexcept {
    return a.track == b.track && a.category == b.category && a.name == b.name && a.operation == b.operation &&
           sameDetail(a.detail, b.detail);
}

// Adds to the first matching row or appends a new one, so rows stand in order of first appearance
// until sorted. The search is linear in the number of rows. Only the append can fail, and the
// callers then give up their table.
Status addAggregate(Vec<Aggregate>& list, const Aggregate& item) noexcept {
    for (Aggregate& a : list) {
        if (sameAggregate(a, item)) {
            a.duration_ns = satAdd(a.duration_ns, item.duration_ns);
            a.count = satAdd(a.count, 1);
            return ok();
        }
    }
    return list.push(item);
}

// Descending by duration; equal durations keep their order (stable insertion sort).
template <class T>
void sortByDuration(Vec<T>& list) noexcept {
    for (size_t i = 1; i < list.size(); ++i) {
        T x = list[i];
        size_t j = i;
        // The strict comparison is what keeps ties in order: durations 5, 9, 5 become 9, then the
        // first 5, then the second.
        while (j > 0 && list[j - 1].duration_ns < x.duration_ns) {
            list[j] = list[j - 1];
            --j;
        }
        list[j] = x;
    }
}

// Builds each section from the session's raw events with lists of its own, so a section that runs
// out of memory does not stop the later ones. It keeps references to the session and its allocator
// and takes no lock; events must not be added while it runs, since that could move the arrays it
// walks.
class Reporter {
public:
    explicit Reporter(const Session& s) noexcept : s_(s), a_(*s.allocator) {}

    void run() noexcept {
        header();
        reportTracks();
        reportPhases();
        reportOperations();
        reportKernels();
        reportGaps();
        if (s_.config.mode == Mode::timeline) reportTimeline();
    }

private:
    std::string_view trackName(TrackId id) const noexcept {
        return size_t(id) < s_.tracks.size() ? s_.tracks[size_t(id)].name : std::string_view("unknown");
    }

    // Compares before narrowing, so a very large `top` is safe to cast. With top = 0 a table shows
    // its heading and no rows.
    size_t rows(size_t available) const noexcept {
        return s_.config.top < available ? size_t(s_.config.top) : available;
    }

    void header() noexcept {
        Line l(a_);
        l.put("\n[tazu-profile] ").put(s_.name).put(" events=").dec(s_.events.size()).put(" dropped=");
        l.dec(s_.dropped).put("\n").write();
    }

    // Length of the union of the track's event intervals.
    uint64_t coveredDuration(TrackId t) const noexcept {
        bool has_cursor = false;
        uint64_t cursor = 0, covered = 0;
        // Each pass takes the earliest-starting event that ends after the cursor and adds the part
        // beyond it. Events 0-10, 5-15 and 20-30 add 10, then 5, then 10, so 25 is covered. The
        // events need no sorting, at the cost of a full scan for each pass.
        for (;;) {
            const Event* best = nullptr;
            for (const Event& e : s_.events) {
                if (e.track != t) continue;
                // Events that end at or before the cursor are already counted; skipping them is
                // also what ends the loop, as the cursor reaches the end of each chosen event.
                if (has_cursor && eventEnd(e) <= cursor) continue;
                if (!best || e.start_ns < best->start_ns) best = &e;
            }
            if (!best) return covered;
            uint64_t seg = has_cursor && cursor > best->start_ns ? cursor : best->start_ns;
            uint64_t end = eventEnd(*best);
            if (end > seg) covered = satAdd(covered, end - seg);
            cursor = end > seg ? end : seg;
            has_cursor = true;
        }
    }

    void reportTracks() noexcept {
        for (size_t i = 0; i < s_.tracks.size(); ++i) {
            const TrackId t = TrackId(uint16_t(i));
            uint64_t count = 0, first = UINT64_MAX, last = 0;
            for (const Event& e : s_.events) {
                if (e.track != t) continue;
                ++count;
                if (e.start_ns < first) first = e.start_ns;
                if (eventEnd(e) > last) last = eventEnd(e);
            }
            // Besides hiding empty tracks, this guards the subtraction below: without events,
            // first is still UINT64_MAX and last is 0.
            if (count == 0) continue;
            const uint64_t span = last - first;
            const uint64_t covered = coveredDuration(t);
            // Time inside the span that no event covers. For events 0-10, 5-15 and 20-30 the span
            // is 30, covered is 25 and gaps is 5.
            const uint64_t gaps = span > covered ? span - covered : 0;
            Line l(a_);
            l.put("  track ").left(s_.tracks[i].name, 12).put(" clock=").left(clockName(s_.tracks[i].clock), 6);
            l.put(" span=").fixed3(toMs(span), 9).put(" ms  covered=").fixed3(toMs(covered), 9);
            l.put(" ms  gaps=").fixed3(toMs(gaps), 9).put(" ms  events=").dec(count).put("\n").write();
        }
    }

    void reportPhases() noexcept {
        Vec<Aggregate> list(a_);
        for (const Event& e : s_.events) {
            if (e.category != Category::phase && e.category != Category::copy && e.category != Category::wait &&
                e.category != Category::submit)
                continue;
            // The operation is left out of the key, so equal phases merge across steps. The detail
            // stays in it: two copies of the same name with 4 and 8 bytes give two rows. A failed
            // append skips this table, heading included.
            if (!addAggregate(list, {e.name, std::nullopt, e.detail, e.duration_ns, 1, e.track, e.category})) return;
        }
        if (list.empty()) return;
        sortByDuration(list);
        Line l(a_);
        l.put("  phases:\n").write();
        for (size_t i = 0; i < rows(list.size()); ++i) {
            const Aggregate& g = list[i];
            l.put("    ").left(trackName(g.track), 12).put(" ").fixed3(toMs(g.duration_ns), 9).put(" ms  x");
            l.decLeft(g.count, 5).put(" ").left(categoryName(g.category), 7).put(" ").put(g.name).put("\n").write();
        }
    }

    void reportOperations() noexcept {
        Vec<Aggregate> list(a_);
        for (const Event& e : s_.events) {
            std::string_view key;
            // An event's operation wins over its own name, whatever its category. Kernels of 2 ms
            // and 3 ms that both name one step on one track become one row of 5 ms, x2.
            if (e.operation) key = *e.operation;
            else if (e.category == Category::operation) key = e.name;
            else continue;
            // The blank detail and fixed category let events of different shapes and kinds merge
            // under the same step.
            if (!addAggregate(list, {key, std::nullopt, Detail{}, e.duration_ns, 1, e.track, Category::operation}))
                return;
        }
        if (list.empty()) return;
        sortByDuration(list);
        Line l(a_);
        l.put("  operations:\n").write();
        for (size_t i = 0; i < rows(list.size()); ++i) {
            const Aggregate& g = list[i];
            l.put("    ").left(trackName(g.track), 12).put(" ").fixed3(toMs(g.duration_ns), 9).put(" ms  x");
            l.decLeft(g.count, 5).put(" ").put(g.name).put("\n").write();
        }
    }

    void reportKernels() noexcept {
        Vec<Aggregate> list(a_);
        for (const Event& e : s_.events) {
            if (e.category != Category::kernel) continue;
            // Operation, detail and track are all part of the key, so the same kernel with other
            // group counts or another signature gets its own row.
            if (!addAggregate(list, {e.name, e.operation, e.detail, e.duration_ns, 1, e.track, e.category})) return;
        }
        if (list.empty()) return;
        sortByDuration(list);
        Line l(a_);
        l.put("  kernels:\n").write();
        for (size_t i = 0; i < rows(list.size()); ++i) {
            const Aggregate& g = list[i];
            l.put("    ").fixed3(toMs(g.duration_ns), 9).put(" ms  x").decLeft(g.count, 5).put(" ").put(g.name);
            // The dispatch fields hold meaningful values only under this tag; other kernels end
            // after the name.
            if (g.detail.tag == DetailTag::dispatch) {
                const Dispatch& d = g.detail.dispatch;
                l.put("/").put(d.entry).put(" g=").dec(d.groups[0]).put("x").dec(d.groups[1]).put("x");
                l.dec(d.groups[2]).put(" sig=").hex16(d.signature).put(" bound=").fixed3(toMib(d.bound_bytes), 0);
                l.put(" MiB");
            }
            l.put("\n").write();
        }
    }

    void reportGaps() noexcept {
        Vec<Gap> list(a_);
        for (size_t i = 0; i < s_.tracks.size(); ++i) {
            // Gaps are looked for on device tracks only; host tracks are left out of this table.
            if (s_.tracks[i].clock != Clock::device) continue;
            const TrackId t = TrackId(uint16_t(i));
            for (const Event& e : s_.events) {
                if (e.track != t) continue;
                const uint64_t end = eventEnd(e);
                const Event* next = nullptr;
                // Finds the earliest start at or after this event's end, whatever order the events
                // were recorded in. For 0-10 followed by 12-20 the gap is 2 ns. With the loop
                // outside, the work grows with the square of the event count.
                for (const Event& c : s_.events) {
                    if (c.track != t || c.start_ns < end) continue;
                    if (!next || c.start_ns < next->start_ns) next = &c;
                }
                // An event starting exactly at the end leaves no gap and gives no row.
                if (next && next->start_ns > end) {
                    if (!list.push({next->start_ns - end, e.name, next->name, t})) return;
                }
            }
        }
        if (list.empty()) return;
        sortByDuration(list);
        Line l(a_);
        l.put("  largest device gaps:\n").write();
        for (size_t i = 0; i < rows(list.size()); ++i) {
            const Gap& g = list[i];
            l.put("    ").left(trackName(g.track), 12).put(" ").fixed3(toUs(g.duration_ns), 9).put(" us  ");
            l.put(g.before).put(" -> ").put(g.after).put("\n").write();
        }
    }

    void reportTimeline() noexcept {
        Line l(a_);
        l.put("  timeline (per-track relative time, min ").fixed3(toUs(s_.config.min_duration_ns), 0);
        l.put(" us):\n").write();
        for (size_t i = 0; i < s_.tracks.size(); ++i) {
            const TrackId t = TrackId(uint16_t(i));
            // Holds pointers into the session's events, which stay valid because the report does
            // not change that array.
            Vec<const Event*> order(a_);
            // Each track gets its own zero point, its earliest start, because host and device
            // clocks need not share an origin. Times can be compared within a track, not between
            // tracks.
            uint64_t base = UINT64_MAX;
            for (const Event& e : s_.events) {
                if (e.track != t) continue;
                if (!order.push(&e)) return;  // out of memory ends the report
                if (e.start_ns < base) base = e.start_ns;
            }
            // Ascending start; equal starts keep their recorded order.
            for (size_t k = 1; k < order.size(); ++k) {
                const Event* x = order[k];
                size_t j = k;
                while (j > 0 && order[j - 1]->start_ns > x->start_ns) {
                    order[j] = order[j - 1];
                    --j;
                }
                order[j] = x;
            }
            for (const Event* e : order) {
                // The filter comes after base was found, so a hidden short event can still set the
                // zero point. If it starts at 1000 ns and a longer one at 5000 ns, the longer one
                // is shown at 0.004 ms.
                if (e->duration_ns < s_.config.min_duration_ns) continue;
                const uint64_t rel = e->start_ns - base;
                l.put("    ").left(s_.tracks[i].name, 12).put(" ").fixed3(toMs(rel), 9).put("-");
                l.fixed3(toMs(satAdd(rel, e->duration_ns)), 9).put(" ms  ").left(categoryName(e->category), 9);
                // The line goes out in parts: each write() empties l, and the newline comes only
                // with the last one, after the optional operation and detail.
                l.put(" ").put(e->name).write();
                if (e->operation) l.put("  op=").put(*e->operation).write();
                if (e->detail.tag == DetailTag::dispatch) {
                    const Dispatch& d = e->detail.dispatch;
                    l.put("  entry=").put(d.entry).put(" g=").dec(d.groups[0]).put("x").dec(d.groups[1]);
                    l.put("x").dec(d.groups[2]).write();
                } else if (e->detail.tag == DetailTag::bytes) {
                    l.put("  bytes=").dec(e->detail.bytes).write();
                }
                l.put("\n").write();
            }
        }
    }

    const Session& s_;
    Allocator& a_;
};

}  // namespace

// The temporary Reporter lives until the end of this statement, so its references to the session
// cannot outlast it.
void Session::report() const noexcept { Reporter(*this).run(); }

}  // namespace tazu::profile
