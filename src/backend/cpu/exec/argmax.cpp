// Arg-max along the last axis, on the calling thread. The first element
// starts as the best and only a strictly greater one replaces it, so equal
// maxima give the lowest index, a NaN in first place gives 0 and a NaN
// elsewhere is never chosen.
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_access.h"
#include "core/utils.h"
#include "storage/half.h"

namespace tazu::cpu {

namespace {

template <class Elem>
Status argmaxRows(std::span<const uint8_t> in, std::span<uint8_t> out, size_t outer, size_t n) noexcept {
    const size_t count = TZ_TRY(checkedMul(outer, n));
    TZ_ENSURE(in.size() / sizeof(Elem) >= count, Error::InvalidArgument);
    for (size_t r = 0; r < outer; ++r) {
        const uint8_t* row = in.data() + r * n * sizeof(Elem);
        float best = widenedAt<Elem>(row, 0);
        int32_t best_i = 0;
        for (size_t j = 1; j < n; ++j) {
            const float v = widenedAt<Elem>(row, j);
            if (v > best) {
                best = v;
                best_i = int32_t(j);
            }
        }
        std::memcpy(out.data() + r * 4, &best_i, 4);
    }
    return ok();
}

}  // namespace

Status execArgMax(const StepArgMax& step, TensorStore store) noexcept {
    const TensorMeta a = TZ_TRY(store.meta(step.a));
    const TensorMeta out = TZ_TRY(store.meta(step.out));
    TZ_ENSURE(a.rank >= 1, Error::InvalidArgument);
    TZ_ENSURE(a.dtype == DType::f32 || a.dtype == DType::f16, Error::InvalidArgument);
    TZ_ENSURE(out.dtype == DType::i32, Error::InvalidArgument);
    TZ_ENSURE(step.axis == size_t(a.rank) - 1, Error::InvalidArgument);
    for (size_t c : a.tile_counts) TZ_ENSURE(c == 1, Error::InvalidArgument);
    for (size_t c : out.tile_counts) TZ_ENSURE(c == 1, Error::InvalidArgument);
    const size_t n = a.shape[step.axis];
    TZ_ENSURE(n != 0, Error::InvalidArgument);
    size_t outer = 1;
    for (size_t d = 0; d + 1 < a.rank; ++d) outer = TZ_TRY(checkedMul(outer, a.shape[d]));

    HeldConstTile in(store);
    TZ_TRY(in.acquireLinear(step.a, 0));
    HeldMutTile dst(store);
    TZ_TRY(dst.acquireLinear(step.out, 0));
    TZ_ENSURE(dst.bytes().size() / 4 >= outer, Error::InvalidArgument);
    const Status s = a.dtype == DType::f16 ? argmaxRows<uint16_t>(in.bytes(), dst.bytes(), outer, n)
                                           : argmaxRows<float>(in.bytes(), dst.bytes(), outer, n);
    TZ_ENSURE(s.has_value(), Error::InvalidArgument);
    dst.release();
    return ok();
}

}  // namespace tazu::cpu
