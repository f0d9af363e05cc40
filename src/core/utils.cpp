/*
 * Computes byte and element counts through the checked multiply, and compares extent lists.
 */
#include "core/utils.h"

#include <algorithm>

namespace tazu {

Result<size_t> requiredBytesForElems(DType t, size_t count) noexcept {
    DTypeInfo info = dtypeInfo(t);
    if (info.is_quantized) {
        // For q4_0, 64 elements make 2 blocks of 18 bytes, 36 in all, while 33 elements are
        // refused.
        if (count % info.block_elems != 0) return fail(Error::InvalidArgument);
        return checkedMul(count / info.block_elems, info.block_bytes);
    }
    return checkedMul(count, info.block_bytes);
}

Result<size_t> elemCount(std::span<const size_t> shape) noexcept {
    size_t n = 1;
    // Extents multiply in order, so an overflow fails even if a later extent is 0.
    for (size_t d : shape) n = TZ_TRY(checkedMul(n, d));
    return n;
}

bool sameSizes(std::span<const size_t> a, std::span<const size_t> b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace tazu
