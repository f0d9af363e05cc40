// Relative-position multi-head self-attention: the logit of query row i and
// key j is ((q_i + u_h)·k_j + (q_i + v_h)·pos_emb[h][j − pos(i) + zero]) ·
// scale, then an optional soft cap, then an optional additive mask, where
// pos(i) = i + T_kv − T_q. Work is split into (batch, head) slices; rows that
// share one key window are scored together as a panel through the attention
// kernel set, while the position term is summed per (row, key) since its
// table row shifts by one from each row to the next.
//
// Every operand is read as one tile per (batch, head) (q, k, v, out), one per
// head (pos_emb) or one whole table (biases, mask); other tilings are refused
// before any tile is borrowed. A row whose keys are all masked to −∞ is zeros.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"

namespace tazu::cpu {

namespace {

constexpr float kNegInf = -__builtin_inff();

inline uint64_t alignUp(uint64_t x, uint64_t a) { return (x / a + (x % a != 0)) * a; }
inline bool positiveFinite(float x) { return x > 0.0f && x < __builtin_inff(); }

// tanh from expm1, accurate to a few ulp; |x| ≥ 10 rounds to ±1 in f32.
float tanhAccurate(float x) {
    const float ax = std::fabs(x);
    if (!(ax < 10.0f)) return ax != ax ? x : std::copysign(1.0f, x);
    const float e = std::expm1(2.0f * ax);
    return std::copysign(e / (e + 2.0f), x);
}

struct Dims {
    uint64_t b, h, t_q, t_kv, p, d, w_max, panel;
};

struct Scratch {
    float *qu, *qv, *ac, *bd, *ktp, *qtp, *row_max, *l;
    size_t ktp_len, qtp_len, ac_len;
};

// Floats of one worker's scratch, 0 when the count overflows.
uint64_t perWorkerLen(const Dims& d, uint64_t mr, uint64_t nr) {
    const uint64_t bd_width = d.w_max + d.panel - 1;
    uint64_t a, b, c, sum;
    if (__builtin_mul_overflow(2 * d.t_q, d.d, &a) ||
        __builtin_mul_overflow(d.panel, d.w_max + bd_width + 2, &b) ||
        __builtin_mul_overflow(d.d, alignUp(bd_width, nr) + alignUp(d.panel, mr), &c) ||
        __builtin_add_overflow(a, b, &sum) || __builtin_add_overflow(sum, c, &sum))
        return 0;
    return sum;
}

Scratch carve(float* p, const Dims& d, uint64_t mr, uint64_t nr) {
    const uint64_t bd_width = d.w_max + d.panel - 1;
    Scratch s{};
    s.qu = p;
    s.qv = s.qu + d.t_q * d.d;
    s.ac = s.qv + d.t_q * d.d;
    s.ac_len = d.panel * d.w_max;
    s.bd = s.ac + s.ac_len;
    s.ktp = s.bd + d.panel * bd_width;
    s.ktp_len = alignUp(bd_width, nr) * d.d;
    s.qtp = s.ktp + s.ktp_len;
    s.qtp_len = alignUp(d.panel, mr) * d.d;
    s.row_max = s.qtp + s.qtp_len;
    s.l = s.row_max + d.panel;
    return s;
}

Result<size_t> tileIndex(const TensorMeta& m, std::initializer_list<size_t> coords) {
    return encodeTileIndex(m, {coords.begin(), coords.size()});
}

const float* floats(const HeldConstTile& t) { return reinterpret_cast<const float*>(t.bytes().data()); }

struct SliceCtx {
    TensorStore store;
    const StepRelPosMHATiled* s;
    const AttentionKernels* k;
    Dims dims;
    TensorMeta q, kk, v, pe, out;
};

// Scores, softmax and output of rows [r0, r0 + count), which share keys [lo, hi).
Status panelRows(const SliceCtx& c, const Scratch& w, const float* K, const float* Vv, const float* pe,
                 const float* mask, float* out, uint64_t r0, uint64_t count, uint64_t lo, uint64_t hi) {
    const Dims& d = c.dims;
    const AttentionKernels& K_ = *c.k;
    const uint64_t n_k = hi - lo, D = d.d, mr = K_.tuning.mr, shift = d.t_kv - d.t_q;
    const float* keys = K + lo * D;
    const size_t keys_len = n_k * D, sc_len = count * n_k;
    std::memset(w.ac, 0, sc_len * 4);
    const uint64_t a = count - count % mr;
    if (a > 0) {
        K_.pack_k_block(n_k, D, keys, keys_len, D, w.ktp, w.ktp_len);
        K_.calc_scores_f32(a, n_k, D, w.qu + r0 * D, (d.t_q - r0) * D, D, keys, keys_len, D, w.ktp, w.ktp_len,
                           w.qtp, w.qtp_len, w.ac, sc_len, n_k);
    }
    if (a < count)
        K_.calc_scores_narrow_f32(count - a, n_k, D, w.qu + (r0 + a) * D, (d.t_q - r0 - a) * D, D, keys, keys_len, D,
                                  w.ac + a * n_k, sc_len - a * n_k, n_k);
    std::memset(w.bd, 0, sc_len * 4);
    for (uint64_t r = 0; r < count; ++r) {
        const float* qv = w.qv + (r0 + r) * D;
        for (uint64_t j = 0; j < n_k; ++j) {
            const int64_t rel = int64_t(lo + j) - int64_t(r0 + r + shift) + int64_t(c.s->relative_zero_index);
            if (rel < 0 || uint64_t(rel) >= d.p) continue;
            const float* row = pe + uint64_t(rel) * D;
            float acc = 0.0f;
            for (uint64_t x = 0; x < D; ++x) acc = acc + qv[x] * row[x];
            w.bd[r * n_k + j] = acc;
        }
    }
    const float cap = c.s->attn_logits_soft_cap;
    for (uint64_t r = 0; r < count; ++r) {
        for (uint64_t j = 0; j < n_k; ++j) {
            float s = (w.ac[r * n_k + j] + w.bd[r * n_k + j]) * c.s->scale;
            if (cap > 0.0f) s = cap * tanhAccurate(s / cap);
            if (mask) s = s + mask[(r0 + r) * d.t_kv + lo + j];
            w.ac[r * n_k + j] = s;
        }
    }
    for (uint64_t r = 0; r < count; ++r) {
        w.row_max[r] = kNegInf;
        w.l[r] = 0.0f;
    }
    K_.row_max_f32(w.ac, sc_len, count, n_k, w.row_max, count);
    K_.exp_normalize_scores_f32(w.ac, sc_len, count, n_k, w.row_max, count, w.l, count);
    for (uint64_t r = 0; r < count; ++r) {
        float* p = w.ac + r * n_k;
        if (w.row_max[r] == kNegInf) {  // every key masked out
            std::memset(p, 0, n_k * 4);
            continue;
        }
        TZ_ENSURE(positiveFinite(w.l[r]), Error::InvalidArgument);
        const float inv = 1.0f / w.l[r];
        for (uint64_t j = 0; j < n_k; ++j) p[j] = p[j] * inv;
    }
    std::memset(out + r0 * D, 0, count * D * 4);
    K_.accumulate_values_f32(count, n_k, D, w.ac, sc_len, n_k, Vv + lo * D, n_k * D, D, out + r0 * D, count * D, D);
    return ok();
}

Status computeSlice(const SliceCtx& c, uint64_t b, uint64_t h, const Scratch& w) {
    const Dims& d = c.dims;
    const StepRelPosMHATiled& s = *c.s;
    HeldConstTile q(c.store), k(c.store), v(c.store), pe(c.store), bu(c.store), bv(c.store), mask(c.store);
    HeldMutTile out(c.store);
    TZ_TRY(q.acquireLinear(s.q, TZ_TRY(tileIndex(c.q, {b, 0, h, 0}))));
    TZ_TRY(k.acquireLinear(s.k, TZ_TRY(tileIndex(c.kk, {b, 0, h, 0}))));
    TZ_TRY(v.acquireLinear(s.v, TZ_TRY(tileIndex(c.v, {b, 0, h, 0}))));
    TZ_TRY(pe.acquireLinear(s.pos_emb, TZ_TRY(tileIndex(c.pe, {h, 0, 0}))));
    TZ_TRY(bu.acquireLinear(s.pos_bias_u, 0));
    TZ_TRY(bv.acquireLinear(s.pos_bias_v, 0));
    const uint64_t D = d.d, qn = d.t_q * D, kn = d.t_kv * D;
    TZ_ENSURE(q.bytes().size() / 4 >= qn && k.bytes().size() / 4 >= kn && v.bytes().size() / 4 >= kn &&
                  pe.bytes().size() / 4 >= d.p * D,
              Error::InvalidArgument);
    // The biases are read as the whole [H, D] table.
    TZ_ENSURE(bu.bytes().size() / 4 >= d.h * D && bv.bytes().size() / 4 >= d.h * D, Error::InvalidArgument);
    const float *qd = floats(q), *u = floats(bu) + h * D, *vb = floats(bv) + h * D;
    for (uint64_t i = 0; i < d.t_q; ++i) {
        for (uint64_t x = 0; x < D; ++x) {
            w.qu[i * D + x] = qd[i * D + x] + u[x];
            w.qv[i * D + x] = qd[i * D + x] + vb[x];
        }
    }
    const float* mk = nullptr;
    if (s.mask) {
        TZ_TRY(mask.acquireLinear(*s.mask, 0));
        TZ_ENSURE(mask.bytes().size() / 4 >= d.t_q * d.t_kv, Error::InvalidArgument);
        mk = floats(mask);
    }
    TZ_TRY(out.acquireLinear(s.out, TZ_TRY(tileIndex(c.out, {b, 0, h, 0}))));
    TZ_ENSURE(out.ref().dtype == DType::f32 && out.bytes().size() / 4 >= qn, Error::InvalidArgument);
    float* od = reinterpret_cast<float*>(out.bytes().data());
    const uint64_t shift = d.t_kv - d.t_q;
    for (uint64_t r0 = 0; r0 < d.t_q;) {
        const KeyRange kr = s.window.keys(r0 + shift, d.t_kv);
        uint64_t count = 1;
        while (r0 + count < d.t_q && count < d.panel) {
            const KeyRange next = s.window.keys(r0 + count + shift, d.t_kv);
            if (next.lo != kr.lo || next.hi != kr.hi) break;
            ++count;
        }
        TZ_TRY(panelRows(c, w, floats(k), floats(v), floats(pe), mk, od, r0, count, kr.lo, kr.hi));
        r0 += count;
    }
    return ok();
}

struct Task : TaskErrors {
    const SliceCtx* c = nullptr;
    uint64_t mr = 0, nr = 0, per_worker = 0, slots = 1;
    float* scratch = nullptr;
};

void runSlices(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
    Task& t = *static_cast<Task*>(ctx);
    if (start >= end || t.stopped()) return;
    const Scratch w = carve(t.scratch + (worker % t.slots) * t.per_worker, t.c->dims, t.mr, t.nr);
    for (uint64_t i = start; i < end; ++i) {
        if (t.stopped()) return;
        Status s = computeSlice(*t.c, i / t.c->dims.h, i % t.c->dims.h, w);
        if (!s) {
            t.fail(s.error());
            return;
        }
    }
}

// The list equals `want` entry for entry.
bool listIs(std::span<const size_t> list, std::initializer_list<size_t> want) {
    return list.size() == want.size() && std::equal(want.begin(), want.end(), list.begin());
}
bool countsAre(const TensorMeta& m, std::initializer_list<size_t> want) { return listIs(m.tile_counts, want); }
bool shapeIs(const TensorMeta& m, std::initializer_list<size_t> want) { return listIs(m.shape, want); }

Status checkStep(const StepRelPosMHATiled& s, TensorStore store, SliceCtx& c, TensorMeta& bu, TensorMeta& bv) {
    c.out = TZ_TRY(store.meta(s.out));
    c.q = TZ_TRY(store.meta(s.q));
    c.kk = TZ_TRY(store.meta(s.k));
    c.v = TZ_TRY(store.meta(s.v));
    c.pe = TZ_TRY(store.meta(s.pos_emb));
    bu = TZ_TRY(store.meta(s.pos_bias_u));
    bv = TZ_TRY(store.meta(s.pos_bias_v));
    for (const TensorMeta* m : {&c.out, &c.q, &c.kk, &c.v}) TZ_ENSURE(m->rank == 4, Error::InvalidArgument);
    TZ_ENSURE(c.pe.rank == 3 && bu.rank == 2 && bv.rank == 2, Error::InvalidArgument);
    for (const TensorMeta* m : {&c.out, &c.q, &c.kk, &c.v, &c.pe, &bu, &bv})
        TZ_ENSURE(m->dtype == DType::f32 && m->shape.size() == m->rank, Error::InvalidArgument);
    Dims& d = c.dims;
    d.b = c.out.shape[0], d.t_q = c.out.shape[1], d.h = c.out.shape[2], d.d = c.out.shape[3];
    TZ_ENSURE(d.h != 0, Error::InvalidArgument);
    d.t_kv = c.kk.shape[1];
    d.p = c.pe.shape[1];
    TZ_ENSURE(shapeIs(c.q, {d.b, d.t_q, d.h, d.d}) && shapeIs(c.kk, {d.b, d.t_kv, d.h, d.d}) &&
                  shapeIs(c.v, {d.b, d.t_kv, d.h, d.d}),
              Error::InvalidArgument);
    TZ_ENSURE(shapeIs(c.pe, {d.h, d.p, d.d}) && shapeIs(bu, {d.h, d.d}) && shapeIs(bv, {d.h, d.d}),
              Error::InvalidArgument);
    TZ_ENSURE(d.p != 0 && s.relative_zero_index < d.p && d.t_q <= d.t_kv, Error::InvalidArgument);
    // One tile per (batch, head) for q, k, v and out, one per head for the
    // position table, one whole table per bias.
    for (const TensorMeta* m : {&c.out, &c.q, &c.kk, &c.v})
        TZ_ENSURE(countsAre(*m, {d.b, 1, d.h, 1}), Error::InvalidArgument);
    TZ_ENSURE(countsAre(c.pe, {d.h, 1, 1}) && countsAre(bu, {1, 1}) && countsAre(bv, {1, 1}), Error::InvalidArgument);
    if (s.mask) {
        const TensorMeta m = TZ_TRY(store.meta(*s.mask));
        TZ_ENSURE(m.rank == 2 && m.dtype == DType::f32 && shapeIs(m, {d.t_q, d.t_kv}) && countsAre(m, {1, 1}),
                  Error::InvalidArgument);
    }
    const float cap = s.attn_logits_soft_cap;
    TZ_ENSURE(cap >= 0.0f && cap < __builtin_inff(), Error::InvalidArgument);
    return ok();
}

}  // namespace

Status execRelPosMHATiled(Allocator& allocator, ThreadPool* pool, size_t thread_count,
                          const AttentionKernels& relpos_mha_kernels, const StepRelPosMHATiled& step,
                          TensorStore store) noexcept {
    TZ_ENSURE(positiveFinite(step.scale), Error::InvalidArgument);
    SliceCtx c{store, &step, &relpos_mha_kernels, {}, {}, {}, {}, {}, {}};
    TensorMeta bu, bv;
    TZ_TRY(checkStep(step, store, c, bu, bv));
    Dims& d = c.dims;
    const uint64_t shared = step.window.sharedRows(d.t_q);
    const uint64_t panel_cap = relpos_mha_kernels.tuning.relpos_panel;
    d.w_max = step.window.maxKeys(d.t_kv);
    d.panel = shared < panel_cap ? shared : panel_cap;
    if (d.panel == 0) d.panel = 1;
    const uint64_t mr = relpos_mha_kernels.tuning.mr, nr = relpos_mha_kernels.tuning.nr;
    if (d.b == 0) return ok();

    const uint64_t slices = d.b * d.h;
    const bool parallel = pool && thread_count >= 2 && slices >= 2;
    const uint64_t workers = parallel ? thread_count : 1;
    const uint64_t per_worker = perWorkerLen(d, mr, nr);
    uint64_t len;
    TZ_ENSURE(per_worker != 0 && !__builtin_mul_overflow(workers, per_worker, &len), Error::ExecutionFailed);
    float* buf = allocator.alloc<float>(len);
    TZ_ENSURE(buf != nullptr, Error::ExecutionFailed);
    Task t;
    t.c = &c;
    t.mr = mr;
    t.nr = nr;
    t.per_worker = per_worker;
    t.slots = workers;
    t.scratch = buf;
    runItems(pool, parallel, &t, slices, 1, runSlices);
    allocator.free(buf, len);
    return t.result();
}

}  // namespace tazu::cpu
