#include "graph/tile_regroup.h"

namespace tazu {

namespace {

// The tiles of one group of axes [a, b): each is a run of `n` elements of the
// packed order, except that the runs start again every `period` elements;
// when n does not divide the period, the last run of each period (the edge
// tile) is shorter.
struct Runs {
    uint64_t n = 0;
    uint64_t period = 0;
};

// The runs of a tiling over axes [a, b), or n = 0 when its tiles are not runs.
Runs runsOf(std::span<const uint64_t> shape, std::span<const uint64_t> tile, size_t a, size_t b) noexcept {
    uint64_t inner = 1;
    for (size_t k = b; k-- > a;) {
        if (tile[k] >= shape[k]) {
            if (__builtin_mul_overflow(inner, shape[k], &inner)) return {};
            continue;
        }
        if (tile[k] == 0) return {};
        for (size_t j = a; j < k; ++j)
            if (tile[j] != 1 && shape[j] != 1) return {};
        Runs r;
        if (__builtin_mul_overflow(tile[k], inner, &r.n) || __builtin_mul_overflow(shape[k], inner, &r.period))
            return {};
        return r;
    }
    return {inner, inner};
}

// Tile extents over axes [a, b) whose tiles are the runs `r`. An uneven cut
// must start again at the same period, so that the edge tiles match too.
bool cutRuns(std::span<const uint64_t> shape, size_t a, size_t b, Runs r, std::span<uint64_t> tile) noexcept {
    const bool even = r.period % r.n == 0;
    uint64_t inner = 1;
    size_t k = b;
    while (k-- > a) {
        uint64_t whole = 0;
        const bool wraps = __builtin_mul_overflow(inner, shape[k], &whole);
        if (!wraps && whole <= r.n && r.n % whole == 0) {
            tile[k] = shape[k];
            inner = whole;
            continue;
        }
        if (r.n % inner != 0) return false;
        const uint64_t t = r.n / inner;
        if (even ? shape[k] % t != 0 : wraps || whole != r.period) return false;
        tile[k] = t;
        for (size_t j = a; j < k; ++j) tile[j] = 1;
        return true;
    }
    return inner == r.n && even;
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
        const Runs r = runsOf(src_shape, src_tile, gs, i);
        if (r.n == 0 || !cutRuns(dst_shape, gd, j, r, tile)) return false;
    }
    return true;
}

}  // namespace tazu
