// The GPU session's view of a run's tensors: device tiles instead of host
// bytes. Declared here, implemented by the GPU backend.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "core/tensor_store.h"

namespace tazu {

struct DeviceStore {
    // One lent device tile: the buffer, the tile's byte range inside it and
    // its layout.
    struct TileRef {
        uint64_t handle = 0;
        size_t offset = 0;
        size_t len = 0;
        size_t shape_mem[kTileRefRank] = {};
        int64_t strides_mem[kTileRefRank] = {};
        size_t token = 0;
        DType dtype = DType::f32;
        uint8_t rank = 0;
    };

    // Every error is InvalidArgument or OutOfMemory.
    struct VTable {
        Result<TensorMeta> (*meta)(void* ctx, uint32_t id);
        Result<TileRef> (*acquireConst)(void* ctx, uint32_t id, size_t tile);
        Result<TileRef> (*acquireMut)(void* ctx, uint32_t id, size_t tile);
        void (*releaseConst)(void* ctx, size_t token);
        void (*releaseMut)(void* ctx, size_t token);
        SequenceCachePolicyInfo (*sequenceCachePolicyInfo)(void* ctx, uint32_t id);
        Result<size_t> (*mapSequenceStep)(void* ctx, uint32_t id, size_t position, size_t capacity);
    };

    void* ctx = nullptr;
    const VTable* vtable = nullptr;

    Result<TensorMeta> meta(uint32_t id) const { return vtable->meta(ctx, id); }
    Result<TileRef> acquireTileDeviceConstLinear(uint32_t id, size_t tile) const {
        return vtable->acquireConst(ctx, id, tile);
    }
    Result<TileRef> acquireTileDeviceMutLinear(uint32_t id, size_t tile) const {
        return vtable->acquireMut(ctx, id, tile);
    }
    void releaseConst(size_t token) const { vtable->releaseConst(ctx, token); }
    void releaseMut(size_t token) const { vtable->releaseMut(ctx, token); }
    SequenceCachePolicyInfo sequenceCachePolicyInfo(uint32_t id) const {
        return vtable->sequenceCachePolicyInfo(ctx, id);
    }
    Result<size_t> mapSequenceStep(uint32_t id, size_t position, size_t capacity) const {
        return vtable->mapSequenceStep(ctx, id, position, capacity);
    }
};

}  // namespace tazu
