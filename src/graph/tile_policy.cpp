/*
 * Turns tensor extents and the limits of a policy into tile extents. The choosers keep no state:
 * they clip extents to the policy's caps, often by different rules for CPU and GPU, and raise a
 * zero result to 1. chooseMatMulTiles asks chooseQuantTileCap for the cap of a quantized B on a
 * GPU, and both convolution choosers share channelTile. The fillers check their spans first, then
 * either copy the shape as a single tile or hand over to fillDefaultTileShape, which calls back
 * into the 1-D and square choosers here.
 */
#include "graph/tile_policy.h"

#include <algorithm>

#include "graph/tiling_defaults.h"

namespace tazu {

namespace {

uint64_t atLeast1(uint64_t v) noexcept { return v ? v : 1; }

uint64_t floorTo(uint64_t v, uint64_t unit) noexcept { return v / unit * unit; }

// The largest multiple of 32 not above v, and 32 when that is below 33.
uint64_t quantK(uint64_t v) noexcept {
    const uint64_t r = floorTo(v, 32);
    // The result can exceed v: 20 rounds down to 0 and gives 32, while 100 gives 96.
    return r < 33 ? 32 : r;
}

bool isQuant(DType t) noexcept { return t == DType::q4_0 || t == DType::q8_0; }

// Shared by both convolution choosers.
uint64_t channelTile(const TilePolicy& p, uint64_t c_out) noexcept {
    const uint64_t c = std::min(c_out, p.base_square_2d);
    // Multiples of 16 once there are 16 channels to take: with base_square_2d at 64, 40 output
    // channels give 32 and 100 give 64, but 10 stay 10.
    const uint64_t target = c < 16 ? atLeast1(c) : floorTo(c, 16);
    return atLeast1(std::min(c_out, target));
}

Status checkFillerArgs(std::span<const uint64_t> shape, std::span<uint64_t> tile) noexcept {
    TZ_ENSURE(!shape.empty() && tile.size() == shape.size(), Error::InvalidArgument);
    return ok();
}

}  // namespace

uint64_t chooseQuantTileCap(const TilePolicy& p, uint64_t k, DType b_dtype) noexcept {
    uint64_t cap = atLeast1(p.matmul_quant_tile_cap);
    if (p.max_binding_bytes == 0) return cap;
    if (cap < 2) return 1;
    // Bytes of one block of 32 elements, so a column of k elements takes k / 32 blocks.
    const uint64_t block_bytes = b_dtype == DType::q8_0 ? 34 : 18;
    uint64_t col_bytes;
    if (__builtin_mul_overflow(block_bytes, std::max<uint64_t>(1, k / 32), &col_bytes)) col_bytes = UINT64_MAX;
    // Halves the cap until that many whole columns fit the binding limit. For q4_0 and k = 4096 a
    // column is 18 · 128 = 2304 bytes; under a limit of 1048576 a cap of 1024 drops to 512, then
    // to 256, which needs 589824. An overflowing product counts as over.
    for (;;) {
        uint64_t bytes;
        const bool over = __builtin_mul_overflow(col_bytes, cap, &bytes) || bytes > p.max_binding_bytes;
        if (!over) return cap;
        // Halving 2 or 3 gives 1, the floor, which is returned without another comparison.
        if (cap <= 3) return 1;
        cap /= 2;
    }
}

MatMulTiles chooseMatMulTiles(const TilePolicy& p, uint64_t m, uint64_t n, uint64_t k, DType b_dtype) noexcept {
    MatMulTiles t;
    const bool quant = isQuant(b_dtype);
    if (!p.isCpu()) {
        t.tm = std::min(m, p.matmul_mn_tile_cap);
        if (quant) {
            const uint64_t cap = chooseQuantTileCap(p, k, b_dtype);
            t.tn = std::min(n, cap);
            // The same cap bounds both axes of B's tile, but K must also be a multiple of 32, so
            // tk is 32 even when k or the cap is smaller.
            t.tk = quantK(std::min(k, cap));
        } else {
            t.tn = std::min(n, p.matmul_mn_tile_cap);
            t.tk = std::min(k, p.matmul_k_tile_cap);
        }
    } else {
        // A few rows against many columns: the short axis stays whole and the long one is cut in
        // multiples of 16, at most 256. n = 100 gives 96 and n = 1000 gives 256. The next branch
        // mirrors this for a narrow result.
        if (m <= 4 && n >= 64) {
            t.tm = m;
            t.tn = floorTo(std::min<uint64_t>(n, 256), 16);
        } else if (n <= 4 && m >= 64) {
            t.tn = n;
            t.tm = floorTo(std::min<uint64_t>(m, 256), 16);
        } else {
            const uint64_t s = atLeast1(std::min({p.base_square_2d, m, n}));
            // Large products get a fixed side of 128, or up to 256 for f16. With base_square_2d at
            // 192 and m = n = 1024 the side is 192 for f16 and 128 otherwise; with m = 300 it is
            // 192 for both.
            if (s > 128 && std::min(m, n) >= 512) {
                const uint64_t side = b_dtype == DType::f16 ? std::min<uint64_t>(s, 256) : 128;
                t.tm = t.tn = side;
            } else {
                t.tm = std::min(m, s);
                t.tn = std::min(n, s);
            }
        }
        if (b_dtype == DType::f16) {
            t.tk = std::min<uint64_t>(k, 512);
        } else if (quant) {
            t.tk = quantK(std::min<uint64_t>(k, 256));
        } else {
            t.tk = std::min<uint64_t>(k, 256);
        }
    }
    t.tm = atLeast1(t.tm);
    t.tn = atLeast1(t.tn);
    t.tk = atLeast1(t.tk);
    return t;
}

uint64_t matMulMHint(const TilePolicy& p) noexcept {
    return atLeast1(p.isCpu() ? p.base_square_2d : p.matmul_mn_tile_cap);
}

uint64_t chooseTileShape1D(const TilePolicy& p, uint64_t n) noexcept {
    return atLeast1(std::min(atLeast1(n), p.base_1d));
}

RowTiles chooseTileShape2DSquare(const TilePolicy& p, uint64_t m, uint64_t n) noexcept {
    if (m < 2 && n < 2) return {1, 1};
    if (m <= 1) return {1, chooseTileShape1D(p, n)};
    if (n <= 1) return {chooseTileShape1D(p, m), 1};
    // A GPU clips each axis on its own, the CPU uses one side for both: 100×40 with a base of 64
    // gives 64×40 here and 40×40 below.
    if (!p.isCpu()) return {atLeast1(std::min(m, p.base_square_2d)), atLeast1(std::min(n, p.base_square_2d))};
    const uint64_t s = atLeast1(std::min({m, n, p.base_square_2d}));
    return {s, s};
}

Conv1DTiles chooseConv1DTiles(const TilePolicy& p, uint64_t l, uint64_t c_out) noexcept {
    uint64_t count;
    // The small-tensor shortcut needs a product that did not overflow; a wrapped count could look
    // small.
    if (!__builtin_mul_overflow(l, c_out, &count) && count <= p.small_tensor_threshold)
        return {atLeast1(l), atLeast1(c_out)};
    uint64_t twice;
    if (__builtin_mul_overflow(p.base_1d, uint64_t(2), &twice)) twice = UINT64_MAX;
    return {atLeast1(std::min(l, twice)), channelTile(p, c_out)};
}

Conv2DTiles chooseConv2DTiles(const TilePolicy& p, uint64_t h, uint64_t w, uint64_t c_out) noexcept {
    const uint64_t side = atLeast1(std::min({h, w, p.base_square_2d}));
    return {atLeast1(std::min(h, side)), atLeast1(std::min(w, side)), channelTile(p, c_out)};
}

RowTiles chooseNormTiles(const TilePolicy& p, uint64_t m, uint64_t n) noexcept {
    return {atLeast1(std::min({m, p.base_1d, p.softmax_row_cap})), atLeast1(std::min(n, p.base_square_2d))};
}

RowTiles chooseSoftmaxTiles(const TilePolicy& p, uint64_t m, uint64_t n) noexcept { return chooseNormTiles(p, m, n); }

bool tilesPackRowMajor(const TilePolicy& p, DType dtype, std::span<const uint64_t> shape,
                       std::span<const uint64_t> tile) noexcept {
    const DTypeInfo info = dtypeInfo(dtype);
    if (info.is_quantized || shape.empty() || shape.size() != tile.size()) return false;
    // The split axis: the last one a tile does not cover whole.
    size_t k = shape.size();
    // When no axis is split, the last decrement wraps k to SIZE_MAX, which the range test below
    // recognises.
    while (k-- > 0 && tile[k] >= shape[k]) {}
    if (k >= shape.size()) return true;  // one tile
    uint64_t rows = 1, inner = info.block_bytes;
    for (size_t j = 0; j < k; ++j) {
        // Axes before the split one must be cut into single elements, or a tile would gather
        // pieces that lie apart in row-major order. `rows` counts how often the split axis is
        // repeated.
        if (tile[j] != 1) return false;
        if (__builtin_mul_overflow(rows, shape[j], &rows)) return false;
    }
    for (size_t j = k + 1; j < shape.size(); ++j)
        if (__builtin_mul_overflow(inner, shape[j], &inner)) return false;
    // Every full tile is followed by another; an edge tile only when more
    // rows come after it.
    const uint64_t align = atLeast1(p.tile_alignment);
    uint64_t full;
    if (tile[k] == 0 || __builtin_mul_overflow(tile[k], inner, &full) || full % align) return false;
    // Smaller than `full`, so it cannot overflow. With 4-byte elements, a tile of 32 on an axis of
    // 100 and alignment 64, full tiles take 128 bytes and the edge 16: accepted for one row,
    // refused for two.
    const uint64_t edge = shape[k] % tile[k] * inner;
    return rows == 1 || edge % align == 0;
}

Status fillTileShapeDefault(const TilePolicy& p, DType dtype, std::span<const uint64_t> shape,
                            std::span<uint64_t> tile) noexcept {
    TZ_TRY(checkFillerArgs(shape, tile));
    // A count that overflows is large, never small.
    uint64_t count = 1;
    // Stays set once raised, so a zero extent further on cannot make the count small again.
    bool overflow = false;
    for (uint64_t e : shape) overflow = overflow || __builtin_mul_overflow(count, e, &count);
    // Unlike the shortcut in fillDefaultTileShape, this one also covers quantized types.
    if (!overflow && count <= p.small_tensor_threshold) {
        std::copy(shape.begin(), shape.end(), tile.begin());
        return ok();
    }
    return fillDefaultTileShape(p, dtype, shape, tile);
}

Status fillTileShapeSingleOnGpu(const TilePolicy& p, DType dtype, std::span<const uint64_t> shape,
                                std::span<uint64_t> tile) noexcept {
    TZ_TRY(checkFillerArgs(shape, tile));
    if (p.isCpu()) return fillTileShapeDefault(p, dtype, shape, tile);
    std::copy(shape.begin(), shape.end(), tile.begin());
    return ok();
}

}  // namespace tazu
