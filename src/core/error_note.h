// A sentence a failing call leaves for its caller's last-error message where
// the error's name alone would not say what to change (a plan too large for
// this process: the bytes it asks and the limit it meets). Kept per thread:
// the C entry point that reports the error on the same thread appends it.
#pragma once
#include "core/errors.h"

namespace tazu {

// Replaces this thread's note; the text is cut at 255 bytes.
void noteError(Error e, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
// The note left for `e` since the last clear on this thread, or null.
const char* errorNote(Error e) noexcept;
void clearErrorNote() noexcept;

}  // namespace tazu
