// Fixed-length vector of sizes: up to 8 inline (every shape of rank <= 8 needs
// no heap), heap beyond that. Its length is chosen when it is made.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"

namespace tazu {

class SmallVec {
public:
    static constexpr size_t kInline = 8;

    SmallVec() noexcept = default;
    SmallVec(const SmallVec&) = delete;
    SmallVec& operator=(const SmallVec&) = delete;
    SmallVec(SmallVec&& o) noexcept { moveFrom(o); }
    SmallVec& operator=(SmallVec&& o) noexcept {
        if (this != &o) {
            deinit();
            moveFrom(o);
        }
        return *this;
    }
    ~SmallVec() { deinit(); }

    static Result<SmallVec> initWithLen(Allocator& a, size_t len) noexcept;
    static Result<SmallVec> initFromSlice(Allocator& a, std::span<const size_t> items) noexcept;

    size_t len() const noexcept { return len_; }
    bool usingHeap() const noexcept { return using_heap_; }
    std::span<size_t> slice() noexcept { return {using_heap_ ? heap_buf_ : inline_buf_, len_}; }
    std::span<const size_t> constSlice() const noexcept { return {using_heap_ ? heap_buf_ : inline_buf_, len_}; }
    size_t* data() noexcept { return using_heap_ ? heap_buf_ : inline_buf_; }
    const size_t* data() const noexcept { return using_heap_ ? heap_buf_ : inline_buf_; }
    size_t& operator[](size_t i) noexcept { return data()[i]; }
    size_t operator[](size_t i) const noexcept { return data()[i]; }

    // Frees the heap array, if any, and leaves the empty vector.
    void deinit() noexcept;

private:
    void moveFrom(SmallVec& o) noexcept;

    size_t len_ = 0;
    size_t inline_buf_[kInline] = {};
    size_t* heap_buf_ = nullptr;
    Allocator* allocator_ = nullptr;
    bool using_heap_ = false;
};

}  // namespace tazu
