// The machinery the view and copy executors share: the `view` and `view_f16`
// WGSL modules, their uniform record, single packed tiles, strided gathers,
// contiguous runs, and moving a tensor between its tiles and one packed buffer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/gpu/context.h"
#include "backend/gpu/frame.h"

namespace tazu::gpu_exec {

extern const KernelDesc view_kernel;
extern const KernelDesc view_f16_kernel;

inline constexpr uint64_t kComputeCopyMaxBytes = 1048576;

struct GatherParams {
    uint32_t total = 0, rank = 0, base = 0, src_base = 0;
    uint32_t dshape[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    uint32_t sstride[8] = {};
};
static_assert(sizeof(GatherParams) == 80);

// Element size in bytes; 0 for the block-quantized types.
size_t scalarBytes(DType t) noexcept;

struct PackedTile {
    DeviceStore::TileRef tile;
    size_t elems = 0;
};

// Row-major element strides of `shape`; Unsupported on overflow.
Status packedStrides(const size_t* shape, size_t rank, size_t* stride) noexcept;

// The region of tile t of a grid (tile extents `tile` over `shape`, both in
// the kernel's units) as gather parameters over a packed buffer of strides
// `stride`, each axis's origin moved by `starts` when given; `extent` gets
// the region's extents. ExecutionFailed when the tile index does not decode,
// Unsupported when a value does not fit 32 bits.
Result<GatherParams> tileRegion(const TensorMeta& m, size_t t, size_t rank, const size_t* shape, const size_t* tile,
                                const size_t* stride, const size_t* starts, size_t* extent) noexcept;

// The one densely packed tile of a tensor, lent for reading or writing.
Result<PackedTile> acquirePacked(const Ctx& c, uint32_t id, bool write) noexcept;
void releasePacked(const Ctx& c, const PackedTile& p, bool write) noexcept;

Status recordGather(const Ctx& c, Frame& f, BufRef src, uint64_t src_len, BufRef dst, uint64_t dst_len,
                    const GatherParams& p, const KernelDesc& kernel, const char* entry) noexcept;
Status recordContiguousCopy(const Ctx& c, Frame& f, BufRef src, uint64_t src_off, BufRef dst, uint64_t dst_off,
                            uint64_t bytes) noexcept;
// gather: fill every tile of `id` from the packed buffer; else write every
// tile into it.
Status gatherScatterTiles(const Ctx& c, Frame& f, const TensorMeta& m, uint32_t id, BufRef packed,
                          uint64_t packed_len, bool gather, size_t per_word) noexcept;

}  // namespace tazu::gpu_exec
