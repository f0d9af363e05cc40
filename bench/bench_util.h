// Small helpers the C++ benchmarks share: a monotonic clock in seconds, the
// parser of comma-separated lists of counts given on the command line, and
// stopping the program on an error value with its name.
#pragma once
#include <time.h>

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace tazu::bench {

inline double nowSec() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// "1,2,8" → {1, 2, 8}; stops at the first item that is not a number.
inline std::vector<size_t> parseList(const char* s) {
    std::vector<size_t> out;
    while (*s) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(s, &end, 10);
        if (end == s) break;
        out.push_back(v);
        s = *end == ',' ? end + 1 : end;
    }
    return out;
}

[[noreturn]] inline void die(const char* what, Error e) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, errorName(e));
    std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(what, r.error());
    return std::move(*r);
}

inline void must(Status s, const char* what) {
    if (!s) die(what, s.error());
}

// The options every executor benchmark takes: --threads a,b (default 1 and
// `all`), --min-time seconds per case (default 0.5), --case NAME.
struct BenchArgs {
    std::vector<size_t> threads;
    double min_time = 0.5;
    const char* only = nullptr;
};

inline BenchArgs parseBenchArgs(int argc, char** argv, size_t all) {
    BenchArgs a{{1, all}, 0.5, nullptr};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads")) a.threads = parseList(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--min-time")) a.min_time = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--case")) a.only = argv[i + 1];
    }
    return a;
}

// Best and median seconds of `run` over at least 5 calls and `min_time`
// seconds (at most `cap` calls); `before` runs untimed ahead of each call.
template <class Run, class Before>
std::pair<double, double> timeRuns(Run&& run, Before&& before, double min_time, size_t cap) {
    std::vector<double> secs;
    const double start = nowSec();
    while (secs.size() < 5 || nowSec() - start < min_time) {
        before();
        const double t0 = nowSec();
        run();
        secs.push_back(nowSec() - t0);
        if (secs.size() >= cap) break;
    }
    std::sort(secs.begin(), secs.end());
    return {secs.front(), secs[secs.size() / 2]};
}

}  // namespace tazu::bench
