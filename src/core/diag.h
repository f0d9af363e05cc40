// Diagnostics to standard error: each line is built first and written whole
// under one process-wide lock.
#pragma once
#include <cstddef>
#include <cstdarg>

namespace tazu::diag {

// Writes the bytes with one write sequence under the standard-error lock.
void writeLocked(const char* bytes, size_t len) noexcept;

// printf-style line builder; output longer than the internal buffer is cut.
void printf(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));

// Locks shared with writers that must emit several pieces in order.
void lockStderr() noexcept;
void unlockStderr() noexcept;

}  // namespace tazu::diag
