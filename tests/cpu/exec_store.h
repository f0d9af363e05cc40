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
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "backend/cpu/exec/executors.h"
#include "runtime/thread_pool.h"
#include "storage/half.h"
#include "storage/storage_manager.h"
#include "support/failing_allocator.h"

namespace tazu::cpu_test {

using Sizes = std::vector<size_t>;

// Forwards to another store under tokens of its own. It can fail a lend,
// hand out a tensor's tiles shortened, or describe a tensor by another meta.
class CountingStore {
public:
    explicit CountingStore(TensorStore inner) : inner_(inner) {
        vt_ = *inner.vtable;
        vt_.meta = [](void* c, uint32_t id) { return self(c).meta(id); };
        vt_.acquireTileConst = [](void* c, uint32_t id, size_t r, size_t col) {
            return self(c).lend(id, false, self(c).inner_.acquireTileConst(id, r, col));
        };
        vt_.acquireTileMut = [](void* c, uint32_t id, size_t r, size_t col) {
            return self(c).lend(id, true, self(c).inner_.acquireTileMut(id, r, col));
        };
        vt_.acquireTileConstLinear = [](void* c, uint32_t id, size_t t) {
            return self(c).lend(id, false, self(c).inner_.acquireTileConstLinear(id, t));
        };
        vt_.acquireTileMutLinear = [](void* c, uint32_t id, size_t t) {
            return self(c).lend(id, true, self(c).inner_.acquireTileMutLinear(id, t));
        };
        vt_.releaseConst = [](void* c, size_t token) { self(c).giveBack(token, false); };
        vt_.releaseMut = [](void* c, size_t token) { self(c).giveBack(token, true); };
    }
    CountingStore(const CountingStore&) = delete;
    CountingStore& operator=(const CountingStore&) = delete;

    TensorStore store() { return {this, &vt_}; }

    long lends() const {
        std::lock_guard<std::mutex> l(mu_);
        return lends_;
    }
    long mutLends() const {
        std::lock_guard<std::mutex> l(mu_);
        return mut_lends_;
    }
    long outstanding() const {
        std::lock_guard<std::mutex> l(mu_);
        return long(held_.size());
    }
    long badReleases() const {
        std::lock_guard<std::mutex> l(mu_);
        return bad_;
    }
    // The lend after `n` more successful ones fails with `e` (-1: never).
    void failLendAfter(long n, Error e = Error::OutOfMemory) {
        std::lock_guard<std::mutex> l(mu_);
        fail_after_ = n;
        fail_error_ = e;
    }
    // Tiles of `id` are handed out `less` bytes short.
    void shortenTiles(uint32_t id, size_t less) {
        std::lock_guard<std::mutex> l(mu_);
        shorten_[id] = less;
    }
    // Describes `id` by the given lists instead of its own.
    void overrideMeta(uint32_t id, DType dt, Sizes shape, Sizes tile_shape, Sizes tile_counts, Sizes tile_strides) {
        auto o = std::make_unique<Override>();
        o->shape = std::move(shape);
        o->tile_shape = std::move(tile_shape);
        o->tile_counts = std::move(tile_counts);
        o->tile_strides = std::move(tile_strides);
        o->dtype = dt;
        std::lock_guard<std::mutex> l(mu_);
        overrides_[id] = std::move(o);
    }

private:
    struct Held {
        size_t inner;
        bool is_mut;
    };
    struct Override {
        Sizes shape, tile_shape, tile_counts, tile_strides;
        DType dtype;
    };

    static CountingStore& self(void* c) { return *static_cast<CountingStore*>(c); }

    Result<TensorMeta> meta(uint32_t id) {
        std::lock_guard<std::mutex> l(mu_);
        auto it = overrides_.find(id);
        if (it == overrides_.end()) return inner_.meta(id);
        const Override& o = *it->second;
        return TensorMeta{o.shape, o.tile_shape, o.tile_counts, o.tile_strides, o.dtype, uint8_t(o.shape.size())};
    }

    template <class Ref>
    Result<Ref> lend(uint32_t id, bool is_mut, Result<Ref> r) {
        std::lock_guard<std::mutex> l(mu_);
        if (fail_after_ == 0) {
            if (r) inner_release(r->token, is_mut);
            fail_after_ = -1;
            return fail(fail_error_);
        }
        if (!r) return r;
        if (fail_after_ > 0) --fail_after_;
        auto s = shorten_.find(id);
        if (s != shorten_.end()) r->bytes = r->bytes.first(r->bytes.size() > s->second ? r->bytes.size() - s->second : 0);
        const size_t token = next_++;
        held_[token] = Held{r->token, is_mut};
        r->token = token;
        ++lends_;
        if (is_mut) ++mut_lends_;
        return r;
    }

    void inner_release(size_t token, bool is_mut) {
        if (is_mut) inner_.releaseMut(token);
        else inner_.releaseConst(token);
    }

    void giveBack(size_t token, bool is_mut) {
        std::lock_guard<std::mutex> l(mu_);
        auto it = held_.find(token);
        if (it == held_.end() || it->second.is_mut != is_mut) {
            ++bad_;
            return;
        }
        inner_release(it->second.inner, is_mut);
        held_.erase(it);
    }

    TensorStore inner_;
    TensorStore::VTable vt_{};
    mutable std::mutex mu_;
    std::map<size_t, Held> held_;
    std::map<uint32_t, size_t> shorten_;
    std::map<uint32_t, std::unique_ptr<Override>> overrides_;
    size_t next_ = 1;
    long lends_ = 0;
    long mut_lends_ = 0;
    long bad_ = 0;
    long fail_after_ = -1;
    Error fail_error_ = Error::OutOfMemory;
};

inline std::vector<float> randomValues(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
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
