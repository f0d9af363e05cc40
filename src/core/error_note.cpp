#include "core/error_note.h"

#include <cstdarg>
#include <cstdio>

namespace tazu {
namespace {

struct Note {
    bool set = false;
    Error error = Error::Unexpected;
    char text[256] = {};
};

thread_local Note t_note;

}  // namespace

void noteError(Error e, const char* fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(t_note.text, sizeof t_note.text, fmt, args);
    va_end(args);
    t_note.error = e;
    t_note.set = true;
}

const char* errorNote(Error e) noexcept { return t_note.set && t_note.error == e ? t_note.text : nullptr; }

void clearErrorNote() noexcept { t_note.set = false; }

}  // namespace tazu
