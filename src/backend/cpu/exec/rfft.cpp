// Real FFT along the last axis: rows gathered `lanes` at a time through a
// tile cache, transformed in one kernel call, and written back as N/2 + 1
// real parts followed by N/2 + 1 imaginary parts.
#include "backend/cpu/exec/conv_utils.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/kernels/fft.h"
#include "core/utils.h"

namespace tazu::cpu {

Status execRFFT(Allocator& allocator, const fft::Plan& plan, size_t lanes, FftProcessGroupFn* process_group,
                const StepRFFT& s, TensorStore store) noexcept {
    const TensorMeta out = TZ_TRY(store.meta(s.out));
    const TensorMeta x = TZ_TRY(store.meta(s.x));
    TZ_ENSURE(out.dtype == DType::f32 && x.dtype == DType::f32, Error::Unsupported);
    const size_t r = x.rank;
    TZ_ENSURE(r >= 1 && r <= kMaxRank && out.rank == r && x.shape.size() == r && out.shape.size() == r,
              Error::InvalidArgument);
    const size_t n = s.n_fft;
    TZ_ENSURE(n >= 4 && (n & (n - 1)) == 0, Error::InvalidArgument);
    TZ_ENSURE(x.shape[r - 1] == n && out.shape[r - 1] == n + 2, Error::InvalidArgument);
    size_t rows = 1;
    for (size_t d = 0; d + 1 < r; ++d) {
        TZ_ENSURE(out.shape[d] == x.shape[d], Error::InvalidArgument);
        rows = TZ_TRY(checkedMul(rows, x.shape[d]));
    }
    if (rows == 0) return ok();
    TZ_ENSURE(plan.n_fft == n && lanes != 0, Error::InvalidArgument);
    Buf<float> in_buf, out_buf;
    Buf<uint8_t> scratch;
    if (!in_buf.init(allocator, lanes * n) || !out_buf.init(allocator, lanes * (n + 2)) ||
        !scratch.init(allocator, plan.m * lanes * 8, 64))
        return fail(Error::ExecutionFailed);
    {
        // Both tensors one dense tile: rows go to the kernel in place.
        HeldConstTile xt(store);
        HeldMutTile ot(store);
        TZ_TRY(xt.acquireLinear(s.x, 0));
        TZ_TRY(ot.acquireLinear(s.out, 0));
        if (packedContiguousF32(x, xt.ref()) && packedContiguousF32(out, ot.ref())) {
            const float* xs = reinterpret_cast<const float*>(xt.bytes().data());
            float* os = reinterpret_cast<float*>(ot.bytes().data());
            for (size_t g = 0; g < rows; g += lanes) {
                const size_t count = std::min(lanes, rows - g);
                TZ_TRY(fromCode(process_group(&plan, xs + g * n, count * n, os + g * (n + 2), count * (n + 2), count,
                                              scratch.data(), scratch.size())));
            }
            return ok();
        }
    }
    TileCacheConstND xc;
    TileCacheMutND oc;
    CacheGuard<TileCacheConstND> xg(xc, store);
    CacheGuard<TileCacheMutND> og(oc, store);
    size_t coords[kMaxRank] = {};
    auto setRow = [&](size_t row) {
        for (size_t d = r - 1; d-- > 0;) {
            coords[d] = row % x.shape[d];
            row /= x.shape[d];
        }
    };
    for (size_t g = 0; g < rows; g += lanes) {
        const size_t count = std::min(lanes, rows - g);
        for (size_t i = 0; i < count; ++i) {
            setRow(g + i);
            for (size_t k = 0; k < n; ++k) {
                coords[r - 1] = k;
                in_buf[i * n + k] = TZ_TRY(readScalarF32At(store, x, s.x, {coords, r}, xc));
            }
        }
        TZ_TRY(fromCode(process_group(&plan, in_buf.data(), in_buf.size(), out_buf.data(), out_buf.size(), count,
                                      scratch.data(), scratch.size())));
        for (size_t i = 0; i < count; ++i) {
            setRow(g + i);
            for (size_t k = 0; k < n + 2; ++k) {
                coords[r - 1] = k;
                TZ_TRY(writeScalarFromF32At(store, out, s.out, {coords, r}, oc, out_buf[i * (n + 2) + k]));
            }
        }
    }
    return ok();
}

}  // namespace tazu::cpu
