/*
 * Formats messages into a stack buffer and writes them to descriptor 2 under one mutex, retrying
 * interrupted and partial writes.
 */
#include "core/diag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tazu::diag {

namespace {
constinit std::mutex g_stderr_mu;

void writeAll(const char* p, size_t n) {
    while (n) {
        ssize_t w = ::write(2, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}
}  // namespace

// The mutex is not recursive: calling writeLocked or printf while holding it would deadlock.
void lockStderr() noexcept { g_stderr_mu.lock(); }
void unlockStderr() noexcept { g_stderr_mu.unlock(); }

void writeLocked(const char* bytes, size_t len) noexcept {
    std::lock_guard<std::mutex> g(g_stderr_mu);
    writeAll(bytes, len);
}

void printf(const char* fmt, ...) noexcept {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the uncut length, so 5000 becomes the 4095 bytes actually stored.
    size_t len = size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1;
    writeLocked(buf, len);
}

}  // namespace tazu::diag
