// Helpers shared by the kernel tests: every build's kernel table (the
// library's own sets and the four tier tables), each with the processor check
// that decides whether its code may run here; f16 conversion and bit views; a
// fixed pseudo-random source; float buffers at a deliberately unaligned
// address; and bitwise comparison.
#pragma once
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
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
// The tiers beyond v3 run here only when this build has them: a checked
// build compiles only those its processor runs (the others' accessors give
// no table).
inline bool hasV3Vnni() { return hasV3() && __builtin_cpu_supports("avxvnni") && tazu_cpu_kernels_v3_vnni(); }
// The v4 build is compiled with AVX-512 VNNI as well, so it needs that too.
inline bool hasV4() {
    return hasV3() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512vnni") && tazu_cpu_kernels_v4();
}
// The v4_novnni build: AVX-512 without VNNI (its dot products are emulated).
inline bool hasV4Novnni() {
    return hasV3() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl") && tazu_cpu_kernels_v4_novnni();
}

inline const Tier kTiers[] = {
    {"lib", &tazu::mainBuildSets, &hasV3, "AVX2, FMA and F16C"},
    {"v3", &tazu_cpu_kernels_v3, &hasV3, "AVX2, FMA and F16C"},
    {"v3_vnni", &tazu_cpu_kernels_v3_vnni, &hasV3Vnni, "AVX-VNNI"},
    {"v4", &tazu_cpu_kernels_v4, &hasV4, "AVX-512 F/BW/DQ/VL/VNNI"},
    {"v4_novnni", &tazu_cpu_kernels_v4_novnni, &hasV4Novnni, "AVX-512 F/CD/BW/DQ/VL"},
};

inline void PrintTo(const Tier& t, std::ostream* os) { *os << t.name; }

inline std::string tierName(const ::testing::TestParamInfo<Tier>& info) { return info.param.name; }

inline std::string skipReason(const Tier& t) {
    // Appended to one string: g++ 12 warns of an overflow in the inlined
    // chain of temporaries that operator+ makes.
    std::string s("tier ");
    if (!t.table()) return s.append(t.name).append(" skipped: not in this build");
    s.append(t.name).append(" skipped: the processor lacks ").append(t.needs);
    return s;
}

// The tier tables this processor can run, for tests that take a context's
// kernel sets (the library's own sets are left out); each tier it cannot run
// is reported as skipped on standard output.
inline std::vector<Tier> runnableTierTables() {
    std::vector<Tier> out;
    for (const Tier& t : kTiers) {
        if (std::string(t.name) == "lib") continue;
        if (t.supported()) out.push_back(t);
        else std::printf("%s\n", skipReason(t).c_str());
    }
    return out;
}

// Fixture base: skips (with the reason) when the processor lacks the tier.
class TierTest : public ::testing::TestWithParam<Tier> {
protected:
    void SetUp() override {
        if (!GetParam().supported()) GTEST_SKIP() << skipReason(GetParam());
        table_ = GetParam().table();
    }
    const tazu::DispatchTable& table() const { return *table_; }

private:
    const tazu::DispatchTable* table_ = nullptr;
};

inline uint32_t bits(float x) { return __builtin_bit_cast(uint32_t, x); }
inline float fromBits(uint32_t b) { return __builtin_bit_cast(float, b); }
// f16 through F16C, rounding to nearest even.
inline uint16_t f2h(float x) { return uint16_t(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT)); }
inline float h2f(uint16_t h) { return _cvtsh_ss(h); }

// xorshift32: deterministic values in [lo, hi).
struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed = 0x2545F491u) : s(seed) {}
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

// Whether a NaN must match bit for bit, or any NaN matches any NaN (where the
// payload may differ between the hardware and a scalar oracle).
enum class NanPayload { exact, any };

// Bitwise comparison of two float arrays; reports the first few differences.
inline ::testing::AssertionResult sameBits(const std::vector<float>& got, const std::vector<float>& want,
                                           NanPayload nan = NanPayload::exact) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
    int shown = 0;
    size_t bad = 0;
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    for (size_t i = 0; i < got.size(); ++i) {
        const bool same = bits(got[i]) == bits(want[i]) ||
                          (nan == NanPayload::any && std::isnan(got[i]) && std::isnan(want[i]));
        if (!same) {
            ++bad;
            if (shown++ < 6) r << "[" << i << "] got " << got[i] << " want " << want[i] << "; ";
        }
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    return r << bad << " of " << got.size() << " differ";
}

}  // namespace tiertest
