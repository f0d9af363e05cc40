// Decoder-state steps on a GPU: row scatter, sequence append, batched
// gather and embedding-row gather. Indices stay on the device; a kernel that
// meets one the CPU would refuse skips it and sets the run's fault word, so
// the run fails with InvalidArgument instead of writing a clamped row. A
// growable cache is grown on the host before its append is recorded.
#include <cstring>

#include "backend/gpu/exec/decode_kernels.h"
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/exec/view_kernels.h"
#include "core/utils.h"
#include "core/vec.h"

namespace tazu::gpu_exec {

namespace {

// How a row of n elements moves: in 4-byte words when its bytes allow,
// else (odd f16 rows) element by element.
struct RowUnits {
    // Count of copy units in one row; the unit is a 4-byte word, or a half float when f16 is set.
    uint64_t units = 0;
    // Picks both the module, through kernelFor, and the matching _f16 entry name in each caller,
    // so the two choices must stay in step.
    bool f16 = false;
};

// Six half floats take 12 bytes and move as 3 words; five take 10 bytes and move as 5 half floats.
// Five 1-byte elements fit neither unit and give nullopt, which the callers turn into Unsupported.
// A scalar size of 0 is refused first, since 0 bytes would otherwise pass the multiple-of-four
// test with zero units.
std::optional<RowUnits> rowUnits(uint64_t n, size_t e) noexcept {
    if (e == 0) return std::nullopt;
    if ((n * e) % 4 == 0) return RowUnits{n * e / 4, false};
    if (e == 2) return RowUnits{n, true};
    return std::nullopt;
}

const KernelDesc& kernelFor(const RowUnits& u) noexcept { return u.f16 ? gather_f16_kernel : gather_kernel; }

// With at_least 0 this asks only whether tileElems can give a count for the tile; execScatterRow
// uses that to tell a layout it cannot handle from a source that is too short.
bool packedWith(const DeviceStore::TileRef& t, size_t e, uint64_t at_least) noexcept {
    const auto n = tileElems(t, e);
    return n && *n >= at_least;
}

// A tile count that cannot be computed becomes 0 and so does not pass as a single tile.
bool singleTile(const TensorMeta& m) noexcept { return totalTiles(m).value_or(0) == 1; }

// An index tensor's only tile: packed 4-byte elements, at least `count`.
Status checkIndices(const Ctx& c, const LentTile& t, uint64_t count) noexcept {
    // This test has to come first, because the following ones read through the tile.
    TZ_ENSURE(t.held(), Error::ExecutionFailed);
    TZ_ENSURE((t->rank == 1 || t->rank == 2) && packedWith(*t, 4, count), Error::Unsupported);
    TZ_ENSURE(storageBindingFits(*c.gpu, t->len), Error::Unsupported);
    return ok();
}

// Shared last step of the four operations: it records one dispatch whose buffers follow the
// binding order in decode_kernels.h, with the parameters passed as raw bytes. Here work counts
// copy units, not bytes or rows, and sets the number of workgroups. Callers check beforehand that
// the values they narrow into DecodeParams fit 32 bits.
Status recordDecode(const Ctx& c, Frame& f, const Built& b, const LentTile& src, const LentTile& idx,
                    const LentTile& dst, const DecodeParams& p, uint64_t work) noexcept {
    // Arming comes before recording, so if it fails no dispatch is recorded without a fault word
    // to report a refused index.
    const BufRef fault = TZ_TRY(c.fault->arm());
    const BufRef bufs[4] = {src.ref(), idx.ref(), dst.ref(), fault};
    const uint64_t sizes[4] = {src->len, idx->len, dst->len, 4};
    const uint32_t groups[3] = {groups1D(work), 1, 1};
    return f.recordCompute(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&p), sizeof p}, groups);
}

// Types whose rows are moved as plain bits. An i8 row passes here but still needs a byte length
// divisible by four, because rowUnits has no single-byte unit.
bool rowOf(const DType t) noexcept {
    return t == DType::f32 || t == DType::f16 || t == DType::i8 || t == DType::i32;
}

// A growable cache must hold every appended position before the kernel runs,
// and only the host can grow it: the end positions are read back (waiting for
// the work recorded so far) and mapped as the CPU maps them, the largest first,
// so a refused append leaves the cache as it was.
Status growForAppend(const Ctx& c, Frame& f, const StepSequenceAppendTiled& s, size_t batch, size_t new_len,
                     size_t cap) noexcept {
    const LentTile idx(c, s.end_index, 0, false);
    // The copy below reads batch * 4 bytes from this tile, so its length is checked before that.
    TZ_ENSURE(idx.held() && idx->len >= batch * 4, Error::ExecutionFailed);
    Vec<uint8_t> bytes(*c.allocator);
    TZ_ENSURE(bytes.resize(batch * 4).has_value(), Error::OutOfMemory);
    // The end positions may themselves be the result of work that is so far only recorded in this
    // frame, so the flush must precede the copy or old values could be read.
    TZ_ENSURE(f.flushInPlace().has_value(), Error::ExecutionFailed);
    TZ_ENSURE(c.devmem->copyD2H({bytes.data(), batch * 4}, idx->handle, idx->offset).has_value(),
              Error::ExecutionFailed);
    // Reads one i32 with memcpy because the buffer holds plain bytes.
    auto endAt = [&](size_t b) {
        int32_t v;
        std::memcpy(&v, bytes.data() + b * 4, 4);
        return v;
    };
    // Highest position touched by any batch row. With end positions 5 and 9 and new_len 3, the
    // rows reach 7 and 11, so last becomes 11.
    size_t last = 0;
    for (size_t b = 0; b < batch; ++b) {
        // A negative position must be refused before the cast to size_t, which would turn it into
        // a huge one.
        TZ_ENSURE(endAt(b) >= 0, Error::InvalidArgument);
        // The subtraction cannot wrap: execSequenceAppend returns early when new_len is 0.
        const size_t p = TZ_TRY(checkedAdd(size_t(endAt(b)), new_len - 1));
        if (p > last) last = p;
    }
    // Mapping the highest position first makes the step that can be refused for size come before
    // the others. The cap used here and below is the one read before any growth.
    TZ_ENSURE(cap != 0 && c.store.mapSequenceStep(s.cache, last, cap).has_value(), Error::InvalidArgument);
    // Each batch row then maps its own run of positions; an end position of 5 with new_len 3 maps
    // 5, 6 and 7.
    for (size_t b = 0; b < batch; ++b)
        for (size_t t = 0; t < new_len; ++t)
            TZ_ENSURE(c.store.mapSequenceStep(s.cache, size_t(endAt(b)) + t, cap).has_value(),
                      Error::InvalidArgument);
    return ok();
}

}  // namespace

// Writes one source row into the buffer at an index that only the device knows. As the host cannot
// tell which tile holds that row, it records a dispatch for every tile and gives each the range of
// rows it covers, along with the full row count.
Status execScatterRow(const Ctx& c, Frame& f, const StepScatterRow& s) noexcept {
    auto bm = c.store.meta(s.buf);
    auto im = c.store.meta(s.idx);
    auto sm = c.store.meta(s.src);
    TZ_ENSURE(bm && im && sm, Error::ExecutionFailed);
    TZ_ENSURE(bm->rank >= 1 && rowOf(bm->dtype) && im->dtype == DType::i32 && sm->dtype == bm->dtype,
              Error::Unsupported);
    const size_t e = scalarBytes(bm->dtype);
    // Elements in one row, the product of the axes after the first: shape {10, 3, 4} gives 12, and
    // a rank 1 buffer gives 1.
    uint64_t r = 1;
    for (size_t d = 1; d < bm->rank; ++d) r *= bm->shape[d];
    const auto u = rowUnits(r, e);
    TZ_ENSURE(u && fitsU32(u->units) && fitsU32(bm->shape[0]), Error::Unsupported);
    // Only the first axis may be split, so each tile holds whole rows and one running row offset
    // is enough to place it.
    for (size_t d = 1; d < bm->rank; ++d) TZ_ENSURE(bm->tile_counts[d] == 1, Error::Unsupported);
    TZ_ENSURE(singleTile(*im) && singleTile(*sm), Error::Unsupported);
    const LentTile src(c, s.src, 0, false);
    TZ_ENSURE(src.held(), Error::ExecutionFailed);
    TZ_ENSURE(packedWith(*src, e, 0) && storageBindingFits(*c.gpu, src->len), Error::Unsupported);
    // The layout was accepted above, so a source with fewer than r elements is reported as a
    // failed execution and not as an unsupported case.
    TZ_ENSURE(packedWith(*src, e, r), Error::ExecutionFailed);
    const LentTile idx(c, s.idx, 0, false);
    TZ_ENSURE(idx.held(), Error::ExecutionFailed);
    TZ_ENSURE(storageBindingFits(*c.gpu, idx->len), Error::Unsupported);
    const Built b = TZ_TRY(c.pipes->get(kernelFor(*u), u->f16 ? "scatter_row_f16" : "scatter_row_u32"));
    const size_t tiles = totalTiles(*bm).value_or(0);
    // First buffer row of the current tile. Ten rows in tiles of 4, 4 and 2 give the ranges 0 to
    // 4, 4 to 8 and 8 to 10, with the end excluded.
    uint64_t row_begin = 0;
    for (size_t t = 0; t < tiles; ++t) {
        const LentTile dst(c, s.buf, t, true);
        TZ_ENSURE(dst.held(), Error::ExecutionFailed);
        TZ_ENSURE(storageBindingFits(*c.gpu, dst->len), Error::Unsupported);
        const uint64_t rows = dst->shape_mem[0];
        // Checked against the tile's byte length, because its row count comes from shape_mem and
        // the kernel will address that many rows.
        TZ_ENSURE(rows * r * e <= dst->len && fitsU32(row_begin + rows), Error::Unsupported);
        DecodeParams p;
        p.rows = 1;
        p.d = p.total = uint32_t(u->units);
        p.v = uint32_t(bm->shape[0]);
        p.p0 = uint32_t(row_begin);
        p.p1 = uint32_t(row_begin + rows);
        TZ_TRY(recordDecode(c, f, b, src, idx, dst, p, u->units));
        row_begin += rows;
    }
    // The tiles must add up to exactly the buffer's rows; three tiles of 4 for a buffer of 10 add
    // up to 12 and are refused.
    TZ_ENSURE(row_begin == bm->shape[0], Error::Unsupported);
    return ok();
}

// Copies new_len steps per batch row into the cache from that row's end position on. The cache is
// laid out as batch, position, heads, row and may be split along position only. Growth, where the
// policy allows it, must finish before the cache tiles are opened, and then each tile gets a
// dispatch with its first position and length.
Status execSequenceAppend(const Ctx& c, Frame& f, const StepSequenceAppendTiled& s) noexcept {
    auto cm = c.store.meta(s.cache);
    auto nm = c.store.meta(s.new_kv);
    auto em = c.store.meta(s.end_index);
    TZ_ENSURE(cm && nm && em, Error::ExecutionFailed);
    TZ_ENSURE(cm->rank == 4 && nm->rank == 4 && cm->dtype == nm->dtype, Error::Unsupported);
    TZ_ENSURE(cm->dtype == DType::f32 || cm->dtype == DType::f16, Error::Unsupported);
    const size_t batch = cm->shape[0], heads = cm->shape[2], hd = cm->shape[3];
    size_t cap = cm->shape[1];
    const size_t new_len = nm->shape[1];
    TZ_ENSURE(em->rank == 1 && em->dtype == DType::i32 && em->shape[0] >= batch, Error::Unsupported);
    // The kernel walks new_kv by the cache's batch, heads and row length.
    TZ_ENSURE(nm->shape[0] == batch && nm->shape[2] == heads && nm->shape[3] == hd, Error::Unsupported);
    const auto u = rowUnits(hd, scalarBytes(cm->dtype));
    TZ_ENSURE(u.has_value(), Error::Unsupported);
    const SequenceCachePolicyInfo policy = c.store.sequenceCachePolicyInfo(s.cache);
    // The end positions must already have a device copy; both a failed lookup and an empty result
    // lead to Unsupported.
    auto on_device = c.control.host.deviceTile(s.end_index, 0);
    TZ_ENSURE(on_device && on_device->has_value(), Error::Unsupported);
    TZ_ENSURE(cm->tile_counts[0] == 1 && cm->tile_counts[2] == 1 && cm->tile_counts[3] == 1, Error::Unsupported);
    TZ_ENSURE(singleTile(*nm) && singleTile(*em), Error::Unsupported);
    const uint64_t total = uint64_t(heads) * batch * new_len * u->units;
    // An empty append succeeds without touching the cache, and this return also guards the new_len
    // - 1 in growForAppend.
    if (total == 0) return ok();
    if (policy.kind == CachePolicy::growable) {
        TZ_TRY(growForAppend(c, f, s, batch, new_len, cap));
        // Growth can change the capacity and the tiling, so the metadata is read again; with the
        // old cap the limits below and the final coverage check would be wrong.
        cm = c.store.meta(s.cache);
        TZ_ENSURE(cm && cm->tile_counts[0] == 1 && cm->tile_counts[2] == 1 && cm->tile_counts[3] == 1,
                  Error::ExecutionFailed);
        cap = cm->shape[1];
    }
    TZ_ENSURE(fitsU32(total) && fitsU32(cap) && fitsU32(uint64_t(heads) * new_len), Error::Unsupported);
    const LentTile src(c, s.new_kv, 0, false), idx(c, s.end_index, 0, false);
    TZ_ENSURE(src.held() && idx.held(), Error::ExecutionFailed);
    TZ_ENSURE(storageBindingFits(*c.gpu, src->len) && storageBindingFits(*c.gpu, idx->len), Error::Unsupported);
    const Built b = TZ_TRY(c.pipes->get(kernelFor(*u), u->f16 ? "sequence_append_f16" : "sequence_append_u32"));
    const size_t tiles = totalTiles(*cm).value_or(0);
    // First cache position held by the current tile.
    uint64_t t0 = 0;
    for (size_t t = 0; t < tiles; ++t) {
        const LentTile dst(c, s.cache, t, true);
        TZ_ENSURE(dst.held(), Error::ExecutionFailed);
        TZ_ENSURE(storageBindingFits(*c.gpu, dst->len), Error::Unsupported);
        DecodeParams p;
        p.rows = uint32_t(batch);
        // The fields differ from the other operations here: d is the tile's length in positions,
        // total is the units of one row, and p1 carries the whole work count.
        p.d = uint32_t(dst->shape_mem[1]);
        p.v = uint32_t(new_len);
        p.wpr = uint32_t(heads);
        p.total = uint32_t(u->units);
        // Only a rolling cache passes its capacity here; a 0 marks a cache that does not wrap.
        p.p0 = policy.kind == CachePolicy::rolling ? uint32_t(cap) : 0;
        p.p1 = uint32_t(total);
        p.p2 = uint32_t(t0);
        // A slot past a cache that does not wrap is refused, never dropped.
        p.p3 = uint32_t(cap);
        TZ_TRY(recordDecode(c, f, b, src, idx, dst, p, total));
        t0 += dst->shape_mem[1];
    }
    // The tiles must cover the capacity exactly, with neither a gap nor padding positions.
    TZ_ENSURE(t0 == cap, Error::Unsupported);
    return ok();
}

// For each batch row b and slot i, copies row indices[b][i] of data's batch b to the output. The
// indices are not read on the host, so every output tile that has work is paired with every data
// tile: 2 output tiles and 3 data tiles make 6 dispatches, each limited to the batches its data
// tile holds.
Status execGather(const Ctx& c, Frame& f, const StepGatherTiled& s) noexcept {
    TZ_ENSURE(s.axis == 1 && s.batch_dims == 1, Error::Unsupported);
    auto om = c.store.meta(s.out);
    auto dm = c.store.meta(s.data);
    auto im = c.store.meta(s.indices);
    TZ_ENSURE(om && dm && im, Error::ExecutionFailed);
    TZ_ENSURE(om->rank == 3 && dm->rank == 3 && im->rank == 2 && im->dtype == DType::i32 && singleTile(*im),
              Error::Unsupported);
    TZ_ENSURE(om->dtype == dm->dtype && (om->dtype == DType::f32 || om->dtype == DType::f16), Error::Unsupported);
    const size_t batch = dm->shape[0], seq = dm->shape[1], width = dm->shape[2], g = im->shape[1];
    TZ_ENSURE(im->shape[0] == batch && om->shape[0] == batch && om->shape[1] == g && om->shape[2] == width,
              Error::Unsupported);
    const size_t e = scalarBytes(om->dtype);
    const auto u = rowUnits(width, e);
    TZ_ENSURE(u && dm->tile_counts[2] == 1 && om->tile_counts[2] == 1, Error::Unsupported);
    TZ_ENSURE(fitsU32(u->units) && fitsU32(seq) && fitsU32(g) && fitsU32(batch), Error::Unsupported);
    const LentTile idx(c, s.indices, 0, false);
    TZ_TRY(checkIndices(c, idx, uint64_t(batch) * g));
    const Built b = TZ_TRY(c.pipes->get(kernelFor(*u), u->f16 ? "gather_batched_f16" : "gather_batched_words"));
    const size_t out_tiles = totalTiles(*om).value_or(0), data_tiles = totalTiles(*dm).value_or(0);
    // Batch and slot at which the current output tile starts.
    uint64_t ob = 0, og = 0;
    for (size_t t = 0; t < out_tiles; ++t) {
        const LentTile dst(c, s.out, t, true);
        TZ_ENSURE(dst.held(), Error::ExecutionFailed);
        const uint64_t e0 = dst->shape_mem[0], e1 = dst->shape_mem[1];
        TZ_ENSURE(storageBindingFits(*c.gpu, dst->len) && dst->shape_mem[2] == width &&
                      packedWith(*dst, e, e0 * e1 * width),
                  Error::Unsupported);
        const uint64_t work = e0 * e1 * u->units;
        TZ_ENSURE(fitsU32(work) && fitsU32(ob + e0) && fitsU32(og + e1), Error::Unsupported);
        // An output tile without elements records nothing but still advances the offsets below.
        if (work != 0) {
            uint64_t db = 0;
            for (size_t dt = 0; dt < data_tiles; ++dt) {
                const LentTile src(c, s.data, dt, false);
                TZ_ENSURE(src.held(), Error::ExecutionFailed);
                const uint64_t d0 = src->shape_mem[0];
                // A data tile must hold the full sequence and width, so data may be split over
                // batches only.
                TZ_ENSURE(storageBindingFits(*c.gpu, src->len) && src->shape_mem[1] == seq &&
                              src->shape_mem[2] == width && packedWith(*src, e, d0 * seq * width) &&
                              fitsU32(db + d0),
                          Error::Unsupported);
                DecodeParams p;
                p.rows = uint32_t(e0);
                p.d = uint32_t(u->units);
                p.v = uint32_t(seq);
                p.wpr = uint32_t(g);
                p.total = uint32_t(work);
                p.p0 = uint32_t(db);
                p.p1 = uint32_t(db + d0);
                p.p2 = uint32_t(ob);
                p.p3 = uint32_t(og);
                TZ_TRY(recordDecode(c, f, b, src, idx, dst, p, work));
                db += d0;
            }
            // Together the data tiles must hold each batch once, or some output rows would have no
            // source.
            TZ_ENSURE(db == batch, Error::Unsupported);
        }
        // Tiles are walked with the slot axis fastest. For g = 5 and tiles of 2, 2 and 1 slots, og
        // goes 2, 4, 5 and then back to 0 while ob moves on by the tile's batches.
        og += e1;
        if (og == g) {
            og = 0;
            ob += e0;
        }
    }
    // A nonzero og here would mean that the walk ended partway through a line of tiles.
    TZ_ENSURE(ob == batch && og == 0, Error::Unsupported);
    return ok();
}

// Looks up table rows by index, treating the two index axes as one flat list of rows. As in
// execGather, each output tile is paired with each table tile, because the host does not know
// which table tile an index falls into.
Status execGatherRows(const Ctx& c, Frame& f, const StepGatherRowsTiled& s) noexcept {
    auto om = c.store.meta(s.out);
    auto tm = c.store.meta(s.table);
    auto im = c.store.meta(s.indices);
    TZ_ENSURE(om && tm && im, Error::ExecutionFailed);
    TZ_ENSURE(om->rank == 3 && tm->rank == 2 && im->rank == 2 && im->dtype == DType::i32 && singleTile(*im),
              Error::Unsupported);
    const size_t v = tm->shape[0], d = tm->shape[1], rows_total = im->shape[0] * im->shape[1];
    // Neither a table row nor an output row may be cut across tiles.
    TZ_ENSURE(tm->tile_shape[1] == d && om->tile_shape[2] == d, Error::Unsupported);
    // Each output tile must be one unbroken run of flat rows, since only its first row is passed
    // on. For a 2 by 6 output, a 2 by 3 tile would hold rows 0 to 2 and 6 to 8, which a single
    // start cannot describe.
    TZ_ENSURE(om->tile_shape[1] == om->shape[1] || om->tile_shape[0] == 1, Error::Unsupported);
    // A q8_0 table is dequantized into f32 block by block (34 bytes for 32 values).
    const bool q8 = tm->dtype == DType::q8_0;
    if (q8)
        TZ_ENSURE(om->dtype == DType::f32 && d % 32 == 0, Error::Unsupported);
    else
        TZ_ENSURE(om->dtype == tm->dtype && rowOf(tm->dtype), Error::Unsupported);
    const size_t e = scalarBytes(om->dtype);
    // For q8_0 the unit is a block of 32 values, so d = 64 gives 2 units per row.
    const auto u = q8 ? std::optional<RowUnits>(RowUnits{d / 32, false}) : rowUnits(d, e);
    TZ_ENSURE(u && fitsU32(u->units) && fitsU32(v) && fitsU32(rows_total) && fitsU32(d), Error::Unsupported);
    const LentTile idx(c, s.indices, 0, false);
    TZ_TRY(checkIndices(c, idx, rows_total));
    const char* entry = q8 ? "gather_q8_rows_f32" : u->f16 ? "gather_rows_f16" : "gather_rows_words";
    const Built b = TZ_TRY(c.pipes->get(kernelFor(*u), entry));
    const size_t out_tiles = totalTiles(*om).value_or(0), table_tiles = totalTiles(*tm).value_or(0);
    uint64_t out_row = 0;
    for (size_t t = 0; t < out_tiles; ++t) {
        const LentTile dst(c, s.out, t, true);
        TZ_ENSURE(dst.held(), Error::ExecutionFailed);
        const uint64_t rows = uint64_t(dst->shape_mem[0]) * dst->shape_mem[1];
        TZ_ENSURE(storageBindingFits(*c.gpu, dst->len) && dst->shape_mem[2] == d && packedWith(*dst, e, rows * d),
                  Error::Unsupported);
        const uint64_t work = rows * u->units;
        TZ_ENSURE(fitsU32(work) && fitsU32(out_row + rows), Error::Unsupported);
        if (work != 0) {
            uint64_t row_begin = 0;
            for (size_t tt = 0; tt < table_tiles; ++tt) {
                const LentTile src(c, s.table, tt, false);
                TZ_ENSURE(src.held(), Error::ExecutionFailed);
                const uint64_t r0 = src->shape_mem[0];
                // With d = 64 a q8_0 row takes 68 bytes, so the tile is measured in bytes and not
                // through packedWith.
                const bool holds = q8 ? src->len >= r0 * 34 * (d / 32) : packedWith(*src, e, r0 * d);
                TZ_ENSURE(storageBindingFits(*c.gpu, src->len) && holds && fitsU32(row_begin + r0),
                          Error::Unsupported);
                DecodeParams p;
                p.rows = uint32_t(rows);
                // The q8_0 entry gets the row width in values and its byte length in wpr; the
                // other entries get the width in copy units and a wpr of 0.
                p.d = uint32_t(q8 ? d : u->units);
                p.wpr = q8 ? uint32_t(34 * (d / 32)) : 0;
                p.v = uint32_t(v);
                p.total = uint32_t(work);
                p.p0 = uint32_t(row_begin);
                p.p1 = uint32_t(row_begin + r0);
                p.p2 = uint32_t(out_row);
                TZ_TRY(recordDecode(c, f, b, src, idx, dst, p, work));
                row_begin += r0;
            }
            // Unlike the exact checks elsewhere, this lets the table tiles hold more rows than v,
            // as with a padded last tile; the real row count still reaches the kernel in p.v.
            TZ_ENSURE(row_begin >= v, Error::Unsupported);
        }
        out_row += rows;
    }
    TZ_ENSURE(out_row == rows_total, Error::Unsupported);
    return ok();
}

}  // namespace tazu::gpu_exec
