// Rotary position embedding over [batch, tokens, heads, head_dim] tiles, in
// parallel over output tiles. The rotation itself is the rotary tile kernel;
// here the step's constants are derived once and the tiles are walked.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"
#include "backend/cpu/kernels/rope.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

namespace rk = ::tazu::k_lib::rope;

constexpr size_t kStreamBytes = size_t(8) << 20;

// The positions tile of the last output tile, held for the tiles that follow
// it (the head tiles of a step share their positions), with its angles when
// the step keeps them: working the sines and cosines out again for each head
// tile costs more than the rotation.
constexpr size_t kTableFloats = 2048;

struct PositionsHeld {
    explicit PositionsHeld(const TensorStore& store) noexcept : tile(store) {}
    HeldConstTile tile;
    size_t b = SIZE_MAX, l = SIZE_MAX;
    bool angles = false;
    float sn[kTableFloats], cs[kTableFloats];
};

struct RopeRunner {
    TensorStore store;
    TensorMeta out_meta;
    size_t pairs_total = 0, rope_pairs = 0;
    uint32_t out = 0, x = 0, positions = 0;
    float freq_step = 1.0f, scale_factor = 1.0f;
    bool stream = false;
    // A position tile's angles fit the table and serve several head tiles.
    bool shared_angles = false;

    Status holdPositions(PositionsHeld& p, const size_t* coords) const noexcept {
        if (p.tile.held() && p.b == coords[0] && p.l == coords[1]) return ok();
        p.tile.release();
        p.angles = false;
        TZ_TRY(p.tile.acquire(positions, coords[0], coords[1]));
        p.b = coords[0];
        p.l = coords[1];
        TZ_ENSURE(p.tile.ref().rank == 2, Error::InvalidArgument);
        if (!shared_angles) return ok();
        TZ_TRY(fromCode(rk::sinCosTable(p.tile.ref().bufferView(), rope_pairs, freq_step, scale_factor, p.sn, p.cs,
                                        kTableFloats)));
        p.angles = true;
        return ok();
    }

    // An output tile and its input tile: whole rows of the head dimension,
    // one float type.
    Status checkTiles(const TileRefMut& o, const TileRefConst& xr) const noexcept {
        TZ_ENSURE(o.rank == 4 && xr.rank == 4, Error::InvalidArgument);
        TZ_ENSURE(o.shape_mem[3] == out_meta.shape[3], Error::InvalidArgument);
        TZ_ENSURE(o.dtype == xr.dtype && (o.dtype == DType::f32 || o.dtype == DType::f16), Error::InvalidArgument);
        return ok();
    }

    Status runTile(size_t i, PositionsHeld& p) const noexcept {
        HeldMutTile ot(store);
        TZ_TRY(ot.acquireLinear(out, i));
        HeldConstTile xt(store);
        TZ_TRY(xt.acquireLinear(x, i));
        size_t coords[4];
        TZ_TRY(decodeTileCoords(out_meta, i, coords));
        TZ_TRY(holdPositions(p, coords));
        const TileRefMut& o = ot.ref();
        TZ_TRY(checkTiles(o, xt.ref()));
        if (o.shape_mem[0] == 0 || o.shape_mem[1] == 0 || o.shape_mem[2] == 0) return ok();
        const bool half = o.dtype == DType::f16;
        const BufferViewConst pv = p.tile.ref().bufferView();
        if (!p.angles) {
            const auto run = half ? rk::runTileF16 : rk::runTileF32;
            return fromCode(run(o.bufferView(), xt.ref().bufferView(), pv, pairs_total, rope_pairs, freq_step,
                                scale_factor, stream));
        }
        const auto run = half ? rk::runTileTableF16 : rk::runTileTableF32;
        return fromCode(run(o.bufferView(), xt.ref().bufferView(), pv, pairs_total, rope_pairs, p.sn, p.cs, stream));
    }

    // Block b of `blocks` of the rows of positions tile pt,
    // through every head tile beside it: each worker works out the angles of
    // its own rows only, where whole tiles would have every worker work out
    // the angles of a whole positions tile again.
    size_t blocks = 1, head_tiles = 1;

    Status runBlock(size_t pt, size_t b) const noexcept {
        size_t coords[4];
        TZ_TRY(decodeTileCoords(out_meta, pt * head_tiles, coords));
        HeldConstTile held(store);
        TZ_TRY(held.acquire(positions, coords[0], coords[1]));
        const TileRefConst& pos = held.ref();
        TZ_ENSURE(pos.rank == 2, Error::InvalidArgument);
        const size_t rows = pos.shape_mem[0] * pos.shape_mem[1];
        const LineBlock lines = lineBlock(rows, b, blocks);
        if (lines.first == lines.end) return ok();
        const size_t n = lines.end - lines.first;
        TZ_ENSURE(pos.bytes.size() / 4 >= rows, Error::InvalidArgument);
        const size_t pos_shape[2] = {1, n};
        const int64_t pos_strides[2] = {int64_t(n * 4), 4};
        const BufferViewConst pv{pos.bytes.data() + lines.first * 4, n * 4, Layout{pos_shape, pos_strides, 2},
                                 DType::i32};
        float sn[kTableFloats], cs[kTableFloats];
        TZ_TRY(fromCode(rk::sinCosTable(pv, rope_pairs, freq_step, scale_factor, sn, cs, kTableFloats)));
        for (size_t h = 0; h < head_tiles; ++h) {
            const size_t i = pt * head_tiles + h;
            HeldMutTile ot(store);
            TZ_TRY(ot.acquireLinear(out, i));
            HeldConstTile xt(store);
            TZ_TRY(xt.acquireLinear(x, i));
            const TileRefMut& o = ot.ref();
            TZ_TRY(checkTiles(o, xt.ref()));
            TZ_ENSURE(o.shape_mem[0] * o.shape_mem[1] == rows, Error::InvalidArgument);
            const size_t esz = o.dtype == DType::f16 ? 2 : 4;
            const size_t row_bytes = TZ_TRY(checkedMul(TZ_TRY(checkedMul(o.shape_mem[2], o.shape_mem[3])), esz));
            const size_t all = TZ_TRY(checkedMul(rows, row_bytes));
            TZ_ENSURE(o.bytes.size() >= all && xt.bytes().size() >= all, Error::InvalidArgument);
            const size_t shape[4] = {1, n, o.shape_mem[2], o.shape_mem[3]};
            const int64_t strides[4] = {int64_t(n * row_bytes), int64_t(row_bytes), int64_t(o.shape_mem[3] * esz),
                                        int64_t(esz)};
            const BufferViewMut ov{o.bytes.data() + lines.first * row_bytes, n * row_bytes,
                                   Layout{shape, strides, 4}, o.dtype};
            const BufferViewConst xv{xt.bytes().data() + lines.first * row_bytes, n * row_bytes,
                                     Layout{shape, strides, 4}, o.dtype};
            const auto run = o.dtype == DType::f16 ? rk::runTileTableF16 : rk::runTileTableF32;
            TZ_TRY(fromCode(run(ov, xv, pv, pairs_total, rope_pairs, sn, cs, stream)));
        }
        return ok();
    }

    Status runRange(size_t first, size_t end) const noexcept {
        PositionsHeld p(store);
        for (size_t i = first; i < end; ++i) TZ_TRY(runTile(i, p));
        return ok();
    }
};

bool positiveFinite(float v) noexcept { return std::isfinite(v) && v > 0.0f; }

}  // namespace

Status execRoPE1DTiled(ThreadPool* pool, size_t thread_count, const StepRoPE1DTiled& step,
                       TensorStore store) noexcept {
    const TensorMeta out = TZ_TRY(store.meta(step.out));
    const TensorMeta x = TZ_TRY(store.meta(step.x));
    const TensorMeta pos = TZ_TRY(store.meta(step.positions));
    TZ_ENSURE(out.rank == 4 && x.rank == 4 && pos.rank == 2, Error::InvalidArgument);
    TZ_ENSURE(out.dtype == x.dtype && (out.dtype == DType::f32 || out.dtype == DType::f16), Error::InvalidArgument);
    TZ_ENSURE(pos.dtype == DType::i32, Error::InvalidArgument);
    for (size_t d = 0; d < 4; ++d) {
        TZ_ENSURE(out.shape[d] == x.shape[d] && out.tile_shape[d] == x.tile_shape[d] &&
                      out.tile_counts[d] == x.tile_counts[d],
                  Error::InvalidArgument);
    }
    for (size_t d = 0; d < 2; ++d) {
        TZ_ENSURE(pos.shape[d] == out.shape[d] && pos.tile_shape[d] == out.tile_shape[d] &&
                      pos.tile_counts[d] == out.tile_counts[d],
                  Error::InvalidArgument);
    }
    TZ_ENSURE(positiveFinite(step.base_frequency) && positiveFinite(step.scale_factor), Error::InvalidArgument);
    const size_t d = out.shape[3];
    // A head row split over tiles would pair elements of different rows.
    TZ_ENSURE(out.tile_shape[3] == d && out.tile_counts[3] == 1, Error::InvalidArgument);
    TZ_ENSURE(std::isfinite(step.rope_proportion) && step.rope_proportion >= 0.0f && step.rope_proportion <= 1.0f,
              Error::InvalidArgument);

    RopeRunner r;
    r.store = store;
    r.out_meta = out;
    r.out = step.out;
    r.x = step.x;
    r.positions = step.positions;
    r.scale_factor = step.scale_factor;
    r.pairs_total = d / 2;
    const float want = std::floor(float(r.pairs_total) * step.rope_proportion);
    TZ_ENSURE(want >= 0.0f, Error::InvalidArgument);
    r.rope_pairs = want >= float(r.pairs_total) ? r.pairs_total : size_t(want);
    const float exponent = -2.0f / float(d);
    r.freq_step = float(std::pow(double(step.base_frequency), double(exponent)));

    const size_t tiles = TZ_TRY(tileTotal(out));
    const size_t tile_bytes = tileByteSize(out);
    // An output this large leaves the cache before anyone reads it: write it
    // past the cache instead of reading every line in first.
    size_t out_bytes = 0;
    r.stream = !__builtin_mul_overflow(tiles, tile_bytes, &out_bytes) ? out_bytes >= kStreamBytes : true;
    const Result<size_t> pos_rows = checkedMul(pos.tile_shape[0], pos.tile_shape[1]);
    const Result<size_t> angles = pos_rows ? checkedMul(*pos_rows, r.rope_pairs) : pos_rows;
    r.shared_angles = out.tile_counts[2] > 1 && angles && *angles <= kTableFloats;
    if (!pool || !r.shared_angles || !shouldParallelLight(thread_count, tiles, tile_bytes))
        return runTileRanges(pool, thread_count, r, tiles, tile_bytes);
    // Shared out by blocks of positions, each through all its head tiles.
    r.head_tiles = out.tile_counts[2];
    const size_t pos_tiles = tiles / r.head_tiles;
    // One block a thread: a block lends every head tile of its positions.
    r.blocks = std::clamp<size_t>((thread_count + pos_tiles - 1) / pos_tiles, 1, *pos_rows);
    const size_t items = TZ_TRY(checkedMul(pos_tiles, r.blocks));
    return forEachItem(pool, items >= 2, items, 1,
                       [&](size_t i, size_t) { return r.runBlock(i / r.blocks, i % r.blocks); });
}

}  // namespace tazu::cpu
