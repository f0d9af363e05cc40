// A DeviceMemory backed by host memory, behaving like the GPU one where the
// storage layer can tell: handles are 1-based and never reused, buffer sizes
// are rounded up to 4 bytes, offsets must be multiples of 4, a refused buffer
// is OutOfDeviceMemory and a bad copy InvalidArgument. Failures can be
// injected and live buffers counted, to drive device paths in tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "core/device_memory.h"

namespace tazu::test {

class HostDeviceMemory {
public:
    HostDeviceMemory() = default;
    HostDeviceMemory(const HostDeviceMemory&) = delete;
    HostDeviceMemory& operator=(const HostDeviceMemory&) = delete;

    // The interface; valid while this object lives.
    DeviceMemory iface() noexcept { return DeviceMemory{this, max_binding_ ? &kWithLimit : &kNoLimit}; }

    // Fail every allocation after `n` more succeed (-1: never fail).
    void failAllocAfter(long n) noexcept { alloc_left_ = n; }
    // Fail every copy (H2D, D2H, D2D) after `n` more succeed (-1: never fail).
    void failCopiesAfter(long n) noexcept { copy_left_ = n; }
    // With a value the optional maxBindingBytes slot is present.
    void setMaxBindingBytes(std::optional<uint64_t> v) noexcept { max_binding_ = v; }
    void setModel(MemoryModel m) noexcept { model_ = m; }

    size_t liveBuffers() const noexcept { return live_; }
    size_t liveBytes() const noexcept { return live_bytes_; }
    size_t allocations() const noexcept { return allocs_; }
    size_t frees() const noexcept { return frees_; }
    // Frees of a handle that was already freed (a storage bug when non-zero).
    size_t doubleFrees() const noexcept { return double_frees_; }
    size_t copiesH2D() const noexcept { return h2d_; }
    size_t copiesD2H() const noexcept { return d2h_; }
    size_t copiesD2D() const noexcept { return d2d_; }
    // Size asked for at allocation (before rounding).
    size_t requestedBytes(DeviceHandle h) const noexcept { return valid(h) ? bufs_[h - 1].requested : 0; }
    bool isLive(DeviceHandle h) const noexcept { return valid(h) && bufs_[h - 1].live; }
    // The buffer's bytes (empty for 0, unknown or freed handles).
    std::span<uint8_t> bytes(DeviceHandle h) noexcept {
        if (!isLive(h)) return {};
        return {bufs_[h - 1].mem.data(), bufs_[h - 1].mem.size()};
    }

private:
    struct Buf {
        std::vector<uint8_t> mem;
        size_t requested = 0;
        bool live = false;
    };

    bool valid(DeviceHandle h) const noexcept { return h != 0 && h <= bufs_.size(); }
    static HostDeviceMemory& self(void* c) noexcept { return *static_cast<HostDeviceMemory*>(c); }
    static bool take(long& left) noexcept {
        if (left == 0) return false;
        if (left > 0) --left;
        return true;
    }
    Buf* live(DeviceHandle h) noexcept { return isLive(h) ? &bufs_[h - 1] : nullptr; }

    static MemoryModel modelImpl(void* c) noexcept { return self(c).model_; }
    static Result<DeviceHandle> allocImpl(void* c, size_t bytes, size_t) noexcept {
        HostDeviceMemory& m = self(c);
        if (!take(m.alloc_left_) || bytes > (size_t(1) << 40)) return fail(Error::OutOfDeviceMemory);
        Buf b;
        b.mem.assign((bytes + 3) & ~size_t(3), 0);
        b.requested = bytes;
        b.live = true;
        m.live_bytes_ += b.mem.size();
        m.bufs_.push_back(std::move(b));
        ++m.live_;
        ++m.allocs_;
        return DeviceHandle(m.bufs_.size());
    }
    static void freeImpl(void* c, DeviceHandle h) noexcept {
        HostDeviceMemory& m = self(c);
        if (!m.valid(h)) return;
        Buf& b = m.bufs_[h - 1];
        if (!b.live) {
            ++m.double_frees_;
            return;
        }
        m.live_bytes_ -= b.mem.size();
        b.live = false;
        b.mem.clear();
        b.mem.shrink_to_fit();
        --m.live_;
        ++m.frees_;
    }
    static bool inside(const Buf& b, size_t off, size_t len) noexcept {
        return off <= b.mem.size() && len <= b.mem.size() - off;
    }
    static Status copyH2DImpl(void* c, DeviceHandle h, size_t off, std::span<const uint8_t> src) noexcept {
        HostDeviceMemory& m = self(c);
        Buf* b = m.live(h);
        if (!b || off % 4 != 0 || !take(m.copy_left_)) return fail(Error::InvalidArgument);
        // The device writes whole words: a tail of 1-3 bytes is padded with zeros.
        size_t padded = (src.size() + 3) & ~size_t(3);
        if (!inside(*b, off, padded)) return fail(Error::InvalidArgument);
        if (!src.empty()) std::memcpy(b->mem.data() + off, src.data(), src.size());
        std::memset(b->mem.data() + off + src.size(), 0, padded - src.size());
        ++m.h2d_;
        return ok();
    }
    static Status copyD2HImpl(void* c, std::span<uint8_t> dst, DeviceHandle h, size_t off) noexcept {
        HostDeviceMemory& m = self(c);
        if (dst.empty()) return ok();
        Buf* b = m.live(h);
        if (!b || off % 4 != 0 || !take(m.copy_left_)) return fail(Error::InvalidArgument);
        if (!inside(*b, off, (dst.size() + 3) & ~size_t(3))) return fail(Error::InvalidArgument);
        std::memcpy(dst.data(), b->mem.data() + off, dst.size());
        ++m.d2h_;
        return ok();
    }
    static Status copyD2DImpl(void* c, DeviceHandle dst, size_t doff, DeviceHandle src, size_t soff,
                              size_t bytes) noexcept {
        HostDeviceMemory& m = self(c);
        if (bytes == 0) return ok();
        Buf* d = m.live(dst);
        Buf* s = m.live(src);
        if (!d || !s || !take(m.copy_left_)) return fail(Error::InvalidArgument);
        if (!inside(*d, doff, bytes) || !inside(*s, soff, bytes)) return fail(Error::InvalidArgument);
        std::memmove(d->mem.data() + doff, s->mem.data() + soff, bytes);
        ++m.d2d_;
        return ok();
    }
    static uint64_t maxBindingImpl(void* c) noexcept { return *self(c).max_binding_; }

    static constexpr DeviceMemory::VTable kNoLimit = {modelImpl,   allocImpl,   freeImpl, copyH2DImpl,
                                                      copyD2HImpl, copyD2DImpl, nullptr,  nullptr};
    static constexpr DeviceMemory::VTable kWithLimit = {modelImpl,   allocImpl,   freeImpl, copyH2DImpl,
                                                        copyD2HImpl, copyD2DImpl, nullptr,  maxBindingImpl};

    std::vector<Buf> bufs_;
    long alloc_left_ = -1;
    long copy_left_ = -1;
    std::optional<uint64_t> max_binding_;
    MemoryModel model_ = MemoryModel::discrete;
    size_t live_ = 0, live_bytes_ = 0, allocs_ = 0, frees_ = 0, double_frees_ = 0;
    size_t h2d_ = 0, d2h_ = 0, d2d_ = 0;
};

}  // namespace tazu::test
