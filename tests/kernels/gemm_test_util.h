// Shared by the GEMM, matrix-vector and B-transposed tests: the kernel-test
// helpers, buffers at chosen alignments and GEMM parameters.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/tier_table_util.h"

namespace gemmtest {

using tiertest::bits;
using tiertest::f2h;
using tiertest::h2f;
using tiertest::hasV3;
using tiertest::hasV3Vnni;
using tiertest::hasV4;
using tiertest::hasV4Novnni;
using tiertest::kTiers;
using tiertest::Rng;
using tiertest::skipReason;
using tiertest::Tier;
using tiertest::TierTest;
using tiertest::tierName;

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
inline ::testing::AssertionResult sameBits(const std::vector<float>& got, const std::vector<float>& want) {
    return tiertest::sameBits(got, want, tiertest::NanPayload::any);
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
    // B read once, as a decoder's weights: the streaming kernels take the
    // read-ahead hint the processor picks for those (the tests' other forms
    // the other one).
    p.b_once = true;
    return p;
}

inline constexpr tazu::ErrCode kInvalid = tazu::code(tazu::Error::InvalidArgument);

}  // namespace gemmtest
