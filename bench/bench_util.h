// Small helpers the C++ benchmarks share: a monotonic clock in seconds and
// the parser of comma-separated lists of counts given on the command line.
#pragma once
#include <time.h>

#include <cstdlib>
#include <vector>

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

}  // namespace tazu::bench
