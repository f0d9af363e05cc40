/*
 * Hands out memory by explicit length and alignment from two layers: whole page mappings, and size
 * classes carved out of them. The small layer keeps a free list per class under a mutex, refills
 * an empty list from a new chunk, and passes larger requests on to the page layer. Blocks carry no
 * header, so a free or resize must repeat the length and alignment of the allocation, from which
 * the class or mapping size is worked out again. Zero-length blocks are marker pointers that reach
 * neither a mapping nor a list.
 */
#include "core/allocator.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace tazu {

namespace {

// Rounds up to whole pages, 5000 to 8192 for example. The flag is set but never cleared, so one
// flag can cover several calls.
size_t roundPages(size_t len, bool* overflow) {
    if (len > SIZE_MAX - (kPageSize - 1)) {
        *overflow = true;
        return 0;
    }
    return (len + kPageSize - 1) & ~(kPageSize - 1);
}

// The alignment itself serves as the address: non-null and aligned, with no memory behind it.
void* zeroSentinel(size_t align) { return reinterpret_cast<void*>(align ? align : 1); }

// Mappings of at least this size start on a huge-page boundary and ask for
// huge pages: a stream over large weights otherwise walks the page tables
// every 4 KiB, which costs about a third of one core's read bandwidth.
constexpr size_t kHugeBytes = size_t(2) << 20;

// `bytes` (whole pages) at a multiple of `align`.
void* mapAligned(size_t bytes, size_t align) {
    // mmap results are page-aligned already, so smaller alignments need no trimming.
    if (align <= kPageSize) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Over-map and trim to reach a larger alignment.
    size_t total;
    if (__builtin_add_overflow(bytes, align, &total)) return nullptr;
    char* p = static_cast<char*>(mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED) return nullptr;
    // The mask needs a power-of-two alignment. With 2 MiB and p at 0x10001000, a is 0x10200000:
    // 0x1FF000 bytes are cut in front and 0x1000 behind, leaving exactly `bytes` for a later
    // munmap.
    uintptr_t a = (reinterpret_cast<uintptr_t>(p) + align - 1) & ~(uintptr_t(align) - 1);
    char* aligned = reinterpret_cast<char*>(a);
    if (aligned > p) munmap(p, aligned - p);
    char* end = p + total;
    if (aligned + bytes < end) munmap(aligned + bytes, end - (aligned + bytes));
    return aligned;
}

}  // namespace

void* Allocator::rawRealloc(void* p, size_t old_len, size_t new_len, size_t align) noexcept {
    void* q = rawAlloc(new_len, align);
    if (!q) return nullptr;
    // A zero length on either side means a marker pointer, which must not be read or written.
    if (old_len && new_len) std::memcpy(q, p, old_len < new_len ? old_len : new_len);
    rawFree(p, old_len, align);
    return q;
}

void* Allocator::rawAllocZeroed(size_t len, size_t align) noexcept {
    void* p = rawAlloc(len, align);
    if (p && len) std::memset(p, 0, len);
    return p;
}

void* Allocator::rawAllocZeroedLazy(size_t len, size_t align) noexcept { return rawAllocZeroed(len, align); }

void* PageAllocator::rawAlloc(size_t len, size_t align) noexcept {
    if (len == 0) return zeroSentinel(align);
    bool of = false;
    size_t bytes = roundPages(len, &of);
    if (of) return nullptr;
    if (bytes < kHugeBytes) return mapAligned(bytes, align);
    void* p = mapAligned(bytes, align < kHugeBytes ? kHugeBytes : align);
    // Only a hint: without huge pages the mapping works as well.
    if (p) madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

void PageAllocator::rawFree(void* p, size_t len, size_t) noexcept {
    if (!p || len == 0) return;
    bool of = false;
    size_t bytes = roundPages(len, &of);
    if (!of) munmap(p, bytes);
}

void* PageAllocator::rawRealloc(void* p, size_t old_len, size_t new_len, size_t align) noexcept {
    // mremap guarantees page alignment only, and a zero length has no mapping to resize, so these
    // cases allocate, copy and free instead.
    if (old_len == 0 || new_len == 0 || align > kPageSize) return Allocator::rawRealloc(p, old_len, new_len, align);
    bool of = false;
    size_t ob = roundPages(old_len, &of), nb = roundPages(new_len, &of);
    if (of) return nullptr;
    // Growing from 5000 to 8000 bytes, for example, stays within the same two pages.
    if (ob == nb) return p;
    void* q = mremap(p, ob, nb, MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : q;
}

void* PageAllocator::rawAllocZeroed(size_t len, size_t align) noexcept {
    void* p = rawAlloc(len, align);
    // A marker pointer must not reach madvise.
    if (!p || len == 0) return p;
    bool of = false;
    const size_t bytes = roundPages(len, &of);
    int r;
    do {
        r = madvise(p, bytes, MADV_POPULATE_WRITE);
    } while (r != 0 && errno == EINTR);
    // A kernel without the request leaves the pages to be faulted in on first
    // touch; anything else means the memory is not there.
    if (r != 0 && errno != EINVAL) {
        rawFree(p, len, align);
        return nullptr;
    }
    return p;
}

void* PageAllocator::rawAllocZeroedLazy(size_t len, size_t align) noexcept { return rawAlloc(len, align); }

Allocator& pageAllocator() noexcept {
    static constinit PageAllocator instance;
    return instance;
}

// ---------------------------------------------------------------------------

int ContextAllocator::classFor(size_t len, size_t align) noexcept {
    // Slots lie at multiples of their size, so a class at least as large as the alignment also
    // satisfies it. 100 bytes aligned to 8 give class 3 (128 bytes); 8 bytes aligned to 64 give
    // class 2 (64 bytes). Above 2048, -1 sends the request to pages.
    size_t need = len < align ? align : len;
    if (need > 2048) return -1;
    int c = 0;
    size_t sz = 16;
    while (sz < need) {
        sz <<= 1;
        ++c;
    }
    return c;
}

ContextAllocator::~ContextAllocator() {
    Chunk* c = chunks_;
    while (c) {
        // The link lives inside the chunk, so it is read before the chunk is unmapped. Only chunks
        // are listed here; blocks taken directly from pages are released by rawFree alone.
        Chunk* next = c->next;
        pageAllocator().rawFree(c, kChunkBytes, kPageSize);
        c = next;
    }
}

void* ContextAllocator::rawAlloc(size_t len, size_t align) noexcept {
    if (len == 0) return zeroSentinel(align);
    int c = classFor(len, align);
    if (c < 0) {
        void* p = pageAllocator().rawAlloc(len, align);
        if (p) {
            std::lock_guard<std::mutex> g(mu_);
            live_ += len;
        }
        return p;
    }
    size_t sz = size_t(16) << c;
    std::lock_guard<std::mutex> g(mu_);
    if (!free_[c]) {
        // The chunk header takes the first slot-aligned block of the chunk.
        char* mem = static_cast<char*>(pageAllocator().rawAlloc(kChunkBytes, kPageSize));
        if (!mem) return nullptr;
        Chunk* ch = reinterpret_cast<Chunk*>(mem);
        ch->next = chunks_;
        chunks_ = ch;
        // Keeps slot 0 for the header and the rest aligned to sz. A chunk yields 4095 slots of 16
        // bytes or 31 of 2048.
        size_t first = sz < sizeof(Chunk) ? sizeof(Chunk) : sz;
        FreeNode* head = nullptr;
        // Carving from the end backwards leaves the lowest address at the head of the list.
        for (size_t off = kChunkBytes; off >= first + sz; off -= sz) {
            FreeNode* n = reinterpret_cast<FreeNode*>(mem + off - sz);
            n->next = head;
            head = n;
        }
        free_[c] = head;
    }
    FreeNode* n = free_[c];
    free_[c] = n->next;
    live_ += sz;
    return n;
}

void ContextAllocator::rawFree(void* p, size_t len, size_t align) noexcept {
    if (!p || len == 0) return;
    int c = classFor(len, align);
    if (c < 0) {
        pageAllocator().rawFree(p, len, align);
        std::lock_guard<std::mutex> g(mu_);
        live_ -= len;
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    // The link overwrites the first bytes of the freed slot; even the smallest class has room for
    // it.
    FreeNode* n = static_cast<FreeNode*>(p);
    n->next = free_[c];
    free_[c] = n;
    live_ -= size_t(16) << c;
}

void* ContextAllocator::rawRealloc(void* p, size_t old_len, size_t new_len, size_t align) noexcept {
    int oc = classFor(old_len, align), nc = classFor(new_len, align);
    // Only when both sizes come from pages can the mapping itself be resized; a move between
    // layers needs a copy.
    if (old_len && new_len && oc < 0 && nc < 0) {
        void* q = pageAllocator().rawRealloc(p, old_len, new_len, align);
        if (q) {
            std::lock_guard<std::mutex> g(mu_);
            live_ = live_ - old_len + new_len;
        }
        return q;
    }
    // The slot already fits, and live_ counts class sizes, so nothing changes: 100 to 120 bytes
    // stays in a 128-byte slot.
    if (old_len && new_len && oc >= 0 && oc == nc) return p;
    return Allocator::rawRealloc(p, old_len, new_len, align);
}

void* ContextAllocator::rawAllocZeroed(size_t len, size_t align) noexcept {
    // Slots are reused and may hold old contents, so they are cleared; the base method goes
    // through rawAlloc, which does the counting.
    if (classFor(len, align) >= 0) return Allocator::rawAllocZeroed(len, align);
    void* p = pageAllocator().rawAllocZeroed(len, align);
    if (p) {
        std::lock_guard<std::mutex> g(mu_);
        live_ += len;
    }
    return p;
}

void* ContextAllocator::rawAllocZeroedLazy(size_t len, size_t align) noexcept {
    if (classFor(len, align) >= 0) return Allocator::rawAllocZeroed(len, align);
    void* p = pageAllocator().rawAllocZeroedLazy(len, align);
    if (p) {
        std::lock_guard<std::mutex> g(mu_);
        live_ += len;
    }
    return p;
}

size_t ContextAllocator::liveBytes() const noexcept {
    std::lock_guard<std::mutex> g(mu_);
    return live_;
}

}  // namespace tazu
