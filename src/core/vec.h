// Growable array over an explicit allocator. Growth that cannot be met is
// reported as OutOfMemory; the contents stay as they were.
#pragma once
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/allocator.h"
#include "core/errors.h"

namespace tazu {

// Keeps len_ constructed elements at the front of a raw buffer of cap_ slots, constructing and
// destroying them by hand as len_ moves. Growth goes through reserve, which takes a new buffer,
// carries the elements over and frees the old one, so pointers and references into the vector end
// there. An allocator must be set before the first growth.
template <class T>
class Vec {
public:
    Vec() = default;
    explicit Vec(Allocator& a) noexcept : alloc_(&a) {}
    Vec(const Vec&) = delete;
    Vec& operator=(const Vec&) = delete;
    // The source gives up its buffer but keeps its allocator, so it can be filled again.
    Vec(Vec&& o) noexcept : alloc_(o.alloc_), data_(o.data_), len_(o.len_), cap_(o.cap_) {
        o.data_ = nullptr;
        o.len_ = o.cap_ = 0;
    }
    Vec& operator=(Vec&& o) noexcept {
        if (this != &o) {
            reset();
            alloc_ = o.alloc_;
            data_ = o.data_;
            len_ = o.len_;
            cap_ = o.cap_;
            o.data_ = nullptr;
            o.len_ = o.cap_ = 0;
        }
        return *this;
    }
    ~Vec() { reset(); }

    Allocator* allocator() const noexcept { return alloc_; }
    // The buffer is freed through the allocator set at that moment, so change it only while no
    // buffer is held.
    void setAllocator(Allocator& a) noexcept { alloc_ = &a; }

    size_t size() const noexcept { return len_; }
    size_t capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return len_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + len_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + len_; }
    T& back() noexcept { return data_[len_ - 1]; }
    const T& back() const noexcept { return data_[len_ - 1]; }

    // Grows to exactly `n`, without doubling. The members change only after the allocation has
    // succeeded, so a failure leaves the vector as it was.
    Status reserve(size_t n) noexcept {
        if (n <= cap_) return ok();
        if (!alloc_) return fail(Error::OutOfMemory);
        if (n > SIZE_MAX / sizeof(T)) return fail(Error::OutOfMemory);
        T* nd = alloc_->alloc<T>(n);
        if (!nd) return fail(Error::OutOfMemory);
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (len_) std::memcpy(static_cast<void*>(nd), data_, len_ * sizeof(T));
        } else {
            // Each old element is destroyed right after its move, since the old buffer is then
            // freed as raw memory.
            for (size_t i = 0; i < len_; ++i) {
                new (nd + i) T(std::move(data_[i]));
                data_[i].~T();
            }
        }
        if (data_) alloc_->free(data_, cap_);
        data_ = nd;
        cap_ = n;
        return ok();
    }

    // Room for `extra` more elements, grown as a push grows it, so that
    // reserving one ahead of each push stays linear over many pushes.
    Status reserveMore(size_t extra) noexcept {
        if (extra > SIZE_MAX - len_) return fail(Error::OutOfMemory);
        if (len_ + extra > cap_) TZ_TRY(reserve(grownCapacity(len_ + extra)));
        return ok();
    }

    // `v` is taken by value, so pushing a copy of one of this vector's own elements still works
    // when growth frees the old buffer.
    Status push(T v) noexcept {
        if (len_ == cap_) TZ_TRY(reserve(grownCapacity(len_ + 1)));
        new (data_ + len_) T(std::move(v));
        ++len_;
        return ok();
    }

    // The arguments are used after any growth, so they must not refer to elements of this vector
    // when it is full. The returned pointer lasts until the next growth.
    template <class... A>
    Result<T*> emplace(A&&... args) noexcept {
        if (len_ == cap_) TZ_TRY(reserve(grownCapacity(len_ + 1)));
        T* p = new (data_ + len_) T(std::forward<A>(args)...);
        ++len_;
        return p;
    }

    // `items` is read after any growth, so it must not point into this vector unless the capacity
    // already suffices.
    Status appendSlice(const T* items, size_t n) noexcept {
        if (n > SIZE_MAX - len_) return fail(Error::OutOfMemory);
        if (len_ + n > cap_) TZ_TRY(reserve(grownCapacity(len_ + n)));
        for (size_t i = 0; i < n; ++i) new (data_ + len_ + i) T(items[i]);
        len_ += n;
        return ok();
    }

    // New elements are value-initialised.
    Status resize(size_t n) noexcept {
        if (n > cap_) TZ_TRY(reserve(n));
        for (size_t i = len_; i < n; ++i) new (data_ + i) T();
        // Shrinking destroys the tail but keeps the capacity.
        for (size_t i = n; i < len_; ++i) data_[i].~T();
        len_ = n;
        return ok();
    }

    // The vector must not be empty, or len_ wraps around.
    void pop() noexcept {
        --len_;
        data_[len_].~T();
    }
    void clear() noexcept {
        for (size_t i = 0; i < len_; ++i) data_[i].~T();
        len_ = 0;
    }
    void reset() noexcept {
        clear();
        if (data_ && alloc_) alloc_->free(data_, cap_);
        data_ = nullptr;
        cap_ = 0;
    }
    // Fills the gap with the last element, so removal takes constant time but order is lost.
    // Removing the last element skips the move onto itself.
    void swapRemove(size_t i) noexcept {
        if (i + 1 != len_) data_[i] = std::move(data_[len_ - 1]);
        pop();
    }

private:
    size_t grownCapacity(size_t need) const noexcept {
        // Doubles from the current capacity, or from 4: a need of 5 on an empty vector gives 8.
        // Once doubling would overflow, it takes the need itself.
        size_t c = cap_ ? cap_ : 4;
        while (c < need) c = c > SIZE_MAX / 2 ? need : c * 2;
        return c;
    }

    Allocator* alloc_ = nullptr;
    T* data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

}  // namespace tazu
