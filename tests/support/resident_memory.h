// The process's resident set, for tests that check memory stays flat over
// long loops.
#pragma once
#include <unistd.h>

#include <cstdio>

namespace tazu::test {

// Resident set size in KiB, or -1 when /proc cannot tell.
inline long residentKiB() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

}  // namespace tazu::test
