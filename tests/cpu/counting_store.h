// A tensor store for tests that forwards to another store under tokens of its
// own, so every lend can be checked to come back exactly once and of the same
// kind. It counts lends and swaps, can fail a lend, hand out a tensor's tiles
// shortened, describe a tensor by another meta, or hide the swap entry. Safe
// to use from pool threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/tensor_store.h"

namespace tazu::test {

class CountingStore {
public:
    using Sizes = std::vector<size_t>;

    explicit CountingStore(TensorStore inner, bool with_swap = true) : inner_(inner) {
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
        // The optional entries reach the inner store with its own context, and
        // stay absent where the inner store has none.
        const TensorStore::VTable& in = *inner.vtable;
        if (in.sequenceCachePolicyInfo)
            vt_.sequenceCachePolicyInfo = [](void* c, uint32_t id) {
                return self(c).inner_.sequenceCachePolicyInfo(id);
            };
        if (in.mapSequenceStep)
            vt_.mapSequenceStep = [](void* c, uint32_t id, size_t pos, size_t cap) {
                return self(c).inner_.vtable->mapSequenceStep(self(c).inner_.ctx, id, pos, cap);
            };
        if (in.prefetch)
            vt_.prefetch = [](void* c, uint32_t id, size_t r, size_t col) { self(c).inner_.prefetch(id, r, col); };
        if (in.prefetchLinear)
            vt_.prefetchLinear = [](void* c, uint32_t id, size_t t) { self(c).inner_.prefetchLinear(id, t); };
        if (in.swapTensors && with_swap)
            vt_.swapTensors = [](void* c, uint32_t a, uint32_t b) {
                {
                    std::lock_guard<std::mutex> l(self(c).mu_);
                    ++self(c).swaps_;
                }
                return self(c).inner_.swapTensors(a, b);
            };
        if (in.deviceTile)
            vt_.deviceTile = [](void* c, uint32_t id, size_t t) { return self(c).inner_.deviceTile(id, t); };
        if (in.storageOf) vt_.storageOf = [](void* c, uint32_t id) { return self(c).inner_.storageOf(id); };
    }
    CountingStore(const CountingStore&) = delete;
    CountingStore& operator=(const CountingStore&) = delete;

    TensorStore store() { return {this, &vt_}; }

    long lends() const {
        std::lock_guard<std::mutex> l(mu_);
        return lends_;
    }
    // Tiles of `id` lent so far.
    long lendsOf(uint32_t id) const {
        std::lock_guard<std::mutex> l(mu_);
        const auto it = lends_of_.find(id);
        return it == lends_of_.end() ? 0 : it->second;
    }
    long mutLends() const {
        std::lock_guard<std::mutex> l(mu_);
        return mut_lends_;
    }
    // Lent and not yet given back.
    long outstanding() const {
        std::lock_guard<std::mutex> l(mu_);
        return long(held_.size());
    }
    // Releases of unknown tokens or of the wrong kind.
    long badReleases() const {
        std::lock_guard<std::mutex> l(mu_);
        return bad_;
    }
    long swaps() const {
        std::lock_guard<std::mutex> l(mu_);
        return swaps_;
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
            if (r) innerRelease(r->token, is_mut);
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
        ++lends_of_[id];
        if (is_mut) ++mut_lends_;
        return r;
    }

    void innerRelease(size_t token, bool is_mut) {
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
        innerRelease(it->second.inner, is_mut);
        held_.erase(it);
    }

    TensorStore inner_;
    TensorStore::VTable vt_{};
    mutable std::mutex mu_;
    std::map<size_t, Held> held_;
    std::map<uint32_t, size_t> shorten_;
    std::map<uint32_t, long> lends_of_;
    std::map<uint32_t, std::unique_ptr<Override>> overrides_;
    size_t next_ = 1;
    long lends_ = 0;
    long mut_lends_ = 0;
    long bad_ = 0;
    long swaps_ = 0;
    long fail_after_ = -1;
    Error fail_error_ = Error::OutOfMemory;
};

}  // namespace tazu::test
