// Little-endian, unaligned field access for package files: a bounds-checked
// reader over a byte range (every overrun is InvalidFormat) and a growable
// byte sink over an explicit allocator.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "allocator.h"
#include "errors.h"

namespace tazu::tazu_file {

// Values are copied to and from the package bytes in native byte order, so the format holds only
// on a little-endian host. ByteReader borrows a byte range and moves one cursor forward through
// it; a refused read leaves the cursor where it was. ByteSink owns a single buffer that every
// append extends through grow, and a 32-bit field whose value is known only later can be appended
// first and then overwritten with patchU32.
static_assert(std::endian::native == std::endian::little, "package files are read by plain loads");

class ByteReader {
public:
    ByteReader() noexcept = default;
    explicit ByteReader(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}

    size_t pos() const noexcept { return pos_; }
    // Cannot wrap: each advance is checked against this value first, so pos_ stays at or below the
    // size.
    size_t remaining() const noexcept { return bytes_.size() - pos_; }
    bool atEnd() const noexcept { return pos_ == bytes_.size(); }

    Result<uint8_t> u8() noexcept {
        TZ_ENSURE(remaining() >= 1, Error::InvalidFormat);
        return bytes_[pos_++];
    }
    Result<uint32_t> u32() noexcept { return load<uint32_t>(); }
    Result<int32_t> i32() noexcept { return load<int32_t>(); }
    Result<uint64_t> u64() noexcept { return load<uint64_t>(); }
    Result<float> f32() noexcept { return load<float>(); }

    Status skip(uint64_t n) noexcept {
        // Compared in 64 bits before n is narrowed to size_t, and against the bytes left, so no
        // sum can overflow.
        TZ_ENSURE(n <= remaining(), Error::InvalidFormat);
        pos_ += size_t(n);
        return ok();
    }
    // The result points into the reader's range without a copy, so it is valid only as long as
    // those bytes are.
    Result<std::span<const uint8_t>> take(uint64_t n) noexcept {
        TZ_ENSURE(n <= remaining(), Error::InvalidFormat);
        std::span<const uint8_t> s = bytes_.subspan(pos_, size_t(n));
        pos_ += size_t(n);
        return s;
    }
    // A table may only be reserved once the bytes of its records are there:
    // `count` records of at least `min_size` bytes each must still follow.
    Status expectRecords(uint64_t count, size_t min_size) noexcept {
        // Dividing avoids overflow in count * min_size: with 100 bytes left and 24-byte records, a
        // count of 4 passes and 5 fails.
        TZ_ENSURE(min_size == 0 || count <= remaining() / min_size, Error::InvalidFormat);
        return ok();
    }

private:
    template <class T>
    Result<T> load() noexcept {
        TZ_ENSURE(remaining() >= sizeof(T), Error::InvalidFormat);
        T v;
        // pos_ can be at any alignment, so the value is copied out rather than read through a cast
        // pointer.
        std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Growable output buffer. Every append is OutOfMemory when the buffer cannot
// grow; the bytes already appended stay.
class ByteSink {
public:
    explicit ByteSink(Allocator& a) noexcept : alloc_(&a) {}
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;
    ByteSink(ByteSink&& o) noexcept : alloc_(o.alloc_), data_(o.data_), len_(o.len_), cap_(o.cap_) {
        o.data_ = nullptr;
        o.len_ = o.cap_ = 0;
    }
    ByteSink& operator=(ByteSink&& o) noexcept {
        if (this != &o) {
            // Must run before alloc_ is replaced, because the old buffer goes back to the
            // allocator it came from.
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
    ~ByteSink() { reset(); }

    size_t size() const noexcept { return len_; }
    // An append that grows the buffer may move it, which leaves earlier views and data() pointers
    // dangling.
    std::span<const uint8_t> bytes() const noexcept { return {data_, len_}; }
    uint8_t* data() noexcept { return data_; }

    Status u8(uint8_t v) noexcept { return put(&v, 1); }
    Status u32(uint32_t v) noexcept { return put(&v, 4); }
    Status i32(int32_t v) noexcept { return put(&v, 4); }
    Status u64(uint64_t v) noexcept { return put(&v, 8); }
    Status f32(float v) noexcept { return put(&v, 4); }
    Status zeros(size_t n) noexcept {
        TZ_TRY(grow(n));
        std::memset(data_ + len_, 0, n);
        len_ += n;
        return ok();
    }
    Status bytes(std::span<const uint8_t> b) noexcept { return put(b.data(), b.size()); }
    // Overwrites four bytes already appended at `at`.
    void patchU32(size_t at, uint32_t v) noexcept { std::memcpy(data_ + at, &v, 4); }

    void reset() noexcept {
        // The allocator is given the full capacity and the alignment used in grow, not the length
        // in use.
        if (data_) alloc_->rawFree(data_, cap_, 16);
        data_ = nullptr;
        len_ = cap_ = 0;
    }

private:
    Status put(const void* p, size_t n) noexcept {
        if (n == 0) return ok();
        TZ_TRY(grow(n));
        std::memcpy(data_ + len_, p, n);
        len_ += n;
        return ok();
    }
    Status grow(size_t n) noexcept {
        TZ_ENSURE(n <= SIZE_MAX - len_, Error::OutOfMemory);
        if (len_ + n <= cap_) return ok();
        // Doubles from 64 until the bytes fit: 200 bytes into an empty sink give 64, 128, 256.
        // When doubling would overflow, the exact size is taken.
        size_t cap = cap_ ? cap_ : 64;
        while (cap < len_ + n) cap = cap > SIZE_MAX / 2 ? len_ + n : cap * 2;
        void* nd = data_ ? alloc_->rawRealloc(data_, cap_, cap, 16) : alloc_->rawAlloc(cap, 16);
        TZ_ENSURE(nd != nullptr, Error::OutOfMemory);
        data_ = static_cast<uint8_t*>(nd);
        cap_ = cap;
        return ok();
    }

    Allocator* alloc_;
    uint8_t* data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

}  // namespace tazu::tazu_file
