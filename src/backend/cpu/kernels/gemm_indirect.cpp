// Products whose A rows are reached through pointers instead of lying a fixed
// distance apart: a convolution reads its windows straight out of the input,
// one row per output pixel, and points the rows that fall in the padding at
// zeros. A chunk of rows runs one column panel at a time: segment by segment
// (in passes of steps that keep B in L1), each eight-row tile carries its
// sums in a small buffer, and C is written once at the end, the bias added to
// each finished chain. Built for the AVX-512 tier only, whose eight-row tiles
// take every broadcast from the row's own pointer.
#include <cstring>

#include "backend/cpu/kernels/gemm.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul {

#if TAZU_TIER >= 3

namespace {

constexpr size_t kL = 16, kNR = 2 * kL, kTile = 8;
// Rows of a chunk: their sums (kChunk x NR floats) and a pass of B stay in L1.
constexpr size_t kChunk = 96;
// Steps of B of one pass: 32 KiB of one panel.
constexpr size_t kPass = 32768 / (kNR * 4);

using V = Vf<16>;
using T = V::F;

// Blocks of 8 steps of an eight-row tile, A row i at a_i + kk: the same
// operations in the same order as the packed kernels (acc = fma(broadcast A,
// B, acc) per step). Accumulator of row i, vector 0 is zmm<i>, vector 1
// zmm<i + 8>; B in zmm16/17, the broadcasts in zmm18..25.
#define TZ_IFMA2(i, j, A) \
    "vfmadd231ps %%zmm16, %%" A ", %%zmm" #i "\n\t" "vfmadd231ps %%zmm17, %%" A ", %%zmm" #j "\n\t"
#define TZ_IA(i, P) #P "*4(%[a" #i "],%[kk])"
#define TZ_ISTEP(P)                                   \
    "vmovups " #P "*128(%[pb]), %%zmm16\n\t"          \
    "vmovups " #P "*128+64(%[pb]), %%zmm17\n\t"       \
    "vbroadcastss " TZ_IA(0, P) ", %%zmm18\n\t"       \
    "vbroadcastss " TZ_IA(1, P) ", %%zmm19\n\t"       \
    TZ_IFMA2(0, 8, "zmm18")                           \
    "vbroadcastss " TZ_IA(2, P) ", %%zmm20\n\t"       \
    TZ_IFMA2(1, 9, "zmm19")                           \
    "vbroadcastss " TZ_IA(3, P) ", %%zmm21\n\t"       \
    TZ_IFMA2(2, 10, "zmm20")                          \
    "vbroadcastss " TZ_IA(4, P) ", %%zmm22\n\t"       \
    TZ_IFMA2(3, 11, "zmm21")                          \
    "vbroadcastss " TZ_IA(5, P) ", %%zmm23\n\t"       \
    TZ_IFMA2(4, 12, "zmm22")                          \
    "vbroadcastss " TZ_IA(6, P) ", %%zmm24\n\t"       \
    TZ_IFMA2(5, 13, "zmm23")                          \
    "vbroadcastss " TZ_IA(7, P) ", %%zmm25\n\t"       \
    TZ_IFMA2(6, 14, "zmm24")                          \
    TZ_IFMA2(7, 15, "zmm25")
#define TZ_IZERO                                                                             \
    "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"                                                      \
    "vmovaps %%zmm0, %%zmm1\n\t" "vmovaps %%zmm0, %%zmm2\n\t" "vmovaps %%zmm0, %%zmm3\n\t"     \
    "vmovaps %%zmm0, %%zmm4\n\t" "vmovaps %%zmm0, %%zmm5\n\t" "vmovaps %%zmm0, %%zmm6\n\t"     \
    "vmovaps %%zmm0, %%zmm7\n\t" "vmovaps %%zmm0, %%zmm8\n\t" "vmovaps %%zmm0, %%zmm9\n\t"     \
    "vmovaps %%zmm0, %%zmm10\n\t" "vmovaps %%zmm0, %%zmm11\n\t" "vmovaps %%zmm0, %%zmm12\n\t"  \
    "vmovaps %%zmm0, %%zmm13\n\t" "vmovaps %%zmm0, %%zmm14\n\t" "vmovaps %%zmm0, %%zmm15\n\t"
// Row i, vector v at (2i + v) * 64 bytes of acc.
#define TZ_IACC(OP, i, j) OP " " #i "*128(%[acc]), %%zmm" #i "\n\t" OP " " #i "*128+64(%[acc]), %%zmm" #j "\n\t"
#define TZ_ILOAD                                                                             \
    TZ_IACC("vmovaps", 0, 8) TZ_IACC("vmovaps", 1, 9) TZ_IACC("vmovaps", 2, 10)              \
    TZ_IACC("vmovaps", 3, 11) TZ_IACC("vmovaps", 4, 12) TZ_IACC("vmovaps", 5, 13)            \
    TZ_IACC("vmovaps", 6, 14) TZ_IACC("vmovaps", 7, 15)
#define TZ_IST(i, j) "vmovaps %%zmm" #i ", " #i "*128(%[acc])\n\t" "vmovaps %%zmm" #j ", " #i "*128+64(%[acc])\n\t"
#define TZ_IBODY(INIT)                                                                       \
    __asm__ volatile(                                                                        \
        INIT                                                                                 \
        "1:\n\t"                                                                             \
        TZ_ISTEP(0) TZ_ISTEP(1) TZ_ISTEP(2) TZ_ISTEP(3)                                      \
        TZ_ISTEP(4) TZ_ISTEP(5) TZ_ISTEP(6) TZ_ISTEP(7)                                      \
        "prefetcht0 (%[pf])\n\t" "prefetcht0 64(%[pf])\n\t" "add $128, %[pf]\n\t"           \
        "add $32, %[kk]\n\t" "add $1024, %[pb]\n\t" "dec %[n]\n\t" "jnz 1b\n\t"              \
        TZ_IST(0, 8) TZ_IST(1, 9) TZ_IST(2, 10) TZ_IST(3, 11)                                \
        TZ_IST(4, 12) TZ_IST(5, 13) TZ_IST(6, 14) TZ_IST(7, 15)                              \
        : [pb] "+r"(pb), [n] "+r"(blocks), [kk] "+r"(kk), [pf] "+r"(pf)                      \
        : [acc] "r"(acc), [a0] "r"(a[0]), [a1] "r"(a[1]), [a2] "r"(a[2]), [a3] "r"(a[3]),    \
          [a4] "r"(a[4]), [a5] "r"(a[5]), [a6] "r"(a[6]), [a7] "r"(a[7])                     \
        : "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",    \
          "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16",     \
          "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25")

// `blocks` (>= 1) blocks of 8 steps of a full tile; sums in acc (64-byte
// aligned), from +0.0 or continued from acc. Each block also asks for two
// lines from `pf` on: the next tile's rows, which a convolution's windows
// read from beyond the last row's (they would otherwise arrive eight at once).
void tileBlocks(size_t blocks, const float* const* a, const float* pb, float* acc, bool from_acc,
                const float* pf) {
    size_t kk = 0;
    if (from_acc) TZ_IBODY(TZ_ILOAD);
    else TZ_IBODY(TZ_IZERO);
}
#undef TZ_IBODY
#undef TZ_IST
#undef TZ_ILOAD
#undef TZ_IACC
#undef TZ_IZERO
#undef TZ_ISTEP
#undef TZ_IA
#undef TZ_IFMA2

// `k` steps of R rows (A row i at a[i]) one at a time: the same chains.
template <size_t R>
void rowSteps(size_t k, const float* const* a, const float* pb, float* acc, bool from_acc) {
    T c[R][2];
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i) {
        c[i][0] = from_acc ? V::load(acc + 2 * i * kL) : V::zero();
        c[i][1] = from_acc ? V::load(acc + (2 * i + 1) * kL) : V::zero();
    }
    for (size_t p = 0; p < k; ++p) {
        const T b0 = V::load(pb + p * kNR), b1 = V::load(pb + p * kNR + kL);
#pragma GCC unroll 8
        for (size_t i = 0; i < R; ++i) {
            const T av = V::set1(a[i][p]);
            c[i][0] = V::fma(av, b0, c[i][0]);
            c[i][1] = V::fma(av, b1, c[i][1]);
        }
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < R; ++i) {
        V::store(acc + 2 * i * kL, c[i][0]);
        V::store(acc + (2 * i + 1) * kL, c[i][1]);
    }
}

// `k` steps of `rows` (1..8) rows: eight-row tiles through the blocks, the
// last steps and shorter tiles one step at a time.
void tileSteps(size_t rows, size_t k, const float* const* a, const float* pb, float* acc, bool from_acc) {
    if (rows == kTile && k >= 8) {
        const size_t blocks = k / 8;
        tileBlocks(blocks, a, pb, acc, from_acc, a[kTile - 1] + k);
        if (blocks * 8 == k) return;
        const float* rest[kTile];
        for (size_t i = 0; i < kTile; ++i) rest[i] = a[i] + blocks * 8;
        return rowSteps<kTile>(k - blocks * 8, rest, pb + blocks * 8 * kNR, acc, true);
    }
    switch (rows) {
        case 1: return rowSteps<1>(k, a, pb, acc, from_acc);
        case 2: return rowSteps<2>(k, a, pb, acc, from_acc);
        case 3: return rowSteps<3>(k, a, pb, acc, from_acc);
        case 4: return rowSteps<4>(k, a, pb, acc, from_acc);
        case 5: return rowSteps<5>(k, a, pb, acc, from_acc);
        case 6: return rowSteps<6>(k, a, pb, acc, from_acc);
        case 7: return rowSteps<7>(k, a, pb, acc, from_acc);
        default: return rowSteps<8>(k, a, pb, acc, from_acc);
    }
}

// Rows [r0, r0 + rows) of C, columns [j0, j0 + nr), from the finished sums
// at `sums` (null: none ran) plus the bias.
void storeRows(const float* sums, size_t rows, size_t j0, size_t nr, const float* bias, float* c,
               size_t ldc) {
    for (size_t r = 0; r < rows; ++r, c += ldc) {
        float* out = c + j0;
        if (sums && nr == kNR) {
            const float* sum = sums + r * kNR;
            T s0 = V::load(sum), s1 = V::load(sum + kL);
            if (bias) s0 = V::add(s0, V::loadu(bias + j0)), s1 = V::add(s1, V::loadu(bias + j0 + kL));
            V::storeu(out, s0);
            V::storeu(out + kL, s1);
            continue;
        }
        for (size_t j = 0; j < nr; ++j) {
            float v = sums ? sums[r * kNR + j] : 0.0f;
            if (bias) v = v + bias[j0 + j];
            out[j] = v;
        }
    }
}

// Reads of null rows: zeros for the deepest segment of any set.
alignas(64) const float kZeros[512] = {};

// Rows [r0, r0 + rows) of C, columns [j0, j0 + nr): every segment's steps
// into `sums`, a tile's rows of C written as soon as its last pass ends (so
// the stores drain while the next tiles run), asked for into L1 as it starts.
// A tile whose rows are all null skips the pass; one with some null rows
// reads zeros for them.
template <size_t KC>
void chunkPanel(const IndirectSegment* segs, size_t seg_count, size_t r0, size_t rows, size_t j0, size_t nr,
                const float* bias, float* c, size_t ldc, float* sums) {
    static_assert(KC <= sizeof(kZeros) / sizeof(float));
    size_t last = seg_count;
    for (size_t s = 0; s < seg_count; ++s)
        if (segs[s].k) last = s;
    float* c0 = c + r0 * ldc;
    bool begun[kChunk / kTile] = {};
    const float* a[kTile];
    for (size_t s = 0; s < seg_count; ++s) {
        const IndirectSegment& g = segs[s];
        const float* panel = g.packed_b + j0 * KC;
        for (size_t k0 = 0; k0 < g.k; k0 += kPass) {
            const size_t kn = minSz(kPass, g.k - k0);
            const bool final = s == last && k0 + kn == g.k;
            for (size_t t = 0; t < rows; t += kTile) {
                const size_t tr = minSz(kTile, rows - t);
                bool any = false;
                for (size_t i = 0; i < tr; ++i) {
                    const float* row = g.rows[r0 + t + i];
                    any = any || row;
                    a[i] = row ? row + g.a_off + k0 : kZeros + k0;
                }
                float* acc = sums + t * kNR;
                if (any) {
                    if (final)
                        for (size_t i = 0; i < tr; ++i) {
                            const char* out = reinterpret_cast<const char*>(c0 + (t + i) * ldc + j0);
                            _mm_prefetch(out, _MM_HINT_ET0);
                            _mm_prefetch(out + (nr - 1) * 4, _MM_HINT_ET0);
                        }
                    tileSteps(tr, kn, a, panel + k0 * kNR, acc, begun[t / kTile]);
                    begun[t / kTile] = true;
                }
                if (final) storeRows(begun[t / kTile] ? acc : nullptr, tr, j0, nr, bias, c0 + t * ldc, ldc);
            }
        }
    }
    if (last == seg_count) storeRows(nullptr, rows, j0, nr, bias, c0, ldc);
}

}  // namespace

template <int L, size_t KC>
ErrCode Indirect<L, KC>::matmulF32Indirect(const IndirectSegment* segs, size_t seg_count, size_t m, size_t n,
                                           const float* bias, float* c, size_t ldc, size_t c_len) {
    static_assert(L == int(kL));
    if (m == 0 || n == 0) return kOk;
    if ((seg_count && !segs) || !c || ldc < n || !stridedFits(c_len, m, ldc, n)) return kInvalid;
    const size_t panels = ceilDiv(n, kNR);
    for (size_t s = 0; s < seg_count; ++s) {
        const IndirectSegment& g = segs[s];
        if (g.k == 0) continue;
        // Steps of every panel the columns reach, panels KC * NR apart.
        size_t need;
        if (g.k > KC || !g.rows || !g.packed_b || !aligned32(g.packed_b)) return kInvalid;
        if (!mulOk(panels - 1, KC * kNR, &need) || !addOk(need, g.k * kNR, &need) || g.packed_b_len < need)
            return kInvalid;
    }
    alignas(64) float sums[kChunk * kNR];
    for (size_t r0 = 0; r0 < m; r0 += kChunk) {
        const size_t rows = minSz(kChunk, m - r0);
        for (size_t j0 = 0; j0 < n; j0 += kNR)
            chunkPanel<KC>(segs, seg_count, r0, rows, j0, minSz(kNR, n - j0), bias, c, ldc, sums);
    }
    return kOk;
}

#define TZ_INST(L, KC, MC, NC) template struct Indirect<L, KC>;
TZ_GEMM_INSTANCES(TZ_INST)
#undef TZ_INST

#endif

}  // namespace tazu::TAZU_KNS::matmul
