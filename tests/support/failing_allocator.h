// Test allocator that fails on demand, to drive OutOfMemory paths.
#pragma once
#include <atomic>

#include "core/allocator.h"

namespace tazu::test {

// Forwards to another allocator while keeping a budget of allocations that may succeed and a count
// of blocks still held. It does not own the inner allocator, which must outlive it.
class FailingAllocator final : public Allocator {
public:
    explicit FailingAllocator(Allocator& inner, long fail_after = -1) : inner_(inner), left_(fail_after) {}
    // Fail every allocation after `n` more succeed (-1: never fail).
    void failAfter(long n) { left_ = n; }
    long allocations() const { return count_; }
    long liveBlocks() const { return live_; }

    void* rawAlloc(size_t len, size_t align) noexcept override {
        // At 0 the budget stays at 0, so refusals go on until failAfter is called again. With
        // failAfter(2) two calls pass, 2 to 1 to 0, and the third returns null. A negative budget
        // is never counted down.
        if (left_ == 0) return nullptr;
        if (left_ > 0) --left_;
        ++count_;
        void* p = inner_.rawAlloc(len, align);
        // Zero-length requests are left out here and in rawFree, which keeps the two sides
        // balanced.
        if (p && len) ++live_;
        return p;
    }
    // Passed through so that lazily faulted blocks stay lazy.
    void* rawAllocZeroedLazy(size_t len, size_t align) noexcept override {
        if (left_ == 0) return nullptr;
        if (left_ > 0) --left_;
        ++count_;
        void* p = inner_.rawAllocZeroedLazy(len, align);
        if (p && len) ++live_;
        return p;
    }
    void rawFree(void* p, size_t len, size_t align) noexcept override {
        if (p && len) --live_;
        inner_.rawFree(p, len, align);
    }
    void* rawRealloc(void* p, size_t o, size_t n, size_t a) noexcept override {
        if (left_ == 0) return nullptr;
        if (left_ > 0) --left_;
        void* q = inner_.rawRealloc(p, o, n, a);
        // Only growth from nothing or shrinking to nothing changes the live count; an ordinary
        // resize still holds one block.
        if (q && o == 0 && n) ++live_;
        if (q && o && n == 0) --live_;
        return q;
    }

private:
    Allocator& inner_;
    std::atomic<long> left_;
    std::atomic<long> count_{0};
    std::atomic<long> live_{0};
};

}  // namespace tazu::test
