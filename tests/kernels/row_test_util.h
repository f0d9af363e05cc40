// Helpers for the row-kernel tests: the kernel-test helpers with the row
// tests' own seed, unaligned byte buffers, packed views and the lane-order
// sum oracle.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/types.h"
#include "kernels/tier_table_util.h"

namespace rowtest {

using tiertest::bits;
using tiertest::f2h;
using tiertest::fromBits;
using tiertest::h2f;
inline float roundHalf(float x) { return h2f(f2h(x)); }

// The row tests' own fixed seed.
struct Rng : tiertest::Rng {
    Rng() : tiertest::Rng(0x9E3779B9u) {}
};

// Byte buffer holding values at a deliberately odd address (offset 1), to show
// the kernels need no alignment.
struct Bytes {
    std::vector<uint8_t> storage;
    size_t len;
    explicit Bytes(size_t n) : storage(n + 1, 0xCD), len(n) {}
    uint8_t* data() { return storage.data() + 1; }
    const uint8_t* data() const { return storage.data() + 1; }
};

// An empty vector may have no storage at all: nothing to copy then.
inline Bytes f32Bytes(const std::vector<float>& v) {
    Bytes b(v.size() * 4);
    if (!v.empty()) std::memcpy(b.data(), v.data(), b.len);
    return b;
}
inline Bytes f16Bytes(const std::vector<float>& v) {
    Bytes b(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) {
        uint16_t h = f2h(v[i]);
        std::memcpy(b.data() + 2 * i, &h, 2);
    }
    return b;
}
inline Bytes i32Bytes(const std::vector<int32_t>& v) {
    Bytes b(v.size() * 4);
    if (!v.empty()) std::memcpy(b.data(), v.data(), b.len);
    return b;
}
inline float f32At(const Bytes& b, size_t i) {
    float x;
    std::memcpy(&x, b.data() + 4 * i, 4);
    return x;
}
inline uint16_t u16At(const Bytes& b, size_t i) {
    uint16_t x;
    std::memcpy(&x, b.data() + 2 * i, 2);
    return x;
}
inline int32_t i32At(const Bytes& b, size_t i) {
    int32_t x;
    std::memcpy(&x, b.data() + 4 * i, 4);
    return x;
}

// A packed view over a Bytes buffer with the given extents.
struct View {
    std::vector<size_t> shape;
    std::vector<int64_t> strides;
    tazu::Layout layout() const {
        return tazu::Layout{shape.data(), strides.data(), uint8_t(shape.size())};
    }
};
// The running product wraps (unsigned) past the outermost axis of a huge
// shape; only the strides stored before that are used.
inline View packed(std::vector<size_t> shape, size_t elem_bytes) {
    View v{shape, std::vector<int64_t>(shape.size())};
    uint64_t s = elem_bytes;
    for (size_t k = shape.size(); k-- > 0;) {
        v.strides[k] = int64_t(s);
        s *= shape[k];
    }
    return v;
}
inline tazu::BufferViewConst cview(const Bytes& b, const View& v, tazu::DType t) {
    return tazu::BufferViewConst{b.data(), b.len, v.layout(), t};
}
inline tazu::BufferViewMut mview(Bytes& b, const View& v, tazu::DType t) {
    return tazu::BufferViewMut{b.data(), b.len, v.layout(), t};
}

// Lanes of an 8-lane accumulator added from lane 0 to lane 7.
inline float laneOrderSum(const float lanes[8]) {
    float acc = lanes[0] + lanes[1];
    for (int l = 2; l < 8; ++l) acc = acc + lanes[l];
    return acc;
}

// Sum of x[0..n) the way the row kernels reduce: 8 lane accumulators over the
// full groups, lanes added in order, then the tail one by one.
inline float rowSumOracle(const float* x, size_t n) {
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t vec_end = n & ~size_t(7);
    for (size_t i = 0; i < vec_end; ++i) lanes[i % 8] = lanes[i % 8] + x[i];
    float acc = laneOrderSum(lanes);
    for (size_t i = vec_end; i < n; ++i) acc = acc + x[i];
    return acc;
}

inline constexpr size_t kTailLengths[] = {1, 7, 8, 9, 13, 17, 24};

}  // namespace rowtest
