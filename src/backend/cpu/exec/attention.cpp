// Scaled dot-product attention of every query row over its window of cached
// keys, with grouped key/value heads, optional query positions and visible
// key counts, an optional tanh soft cap, and keys in plain order or in a ring.
//
// Steps with plain key order go to the split-key path first; the row
// path here serves every case, one output row at a time: two passes over at
// most kTwoPassKeys keys (logits kept on the stack), a running-maximum single
// pass beyond. The row path never allocates.
//
// The step only reads the caches: it never grows a growable one (that is the
// appending step's work), and a visible length beyond what is stored is
// refused.
#include <cstring>

#include "backend/cpu/exec/attention_access.h"
#include "backend/cpu/exec/attention_blocked.h"
#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/kernels/fast_math.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::cpu {

namespace {

namespace kl = ::tazu::k_lib;
using V8 = kl::Vf<8>;

constexpr size_t kTwoPassKeys = 2048;
constexpr float kNegInf = -__builtin_inff();

// ---- row arithmetic: f32 accumulation, f16 widened exactly ----------------------

template <bool Half>
inline __m256 load8(const uint8_t* p, size_t i) {
    if constexpr (Half) return V8::loadHalfu(p + i * 2);
    else return V8::loadu(p + i * 4);
}
template <bool Half>
inline float load1(const uint8_t* p, size_t i) {
    if constexpr (Half) return kl::ldF16(p, i);
    else return kl::ldF32(p, i);
}

// One 8-lane accumulator, lanes summed in order, then the tail one by one.
// Mixed or half operands take a fused multiply-add in the vector part.
template <bool QH, bool KH>
float dotRow(const uint8_t* q, const uint8_t* k, size_t n) {
    __m256 acc = V8::zero();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a = load8<QH>(q, i), b = load8<KH>(k, i);
        if constexpr (!QH && !KH) acc = V8::add(acc, V8::mul(a, b));
        else acc = V8::fma(a, b, acc);
    }
    float s = 0.0f + kl::sumLanesInOrder(acc);
    for (; i < n; ++i) s = s + load1<QH>(q, i) * load1<KH>(k, i);
    return s;
}

// The dots of q with four key rows at once (row i at k + i · stride), each
// with its own accumulator: four results of dotRow, computed side by side.
template <bool QH, bool KH>
void dotRows4(const uint8_t* q, const uint8_t* k, size_t stride, size_t n, float* out) {
    __m256 acc[4] = {V8::zero(), V8::zero(), V8::zero(), V8::zero()};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a = load8<QH>(q, i);
#pragma GCC unroll 4
        for (size_t r = 0; r < 4; ++r) {
            const __m256 b = load8<KH>(k + r * stride, i);
            if constexpr (!QH && !KH) acc[r] = V8::add(acc[r], V8::mul(a, b));
            else acc[r] = V8::fma(a, b, acc[r]);
        }
    }
    for (size_t r = 0; r < 4; ++r) {
        float s = 0.0f + kl::sumLanesInOrder(acc[r]);
        for (size_t j = i; j < n; ++j) s = s + load1<QH>(q, j) * load1<KH>(k + r * stride, j);
        out[r] = s;
    }
}

using DotFn = float (*)(const uint8_t*, const uint8_t*, size_t);
using Dot4Fn = void (*)(const uint8_t*, const uint8_t*, size_t, size_t, float*);
struct Dots {
    DotFn one;
    Dot4Fn four;
};

template <bool QH, bool KH>
constexpr Dots dotsOf() {
    return {dotRow<QH, KH>, dotRows4<QH, KH>};
}

Dots dotsFor(DType q, DType k) {
    if (q == DType::f32) return k == DType::f32 ? dotsOf<false, false>() : dotsOf<false, true>();
    return k == DType::f32 ? dotsOf<true, false>() : dotsOf<true, true>();
}

// Folds the n value rows v_i = v + i · stride into the output, key after key
// for every element, the output kept in registers across the keys:
// o = step(o, v_i, i) on 8-wide pieces and scalar(o, v_i[j], i) on the rest.
template <bool VH, class Step, class Scalar>
inline void foldRows(uint8_t* out, const uint8_t* v, size_t stride, size_t n, size_t d, Step step, Scalar scalar) {
    size_t j = 0;
    for (; j + 32 <= d; j += 32) {
        __m256 o[4];
#pragma GCC unroll 4
        for (size_t c = 0; c < 4; ++c) o[c] = V8::loadu(out + (j + 8 * c) * 4);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* row = v + i * stride;
#pragma GCC unroll 4
            for (size_t c = 0; c < 4; ++c) o[c] = step(o[c], load8<VH>(row, j + 8 * c), i);
        }
#pragma GCC unroll 4
        for (size_t c = 0; c < 4; ++c) V8::storeu(out + (j + 8 * c) * 4, o[c]);
    }
    for (; j + 8 <= d; j += 8) {
        __m256 o = V8::loadu(out + j * 4);
        for (size_t i = 0; i < n; ++i) o = step(o, load8<VH>(v + i * stride, j), i);
        V8::storeu(out + j * 4, o);
    }
    for (; j < d; ++j) {
        float o = kl::ldF32(out, j);
        for (size_t i = 0; i < n; ++i) o = scalar(o, load1<VH>(v + i * stride, j), i);
        kl::stF32(out, j, o);
    }
}

// out += w[i] · v_i; only the 8-wide step of the half form is fused.
template <bool VH>
void accumulateRows(uint8_t* out, const uint8_t* v, size_t stride, const float* w, size_t n, size_t d) {
    foldRows<VH>(
        out, v, stride, n, d,
        [w](__m256 o, __m256 x, size_t i) {
            const __m256 p = V8::set1(w[i]);
            return VH ? V8::fma(x, p, o) : V8::add(o, V8::mul(p, x));
        },
        [w](float o, float x, size_t i) { return o + w[i] * x; });
}

// out = out · r[i] + p[i] · v_i (multiply, multiply, add).
template <bool VH>
void rescaleAccumulateRows(uint8_t* out, const uint8_t* v, size_t stride, const float* r, const float* p, size_t n,
                           size_t d) {
    foldRows<VH>(
        out, v, stride, n, d,
        [r, p](__m256 o, __m256 x, size_t i) {
            return V8::add(V8::mul(o, V8::set1(r[i])), V8::mul(V8::set1(p[i]), x));
        },
        [r, p](float o, float x, size_t i) { return o * r[i] + p[i] * x; });
}

void scaleRow(uint8_t* out, float f, size_t n) {
    const __m256 fv = V8::set1(f);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) V8::storeu(out + i * 4, V8::mul(V8::loadu(out + i * 4), fv));
    for (; i < n; ++i) kl::stF32(out, i, kl::ldF32(out, i) * f);
}

// A NaN on either side gives way to the other operand.
inline float maxKeep(float m, float x) { return kl::maxKeep(m, x); }

inline bool positiveFinite(float x) { return x > 0.0f && x < __builtin_inff(); }

// ---- the row path -----------------------------------------------------------------

struct RowCtx : TaskErrors {
    const AttentionShapes* sh = nullptr;
    const AttentionKernels* kernels = nullptr;
    const StepAttentionTiled* s = nullptr;
    TensorStore store;
    uint64_t tiles_per_b = 0, hq_tiles = 0;
    // Each output tile's heads are cut into `pieces` items of `piece_heads`
    // heads, so a step of fewer tiles than threads still spreads out.
    uint64_t pieces = 1, piece_heads = 0;
    uint64_t items = 0, groups = 0;  // items run in `groups` pool items of consecutive ones
    uint64_t ring = 0;  // key capacity when the caches roll, else 0
    Dots dot{};
    bool v_half = false;
};

// Rows of k or v from logical key t on, to the end of its tile; the ring is
// the whole time axis, so a run never passes the wrap point.
Result<RowRun> keyRun(const RowCtx& c, AttentionCaches& rc, bool value, size_t b, uint64_t t, size_t hkv) {
    const uint64_t slot = c.ring ? t % c.ring : t;
    const AttentionShapes& sh = *c.sh;
    if (value) return rowRun(c.store, c.s->v, sh.v, sh.v.dtype, b, slot, hkv, sh.d_v, rc.v);
    return rowRun(c.store, c.s->k, sh.k, sh.k.dtype, b, slot, hkv, sh.d_k, rc.k);
}

float logitFromDot(const RowCtx& c, float dot) {
    float x = dot * c.s->scale;
    const float cap = c.s->attn_logits_soft_cap;
    if (cap > 0.0f) x = cap * kl::tanhApproxF32(x / cap);
    return x;
}

float logitOf(const RowCtx& c, const uint8_t* q, const uint8_t* k) {
    return logitFromDot(c, c.dot.one(q, k, c.sh->d_k));
}

// Logits of the n rows of a run, four keys at a time.
void logitsOf(const RowCtx& c, const uint8_t* q, const RowRun& kr, size_t n, float* out) {
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        c.dot.four(q, kr.data + j * kr.stride, kr.stride, c.sh->d_k, out + j);
        for (size_t r = 0; r < 4; ++r) out[j + r] = logitFromDot(c, out[j + r]);
    }
    for (; j < n; ++j) out[j] = logitOf(c, q, kr.data + j * kr.stride);
}

// Logits kept, then weights applied to the values.
Status twoPass(const RowCtx& c, AttentionCaches& rc, uint8_t* out, const uint8_t* q, size_t b, size_t hkv, uint64_t lower,
               uint64_t n) {
    float logits[kTwoPassKeys];
    for (uint64_t i = 0; i < n;) {
        const RowRun kr = TZ_TRY(keyRun(c, rc, false, b, lower + i, hkv));
        const size_t run = kr.rows < n - i ? kr.rows : n - i;
        logitsOf(c, q, kr, run, logits + i);
        i += run;
    }
    float m = kNegInf;
    for (uint64_t i = 0; i < n; ++i) m = maxKeep(m, logits[i]);
    float sum = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
        logits[i] = c.kernels->exp_softmax(logits[i] - m);
        sum = sum + logits[i];
    }
    TZ_ENSURE(positiveFinite(sum), Error::InvalidArgument);
    const float inv = 1.0f / sum;
    for (uint64_t i = 0; i < n; ++i) logits[i] = inv * logits[i];
    for (uint64_t i = 0; i < n;) {
        const RowRun vr = TZ_TRY(keyRun(c, rc, true, b, lower + i, hkv));
        const size_t run = vr.rows < n - i ? vr.rows : n - i;
        if (c.v_half) accumulateRows<true>(out, vr.data, vr.stride, logits + i, run, c.sh->d_v);
        else accumulateRows<false>(out, vr.data, vr.stride, logits + i, run, c.sh->d_v);
        i += run;
    }
    return ok();
}

// Running maximum and sum; the accumulator is rescaled as the maximum grows.
Status onePass(const RowCtx& c, AttentionCaches& rc, uint8_t* out, const uint8_t* q, size_t b, size_t hkv, uint64_t lower,
               uint64_t upper) {
    // Keys go in blocks: logits, then the running maximum and sum key by key,
    // then the block's values; every element sees the keys in order.
    float logits[kTwoPassKeys], resc[kTwoPassKeys];
    float m_state = kNegInf, l_state = 0.0f;
    for (uint64_t t = lower; t < upper;) {
        const RowRun kr = TZ_TRY(keyRun(c, rc, false, b, t, hkv));
        const RowRun vr = TZ_TRY(keyRun(c, rc, true, b, t, hkv));
        uint64_t run = kr.rows < vr.rows ? kr.rows : vr.rows;
        if (run > upper - t) run = upper - t;
        if (run > kTwoPassKeys) run = kTwoPassKeys;
        logitsOf(c, q, kr, run, logits);
        for (size_t j = 0; j < run; ++j) {
            const float m_new = maxKeep(m_state, logits[j]);
            resc[j] = m_state == kNegInf ? 0.0f : c.kernels->exp_softmax(m_state - m_new);
            logits[j] = c.kernels->exp_softmax(logits[j] - m_new);
            l_state = l_state * resc[j] + logits[j];
            m_state = m_new;
        }
        if (c.v_half) rescaleAccumulateRows<true>(out, vr.data, vr.stride, resc, logits, run, c.sh->d_v);
        else rescaleAccumulateRows<false>(out, vr.data, vr.stride, resc, logits, run, c.sh->d_v);
        t += run;
    }
    TZ_ENSURE(positiveFinite(l_state), Error::InvalidArgument);
    scaleRow(out, 1.0f / l_state, c.sh->d_v);
    return ok();
}

Status runItem(const RowCtx& c, AttentionCaches& rc, uint64_t w) {
    const AttentionShapes& sh = *c.sh;
    const TensorMeta& om = sh.out;
    const uint64_t piece = w % c.pieces;
    w /= c.pieces;
    const uint64_t bt = w / c.tiles_per_b, lt = (w % c.tiles_per_b) / c.hq_tiles, ht = w % c.hq_tiles;
    const uint64_t t0 = om.tile_shape[0], t1 = om.tile_shape[1], t2 = om.tile_shape[2];
    const uint64_t b_end = bt * t0 + t0 < sh.batch ? bt * t0 + t0 : sh.batch;
    const uint64_t l_end = lt * t1 + t1 < sh.l_q ? lt * t1 + t1 : sh.l_q;
    const uint64_t h_begin = ht * t2 + piece * c.piece_heads;
    uint64_t h_end = ht * t2 + t2 < sh.h_q ? ht * t2 + t2 : sh.h_q;
    if (h_begin + c.piece_heads < h_end) h_end = h_begin + c.piece_heads;
    for (uint64_t b = bt * t0; b < b_end; ++b) {
        uint64_t valid_end = sh.k_cap;
        if (sh.lengths) {
            const int32_t n = TZ_TRY(readI32(c.store, *c.s->kv_lengths, *sh.lengths, b, 0, rc.len));
            TZ_ENSURE(n >= 0, Error::InvalidArgument);
            valid_end = uint64_t(n);
        }
        TZ_ENSURE(c.ring || valid_end <= sh.k_cap, Error::InvalidArgument);
        const uint64_t available_start = c.ring && valid_end >= c.ring ? valid_end - c.ring : 0;
        for (uint64_t l = lt * t1; l < l_end; ++l) {
            uint64_t q_pos = l;
            if (sh.positions) {
                const int32_t p = TZ_TRY(readI32(c.store, *c.s->query_positions, *sh.positions, b, l, rc.pos));
                TZ_ENSURE(p >= 0, Error::InvalidArgument);
                q_pos = uint64_t(p);
            }
            const KeyRange kr = c.s->window.keys(q_pos, valid_end);
            const uint64_t lower = kr.lo > available_start ? kr.lo : available_start, upper = kr.hi;
            for (uint64_t hq = h_begin; hq < h_end; ++hq) {
                uint8_t* out = TZ_TRY(rowMut(c.store, c.s->out, om, b, l, hq, sh.d_v, rc.out));
                std::memset(out, 0, sh.d_v * 4);
                if (upper <= lower) continue;
                const RowRun qr = TZ_TRY(rowRun(c.store, c.s->q, sh.q, sh.q.dtype, b, l, hq, sh.d_k, rc.q));
                const size_t hkv = hq / sh.groups_per_kv;
                if (upper - lower <= kTwoPassKeys) TZ_TRY(twoPass(c, rc, out, qr.data, b, hkv, lower, upper - lower));
                else TZ_TRY(onePass(c, rc, out, qr.data, b, hkv, lower, upper));
            }
        }
    }
    return ok();
}

void runRows(void* ctx, uint64_t start, uint64_t end, uint64_t) {
    RowCtx& c = *static_cast<RowCtx*>(ctx);
    AttentionCaches rc;
    const uint64_t last = groupStart(end, c.items, c.groups);
    for (uint64_t w = groupStart(start, c.items, c.groups); w < last; ++w) {
        if (c.stopped()) break;
        Status s = runItem(c, rc, w);
        if (!s) {
            c.fail(s.error());
            break;
        }
    }
    rc.release(c.store);
}

// ---- entry checks -------------------------------------------------------------------

bool isFloat(DType d) { return d == DType::f32 || d == DType::f16; }

Status checkOperands(const StepAttentionTiled& s, TensorStore store, AttentionShapes& sh) {
    sh.q = TZ_TRY(store.meta(s.q));
    sh.k = TZ_TRY(store.meta(s.k));
    sh.v = TZ_TRY(store.meta(s.v));
    if (s.query_positions) sh.positions = TZ_TRY(store.meta(*s.query_positions));
    if (s.kv_lengths) sh.lengths = TZ_TRY(store.meta(*s.kv_lengths));
    sh.out = TZ_TRY(store.meta(s.out));
    const TensorMeta* r4[] = {&sh.q, &sh.k, &sh.v, &sh.out};
    for (const TensorMeta* m : r4)
        TZ_ENSURE(m->rank == 4 && m->shape.size() == 4 && m->tile_counts.size() == 4 && m->tile_shape.size() == 4,
                  Error::InvalidArgument);
    TZ_ENSURE(isFloat(sh.q.dtype) && isFloat(sh.k.dtype) && isFloat(sh.v.dtype) && sh.out.dtype == DType::f32,
              Error::InvalidArgument);
    if (sh.positions) TZ_ENSURE(sh.positions->rank == 2 && sh.positions->dtype == DType::i32, Error::InvalidArgument);
    if (sh.lengths) TZ_ENSURE(sh.lengths->rank == 1 && sh.lengths->dtype == DType::i32, Error::InvalidArgument);
    sh.batch = sh.q.shape[0];
    sh.l_q = sh.q.shape[1];
    sh.h_q = sh.q.shape[2];
    sh.d_k = sh.q.shape[3];
    TZ_ENSURE(sh.k.shape[0] == sh.batch && sh.v.shape[0] == sh.batch, Error::InvalidArgument);
    if (sh.positions)
        TZ_ENSURE(sh.positions->shape[0] == sh.batch && sh.positions->shape[1] == sh.l_q, Error::InvalidArgument);
    if (sh.lengths) TZ_ENSURE(sh.lengths->shape[0] == sh.batch, Error::InvalidArgument);
    TZ_ENSURE(sh.out.shape[0] == sh.batch && sh.out.shape[1] == sh.l_q && sh.out.shape[2] == sh.h_q,
              Error::InvalidArgument);
    sh.h_kv = sh.k.shape[2];
    TZ_ENSURE(sh.h_kv != 0 && sh.h_q != 0 && sh.v.shape[2] == sh.h_kv && sh.h_q % sh.h_kv == 0,
              Error::InvalidArgument);
    sh.groups_per_kv = sh.h_q / sh.h_kv;
    sh.d_v = sh.v.shape[3];
    TZ_ENSURE(sh.k.shape[3] == sh.d_k && sh.k.shape[1] == sh.v.shape[1] && sh.out.shape[3] == sh.d_v,
              Error::InvalidArgument);
    for (const TensorMeta* m : r4) TZ_ENSURE(m->tile_counts[3] == 1, Error::InvalidArgument);
    sh.k_cap = sh.k.shape[1];
    TZ_ENSURE(sh.k_cap != 0, Error::InvalidArgument);
    return ok();
}

// One key-time map serves keys and values alike, so key and value caches
// must follow the same policy; the map rolls when both do.
Result<bool> cachesRoll(const StepAttentionTiled& s, TensorStore store) {
    const CachePolicy kk = store.sequenceCachePolicyInfo(s.k).kind;
    TZ_ENSURE(store.sequenceCachePolicyInfo(s.v).kind == kk, Error::InvalidArgument);
    return kk == CachePolicy::rolling;
}

// Visible lengths are checked before any output row is written: none may be
// negative, and with keys in plain order none may pass what is stored.
// Returns the keys a query row may see, summed over the batch (an upper
// bound), and sets sh.k_seen to the most of any row.
Result<uint64_t> checkLengths(const StepAttentionTiled& s, TensorStore store, AttentionShapes& sh, bool rolling) {
    const uint64_t span = s.window.maxKeys(sh.k_cap);
    sh.k_seen = span;
    if (!sh.lengths) return span * sh.batch;
    TileCacheConstND cache;
    CacheGuard guard(cache, store);
    uint64_t keys = 0, most = 0;
    for (uint64_t b = 0; b < sh.batch; ++b) {
        const int32_t n = TZ_TRY(readI32(store, *s.kv_lengths, *sh.lengths, b, 0, cache));
        TZ_ENSURE(n >= 0 && (rolling || uint64_t(n) <= sh.k_cap), Error::InvalidArgument);
        const uint64_t seen = uint64_t(n) < span ? uint64_t(n) : span;
        keys += seen;
        most = seen > most ? seen : most;
    }
    sh.k_seen = most;
    return keys;
}

// Work a step over whole sequences (more than one query row) spends per
// query row of a head beside its products: gathering and packing the head's
// keys, values and queries. Measured on one thread: 16 rows of 12 heads over
// 16 keys took 48 µs, which the products alone rate at a fifth of that.
constexpr uint64_t kSequenceRowWork = 6144;

// Threads the step's work pays for: every thread joined is one more that
// can hold the step up when the machine is shared, but a decode step reads
// its heads' keys and values cold after the products, so eight threads over
// 60 keys of a 1B decoder took 21 µs where one or two took 60.
size_t threadsFor(const AttentionShapes& sh, uint64_t keys, uint64_t thread_work, size_t thread_count) {
    uint64_t work = 0, rows = 0;
    if (__builtin_mul_overflow(keys, sh.l_q, &work) || __builtin_mul_overflow(work, sh.h_q, &work) ||
        __builtin_mul_overflow(work, sh.d_k + sh.d_v, &work))
        return thread_count;
    if (sh.l_q > 1 && (__builtin_mul_overflow(sh.batch, sh.l_q, &rows) ||
                       __builtin_mul_overflow(rows, sh.h_q, &rows) ||
                       __builtin_mul_overflow(rows, kSequenceRowWork, &rows) ||
                       __builtin_add_overflow(work, rows, &work)))
        return thread_count;
    const uint64_t want = work / (thread_work ? thread_work : 1) + 1;
    return want < thread_count ? size_t(want) : thread_count;
}

bool mulOk(uint64_t a, uint64_t b, uint64_t* r) { return !__builtin_mul_overflow(a, b, r); }

}  // namespace

Status execAttentionTiled(Allocator& allocator, ThreadPool* pool, size_t thread_count,
                          const AttentionKernels& attention_kernels, const StepAttentionTiled& step,
                          TensorStore store, MatmulScratch scratch) noexcept {
    TZ_ENSURE(positiveFinite(step.scale), Error::InvalidArgument);
    const float cap = step.attn_logits_soft_cap;
    TZ_ENSURE(cap >= 0.0f && cap < __builtin_inff(), Error::InvalidArgument);
    AttentionShapes sh;
    TZ_TRY(checkOperands(step, store, sh));
    const bool rolling = TZ_TRY(cachesRoll(step, store));
    const uint64_t keys = TZ_TRY(checkLengths(step, store, sh, rolling));
    const size_t threads = threadsFor(sh, keys, attention_kernels.tuning.thread_work, thread_count ? thread_count : 1);

    const TensorMeta& om = sh.out;
    uint64_t tiles_per_b, total;
    TZ_ENSURE(mulOk(om.tile_counts[1], om.tile_counts[2], &tiles_per_b) &&
                  mulOk(tiles_per_b, om.tile_counts[0], &total),
              Error::InvalidArgument);
    if (total == 0) return ok();

    if (!rolling && sh.d_k != 0 && sh.d_v != 0) {
        const bool written = TZ_TRY(execAttentionBlocked(allocator, pool, threads, attention_kernels, step,
                                                         store, sh, scratch));
        if (written) return ok();
    }

    RowCtx c;
    c.sh = &sh;
    c.kernels = &attention_kernels;
    c.s = &step;
    c.store = store;
    c.tiles_per_b = tiles_per_b;
    c.hq_tiles = om.tile_counts[2];
    c.ring = rolling ? sh.k_cap : 0;
    c.dot = dotsFor(sh.q.dtype, sh.k.dtype);
    c.v_half = sh.v.dtype == DType::f16;
    const uint64_t t2 = om.tile_shape[2];
    if (pool && total < threads && t2 > 1) {
        const uint64_t want = (threads + total - 1) / total;
        c.pieces = want < t2 ? want : t2;
    }
    c.piece_heads = (t2 + c.pieces - 1) / c.pieces;
    c.items = total * c.pieces;
    c.groups = c.items < threads ? c.items : threads;
    runItems(pool, c.groups > 1, &c, c.groups, 1, runRows);
    return c.result();
}

}  // namespace tazu::cpu
