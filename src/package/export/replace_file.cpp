#include "package/export/replace_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/error_note.h"
#include "core/vec.h"

namespace tazu::package_export {
namespace {

// The kernel's own bound on the links met while resolving one path.
constexpr int kMaxLinks = 40;

constinit std::atomic<uint64_t> g_temp_counter{0};

// IoFailure, noting `reason` and what failed on `path`. The reason goes
// first: a note longer than its buffer loses the path's end.
std::unexpected<Error> ioRefusal(const char* reason, const char* what, const char* path) noexcept {
    noteError(Error::IoFailure, "%s: %s %s", reason, what, path);
    return fail(Error::IoFailure);
}

// IoFailure with the system's reason for `err`.
std::unexpected<Error> ioFailure(int err, const char* what, const char* path) noexcept {
    char buf[128];
    return ioRefusal(err != 0 ? strerror_r(err, buf, sizeof buf) : "the write stopped short", what, path);
}

// What a node that is no regular file is, in the words load uses.
const char* nodeKind(mode_t mode) noexcept {
    if (S_ISDIR(mode)) return "a directory, not a regular file";
    if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
    if (S_ISSOCK(mode)) return "a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
    return "a special file, not a regular file";
}

// `out` = the first `na` bytes of `x`, then `y`, NUL-terminated.
Status joinText(Vec<char>& out, const char* x, size_t na, const char* y, size_t nb) noexcept {
    out.clear();
    TZ_TRY(out.reserve(na + nb + 1));
    TZ_TRY(out.appendSlice(x, na));
    TZ_TRY(out.appendSlice(y, nb));
    return out.push('\0');
}

// Follows `path` through its links to the name of the file it finally
// stands for, in `target`; `st` is that file's status when `exists`. A
// dangling link names the file to create.
Status resolveTarget(Allocator& a, const char* path, Vec<char>& target, struct stat& st, bool& exists) noexcept {
    TZ_TRY(joinText(target, path, std::strlen(path), "", 0));
    Vec<char> link(a);
    Vec<char> next(a);
    TZ_TRY(link.resize(PATH_MAX));
    for (int hops = 0;; ++hops) {
        exists = lstat(target.data(), &st) == 0;
        if (!exists) return errno == ENOENT ? ok() : ioFailure(errno, "looking up", target.data());
        if (!S_ISLNK(st.st_mode)) return ok();
        if (hops == kMaxLinks) return ioFailure(ELOOP, "following the links of", path);
        const ssize_t n = readlink(target.data(), link.data(), link.size());
        if (n < 0 || size_t(n) >= link.size())
            return ioFailure(n < 0 ? errno : ENAMETOOLONG, "reading the link", target.data());
        // A relative link names its file from the link's own folder.
        const char* slash = std::strrchr(target.data(), '/');
        const size_t keep = link[0] == '/' || !slash ? 0 : size_t(slash - target.data()) + 1;
        TZ_TRY(joinText(next, target.data(), keep, link.data(), size_t(n)));
        std::swap(target, next);
    }
}

// A new file in the folder `dir`, created exclusively under a short name
// (whatever the target's length) that goes to `name`.
Result<int> createTemp(int dir, char (&name)[48], const char* target) noexcept {
    for (int attempt = 0; attempt < 64; ++attempt) {
        const uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
        std::snprintf(name, sizeof name, ".tazu-%lx-%llx.tmp", long(getpid()), (unsigned long long)n);
        const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST && errno != EINTR) break;
    }
    return ioFailure(errno, "creating a file in the folder of", target);
}

// Gives the new file an existing target's owner and group where this
// process may set them (else the group alone, else neither), then its
// permission bits (after the owner: a change of owner may clear set-id
// bits), before any byte lands in it; then fills it and flushes it.
Status fillTemp(int fd, const struct stat* old, WriteFn write, const void* ctx, const char* target) noexcept {
    if (old) {
        if (fchown(fd, old->st_uid, old->st_gid) != 0) (void)fchown(fd, uid_t(-1), old->st_gid);
        if (fchmod(fd, old->st_mode & 07777) != 0) return ioFailure(errno, "copying the permissions of", target);
    }
    errno = 0;
    if (Status s = write(fd, ctx); !s) return s.error() == Error::IoFailure ? ioFailure(errno, "writing", target) : s;
    if (fsync(fd) != 0) return ioFailure(errno, "writing", target);
    return ok();
}

}  // namespace

Status replaceFile(Allocator& a, const char* path, WriteFn write, const void* ctx) noexcept {
    Vec<char> target(a);
    struct stat old;
    bool exists = false;
    TZ_TRY(resolveTarget(a, path, target, old, exists));
    const char* t = target.data();
    // Only a regular file is replaced: a FIFO, a device or a folder stays
    // what it is, as load refuses to read one.
    if (exists && !S_ISREG(old.st_mode)) return ioRefusal(nodeKind(old.st_mode), "replacing", t);
    const char* slash = std::strrchr(t, '/');
    Vec<char> dir(a);
    TZ_TRY(slash ? joinText(dir, t, slash == t ? 1 : size_t(slash - t), "", 0) : joinText(dir, ".", 1, "", 0));
    const char* name = slash ? slash + 1 : t;

    const int dfd = open(dir.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return ioFailure(errno, "opening the folder of", t);
    char temp[48];
    const Result<int> fd = createTemp(dfd, temp, t);
    Status s = fd ? fillTemp(*fd, exists ? &old : nullptr, write, ctx, t) : Status(fail(fd.error()));
    if (fd) {
        if (close(*fd) != 0 && s) s = ioFailure(errno, "writing", t);
        if (s && renameat(dfd, temp, dfd, name) != 0) s = ioFailure(errno, "replacing", t);
        if (!s) unlinkat(dfd, temp, 0);
    }
    close(dfd);
    return s;
}

}  // namespace tazu::package_export
