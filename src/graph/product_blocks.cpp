/*
 * Tests whether a matrix product can sum over a block-quantized weight as stored, and words the
 * refusal when it can't. checkProductBlocks formats that text only on failure, into a stack buffer
 * it passes on to failNoted.
 */
#include "graph/product_blocks.h"

#include <cstdio>

#include "core/error_note.h"

namespace tazu {

bool productReadsBlocks(DType dtype, size_t b_rank, size_t quant_axis, bool transposed) noexcept {
    if (dtype != DType::q4_0 && dtype != DType::q8_0) return true;
    // A plain rank-4 weight must be blocked along axis 4 - 2 = 2, a transposed one along axis 1.
    return quant_axis == productBlockAxis(b_rank, transposed);
}

void productBlocksReason(std::span<char> out, DType dtype, std::span<const uint64_t> shape, size_t quant_axis,
                         bool transposed) noexcept {
    if (out.empty()) return;
    // Eight extents of up to 20 digits, their separators and brackets.
    char dims[8 * 22 + 2] = "[";
    size_t at = 1;
    // Extents past the eighth are dropped, so `at` peaks at 1 + 20 + 7 * 22 = 175 and the bracket
    // and NUL still fit.
    for (size_t i = 0; i < shape.size() && i < 8; ++i)
        at += size_t(std::snprintf(dims + at, sizeof dims - at, i ? ", %llu" : "%llu", (unsigned long long)shape[i]));
    std::snprintf(dims + at, sizeof dims - at, "]");
    const size_t k = productBlockAxis(shape.size(), transposed);
    std::snprintf(out.data(), out.size(),
                  "the %s product reads its %s weight %s in blocks along K, axis %zu; this one is blocked along "
                  "axis %zu (quantize it along axis %zu)",
                  transposed ? "transposed" : "plain", dtypeName(dtype), dims, k, quant_axis, k);
}

Status checkProductBlocks(const TiledTensor& w, bool transposed) noexcept {
    if (productReadsBlocks(w.dtype, w.shape.size(), w.quant_axis, transposed)) return ok();
    char why[kErrorNoteCap];
    productBlocksReason(why, w.dtype, w.shape, w.quant_axis, transposed);
    return failNoted(Error::InvalidArgument, "matmul: %s", why);
}

}  // namespace tazu
