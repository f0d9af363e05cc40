// Depthwise 1-D and 2-D convolution kernels (one filter per channel) over f32
// channel-last tensors, working directly on their tiles.
//
// The convolution executors describe a run in a task record (every lent tile
// of the input, weights, bias and output) and call runItemRange, or runItems
// from the thread pool, over its work items; one item is one output tile. The
// kernels never allocate, never touch the tensor store, keep no state and
// cannot fail: the executor guarantees the task's invariants (array lengths,
// one channel tiling shared by all tensors, the fast-path preconditions).
//
// Every output value is one f32 sum started at zero, to which each tap's
// product (rounded, never fused) is added in tap order (1-D: kk ascending;
// 2-D: kh, then kw ascending); the bias is added after the last tap. Lanes hold
// different channels, so the lane count does not change a result.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/signatures.h"

#ifndef TAZU_KNS
#define TAZU_KNS k_lib
#endif

namespace tazu {

// Plain records shared by every build and by the executors that fill them: no
// member functions and no default initialisers, so no build contributes inline
// code to them.

struct DepthwiseConvValues {
    float* vals;
    size_t len;
};
struct DepthwiseConvConstValues {
    const float* vals;
    size_t len;
};

struct DepthwiseConv1DParams {
    uint64_t stride;
    uint64_t dilation;
    uint64_t pad_left;  // trailing padding only sets the output length
    bool reflect;       // reflect padding, else zero padding
};

struct DepthwiseConv2DParams {
    uint64_t stride_h;
    uint64_t stride_w;
    uint64_t dilation_h;
    uint64_t dilation_w;
    uint64_t pad_top;
    uint64_t pad_left;
    bool reflect;
};

struct DepthwiseConv1DTask {
    // Input tile: element (l, c) at l·row_stride + c.
    struct XTile {
        const float* vals;
        size_t len;
        uint64_t l_mem;
        uint64_t c_mem;
        uint64_t row_stride;  // = c_mem
    };
    // Weight tile: element (k, c) at k·c_mem + c.
    struct WTile {
        const float* vals;
        size_t len;
        uint64_t k_mem;
        uint64_t c_mem;
    };

    DepthwiseConv1DParams p;
    uint64_t batch;
    uint64_t l_in;
    uint64_t l_out;
    uint64_t c;  // informational
    uint64_t k;
    uint64_t out_ltc;
    uint64_t out_ctc;
    uint64_t out_tl;
    uint64_t out_tc;  // informational
    const uint64_t* out_l_mems;  // b·out_ltc + lti
    size_t out_l_mems_len;
    uint64_t x_ltc;
    uint64_t x_ctc;
    uint64_t x_tl;
    const XTile* x_tiles;  // (b·x_ltc + xlti)·x_ctc + cti
    size_t x_tiles_len;
    const WTile* w_tiles;  // cti·w_ktc + wkti
    size_t w_tiles_len;
    uint64_t w_ktc;
    uint64_t w_tk;
    const DepthwiseConvValues* out_tiles_all;  // (b·out_ltc + lti)·out_ctc + cti
    size_t out_tiles_all_len;
    const DepthwiseConvConstValues* bias_slices;  // one per channel tile, or none
    size_t bias_slices_len;
    // Work items split each output tile into blocks of this many rows so
    // small layers still spread over the pool; 0 = one item per tile.
    uint64_t rows_per_item;
    bool fast_stride1_dil1;
};

struct DepthwiseConv2DTask {
    // Input tile: element (h, w, c) at h·row_stride + w·c_mem + c.
    struct XTile {
        const float* vals;
        size_t len;
        uint64_t h_mem;
        uint64_t w_mem;
        uint64_t c_mem;
        uint64_t row_stride;  // = w_mem·c_mem
    };
    // Weight tile: element (kh, kw, c) at kh·kh_stride + kw·c_mem + c.
    struct WTile {
        const float* vals;
        size_t len;
        uint64_t kh_mem;
        uint64_t kw_mem;
        uint64_t c_mem;
        uint64_t kh_stride;  // = kw_mem·c_mem
    };

    uint64_t batch;
    uint64_t h_in;
    uint64_t w_in;
    uint64_t h_out;
    uint64_t w_out;
    uint64_t c;  // informational
    uint64_t k_h;
    uint64_t k_w;
    uint64_t out_htc;
    uint64_t out_wtc;
    uint64_t out_ctc;
    uint64_t out_th;
    uint64_t out_tw;
    uint64_t out_tc;  // informational
    const uint64_t* out_h_mems;  // (b·out_htc + hti)·out_wtc + wti
    size_t out_h_mems_len;
    const uint64_t* out_w_mems;
    size_t out_w_mems_len;
    const DepthwiseConvValues* out_tiles_all;  // hw·out_ctc + cti
    size_t out_tiles_all_len;
    uint64_t x_htc;
    uint64_t x_wtc;
    uint64_t x_ctc;
    uint64_t x_th;
    uint64_t x_tw;
    const XTile* x_tiles;  // ((b·x_htc + xhti)·x_wtc + xwti)·x_ctc + cti
    size_t x_tiles_len;
    const WTile* w_tiles;  // (cti·w_khtc + khti)·w_kwtc + kwti
    size_t w_tiles_len;
    uint64_t w_khtc;
    uint64_t w_kwtc;
    uint64_t w_tkh;
    uint64_t w_tkw;
    DepthwiseConv2DParams p;
    const DepthwiseConvConstValues* bias_slices;
    size_t bias_slices_len;
    // Input row / column -> tile index and offset inside the tile; filled only
    // with use_stride1_maps.
    const uint16_t* ih_to_xhti;
    size_t ih_to_xhti_len;
    const uint16_t* ih_to_ihl;
    size_t ih_to_ihl_len;
    const uint16_t* iw_to_xwti;
    size_t iw_to_xwti_len;
    const uint16_t* iw_to_iwl;
    size_t iw_to_iwl_len;
    bool use_stride1_maps;
    // Work items split each output tile into blocks of this many h rows;
    // 0 = one item per tile.
    uint64_t rows_per_item;
    bool fast_stride1_dil1;
};

}  // namespace tazu

namespace tazu::TAZU_KNS {

// Folds coordinate i back into [0, n) under reflect padding (…, 2, 1, 0, 1, 2,
// …, n-1, n-2, …). False when n is 0 (no position to read); an extent of 1
// maps every coordinate to 0.
bool reflectIndex(int64_t& i, uint64_t n);

namespace conv1d {
template <DepthwiseConv1DTuning T>
struct Kernel {
    static Conv1dItemRangeFn runItemRange;
    static ConvRunItemsFn runItems;
};
#if TAZU_TIER >= 3
inline constexpr DepthwiseConv1DTuning kBuildTuning{16, true};
#elif TAZU_TIER == 1 || TAZU_TIER == 2
inline constexpr DepthwiseConv1DTuning kBuildTuning{8, true};
#else
inline constexpr DepthwiseConv1DTuning kBuildTuning{4, false};
#endif
using BuildKernel = Kernel<kBuildTuning>;
}  // namespace conv1d

namespace conv2d {
template <DepthwiseConv2DTuning T>
struct Kernel {
    static Conv2dItemRangeFn runItemRange;
    static ConvRunItemsFn runItems;
};
#if TAZU_TIER >= 3
inline constexpr DepthwiseConv2DTuning kBuildTuning{16, true};
#elif TAZU_TIER == 1 || TAZU_TIER == 2
inline constexpr DepthwiseConv2DTuning kBuildTuning{8, true};
#else
inline constexpr DepthwiseConv2DTuning kBuildTuning{4, false};
#endif
using BuildKernel = Kernel<kBuildTuning>;
}  // namespace conv2d

}  // namespace tazu::TAZU_KNS
