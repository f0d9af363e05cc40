// f32 product of a few rows with B read where it lies (row-major k x n, rows
// ldb apart, no packing), bit for bit what packing B and A and running the blocked driver
// gives: every element is one fused multiply-add chain over k in order from
// +0.0, and each column is finished with the epilogue the driver uses for
// its place (whole panels of NR columns as whole vectors; in a narrower last
// panel the first L columns as a vector when it has that many, the rest
// column by column).
//
// B is walked once, front to back, in slabs of rows by a range of columns:
// every row group of a band of rows runs over a slab before the walk moves
// on, its sums kept from slab to slab in a small buffer, so each line of B
// comes from memory once for all the rows. The lines of the next slab (past
// B's end, of the caller's next tile) are asked into L2 a few per step over
// all the multiply-adds of a slab: the memory keeps streaming while the
// later groups compute, which a read-ahead tied to the first group's loads
// left idle. Several bands over a B that stays in L2 share the caller's next
// tile out over all their walks instead (see Walk::spread).
#include <type_traits>

#include "backend/cpu/kernels/gemm.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul {

namespace {

// Bytes of B per slab (rows of a range of columns), at least kMinSlabRows
// rows; a B of up to kRangeCols columns is one range, whose slabs are whole
// rows back to back.
constexpr size_t kSlabBytes = 32 * 1024;
constexpr size_t kMinSlabRows = 16;
constexpr size_t kRangeCols = 256;
// Rows walked over B together, at most (six groups of kMR): the few-row
// products of a narrow B read it once. A band keeps at most kSumFloats sums
// (a range's columns per row), which leaves L1 to the slab: a wider B takes
// bands of fewer rows, each walking B again.
constexpr size_t kBandRows = 6 * kMR;
constexpr size_t kSumFloats = 3 * kMR * kRangeCols;
// B up to this many bytes is taken to stay in L2 from one walk to the next.
constexpr size_t kKeptBytes = 256 * 1024;

// The driver's whole-vector epilogue.
template <int L>
TZ_INLINE void storeVec(uint8_t* p, typename Vf<L>::F s, float alpha, float beta) {
    using V = Vf<L>;
    const typename V::F t = alpha == 1.0f ? s : V::mul(s, V::set1(alpha));
    if (beta == 0.0f) V::storeu(p, t);
    else if (beta == 1.0f) V::storeu(p, V::add(t, V::loadu(p)));
    else V::storeu(p, V::fma(V::loadu(p), V::set1(beta), t));
}

// The same for one element: `vec` for a column the driver stores as part of
// a vector, otherwise its column-by-column form.
TZ_INLINE void storeOne(uint8_t* p, float s, float alpha, float beta, bool vec) {
    if (vec) {
        const float t = alpha == 1.0f ? s : s * alpha;
        if (beta == 0.0f) stf(p, t);
        else if (beta == 1.0f) stf(p, t + ldf(p));
        else stf(p, fmaS(ldf(p), beta, t));
    } else if (beta == 0.0f) {
        stf(p, alpha * s);
    } else {
        const float t = alpha * s;
        const float u = beta * ldf(p);
        stf(p, t + u);
    }
}

// The lines of a slab ahead, asked into L2 evenly over `steps` steps: rows
// of `bytes` bytes `stride` apart. Spread evenly, the requests keep the
// memory busy through all the multiply-adds; bunched up, they stall the
// multiply-adds while the line buffers are full and leave the memory idle
// after. Kept in registers over a block's loop (see blockSlab).
struct Ahead {
    const uint8_t* line = nullptr;     // the next line to ask for
    const uint8_t* row_end = nullptr;  // the end of its row
    const uint8_t* row = nullptr;      // line-aligned start of the row
    size_t row_bytes = 0, stride = 0, rows = 0;
    // One line each time `acc` reaches `den`, adding `num` a step: num lines
    // over den steps.
    size_t acc = 0, num = 0, den = 1;

    void aim(const uint8_t* p, size_t row_count, size_t bytes, size_t step_bytes, size_t steps) {
        const size_t lead = reinterpret_cast<uintptr_t>(p) & 63;
        row = p - lead;
        row_bytes = lead + bytes;
        stride = step_bytes;
        rows = row_count;
        if (bytes == step_bytes) {  // back to back: one long row
            row_bytes = lead + bytes * row_count;
            rows = row_count ? 1 : 0;
        }
        line = row;
        // No rows: p may be null, and no offset may be applied to it.
        row_end = rows ? row + row_bytes : row;
        num = steps && rows ? rows * ceilDiv(row_bytes, 64) : 0;
        den = steps ? steps : 1;
        // The first line at the first step; with no line to ask for (no next
        // tile: a null row) no step ever reaches den.
        acc = num == 0 ? 0 : den > num ? den - num : 0;
    }
    // `steps` steps at once.
    TZ_INLINE void step(size_t steps = 1) {
        acc += num * steps;
        while (acc >= den) {
            acc -= den;
            _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T1);
            line += 64;
            if (__builtin_expect(line >= row_end, 0)) {
                if (--rows == 0) {
                    num = acc = 0;
                    break;
                }
                row += stride;
                line = row;
                row_end = row + row_bytes;
            }
        }
    }
};

// The walk over B of one band: slabs of `rows` rows of ranges of
// kRangeCols columns (the last one narrower), a range from the first row
// of B to the last before the next range.
struct Walk {
    const MatMulParams* p;
    const uint8_t* b;
    size_t ldb;      // floats between rows of B
    size_t vec_end;  // columns the vector blocks cover
    size_t rows;     // rows of B per slab
    size_t per;      // slabs per range
    size_t total;    // slabs of B
    bool last_band;  // the walk after this one reads the caller's next tile
    // Several bands over a B that stays in L2 between walks: after the first
    // walk B comes from the cache, so every slab of every band asks for an
    // equal share of the caller's next tile instead; the memory then streams
    // through all the walks rather than only the last one.
    bool spread;
    size_t band_i, bands;

    // Aims `ahead` at slab i (from 1): spread, its share of the caller's next
    // tile; else past the last slab, B again when another band follows, else
    // the same slab of the caller's next tile, taken to lie as B does (the
    // same columns of rows ldb apart) as far as it reaches.
    void aim(Ahead& ahead, size_t i, size_t steps) const {
        const size_t n = p->n, k = p->k;
        if (spread) {
            const size_t len = p->b_next ? minSz(p->b_next_len, k * n * 4) : 0;
            const size_t share = ceilDiv(len, bands * total), off = (band_i * total + i - 1) * share;
            const size_t want = off < len ? minSz(share, len - off) : 0;
            ahead.aim(p->b_next + (want ? off : 0), want ? 1 : 0, want, want, steps);
            return;
        }
        const bool next = i >= total && last_band;
        i %= total;
        const size_t c0 = i / per * kRangeCols, k0 = i % per * rows, width = minSz(c0 + kRangeCols, vec_end) - c0;
        size_t count = minSz(rows, k - k0);
        if (next) {
            // Whole rows of the slab that lie within the next tile's bytes.
            const size_t floats = p->b_next ? p->b_next_len / 4 : 0, first = k0 * ldb + c0;
            count = first + width <= floats ? minSz(count, (floats - first - width) / ldb + 1) : 0;
            ahead.aim(p->b_next + (count ? first * 4 : 0), count, width * 4, ldb * 4, steps);
            return;
        }
        ahead.aim(b + (k0 * ldb + c0) * 4, count, width * 4, ldb * 4, steps);
    }
};

// Where the work of one slab goes.
struct SlabCtx {
    const MatMulParams* p;
    size_t ldc;
    uint8_t* c;        // C at the band's first row
    const uint8_t* a;  // A at the band's first row
    const uint8_t* b;  // B
    size_t ldb;        // floats between rows of B
    size_t k0, kb;     // rows of B in the slab
    bool first, last;  // the slab starts / ends the chains
    float* sums;       // kept sums: the band's rows `stride` apart, from the range's first column
    size_t stride;     // floats between rows of sums: the width of a full range
    size_t c0;         // the range's first column
    Ahead* ahead;
};

// Rows [r0, r0 + R) of the band against W whole vectors of columns from j0,
// over the slab's rows of B.
template <int L, int R, int W>
TZ_INLINE void blockSlab(const SlabCtx& s, size_t r0, size_t j0) {
    using V = Vf<L>;
    using T = typename V::F;
    const size_t k = s.p->k;
    float* sums = s.sums + r0 * s.stride + (j0 - s.c0);
    T acc[R][W];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) acc[r][w] = s.first ? V::zero() : V::load(sums + r * s.stride + w * L);
    const size_t ldb = s.ldb;
    const uint8_t* brow = s.b + (s.k0 * ldb + j0) * 4;
    const uint8_t* arow = s.a + (r0 * k + s.k0) * 4;
    Ahead ahead = *s.ahead;
    // One row of B against the group's rows.
    const auto row = [&](const uint8_t* b, const uint8_t* a) __attribute__((always_inline)) {
        T bv[W];
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) bv[w] = V::loadu(b + w * L * 4);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const T av = V::set1(ldf(a + r * k * 4));
#pragma GCC unroll 4
            for (int w = 0; w < W; ++w) acc[r][w] = V::fma(av, bv[w], acc[r][w]);
        }
    };
    // Four rows of B a turn, the read-ahead reckoned once for them: reckoned
    // every row, its bookkeeping and the registers it takes held the
    // multiply-adds a fifth below the FMA ports' rate with B in L2.
    size_t kk = 0;
    for (; kk + 4 <= s.kb; kk += 4, brow += 4 * ldb * 4, arow += 16) {
        ahead.step(4);
        row(brow, arow);
        row(brow + ldb * 4, arow + 4);
        row(brow + 2 * ldb * 4, arow + 8);
        row(brow + 3 * ldb * 4, arow + 12);
    }
    for (; kk < s.kb; ++kk, brow += ldb * 4, arow += 4) {
        ahead.step();
        row(brow, arow);
    }
    *s.ahead = ahead;
    if (s.last) {
        uint8_t* c = s.c + (r0 * s.ldc + j0) * 4;
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (int w = 0; w < W; ++w)
                storeVec<L>(c + (r * s.ldc + w * L) * 4, acc[r][w], s.p->alpha, s.p->beta);
        return;
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) V::store(sums + r * s.stride + w * L, acc[r][w]);
}

// Vectors per block where the registers hold them: four with 32 registers,
// else two.
template <int L>
constexpr size_t kWide = L == 16 ? 4 : 2;

// The blocks of the range [c0, c1), in the order and widths of a walk over
// all columns: wide blocks up to the last whole panel, then one panel, then
// the first vector of a narrower last panel. f(j, W) for each; their count.
template <int L, class F>
TZ_INLINE size_t forBlocks(size_t c0, size_t c1, size_t panels_end, F&& f) {
    constexpr size_t W = kWide<L>, NR = 2 * L;
    const size_t wide_end = minSz(panels_end, c1);
    size_t j = c0, count = 0;
    for (; j + W * L <= wide_end; j += W * L, ++count) f(j, std::integral_constant<size_t, W>{});
    if constexpr (W > 2)
        for (; j + NR <= wide_end; j += NR, ++count) f(j, std::integral_constant<size_t, 2>{});
    if (j < c1) {
        f(j, std::integral_constant<size_t, 1>{});
        ++count;
    }
    return count;
}

// Rows [r0, r0 + R) of the band over the slab, every block of the range.
template <int L, int R>
void groupSlab(const SlabCtx& s, size_t r0, size_t c1, size_t panels_end) {
    forBlocks<L>(s.c0, c1, panels_end, [&](size_t j, auto w) { blockSlab<L, R, int(decltype(w)::value)>(s, r0, j); });
}

template <int L>
void groupSlabRows(const SlabCtx& s, size_t r0, size_t rows, size_t c1, size_t panels_end) {
    switch (rows) {
        case 1: groupSlab<L, 1>(s, r0, c1, panels_end); break;
        case 2: groupSlab<L, 2>(s, r0, c1, panels_end); break;
        case 3: groupSlab<L, 3>(s, r0, c1, panels_end); break;
        case 4: groupSlab<L, 4>(s, r0, c1, panels_end); break;
        case 5: groupSlab<L, 5>(s, r0, c1, panels_end); break;
        default: groupSlab<L, 6>(s, r0, c1, panels_end); break;
    }
}

// Columns [j0, n) of `rows` rows that make no whole vector: one chain per
// element.
template <int L>
void tailColumns(const MatMulParams& p, size_t ldc, uint8_t* c, const uint8_t* a, const uint8_t* b, size_t ldb,
                 size_t rows, size_t j0) {
    constexpr size_t NR = 2 * L;
    const size_t n = p.n, k = p.k;
    const size_t last_panel = n / NR * NR, last_nr = n - last_panel;
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = j0; j < n; ++j) {
            float s = 0.0f;
            for (size_t kk = 0; kk < k; ++kk) s = fmaS(ldf(a + (r * k + kk) * 4), ldf(b + (kk * ldb + j) * 4), s);
            const bool vec = j < last_panel || (last_nr >= size_t(L) && j - last_panel < size_t(L));
            storeOne(c + (r * ldc + j) * 4, s, p.alpha, p.beta, vec);
        }
}

// Columns of n the vector blocks cover: whole panels, and the first vector
// of a narrower last panel that has one.
template <int L>
size_t vecEnd(size_t n) {
    const size_t panels_end = n / (2 * L) * (2 * L);
    return panels_end + (n - panels_end >= size_t(L) ? L : 0);
}

// Rows per band for B of n columns: as many as keep the sums of a range
// within kSumFloats, in whole groups of kMR.
template <int L>
size_t bandRows(size_t n) {
    const size_t width = minSz(kRangeCols, vecEnd<L>(n));
    return width == 0 ? kBandRows : minSz(kBandRows, kSumFloats / width / kMR * kMR);
}

// Rows [0, rows) of A (rows <= bandRows, k > 0) in one walk over B, band
// band_i of `bands`.
template <int L>
void band(const MatMulParams& p, size_t ldc, uint8_t* c, const uint8_t* a, const uint8_t* b, size_t ldb,
          size_t rows, size_t band_i, size_t bands) {
    constexpr size_t NR = 2 * L;
    const size_t n = p.n, k = p.k;
    const size_t panels_end = n / NR * NR;
    const size_t vec_end = vecEnd<L>(n);
    if (vec_end > 0) {
        alignas(64) float sums[kSumFloats];
        const size_t groups = ceilDiv(rows, kMR), base = rows / groups, extra = rows % groups;
        const size_t width = minSz(kRangeCols, vec_end);
        const size_t slab_rows = minSz(k, kSlabBytes / 4 / width);
        Walk walk{&p,
                  b,
                  ldb,
                  vec_end,
                  slab_rows < kMinSlabRows ? minSz(k, kMinSlabRows) : slab_rows,
                  0,
                  0,
                  band_i + 1 == bands,
                  bands > 1 && k * n * 4 <= kKeptBytes,
                  band_i,
                  bands};
        walk.per = ceilDiv(k, walk.rows);
        walk.total = walk.per * ceilDiv(vec_end, kRangeCols);
        Ahead ahead;
        // Rows of sums as wide as a range: packed together for a narrow B.
        SlabCtx s{&p, ldc, c, a, b, ldb, 0, 0, true, true, sums, width, 0, &ahead};
        size_t slab = 0;
        for (size_t c0 = 0; c0 < vec_end; c0 += kRangeCols) {
            const size_t c1 = minSz(c0 + kRangeCols, vec_end);
            const size_t blocks = forBlocks<L>(c0, c1, panels_end, [](size_t, auto) {});
            s.c0 = c0;
            for (size_t k0 = 0; k0 < k; k0 += walk.rows) {
                s.k0 = k0;
                s.kb = minSz(walk.rows, k - k0);
                s.first = k0 == 0;
                s.last = k0 + s.kb == k;
                walk.aim(ahead, ++slab, groups * blocks * s.kb);
                for (size_t g = 0, r0 = 0; g < groups; ++g) {
                    const size_t gr = base + (g < extra);
                    groupSlabRows<L>(s, r0, gr, c1, panels_end);
                    r0 += gr;
                }
            }
        }
    }
    if (vec_end < n) tailColumns<L>(p, ldc, c, a, b, ldb, rows, vec_end);
}

}  // namespace

template <int L>
ErrCode InPlace<L>::matmulF32InPlace(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len,
                                     const uint8_t* b, size_t b_len) {
    const size_t ldc = p.ldc == 0 ? p.n : p.ldc, ldb = p.ldb == 0 ? p.n : p.ldb;
    if (ldc < p.n || ldb < p.n) return kInvalid;
    size_t need;
    if (!mulOk(p.m, p.k, &need) || a_len / 4 < need) return kInvalid;
    if (p.k > 0 && !stridedFits(b_len / 4, p.k, ldb, p.n)) return kInvalid;
    if (p.m == 0 || p.n == 0) return kOk;
    if (!stridedFits(c_len / 4, p.m, ldc, p.n)) return kInvalid;
    if (p.k == 0) {
        // No chains: every element is the epilogue of +0.0.
        tailColumns<L>(p, ldc, c, a, b, ldb, p.m, 0);
        return kOk;
    }
    const size_t per_band = bandRows<L>(p.n), bands = ceilDiv(p.m, per_band);
    for (size_t i = 0; i < bands; ++i) {
        const size_t i0 = i * per_band, rows = minSz(per_band, p.m - i0);
        band<L>(p, ldc, c + i0 * ldc * 4, a + i0 * p.k * 4, b, ldb, rows, i, bands);
    }
    return kOk;
}

#define TZ_INST(L) template struct InPlace<L>;
TZ_GEMM_WIDTHS(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::matmul
