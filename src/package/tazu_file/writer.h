// The package writer: validates a `Package`, builds its string table and
// every section body in memory, then writes header, directory and bodies at
// explicit offsets and fixes the file's length.
#pragma once
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "package/tazu_file/bytes.h"
#include "package/tazu_file/format.h"

namespace tazu::tazu_file {

// The whole file image in one buffer (allocated from `scratch`). Fails like
// writeFile before any byte is written: validation errors, OutOfMemory, and
// InvalidArgument for a table, string or payload too long for its stored
// width or a file size beyond 64 bits.
Result<ByteSink> encodePackage(const Package& pkg, Allocator& scratch = pageAllocator()) noexcept;

// Writes the package to an open file at offsets from 0 (the file position is
// neither used nor moved) and sets the file's length. Every failure before
// the first write leaves the file untouched; a failing write or length change
// is IoFailure, with errno set by that call, and leaves what was written. The
// file is not closed.
Status writeFile(int fd, const Package& pkg, Allocator& scratch = pageAllocator()) noexcept;

}  // namespace tazu::tazu_file
