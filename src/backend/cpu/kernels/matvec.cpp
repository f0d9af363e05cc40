// Matrix-vector kernels. Every output column is one fused multiply-add chain
// over the rows of W in order, starting at +0.0. The sums of a strip of
// columns live in a small L1-resident buffer, so W is streamed row by row in
// long contiguous runs (the order of the chains is unaffected). A W no wider
// than the vector registers hold sums for keeps them there instead and is
// read row after row, in the order it is stored.
#include <cstring>

#include "backend/cpu/kernels/form_switches.h"
#include "backend/cpu/kernels/matvec.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matvec {

namespace {

// Columns whose running sums are kept at once (16 KiB of f32).
constexpr size_t kStripCols = 4096;
// Rows of W taken per pass over the strip.
constexpr size_t kRows = 8;
// Bytes ahead asked for when the range's rows are contiguous (the whole
// width of W): a fixed distance in the stream whatever W's width, which runs
// on into the caller's next tile (MatMulParams' b_next) near the end, so the
// memory reads do not stall at every tile's start.
constexpr size_t kAheadBytes = 2048;


template <int L, bool HALF>
struct Io {
    using V = Vf<L>;
    using T = typename V::F;
    static constexpr size_t ES = HALF ? 2 : 4;
    static TZ_INLINE float scalar(const uint8_t* p) {
        if constexpr (HALF) return halfToFloat(ldh(p));
        else return ldf(p);
    }
    static TZ_INLINE void putScalar(uint8_t* p, float v) {
        if constexpr (HALF) sth(p, floatToHalf(v));
        else stf(p, v);
    }
    static TZ_INLINE T vec(const uint8_t* p) {
        if constexpr (HALF) return V::loadHalfu(p);
        else return V::loadu(p);
    }
    static TZ_INLINE void putVec(uint8_t* p, T v) {
        if constexpr (HALF) V::storeHalfu(p, v);
        else V::storeu(p, v);
    }
};

// Columns' sums into y = alpha*sum + beta*y.
template <int L, bool HALF_C>
TZ_INLINE void storeSums(const float* acc, size_t nv, size_t tail, uint8_t* cp, float alpha, float beta) {
    using V = Vf<L>;
    using T = typename V::F;
    using EC = Io<L, HALF_C>;
    constexpr size_t ESC = EC::ES;
    const T av = V::set1(alpha), bv = V::set1(beta);
    for (size_t v = 0; v < nv; ++v, cp += L * ESC) {
        const T s = V::loadu(acc + v * L);
        if (beta == 0.0f) EC::putVec(cp, V::mul(s, av));
        else EC::putVec(cp, V::fma(s, av, V::mul(bv, EC::vec(cp))));
    }
    // Columns of a partial vector, one at a time; C is read only when beta
    // is not 0, so a stale NaN in C cannot leak into a beta-0 product.
    for (size_t t = 0; t < tail; ++t, cp += ESC) {
        const float ts = alpha * acc[nv * L + t];
        if (beta == 0.0f) {
            EC::putScalar(cp, ts);
        } else {
            const float u = beta * EC::scalar(cp);
            EC::putScalar(cp, ts + u);
        }
    }
}

// The rows `ahead` bytes into a tile of tile_bytes, `span` bytes of them,
// running on into the next tile (next, next_len) past its end; null when they
// lie in neither. Offsets, not pointers: no address past a tile is formed.
TZ_INLINE const uint8_t* aheadRows(const uint8_t* b, size_t tile_bytes, const uint8_t* next, size_t next_len,
                                   size_t ahead, size_t span) {
    if (ahead + span <= tile_bytes) return b + ahead;
    if (ahead >= tile_bytes && ahead - tile_bytes + span <= next_len) return next + (ahead - tile_bytes);
    return nullptr;
}

// Parts of a stack read at once; each part's sums in its own strip.
constexpr size_t kStackCols = 1024;

// Sum vectors kept in registers by the in-order path (0: none). Only the
// AVX2 sets: eight of the sixteen ymm registers, the rest for x, the loads
// and the conversions of an f16 W.
template <int L, bool IN_ORDER>
constexpr size_t kRegVecs = IN_ORDER && L == 8 ? 8 : 0;

// Bytes ahead of the row being read that the in-order path asks for: for
// f32 none with the plain hint, which the prefetchers follow (asking as well
// slowed it by a tenth), and 512 with the non-temporal one (AMD: a decoder's
// f32 tokens 15 % faster at one thread, 5 % at eight; 256 and 768 about the
// same, 1024 slower); 1024 for f16, whose conversions take twice the
// instructions per byte, so the core runs less far ahead of its loads (512
// made it a tenth faster than none, 1024 another 6 % on a decoder's weights;
// 2048 was slower again).
template <bool HALF, bool NTA>
constexpr size_t kInOrderAhead = HALF ? 1024 : NTA ? 512 : 0;

// One part's sums by the in-order path: W's k rows of NV vectors, each row
// whole and in turn, so W is read in the order it is stored; the read-ahead
// runs on into `next` (next_len bytes), the tile read after this one, with
// the non-temporal hint when NTA.
template <int L, size_t NV, bool HALF, bool NTA>
TZ_INLINE void regRows(float* acc, const uint8_t* x, const uint8_t* w, size_t k, const uint8_t* next,
                       size_t next_len) {
    using V = Vf<L>;
    using T = typename V::F;
    using E = Io<L, HALF>;
    constexpr size_t ES = E::ES, RB = NV * L * ES, ahead = kInOrderAhead<HALF, NTA>;
    T s[NV];
#pragma GCC unroll 8
    for (size_t v = 0; v < NV; ++v) s[v] = V::zero();
    for (size_t r = 0; r < k; ++r) {
        if constexpr (ahead != 0) {
            if (const uint8_t* pf = aheadRows(w, k * RB, next, next_len, r * RB + ahead, RB))
                for (size_t o = 0; o < RB; o += 64) {
                    if constexpr (NTA) _mm_prefetch(reinterpret_cast<const char*>(pf + o), _MM_HINT_NTA);
                    else prefetchT0(pf + o);
                }
        }
        const T xv = V::set1(E::scalar(x + r * ES));
        const uint8_t* wr = w + r * RB;
#pragma GCC unroll 8
        for (size_t v = 0; v < NV; ++v) s[v] = V::fma(xv, E::vec(wr + v * L * ES), s[v]);
    }
#pragma GCC unroll 8
    for (size_t v = 0; v < NV; ++v) V::store(acc + v * L, s[v]);
}

// A stack's sums by the in-order path: each part whole, one after another,
// each reading ahead into the next part's tile, the last into the tile
// the first asks for (the caller's next one).
template <int L, size_t NV, bool HALF, bool NTA>
void regStackHinted(float (*acc)[kStackCols], size_t k, const MatvecPart* parts, size_t count) {
    for (size_t s = 0; s < count; ++s) {
        const bool last = s + 1 == count;
        const uint8_t* next = last ? parts[0].b_next : parts[s + 1].b;
        const size_t next_len = last ? parts[0].b_next_len : parts[s + 1].b_len;
        regRows<L, NV, HALF, NTA>(acc[s], parts[s].a, parts[s].b, k, next, next_len);
    }
}

// The non-temporal hint for a W read once (MatMulParams::b_once) where the
// processor takes it best (kernels::useNonTemporalReadAhead), chosen once a
// stack.
template <int L, size_t NV, bool HALF>
void regStack(float (*acc)[kStackCols], size_t k, const MatvecPart* parts, size_t count, bool once) {
    if (kernels::readsNonTemporal(once)) regStackHinted<L, NV, HALF, true>(acc, k, parts, count);
    else regStackHinted<L, NV, HALF, false>(acc, k, parts, count);
}

// The in-order path for n columns, when it takes them (n whole vectors, at
// most kRegVecs); false otherwise.
template <int L, bool IN_ORDER, bool HALF>
bool regStackSums(float (*acc)[kStackCols], size_t n, size_t k, const MatvecPart* parts, size_t count, bool once) {
    if (n == 0 || n % L != 0 || n / L > kRegVecs<L, IN_ORDER>) return false;
    if constexpr (kRegVecs<L, IN_ORDER> != 0) {
        switch (n / L) {
            case 1: regStack<L, 1, HALF>(acc, k, parts, count, once); break;
            case 2: regStack<L, 2, HALF>(acc, k, parts, count, once); break;
            case 3: regStack<L, 3, HALF>(acc, k, parts, count, once); break;
            case 4: regStack<L, 4, HALF>(acc, k, parts, count, once); break;
            case 5: regStack<L, 5, HALF>(acc, k, parts, count, once); break;
            case 6: regStack<L, 6, HALF>(acc, k, parts, count, once); break;
            case 7: regStack<L, 7, HALF>(acc, k, parts, count, once); break;
            default: regStack<L, 8, HALF>(acc, k, parts, count, once); break;
        }
    }
    return true;
}

// HALF: x and W are binary16; HALF_C: so is y. The sums are f32 either way.
template <int L, size_t PD, bool IN_ORDER, bool HALF, bool HALF_C = HALF>
ErrCode runRange(const MatMulParams& p, size_t col_start, size_t col_count, uint8_t* c,
                 size_t c_len, const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
    using V = Vf<L>;
    using T = typename V::F;
    using E = Io<L, HALF>;
    using EC = Io<L, HALF_C>;
    constexpr size_t ES = E::ES, ESC = EC::ES;
    static_assert(kStripCols % L == 0);

    if (p.m != 1) return kInvalid;
    if (col_start > p.n || col_count > p.n - col_start) return kInvalid;
    size_t kn;
    if (c_len / ESC < p.n || a_len / ES < p.k) return kInvalid;
    if (!mulOk(p.k, p.n, &kn) || b_len / ES < kn) return kInvalid;
    if (col_count == 0) return kOk;

    const size_t n = p.n, k = p.k;
    if (col_start == 0 && col_count == n) {
        alignas(64) float sums[1][kStackCols];
        const MatvecPart whole{a, a_len, b, b_len, p.b_next, p.b_next_len, p.beta};
        if (regStackSums<L, IN_ORDER, HALF>(sums, n, k, &whole, 1, p.b_once)) {
            storeSums<L, HALF_C>(sums[0], n / L, 0, c, p.alpha, p.beta);
            return kOk;
        }
    }
    const size_t row_bytes = n * ES;
    const float alpha = p.alpha, beta = p.beta;
    alignas(64) float acc[kStripCols];

    for (size_t s0 = 0; s0 < col_count; s0 += kStripCols) {
        const size_t w = minSz(kStripCols, col_count - s0);
        const size_t nv = w / L;  // whole vectors; only the range's last strip has a tail
        const size_t tail = w - nv * L;
        const size_t col0 = col_start + s0;
        std::memset(acc, 0, w * sizeof(float));

        const uint8_t* wr = b + col0 * ES;
        // Contiguous rows: read-ahead by bytes; else PD rows down.
        const bool whole = col0 == 0 && w == n;
        const size_t tile_bytes = k * row_bytes;
        size_t r = 0;
        // kRows rows per pass: each sum is loaded and stored once per kRows
        // steps of its chain, and kRows streams of W are in flight; the rows
        // PD ahead are prefetched line by line.
        for (; r + kRows <= k; r += kRows, wr += kRows * row_bytes) {
            T xv[kRows];
            const uint8_t* wp[kRows];
#pragma GCC unroll 8
            for (size_t i = 0; i < kRows; ++i) {
                xv[i] = V::set1(E::scalar(a + (r + i) * ES));
                wp[i] = wr + i * row_bytes;
            }
            bool pf = r + PD + kRows <= k;
            const uint8_t* pf0 = wr + PD * row_bytes;
            if (whole) {
                // Wide rows keep PD rows of distance: a fixed byte distance
                // would fall inside the rows being read.
                const size_t ahead = r * row_bytes + (PD * row_bytes > kAheadBytes ? PD * row_bytes : kAheadBytes);
                pf0 = aheadRows(b, tile_bytes, p.b_next, p.b_next_len, ahead, kRows * row_bytes);
                pf = pf0 != nullptr;
            }
            for (size_t v = 0; v < nv; ++v) {
                const size_t off = v * L * ES;
                if (pf && (off & 63) == 0) {
#pragma GCC unroll 8
                    for (size_t i = 0; i < kRows; ++i) prefetchT0(pf0 + i * row_bytes + off);
                }
                float* s = acc + v * L;
                T t = V::load(s);
#pragma GCC unroll 8
                for (size_t i = 0; i < kRows; ++i) t = V::fma(xv[i], E::vec(wp[i] + off), t);
                V::store(s, t);
            }
            for (size_t t = nv * L; t < w; ++t) {
                float u = acc[t];
#pragma GCC unroll 8
                for (size_t i = 0; i < kRows; ++i)
                    u = fmaS(E::scalar(a + (r + i) * ES), E::scalar(wp[i] + t * ES), u);
                acc[t] = u;
            }
        }
        for (; r < k; ++r, wr += row_bytes) {
            const float xr = E::scalar(a + r * ES);
            const T xv = V::set1(xr);
            for (size_t v = 0; v < nv; ++v) {
                float* s = acc + v * L;
                V::store(s, V::fma(xv, E::vec(wr + v * L * ES), V::load(s)));
            }
            for (size_t t = nv * L; t < w; ++t) acc[t] = fmaS(xr, E::scalar(wr + t * ES), acc[t]);
        }

        storeSums<L, HALF_C>(acc, nv, tail, c + col0 * ESC, alpha, beta);
    }
    return kOk;
}

// The stack's rows [r, r + kRows) of every part: kRows rows of each W per
// pass, the parts in turn, so count streams of W are in flight per worker
// (the read-ahead of each as in runRange's contiguous case).
template <int L, bool HALF>
TZ_INLINE void stackPass(float (*acc)[kStackCols], const MatvecPart* parts, size_t count, size_t r,
                         size_t row_bytes, size_t tile_bytes, size_t nv, size_t tail) {
    using V = Vf<L>;
    using T = typename V::F;
    using E = Io<L, HALF>;
    constexpr size_t ES = E::ES;
    for (size_t s = 0; s < count; ++s) {
        const MatvecPart& pt = parts[s];
        const uint8_t* wr = pt.b + r * row_bytes;
        T xv[kRows];
#pragma GCC unroll 8
        for (size_t i = 0; i < kRows; ++i) xv[i] = V::set1(E::scalar(pt.a + (r + i) * ES));
        const uint8_t* pf0 =
            aheadRows(pt.b, tile_bytes, pt.b_next, pt.b_next_len, r * row_bytes + kAheadBytes, kRows * row_bytes);
        float* a = acc[s];
        for (size_t v = 0; v < nv; ++v) {
            const size_t off = v * L * ES;
            if (pf0 && (off & 63) == 0) {
#pragma GCC unroll 8
                for (size_t i = 0; i < kRows; ++i) prefetchT0(pf0 + i * row_bytes + off);
            }
            T t = V::load(a + v * L);
#pragma GCC unroll 8
            for (size_t i = 0; i < kRows; ++i) t = V::fma(xv[i], E::vec(wr + i * row_bytes + off), t);
            V::store(a + v * L, t);
        }
        for (size_t t = nv * L; t < nv * L + tail; ++t) {
            float u = a[t];
#pragma GCC unroll 8
            for (size_t i = 0; i < kRows; ++i)
                u = fmaS(E::scalar(pt.a + (r + i) * ES), E::scalar(wr + i * row_bytes + t * ES), u);
            a[t] = u;
        }
    }
}

// Each part's sums into acc[s] (n <= kStackCols, count <= kMatvecStackMax):
// the chains runRange forms, the parts' Ws read side by side.
template <int L, bool IN_ORDER, bool HALF>
TZ_INLINE void stackSums(float (*acc)[kStackCols], size_t n, size_t k, const MatvecPart* parts, size_t count,
                         bool once) {
    using V = Vf<L>;
    using E = Io<L, HALF>;
    constexpr size_t ES = E::ES;
    if (regStackSums<L, IN_ORDER, HALF>(acc, n, k, parts, count, once)) return;
    const size_t row_bytes = n * ES, nv = n / L, tail = n - nv * L;
    for (size_t s = 0; s < count; ++s) std::memset(acc[s], 0, n * sizeof(float));
    size_t r = 0;
    for (; r + kRows <= k; r += kRows)
        stackPass<L, HALF>(acc, parts, count, r, row_bytes, k * row_bytes, nv, tail);
    for (size_t s = 0; s < count; ++s)
        for (size_t q = r; q < k; ++q) {
            const uint8_t* wr = parts[s].b + q * row_bytes;
            const float xr = E::scalar(parts[s].a + q * ES);
            const typename V::F xv = V::set1(xr);
            for (size_t v = 0; v < nv; ++v)
                V::store(acc[s] + v * L, V::fma(xv, E::vec(wr + v * L * ES), V::load(acc[s] + v * L)));
            for (size_t t = nv * L; t < n; ++t) acc[s][t] = fmaS(xr, E::scalar(wr + t * ES), acc[s][t]);
        }
}

template <size_t ES>
bool partsFit(const MatMulParams& p, const MatvecPart* parts, size_t count) {
    size_t kn;
    if (p.m != 1 || !mulOk(p.k, p.n, &kn)) return false;
    for (size_t s = 0; s < count; ++s)
        if (parts[s].a_len / ES < p.k || parts[s].b_len / ES < kn) return false;
    return true;
}

// Each part's chains as runRange forms them, the parts' Ws read side by
// side; y then takes the parts' sums in order (an f16 y rounded after each,
// as one call per part would).
template <int L, size_t PD, bool IN_ORDER, bool HALF, bool HALF_C = HALF>
ErrCode runStack(MatMulParams p, uint8_t* c, size_t c_len, const MatvecPart* parts, size_t count) {
    constexpr size_t ES = Io<L, HALF>::ES, ESC = Io<L, HALF_C>::ES;
    if (!partsFit<ES>(p, parts, count) || c_len / ESC < p.n) return kInvalid;
    if (p.n > kStackCols || count > kMatvecStackMax) {
        // Wide ones, or more parts than are read at once: one after another.
        for (size_t s = 0; s < count; ++s) {
            MatMulParams q = p;
            q.beta = parts[s].beta;
            q.b_next = parts[s].b_next;
            q.b_next_len = parts[s].b_next_len;
            if (ErrCode e = runRange<L, PD, IN_ORDER, HALF, HALF_C>(q, 0, p.n, c, c_len, parts[s].a, parts[s].a_len,
                                                                    parts[s].b, parts[s].b_len);
                e != kOk)
                return e;
        }
        return kOk;
    }
    const size_t nv = p.n / L, tail = p.n - nv * L;
    alignas(64) float acc[kMatvecStackMax][kStackCols];
    stackSums<L, IN_ORDER, HALF>(acc, p.n, p.k, parts, count, p.b_once);
    for (size_t s = 0; s < count; ++s) storeSums<L, HALF_C>(acc[s], nv, tail, c, p.alpha, parts[s].beta);
    return kOk;
}

// The parts' sums alone, a row of n each: the chains of runStack. Wide ones
// go through runRange into the row with alpha 1 and beta 0, which stores
// each sum as it is.
template <int L, size_t PD, bool IN_ORDER, bool HALF>
ErrCode runStackSums(MatMulParams p, float* sums, size_t sums_len, const MatvecPart* parts, size_t count) {
    constexpr size_t ES = Io<L, HALF>::ES;
    size_t need;
    if (!partsFit<ES>(p, parts, count) || !mulOk(count, p.n, &need) || sums_len < need) return kInvalid;
    const size_t n = p.n;
    if (n > kStackCols) {
        MatMulParams q = p;
        q.alpha = 1.0f, q.beta = 0.0f;
        for (size_t s = 0; s < count; ++s) {
            q.b_next = parts[s].b_next;
            q.b_next_len = parts[s].b_next_len;
            if (ErrCode e =
                    runRange<L, PD, IN_ORDER, HALF, false>(q, 0, n, reinterpret_cast<uint8_t*>(sums + s * n), n * 4,
                                                           parts[s].a, parts[s].a_len, parts[s].b, parts[s].b_len);
                e != kOk)
                return e;
        }
        return kOk;
    }
    alignas(64) float acc[kMatvecStackMax][kStackCols];
    for (size_t s0 = 0; s0 < count; s0 += kMatvecStackMax) {
        const size_t g = minSz(kMatvecStackMax, count - s0);
        stackSums<L, IN_ORDER, HALF>(acc, n, p.k, parts + s0, g, p.b_once);
        for (size_t s = 0; s < g; ++s) std::memcpy(sums + (s0 + s) * n, acc[s], n * sizeof(float));
    }
    return kOk;
}

// y takes count rows of sums as runStack's parts: the first with p.beta,
// the others with beta 1.
template <int L, bool HALF_C>
ErrCode addSums(MatMulParams p, uint8_t* c, size_t c_len, const float* sums, size_t sums_len, size_t count) {
    constexpr size_t ESC = Io<L, HALF_C>::ES;
    size_t need;
    if (p.m != 1 || c_len / ESC < p.n || !mulOk(count, p.n, &need) || sums_len < need) return kInvalid;
    const size_t nv = p.n / L, tail = p.n - nv * L;
    for (size_t s = 0; s < count; ++s)
        storeSums<L, HALF_C>(sums + s * p.n, nv, tail, c, p.alpha, s == 0 ? p.beta : 1.0f);
    return kOk;
}

}  // namespace

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecF32Range(MatMulParams p, size_t col_start, size_t col_count,
                                          uint8_t* c, size_t c_len, const uint8_t* a,
                                          size_t a_len, const uint8_t* b, size_t b_len) {
    return runRange<L, PD, IN_ORDER, false>(p, col_start, col_count, c, c_len, a, a_len, b, b_len);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecF32(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len,
                                               const uint8_t* b, size_t b_len) {
    return runRange<L, PD, IN_ORDER, false>(p, 0, p.n, c, c_len, a, a_len, b, b_len);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecF16Range(MatMulParams p, size_t col_start, size_t col_count, uint8_t* c,
                                                    size_t c_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                                                    size_t b_len) {
    return runRange<L, PD, IN_ORDER, true>(p, col_start, col_count, c, c_len, a, a_len, b, b_len);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecF16(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len,
                                               const uint8_t* b, size_t b_len) {
    return runRange<L, PD, IN_ORDER, true>(p, 0, p.n, c, c_len, a, a_len, b, b_len);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecF16F32C(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a,
                                                   size_t a_len, const uint8_t* b, size_t b_len) {
    return runRange<L, PD, IN_ORDER, true, false>(p, 0, p.n, c, c_len, a, a_len, b, b_len);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecF32Stack(MatMulParams p, uint8_t* c, size_t c_len, const MatvecPart* parts,
                                                    size_t count) {
    return runStack<L, PD, IN_ORDER, false>(p, c, c_len, parts, count);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecF16Stack(MatMulParams p, uint8_t* c, size_t c_len, const MatvecPart* parts,
                                                    size_t count) {
    return runStack<L, PD, IN_ORDER, true>(p, c, c_len, parts, count);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecF16F32CStack(MatMulParams p, uint8_t* c, size_t c_len,
                                                        const MatvecPart* parts, size_t count) {
    return runStack<L, PD, IN_ORDER, true, false>(p, c, c_len, parts, count);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecF32Sums(MatMulParams p, float* sums, size_t sums_len,
                                                   const MatvecPart* parts, size_t count) {
    return runStackSums<L, PD, IN_ORDER, false>(p, sums, sums_len, parts, count);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecF16Sums(MatMulParams p, float* sums, size_t sums_len,
                                                   const MatvecPart* parts, size_t count) {
    return runStackSums<L, PD, IN_ORDER, true>(p, sums, sums_len, parts, count);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecAddSums(MatMulParams p, uint8_t* c, size_t c_len, const float* sums,
                                                   size_t sums_len, size_t count) {
    return addSums<L, false>(p, c, c_len, sums, sums_len, count);
}

template <int L, size_t NC, size_t PD, bool IN_ORDER>
ErrCode Kernel<L, NC, PD, IN_ORDER>::matvecAddSumsF16C(MatMulParams p, uint8_t* c, size_t c_len, const float* sums,
                                                       size_t sums_len, size_t count) {
    return addSums<L, true>(p, c, c_len, sums, sums_len, count);
}

#define TZ_INST(L, NC, PD) template struct Kernel<L, NC, PD, false>;
TZ_MATVEC_INSTANCE(TZ_INST)
#undef TZ_INST
#ifdef TZ_MATVEC_IN_ORDER
#define TZ_INST(L, NC, PD) template struct Kernel<L, NC, PD, true>;
TZ_MATVEC_INSTANCE(TZ_INST)
#undef TZ_INST
#endif

}  // namespace tazu::TAZU_KNS::matvec
