// The data-movement steps on a GPU: whole-tile copies, reshape and re-tile,
// 2-D transpose, N-d slice and concatenation. They only record work.
#include <cstring>

#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/view_kernels.h"

namespace tazu::gpu_exec {

namespace {

// Bounds how many separate copies a slice of a split source may record; multiTileEligible sends
// larger cases through scratch.
inline constexpr size_t kMaxCopyRuns = 8192;

bool fitsU32(uint64_t v) noexcept { return v <= UINT32_MAX; }

// Multiplies the extents of axes [from, to). An empty range gives 1, so axis 0 has an outer count
// of 1 and the last axis an inner count of 1.
size_t product(std::span<const size_t> v, size_t from, size_t to) noexcept {
    size_t p = 1;
    for (size_t d = from; d < to; ++d) p *= v[d];
    return p;
}

// Two borrowed tiles, source for reading and destination for writing, that are given back together
// by releasePair.
struct Pair {
    PackedTile src, dst;
};

// Both single packed tiles; the source is released when the destination fails.
Result<Pair> acquirePair(const Ctx& c, uint32_t src, uint32_t dst) noexcept {
    PackedTile s = TZ_TRY(acquirePacked(c, src, false));
    auto d = acquirePacked(c, dst, true);
    if (!d) {
        releasePacked(c, s, false);
        return fail(d.error());
    }
    return Pair{s, *d};
}

void releasePair(const Ctx& c, const Pair& p) noexcept {
    releasePacked(c, p.dst, true);
    releasePacked(c, p.src, false);
}

BufRef refOf(const Ctx& c, const PackedTile& p) noexcept { return c.devmem->refFor(p.tile.handle); }

// Reads the window of a slice out of one packed buffer into every tile of
// the destination.
Status sliceGatherFromBuffer(const Ctx& c, Frame& f, BufRef src, uint64_t src_len, std::span<const size_t> src_shape,
                             const StepSliceNDScalar& s, const TensorMeta& dm, size_t w) noexcept {
    // w is the number of elements in a 4-byte word. One-byte types would give 4, and there is no
    // kernel for them.
    TZ_ENSURE(w == 1 || w == 2, Error::Unsupported);
    const size_t rank = s.rank;
    size_t stride[8];
    // Strides follow the source shape while the extents come from the destination tiles; that
    // difference is what cuts the window out.
    TZ_TRY(packedStrides(src_shape.data(), rank, stride));
    // Checked once for the whole window, before any tile is borrowed, so that no gather reads past
    // an axis of the source.
    for (size_t d = 0; d < rank; ++d) TZ_ENSURE(s.starts[d] + dm.shape[d] <= src_shape[d], Error::ExecutionFailed);
    const size_t tiles = totalTiles(dm).value_or(0);
    for (size_t t = 0; t < tiles; ++t) {
        size_t extent[8];
        // For a source of 10 elements sliced from 3 into tiles of 4, destination tile 1 has origin
        // 4 and therefore base 3 + 4 = 7.
        const GatherParams p =
            TZ_TRY(tileRegion(dm, t, rank, dm.shape.data(), dm.tile_shape.data(), stride, s.starts, extent));
        auto tr = c.store.acquireTileDeviceMutLinear(s.dst, t);
        TZ_ENSURE(tr, Error::ExecutionFailed);
        Status st = storageBindingFits(*c.gpu, tr->len) ? ok() : fail(Error::Unsupported);
        if (st)
            st = recordGather(c, f, src, src_len, c.devmem->refFor(tr->handle), tr->len, p,
                              w == 1 ? view_kernel : view_f16_kernel, w == 1 ? "gather_nd_u32" : "gather_nd_f16");
        // Released whether or not recording worked; the error is passed on afterwards.
        c.store.releaseMut(tr->token);
        TZ_TRY(st);
    }
    return ok();
}

// Slices between two single tiles with one word gather, using the extents of the borrowed tiles.
// Failures collect in st so that both tiles reach releasePair at the end.
Status sliceWordGather(const Ctx& c, Frame& f, const StepSliceNDScalar& s, size_t w) noexcept {
    Pair pr = TZ_TRY(acquirePair(c, s.src, s.dst));
    const size_t rank = s.rank;
    size_t sext[8], dext[8], start[8];
    Status st = ok();
    uint64_t total = 1;
    for (size_t d = 0; d < rank && st; ++d) {
        sext[d] = pr.src.tile.shape_mem[d];
        dext[d] = pr.dst.tile.shape_mem[d];
        start[d] = s.starts[d];
        if (start[d] + dext[d] > sext[d]) st = fail(Error::ExecutionFailed);
    }
    // Counted in elements, before the last axis is rescaled to words, because it is compared with
    // dst.elems below.
    for (size_t d = 0; d < rank && st; ++d) total *= dext[d];
    if (st && w > 1) {
        const size_t l = rank - 1;
        // Window edges must fall on word boundaries. For f16, a source row of 8, a window of 4 and
        // a start of 2 become 4, 2 and 1 words.
        if (sext[l] % w || dext[l] % w || start[l] % w) {
            st = fail(Error::Unsupported);
        } else {
            sext[l] /= w;
            dext[l] /= w;
            start[l] /= w;
        }
    }
    if (st && pr.dst.elems < total) st = fail(Error::ExecutionFailed);
    GatherParams p;
    if (st) {
        p.rank = uint32_t(rank);
        uint64_t sz = 1, base = 0, words = 1;
        // Builds strides from the source extents, last axis first. Source {4, 6}, window {2, 3}
        // and start {1, 2} give strides {6, 1}, base 2 + 6 = 8 and 6 words.
        for (size_t d = rank; d-- > 0;) {
            // The loop runs on after a failure and may store truncated values, but the dispatch
            // below is skipped once st holds an error.
            if (!fitsU32(sz) || !fitsU32(dext[d])) st = fail(Error::Unsupported);
            p.sstride[d] = uint32_t(sz);
            p.dshape[d] = uint32_t(dext[d]);
            base += start[d] * sz;
            words *= dext[d];
            sz *= sext[d];
        }
        if (!fitsU32(base) || !fitsU32(words)) st = fail(Error::Unsupported);
        p.base = uint32_t(base);
        p.total = uint32_t(words);
    }
    if (st)
        st = recordGather(c, f, refOf(c, pr.src), pr.src.tile.len, refOf(c, pr.dst), pr.dst.tile.len, p, view_kernel,
                          "gather_nd_u32");
    releasePair(c, pr);
    return st;
}

// The one source axis split into more than one tile, if exactly one is.
std::optional<size_t> singleSplitDim(const TensorMeta& m) noexcept {
    std::optional<size_t> found;
    for (size_t d = 0; d < m.tile_counts.size(); ++d)
        if (m.tile_counts[d] > 1) {
            // A second split axis gives the same empty result as no split at all, so callers
            // cannot tell the two apart.
            if (found) return std::nullopt;
            found = d;
        }
    return found;
}

bool multiTileEligible(const StepSliceNDScalar& s, const TensorMeta& sm, const TensorMeta& dm, size_t w) noexcept {
    auto sp = singleSplitDim(sm);
    if (!sp || totalTiles(dm).value_or(0) != 1 || sm.tile_shape[*sp] == 0) return false;
    // Axes before the split must be taken whole, because sliceMultiTile uses one outer index for
    // both source and destination.
    for (size_t d = 0; d < *sp; ++d)
        if (s.starts[d] != 0 || dm.shape[d] != sm.shape[d]) return false;
    // More copy runs than one step may record go through scratch instead.
    const size_t outer = product(sm.shape, 0, *sp);
    // The outer count is tested before it is multiplied by the tile count. The last condition
    // makes a single step along the split axis a whole number of words, which keeps the run
    // offsets and lengths 4-byte aligned.
    return outer <= kMaxCopyRuns && outer * sm.tile_counts[*sp] <= kMaxCopyRuns &&
           product(sm.shape, *sp + 1, sm.rank) % w == 0;
}

Status sliceMultiTile(const Ctx& c, Frame& f, const StepSliceNDScalar& s, const TensorMeta& sm, const TensorMeta& dm,
                      size_t e) noexcept {
    // The dereference relies on multiTileEligible having found exactly one split axis.
    const size_t sp = *singleSplitDim(sm);
    const size_t outer = product(sm.shape, 0, sp), inner = product(sm.shape, sp + 1, sm.rank);
    const size_t start = s.starts[sp], extent = dm.shape[sp];
    TZ_ENSURE(start + extent <= sm.shape[sp], Error::ExecutionFailed);
    const size_t tw = sm.tile_shape[sp], n = sm.tile_counts[sp];
    TZ_ENSURE(n * outer <= kMaxCopyRuns, Error::Unsupported);
    PackedTile dst = TZ_TRY(acquirePacked(c, s.dst, true));
    Status st = dst.elems >= outer * extent * inner ? ok() : fail(Error::ExecutionFailed);
    // Bytes covered by one step along the split axis; the offsets and lengths below are multiples
    // of it.
    const uint64_t ie = inner * e;
    for (size_t t = 0; t < n && st; ++t) {
        // Intersects the tile's range with the window. For an axis of 10 in tiles of 4 and a
        // window [3, 8), tile 0 supplies [3, 4), tile 1 supplies [4, 8), and tile 2 starts at 8
        // and is skipped before it is borrowed.
        const size_t lo_t = t * tw;
        const size_t this_tw = tw < sm.shape[sp] - lo_t ? tw : sm.shape[sp] - lo_t;
        const size_t lo = start > lo_t ? start : lo_t;
        const size_t hi = lo_t + this_tw < start + extent ? lo_t + this_tw : start + extent;
        if (hi <= lo) continue;
        // The other axes have a single tile, so their coordinates stay 0.
        size_t coords[8] = {};
        coords[sp] = t;
        auto idx = encodeTileIndex(sm, {coords, sm.rank});
        auto src = idx ? c.store.acquireTileDeviceConstLinear(s.src, *idx) : fail(Error::ExecutionFailed);
        if (!src) {
            st = fail(Error::ExecutionFailed);
            break;
        }
        // Recorded in st instead of returned, so the source tile still gets released below.
        if (!storageBindingFits(*c.gpu, src->len)) st = fail(Error::Unsupported);
        for (size_t o = 0; o < outer && st; ++o) {
            // Source rows are this_tw wide, since a cut edge tile packs to its own width, and
            // destination rows are extent wide. For tile 1 of the example above with ie = 4, row o
            // = 1 reads at (4 + 4 - 4) * 4 = 16 and writes at (5 + 4 - 3) * 4 = 24.
            const uint64_t so = (o * this_tw + lo - lo_t) * ie, dof = (o * extent + lo - start) * ie;
            const uint64_t len = (hi - lo) * ie;
            if (so + len > src->len || dof + len > dst.tile.len)
                st = fail(Error::ExecutionFailed);
            else
                st = recordContiguousCopy(c, f, c.devmem->refFor(src->handle), so, refOf(c, dst), dof, len);
        }
        c.store.releaseConst(src->token);
    }
    releasePacked(c, dst, true);
    return st;
}

}  // namespace

// Copies tile by tile, pairing source and destination by linear index, so both tensors need the
// same tiling. The count comes from the destination.
Status execCopy(const Ctx& c, Frame& f, const StepCopyTiled& s) noexcept {
    auto dm = c.store.meta(s.dst);
    TZ_ENSURE(dm, Error::ExecutionFailed);
    const size_t n = totalTiles(*dm).value_or(0);
    WgpuDeviceMemory& mem = *c.devmem;
    for (size_t t = 0; t < n; ++t) {
        auto src = c.store.acquireTileDeviceConstLinear(s.src, t);
        TZ_ENSURE(src, Error::ExecutionFailed);
        auto dst = c.store.acquireTileDeviceMutLinear(s.dst, t);
        if (!dst) {
            c.store.releaseConst(src->token);
            return fail(Error::ExecutionFailed);
        }
        // Tiles of unequal byte length do not match in layout, so the step is refused rather than
        // cut short.
        Status st = src->len == dst->len ? ok() : fail(Error::Unsupported);
        // WebGPU buffer copies need sizes in multiples of 4, so the length and both capacities are
        // rounded up.
        if (st)
            st = f.recordCopy(mem.bufFor(src->handle), alignUp4(mem.sizeOf(src->handle)), 0, mem.bufFor(dst->handle),
                              alignUp4(mem.sizeOf(dst->handle)), 0, alignUp4(src->len));
        c.store.releaseMut(dst->token);
        c.store.releaseConst(src->token);
        // Keeps Unsupported and folds other errors into ExecutionFailed.
        if (!st) return fail(st.error() == Error::Unsupported ? Error::Unsupported : Error::ExecutionFailed);
    }
    return ok();
}

// Reshapes or re-tiles by keeping the row-major element order. Two single tiles copy straight
// across; with one single tile, that tile acts as the packed buffer for the other tensor; with
// both split, the data passes through scratch.
Status execPackedCopy(const Ctx& c, Frame& f, uint32_t dst, uint32_t src) noexcept {
    auto dm = c.store.meta(dst);
    auto sm = c.store.meta(src);
    TZ_ENSURE(dm && sm, Error::ExecutionFailed);
    TZ_ENSURE(dm->dtype == sm->dtype, Error::Unsupported);
    const size_t dn = totalTiles(*dm).value_or(0), sn = totalTiles(*sm).value_or(0);
    const size_t e = scalarBytes(sm->dtype);
    if (dn == 1 && sn == 1) {
        // Block-quantized types, whose e is 0, are turned away inside acquirePair, so this branch
        // needs no test of its own.
        Pair pr = TZ_TRY(acquirePair(c, src, dst));
        const uint64_t bytes = uint64_t(pr.src.elems) * e;
        Status st = pr.src.elems == pr.dst.elems && bytes % 4 == 0 ? ok() : fail(Error::Unsupported);
        if (st && (bytes > alignUp4(pr.src.tile.len) || bytes > alignUp4(pr.dst.tile.len)))
            st = fail(Error::ExecutionFailed);
        if (st) st = recordContiguousCopy(c, f, refOf(c, pr.src), 0, refOf(c, pr.dst), 0, bytes);
        releasePair(c, pr);
        return st;
    }
    TZ_ENSURE(e != 0 && 4 % e == 0, Error::Unsupported);
    // Shapes may differ but element counts may not, as elements are matched by their flat
    // position.
    TZ_ENSURE(product(sm->shape, 0, sm->shape.size()) == product(dm->shape, 0, dm->shape.size()), Error::Unsupported);
    const size_t per_word = 4 / e;
    if (sn == 1 || dn == 1) {
        // from_src settles the access mode and the direction together: a single source is read to
        // fill the destination's tiles, and a single destination is written from the source's
        // tiles.
        const bool from_src = sn == 1;
        const uint32_t single = from_src ? src : dst;
        auto t = from_src ? c.store.acquireTileDeviceConstLinear(single, 0) : c.store.acquireTileDeviceMutLinear(single, 0);
        TZ_ENSURE(t, Error::ExecutionFailed);
        const BufRef b = c.devmem->refFor(t->handle);
        Status st = b.buf ? gatherScatterTiles(c, f, from_src ? *dm : *sm, from_src ? dst : src, b, alignUp4(t->len),
                                               from_src, per_word)
                          : fail(Error::ExecutionFailed);
        from_src ? c.store.releaseConst(t->token) : c.store.releaseMut(t->token);
        return st;
    }
    // Scratch must hold the whole tensor and be bindable as one storage buffer.
    const uint64_t bytes = product(sm->shape, 0, sm->shape.size()) * e;
    TZ_ENSURE(storageBindingFits(*c.gpu, bytes), Error::Unsupported);
    const BufRef scratch = TZ_TRY(c.scratch->ensure(*c.gpu, bytes));
    // The scatter into scratch has to be recorded before the gather that reads it.
    TZ_TRY(gatherScatterTiles(c, f, *sm, src, scratch, alignUp4(bytes), false, per_word));
    return gatherScatterTiles(c, f, *dm, dst, scratch, alignUp4(bytes), true, per_word);
}

Status execTranspose2D(const Ctx& c, Frame& f, uint32_t dst, uint32_t src) noexcept {
    auto sm = c.store.meta(src);
    auto dm = c.store.meta(dst);
    TZ_ENSURE(sm && dm, Error::ExecutionFailed);
    TZ_ENSURE(sm->dtype == dm->dtype, Error::Unsupported);
    const size_t e = scalarBytes(sm->dtype);
    TZ_ENSURE(e == 4 || e == 2, Error::Unsupported);
    TZ_ENSURE(sm->rank == 2 && dm->rank == 2, Error::Unsupported);
    const size_t m = sm->shape[0], n = sm->shape[1];
    TZ_ENSURE(dm->shape[0] == n && dm->shape[1] == m, Error::Unsupported);
    Pair pr = TZ_TRY(acquirePair(c, src, dst));
    Status st = pr.src.elems >= m * n && pr.dst.elems >= m * n ? ok() : fail(Error::ExecutionFailed);
    if (st && !fitsU32(m * n)) st = fail(Error::Unsupported);
    if (st) {
        // Walks the destination in its own n by m order and strides through the source: a
        // destination row step moves 1 element, a column step moves n. For a 2 by 3 source, flat
        // index 3 is destination row 1, column 1, which reads source element 1 + 3 = 4.
        GatherParams p;
        p.total = uint32_t(m * n);
        p.rank = 2;
        p.dshape[0] = uint32_t(n);
        p.dshape[1] = uint32_t(m);
        p.sstride[0] = 1;
        p.sstride[1] = uint32_t(n);
        st = recordGather(c, f, refOf(c, pr.src), pr.src.tile.len, refOf(c, pr.dst), pr.dst.tile.len, p,
                          e == 4 ? view_kernel : view_f16_kernel, e == 4 ? "gather_nd_u32" : "gather_nd_f16");
    }
    releasePair(c, pr);
    return st;
}

// Chooses among four routes: direct runs from a source split on one axis, a detour through scratch
// for other split sources, a per-tile gather from a single source, and a word gather between two
// single tiles.
Status execSliceND(const Ctx& c, Frame& f, const StepSliceNDScalar& s) noexcept {
    auto sm = c.store.meta(s.src);
    auto dm = c.store.meta(s.dst);
    TZ_ENSURE(sm && dm, Error::ExecutionFailed);
    TZ_ENSURE(sm->dtype == dm->dtype, Error::Unsupported);
    const size_t e = scalarBytes(sm->dtype);
    TZ_ENSURE(e != 0, Error::Unsupported);
    TZ_ENSURE(s.rank >= 1 && s.rank <= 8 && sm->rank == s.rank && dm->rank == s.rank, Error::Unsupported);
    const size_t w = 4 / e;
    const size_t sn = totalTiles(*sm).value_or(0), dn = totalTiles(*dm).value_or(0);
    if (sn > 1) {
        if (multiTileEligible(s, *sm, *dm, w)) return sliceMultiTile(c, f, s, *sm, *dm, e);
        // The whole source is packed into scratch, not just the window, so the size limit applies
        // to the full tensor.
        uint64_t bytes = e;
        for (size_t d : sm->shape) bytes *= d;
        TZ_ENSURE(bytes % 4 == 0 && storageBindingFits(*c.gpu, bytes), Error::Unsupported);
        const BufRef scratch = TZ_TRY(c.scratch->ensure(*c.gpu, bytes));
        TZ_TRY(gatherScatterTiles(c, f, *sm, s.src, scratch, bytes, false, w));
        return sliceGatherFromBuffer(c, f, scratch, bytes, sm->shape, s, *dm, w);
    }
    const size_t l = s.rank - 1;
    // An odd row length or start puts a window or row edge in the middle of a word, so such slices
    // move as f16 elements instead of words.
    const bool odd_f16 = sm->dtype == DType::f16 && (sm->shape[l] % 2 || dm->shape[l] % 2 || s.starts[l] % 2);
    if (dn > 1 || odd_f16) {
        PackedTile src = TZ_TRY(acquirePacked(c, s.src, false));
        Status st = sliceGatherFromBuffer(c, f, refOf(c, src), src.tile.len, sm->shape, s, *dm, w);
        releasePacked(c, src, false);
        return st;
    }
    return sliceWordGather(c, f, s, w);
}

Status execConcat(const Ctx& c, Frame& f, const StepConcatScalar& s) noexcept {
    auto om = c.store.meta(s.out);
    TZ_ENSURE(om, Error::ExecutionFailed);
    const size_t e = scalarBytes(om->dtype);
    TZ_ENSURE(e == 4 || e == 2, Error::Unsupported);
    TZ_ENSURE(s.axis < om->rank && s.input_count <= MAX_CONCAT_INPUTS, Error::Unsupported);
    // The output is seen as outer blocks, each holding out_axis slices of inner elements.
    const size_t outer = product(om->shape, 0, s.axis), inner = product(om->shape, s.axis + 1, om->rank);
    const size_t out_axis = om->shape[s.axis];
    size_t sum = 0;
    // This pass checks every input before the output is borrowed, so its early returns have
    // nothing to release.
    for (size_t i = 0; i < s.input_count; ++i) {
        auto im = c.store.meta(s.inputs[i]);
        TZ_ENSURE(im, Error::ExecutionFailed);
        TZ_ENSURE(im->dtype == om->dtype && im->rank == om->rank, Error::Unsupported);
        for (size_t d = 0; d < om->rank; ++d) TZ_ENSURE(d == s.axis || im->shape[d] == om->shape[d], Error::Unsupported);
        TZ_ENSURE(!__builtin_add_overflow(sum, im->shape[s.axis], &sum), Error::Unsupported);
    }
    TZ_ENSURE(sum == out_axis, Error::ExecutionFailed);
    PackedTile out = TZ_TRY(acquirePacked(c, s.out, true));
    // Counts the slices along the axis already filled by earlier inputs, which is where the next
    // input begins.
    size_t prefix = 0;
    Status st = ok();
    for (size_t i = 0; i < s.input_count && st; ++i) {
        auto im = c.store.meta(s.inputs[i]);
        if (!im) {
            st = fail(Error::ExecutionFailed);
            break;
        }
        const size_t ax = im->shape[s.axis];
        auto in = acquirePacked(c, s.inputs[i], false);
        if (!in) {
            st = fail(in.error());
            break;
        }
        // For an output {2, 5, 3} joined on axis 1 from extents 2 and 3, the second input has run
        // 3 * 3 = 9 and dst_base 2 * 3 = 6, and its runs repeat every 15 elements.
        const size_t run = ax * inner, dst_base = prefix * inner;
        if (in->elems < outer * run) st = fail(Error::ExecutionFailed);
        // One strided dispatch replaces many small copies when there are more than 8 outer blocks.
        // Two-byte types come here at any count, because the other branch works in 4-byte units.
        if (st && (e == 2 || outer > 8)) {
            // Tests the end of the last run: in the example, (1 * 5 + 2 + 3) * 3 = 30, exactly the
            // output size. The outer > 0 test keeps outer - 1 from wrapping.
            if (outer > 0 && ((outer - 1) * out_axis + prefix + ax) * inner > out.elems) st = fail(Error::ExecutionFailed);
            if (st && (!fitsU32(run * outer) || !fitsU32(dst_base) || !fitsU32(run) || !fitsU32(out_axis * inner)))
                st = fail(Error::Unsupported);
            // An input with no elements records nothing and still passes through the release
            // below.
            if (st && run * outer > 0) {
                GatherParams p;
                p.total = uint32_t(run * outer);
                p.rank = 1;
                p.base = uint32_t(dst_base);
                p.dshape[0] = uint32_t(run);
                p.sstride[0] = uint32_t(out_axis * inner);
                st = recordGather(c, f, refOf(c, *in), in->tile.len, refOf(c, out), out.tile.len, p,
                                  e == 2 ? view_f16_kernel : view_kernel, e == 2 ? "strided_copy_f16" : "strided_copy_u32");
            }
        } else {
            for (size_t o = 0; o < outer && st; ++o) {
                // A byte offset; the factor 4 holds because e is 4 in this branch.
                const uint64_t dof = (o * out_axis * inner + dst_base) * 4;
                if (dof + run * 4 > out.tile.len)
                    st = fail(Error::ExecutionFailed);
                else
                    st = recordContiguousCopy(c, f, refOf(c, *in), o * run * 4, refOf(c, out), dof, run * 4);
            }
        }
        prefix += ax;
        releasePacked(c, *in, false);
    }
    // Metadata is read again in the second pass, so the filled length is compared with the axis
    // once more.
    if (st && prefix != out_axis) st = fail(Error::ExecutionFailed);
    releasePacked(c, out, true);
    return st;
}

}  // namespace tazu::gpu_exec
