/*
 * Hands out blocks by advancing cur_ towards end_ in the newest chunk, and takes another chunk
 * from the backing allocator when a block does not fit. Chunks form a list through their headers,
 * which reset walks to return them; the rest of an older chunk is not used again.
 */
#include "graph/arena.h"

namespace tazu {

namespace {
constexpr size_t kChunkAlign = 16;
constexpr size_t kMaxChunk = 256 * 1024;
}  // namespace

void* ArenaAllocator::rawAlloc(size_t len, size_t align) noexcept {
    if (align == 0) align = 1;
    if (align & (align - 1)) return nullptr;
    if (cur_ != 0) {
        uintptr_t p = (cur_ + align - 1) & ~(uintptr_t(align) - 1);
        // The first test catches wrap-around from aligning, and the second keeps end_ - p from
        // going below zero.
        if (p >= cur_ && p <= end_ && len <= end_ - p) {
            cur_ = p + len;
            return reinterpret_cast<void*>(p);
        }
    }
    if (!backing_) return nullptr;
    // New chunk: header, worst-case alignment padding, then the block.
    size_t header = (sizeof(Chunk) + kChunkAlign - 1) & ~(kChunkAlign - 1);
    size_t need;
    if (__builtin_add_overflow(len, header, &need) || __builtin_add_overflow(need, align, &need)) return nullptr;
    size_t size = need > next_size_ ? need : next_size_;
    void* mem = backing_->rawAlloc(size, kChunkAlign);
    if (!mem) return nullptr;
    // Chunk sizes double from 2048 bytes up to 256 KiB; a larger block gets a chunk sized to it.
    if (next_size_ < kMaxChunk) next_size_ *= 2;
    Chunk* c = static_cast<Chunk*>(mem);
    c->next = head_;
    c->size = size;
    head_ = c;
    uintptr_t base = reinterpret_cast<uintptr_t>(mem);
    uintptr_t p = (base + header + align - 1) & ~(uintptr_t(align) - 1);
    cur_ = p + len;
    end_ = base + size;
    return reinterpret_cast<void*>(p);
}

void ArenaAllocator::reset() noexcept {
    while (head_) {
        // The link lives inside the chunk, so it is read before the chunk is freed.
        Chunk* next = head_->next;
        backing_->rawFree(head_, head_->size, kChunkAlign);
        head_ = next;
    }
    cur_ = end_ = 0;
    next_size_ = 2048;
}

}  // namespace tazu
