// Tile drivers of the blocked f32 GEMM: check the arguments, pack A (unless it
// comes packed), and walk the tile in micro-tiles of 8 or 6 rows by NR columns,
// choosing for each the micro-kernel form that fits it.
#include <cstring>

#include "backend/cpu/kernels/gemm.h"
#include "backend/cpu/kernels/gemm_microkernel.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul {

namespace {

// Form of the full tiles of one call.
enum class FullForm { a1b0, a1b1, general };

TZ_INLINE FullForm chooseForm(float alpha, float beta) {
    if (alpha == 1.0f && beta == 0.0f) return FullForm::a1b0;
    if (alpha == 1.0f && beta == 1.0f) return FullForm::a1b1;
    return FullForm::general;
}

// Checks shared by both drivers, in order; fills the effective ldc.
template <size_t NR, size_t KC, size_t NC>
TZ_INLINE bool commonChecks(const float* packed_b, size_t packed_b_len, const MatMulParams& p,
                            size_t c_len, size_t* ldc) {
    if (p.k > KC || p.n > NC) return false;
    if (packed_b_len < ceilDiv(p.n, NR) * NR * KC) return false;
    // The micro-kernels read packed B with aligned vector loads.
    if (!aligned32(packed_b)) return false;
    if (p.m == 0 || p.n == 0) return false;
    *ldc = p.ldc == 0 ? p.n : p.ldc;
    // Rows closer than n apart would overlap and corrupt each other.
    if (*ldc < p.n) return false;
    return stridedFits(c_len / 4, p.m, *ldc, p.n);
}

// Steps of B kept in L1 while the row micro-panels run over them: a B panel
// deeper than this is taken in passes of this many steps, each tile's sums
// carried from pass to pass (the chains stay whole and in order).
template <size_t NR>
constexpr size_t splitSteps() {
    return 32768 / (NR * 4);
}

// Full micro-tiles of a row block: `wide` tiles of MW rows first, then
// `narrow` tiles of kMR rows, then `edge` (< kMR) rows for the edge kernel.
// With MW = 8, six-row tiles fill what eight-row ones leave over, so every
// even count from 12 up needs no edge rows. The split changes no bits: every
// element is the same chain and epilogue in any tile.
struct RowTiles {
    size_t wide, narrow, edge;
};

template <size_t MW>
TZ_INLINE RowTiles rowTiles(size_t rows) {
    if constexpr (MW == kMR) {
        return {0, rows / kMR, rows % kMR};
    } else {
        size_t narrow = 0, left = rows % MW;
        for (size_t q = 1; q < MW && q * kMR <= rows; ++q) {
            const size_t e = (rows - q * kMR) % MW;
            if (e < left) narrow = q, left = e;
        }
        if (left >= kMR) ++narrow, left -= kMR;
        return {(rows - narrow * kMR - left) / MW, narrow, left};
    }
}

// One full tile of MR rows in the call's form, A rows KA apart (J: in tiles
// `jump` bytes apart).
template <int L, size_t KA, int MR, bool J>
TZ_INLINE void fullTile(FullForm form, size_t k, float alpha, float beta, const float* ap,
                        const float* bp, uint8_t* c, size_t ldc, size_t r, size_t j0, float* acc,
                        AheadLines ahead, size_t jump) {
    using MK = Micro<L, KA>;
    if (form == FullForm::a1b0)
        MK::template fullTile<MK::kA1B0, MR, J>(k, 1.0f, 0.0f, ap, bp, c, ldc, r, j0, acc, ahead, jump);
    else if (form == FullForm::a1b1)
        MK::template fullTile<MK::kA1B1, MR, J>(k, 1.0f, 1.0f, ap, bp, c, ldc, r, j0, acc, ahead, jump);
    else
        MK::template fullTile<MK::kGeneral, MR, J>(k, alpha, beta, ap, bp, c, ldc, r, j0, acc, ahead, jump);
}

// Full tiles of a call on `m` rows and `n` columns (at most; row blocks may
// leave a few more edge rows), the shares of the caller's next tile.
template <int L, size_t KC>
size_t fullTiles(size_t m, size_t n) {
    const RowTiles rt = rowTiles<int(Micro<L, KC>::kWideMR)>(m);
    return (rt.wide + rt.narrow) * (n / (2 * L));
}

// The caller's next tile (MatMulParams::b_next) in equal shares, one to each
// full tile that stores C, so its lines are asked for over all the call's
// steps.
struct AheadShares {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    size_t per = 0;  // blocks of kAheadLines lines per share

    template <int L, size_t KC>
    static AheadShares of(const MatMulParams& p) {
        AheadShares a;
        if (p.b_next && p.b_next_len != 0) a.aim(p, fullTiles<L, KC>(p.m, p.n));
        return a;
    }
    void aim(const MatMulParams& p, size_t shares) {
        if (shares == 0) return;
        next = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(p.b_next) & ~uintptr_t(63));
        end = p.b_next + p.b_next_len;
        per = ceilDiv(ceilDiv(size_t(end - next), 64), shares * kAheadLines);
    }
    AheadLines take() {
        if (next >= end) return {};
        const AheadLines a{next, minSz(per, ceilDiv(size_t(end - next), kAheadLines * 64))};
        next += a.blocks * kAheadLines * 64;
        return a;
    }
};

// Where a block's rows of A lie: packed (row r at r*KC), or (tile_floats
// set) a caller's tiles of kATileDepth steps, rows kATileDepth apart, each
// tile_floats after the last; then the edge rows (past the full tiles) are a
// packed copy at `edge`.
struct ARows {
    const float* a = nullptr;
    size_t tile_floats = 0;
    const float* edge = nullptr;
};

// Runs the micro-tiles of `rows` rows of A against every panel of packed B,
// panel by panel, so each B panel is reused across the row tiles. `part`
// holds 2*L floats per row of full tiles. KA: A's row distance in the full
// tiles (KC packed, kATileDepth in tiles).
template <int L, size_t KC, size_t KA>
TZ_INLINE void runBlock(const ARows& ar, const float* pb, size_t rows, size_t n, size_t k,
                        float alpha, float beta, FullForm form, uint8_t* c, size_t ldc,
                        size_t row0, float* part, AheadShares& ahead) {
    using MK = Micro<L, KA>;
    using ME = Micro<L, KC>;
    constexpr size_t NR = 2 * L;
    constexpr size_t KS = splitSteps<NR>();
    static_assert(KA == KC || KS % KA == 0, "a pass of steps starts on a whole A tile");
    constexpr int MW = int(MK::kWideMR);
    const float* const pa = ar.a;
    // A in tiles shallower than a block moves on from tile to tile.
    constexpr bool J = KA != KC;
    const size_t jump = J ? (ar.tile_floats - KA) * 4 : 0;
    const RowTiles rt = rowTiles<MW>(rows);
    const size_t tiles = rt.wide + rt.narrow, full_rows = rows - rt.edge;
    // Row offset of full tile t: the wide tiles, then the six-row ones.
    auto tileRow = [&](size_t t) {
        return t < rt.wide ? t * MW : rt.wide * MW + (t - rt.wide) * kMR;
    };
    for (size_t j0 = 0; j0 < n; j0 += NR) {
        const size_t nr = minSz(NR, n - j0);
        const float* panel = pb + j0 * KC;
        if (nr < NR) {
            for (size_t r0 = 0; r0 < rows; r0 += kMR)
                ME::microKernel6x16(k, alpha, beta, pa + r0 * KC, panel, c, ldc, row0 + r0, j0,
                         minSz(kMR, rows - r0), nr);
            continue;
        }
        // Steps [k0, k0 + kn) of every full tile; the chains carry over in
        // part until the last range stores C.
        for (size_t k0 = 0; k0 < k || k0 == 0; k0 += KS) {
            const size_t kn = minSz(KS, k - k0);
            const bool whole = k <= KS, last = k0 + kn == k;
            for (size_t t = 0; t < tiles; ++t) {
                const size_t r0 = tileRow(t);
                const float* ap = pa + r0 * KA + (J ? k0 / KA * ar.tile_floats + k0 % KA : k0);
                const float* bp = panel + k0 * NR;
                float* acc = whole ? nullptr : part + r0 * 2 * L;
                const bool wide = t < rt.wide;
                const bool pf = form == FullForm::general;
                if (!last) {
                    if (wide) MK::template accumulate<MW, J>(kn, ap, bp, acc, k0 != 0, pf, nullptr, 0, {}, jump);
                    else MK::template accumulate<int(kMR), J>(kn, ap, bp, acc, k0 != 0, pf, nullptr, 0, {}, jump);
                } else if (wide) {
                    fullTile<L, KA, MW, J>(form, kn, alpha, beta, ap, bp, c, ldc, row0 + r0, j0, acc, ahead.take(),
                                        jump);
                } else {
                    fullTile<L, KA, int(kMR), J>(form, kn, alpha, beta, ap, bp, c, ldc, row0 + r0, j0, acc,
                                              ahead.take(), jump);
                }
            }
            if (whole) break;
        }
        if (rt.edge != 0) {
            ME::microKernel6x16(k, alpha, beta, ar.edge ? ar.edge : pa + full_rows * KC, panel, c, ldc,
                                row0 + full_rows, j0, rt.edge, NR);
        }
    }
}


}  // namespace

#ifndef TZ_ROWBLOCK_BYTES
#define TZ_ROWBLOCK_BYTES (512 * 1024)
#endif
// Rows of A packed and run at once: at most MC, and few enough that the A
// block and the C rows it writes stay in L2 next to the packed B tile. Any
// multiple of 6 gives the same results (every micro-tile sees the same rows,
// panel and form); only the cache footprint changes.
template <size_t KC, size_t MC, size_t NC>
constexpr size_t rowBlock() {
    size_t rb = MC;
    while (rb > kMR && rb * (KC + NC) * 4 > TZ_ROWBLOCK_BYTES) rb -= kMR;
    return rb;
}

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Driver<L, KC, MC, NC>::matmulF32PackedB(uint8_t* scratch, size_t scratch_len,
                                                const float* packed_b, size_t packed_b_len,
                                                MatMulParams params, uint8_t* c, size_t c_len,
                                                const uint8_t* a, size_t a_len) {
    static_assert(MC % kMR == 0);
    constexpr size_t kRowBlock = rowBlock<KC, MC, NC>();
    size_t ldc;
    if (!commonChecks<NR, KC, NC>(packed_b, packed_b_len, params, c_len, &ldc)) return kInvalid;
    const size_t m = params.m, n = params.n, k = params.k;
    size_t need;
    if (!mulOk(k, m, &need) || a_len / 4 < need) return kInvalid;
    if (!aligned32(scratch) || scratch_len < scratchBytes(KC, MC, NC)) return kInvalid;

    const FullForm form = chooseForm(params.alpha, params.beta);
    alignas(64) float part[kRowBlock * 2 * L];
    float* const apack = reinterpret_cast<float*>(scratch) + KC * NC;
    AheadShares ahead = AheadShares::of<L, KC>(params);
    for (size_t i0 = 0; i0 < m; i0 += kRowBlock) {
        const size_t rows = minSz(kRowBlock, m - i0);
        const uint8_t* src = a + i0 * k * 4;
        if (k != 0) {
            for (size_t r = 0; r < rows; ++r) std::memcpy(apack + r * KC, src + r * k * 4, k * 4);
        }
        runBlock<L, KC, KC>({apack}, packed_b, rows, n, k, params.alpha, params.beta, form, c, ldc, i0,
                            part, ahead);
    }
    return kOk;
}

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Driver<L, KC, MC, NC>::matmulF32PackedAB(const float* packed_a, size_t packed_a_len,
                                                 const float* packed_b, size_t packed_b_len,
                                                 MatMulParams params, uint8_t* c, size_t c_len) {
    size_t ldc;
    if (!commonChecks<NR, KC, NC>(packed_b, packed_b_len, params, c_len, &ldc)) return kInvalid;
    // Rows KC apart; the micro-kernels read no row past m - 1 and no step past
    // k, so A as stored with rows KC apart serves as well as a packed copy.
    size_t need;
    if (!mulOk(params.m - 1, KC, &need) || packed_a_len < need || packed_a_len - need < params.k)
        return kInvalid;
    // Row chunks of the packed A, so the carried sums of a chunk stay small.
    constexpr size_t kRowBlock = rowBlock<KC, MC, NC>();
    alignas(64) float part[kRowBlock * 2 * L];
    const FullForm form = chooseForm(params.alpha, params.beta);
    AheadShares ahead = AheadShares::of<L, KC>(params);
    for (size_t i0 = 0; i0 < params.m; i0 += kRowBlock) {
        runBlock<L, KC, KC>({packed_a + i0 * KC}, packed_b, minSz(kRowBlock, params.m - i0), params.n,
                            params.k, params.alpha, params.beta, form, c, ldc, i0, part, ahead);
    }
    return kOk;
}

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Driver<L, KC, MC, NC>::matmulF32TiledA(const float* a, size_t a_len, size_t a_tile_floats,
                                               const float* packed_b, size_t packed_b_len,
                                               MatMulParams params, uint8_t* c, size_t c_len) {
    static_assert(KC % kATileDepth == 0);
    constexpr size_t D = kATileDepth;
    size_t ldc;
    if (!commonChecks<NR, KC, NC>(packed_b, packed_b_len, params, c_len, &ldc)) return kInvalid;
    // Whole tiles of steps and whole panels: the edge kernels read A rows
    // KC apart and are only fed packed copies.
    const size_t m = params.m, tiles = params.k / D;
    if (params.k == 0 || params.k % D != 0 || params.n % NR != 0) return kInvalid;
    size_t tile_rows, before_last;
    if (!mulOk(m, D, &tile_rows) || a_tile_floats < tile_rows) return kInvalid;
    if (!mulOk(tiles - 1, a_tile_floats, &before_last) || a_len < before_last || a_len - before_last < tile_rows)
        return kInvalid;
    constexpr size_t kRowBlock = rowBlock<KC, MC, NC>();
    alignas(64) float part[kRowBlock * 2 * L];
    // The edge rows of a block (fewer than six), packed rows KC apart.
    alignas(64) float edge[kMR * KC];
    const FullForm form = chooseForm(params.alpha, params.beta);
    AheadShares ahead = AheadShares::of<L, KC>(params);
    for (size_t i0 = 0; i0 < m; i0 += kRowBlock) {
        const size_t rows = minSz(kRowBlock, m - i0);
        const RowTiles rt = rowTiles<int(Micro<L, D>::kWideMR)>(rows);
        for (size_t r = rows - rt.edge; r < rows; ++r)
            for (size_t t = 0; t < tiles; ++t)
                std::memcpy(edge + (r - rows + rt.edge) * KC + t * D, a + t * a_tile_floats + (i0 + r) * D, D * 4);
        runBlock<L, KC, D>({a + i0 * D, a_tile_floats, edge}, packed_b, rows, params.n, params.k, params.alpha,
                           params.beta, form, c, ldc, i0, part, ahead);
    }
    return kOk;
}

#define TZ_INST(L, KC, MC, NC) template struct Driver<L, KC, MC, NC>;
TZ_GEMM_INSTANCES(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::matmul
