// How the attention executors reach their operands: runs of consecutive time
// rows of a rank-4 [B, T, H, D] tensor inside one borrowed tile, and single
// i32 entries of the position and length tensors. Every address is checked
// against the tile's own extents and byte strides, so a tile shorter than its
// meta promises is refused rather than read past its end.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/exec/tile_access.h"
#include "core/errors.h"
#include "core/tensor_store.h"

namespace tazu::cpu {

// Rows [t, t + rows) of head h of batch b: row i starts at data + i · stride
// bytes and holds `width` elements packed. The same rows of heads h + j,
// j < heads, start head_stride · j bytes further on, in the same tile.
struct RowRun {
    const uint8_t* data = nullptr;
    size_t stride = 0;
    size_t rows = 0;
    size_t heads = 1;
    size_t head_stride = 0;
};

// The run starting at time row t, up to the end of its tile along axis 1.
// The meta must be rank 4 of element type `dt` with one tile along axis 3
// and shape[3] = width.
Result<RowRun> rowRun(const TensorStore& store, uint32_t id, const TensorMeta& meta, DType dt, size_t b, size_t t,
                      size_t h, size_t width, TileCacheConstND& cache) noexcept;

// Writable f32 rows [l, l + rows) of head h of batch b, as RowRun.
struct RowRunMut {
    uint8_t* data = nullptr;
    size_t stride = 0;
    size_t rows = 0;
    size_t heads = 1;
    size_t head_stride = 0;
};
Result<RowRunMut> rowRunMut(const TensorStore& store, uint32_t id, const TensorMeta& meta, size_t b, size_t l,
                            size_t h, size_t width, TileCacheMutND& cache) noexcept;

// One writable f32 row [b, l, h] of `width` elements.
Result<uint8_t*> rowMut(const TensorStore& store, uint32_t id, const TensorMeta& meta, size_t b, size_t l, size_t h,
                        size_t width, TileCacheMutND& cache) noexcept;

// Entry [i0] of a rank-1 or [i0, i1] of a rank-2 i32 tensor (i1 ignored for
// rank 1).
Result<int32_t> readI32(const TensorStore& store, uint32_t id, const TensorMeta& meta, size_t i0, size_t i1,
                        TileCacheConstND& cache) noexcept;

// The first of n items that pool item i of `parts` runs; pool item i runs
// [groupStart(i), groupStart(i + 1)).
inline uint64_t groupStart(uint64_t i, uint64_t n, uint64_t parts) noexcept {
    return uint64_t((unsigned __int128)i * n / parts);
}

// One worker's tiles of an attention step: one cache per operand, all given
// back together.
struct AttentionCaches {
    TileCacheConstND q, k, v, pos, len;
    TileCacheMutND out;

    void release(const TensorStore& st) noexcept {
        out.deinit(st);
        len.deinit(st);
        pos.deinit(st);
        v.deinit(st);
        k.deinit(st);
        q.deinit(st);
    }
};

}  // namespace tazu::cpu
