// The derived-tensor table and the manager's folding and unfolding of sources.
#include "storage/manager/derived.h"

#include <algorithm>
#include <cstring>

#include "core/utils.h"
#include "storage/manager/internal.h"
#include "storage/storage_manager.h"

namespace tazu {

namespace derived {

// Size of the packed source, counted in whole blocks: rows * len * block_bytes. Each product is
// checked, so a view too large for size_t fails here instead of wrapping to a small buffer size.
Result<size_t> View::sourceBytes() const noexcept {
    return checkedMul(TZ_TRY(checkedMul(rows, len)), block_bytes);
}

// Same product over row_stride instead of len: the derived tensor's full rows, of which the
// source's window may cover only a part.
Result<size_t> View::derivedBytes() const noexcept {
    return checkedMul(TZ_TRY(checkedMul(rows, row_stride)), block_bytes);
}

// index_ moves past an entry before its sources are scanned, so one entry yields at most one
// result, even if it lists the id twice. Entries come in table order, and callers that need only
// one location take the first.
std::optional<Located> Table::Locations::next() noexcept {
    const Vec<Entry>& es = table_->entries;
    while (index_ < es.size()) {
        const Entry& e = es[index_++];
        for (const Source& s : e.sources)
            if (s.tid == id_) return Located{s.view, e.result};
    }
    return std::nullopt;
}

// Source order counts: the same ids in another order are a different entry. Window offsets and
// lengths are not compared, only the transposed flag of each source.
std::optional<uint32_t> Table::find(std::span<const uint32_t> source_ids, std::span<const size_t> tiles,
                                    DeviceRef device, bool transposed) const noexcept {
    for (const Entry& e : entries) {
        if (e.sources.size() != source_ids.size() || e.device != device || e.tiles.size() != tiles.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < tiles.size(); ++i) same = e.tiles[i] == tiles[i];
        for (size_t i = 0; same && i < source_ids.size(); ++i)
            same = e.sources[i].tid == source_ids[i] && e.sources[i].view.transposed == transposed;
        if (same) return e.result;
    }
    return std::nullopt;
}

bool Table::isDerived(uint32_t id) const noexcept {
    for (const Entry& e : entries)
        if (e.result == id) return true;
    return false;
}

// Refuses a source that is already some entry's result. The entry is built aside and pushed last,
// so a failed copy of tiles or sources leaves the table as it was.
Status Table::record(std::span<const size_t> tiles, std::span<const Source> sources, uint32_t result,
                     DeviceRef device, bool keep_sources) noexcept {
    for (const Source& s : sources) TZ_ENSURE(!isDerived(s.tid), Error::InvalidArgument);
    Allocator& a = *entries.allocator();
    Entry e;
    e.tiles.setAllocator(a);
    e.sources.setAllocator(a);
    TZ_TRY(e.tiles.appendSlice(tiles.data(), tiles.size()));
    TZ_TRY(e.sources.appendSlice(sources.data(), sources.size()));
    e.result = result;
    e.device = device;
    e.keep_sources = keep_sources;
    return entries.push(std::move(e));
}

// Closes the gap by shifting, which keeps the order. Afterwards `index` names the following entry,
// and a reference taken into the table earlier no longer names the same one.
void Table::remove(size_t index) noexcept {
    if (index >= entries.size()) return;
    for (size_t i = index; i + 1 < entries.size(); ++i) entries[i] = std::move(entries[i + 1]);
    entries.pop();
}

// Moves whole blocks and leaves the bytes inside each as they are. With rows = 2 and len = 3, the
// block at r = 0, j = 2 goes from position 2 to 2 * 2 + 0 = 4. src and dst must not overlap, since
// memcpy does the copying.
void transposeBlocks(const uint8_t* src, uint8_t* dst, size_t rows, size_t len, size_t block_bytes) noexcept {
    // In squares of kSide blocks, so both sides stay in cache lines.
    constexpr size_t kSide = 16;
    for (size_t r0 = 0; r0 < rows; r0 += kSide)
        for (size_t j0 = 0; j0 < len; j0 += kSide)
            for (size_t r = r0; r < std::min(rows, r0 + kSide); ++r)
                for (size_t j = j0; j < std::min(len, j0 + kSide); ++j)
                    std::memcpy(dst + (j * rows + r) * block_bytes, src + (r * len + j) * block_bytes, block_bytes);
}

}  // namespace derived

using manager_detail::ScratchBytes;

// Rebuilds one source's packed bytes from the derived tensor, which is first read whole into
// scratch. For an untransposed view the window is cut from each row: with row_stride 5, offset 3
// and len 2, row 1 starts at block 1 * 5 + 3 = 8.
Status fold::readDerivedPacked(StorageManager& mgr, const derived::Located& located, std::span<uint8_t> out) noexcept {
    const derived::View& v = located.view;
    TZ_ENSURE(out.size() == TZ_TRY(v.sourceBytes()), Error::InvalidArgument);
    // A window that runs past its derived row would read another row's bytes.
    TZ_ENSURE(TZ_TRY(checkedAdd(v.offset, v.len)) <= v.row_stride, Error::InvalidArgument);
    ScratchBytes buf(*mgr.allocator);
    TZ_TRY(buf.allocZeroed(TZ_TRY(v.derivedBytes())));
    TZ_TRY(mgr.readPackedAtPlacement(located.result, buf.span()));
    // A transposed result is stored as len rows of rows blocks, hence the swapped arguments. This
    // works only for a window covering the full row, where both sides hold rows * len blocks.
    if (v.transposed) {
        TZ_ENSURE(v.offset == 0 && v.len == v.row_stride, Error::InvalidArgument);
        derived::transposeBlocks(buf.data(), out.data(), v.len, v.rows, v.block_bytes);
        return ok();
    }
    // Every offset below is at most derivedBytes or sourceBytes, both checked.
    const size_t run = v.len * v.block_bytes;
    for (size_t r = 0; r < v.rows; ++r)
        std::memcpy(out.data() + r * run, buf.data() + (r * v.row_stride + v.offset) * v.block_bytes, run);
    return ok();
}

// A tensor without bytes of its own is read through the first entry that lists it as a source;
// otherwise its own data is gathered. readDerivedPacked calls back here for the result.
Status StorageManager::readPackedAtPlacement(uint32_t id, std::span<uint8_t> out) noexcept {
    const TiledTensor* b = TZ_TRY(backingConst(id));
    if (!tensorHasBacking(*b)) {
        if (auto located = derived.locate(id).next()) return fold::readDerivedPacked(*this, *located, out);
    }
    return gatherPacked(*tensors[id], out);
}

// Counts are raised only after the table accepted the entry, so a failure changes none.
// collectDerived lowers them again, once per listed source.
Status StorageManager::derivedRecord(std::span<const size_t> tiles, std::span<const derived::Source> sources,
                                     uint32_t result, DeviceRef device, bool keep_sources) noexcept {
    TZ_TRY(derived.record(tiles, sources, result, device, keep_sources));
    countDerived(result, +1);
    for (const derived::Source& s : sources) countDerived(s.tid, +1);
    return ok();
}

// Only the sign of step matters. The floor at zero keeps an id that was not live when recorded,
// and so never counted, from wrapping the counter later.
void StorageManager::countDerived(uint32_t id, int step) noexcept {
    // Ids the table names without a tensor behind them are not counted.
    if (!isLive(id)) return;
    uint32_t& n = links[id].derived_refs;
    if (step > 0) ++n;
    else if (n > 0) --n;
}

Status StorageManager::readDerivedSource(uint32_t id) noexcept {
    auto located = derived.locate(id).next();
    TZ_ENSURE(located.has_value(), Error::InvalidArgument);
    // The source must have the layout its window describes.
    const TiledTensor* src = TZ_TRY(getConst(id));
    const TiledTensor* res = TZ_TRY(getConst(located->result));
    TZ_ENSURE(src->dtype == res->dtype, Error::InvalidArgument);
    const size_t n = TZ_TRY(src->packedByteLen());
    TZ_ENSURE(n == TZ_TRY(located->view.sourceBytes()), Error::InvalidArgument);
    ScratchBytes buf(*allocator);
    TZ_TRY(buf.allocZeroed(n));
    // Calls the fold reader directly: readPackedAtPlacement would take the source's own bytes once
    // it has backing, as it may after unfoldTensor reserved it.
    TZ_TRY(fold::readDerivedPacked(*this, *located, buf.span()));
    return writePackedAtPlacement(id, buf.cspan());
}

Status StorageManager::fillTransposed(uint32_t result, uint32_t src) noexcept {
    const TiledTensor* s = TZ_TRY(getConst(src));
    const TiledTensor* d = TZ_TRY(getConst(result));
    TZ_ENSURE(s->dtype == d->dtype && s->shape.size() == 2 && d->shape.size() == 2 && s->shape[0] == d->shape[1] &&
                  s->shape[1] == d->shape[0],
              Error::InvalidArgument);
    const DTypeInfo info = dtypeInfo(s->dtype);
    // Quantized blocks run along the source's rows and the result's columns.
    if (info.is_quantized) TZ_ENSURE(s->quant_axis == 1 && d->quant_axis == 0, Error::InvalidArgument);
    const size_t n = TZ_TRY(s->packedByteLen());
    // len is blocks per source row: 256 bytes in 4 rows of 32-byte blocks give 2. The max avoids
    // dividing by zero rows, and the product check below rejects sizes the divisions rounded down.
    const size_t rows = s->shape[0], len = n / info.block_bytes / std::max<size_t>(rows, 1);
    TZ_ENSURE(n == TZ_TRY(d->packedByteLen()) && rows * len * info.block_bytes == n, Error::InvalidArgument);
    ScratchBytes from(*allocator), to(*allocator);
    TZ_TRY(from.allocZeroed(n));
    TZ_TRY(readPackedAtPlacement(src, from.span()));
    TZ_TRY(to.allocZeroed(n));
    derived::transposeBlocks(from.data(), to.data(), rows, len, info.block_bytes);
    return writePackedAtPlacement(result, to.cspan());
}

// Gives a folded source its own bytes again. Success does not prove that it has any: a tensor
// without backing that no entry lists also returns ok.
Status StorageManager::unfoldTensor(uint32_t id) noexcept {
    const TiledTensor* b = TZ_TRY(backingConst(id));
    if (tensorHasBacking(*b)) return ok();
    if (!derived.locate(id).next()) return ok();
    TZ_TRY(reserveHostBacking(id, TZ_TRY(tensorLogicalBackingBytes(*tensors[id]))));
    return readDerivedSource(id);
}

// Copies the source's content into results made from it alone. Entries with several sources are
// skipped, as are results without backing; the first failure ends the pass.
Status StorageManager::refreshDerivedFrom(uint32_t id) noexcept {
    for (const derived::Entry& e : derived.entries) {
        if (e.sources.size() != 1 || e.sources[0].tid != id || e.result >= tensors.size()) continue;
        if (!tensorHasBacking(*TZ_TRY(backingConst(e.result)))) continue;
        TZ_TRY(e.sources[0].view.transposed ? fillTransposed(e.result, id) : copyTensorData(e.result, id));
    }
    return ok();
}

// Drops source bytes that the derived tensor can stand in for, and drops derived tensors no source
// needs any more. A result used by a program always keeps its entry.
void StorageManager::collectDerived() noexcept {
    auto foldSources = [&](const derived::Entry& e) {
        if (e.keep_sources) return;
        for (const derived::Source& s : e.sources) {
            if (s.tid < tensors.size() && tensors[s.tid]->program_refs == 0) {
                markWritten(s.tid);
                tensors[s.tid]->releaseData();
            }
        }
    };
    // A source that has its own bytes again, or a caller tensor nothing holds
    // any more, needs nothing from the derived tensor.
    auto whole = [&](uint32_t tid) {
        if (tid >= tensors.size()) return false;
        const TiledTensor& t = *tensors[tid];
        if (t.release_unheld && t.holders == 0 && t.program_refs == 0) return true;
        // A failed lookup counts as not whole, so the entry and its derived bytes stay.
        auto b = backingConst(tid);
        return b.has_value() && tensorHasBacking(**b);
    };
    // i advances only when the entry stays; after a removal the next entry has moved into position
    // i.
    for (size_t i = 0; i < derived.entries.size();) {
        const derived::Entry& e = derived.entries[i];
        const uint32_t r = e.result;
        if (r < tensors.size() && tensors[r]->program_refs != 0) {
            foldSources(e);
            ++i;
            continue;
        }
        bool all_whole = true;
        for (const derived::Source& s : e.sources) all_whole = all_whole && whole(s.tid);
        if (all_whole) {
            // The derived tensor was made for the table alone; the sources
            // that were waiting only for it may go too (without room to list
            // them, they go with their own next release).
            countDerived(r, -1);
            for (const derived::Source& s : e.sources) countDerived(s.tid, -1);
            // The ids are copied because `e` refers into the table and is overwritten by remove.
            // The sources are tried for freeing only after their counts dropped and the entry is
            // gone.
            Vec<uint32_t> sources(*allocator);
            if (sources.reserve(e.sources.size()))
                for (const derived::Source& s : e.sources) (void)sources.push(s.tid);
            releaseTensorData(r);
            derived.remove(i);
            if (isLive(r)) tensors[r]->release_unheld = true;
            freeIfUnused(r);
            for (uint32_t tid : sources) freeIfUnused(tid);
            continue;
        }
        // Some source still depends on the derived bytes, so the entry stays and the sources are
        // folded as above.
        foldSources(e);
        ++i;
    }
}

}  // namespace tazu
