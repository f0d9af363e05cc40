// q8_0 matrix-vector kernels on K-major weights, read in place.
//
// matvecQ8_0KMajor (up to 16 rows, whole K): per block and column the 32
// weights are dequantised once (scale · value, rounded) and serve every row;
// a row's block product is a fused multiply-add chain over the chunks, its
// lanes summed in order into a scalar accumulator.
//
// matvecQ8_0KMajorAccumulate (one row, K in ranges, caller-held
// accumulators): the f32 form keeps one L-lane vector per column across all
// blocks; the int8 forms quantise A per block and keep 8 integer-exact group
// sums per column, scaled and added per block.
#include <cstring>

#include "backend/cpu/kernels/quant_int8.h"
#include "backend/cpu/kernels/quant_kernels.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matvec_q {

namespace {

constexpr size_t QB = qi8::kQ8BlockBytes;

// Bytes of n columns by k/32 blocks of K-major q8_0 weights, or false.
TZ_INLINE bool weightBytes(size_t k, size_t n, size_t* out) {
    size_t blocks;
    return mulOk(n, k / 32, &blocks) && mulOk(blocks, QB, out);
}

template <int L>
void wholeK(const MatMulParams& p, uint8_t* c, const uint8_t* a, const uint8_t* b) {
    using V = Vf<L>;
    using T = typename V::F;
    constexpr int CH = 32 / L;
    const size_t m = p.m, n = p.n, k = p.k, kb_n = k / 32;
    for (size_t j0 = 0; j0 < n; j0 += NT) {
        const size_t cols = minSz(NT, n - j0);
        float acc[MAX_DIRECT_M][NT];
        for (size_t r = 0; r < m; ++r)
            for (size_t jj = 0; jj < cols; ++jj) acc[r][jj] = 0.0f;
        for (size_t kb = 0; kb < kb_n; ++kb) {
            const uint8_t* row = b + (kb * n + j0) * QB;
            for (size_t jj = 0; jj < cols; ++jj) {
                const uint8_t* blk = row + jj * QB;
                const T d = V::set1(halfToFloat(ldh(blk)));
                T bf[CH];
#pragma GCC unroll 8
                for (int ch = 0; ch < CH; ++ch) bf[ch] = V::mul(d, V::fromI8(blk + 2 + ch * L));
                for (size_t r = 0; r < m; ++r) {
                    const uint8_t* ar = a + (r * k + kb * 32) * 4;
                    T t = V::fma(V::loadu(ar), bf[0], V::zero());
#pragma GCC unroll 8
                    for (int ch = 1; ch < CH; ++ch) t = V::fma(V::loadu(ar + ch * L * 4), bf[ch], t);
                    acc[r][jj] += laneSum<L>(t);
                }
            }
        }
        for (size_t r = 0; r < m; ++r)
            for (size_t jj = 0; jj < cols; ++jj)
                storeScaled(c + (r * n + j0 + jj) * 4, acc[r][jj], p.alpha, p.beta);
    }
}

// f32 form: lane vectors per column, kept in the scratch between calls.
template <int L>
void accumulateF32(const MatMulParams& p, uint8_t* c, const uint8_t* a, const uint8_t* b, uint8_t* scratch,
                   bool first, bool last) {
    using V = Vf<L>;
    using T = typename V::F;
    constexpr int CH = 32 / L;
    const size_t n = p.n, kb_n = p.k / 32;
    for (size_t j0 = 0; j0 < n; j0 += NT) {
        const size_t cols = minSz(NT, n - j0);
        T vacc[NT];
        for (size_t jj = 0; jj < cols; ++jj)
            vacc[jj] = first ? V::zero() : V::loadu(scratch + (j0 + jj) * L * 4);
        for (size_t kb = 0; kb < kb_n; ++kb) {
            T av[CH];
#pragma GCC unroll 8
            for (int ch = 0; ch < CH; ++ch) av[ch] = V::loadu(a + (kb * 32 + ch * L) * 4);
            const uint8_t* row = b + (kb * n + j0) * QB;
            for (size_t jj = 0; jj < cols; ++jj) {
                const uint8_t* blk = row + jj * QB;
                const T d = V::set1(halfToFloat(ldh(blk)));
#pragma GCC unroll 8
                for (int ch = 0; ch < CH; ++ch)
                    vacc[jj] = V::fma(av[ch], V::mul(d, V::fromI8(blk + 2 + ch * L)), vacc[jj]);
            }
        }
        for (size_t jj = 0; jj < cols; ++jj) {
            if (last) storeScaled(c + (j0 + jj) * 4, laneSum<L>(vacc[jj]), p.alpha, p.beta);
            else V::storeu(scratch + (j0 + jj) * L * 4, vacc[jj]);
        }
    }
}

// One prepared A block: its signed bytes, its scale and the offset
// correction (128 times the sum of each group of four).
struct PreparedBlock {
    __m256i qa, corr;
    float scale;
};

template <QuantDot E>
TZ_INLINE PreparedBlock prepareBlock(const uint8_t* a, uint8_t* pb, bool prepare) {
    PreparedBlock r;
    if (prepare) {
        r.scale = qi8::quantizeBlock(a, reinterpret_cast<int8_t*>(pb));
        stf(pb + 32, r.scale);
    } else {
        r.scale = ldf(pb + 32);
    }
    r.qa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb));
    r.corr = qi8::kSignedQ8<E> ? _mm256_setzero_si256() : qi8::groupSums128<E>(r.qa);
    return r;
}

// The scaled group sums of one weight block against a prepared A block.
template <QuantDot E>
TZ_INLINE __m256 blockProduct(const uint8_t* blk, const PreparedBlock& a) {
    const float s = a.scale * halfToFloat(ldh(blk));
    const __m256i w = qi8::q8Operand<E>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2)));
    const __m256i dot = _mm256_sub_epi32(qi8::dotQ8<E>(_mm256_setzero_si256(), w, a.qa), a.corr);
    return _mm256_mul_ps(_mm256_cvtepi32_ps(dot), _mm256_set1_ps(s));
}

// int8 forms: weights + 128 (unsigned) times the signed quantised A; the
// group sums of A times 128 take the offset back out exactly (the AVX2 form
// multiplies the signed weights directly). Block rows go in pairs, each
// column's accumulator taking both in K order while it is in registers.
template <QuantDot E>
void accumulateI8(const MatMulParams& p, uint8_t* c, const uint8_t* a, const uint8_t* b, uint8_t* scratch,
                  uint8_t* prepared, bool prepare, bool first, bool last) {
    const size_t n = p.n, kb_n = p.k / 32;
    if (first && n > 0) std::memset(scratch, 0, 32 * n);
    size_t kb = 0;
    for (; kb + 2 <= kb_n; kb += 2) {
        const PreparedBlock a0 = prepareBlock<E>(a + kb * 128, prepared + kb * kPreparedBlockBytes, prepare);
        const PreparedBlock a1 =
            prepareBlock<E>(a + (kb + 1) * 128, prepared + (kb + 1) * kPreparedBlockBytes, prepare);
        const uint8_t* row0 = b + kb * n * QB;
        const uint8_t* row1 = row0 + n * QB;
#pragma GCC unroll 2
        for (size_t j = 0; j < n; ++j) {
            float* accp = reinterpret_cast<float*>(scratch + 32 * j);
            __m256 acc = _mm256_add_ps(_mm256_loadu_ps(accp), blockProduct<E>(row0 + j * QB, a0));
            acc = _mm256_add_ps(acc, blockProduct<E>(row1 + j * QB, a1));
            _mm256_storeu_ps(accp, acc);
        }
    }
    if (kb < kb_n) {
        const PreparedBlock a0 = prepareBlock<E>(a + kb * 128, prepared + kb * kPreparedBlockBytes, prepare);
        const uint8_t* row0 = b + kb * n * QB;
        for (size_t j = 0; j < n; ++j) {
            float* accp = reinterpret_cast<float*>(scratch + 32 * j);
            _mm256_storeu_ps(accp, _mm256_add_ps(_mm256_loadu_ps(accp), blockProduct<E>(row0 + j * QB, a0)));
        }
    }
    if (!last) return;
    for (size_t j = 0; j < n; ++j)
        storeScaled(c + j * 4, laneSum<8>(_mm256_loadu_ps(reinterpret_cast<float*>(scratch + 32 * j))),
                            p.alpha, p.beta);
}

}  // namespace

template <int L, QuantDot E>
ErrCode MatvecKernel<L, E>::matvecQ8_0KMajor(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a,
                                             size_t a_len, const uint8_t* b, size_t b_len) {
    if (p.m == 0) return kOk;
    if (p.k % 32 != 0) return kInvalid;
    size_t need;
    if (!mulOk(p.m, p.n, &need) || c_len / 4 < need) return kInvalid;
    if (!mulOk(p.m, p.k, &need) || a_len / 4 < need) return kInvalid;
    if (p.m > MAX_DIRECT_M) return kInvalid;
    if (!weightBytes(p.k, p.n, &need) || b_len < need) return kInvalid;
    if (p.n == 0) return kOk;
    wholeK<L>(p, c, a, b);
    return kOk;
}

template <int L, QuantDot E>
ErrCode MatvecKernel<L, E>::matvecQ8_0KMajorAccumulate(MatMulParams p, uint8_t* c, size_t c_len,
                                                       const uint8_t* a, size_t a_len, const uint8_t* b,
                                                       size_t b_len, uint8_t* scratch, size_t scratch_len,
                                                       uint8_t* prepared, size_t prepared_len, bool prepare,
                                                       bool first, bool last) {
    if (p.m != 1 || p.k % 32 != 0) return kInvalid;
    constexpr bool kInt8 = E != QuantDot::f32;
    // Accumulator bytes per column: L lanes of f32, or 8 group sums.
    constexpr size_t kAccBytes = kInt8 ? 32 : size_t(L) * 4;
    size_t need;
    if (!mulOk(p.n, kAccBytes, &need) || scratch_len < need || a_len / 4 < p.k) return kInvalid;
    if (kInt8 && prepared_len < p.k / 32 * kPreparedBlockBytes) return kInvalid;
    if (!weightBytes(p.k, p.n, &need) || b_len < need) return kInvalid;
    if (last && c_len / 4 < p.n) return kInvalid;
    if constexpr (kInt8) {
        accumulateI8<E>(p, c, a, b, scratch, prepared, prepare, first, last);
    } else {
        (void)prepared;
        (void)prepare;
        if (p.n == 0) return kOk;
        accumulateF32<L>(p, c, a, b, scratch, first, last);
    }
    return kOk;
}

#define TZ_INST(L, E) template struct MatvecKernel<L, E>;
TZ_QMATVEC_INSTANCES(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::matvec_q
