// Arg-max along the last axis, on the calling thread (a decoder's logits row
// is 32000 wide: the scan is vectorised). A NaN ranks above every number
// wherever it stands, as numpy's argmax has it: a row holding one answers
// its first NaN; otherwise equal maxima give the lowest index. An input
// too large to have been copied into one tile is read out of the tiles it
// has, a block of rows at a time.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_access.h"
#include "core/utils.h"
#include "core/vec.h"
#include "storage/half.h"

namespace tazu::cpu {

namespace {

// Eight elements widened to f32.
template <class Elem>
__m256 load8(const uint8_t* row, size_t j) noexcept {
    if constexpr (sizeof(Elem) == 2)
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j * 2)));
    else return _mm256_loadu_ps(reinterpret_cast<const float*>(row + j * 4));
}

// The row's largest number, and through `nan` whether the row holds a NaN
// (the largest is then meaningless). maxps(v, m) returns m when v is NaN, so
// NaNs are caught by a separate unordered compare in the same pass.
template <class Elem>
float rowMax(const uint8_t* row, size_t n, bool& nan) noexcept {
    float best = widenedAt<Elem>(row, 0);
    nan = best != best;
    size_t j = 0;
    if (n >= 8) {
        __m256 m = _mm256_set1_ps(best);
        __m256 unordered = _mm256_setzero_ps();
        for (; j + 8 <= n; j += 8) {
            const __m256 v = load8<Elem>(row, j);
            unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
            m = _mm256_max_ps(v, m);
        }
        nan = nan || _mm256_movemask_ps(unordered) != 0;
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, m);
        for (float v : lanes)
            if (v > best) best = v;
    }
    for (; j < n; ++j) {
        const float v = widenedAt<Elem>(row, j);
        nan = nan || v != v;
        if (v > best) best = v;
    }
    return best;
}

// The first NaN's index; the row holds one.
template <class Elem>
size_t firstNaN(const uint8_t* row, size_t n) noexcept {
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 v = load8<Elem>(row, j);
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        if (mask) return j + size_t(__builtin_ctz(unsigned(mask)));
    }
    for (; j < n; ++j) {
        const float v = widenedAt<Elem>(row, j);
        if (v != v) return j;
    }
    return 0;
}

// The first index holding `best` (equal compares ±0 alike, as the walk does).
template <class Elem>
size_t firstEqual(const uint8_t* row, size_t n, float best) noexcept {
    size_t j = 0;
    const __m256 b = _mm256_set1_ps(best);
    for (; j + 8 <= n; j += 8) {
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(load8<Elem>(row, j), b, _CMP_EQ_OQ));
        if (mask) return j + size_t(__builtin_ctz(unsigned(mask)));
    }
    for (; j < n; ++j)
        if (widenedAt<Elem>(row, j) == best) return j;
    return 0;
}

// Two vector passes: the largest number (noting NaNs on the way), then
// where it, or the first NaN, first stands.
template <class Elem>
Status argmaxRows(std::span<const uint8_t> in, std::span<uint8_t> out, size_t outer, size_t n) noexcept {
    const size_t count = TZ_TRY(checkedMul(outer, n));
    TZ_ENSURE(in.size() / sizeof(Elem) >= count, Error::InvalidArgument);
    for (size_t r = 0; r < outer; ++r) {
        const uint8_t* row = in.data() + r * n * sizeof(Elem);
        bool nan = false;
        const float best = rowMax<Elem>(row, n, nan);
        const int32_t best_i = int32_t(nan ? firstNaN<Elem>(row, n) : firstEqual<Elem>(row, n, best));
        std::memcpy(out.data() + r * 4, &best_i, 4);
    }
    return ok();
}

// Rows of `a` in several tiles, copied out of them a block at a time into
// `rows` (rowsPerRead rows of n) first.
Status argmaxTiledRows(const TensorStore& store, const TensorMeta& a, uint32_t id, std::span<uint8_t> rows,
                       std::span<uint8_t> out, size_t outer, size_t n) noexcept {
    TileCacheConstND cache;
    const CacheGuard guard(cache, store);
    const size_t e = a.dtype == DType::f16 ? 2 : 4;
    const size_t per = rowsPerRead(n * e);
    for (size_t r = 0; r < outer; r += per) {
        const size_t count = std::min(per, outer - r);
        TZ_TRY(readRows(store, a, id, r, count, cache, e, rows));
        const std::span<uint8_t> dst = out.subspan(r * 4, count * 4);
        TZ_TRY(e == 2 ? argmaxRows<uint16_t>(rows, dst, count, n) : argmaxRows<float>(rows, dst, count, n));
    }
    return ok();
}

}  // namespace

Status execArgMax(Allocator& allocator, const StepArgMax& step, TensorStore store) noexcept {
    const TensorMeta a = TZ_TRY(store.meta(step.a));
    const TensorMeta out = TZ_TRY(store.meta(step.out));
    TZ_ENSURE(a.rank >= 1, Error::InvalidArgument);
    TZ_ENSURE(a.dtype == DType::f32 || a.dtype == DType::f16, Error::InvalidArgument);
    TZ_ENSURE(out.dtype == DType::i32, Error::InvalidArgument);
    TZ_ENSURE(step.axis == size_t(a.rank) - 1, Error::InvalidArgument);
    for (size_t c : out.tile_counts) TZ_ENSURE(c == 1, Error::InvalidArgument);
    bool one_tile = true;
    for (size_t c : a.tile_counts) one_tile = one_tile && c == 1;
    const size_t n = a.shape[step.axis];
    TZ_ENSURE(n != 0, Error::InvalidArgument);
    size_t outer = 1;
    for (size_t d = 0; d + 1 < a.rank; ++d) outer = TZ_TRY(checkedMul(outer, a.shape[d]));

    HeldMutTile dst(store);
    TZ_TRY(dst.acquireLinear(step.out, 0));
    TZ_ENSURE(dst.bytes().size() / 4 >= outer, Error::InvalidArgument);
    if (!one_tile) {
        const size_t row_bytes = TZ_TRY(checkedMul(n, a.dtype == DType::f16 ? 2 : 4));
        Vec<uint8_t> rows(allocator);
        TZ_TRY(rows.resize(TZ_TRY(checkedMul(row_bytes, std::min(outer, rowsPerRead(row_bytes))))));
        TZ_TRY(argmaxTiledRows(store, a, step.a, {rows.data(), rows.size()}, dst.bytes(), outer, n));
        dst.release();
        return ok();
    }
    HeldConstTile in(store);
    TZ_TRY(in.acquireLinear(step.a, 0));
    const Status s = a.dtype == DType::f16 ? argmaxRows<uint16_t>(in.bytes(), dst.bytes(), outer, n)
                                           : argmaxRows<float>(in.bytes(), dst.bytes(), outer, n);
    TZ_ENSURE(s.has_value(), Error::InvalidArgument);
    dst.release();
    return ok();
}

}  // namespace tazu::cpu
