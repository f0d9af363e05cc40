// Packing of GEMM operands into the panel layouts the micro-kernels stream:
// B as k-major panels of NR columns (KC steps apart), A as micro-panels of 6
// rows whose rows lie KC floats apart.
#include <cstring>

#include "backend/cpu/kernels/gemm.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::matmul {

namespace {

// Floats of a packed B tile of n columns and of a packed A of m rows; false on overflow.
TZ_INLINE bool packedBFloats(size_t n, size_t nr, size_t kc, size_t* out) {
    return mulOk(ceilDiv(n, nr) * nr, kc, out);
}
TZ_INLINE bool packedAFloats(size_t m, size_t kc, size_t* out) {
    size_t rows;
    return mulOk(ceilDiv(m, kMR), kMR, &rows) && mulOk(rows, kc, out);
}

}  // namespace

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Pack<L, KC, MC, NC>::packBTileF32(uint8_t* scratch, size_t scratch_len, size_t k, size_t n,
                                          const uint8_t* b, size_t b_len) {
    using V = Vf<L>;
    if (k > KC || n > NC) return kInvalid;
    if (b_len / 4 < k * n) return kInvalid;  // k*n <= KC*NC
    if (!aligned32(scratch) || scratch_len < scratchBytes(KC, MC, NC)) return kInvalid;
    if (k == 0 || n == 0) return kOk;

    float* dst = reinterpret_cast<float*>(scratch);
    const size_t full = n / NR;
    const size_t tail = n - full * NR;
    // Row by row, so B is read sequentially; each row feeds every panel.
    for (size_t r = 0; r < k; ++r) {
        const uint8_t* src = b + r * n * 4;
        float* d = dst + r * NR;
        for (size_t p = 0; p < full; ++p) {
            V::storeu(d, V::loadu(src));
            V::storeu(d + L, V::loadu(src + L * 4));
            src += NR * 4;
            d += NR * KC;
        }
        if (tail) {
            std::memcpy(d, src, tail * 4);
            std::memset(d + tail, 0, (NR - tail) * 4);
        }
    }
    return kOk;
}

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Pack<L, KC, MC, NC>::packATileF32(size_t k, size_t m, const uint8_t* a, size_t a_len,
                                          float* packed_a, size_t packed_a_len) {
    if (k > KC) return kInvalid;
    size_t need;
    if (!mulOk(m, k, &need) || a_len / 4 < need) return kInvalid;
    if (!packedAFloats(m, KC, &need) || packed_a_len < need) return kInvalid;
    if (m == 0 || k == 0) return kOk;
    // Micro-panel q row i lands at 6q*KC + i*KC, i.e. row r at r*KC.
    for (size_t r = 0; r < m; ++r) std::memcpy(packed_a + r * KC, a + r * k * 4, k * 4);
    return kOk;
}

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Pack<L, KC, MC, NC>::packBTileF16ToPackedF32(float* packed_b, size_t packed_b_len,
                                                     size_t k, size_t n, const uint8_t* b,
                                                     size_t b_len, size_t ldb) {
    using V = Vf<L>;
    if (k > KC || n > NC) return kInvalid;
    if (ldb == 0) ldb = n;
    if (ldb < n) return kInvalid;
    // Halves read: k - 1 whole rows and n of the last.
    size_t span;
    if (k != 0 && (!mulOk(k - 1, ldb, &span) || b_len / 2 < span || b_len / 2 - span < n)) return kInvalid;
    size_t need;
    if (!packedBFloats(n, NR, KC, &need) || packed_b_len < need) return kInvalid;
    // Every float not converted below ends +0.0: the columns of the last
    // panel past n and the steps from k on; the rest is written once.
    const size_t full = n / NR;
    const size_t tail = n - full * NR;
    const size_t panels = ceilDiv(n, NR);
    for (size_t p = 0; p < panels; ++p) std::memset(packed_b + p * NR * KC + k * NR, 0, (KC - k) * NR * 4);
    if (k == 0 || n == 0) return kOk;
    if (tail) {
        float* last = packed_b + full * NR * KC;
        for (size_t r = 0; r < k; ++r) std::memset(last + r * NR + tail, 0, (NR - tail) * 4);
    }
    for (size_t r = 0; r < k; ++r) {
        const uint8_t* src = b + r * ldb * 2;
        float* d = packed_b + r * NR;
        for (size_t p = 0; p < full; ++p) {
            V::storeu(d, V::loadHalfu(src));
            V::storeu(d + L, V::loadHalfu(src + L * 2));
            src += NR * 2;
            d += NR * KC;
        }
        for (size_t j = 0; j < tail; ++j) d[j] = halfToFloat(ldh(src + j * 2));
    }
    return kOk;
}

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Pack<L, KC, MC, NC>::packATileF16ToPackedF32(float* packed_a, size_t packed_a_len,
                                                     size_t m, size_t k, const uint8_t* a,
                                                     size_t a_len) {
    using H = Vf<8>;
    if (k > KC) return kInvalid;
    size_t need;
    if (!mulOk(m, k, &need) || a_len / 2 < need) return kInvalid;
    if (!packedAFloats(m, KC, &need) || packed_a_len < need) return kInvalid;
    // Every float not converted ends +0.0: the steps from k on of each row
    // and the rows past m of the last micro-panel; the rest is written once.
    std::memset(packed_a + m * KC, 0, (need - m * KC) * 4);
    if (m == 0) return kOk;
    for (size_t r = 0; r < m; ++r) {
        const uint8_t* src = a + r * k * 2;
        float* d = packed_a + r * KC;
        size_t j = 0;
        for (; j + 8 <= k; j += 8) H::storeu(d + j, H::loadHalfu(src + j * 2));
        for (; j < k; ++j) d[j] = halfToFloat(ldh(src + j * 2));
        if (k < KC) std::memset(d + k, 0, (KC - k) * 4);
    }
    return kOk;
}

#define TZ_INST(L, KC, MC, NC) template struct Pack<L, KC, MC, NC>;
TZ_GEMM_INSTANCES(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::matmul
