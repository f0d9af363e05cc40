// Relative-position multi-head attention on a GPU: one dispatch per
// (batch, head) pair over that pair's q, k, v and out panels, the head's
// position-table panel and bias rows, and the optional mask. Every tile is
// checked on the host to hold what the kernel reads.
#include <cmath>
#include <optional>

#include "backend/gpu/exec/attention_kernels.h"
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/lent_tile.h"

namespace tazu::gpu_exec {

namespace {

// NaN and the infinities fail isfinite, zero and negative values fail the comparison.
bool positiveFinite(float v) noexcept { return std::isfinite(v) && v > 0.0f; }

// The rank and the length of the stored shape are compared first, so the loop cannot index past
// either list; a rank 3 shape against four wanted sizes is simply false.
bool shapeIs(const TensorMeta& m, std::initializer_list<size_t> want) noexcept {
    if (m.rank != want.size() || m.shape.size() != want.size()) return false;
    size_t d = 0;
    for (size_t w : want)
        if (m.shape[d++] != w) return false;
    return true;
}

// Metadata and sizes of one step, filled by checkStep and only read afterwards. p counts the
// position-table rows of a head, and rl is the number of query rows one workgroup takes.
struct RelPos {
    TensorMeta om, qm, km, vm, pm, um, bm;
    size_t batch = 0, heads = 0, t_q = 0, t_kv = 0, d = 0, p = 0, rl = 1;
};

// One panel per (batch, head) for q, k, v and out; the position table and
// the bias tables split by head only.
bool tilingServed(const RelPos& a) noexcept {
    for (const TensorMeta* m : {&a.om, &a.qm, &a.km, &a.vm})
        if (m->tile_counts.size() != 4 || m->tile_counts[0] != a.batch || m->tile_counts[1] != 1 ||
            m->tile_counts[2] != a.heads || m->tile_counts[3] != 1)
            return false;
    // The first axis, heads, may be cut freely here, because recordPair finds the tile and the
    // offset inside it from the head index. A split along another axis would spread one head's
    // rows over several buffers, and the kernel has one binding for each table.
    return a.pm.tile_counts[1] == 1 && a.pm.tile_counts[2] == 1 && a.um.tile_counts[1] == 1 &&
           a.bm.tile_counts[1] == 1;
}

// Validates the step and derives its sizes before a pipeline is requested or a dispatch recorded,
// so a refused step leaves the frame untouched. Bad parameters give InvalidArgument, absent
// metadata ExecutionFailed, and a shape, type, tiling or device limit that does not fit gives
// Unsupported.
Result<RelPos> checkStep(const Ctx& c, const StepRelPosMHATiled& s) noexcept {
    // Parameters the CPU refuses are refused here too, before any work.
    TZ_ENSURE(positiveFinite(s.scale), Error::InvalidArgument);
    // Zero is accepted and means no cap, since the kernel applies the tanh only when the cap is
    // above zero. NaN fails the first comparison.
    TZ_ENSURE(s.attn_logits_soft_cap >= 0.0f && std::isfinite(s.attn_logits_soft_cap), Error::InvalidArgument);
    RelPos a;
    // ids and metas are paired by index, so both lists must keep the same order.
    const uint32_t ids[7] = {s.out, s.q, s.k, s.v, s.pos_emb, s.pos_bias_u, s.pos_bias_v};
    TensorMeta* metas[7] = {&a.om, &a.qm, &a.km, &a.vm, &a.pm, &a.um, &a.bm};
    for (size_t i = 0; i < 7; ++i) {
        auto m = c.store.meta(ids[i]);
        TZ_ENSURE(m.has_value(), Error::ExecutionFailed);
        *metas[i] = *m;
        TZ_ENSURE(m->dtype == DType::f32, Error::Unsupported);
    }
    TZ_ENSURE(a.qm.rank == 4 && a.km.rank == 4 && a.pm.rank == 3, Error::Unsupported);
    a.batch = a.qm.shape[0], a.t_q = a.qm.shape[1], a.heads = a.qm.shape[2], a.d = a.qm.shape[3];
    a.t_kv = a.km.shape[1];
    a.p = a.pm.shape[1];
    TZ_ENSURE(shapeIs(a.om, {a.batch, a.t_q, a.heads, a.d}) && shapeIs(a.km, {a.batch, a.t_kv, a.heads, a.d}) &&
                  shapeIs(a.vm, {a.batch, a.t_kv, a.heads, a.d}),
              Error::Unsupported);
    TZ_ENSURE(shapeIs(a.pm, {a.heads, a.p, a.d}) && shapeIs(a.um, {a.heads, a.d}) && shapeIs(a.bm, {a.heads, a.d}),
              Error::Unsupported);
    // The kernel computes t_kv - t_q in unsigned arithmetic, which would wrap if there were more
    // queries than keys. A t_q of zero would make rl zero and the ceilDiv below divide by it. A
    // batch of zero passes and records nothing.
    TZ_ENSURE(a.heads != 0 && a.p != 0 && s.relative_zero_index < a.p && a.t_q != 0 && a.t_q <= a.t_kv, Error::Unsupported);
    // The kernel adds the zero index, below p, to a key index, below t_kv; bounding t_kv + p keeps
    // that u32 sum from wrapping.
    TZ_ENSURE(a.d <= kAttnMaxDv && uint64_t(a.t_kv) + a.p <= UINT32_MAX, Error::Unsupported);
    TZ_ENSURE(tilingServed(a), Error::Unsupported);
    // Rows per workgroup are the least of t_q, the rows whose biased queries fit the staging
    // array, and kAttnMaxRows. For a stage of 1024 floats, the length of qu and qv in the kernel,
    // d = 512 leaves room for 2 rows. The d > 1 test avoids dividing by zero.
    const size_t by_width = kAttnQStageFloats / (a.d > 1 ? a.d : 1);
    a.rl = a.t_q < by_width ? a.t_q : by_width;
    if (a.rl > kAttnMaxRows) a.rl = kAttnMaxRows;
    TZ_ENSURE(a.rl * a.d <= kAttnQStageFloats && ceilDiv(a.t_q, a.rl) <= kMaxGroupsPerDim, Error::Unsupported);
    const GpuLimits& g = c.gpu->limits;
    // A pipeline whose workgroup exceeds the device limits cannot be created, so such a device is
    // turned away here, before the pipeline is requested.
    TZ_ENSURE(g.max_invocations >= kAttnThreads && g.max_workgroup_size_x >= kAttnThreads &&
                  g.max_shared_bytes >= kAttnSharedBytes,
              Error::Unsupported);
    return a;
}

// A lent f32 tile: packed, within one binding, addressable in 32 bits and
// holding at least `min` elements.
bool holds(const Ctx& c, const LentTile& t, uint64_t min) noexcept {
    // Dereferences the tile, so callers check held() first. An empty count from tileElems is
    // refused like one that is too small.
    const auto n = tileElems(*t, 4);
    return n && *n >= min && fitsU32(*n) && storageBindingFits(*c.gpu, t->len);
}

Result<size_t> tileAt(const TensorMeta& m, std::initializer_list<size_t> coords) noexcept {
    auto t = encodeTileIndex(m, {coords.begin(), coords.size()});
    TZ_ENSURE(t.has_value(), Error::ExecutionFailed);
    return *t;
}

// Records the dispatch for batch bi and head h. The pipeline is shared by all pairs, and a null
// mask means the step has none.
Status recordPair(const Ctx& c, Frame& f, const Built& b, const RelPos& a, const StepRelPosMHATiled& s,
                  const LentTile* mask, size_t bi, size_t h) noexcept {
    // Heads per tile of each table: h / e picks the tile and h % e the panel inside it. With 4
    // heads per tile, head 5 is panel 1 of tile 1; for p = 9 and d = 64 its pe_base is 576, and
    // the tile must hold 2 · 576 = 1152 elements to cover that panel.
    const size_t e_pe = a.pm.tile_shape[0], e_u = a.um.tile_shape[0], e_v = a.bm.tile_shape[0];
    const LentTile q(c, s.q, TZ_TRY(tileAt(a.qm, {bi, 0, h, 0})), false);
    const LentTile k(c, s.k, TZ_TRY(tileAt(a.km, {bi, 0, h, 0})), false);
    const LentTile v(c, s.v, TZ_TRY(tileAt(a.vm, {bi, 0, h, 0})), false);
    const LentTile o(c, s.out, TZ_TRY(tileAt(a.om, {bi, 0, h, 0})), true);
    const LentTile pe(c, s.pos_emb, TZ_TRY(tileAt(a.pm, {h / e_pe, 0, 0})), false);
    const LentTile bu(c, s.pos_bias_u, TZ_TRY(tileAt(a.um, {h / e_u, 0})), false);
    const LentTile bv(c, s.pos_bias_v, TZ_TRY(tileAt(a.bm, {h / e_v, 0})), false);
    TZ_ENSURE(q.held() && k.held() && v.held() && o.held() && pe.held() && bu.held() && bv.held(),
              Error::ExecutionFailed);
    const uint64_t qn = uint64_t(a.t_q) * a.d, kn = uint64_t(a.t_kv) * a.d;
    TZ_ENSURE(holds(c, q, qn) && holds(c, k, kn) && holds(c, v, kn) && holds(c, o, qn), Error::Unsupported);
    TZ_ENSURE(holds(c, pe, (h % e_pe + 1) * a.p * a.d) && holds(c, bu, (h % e_u + 1) * a.d) &&
                  holds(c, bv, (h % e_v + 1) * a.d),
              Error::Unsupported);
    RelPosParams p;
    p.t_q = uint32_t(a.t_q);
    p.t_kv = uint32_t(a.t_kv);
    p.d = uint32_t(a.d);
    p.p_len = uint32_t(a.p);
    p.pe_base = uint32_t((h % e_pe) * a.p * a.d);
    p.u_base = uint32_t((h % e_u) * a.d);
    p.v_base = uint32_t((h % e_v) * a.d);
    p.has_mask = mask ? 1 : 0;
    p.win_left = s.window.left;
    p.win_right = s.window.right;
    p.win_chunk = s.window.chunk;
    p.relative_zero_index = uint32_t(s.relative_zero_index);
    p.rl = uint32_t(a.rl);
    p.scale = s.scale;
    p.attn_logits_soft_cap = s.attn_logits_soft_cap;
    // The order is that of the kernel's bindings 0 to 7. Binding 6 needs a buffer even without a
    // mask, so q stands in; has_mask is 0 then and the kernel does not read it.
    const BufRef bufs[8] = {q.ref(),  k.ref(),  v.ref(),  pe.ref(),
                            bu.ref(), bv.ref(), mask ? mask->ref() : q.ref(), o.ref()};
    const uint64_t sizes[8] = {q->len, k->len, v->len, pe->len, bu->len, bv->len, mask ? (*mask)->len : q->len,
                               o->len};
    // Rounds up so that a partial last group is still run: 10 query rows at rl 4 take 3 groups,
    // and the kernel skips rows 10 and 11 of the last one.
    const uint32_t groups[3] = {uint32_t(ceilDiv(a.t_q, a.rl)), 1, 1};
    return f.recordCompute(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&p), sizeof p}, groups);
}

}  // namespace

// Checks the step, gets the one pipeline, borrows the mask and then records batch · heads
// dispatches. The mask is lent once, outside the loop, because every pair reads the same t_q by
// t_kv tile.
Status execRelPosMHA(const Ctx& c, Frame& f, const StepRelPosMHATiled& s) noexcept {
    const RelPos a = TZ_TRY(checkStep(c, s));
    const Built b = TZ_TRY(c.pipes->get(relpos_kernel, "relpos_mha_row"));
    std::optional<LentTile> mask;
    if (s.mask) {
        auto mm = c.store.meta(*s.mask);
        TZ_ENSURE(mm.has_value(), Error::ExecutionFailed);
        TZ_ENSURE(shapeIs(*mm, {a.t_q, a.t_kv}) && mm->dtype == DType::f32 && totalTiles(*mm).value_or(0) == 1,
                  Error::Unsupported);
        mask.emplace(c, *s.mask, 0, false);
        TZ_ENSURE(mask->held(), Error::ExecutionFailed);
        // The kernel indexes the mask as row · t_kv + key, so the tile must be packed and hold the
        // full product, taken in 64 bits.
        TZ_ENSURE(holds(c, *mask, uint64_t(a.t_q) * a.t_kv), Error::Unsupported);
    }
    for (size_t bi = 0; bi < a.batch; ++bi)
        for (size_t h = 0; h < a.heads; ++h) TZ_TRY(recordPair(c, f, b, a, s, mask ? &*mask : nullptr, bi, h));
    return ok();
}

}  // namespace tazu::gpu_exec
