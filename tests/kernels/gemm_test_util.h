// Shared by the GEMM, matrix-vector and B-transposed tests: the builds whose
// kernels can run here (tier tables and the library's own sets), buffers at
// chosen alignments, a fixed pseudo-random source and bitwise comparison.
#pragma once
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/multiversion/dispatch_table.h"

namespace gemmtest {

inline bool hasV3() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("f16c");
}
inline bool hasV3Vnni() { return hasV3() && __builtin_cpu_supports("avxvnni"); }
inline bool hasV4() {
    return hasV3() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512vnni");
}

struct Build {
    const char* name;
    const tazu::DispatchTable* (*table)();
    bool (*supported)();
    const char* needs;
};

inline const Build kBuilds[] = {
    {"lib", &tazu::mainBuildSets, &hasV3, "AVX2, FMA and F16C"},
    {"v3", &tazu_cpu_kernels_v3, &hasV3, "AVX2, FMA and F16C"},
    {"v3_vnni", &tazu_cpu_kernels_v3_vnni, &hasV3Vnni, "AVX-VNNI"},
    {"v4", &tazu_cpu_kernels_v4, &hasV4, "AVX-512 F/BW/DQ/VL/VNNI"},
};

inline std::string skipReason(const Build& b) {
    return std::string("tier ") + b.name + " skipped: the processor lacks " + b.needs;
}

inline uint32_t bits(float x) { return __builtin_bit_cast(uint32_t, x); }
inline uint16_t f2h(float x) { return uint16_t(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT)); }
inline float h2f(uint16_t h) { return _cvtsh_ss(h); }

// xorshift32: deterministic values in [lo, hi).
struct Rng {
    uint32_t s = 0x2545F491u;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    float uniform(float lo, float hi) {
        return lo + (hi - lo) * float(next() >> 8) * (1.0f / 16777216.0f);
    }
    std::vector<float> vec(size_t n, float lo = -1.0f, float hi = 1.0f) {
        std::vector<float> v(n);
        for (float& x : v) x = uniform(lo, hi);
        return v;
    }
};

// Bytes starting `offset` bytes past a 64-byte boundary; values go in and out
// through memcpy, so any offset works.
class Buf {
public:
    explicit Buf(size_t bytes, size_t offset = 0) : storage_(bytes + 128, 0), offset_(offset), n_(bytes) {}
    static Buf floats(const std::vector<float>& v, size_t offset = 0) {
        Buf b(v.size() * 4, offset);
        for (size_t i = 0; i < v.size(); ++i) b.setf(i, v[i]);
        return b;
    }
    static Buf halves(const std::vector<uint16_t>& v, size_t offset = 0) {
        Buf b(v.size() * 2, offset);
        for (size_t i = 0; i < v.size(); ++i) b.seth(i, v[i]);
        return b;
    }
    uint8_t* data() {
        const uintptr_t p = reinterpret_cast<uintptr_t>(storage_.data());
        return storage_.data() + (((p + 63) & ~uintptr_t{63}) - p) + offset_;
    }
    float* f() { return reinterpret_cast<float*>(data()); }
    size_t size() const { return n_; }
    float getf(size_t i) {
        float v;
        std::memcpy(&v, data() + i * 4, 4);
        return v;
    }
    void setf(size_t i, float v) { std::memcpy(data() + i * 4, &v, 4); }
    uint16_t geth(size_t i) {
        uint16_t v;
        std::memcpy(&v, data() + i * 2, 2);
        return v;
    }
    void seth(size_t i, uint16_t v) { std::memcpy(data() + i * 2, &v, 2); }
    std::vector<float> floatsOut() {
        std::vector<float> v(n_ / 4);
        if (!v.empty()) std::memcpy(v.data(), data(), v.size() * 4);
        return v;
    }
    std::vector<uint8_t> bytes() { return std::vector<uint8_t>(data(), data() + n_); }
    void fill(uint8_t byte) { std::memset(data(), byte, n_); }

private:
    std::vector<uint8_t> storage_;
    size_t offset_;
    size_t n_;
};

// Bitwise comparison of float arrays; NaN matches NaN (payloads may differ
// between the hardware and the scalar oracle).
inline ::testing::AssertionResult sameBits(const std::vector<float>& got,
                                           const std::vector<float>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
    size_t bad = 0;
    int shown = 0;
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    for (size_t i = 0; i < got.size(); ++i) {
        const bool same = bits(got[i]) == bits(want[i]) || (std::isnan(got[i]) && std::isnan(want[i]));
        if (!same) {
            ++bad;
            if (shown++ < 6) r << "[" << i << "] got " << got[i] << " want " << want[i] << "; ";
        }
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    return r << bad << " of " << got.size() << " differ";
}

inline tazu::MatMulParams params(size_t m, size_t n, size_t k, size_t ldc = 0, float alpha = 1.0f,
                                 float beta = 0.0f) {
    tazu::MatMulParams p;
    p.m = m;
    p.n = n;
    p.k = k;
    p.ldc = ldc;
    p.alpha = alpha;
    p.beta = beta;
    return p;
}

inline constexpr tazu::ErrCode kInvalid = tazu::code(tazu::Error::InvalidArgument);

}  // namespace gemmtest
