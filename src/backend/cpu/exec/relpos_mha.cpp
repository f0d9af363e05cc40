// Relative-position multi-head self-attention: the logit of query row i and
// key j is ((q_i + u_h)·k_j + (q_i + v_h)·pos_emb[h][j − pos(i) + zero]) ·
// scale, then an optional soft cap, then an optional additive mask, where
// pos(i) = i + T_kv − T_q; a table row outside [0, P) adds nothing.
//
// Work is split into units: up to relpos_panel rows of one (batch, head)
// slice, the rows split evenly in multiples of the score tile's rows, so the
// units depend on the shapes alone and the bits of a row on neither the
// thread count nor the order the units run in. Workers claim the units in
// tapered runs, head by head: a worker transposes a head's position table
// once for all its units of that head and packs a slice's keys once for all
// its rows that share them. Rows that share one key window are scored
// together as a panel of up to two score tiles; both terms go through
// register tiles with fused multiply-adds: the content term against the
// packed keys, the position term against the transposed table read along each
// row's diagonal (the table row shifts by one from each query row to the
// next).
//
// q, k and v are read in the tiling their producers give, as runs of whole
// rows: a slice whose keys or values lie in one tile is read in place at the
// tile's row stride, others are gathered into the worker's scratch once per
// slice. out is one tile per (batch, head), pos_emb one per head, the biases
// and the mask one whole table each; other tilings are refused before any
// tile is borrowed. A row whose keys are all masked to −∞ is zeros.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "backend/cpu/exec/attention_access.h"
#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::cpu {

namespace {

using V8 = ::tazu::k_lib::Vf<8>;

// Score tiles of rows in one panel: a few rows keep the panel's scores in
// the nearer caches and its scratch small beside the transposed table.
constexpr uint64_t kPanelTiles = 2;
// Floats of one worker's scratch taken from its stack rather than the
// allocator, whose fresh pages would fault in at every step.
constexpr uint64_t kStackFloats = 32768;

inline uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
inline uint64_t alignUp(uint64_t x, uint64_t a) { return ceilDiv(x, a) * a; }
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
    // Rows of one unit and units per slice.
    uint64_t unit_rows, units;
    // Table rows [band_lo, band_lo + band_w) hold every row a head's queries
    // reach.
    uint64_t band_lo, band_w;
    // The keys / values of a slice span several tiles and are gathered.
    bool gather_k, gather_v;
};

struct Scratch {
    float *qu, *qv, *ac, *pet, *ktp, *qtp, *l, *kseq, *vseq;
    size_t ac_len, pet_stride, pet_len, ktp_len, qtp_len;
};

// What a worker keeps from one unit to the next: the head whose table band
// is transposed, the slice and key range of the packed keys, and the slice
// whose keys and values are gathered.
struct Held {
    uint64_t head = UINT64_MAX;
    uint64_t b = 0, h = 0, lo = 0, hi = 0;
    bool keys = false;
    uint64_t seq_b = 0, seq_h = 0;
    bool seq = false;
};

// One worker's borrowed q, k and v tiles, kept from unit to unit.
struct Caches {
    TileCacheConstND q, k, v;

    void release(const TensorStore& st) noexcept {
        v.deinit(st);
        k.deinit(st);
        q.deinit(st);
    }
};

// Columns of one row of the transposed band: the position kernel reads up
// to nr − 1 past its end.
uint64_t bandStride(const Dims& d, uint64_t nr) { return d.band_w + nr; }

// Floats of one worker's scratch, 0 when the count overflows; the gathered
// keys and values of a slice come last.
uint64_t perWorkerLen(const Dims& d, uint64_t mr, uint64_t nr) {
    uint64_t a, b, c, e, sum;
    if (__builtin_mul_overflow(2 * d.panel, d.d, &a) || __builtin_mul_overflow(d.panel, d.w_max + 1, &b) ||
        __builtin_mul_overflow(d.d, bandStride(d, nr) + d.w_max / nr * nr + alignUp(d.panel, mr), &c) ||
        __builtin_mul_overflow(d.t_kv, d.d, &e) || __builtin_mul_overflow(e, uint64_t(d.gather_k + d.gather_v), &e) ||
        __builtin_add_overflow(a, b, &sum) || __builtin_add_overflow(sum, c, &sum) ||
        __builtin_add_overflow(sum, e, &sum))
        return 0;
    return sum;
}

Scratch carve(float* p, const Dims& d, uint64_t mr, uint64_t nr) {
    Scratch s{};
    s.qu = p;
    s.qv = s.qu + d.panel * d.d;
    s.ac = s.qv + d.panel * d.d;
    s.ac_len = d.panel * d.w_max;
    s.pet = s.ac + s.ac_len;
    s.pet_stride = bandStride(d, nr);
    s.pet_len = s.pet_stride * d.d;
    s.ktp = s.pet + s.pet_len;
    s.ktp_len = d.w_max / nr * nr * d.d;  // whole key tiles only
    s.qtp = s.ktp + s.ktp_len;
    s.qtp_len = alignUp(d.panel, mr) * d.d;
    s.l = s.qtp + s.qtp_len;
    s.kseq = s.l + d.panel;
    s.vseq = s.kseq + (d.gather_k ? d.t_kv * d.d : 0);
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

// With a soft cap, the logits of one row in place: the scores times scale,
// capped, plus the mask row when there is one.
void cappedLogits(float* s, uint64_t n, float scale, float cap, const float* mask) {
    for (uint64_t j = 0; j < n; ++j) {
        const float x = cap * tanhAccurate(s[j] * scale / cap);
        s[j] = mask ? x + mask[j] : x;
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

// Table rows [band_lo, band_lo + band_w) of pe [P, D] into w.pet as D rows,
// the padding after them zero.
void transposeBand(const float* pe, const Dims& d, const Scratch& w) {
    const uint64_t n = d.band_w, D = d.d, stride = w.pet_stride;
    const float* src = pe + d.band_lo * D;
    const uint64_t n8 = n - n % 8, d8 = D - D % 8;
    for (uint64_t p0 = 0; p0 < n8; p0 += 8)
        for (uint64_t x0 = 0; x0 < d8; x0 += 8) transpose8(src + p0 * D + x0, D, w.pet + x0 * stride + p0, stride);
    for (uint64_t x = 0; x < D; ++x) {
        float* row = w.pet + x * stride;
        for (uint64_t p = x < d8 ? n8 : 0; p < n; ++p) row[p] = src[p * D + x];
        std::memset(row + n, 0, (stride - n) * 4);
    }
}

// q plus a bias row, for `rows` rows of D; q's rows are `ldq` apart.
void addBias(const float* q, uint64_t ldq, const float* bias, uint64_t rows, uint64_t D, float* out) {
    for (uint64_t i = 0; i < rows; ++i) {
        const float* qi = q + i * ldq;
        uint64_t x = 0;
        for (; x + 8 <= D; x += 8) V8::storeu(out + i * D + x, V8::add(V8::loadu(qi + x), V8::loadu(bias + x)));
        for (; x < D; ++x) out[i * D + x] = qi[x] + bias[x];
    }
}

// The tiles of one slice, borrowed for one unit; key and value row j start
// at k + j · ldk and v + j · ldv.
struct SliceTiles {
    const float *k, *v, *pe, *u, *vb, *mask;
    uint64_t ldk, ldv;
    float* out;
};

// A run's rows as floats: the row stride must be whole floats.
Result<uint64_t> floatStride(const RowRun& run) {
    TZ_ENSURE(run.stride % 4 == 0, Error::InvalidArgument);
    return run.stride / 4;
}

// q + u and q + v of rows [r0, r0 + count) of slice (b, h) into w.qu and
// w.qv, run by run.
Status biasedQueries(const SliceCtx& c, Caches& cc, const SliceTiles& t, const Scratch& w, uint64_t b, uint64_t h,
                     uint64_t r0, uint64_t count) {
    const uint64_t D = c.dims.d;
    for (uint64_t i = 0; i < count;) {
        const RowRun run = TZ_TRY(rowRun(c.store, c.s->q, c.q, DType::f32, b, r0 + i, h, D, cc.q));
        const uint64_t n = std::min<uint64_t>(run.rows, count - i), ld = TZ_TRY(floatStride(run));
        const float* q = reinterpret_cast<const float*>(run.data);
        addBias(q, ld, t.u, n, D, w.qu + i * D);
        addBias(q, ld, t.vb, n, D, w.qv + i * D);
        i += n;
    }
    return ok();
}

// The n rows of slice (b, h) of k or v: in place when one tile holds them
// all, otherwise copied run by run into `seq` (null: not gathered).
Status sliceRows(const SliceCtx& c, uint32_t id, const TensorMeta& meta, TileCacheConstND& cache, uint64_t b,
                 uint64_t h, float* seq, bool copy, const float*& rows, uint64_t& ld) {
    const uint64_t n = c.dims.t_kv, D = c.dims.d;
    ld = D;
    rows = seq;
    if (n == 0) return ok();
    if (!seq) {
        const RowRun run = TZ_TRY(rowRun(c.store, id, meta, DType::f32, b, 0, h, D, cache));
        TZ_ENSURE(run.rows >= n, Error::InvalidArgument);
        ld = TZ_TRY(floatStride(run));
        rows = reinterpret_cast<const float*>(run.data);
        return ok();
    }
    for (uint64_t t = 0; copy && t < n;) {
        const RowRun run = TZ_TRY(rowRun(c.store, id, meta, DType::f32, b, t, h, D, cache));
        const uint64_t m = std::min<uint64_t>(run.rows, n - t);
        for (uint64_t i = 0; i < m; ++i) std::memcpy(seq + (t + i) * D, run.data + i * run.stride, D * 4);
        t += m;
    }
    return ok();
}

// Elements spanned by n rows of `width` that are `ld` apart.
size_t spanOf(uint64_t n, uint64_t ld, uint64_t width) { return n ? (n - 1) * ld + width : 0; }

// Scores, softmax and output of rows [r0, r0 + count), which share keys
// [lo, hi); w.qu and w.qv hold the rows' q + u and q + v from row 0.
Status panelRows(const SliceCtx& c, const Scratch& w, const SliceTiles& t, uint64_t r0, uint64_t count, uint64_t lo,
                 uint64_t hi) {
    const Dims& d = c.dims;
    const AttentionKernels& K_ = *c.k;
    const uint64_t n_k = hi - lo, D = d.d, shift = d.t_kv - d.t_q;
    const float* keys = t.k + lo * t.ldk;
    const size_t keys_len = spanOf(n_k, t.ldk, D), sc_len = count * n_k, q_len = count * D;
    std::memset(w.ac, 0, sc_len * 4);
    K_.calc_scores_fused_f32(count, n_k, D, w.qu, q_len, D, keys, keys_len, t.ldk, w.ktp, w.ktp_len, w.qtp,
                             w.qtp_len, w.ac, sc_len, n_k);
    // Row r0's key lo meets table row lo − pos(r0) + zero.
    const int64_t base =
        int64_t(lo) - int64_t(r0 + shift) + int64_t(c.s->relative_zero_index) - int64_t(d.band_lo);
    K_.relpos_scores_f32(count, n_k, D, w.qv, q_len, D, w.pet, w.pet_len, w.pet_stride, d.band_w, base, w.ac, sc_len,
                         n_k);
    const float* mask = t.mask ? t.mask + r0 * d.t_kv + lo : nullptr;
    float scale = c.s->scale;
    if (const float cap = c.s->attn_logits_soft_cap; cap > 0.0f) {
        for (uint64_t r = 0; r < count; ++r)
            cappedLogits(w.ac + r * n_k, n_k, scale, cap, mask ? mask + r * d.t_kv : nullptr);
        scale = 1.0f;
        mask = nullptr;
    }
    K_.relpos_softmax_f32(count, n_k, w.ac, sc_len, n_k, scale, mask, mask ? (count - 1) * d.t_kv + n_k : 0, d.t_kv,
                          w.l, count);
    float* out = t.out + r0 * D;
    std::memset(out, 0, count * D * 4);
    K_.accumulate_values_fused_f32(count, n_k, D, w.ac, sc_len, n_k, t.v + lo * t.ldv, spanOf(n_k, t.ldv, D), t.ldv,
                                   out, count * D, D);
    for (uint64_t r = 0; r < count; ++r) {
        if (w.l[r] == 0.0f) continue;  // every key masked out: zeros
        TZ_ENSURE(positiveFinite(w.l[r]), Error::InvalidArgument);
        scaleRow(out + r * D, D, 1.0f / w.l[r]);
    }
    return ok();
}

// Rows [r0, r_end) of slice (b, h), panel by panel.
Status unitRows(const SliceCtx& c, const Scratch& w, Held& held, Caches& cc, const SliceTiles& t, uint64_t b,
                uint64_t h, uint64_t r0, uint64_t r_end) {
    const Dims& d = c.dims;
    const AttentionKernels& K_ = *c.k;
    const uint64_t shift = d.t_kv - d.t_q, D = d.d;
    while (r0 < r_end) {
        const KeyRange kr = c.s->window.keys(r0 + shift, d.t_kv);
        uint64_t count = 1;
        while (r0 + count < r_end && count < d.panel) {
            const KeyRange next = c.s->window.keys(r0 + count + shift, d.t_kv);
            if (next.lo != kr.lo || next.hi != kr.hi) break;
            ++count;
        }
        // The packed keys serve every panel of the slice with the same keys;
        // panels shorter than a score tile do not read them.
        const bool same = held.keys && held.b == b && held.h == h && held.lo == kr.lo && held.hi == kr.hi;
        if (count >= K_.tuning.mr && !same) {
            const uint64_t n_k = kr.hi - kr.lo;
            K_.pack_k_block(n_k, D, t.k + kr.lo * t.ldk, spanOf(n_k, t.ldk, D), t.ldk, w.ktp, w.ktp_len);
            held.b = b, held.h = h, held.lo = kr.lo, held.hi = kr.hi, held.keys = true;
        }
        TZ_TRY(biasedQueries(c, cc, t, w, b, h, r0, count));
        TZ_TRY(panelRows(c, w, t, r0, count, kr.lo, kr.hi));
        r0 += count;
    }
    return ok();
}

// Unit u: slice (b, h) of the head-major order, rows of its part.
Status computeUnit(const SliceCtx& c, uint64_t u, const Scratch& w, Held& held, Caches& cc) {
    const Dims& d = c.dims;
    const StepRelPosMHATiled& s = *c.s;
    const uint64_t part = u % d.units, b = u / d.units % d.b, h = u / d.units / d.b;
    HeldConstTile pe(c.store), bu(c.store), bv(c.store), mask(c.store);
    HeldMutTile out(c.store);
    SliceTiles t{};
    // A slice gathered already is not copied again.
    const bool copy = !(held.seq && held.seq_b == b && held.seq_h == h);
    TZ_TRY(sliceRows(c, s.k, c.kk, cc.k, b, h, d.gather_k ? w.kseq : nullptr, copy, t.k, t.ldk));
    TZ_TRY(sliceRows(c, s.v, c.v, cc.v, b, h, d.gather_v ? w.vseq : nullptr, copy, t.v, t.ldv));
    if (d.gather_k || d.gather_v) held.seq = true, held.seq_b = b, held.seq_h = h;
    TZ_TRY(pe.acquireLinear(s.pos_emb, TZ_TRY(tileIndex(c.pe, {h, 0, 0}))));
    TZ_TRY(bu.acquireLinear(s.pos_bias_u, 0));
    TZ_TRY(bv.acquireLinear(s.pos_bias_v, 0));
    const uint64_t D = d.d, qn = d.t_q * D;
    TZ_ENSURE(pe.bytes().size() / 4 >= d.p * D, Error::InvalidArgument);
    // The biases are read as the whole [H, D] table.
    TZ_ENSURE(bu.bytes().size() / 4 >= d.h * D && bv.bytes().size() / 4 >= d.h * D, Error::InvalidArgument);
    t.pe = floats(pe);
    t.u = floats(bu) + h * D;
    t.vb = floats(bv) + h * D;
    if (s.mask) {
        TZ_TRY(mask.acquireLinear(*s.mask, 0));
        TZ_ENSURE(mask.bytes().size() / 4 >= d.t_q * d.t_kv, Error::InvalidArgument);
        t.mask = floats(mask);
    }
    TZ_TRY(out.acquireLinear(s.out, TZ_TRY(tileIndex(c.out, {b, 0, h, 0}))));
    TZ_ENSURE(out.ref().dtype == DType::f32 && out.bytes().size() / 4 >= qn, Error::InvalidArgument);
    t.out = reinterpret_cast<float*>(out.bytes().data());
    if (held.head != h) {
        transposeBand(t.pe, d, w);
        held.head = h;
    }
    const uint64_t r0 = part * d.unit_rows;
    return unitRows(c, w, held, cc, t, b, h, r0, std::min(d.t_q, r0 + d.unit_rows));
}

struct Task : TaskErrors {
    const SliceCtx* c = nullptr;
    uint64_t mr = 0, nr = 0, per_worker = 0, slots = 1;
    float* scratch = nullptr;  // null: each participant's slot is on its stack
    const TaperedRuns* runs = nullptr;
    PieceCounter* next_run = nullptr;
};

// One participant: claims runs of units until none is left.
void runUnits(void* ctx, uint64_t, uint64_t, uint64_t worker) {
    Task& t = *static_cast<Task*>(ctx);
    alignas(64) float local[kStackFloats];
    // A loop nested in a pool's piece runs its participants in turn, all
    // with that piece's index.
    float* slot = t.scratch ? t.scratch + worker % t.slots * t.per_worker : local;
    const Scratch w = carve(slot, t.c->dims, t.mr, t.nr);
    Held held;
    Caches cc;
    uint64_t run, run_end;
    while (!t.stopped() && t.next_run->take(run, run_end)) {
        for (uint64_t u = t.runs->start(run); u < t.runs->start(run + 1); ++u) {
            if (t.stopped()) break;
            if (Status s = computeUnit(*t.c, u, w, held, cc); !s) {
                t.fail(s.error());
                break;
            }
        }
        if (t.stopped()) break;
    }
    cc.release(t.c->store);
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
    // Whole rows of q, k and v; one tile per (batch, head) for out, one per
    // head for the position table, one whole table per bias.
    for (const TensorMeta* m : {&c.q, &c.kk, &c.v})
        TZ_ENSURE(m->tile_counts.size() == 4 && m->tile_counts[3] == 1, Error::InvalidArgument);
    TZ_ENSURE(countsAre(c.out, {d.b, 1, d.h, 1}), Error::InvalidArgument);
    d.gather_k = c.kk.tile_counts[1] != 1;
    d.gather_v = c.v.tile_counts[1] != 1;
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

// Units, panels and the table band of a checked step.
void planUnits(Dims& d, const StepRelPosMHATiled& s, const AttentionTuning& tu) {
    // Without queries a slice is one empty unit, which still checks its tiles.
    const uint64_t cap = std::max<uint64_t>(tu.relpos_panel, 1);
    const uint64_t parts = std::max<uint64_t>(ceilDiv(d.t_q, cap), 1);
    d.unit_rows = std::max<uint64_t>(std::min(cap, alignUp(ceilDiv(d.t_q, parts), tu.mr)), 1);
    d.units = std::max<uint64_t>(ceilDiv(d.t_q, d.unit_rows), 1);
    d.panel = std::max<uint64_t>(1, std::min({s.window.sharedRows(d.t_q), d.unit_rows, kPanelTiles * tu.mr}));
    d.w_max = s.window.maxKeys(d.t_kv);
    const uint64_t zero = s.relative_zero_index;
    d.band_lo = zero >= d.t_kv - 1 ? zero - (d.t_kv - 1) : 0;
    d.band_w = std::min(d.p, zero + d.t_q) - d.band_lo;
}

}  // namespace

Status execRelPosMHATiled(Allocator& allocator, ThreadPool* pool, size_t thread_count,
                          const AttentionKernels& relpos_mha_kernels, const StepRelPosMHATiled& step,
                          TensorStore store) noexcept {
    TZ_ENSURE(positiveFinite(step.scale), Error::InvalidArgument);
    SliceCtx c{store, &step, &relpos_mha_kernels, {}, {}, {}, {}, {}, {}};
    TensorMeta bu, bv;
    TZ_TRY(checkStep(step, store, c, bu, bv));
    if (c.dims.b == 0) return ok();
    const uint64_t mr = relpos_mha_kernels.tuning.mr, nr = relpos_mha_kernels.tuning.nr;
    planUnits(c.dims, step, relpos_mha_kernels.tuning);
    const Dims& d = c.dims;

    const uint64_t units = d.b * d.h * d.units;
    const bool parallel = pool && thread_count >= 2 && units >= 2;
    const uint64_t workers = parallel ? std::min<uint64_t>(thread_count, units) : 1;
    const uint64_t per_worker = perWorkerLen(d, mr, nr);
    uint64_t len;
    TZ_ENSURE(per_worker != 0 && !__builtin_mul_overflow(workers, per_worker, &len), Error::ExecutionFailed);
    float* buf = nullptr;
    if (per_worker > kStackFloats) {
        buf = allocator.alloc<float>(len);
        TZ_ENSURE(buf != nullptr, Error::ExecutionFailed);
    }
    const TaperedRuns runs(units, workers, 1);
    PieceCounter next_run(runs.count, 1);
    Task t;
    t.c = &c;
    t.mr = mr;
    t.nr = nr;
    t.per_worker = per_worker;
    t.slots = workers;
    t.scratch = buf;
    t.runs = &runs;
    t.next_run = &next_run;
    runItems(pool, parallel, &t, workers, 1, runUnits);
    if (buf) allocator.free(buf, len);
    return t.result();
}

}  // namespace tazu::cpu
