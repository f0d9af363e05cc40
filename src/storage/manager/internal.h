// Helpers shared by the storage manager's source files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "storage/tiled_tensor.h"

namespace tazu::manager_detail {

// Replaces a tensor's record in place with a freshly built one (re-tiling
// move, axis growth). Plan counts, holders and ownership describe the
// tensor, not its layout, so they stay: a plan that holds the tensor keeps
// holding it.
inline void replaceRecord(TiledTensor& t, TiledTensor&& fresh) noexcept {
    const uint32_t refs = t.program_refs;
    const uint32_t holders = t.holders;
    const bool release_unheld = t.release_unheld;
    const std::optional<uint32_t> owner = t.backing_owner;
    const bool workspace = t.workspace_owned;
    t = std::move(fresh);
    t.program_refs = refs;
    t.holders = holders;
    t.release_unheld = release_unheld;
    t.backing_owner = owner;
    t.workspace_owned = workspace;
}

// A byte buffer from an allocator, freed when it goes out of scope.
class ScratchBytes {
public:
    explicit ScratchBytes(Allocator& a) noexcept : alloc_(&a) {}
    ScratchBytes(const ScratchBytes&) = delete;
    ScratchBytes& operator=(const ScratchBytes&) = delete;
    ~ScratchBytes() {
        if (ptr_) alloc_->free(ptr_, len_, 64);
    }
    // OutOfMemory when the block cannot be had; the contents are zero.
    Status allocZeroed(size_t n) noexcept {
        uint8_t* p = alloc_->allocZeroed<uint8_t>(n, 64);
        if (!p) return fail(Error::OutOfMemory);
        ptr_ = p;
        len_ = n;
        return ok();
    }
    std::span<uint8_t> span() noexcept { return {ptr_, len_}; }
    std::span<const uint8_t> cspan() const noexcept { return {ptr_, len_}; }
    uint8_t* data() noexcept { return ptr_; }
    size_t size() const noexcept { return len_; }

private:
    Allocator* alloc_;
    uint8_t* ptr_ = nullptr;
    size_t len_ = 0;
};

}  // namespace tazu::manager_detail
