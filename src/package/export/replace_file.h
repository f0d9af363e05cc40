// Writing a file in place of another so that no reader ever sees it half
// written: a new file in the target's folder, renamed over the target once
// complete. The target is the file a path finally names: a symbolic link (a
// chain of them, a dangling one) is followed and stays a link.
#pragma once
#include "core/allocator.h"
#include "core/errors.h"

namespace tazu::package_export {

// Fills the open file; errors are returned as they are.
using WriteFn = Status (*)(int fd, const void* ctx) noexcept;

// Writes `path` (relative to the working directory unless absolute) through
// `write`. The new file takes an existing target's permission bits, and its
// owner and group where the process may set them; a new target gets 0666
// under the process's file-creation mask. A target that exists and is no
// regular file (a FIFO, a device, a folder) is refused, left as it is. Its temporary
// name is short, so every name the file system accepts can be written. On
// failure nothing is left under a new name and an existing target is
// unchanged. A failing system call is IoFailure, with this thread's error
// note (core/error_note.h) giving the system's reason and the path.
Status replaceFile(Allocator& a, const char* path, WriteFn write, const void* ctx) noexcept;

}  // namespace tazu::package_export
