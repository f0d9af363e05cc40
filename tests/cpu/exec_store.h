// Fixture for the step executors: tensors in a storage manager reached
// through a counting tensor store (every lend must be given back exactly
// once, of the same kind), thread pools of several sizes with per-worker
// GEMM buffers, and packed readers and writers for every element type.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "backend/cpu/exec/executors.h"
#include "counting_store.h"
#include "runtime/thread_pool.h"
#include "storage/half.h"
#include "storage/storage_manager.h"
#include "support/failing_allocator.h"

namespace tazu::cpu_test {

using Sizes = std::vector<size_t>;

using test::CountingStore;

inline std::vector<float> randomValues(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Whole numbers in [0, below), as floats for the i32 writers.
inline std::vector<float> randomIndices(size_t n, size_t below, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float& x : v) x = float(rng() % below);
    return v;
}

inline size_t product(const Sizes& s) {
    size_t n = 1;
    for (size_t d : s) n *= d;
    return n;
}

// Row-major strides of a shape.
inline Sizes stridesOf(const Sizes& s) {
    Sizes st(s.size(), 1);
    for (size_t d = s.size(); d-- > 1;) st[d - 1] = st[d] * s[d];
    return st;
}

inline float roundToHalf(float x) { return f16ToF32(f32ToF16(x)); }

// The error of a failed status; Unexpected for a success.
inline Error errorOf(const Status& s) { return s ? Error::Unexpected : s.error(); }

class ExecTest : public ::testing::Test {
protected:
    static constexpr size_t kScratchBytes = 2228224;

    ExecTest() : alloc(pageAllocator()), mgr(alloc), counting(mgr.tensorStore()) {}
    ~ExecTest() override {
        EXPECT_EQ(counting.outstanding(), 0) << "tiles lent and never given back";
        EXPECT_EQ(counting.badReleases(), 0) << "tiles given back twice or of the wrong kind";
        for (auto& p : pools_) p.second.deinit();
        for (auto& b : buffers_) std::free(b);
        mgr.deinit();
        EXPECT_EQ(alloc.liveBlocks(), 0) << "allocator blocks leaked";
    }

    TensorStore store() { return counting.store(); }

    // The pool of `threads` threads in total; null for one thread.
    ThreadPool* pool(size_t threads) {
        if (threads < 2) return nullptr;
        auto it = pools_.find(threads);
        if (it == pools_.end()) {
            auto p = ThreadPool::init(alloc, threads);
            EXPECT_TRUE(p.has_value());
            it = pools_.emplace(threads, std::move(*p)).first;
        }
        return &it->second;
    }

    // `count` worker GEMM buffers of `bytes` each, 32-byte aligned.
    cpu::MatmulScratch scratch(size_t count, size_t bytes = kScratchBytes) {
        auto& list = scratch_lists_.emplace_back();
        for (size_t i = 0; i < count; ++i) {
            void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
            buffers_.push_back(p);
            list.push_back(std::span<uint8_t>(static_cast<uint8_t*>(p), bytes));
        }
        return cpu::MatmulScratch(list.data(), list.size());
    }

    uint32_t make(DType dt, Sizes shape, Sizes tile, uint8_t quant_axis = 0) {
        auto id = mgr.createTiledTensor(dt, shape, tile, {64, quant_axis});
        EXPECT_TRUE(id.has_value()) << "tensor not created";
        return id.value_or(0);
    }

    void writeBytes(uint32_t id, const void* p, size_t n) {
        ASSERT_TRUE(mgr.writeFromPackedScalar(id, {static_cast<const uint8_t*>(p), n}));
    }
    // Writes f32 values converted to the tensor's own element type.
    void write(uint32_t id, const std::vector<float>& v) {
        const DType dt = (*mgr.getConst(id))->dtype;
        if (dt == DType::f32) return writeBytes(id, v.data(), v.size() * 4);
        if (dt == DType::f16) {
            std::vector<uint16_t> h(v.size());
            for (size_t i = 0; i < v.size(); ++i) h[i] = f32ToF16(v[i]);
            return writeBytes(id, h.data(), h.size() * 2);
        }
        if (dt == DType::i32) {
            std::vector<int32_t> x(v.size());
            for (size_t i = 0; i < v.size(); ++i) x[i] = int32_t(v[i]);
            return writeBytes(id, x.data(), x.size() * 4);
        }
        std::vector<int8_t> x(v.size());
        for (size_t i = 0; i < v.size(); ++i) x[i] = int8_t(v[i]);
        writeBytes(id, x.data(), x.size());
    }
    uint32_t tensor(DType dt, Sizes shape, Sizes tile, const std::vector<float>& v) {
        const uint32_t id = make(dt, shape, tile);
        write(id, v);
        return id;
    }

    std::vector<uint8_t> readBytes(uint32_t id) {
        const TiledTensor* t = *mgr.getConst(id);
        std::vector<uint8_t> out(*t->packedByteLen());
        EXPECT_TRUE(mgr.readToPackedScalar(id, out));
        return out;
    }
    // Packed contents widened to f32.
    std::vector<float> read(uint32_t id) {
        const TiledTensor* t = *mgr.getConst(id);
        const std::vector<uint8_t> b = readBytes(id);
        size_t n = 1;
        for (size_t d : t->shape) n *= d;
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) {
            switch (t->dtype) {
                case DType::f32: std::memcpy(&v[i], &b[i * 4], 4); break;
                case DType::f16: {
                    uint16_t h;
                    std::memcpy(&h, &b[i * 2], 2);
                    v[i] = f16ToF32(h);
                    break;
                }
                case DType::i32: {
                    int32_t x;
                    std::memcpy(&x, &b[i * 4], 4);
                    v[i] = float(x);
                    break;
                }
                default: v[i] = float(int8_t(b[i])); break;
            }
        }
        return v;
    }

    test::FailingAllocator alloc;
    StorageManager mgr;
    CountingStore counting;

private:
    std::map<size_t, ThreadPool> pools_;
    std::vector<void*> buffers_;
    std::vector<std::vector<std::span<uint8_t>>> scratch_lists_;
};

// The thread counts every executor runs at.
inline constexpr size_t kThreadCounts[] = {1, 2, 4};

}  // namespace tazu::cpu_test
