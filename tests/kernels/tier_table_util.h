// Helpers for tests that run kernels through every build's kernel table: the
// library's own sets and the three tier tables, each with the processor check
// that decides whether its code may run here; plus a fixed pseudo-random
// source and float buffers at a deliberately unaligned address.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/multiversion/dispatch_table.h"

namespace tiertest {

struct Tier {
    const char* name;
    const tazu::DispatchTable* (*table)();
    bool (*supported)();
    const char* needs;  // what the processor must offer
};

inline bool hasV3() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("f16c");
}
inline bool hasV3Vnni() { return hasV3() && __builtin_cpu_supports("avxvnni"); }
inline bool hasV4() {
    return hasV3() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

inline const Tier kTiers[] = {
    {"lib", &tazu::mainBuildSets, &hasV3, "AVX2, FMA, F16C"},
    {"v3", &tazu_cpu_kernels_v3, &hasV3, "AVX2, FMA, F16C"},
    {"v3_vnni", &tazu_cpu_kernels_v3_vnni, &hasV3Vnni, "AVX-VNNI"},
    {"v4", &tazu_cpu_kernels_v4, &hasV4, "AVX-512 F/BW/DQ/VL"},
};

inline void PrintTo(const Tier& t, std::ostream* os) { *os << t.name; }

inline std::string tierName(const ::testing::TestParamInfo<Tier>& info) { return info.param.name; }

// Fixture base: skips (with the reason) when the processor lacks the tier.
class TierTest : public ::testing::TestWithParam<Tier> {
protected:
    void SetUp() override {
        if (!GetParam().supported()) {
            GTEST_SKIP() << "tier " << GetParam().name << " needs " << GetParam().needs
                         << ", which this processor lacks";
        }
        table_ = GetParam().table();
    }
    const tazu::DispatchTable& table() const { return *table_; }

private:
    const tazu::DispatchTable* table_ = nullptr;
};

inline uint32_t bits(float x) { return __builtin_bit_cast(uint32_t, x); }
inline float fromBits(uint32_t b) { return __builtin_bit_cast(float, b); }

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
    std::vector<float> vec(size_t n, float lo, float hi) {
        std::vector<float> v(n);
        for (float& x : v) x = uniform(lo, hi);
        return v;
    }
};

// n floats starting one byte past the allocation's (aligned) start: the
// kernels must make no alignment assumption. The block is exactly as long as
// the values, so an address checker sees any read past them. Access from the
// test goes through memcpy.
class OddFloats {
public:
    explicit OddFloats(size_t n, float fill = 0.0f) : storage_(n * 4 + 1), n_(n) {
        for (size_t i = 0; i < n; ++i) set(i, fill);
    }
    explicit OddFloats(const std::vector<float>& v) : OddFloats(v.size()) {
        for (size_t i = 0; i < v.size(); ++i) set(i, v[i]);
    }
    float* ptr() { return reinterpret_cast<float*>(storage_.data() + 1); }
    size_t size() const { return n_; }
    float get(size_t i) const {
        float v;
        std::memcpy(&v, storage_.data() + 1 + i * 4, 4);
        return v;
    }
    void set(size_t i, float v) { std::memcpy(storage_.data() + 1 + i * 4, &v, 4); }
    std::vector<float> values() const {
        std::vector<float> v(n_);
        for (size_t i = 0; i < n_; ++i) v[i] = get(i);
        return v;
    }

private:
    std::vector<uint8_t> storage_;
    size_t n_;
};

// Bitwise comparison of two float arrays; reports the first few differences.
inline ::testing::AssertionResult sameBits(const std::vector<float>& got,
                                           const std::vector<float>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
    int shown = 0;
    size_t bad = 0;
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    for (size_t i = 0; i < got.size(); ++i) {
        if (bits(got[i]) != bits(want[i])) {
            ++bad;
            if (shown++ < 5) r << "[" << i << "] got " << got[i] << " want " << want[i] << "; ";
        }
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    return r << bad << " of " << got.size() << " differ";
}

}  // namespace tiertest
