#include "backend/cpu/kernels/norm.h"

#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::layernorm {
namespace {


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

template <bool Half>
void accumulateImpl(const BufferViewConst& xv, float* sums, float* sums_sq) {
    const size_t rows = xv.layout.shape[0];
    const size_t cols = xv.layout.shape[1];
    const size_t vec_end = cols & ~size_t(7);
    for (size_t r = 0; r < rows; ++r) {
        const size_t base = r * cols;
        __m256 s = _mm256_setzero_ps();
        __m256 q = _mm256_setzero_ps();
        size_t c = 0;
        for (; c < vec_end; c += 8) {
            const __m256 v = ld8<Half>(xv.bytes, base + c);
            s = _mm256_add_ps(s, v);
            q = _mm256_add_ps(q, _mm256_mul_ps(v, v));
        }
        float acc_s = sumLanesInOrder(s);
        float acc_q = sumLanesInOrder(q);
        for (; c < cols; ++c) {
            const float v = ld1<Half>(xv.bytes, base + c);
            acc_s = acc_s + v;
            acc_q = acc_q + v * v;
        }
        sums[r] = acc_s + sums[r];
        sums_sq[r] = acc_q + sums_sq[r];
    }
}

template <bool Half>
void centredImpl(const BufferViewConst& xv, const float* mu, float* sums_sq) {
    const size_t rows = xv.layout.shape[0];
    const size_t cols = xv.layout.shape[1];
    const size_t vec_end = cols & ~size_t(7);
    for (size_t r = 0; r < rows; ++r) {
        const size_t base = r * cols;
        const __m256 mv = _mm256_set1_ps(mu[r]);
        __m256 q = _mm256_setzero_ps();
        size_t c = 0;
        for (; c < vec_end; c += 8) {
            const __m256 d = _mm256_sub_ps(ld8<Half>(xv.bytes, base + c), mv);
            q = _mm256_add_ps(q, _mm256_mul_ps(d, d));
        }
        float acc_q = sumLanesInOrder(q);
        for (; c < cols; ++c) {
            const float d = ld1<Half>(xv.bytes, base + c) - mu[r];
            acc_q = acc_q + d * d;
        }
        sums_sq[r] = acc_q + sums_sq[r];
    }
}

template <bool Half, bool Rms>
void applyImpl(size_t rows, const float* mu, const float* inv, const BufferViewMut& ov, const uint8_t* x,
               const uint8_t* gamma, const uint8_t* beta) {
    const size_t cols = ov.layout.shape[1];
    const size_t vec_end = cols & ~size_t(7);
    for (size_t r = 0; r < rows; ++r) {
        const size_t base = r * cols;
        const float m = Rms ? 0.0f : mu[r];
        const float iv = inv[r];
        const __m256 mv = _mm256_set1_ps(m);
        const __m256 ivv = _mm256_set1_ps(iv);
        size_t c = 0;
        for (; c < vec_end; c += 8) {
            const __m256 xv = ld8<Half>(x, base + c);
            const __m256 n = Rms ? _mm256_mul_ps(xv, ivv) : _mm256_mul_ps(_mm256_sub_ps(xv, mv), ivv);
            const __m256 y = _mm256_add_ps(_mm256_mul_ps(n, ld8<Half>(gamma, c)), ld8<Half>(beta, c));
            st8<Half>(ov.bytes, base + c, y);
        }
        for (; c < cols; ++c) {
            const float xs = ld1<Half>(x, base + c);
            const float n = Rms ? xs * iv : (xs - m) * iv;
            const float y = n * ld1<Half>(gamma, c) + ld1<Half>(beta, c);
            st1<Half>(ov.bytes, base + c, y);
        }
    }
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

}  // namespace tazu::TAZU_KNS::layernorm
