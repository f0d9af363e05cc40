#include "backend/cpu/exec/tile_loop.h"

#include "core/utils.h"

namespace tazu::cpu {

bool streamsOutput(const TensorMeta& m) noexcept {
    if (m.dtype != DType::f32) return false;
    size_t bytes = 4;
    for (size_t e : m.shape)
        if (__builtin_mul_overflow(bytes, e, &bytes)) return true;
    return bytes >= kStreamOutputBytes;
}

Result<size_t> tileTotal(const TensorMeta& m) noexcept {
    size_t n = 1;
    for (size_t c : m.tile_counts) n = TZ_TRY(checkedMul(n, c));
    return n;
}

Result<size_t> tileElems(size_t rank, const size_t* shape) noexcept {
    TZ_ENSURE(rank <= kMaxRank, Error::InvalidArgument);
    size_t n = 1;
    for (size_t d = 0; d < rank; ++d) n = TZ_TRY(checkedMul(n, shape[d]));
    return n;
}

}  // namespace tazu::cpu
