// The convolution strategies behind execConv1DTiled and execConv2DTiled. Each
// strategy but the last answers handled (true) or declined (false); a
// declining strategy has given back every tile it took and written nothing.
// Tests call them one by one to compare them.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "backend/cpu/exec/conv_utils.h"

namespace tazu::cpu {

// One convolution over channel-last tensors, 1-D taken as 2-D with a height
// of 1: x [batch, h_in, w_in, c_in], out [batch, h_out, w_out, c_out],
// weight [k_h, k_w, c_in / groups, c_out] read as a row-major matrix.
struct ConvGeometry {
    size_t batch = 0, h_in = 0, w_in = 0, c_in = 0;
    size_t h_out = 0, w_out = 0, c_out = 0;
    size_t k_h = 0, k_w = 0, groups = 1;
    size_t stride_h = 1, stride_w = 1, dil_h = 1, dil_w = 1;
    size_t pad_top = 0, pad_left = 0;
    bool reflect = false;
    uint32_t out = 0, x = 0, w = 0;
    std::optional<uint32_t> bias;
};

// Operand ids and padding mode of a step, shared by both step kinds.
template <class Step>
void takeOperands(ConvGeometry& g, const Step& s) noexcept {
    g.groups = s.groups;
    g.pad_left = s.pad_left;
    g.reflect = s.pad_mode == PadMode::reflect;
    g.out = s.out;
    g.x = s.x;
    g.w = s.w;
    g.bias = s.bias;
}

// Leading axes of `out` (all but the last `spatial` + 1) as one batch; the
// input must agree on them. InvalidArgument on a mismatch or an overflow.
Result<size_t> batchOf(const TensorMeta& out_m, const TensorMeta& x_m, size_t spatial) noexcept;

// Whether axis `a` of one tensor and axis `b` of another are tiled alike.
inline bool sameTiling(const TensorMeta& m, size_t a, const TensorMeta& n, size_t b) noexcept {
    return m.tile_counts[a] == n.tile_counts[b] && m.tile_shape[a] == n.tile_shape[b];
}

// Whether the step's bias (if any) is a rank-1 f32 [c] tiled like axis `axis`
// of `like`; its meta lands in `out`. Errors are those of the meta read.
Result<bool> biasTiledLike(const TensorStore& store, std::optional<uint32_t> bias, size_t c, const TensorMeta& like,
                           size_t axis, std::optional<TensorMeta>& out) noexcept;

// Reflect padding needs a second position on every axis a window leaves:
// InvalidArgument for an axis of length 0 or 1 that the windows leave.
Status checkReflectAxis(size_t len, size_t out, size_t stride, size_t k, size_t dil, size_t pad) noexcept;

// Runs a depthwise task over `tiles` output tiles of `tile_rows` rows each;
// `macs` counts the layer's multiply-adds. A pool round costs more than a
// layer under a few tens of thousands of them, so those run inline; others
// split tiles into row blocks. The pool hands each worker an even share of
// the items, so the block height is the one whose busiest worker has the
// fewest rows to do (a row of halo and call counted per item), at most a few
// items per worker. Every output element is computed the same way whatever
// the split.
template <class Task, class Kernels>
void runDepthwiseItems(const ConvExecCtx& ctx, Task& t, const Kernels& k, size_t tiles, size_t tile_rows,
                       double macs) noexcept {
    constexpr double kMinMacsPerItem = 32768;
    const size_t threads = ctx.pool ? ctx.thread_count : 1;
    const double by_work = macs / kMinMacsPerItem;
    const size_t want = by_work < double(4 * threads) ? size_t(by_work) : 4 * threads;
    t.rows_per_item = 0;
    if (threads < 2 || want < 2 || tiles == 0) {
        k.run_item_range(&t, 0, tiles);
        return;
    }
    size_t best_rows = tile_rows, best_cost = SIZE_MAX;
    for (size_t split = 1; split <= tile_rows && tiles * split <= std::max(want, tiles); ++split) {
        const size_t rows = (tile_rows + split - 1) / split, blocks = (tile_rows + rows - 1) / rows;
        const size_t cost = (tiles * blocks + threads - 1) / threads * (rows + 1);
        if (cost < best_cost) best_cost = cost, best_rows = rows;
    }
    size_t blocks = 1;
    if (best_rows < tile_rows) {
        t.rows_per_item = best_rows;
        blocks = (tile_rows + best_rows - 1) / best_rows;
    }
    ctx.pool->parallelForAny(&t, tiles * blocks, 1, k.run_items);
}

// Dense implicit GEMM: serves every geometry the tile strategies decline.
Status convImplicitGemmDense(const ConvExecCtx& ctx, const ConvGeometry& g, const TensorMeta& out_m,
                             const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept;

Result<bool> tryExecConv1DSmallDirect(const ConvExecCtx& ctx, const StepConv1DTiled& s, const TensorMeta& out_m,
                                      const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept;
Result<bool> tryExecConv1DDepthwiseTileNative(const ConvExecCtx& ctx, const StepConv1DTiled& s,
                                              const TensorMeta& out_m, const TensorMeta& x_m, const TensorMeta& w_m,
                                              const TensorStore& store) noexcept;
Result<bool> tryExecConv1DImplicitGemmTileNative(const ConvExecCtx& ctx, const StepConv1DTiled& s,
                                                 const TensorMeta& out_m, const TensorMeta& x_m,
                                                 const TensorMeta& w_m, const TensorStore& store) noexcept;
Status execConv1DGeneral(const ConvExecCtx& ctx, const StepConv1DTiled& s, const TensorMeta& out_m,
                         const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept;

Result<bool> tryExecConv2DDepthwiseTileNative(const ConvExecCtx& ctx, const StepConv2DTiled& s,
                                              const TensorMeta& out_m, const TensorMeta& x_m, const TensorMeta& w_m,
                                              const TensorStore& store) noexcept;
Result<bool> tryExecConv2DImplicitGemmTileNative(const ConvExecCtx& ctx, const StepConv2DTiled& s,
                                                 const TensorMeta& out_m, const TensorMeta& x_m,
                                                 const TensorMeta& w_m, const TensorStore& store) noexcept;
Status execConv2DGeneral(const ConvExecCtx& ctx, const StepConv2DTiled& s, const TensorMeta& out_m,
                         const TensorMeta& x_m, const TensorMeta& w_m, const TensorStore& store) noexcept;

}  // namespace tazu::cpu
