// A recording stand-in for a WebGPU library: it exports the 48 entry points
// the backend resolves, keeps buffers in host memory, runs buffer copies at
// submission, and logs every call. Tests reach its state through
// `standin_state`, which they look up in the same loaded library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

struct Config {
    size_t adapters = 1;
    bool shader_f16 = true;
    bool timestamp_query = true;
    // Device requests that are refused: all of them, those asking for
    // timestamps, or the first n.
    bool refuse_all_devices = false;
    bool refuse_timestamp_devices = false;
    size_t refuse_first_devices = 0;
    bool adapter_limits_fail = false;
    uint64_t max_storage_binding = UINT64_MAX;  // UINT64_MAX: reported as undefined
    // Every dispatch raises an uncaptured validation error.
    bool error_on_dispatch = false;
    // Released buffers are handed out again at the same address.
    bool reuse_buffer_addresses = true;
};

struct State {
    Config cfg;
    std::vector<std::string> log;
    size_t bind_groups_created = 0;
    size_t submits = 0;  // submissions carrying at least one command buffer
    size_t empty_submits = 0;
    size_t dispatches = 0;
    size_t live_buffers = 0;
    uint64_t last_buffer_size = 0;

    void reset() {
        *this = State{};
    }
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& l : log) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

using StateFn = State* (*)();

}  // namespace standin
