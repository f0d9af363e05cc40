#include "backend/cpu/kernels/relpos.h"

#include "backend/cpu/kernels/fast_math.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::attention {

namespace {

constexpr int kL = static_cast<int>(kBuildTuning.vec_lanes);
// Table columns of one register tile: the set's key tile.
constexpr size_t kVecs = kBuildTuning.nr / kBuildTuning.vec_lanes;
// Query rows of one register tile, as many as leave registers for the
// table's vectors and a broadcast.
constexpr size_t kRows = kL == 16 ? 8 : kL == 8 ? 6 : 3;

struct Band {
    size_t cols, k_dim;
    const float* q;
    size_t q_stride;
    const float* t;
    size_t t_stride;
    int64_t t_cols, base;
    float* out;
    size_t out_stride;
};

inline int64_t maxI(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t minI(int64_t a, int64_t b) { return a < b ? a : b; }

// Lanes [lo, hi) (0 ≤ lo ≤ hi ≤ L) of a vector at an address: the other
// lanes are neither read nor written, and `keep` sets them to a fill value.
template <int L>
struct Lanes;
#if defined(__AVX512F__)
template <>
struct Lanes<16> {
    __mmask16 m;
    Lanes(int64_t lo, int64_t hi) : m(__mmask16(((1u << hi) - 1) & ~((1u << lo) - 1))) {}
    __m512 load(const float* p) const { return _mm512_maskz_loadu_ps(m, p); }
    void store(float* p, __m512 v) const { _mm512_mask_storeu_ps(p, m, v); }
    __m512 keep(__m512 v, float fill) const { return _mm512_mask_blend_ps(m, _mm512_set1_ps(fill), v); }
};
#endif
template <>
struct Lanes<8> {
    __m256i m;
    Lanes(int64_t lo, int64_t hi) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        m = _mm256_and_si256(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(int(lo) - 1)),
                             _mm256_cmpgt_epi32(_mm256_set1_epi32(int(hi)), lane));
    }
    __m256 load(const float* p) const { return _mm256_maskload_ps(p, m); }
    void store(float* p, __m256 v) const { _mm256_maskstore_ps(p, m, v); }
    __m256 keep(__m256 v, float fill) const { return _mm256_blendv_ps(_mm256_set1_ps(fill), v, _mm256_castsi256_ps(m)); }
};
template <>
struct Lanes<4> {
    __m128i m;
    Lanes(int64_t lo, int64_t hi) {
        const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
        m = _mm_and_si128(_mm_cmpgt_epi32(lane, _mm_set1_epi32(int(lo) - 1)),
                          _mm_cmpgt_epi32(_mm_set1_epi32(int(hi)), lane));
    }
    __m128 load(const float* p) const { return _mm_maskload_ps(p, m); }
    void store(float* p, __m128 v) const { _mm_maskstore_ps(p, m, v); }
    __m128 keep(__m128 v, float fill) const { return _mm_blendv_ps(_mm_set1_ps(fill), v, _mm_castsi128_ps(m)); }
};

// Adds the lanes of v (table columns c to c + kL) into a row's scores where
// the column lies in [lo, hi); column x is the row's key x − shift.
TZ_INLINE void addLanes(Vf<kL>::F v, int64_t c, int64_t lo, int64_t hi, int64_t shift, float* row) {
    using V = Vf<kL>;
    if (c >= lo && c + kL <= hi) {
        float* p = row + (c - shift);
        V::storeu(p, V::add(V::loadu(p), v));
    } else if (c + kL > lo && c < hi) {
        // The lanes before lo are masked: the address may precede the row.
        const Lanes<kL> part(maxI(lo - c, 0), minI(hi - c, kL));
        float* p = row + (c - shift);
        part.store(p, V::add(part.load(p), v));
    }
}

// One register tile: rows g0 to g0 + N − 1 against table columns c to
// c + VB·kL, added into each row's keys.
template <size_t N, size_t VB>
TZ_INLINE void bandTile(const Band& b, size_t g0, int64_t top, int64_t c) {
    using V = Vf<kL>;
    const float* q = b.q + g0 * b.q_stride;
    V::F acc[N][VB];
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i)
#pragma GCC unroll 16
        for (size_t v = 0; v < VB; ++v) acc[i][v] = V::zero();
    const float* tc = b.t + c;
    for (size_t k = 0; k < b.k_dim; ++k) {
        V::F tv[VB];
#pragma GCC unroll 16
        for (size_t v = 0; v < VB; ++v) tv[v] = V::loadu(tc + k * b.t_stride + v * kL);
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            const V::F qv = V::set1(ldf(q + i * b.q_stride + k));
#pragma GCC unroll 16
            for (size_t v = 0; v < VB; ++v) acc[i][v] = V::fma(qv, tv[v], acc[i][v]);
        }
    }
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) {
        const int64_t shift = top - int64_t(i);
        const int64_t lo = maxI(0, shift), hi = minI(b.t_cols, shift + int64_t(b.cols));
        float* row = b.out + (g0 + i) * b.out_stride;
#pragma GCC unroll 16
        for (size_t v = 0; v < VB; ++v) addLanes(acc[i][v], c + int64_t(v) * kL, lo, hi, shift, row);
    }
}

// Rows g0 to g0 + N − 1 against the band of columns any of them takes: whole
// key tiles, a single vector for a short end.
template <size_t N>
void bandGroup(const Band& b, size_t g0) {
    const int64_t top = b.base - int64_t(g0);  // column of key 0 in row g0
    const int64_t c_end = minI(b.t_cols, top + int64_t(b.cols));
    for (int64_t c = maxI(0, top - int64_t(N - 1)); c < c_end;) {
        if (kVecs > 1 && c_end - c > kL) {
            bandTile<N, kVecs>(b, g0, top, c);
            c += int64_t(kVecs) * kL;
        } else {
            bandTile<N, 1>(b, g0, top, c);
            c += kL;
        }
    }
}

// The last n (< kRows) rows from g0.
template <size_t N>
void bandTail(const Band& b, size_t g0, size_t n) {
    if constexpr (N > 0) {
        if (n == N) bandGroup<N>(b, g0);
        else bandTail<N - 1>(b, g0, n);
    }
}

// The logits of a row stored, and their largest (NaN left out).
float logitsMax(float* row, size_t n, float scale, const float* mask) {
    using V = Vf<kL>;
    const V::F vs = V::set1(scale);
    V::F vm = V::set1(-__builtin_inff());
    size_t j = 0;
    for (; j + kL <= n; j += kL) {
        V::F x = V::mul(V::loadu(row + j), vs);
        if (mask) x = V::add(x, V::loadu(mask + j));
        V::storeu(row + j, x);
        vm = V::maxKeep(vm, x);
    }
    if (j < n) {
        const Lanes<kL> tail(0, int64_t(n - j));
        V::F x = V::mul(tail.load(row + j), vs);
        if (mask) x = V::add(x, tail.load(mask + j));
        tail.store(row + j, x);
        vm = V::maxKeep(vm, tail.keep(x, -__builtin_inff()));
    }
    // Lanes that only saw NaN stay −∞.
    return maxLanes<kL>(vm, -__builtin_inff());
}

// e^(x − m) of a row in place, clamped below at e^-80 as the attention
// kernels' exponential passes are; returns the sum of the lane sums.
float expRow(float* row, size_t n, float m) {
    using V = Vf<kL>;
    const V::F vm = V::set1(m);
    V::F sum = V::zero();
    size_t j = 0;
    for (; j + kL <= n; j += kL) {
        const V::F p = expApproxVecF32<kL>(clampVecF32<kL>(V::sub(V::loadu(row + j), vm), -80.0f, 0.0f));
        V::storeu(row + j, p);
        sum = V::add(sum, p);
    }
    if (j < n) {
        const Lanes<kL> tail(0, int64_t(n - j));
        const V::F p = expApproxVecF32<kL>(clampVecF32<kL>(V::sub(tail.load(row + j), vm), -80.0f, 0.0f));
        tail.store(row + j, p);
        sum = V::add(sum, tail.keep(p, 0.0f));
    }
    return laneSum<kL>(sum);
}

}  // namespace

void relPosSoftmaxF32(size_t rows, size_t cols, float* s, size_t, size_t s_stride, float scale, const float* mask,
                      size_t, size_t mask_stride, float* row_sum, size_t) {
    for (size_t r = 0; r < rows; ++r) {
        float* row = s + r * s_stride;
        const float m = logitsMax(row, cols, scale, mask ? mask + r * mask_stride : nullptr);
        if (m == -__builtin_inff()) {
            for (size_t j = 0; j < cols; ++j) stf(row + j, 0.0f);
            stf(row_sum + r, 0.0f);
            continue;
        }
        stf(row_sum + r, expRow(row, cols, m));
    }
}

void relPosScoresF32(size_t rows, size_t cols, size_t k_dim, const float* q, size_t, size_t q_stride,
                     const float* table_t, size_t, size_t table_stride, size_t table_cols, int64_t base, float* out,
                     size_t, size_t out_stride) {
    const Band b{cols, k_dim, q, q_stride, table_t, table_stride, int64_t(table_cols), base, out, out_stride};
    size_t g0 = 0;
    for (; g0 + kRows <= rows; g0 += kRows) bandGroup<kRows>(b, g0);
    bandTail<kRows - 1>(b, g0, rows - g0);
}

}  // namespace tazu::TAZU_KNS::attention
