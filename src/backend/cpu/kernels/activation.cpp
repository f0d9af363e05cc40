#include "backend/cpu/kernels/activation.h"

#include <math.h>

#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::activation {
namespace {


TZ_INLINE float sqrtScalar(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
TZ_INLINE float reluScalar(float x) { return x > 0.0f ? x : 0.0f; }
TZ_INLINE float siluScalar(float x) { return x * sigmoidApproxF32(x); }

// The lanes of every width compute the same sequence of operations, so a
// 16-lane step gives each element the bits an 8-lane group gives it.
template <int L>
TZ_INLINE typename Vf<L>::F geluVec(typename Vf<L>::F x) {
    using V = Vf<L>;
    typename V::F x3 = V::mul(V::mul(x, x), x);
    typename V::F u = V::mul(V::add(x, V::mul(x3, V::set1(fmc::kGeluCubic))), V::set1(fmc::kGeluScale));
    typename V::F half_x = V::mul(V::set1(0.5f), x);
    return V::mul(half_x, V::add(V::set1(1.0f), tanhApproxVecF32<L>(u)));
}

// One logf call per element; the results are stored as one group.
template <int L>
TZ_INLINE typename Vf<L>::F logVec(typename Vf<L>::F x) {
    float in[L], out[L];
    Vf<L>::storeu(in, x);
    for (int l = 0; l < L; ++l) out[l] = ::logf(in[l]);
    return Vf<L>::loadu(out);
}

struct Relu {
    static TZ_INLINE __m256 vec(__m256 x) { return _mm256_max_ps(x, _mm256_setzero_ps()); }
    static TZ_INLINE float one(float x) { return reluScalar(x); }
#ifdef __AVX512F__
    static TZ_INLINE __m512 vec(__m512 x) { return Vf<16>::max(x, _mm512_setzero_ps()); }
#endif
};
struct Gelu {
    template <class F>
    static TZ_INLINE F vec(F x) { return geluVec<sizeof(F) / 4>(x); }
    static TZ_INLINE float one(float x) { return geluApproxF32Scalar(x); }
};
struct Silu {
    template <class F>
    static TZ_INLINE F vec(F x) { return Vf<sizeof(F) / 4>::mul(x, sigmoidApproxVecF32<sizeof(F) / 4>(x)); }
    static TZ_INLINE float one(float x) { return siluScalar(x); }
};
struct Sigmoid {
    template <class F>
    static TZ_INLINE F vec(F x) { return sigmoidApproxVecF32<sizeof(F) / 4>(x); }
    static TZ_INLINE float one(float x) { return sigmoidApproxF32(x); }
};
struct Tanh {
    template <class F>
    static TZ_INLINE F vec(F x) { return tanhApproxVecF32<sizeof(F) / 4>(x); }
    static TZ_INLINE float one(float x) { return tanhApproxF32(x); }
};
struct Sqrt {
    static TZ_INLINE __m256 vec(__m256 x) { return _mm256_sqrt_ps(x); }
    static TZ_INLINE float one(float x) { return sqrtScalar(x); }
#ifdef __AVX512F__
    static TZ_INLINE __m512 vec(__m512 x) { return _mm512_maskz_sqrt_ps(Vf<16>::kAll, x); }
#endif
};
struct Log {
    template <class F>
    static TZ_INLINE F vec(F x) { return logVec<sizeof(F) / 4>(x); }
    static TZ_INLINE float one(float x) { return ::logf(x); }
};

// f32 input is asked for this many bytes ahead: the hardware's own prefetch
// falls behind on the long dependency chains of these routines.
constexpr size_t kAhead = 1024;

// f32 or f16 (uint16_t) elements, eight at a time (f32: sixteen first, in
// AVX-512 builds as one vector, in AVX2 builds as two groups for the functions
// made of dependent steps; then at most one group of eight) through the f32
// vector form, narrowed once for f16. An f16 form runs this way only for functions
// whose vector and scalar forms agree on every input, NaN included (a NaN
// input stays NaN in both), so that its body gives the tail's bits.
template <class Op, class T>
ErrCode runVec(T* dst, size_t dst_len, const T* src, size_t src_len, uint64_t n) {
    constexpr bool half = sizeof(T) == 2;
    if (dst_len < n || src_len < n) return kInvalid;
    const size_t vec_end = n & ~size_t(7);
    size_t i = 0;
#ifdef __AVX512F__
    // 16-lane steps over pairs of 8-lane groups, then at most one group.
    if constexpr (!half) {
        const size_t wide_end = n & ~size_t(15);
        for (; i < wide_end; i += 16) {
            _mm_prefetch(reinterpret_cast<const char*>(src + i) + kAhead, _MM_HINT_T0);
            Vf<16>::storeu(dst + i, Op::vec(Vf<16>::loadu(src + i)));
        }
    }
#else
    // The functions made of dependent steps take two groups at a time: one
    // group alone leaves the vector units waiting on its own results.
    if constexpr (!half && requires(V16x2 v) { Op::vec(v); }) {
        const size_t pairs_end = n & ~size_t(15);
        for (; i < pairs_end; i += 16) {
            _mm_prefetch(reinterpret_cast<const char*>(src + i) + kAhead, _MM_HINT_T0);
            Vf<16>::storeu(dst + i, Op::vec(Vf<16>::loadu(src + i)));
        }
    }
#endif
    for (; i < vec_end; i += 8) {
        if constexpr (half) {
            st8F16(dst, i, Op::vec(ld8F16(src, i)));
        } else {
            _mm_prefetch(reinterpret_cast<const char*>(src + i) + kAhead, _MM_HINT_T0);
            st8F32(dst, i, Op::vec(ld8F32(src, i)));
        }
    }
    for (; i < n; ++i) {
        if constexpr (half) stF16(dst, i, Op::one(ldF16(src, i)));
        else stF32(dst, i, Op::one(ldF32(src, i)));
    }
    return kOk;
}

template <class Op>
ErrCode runF16Scalar(uint16_t* dst, size_t dst_len, const uint16_t* src, size_t src_len, uint64_t n) {
    if (dst_len < n || src_len < n) return kInvalid;
    for (size_t i = 0; i < n; ++i) stF16(dst, i, Op::one(ldF16(src, i)));
    return kOk;
}

}  // namespace

ErrCode reluF32(float* d, size_t dl, const float* s, size_t sl, uint64_t n) { return runVec<Relu>(d, dl, s, sl, n); }
ErrCode geluF32(float* d, size_t dl, const float* s, size_t sl, uint64_t n) { return runVec<Gelu>(d, dl, s, sl, n); }
ErrCode siluF32(float* d, size_t dl, const float* s, size_t sl, uint64_t n) { return runVec<Silu>(d, dl, s, sl, n); }
ErrCode sigmoidF32(float* d, size_t dl, const float* s, size_t sl, uint64_t n) {
    return runVec<Sigmoid>(d, dl, s, sl, n);
}
ErrCode tanhF32(float* d, size_t dl, const float* s, size_t sl, uint64_t n) { return runVec<Tanh>(d, dl, s, sl, n); }
ErrCode sqrtF32(float* d, size_t dl, const float* s, size_t sl, uint64_t n) { return runVec<Sqrt>(d, dl, s, sl, n); }
ErrCode logF32(float* d, size_t dl, const float* s, size_t sl, uint64_t n) { return runVec<Log>(d, dl, s, sl, n); }

ErrCode reluF16(uint16_t* dst, size_t dst_len, const uint16_t* src, size_t src_len, uint64_t n) {
    if (dst_len < n || src_len < n) return kInvalid;
    const size_t vec_end = n & ~size_t(7);
    size_t i = 0;
    for (; i < vec_end; i += 8) st8F16(dst, i, _mm256_max_ps(ld8F16(src, i), _mm256_setzero_ps()));
    // Tail keeps the input's own bits for positive values: the same bits the
    // vector body produces, since widening and narrowing round-trip exactly.
    for (; i < n; ++i) {
        uint16_t h = ldU16(src, i);
        stU16(dst, i, halfToFloat(h) > 0.0f ? h : uint16_t(0));
    }
    return kOk;
}
ErrCode geluF16(uint16_t* d, size_t dl, const uint16_t* s, size_t sl, uint64_t n) {
    return runVec<Gelu>(d, dl, s, sl, n);
}
ErrCode siluF16(uint16_t* d, size_t dl, const uint16_t* s, size_t sl, uint64_t n) {
    return runVec<Silu>(d, dl, s, sl, n);
}
ErrCode sigmoidF16(uint16_t* d, size_t dl, const uint16_t* s, size_t sl, uint64_t n) {
    return runF16Scalar<Sigmoid>(d, dl, s, sl, n);
}
ErrCode tanhF16(uint16_t* d, size_t dl, const uint16_t* s, size_t sl, uint64_t n) {
    return runF16Scalar<Tanh>(d, dl, s, sl, n);
}
ErrCode sqrtF16(uint16_t* d, size_t dl, const uint16_t* s, size_t sl, uint64_t n) {
    return runF16Scalar<Sqrt>(d, dl, s, sl, n);
}
ErrCode logF16(uint16_t* d, size_t dl, const uint16_t* s, size_t sl, uint64_t n) {
    return runF16Scalar<Log>(d, dl, s, sl, n);
}

}  // namespace tazu::TAZU_KNS::activation
