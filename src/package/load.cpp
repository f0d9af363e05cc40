#include "package/load.h"

#include <algorithm>
#include <numeric>

#include "core/error_note.h"
#include "core/hash.h"

#include "graph/compile/compile.h"
#include "graph/template.h"
#include "package/product_weights.h"
#include "package/shape_check.h"
#include "tazu.h"
#include "graph/tiling_defaults.h"
#include "runtime/thread_pool.h"
#include "storage/storage_manager.h"

namespace tazu::package_load {

using tazu_file::FileRange;
using tazu_file::Initializer;
using tazu_file::Package;

Result<uint32_t> createTensorForShapeWithQuantAxis(StorageManager& store, const TilePolicy& policy, DType dtype,
                                                   std::span<const uint64_t> shape, uint8_t quant_axis) noexcept {
    const size_t rank = shape.size();
    TZ_ENSURE(rank >= 1 && rank <= Graph::MAX_RANK, Error::InvalidArgument);
    uint64_t tile[Graph::MAX_RANK] = {};
    bool chosen = false;
    const DTypeInfo info = dtypeInfo(dtype);
    if (info.is_quantized) {
        TZ_ENSURE(quant_axis < rank, Error::InvalidArgument);
        if (rank >= 2 && quant_axis == rank - 2) {
            // A K×N weight stored K-major, leading batch axes one at a time.
            for (size_t i = 0; i < rank; ++i) tile[i] = 1;
            const MatMulTiles t = chooseMatMulTiles(policy, matMulMHint(policy), shape[rank - 1], shape[quant_axis], dtype);
            tile[quant_axis] = t.tk;
            tile[rank - 1] = t.tn;
            chosen = true;
        } else if (rank == 2 && quant_axis == 1) {
            // A row table: whole rows.
            uint64_t rows = std::max<uint64_t>(1, std::min(shape[0], policy.base_1d));
            const uint64_t b = policy.max_binding_bytes;
            if (b != 0 && shape[1] >= 32) {
                const uint64_t per_row = (shape[1] / 32) * info.block_bytes;
                rows = std::min(rows, std::max<uint64_t>(1, (b / 4) * 3 / per_row));
            }
            tile[0] = rows;
            tile[1] = shape[1];
            chosen = true;
        }
    }
    if (!chosen) TZ_ENSURE(fillDefaultTileShape(policy, dtype, shape, {tile, rank}), Error::InvalidArgument);
    TiledTensor::InitOptions opts;
    opts.tile_alignment = policy.tile_alignment;
    opts.quant_axis = quant_axis;
    return store.createTiledTensor(dtype, shape, {tile, rank}, opts);
}

Result<uint32_t> createInitializerTensor(Allocator& a, StorageManager& store, const TilePolicy& policy,
                                         const Package& pkg, const ValueRecord& value,
                                         std::optional<int32_t> quant_axis, bool products_only) noexcept {
    // Initializer shapes are fixed: every symbol unbound.
    const Vec<uint64_t> shape = TZ_TRY(resolveShapeTermsExprs(a, pkg.dim_exprs, value.shape_terms, {}));
    uint8_t axis = 0;
    if (quant_axis) {
        TZ_ENSURE(*quant_axis >= 0 && size_t(*quant_axis) < shape.size() && *quant_axis <= 255,
                  Error::InvalidArgument);
        axis = uint8_t(*quant_axis);
    }
    uint32_t id;
    if ((value.dtype == DType::f32 || value.dtype == DType::f16) && shape.size() == 2 && products_only) {
        // An f32 or f16 matrix is most often a product's K×N weight: stored
        // in the tiling the product asks for, no plan has to re-tile it,
        // which would cost the first run a copy of every weight. (A product
        // gives the same bits from any tiling of its weight; a sum or a norm
        // over the weight does not, so a matrix they read keeps the default
        // tiling a caller's tensor has, and the compiled model's bits.)
        const MatMulTiles t = chooseMatMulTiles(policy, matMulMHint(policy), shape[1], shape[0], value.dtype);
        const size_t tile[2] = {size_t(t.tk), size_t(t.tn)}, dims[2] = {size_t(shape[0]), size_t(shape[1])};
        TiledTensor::InitOptions opts;
        opts.tile_alignment = policy.tile_alignment;
        id = TZ_TRY(store.createTiledTensor(value.dtype, dims, tile, opts));
    } else {
        id = TZ_TRY(createTensorForShapeWithQuantAxis(store, policy, value.dtype, {shape.data(), shape.size()}, axis));
    }
    // No caller reaches the loader's tensors: a plan's re-tiled copy may
    // replace one.
    store.tensors[id]->package_weight = true;
    return id;
}

namespace {

// A tensor filled from data left in the file.
struct Consumer {
    uint32_t range = 0;  // index into the unread ranges
    uint32_t id = 0;
    size_t row_bytes = 0;
    TiledTensor* tensor = nullptr;  // the record of `id` (records never move)
};

// Pieces of about this size are read, hashed and copied into their tensors
// while they are still in cache.
constexpr size_t kPieceBytes = size_t(1) << 20;
// With a pool, a round of pieces, one per reader, is read and copied while
// one more participant hashes the round before; the pieces are smaller
// there, so that the two rounds of buffers stay a small part of the weights.
constexpr size_t kPooledPieceBytes = size_t(512) << 10;
constexpr size_t kMaxReaders = 15;

// Marks the values some node reads other than as a product's weight.
void markOtherReads(std::span<const Node> nodes, Vec<uint8_t>& other) noexcept {
    for (const Node& n : nodes) {
        const bool product = n.op.tag == OpTag::MatMul || n.op.tag == OpTag::MatMulNT;
        for (size_t i = 0; i < n.inputs.size(); ++i)
            if (n.inputs[i] < other.size() && !(product && i == 1)) other[n.inputs[i]] = 1;
    }
}

// Makes one tensor per initializer-backed value, in value order, and fills
// those whose data is in memory; the others are noted in `consumers`.
Status makeTensors(Allocator& a, const Package& pkg, std::span<const FileRange> unread, StorageManager& store,
                   const TilePolicy& policy, Vec<uint32_t>& params, Vec<uint32_t>& made,
                   Vec<Consumer>& consumers) noexcept {
    size_t count = 0;
    for (const ValueRecord& value : pkg.values) count += value.source == ValueSource::initializer ? 1 : 0;
    // Room for every id first: a tensor once made is always recorded.
    TZ_TRY(made.reserve(count));
    Vec<uint8_t> other(a);
    TZ_TRY(other.resize(pkg.values.size()));
    for (uint8_t& o : other) o = 0;
    markOtherReads(pkg.nodes, other);
    for (const Region& r : pkg.regions) markOtherReads(r.nodes, other);
    const uint8_t* base = pkg.source_bytes.data();
    for (size_t v = 0; v < pkg.values.size(); ++v) {
        const ValueRecord& value = pkg.values[v];
        if (value.source != ValueSource::initializer) continue;
        TZ_ENSURE(value.initializer_index && *value.initializer_index < pkg.initializers.size(),
                  Error::InvalidArgument);
        const Initializer& init = pkg.initializers[*value.initializer_index];
        const bool quantized = init.encoding.isQuantized();
        const std::optional<int32_t> axis =
            quantized ? std::optional<int32_t>(init.encoding.quantized.quant_axis) : std::nullopt;
        const uint32_t id = TZ_TRY(createInitializerTensor(a, store, policy, pkg, value, axis, !other[v]));
        TZ_TRY(made.push(id));
        TZ_ENSURE(id < store.tensorCount(), Error::InvalidArgument);
        params[v] = id;
        // Data left in the file starts an unread range.
        const FileRange* const none = unread.data() + unread.size();
        const FileRange* r = none;
        if (base && !init.data.empty()) {
            const uint64_t off = uint64_t(init.data.data() - base);
            r = std::lower_bound(unread.data(), none, off, [](const FileRange& x, uint64_t o) { return x.offset < o; });
            if (r != none && r->offset != off) r = none;
        }
        if (r != none) {
            TiledTensor* t = TZ_TRY(store.getMut(id));
            const size_t row = TZ_TRY(t->packedRowBytes());
            TZ_ENSURE(row != 0 && r->len % row == 0, Error::InvalidArgument);
            TZ_TRY(consumers.push(Consumer{uint32_t(r - unread.data()), id, row, t}));
        } else if (quantized) {
            TZ_TRY(store.writeFromPackedQuant(id, init.data));
        } else {
            TZ_TRY(store.writeFromPackedScalar(id, init.data));
        }
    }
    return ok();
}

// Bytes per piece of a range: whole rows of every tensor it fills, about
// `target`, or the whole range when its rows do not share a small size.
uint64_t pieceBytes(const FileRange& r, std::span<const Consumer> fills, uint64_t target) noexcept {
    uint64_t step = 1;
    for (const Consumer& c : fills) {
        step = std::lcm(step, uint64_t(c.row_bytes));
        if (step >= r.len) return r.len;
    }
    return std::min<uint64_t>(r.len, std::max<uint64_t>(1, target / step) * step);
}

// What one unread range fills, and the size of its pieces.
struct RangeFill {
    std::span<const Consumer> fills;
    uint64_t piece = 0;
};

// A piece of an unread range: its range, where it starts there, its length.
struct Piece {
    uint32_t range = 0;
    uint64_t at = 0;
    uint64_t len = 0;
};

// The unread ranges cut into pieces in file order. Every piece is read into
// a buffer and stored into the tensors its range fills; the hash takes the
// image's bytes and the pieces in file order.
class Stream {
public:
    Stream(int fd, std::span<const uint8_t> image, std::span<const FileRange> unread,
           std::span<const RangeFill> plan) noexcept
        : fd_(fd), image_(image), unread_(unread), plan_(plan), hash_(image.size(), 0) {}

    // The next piece; false after the last.
    bool next(Piece& out) noexcept {
        while (range_ < unread_.size() && at_ >= unread_[range_].len) {
            ++range_;
            at_ = 0;
        }
        if (range_ >= unread_.size()) return false;
        out = Piece{uint32_t(range_), at_, std::min(plan_[range_].piece, unread_[range_].len - at_)};
        at_ += out.len;
        return true;
    }
    Status read(const Piece& p, uint8_t* buf) const noexcept {
        return tazu_file::readExactAt(fd_, unread_[p.range].offset + p.at, {buf, size_t(p.len)});
    }
    // Tensors are written at disjoint rows, so several pieces may be stored
    // at once from different threads (a write allocates nothing up to rank 8,
    // the largest a tensor of a package has).
    Status store(const Piece& p, const uint8_t* buf) const noexcept {
        for (const Consumer& c : plan_[p.range].fills)
            TZ_TRY(c.tensor->writePackedRows(size_t(p.at / c.row_bytes), {buf, size_t(p.len)}));
        return ok();
    }
    // The image's bytes up to the piece, then the piece.
    void hash(const Piece& p, const uint8_t* buf) noexcept {
        const uint64_t off = unread_[p.range].offset + p.at;
        hash_.update(image_.subspan(size_t(hashed_), size_t(off - hashed_)));
        hash_.update({buf, size_t(p.len)});
        hashed_ = off + p.len;
    }
    uint64_t finish() noexcept {
        hash_.update(image_.subspan(size_t(hashed_)));
        return hash_.finish();
    }

private:
    int fd_;
    std::span<const uint8_t> image_;
    std::span<const FileRange> unread_;
    std::span<const RangeFill> plan_;
    WyhashStream hash_;
    uint64_t hashed_ = 0;  // file bytes through the hash
    size_t range_ = 0;
    uint64_t at_ = 0;
};

// One piece at a time on this thread, hashed while it is still in cache.
Status streamAlone(Stream& s, uint8_t* buf) noexcept {
    Piece p;
    while (s.next(p)) {
        TZ_TRY(s.read(p, buf));
        s.hash(p, buf);
        TZ_TRY(s.store(p, buf));
    }
    return ok();
}

// Rounds over the pool: one piece per reader is read and stored while one
// more participant hashes the previous round's pieces, whose buffers are
// the other half of `bufs`.
struct Round {
    Piece pieces[kMaxReaders];
    size_t offsets[kMaxReaders];  // of each piece's buffer
    size_t n = 0;
};

struct RoundJob {
    Stream* s;
    const Round* hashing;
    const uint8_t* hash_bufs;
    const Round* reading;
    uint8_t* read_bufs;
    Status status[kMaxReaders + 1];
    ErrorNoteCarrier note;  // why a read failed, from the reader that failed

    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t) {
        RoundJob& j = *static_cast<RoundJob*>(ctx);
        const size_t hashers = j.hashing->n ? 1 : 0;
        for (uint64_t i = start; i < end; ++i) {
            if (i < hashers) {
                for (size_t k = 0; k < j.hashing->n; ++k)
                    j.s->hash(j.hashing->pieces[k], j.hash_bufs + j.hashing->offsets[k]);
                continue;
            }
            const size_t k = size_t(i - hashers);
            uint8_t* buf = j.read_bufs + j.reading->offsets[k];
            j.status[i] = j.s->read(j.reading->pieces[k], buf);
            if (j.status[i]) j.status[i] = j.s->store(j.reading->pieces[k], buf);
            if (!j.status[i]) j.note.take();
        }
    }
};

Status streamPooled(Stream& s, ThreadPool& pool, size_t readers, uint8_t* bufs, size_t half) noexcept {
    Round rounds[2];
    RoundJob job{&s, &rounds[1], bufs + half, &rounds[0], bufs, {}};
    Piece pending;
    bool have = false;
    for (size_t cur = 0;; cur ^= 1) {
        // As many pieces as there are readers, as long as they fit half the buffer.
        Round& r = rounds[cur];
        r.n = 0;
        size_t used = 0;
        while (r.n < readers && (have || (have = s.next(pending))) && used + pending.len <= half) {
            r.pieces[r.n] = pending;
            r.offsets[r.n++] = used;
            used += size_t(pending.len);
            have = false;
        }
        const Round& prev = rounds[cur ^ 1];
        if (r.n == 0 && prev.n == 0) return ok();
        job.hashing = &prev;
        job.hash_bufs = bufs + (cur ^ 1) * half;
        job.reading = &r;
        job.read_bufs = bufs + cur * half;
        const size_t items = (prev.n ? 1 : 0) + r.n;
        for (size_t i = 0; i < items; ++i) job.status[i] = ok();
        pool.parallelForAny(&job, items, 1, &RoundJob::run);
        job.note.hand();
        for (size_t i = 0; i < items; ++i) TZ_TRY(job.status[i]);
    }
}

// Streams the file once in order: the image's bytes and the unread ranges
// go through the hash, and each unread range, piece by piece, into the
// tensors it fills. With a pool of two threads or more, pieces are read and
// stored by several threads while one hashes.
Result<uint64_t> streamUnread(Allocator& a, int fd, std::span<const uint8_t> image,
                              std::span<const FileRange> unread, Vec<Consumer>& consumers,
                              ThreadPool* pool) noexcept {
    std::sort(consumers.begin(), consumers.end(),
              [](const Consumer& x, const Consumer& y) { return x.range < y.range; });
    const size_t threads = pool ? size_t(std::min<uint64_t>(pool->thread_count_total, kMaxReaders + 1)) : 1;
    const size_t readers = threads > 1 ? threads - 1 : 0;
    const uint64_t target = readers ? kPooledPieceBytes : kPieceBytes;
    Vec<RangeFill> plan(a);
    TZ_TRY(plan.resize(unread.size()));
    uint64_t largest = 1;
    const Consumer* at = consumers.begin();
    for (size_t r = 0; r < unread.size(); ++r) {
        const Consumer* from = at;
        while (at != consumers.end() && at->range == r) ++at;
        plan[r].fills = {from, at};
        plan[r].piece = pieceBytes(unread[r], plan[r].fills, target);
        largest = std::max(largest, plan[r].piece);
    }
    // Two rounds of buffers of a piece per reader for the pool; pieces that
    // long rows make longer share a round among fewer readers, and when one
    // piece is longer than a round (a range of odd rows) the whole file is
    // streamed on this thread.
    const size_t half = size_t(readers * target);
    const bool pooled = readers != 0 && largest <= half;
    const size_t len = pooled ? 2 * half : size_t(largest);
    uint8_t* bufs = a.alloc<uint8_t>(len);
    TZ_ENSURE(bufs != nullptr, Error::OutOfMemory);
    Stream s(fd, image, unread, {plan.data(), plan.size()});
    const Status st = pooled ? streamPooled(s, *pool, readers, bufs, half) : streamAlone(s, bufs);
    a.free(bufs, len);
    TZ_TRY(st);
    return s.finish();
}

}  // namespace

Result<Imported> importInitializers(Allocator& a, int fd, tazu_file::PackageFile& file, StorageManager& store,
                                    const TilePolicy& policy, ThreadPool* pool) noexcept {
    Package& pkg = file.package;
    Imported out{Vec<uint32_t>(a), 0};
    TZ_TRY(out.params.resize(pkg.values.size()));
    for (uint32_t& p : out.params) p = kNoParam;
    Vec<uint32_t> made(a);
    Vec<Consumer> consumers(a);
    const std::span<const FileRange> unread(file.unread.data(), file.unread.size());

    // The weights must come from the very file whose other bytes were decoded.
    auto unchanged = [&]() -> Status {
        if (unread.empty()) return ok();
        const tazu_file::FileStamp now = TZ_TRY(tazu_file::fileStamp(fd));
        if (now != file.stamp) return tazu_file::failChanged();
        return ok();
    };
    Status st = unchanged();
    if (st) st = makeTensors(a, pkg, unread, store, policy, out.params, made, consumers);
    if (st && pkg.hasSourceBytes()) {
        Result<uint64_t> hash = streamUnread(a, fd, pkg.source_bytes, unread, consumers, pool);
        if (hash) out.hash = *hash;
        else st = fail(hash.error());
    }
    if (st) st = unchanged();
    if (!st) {
        for (uint32_t id : made) store.dropTensor(id);
        return fail(st.error());
    }
    // The weights belong to whatever takes them up (a loaded model holds
    // them) and go with the last holder.
    for (uint32_t id : made) store.releaseWhenUnheld(id);
    pkg.releaseSourceBytes();
    return out;
}

Result<Template> templateOf(const Package& pkg, Vec<uint32_t>& inputs, Vec<uint32_t>& outputs) noexcept {
    TZ_TRY(inputs.resize(pkg.inputs.size()));
    TZ_TRY(outputs.resize(pkg.outputs.size()));
    for (size_t i = 0; i < pkg.inputs.size(); ++i) inputs[i] = pkg.inputs[i].value;
    for (size_t i = 0; i < pkg.outputs.size(); ++i) outputs[i] = pkg.outputs[i].value;
    TZ_ENSURE(pkg.dim_symbols.size() <= UINT32_MAX, Error::InvalidArgument);
    Template t;
    t.values = {pkg.values.data(), pkg.values.size()};
    t.nodes = pkg.nodes;
    t.regions = {pkg.regions.data(), pkg.regions.size()};
    t.inputs = {inputs.data(), inputs.size()};
    t.outputs = {outputs.data(), outputs.size()};
    t.dim_exprs = {pkg.dim_exprs.data(), pkg.dim_exprs.size()};
    t.dim_symbol_count = uint32_t(pkg.dim_symbols.size());
    return t;
}

Result<LoadedPackage> loadPackage(Allocator& a, int fd, StorageManager& store, const TilePolicy& policy,
                                  ThreadPool* pool) noexcept {
    tazu_file::PackageFile file = TZ_TRY(tazu_file::readPackageFile(a, fd));
    TZ_TRY(checkStoredShapes(a, file.package));
    TZ_TRY(checkProductWeights(a, file.package));
    Imported imported = TZ_TRY(importInitializers(a, fd, file, store, policy, pool));
    return LoadedPackage{std::move(file.package), std::move(imported.params), imported.hash};
}

}  // namespace tazu::package_load
