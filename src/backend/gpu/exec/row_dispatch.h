// What the reduction, arg-max and top-k executors share: metadata and tile
// checks, and recording one dispatch over a list of bound buffers.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/frame.h"

namespace tazu::gpu_exec {

inline bool floatData(DType dt) noexcept { return dt == DType::f32 || dt == DType::f16; }

// One storage binding: a buffer and the bytes the kernel may reach.
struct Bound {
    BufRef ref;
    uint64_t bytes = 0;
};

inline Bound bound(const LentTile& t) noexcept { return Bound{t.ref(), t->len}; }

// The first `bytes` of the shared scratch buffer, within one storage binding.
inline Result<Bound> boundScratch(const Ctx& c, uint64_t bytes) noexcept {
    TZ_ENSURE(storageBindingFits(*c.gpu, bytes), Error::Unsupported);
    const BufRef r = TZ_TRY(c.scratch->ensure(*c.gpu, bytes));
    return Bound{r, bytes};
}

// A lent tile within one storage binding, viewed as rows of `e`-byte elements.
inline Result<RowView> boundRows(const Ctx& c, const LentTile& t, size_t e) noexcept {
    TZ_ENSURE(t.held(), Error::ExecutionFailed);
    const auto rv = rowViewSized(t->shape_mem, t->strides_mem, t->rank, e);
    TZ_ENSURE(rv && storageBindingFits(*c.gpu, t->len), Error::Unsupported);
    return *rv;
}

// Gets the pipeline and records one dispatch on (gx, gy, 1) with the buffers
// at bindings 0.. and `params` as the uniform after them.
template <typename P>
Status recordRows(const Ctx& c, Frame& f, const KernelDesc& k, const char* entry, std::initializer_list<Bound> bufs,
                  const P& params, uint32_t gx, uint32_t gy = 1) noexcept {
    static_assert(sizeof(P) % 4 == 0 && sizeof(P) <= kMaxUniformBytes);
    const Built b = TZ_TRY(c.pipes->get(k, entry));
    BufRef refs[kMaxDispatchBuffers];
    uint64_t sizes[kMaxDispatchBuffers];
    size_t n = 0;
    for (const Bound& x : bufs) {
        TZ_ENSURE(n < kMaxDispatchBuffers, Error::Unsupported);
        refs[n] = x.ref;
        sizes[n++] = x.bytes;
    }
    const uint32_t groups[3] = {gx, gy, 1};
    return f.recordCompute(b, {refs, n}, {sizes, n}, {reinterpret_cast<const uint8_t*>(&params), sizeof params},
                           groups);
}

}  // namespace tazu::gpu_exec
