/*
 * Starts from physical memory, pages times page size, and lets RLIMIT_AS and then RLIMIT_DATA
 * replace it when strictly smaller, so a tie keeps the earlier name.
 */
#include "core/process_memory.h"

#include <sys/resource.h>
#include <unistd.h>

namespace tazu {

MemoryLimit processMemoryLimit() noexcept {
    MemoryLimit out;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure; then, or if the product would overflow, bytes stays UINT64_MAX.
    if (pages > 0 && page > 0 && uint64_t(pages) <= UINT64_MAX / uint64_t(page))
        out = {uint64_t(pages) * uint64_t(page), "physical memory"};
    const struct {
        int resource;
        const char* what;
    } limits[] = {{RLIMIT_AS, "RLIMIT_AS"}, {RLIMIT_DATA, "RLIMIT_DATA"}};
    for (const auto& l : limits) {
        struct rlimit r;
        if (getrlimit(l.resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY && uint64_t(r.rlim_cur) < out.bytes)
            out = {uint64_t(r.rlim_cur), l.what};
    }
    return out;
}

}  // namespace tazu
