// Split-key attention: a unit is up to `row_block` output rows (query rows ×
// the query heads that share one key/value head) scored against blocks of up
// to `key_block` keys with an online softmax. When there are fewer units than
// threads and the window is long, a unit's keys are cut into segments that
// run in parallel; each keeps its accumulator, maximum and sum, and a merge
// on the calling thread rescales them onto the largest maximum. Workers claim
// the units in tapered runs (long runs first, single units at the end), so a
// worker slowed by other load or by longer rows does not hold up the step.
//
// Working memory is sized by the rows and keys a unit really has; when small
// (a decode step, a short sentence) it lives on the stacks of the workers and
// of the caller, so a step maps and faults in no pages. f16 keys are widened
// only for the packed score tiles; the grouped kernel and the value sums read
// f16 rows as they are.
//
// Whole sequences (several query rows, keys that fit a worker's slot): a
// worker gathers the visible keys and values of one batch row and key/value
// head (of every head of a key tile, when a unit first needs one, while all
// heads fit: a tile holding several is found once per row) into contiguous
// f32 rows once, packs the keys into
// score panels once (f32 keys straight from their tiles), and serves every
// unit of that head from them. Slots too large for the stack go in the
// workers' own buffers, one head a slot when every head does not fit, rather
// than in slots mapped afresh on every call. Queries and outputs a token a
// tile are found once per token for every head (token rows). Key
// blocks then start at multiples of the key block from key 0, wherever the
// caches' tiles end, so the rounding follows the visible length alone.
// Without a soft cap these units run through the fused kernel: per panel of
// query rows and key block, the scores of whole register tiles (the last key
// panel padded with zeros), the block maximum, one rescale when it grows, the
// exponentials added lane by lane into per-row sums reduced once at the end,
// and the value sums, all on the panel's few kilobytes. A row's bits depend
// on its own key range and the visible length, not on the rows beside it nor
// on its unit, so fused units grow up to 128 rows (a whole short sequence of
// one head) while every thread keeps several of them.
#include <cstring>
#include <new>
#include <numeric>
#include <type_traits>

#include "backend/cpu/exec/attention_access.h"
#include "backend/cpu/exec/attention_blocked.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_loop.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::cpu {

namespace {

constexpr size_t kMaxRows = 128;  // length of the per-unit row arrays
// Units of the fused kernel grow up to kMaxRows rows (a whole short sequence
// of one head) while each thread keeps this many of them: per-unit work
// (look-ups, window rows, fetch lists) is then paid once per head.
constexpr uint64_t kFusedUnitsPerThread = 4;
// Floats of scratch taken from the stack rather than the allocator: one
// worker's slot, and the caller's segment partials.
constexpr size_t kStackWorkerFloats = 32768;
constexpr size_t kStackPartialFloats = 8192;
// Query rows per key/value head from which a sequence too long for the stack
// is gathered in a slot from the allocator.
constexpr uint64_t kHeapSeqRows = 256;
// Key tiles of fewer time rows than this, holding several heads, are read for
// every head at once.
constexpr uint64_t kFewTileRows = 8;
// Floats of the stack block a last, partial key panel is staged in (a panel
// of 32 keys by 128 columns).
constexpr size_t kPanelStageFloats = 4096;
// Floats of the stack block panels of keys from tiles of one token are staged
// in: a panel of every head of a small model's token at once (12 heads of 32,
// 6 of 64), so each token's tile is found once.
constexpr size_t kTokenStageFloats = 16384;
// Cache lines a worker lists to fetch during one unit, in at most so many
// runs of rows (tiles of one token give a run per row: a unit's queries and
// its share of the next head's keys and values take a few hundred).
constexpr size_t kFetchLines = 2048;
constexpr size_t kFetchRuns = 512;
// Bytes of queries, keys and values below which a step lists nothing to
// fetch ahead: a short sentence's operands are in the caches, just written
// by the products before, and the lists' tile look-ups (one per head pair
// of query rows) cost more than the fetches save.
constexpr uint64_t kFetchAheadBytes = 256 * 1024;
constexpr float kNegInf = -__builtin_inff();

inline uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
inline uint64_t alignUp(uint64_t x, uint64_t a) { return ceilDiv(x, a) * a; }
inline bool positiveFinite(float x) { return x > 0.0f && x < __builtin_inff(); }
inline float maxKeep(float m, float x) { return (x > m || m != m) ? x : m; }
inline bool mulOk(uint64_t a, uint64_t b, uint64_t* r) { return !__builtin_mul_overflow(a, b, r); }

struct Unit {
    uint64_t b, hkv, l0, l_n, hq0, hq_n, seg;
};

// Every row of a unit with its window; l-major (row r = query row r / hq_n,
// head r mod hq_n).
struct UnitRows {
    size_t n = 0;
    uint64_t row_l[kMaxRows], row_h[kMaxRows], lower[kMaxRows], upper[kMaxRows];
    uint64_t uni_lo = UINT64_MAX, uni_hi = 0;
    uint64_t valid_end = 0;
};

// The query and output rows of a run of query rows of one batch row, every
// head of a token from one look-up (tiles of one token holding every head):
// kept while the units over those rows, one per key/value head, follow one
// another, so a token's tiles are found once rather than once per head.
struct TokenRows {
    uint64_t b = UINT64_MAX, l0 = 0, n = 0;
    RowRun q[kMaxRows];
    RowRunMut out[kMaxRows];
    TileCacheConstND q_tiles[kMaxRows];
    TileCacheMutND out_tiles[kMaxRows];

    void release(const TensorStore& st) noexcept {
        for (size_t i = 0; i < kMaxRows; ++i) {
            out_tiles[i].deinit(st);
            q_tiles[i].deinit(st);
        }
    }
};
// Built in place on a worker's stack and left without a destructor call.
static_assert(std::is_trivially_destructible_v<TokenRows>);

struct Worker : AttentionCaches {
    float *qp = nullptr, *scores = nullptr, *kt = nullptr, *qt = nullptr, *acc_local = nullptr;
    // An f32 copy of the current key block for the packed tiles when the
    // cache holds f16.
    float* kw = nullptr;
    size_t qp_len = 0, scores_len = 0, kt_len = 0, qt_len = 0;
    // Whole sequences: the gathered keys, their panels and the values of
    // (seq_b, seq_hkv; every head when the context gathers all), seq_n keys:
    // bit i of seq_groups set when head group i is in (group 0 alone for
    // one head a slot).
    float *kseq = nullptr, *kseq_packed = nullptr, *vseq = nullptr;
    float* fused = nullptr;  // the fused kernel's scratch
    uint64_t seq_b = 0, seq_hkv = 0, seq_n = 0, seq_groups = 0;
    // Rows the fused kernel fetches for the units after the current one,
    // found through caches of their own (one per tensor, so that each keeps
    // its tile from unit to unit); fetch_lines counts their cache lines.
    AttnFetchRun* fetch = nullptr;
    size_t fetch_n = 0, fetch_lines = 0;
    TokenRows* tok = nullptr;  // when the context runs token rows
    TileCacheConstND hint_q, hint_k, hint_v;
};
struct BlockedCtx : TaskErrors {
    const AttentionShapes* sh = nullptr;
    const AttentionKernels* kr = nullptr;
    const StepAttentionTiled* s = nullptr;
    TensorStore store;
    uint64_t key_block = 0, lb = 0, hb = 0, n_l_chunks = 0, n_h_chunks = 0, segs = 1;
    // Rows of the largest unit; packed: some unit is scored through packed tiles.
    uint64_t rows_cap = 0;
    bool packed = false;
    // Whole sequences: key capacity gathered per worker (0: blocks are read
    // in place from the caches' tiles).
    uint64_t seq_keys = 0;
    uint64_t seq_heads = 1;  // heads gathered together: 1 or Hkv
    // A slot of every head holds one gather group at a time: the units take
    // the heads in turn (not token rows), so a head's keys are used up before
    // the next group's, and the slot stays a few kilobytes that keep in L1.
    bool group_slot = false;
    // Gathered sequences run through the fused block kernel (no soft cap).
    bool fused = false;
    // Every head gathered, queries and outputs a token a tile: units go
    // batch row, query rows, key/value head, so the units over one run of
    // query rows follow one another and share its TokenRows.
    bool token_rows = false;
    // Fused units list the rows the next ones read, to be fetched while they
    // run (not for a step whose operands all fit kFetchAheadBytes).
    bool fetch_ahead = false;
    uint64_t per_worker = 0, part_stride = 0;
    bool k_half = false, v_half = false;
    // Each worker's slot: its buffer of `buffers` when given, else its part
    // of `scratch`, else (both empty) its stack.
    std::span<const std::span<uint8_t>> buffers;
    float* scratch = nullptr;
    size_t scratch_len = 0;
    float* partials = nullptr;
    uint64_t base = 0, items = 0;  // units before segmenting; participants
    // Runs of units the participants claim in turn: long ones first, short
    // ones at the end, so that a worker slowed by others' load or given
    // longer rows finishes with the rest.
    const TaperedRuns* runs = nullptr;
    PieceCounter* next_run = nullptr;

    uint64_t unitCount() const { return base * segs; }

    // The gathered keys' rows are kept beside their panels unless the fused
    // kernel packs f32 keys straight from their tiles.
    bool keyRows() const { return seq_keys && !(fused && !k_half); }

    // Heads a slot of every head gathers at a time: those of one key tile,
    // so that a worker serving a few heads (a short sequence over several
    // threads) reads no others; at most 64 groups.
    uint64_t gatherGroup() const {
        const uint64_t least = ceilDiv(seq_heads, 64), tile = sh->k.tile_shape[2];
        const uint64_t g = tile > least ? tile : least;
        return g < seq_heads ? g : seq_heads;
    }
    // Heads of gathered keys and values a worker's slot holds.
    uint64_t slotHeads() const { return group_slot && seq_heads > 1 ? gatherGroup() : seq_heads; }
    // Where head hkv's gathered rows lie in the slot, in heads.
    uint64_t slotOf(uint64_t hkv) const {
        if (seq_heads <= 1) return 0;
        return group_slot ? hkv % gatherGroup() : hkv;
    }

    Unit unitAt(uint64_t i) const {
        const uint64_t seg = i % segs, slice = i / segs, per_slice = n_l_chunks * n_h_chunks;
        const uint64_t b = slice / (per_slice * sh->h_kv), rem = slice % (per_slice * sh->h_kv);
        const uint64_t lc = token_rows ? rem / (sh->h_kv * n_h_chunks) : (rem % per_slice) / n_h_chunks;
        const uint64_t hkv = token_rows ? (rem / n_h_chunks) % sh->h_kv : rem / per_slice;
        const uint64_t l0 = lc * lb, g0 = (rem % n_h_chunks) * hb;
        const uint64_t l_n = lb < sh->l_q - l0 ? lb : sh->l_q - l0;
        const uint64_t hq_n = hb < sh->groups_per_kv - g0 ? hb : sh->groups_per_kv - g0;
        return {b, hkv, l0, l_n, sh->groups_per_kv * hkv + g0, hq_n, seg};
    }

    // The three parts of partial slot i: accumulator, maxima, sums.
    float* partAcc(uint64_t i) const { return partials + i * part_stride; }
    float* partM(uint64_t i) const { return partAcc(i) + rows_cap * sh->d_v; }
    float* partL(uint64_t i) const { return partM(i) + rows_cap; }
};

// Cuts a worker's slot out of p (per_worker floats).
void carve(const BlockedCtx& c, Worker& wk, float* p) {
    const AttentionTuning& t = c.kr->tuning;
    const uint64_t dk = c.sh->d_k;
    if (c.seq_keys) {
        wk.kseq = p;
        const uint64_t heads = c.slotHeads();
        wk.kseq_packed = wk.kseq + (c.keyRows() ? heads * c.seq_keys * dk : 0);
        wk.vseq = wk.kseq_packed + heads * alignUp(c.seq_keys, t.nr) * dk;
        p = wk.vseq + heads * c.seq_keys * c.sh->d_v;
    }
    // The fused kernel keeps its scores and panels in its own scratch.
    const bool blocks = !c.fused;
    wk.qp_len = c.rows_cap * dk;
    wk.scores_len = blocks ? c.key_block * c.rows_cap : 0;
    wk.kt_len = blocks && c.packed ? alignUp(c.key_block, t.nr) * dk : 0;
    wk.qt_len = blocks && c.packed ? alignUp(c.rows_cap, t.mr) * dk : 0;
    wk.qp = p;
    wk.scores = wk.qp + wk.qp_len;
    wk.kt = wk.scores + wk.scores_len;
    wk.qt = wk.kt + wk.kt_len;
    wk.acc_local = wk.qt + wk.qt_len;
    wk.kw = wk.acc_local + c.rows_cap * c.sh->d_v;
    wk.fused = wk.kw + (blocks && c.k_half ? c.key_block * dk : 0);
}

// n rows of `width` elements from a run into dst (packed), widened from f16.
RowRun widenRows(const RowRun& run, size_t n, size_t width, float* dst) {
    namespace kl = ::tazu::k_lib;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* src = run.data + i * run.stride;
        float* d = dst + i * width;
        size_t j = 0;
        for (; j + 8 <= width; j += 8) {
            // Rows further on are fetched while this one converts.
            if (j % 32 == 0) _mm_prefetch(reinterpret_cast<const char*>(src + 16 * run.stride + j * 2), _MM_HINT_T0);
            kl::Vf<8>::storeu(d + j, kl::Vf<8>::loadHalfu(src + j * 2));
        }
        for (; j < width; ++j) d[j] = kl::ldF16(src, j);
    }
    return RowRun{reinterpret_cast<const uint8_t*>(dst), width * 4, n};
}

// Rows of one head served from the run last read while they lie in it; the
// run holds while its cache keeps the tile, that is until the next read.
template <class Run>
struct RunCursor {
    Run run{};
    uint64_t l0 = 0, h = UINT64_MAX;

    bool holds(uint64_t l, uint64_t head) const { return head == h && l >= l0 && l - l0 < run.rows; }
    auto row(uint64_t l) const { return run.data + (l - l0) * run.stride; }
};

// The worker's token rows made those of query rows [l0, l0 + n) of batch row b.
Status holdTokenRows(const BlockedCtx& c, Worker& wk, uint64_t b, uint64_t l0, uint64_t n) {
    TokenRows& t = *wk.tok;
    if (t.b == b && t.l0 == l0 && t.n == n) return ok();
    t.b = UINT64_MAX;
    const AttentionShapes& sh = *c.sh;
    for (uint64_t i = 0; i < n; ++i) {
        t.q[i] = TZ_TRY(rowRun(c.store, c.s->q, sh.q, sh.q.dtype, b, l0 + i, 0, sh.d_k, t.q_tiles[i]));
        t.out[i] = TZ_TRY(rowRunMut(c.store, c.s->out, sh.out, b, l0 + i, 0, sh.d_v, t.out_tiles[i]));
    }
    t.b = b;
    t.l0 = l0;
    t.n = n;
    return ok();
}

// Head h of held token row l, or null where the run does not reach it.
template <class Run>
auto tokenRow(const Run& run, uint64_t h) -> decltype(run.data) {
    return h < run.heads ? run.data + h * run.head_stride : nullptr;
}

Status unitRows(const BlockedCtx& c, Worker& wk, const Unit& u, UnitRows& r) {
    const AttentionShapes& sh = *c.sh;
    uint64_t valid_end = sh.k_cap;
    if (sh.lengths) {
        const int32_t n = TZ_TRY(readI32(c.store, *c.s->kv_lengths, *sh.lengths, u.b, 0, wk.len));
        TZ_ENSURE(n >= 0 && uint64_t(n) <= sh.k_cap, Error::InvalidArgument);
        valid_end = uint64_t(n);
    }
    r.valid_end = valid_end;
    r.n = 0;
    const bool full = c.s->window.isFull();
    for (uint64_t li = 0; li < u.l_n; ++li) {
        const uint64_t l = u.l0 + li;
        uint64_t q_pos = l;
        if (sh.positions) {
            const int32_t p = TZ_TRY(readI32(c.store, *c.s->query_positions, *sh.positions, u.b, l, wk.pos));
            TZ_ENSURE(p >= 0, Error::InvalidArgument);
            q_pos = uint64_t(p);
        }
        // A full window sees every key whatever the position.
        const KeyRange kr = full ? KeyRange{0, valid_end} : c.s->window.keys(q_pos, valid_end);
        if (kr.lo < kr.hi) {
            if (kr.lo < r.uni_lo) r.uni_lo = kr.lo;
            if (kr.hi > r.uni_hi) r.uni_hi = kr.hi;
        }
        for (uint64_t h = 0; h < u.hq_n; ++h, ++r.n) {
            r.row_l[r.n] = l;
            r.row_h[r.n] = u.hq0 + h;
            r.lower[r.n] = kr.lo;
            r.upper[r.n] = kr.hi;
        }
    }
    return ok();
}

// dst[j] = f · src[j] for n elements; dst may be src.
void scaledCopy(uint8_t* dst, const float* src, float f, size_t n) {
    using V8 = k_lib::Vf<8>;
    const __m256 fv = V8::set1(f);
    size_t j = 0;
    for (; j + 8 <= n; j += 8) V8::storeu(dst + j * 4, V8::mul(fv, V8::loadu(src + j)));
    for (; j < n; ++j) k_lib::stF32(dst, j, f * k_lib::ldF32(src, j));
}

// out row = accumulator row / l, or zeros for a row that sees no key.
Status finalize(const BlockedCtx& c, Worker& wk, uint64_t b, const UnitRows& r, const float* acc, const float* l) {
    const uint64_t dv = c.sh->d_v;
    RunCursor<RowRunMut> cur;
    for (size_t i = 0; i < r.n; ++i) {
        if (!cur.holds(r.row_l[i], r.row_h[i])) {
            cur.run = TZ_TRY(rowRunMut(c.store, c.s->out, c.sh->out, b, r.row_l[i], r.row_h[i], dv, wk.out));
            cur.l0 = r.row_l[i];
            cur.h = r.row_h[i];
        }
        uint8_t* out = cur.row(r.row_l[i]);
        if (r.lower[i] >= r.upper[i]) {
            std::memset(out, 0, dv * 4);
            continue;
        }
        TZ_ENSURE(positiveFinite(l[i]), Error::InvalidArgument);
        scaledCopy(out, acc + i * dv, 1.0f / l[i], dv);
    }
    return ok();
}

// Scores of every row of the unit against the n keys of a block: the grouped
// kernel for fewer rows than a register tile, packed tiles otherwise (f16 keys
// widened first).
// With `panels` the block is f32 and its keys are packed already.
void scoreBlock(const BlockedCtx& c, Worker& wk, size_t rows, const RowRun& kp, size_t n, const float* panels) {
    const AttentionKernels& K = *c.kr;
    const size_t dk = c.sh->d_k, sc_len = rows * n;
    if (panels) {
        const float* kd = reinterpret_cast<const float*>(kp.data);
        const size_t k_len = n * dk;
        if (rows < K.tuning.mr)
            K.calc_scores_grouped_f32(rows, n, dk, wk.qp, wk.qp_len, dk, kd, k_len, dk, wk.scores, sc_len, n);
        else
            K.calc_scores_fused_f32(rows, n, dk, wk.qp, wk.qp_len, dk, kd, k_len, dk, panels,
                                    alignUp(n, K.tuning.nr) * dk, wk.qt, wk.qt_len, wk.scores, sc_len, n);
        return;
    }
    if (rows < K.tuning.mr && c.k_half) {
        const size_t ks = kp.stride / 2;
        K.calc_scores_grouped_f16(rows, n, dk, wk.qp, wk.qp_len, dk, reinterpret_cast<const uint16_t*>(kp.data),
                                  (n - 1) * ks + dk, ks, wk.scores, sc_len, n);
        return;
    }
    const RowRun kf = c.k_half ? widenRows(kp, n, dk, wk.kw) : kp;
    const size_t ks = kf.stride / 4, k_len = (n - 1) * ks + dk;
    const float* kd = reinterpret_cast<const float*>(kf.data);
    if (rows < K.tuning.mr) {
        K.calc_scores_grouped_f32(rows, n, dk, wk.qp, wk.qp_len, dk, kd, k_len, ks, wk.scores, sc_len, n);
        return;
    }
    K.pack_k_block(n, dk, kd, k_len, ks, wk.kt, wk.kt_len);
    K.calc_scores_fused_f32(rows, n, dk, wk.qp, wk.qp_len, dk, kd, k_len, ks, wk.kt, wk.kt_len, wk.qt, wk.qt_len,
                            wk.scores, sc_len, n);
}

// One block of n keys starting at t, folded into acc / m / l.
// `panels`: the block comes from the gathered f32 rows (keys packed).
void foldBlock(const BlockedCtx& c, Worker& wk, const UnitRows& r, const RowRun& kp, const RowRun& vp, uint64_t t,
               size_t n, const float* panels, float* acc, float* m, float* l) {
    const AttentionKernels& K = *c.kr;
    const size_t rows = r.n, dv = c.sh->d_v;
    uint32_t lo_blk[kMaxRows], hi_blk[kMaxRows];
    float m_new[kMaxRows], resc[kMaxRows];
    bool any = false;
    for (size_t i = 0; i < rows; ++i) {
        const uint64_t lo = r.lower[i] <= t ? 0 : (r.lower[i] - t < n ? r.lower[i] - t : n);
        const uint64_t hi = r.upper[i] <= t ? 0 : (r.upper[i] - t < n ? r.upper[i] - t : n);
        lo_blk[i] = uint32_t(lo);
        hi_blk[i] = uint32_t(hi > lo ? hi : lo);
        any = any || hi > lo;
    }
    if (!any) return;
    const size_t sc_len = rows * n;
    std::memset(wk.scores, 0, sc_len * 4);
    scoreBlock(c, wk, rows, kp, n, panels);
    const float cap = c.s->attn_logits_soft_cap;
    if (cap > 0.0f) K.soft_cap_range_f32(wk.scores, sc_len, rows, n, lo_blk, rows, hi_blk, rows, cap);
    std::memcpy(m_new, m, rows * 4);
    K.row_max_range_f32(wk.scores, sc_len, rows, n, lo_blk, rows, hi_blk, rows, m_new, rows);
    for (size_t i = 0; i < rows; ++i) {
        resc[i] = m[i] == kNegInf ? 1.0f : K.exp_softmax(m[i] - m_new[i]);
        l[i] = l[i] * resc[i];
    }
    K.rescale_rows_f32(acc, rows * dv, rows, dv, dv, resc, rows);
    K.exp_normalize_range_f32(wk.scores, sc_len, rows, n, n, lo_blk, rows, hi_blk, rows, m_new, rows, l, rows);
    if (c.v_half && !panels) {
        const size_t vs = vp.stride / 2;
        K.accumulate_values_fused_f16(rows, n, dv, wk.scores, sc_len, n, reinterpret_cast<const uint16_t*>(vp.data),
                                      (n - 1) * vs + dv, vs, acc, rows * dv, dv);
    } else {
        const size_t vs = vp.stride / 4;
        K.accumulate_values_fused_f32(rows, n, dv, wk.scores, sc_len, n, reinterpret_cast<const float*>(vp.data),
                                      (n - 1) * vs + dv, vs, acc, rows * dv, dv);
    }
    std::memcpy(m, m_new, rows * 4);
}

// n f32 rows of `width` elements from a run into dst (packed); rows are
// short, so a call per row would cost more than the copy.
void copyRows(const RowRun& run, size_t n, size_t width, float* dst) {
    using V8 = k_lib::Vf<8>;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* src = run.data + i * run.stride;
        float* d = dst + i * width;
        size_t j = 0;
        for (; j + 8 <= width; j += 8) V8::storeu(d + j, V8::loadu(src + j * 4));
        for (; j < width; ++j) d[j] = k_lib::ldF32(src, j);
    }
}

// Run `run` moved on to its j-th head.
RowRun headOf(RowRun run, size_t j) {
    run.data += j * run.head_stride;
    return run;
}

// Rows [0, n) of heads [h0, h0 + heads) of batch b, f32 and packed, into
// dst (head after head, n rows each); time runs outside, so every head of a
// tile is read from one look-up while the tile is held.
Status gatherRows(const BlockedCtx& c, uint32_t id, const TensorMeta& meta, size_t b, size_t h0, size_t heads,
                  size_t width, uint64_t n, TileCacheConstND& cache, float* dst) {
    for (uint64_t t = 0; t < n;) {
        uint64_t step = n - t;
        for (size_t h = 0; h < heads;) {
            const RowRun run = TZ_TRY(rowRun(c.store, id, meta, meta.dtype, b, t, h0 + h, width, cache));
            const uint64_t m = run.rows < step ? run.rows : step;
            TZ_ENSURE(m != 0, Error::InvalidArgument);
            const size_t hn = run.heads < heads - h ? run.heads : heads - h;
            for (size_t j = 0; j < hn; ++j) {
                float* d = dst + ((h + j) * n + t) * width;
                if (meta.dtype == DType::f16) widenRows(headOf(run, j), m, width, d);
                else copyRows(headOf(run, j), m, width, d);
            }
            step = m;
            h += hn;
        }
        // A later head may have covered fewer rows: the earlier ones are read
        // again from there on.
        t += step;
    }
    return ok();
}

// Keys [t, t + m) of one head from a run of f32 rows into its score panels
// at d: a run that starts a panel packs its whole panels at once, other rows
// go one element at a time.
void packRun(const BlockedCtx& c, const RowRun& run, uint64_t t, uint64_t m, float* d) {
    const uint64_t dk = c.sh->d_k, nr = c.kr->tuning.nr;
    uint64_t whole = 0;
    if (t % nr == 0 && run.stride % 4 == 0) {
        whole = m - m % nr;
        const size_t ks = run.stride / 4;
        if (whole)
            c.kr->pack_k_block(whole, dk, reinterpret_cast<const float*>(run.data), (whole - 1) * ks + dk, ks,
                               d + t * dk, whole * dk);
    }
    // A last panel the run holds from its start: its rows and zeros below
    // them through the block transpose, not element by element (a short
    // sequence is nothing but this panel).
    const uint64_t rest = m - whole;
    if (whole != m && (t + whole) % nr == 0 && nr * dk <= kPanelStageFloats) {
        alignas(64) float stage[kPanelStageFloats];
        for (uint64_t j = 0; j < rest; ++j) std::memcpy(stage + j * dk, run.data + (whole + j) * run.stride, dk * 4);
        std::memset(stage + rest * dk, 0, (nr - rest) * dk * 4);
        c.kr->pack_k_block(nr, dk, stage, nr * dk, dk, d + (t + whole) * dk, nr * dk);
        return;
    }
    for (uint64_t j = whole; j < m; ++j) {
        const uint64_t key = t + j;
        float* p = d + (key - key % nr) * dk + key % nr;
        for (uint64_t kk = 0; kk < dk; ++kk) p[kk * nr] = k_lib::ldF32(run.data + j * run.stride, kk);
    }
}

// Keys of tiles shorter than a panel (a token a tile): each panel's rows are
// copied into a stack block, zeros below the last key, and packed at once
// through the block transpose rather than element by element. Time runs
// outside the heads, so a tile holding several heads is held for all of them.
Status packShortRuns(const BlockedCtx& c, Worker& wk, size_t b, size_t h0, size_t heads, uint64_t n,
                     uint64_t panel, float* dst) {
    const uint64_t dk = c.sh->d_k, nr = c.kr->tuning.nr;
    alignas(64) float stage[kTokenStageFloats];
    const uint64_t per_head = nr * dk, group = kTokenStageFloats / per_head;
    for (size_t g0 = 0; g0 < heads; g0 += group) {
        const size_t gn = heads - g0 < group ? heads - g0 : group;
        for (uint64_t t0 = 0; t0 < n; t0 += nr) {
            const uint64_t keys = n - t0 < nr ? n - t0 : nr;
            for (uint64_t t = t0; t < t0 + keys;) {
                uint64_t step = t0 + keys - t;
                for (size_t h = 0; h < gn;) {
                    const RowRun run =
                        TZ_TRY(rowRun(c.store, c.s->k, c.sh->k, DType::f32, b, t, h0 + g0 + h, dk, wk.k));
                    const uint64_t m = run.rows < step ? run.rows : step;
                    TZ_ENSURE(m != 0, Error::InvalidArgument);
                    const size_t hn = run.heads < gn - h ? run.heads : gn - h;
                    for (size_t hh = 0; hh < hn; ++hh)
                        for (uint64_t j = 0; j < m; ++j)
                            std::memcpy(stage + (h + hh) * per_head + (t - t0 + j) * dk,
                                        headOf(run, hh).data + j * run.stride, dk * 4);
                    step = m;
                    h += hn;
                }
                t += step;
            }
            for (size_t h = 0; h < gn; ++h) {
                float* st = stage + h * per_head;
                if (keys < nr) std::memset(st + keys * dk, 0, (nr - keys) * dk * 4);
                c.kr->pack_k_block(nr, dk, st, per_head, dk, dst + (g0 + h) * panel + t0 * dk, per_head);
            }
        }
    }
    return ok();
}

// Rows [0, n) of f32 keys of heads [h0, h0 + heads) of batch b straight from
// their tiles into score panels (head after head, `panel` floats each), the
// last panel padded with zeros; time runs outside, as in gatherRows.
Status packKeys(const BlockedCtx& c, Worker& wk, size_t b, size_t h0, size_t heads, uint64_t n, uint64_t panel,
                float* dst) {
    const uint64_t dk = c.sh->d_k, nr = c.kr->tuning.nr;
    if (c.sh->k.tile_shape[1] < nr && nr * dk <= kTokenStageFloats)
        return packShortRuns(c, wk, b, h0, heads, n, panel, dst);
    for (uint64_t t = 0; t < n;) {
        uint64_t step = n - t;
        for (size_t h = 0; h < heads; ++h) {
            const RowRun run = TZ_TRY(rowRun(c.store, c.s->k, c.sh->k, DType::f32, b, t, h0 + h, dk, wk.k));
            const uint64_t m = run.rows < step ? run.rows : step;
            TZ_ENSURE(m != 0, Error::InvalidArgument);
            packRun(c, run, t, m, dst + h * panel);
            step = m;
        }
        t += step;
    }
    // Zeros for the keys past n in the last panel: a run of lanes per column.
    const uint64_t used = n % nr;
    for (size_t h = 0; used != 0 && h < heads; ++h)
        for (uint64_t kk = 0; kk < dk; ++kk)
            std::memset(dst + h * panel + (n - used) * dk + kk * nr + used, 0, (nr - used) * 4);
    return ok();
}

// The visible keys and values of (b, hkv) in the worker's slot, the keys
// packed, with those of the other heads of its group when the slot holds
// every head; kept while consecutive units share them.
Status gatherSequence(const BlockedCtx& c, Worker& wk, uint64_t b, uint64_t hkv, uint64_t n) {
    const bool all = c.seq_heads > 1;
    const uint64_t g = all ? c.gatherGroup() : 1, group = all ? hkv / g : 0;
    if (wk.seq_b != b || wk.seq_n != n || (!all && wk.seq_hkv != hkv)) wk.seq_groups = 0;
    if (wk.seq_groups >> group & 1) return ok();
    // A slot of one group is overwritten from here on.
    if (c.group_slot) wk.seq_groups = 0;
    const AttentionShapes& sh = *c.sh;
    TZ_ENSURE(n <= c.seq_keys, Error::InvalidArgument);
    // h0: the group's first head; at: its place in the slot.
    const uint64_t h0 = all ? group * g : hkv, at = c.slotOf(h0);
    const uint64_t heads = all && c.seq_heads - h0 < g ? c.seq_heads - h0 : g;
    const uint64_t nr = c.kr->tuning.nr, panel = alignUp(c.seq_keys, nr) * sh.d_k, whole = n - n % nr;
    TZ_TRY(gatherRows(c, c.s->v, sh.v, b, h0, heads, sh.d_v, n, wk.v, wk.vseq + at * n * sh.d_v));
    if (c.fused && !c.k_half) {
        TZ_TRY(packKeys(c, wk, b, h0, heads, n, panel, wk.kseq_packed + at * panel));
    } else {
        TZ_TRY(gatherRows(c, c.s->k, sh.k, b, h0, heads, sh.d_k, n, wk.k, wk.kseq + at * n * sh.d_k));
        for (uint64_t h = at; c.packed && h < at + heads; ++h) {
            const float* k = wk.kseq + h * n * sh.d_k;
            float* dst = wk.kseq_packed + h * panel;
            c.kr->pack_k_block(n, sh.d_k, k, n * sh.d_k, sh.d_k, dst, panel);
            // The fused kernel scores whole panels: the last one is padded with zeros.
            if (!c.fused || whole == n) continue;
            float* tail = dst + whole * sh.d_k;
            std::memset(tail, 0, nr * sh.d_k * 4);
            for (uint64_t j = 0; whole + j < n; ++j)
                for (uint64_t kk = 0; kk < sh.d_k; ++kk) tail[kk * nr + j] = k[(whole + j) * sh.d_k + kk];
        }
    }
    wk.seq_b = b;
    wk.seq_hkv = hkv;
    wk.seq_n = n;
    wk.seq_groups |= uint64_t(1) << group;
    return ok();
}

// Blocks of the gathered rows covering [t_start, t_end), each starting at a
// multiple of the key block.
Status foldSequence(const BlockedCtx& c, const Unit& u, Worker& wk, const UnitRows& r, uint64_t t_start,
                    uint64_t t_end, float* acc, float* m, float* l) {
    const uint64_t dk = c.sh->d_k, dv = c.sh->d_v;
    TZ_TRY(gatherSequence(c, wk, u.b, u.hkv, r.valid_end));
    TZ_ENSURE(t_end <= r.valid_end, Error::InvalidArgument);
    const uint64_t slot = c.slotOf(u.hkv), n_all = r.valid_end;
    const float* ks = wk.kseq + slot * n_all * dk;
    const float* vs = wk.vseq + slot * n_all * dv;
    const float* panels = wk.kseq_packed + slot * alignUp(c.seq_keys, c.kr->tuning.nr) * dk;
    for (uint64_t t = t_start - t_start % c.key_block; t < t_end; t += c.key_block) {
        if (c.stopped()) return ok();
        const uint64_t n = c.key_block < n_all - t ? c.key_block : n_all - t;
        const RowRun kp{reinterpret_cast<const uint8_t*>(ks + t * dk), dk * 4, n};
        const RowRun vp{reinterpret_cast<const uint8_t*>(vs + t * dv), dv * 4, n};
        foldBlock(c, wk, r, kp, vp, t, n, panels + t * dk, acc, m, l);
    }
    return ok();
}

// Rows [t0, t1) of heads [h, h + heads) of batch b appended to the worker's
// fetch list, while it holds kFetchRuns runs and kFetchLines lines: one run
// for all the heads when their rows lie end to end in the tiles, else head
// after head. A failed look-up fails the step as a read would.
template <class Cache>
Status listRows(const BlockedCtx& c, Worker& wk, uint32_t id, const TensorMeta& meta, uint64_t b, uint64_t t0,
                 uint64_t t1, uint64_t h, uint64_t heads, uint64_t width, Cache& cache) {
    const uint64_t row_bytes = width * (meta.dtype == DType::f16 ? 2 : 4), bytes = heads * row_bytes;
    for (uint64_t t = t0; t < t1;) {
        RowRun run;
        if constexpr (std::is_same_v<Cache, TileCacheMutND>) {
            const RowRunMut w = TZ_TRY(rowRunMut(c.store, id, meta, b, t, h, width, cache));
            run = RowRun{w.data, w.stride, w.rows};
        } else {
            run = TZ_TRY(rowRun(c.store, id, meta, meta.dtype, b, t, h, width, cache));
        }
        if (heads > 1 && (run.heads < heads || run.head_stride != row_bytes)) {
            for (uint64_t j = 0; j < heads; ++j) TZ_TRY(listRows(c, wk, id, meta, b, t, t1, h + j, 1, width, cache));
            return ok();
        }
        if (run.rows == 0 || wk.fetch_n == kFetchRuns) return ok();
        // Lines per row, counting a row's partial lines at both ends.
        const uint64_t per_row = ((run.stride % 64 == 0 ? uintptr_t(run.data) % 64 : 63) + bytes + 63) / 64;
        uint64_t m = run.rows < t1 - t ? run.rows : t1 - t;
        if (m * per_row > kFetchLines - wk.fetch_lines) m = (kFetchLines - wk.fetch_lines) / per_row;
        if (m == 0) return ok();
        wk.fetch[wk.fetch_n++] = AttnFetchRun{run.data, run.stride, m, bytes};
        wk.fetch_lines += m * per_row;
        t += m;
    }
    return ok();
}

// The query rows of unit n, held as token rows, appended to the fetch list
// as listRows would.
void listTokenRows(const BlockedCtx& c, Worker& wk, const Unit& n) {
    const uint64_t bytes = c.sh->d_k * (c.sh->q.dtype == DType::f16 ? 2 : 4);
    for (uint64_t li = 0; li < n.l_n; ++li)
        for (uint64_t h = n.hq0; h < n.hq0 + n.hq_n; ++h) {
            const uint8_t* row = tokenRow(wk.tok->q[li], h);
            const uint64_t lines = (uintptr_t(row) % 64 + bytes + 63) / 64;
            if (!row || wk.fetch_n == kFetchRuns || lines > kFetchLines - wk.fetch_lines) return;
            wk.fetch[wk.fetch_n++] = AttnFetchRun{row, 0, 1, bytes};
            wk.fetch_lines += lines;
        }
}

// Gathering waits on memory unless the lines come in while the arithmetic
// runs: unit i fetches the query rows of unit i + 1 and its share of the
// next sequence's keys and values (one share per unit of this sequence; a
// sequence of every head is the units of every head).
Status listAhead(const BlockedCtx& c, Worker& wk, uint64_t i, uint64_t last) {
    const AttentionShapes& sh = *c.sh;
    wk.fetch_n = 0;
    wk.fetch_lines = 0;
    if (i + 1 < last) {
        const Unit n = c.unitAt(i + 1);
        const TokenRows* t = wk.tok;
        if (c.token_rows && t->b == n.b && t->l0 == n.l0 && t->n == n.l_n) {
            listTokenRows(c, wk, n);
        } else {
            for (uint64_t h = 0; h < n.hq_n; ++h)
                TZ_TRY(listRows(c, wk, c.s->q, sh.q, n.b, n.l0, n.l0 + n.l_n, n.hq0 + h, 1, sh.d_k, wk.hint_q));
        }
    }
    const uint64_t per_seq = c.n_l_chunks * c.n_h_chunks * (c.seq_heads > 1 ? sh.h_kv : 1);
    const uint64_t next = (i / per_seq + 1) * per_seq;
    if (next >= last) return ok();
    const Unit n = c.unitAt(next);
    const uint64_t share = i % per_seq;
    const uint64_t t0 = sh.k_cap * share / per_seq, t1 = sh.k_cap * (share + 1) / per_seq;
    const uint64_t head = c.seq_heads > 1 ? 0 : n.hkv;
    TZ_TRY(listRows(c, wk, c.s->k, sh.k, n.b, t0, t1, head, c.seq_heads, sh.d_k, wk.hint_k));
    TZ_TRY(listRows(c, wk, c.s->v, sh.v, n.b, t0, t1, head, c.seq_heads, sh.d_v, wk.hint_v));
    return ok();
}

// Every row of the unit over its keys through the fused kernel, which writes
// the output rows itself; they come in while it runs (last in the list: they
// are needed last), found through the cache that writes them. A row whose
// weights do not sum to a positive number fails the step, as in finalize.
Status attendUnit(const BlockedCtx& c, const Unit& u, Worker& wk, const UnitRows& r, float* m, float* l) {
    const uint64_t dk = c.sh->d_k, dv = c.sh->d_v;
    TZ_TRY(gatherSequence(c, wk, u.b, u.hkv, r.valid_end));
    const uint64_t slot = c.slotOf(u.hkv), n_all = r.valid_end;
    uint32_t lo[kMaxRows], hi[kMaxRows];
    float* out[kMaxRows];
    RunCursor<RowRunMut> cur;
    for (size_t i = 0; i < r.n; ++i) {
        TZ_ENSURE(r.upper[i] <= n_all, Error::InvalidArgument);
        lo[i] = uint32_t(r.lower[i]);
        hi[i] = uint32_t(r.upper[i]);
        if (uint8_t* held = c.token_rows ? tokenRow(wk.tok->out[r.row_l[i] - u.l0], r.row_h[i]) : nullptr) {
            out[i] = reinterpret_cast<float*>(held);
            continue;
        }
        if (!cur.holds(r.row_l[i], r.row_h[i])) {
            cur.run = TZ_TRY(rowRunMut(c.store, c.s->out, c.sh->out, u.b, r.row_l[i], r.row_h[i], dv, wk.out));
            cur.l0 = r.row_l[i];
            cur.h = r.row_h[i];
        }
        out[i] = reinterpret_cast<float*>(cur.row(r.row_l[i]));
    }
    const float* panels = wk.kseq_packed + slot * alignUp(c.seq_keys, c.kr->tuning.nr) * dk;
    const AttnSequenceArgs a{r.n, dk, dv, n_all, c.key_block, wk.qp, panels, wk.vseq + slot * n_all * dv,
                             lo, hi, wk.fused, out, m, l, wk.fetch, wk.fetch_n};
    c.kr->attend_sequence_f32(a);
    for (size_t i = 0; i < r.n; ++i) TZ_ENSURE(lo[i] >= hi[i] || positiveFinite(l[i]), Error::InvalidArgument);
    return ok();
}

Status computeUnit(const BlockedCtx& c, const Unit& u, Worker& wk, float* acc, float* m, float* l) {
    const AttentionShapes& sh = *c.sh;
    const size_t rows = u.l_n * u.hq_n;
    if (rows == 0) return ok();
    TZ_ENSURE(rows <= c.rows_cap, Error::InvalidArgument);
    UnitRows r;
    TZ_TRY(unitRows(c, wk, u, r));
    // The fused kernel keeps its sums to itself.
    if (!c.fused) std::memset(acc, 0, rows * sh.d_v * 4);
    for (size_t i = 0; i < rows; ++i) {
        m[i] = kNegInf;
        l[i] = 0.0f;
    }
    if (r.uni_hi <= r.uni_lo) return c.segs == 1 ? finalize(c, wk, u.b, r, acc, l) : ok();

    const uint64_t seg_len = ceilDiv(r.uni_hi - r.uni_lo, c.segs);
    const uint64_t t_start = r.uni_lo + u.seg * seg_len;
    const uint64_t t_end = t_start + seg_len < r.uni_hi ? t_start + seg_len : r.uni_hi;
    RunCursor<RowRun> cur;
    if (c.token_rows) TZ_TRY(holdTokenRows(c, wk, u.b, u.l0, u.l_n));
    for (size_t i = 0; i < rows; ++i) {
        const uint8_t* held = c.token_rows ? tokenRow(wk.tok->q[r.row_l[i] - u.l0], r.row_h[i]) : nullptr;
        if (!held && !cur.holds(r.row_l[i], r.row_h[i])) {
            cur.run = TZ_TRY(rowRun(c.store, c.s->q, sh.q, sh.q.dtype, u.b, r.row_l[i], r.row_h[i], sh.d_k, wk.q));
            cur.l0 = r.row_l[i];
            cur.h = r.row_h[i];
        }
        const RowRun q{held ? held : cur.row(r.row_l[i]), cur.run.stride, 1};
        float* row = wk.qp + i * sh.d_k;
        const float* src = reinterpret_cast<const float*>(q.data);
        if (sh.q.dtype == DType::f16) src = reinterpret_cast<const float*>(widenRows(q, 1, sh.d_k, row).data);
        scaledCopy(reinterpret_cast<uint8_t*>(row), src, c.s->scale, sh.d_k);
    }
    if (c.fused && c.seq_keys) return attendUnit(c, u, wk, r, m, l);
    if (c.seq_keys) {
        TZ_TRY(foldSequence(c, u, wk, r, t_start, t_end, acc, m, l));
        return finalize(c, wk, u.b, r, acc, l);
    }
    for (uint64_t t = t_start; t < t_end;) {
        if (c.stopped()) return ok();
        RowRun kp = TZ_TRY(rowRun(c.store, c.s->k, sh.k, sh.k.dtype, u.b, t, u.hkv, sh.d_k, wk.k));
        RowRun vp = TZ_TRY(rowRun(c.store, c.s->v, sh.v, sh.v.dtype, u.b, t, u.hkv, sh.d_v, wk.v));
        uint64_t n = c.key_block < t_end - t ? c.key_block : t_end - t;
        if (kp.rows < n) n = kp.rows;
        if (vp.rows < n) n = vp.rows;
        TZ_ENSURE(n != 0, Error::InvalidArgument);
        TZ_ENSURE(kp.stride % (c.k_half ? 2 : 4) == 0 && vp.stride % (c.v_half ? 2 : 4) == 0,
                  Error::InvalidArgument);
        foldBlock(c, wk, r, kp, vp, t, n, nullptr, acc, m, l);
        t += n;
    }
    return c.segs == 1 ? finalize(c, wk, u.b, r, acc, l) : ok();
}

void runUnits(void* ctx, uint64_t start, uint64_t end, uint64_t w) {
    BlockedCtx& c = *static_cast<BlockedCtx*>(ctx);
    alignas(64) float local[kStackWorkerFloats];
    Worker wk;
    AttnFetchRun fetch[kFetchRuns];
    wk.fetch = fetch;
    // Built in place only when the context runs token rows: a std::optional
    // of them is zeroed whole (70 KB) on every call, which costs a short
    // step more than its products and pushes its operands out of L1.
    alignas(TokenRows) unsigned char tok_space[sizeof(TokenRows)];
    if (c.token_rows) wk.tok = new (tok_space) TokenRows;
    if (!c.buffers.empty()) {
        carve(c, wk, reinterpret_cast<float*>(c.buffers[w].data()));
    } else if (c.scratch) {
        const uint64_t slots = c.scratch_len / c.per_worker ? c.scratch_len / c.per_worker : 1;
        carve(c, wk, c.scratch + (w % slots) * c.per_worker);
    } else {
        carve(c, wk, local);
    }
    uint64_t r0 = start, r1 = end;
    while (!c.stopped() && (c.next_run ? c.next_run->take(r0, r1) : r0 < r1)) {
        const uint64_t last = c.runs->start(r1);
        for (uint64_t i = c.runs->start(r0); i < last; ++i) {
            if (c.stopped()) break;
            float m_local[kMaxRows], l_local[kMaxRows];
            Status s = c.fetch_ahead ? listAhead(c, wk, i, last) : ok();
            if (s)
                s = c.segs == 1 ? computeUnit(c, c.unitAt(i), wk, wk.acc_local, m_local, l_local)
                                : computeUnit(c, c.unitAt(i), wk, c.partAcc(i), c.partM(i), c.partL(i));
            if (!s) c.fail(s.error());
        }
        r0 = r1;
    }
    wk.hint_v.deinit(c.store);
    wk.hint_k.deinit(c.store);
    wk.hint_q.deinit(c.store);
    if (wk.tok) wk.tok->release(c.store);
    wk.release(c.store);
}

// Σ f_s·acc_s / Σ f_s·l_s with f_s = e^(m_s − m*) per row, onto segment 0's
// accumulator.
Status mergeUnit(const BlockedCtx& c, Worker& wk, uint64_t base) {
    const Unit u = c.unitAt(base * c.segs);
    if (u.l_n * u.hq_n == 0) return ok();
    UnitRows r;
    TZ_TRY(unitRows(c, wk, u, r));
    const uint64_t dv = c.sh->d_v, first = base * c.segs;
    float m_out[kMaxRows], l_out[kMaxRows];
    for (size_t i = 0; i < r.n; ++i) {
        m_out[i] = kNegInf;
        for (uint64_t s = 0; s < c.segs; ++s) m_out[i] = maxKeep(m_out[i], c.partM(first + s)[i]);
        l_out[i] = 0.0f;
    }
    float* acc0 = c.partAcc(first);
    for (uint64_t s = 0; s < c.segs; ++s) {
        const float* ms = c.partM(first + s);
        const float* ls = c.partL(first + s);
        const float* as = c.partAcc(first + s);
        for (size_t i = 0; i < r.n; ++i) {
            if (m_out[i] == kNegInf) continue;
            const float f = ms[i] == kNegInf ? 0.0f : c.kr->exp_softmax(ms[i] - m_out[i]);
            l_out[i] = l_out[i] + f * ls[i];
            float* row = acc0 + i * dv;
            if (s == 0) {
                for (uint64_t j = 0; j < dv; ++j) row[j] = f * row[j];
            } else {
                for (uint64_t j = 0; j < dv; ++j) row[j] = row[j] + f * as[i * dv + j];
            }
        }
    }
    return finalize(c, wk, u.b, r, acc0, l_out);
}

Status mergeUnits(const BlockedCtx& c, uint64_t base_units) {
    Worker wk;
    Status s = ok();
    for (uint64_t u = 0; u < base_units && s; ++u) s = mergeUnit(c, wk, u);
    wk.release(c.store);
    return s;
}

// Floats of one worker's scratch slot (the layout of carve); 0 when the
// count overflows.
uint64_t perWorkerFloats(const BlockedCtx& c) {
    const AttentionTuning& t = c.kr->tuning;
    const uint64_t dk = c.sh->d_k, dv = c.sh->d_v;
    uint64_t a = 0, b, w = 0, sum;
    const uint64_t packed = alignUp(c.rows_cap, t.mr) + alignUp(c.key_block, t.nr) + (c.k_half ? c.key_block : 0);
    const uint64_t scores = c.fused ? 0 : c.key_block;
    if ((c.packed && !c.fused && !mulOk(packed, dk, &a)) || __builtin_add_overflow(dk, scores, &w) ||
        __builtin_add_overflow(w, dv, &w) || !mulOk(c.rows_cap, w, &b) || __builtin_add_overflow(a, b, &sum))
        return 0;
    // Gathered keys and values and the keys' panels.
    uint64_t per_head = 0, panels = 0, seq = 0;
    if (c.seq_keys &&
        (!mulOk(c.seq_keys, (c.keyRows() ? dk : 0) + dv, &per_head) ||
         !mulOk(alignUp(c.seq_keys, t.nr), dk, &panels) ||
         __builtin_add_overflow(per_head, panels, &per_head) || !mulOk(per_head, c.slotHeads(), &seq) ||
         __builtin_add_overflow(sum, seq, &sum)))
        return 0;
    const AttentionTuning& tu = c.kr->tuning;
    if (c.fused &&
        __builtin_add_overflow(sum, attendSequenceScratch(tu.mr, tu.vec_lanes, dk, dv, c.key_block), &sum))
        return 0;
    return sum;
}

// Bytes of the step's queries, keys and values (saturating).
uint64_t operandBytes(const AttentionShapes& sh) {
    uint64_t total = 0;
    for (const TensorMeta* m : {&sh.q, &sh.k, &sh.v}) {
        uint64_t n = m->dtype == DType::f16 ? 2 : 4;
        for (size_t d : m->shape)
            if (!mulOk(n, d, &n)) return UINT64_MAX;
        if (__builtin_add_overflow(total, n, &total)) return UINT64_MAX;
    }
    return total;
}

// Heads gathered together in a slot from the allocator when the stack holds
// fewer (0: none, the keys are read in place). Tiles of a few time rows
// holding several heads give every head at once, each tile taken once rather
// than once per head; otherwise heads are gathered one by one when each
// serves at least kHeapSeqRows query rows.
uint64_t heapSeqHeads(const AttentionShapes& sh, uint64_t key_block) {
    const TensorMeta& k = sh.k;
    if (sh.h_kv > 1 && k.tile_shape[1] < kFewTileRows && k.tile_shape[2] > 1 && sh.l_q >= key_block / 8)
        return sh.h_kv;
    return sh.l_q * sh.groups_per_kv >= kHeapSeqRows ? 1 : 0;
}

// Doubles the query rows of a fused unit while the rows fit the unit arrays,
// the slot stays on the stack (or is taken from the allocator anyway) and
// every thread keeps kFusedUnitsPerThread
// units; returns the unit count. A row's bits do not depend on its unit.
uint64_t growFusedUnits(BlockedCtx& c, uint64_t threads, uint64_t base) {
    const AttentionShapes& sh = *c.sh;
    const bool stack = perWorkerFloats(c) <= kStackWorkerFloats;
    const uint64_t per_l = base / c.n_l_chunks;
    while (c.lb < sh.l_q && 2 * c.lb * c.hb <= kMaxRows) {
        const uint64_t lb = 2 * c.lb, chunks = ceilDiv(sh.l_q, lb);
        if (per_l * chunks < kFusedUnitsPerThread * threads) break;
        const uint64_t rows_cap = c.rows_cap;
        c.rows_cap = (sh.l_q < lb ? sh.l_q : lb) * c.hb;
        // A slot from the allocator is taken anyway: its rows cost nothing more.
        const uint64_t f = perWorkerFloats(c);
        if (f == 0 || (f > kStackWorkerFloats && stack)) {
            c.rows_cap = rows_cap;
            break;
        }
        c.lb = lb;
        c.n_l_chunks = chunks;
    }
    return per_l * c.n_l_chunks;
}

// True when each of the first `workers` buffers holds a slot of `floats`
// floats, 32-byte aligned.
bool holdSlots(std::span<const std::span<uint8_t>> buffers, uint64_t workers, uint64_t floats) {
    if (buffers.size() < workers || floats > SIZE_MAX / 4) return false;
    for (uint64_t w = 0; w < workers; ++w)
        if (buffers[w].size() < floats * 4 || uintptr_t(buffers[w].data()) % 32 != 0) return false;
    return true;
}

// Every head gathered at once, refused its slot by the allocator: one head
// a slot in the workers' buffers when they hold it (the units' order and
// sizes do not depend on it but for token rows, which need every head).
bool headByHead(BlockedCtx& c, std::span<const std::span<uint8_t>> buffers, uint64_t workers) {
    if (c.seq_heads <= 1) return false;
    const uint64_t all = c.seq_heads;
    c.seq_heads = 1;
    c.per_worker = perWorkerFloats(c);
    if (c.per_worker == 0 || !holdSlots(buffers, workers, c.per_worker)) {
        c.seq_heads = all;
        c.per_worker = perWorkerFloats(c);
        return false;
    }
    c.token_rows = false;
    c.buffers = buffers;
    return true;
}

}  // namespace

Result<bool> execAttentionBlocked(Allocator& allocator, ThreadPool* pool, size_t thread_count,
                                  const AttentionKernels& kernels, const StepAttentionTiled& step, TensorStore store,
                                  const AttentionShapes& sh, std::span<const std::span<uint8_t>> scratch) noexcept {
    const AttentionTuning& tu = kernels.tuning;
    if (thread_count == 0) thread_count = 1;
    // A set whose blocking does not fit the unit arrays leaves the step to the row path.
    if (tu.row_block == 0 || tu.row_block > kMaxRows || tu.key_block == 0 || tu.mr == 0 || tu.nr == 0) return false;
    BlockedCtx c;
    c.sh = &sh;
    c.kr = &kernels;
    c.s = &step;
    c.store = store;
    // No block is longer than the capacity, so the slot needs no more.
    c.key_block = tu.key_block < alignUp(sh.k_cap, tu.nr) ? tu.key_block : alignUp(sh.k_cap, tu.nr);
    c.hb = tu.row_block < sh.groups_per_kv ? tu.row_block : sh.groups_per_kv;
    c.lb = tu.row_block / c.hb ? tu.row_block / c.hb : 1;
    c.n_l_chunks = ceilDiv(sh.l_q, c.lb);
    c.n_h_chunks = ceilDiv(sh.groups_per_kv, c.hb);
    c.rows_cap = (sh.l_q < c.lb ? sh.l_q : c.lb) * c.hb;
    c.packed = c.rows_cap >= tu.mr;
    uint64_t base;
    if (!mulOk(sh.h_kv, sh.batch, &base) || !mulOk(base, c.n_h_chunks, &base) || !mulOk(base, c.n_l_chunks, &base))
        return false;
    if (base == 0) return true;
    // Too few units for the threads, or a last round leaving threads idle:
    // long windows are cut into key segments so that the items come out a
    // multiple of the thread count (the pool splits items evenly). Only the
    // keys the rows see count: a short sequence in a large cache is no long
    // window.
    if (thread_count >= 2 && base < 2 * thread_count && base % thread_count != 0) {
        const uint64_t span = sh.k_seen;
        const uint64_t min_seg = tu.min_segment_keys ? tu.min_segment_keys : 1;
        const uint64_t by_keys = span / min_seg ? span / min_seg : 1;
        const uint64_t by_threads = thread_count / std::gcd(base, uint64_t(thread_count));
        c.segs = by_keys < by_threads ? by_keys : by_threads;
    }
    c.k_half = sh.k.dtype == DType::f16;
    c.v_half = sh.v.dtype == DType::f16;
    // Whole sequences are gathered (every head at once, else head by head)
    // while the slot stays on the stack, or in a slot from the allocator
    // (heapSeqHeads) when their keys serve many query rows: the slot's pages
    // then cost little beside the scores, and blocks read in place would be
    // repacked per unit and cut wherever the caches' tiles end (a tile of one
    // time row gives blocks of one key). A decode step reads its keys in
    // place.
    if (c.segs == 1 && sh.l_q > 1 && c.key_block % tu.nr == 0) {
        c.seq_keys = sh.k_cap;
        c.fused = c.packed && !(step.attn_logits_soft_cap > 0.0f) && kernels.attend_sequence_f32 &&
                  tu.mr <= 8 && tu.vec_lanes <= 16;
        for (c.seq_heads = sh.h_kv; c.seq_heads >= 1; c.seq_heads = c.seq_heads > 1 ? 1 : 0) {
            const uint64_t f = perWorkerFloats(c);
            if (f != 0 && f <= kStackWorkerFloats) break;
        }
        c.seq_heads = std::max(c.seq_heads, heapSeqHeads(sh, tu.key_block));
        // Every head at once in slots of the allocator, one per worker, would
        // be mapped and zeroed afresh on every call: one head a slot rather,
        // when that slot fits the workers' own buffers. A single worker keeps
        // every head: its one slot costs less than finding each token's
        // tiles once per head.
        if (c.seq_heads > 1) {
            const uint64_t workers = pool && thread_count > 1 ? thread_count : 1, all = perWorkerFloats(c);
            c.seq_heads = 1;
            const uint64_t one = perWorkerFloats(c);
            const bool all_fit = workers == 1 || all <= kStackWorkerFloats || holdSlots(scratch, workers, all);
            c.seq_heads = all_fit || !holdSlots(scratch, workers, one) ? sh.h_kv : 1;
        }
        if (c.seq_heads == 0 || perWorkerFloats(c) == 0) {
            c.seq_keys = 0;
            c.seq_heads = 1;
            c.fused = false;
        }
        if (c.fused) base = growFusedUnits(c, thread_count, base);
        const TensorMeta &qm = sh.q, &om = sh.out;
        c.token_rows = c.fused && c.seq_keys && c.seq_heads > 1 && qm.tile_shape[1] == 1 && om.tile_shape[1] == 1 &&
                       qm.tile_shape[2] >= sh.h_q && om.tile_shape[2] >= sh.h_q;
        c.group_slot = c.seq_heads > 1 && !c.token_rows;
        c.fetch_ahead = c.fused && operandBytes(sh) > kFetchAheadBytes;
    }
    const uint64_t workers = pool && thread_count > 1 ? thread_count : 1;
    c.per_worker = perWorkerFloats(c);
    c.base = base;
    const uint64_t total = c.unitCount();
    c.items = total < thread_count ? total : thread_count;
    uint64_t scratch_len = 0, parts_len = 0;
    if (c.per_worker == 0) return false;
    if (c.per_worker > kStackWorkerFloats &&
        (!mulOk(workers, c.per_worker, &scratch_len) || scratch_len > SIZE_MAX / 4))
        return false;
    c.part_stride = (sh.d_v + 2) * c.rows_cap;
    if (c.segs >= 2 && (!mulOk(base, c.part_stride, &parts_len) || !mulOk(parts_len, c.segs, &parts_len) ||
                        parts_len > SIZE_MAX / 4))
        return false;

    // Slots that fit are on the stacks, or else in the workers' own buffers:
    // nothing to map or give back.
    alignas(64) float local_parts[kStackPartialFloats];
    const bool heap_parts = parts_len > kStackPartialFloats;
    if (scratch_len && holdSlots(scratch, workers, c.per_worker)) {
        c.buffers = scratch;
        scratch_len = 0;
    }
    if (scratch_len) {
        c.scratch = allocator.alloc<float>(scratch_len, 64);
        if (!c.scratch && !headByHead(c, scratch, workers)) return false;
        if (c.scratch) c.scratch_len = scratch_len;
        else scratch_len = 0;
    }
    if (c.segs >= 2) {
        c.partials = heap_parts ? allocator.alloc<float>(parts_len, 64) : local_parts;
        if (!c.partials) {
            if (c.scratch) allocator.free(c.scratch, scratch_len, 64);
            return false;
        }
    }
    const TaperedRuns runs(total, c.items, 1);
    PieceCounter next_run(runs.count, 1);
    c.runs = &runs;
    if (c.items > 1) {
        c.next_run = &next_run;
        runItems(pool, true, &c, c.items, 1, runUnits);
    } else {
        runUnits(&c, 0, runs.count, 0);
    }
    Status s = c.result();
    if (s && c.segs >= 2) s = mergeUnits(c, base);
    if (heap_parts && c.partials) allocator.free(c.partials, parts_len, 64);
    if (c.scratch) allocator.free(c.scratch, scratch_len, 64);
    if (!s) return fail(s.error());
    return true;
}

}  // namespace tazu::cpu
