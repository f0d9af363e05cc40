// The implicit GEMM every convolution strategy but the direct ones runs: A
// rows packed straight out of the input's tiles or dense images (zero or
// reflect padding applied on the way), multiplied by packed weight slabs, one
// per output-channel tile, into the output in place. A work item is a block
// of rows of one output place; its packed A serves every channel tile of a
// group. The whole im2col matrix is never built.
#pragma once
#include <atomic>
#include <cstddef>

#include "backend/cpu/exec/conv_internal.h"
#include "backend/cpu/exec/task.h"

namespace tazu::cpu {

// One input tile: dense [h_mem, w_mem, c_mem] floats.
struct ConvInputTile {
    const float* vals = nullptr;
    size_t h_mem = 0, w_mem = 0, c_mem = 0;
};

// The input of `g` as a grid of tiles, [batch][htc][wtc][ctc], each tile
// holding exactly the positions and channels of its place in the grid (tiles
// of th × tw positions and tc channels, the last ones on each axis shorter).
struct ConvRowSource {
    const ConvGeometry* g = nullptr;
    const ConvInputTile* tiles = nullptr;
    size_t htc = 1, wtc = 1, th = 1, tw = 1;
    size_t c_in_g = 0;  // channels of one group
    size_t ctc = 1, tc = 0;  // channel tiles and their width; tc unused when ctc is 1

    // K positions [k0, k0 + kd) of the row of output pixel (b, oh, ow) for the
    // group whose channels start at `ch0`, into dst[0, kd). The K order is
    // (kh, kw, channel), the flat order of an HWIO weight.
    void packRow(float* dst, size_t b, size_t oh, size_t ow, size_t ch0, size_t k0, size_t kd) const noexcept;
};

// Takes every tile of the input `src` describes, read-only; a tile is
// [1, h, w, c] (2-D) or [1, w, c] (1-D, `two_d` false), c the channels of
// its channel tile. InvalidArgument for a
// tile whose extents do not match its place or that holds too few values.
Status takeInputTiles(HeldTiles& held, const TensorMeta& x_m, bool two_d, const ConvRowSource& src,
                      ConvInputTile* out) noexcept;

// The GEMM kernels for an output-channel tile of `oc` channels: the default
// set when it covers them, else the size class covering (default kc, oc), or
// the default set again when `same_blocking` asks for the default kc, mr and
// nr and the class differs in them. None when the set cannot take `oc`
// columns: the strategy then leaves the step to another one instead of
// failing it.
std::optional<F32Kernels> convOcTileKernels(const F32Kernels& def, size_t oc, bool same_blocking) noexcept;

// One output-channel tile: its columns, the first input channel of its
// group, kernels, its weights as a dense [k_dim, oc_count] matrix and packed,
// bias and the floats between its output rows.
struct ConvOcSlab {
    size_t oc_start = 0, oc_count = 0, ch0 = 0, ldc = 0;
    F32Kernels ks{};
    const float* w = nullptr;
    PackedWeights packed;
    const float* bias = nullptr;
};

// The slabs of one step; their packed blocks are let go with the list.
class OcSlabs {
public:
    OcSlabs() = default;
    OcSlabs(const OcSlabs&) = delete;
    OcSlabs& operator=(const OcSlabs&) = delete;
    ~OcSlabs() {
        for (size_t i = 0; i < buf_.size(); ++i) buf_[i].~ConvOcSlab();
    }
    Status init(Allocator& a, size_t n) noexcept {
        TZ_TRY(buf_.init(a, n));
        for (size_t i = 0; i < n; ++i) new (&buf_[i]) ConvOcSlab();
        return ok();
    }
    ConvOcSlab& operator[](size_t i) noexcept { return buf_[i]; }
    ConvOcSlab* data() noexcept { return buf_.data(); }
    size_t size() const noexcept { return buf_.size(); }

private:
    Buf<ConvOcSlab> buf_;
};

// Columns and kernels of `count` output-channel tiles of `width` channels
// (the last one narrower) over `c_out` channels; false when a tile is wider
// than any kernel set it may use (see convOcTileKernels), before anything is
// taken. InvalidArgument for tiles that do not fit the channels.
Result<bool> planOcSlabs(Allocator& a, const F32Kernels& def, size_t c_out, size_t width, size_t count,
                         bool same_blocking, OcSlabs& slabs) noexcept;

// Takes the weights (and bias) of every slab from weight tile t on the last
// axis, the others untiled, so the tile is already the dense
// [k_h·k_w·c_in, oc_count] slab, and packs them unless `pack` is false.
// `slabs` come with oc_start, oc_count and ks.
Status takeOcSlabs(HeldTiles& held, const ConvGeometry& g, const TensorMeta& w_m,
                   const std::optional<TensorMeta>& b_m, ConvOcSlab* slabs, size_t n, bool pack = true) noexcept;

// The packed weights of slabs taken with takeOcSlabs (from the cache when
// they are there).
Status packOcSlabs(const ConvGeometry& g, const TensorMeta& w_m, ConvOcSlab* slabs, size_t n) noexcept;

// The packed weights of slabs that come with oc_start, oc_count, ch0 and ks,
// from the cache when they are there, else cut from the weights read densely
// (in place when they are one dense tile), however those are tiled.
Status packSlabsFromWeights(const ConvExecCtx& ctx, const ConvGeometry& g, const TensorMeta& w_m,
                            const TensorStore& store, ConvOcSlab* slabs, size_t n) noexcept;

// One output tile's pixels: batch b, rows [oh0, oh0 + h), columns [ow0, ow0 + w).
struct ConvOutPlace {
    size_t b = 0, oh0 = 0, ow0 = 0, h = 0, w = 0;
};

// Rows of a GEMM work block: at most `m_cap`, but few enough that `rows`
// make about four blocks per worker, in whole micro-panels of `mr`.
size_t tileGemmRowBlock(size_t m_cap, size_t mr, size_t rows, size_t threads) noexcept;

struct TileGemmTask {
    const ConvRowSource* src = nullptr;
    const ConvOcSlab* slabs = nullptr;  // all of one kc and mr, groups adjacent
    size_t n_slabs = 0;
    const ConvOutPlace* places = nullptr;
    float* const* outs = nullptr;  // [place · out_stride + slab]: row 0 of the place's pixels
    size_t n_places = 0, out_stride = 0;
    size_t k_dim = 0;
    // Set by block():
    size_t kc = 0, mr = 0, m_blk = 0, blocks_per_place = 0;
    size_t a_off = 0;  // floats of scratch before packed A (the kernels' B area)
    MatmulScratch scratch;
    TaskErrors errors;
    std::atomic<size_t> next{0};  // the first item nobody has claimed
    size_t items = 0;

    // K blocks of kc, micro-panels of mr, A after a B area of kc × b_cols
    // floats, row blocks of at most m_cap rows (fewer when `threads` need
    // more items for `rows` in all), enough blocks for the largest place.
    void block(size_t kc_, size_t mr_, size_t b_cols, size_t m_cap, size_t rows, size_t largest,
               size_t threads) noexcept {
        kc = kc_;
        mr = mr_;
        a_off = kc * b_cols;
        m_blk = tileGemmRowBlock(m_cap, mr, rows, threads);
        blocks_per_place = (largest + m_blk - 1) / m_blk;
    }
    Status runRange(std::span<uint8_t> buf, size_t start, size_t end) noexcept;
    // Pool body: each worker claims items one at a time until none are left,
    // so a worker the system holds back delays nobody but itself.
    static void claimItems(void* ctx, uint64_t start, uint64_t end, uint64_t worker);
};

// Runs every item of `t` (blocks_per_place × n_places), on the pool when it
// pays and every worker has a buffer. Which worker runs an item never
// changes its values.
Status runTileGemm(const ConvExecCtx& ctx, TileGemmTask& t) noexcept;

// Runs items [0, t.items) of a task whose workers claim them one at a time
// until none are left (so a worker the system holds back delays nobody but
// itself): on the pool with each worker's GEMM buffer when `par`, else in
// order on `serial`. The task has items, next, scratch, errors and
// runItem(buffer, item).
template <class Task>
Status runClaimedItems(const ConvExecCtx& ctx, Task& t, bool par, std::span<uint8_t> serial) noexcept {
    if (!par) {
        for (size_t i = 0; i < t.items; ++i) TZ_TRY(t.runItem(serial, i));
        return ok();
    }
    t.scratch = ctx.matmul_scratch;
    auto claim = [](void* c, uint64_t, uint64_t, uint64_t worker) {
        Task& task = *static_cast<Task*>(c);
        if (worker >= task.scratch.size()) return;
        while (!task.errors.stopped()) {
            const size_t i = task.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= task.items) return;
            if (Status s = task.runItem(task.scratch[worker], i); !s) return task.errors.fail(s.error());
        }
    };
    ctx.pool->parallelForAny(&t, std::min(t.items, ctx.thread_count), 1, claim);
    TZ_TRY(t.errors.result());
    // Worker 0 always has a buffer and claims until none are left.
    TZ_ENSURE(t.next.load(std::memory_order_relaxed) >= t.items, Error::ExecutionFailed);
    return ok();
}

// Whether runPaddedGemm takes `g` with its one channel slab: stride and
// dilation 1, zero padding, one group, enough input channels, and c_in
// dividing the slab's kc.
bool paddedGemmFits(const ConvGeometry& g, const ConvOcSlab& slab) noexcept;

// The whole convolution from zero-padded copies of the input, A read in place
// (conv2d_padded_gemm.cpp): xs and outs hold one whole image per batch; the
// slab's weights are packed in a K order of the path's own. False (nothing
// written) when the GEMM buffers cannot hold a padded row's stretch.
// Whether runIndirectGemm takes `g` with its one channel slab: the slab's
// kernels read A through pointers, taps adjacent along the width, zero
// padding, one group, enough input channels.
bool indirectGemmFits(const ConvGeometry& g, const ConvOcSlab& slab) noexcept;

// The whole convolution with A rows read in place through pointers
// (conv2d_indirect_gemm.cpp): xs and outs hold one whole image per batch; the
// slab's weights packed as packOcSlabs packs them. False (nothing written)
// when the GEMM buffers cannot hold the pointers and edge runs.
Result<bool> runIndirectGemm(const ConvExecCtx& ctx, const ConvGeometry& g, const ConvOcSlab& slab,
                             const ConvInputTile* xs, float* const* outs) noexcept;

Result<bool> runPaddedGemm(const ConvExecCtx& ctx, const ConvGeometry& g, const TensorMeta& w_m, const ConvOcSlab& slab,
                           const ConvInputTile* xs, float* const* outs) noexcept;


}  // namespace tazu::cpu
