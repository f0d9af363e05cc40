// Casts: each tile of `x` converted into the element type of `out`, tile t
// into tile t. The element count comes from the input tile's byte length.
#include <climits>
#include <cmath>
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_loop.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::cpu {

namespace kn = ::tazu::k_lib;

namespace {

// Same-type pairs pass for every dtype; otherwise f32 must be one of the two sides, so f16 to i32
// is refused. execCastTiled asks here before it takes a tile, and castBytes has a branch for each
// pair listed, so a new pair has to be added in both places.
bool castServed(DType from, DType to) noexcept {
    if (from == to) return true;
    return (from == DType::f32 && (to == DType::f16 || to == DType::i32)) ||
           ((from == DType::f16 || from == DType::i32) && to == DType::f32);
}

// Halves round away from zero: the largest f32 below 0.5 is added with the
// value's sign and the sum truncated. NaN and values outside i32 give INT_MIN.
int32_t roundToI32(float x) noexcept {
    // Adding a full 0.5 would be wrong just below a half: 0.49999997 + 0.5 rounds to 1.0 in f32
    // and would truncate to 1. With this constant the sum stays under 1 and gives 0, while 2.5
    // still reaches 3.0 because the f32 sum rounds up.
    const float v = x + std::copysign(__builtin_bit_cast(float, 0x3EFFFFFFu), x);
    // Written as a negated range test so that NaN, which fails both comparisons, also returns
    // here. The conversion below is undefined outside the i32 range. The lower bound is the f32
    // next below -2^31, so -2^31 itself still converts.
    if (!(v > -2147483904.0f && v < 2147483648.0f)) return INT32_MIN;
    return int32_t(v);
}

void f32ToF16Run(uint8_t* out, const uint8_t* in, size_t n) noexcept {
    size_t i = 0;
    // Blocks of eight run while a whole one fits and the loop below takes the rest: n = 19 gives
    // two blocks and three single elements.
    for (; i + 8 <= n; i += 8) kn::st8F16(out, i, kn::ld8F32(in, i));
    for (; i < n; ++i) kn::stF16(out, i, kn::ldF32(in, i));
}

void f16ToF32Run(uint8_t* out, const uint8_t* in, size_t n) noexcept {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) kn::st8F32(out, i, kn::ld8F16(in, i));
    for (; i < n; ++i) kn::stF32(out, i, kn::ldF16(in, i));
}

// Sizes are checked before anything is written. A plain copy needs equal lengths, while a
// converting branch accepts an output longer than it fills and leaves the tail untouched.
Status castBytes(DType from, DType to, std::span<uint8_t> out, std::span<const uint8_t> in) noexcept {
    const size_t len = in.size();
    if (from == to) {
        TZ_ENSURE(out.size() == len, Error::InvalidArgument);
        if (len) std::memcpy(out.data(), in.data(), len);
        return ok();
    }
    if (from == DType::f32 && to == DType::f16) {
        TZ_ENSURE(len % 4 == 0 && out.size() >= len / 2, Error::InvalidArgument);
        f32ToF16Run(out.data(), in.data(), len / 4);
        return ok();
    }
    if (from == DType::f16 && to == DType::f32) {
        // Dividing the output size avoids doubling len, which could overflow. Six input bytes are
        // three halves and need 12 output bytes: 12 / 2 >= 6 holds.
        TZ_ENSURE(len % 2 == 0 && out.size() / 2 >= len, Error::InvalidArgument);
        f16ToF32Run(out.data(), in.data(), len / 2);
        return ok();
    }
    if (from == DType::f32 && to == DType::i32) {
        TZ_ENSURE(len % 4 == 0 && out.size() >= len, Error::InvalidArgument);
        for (size_t i = 0; i < len / 4; ++i) kn::stI32(out.data(), i, roundToI32(kn::ldF32(in.data(), i)));
        return ok();
    }
    if (from == DType::i32 && to == DType::f32) {
        TZ_ENSURE(len % 4 == 0 && out.size() >= len, Error::InvalidArgument);
        // An i32 beyond 2^24 in magnitude may have no exact f32, so 16777217 becomes 16777216.
        for (size_t i = 0; i < len / 4; ++i) kn::stF32(out.data(), i, float(kn::ldI32(in.data(), i)));
        return ok();
    }
    return fail(Error::Unsupported);
}

}  // namespace

Status execCastTiled(ThreadPool* pool, size_t thread_count, const StepCastTiled& step, TensorStore store) noexcept {
    const TensorMeta out_meta = TZ_TRY(store.meta(step.out));
    const TensorMeta x_meta = TZ_TRY(store.meta(step.x));
    TZ_ENSURE(out_meta.dtype == step.to_dtype && x_meta.rank == out_meta.rank, Error::InvalidArgument);
    const DType from = x_meta.dtype;
    const DType to = step.to_dtype;
    TZ_ENSURE(castServed(from, to), Error::Unsupported);
    const size_t tiles = TZ_TRY(tileTotal(out_meta));
    auto one = [&](size_t t, size_t) -> Status {
        HeldMutTile out(store);
        TZ_TRY(out.acquireLinear(step.out, t));
        HeldConstTile x(store);
        TZ_TRY(x.acquireLinear(step.x, t));
        // Tiles are converted as the types the metas announce.
        TZ_ENSURE(out.ref().dtype == to && x.ref().dtype == from, Error::InvalidArgument);
        return castBytes(from, to, out.ref().bytes, x.bytes());
    };
    return forEachTile(pool, thread_count, tiles, tileByteSize(out_meta), 16, one);
}

}  // namespace tazu::cpu
