#include "graph/tile_regroup.h"

namespace tazu {

namespace {

// Elements of one tile over axes [a, b) when the tile there is a run of the
// packed order; 0 otherwise.
uint64_t runLength(std::span<const uint64_t> shape, std::span<const uint64_t> tile, size_t a, size_t b) noexcept {
    uint64_t inner = 1;
    for (size_t k = b; k-- > a;) {
        if (tile[k] >= shape[k]) {
            if (__builtin_mul_overflow(inner, shape[k], &inner)) return 0;
            continue;
        }
        if (tile[k] == 0 || shape[k] % tile[k] != 0) return 0;
        for (size_t j = a; j < k; ++j)
            if (tile[j] != 1 && shape[j] != 1) return 0;
        uint64_t n = 0;
        return __builtin_mul_overflow(tile[k], inner, &n) ? 0 : n;
    }
    return inner;
}

// Tile extents over axes [a, b) whose tiles are runs of n elements.
bool cutRuns(std::span<const uint64_t> shape, size_t a, size_t b, uint64_t n, std::span<uint64_t> tile) noexcept {
    uint64_t inner = 1;
    size_t k = b;
    while (k-- > a) {
        uint64_t whole = 0;
        if (!__builtin_mul_overflow(inner, shape[k], &whole) && whole <= n && n % whole == 0) {
            tile[k] = shape[k];
            inner = whole;
            continue;
        }
        if (n % inner != 0 || shape[k] % (n / inner) != 0) return false;
        tile[k] = n / inner;
        for (size_t j = a; j < k; ++j) tile[j] = 1;
        return true;
    }
    return inner == n;
}

}  // namespace

bool regroupTile(std::span<const uint64_t> src_shape, std::span<const uint64_t> src_tile,
                 std::span<const uint64_t> dst_shape, std::span<uint64_t> tile) noexcept {
    const size_t rs = src_shape.size(), rd = dst_shape.size();
    if (rs == 0 || rd == 0 || src_tile.size() != rs || tile.size() != rd) return false;
    for (uint64_t e : src_shape)
        if (e == 0) return false;
    for (uint64_t e : dst_shape)
        if (e == 0) return false;
    size_t i = 0, j = 0;
    while (i < rs || j < rd) {
        const size_t gs = i, gd = j;
        uint64_t ps = 1, pd = 1;
        if (i < rs) ps = src_shape[i++];
        if (j < rd) pd = dst_shape[j++];
        while (ps != pd) {
            if (ps < pd) {
                if (i == rs || __builtin_mul_overflow(ps, src_shape[i++], &ps)) return false;
            } else {
                if (j == rd || __builtin_mul_overflow(pd, dst_shape[j++], &pd)) return false;
            }
        }
        const uint64_t n = runLength(src_shape, src_tile, gs, i);
        if (n == 0 || !cutRuns(dst_shape, gd, j, n, tile)) return false;
    }
    return true;
}

}  // namespace tazu
