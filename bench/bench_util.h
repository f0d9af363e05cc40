// Small helpers the C++ benchmarks share: a monotonic clock in seconds, the
// parser of comma-separated lists of counts given on the command line, and
// stopping the program on an error value with its name.
#pragma once
#include <time.h>

#include <errno.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace tazu::bench
