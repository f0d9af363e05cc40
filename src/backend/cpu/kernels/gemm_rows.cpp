// A few rows of unpacked A against packed B tiles, the sums of every element
// carried in registers across all the tiles of the reduction: blocks of up to
// 8 rows (6 without AVX-512) by two vectors of columns, or fewer rows by four
// or eight vectors so that a lone row still keeps eight chains in flight. No
// A packing and no partial sums in memory, which is what a batch of a few
// rows (a recurrent cell's gates) needs; the result of an element is one
// chain whatever the blocking.
#include <array>
#include <cstring>
#include <utility>

#include "backend/cpu/kernels/gemm.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul {

namespace {

// Steps of B fetched ahead of the multiply-adds.
constexpr size_t kPrefetchSteps = 64;

// Rows r < R of the block whose C starts at c (rows ldc apart) times Q
// consecutive vectors of columns, the first at column `col` of the segments'
// tiles (a multiple of L, of NR when Q > 1; panels of NR = 2L columns lie
// NR*KC floats apart).
template <int L, size_t KC, size_t R, size_t Q>
TZ_INLINE void rowsBlock(const RowsSegment* segs, size_t seg_count, size_t row0, size_t col, float* c,
                         size_t ldc) {
    using V = Vf<L>;
    using T = typename V::F;
    constexpr size_t NR = 2 * L;
    size_t off[Q];
    for (size_t q = 0; q < Q; ++q) off[q] = (col + q * L) / NR * NR * KC + (col + q * L) % NR;
    // Whole rows of each panel are fetched kPrefetchSteps ahead, so a block
    // of one vector still streams both lines of a row; blocks of several
    // vectors start on a panel (lead 0).
    const size_t lead = col % NR;
    T acc[R][Q];
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (size_t q = 0; q < Q; ++q) acc[r][q] = V::loadu(c + r * ldc + q * L);
    for (size_t s = 0; s < seg_count; ++s) {
        const float* a = segs[s].a + row0 * segs[s].lda;
        const size_t lda = segs[s].lda;
        const float* b = segs[s].packed_b;
        for (size_t k = 0; k < segs[s].k; ++k, b += NR) {
            T bv[Q];
#pragma GCC unroll 8
            for (size_t q = 0; q < Q; ++q) {
                if (q % 2 == 0)
                    for (size_t ln = 0; ln < NR; ln += 16)
                        prefetchT0(b + off[q] - (q == 0 ? lead : 0) + kPrefetchSteps * NR + ln);
                bv[q] = V::load(b + off[q]);
            }
#pragma GCC unroll 16
            for (size_t r = 0; r < R; ++r) {
                const T av = V::set1(a[r * lda + k]);
#pragma GCC unroll 8
                for (size_t q = 0; q < Q; ++q) acc[r][q] = V::fma(av, bv[q], acc[r][q]);
            }
        }
    }
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (size_t q = 0; q < Q; ++q) V::storeu(c + r * ldc + q * L, acc[r][q]);
}

using BlockFn = void(const RowsSegment*, size_t, size_t, size_t, float*, size_t);

template <int L, size_t KC, size_t Q, size_t... R>
constexpr auto blockTable(std::index_sequence<R...>) {
    return std::array<BlockFn*, sizeof...(R)>{&rowsBlock<L, KC, R + 1, Q>...};
}

// Vectors of columns per block for a block of `rows` rows.
constexpr size_t vectorsFor(size_t rows) { return rows == 1 ? 8 : rows <= 3 ? 4 : 2; }

}  // namespace

template <int L, size_t KC>
bool Rows<L, KC>::argsFit(const RowsSegment* segs, size_t seg_count, size_t m, size_t n, const float* c,
                          size_t ldc, size_t c_len) noexcept {
    if ((seg_count && !segs) || !c || ldc < n || !stridedFits(c_len, m, ldc, n)) return false;
    const size_t panels = ceilDiv(n, NR);
    for (size_t s = 0; s < seg_count; ++s) {
        const RowsSegment& g = segs[s];
        size_t need;
        if (g.k > KC || !g.packed_b || !aligned32(g.packed_b)) return false;
        if (!mulOk(panels * NR, KC, &need) || g.packed_b_len < need) return false;
        if (g.k && (!g.a || g.lda < g.k || !stridedFits(g.a_len, m, g.lda, g.k))) return false;
    }
    return true;
}

template <int L, size_t KC>
ErrCode Rows<L, KC>::matmulF32RowsPackedB(const RowsSegment* segs, size_t seg_count, size_t m, size_t n,
                                          float* c, size_t ldc, size_t c_len) {
    if (m == 0 || n == 0) return kOk;
    if (!argsFit(segs, seg_count, m, n, c, ldc, c_len)) return kInvalid;
    static constexpr auto narrow = blockTable<L, KC, 1>(std::make_index_sequence<kMaxRows>());
    static constexpr auto wide = blockTable<L, KC, 2>(std::make_index_sequence<kMaxRows>());
    static constexpr auto wider = blockTable<L, KC, 4>(std::make_index_sequence<3>());
    static constexpr auto widest = blockTable<L, KC, 8>(std::make_index_sequence<1>());
    const size_t vecs = n / L;  // whole vectors of columns
    // Rows in even groups of at most kMaxRows; B is streamed from memory for
    // the first group of a block of columns and from L2 for the others.
    const size_t groups = ceilDiv(m, kMaxRows), per = ceilDiv(m, groups);
    for (size_t r0 = 0; r0 < m; r0 += per) {
        const size_t rows = minSz(per, m - r0);
        float* crow = c + r0 * ldc;
        const size_t q = vectorsFor(rows);
        size_t v = 0;
        if (q == 8)
            for (; v + 8 <= vecs; v += 8) widest[0](segs, seg_count, r0, v * L, crow + v * L, ldc);
        if (q == 4)
            for (; v + 4 <= vecs; v += 4) wider[rows - 1](segs, seg_count, r0, v * L, crow + v * L, ldc);
        if (q >= 2)
            for (; v + 2 <= vecs; v += 2)
                wide[rows - 1](segs, seg_count, r0, v * L, crow + v * L, ldc);
        for (; v < vecs; ++v) narrow[rows - 1](segs, seg_count, r0, v * L, crow + v * L, ldc);
        if (vecs * L < n) {
            // The last, partial vector through a full-width copy of its
            // columns (those past n are computed and dropped).
            const size_t col = vecs * L, w = n - col;
            alignas(64) float tmp[kMaxRows * L];
            std::memset(tmp, 0, sizeof(tmp));
            for (size_t r = 0; r < rows; ++r) std::memcpy(tmp + r * L, crow + r * ldc + col, w * 4);
            narrow[rows - 1](segs, seg_count, r0, col, tmp, L);
            for (size_t r = 0; r < rows; ++r) std::memcpy(crow + r * ldc + col, tmp + r * L, w * 4);
        }
    }
    return kOk;
}

#define TZ_INST(L, KC, MC, NC) template struct Rows<L, KC>;
TZ_GEMM_INSTANCES(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::matmul
