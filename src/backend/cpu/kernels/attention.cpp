#include "backend/cpu/kernels/attention.h"

#include "backend/cpu/kernels/fast_math.h"
#include "backend/cpu/kernels/simd.h"

#include <cstring>
#include <type_traits>

namespace tazu::TAZU_KNS::attention {

namespace {


constexpr float kInf = __builtin_inff();

#if defined(__AVX512F__)
// Sixteen rows of sixteen columns from s (row stride in floats) stored
// transposed: column c goes to d + c · d_stride.
TZ_INLINE void transpose16(const float* s, size_t stride, float* d, size_t d_stride) {
    // Masked forms throughout: the plain ones trip GCC's uninitialized warnings.
    constexpr __mmask16 m = 0xFFFF;
    __m512 r[16], u[16];
#pragma GCC unroll 16
    for (size_t i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(s + i * stride);
    // u[4g + c], 128-bit chunk j: rows 4g..4g+3 of column 4j + c.
#pragma GCC unroll 4
    for (size_t g = 0; g < 4; ++g) {
        const __m512 t0 = _mm512_maskz_unpacklo_ps(m, r[4 * g], r[4 * g + 1]);
        const __m512 t1 = _mm512_maskz_unpackhi_ps(m, r[4 * g], r[4 * g + 1]);
        const __m512 t2 = _mm512_maskz_unpacklo_ps(m, r[4 * g + 2], r[4 * g + 3]);
        const __m512 t3 = _mm512_maskz_unpackhi_ps(m, r[4 * g + 2], r[4 * g + 3]);
        u[4 * g] = _mm512_maskz_shuffle_ps(m, t0, t2, 0x44);
        u[4 * g + 1] = _mm512_maskz_shuffle_ps(m, t0, t2, 0xEE);
        u[4 * g + 2] = _mm512_maskz_shuffle_ps(m, t1, t3, 0x44);
        u[4 * g + 3] = _mm512_maskz_shuffle_ps(m, t1, t3, 0xEE);
    }
#pragma GCC unroll 4
    for (size_t c = 0; c < 4; ++c) {
        const __m512 v0 = _mm512_maskz_shuffle_f32x4(m, u[c], u[4 + c], 0x88);
        const __m512 w0 = _mm512_maskz_shuffle_f32x4(m, u[c], u[4 + c], 0xDD);
        const __m512 v1 = _mm512_maskz_shuffle_f32x4(m, u[8 + c], u[12 + c], 0x88);
        const __m512 w1 = _mm512_maskz_shuffle_f32x4(m, u[8 + c], u[12 + c], 0xDD);
        _mm512_storeu_ps(d + c * d_stride, _mm512_maskz_shuffle_f32x4(m, v0, v1, 0x88));
        _mm512_storeu_ps(d + (4 + c) * d_stride, _mm512_maskz_shuffle_f32x4(m, w0, w1, 0x88));
        _mm512_storeu_ps(d + (8 + c) * d_stride, _mm512_maskz_shuffle_f32x4(m, v0, v1, 0xDD));
        _mm512_storeu_ps(d + (12 + c) * d_stride, _mm512_maskz_shuffle_f32x4(m, w0, w1, 0xDD));
    }
}
#endif

#if defined(__AVX2__)
// Eight rows of eight columns from s (row stride in floats) stored
// transposed: column c goes to d + c · d_stride.
TZ_INLINE void transpose8(const float* s, size_t stride, float* d, size_t d_stride) {
    __m256 r[8], t[8], u[8];
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(s + i * stride);
#pragma GCC unroll 4
    for (size_t g = 0; g < 8; g += 2) {
        t[g] = _mm256_unpacklo_ps(r[g], r[g + 1]);
        t[g + 1] = _mm256_unpackhi_ps(r[g], r[g + 1]);
    }
    // u[4h + c], half j: rows 4h..4h+3 of column 4j + c.
#pragma GCC unroll 2
    for (size_t h = 0; h < 2; ++h) {
        u[4 * h] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0x44);
        u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0xEE);
        u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
        u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
    }
#pragma GCC unroll 4
    for (size_t c = 0; c < 4; ++c) {
        _mm256_storeu_ps(d + c * d_stride, _mm256_permute2f128_ps(u[c], u[4 + c], 0x20));
        _mm256_storeu_ps(d + (4 + c) * d_stride, _mm256_permute2f128_ps(u[c], u[4 + c], 0x31));
    }
}
#endif

// Whole groups of G rows of src, k-major.
template <size_t G>
void packPanels(size_t rows, size_t cols, const float* src, size_t src_stride, float* dst) {
    if (rows == 0 || cols == 0) return;
    for (size_t g = 0; (g + 1) * G <= rows; ++g) {
        float* d = dst + g * G * cols;
        const float* s = src + g * G * src_stride;
        size_t k0 = 0;
#if defined(__AVX512F__)
        // Sixteen by sixteen blocks in registers, then the column tail.
        if constexpr (G % 16 == 0) {
            for (; k0 + 16 <= cols; k0 += 16)
                for (size_t i0 = 0; i0 < G; i0 += 16) transpose16(s + i0 * src_stride + k0, src_stride, d + k0 * G + i0, G);
        }
#endif
#if defined(__AVX2__)
        // Eight by eight blocks where sixteen do not fit.
        if constexpr (G % 8 == 0) {
            for (; k0 + 8 <= cols; k0 += 8)
                for (size_t i0 = 0; i0 < G; i0 += 8)
                    transpose8(s + i0 * src_stride + k0, src_stride, d + k0 * G + i0, G);
        }
#endif
        for (size_t k = k0; k < cols; ++k) {
            for (size_t i = 0; i < G; ++i) stf(d + k * G + i, ldf(s + i * src_stride + k));
        }
    }
}

// The sums of MR rows of a register tile over a key panel: query row i's
// element kk is q[i * q_row + kk * q_col] (packed panels: q_row 1, q_col mr;
// rows in place: q_row dk, q_col 1). VB: the panel's first VB vectors of
// keys (all of them but for a last, short panel).
template <Tuning T, bool Fused, size_t MR = T.mr, size_t VB = T.nr / T.vec_lanes>
TZ_INLINE void tileSums(size_t k_dim, const float* q, size_t q_row, size_t q_col, const float* kp,
                        typename Vf<static_cast<int>(T.vec_lanes)>::F (&acc)[MR][VB]) {
    constexpr int L = static_cast<int>(T.vec_lanes);
    constexpr size_t NR = T.nr;
    using V = Vf<L>;
#pragma GCC unroll 16
    for (size_t i = 0; i < MR; ++i)
#pragma GCC unroll 16
        for (size_t v = 0; v < VB; ++v) acc[i][v] = V::zero();
    for (size_t kk = 0; kk < k_dim; ++kk) {
        typename V::F kv[VB];
#pragma GCC unroll 16
        for (size_t v = 0; v < VB; ++v) kv[v] = V::loadu(kp + kk * NR + v * L);
#pragma GCC unroll 16
        for (size_t i = 0; i < MR; ++i) {
            const typename V::F b = V::set1(ldf(q + i * q_row + kk * q_col));
#pragma GCC unroll 16
            for (size_t v = 0; v < VB; ++v)
                acc[i][v] = Fused ? V::fma(b, kv[v], acc[i][v]) : V::add(acc[i][v], V::mul(b, kv[v]));
        }
    }
}

// One mr x nr register tile over packed panels, added into the scores.
template <Tuning T, bool Fused>
TZ_INLINE void fullTile(size_t k_dim, const float* qp, const float* kp, float* scores,
                           size_t score_stride) {
    constexpr int L = static_cast<int>(T.vec_lanes);
    constexpr size_t VB = T.nr / L;
    using V = Vf<L>;
    typename V::F acc[T.mr][VB];
    tileSums<T, Fused>(k_dim, qp, 1, T.mr, kp, acc);
#pragma GCC unroll 16
    for (size_t i = 0; i < T.mr; ++i) {
#pragma GCC unroll 16
        for (size_t v = 0; v < VB; ++v) {
            float* s = scores + i * score_stride + v * L;
            V::storeu(s, V::add(V::loadu(s), acc[i][v]));
        }
    }
}

// N query rows starting at q against every key, fused in the vector part.
template <int L, int N>
void narrowRows(size_t n_k, size_t k_dim, const float* q, size_t q_stride, const float* k,
                size_t k_stride, float* scores, size_t score_stride) {
    using V = Vf<L>;
    const size_t vec_end = k_dim - k_dim % L;
    for (size_t c = 0; c < n_k; ++c) {
        const float* kr = k + c * k_stride;
        typename V::F acc[N];
        for (int r = 0; r < N; ++r) acc[r] = V::zero();
        for (size_t i = 0; i < vec_end; i += L) {
            typename V::F kv = V::loadu(kr + i);
            for (int r = 0; r < N; ++r) acc[r] = V::fma(V::loadu(q + r * q_stride + i), kv, acc[r]);
        }
        for (int r = 0; r < N; ++r) {
            const float* qr = q + r * q_stride;
            float s = laneSum<L>(acc[r]);
            for (size_t i = vec_end; i < k_dim; ++i) s = s + ldf(qr + i) * ldf(kr + i);
            float* dst = scores + r * score_stride + c;
            stf(dst, ldf(dst) + s);
        }
    }
}

// N accumulator rows of one L-wide column block held in registers while the
// value rows stream past.
template <int L, int N>
void accumulateBlock(size_t n_v, const float* scores, size_t score_stride, const float* v,
                     size_t v_stride, float* acc, size_t acc_stride) {
    using V = Vf<L>;
    typename V::F a[N];
    for (int r = 0; r < N; ++r) a[r] = V::loadu(acc + r * acc_stride);
    for (size_t k = 0; k < n_v; ++k) {
        typename V::F vv = V::loadu(v + k * v_stride);
        for (int r = 0; r < N; ++r)
            a[r] = V::add(a[r], V::mul(vv, V::set1(ldf(scores + r * score_stride + k))));
    }
    for (int r = 0; r < N; ++r) V::storeu(acc + r * acc_stride, a[r]);
}

// Scalar clamp-and-exponential of the exponential passes.
TZ_INLINE float expShifted(float s, float m) { return expApproxF32(clampF32(s - m, -80.0f, 0.0f)); }

// Exponentials of row[c0, c1) against maximum m, in place; returns their sum
// (lane partial sums in lane order, then the tail terms).
template <int L>
TZ_INLINE float expRange(float* row, size_t c0, size_t c1, float m) {
    using V = Vf<L>;
    typename V::F vm = V::set1(m);
    typename V::F sum = V::zero();
    size_t c = c0;
    for (; c + L <= c1; c += L) {
        typename V::F p = expApproxVecF32<L>(clampVecF32<L>(V::sub(V::loadu(row + c), vm), -80.0f, 0.0f));
        V::storeu(row + c, p);
        sum = V::add(sum, p);
    }
    float s = laneSum<L>(sum);
    for (; c < c1; ++c) {
        float p = expShifted(ldf(row + c), m);
        stf(row + c, p);
        s = s + p;
    }
    return s;
}

// NaN-ignoring maximum of row[c0, c1) folded into m.
template <int L>
TZ_INLINE float maxRange(const float* row, size_t c0, size_t c1, float m) {
    using V = Vf<L>;
    size_t c = c0;
    if (c1 - c0 >= static_cast<size_t>(L)) {
        typename V::F vm = V::set1(-kInf);
        for (; c + L <= c1; c += L) vm = V::maxKeep(vm, V::loadu(row + c));
        m = maxLanes<L>(vm, m);
    }
    for (; c < c1; ++c) m = maxKeep(m, ldf(row + c));
    return m;
}

TZ_INLINE void zeroRange(float* row, size_t c0, size_t c1) {
    for (size_t c = c0; c < c1; ++c) stf(row + c, 0.0f);
}

// Lane sums of four vectors into out[0..4), as a tree.
template <int L>
TZ_INLINE void sum4(const typename Vf<L>::F* a, float* out) {
#if defined(__AVX512F__)
    if constexpr (L == 16) {
        // Masked forms throughout: the plain ones trip GCC's uninitialized warnings.
        constexpr __mmask16 m = 0xFFFF;
        const auto shuf = [](__m512 x, __m512 y, auto imm) { return _mm512_maskz_shuffle_f32x4(m, x, y, imm.value); };
        using I44 = std::integral_constant<int, 0x44>;
        using IEE = std::integral_constant<int, 0xEE>;
        using I88 = std::integral_constant<int, 0x88>;
        using IDD = std::integral_constant<int, 0xDD>;
        const __m512 x01 = _mm512_maskz_add_ps(m, shuf(a[0], a[1], I44{}), shuf(a[0], a[1], IEE{}));
        const __m512 x23 = _mm512_maskz_add_ps(m, shuf(a[2], a[3], I44{}), shuf(a[2], a[3], IEE{}));
        // 128-bit chunk i holds four partial sums of a[i].
        const __m512 u = _mm512_maskz_add_ps(m, shuf(x01, x23, I88{}), shuf(x01, x23, IDD{}));
        const __m512 v = _mm512_maskz_add_ps(m, u, _mm512_maskz_permute_ps(m, u, 0x4E));
        const __m512 w = _mm512_maskz_add_ps(m, v, _mm512_maskz_permute_ps(m, v, 0xB1));
        _mm_storeu_ps(out, _mm512_maskz_extractf32x4_ps(0xF, _mm512_maskz_compress_ps(0x1111, w), 0));
        return;
    }
#endif
    if constexpr (L == 8) {
        const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
        _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    } else if constexpr (L == 4) {
        _mm_storeu_ps(out, _mm_hadd_ps(_mm_hadd_ps(a[0], a[1]), _mm_hadd_ps(a[2], a[3])));
    } else {
        for (int j = 0; j < 4; ++j) out[j] = laneSum<L>(a[j]);
    }
}

// How far ahead of the current key rows the kernels prefetch (prefetches
// past the block are harmless hints).
constexpr size_t kPrefetchKeys = 16;

// Query rows scored together by the grouped kernel: four keys per row each
// take an accumulator, so the row count follows the register file.
template <int L>
inline constexpr size_t kGroupRows = L == 16 ? 4 : 2;

// Key and value elements as stored: f32, or f16 widened exactly, so a
// kernel over f16 rows gives the bits of its f32 form over the widened rows.
template <int L, class E>
TZ_INLINE typename Vf<L>::F loadElems(const E* p) {
    if constexpr (std::is_same_v<E, uint16_t>) return Vf<L>::loadHalfu(p);
    else return Vf<L>::loadu(p);
}
template <class E>
TZ_INLINE float loadElem(const E* p) {
    if constexpr (std::is_same_v<E, uint16_t>) return halfToFloat(ldh(p));
    else return ldf(p);
}

// N query rows against every key, four keys at a time; the last group of a
// short tail reads its last key again and keeps only the real ones.
template <int L, size_t N, class E>
void groupedRows(size_t n_k, size_t k_dim, const float* q, size_t q_stride, const E* k, size_t k_stride,
                 float* scores, size_t score_stride) {
    using V = Vf<L>;
    const size_t vec_end = k_dim - k_dim % L;
    for (size_t c = 0; c < n_k; c += 4) {
        const E* kr[4];
#pragma GCC unroll 16
        for (size_t j = 0; j < 4; ++j) kr[j] = k + minSz(c + j, n_k - 1) * k_stride;
        typename V::F acc[N][4];
#pragma GCC unroll 16
        for (size_t r = 0; r < N; ++r)
#pragma GCC unroll 16
            for (size_t j = 0; j < 4; ++j) acc[r][j] = V::zero();
        for (size_t i = 0; i < vec_end; i += L) {
            typename V::F kv[4];
#pragma GCC unroll 16
            for (size_t j = 0; j < 4; ++j) {
                kv[j] = loadElems<L>(kr[j] + i);
                // The key rows a few groups on, so the stream arrives in time.
                _mm_prefetch(reinterpret_cast<const char*>(kr[j] + kPrefetchKeys * k_stride + i), _MM_HINT_T0);
            }
#pragma GCC unroll 16
            for (size_t r = 0; r < N; ++r) {
                const typename V::F qv = V::loadu(q + r * q_stride + i);
#pragma GCC unroll 16
                for (size_t j = 0; j < 4; ++j) acc[r][j] = V::fma(qv, kv[j], acc[r][j]);
            }
        }
        const size_t keys = minSz(4, n_k - c);
#pragma GCC unroll 16
        for (size_t r = 0; r < N; ++r) {
            float s[4];
            sum4<L>(acc[r], s);
            const float* qr = q + r * q_stride;
            for (size_t j = 0; j < keys; ++j) {
                for (size_t i = vec_end; i < k_dim; ++i) s[j] = s[j] + ldf(qr + i) * loadElem(kr[j] + i);
                float* dst = scores + r * score_stride + c + j;
                stf(dst, ldf(dst) + s[j]);
            }
        }
    }
}

// Every query row against every key with groupedRows, rows in groups.
template <int L, class E>
void groupedScores(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t q_stride, const E* k,
                   size_t k_stride, float* scores, size_t score_stride) {
    constexpr size_t G = kGroupRows<L>;
    for (size_t r0 = 0; r0 < m_q; r0 += G) {
        const float* qb = q + r0 * q_stride;
        float* sb = scores + r0 * score_stride;
        const size_t n = minSz(G, m_q - r0);
        if (n == 1) groupedRows<L, 1>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride);
        else if (n == 2 || G == 2) groupedRows<L, 2>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride);
        else if (n == 3) groupedRows<L, 3>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride);
        else groupedRows<L, G>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride);
    }
}

// N accumulator rows of W column vectors in registers while the value rows
// stream past; fused.
// S, when not 0, is the score stride known at compile time: the rows' weights
// are then read at fixed offsets, with no register per row.
template <int L, size_t N, size_t W, class E, bool Prefetch = true, size_t S = 0>
void accumulateTile(size_t n_v, const float* scores, size_t score_stride, const E* v, size_t v_stride,
                    float* acc, size_t acc_stride) {
    using V = Vf<L>;
    if constexpr (S != 0) score_stride = S;
    typename V::F a[N][W];
#pragma GCC unroll 16
    for (size_t r = 0; r < N; ++r)
#pragma GCC unroll 16
        for (size_t w = 0; w < W; ++w) a[r][w] = V::loadu(acc + r * acc_stride + w * L);
    for (size_t k = 0; k < n_v; ++k) {
        typename V::F vv[W];
#pragma GCC unroll 16
        for (size_t w = 0; w < W; ++w) {
            vv[w] = loadElems<L>(v + k * v_stride + w * L);
            if constexpr (Prefetch) _mm_prefetch(reinterpret_cast<const char*>(v + (k + kPrefetchKeys) * v_stride + w * L), _MM_HINT_T0);
        }
#pragma GCC unroll 16
        for (size_t r = 0; r < N; ++r) {
            const typename V::F p = V::set1(ldf(scores + r * score_stride + k));
#pragma GCC unroll 16
            for (size_t w = 0; w < W; ++w) a[r][w] = V::fma(vv[w], p, a[r][w]);
        }
    }
#pragma GCC unroll 16
    for (size_t r = 0; r < N; ++r)
#pragma GCC unroll 16
        for (size_t w = 0; w < W; ++w) V::storeu(acc + r * acc_stride + w * L, a[r][w]);
}

// Columns [j, j + W·L) of up to four rows.
template <int L, size_t W, class E>
void accumulateRows4(size_t rows, size_t n_v, const float* scores, size_t score_stride, const E* v,
                     size_t v_stride, float* acc, size_t acc_stride) {
    switch (rows) {
        case 1: accumulateTile<L, 1, W>(n_v, scores, score_stride, v, v_stride, acc, acc_stride); break;
        case 2: accumulateTile<L, 2, W>(n_v, scores, score_stride, v, v_stride, acc, acc_stride); break;
        case 3: accumulateTile<L, 3, W>(n_v, scores, score_stride, v, v_stride, acc, acc_stride); break;
        default: accumulateTile<L, 4, W>(n_v, scores, score_stride, v, v_stride, acc, acc_stride); break;
    }
}

// One column of the accumulator rows, key after key, unfused: acc[r][0] +=
// Σ_k scores[r][k]·v[k][0].
template <class E>
void accumulateColumn(size_t rows, size_t n_v, const float* scores, size_t score_stride, const E* v, size_t v_stride,
                      float* acc, size_t acc_stride) {
    for (size_t r = 0; r < rows; ++r) {
        const float* sr = scores + r * score_stride;
        float* dst = acc + r * acc_stride;
        float s = ldf(dst);
        for (size_t k = 0; k < n_v; ++k) s = s + ldf(sr + k) * loadElem(v + k * v_stride);
        stf(dst, s);
    }
}

// acc[r][j] += Σ_k scores[r][k]·v[k][j], rows four at a time, fused.
template <int L, class E>
void accumulateFused(size_t m_tile, size_t n_v, size_t dv, const float* scores, size_t score_stride, const E* v,
                     size_t v_stride, float* acc, size_t acc_stride) {
    // Four column vectors on 32 registers, two on 16.
    constexpr size_t W = L == 16 ? 4 : 2;
    if (dv == 0) return;
    for (size_t rb = 0; rb < m_tile; rb += 4) {
        const size_t rows = minSz(4, m_tile - rb);
        const float* sb = scores + rb * score_stride;
        float* ab = acc + rb * acc_stride;
        size_t j = 0;
        for (; j + W * L <= dv; j += W * L)
            accumulateRows4<L, W>(rows, n_v, sb, score_stride, v + j, v_stride, ab + j, acc_stride);
        // Two vectors per value row where four do not fit (heads of 32 on
        // AVX-512): half the score broadcasts per multiply-add of one.
        if constexpr (W > 2)
            for (; j + 2 * L <= dv; j += 2 * L)
                accumulateRows4<L, 2>(rows, n_v, sb, score_stride, v + j, v_stride, ab + j, acc_stride);
        for (; j + L <= dv; j += L)
            accumulateRows4<L, 1>(rows, n_v, sb, score_stride, v + j, v_stride, ab + j, acc_stride);
        for (; j < dv; ++j) accumulateColumn(rows, n_v, sb, score_stride, v + j, v_stride, ab + j, acc_stride);
    }
}

// e^r for r = x − n·ln 2 (ln 2 in two parts), a degree-5 polynomial.
template <int L>
TZ_INLINE typename Vf<L>::F expNegPoly(typename Vf<L>::F x, typename Vf<L>::F n) {
    using V = Vf<L>;
    typename V::F r = V::fma(n, V::set1(-0.693145751953125f), x);
    r = V::fma(n, V::set1(-1.428606765330187045e-6f), r);
    typename V::F p = V::fma(V::set1(1.0f / 120.0f), r, V::set1(1.0f / 24.0f));
    p = V::fma(p, r, V::set1(1.0f / 6.0f));
    p = V::fma(p, r, V::set1(0.5f));
    p = V::fma(p, r, V::set1(1.0f));
    return V::fma(p, r, V::set1(1.0f));
}

// e^x of the fused softmax for x <= 0 (a score less the maximum taken over
// it): raised to -80 (a NaN lane too), n = x·log2 e rounded to nearest, r = x − n·ln 2 in two parts, then a
// degree-5 polynomial of e^r and 2^n; fused multiply-adds throughout.
template <int L>
TZ_INLINE typename Vf<L>::F expNeg(typename Vf<L>::F x) {
    using V = Vf<L>;
    x = V::max(x, V::set1(-80.0f));
    const typename V::F t = V::mul(x, V::set1(1.44269502162933349609375f));
#if defined(__AVX512F__)
    // The same bits in fewer steps: a rounding instruction and scalef (masked
    // forms: the plain ones trip GCC's uninitialized warnings).
    if constexpr (L == 16) {
        const __m512 n = _mm512_maskz_roundscale_ps(0xFFFF, t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        return _mm512_maskz_scalef_ps(0xFFFF, expNegPoly<L>(x, n), n);
    }
#endif
    // Adding 1.5·2^23 rounds to the nearest integer (ties to even).
    const typename V::F round = V::set1(12582912.0f);
    const typename V::F n = V::sub(V::add(t, round), round);
    return V::mul(expNegPoly<L>(x, n), V::pow2Bits(V::truncI(n)));
}

template <int L>
TZ_INLINE float expNegScalar(float x) {
    float lanes[L];
    Vf<L>::lanes(expNeg<L>(Vf<L>::set1(x)), lanes);
    return lanes[0];
}

// 0, 1, 2, ...: lane indices for masking a vector's tail.
alignas(64) constexpr float kLaneIndex[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// row[c] = e^(row[c] − m) on [c0, c1), added lane by lane into the sum
// vector at `sum` (lanes follow c − c0); 0 elsewhere on [0, n). The row has
// a vector of slack past n.
template <int L>
TZ_INLINE void expBlockRow(float* row, size_t c0, size_t c1, size_t n, float m, float* sum) {
    using V = Vf<L>;
    const typename V::F vm = V::set1(m);
    typename V::F s = V::loadu(sum);
    size_t c = c0;
    for (; c + L <= c1; c += L) {
        const typename V::F p = expNeg<L>(V::sub(V::loadu(row + c), vm));
        V::storeu(row + c, p);
        s = V::add(s, p);
    }
    if (c < c1) {
        const auto keep = V::lt(V::loadu(kLaneIndex), V::set1(float(c1 - c)));
        const typename V::F p = V::select(keep, V::zero(), expNeg<L>(V::sub(V::loadu(row + c), vm)));
        V::storeu(row + c, p);
        s = V::add(s, p);
    }
    V::storeu(sum, s);
    zeroRange(row, 0, c0);
    zeroRange(row, c1, n);
}

// The largest lane of v, which holds no NaN: plain maxima as a tree.
template <int L>
TZ_INLINE float maxLanesNumbers(typename Vf<L>::F v) {
#if defined(__AVX512F__)
    if constexpr (L == 16) {
        constexpr __mmask16 k = 0xFFFF;
        v = _mm512_maskz_max_ps(k, v, _mm512_maskz_shuffle_f32x4(k, v, v, 0x4E));
        v = _mm512_maskz_max_ps(k, v, _mm512_maskz_shuffle_f32x4(k, v, v, 0xB1));
        v = _mm512_maskz_max_ps(k, v, _mm512_maskz_permute_ps(k, v, 0x4E));
        v = _mm512_maskz_max_ps(k, v, _mm512_maskz_permute_ps(k, v, 0xB1));
        return _mm512_cvtss_f32(v);
    }
#endif
    return maxLanes<L>(v, -kInf);
}

// The NaN-ignoring maximum of row[c0, c1), c0 < c1; the row has a vector of
// slack past c1. max(x, m) gives m where x is NaN, so one instruction a vector
// and a maximum vector free of NaN.
template <int L>
TZ_INLINE float blockMax(const float* row, size_t c0, size_t c1) {
    using V = Vf<L>;
    typename V::F vm = V::set1(-kInf);
    size_t c = c0;
    for (; c + L <= c1; c += L) vm = V::max(V::loadu(row + c), vm);
    if (c < c1) {
        const auto keep = V::lt(V::loadu(kLaneIndex), V::set1(float(c1 - c)));
        vm = V::max(V::select(keep, V::set1(-kInf), V::loadu(row + c)), vm);
    }
    return maxLanesNumbers<L>(vm);
}

// acc[r] ·= f over dv elements for each of the rows, and the lane sums.
template <int L>
TZ_INLINE void rescaleRow(float* acc, size_t dv, float* sum, float f) {
    using V = Vf<L>;
    const typename V::F vf = V::set1(f);
    size_t j = 0;
    for (; j + L <= dv; j += L) V::storeu(acc + j, V::mul(V::loadu(acc + j), vf));
    for (; j < dv; ++j) stf(acc + j, ldf(acc + j) * f);
    V::storeu(sum, V::mul(V::loadu(sum), vf));
}

// dst[j] = f · src[j] for n elements.
template <int L>
TZ_INLINE void scaleRow(float* dst, const float* src, float f, size_t n) {
    using V = Vf<L>;
    const typename V::F vf = V::set1(f);
    size_t j = 0;
    for (; j + L <= n; j += L) V::storeu(dst + j, V::mul(vf, V::loadu(src + j)));
    for (; j < n; ++j) stf(dst + j, f * ldf(src + j));
}

// Value sums of N panel rows: W column vectors per row in registers.
template <int L, size_t N, size_t S>
void accumulatePanelRows(size_t n_v, size_t dv, const float* p, size_t p_stride, const float* v, size_t v_stride,
                         float* acc, size_t acc_stride) {
    // On 16 registers more than four rows go in two groups: one column
    // vector of eight rows takes a broadcast per multiply-add, and the loads
    // rather than the multiply-adds would set the pace.
    if constexpr (L == 8 && N > 4) {
        accumulatePanelRows<L, 4, S>(n_v, dv, p, p_stride, v, v_stride, acc, acc_stride);
        accumulatePanelRows<L, N - 4, S>(n_v, dv, p + 4 * p_stride, p_stride, v, v_stride, acc + 4 * acc_stride,
                                         acc_stride);
        return;
    }
    // Two column vectors per row: of eight rows on 32 registers, of four on 16.
    constexpr size_t W = 2;
    size_t j = 0;
    // The gathered values are in cache: no prefetches.
    for (; j + W * L <= dv; j += W * L)
        accumulateTile<L, N, W, float, false, S>(n_v, p, p_stride, v + j, v_stride, acc + j, acc_stride);
    if constexpr (W > 1)
        for (; j + L <= dv; j += L)
            accumulateTile<L, N, 1, float, false, S>(n_v, p, p_stride, v + j, v_stride, acc + j, acc_stride);
    for (; j < dv; ++j) accumulateColumn(N, n_v, p, p_stride, v + j, v_stride, acc + j, acc_stride);
}

template <int L, size_t MR, size_t S>
void accumulatePanel(size_t rows, size_t n_v, size_t dv, const float* p, size_t p_stride, const float* v,
                     size_t v_stride, float* acc, size_t acc_stride) {
    static_assert(MR >= 1 && MR <= 8, "panels are unrolled up to 8 rows");
    switch (rows) {
#define TZ_PANEL_CASE(n)                                                                                       \
    case n:                                                                                                    \
        if constexpr (n <= MR) accumulatePanelRows<L, n, S>(n_v, dv, p, p_stride, v, v_stride, acc, acc_stride); \
        break;
        TZ_PANEL_CASE(1)
        TZ_PANEL_CASE(2)
        TZ_PANEL_CASE(3)
        TZ_PANEL_CASE(4)
        TZ_PANEL_CASE(5)
        TZ_PANEL_CASE(6)
        TZ_PANEL_CASE(7)
        TZ_PANEL_CASE(8)
#undef TZ_PANEL_CASE
        default: break;
    }
}

// The lines of the caller's rows still to fetch, walked run by run, row by
// row, and how many go after each score tile and each row's exponentials.
struct Fetch {
    const AttnFetchRun* run;
    const AttnFetchRun* end;
    size_t per;
    size_t row = 0;
    uintptr_t line = 0, row_end = 0;

    // Lines of the runs, counting each row's partial lines at both ends.
    static size_t lines(const AttnFetchRun* r, size_t n) {
        size_t total = 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t lead = r[i].stride % 64 == 0 ? uintptr_t(r[i].data) % 64 : 63;
            total += r[i].rows * ((lead + r[i].bytes + 63) / 64);
        }
        return total;
    }

    void take(size_t n) {
        // In locals: the compiler keeps a walk through the fields in memory.
        const AttnFetchRun* r = run;
        size_t i = row;
        uintptr_t at = line, stop = row_end;
        while (n != 0 && r != end) {
            if (at < stop) {
                _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0);
                at += 64;
                --n;
            } else if (i < r->rows) {
                const uintptr_t p = uintptr_t(r->data + i * r->stride);
                at = p & ~uintptr_t(63);
                stop = p + r->bytes;
                ++i;
            } else {
                ++r;
                i = 0;
            }
        }
        run = r;
        row = i;
        line = at;
        row_end = stop;
    }

    TZ_INLINE void some() {
        if (run != end) take(per);
    }
};

// The lines of output rows [r0, r1) (clipped to the rows).
TZ_INLINE void fetchOutputs(const AttnSequenceArgs& a, size_t r0, size_t r1) {
    for (size_t i = r0; i < minSz(r1, a.rows); ++i) {
        const uintptr_t row = uintptr_t(a.out[i]);
        for (uintptr_t line = row & ~uintptr_t(63); line < row + a.dv * 4; line += 64)
            _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
    }
}

// Rows [R0, R0 + N) of one mr x nr score tile (its first VB vectors of
// keys) over query rows in place (row stride dk) and a key panel: each sum a
// fused chain over the columns in order, as in tileSums.
template <Tuning T, size_t R0, size_t N, size_t VB>
TZ_INLINE void scoreRows(size_t dk, const float* q, const float* kp, float* scores, size_t score_stride,
                         typename Vf<static_cast<int>(T.vec_lanes)>::F* vmax, bool fold) {
    constexpr int L = static_cast<int>(T.vec_lanes);
    using V = Vf<L>;
    typename V::F acc[N][VB];
    tileSums<T, true, N, VB>(dk, q + R0 * dk, dk, 1, kp, acc);
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i)
#pragma GCC unroll 16
        for (size_t v = 0; v < VB; ++v) V::storeu(scores + (R0 + i) * score_stride + v * L, acc[i][v]);
    if (fold)
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i)
#pragma GCC unroll 16
            for (size_t v = 0; v < VB; ++v) vmax[R0 + i] = V::max(acc[i][v], vmax[R0 + i]);
}

// One mr x nr tile of scores over query rows in place (row stride dk) and a
// key panel, stored: the sums of fullTile<T, true> before they are added.
// With `fold` every lane of a row is one of its keys, and the row's lanes are
// folded into its maximum vector while they are in registers (max(x, m)
// keeps m where x is NaN). Sixteen registers hold the accumulators of half
// the rows at a time; 32 hold them all. VB < nr / lanes scores the first VB
// vectors of keys alone (the others are past the block's last key).
template <Tuning T, size_t VB = T.nr / T.vec_lanes>
TZ_INLINE void scoreTile(size_t dk, const float* q, const float* kp, float* scores, size_t score_stride,
                         typename Vf<static_cast<int>(T.vec_lanes)>::F* vmax, bool fold) {
    constexpr size_t MR = T.mr;
    if constexpr (T.vec_lanes == 8 && MR % 2 == 0 && VB > 1) {
        scoreRows<T, 0, MR / 2, VB>(dk, q, kp, scores, score_stride, vmax, fold);
        scoreRows<T, MR / 2, MR / 2, VB>(dk, q, kp, scores, score_stride, vmax, fold);
    } else {
        scoreRows<T, 0, MR, VB>(dk, q, kp, scores, score_stride, vmax, fold);
    }
}

// One panel of up to mr rows (starting at row p0) over every block of its
// keys; the panel's sums live in the scratch until the last block. S: the
// score stride (attendScoreStride) when known at compile time, else 0.
template <Tuning T, size_t S>
void attendPanel(const AttnSequenceArgs& a, size_t p0, size_t pr, float* scratch, Fetch& fetch) {
    constexpr int L = static_cast<int>(T.vec_lanes);
    constexpr size_t MR = T.mr, NR = T.nr;
    using V = Vf<L>;
    const size_t dk = a.dk, dv = a.dv, kb = a.key_block, n = a.n_keys;
    const size_t sc_stride = S ? S : attendScoreStride(L, kb);
    float* qpad = scratch;
    float* sc = qpad + MR * dk;
    float* sums = sc + MR * sc_stride;
    float* acc = sums + MR * L;
    // A short panel is scored with zero rows after the real ones.
    const float* q = a.q + p0 * dk;
    if (pr < MR) {
        for (size_t i = 0; i < MR * dk; ++i) qpad[i] = i < pr * dk ? q[i] : 0.0f;
        q = qpad;
    }
    std::memset(acc, 0, pr * dv * 4);
    std::memset(sums, 0, MR * L * 4);
    // The next panel's output rows come in while this one runs.
    fetchOutputs(a, p0 + MR, p0 + 2 * MR);
    float m[MR];
    size_t lo[MR], hi[MR], plo = n, phi = 0;
    for (size_t i = 0; i < pr; ++i) {
        m[i] = -kInf;
        hi[i] = minSz(a.hi[p0 + i], n);
        lo[i] = minSz(a.lo[p0 + i], hi[i]);
        if (lo[i] < hi[i]) {
            plo = minSz(plo, lo[i]);
            phi = phi > hi[i] ? phi : hi[i];
        }
    }
    for (size_t t = plo - plo % kb; t < phi; t += kb) {
        const size_t nb = minSz(kb, n - t), c_end = minSz(nb, phi - t);
        const size_t c_begin = plo > t ? (plo - t) - (plo - t) % NR : 0;
        // Each row's keys in the block, and the whole tiles inside every
        // row's keys [f_lo, f_hi): their maxima are taken in registers.
        size_t blo[MR], bhi[MR], ilo = 0, ihi = nb;
        for (size_t i = 0; i < pr; ++i) {
            blo[i] = lo[i] > t ? minSz(lo[i] - t, nb) : 0;
            bhi[i] = hi[i] > t ? minSz(hi[i] - t, nb) : 0;
            if (blo[i] >= bhi[i]) continue;
            ilo = ilo > blo[i] ? ilo : blo[i];
            ihi = minSz(ihi, bhi[i]);
        }
        const size_t f_lo = (ilo + NR - 1) / NR * NR, f_hi = ihi - ihi % NR;
        typename V::F vmax[MR];
#pragma GCC unroll 16
        for (size_t i = 0; i < MR; ++i) vmax[i] = V::set1(-kInf);
        for (size_t c0 = c_begin; c0 < c_end; c0 += NR) {
            const float* kp = a.k_panels + (t + c0) * dk;
            // A last tile of half the keys or fewer: the other half is not
            // read (it lies past every row's keys), so it is not scored.
            constexpr size_t VB = NR / L;
            if constexpr (VB % 2 == 0) {
                if (c_end - c0 <= NR / 2) {
                    scoreTile<T, VB / 2>(dk, q, kp, sc + c0, sc_stride, vmax, false);
                    fetch.some();
                    continue;
                }
            }
            scoreTile<T>(dk, q, kp, sc + c0, sc_stride, vmax, c0 >= f_lo && c0 + NR <= f_hi);
            fetch.some();
        }
        const bool folded = f_lo < f_hi;
        size_t vlo = nb, vhi = 0;
        for (size_t i = 0; i < pr; ++i) {
            float* row = sc + i * sc_stride;
            if (blo[i] >= bhi[i]) {
                zeroRange(row, 0, nb);
                continue;
            }
            // The keys outside the folded tiles, on either side.
            float bm = folded ? maxLanesNumbers<L>(vmax[i]) : -kInf;
            const size_t e0 = folded ? minSz(bhi[i], f_lo) : bhi[i], e1 = folded ? f_hi : bhi[i];
            if (blo[i] < e0) bm = maxKeep(bm, blockMax<L>(row, blo[i], e0));
            if (e1 < bhi[i]) bm = maxKeep(bm, blockMax<L>(row, e1 > blo[i] ? e1 : blo[i], bhi[i]));
            const float m_new = maxKeep(m[i], bm);
            if (m[i] != -kInf && m_new != m[i])
                rescaleRow<L>(acc + i * dv, dv, sums + i * L, expNegScalar<L>(m[i] - m_new));
            m[i] = m_new;
            expBlockRow<L>(row, blo[i], bhi[i], nb, m_new, sums + i * L);
            fetch.some();
            vlo = minSz(vlo, blo[i]);
            vhi = vhi > bhi[i] ? vhi : bhi[i];
        }
        if (vlo < vhi)
            accumulatePanel<L, MR, S>(pr, vhi - vlo, dv, sc + vlo, sc_stride, a.v + (t + vlo) * dv, dv, acc, dv);
    }
    for (size_t i = 0; i < pr; ++i) {
        const float l = laneSum<L>(V::loadu(sums + i * L));
        a.m[p0 + i] = m[i];
        a.l[p0 + i] = l;
        float* out = a.out[p0 + i];
        if (lo[i] < hi[i]) scaleRow<L>(out, acc + i * dv, 1.0f / l, dv);
        else zeroRange(out, 0, dv);
    }
}

// The packed score path; Fused takes fused multiply-adds in the full tiles.
template <Tuning T, bool Fused>
void packedScores(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t q_stride, const float* k,
                  size_t k_stride, const float* k_packed, float* q_packed, float* scores, size_t score_stride) {
    static_assert(T.nr % T.vec_lanes == 0, "key tile must be whole vectors");
    constexpr size_t MR = T.mr;
    constexpr size_t NR = T.nr;
    if (m_q == 0) return;
    if (k_dim != 0) packPanels<MR>(m_q, k_dim, q, q_stride, q_packed);
    if (n_k == 0) return;
    if constexpr (Fused) {
        // Edge rows and keys go to the grouped kernel instead of scalar sums.
        constexpr int L = static_cast<int>(T.vec_lanes);
        const size_t r_full = m_q - m_q % MR, c_full = n_k - n_k % NR;
        for (size_t r0 = 0; r0 < r_full; r0 += MR)
            for (size_t c0 = 0; c0 < c_full; c0 += NR)
                fullTile<T, true>(k_dim, q_packed + r0 * k_dim, k_packed + c0 * k_dim, scores + r0 * score_stride + c0,
                                  score_stride);
        groupedScores<L>(r_full, n_k - c_full, k_dim, q, q_stride, k + c_full * k_stride, k_stride, scores + c_full,
                         score_stride);
        groupedScores<L>(m_q - r_full, n_k, k_dim, q + r_full * q_stride, q_stride, k, k_stride,
                         scores + r_full * score_stride, score_stride);
        return;
    }
    for (size_t r0 = 0; r0 < m_q; r0 += MR) {
        for (size_t c0 = 0; c0 < n_k; c0 += NR) {
            if (r0 + MR <= m_q && c0 + NR <= n_k) {
                fullTile<T, Fused>(k_dim, q_packed + (r0 / MR) * MR * k_dim, k_packed + (c0 / NR) * NR * k_dim,
                                   scores + r0 * score_stride + c0, score_stride);
                continue;
            }
            const size_t r_end = minSz(r0 + MR, m_q);
            const size_t c_end = minSz(c0 + NR, n_k);
            for (size_t r = r0; r < r_end; ++r) {
                const float* qr = q + r * q_stride;
                for (size_t c = c0; c < c_end; ++c) {
                    const float* kr = k + c * k_stride;
                    float s = 0.0f;
                    for (size_t kk = 0; kk < k_dim; ++kk) s = s + ldf(qr + kk) * ldf(kr + kk);
                    float* dst = scores + r * score_stride + c;
                    stf(dst, ldf(dst) + s);
                }
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernel

template <Tuning T>
void Kernel<T>::packQBlock(size_t rows, size_t cols, const float* src, size_t, size_t src_stride,
                           float* dst, size_t) {
    packPanels<T.mr>(rows, cols, src, src_stride, dst);
}

template <Tuning T>
void Kernel<T>::packKBlock(size_t rows, size_t cols, const float* src, size_t, size_t src_stride,
                           float* dst, size_t) {
    packPanels<T.nr>(rows, cols, src, src_stride, dst);
}

template <Tuning T>
void Kernel<T>::calcScoresF32(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t,
                              size_t q_stride, const float* k, size_t, size_t k_stride,
                              const float* k_packed, size_t, float* q_packed, size_t,
                              float* scores, size_t, size_t score_stride) {
    packedScores<T, false>(m_q, n_k, k_dim, q, q_stride, k, k_stride, k_packed, q_packed, scores, score_stride);
}

template <Tuning T>
void Kernel<T>::calcScoresFusedF32(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t,
                                   size_t q_stride, const float* k, size_t, size_t k_stride,
                                   const float* k_packed, size_t, float* q_packed, size_t,
                                   float* scores, size_t, size_t score_stride) {
    packedScores<T, true>(m_q, n_k, k_dim, q, q_stride, k, k_stride, k_packed, q_packed, scores, score_stride);
}

template <Tuning T>
void Kernel<T>::calcScoresGroupedF32(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t,
                                     size_t q_stride, const float* k, size_t, size_t k_stride,
                                     float* scores, size_t, size_t score_stride) {
    groupedScores<static_cast<int>(T.vec_lanes)>(m_q, n_k, k_dim, q, q_stride, k, k_stride, scores, score_stride);
}

template <Tuning T>
void Kernel<T>::calcScoresGroupedF16(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t,
                                     size_t q_stride, const uint16_t* k, size_t, size_t k_stride,
                                     float* scores, size_t, size_t score_stride) {
    groupedScores<static_cast<int>(T.vec_lanes)>(m_q, n_k, k_dim, q, q_stride, k, k_stride, scores, score_stride);
}

template <Tuning T>
void Kernel<T>::calcScoresNarrowF32(size_t m_q, size_t n_k, size_t k_dim, const float* q, size_t,
                                    size_t q_stride, const float* k, size_t, size_t k_stride,
                                    float* scores, size_t, size_t score_stride) {
    constexpr int L = static_cast<int>(T.vec_lanes);
    for (size_t r0 = 0; r0 < m_q; r0 += 8) {
        const float* qb = q + r0 * q_stride;
        float* sb = scores + r0 * score_stride;
        switch (minSz(8, m_q - r0)) {
            case 1: narrowRows<L, 1>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride); break;
            case 2: narrowRows<L, 2>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride); break;
            case 3: narrowRows<L, 3>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride); break;
            case 4: narrowRows<L, 4>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride); break;
            case 5: narrowRows<L, 5>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride); break;
            case 6: narrowRows<L, 6>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride); break;
            case 7: narrowRows<L, 7>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride); break;
            default: narrowRows<L, 8>(n_k, k_dim, qb, q_stride, k, k_stride, sb, score_stride); break;
        }
    }
}

template <Tuning T>
void Kernel<T>::accumulateValuesF32(size_t m_tile, size_t n_v, size_t dv, const float* scores,
                                    size_t, size_t score_stride, const float* v, size_t,
                                    size_t v_stride, float* acc, size_t, size_t acc_stride) {
    constexpr int L = static_cast<int>(T.vec_lanes);
    constexpr size_t MRA = T.mr_acc;
    static_assert(MRA >= 1 && MRA <= 8, "accumulator rows are unrolled up to 8");
    if (dv == 0) return;
    size_t j = 0;
    for (; j + L <= dv; j += L) {
        for (size_t rb = 0; rb < m_tile; rb += MRA) {
            const float* sb = scores + rb * score_stride;
            float* ab = acc + rb * acc_stride + j;
            const float* vb = v + j;
            switch (minSz(MRA, m_tile - rb)) {
                case 1: accumulateBlock<L, 1>(n_v, sb, score_stride, vb, v_stride, ab, acc_stride); break;
                case 2: accumulateBlock<L, 2>(n_v, sb, score_stride, vb, v_stride, ab, acc_stride); break;
                case 3: accumulateBlock<L, 3>(n_v, sb, score_stride, vb, v_stride, ab, acc_stride); break;
                case 4: accumulateBlock<L, 4>(n_v, sb, score_stride, vb, v_stride, ab, acc_stride); break;
                case 5: accumulateBlock<L, 5>(n_v, sb, score_stride, vb, v_stride, ab, acc_stride); break;
                case 6: accumulateBlock<L, 6>(n_v, sb, score_stride, vb, v_stride, ab, acc_stride); break;
                case 7: accumulateBlock<L, 7>(n_v, sb, score_stride, vb, v_stride, ab, acc_stride); break;
                default: accumulateBlock<L, 8>(n_v, sb, score_stride, vb, v_stride, ab, acc_stride); break;
            }
        }
    }
    for (; j < dv; ++j) accumulateColumn(m_tile, n_v, scores, score_stride, v + j, v_stride, acc + j, acc_stride);
}

template <Tuning T>
void Kernel<T>::accumulateValuesFusedF32(size_t m_tile, size_t n_v, size_t dv, const float* scores, size_t,
                                         size_t score_stride, const float* v, size_t, size_t v_stride,
                                         float* acc, size_t, size_t acc_stride) {
    accumulateFused<static_cast<int>(T.vec_lanes)>(m_tile, n_v, dv, scores, score_stride, v, v_stride, acc,
                                                    acc_stride);
}

template <Tuning T>
void Kernel<T>::accumulateValuesFusedF16(size_t m_tile, size_t n_v, size_t dv, const float* scores, size_t,
                                         size_t score_stride, const uint16_t* v, size_t, size_t v_stride,
                                         float* acc, size_t, size_t acc_stride) {
    accumulateFused<static_cast<int>(T.vec_lanes)>(m_tile, n_v, dv, scores, score_stride, v, v_stride, acc,
                                                    acc_stride);
}

template <Tuning T>
void Kernel<T>::attendSequenceF32(const AttnSequenceArgs& a) {
    // Scores past a row's keys are read before they are masked: the
    // scratch holds numbers there (up to a vector past the block; the rest
    // of a row's stride is never read).
    const size_t stride = attendScoreStride(T.vec_lanes, a.key_block);
    float* sc = a.scratch + T.mr * a.dk;
    for (size_t r = 0; r < T.mr; ++r)
        for (size_t i = 0; i < a.key_block + T.vec_lanes; ++i) sc[r * stride + i] = 0.0f;
    // Spread over the score tiles and the rows' exponentials, as if each row
    // saw every key.
    const size_t blocks = ceilDiv(a.n_keys, a.key_block);
    const size_t slots = ceilDiv(a.rows, T.mr) * ceilDiv(a.n_keys, T.nr) + a.rows * blocks;
    const size_t runs = a.fetch ? a.fetch_runs : 0, lines = Fetch::lines(a.fetch, runs);
    Fetch fetch{a.fetch, a.fetch + runs, slots ? ceilDiv(lines, slots) : 0};
    // Blocks up to 256 keys get a score stride fixed at compile time.
    constexpr size_t L = T.vec_lanes;
    fetchOutputs(a, 0, T.mr);
    for (size_t p0 = 0; p0 < a.rows; p0 += T.mr) {
        const size_t pr = minSz(T.mr, a.rows - p0);
        if (stride == 32 + L) attendPanel<T, 32 + L>(a, p0, pr, a.scratch, fetch);
        else if (stride == 128 + L) attendPanel<T, 128 + L>(a, p0, pr, a.scratch, fetch);
        else if (stride == 256 + L) attendPanel<T, 256 + L>(a, p0, pr, a.scratch, fetch);
        else attendPanel<T, 0>(a, p0, pr, a.scratch, fetch);
    }
    fetch.take(SIZE_MAX);
}

template <Tuning T>
float Kernel<T>::expSoftmax(float x) {
    if (x == -kInf) return 0.0f;
    if (!(x < kInf)) return kInf;  // +inf or NaN
    return expApproxF32(clampF32(x, -20.0f, 0.0f));
}

// ---------------------------------------------------------------------------
// RangedOps

template <int L>
void RangedOps<L>::rowMaxF32(const float* scores, size_t, size_t m_tile, size_t tn, float* row_max,
                             size_t) {
    for (size_t r = 0; r < m_tile; ++r) stf(row_max + r, maxRange<L>(scores + r * tn, 0, tn, -kInf));
}

template <int L>
void RangedOps<L>::expNormalizeScoresF32(float* scores, size_t, size_t m_tile, size_t tn,
                                         const float* row_max, size_t, float* row_sum, size_t) {
    for (size_t r = 0; r < m_tile; ++r) {
        float s = expRange<L>(scores + r * tn, 0, tn, ldf(row_max + r));
        stf(row_sum + r, ldf(row_sum + r) + s);
    }
}

template <int L>
void RangedOps<L>::rowMaxRangeF32(const float* scores, size_t, size_t rows, size_t score_stride,
                                  const uint32_t* lo, size_t, const uint32_t* hi, size_t,
                                  float* row_max, size_t) {
    for (size_t r = 0; r < rows; ++r) {
        const size_t l = lo[r];
        const size_t h = hi[r];
        if (l >= h) continue;
        stf(row_max + r, maxRange<L>(scores + r * score_stride, l, h, ldf(row_max + r)));
    }
}

template <int L>
void RangedOps<L>::expNormalizeRangeF32(float* scores, size_t, size_t rows, size_t score_stride,
                                        size_t tn, const uint32_t* lo, size_t, const uint32_t* hi,
                                        size_t, const float* row_max, size_t, float* row_sum,
                                        size_t) {
    for (size_t r = 0; r < rows; ++r) {
        const size_t l = lo[r];
        const size_t c0 = minSz(l, tn);
        const size_t c1 = minSz(hi[r], tn);
        float* row = scores + r * score_stride;
        // Columns outside the range become 0 so the value pass can run over
        // the whole block.
        zeroRange(row, 0, c0);
        zeroRange(row, c1, tn);
        if (c1 <= l) continue;
        float s = expRange<L>(row, c0, c1, ldf(row_max + r));
        stf(row_sum + r, ldf(row_sum + r) + s);
    }
}

template <int L>
void RangedOps<L>::softCapRangeF32(float* scores, size_t, size_t rows, size_t score_stride,
                                   const uint32_t* lo, size_t, const uint32_t* hi, size_t,
                                   float cap) {
    using V = Vf<L>;
    const float inv = 1.0f / cap;
    const typename V::F vcap = V::set1(cap);
    const typename V::F vinv = V::set1(inv);
    for (size_t r = 0; r < rows; ++r) {
        const size_t h = hi[r];
        size_t c = lo[r];
        float* row = scores + r * score_stride;
        for (; c + L <= h; c += L)
            V::storeu(row + c, V::mul(vcap, tanhApproxVecF32<L>(V::mul(V::loadu(row + c), vinv))));
        for (; c < h; ++c) stf(row + c, cap * tanhApproxF32(ldf(row + c) * inv));
    }
}

template <int L>
void RangedOps<L>::rescaleRowsF32(float* acc, size_t, size_t rows, size_t dv, size_t acc_stride,
                                  const float* factors, size_t) {
    using V = Vf<L>;
    for (size_t r = 0; r < rows; ++r) {
        const float f = ldf(factors + r);
        if (f == 1.0f) continue;
        float* row = acc + r * acc_stride;
        const typename V::F vf = V::set1(f);
        size_t j = 0;
        for (; j + L <= dv; j += L) V::storeu(row + j, V::mul(V::loadu(row + j), vf));
        for (; j < dv; ++j) stf(row + j, ldf(row + j) * f);
    }
}

template struct Kernel<kBuildTuning>;
template struct RangedOps<static_cast<int>(kBuildTuning.vec_lanes)>;

}  // namespace tazu::TAZU_KNS::attention
