// The outputs a loaded model hands out: the record of the last successful
// run, whose plan's outputs are the only ones handed out, and host copies of
// outputs held on a device or in a plan's workspace. The record follows its
// plan when the plan cache removes entries before it, and is cleared when its
// own plan goes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "core/vec.h"

namespace tazu {

class StorageManager;

namespace test {
struct ModelInternals;
}

class Outputs {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // No run recorded, no host copy; OutOfMemory.
    Status init(Allocator& a, size_t outputs) noexcept;
    void deinit() noexcept;

    std::optional<size_t> lastRun() const noexcept { return last_run_; }
    // The host copy of each output, or kNone.
    std::span<const uint32_t> mirrors() const noexcept { return {mirrors_.data(), mirrors_.size()}; }
    void recordRun(size_t plan) noexcept { last_run_ = plan; }
    // A run has started to overwrite the outputs of the last one.
    void forgetRun() noexcept { last_run_.reset(); }
    // The plan cache removed its entry `plan`.
    void planRemoved(size_t plan) noexcept;

    // The host copy of output `output` made from tensor `tid`, reused while
    // its dtype and shape still fit, and given the new shape when nothing but
    // the model names it; otherwise a new copy is made and the replaced one's
    // storage is released, so a handle on it reads nothing rather than stale
    // bytes.
    Result<uint32_t> hostCopy(Allocator& a, StorageManager& store, size_t tile_alignment, size_t output,
                              uint32_t tid) noexcept;

private:
    friend struct test::ModelInternals;
    Vec<uint32_t> mirrors_;  // per output
    std::optional<size_t> last_run_;
};

}  // namespace tazu
