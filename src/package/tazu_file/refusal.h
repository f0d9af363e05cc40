// Why a file was refused, for the caller's last-error message: a step that
// fails without noting a reason of its own is named. Running out of memory
// and failed reads are not the file's fault and keep their bare names.
#pragma once
#include "core/error_note.h"
#include "core/errors.h"

namespace tazu::tazu_file {

template <class R>
R named(R r, const char* what) noexcept {
    if (!r && r.error() != Error::OutOfMemory && r.error() != Error::IoFailure && !errorNote(r.error()))
        noteError(r.error(), "%s", what);
    return r;
}

// InvalidFormat, noting `what`.
inline std::unexpected<Error> refused(const char* what) noexcept {
    noteError(Error::InvalidFormat, "%s", what);
    return fail(Error::InvalidFormat);
}

}  // namespace tazu::tazu_file
