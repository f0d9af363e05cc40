// Real FFT along the last axis: rows transformed `lanes` at a time in one
// kernel call, in place when both tensors are one dense tile, else through
// dense copies; written as N/2 + 1 real parts followed by N/2 + 1 imaginary
// parts.
#include "backend/cpu/exec/conv_utils.h"
#include "backend/cpu/exec/layout_copy_util.h"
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
    Buf<uint8_t> scratch;
    if (!scratch.init(allocator, plan.m * lanes * 8, 64)) return fail(Error::ExecutionFailed);
    // Rows `lanes` at a time from xs into os, both dense.
    const auto transform = [&](const float* xs, float* os) -> Status {
        for (size_t g = 0; g < rows; g += lanes) {
            const size_t count = std::min(lanes, rows - g);
            TZ_TRY(fromCode(process_group(&plan, xs + g * n, count * n, os + g * (n + 2), count * (n + 2), count,
                                          scratch.data(), scratch.size())));
        }
        return ok();
    };
    {
        // Both tensors one dense tile: rows go to the kernel in place.
        HeldConstTile xt(store);
        HeldMutTile ot(store);
        TZ_TRY(xt.acquireLinear(s.x, 0));
        TZ_TRY(ot.acquireLinear(s.out, 0));
        if (packedContiguousF32(x, xt.ref()) && packedContiguousF32(out, ot.ref()))
            return transform(reinterpret_cast<const float*>(xt.bytes().data()),
                             reinterpret_cast<float*>(ot.bytes().data()));
    }
    // Other tilings through dense copies: element by element through tile
    // caches, a thousand rows of 512 took three times numpy's whole transform.
    const size_t in_n = TZ_TRY(checkedMul(rows, n)), out_n = TZ_TRY(checkedMul(rows, n + 2));
    Buf<float> in_buf, out_buf;
    if (!in_buf.init(allocator, in_n) || !out_buf.init(allocator, out_n)) return fail(Error::ExecutionFailed);
    TZ_TRY(layout::packedPass(store, x, s.x, true, reinterpret_cast<uint8_t*>(in_buf.data()), 4, in_n * 4, nullptr,
                              1));
    TZ_TRY(transform(in_buf.data(), out_buf.data()));
    return layout::packedPass(store, out, s.out, false, reinterpret_cast<uint8_t*>(out_buf.data()), 4, out_n * 4,
                              nullptr, 1);
}

}  // namespace tazu::cpu
