// Explicit allocators. Every component that allocates takes one by reference;
// blocks come from anonymous page mappings, with a small-object layer so that
// thousands of tiny records do not each cost a 4 KiB mapping.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace tazu {

inline constexpr size_t kPageSize = 4096;

class Allocator {
public:
    // Returns null on failure. A zero-length request returns a non-null
    // pointer that must not be dereferenced (and may be freed with len 0).
    virtual void* rawAlloc(size_t len, size_t align) noexcept = 0;
    virtual void rawFree(void* p, size_t len, size_t align) noexcept = 0;
    // Moves or resizes a block; on failure returns null and the old block is intact.
    virtual void* rawRealloc(void* p, size_t old_len, size_t new_len, size_t align) noexcept;
    // A block whose bytes are all zero and whose pages are already resident;
    // freed like any other. The default clears a rawAlloc block.
    virtual void* rawAllocZeroed(size_t len, size_t align) noexcept;
    // A block whose bytes are all zero but whose pages may be faulted in only
    // when first touched, for memory reserved long before it is written.
    // The default is rawAllocZeroed.
    virtual void* rawAllocZeroedLazy(size_t len, size_t align) noexcept;

    template <class T>
    T* alloc(size_t n, size_t align = alignof(T)) noexcept {
        size_t bytes;
        if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return nullptr;
        return static_cast<T*>(rawAlloc(bytes, align < alignof(T) ? alignof(T) : align));
    }
    template <class T>
    T* allocZeroed(size_t n, size_t align = alignof(T)) noexcept {
        size_t bytes;
        if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return nullptr;
        return static_cast<T*>(rawAllocZeroed(bytes, align < alignof(T) ? alignof(T) : align));
    }
    template <class T>
    void free(T* p, size_t n, size_t align = alignof(T)) noexcept {
        if (p) rawFree(p, n * sizeof(T), align < alignof(T) ? alignof(T) : align);
    }
    template <class T, class... A>
    T* create(A&&... args) noexcept {
        void* p = rawAlloc(sizeof(T), alignof(T));
        return p ? new (p) T(std::forward<A>(args)...) : nullptr;
    }
    template <class T>
    void destroy(T* p) noexcept {
        if (!p) return;
        p->~T();
        rawFree(p, sizeof(T), alignof(T));
    }

protected:
    ~Allocator() = default;
};

// Whole 4 KiB pages straight from mmap (blocks of 2 MiB and more on a huge-page
// boundary, asking for huge pages); stateless and process-wide.
class PageAllocator final : public Allocator {
public:
    constexpr PageAllocator() = default;
    void* rawAlloc(size_t len, size_t align) noexcept override;
    void rawFree(void* p, size_t len, size_t align) noexcept override;
    void* rawRealloc(void* p, size_t old_len, size_t new_len, size_t align) noexcept override;
    // Fresh pages are zero already: they are only faulted in, all in one
    // call, which costs far less than a first touch of every page.
    void* rawAllocZeroed(size_t len, size_t align) noexcept override;
    // A fresh mapping reads as zero without faulting anything in.
    void* rawAllocZeroedLazy(size_t len, size_t align) noexcept override;
};

Allocator& pageAllocator() noexcept;

// Size classes of 16 to 2048 bytes carved from 64 KiB mappings, larger blocks
// from pages. Safe to use from several threads (pool workers may allocate).
class ContextAllocator final : public Allocator {
public:
    ContextAllocator() = default;
    ~ContextAllocator();
    ContextAllocator(const ContextAllocator&) = delete;
    ContextAllocator& operator=(const ContextAllocator&) = delete;

    void* rawAlloc(size_t len, size_t align) noexcept override;
    void rawFree(void* p, size_t len, size_t align) noexcept override;
    void* rawRealloc(void* p, size_t old_len, size_t new_len, size_t align) noexcept override;
    void* rawAllocZeroed(size_t len, size_t align) noexcept override;
    void* rawAllocZeroedLazy(size_t len, size_t align) noexcept override;

    // Bytes handed out and not yet freed (small blocks count their class size).
    size_t liveBytes() const noexcept;

private:
    static constexpr int kClasses = 8;  // 16 .. 2048
    static constexpr size_t kChunkBytes = 64 * 1024;
    struct FreeNode { FreeNode* next; };
    struct Chunk { Chunk* next; };
    static int classFor(size_t len, size_t align) noexcept;

    mutable std::mutex mu_;
    FreeNode* free_[kClasses] = {};
    Chunk* chunks_ = nullptr;
    size_t live_ = 0;
};

}  // namespace tazu
