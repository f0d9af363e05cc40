/*
 * Keeps one formatted note per thread, tied to an error value, and moves it between threads
 * through a carrier.
 */
#include "core/error_note.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tazu {
namespace {

struct Note {
    bool set = false;
    Error error = Error::Unexpected;
    char text[kErrorNoteCap] = {};
};

thread_local Note t_note;

void noteErrorV(Error e, const char* fmt, va_list args) noexcept {
    std::vsnprintf(t_note.text, sizeof t_note.text, fmt, args);
    t_note.error = e;
    t_note.set = true;
}

}  // namespace

void noteError(Error e, const char* fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    noteErrorV(e, fmt, args);
    va_end(args);
}

std::unexpected<Error> failNoted(Error e, const char* fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    noteErrorV(e, fmt, args);
    va_end(args);
    return fail(e);
}

// The pointer refers to this thread's buffer, so the next note overwrites its text.
const char* errorNote(Error e) noexcept { return t_note.set && t_note.error == e ? t_note.text : nullptr; }

void clearErrorNote() noexcept { t_note.set = false; }

void ErrorNoteCarrier::take() noexcept {
    Note& mine = t_note;
    // The first caller claims the carrier even without a note, so later notes are dropped. The
    // flag goes up before the fields are written; hand must therefore wait for the loop to end.
    if (!taken_.exchange(true, std::memory_order_acq_rel) && mine.set) {
        has_ = true;
        error_ = mine.error;
        std::memcpy(text_, mine.text, sizeof text_);
    }
    mine.set = false;
}

void ErrorNoteCarrier::hand() const noexcept {
    if (!taken_.load(std::memory_order_acquire)) return;
    Note& mine = t_note;
    // A first taker without a note clears this thread's older one, so it cannot be reported for
    // the loop's failure.
    mine.set = has_;
    if (!has_) return;
    mine.error = error_;
    std::memcpy(mine.text, text_, sizeof mine.text);
}

}  // namespace tazu
