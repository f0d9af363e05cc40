// 2-D convolution whose GEMM reads its A rows straight out of the input: a
// row per output pixel, found through a pointer per kernel row (taps adjacent
// along the width, so a kernel row's window is one run of k_w·c_in floats).
// Runs that leave the input at the top or bottom are null (the kernels skip
// a tile of them); runs of the few edge columns that leave it at the sides
// are built per work item, zeros in place of the padding. Nothing else is
// copied: no padded input, no packed A, and the kernels write each output
// element once, bias included. A work item is a block of one image's output
// pixels; its pointers and edge runs live in the worker's GEMM buffer. Every
// element is one chain over K in order whatever the split into items.
#include <algorithm>
#include <cstring>

#include "backend/cpu/exec/conv_tile_gemm.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

// Output columns whose windows leave the input's width: [0, left) and
// [right, w_out).
struct EdgeColumns {
    size_t left = 0, right = 0;

    size_t count(size_t w_out) const noexcept { return left + (w_out - right); }
    // Slot of column ow among the edge columns, or SIZE_MAX for an inner one.
    size_t slot(size_t ow) const noexcept { return ow < left ? ow : ow >= right ? left + ow - right : SIZE_MAX; }
};

EdgeColumns edgeColumns(const ConvGeometry& g) noexcept {
    EdgeColumns e;
    // First column whose window starts inside, and first whose window ends past the input.
    e.left = std::min(g.w_out, (g.pad_left + g.stride_w - 1) / g.stride_w);
    size_t right = g.w_in + g.pad_left >= g.k_w ? (g.w_in + g.pad_left - g.k_w) / g.stride_w + 1 : 0;
    e.right = std::clamp(right, e.left, g.w_out);
    return e;
}

// The run of edge column ow in input row ih: each tap's channels, zeros
// where the tap falls in the padding.
void fillEdgeRun(const ConvGeometry& g, const ConvInputTile& x, size_t ow, size_t ih, float* dst) noexcept {
    for (size_t kw = 0; kw < g.k_w; ++kw, dst += g.c_in) {
        const int64_t iw = int64_t(ow * g.stride_w + kw) - int64_t(g.pad_left);
        if (iw < 0 || iw >= int64_t(g.w_in)) std::memset(dst, 0, g.c_in * sizeof(float));
        else std::memcpy(dst, x.vals + (ih * g.w_in + size_t(iw)) * g.c_in, g.c_in * sizeof(float));
    }
}

// Input rows [lo, hi) that the windows of output rows [oh0, oh1] reach.
struct RowBand {
    size_t lo = 0, hi = 0;
};

RowBand inputRows(const ConvGeometry& g, size_t oh0, size_t oh1) noexcept {
    const int64_t lo = int64_t(oh0 * g.stride_h) - int64_t(g.pad_top);
    const int64_t hi = int64_t(oh1 * g.stride_h + (g.k_h - 1) * g.dil_h) - int64_t(g.pad_top) + 1;
    RowBand r;
    r.lo = size_t(std::clamp<int64_t>(lo, 0, int64_t(g.h_in)));
    r.hi = size_t(std::clamp<int64_t>(hi, int64_t(r.lo), int64_t(g.h_in)));
    return r;
}

struct IndirectGemmTask {
    const ConvGeometry* g = nullptr;
    const ConvOcSlab* slab = nullptr;
    const ConvInputTile* xs = nullptr;  // one per batch image
    float* const* outs = nullptr;       // one per batch image
    EdgeColumns edges;
    size_t n_edge = 0, run = 0, hw = 0, m_blk = 0, items_per_image = 0, items = 0;
    size_t side_at = 0;  // bytes of a buffer before its edge runs
    MatmulScratch scratch;
    TaskErrors errors;
    std::atomic<size_t> next{0};

    static constexpr size_t kMaxPieces = 64;

    // Where the windows of output columns [ow0, ow0 + len) of image b start
    // in input row ih; the edge runs of input row ih at `edge_row`.
    void rowStarts(size_t b, int64_t ih, const float* edge_row, size_t ow0, size_t len,
                   const float** dst) const noexcept {
        if (ih < 0 || ih >= int64_t(g->h_in)) {
            std::fill(dst, dst + len, nullptr);
            return;
        }
        const float* in_row = xs[b].vals + size_t(ih) * g->w_in * g->c_in;
        for (size_t i = 0, ow = ow0; i < len; ++i, ++ow) {
            const size_t e = edges.slot(ow);
            dst[i] = e != SIZE_MAX ? edge_row + e * run : in_row + (ow * g->stride_w - g->pad_left) * g->c_in;
        }
    }

    Status runItem(std::span<uint8_t> buf, size_t item) const noexcept {
        const size_t b = item / items_per_image, p0 = item % items_per_image * m_blk;
        const size_t m = std::min(m_blk, hw - p0);
        // The edge runs of every input row the item's windows reach.
        const RowBand band = inputRows(*g, p0 / g->w_out, (p0 + m - 1) / g->w_out);
        const size_t side_floats = (band.hi - band.lo) * n_edge * run;
        TZ_ENSURE(buf.size() >= side_at && (buf.size() - side_at) / sizeof(float) >= side_floats,
                  Error::InvalidArgument);
        const float** rows = reinterpret_cast<const float**>(buf.data());
        float* side = reinterpret_cast<float*>(buf.data() + side_at);
        for (size_t ih = band.lo; ih < band.hi; ++ih)
            for (size_t e = 0; e < n_edge; ++e)
                fillEdgeRun(*g, xs[b], e < edges.left ? e : edges.right + (e - edges.left), ih,
                            side + ((ih - band.lo) * n_edge + e) * run);
        for (size_t kh = 0; kh < g->k_h; ++kh) {
            const float** dst = rows + kh * m_blk;
            // Runs of one output row at a time.
            for (size_t r = 0, oh = p0 / g->w_out, ow = p0 % g->w_out; r < m; ++oh, ow = 0) {
                const size_t len = std::min(g->w_out - ow, m - r);
                const int64_t ih = int64_t(oh * g->stride_h + kh * g->dil_h) - int64_t(g->pad_top);
                const float* edge_row = side + (size_t(std::max<int64_t>(ih, int64_t(band.lo))) - band.lo) * n_edge * run;
                rowStarts(b, ih, edge_row, ow, len, dst + r);
                r += len;
            }
        }
        // The pieces of K: each kernel row's run, split where a packed K block ends.
        const size_t kc = slab->ks.tuning.kc, nr = slab->ks.tuning.nr, oc = slab->oc_count;
        const size_t total_b = slab->packed.blockCount() * slab->packed.blockElems();
        IndirectSegment pieces[kMaxPieces];
        size_t n = 0;
        for (size_t kh = 0; kh < g->k_h; ++kh)
            for (size_t k0 = kh * run, k_end = k0 + run; k0 < k_end;) {
                const size_t kd = std::min(k_end, (k0 / kc + 1) * kc) - k0;
                const size_t b_at = k0 / kc * slab->packed.blockElems() + k0 % kc * nr;
                TZ_ENSURE(n < kMaxPieces && b_at < total_b, Error::InvalidArgument);
                pieces[n++] = {rows + kh * m_blk, k0 - kh * run, kd, slab->packed.blocks() + b_at, total_b - b_at};
                k0 += kd;
            }
        float* c = outs[b] + p0 * oc;
        return fromCode(slab->ks.matmul_indirect(pieces, n, m, oc, slab->bias, c, oc, m * oc));
    }
};

// Bytes of a worker's buffer that an item of m pixels needs at most: its
// pointers (rounded to a cache line), then its edge runs.
size_t itemBytes(const ConvGeometry& g, size_t m, size_t n_edge, size_t run, size_t* side_at) noexcept {
    *side_at = (g.k_h * m * sizeof(const float*) + 63) / 64 * 64;
    // An item starting at a row's last column spans the most output rows.
    const size_t spans = std::min(g.h_out, (m + g.w_out - 2) / g.w_out + 1);
    const size_t rows = std::min(g.h_in, (spans - 1) * g.stride_h + (g.k_h - 1) * g.dil_h + 1);
    return *side_at + rows * n_edge * run * sizeof(float);
}

}  // namespace

bool indirectGemmFits(const ConvGeometry& g, const ConvOcSlab& slab) noexcept {
    return slab.ks.matmul_indirect && g.dil_w == 1 && !g.reflect && g.groups == 1 && g.k_h * g.k_w > 1 &&
           g.c_in >= 16 && slab.oc_count == g.c_out && slab.ch0 == 0 && g.stride_h && g.stride_w;
}

Result<bool> runIndirectGemm(const ConvExecCtx& ctx, const ConvGeometry& g, const ConvOcSlab& slab,
                             const ConvInputTile* xs, float* const* outs) noexcept {
    const size_t kc = slab.ks.tuning.kc, nr = slab.ks.tuning.nr;
    TZ_ENSURE(kc && nr && slab.ks.matmul_indirect && slab.packed.blocks(), Error::InvalidArgument);
    TZ_ENSURE(g.h_out && g.w_out && g.k_h && g.k_w, Error::InvalidArgument);
    IndirectGemmTask t;
    t.g = &g;
    t.slab = &slab;
    t.xs = xs;
    t.outs = outs;
    t.edges = edgeColumns(g);
    t.n_edge = t.edges.count(g.w_out);
    t.run = TZ_TRY(checkedMul(g.k_w, g.c_in));
    t.hw = TZ_TRY(checkedMul(g.h_out, g.w_out));
    // More pieces than the item holds on its stack: the packing path takes the step.
    if (g.k_h * (t.run / kc + 2) > IndirectGemmTask::kMaxPieces) return false;
    // An item's edge runs, whatever its rows, stay within this.
    TZ_TRY(checkedMul(TZ_TRY(checkedMul(g.h_in, t.n_edge)), TZ_TRY(checkedMul(t.run, sizeof(float)))));

    const bool par = gemmLoopParallel(ctx, 2);
    SerialScratch own;
    const std::span<uint8_t> serial = par ? std::span<uint8_t>() : TZ_TRY(own.get(ctx));
    size_t least = serial.size();
    if (par) {
        least = SIZE_MAX;
        for (size_t w = 0; w < ctx.thread_count; ++w) least = std::min(least, ctx.matmul_scratch[w].size());
    }
    // Items of m_blk pixels of one image, whole eight-row tiles, as many as
    // the smallest buffer takes: the block whose busiest worker has the
    // fewest rows (an item's own work, its pointers and edge runs, counted
    // as two rows); three items a worker at least where the rows allow, so a
    // worker the system holds back delays little.
    constexpr size_t kTileRows = 8, kItemRows = 2, kMaxBlock = 1024;
    const size_t workers = par ? ctx.thread_count : 1;
    size_t side_at = 0, m_blk = 0, best = SIZE_MAX;
    const size_t top = std::min(kMaxBlock, (t.hw + kTileRows - 1) / kTileRows * kTileRows);
    for (size_t m = kTileRows; m <= top; m += kTileRows) {
        if (itemBytes(g, m, t.n_edge, t.run, &side_at) > least) break;
        const size_t n_items = g.batch * ((t.hw + m - 1) / m);
        if (workers > 1 && n_items < 3 * workers && m > 2 * kTileRows && m_blk) break;
        const size_t cost = (n_items + workers - 1) / workers * (m + kItemRows);
        if (workers == 1 || cost < best) best = cost, m_blk = m;
    }
    // Not even one tile's pointers and edge runs fit: the packing path takes the step.
    if (m_blk == 0) return false;
    itemBytes(g, m_blk, t.n_edge, t.run, &t.side_at);
    t.m_blk = m_blk;
    t.items_per_image = (t.hw + m_blk - 1) / m_blk;
    t.items = TZ_TRY(checkedMul(g.batch, t.items_per_image));

    TZ_TRY(runClaimedItems(ctx, t, par, serial));
    return true;
}

}  // namespace tazu::cpu
