/*
 * Normalises rows in two passes: the statistics functions add into floats the caller owns, and the
 * apply functions use the mu and inv the caller has derived from them. Tile functions step through
 * rows packed back to back, while line functions walk the runs of one row; both families share the
 * row helpers statsRow, centredRow and applyRow. The public functions turn dtype, mode and
 * streaming into template arguments, so the element loops do not test them. Nothing is kept
 * between calls, and the totals must be set to zero before a row's first tile.
 */
#include "backend/cpu/kernels/norm.h"

#include "backend/cpu/kernels/simd.h"
#include "backend/cpu/kernels/stream_store.h"

namespace tazu::TAZU_KNS::layernorm {
namespace {


// Half selects f16 storage; i counts elements, not bytes, so one loop index serves both types and
// the arithmetic after the load is f32.
template <bool Half>
TZ_INLINE __m256 ld8(const void* p, size_t i) {
    if constexpr (Half) return ld8F16(p, i);
    else return ld8F32(p, i);
}
template <bool Half>
TZ_INLINE float ld1(const void* p, size_t i) {
    if constexpr (Half) return ldF16(p, i);
    else return ldF32(p, i);
}
template <bool Half>
TZ_INLINE void st8(void* p, size_t i, __m256 v) {
    if constexpr (Half) st8F16(p, i, v);
    else st8F32(p, i, v);
}
template <bool Half>
TZ_INLINE void st1(void* p, size_t i, float v) {
    if constexpr (Half) stF16(p, i, v);
    else stF32(p, i, v);
}

// Adds one row's sum and sum of squares (n elements at p) into *sum and
// *sumsq, or only the one asked for.
template <bool Half, bool WithSum = true, bool WithSq = true>
TZ_INLINE void statsRow(const uint8_t* p, size_t n, float* sum, float* sumsq) {
    // Rounds n down to a multiple of 8: n = 21 gives 16, leaving elements 16 to 20 to the scalar
    // loop. With n below 8 the vector loop is skipped and the lane sums start at zero.
    const size_t vec_end = n & ~size_t(7);
    __m256 s = _mm256_setzero_ps();
    __m256 q = _mm256_setzero_ps();
    size_t c = 0;
    for (; c < vec_end; c += 8) {
        const __m256 v = ld8<Half>(p, c);
        if constexpr (WithSum) s = _mm256_add_ps(s, v);
        if constexpr (WithSq) q = _mm256_add_ps(q, _mm256_mul_ps(v, v));
    }
    // The tail continues from the reduced lanes, and the caller's total joins last. Float addition
    // is not associative, so another order could change the result's last bits.
    float acc_s = WithSum ? sumLanesInOrder(s) : 0.0f;
    float acc_q = WithSq ? sumLanesInOrder(q) : 0.0f;
    for (; c < n; ++c) {
        const float v = ld1<Half>(p, c);
        acc_s = acc_s + v;
        acc_q = acc_q + v * v;
    }
    // The pointer of a sum not asked for is not dereferenced, which lets the line functions pass
    // nullptr for it.
    if constexpr (WithSum) *sum = acc_s + *sum;
    if constexpr (WithSq) *sumsq = acc_q + *sumsq;
}

template <bool Half>
void accumulateImpl(const BufferViewConst& xv, float* sums, float* sums_sq) {
    const size_t rows = xv.layout.shape[0];
    const size_t cols = xv.layout.shape[1];
    for (size_t r = 0; r < rows; ++r) statsRow<Half>(xv.bytes + r * cols * (Half ? 2 : 4), cols, &sums[r], &sums_sq[r]);
}

// Adds one row's sum of squared deviations from mu into *sumsq.
template <bool Half>
TZ_INLINE void centredRow(const uint8_t* p, size_t n, float mu, float* sumsq) {
    const size_t vec_end = n & ~size_t(7);
    const __m256 mv = _mm256_set1_ps(mu);
    __m256 q = _mm256_setzero_ps();
    size_t c = 0;
    for (; c < vec_end; c += 8) {
        // Subtracting mu before squaring keeps the terms small, so mu must already be the finished
        // mean of the whole row, not of this tile.
        const __m256 d = _mm256_sub_ps(ld8<Half>(p, c), mv);
        q = _mm256_add_ps(q, _mm256_mul_ps(d, d));
    }
    float acc_q = sumLanesInOrder(q);
    for (; c < n; ++c) {
        const float d = ld1<Half>(p, c) - mu;
        acc_q = acc_q + d * d;
    }
    *sumsq = acc_q + *sumsq;
}

template <bool Half>
void centredImpl(const BufferViewConst& xv, const float* mu, float* sums_sq) {
    const size_t rows = xv.layout.shape[0];
    const size_t cols = xv.layout.shape[1];
    for (size_t r = 0; r < rows; ++r) centredRow<Half>(xv.bytes + r * cols * (Half ? 2 : 4), cols, mu[r], &sums_sq[r]);
}

// One row of n elements: out = n(x) * gamma + beta; f32 results streamed
// past the caches when Stream.
template <bool Half, bool Rms, bool Stream = false>
TZ_INLINE void applyRow(uint8_t* out, const uint8_t* x, const uint8_t* gamma, const uint8_t* beta, size_t n, float m,
                        float iv) {
    // Only the f32 branch below has a streaming store; an f16 instance would ignore the flag.
    static_assert(!(Half && Stream));
    const __m256 mv = _mm256_set1_ps(m);
    const __m256 ivv = _mm256_set1_ps(iv);
    // Handles the elements outside whole vectors with the same formula as the vector loop. With
    // Rms, m is not used.
    auto one = [&](size_t c) {
        const float xs = ld1<Half>(x, c);
        const float nv = Rms ? xs * iv : (xs - m) * iv;
        st1<Half>(out, c, nv * ld1<Half>(gamma, c) + ld1<Half>(beta, c));
    };
    size_t c = 0;
    // Streaming vector stores need an aligned address, so the leading elements are written singly.
    // The head must not exceed n, or n - c below would wrap.
    if constexpr (Stream)
        for (const size_t head = streamHead(out, n); c < head; ++c) one(c);
    // Counts whole vectors from the end of the head: n = 30 with a head of 3 gives 3 + 24 = 27,
    // leaving elements 27 to 29 to the tail.
    const size_t vec_end = c + ((n - c) & ~size_t(7));
    for (; c < vec_end; c += 8) {
        const __m256 xv = ld8<Half>(x, c);
        const __m256 nv = Rms ? _mm256_mul_ps(xv, ivv) : _mm256_mul_ps(_mm256_sub_ps(xv, mv), ivv);
        const __m256 y = _mm256_add_ps(_mm256_mul_ps(nv, ld8<Half>(gamma, c)), ld8<Half>(beta, c));
        if constexpr (Half) st8<Half>(out, c, y);
        else put8F32<Stream>(out, c, y);
    }
    for (; c < n; ++c) one(c);
}

template <bool Half, bool Rms>
void applyImpl(size_t rows, const float* mu, const float* inv, const BufferViewMut& ov, const uint8_t* x,
               const uint8_t* gamma, const uint8_t* beta) {
    const size_t cols = ov.layout.shape[1];
    const size_t row_bytes = cols * (Half ? 2 : 4);
    // Every row uses the same gamma and beta. In rmsnorm mu is not read.
    for (size_t r = 0; r < rows; ++r)
        applyRow<Half, Rms>(ov.bytes + r * row_bytes, x + r * row_bytes, gamma, beta, cols, Rms ? 0.0f : mu[r], inv[r]);
}

}  // namespace

void accumulateStats(const BufferViewConst& xv, float* sums, float* sums_sq) {
    if (xv.dtype == DType::f32) accumulateImpl<false>(xv, sums, sums_sq);
    else accumulateImpl<true>(xv, sums, sums_sq);
}

void accumulateCentredSq(const BufferViewConst& xv, const float* mu, float* sums_sq) {
    if (xv.dtype == DType::f32) centredImpl<false>(xv, mu, sums_sq);
    else centredImpl<true>(xv, mu, sums_sq);
}

void applyNorm(Mode mode, const float* mu, size_t mu_len, const float* inv, size_t inv_len,
               const BufferViewMut& ov, const uint8_t* x_bytes, const uint8_t* gamma, const uint8_t* beta) {
    // mu_len limits the rows in rmsnorm too, so a mu_len of 0 leaves the whole tile untouched in
    // either mode.
    const size_t rows = minSz(minSz(mu_len, inv_len), ov.layout.shape[0]);
    const bool f32 = ov.dtype == DType::f32;
    const bool rms = mode == Mode::rmsnorm;
    if (f32) {
        if (rms) applyImpl<false, true>(rows, mu, inv, ov, x_bytes, gamma, beta);
        else applyImpl<false, false>(rows, mu, inv, ov, x_bytes, gamma, beta);
    } else {
        if (rms) applyImpl<true, true>(rows, mu, inv, ov, x_bytes, gamma, beta);
        else applyImpl<true, false>(rows, mu, inv, ov, x_bytes, gamma, beta);
    }
}

void lineSumF32(const LineRuns& line, float* sum) {
    // Each run reduces its own lanes and tail before joining *sum, so the cuts between runs affect
    // rounding: runs of 12 and 20 do not add in the order one run of 32 does.
    for (size_t k = 0; k < line.count; ++k) statsRow<false, true, false>(line.x[k], line.lens[k], sum, nullptr);
}

void lineSumSqF32(const LineRuns& line, float* sumsq) {
    for (size_t k = 0; k < line.count; ++k) statsRow<false, false, true>(line.x[k], line.lens[k], nullptr, sumsq);
}

void lineCentredSqF32(const LineRuns& line, float mu, float* sumsq) {
    for (size_t k = 0; k < line.count; ++k) centredRow<false>(line.x[k], line.lens[k], mu, sumsq);
}

namespace {

template <bool Rms, bool Stream>
void lineApplyImpl(float mu, float inv, const LineRuns& line) {
    for (size_t k = 0; k < line.count; ++k) {
        // The later row is assumed to have the same run lengths as this one. Without streaming,
        // fetch_out must be set whenever fetch_x is. One request goes out per 64 bytes: 40
        // elements are 160 bytes, asked for at offsets 0, 64 and 128.
        if (line.fetch_x)
            for (size_t off = 0; off < line.lens[k] * 4; off += 64) {
                __builtin_prefetch(line.fetch_x[k] + off, 0, 3);
                // A streamed output line is never read: fetching it would only cost.
                if constexpr (!Stream) __builtin_prefetch(line.fetch_out[k] + off, 1, 3);
            }
        applyRow<false, Rms, Stream>(line.out[k], line.x[k], line.gamma[k], line.beta[k], line.lens[k],
                                     Rms ? 0.0f : mu, inv);
    }
}

}  // namespace

void lineApplyF32(Mode mode, float mu, float inv, const LineRuns& line) {
    const bool rms = mode == Mode::rmsnorm;
    if (line.stream) {
        if (rms) lineApplyImpl<true, true>(mu, inv, line);
        else lineApplyImpl<false, true>(mu, inv, line);
    } else {
        if (rms) lineApplyImpl<true, false>(mu, inv, line);
        else lineApplyImpl<false, false>(mu, inv, line);
    }
}

}  // namespace tazu::TAZU_KNS::layernorm
