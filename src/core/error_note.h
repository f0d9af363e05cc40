// A sentence a failing call leaves for its caller's last-error message where
// the error's name alone would not say what to change (a plan too large for
// this process: the bytes it asks and the limit it meets; the index a gather
// found outside its table). Kept per thread: the C entry point that reports
// the error on the same thread appends it. A worker of a parallel loop hands
// its note to the thread that waits for the loop through an ErrorNoteCarrier.
#pragma once
#include <atomic>
#include <cstddef>

#include "core/errors.h"

namespace tazu {

// Bytes of a note, its NUL included: what is longer is cut.
inline constexpr size_t kErrorNoteCap = 256;

// Replaces this thread's note; the text is cut at 255 bytes.
void noteError(Error e, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
// noteError, then fail(e), as in `return failNoted(Error::InvalidArgument,
// "...", ...);`. Out of line and cold: a check costs its test alone.
std::unexpected<Error> failNoted(Error e, const char* fmt, ...) noexcept
    __attribute__((format(printf, 2, 3), cold, noinline));
// The note left for `e` since the last clear on this thread, or null.
const char* errorNote(Error e) noexcept;
void clearErrorNote() noexcept;

// The note of a parallel loop's failure on its way from the worker that
// failed to the thread that reports it. Lives as long as the loop; only the
// first take keeps a note, and nothing is written until then.
class ErrorNoteCarrier {
public:
    ErrorNoteCarrier() noexcept {}  // the text is left unwritten
    ErrorNoteCarrier(const ErrorNoteCarrier&) = delete;
    ErrorNoteCarrier& operator=(const ErrorNoteCarrier&) = delete;

    // On a failing worker: keeps this thread's note when no take came first,
    // and leaves this thread without one either way.
    void take() noexcept;
    // On the waiting thread once the loop is over: after a take, the note it
    // kept (or none) becomes this thread's; without one nothing changes.
    void hand() const noexcept;

private:
    std::atomic<bool> taken_{false};
    bool has_ = false;
    Error error_ = Error::Unexpected;
    char text_[kErrorNoteCap];
};

}  // namespace tazu
