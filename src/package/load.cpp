#include "package/load.h"

#include <algorithm>
#include <numeric>

#include "core/hash.h"

#include "graph/template.h"
#include "graph/tiling_defaults.h"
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
                                         std::optional<int32_t> quant_axis) noexcept {
    // Initializer shapes are fixed: every symbol unbound.
    const Vec<uint64_t> shape = TZ_TRY(resolveShapeTermsExprs(a, pkg.dim_exprs, value.shape_terms, {}));
    uint8_t axis = 0;
    if (quant_axis) {
        TZ_ENSURE(*quant_axis >= 0 && size_t(*quant_axis) < shape.size() && *quant_axis <= 255,
                  Error::InvalidArgument);
        axis = uint8_t(*quant_axis);
    }
    return createTensorForShapeWithQuantAxis(store, policy, value.dtype, {shape.data(), shape.size()}, axis);
}

namespace {

// A tensor filled from data left in the file.
struct Consumer {
    uint32_t range = 0;  // index into the unread ranges
    uint32_t id = 0;
    size_t row_bytes = 0;
};

// Pieces of about this size are read, hashed and copied into their tensors
// while they are still in cache.
constexpr size_t kPieceBytes = size_t(1) << 20;

// Makes one tensor per initializer-backed value, in value order, and fills
// those whose data is in memory; the others are noted in `consumers`.
Status makeTensors(Allocator& a, const Package& pkg, std::span<const FileRange> unread, StorageManager& store,
                   const TilePolicy& policy, Vec<uint32_t>& params, Vec<uint32_t>& made,
                   Vec<Consumer>& consumers) noexcept {
    size_t count = 0;
    for (const ValueRecord& value : pkg.values) count += value.source == ValueSource::initializer ? 1 : 0;
    // Room for every id first: a tensor once made is always recorded.
    TZ_TRY(made.reserve(count));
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
        const uint32_t id = TZ_TRY(createInitializerTensor(a, store, policy, pkg, value, axis));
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
            const size_t row = TZ_TRY(TZ_TRY(store.getConst(id))->packedRowBytes());
            TZ_ENSURE(row != 0 && r->len % row == 0, Error::InvalidArgument);
            TZ_TRY(consumers.push(Consumer{uint32_t(r - unread.data()), id, row}));
        } else if (quantized) {
            TZ_TRY(store.writeFromPackedQuant(id, init.data));
        } else {
            TZ_TRY(store.writeFromPackedScalar(id, init.data));
        }
    }
    return ok();
}

// Bytes per piece of a range: whole rows of every tensor it fills, about
// kPieceBytes, or the whole range when its rows do not share a small size.
uint64_t pieceBytes(const FileRange& r, std::span<const Consumer> fills) noexcept {
    uint64_t step = 1;
    for (const Consumer& c : fills) {
        step = std::lcm(step, uint64_t(c.row_bytes));
        if (step >= r.len) return r.len;
    }
    return std::min<uint64_t>(r.len, std::max<uint64_t>(1, kPieceBytes / step) * step);
}

// Streams the file once in order: the image's bytes and the unread ranges
// go through the hash, and each unread range, piece by piece, into the
// tensors it fills.
Result<uint64_t> streamUnread(Allocator& a, int fd, std::span<const uint8_t> image,
                              std::span<const FileRange> unread, Vec<Consumer>& consumers,
                              StorageManager& store) noexcept {
    std::sort(consumers.begin(), consumers.end(),
              [](const Consumer& x, const Consumer& y) { return x.range < y.range; });
    auto fillsOf = [&](size_t r, const Consumer*& at) {
        const Consumer* from = at;
        while (at != consumers.end() && at->range == r) ++at;
        return std::span<const Consumer>(from, at);
    };
    uint64_t scratch_len = 1;
    const Consumer* at = consumers.begin();
    for (size_t r = 0; r < unread.size(); ++r) scratch_len = std::max(scratch_len, pieceBytes(unread[r], fillsOf(r, at)));
    uint8_t* scratch = a.alloc<uint8_t>(size_t(scratch_len));
    TZ_ENSURE(scratch != nullptr, Error::OutOfMemory);

    WyhashStream hash(image.size(), 0);
    uint64_t done = 0;  // of the file, in order
    at = consumers.begin();
    Status st = ok();
    for (size_t r = 0; r < unread.size() && st; ++r) {
        const FileRange& range = unread[r];
        const std::span<const Consumer> fills = fillsOf(r, at);
        const uint64_t piece = pieceBytes(range, fills);
        hash.update(image.subspan(size_t(done), size_t(range.offset - done)));
        for (uint64_t off = 0; off < range.len && st; off += piece) {
            const std::span<uint8_t> buf(scratch, size_t(std::min(piece, range.len - off)));
            st = tazu_file::readExactAt(fd, range.offset + off, buf);
            if (!st) break;
            hash.update(buf);
            for (const Consumer& c : fills) {
                st = store.writePackedRows(c.id, size_t(off / c.row_bytes), buf);
                if (!st) break;
            }
        }
        done = range.offset + range.len;
    }
    a.free(scratch, size_t(scratch_len));
    if (!st) return fail(st.error());
    hash.update(image.subspan(size_t(done)));
    return hash.finish();
}

}  // namespace

Result<Imported> importInitializers(Allocator& a, int fd, tazu_file::PackageFile& file, StorageManager& store,
                                    const TilePolicy& policy) noexcept {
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
        TZ_ENSURE(now == file.stamp, Error::IoFailure);
        return ok();
    };
    Status st = unchanged();
    if (st) st = makeTensors(a, pkg, unread, store, policy, out.params, made, consumers);
    if (st && pkg.hasSourceBytes()) {
        Result<uint64_t> hash = streamUnread(a, fd, pkg.source_bytes, unread, consumers, store);
        if (hash) out.hash = *hash;
        else st = fail(hash.error());
    }
    if (st) st = unchanged();
    if (!st) {
        for (uint32_t id : made) store.releaseTensorData(id);
        return fail(st.error());
    }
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

Result<LoadedPackage> loadPackage(Allocator& a, int fd, StorageManager& store, const TilePolicy& policy) noexcept {
    tazu_file::PackageFile file = TZ_TRY(tazu_file::readPackageFile(a, fd));
    Imported imported = TZ_TRY(importInitializers(a, fd, file, store, policy));
    return LoadedPackage{std::move(file.package), std::move(imported.params), imported.hash};
}

}  // namespace tazu::package_load
