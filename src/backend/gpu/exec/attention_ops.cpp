// Cached attention on a GPU: grouped-query attention of each out tile's
// query rows over a key/value cache that may be split along time and may
// roll. One dispatch per out tile when the grid is wide enough and the cache
// is one tile; otherwise each workgroup's keys are cut into segments whose
// unnormalised partials (in the backend's scratch buffer) are merged per
// row by a second kernel. The segments are counted for the cache's
// capacity, but a planning kernel reads the lengths first and launches
// only those the visible keys fill, so decoding costs what the keys do.
//
// Lengths and positions are read only by the kernels. The ones the CPU
// refuses (negative, or a length past a cache that does not roll) set the
// run's fault word, so the run fails with InvalidArgument as it does there.
// The step only reads the caches: it never grows one.
#include <cmath>
#include <optional>

#include "backend/gpu/exec/attention_kernels.h"
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/lent_tile.h"

namespace tazu::gpu_exec {

namespace {

bool isFloat(DType d) noexcept { return d == DType::f32 || d == DType::f16; }
bool positiveFinite(float v) noexcept { return std::isfinite(v) && v > 0.0f; }

// What every out tile of the step shares.
struct Cached {
    TensorMeta om, qm, km, vm;
    std::optional<TensorMeta> pm, lm;
    size_t batch = 0, hkv = 0, gqa = 0, dk = 0, dv = 0, t_cap = 0, kv_tiles = 0, kv_tile_t = 0, span_hint = 0;
    size_t q_elem = 4, kv_elem = 4;
    bool ring = false;
};

// Shapes, types and tilings the kernels can serve.
Status checkShapes(const Cached& a) noexcept {
    const TensorMeta &om = a.om, &qm = a.qm, &km = a.km, &vm = a.vm;
    TZ_ENSURE(om.rank == 4 && qm.rank == 4 && km.rank == 4 && vm.rank == 4, Error::Unsupported);
    TZ_ENSURE(!a.pm || (a.pm->rank == 2 && a.pm->dtype == DType::i32), Error::Unsupported);
    TZ_ENSURE(!a.lm || (a.lm->rank == 1 && a.lm->dtype == DType::i32), Error::Unsupported);
    TZ_ENSURE(om.dtype == DType::f32 && isFloat(qm.dtype) && isFloat(km.dtype) && vm.dtype == km.dtype,
              Error::Unsupported);
    TZ_ENSURE(om.tile_counts[3] == 1 && qm.tile_counts[3] == 1, Error::Unsupported);
    for (const TensorMeta* m : {&km, &vm})
        TZ_ENSURE(m->tile_counts[0] == 1 && m->tile_counts[2] == 1 && m->tile_counts[3] == 1, Error::Unsupported);
    TZ_ENSURE(km.tile_counts[1] == vm.tile_counts[1] && km.tile_shape[1] == vm.tile_shape[1], Error::Unsupported);
    TZ_ENSURE(!a.lm || totalTiles(*a.lm).value_or(0) == 1, Error::Unsupported);
    const size_t hq = qm.shape[2];
    TZ_ENSURE(hq != 0 && a.hkv != 0 && hq % a.hkv == 0, Error::Unsupported);
    TZ_ENSURE(km.shape[0] == a.batch && vm.shape[0] == a.batch && vm.shape[2] == a.hkv, Error::Unsupported);
    TZ_ENSURE(km.shape[3] == a.dk && om.shape[3] == a.dv, Error::Unsupported);
    for (size_t d = 0; d < 3; ++d) TZ_ENSURE(om.shape[d] == qm.shape[d], Error::Unsupported);
    TZ_ENSURE(!a.pm || (a.pm->shape[0] == a.batch && a.pm->shape[1] == qm.shape[1]), Error::Unsupported);
    TZ_ENSURE(a.dk <= kAttnMaxDk && a.dv <= kAttnMaxDv, Error::Unsupported);
    TZ_ENSURE(a.kv_elem == 4 || (a.dk % 2 == 0 && a.dv % 2 == 0), Error::Unsupported);
    TZ_ENSURE(!a.lm || a.lm->shape[0] >= a.batch, Error::Unsupported);
    TZ_ENSURE(a.t_cap != 0 && vm.shape[1] == a.t_cap, Error::Unsupported);
    TZ_ENSURE(fitsU32(a.t_cap) && fitsU32(a.kv_tile_t) && fitsU32(uint64_t(a.kv_tile_t) * a.kv_tiles),
              Error::Unsupported);
    return ok();
}

Result<Cached> checkStep(const Ctx& c, const StepAttentionTiled& s) noexcept {
    // Parameters the CPU refuses are refused here too, before any work.
    TZ_ENSURE(positiveFinite(s.scale), Error::InvalidArgument);
    TZ_ENSURE(s.attn_logits_soft_cap >= 0.0f && std::isfinite(s.attn_logits_soft_cap), Error::InvalidArgument);
    Cached a;
    a.om = TZ_TRY(metaOf(c, s.out));
    a.qm = TZ_TRY(metaOf(c, s.q));
    a.km = TZ_TRY(metaOf(c, s.k));
    a.vm = TZ_TRY(metaOf(c, s.v));
    if (s.query_positions) a.pm = TZ_TRY(metaOf(c, *s.query_positions));
    if (s.kv_lengths) a.lm = TZ_TRY(metaOf(c, *s.kv_lengths));
    TZ_ENSURE(a.qm.rank == 4 && a.km.rank == 4 && a.vm.rank == 4 && a.om.rank == 4, Error::Unsupported);
    a.batch = a.qm.shape[0];
    a.hkv = a.km.shape[2];
    a.dk = a.qm.shape[3];
    a.dv = a.vm.shape[3];
    a.t_cap = a.km.shape[1];
    a.kv_tiles = a.km.tile_counts[1];
    a.kv_tile_t = a.km.tile_shape[1];
    a.q_elem = a.qm.dtype == DType::f16 ? 2 : 4;
    a.kv_elem = a.km.dtype == DType::f16 ? 2 : 4;
    TZ_TRY(checkShapes(a));
    a.gqa = a.qm.shape[2] / a.hkv;
    // One key-time map serves keys and values alike.
    const CachePolicy kp = c.store.sequenceCachePolicyInfo(s.k).kind;
    TZ_ENSURE(c.store.sequenceCachePolicyInfo(s.v).kind == kp, Error::InvalidArgument);
    a.ring = kp == CachePolicy::rolling;
    const AttentionWindow& w = s.window;
    const uint64_t reach = uint64_t(w.left) + w.right + (w.chunk > 0 ? w.chunk : 1);
    a.span_hint = reach < a.t_cap ? reach : a.t_cap;
    const GpuLimits& g = c.gpu->limits;
    TZ_ENSURE(g.max_invocations >= kAttnThreads && g.max_workgroup_size_x >= kAttnThreads &&
                  g.max_shared_bytes >= kAttnSharedBytes,
              Error::Unsupported);
    return a;
}

// Segments per row block: enough to fill kAttnMinBlocks workgroups when
// the blocks alone do not, with the grid's z size (tb · segs) in range.
size_t segmentsFor(size_t blocks, size_t span_hint, size_t tb) noexcept {
    if (blocks >= kAttnMinBlocks || span_hint < 64) return 1;
    size_t seg_keys = 32;
    for (size_t sk : {512, 256, 128, 64}) {
        if (blocks * ceilDiv(span_hint, sk) >= kAttnMinBlocks) {
            seg_keys = sk;
            break;
        }
    }
    size_t segs = ceilDiv(span_hint, seg_keys);
    const size_t z_cap = kMaxGroupsPerDim / (tb > 1 ? tb : 1);
    if (segs > z_cap) segs = z_cap;
    if (segs < 1) segs = 1;
    return segs < kAttnMaxSegs ? segs : kAttnMaxSegs;
}

// A K or V tile: packed with the cache's element type, all batches and
// heads, `t` time rows (any when t is 0), at most 2^32 elements.
bool cacheTileFits(const Ctx& c, const LentTile& t, const Cached& a, size_t width, size_t time) noexcept {
    const auto n = tileElems(*t, a.kv_elem);
    return n && fitsU32(*n) && storageBindingFits(*c.gpu, t->len) && t->rank == 4 && t->shape_mem[0] == a.batch &&
           (time == 0 || t->shape_mem[1] == time) && t->shape_mem[2] == a.hkv && t->shape_mem[3] == width;
}

template <typename P>
Status dispatch(Frame& f, const Built& b, std::span<const BufRef> bufs, std::span<const uint64_t> sizes,
                const P& params, uint32_t gx, uint32_t gy, uint32_t gz) noexcept {
    const uint32_t groups[3] = {gx, gy, gz};
    return f.recordCompute(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&params), sizeof params}, groups);
}

// The operands of one out tile, bound at 0, 3, 4 and 6 of every dispatch.
struct TileBinds {
    BufRef q, pos, len, fault;
    uint64_t q_len = 0, pos_len = 0, len_len = 0;
};

Status recordSingle(const Ctx& c, Frame& f, const Cached& a, const StepAttentionTiled& s, const TileBinds& binds,
                    const LentTile& out, const CachedParams& p, const uint32_t grid[3]) noexcept {
    const LentTile k(c, s.k, 0, false), v(c, s.v, 0, false);
    TZ_ENSURE(k.held() && v.held(), Error::ExecutionFailed);
    TZ_ENSURE(cacheTileFits(c, k, a, a.dk, a.t_cap) && cacheTileFits(c, v, a, a.dv, a.t_cap), Error::Unsupported);
    const Built b = TZ_TRY(c.pipes->get(attn_kernel, a.q_elem == 2 ? "attn_row_qf16" : "attn_row"));
    const BufRef bufs[7] = {binds.q, k.ref(), v.ref(), binds.pos, binds.len, out.ref(), binds.fault};
    const uint64_t sizes[7] = {binds.q_len, k->len, v->len, binds.pos_len, binds.len_len, out->len, 4};
    return dispatch(f, b, bufs, sizes, p, grid[0], grid[1], grid[2]);
}

// The grids of every K tile's split dispatch, planned on the device from
// the lengths: four words per K tile in the backend's dispatch-argument buffer.
Status recordPlan(const Ctx& c, Frame& f, const Cached& a, const TileBinds& binds, const CachedParams& base,
                  const uint32_t grid[3], BufRef args, uint64_t args_bytes) noexcept {
    const Built b = TZ_TRY(c.pipes->get(plan_kernel, "attn_plan"));
    PlanParams p;
    p.gx = grid[0];
    p.gy = grid[1];
    p.tb = base.tb;
    p.tl = base.tl;
    p.base_b = base.base_b;
    p.kv_tiles = uint32_t(a.kv_tiles);
    p.kv_tile_t = base.kv_tile_t;
    p.t_cap = base.t_cap;
    p.segs_local = base.segs_local;
    p.seg_min = base.seg_min;
    p.ring = base.ring;
    p.ring_modulus = base.ring_modulus;
    p.has_pos = base.has_pos;
    p.has_lengths = base.has_lengths;
    const BufRef bufs[4] = {binds.pos, binds.len, args, binds.fault};
    const uint64_t sizes[4] = {binds.pos_len, binds.len_len, args_bytes, 4};
    const uint32_t one[3] = {1, 1, 1};
    return dispatch(f, b, bufs, sizes, p, one[0], one[1], one[2]);
}

// Partials of every K tile's segments, then their merge into the out tile.
Status recordSplit(const Ctx& c, Frame& f, const Cached& a, const StepAttentionTiled& s, const TileBinds& binds,
                   const LentTile& out, const CachedParams& base, const uint32_t grid[3], uint64_t rows,
                   uint64_t part_bytes) noexcept {
    const BufRef part = TZ_TRY(c.scratch->ensure(*c.gpu, part_bytes));
    const uint64_t args_bytes = uint64_t(a.kv_tiles) * 16;
    const BufRef args = TZ_TRY(c.dispatch_args->ensure(*c.gpu, args_bytes));
    TZ_TRY(recordPlan(c, f, a, binds, base, grid, args, args_bytes));
    const Built b = TZ_TRY(c.pipes->get(attn_kernel, a.q_elem == 2 ? "attn_split_qf16" : "attn_split"));
    const uint32_t most[3] = {grid[0], grid[1], grid[2] * base.segs_local};
    for (size_t i = 0; i < a.kv_tiles; ++i) {
        const LentTile k(c, s.k, i, false), v(c, s.v, i, false);
        TZ_ENSURE(k.held() && v.held(), Error::ExecutionFailed);
        const size_t time = k->shape_mem[1];
        TZ_ENSURE(cacheTileFits(c, k, a, a.dk, 0) && cacheTileFits(c, v, a, a.dv, time), Error::Unsupported);
        CachedParams p = base;
        p.kv_t0 = uint32_t(i * a.kv_tile_t);
        p.kv_tile_t = uint32_t(time);
        TZ_ENSURE(fitsU32(uint64_t(i) * base.segs_local), Error::Unsupported);
        p.seg_base = uint32_t(i * base.segs_local);
        const BufRef bufs[7] = {binds.q, k.ref(), v.ref(), binds.pos, binds.len, part, binds.fault};
        const uint64_t sizes[7] = {binds.q_len, k->len, v->len, binds.pos_len, binds.len_len, part_bytes, 4};
        TZ_TRY(f.recordComputeIndirect(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&p), sizeof p}, args.buf,
                                       i * 16, most));
    }
    const Built mb = TZ_TRY(c.pipes->get(merge_kernel, "attn_merge"));
    const MergeParams mp{uint32_t(rows), base.segs, base.dv, base.dv + 2, base.segs_local};
    const BufRef bufs[3] = {part, out.ref(), args};
    const uint64_t sizes[3] = {part_bytes, out->len, args_bytes};
    // Rows past the grid's width are taken in strides by the same groups.
    const uint32_t gx = rows < kMaxGroupsPerDim ? uint32_t(rows) : kMaxGroupsPerDim;
    return dispatch(f, mb, bufs, sizes, mp, gx, 1, 1);
}

// The kernel's record for the out tile at tile coordinates `co`.
CachedParams tileParams(const Cached& a, const StepAttentionTiled& s, const size_t co[4], size_t tb, size_t tl,
                        size_t th, const RowBlock& rb, size_t segs) noexcept {
    CachedParams p;
    p.base_b = uint32_t(co[0] * a.om.tile_shape[0]);
    p.base_h = uint32_t(co[2] * a.om.tile_shape[2]);
    p.base_l = uint32_t(co[1] * a.om.tile_shape[1]);
    p.tl = uint32_t(tl);
    p.th = uint32_t(th);
    p.dk = uint32_t(a.dk);
    p.dv = uint32_t(a.dv);
    p.t_cap = uint32_t(a.t_cap);
    p.h_kv = uint32_t(a.hkv);
    p.gqa = uint32_t(a.gqa);
    p.win_left = s.window.left;
    p.win_right = s.window.right;
    p.win_chunk = s.window.chunk;
    p.ring = a.ring ? 1 : 0;
    p.ring_modulus = a.ring ? uint32_t(a.t_cap) : 0;
    p.kv_f16 = a.kv_elem == 2 ? 1 : 0;
    p.scale = s.scale;
    p.soft_cap = s.attn_logits_soft_cap;
    p.segs = uint32_t(segs * a.kv_tiles);
    p.has_pos = a.pm ? 1 : 0;
    p.has_lengths = a.lm ? 1 : 0;
    p.rl = uint32_t(rb.rl);
    p.rh = uint32_t(rb.rh);
    p.kv_t0 = 0;
    p.kv_tile_t = uint32_t(a.kv_tile_t);
    p.seg_base = 0;
    p.segs_local = uint32_t(segs);
    // The keys one tile's segments were counted for; never 0, so that a
    // segment always takes a key.
    const size_t span = a.kv_tiles > 1 && a.kv_tile_t < a.span_hint ? a.kv_tile_t : a.span_hint;
    p.seg_min = uint32_t(span > segs ? ceilDiv(span, segs) : 1);
    p.tb = uint32_t(tb);
    return p;
}

// How many segments the partials leave room for: they must fit one binding
// and be addressed in 32 bits. 0 when not even one fits.
uint64_t segmentRoom(const Gpu& g, const Cached& a, uint64_t rows) noexcept {
    uint64_t per_seg;
    if (__builtin_mul_overflow(rows * (a.dv + 2) * 4, uint64_t(a.kv_tiles), &per_seg) || per_seg == 0) return 0;
    const uint64_t cap = g.limits.max_storage_binding_bytes < uint64_t(UINT32_MAX) * 4
                             ? g.limits.max_storage_binding_bytes
                             : uint64_t(UINT32_MAX) * 4;
    return cap / per_seg;
}

struct Extents {
    size_t tb = 0, tl = 0, th = 0;
};

// An out tile with its q tile and positions tile: packed, within one
// binding, addressed in 32 bits, of one extent on batch, length and heads.
Result<Extents> checkTile(const Ctx& c, const Cached& a, const LentTile& out, const LentTile& q,
                          const LentTile* pos) noexcept {
    TZ_ENSURE(out.held() && q.held() && (!pos || pos->held()), Error::ExecutionFailed);
    TZ_ENSURE(storageBindingFits(*c.gpu, q->len) && storageBindingFits(*c.gpu, out->len), Error::Unsupported);
    const auto on = tileElems(*out, 4), qn = tileElems(*q, a.q_elem);
    TZ_ENSURE(on && qn && fitsU32(*on) && fitsU32(*qn), Error::Unsupported);
    const Extents e{out->shape_mem[0], out->shape_mem[1], out->shape_mem[2]};
    for (size_t d = 0; d < 3; ++d) TZ_ENSURE(q->shape_mem[d] == out->shape_mem[d], Error::Unsupported);
    TZ_ENSURE(q->shape_mem[3] == a.dk && out->shape_mem[3] == a.dv, Error::Unsupported);
    TZ_ENSURE(e.tb <= kMaxGroupsPerDim && e.tl <= kMaxGroupsPerDim && e.th <= kMaxGroupsPerDim, Error::Unsupported);
    if (pos)
        TZ_ENSURE(tileElems(**pos, 4).has_value() && storageBindingFits(*c.gpu, (*pos)->len) &&
                      (*pos)->shape_mem[0] == e.tb && (*pos)->shape_mem[1] == e.tl,
                  Error::Unsupported);
    return e;
}

Status recordTile(const Ctx& c, Frame& f, const Cached& a, const StepAttentionTiled& s, size_t t,
                  TileBinds binds) noexcept {
    size_t co[4];
    TZ_ENSURE(decodeTileCoords(a.om, t, co).has_value(), Error::ExecutionFailed);
    auto qi = encodeTileIndex(a.qm, co);
    TZ_ENSURE(qi.has_value(), Error::ExecutionFailed);
    const LentTile out(c, s.out, t, true), q(c, s.q, *qi, false);
    std::optional<LentTile> pos;
    if (a.pm) {
        auto pi = encodeTileIndex(*a.pm, {co, 2});
        TZ_ENSURE(pi.has_value(), Error::ExecutionFailed);
        pos.emplace(c, *s.query_positions, *pi, false);
    }
    const auto [tb, tl, th] = TZ_TRY(checkTile(c, a, out, q, pos ? &*pos : nullptr));
    TZ_ENSURE(fitsU32(co[0] * a.om.tile_shape[0] + tb) && fitsU32(co[1] * a.om.tile_shape[1] + tl) &&
                  fitsU32(co[2] * a.om.tile_shape[2] + th),
              Error::Unsupported);
    binds.q = q.ref();
    binds.q_len = q->len;
    binds.pos = pos ? pos->ref() : binds.q;
    binds.pos_len = pos ? (*pos)->len : binds.q_len;
    if (binds.len_len == 0) {
        binds.len = binds.q;
        binds.len_len = binds.q_len;
    }
    const uint64_t rows = uint64_t(tb) * tl * th;
    if (rows == 0 || a.dv == 0) return ok();
    const RowBlock rb = chooseRowBlock(a.gqa, th, tl, tb, a.span_hint, a.dk);
    TZ_ENSURE(rb.rh * rb.rl <= kAttnMaxRows && rb.rh * rb.rl * a.dk <= kAttnQStageFloats, Error::Unsupported);
    const uint32_t grid[3] = {uint32_t(ceilDiv(th, rb.rh)), uint32_t(ceilDiv(tl, rb.rl)), uint32_t(tb)};
    size_t segs = segmentsFor(uint64_t(grid[0]) * grid[1] * tb, a.span_hint, tb);
    if (segs * a.kv_tiles > 1) {
        // Fewer segments when the partials would not fit; refused when a
        // split cache leaves no room for even one.
        const uint64_t room = segmentRoom(*c.gpu, a, rows);
        TZ_ENSURE(room >= 1 || a.kv_tiles == 1, Error::Unsupported);
        if (segs > room) segs = room > 1 ? room : 1;
    }
    const CachedParams p = tileParams(a, s, co, tb, tl, th, rb, segs);
    if (segs * a.kv_tiles <= 1) return recordSingle(c, f, a, s, binds, out, p, grid);
    return recordSplit(c, f, a, s, binds, out, p, grid, rows, rows * segs * a.kv_tiles * (a.dv + 2) * 4);
}

}  // namespace

Status execAttention(const Ctx& c, Frame& f, const StepAttentionTiled& s) noexcept {
    const Cached a = TZ_TRY(checkStep(c, s));
    TileBinds binds;
    std::optional<LentTile> lens;
    if (a.lm) {
        lens.emplace(c, *s.kv_lengths, 0, false);
        TZ_ENSURE(lens->held(), Error::ExecutionFailed);
        TZ_ENSURE(tileElems(**lens, 4).value_or(0) >= a.batch && storageBindingFits(*c.gpu, (*lens)->len),
                  Error::Unsupported);
        binds.len = lens->ref();
        binds.len_len = (*lens)->len;
    }
    // Only a kernel that reads lengths or positions can raise the fault.
    binds.fault = TZ_TRY(a.lm || a.pm ? c.fault->arm() : c.fault->idle());
    const size_t tiles = totalTiles(a.om).value_or(0);
    for (size_t t = 0; t < tiles; ++t) TZ_TRY(recordTile(c, f, a, s, t, binds));
    return ok();
}

}  // namespace tazu::gpu_exec
