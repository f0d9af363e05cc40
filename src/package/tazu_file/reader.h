// The package reader: header and directory, every section body, validation
// and the graph_meta counts, from a file image into a `Package`; and reading
// a package file whole from an open descriptor.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "core/vec.h"
#include "package/tazu_file/format.h"

namespace tazu::tazu_file {

// Decodes and validates `image`, which must have been allocated from `a`
// with a.alloc<uint8_t>(image.size()). The package takes the image as its
// `source_bytes`; on failure the image is released too. InvalidFormat,
// UnsupportedVersion, UnsupportedFeature or OutOfMemory.
Result<Package> parseTakeOwned(Allocator& a, std::span<uint8_t> image) noexcept;

// The same over a copy of `bytes`; the caller keeps its buffer.
Result<Package> parseCopy(Allocator& a, std::span<const uint8_t> bytes) noexcept;

// What identifies one version of a file, to tell whether it changed between
// two reads.
struct FileStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    int64_t ctime_sec = 0;
    int64_t ctime_nsec = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Opens a package for reading, relative to the working directory unless
// absolute. Only a regular file is accepted: directories, FIFOs, sockets and
// devices are IoFailure (a FIFO is opened without waiting for a writer).
// The I/O failures of these functions are noted (core/error_note.h) to be
// read after the file's path: "path": note.
Result<int> openPackageFile(const char* path) noexcept;

// The stamp of an open file; IoFailure when it cannot be queried or is not a
// regular file.
Result<FileStamp> fileStamp(int fd) noexcept;

// IoFailure, noted as a file that changed while it was being read.
std::unexpected<Error> failChanged() noexcept;

// Reads `out.size()` bytes at `offset`, continuing after partial reads; an
// error or an early end of file is IoFailure.
Status readExactAt(int fd, uint64_t offset, std::span<uint8_t> out) noexcept;

// A range of a file.
struct FileRange {
    uint64_t offset = 0;
    uint64_t len = 0;
};

// Initializer data of at least this many bytes stays in the file when a
// package is read; smaller data is read with the rest.
inline constexpr uint64_t kMinUnreadBytes = 64 * 1024;

// A package file decoded and validated from an image of the file's length
// that holds every byte of the file except the `unread` ranges: initializer
// data left in the file, to be streamed into tensors (the image's pages
// there are never touched, so they take no memory). The image is the
// package's `source_bytes`.
struct PackageFile {
    Package package;
    FileStamp stamp;
    Vec<FileRange> unread;  // in file order, each exactly one initializer's data
};

// Reads the open regular file as above, leaving in the file the data of the
// initializers of at least `min_unread` bytes (UINT64_MAX reads every byte),
// and decodes the image. A file whose section bodies overlap the tensor
// section is read whole. IoFailure for access failures and short reads,
// OutOfMemory, then the errors of parseTakeOwned.
Result<PackageFile> readPackageFile(Allocator& a, int fd, uint64_t min_unread = kMinUnreadBytes) noexcept;

}  // namespace tazu::tazu_file
