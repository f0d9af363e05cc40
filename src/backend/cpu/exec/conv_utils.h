// What the convolution executors share: the process-wide cache of packed
// weight blocks, dense copies of whole f32 tensors out of and into their
// tiles, the per-channel bias add, reflect padding, and small owned buffers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#include <cstring>
#include <optional>
#include <span>

#include "backend/cpu/exec/executors.h"
#include "core/allocator.h"
#include "core/errors.h"
#include "core/tensor_store.h"

namespace tazu::cpu {

// Bytes of the GEMM buffer a serial run takes when the backend lends none.
inline constexpr size_t kConvFallbackScratchBytes = 2228224;

// An owned array from an allocator, freed when it goes out of scope.
template <class T>
class Buf {
public:
    Buf() = default;
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    ~Buf() { reset(); }

    // OutOfMemory (nothing held) when the block cannot be had.
    Status init(Allocator& a, size_t n, size_t align = 64) noexcept {
        reset();
        size_t bytes;
        if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return fail(Error::OutOfMemory);
        void* p = a.rawAlloc(bytes, align);
        if (!p) return fail(Error::OutOfMemory);
        a_ = &a;
        p_ = static_cast<T*>(p);
        n_ = n;
        align_ = align;
        return ok();
    }
    Status initZeroed(Allocator& a, size_t n, size_t align = 64) noexcept {
        TZ_TRY(init(a, n, align));
        if (n) std::memset(static_cast<void*>(p_), 0, n * sizeof(T));
        return ok();
    }
    void reset() noexcept {
        if (p_) a_->rawFree(p_, n_ * sizeof(T), align_);
        p_ = nullptr;
        n_ = 0;
    }
    T* data() noexcept { return p_; }
    const T* data() const noexcept { return p_; }
    size_t size() const noexcept { return n_; }
    T& operator[](size_t i) noexcept { return p_[i]; }
    const T& operator[](size_t i) const noexcept { return p_[i]; }
    std::span<T> span() noexcept { return {p_, n_}; }
    std::span<const T> span() const noexcept { return {p_, n_}; }

private:
    Allocator* a_ = nullptr;
    T* p_ = nullptr;
    size_t n_ = 0;
    size_t align_ = 64;
};

// Many tiles borrowed at once (a tile strategy holds every tile it reads or
// writes for the whole step), given back together when the holder goes.
class HeldTiles {
public:
    explicit HeldTiles(const TensorStore& store) noexcept : store_(&store) {}
    HeldTiles(const HeldTiles&) = delete;
    HeldTiles& operator=(const HeldTiles&) = delete;
    ~HeldTiles() { releaseAll(); }

    Status init(Allocator& a, size_t capacity) noexcept {
        TZ_TRY(tokens_.init(a, capacity));
        return muts_.init(a, capacity);
    }
    // The tile's values as f32, at least `elems` of them (InvalidArgument
    // otherwise, the tile given back).
    Result<const float*> takeConst(uint32_t id, size_t tile, size_t elems, TileRefConst* ref = nullptr) noexcept {
        TZ_ENSURE(n_ < tokens_.size(), Error::InvalidArgument);
        const TileRefConst t = TZ_TRY(store_->acquireTileConstLinear(id, tile));
        tokens_[n_] = t.token;
        muts_[n_++] = false;
        TZ_ENSURE(t.bytes.size() / sizeof(float) >= elems, Error::InvalidArgument);
        if (ref) *ref = t;
        return reinterpret_cast<const float*>(t.bytes.data());
    }
    Result<float*> takeMut(uint32_t id, size_t tile, size_t elems, TileRefMut* ref = nullptr) noexcept {
        TZ_ENSURE(n_ < tokens_.size(), Error::InvalidArgument);
        const TileRefMut t = TZ_TRY(store_->acquireTileMutLinear(id, tile));
        tokens_[n_] = t.token;
        muts_[n_++] = true;
        TZ_ENSURE(t.bytes.size() / sizeof(float) >= elems, Error::InvalidArgument);
        if (ref) *ref = t;
        return reinterpret_cast<float*>(t.bytes.data());
    }
    void releaseAll() noexcept {
        while (n_ > 0) {
            --n_;
            if (muts_[n_]) store_->releaseMut(tokens_[n_]);
            else store_->releaseConst(tokens_[n_]);
        }
    }

private:
    const TensorStore* store_;
    Buf<size_t> tokens_;
    Buf<bool> muts_;
    size_t n_ = 0;
};

// a[j] = a[j] + s·w[j] for j < n (a rounded product, then a rounded sum).
inline void axpyF32(float* a, const float* w, float s, size_t n) noexcept {
    const __m256 sv = _mm256_set1_ps(s);
    size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        _mm256_storeu_ps(a + j, _mm256_add_ps(_mm256_loadu_ps(a + j), _mm256_mul_ps(sv, _mm256_loadu_ps(w + j))));
        _mm256_storeu_ps(a + j + 8,
                         _mm256_add_ps(_mm256_loadu_ps(a + j + 8), _mm256_mul_ps(sv, _mm256_loadu_ps(w + j + 8))));
    }
    for (; j + 8 <= n; j += 8)
        _mm256_storeu_ps(a + j, _mm256_add_ps(_mm256_loadu_ps(a + j), _mm256_mul_ps(sv, _mm256_loadu_ps(w + j))));
    for (; j < n; ++j) a[j] = a[j] + s * w[j];
}

// a[j] = a[j] + x[j]·w[j] for j < n.
inline void mulAddF32(float* a, const float* x, const float* w, size_t n) noexcept {
    size_t j = 0;
    for (; j + 8 <= n; j += 8)
        _mm256_storeu_ps(a + j,
                         _mm256_add_ps(_mm256_loadu_ps(a + j), _mm256_mul_ps(_mm256_loadu_ps(x + j), _mm256_loadu_ps(w + j))));
    for (; j < n; ++j) a[j] = a[j] + x[j] * w[j];
}

// ---- packed weights ------------------------------------------------------------

// Names one packed slab: its geometry, the kernel blocking it was packed for,
// and exactly which weight data it was built from (store, tensor, generation).
struct PackedWeightKey {
    uint64_t oc_start = 0;  // first output channel of the slab (across groups)
    uint64_t k_dim = 0;     // reduction rows
    uint64_t c_out = 0;     // channels of the slab (the GEMM N)
    uint64_t groups = 1;
    uint64_t kc = 0, nc = 0, nr = 0;
    uint32_t w_id = 0;
    uint64_t store_identity = 0;   // 0: the data cannot be named; never cached
    uint64_t data_generation = 0;
};

// The key of a slab of weight tensor `w` as `meta` describes it now.
PackedWeightKey packedWeightKey(const TensorMeta& w_meta, uint32_t w_id, const F32Kernels& ks, size_t oc_start,
                                size_t k_dim, size_t c_out, size_t groups) noexcept;

struct PackedWeightRecord;

// Packed blocks held for one execution: ceil(k_dim / kc) blocks of
// `block_elems` floats in the kernel set's packed-B layout. While held, the
// blocks stay valid even if the cache drops the entry.
class PackedWeights {
public:
    PackedWeights() = default;
    PackedWeights(const PackedWeights&) = delete;
    PackedWeights& operator=(const PackedWeights&) = delete;
    PackedWeights(PackedWeights&& o) noexcept { *this = static_cast<PackedWeights&&>(o); }
    PackedWeights& operator=(PackedWeights&& o) noexcept;
    ~PackedWeights() { release(); }
    void release() noexcept;

    const float* block(size_t bi) const noexcept { return blocks_ + bi * block_elems_; }
    size_t blockCount() const noexcept { return block_count_; }
    size_t blockElems() const noexcept { return block_elems_; }
    const float* blocks() const noexcept { return blocks_; }

private:
    friend struct PackedWeightAccess;
    PackedWeightRecord* rec_ = nullptr;
    const float* blocks_ = nullptr;
    size_t block_count_ = 0;
    size_t block_elems_ = 0;
};

// The packed slab for `key`, packed from `weights` (the slab as a dense
// row-major [k_dim, c_out] matrix; null when the caller has none) on a miss.
// InvalidArgument for absent or short weights or an nr of 0; OutOfMemory; the
// packer's own error.
Result<PackedWeights> getOrCreatePackedWeights(const F32Kernels& ks, const PackedWeightKey& key, const float* weights,
                                               size_t weights_len) noexcept;

// The cached slab for `key` without packing anything; none on a miss.
std::optional<PackedWeights> findPackedWeights(const PackedWeightKey& key) noexcept;

// Drops every entry built from the tensors of store `identity` (a context
// going away); entries still held are freed when let go.
void dropPackedWeightsOf(uint64_t store_identity) noexcept;

// Cache occupancy, for tests and diagnostics.
struct PackedWeightCacheStats {
    size_t entries = 0;
    size_t bytes = 0;
};
PackedWeightCacheStats packedWeightCacheStats() noexcept;
// Bytes of packed blocks the cache keeps at most (least recently used go first).
inline constexpr size_t kPackedWeightCacheBytes = size_t(256) << 20;

// Copies columns [oc_start, oc_start + oc_count) of the row-major
// [k_dim, c_out] `weights` into `dst` as a dense [k_dim, oc_count] matrix.
Status fillWeightBlock(std::span<float> dst, std::span<const float> weights, size_t k_dim, size_t c_out,
                       size_t oc_start, size_t oc_count) noexcept;

// ---- scratch ---------------------------------------------------------------------

// Worker 0's GEMM buffer of a serial run: the backend's own, or a fallback
// buffer held for the run (ExecutionFailed when it cannot be had).
class SerialScratch {
public:
    SerialScratch() = default;
    SerialScratch(const SerialScratch&) = delete;
    SerialScratch& operator=(const SerialScratch&) = delete;
    Result<std::span<uint8_t>> get(const ConvExecCtx& ctx) noexcept;

private:
    Buf<uint8_t> own_;
};

// Depthwise weights [taps..., 1, c] and bias [c] whose channel tiling is not
// the input's, laid out again for the input's channel tiles of width `tc`:
// tile ct's weights are a dense [taps, min(tc, c - ct·tc)] block at
// taps·ct·tc in `w`, its bias the slice at ct·tc of `bias` (null without one).
// Built in worker 0's GEMM buffer (a serial step's own), so it lives as long
// as `sc`; false when that buffer is too small.
struct DepthwiseRetiled {
    const float* w = nullptr;
    const float* bias = nullptr;
};
Result<bool> retileDepthwise(const ConvExecCtx& ctx, const TensorStore& store, const TensorMeta& w_m, uint32_t w,
                             std::optional<uint32_t> bias, size_t taps, size_t c, size_t tc, SerialScratch& sc,
                             DepthwiseRetiled& out) noexcept;

// Whether a GEMM row loop may run on the pool: a pool, two threads, two work
// items and a scratch buffer for every worker.
inline bool gemmLoopParallel(const ConvExecCtx& ctx, size_t items) noexcept {
    return ctx.pool && ctx.thread_count >= 2 && items >= 2 && ctx.matmul_scratch.size() >= ctx.thread_count;
}

// ---- dense tensor copies ----------------------------------------------------------

// The whole f32 tensor in dense row-major order into `dst` / from `src`.
// InvalidArgument for another element type, a bad rank, a length mismatch or
// a malformed tiling; store errors pass through.
Status readTensorPackedF32(const TensorStore& store, const TensorMeta& meta, uint32_t id,
                           std::span<float> dst) noexcept;
Status writeTensorPackedF32(const TensorStore& store, const TensorMeta& meta, uint32_t id,
                            std::span<const float> src) noexcept;

// dst[(row_start + r)·row_stride + c] += bias[c] for r < rows, c < channels.
void addBiasRowsF32(float* dst, size_t row_start, size_t rows, size_t row_stride, size_t channels,
                    const float* bias) noexcept;

// dst[r·channels + c] = src[r·channels + c] + bias[c] for r < rows, c < channels
// (dense rows; src may be dst).
void copyBiasRowsF32(float* dst, const float* src, size_t rows, size_t channels, const float* bias) noexcept;

// Folds v into [0, n) under reflect padding without repeating the edge.
// False when no position can be taken (n of 0, or n of 1 with v outside).
inline bool reflectInto(int64_t& v, int64_t n) noexcept {
    if (n <= 0) return false;
    if (n == 1) {
        if (v != 0) return false;
        return true;
    }
    while (v < 0 || v >= n) {
        if (v < 0) v = -v;
        if (v >= n) v = 2 * n - 2 - v;
    }
    return true;
}

// Whether a lent tile holds the whole tensor as one dense row-major f32 array.
template <class Ref>
bool packedContiguousF32(const TensorMeta& m, const Ref& t) noexcept {
    if (t.dtype != DType::f32 || m.dtype != DType::f32 || t.rank != m.rank || m.shape.size() != m.rank) return false;
    for (size_t c : m.tile_counts)
        if (c != 1) return false;
    int64_t stride = sizeof(float);
    size_t count = 1;
    for (size_t d = m.rank; d-- > 0;) {
        if (t.shape_mem[d] != m.shape[d] || t.strides_mem[d] != stride) return false;
        stride *= int64_t(m.shape[d]);
        count *= m.shape[d];
    }
    return t.bytes.size() >= count * sizeof(float);
}

// A rank-1 f32 bias of `c` elements, checked and read densely; empty when the
// step has none.
Status readBias(const TensorStore& store, std::optional<uint32_t> bias, size_t c, Buf<float>& out,
                Allocator& a) noexcept;

}  // namespace tazu::cpu
