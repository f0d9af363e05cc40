// Tiled copies: each tile of `src` copied byte for byte into the tile of
// `dst` with the same linear index.
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_loop.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

// Bytes of `elems` elements; a started quantized block counts whole.
Result<size_t> bytesOfElems(DType dt, size_t elems) noexcept {
    const size_t blocks = elems / 32 + (elems % 32 != 0);
    switch (dt) {
        case DType::q4_0: return blocks * size_t(18);
        case DType::q8_0: return blocks * size_t(34);
        case DType::f32:
        case DType::f16:
        case DType::i8:
        case DType::i32: break;
    }
    const size_t s = TZ_TRY(scalarElemBytes(dt));
    return checkedMul(elems, s);
}

}  // namespace

Status execCopyTiled(ThreadPool* pool, size_t thread_count, const StepCopyTiled& step, TensorStore store) noexcept {
    const TensorMeta dst_meta = TZ_TRY(store.meta(step.dst));
    const size_t tiles = TZ_TRY(tileTotal(dst_meta));
    auto one = [&](size_t t, size_t piece_end) -> Status {
        if (t + 1 < piece_end) store.prefetchLinear(step.src, t + 1);
        HeldMutTile dst(store);
        TZ_TRY(dst.acquireLinear(step.dst, t));
        HeldConstTile src(store);
        TZ_TRY(src.acquireLinear(step.src, t));
        const TileRefMut& d = dst.ref();
        TZ_ENSURE(src.ref().dtype == d.dtype, Error::InvalidArgument);
        const size_t elems = TZ_TRY(tileElems(d.rank, d.shape_mem));
        const size_t n = TZ_TRY(bytesOfElems(d.dtype, elems));
        TZ_ENSURE(n >= 1 && n <= d.bytes.size() && n <= src.bytes().size(), Error::InvalidArgument);
        std::memcpy(d.bytes.data(), src.bytes().data(), n);
        return ok();
    };
    return forEachTile(pool, thread_count, tiles, tileByteSize(dst_meta), 32, one);
}

}  // namespace tazu::cpu
