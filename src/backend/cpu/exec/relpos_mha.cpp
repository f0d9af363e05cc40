// Relative-position multi-head self-attention: the logit of query row i and
// key j is ((q_i + u_h)·k_j + (q_i + v_h)·pos_emb[h][j − pos(i) + zero]) ·
// scale, then an optional soft cap, then an optional additive mask, where
// pos(i) = i + T_kv − T_q; a table row outside [0, P) adds nothing. Work is
// split into (batch, head) slices; rows that share one key window are scored
// together as a panel. Both terms go through register tiles with fused
// multiply-adds: the content term against the packed keys, the position term
// against the head's table transposed once per slice, read along each row's
// diagonal (the table row shifts by one from each query row to the next).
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
#include "backend/cpu/kernels/simd.h"

namespace tazu::cpu {

namespace {

using V8 = ::tazu::k_lib::Vf<8>;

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
    float *qu, *qv, *ac, *pet, *ktp, *qtp, *row_max, *l;
    size_t ac_len, pet_stride, pet_len, ktp_len, qtp_len;
};

// Columns of one row of the transposed table: the position kernel reads up
// to nr − 1 past the table's end.
uint64_t tableStride(const Dims& d, uint64_t nr) { return d.p + nr; }

// Floats of one worker's scratch, 0 when the count overflows.
uint64_t perWorkerLen(const Dims& d, uint64_t mr, uint64_t nr) {
    uint64_t a, b, c, sum;
    if (__builtin_mul_overflow(2 * d.t_q, d.d, &a) || __builtin_mul_overflow(d.panel, d.w_max + 2, &b) ||
        __builtin_mul_overflow(d.d, tableStride(d, nr) + alignUp(d.w_max, nr) + alignUp(d.panel, mr), &c) ||
        __builtin_add_overflow(a, b, &sum) || __builtin_add_overflow(sum, c, &sum))
        return 0;
    return sum;
}

Scratch carve(float* p, const Dims& d, uint64_t mr, uint64_t nr) {
    Scratch s{};
    s.qu = p;
    s.qv = s.qu + d.t_q * d.d;
    s.ac = s.qv + d.t_q * d.d;
    s.ac_len = d.panel * d.w_max;
    s.pet = s.ac + s.ac_len;
    s.pet_stride = tableStride(d, nr);
    s.pet_len = s.pet_stride * d.d;
    s.ktp = s.pet + s.pet_len;
    s.ktp_len = alignUp(d.w_max, nr) * d.d;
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

// Logits of one row in place: the scores times scale, capped, plus the mask
// row when there is one.
void logitsRow(float* s, uint64_t n, float scale, float cap, const float* mask) {
    if (cap > 0.0f) {
        for (uint64_t j = 0; j < n; ++j) {
            const float x = cap * tanhAccurate(s[j] * scale / cap);
            s[j] = mask ? x + mask[j] : x;
        }
        return;
    }
    const __m256 vs = V8::set1(scale);
    uint64_t j = 0;
    if (mask) {
        for (; j + 8 <= n; j += 8) V8::storeu(s + j, V8::add(V8::mul(V8::loadu(s + j), vs), V8::loadu(mask + j)));
        for (; j < n; ++j) s[j] = s[j] * scale + mask[j];
    } else {
        for (; j + 8 <= n; j += 8) V8::storeu(s + j, V8::mul(V8::loadu(s + j), vs));
        for (; j < n; ++j) s[j] = s[j] * scale;
    }
}

void scaleRow(float* p, uint64_t n, float f) {
    const __m256 vf = V8::set1(f);
    uint64_t j = 0;
    for (; j + 8 <= n; j += 8) V8::storeu(p + j, V8::mul(V8::loadu(p + j), vf));
    for (; j < n; ++j) p[j] = p[j] * f;
}

// Eight rows of eight floats from s (row stride ss) stored transposed at d
// (row stride ds).
void transpose8(const float* s, uint64_t ss, float* d, uint64_t ds) {
    __m256 r[8], t[8];
    for (int i = 0; i < 8; ++i) r[i] = V8::loadu(s + i * ss);
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int h = 0; h < 8; h += 4) {
        r[h] = _mm256_shuffle_ps(t[h], t[h + 2], 0x44);
        r[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], 0xEE);
        r[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0x44);
        r[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0xEE);
    }
    for (int c = 0; c < 4; ++c) {
        V8::storeu(d + c * ds, _mm256_permute2f128_ps(r[c], r[4 + c], 0x20));
        V8::storeu(d + (4 + c) * ds, _mm256_permute2f128_ps(r[c], r[4 + c], 0x31));
    }
}

// pe [P, D] into w.pet as D rows of P columns, the padding after them zero.
void transposeTable(const float* pe, const Dims& d, const Scratch& w) {
    const uint64_t P = d.p, D = d.d, stride = w.pet_stride;
    const uint64_t p8 = P - P % 8, d8 = D - D % 8;
    for (uint64_t p0 = 0; p0 < p8; p0 += 8)
        for (uint64_t x0 = 0; x0 < d8; x0 += 8) transpose8(pe + p0 * D + x0, D, w.pet + x0 * stride + p0, stride);
    for (uint64_t x = 0; x < D; ++x) {
        float* row = w.pet + x * stride;
        for (uint64_t p = x < d8 ? p8 : 0; p < P; ++p) row[p] = pe[p * D + x];
        std::memset(row + P, 0, (stride - P) * 4);
    }
}

// q plus a bias row, for `rows` rows of D.
void addBias(const float* q, const float* bias, uint64_t rows, uint64_t D, float* out) {
    for (uint64_t i = 0; i < rows; ++i) {
        uint64_t x = 0;
        for (; x + 8 <= D; x += 8) V8::storeu(out + i * D + x, V8::add(V8::loadu(q + i * D + x), V8::loadu(bias + x)));
        for (; x < D; ++x) out[i * D + x] = q[i * D + x] + bias[x];
    }
}

// Scores, softmax and output of rows [r0, r0 + count), which share keys [lo, hi).
Status panelRows(const SliceCtx& c, const Scratch& w, const float* K, const float* Vv, const float* mask, float* out,
                 uint64_t r0, uint64_t count, uint64_t lo, uint64_t hi) {
    const Dims& d = c.dims;
    const AttentionKernels& K_ = *c.k;
    const uint64_t n_k = hi - lo, D = d.d, shift = d.t_kv - d.t_q;
    const float* keys = K + lo * D;
    const size_t keys_len = n_k * D, sc_len = count * n_k;
    std::memset(w.ac, 0, sc_len * 4);
    if (count >= K_.tuning.mr) K_.pack_k_block(n_k, D, keys, keys_len, D, w.ktp, w.ktp_len);
    K_.calc_scores_fused_f32(count, n_k, D, w.qu + r0 * D, (d.t_q - r0) * D, D, keys, keys_len, D, w.ktp, w.ktp_len,
                             w.qtp, w.qtp_len, w.ac, sc_len, n_k);
    // Row r0's key lo meets table row lo − pos(r0) + zero.
    const int64_t base = int64_t(lo) - int64_t(r0 + shift) + int64_t(c.s->relative_zero_index);
    K_.relpos_scores_f32(count, n_k, D, w.qv + r0 * D, (d.t_q - r0) * D, D, w.pet, w.pet_len, w.pet_stride, d.p, base,
                         w.ac, sc_len, n_k);
    for (uint64_t r = 0; r < count; ++r)
        logitsRow(w.ac + r * n_k, n_k, c.s->scale, c.s->attn_logits_soft_cap,
                  mask ? mask + (r0 + r) * d.t_kv + lo : nullptr);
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
        scaleRow(p, n_k, 1.0f / w.l[r]);
    }
    std::memset(out + r0 * D, 0, count * D * 4);
    K_.accumulate_values_fused_f32(count, n_k, D, w.ac, sc_len, n_k, Vv + lo * D, n_k * D, D, out + r0 * D, count * D,
                                   D);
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
    addBias(qd, u, d.t_q, D, w.qu);
    addBias(qd, vb, d.t_q, D, w.qv);
    transposeTable(floats(pe), d, w);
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
        TZ_TRY(panelRows(c, w, floats(k), floats(v), mk, od, r0, count, kr.lo, kr.hi));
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
