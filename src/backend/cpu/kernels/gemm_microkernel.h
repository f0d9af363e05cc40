// GEMM micro-kernels: one tile of at most 6 x NR elements of
// C = alpha*A*B + beta*C from a packed A micro-panel (rows KC apart) and a
// packed B panel (NR values per step), held in twelve vector accumulators;
// on the AVX-512 tier also full tiles of 8 x NR in sixteen. The full tiles
// also read A as a caller's tiles of KC steps each (rows KC apart), a jump
// apart: after every KC steps A moves on by the jump.
// Every element is one fused multiply-add chain over the steps in order,
// starting at +0.0, whatever the unrolling.
#pragma once
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul {

// Lines of what the caller reads next (a B or an A tile) asked into L2
// while a full tile's steps run: kAheadLines lines from `next` per block of
// 8 steps after the blocks that fetch the C rows, for at most `blocks`
// blocks. Spread over the steps, the requests keep the memory streaming
// without stalling them.
inline constexpr size_t kAheadLines = 3;
struct AheadLines {
    const uint8_t* next = nullptr;
    size_t blocks = 0;
};
static_assert(kAheadLines == 3, "the assembly block loops ask for three lines (192 bytes) a block");

template <int L, size_t KC>
struct Micro {
    using V = Vf<L>;
    using T = typename V::F;
    static constexpr size_t NR = 2 * L;

    // Full-tile epilogue forms.
    enum Form { kA1B0, kA1B1, kGeneral };

    template <Form F>
    static TZ_INLINE void storeFull(uint8_t* row, T s0, T s1, float alpha, float beta,
                                    bool aligned) {
        if constexpr (F == kA1B0) {
            if (aligned) {
                V::store(reinterpret_cast<float*>(row), s0);
                V::store(reinterpret_cast<float*>(row) + L, s1);
            } else {
                V::storeu(row, s0);
                V::storeu(row + L * 4, s1);
            }
        } else if constexpr (F == kA1B1) {
            if (aligned) {
                float* r = reinterpret_cast<float*>(row);
                V::store(r, V::add(s0, V::load(r)));
                V::store(r + L, V::add(s1, V::load(r + L)));
            } else {
                V::storeu(row, V::add(s0, V::loadu(row)));
                V::storeu(row + L * 4, V::add(s1, V::loadu(row + L * 4)));
            }
        } else {
            storeVec(row, s0, alpha, beta);
            storeVec(row + L * 4, s1, alpha, beta);
        }
    }

    // Whole-vector epilogue of the general forms.
    static TZ_INLINE void storeVec(uint8_t* p, T s, float alpha, float beta) {
        T t = alpha == 1.0f ? s : V::mul(s, V::set1(alpha));
        if (beta == 0.0f) {
            V::storeu(p, t);
        } else if (beta == 1.0f) {
            V::storeu(p, V::add(t, V::loadu(p)));
        } else {
            V::storeu(p, V::fma(V::loadu(p), V::set1(beta), t));
        }
    }

#define TZ_MK_STEP(P)                                                   \
    do {                                                                \
        const T b0 = V::load(pb + (P) * NR);                            \
        const T b1 = V::load(pb + (P) * NR + L);                        \
        T a;                                                            \
        a = V::set1(pa[0 * KC + (P)]);                                  \
        c00 = V::fma(a, b0, c00);                                       \
        c01 = V::fma(a, b1, c01);                                       \
        a = V::set1(pa[1 * KC + (P)]);                                  \
        c10 = V::fma(a, b0, c10);                                       \
        c11 = V::fma(a, b1, c11);                                       \
        a = V::set1(pa[2 * KC + (P)]);                                  \
        c20 = V::fma(a, b0, c20);                                       \
        c21 = V::fma(a, b1, c21);                                       \
        a = V::set1(pa[3 * KC + (P)]);                                  \
        c30 = V::fma(a, b0, c30);                                       \
        c31 = V::fma(a, b1, c31);                                       \
        a = V::set1(pa[4 * KC + (P)]);                                  \
        c40 = V::fma(a, b0, c40);                                       \
        c41 = V::fma(a, b1, c41);                                       \
        a = V::set1(pa[5 * KC + (P)]);                                  \
        c50 = V::fma(a, b0, c50);                                       \
        c51 = V::fma(a, b1, c51);                                       \
    } while (0)

    // Blocks of 8 steps written out in assembly for the tier builds' native
    // widths, so the twelve accumulators, the two B vectors and the A
    // broadcasts stay in registers. Same operations in the same order:
    // acc = fma(broadcast A, B, acc) per step, from +0.0. The accumulators are
    // handed back through `out` (row i, vector v at (2i + v) * L floats);
    // pa and pb advance past the blocks.
#define TZ_AOFF(i, P) "%c[r" #i "]+" #P "*4(%[pa])"
    // The block loop: each of the first `nc` blocks also asks L2 for both
    // lines of one row of the C tile (pc, ldc bytes apart), then the other
    // `n` blocks run. Asked for all at once into L1, the rows of a C far off
    // in L3 held the fill buffers and stalled the steps for a tenth of the
    // time; one row per block, into L2, keeps them off the steps' path.
#define TZ_CROWS_LOOP(PF, BLOCK)                                                             \
    "test %[nc], %[nc]\n\t" "jz 2f\n\t"                                                     \
    "1:\n\t" PF "prefetcht1 (%[pc])\n\t" "prefetcht1 %c[cl](%[pc])\n\t"                    \
    "add %[ldc], %[pc]\n\t" BLOCK "dec %[nc]\n\t" "jnz 1b\n\t"                             \
    "2:\n\t" "test %[n], %[n]\n\t" "jz 4f\n\t"                                             \
    "3:\n\t" PF BLOCK "dec %[n]\n\t" "jnz 3b\n\t"                                          \
    "4:\n\t"
    // The same where the first `na` (1 <= na <= n) of the other blocks each
    // ask L2 for kAheadLines lines of the caller's next tile at pn; a
    // separate form, so products without a next tile keep the plain loop.
#define TZ_CROWS_AHEAD_LOOP(PF, BLOCK)                                                       \
    "test %[nc], %[nc]\n\t" "jz 2f\n\t"                                                     \
    "1:\n\t" PF "prefetcht1 (%[pc])\n\t" "prefetcht1 %c[cl](%[pc])\n\t"                    \
    "add %[ldc], %[pc]\n\t" BLOCK "dec %[nc]\n\t" "jnz 1b\n\t"                             \
    "2:\n\t" PF "prefetcht1 (%[pn])\n\t" "prefetcht1 64(%[pn])\n\t"                        \
    "prefetcht1 128(%[pn])\n\t" "add $192, %[pn]\n\t" BLOCK "dec %[n]\n\t"                  \
    "dec %[na]\n\t" "jnz 2b\n\t"                                                            \
    "test %[n], %[n]\n\t" "jz 4f\n\t"                                                       \
    "3:\n\t" PF BLOCK "dec %[n]\n\t" "jnz 3b\n\t"                                          \
    "4:\n\t"
// The extra operands of a form, as macros called in the body (so a form's
// name passes through TZ_ASM_PICK unexpanded).
#define TZ_AHEAD_OPS() , [na] "+r"(na), [pn] "+r"(pn)
#define TZ_TILED_OPS() , [tb] "+r"(tb), [jump] "+r"(jump)
#define TZ_TILED_AHEAD_OPS() TZ_TILED_OPS() TZ_AHEAD_OPS()
#define TZ_NO_OPS()
    // After a block: at the end of an A tile (tb counts its blocks down),
    // on to the next tile.
#define TZ_TILE_JUMP                                                                         \
    "dec %[tb]\n\t" "jnz 5f\n\t" "add %[jump], %[pa]\n\t" "mov %[tpb], %[tb]\n\t" "5:\n\t"
#define TZ_PF_B "prefetcht0 512(%[pb])\n\t"
    // A block body from `out` or zero, with or without the B prefetch.
#define TZ_ASM_PICK(BODY, LOAD, ZERO, LOOP, OPS, BLOCK)                                      \
    if (from_out) {                                                                          \
        if (prefetch) BODY(LOAD, TZ_PF_B, LOOP, OPS, BLOCK);                                 \
        else BODY(LOAD, "", LOOP, OPS, BLOCK);                                               \
    } else {                                                                                 \
        if (prefetch) BODY(ZERO, TZ_PF_B, LOOP, OPS, BLOCK);                                 \
        else BODY(ZERO, "", LOOP, OPS, BLOCK);                                               \
    }
    // Every form: with the ahead requests when there are any, moving on from
    // A tile to A tile when J.
#define TZ_ASM_FORMS(BODY, LOAD, ZERO, BLOCK)                                                \
    if constexpr (J) {                                                                       \
        if (na != 0) {                                                                       \
            TZ_ASM_PICK(BODY, LOAD, ZERO, TZ_CROWS_AHEAD_LOOP, TZ_TILED_AHEAD_OPS, BLOCK TZ_TILE_JUMP) \
        } else {                                                                             \
            TZ_ASM_PICK(BODY, LOAD, ZERO, TZ_CROWS_LOOP, TZ_TILED_OPS, BLOCK TZ_TILE_JUMP)   \
        }                                                                                    \
    } else if (na != 0) {                                                                    \
        TZ_ASM_PICK(BODY, LOAD, ZERO, TZ_CROWS_AHEAD_LOOP, TZ_AHEAD_OPS, BLOCK)              \
    } else {                                                                                 \
        TZ_ASM_PICK(BODY, LOAD, ZERO, TZ_CROWS_LOOP, TZ_NO_OPS, BLOCK)                       \
    }
#if TAZU_TIER >= 3
#define TZ_FMA2(i, A) \
    "vfmadd231ps %%zmm16, %%" A ", %%zmm" #i "\n\t" "vfmadd231ps %%zmm17, %%" A ", %%zmm1" #i "\n\t"
#define TZ_ASM_STEP16(P)                                         \
    "vmovups " #P "*128(%[pb]), %%zmm16\n\t"                     \
    "vmovups " #P "*128+64(%[pb]), %%zmm17\n\t"                  \
    "vbroadcastss " #P "*4(%[pa]), %%zmm18\n\t"                  \
    "vbroadcastss " TZ_AOFF(1, P) ", %%zmm19\n\t"                \
    TZ_FMA2(0, "zmm18")                                          \
    "vbroadcastss " TZ_AOFF(2, P) ", %%zmm20\n\t"                \
    TZ_FMA2(1, "zmm19")                                          \
    "vbroadcastss " TZ_AOFF(3, P) ", %%zmm21\n\t"                \
    TZ_FMA2(2, "zmm20")                                          \
    "vbroadcastss " TZ_AOFF(4, P) ", %%zmm22\n\t"                \
    TZ_FMA2(3, "zmm21")                                          \
    "vbroadcastss " TZ_AOFF(5, P) ", %%zmm23\n\t"                \
    TZ_FMA2(4, "zmm22")                                          \
    TZ_FMA2(5, "zmm23")
    // Accumulator of row i, vector 0 is zmm<i>, vector 1 zmm1<i>.
#define TZ_ZERO16                                                                            \
    "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"                                                      \
    "vmovaps %%zmm0, %%zmm1\n\t" "vmovaps %%zmm0, %%zmm2\n\t" "vmovaps %%zmm0, %%zmm3\n\t"     \
    "vmovaps %%zmm0, %%zmm4\n\t" "vmovaps %%zmm0, %%zmm5\n\t" "vmovaps %%zmm0, %%zmm10\n\t"    \
    "vmovaps %%zmm0, %%zmm11\n\t" "vmovaps %%zmm0, %%zmm12\n\t" "vmovaps %%zmm0, %%zmm13\n\t"   \
    "vmovaps %%zmm0, %%zmm14\n\t" "vmovaps %%zmm0, %%zmm15\n\t"
#define TZ_LOAD16                                                                            \
    "vmovups 0*64(%[out]), %%zmm0\n\t" "vmovups 1*64(%[out]), %%zmm10\n\t"                   \
    "vmovups 2*64(%[out]), %%zmm1\n\t" "vmovups 3*64(%[out]), %%zmm11\n\t"                   \
    "vmovups 4*64(%[out]), %%zmm2\n\t" "vmovups 5*64(%[out]), %%zmm12\n\t"                   \
    "vmovups 6*64(%[out]), %%zmm3\n\t" "vmovups 7*64(%[out]), %%zmm13\n\t"                   \
    "vmovups 8*64(%[out]), %%zmm4\n\t" "vmovups 9*64(%[out]), %%zmm14\n\t"                   \
    "vmovups 10*64(%[out]), %%zmm5\n\t" "vmovups 11*64(%[out]), %%zmm15\n\t"
#define TZ_BLOCK16 TZ_ASM_STEP16(0) TZ_ASM_STEP16(1) TZ_ASM_STEP16(2) TZ_ASM_STEP16(3)       \
        TZ_ASM_STEP16(4) TZ_ASM_STEP16(5) TZ_ASM_STEP16(6) TZ_ASM_STEP16(7)                  \
        "add $32, %[pa]\n\t" "add $1024, %[pb]\n\t"
#define TZ_ASM_BODY16(INIT, PF, LOOP, OPS, BLOCK)                                            \
    __asm__ volatile(                                                                        \
        INIT                                                                                 \
        LOOP(PF, BLOCK)                                                                      \
        "vmovups %%zmm0, 0*64(%[out])\n\t" "vmovups %%zmm10, 1*64(%[out])\n\t"               \
        "vmovups %%zmm1, 2*64(%[out])\n\t" "vmovups %%zmm11, 3*64(%[out])\n\t"               \
        "vmovups %%zmm2, 4*64(%[out])\n\t" "vmovups %%zmm12, 5*64(%[out])\n\t"               \
        "vmovups %%zmm3, 6*64(%[out])\n\t" "vmovups %%zmm13, 7*64(%[out])\n\t"               \
        "vmovups %%zmm4, 8*64(%[out])\n\t" "vmovups %%zmm14, 9*64(%[out])\n\t"               \
        "vmovups %%zmm5, 10*64(%[out])\n\t" "vmovups %%zmm15, 11*64(%[out])\n\t"             \
        : [pa] "+r"(pa), [pb] "+r"(pb), [n] "+r"(rest), [nc] "+r"(lead), [pc] "+r"(pc) OPS() \
        : [out] "r"(out), [ldc] "r"(ldc), [cl] "i"(NR * 4 - 4), [tpb] "i"(KC / 8),              \
          [r1] "i"(1 * KC * 4),                                                                \
          [r2] "i"(2 * KC * 4), [r3] "i"(3 * KC * 4), [r4] "i"(4 * KC * 4), [r5] "i"(5 * KC * 4) \
        : "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm10", "xmm11",  \
          "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20",   \
          "xmm21", "xmm22", "xmm23")

    template <bool J>
    static TZ_INLINE void asmBlocks(size_t blocks, const float*& pa, const float*& pb,
                                    bool prefetch, float* out, bool from_out, const uint8_t* c_rows,
                                    size_t ldc, AheadLines ahead, [[maybe_unused]] size_t jump) {
        const uint8_t* pc = c_rows;
        size_t lead = c_rows ? 6 : 0, rest = blocks - lead;
        [[maybe_unused]] size_t tb = KC / 8;
        size_t na = ahead.next ? minSz(ahead.blocks, rest) : 0;
        const uint8_t* pn = ahead.next;
        TZ_ASM_FORMS(TZ_ASM_BODY16, TZ_LOAD16, TZ_ZERO16, TZ_BLOCK16)
    }
#undef TZ_ASM_BODY16
#undef TZ_BLOCK16
#undef TZ_ZERO16
#undef TZ_LOAD16
#undef TZ_ASM_STEP16
#undef TZ_FMA2

    // The eight-row blocks: accumulator of row i, vector 0 is zmm<i>, vector 1
    // zmm<i + 8>; B in zmm16/17, the A broadcasts in zmm18..25.
#define TZ_FMA2(i, j, A) \
    "vfmadd231ps %%zmm16, %%" A ", %%zmm" #i "\n\t" "vfmadd231ps %%zmm17, %%" A ", %%zmm" #j "\n\t"
#define TZ_ASM_STEP8R(P)                                         \
    "vmovups " #P "*128(%[pb]), %%zmm16\n\t"                     \
    "vmovups " #P "*128+64(%[pb]), %%zmm17\n\t"                  \
    "vbroadcastss " #P "*4(%[pa]), %%zmm18\n\t"                  \
    "vbroadcastss " TZ_AOFF(1, P) ", %%zmm19\n\t"                \
    TZ_FMA2(0, 8, "zmm18")                                       \
    "vbroadcastss " TZ_AOFF(2, P) ", %%zmm20\n\t"                \
    TZ_FMA2(1, 9, "zmm19")                                       \
    "vbroadcastss " TZ_AOFF(3, P) ", %%zmm21\n\t"                \
    TZ_FMA2(2, 10, "zmm20")                                      \
    "vbroadcastss " TZ_AOFF(4, P) ", %%zmm22\n\t"                \
    TZ_FMA2(3, 11, "zmm21")                                      \
    "vbroadcastss " TZ_AOFF(5, P) ", %%zmm23\n\t"                \
    TZ_FMA2(4, 12, "zmm22")                                      \
    "vbroadcastss " TZ_AOFF(6, P) ", %%zmm24\n\t"                \
    TZ_FMA2(5, 13, "zmm23")                                      \
    "vbroadcastss " TZ_AOFF(7, P) ", %%zmm25\n\t"                \
    TZ_FMA2(6, 14, "zmm24")                                      \
    TZ_FMA2(7, 15, "zmm25")
#define TZ_ZERO8R                                                                            \
    "vpxord %%zmm0, %%zmm0, %%zmm0\n\t"                                                      \
    "vmovaps %%zmm0, %%zmm1\n\t" "vmovaps %%zmm0, %%zmm2\n\t" "vmovaps %%zmm0, %%zmm3\n\t"     \
    "vmovaps %%zmm0, %%zmm4\n\t" "vmovaps %%zmm0, %%zmm5\n\t" "vmovaps %%zmm0, %%zmm6\n\t"     \
    "vmovaps %%zmm0, %%zmm7\n\t" "vmovaps %%zmm0, %%zmm8\n\t" "vmovaps %%zmm0, %%zmm9\n\t"     \
    "vmovaps %%zmm0, %%zmm10\n\t" "vmovaps %%zmm0, %%zmm11\n\t" "vmovaps %%zmm0, %%zmm12\n\t"  \
    "vmovaps %%zmm0, %%zmm13\n\t" "vmovaps %%zmm0, %%zmm14\n\t" "vmovaps %%zmm0, %%zmm15\n\t"
    // Row i, vector v at (2i + v) * 64 bytes of out.
#define TZ_OUT8R(OP, i, j)                                                                   \
    OP " " #i "*128(%[out]), %%zmm" #i "\n\t" OP " " #i "*128+64(%[out]), %%zmm" #j "\n\t"
#define TZ_ST8R(i, j) "vmovups %%zmm" #i ", " #i "*128(%[out])\n\t" "vmovups %%zmm" #j ", " #i "*128+64(%[out])\n\t"
#define TZ_LOAD8R                                                                            \
    TZ_OUT8R("vmovups", 0, 8) TZ_OUT8R("vmovups", 1, 9) TZ_OUT8R("vmovups", 2, 10)           \
    TZ_OUT8R("vmovups", 3, 11) TZ_OUT8R("vmovups", 4, 12) TZ_OUT8R("vmovups", 5, 13)         \
    TZ_OUT8R("vmovups", 6, 14) TZ_OUT8R("vmovups", 7, 15)
#define TZ_BLOCK8R TZ_ASM_STEP8R(0) TZ_ASM_STEP8R(1) TZ_ASM_STEP8R(2) TZ_ASM_STEP8R(3)       \
        TZ_ASM_STEP8R(4) TZ_ASM_STEP8R(5) TZ_ASM_STEP8R(6) TZ_ASM_STEP8R(7)                  \
        "add $32, %[pa]\n\t" "add $1024, %[pb]\n\t"
#define TZ_ASM_BODY8R(INIT, PF, LOOP, OPS, BLOCK)                                            \
    __asm__ volatile(                                                                        \
        INIT                                                                                 \
        LOOP(PF, BLOCK)                                                                      \
        TZ_ST8R(0, 8) TZ_ST8R(1, 9) TZ_ST8R(2, 10) TZ_ST8R(3, 11)                            \
        TZ_ST8R(4, 12) TZ_ST8R(5, 13) TZ_ST8R(6, 14) TZ_ST8R(7, 15)                          \
        : [pa] "+r"(pa), [pb] "+r"(pb), [n] "+r"(rest), [nc] "+r"(lead), [pc] "+r"(pc) OPS() \
        : [out] "r"(out), [ldc] "r"(ldc), [cl] "i"(NR * 4 - 4), [tpb] "i"(KC / 8),              \
          [r1] "i"(1 * KC * 4),                                                                \
          [r2] "i"(2 * KC * 4), [r3] "i"(3 * KC * 4), [r4] "i"(4 * KC * 4), [r5] "i"(5 * KC * 4), \
          [r6] "i"(6 * KC * 4), [r7] "i"(7 * KC * 4)                                         \
        : "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",    \
          "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16",     \
          "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25")

    template <bool J>
    static TZ_INLINE void asmBlocks8(size_t blocks, const float*& pa, const float*& pb,
                                     bool prefetch, float* out, bool from_out, const uint8_t* c_rows,
                                     size_t ldc, AheadLines ahead, [[maybe_unused]] size_t jump) {
        const uint8_t* pc = c_rows;
        size_t lead = c_rows ? 8 : 0, rest = blocks - lead;
        [[maybe_unused]] size_t tb = KC / 8;
        size_t na = ahead.next ? minSz(ahead.blocks, rest) : 0;
        const uint8_t* pn = ahead.next;
        TZ_ASM_FORMS(TZ_ASM_BODY8R, TZ_LOAD8R, TZ_ZERO8R, TZ_BLOCK8R)
    }
#undef TZ_ASM_BODY8R
#undef TZ_BLOCK8R
#undef TZ_ZERO8R
#undef TZ_LOAD8R
#undef TZ_OUT8R
#undef TZ_ST8R
#undef TZ_ASM_STEP8R
#undef TZ_FMA2
#elif TAZU_TIER != 0
    // Accumulator of row i, vector 0 is ymm<i>, vector 1 ymm<i + 6>; B in
    // ymm12/13, A broadcasts alternate between ymm14 and ymm15.
#define TZ_FMA2(i, j, A) \
    "vfmadd231ps %%ymm12, %%" A ", %%ymm" #i "\n\t" "vfmadd231ps %%ymm13, %%" A ", %%ymm" #j "\n\t"
#define TZ_ASM_STEP8(P)                                          \
    "vmovups " #P "*64(%[pb]), %%ymm12\n\t"                      \
    "vmovups " #P "*64+32(%[pb]), %%ymm13\n\t"                   \
    "vbroadcastss " #P "*4(%[pa]), %%ymm14\n\t"                  \
    "vbroadcastss " TZ_AOFF(1, P) ", %%ymm15\n\t"                \
    TZ_FMA2(0, 6, "ymm14")                                       \
    "vbroadcastss " TZ_AOFF(2, P) ", %%ymm14\n\t"                \
    TZ_FMA2(1, 7, "ymm15")                                       \
    "vbroadcastss " TZ_AOFF(3, P) ", %%ymm15\n\t"                \
    TZ_FMA2(2, 8, "ymm14")                                       \
    "vbroadcastss " TZ_AOFF(4, P) ", %%ymm14\n\t"                \
    TZ_FMA2(3, 9, "ymm15")                                       \
    "vbroadcastss " TZ_AOFF(5, P) ", %%ymm15\n\t"                \
    TZ_FMA2(4, 10, "ymm14")                                      \
    TZ_FMA2(5, 11, "ymm15")
#define TZ_ZERO8                                                                             \
    "vxorps %%ymm0, %%ymm0, %%ymm0\n\t"                                                      \
    "vmovaps %%ymm0, %%ymm1\n\t" "vmovaps %%ymm0, %%ymm2\n\t" "vmovaps %%ymm0, %%ymm3\n\t"     \
    "vmovaps %%ymm0, %%ymm4\n\t" "vmovaps %%ymm0, %%ymm5\n\t" "vmovaps %%ymm0, %%ymm6\n\t"     \
    "vmovaps %%ymm0, %%ymm7\n\t" "vmovaps %%ymm0, %%ymm8\n\t" "vmovaps %%ymm0, %%ymm9\n\t"     \
    "vmovaps %%ymm0, %%ymm10\n\t" "vmovaps %%ymm0, %%ymm11\n\t"
#define TZ_LOAD8                                                                             \
    "vmovups 0*32(%[out]), %%ymm0\n\t" "vmovups 1*32(%[out]), %%ymm6\n\t"                    \
    "vmovups 2*32(%[out]), %%ymm1\n\t" "vmovups 3*32(%[out]), %%ymm7\n\t"                    \
    "vmovups 4*32(%[out]), %%ymm2\n\t" "vmovups 5*32(%[out]), %%ymm8\n\t"                    \
    "vmovups 6*32(%[out]), %%ymm3\n\t" "vmovups 7*32(%[out]), %%ymm9\n\t"                    \
    "vmovups 8*32(%[out]), %%ymm4\n\t" "vmovups 9*32(%[out]), %%ymm10\n\t"                   \
    "vmovups 10*32(%[out]), %%ymm5\n\t" "vmovups 11*32(%[out]), %%ymm11\n\t"
#define TZ_BLOCK8 TZ_ASM_STEP8(0) TZ_ASM_STEP8(1) TZ_ASM_STEP8(2) TZ_ASM_STEP8(3)           \
        TZ_ASM_STEP8(4) TZ_ASM_STEP8(5) TZ_ASM_STEP8(6) TZ_ASM_STEP8(7)                      \
        "add $32, %[pa]\n\t" "add $512, %[pb]\n\t"
#define TZ_ASM_BODY8(INIT, PF, LOOP, OPS, BLOCK)                                             \
    __asm__ volatile(                                                                        \
        INIT                                                                                 \
        LOOP(PF, BLOCK)                                                                      \
        "vmovups %%ymm0, 0*32(%[out])\n\t" "vmovups %%ymm6, 1*32(%[out])\n\t"                \
        "vmovups %%ymm1, 2*32(%[out])\n\t" "vmovups %%ymm7, 3*32(%[out])\n\t"                \
        "vmovups %%ymm2, 4*32(%[out])\n\t" "vmovups %%ymm8, 5*32(%[out])\n\t"                \
        "vmovups %%ymm3, 6*32(%[out])\n\t" "vmovups %%ymm9, 7*32(%[out])\n\t"                \
        "vmovups %%ymm4, 8*32(%[out])\n\t" "vmovups %%ymm10, 9*32(%[out])\n\t"               \
        "vmovups %%ymm5, 10*32(%[out])\n\t" "vmovups %%ymm11, 11*32(%[out])\n\t"             \
        : [pa] "+r"(pa), [pb] "+r"(pb), [n] "+r"(rest), [nc] "+r"(lead), [pc] "+r"(pc) OPS() \
        : [out] "r"(out), [ldc] "r"(ldc), [cl] "i"(NR * 4 - 4), [tpb] "i"(KC / 8),              \
          [r1] "i"(1 * KC * 4),                                                                \
          [r2] "i"(2 * KC * 4), [r3] "i"(3 * KC * 4), [r4] "i"(4 * KC * 4), [r5] "i"(5 * KC * 4) \
        : "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",    \
          "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15")

    template <bool J>
    static TZ_INLINE void asmBlocks(size_t blocks, const float*& pa, const float*& pb,
                                    bool prefetch, float* out, bool from_out, const uint8_t* c_rows,
                                    size_t ldc, AheadLines ahead, [[maybe_unused]] size_t jump) {
        const uint8_t* pc = c_rows;
        size_t lead = c_rows ? 6 : 0, rest = blocks - lead;
        [[maybe_unused]] size_t tb = KC / 8;
        size_t na = ahead.next ? minSz(ahead.blocks, rest) : 0;
        const uint8_t* pn = ahead.next;
        TZ_ASM_FORMS(TZ_ASM_BODY8, TZ_LOAD8, TZ_ZERO8, TZ_BLOCK8)
    }
#undef TZ_ASM_BODY8
#undef TZ_BLOCK8
#undef TZ_ZERO8
#undef TZ_LOAD8
#undef TZ_ASM_STEP8
#undef TZ_FMA2
#else
    // The library build has no assembly blocks; never called.
    template <bool J>
    static TZ_INLINE void asmBlocks(size_t, const float*&, const float*&, bool, float*, bool,
                                    const uint8_t*, size_t, AheadLines, size_t) {}
#endif
#if TAZU_TIER < 3
    template <bool J>
    static TZ_INLINE void asmBlocks8(size_t, const float*&, const float*&, bool, float*, bool,
                                     const uint8_t*, size_t, AheadLines, size_t) {}
#endif
#undef TZ_AOFF
#undef TZ_CROWS_LOOP
#undef TZ_CROWS_AHEAD_LOOP
#undef TZ_AHEAD_OPS
#undef TZ_TILED_OPS
#undef TZ_TILE_JUMP
#undef TZ_NO_OPS
#undef TZ_TILED_AHEAD_OPS
#undef TZ_ASM_PICK
#undef TZ_PF_B
#undef TZ_ASM_FORMS

    // True when this instance has the assembly blocks (the tier's own width).
#if TAZU_TIER >= 3
    static constexpr bool kAsm = L == 16;
#elif TAZU_TIER != 0
    static constexpr bool kAsm = L == 8;
#else
    static constexpr bool kAsm = false;
#endif

    // Rows of the widest full tile: eight where the 32 vector registers hold
    // sixteen accumulators (the AVX-512 tier's own width), six elsewhere.
#if TAZU_TIER >= 3
    static constexpr size_t kWideMR = L == 16 ? 8 : 6;
#else
    static constexpr size_t kWideMR = 6;
#endif

    // Runs `kc` steps on the twelve accumulators kept in `acc` (row i,
    // vector v at (2i + v) * L floats): from +0.0, or from acc's values when
    // `from_acc` (a chain continued from an earlier range of steps). Leaves
    // the sums in acc. Blocks of 8 steps, then single steps. With `c_rows`
    // (only when there are at least as many blocks as rows) the blocks also
    // fetch the C rows ahead, `ldc` bytes apart. With J, A is in tiles of
    // KC steps from a tile's start on (kc a multiple of KC): after each
    // tile's steps it moves on by `jump` bytes.
    template <bool J = false>
    static TZ_INLINE void accumulate6(size_t kc, const float* pa, const float* pb, float* acc,
                                      bool from_acc, bool prefetch,
                                      const uint8_t* c_rows = nullptr, size_t ldc = 0,
                                      AheadLines ahead = {}, size_t jump = 0) {
        size_t kk = 0;
        if constexpr (kAsm) {
            if (kc >= 8) {
                const size_t blocks = kc / 8;
                kk = blocks * 8;
                asmBlocks<J>(blocks, pa, pb, prefetch, acc, from_acc, c_rows, ldc, ahead, jump);
                if (kk == kc) return;
                from_acc = true;
            }
        }
        T c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
        if (from_acc) {
            c00 = V::load(acc + 0 * L), c01 = V::load(acc + 1 * L);
            c10 = V::load(acc + 2 * L), c11 = V::load(acc + 3 * L);
            c20 = V::load(acc + 4 * L), c21 = V::load(acc + 5 * L);
            c30 = V::load(acc + 6 * L), c31 = V::load(acc + 7 * L);
            c40 = V::load(acc + 8 * L), c41 = V::load(acc + 9 * L);
            c50 = V::load(acc + 10 * L), c51 = V::load(acc + 11 * L);
        } else {
            c00 = c01 = c10 = c11 = c20 = c21 = V::zero();
            c30 = c31 = c40 = c41 = c50 = c51 = V::zero();
        }
        for (; kk + 8 <= kc; kk += 8) {
            if (prefetch) prefetchT0(reinterpret_cast<const char*>(pb) + 512);
            TZ_MK_STEP(0);
            TZ_MK_STEP(1);
            TZ_MK_STEP(2);
            TZ_MK_STEP(3);
            TZ_MK_STEP(4);
            TZ_MK_STEP(5);
            TZ_MK_STEP(6);
            TZ_MK_STEP(7);
            pa += 8;
            pb += 8 * NR;
            if constexpr (J)
                if ((kk + 8) % KC == 0) pa = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(pa) + jump);
        }
        for (; kk < kc; ++kk) {
            TZ_MK_STEP(0);
            pa += 1;
            pb += NR;
        }
        V::store(acc + 0 * L, c00), V::store(acc + 1 * L, c01);
        V::store(acc + 2 * L, c10), V::store(acc + 3 * L, c11);
        V::store(acc + 4 * L, c20), V::store(acc + 5 * L, c21);
        V::store(acc + 6 * L, c30), V::store(acc + 7 * L, c31);
        V::store(acc + 8 * L, c40), V::store(acc + 9 * L, c41);
        V::store(acc + 10 * L, c50), V::store(acc + 11 * L, c51);
    }

    // The same on the eight-row tile (kWideMR == 8 only): blocks of 8 steps in
    // assembly, the last kc % 8 steps one at a time.
    template <bool J = false>
    static TZ_INLINE void accumulate8(size_t kc, const float* pa, const float* pb, float* acc,
                                      bool from_acc, bool prefetch,
                                      const uint8_t* c_rows = nullptr, size_t ldc = 0,
                                      AheadLines ahead = {}, size_t jump = 0) {
        size_t kk = 0;
        if (kc >= 8) {
            const size_t blocks = kc / 8;
            kk = blocks * 8;
            asmBlocks8<J>(blocks, pa, pb, prefetch, acc, from_acc, c_rows, ldc, ahead, jump);
            if (kk == kc) return;
            from_acc = true;
        }
        T c[8][2];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            c[i][0] = from_acc ? V::load(acc + (2 * i) * L) : V::zero();
            c[i][1] = from_acc ? V::load(acc + (2 * i + 1) * L) : V::zero();
        }
        for (; kk < kc; ++kk) {
            const T b0 = V::load(pb);
            const T b1 = V::load(pb + L);
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                const T a = V::set1(pa[i * KC]);
                c[i][0] = V::fma(a, b0, c[i][0]);
                c[i][1] = V::fma(a, b1, c[i][1]);
            }
            pa += 1;
            pb += NR;
        }
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            V::store(acc + (2 * i) * L, c[i][0]);
            V::store(acc + (2 * i + 1) * L, c[i][1]);
        }
    }

    // Steps on a full tile of MR rows (6, or kWideMR); sums row i, vector v
    // at (2i + v) * L floats of acc.
    template <int MR, bool J = false>
    static TZ_INLINE void accumulate(size_t kc, const float* pa, const float* pb, float* acc,
                                     bool from_acc, bool prefetch,
                                     const uint8_t* c_rows = nullptr, size_t ldc = 0,
                                     AheadLines ahead = {}, size_t jump = 0) {
        static_assert(MR == 6 || (MR == 8 && kWideMR == 8));
        if constexpr (MR == 8) accumulate8<J>(kc, pa, pb, acc, from_acc, prefetch, c_rows, ldc, ahead, jump);
        else accumulate6<J>(kc, pa, pb, acc, from_acc, prefetch, c_rows, ldc, ahead, jump);
    }

    // Epilogue of a full tile of MR rows from the sums in acc.
    template <Form F, int MR>
    static TZ_INLINE void storeTile(const float* acc, float alpha, float beta, uint8_t* c,
                                    size_t c_stride, size_t idx_m, size_t idx_n) {
        bool aligned = false;
        if constexpr (F != kGeneral) {
            aligned = aligned32(c) && c_stride % 8 == 0 && idx_n % 8 == 0;
        }
        uint8_t* row = c + (idx_m * c_stride + idx_n) * 4;
        const size_t rs = c_stride * 4;
#pragma GCC unroll 8
        for (int i = 0; i < MR; ++i) {
            storeFull<F>(row + i * rs, V::load(acc + (2 * i) * L), V::load(acc + (2 * i + 1) * L),
                         alpha, beta, aligned);
        }
    }

    // Full MR x NR tile in one of the three forms; with `acc` non-null the
    // chain continues from the sums held there.
    template <Form F, int MR, bool J = false>
    static TZ_INLINE void full(size_t kc, float alpha, float beta, const float* pa, const float* pb,
                     uint8_t* c, size_t c_stride, size_t idx_m, size_t idx_n,
                     float* acc = nullptr, AheadLines ahead = {}, size_t jump = 0) {
        alignas(64) float local[2 * MR * L];
        float* const sums = acc ? acc : local;
        // Bring the tile's rows of C in while the steps run: a row per block
        // of steps where there are assembly blocks for every row, else all
        // at once before them.
        const uint8_t* row = c + (idx_m * c_stride + idx_n) * 4;
        const bool spread = kAsm && kc / 8 >= size_t(MR);
        if (!spread) {
#pragma GCC unroll 8
            for (int i = 0; i < MR; ++i) {
                prefetchT0(row + i * c_stride * 4);
                prefetchT0(row + i * c_stride * 4 + NR * 4 - 4);
            }
        }
        accumulate<MR, J>(kc, pa, pb, sums, acc != nullptr, F == kGeneral, spread ? row : nullptr,
                       c_stride * 4, ahead, jump);
        storeTile<F, MR>(sums, alpha, beta, c, c_stride, idx_m, idx_n);
    }
#undef TZ_MK_STEP

    // Full tile of MR rows in one of the three forms: C = A*B; C = A*B + C;
    // C = alpha*A*B + beta*C.
    template <Form F, int MR, bool J = false>
    static void fullTile(size_t kc, float alpha, float beta, const float* pa, const float* pb,
                         uint8_t* c, size_t c_stride, size_t idx_m, size_t idx_n,
                         float* acc = nullptr, AheadLines ahead = {}, size_t jump = 0) {
        full<F, MR, J>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, acc, ahead, jump);
    }

    // Column-by-column part of an edge row: separately rounded products and sum.
    static TZ_INLINE void storeCols(uint8_t* p, T s, size_t cols, float alpha, float beta) {
        float sv[L];
        V::lanes(s, sv);
        for (size_t j = 0; j < cols; ++j) {
            uint8_t* e = p + j * 4;
            if (beta == 0.0f) {
                stf(e, alpha * sv[j]);
            } else {
                const float t = alpha * sv[j];
                const float u = beta * ldf(e);
                stf(e, t + u);
            }
        }
    }

    static TZ_INLINE void storeEdgeRow(uint8_t* row, T s0, T s1, size_t nr, float alpha,
                                       float beta) {
        if (nr >= L) {
            storeVec(row, s0, alpha, beta);
            if (nr == NR) storeVec(row + L * 4, s1, alpha, beta);
            else storeCols(row + L * 4, s1, nr - L, alpha, beta);
        } else {
            storeCols(row, s0, nr, alpha, beta);
        }
    }

    // Edge tile of MR_ rows (1..6), one step at a time.
    template <int MR_>
    static TZ_INLINE void edgeRows(size_t kc, float alpha, float beta, const float* pa,
                                   const float* pb, uint8_t* c, size_t c_stride, size_t idx_m,
                                   size_t idx_n, size_t nr) {
        T acc[MR_][2];
#pragma GCC unroll 6
        for (int i = 0; i < MR_; ++i) acc[i][0] = acc[i][1] = V::zero();
        for (size_t p = 0; p < kc; ++p) {
            const T b0 = V::load(pb + p * NR);
            const T b1 = V::load(pb + p * NR + L);
#pragma GCC unroll 6
            for (int i = 0; i < MR_; ++i) {
                const T a = V::set1(pa[i * KC + p]);
                acc[i][0] = V::fma(a, b0, acc[i][0]);
                acc[i][1] = V::fma(a, b1, acc[i][1]);
            }
        }
        uint8_t* row = c + (idx_m * c_stride + idx_n) * 4;
#pragma GCC unroll 6
        for (int i = 0; i < MR_; ++i) {
            storeEdgeRow(row + i * c_stride * 4, acc[i][0], acc[i][1], nr, alpha, beta);
        }
    }

    // Edge tile: mr <= 6 rows, nr <= NR columns.
    static void microKernel6x16(size_t kc, float alpha, float beta, const float* pa, const float* pb,
                     uint8_t* c, size_t c_stride, size_t idx_m, size_t idx_n, size_t mr,
                     size_t nr) {
        if (mr == 0 || nr == 0) return;
        switch (mr) {
            case 1: edgeRows<1>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, nr); break;
            case 2: edgeRows<2>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, nr); break;
            case 3: edgeRows<3>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, nr); break;
            case 4: edgeRows<4>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, nr); break;
            case 5: edgeRows<5>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, nr); break;
            default: edgeRows<6>(kc, alpha, beta, pa, pb, c, c_stride, idx_m, idx_n, nr); break;
        }
    }
};

}  // namespace tazu::TAZU_KNS::matmul
