// The most memory this process can hold: the machine's physical memory, or
// the address-space or data limit (getrlimit) when one is set and smaller.
// Work larger than this cannot be done here at all, so it is refused before
// any of it is reserved; anything smaller is attempted.
#pragma once
#include <cstdint>

namespace tazu {

struct MemoryLimit {
    uint64_t bytes = UINT64_MAX;
    const char* what = "no limit";  // "physical memory", "RLIMIT_AS" or "RLIMIT_DATA"
};

// Read afresh at each call: the limits may be changed while the process runs.
MemoryLimit processMemoryLimit() noexcept;

}  // namespace tazu
