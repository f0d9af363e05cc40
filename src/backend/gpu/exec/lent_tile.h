// One device tile lent by the session's DeviceStore for the span of a scope,
// handed back on every path however the executor leaves; and the small
// checks every executor makes (32-bit range, metadata, packed tiles).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "backend/gpu/context.h"

namespace tazu::gpu_exec {

constexpr bool fitsU32(uint64_t v) noexcept { return v <= UINT32_MAX; }

// A tensor's metadata; ExecutionFailed when the store cannot give it.
inline Result<TensorMeta> metaOf(const Ctx& c, uint32_t id) noexcept {
    auto m = c.store.meta(id);
    TZ_ENSURE(m.has_value(), Error::ExecutionFailed);
    return *m;
}

// Element count of a densely packed device tile of `e`-byte elements;
// nothing when the tile is not packed.
inline std::optional<size_t> tileElems(const DeviceStore::TileRef& t, size_t e) noexcept {
    return packedElemsSized(t.shape_mem, t.strides_mem, t.rank, e);
}

class LentTile {
public:
    LentTile(const Ctx& c, uint32_t id, size_t tile, bool write) noexcept : c_(c), write_(write) {
        auto r = write ? c.store.acquireTileDeviceMutLinear(id, tile) : c.store.acquireTileDeviceConstLinear(id, tile);
        if (r) {
            t_ = *r;
            held_ = true;
        }
    }
    ~LentTile() {
        if (!held_) return;
        if (write_)
            c_.store.releaseMut(t_.token);
        else
            c_.store.releaseConst(t_.token);
    }
    LentTile(const LentTile&) = delete;
    LentTile& operator=(const LentTile&) = delete;

    bool held() const noexcept { return held_; }
    const DeviceStore::TileRef& operator*() const noexcept { return t_; }
    const DeviceStore::TileRef* operator->() const noexcept { return &t_; }
    BufRef ref() const noexcept { return c_.devmem->refFor(t_.handle); }

private:
    const Ctx& c_;
    DeviceStore::TileRef t_{};
    bool write_ = false;
    bool held_ = false;
};

}  // namespace tazu::gpu_exec
