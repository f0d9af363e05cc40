// Which way a product reads a block-quantized weight: its blocks of 32 must
// run along K, the axis the sums run over. Shared by the builder, lowering
// and the package loader, so all three refuse the same weights with the same
// reason.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/errors.h"
#include "core/types.h"
#include "storage/tiled_tensor.h"

namespace tazu {

// The axis K is on: rank - 2 of a plain product's B [.., K, N], 1 of a
// transposed product's B [N, K].
inline size_t productBlockAxis(size_t b_rank, bool transposed) noexcept {
    return transposed || b_rank < 2 ? 1 : b_rank - 2;
}

// Whether a product takes B as stored: unquantized, or blocked along K.
bool productReadsBlocks(DType dtype, size_t b_rank, size_t quant_axis, bool transposed) noexcept;

// Why a product refuses B (productReadsBlocks false), as one sentence
// naming the axis the product needs, cut to fit `out` (NUL-terminated).
void productBlocksReason(std::span<char> out, DType dtype, std::span<const uint64_t> shape, size_t quant_axis,
                         bool transposed) noexcept;

// InvalidArgument, with the reason noted ("matmul: ..."), for a stored
// weight the product would read wrong; OK for any other.
Status checkProductBlocks(const TiledTensor& w, bool transposed) noexcept;

}  // namespace tazu
