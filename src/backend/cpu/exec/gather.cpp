// Index-driven row copies: the embedding lookup out[b, l, :] = table[idx[b, l], :]
// (f32 or f16 table copied, q8_0 table dequantized on the fly), run in
// parallel over output tiles, and the batched gather along axis 1,
// out[b, l, :] = data[b, idx[b, l], :], run serially. Indices are i32 and are
// never wrapped or clamped: anything outside [0, extent) is refused.
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"
#include "core/error_note.h"
#include "core/utils.h"
#include "storage/half.h"

namespace tazu::cpu {

namespace {

// Bytes of one packed block: a 2-byte f16 scale followed by 32 signed 8-bit values, so 2 + 32 =
// 34.
constexpr size_t kQ8Block = 34;
constexpr size_t kQ8Elems = 32;

int32_t indexAt(std::span<const uint8_t> idx, size_t i) noexcept {
    // The bytes carry no alignment promise for int32_t, so the value is copied out rather than
    // read through a cast pointer. There is no bounds check here: callers must have shown that the
    // span holds more than i entries.
    int32_t v;
    std::memcpy(&v, idx.data() + i * 4, 4);
    return v;
}

// One q8_0 row of `d` elements (d / 32 blocks) into f32 or f16.
Status dequantQ8_0Row(std::span<uint8_t> dst, const uint8_t* src, size_t src_bytes, size_t d,
                      DType out_dt) noexcept {
    TZ_ENSURE(d % kQ8Elems == 0, Error::InvalidArgument);
    // With d = 64 this gives 2 blocks, so 68 source bytes are required, and 256 destination bytes
    // for f32 or 128 for f16. Both sizes are checked before the first write, so a short buffer
    // leaves dst untouched.
    const size_t blocks = d / kQ8Elems;
    TZ_ENSURE(src_bytes >= blocks * kQ8Block, Error::InvalidArgument);
    TZ_ENSURE(dst.size() >= d * (out_dt == DType::f32 ? 4 : 2), Error::InvalidArgument);
    for (size_t kb = 0; kb < blocks; ++kb) {
        const uint8_t* blk = src + kb * kQ8Block;
        uint16_t hs;
        // The scale sits at the head of the block at a byte offset that need not suit a uint16_t,
        // hence the copy.
        std::memcpy(&hs, blk, 2);
        const float scale = f16ToF32(hs);
        for (size_t i = 0; i < kQ8Elems; ++i) {
            // The int8_t cast restores the sign: byte 0xFF must count as -1, not 255. Element 40
            // of a row is block 1, i = 8, so it is read from byte 34 + 2 + 8 = 44.
            const float v = scale * float(int8_t(blk[2 + i]));
            const size_t e = kb * kQ8Elems + i;
            if (out_dt == DType::f32) {
                std::memcpy(dst.data() + e * 4, &v, 4);
            } else {
                const uint16_t h = f32ToF16(v);
                std::memcpy(dst.data() + e * 2, &h, 2);
            }
        }
    }
    return ok();
}

// ---- embedding lookup -------------------------------------------------------------

struct GatherRowsRunner {
    TensorStore store;
    TensorMeta out_meta;
    TensorMeta table_meta;
    // Extents of the lookup: b_total and l_total come from the indices' shape, v_total is the
    // table's row count. Output positions are checked against the first two before an index is
    // read, and index values against the third.
    size_t b_total = 0, l_total = 0, v_total = 0;
    size_t out_elem_bytes = 0;
    // Distance in bytes between table rows inside a tile. For a q8_0 table this counts packed
    // blocks and so differs from the output row size.
    size_t table_row_bytes = 0;
    // A view into the indices tile held by execGatherRowsTiled; it is valid only while that tile
    // stays held.
    std::span<const uint8_t> idx_vals;
    uint32_t out = 0, table = 0;
    bool table_is_quant = false;

    // Indices are laid out row-major over the whole (b, l) grid, so with l_total = 10 position (2,
    // 3) is entry 23. Callers keep b and l within their totals first.
    int32_t rowIndex(size_t b, size_t l) const noexcept { return indexAt(idx_vals, b * l_total + l); }
    // The sign is tested before the cast, so size_t only ever sees a non-negative row. This also
    // makes the -1 used for "no next row" come out false.
    bool inTable(int32_t row) const noexcept { return row >= 0 && size_t(row) < v_total; }

    // Fills output tiles [first, end); the table tile cache lives for the range.
    Status runRange(size_t first, size_t end) const noexcept {
        // The cache belongs to this call, so ranges running in parallel share only the runner,
        // which they use through const methods. It spans the tiles of the range so that a table
        // tile can carry over from one output tile to the next.
        ScalarTileCacheConst table_cache;
        CacheGuard<ScalarTileCacheConst> guard(table_cache, store);
        for (size_t t = first; t < end; ++t) TZ_TRY(runTile(t, table_cache));
        return ok();
    }

    // Writes one output tile row by row, finding the table tile for each index as it goes. A
    // failure part-way returns at once, and rows already copied stay written.
    Status runTile(size_t t, ScalarTileCacheConst& table_cache) const noexcept {
        HeldMutTile out_tile(store);
        TZ_TRY(out_tile.acquireLinear(out, t));
        const TileRefMut& ot = out_tile.ref();
        TZ_ENSURE(ot.rank == 3, Error::InvalidArgument);
        size_t coords[3];
        TZ_TRY(decodeTileCoords(out_meta, t, coords));
        const size_t tb = ot.shape_mem[0], tl = ot.shape_mem[1], td = ot.shape_mem[2];
        // The tile must span the full output width, so each row is one contiguous run and the
        // third tile coordinate plays no part below.
        TZ_ENSURE(td != 0 && td == out_meta.shape[2], Error::InvalidArgument);
        // The whole tile's size is computed with overflow checks and compared once; the row
        // offsets used for dst below are all smaller than it, so they need no checks of their own.
        const size_t need = TZ_TRY(checkedMul(TZ_TRY(checkedMul(TZ_TRY(checkedMul(tb, tl)), td)), out_elem_bytes));
        TZ_ENSURE(need <= ot.bytes.size(), Error::InvalidArgument);
        // Origins use the nominal tile shape, not the tile's own extents, because an edge tile may
        // be shorter. With tile_shape {2, 8, ...} and coords {1, 2, ...} the tile starts at b = 2,
        // l = 16.
        const size_t base_b = coords[0] * out_meta.tile_shape[0];
        const size_t base_l = coords[1] * out_meta.tile_shape[1];
        const size_t tile_rows = table_meta.tile_shape[0];
        const size_t out_row_bytes = td * out_elem_bytes;

        for (size_t lb = 0; lb < tb; ++lb) {
            const size_t b = base_b + lb;
            TZ_ENSURE(b < b_total, Error::InvalidArgument);
            for (size_t ll = 0; ll < tl; ++ll) {
                const size_t l = base_l + ll;
                TZ_ENSURE(l < l_total, Error::InvalidArgument);
                const int32_t row = rowIndex(b, l);
                if (!inTable(row)) [[unlikely]]
                    return failNoted(Error::InvalidArgument,
                                     "gather: indices[%zu, %zu] is %d, outside the table's %zu rows", b, l, row,
                                     v_total);

                // Looks one output row ahead so its source can be fetched early. At the end of a
                // tile line the next row is the first column of the following line, base_l, not l
                // + 1. The bounds tests come before the index read, and a bad next index merely
                // skips the prefetch; it is refused when its own turn comes.
                int32_t next = -1;
                if (ll + 1 < tl && l + 1 < l_total) next = rowIndex(b, l + 1);
                else if (ll + 1 == tl && lb + 1 < tb && b + 1 < b_total) next = rowIndex(b + 1, base_l);
                const bool has_next = inTable(next);
                if (has_next) store.prefetch(table, size_t(next) / tile_rows, 0);

                // With 100 rows per table tile, row 257 is local row 57 of tile 2.
                const size_t ti0 = size_t(row) / tile_rows;
                const size_t local = size_t(row) % tile_rows;
                TZ_TRY(ensureConstTile(table_cache, store, table, ti0, 0));
                const TileRefConst& tt = table_cache.tile;
                TZ_ENSURE(tt.rank == 2, Error::InvalidArgument);
                // The local row is tested against the tile's actual extent, since the last table
                // tile may be short, and the tile must hold full-width rows.
                TZ_ENSURE(local < tt.shape_mem[0] && tt.shape_mem[1] == td, Error::InvalidArgument);
                // When the next row lies in the tile already at hand, its first bytes can be
                // prefetched directly. The offset is tested because nothing has yet shown that the
                // row fits.
                if (has_next && size_t(next) / tile_rows == ti0) {
                    const size_t off = (size_t(next) % tile_rows) * table_row_bytes;
                    if (off < tt.bytes.size()) __builtin_prefetch(tt.bytes.data() + off);
                }

                const size_t src_off = local * table_row_bytes;
                // Must precede the subtraction below, which would otherwise wrap to a huge length.
                TZ_ENSURE(src_off <= tt.bytes.size(), Error::InvalidArgument);
                const size_t src_len = tt.bytes.size() - src_off;
                const std::span<uint8_t> dst = ot.bytes.subspan((lb * tl + ll) * out_row_bytes, out_row_bytes);
                if (table_is_quant) {
                    TZ_TRY(dequantQ8_0Row(dst, tt.bytes.data() + src_off, src_len, td, out_meta.dtype));
                } else {
                    TZ_ENSURE(src_len >= out_row_bytes, Error::InvalidArgument);
                    std::memcpy(dst.data(), tt.bytes.data() + src_off, out_row_bytes);
                }
            }
        }
        return ok();
    }
};

}  // namespace

Status execGatherRowsTiled(ThreadPool* pool, size_t thread_count, const StepGatherRowsTiled& step,
                           TensorStore store) noexcept {
    const TensorMeta out_meta = TZ_TRY(store.meta(step.out));
    const TensorMeta table_meta = TZ_TRY(store.meta(step.table));
    const TensorMeta idx_meta = TZ_TRY(store.meta(step.indices));
    TZ_ENSURE(out_meta.rank == 3 && table_meta.rank == 2 && idx_meta.rank == 2, Error::InvalidArgument);
    TZ_ENSURE(idx_meta.dtype == DType::i32, Error::InvalidArgument);

    GatherRowsRunner r;
    r.store = store;
    r.out_meta = out_meta;
    r.table_meta = table_meta;
    r.out = step.out;
    r.table = step.table;
    const size_t d = table_meta.shape[1];
    if (table_meta.dtype == DType::q8_0) {
        TZ_ENSURE(out_meta.dtype == DType::f32 || out_meta.dtype == DType::f16, Error::InvalidArgument);
        // Rows must be whole blocks and must not be split across table tiles, because
        // dequantQ8_0Row decodes a full row from one run of bytes.
        TZ_ENSURE(d % kQ8Elems == 0 && table_meta.tile_shape[1] == d, Error::InvalidArgument);
        r.table_is_quant = true;
        // Dividing first is exact because d is a multiple of 32: d = 64 gives 2 * 34 = 68 bytes.
        r.table_row_bytes = d / kQ8Elems * kQ8Block;
    } else {
        TZ_ENSURE(out_meta.dtype == table_meta.dtype, Error::InvalidArgument);
        TZ_ENSURE(out_meta.dtype == DType::f32 || out_meta.dtype == DType::f16, Error::InvalidArgument);
        r.table_row_bytes = TZ_TRY(checkedMul(d, out_meta.dtype == DType::f32 ? 4 : 2));
    }
    r.out_elem_bytes = out_meta.dtype == DType::f32 ? 4 : 2;
    r.b_total = idx_meta.shape[0];
    r.l_total = idx_meta.shape[1];
    r.v_total = table_meta.shape[0];
    // runTile divides by this extent to find a row's tile.
    TZ_ENSURE(table_meta.tile_shape[0] != 0, Error::InvalidArgument);

    // Every index must lie in the first indices tile.
    HeldConstTile idx(store);
    TZ_TRY(idx.acquire(step.indices, 0, 0));
    const size_t idx_count = TZ_TRY(checkedMul(r.b_total, r.l_total));
    // Dividing the byte count by 4 avoids multiplying idx_count, which could overflow. This one
    // check is what lets rowIndex read without checking.
    TZ_ENSURE(idx.ref().rank == 2 && idx.bytes().size() % 4 == 0 && idx.bytes().size() / 4 >= idx_count,
              Error::InvalidArgument);
    r.idx_vals = idx.bytes();

    const size_t tiles = TZ_TRY(tileTotal(out_meta));
    const size_t tile_bytes = tileByteSize(out_meta);
    // idx stays in scope until this returns, which keeps r.idx_vals valid for the workers.
    return runTileRanges(pool, thread_count, r, tiles, tile_bytes);
}

// ---- batched gather along axis 1 --------------------------------------------------

Status execGatherTiled(const StepGatherTiled& step, TensorStore store) noexcept {
    TZ_ENSURE(step.axis == 1 && step.batch_dims == 1, Error::InvalidArgument);
    const TensorMeta out_meta = TZ_TRY(store.meta(step.out));
    const TensorMeta data_meta = TZ_TRY(store.meta(step.data));
    const TensorMeta idx_meta = TZ_TRY(store.meta(step.indices));
    TZ_ENSURE(out_meta.rank == 3 && data_meta.rank == 3 && idx_meta.rank == 2, Error::InvalidArgument);
    TZ_ENSURE(idx_meta.dtype == DType::i32 && out_meta.dtype == data_meta.dtype, Error::InvalidArgument);
    TZ_ENSURE(out_meta.dtype == DType::f32 || out_meta.dtype == DType::f16, Error::InvalidArgument);
    const size_t esz = out_meta.dtype == DType::f32 ? 4 : 2;
    const size_t batch = data_meta.shape[0], seq = data_meta.shape[1], width = data_meta.shape[2];
    const size_t picks = idx_meta.shape[1];
    TZ_ENSURE(idx_meta.shape[0] == batch && out_meta.shape[0] == batch, Error::InvalidArgument);
    TZ_ENSURE(out_meta.shape[1] == picks && out_meta.shape[2] == width, Error::InvalidArgument);
    // The width must not be cut into tiles: each row is then a single copy, and the source tile
    // index needs only the first two coordinates.
    TZ_ENSURE(data_meta.tile_counts[2] == 1 && out_meta.tile_counts[2] == 1, Error::InvalidArgument);
    TZ_ENSURE(data_meta.tile_shape[0] != 0 && data_meta.tile_shape[1] != 0, Error::InvalidArgument);
    const size_t row_bytes = TZ_TRY(checkedMul(width, esz));

    HeldConstTile idx(store);
    TZ_TRY(idx.acquireLinear(step.indices, 0));
    const size_t idx_count = TZ_TRY(checkedMul(batch, picks));
    TZ_ENSURE(idx.bytes().size() / 4 >= idx_count, Error::InvalidArgument);

    const size_t tiles = TZ_TRY(tileTotal(out_meta));
    for (size_t t = 0; t < tiles; ++t) {
        HeldMutTile out(store);
        TZ_TRY(out.acquireLinear(step.out, t));
        const TileRefMut& ot = out.ref();
        TZ_ENSURE(ot.rank == 3 && ot.shape_mem[2] == width, Error::InvalidArgument);
        const size_t tb = ot.shape_mem[0], tl = ot.shape_mem[1];
        // An empty tile has no rows to fill.
        if (tb == 0 || tl == 0) continue;
        size_t coords[3];
        TZ_TRY(decodeTileCoords(out_meta, t, coords));
        const size_t base_b = coords[0] * out_meta.tile_shape[0];
        const size_t base_l = coords[1] * out_meta.tile_shape[1];
        for (size_t lb = 0; lb < tb; ++lb) {
            const size_t b = base_b + lb;
            TZ_ENSURE(b < batch, Error::InvalidArgument);
            for (size_t ll = 0; ll < tl; ++ll) {
                const size_t l = base_l + ll;
                TZ_ENSURE(l < picks, Error::InvalidArgument);
                // Reads stay within the idx_count entries checked above because b < batch and l <
                // picks have just been established.
                const int32_t s = indexAt(idx.bytes(), b * picks + l);
                if (s < 0 || size_t(s) >= seq) [[unlikely]]
                    return failNoted(Error::InvalidArgument,
                                     "gather: indices[%zu, %zu] is %d, outside the %zu entries of data's axis 1", b, l,
                                     s, seq);
                // Row-major tile number over the first two axes. With tile_shape {2, 4, ...} and 3
                // tiles along axis 1, b = 3 and s = 9 give (3 / 2) * 3 + 9 / 4 = 5, at local
                // position (1, 1).
                const size_t src_index = (b / data_meta.tile_shape[0]) * data_meta.tile_counts[1] +
                                         size_t(s) / data_meta.tile_shape[1];
                HeldConstTile src(store);
                TZ_TRY(src.acquireLinear(step.data, src_index));
                const TileRefConst& st = src.ref();
                const size_t lbd = b % data_meta.tile_shape[0], lsd = size_t(s) % data_meta.tile_shape[1];
                TZ_ENSURE(st.rank == 3 && lbd < st.shape_mem[0] && lsd < st.shape_mem[1], Error::InvalidArgument);
                // Rows are packed by the source tile's own axis 1 extent, which can be below the
                // nominal one at the edge. Local position (1, 1) in a tile with 4 entries there is
                // row 5.
                const size_t src_off = TZ_TRY(checkedMul(lbd * st.shape_mem[1] + lsd, row_bytes));
                const size_t dst_off = TZ_TRY(checkedMul(lb * tl + ll, row_bytes));
                TZ_ENSURE(src_off + row_bytes <= st.bytes.size() && dst_off + row_bytes <= ot.bytes.size(),
                          Error::InvalidArgument);
                std::memcpy(ot.bytes.data() + dst_off, st.bytes.data() + src_off, row_bytes);
            }
        }
    }
    return ok();
}

}  // namespace tazu::cpu
