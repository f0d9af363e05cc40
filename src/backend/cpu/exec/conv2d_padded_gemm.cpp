// Stride-1 2-D convolution multiplied straight out of a zero-padded copy of
// the input, without packing A row by row. On the padded grid the window of output
// position p starts at padded pixel p, and its taps of one kernel row are one
// run of k_w·c_in floats. When c_in divides kc, positions kc / c_in apart are
// rows exactly kc floats apart: the distance the kernels read packed A rows
// at. So each residue class of positions is one GEMM whose A lies in the copy
// already. Padded rows share their zero columns (a row's right padding is the
// next row's left padding), so positions run over the input width plus the
// wider of the two pads, and those past the output width are computed and
// dropped. A work item is a range of positions: it copies the padded stretch
// its windows cover into the worker's buffer, multiplies into C behind it and
// moves the kept positions to the output with the bias. The weights are
// packed with each kernel row's run inside one kc block where it fits, so a
// run is one call. Every element sums its kernel rows' runs (split at kc
// blocks when longer) in K order, whatever the split into items.
#include <algorithm>
#include <cstring>

#include "backend/cpu/exec/conv_tile_gemm.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

// One run of K: floats of A past the window's first padded pixel, K steps,
// and where its steps start in the packed weights.
struct PaddedSeg {
    size_t a_off = 0, kd = 0;
    const float* b = nullptr;
    size_t b_len = 0;
};

struct PaddedGemmTask {
    const ConvGeometry* g = nullptr;
    const ConvOcSlab* slab = nullptr;
    const ConvInputTile* xs = nullptr;  // one per batch image
    float* const* outs = nullptr;       // one per batch image
    size_t hp = 0, wp = 0, spacing = 0;
    const PaddedSeg* segs = nullptr;
    size_t n_segs = 0, span = 0, reach = 0, positions = 0, items = 0;
    MatmulScratch scratch;
    TaskErrors errors;
    std::atomic<size_t> next{0};

    // Padded positions [q0, q1) (over every batch image) into dst.
    void fill(float* dst, size_t q0, size_t q1) const noexcept {
        const size_t c = g->c_in, plane = hp * wp;
        for (size_t q = q0; q < q1;) {
            const size_t col = q % wp, len = std::min(wp - col, q1 - q);
            const size_t b = q / plane, ph = q % plane / wp;
            float* d = dst + (q - q0) * c;
            const int64_t ih = int64_t(ph) - int64_t(g->pad_top);
            // Columns [lo, hi) of this stretch hold input pixels.
            size_t lo = col, hi = col;
            // Windows of the last image's last row reach into the (zero)
            // image after it.
            if (b < g->batch && ih >= 0 && ih < int64_t(g->h_in)) {
                lo = std::clamp(g->pad_left, col, col + len);
                hi = std::clamp(g->pad_left + g->w_in, lo, col + len);
            }
            std::memset(d, 0, (lo - col) * c * sizeof(float));
            if (hi > lo)
                std::memcpy(d + (lo - col) * c, xs[b].vals + (size_t(ih) * g->w_in + lo - g->pad_left) * c,
                            (hi - lo) * c * sizeof(float));
            std::memset(d + (hi - col) * c, 0, (col + len - hi) * c * sizeof(float));
            q += len;
        }
    }

    Status runItem(std::span<uint8_t> buf, size_t item) const noexcept {
        const size_t oc = slab->oc_count, p0 = item * span, end = std::min(p0 + span, positions);
        // The windows of [p0, end) read padded positions [p0, end + reach).
        const size_t pad_floats = (span + reach) * g->c_in;
        TZ_ENSURE(buf.size() / sizeof(float) >= pad_floats + span * oc, Error::InvalidArgument);
        float* pad = reinterpret_cast<float*>(buf.data());
        float* c = pad + pad_floats;
        // The whole span even in the last item (zeros past the last image):
        // its residue classes run whole micro-panels, the rows past `end`
        // dropped, instead of the slower edge tiles.
        fill(pad, p0, p0 + span + reach);
        const float* pad_end = pad + pad_floats;
        const size_t ldc = spacing * oc, mr = slab->ks.tuning.mr;
        // Each residue class runs its kernel rows back to back, its C rows still cached.
        for (size_t r = 0; r < spacing && p0 + r < end; ++r) {
            const size_t m = std::min((end - p0 - r + spacing * mr - 1) / (spacing * mr) * mr, span / spacing);
            const size_t c_len = ((m - 1) * ldc + oc) * sizeof(float);
            for (size_t s = 0; s < n_segs; ++s) {
                const PaddedSeg& seg = segs[s];
                const float* a = pad + r * g->c_in + seg.a_off;
                const MatMulParams mp{m, oc, seg.kd, ldc, 1.0f, s == 0 ? 0.0f : 1.0f};
                TZ_TRY(fromCode(slab->ks.matmul_packed_ab(a, size_t(pad_end - a), seg.b, seg.b_len, mp,
                                                          reinterpret_cast<uint8_t*>(c + r * oc), c_len)));
            }
        }
        // Kept positions to the output, the bias added as the tile path adds
        // it: runs of one padded row at a time.
        const size_t plane = hp * wp;
        size_t b = p0 / plane, oh = p0 % plane / wp, ow = p0 % wp;
        for (size_t p = p0; p < end;) {
            const size_t len = std::min(wp - ow, end - p);
            if (oh < g->h_out && ow < g->w_out) {
                const size_t kept = std::min(len, g->w_out - ow);
                float* d = outs[b] + (oh * g->w_out + ow) * oc;
                if (slab->bias) copyBiasRowsF32(d, c + (p - p0) * oc, kept, oc, slab->bias);
                else std::memcpy(d, c + (p - p0) * oc, kept * oc * sizeof(float));
            }
            p += len;
            ow += len;
            if (ow == wp) ow = 0, oh = oh + 1 == hp ? (++b, 0) : oh + 1;
        }
        return ok();
    }
};

}  // namespace

bool paddedGemmFits(const ConvGeometry& g, const ConvOcSlab& slab) noexcept {
    const size_t kc = slab.ks.tuning.kc;
    // Short runs (few channels) cost more in calls than the packing they save.
    return g.stride_h == 1 && g.stride_w == 1 && g.dil_h == 1 && g.dil_w == 1 && !g.reflect && g.groups == 1 &&
           g.k_h * g.k_w > 1 && g.c_in >= 32 && kc % g.c_in == 0 && slab.oc_count == g.c_out && slab.ch0 == 0;
}

namespace {

// Where kernel row kh's run of `run` steps starts in the packed K order, and
// that order's length: a run no longer than kc that would straddle a block
// starts the next one instead (the steps skipped hold zero weights and are
// never multiplied). So does the last such run: the kernels take B from a
// step inside a block only when a whole block's panels follow it.
size_t runStarts(size_t k_h, size_t run, size_t kc, size_t* starts) noexcept {
    size_t at = 0;
    for (size_t kh = 0; kh < k_h; ++kh) {
        if (run <= kc && at % kc != 0 && (kh + 1 == k_h || at % kc + run > kc)) at += kc - at % kc;
        starts[kh] = at;
        at += run;
    }
    return at;
}

// The slab's weights packed in the order runStarts gives, from the cache when
// they are there; the reordered copy is built in `temp` when it fits (a GEMM
// buffer, already in memory), else in a buffer of its own.
Result<PackedWeights> packRuns(Allocator& a, const ConvGeometry& g, const TensorMeta& w_m, const ConvOcSlab& slab,
                               const size_t* starts, size_t k_len, std::span<uint8_t> temp) noexcept {
    const size_t oc = slab.oc_count, run = g.k_w * g.c_in, k_dim = g.k_h * run;
    const PackedWeightKey key = packedWeightKey(w_m, g.w, slab.ks, slab.oc_start, k_len, oc, 1);
    if (k_len == k_dim) return getOrCreatePackedWeights(slab.ks, key, slab.w, k_dim * oc);
    if (auto held = findPackedWeights(key)) return std::move(*held);
    const size_t len = TZ_TRY(checkedMul(k_len, oc));
    Buf<float> own;
    float* dense = reinterpret_cast<float*>(temp.data());
    if (temp.size() / sizeof(float) < len) {
        TZ_TRY(own.init(a, len));
        dense = own.data();
    }
    for (size_t kh = 0, at = 0; kh < g.k_h; at = starts[kh] + run, ++kh) {
        std::memset(dense + at * oc, 0, (starts[kh] - at) * oc * sizeof(float));
        std::memcpy(dense + starts[kh] * oc, slab.w + kh * run * oc, run * oc * sizeof(float));
    }
    return getOrCreatePackedWeights(slab.ks, key, dense, len);
}

}  // namespace

Result<bool> runPaddedGemm(const ConvExecCtx& ctx, const ConvGeometry& g, const TensorMeta& w_m, const ConvOcSlab& slab,
                           const ConvInputTile* xs, float* const* outs) noexcept {
    const F32Kernels& ks = slab.ks;
    const size_t kc = ks.tuning.kc, nr = ks.tuning.nr, mr = ks.tuning.mr, oc = slab.oc_count;
    TZ_ENSURE(nr && mr && kc && g.c_in && kc % g.c_in == 0 && slab.w, Error::InvalidArgument);
    // The right padding the output width implies; the zero columns after a
    // row's data: as many as the right padding needs beyond the next row's
    // left padding, and enough for every output column.
    TZ_ENSURE(g.w_out + g.k_w - 1 >= g.pad_left + g.w_in, Error::InvalidArgument);
    const size_t pad_r = g.w_out + g.k_w - 1 - g.pad_left - g.w_in;
    const size_t tail = std::max(pad_r - std::min(pad_r, g.pad_left), pad_r - std::min(pad_r, g.k_w - 1));
    PaddedGemmTask t;
    t.g = &g;
    t.slab = &slab;
    t.xs = xs;
    t.outs = outs;
    t.hp = g.h_out + g.k_h - 1;
    t.wp = g.pad_left + g.w_in + tail;
    t.spacing = kc / g.c_in;
    const size_t plane = TZ_TRY(checkedMul(t.hp, t.wp));
    t.positions = (g.batch - 1) * plane + (g.h_out - 1) * t.wp + g.w_out;
    t.reach = (g.k_h - 1) * t.wp + g.k_w - 1;

    // Runs of one kernel row each, split where a packed K block ends.
    const size_t run = g.k_w * g.c_in;
    Buf<size_t> starts;
    TZ_TRY(starts.init(*ctx.allocator, g.k_h));
    const size_t k_len = runStarts(g.k_h, run, kc, starts.data());
    const bool par = gemmLoopParallel(ctx, 2);
    SerialScratch own;
    const std::span<uint8_t> serial = par ? std::span<uint8_t>() : TZ_TRY(own.get(ctx));
    const PackedWeights packed =
        TZ_TRY(packRuns(*ctx.allocator, g, w_m, slab, starts.data(), k_len, par ? ctx.matmul_scratch[0] : serial));
    const size_t total_b = packed.blockCount() * packed.blockElems();
    TZ_ENSURE(packed.blockCount() * kc >= k_len, Error::InvalidArgument);
    Buf<PaddedSeg> segs;
    TZ_TRY(segs.init(*ctx.allocator, g.k_h * (run / kc + 2)));
    size_t n = 0;
    for (size_t kh = 0; kh < g.k_h; ++kh)
        for (size_t k0 = starts[kh], k_end = k0 + run; k0 < k_end;) {
            const size_t kd = std::min(k_end, (k0 / kc + 1) * kc) - k0;
            const size_t b_at = k0 / kc * packed.blockElems() + k0 % kc * nr;
            segs[n++] = {kh * t.wp * g.c_in + (k0 - starts[kh]), kd, packed.blocks() + b_at, total_b - b_at};
            k0 += kd;
        }
    t.segs = segs.data();
    t.n_segs = n;

    // Items of `m` rows a residue class: C and the padded stretch fit the
    // smallest worker buffer.
    size_t buf_floats = serial.size() / sizeof(float);
    if (par) {
        buf_floats = SIZE_MAX;
        for (size_t w = 0; w < ctx.thread_count; ++w)
            buf_floats = std::min(buf_floats, ctx.matmul_scratch[w].size() / sizeof(float));
    }
    const size_t reach_floats = TZ_TRY(checkedMul(t.reach, g.c_in));
    // Rows too wide for the buffers: the packing path takes the step.
    if (buf_floats <= reach_floats) return false;
    const size_t fit = std::min<size_t>((buf_floats - reach_floats) / (t.spacing * (g.c_in + oc)) / mr * mr, 144);
    if (fit == 0) return false;
    // The block whose busiest worker has the fewest rows to run, a micro-panel
    // of calls counted per item; three items a worker at least where the rows
    // allow, so a worker the system holds back delays little.
    const size_t rows = (t.positions + t.spacing - 1) / t.spacing, workers = par ? ctx.thread_count : 1;
    size_t m_blk = fit, best = SIZE_MAX;
    for (size_t m = std::min(fit, 2 * mr); m <= fit; m += mr) {
        const size_t n_items = (rows + m - 1) / m;
        if (workers > 1 && n_items < 3 * workers && m > 2 * mr) break;
        const size_t cost = (n_items + workers - 1) / workers * (m + mr);
        if (cost < best) best = cost, m_blk = m;
    }
    t.span = m_blk * t.spacing;
    t.items = (t.positions + t.span - 1) / t.span;

    TZ_TRY(runClaimedItems(ctx, t, par, serial));
    return true;
}

}  // namespace tazu::cpu
