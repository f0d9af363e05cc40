// Row scatter: buf[idx[0], ...] = the first row of src. The buffer is one
// tile; the row is written only after every check has passed.
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_access.h"
#include "core/utils.h"

namespace tazu::cpu {

Status execScatterRow(const StepScatterRow& step, TensorStore store) noexcept {
    const TensorMeta buf_meta = TZ_TRY(store.meta(step.buf));
    const TensorMeta idx_meta = TZ_TRY(store.meta(step.idx));
    const TensorMeta src_meta = TZ_TRY(store.meta(step.src));
    TZ_ENSURE(buf_meta.rank >= 1, Error::InvalidArgument);
    TZ_ENSURE(buf_meta.dtype != DType::q4_0 && buf_meta.dtype != DType::q8_0, Error::InvalidArgument);
    TZ_ENSURE(idx_meta.dtype == DType::i32, Error::InvalidArgument);
    // The row's bytes are copied as they are: a src of another element type
    // would be reinterpreted.
    TZ_ENSURE(src_meta.dtype == buf_meta.dtype, Error::InvalidArgument);
    for (size_t c : buf_meta.tile_counts) TZ_ENSURE(c == 1, Error::InvalidArgument);
    size_t m = 1;
    for (size_t d = 1; d < buf_meta.rank; ++d) m = TZ_TRY(checkedMul(m, buf_meta.shape[d]));
    const size_t row_bytes = TZ_TRY(checkedMul(m, TZ_TRY(scalarElemBytes(buf_meta.dtype))));
    const size_t rows = buf_meta.shape[0];

    HeldConstTile idx(store);
    TZ_TRY(idx.acquireLinear(step.idx, 0));
    TZ_ENSURE(idx.bytes().size() >= 4, Error::InvalidArgument);
    int32_t r;
    std::memcpy(&r, idx.bytes().data(), 4);
    TZ_ENSURE(r >= 0 && size_t(r) < rows, Error::InvalidArgument);

    HeldConstTile src(store);
    TZ_TRY(src.acquireLinear(step.src, 0));
    TZ_ENSURE(src.bytes().size() >= row_bytes, Error::InvalidArgument);

    HeldMutTile buf(store);
    TZ_TRY(buf.acquireLinear(step.buf, 0));
    const size_t off = TZ_TRY(checkedMul(size_t(r), row_bytes));
    TZ_ENSURE(buf.bytes().size() >= TZ_TRY(checkedAdd(off, row_bytes)), Error::InvalidArgument);
    if (row_bytes != 0) std::memcpy(buf.bytes().data() + off, src.bytes().data(), row_bytes);
    // Given back in the order buf, src, idx.
    buf.release();
    src.release();
    return ok();
}

}  // namespace tazu::cpu
