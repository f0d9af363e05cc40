// Many rows (a batch) against packed weights that live in the last-level
// cache, not in L2. Rows go in groups that fit the registers (8 rows by a
// panel of two vectors), and the groups take turns on each short stretch of
// steps of a panel: the stretch is fetched once from the far cache and read
// from L1 by every later group, and the next stretch is fetched ahead while
// the current one is worked on. Sums go through C between stretches, which
// changes no bits: each element stays one chain. A batch of one group goes
// to the rows kernel.
#include <array>
#include <utility>

#include "backend/cpu/kernels/gemm.h"
#include "backend/cpu/kernels/lstm_gates.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::lstm {

namespace {


// Steps of a stretch: its two vectors of columns (16 KiB at 16 lanes) stay in
// L1 beside the rows' inputs.
constexpr size_t kStretch = 128;
constexpr size_t kLine = 64;

// One step of rows r < R times one panel.
template <int L, size_t R>
TZ_INLINE void step(const float* a, size_t lda, size_t k, const float* b, typename Vf<L>::F (&acc)[R][2]) {
    using V = Vf<L>;
    const auto b0 = V::load(b), b1 = V::load(b + L);
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r) {
        const auto av = V::set1(a[r * lda + k]);
        acc[r][0] = V::fma(av, b0, acc[r][0]);
        acc[r][1] = V::fma(av, b1, acc[r][1]);
    }
}

// Rows r < R times one panel over kb steps, sums starting and ending in C;
// one of the first `lines` cache lines from pf is fetched ahead per step.
template <int L, size_t R>
void stretch(const float* a, size_t lda, const float* b, size_t kb, float* c, size_t ldc, const char* pf,
             size_t lines) {
    using V = Vf<L>;
    constexpr size_t NR = 2 * L;
    typename V::F acc[R][2];
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r) {
        acc[r][0] = V::loadu(c + r * ldc);
        acc[r][1] = V::loadu(c + r * ldc + L);
    }
    // Steps that fetch ahead, then the rest: no test in the second loop.
    const size_t ahead = minSz(kb, lines);
    size_t k = 0;
    for (; k < ahead; ++k, b += NR, pf += kLine) {
        _mm_prefetch(pf, _MM_HINT_T0);
        step<L, R>(a, lda, k, b, acc);
    }
    for (; k < kb; ++k, b += NR) step<L, R>(a, lda, k, b, acc);
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r) {
        V::storeu(c + r * ldc, acc[r][0]);
        V::storeu(c + r * ldc + L, acc[r][1]);
    }
}

using StretchFn = void(const float*, size_t, const float*, size_t, float*, size_t, const char*, size_t);

template <int L, size_t... R>
constexpr auto stretchTable(std::index_sequence<R...>) {
    return std::array<StretchFn*, sizeof...(R)>{&stretch<L, R + 1>...};
}

}  // namespace

template <int L, size_t KC>
ErrCode Gates<L, KC>::rowsPanels(const RowsSegment* segs, size_t seg_count, size_t m, size_t n, float* c,
                                 size_t ldc, size_t c_len) {
    if (m == 0 || n == 0) return kOk;
    if (n % NR || !matmul::Rows<L, KC>::argsFit(segs, seg_count, m, n, c, ldc, c_len)) return kInvalid;
    const size_t panels = n / NR;
    // Rows of a group: as many as a block of the rows kernel.
    constexpr size_t kGroupRows = matmul::Rows<L, KC>::kMaxRows;
    // One group has no one to share a stretch with: the rows kernel, which
    // streams the whole depth per block, reads the weights faster then.
    if (m <= kGroupRows) return matmul::Rows<L, KC>::matmulF32RowsPackedB(segs, seg_count, m, n, c, ldc, c_len);
    static constexpr auto table = stretchTable<L>(std::make_index_sequence<kGroupRows>());
    const size_t groups = ceilDiv(m, kGroupRows), per = ceilDiv(m, groups);
    // Stretches in order: panel, then segment, then steps; (p, s, k0) moves
    // to the next nonempty one (p == panels past the last).
    auto settle = [&](size_t& p, size_t& s, size_t& k0) {
        while (p < panels && k0 >= segs[s].k) {
            k0 = 0;
            if (++s == seg_count) s = 0, ++p;
        }
    };
    size_t p = 0, s = 0, k0 = 0;
    if (seg_count) settle(p, s, k0);
    else p = panels;
    while (p < panels) {
        size_t np = p, ns = s, nk = k0 + kStretch;
        settle(np, ns, nk);
        const size_t kb = minSz(kStretch, segs[s].k - k0);
        const float* b = segs[s].packed_b + p * NR * KC + k0 * NR;
        // The next stretch's lines, shared out over the groups.
        const char* pf = nullptr;
        size_t lines = 0;
        if (np < panels) {
            pf = reinterpret_cast<const char*>(segs[ns].packed_b + np * NR * KC + nk * NR);
            lines = minSz(kStretch, segs[ns].k - nk) * NR * sizeof(float) / kLine;
        }
        const size_t per_group = ceilDiv(lines, groups);
        for (size_t r0 = 0, g = 0; r0 < m; r0 += per, ++g) {
            const size_t rows = minSz(per, m - r0), first = minSz(lines, g * per_group);
            const size_t lines_g = minSz(per_group, lines - first);
            const float* a = segs[s].a + r0 * segs[s].lda + k0;
            table[rows - 1](a, segs[s].lda, b, kb, c + r0 * ldc + p * NR, ldc, pf + first * kLine, lines_g);
        }
        p = np, s = ns, k0 = nk;
    }
    return kOk;
}

#define TZ_INST(L, KC, MC, NC) template struct Gates<L, KC>;
TZ_GEMM_INSTANCES(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::lstm
