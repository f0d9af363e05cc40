#include "backend/cpu/kernels/fast_math.h"

#include <math.h>

namespace tazu::TAZU_KNS {

SinCosF32 sinCosFastF32(float x) {
    double s = 0.0, c = 0.0;
    ::sincos(static_cast<double>(x), &s, &c);
    return SinCosF32{static_cast<float>(s), static_cast<float>(c)};
}

}  // namespace tazu::TAZU_KNS

namespace tazu::TAZU_KNS {

namespace {

// pi/2 in three 33-bit parts with their tails: n times a part is exact for
// |n| < 2^20, so each reduction step loses nothing but its final rounding.
constexpr double kInvPio2 = 6.36619772367581382433e-01;
constexpr double kPio2_1 = 1.57079632673412561417e+00, kPio2_1t = 6.07710050650619224932e-11;
constexpr double kPio2_2 = 6.07710050630396597660e-11, kPio2_2t = 2.02226624879595063154e-21;
constexpr double kPio2_3 = 2.02226624871116645580e-21, kPio2_3t = 8.47842766036889956997e-32;
constexpr double kS1 = -1.66666666666666324348e-01, kS2 = 8.33333333332248946124e-03,
                 kS3 = -1.98412698298579493134e-04, kS4 = 2.75573137070700676789e-06,
                 kS5 = -2.50507602534068634195e-08, kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02, kC2 = -1.38888888888741095749e-03,
                 kC3 = 2.48015872894767294178e-05, kC4 = -2.75573143513906633035e-07,
                 kC5 = 2.08757232129817482790e-09, kC6 = -1.13596475577881948265e-11;
constexpr double kBatchLimit = 1e5;

using D4 = __m256d;
inline D4 dset(double v) { return _mm256_set1_pd(v); }
inline D4 dadd(D4 a, D4 b) { return _mm256_add_pd(a, b); }
inline D4 dsub(D4 a, D4 b) { return _mm256_sub_pd(a, b); }
inline D4 dmul(D4 a, D4 b) { return _mm256_mul_pd(a, b); }

// One more reduction step with part p and its tail pt; r - w is the reduced
// angle, (r - y) - w its low half.
inline void reduceStep(D4 n, double p, double pt, D4& r, D4& w) {
    const D4 t = r;
    w = dmul(n, dset(p));
    r = dsub(t, w);
    w = dsub(dmul(n, dset(pt)), dsub(dsub(t, r), w));
}

// Four angles; every |x| <= kBatchLimit.
inline void sinCos4(const float* a, float* sn, float* cs) {
    const D4 x = _mm256_cvtps_pd(_mm_loadu_ps(a));
    const D4 n = _mm256_round_pd(dmul(x, dset(kInvPio2)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    D4 r = dsub(x, dmul(n, dset(kPio2_1)));
    D4 w = dmul(n, dset(kPio2_1t));
    reduceStep(n, kPio2_2, kPio2_2t, r, w);
    reduceStep(n, kPio2_3, kPio2_3t, r, w);
    const D4 y0 = dsub(r, w);
    const D4 y1 = dsub(dsub(r, y0), w);

    const D4 z = dmul(y0, y0);
    const D4 v = dmul(z, y0);
    // rs = S2 + z(S3 + z(S4 + z(S5 + z S6))), innermost first
    D4 rs = dadd(dset(kS5), dmul(z, dset(kS6)));
    rs = dadd(dset(kS4), dmul(z, rs));
    rs = dadd(dset(kS3), dmul(z, rs));
    rs = dadd(dset(kS2), dmul(z, rs));
    // y0 - ((z * (y1 / 2 - v * rs) - y1) - v * S1)
    const D4 s = dsub(y0, dsub(dsub(dmul(z, dsub(dmul(dset(0.5), y1), dmul(v, rs))), y1), dmul(v, dset(kS1))));
    // rc = z(C1 + z(C2 + z(C3 + z(C4 + z(C5 + z C6)))))
    D4 rc = dadd(dset(kC5), dmul(z, dset(kC6)));
    rc = dadd(dset(kC4), dmul(z, rc));
    rc = dadd(dset(kC3), dmul(z, rc));
    rc = dadd(dset(kC2), dmul(z, rc));
    rc = dmul(z, dadd(dset(kC1), dmul(z, rc)));
    const D4 hz = dmul(dset(0.5), z);
    const D4 wc = dsub(dset(1.0), hz);
    // wc + (((1 - wc) - hz) + (z * rc - y0 * y1))
    const D4 c = dadd(wc, dadd(dsub(dsub(dset(1.0), wc), hz), dsub(dmul(z, rc), dmul(y0, y1))));

    // Quadrant n mod 4: 0 (s, c), 1 (c, -s), 2 (-s, -c), 3 (-c, s).
    const __m128i q = _mm256_cvtpd_epi32(n);
    const __m256i q64 = _mm256_cvtepi32_epi64(q);
    const __m256i swap = _mm256_cmpeq_epi64(_mm256_and_si256(q64, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(1));
    const __m256i neg_s = _mm256_slli_epi64(_mm256_and_si256(q64, _mm256_set1_epi64x(2)), 62);
    const __m256i neg_c = _mm256_slli_epi64(
        _mm256_and_si256(_mm256_add_epi64(q64, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(2)), 62);
    const D4 sw = _mm256_castsi256_pd(swap);
    const D4 sin_v = _mm256_xor_pd(_mm256_blendv_pd(s, c, sw), _mm256_castsi256_pd(neg_s));
    const D4 cos_v = _mm256_xor_pd(_mm256_blendv_pd(c, s, sw), _mm256_castsi256_pd(neg_c));
    _mm_storeu_ps(sn, _mm256_cvtpd_ps(sin_v));
    _mm_storeu_ps(cs, _mm256_cvtpd_ps(cos_v));
}

inline bool batchable4(const float* a) {
    const __m128 m = _mm_cmple_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_loadu_ps(a)),
                                  _mm_set1_ps(float(kBatchLimit)));
    return _mm_movemask_ps(m) == 0xF;
}

}  // namespace

void sinCosBatchF32(const float* angles, float* sn, float* cs, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        if (batchable4(angles + i)) {
            sinCos4(angles + i, sn + i, cs + i);
            continue;
        }
        for (size_t j = i; j < i + 4; ++j) {
            const SinCosF32 sc = sinCosFastF32(angles[j]);
            sn[j] = sc.sin;
            cs[j] = sc.cos;
        }
    }
    for (; i < n; ++i) {
        const SinCosF32 sc = sinCosFastF32(angles[i]);
        sn[i] = sc.sin;
        cs[i] = sc.cos;
    }
}

}  // namespace tazu::TAZU_KNS
