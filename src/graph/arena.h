// Bump allocator over a backing allocator: blocks are never freed one by one,
// they all go together when the arena is reset. Graph shapes, input arrays and
// names live here, so a graph never tracks thousands of tiny frees.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/allocator.h"

namespace tazu {

class ArenaAllocator final : public Allocator {
public:
    ArenaAllocator() noexcept = default;
    explicit ArenaAllocator(Allocator& backing) noexcept : backing_(&backing) {}
    ArenaAllocator(const ArenaAllocator&) = delete;
    ArenaAllocator& operator=(const ArenaAllocator&) = delete;
    ArenaAllocator(ArenaAllocator&& o) noexcept { take(o); }
    ArenaAllocator& operator=(ArenaAllocator&& o) noexcept {
        if (this != &o) {
            reset();
            take(o);
        }
        return *this;
    }
    ~ArenaAllocator() { reset(); }

    void* rawAlloc(size_t len, size_t align) noexcept override;
    // Individual frees are ignored; memory returns on reset().
    void rawFree(void*, size_t, size_t) noexcept override {}

    // `n` value-initialised elements, or null when memory runs out.
    template <class T>
    T* array(size_t n) noexcept {
        if (n > SIZE_MAX / sizeof(T)) return nullptr;
        T* p = static_cast<T*>(rawAlloc(n * sizeof(T), alignof(T)));
        if (!p) return nullptr;
        for (size_t i = 0; i < n; ++i) new (p + i) T();
        return p;
    }

    // Returns every chunk to the backing allocator.
    void reset() noexcept;
    Allocator* backing() const noexcept { return backing_; }

private:
    struct Chunk {
        Chunk* next;
        size_t size;  // bytes of the whole chunk, header included
    };
    void take(ArenaAllocator& o) noexcept {
        backing_ = o.backing_;
        head_ = o.head_;
        cur_ = o.cur_;
        end_ = o.end_;
        next_size_ = o.next_size_;
        o.head_ = nullptr;
        o.cur_ = o.end_ = 0;
    }

    Allocator* backing_ = nullptr;
    Chunk* head_ = nullptr;
    uintptr_t cur_ = 0;
    uintptr_t end_ = 0;
    size_t next_size_ = 2048;
};

}  // namespace tazu
