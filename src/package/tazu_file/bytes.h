// Little-endian, unaligned field access for package files: a bounds-checked
// reader over a byte range (every overrun is InvalidFormat) and a growable
// byte sink over an explicit allocator.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "core/vec.h"

namespace tazu::tazu_file {

static_assert(std::endian::native == std::endian::little, "package files are read by plain loads");

class ByteReader {
public:
    ByteReader() noexcept = default;
    explicit ByteReader(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}

    size_t pos() const noexcept { return pos_; }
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
        TZ_ENSURE(n <= remaining(), Error::InvalidFormat);
        pos_ += size_t(n);
        return ok();
    }
    Result<std::span<const uint8_t>> take(uint64_t n) noexcept {
        TZ_ENSURE(n <= remaining(), Error::InvalidFormat);
        std::span<const uint8_t> s = bytes_.subspan(pos_, size_t(n));
        pos_ += size_t(n);
        return s;
    }
    // A table may only be reserved once the bytes of its records are there:
    // `count` records of at least `min_size` bytes each must still follow.
    Status expectRecords(uint64_t count, size_t min_size) noexcept {
        TZ_ENSURE(min_size == 0 || count <= remaining() / min_size, Error::InvalidFormat);
        return ok();
    }

private:
    template <class T>
    Result<T> load() noexcept {
        TZ_ENSURE(remaining() >= sizeof(T), Error::InvalidFormat);
        T v;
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
    explicit ByteSink(Allocator& a) noexcept : buf_(a) {}

    size_t size() const noexcept { return buf_.size(); }
    std::span<const uint8_t> bytes() const noexcept { return {buf_.data(), buf_.size()}; }
    uint8_t* data() noexcept { return buf_.data(); }

    Status u8(uint8_t v) noexcept { return buf_.push(v); }
    Status u32(uint32_t v) noexcept { return put(&v, 4); }
    Status i32(int32_t v) noexcept { return put(&v, 4); }
    Status u64(uint64_t v) noexcept { return put(&v, 8); }
    Status f32(float v) noexcept { return put(&v, 4); }
    Status zeros(size_t n) noexcept {
        static constexpr uint8_t kZeros[16] = {};
        for (; n > sizeof kZeros; n -= sizeof kZeros) TZ_TRY(buf_.appendSlice(kZeros, sizeof kZeros));
        return buf_.appendSlice(kZeros, n);
    }
    Status bytes(std::span<const uint8_t> b) noexcept { return buf_.appendSlice(b.data(), b.size()); }
    // Overwrites four bytes already appended at `at`.
    void patchU32(size_t at, uint32_t v) noexcept { std::memcpy(buf_.data() + at, &v, 4); }

    void reset() noexcept { buf_.reset(); }

private:
    Status put(const void* p, size_t n) noexcept { return buf_.appendSlice(static_cast<const uint8_t*>(p), n); }

    Vec<uint8_t> buf_;
};

}  // namespace tazu::tazu_file
