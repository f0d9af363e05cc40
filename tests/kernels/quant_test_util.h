// Shared by the quantized-kernel tests: q8_0 / q4_0 blocks built from chosen
// integer values and scales, and the scalar int8 quantisation of 32 f32
// values written out step by step.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/gemm_test_util.h"

namespace quanttest {

using gemmtest::f2h;
using gemmtest::h2f;
using gemmtest::Rng;

// Weights of a K-major k x n tile: values q (-128..127 for q8_0, -8..7 for
// q4_0) and one f16 scale per block (kb, j).
struct Weights {
    size_t k = 0, n = 0;
    std::vector<int8_t> q;        // [k][n]
    std::vector<uint16_t> scale;  // [k/32][n]
    int8_t at(size_t kk, size_t j) const { return q[kk * n + j]; }
    float value(size_t kk, size_t j) const { return h2f(scale[kk / 32 * n + j]) * float(at(kk, j)); }
};

inline Weights randomWeights(size_t k, size_t n, Rng& rng, bool q4) {
    Weights w{k, n, std::vector<int8_t>(k * n), std::vector<uint16_t>(k / 32 * n)};
    for (int8_t& v : w.q) v = q4 ? int8_t(int(rng.next() % 16) - 8) : int8_t(int(rng.next() % 256) - 128);
    for (uint16_t& s : w.scale) s = f2h(rng.uniform(0.001f, 0.05f));
    return w;
}

// K-major q8_0 blocks: block kb * n + j holds column j's values 32kb ..
inline std::vector<uint8_t> q8Bytes(const Weights& w) {
    std::vector<uint8_t> out(w.k / 32 * w.n * 34);
    for (size_t kb = 0; kb < w.k / 32; ++kb)
        for (size_t j = 0; j < w.n; ++j) {
            uint8_t* blk = out.data() + (kb * w.n + j) * 34;
            std::memcpy(blk, &w.scale[kb * w.n + j], 2);
            for (size_t i = 0; i < 32; ++i) blk[2 + i] = uint8_t(w.at(kb * 32 + i, j));
        }
    return out;
}

// The same as q4_0 (values must lie in -8..7).
inline std::vector<uint8_t> q4Bytes(const Weights& w) {
    std::vector<uint8_t> out(w.k / 32 * w.n * 18);
    for (size_t kb = 0; kb < w.k / 32; ++kb)
        for (size_t j = 0; j < w.n; ++j) {
            uint8_t* blk = out.data() + (kb * w.n + j) * 18;
            std::memcpy(blk, &w.scale[kb * w.n + j], 2);
            for (size_t i = 0; i < 16; ++i) {
                const int lo = w.at(kb * 32 + 2 * i, j) + 8, hi = w.at(kb * 32 + 2 * i + 1, j) + 8;
                blk[2 + i] = uint8_t(lo | (hi << 4));
            }
        }
    return out;
}

// Transposed q8_0: row j holds column j's blocks in K order.
inline std::vector<uint8_t> q8RowsBytes(const Weights& w) {
    const size_t kb_n = w.k / 32;
    std::vector<uint8_t> out(w.n * kb_n * 34);
    for (size_t j = 0; j < w.n; ++j)
        for (size_t kb = 0; kb < kb_n; ++kb) {
            uint8_t* blk = out.data() + (j * kb_n + kb) * 34;
            std::memcpy(blk, &w.scale[kb * w.n + j], 2);
            for (size_t i = 0; i < 32; ++i) blk[2 + i] = uint8_t(w.at(kb * 32 + i, j));
        }
    return out;
}

// One A block quantised: the largest finite magnitude, 127 / amax, halves
// rounded away from zero, limits +-127, scale amax / 127 (a block whose
// 127 / amax overflows is scaled by 2^64 first); a NaN or an infinity
// anywhere gives zero values and a NaN scale.
struct QBlock {
    int8_t q[32];
    float scale;
};

inline QBlock quantizeRef(const float* x) {
    QBlock b{};
    float amax = 0.0f;
    bool finite = true;
    for (int i = 0; i < 32; ++i) {
        if (!std::isfinite(x[i])) finite = false;
        if (std::fabs(x[i]) > amax) amax = std::fabs(x[i]);
    }
    if (!finite) {
        b.scale = std::nanf("");
        return b;
    }
    if (amax == 0.0f) return b;
    float inv = 127.0f / amax, up = 1.0f;
    if (std::isinf(inv)) {  // too small a block: quotients taken after an exact 2^64 scaling
        up = 0x1p64f;
        inv = 127.0f / (amax * up);
    }
    for (int i = 0; i < 32; ++i) {
        float r = std::round((x[i] * up) * inv);
        if (r > 127.0f) r = 127.0f;
        if (r < -127.0f) r = -127.0f;
        b.q[i] = int8_t(r);
    }
    b.scale = amax / 127.0f;
    return b;
}

// C element finish shared by every kernel: alpha·s, plus beta·C unless beta
// is 0 (then C is not read).
inline float finish(float s, float alpha, float beta, float old) {
    const float t = alpha * s;
    if (beta == 0.0f) return t;
    const float u = beta * old;
    return t + u;
}

}  // namespace quanttest
