/*
 * Makes, frees and moves a vector whose elements sit in the inline array or in one heap block,
 * with using_heap_ telling which.
 */
#include "core/small_vec.h"

#include <cstring>

namespace tazu {

Result<SmallVec> SmallVec::initWithLen(Allocator& a, size_t len) noexcept {
    SmallVec v;
    v.len_ = len;
    // Up to 8 entries stay inline and start as zeros from the member initialiser.
    if (len <= kInline) return v;
    if (len > SIZE_MAX / sizeof(size_t)) return fail(Error::OutOfMemory);
    size_t* p = a.alloc<size_t>(len, 8);
    if (!p) return fail(Error::OutOfMemory);
    v.heap_buf_ = p;
    v.allocator_ = &a;
    v.using_heap_ = true;
    return v;
}

Result<SmallVec> SmallVec::initFromSlice(Allocator& a, std::span<const size_t> items) noexcept {
    SmallVec v = TZ_TRY(initWithLen(a, items.size()));
    if (!items.empty()) std::memcpy(v.data(), items.data(), items.size() * sizeof(size_t));
    return v;
}

void SmallVec::deinit() noexcept {
    // len_ is also the allocated element count, which free is given back.
    if (using_heap_ && allocator_ && heap_buf_ && len_) allocator_->free(heap_buf_, len_, 8);
    len_ = 0;
    std::memset(inline_buf_, 0, sizeof(inline_buf_));
    heap_buf_ = nullptr;
    allocator_ = nullptr;
    using_heap_ = false;
}

// Overwrites this vector without freeing, so it must own no heap block on entry. Clearing the
// source keeps its destructor from freeing the block again.
void SmallVec::moveFrom(SmallVec& o) noexcept {
    len_ = o.len_;
    std::memcpy(inline_buf_, o.inline_buf_, sizeof(inline_buf_));
    heap_buf_ = o.heap_buf_;
    allocator_ = o.allocator_;
    using_heap_ = o.using_heap_;
    o.len_ = 0;
    o.heap_buf_ = nullptr;
    o.allocator_ = nullptr;
    o.using_heap_ = false;
}

}  // namespace tazu
