/*
 * Converts between per-axis tile coordinates and a linear tile index, using the tile counts and
 * strides of the tensor's record. Encoding sums coordinate times stride, and decoding divides and
 * takes the remainder. Projection builds an input's coordinates, then hands them to the encoder,
 * which does the range checks.
 */
#include "core/tensor_store.h"

#include "core/utils.h"

namespace tazu {

Result<size_t> encodeTileIndex(const TensorMeta& m, std::span<const size_t> coords) noexcept {
    const size_t r = coords.size();
    TZ_ENSURE(r != 0 && m.tile_counts.size() == r && m.tile_strides.size() == r, Error::InvalidArgument);
    size_t index = 0;
    for (size_t d = 0; d < r; ++d) {
        TZ_ENSURE(coords[d] < m.tile_counts[d], Error::InvalidArgument);
        index = TZ_TRY(checkedAdd(index, TZ_TRY(checkedMul(coords[d], m.tile_strides[d]))));
    }
    return index;
}

Status decodeTileCoords(const TensorMeta& m, size_t index, std::span<size_t> out) noexcept {
    const size_t r = out.size();
    TZ_ENSURE(m.tile_counts.size() == r && m.tile_strides.size() == r, Error::InvalidArgument);
    for (size_t d = 0; d < r; ++d) {
        TZ_ENSURE(m.tile_strides[d] != 0 && m.tile_counts[d] != 0, Error::InvalidArgument);
        // With counts {2, 3} and strides {3, 1}, index 5 gives 5 / 3 % 2 = 1 and 5 / 1 % 3 = 2.
        out[d] = (index / m.tile_strides[d]) % m.tile_counts[d];
    }
    return ok();
}

Result<size_t> projectTileIndex(const TensorMeta& input, std::span<const size_t> out_coords,
                                std::span<const size_t> trailing, std::optional<uint8_t> mask) noexcept {
    const size_t r = input.tile_counts.size();
    TZ_ENSURE(r >= 1 && r <= kTileRefRank, Error::InvalidArgument);
    TZ_ENSURE(input.shape.size() == r && trailing.size() <= r, Error::InvalidArgument);
    const size_t lead = r - trailing.size();
    TZ_ENSURE(out_coords.size() >= lead, Error::InvalidArgument);
    // For four output coordinates, an input of rank 3 and one trailing coordinate, lead is 2 and
    // input axes 0 and 1 read output axes 2 and 3.
    const size_t first_out = out_coords.size() - lead;
    size_t coords[kTileRefRank];
    for (size_t d = 0; d < lead; ++d) {
        const size_t o = first_out + d;
        bool broadcast;
        // The mask has eight bits, so output axes from 8 on count as not broadcast.
        if (mask) broadcast = o < 8 && ((*mask >> o) & 1u) != 0;
        else broadcast = input.shape[d] == 1;
        coords[d] = broadcast ? 0 : out_coords[o];
    }
    for (size_t i = 0; i < trailing.size(); ++i) coords[lead + i] = trailing[i];
    return encodeTileIndex(input, std::span<const size_t>(coords, r));
}

}  // namespace tazu
