#include "package/load.h"

#include <algorithm>

#include "graph/template.h"
#include "graph/tiling_defaults.h"
#include "storage/storage_manager.h"

namespace tazu::package_load {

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

// Creates and fills the tensors; `read` puts initializer i's bytes into the
// buffer it returns. Every tensor made is recorded in `made`.
template <class ReadFn>
Status importEach(Allocator& a, const Package& pkg, StorageManager& store, const TilePolicy& policy,
                  Vec<uint32_t>& params, Vec<uint32_t>& made, ReadFn&& read) noexcept {
    size_t count = 0;
    for (const ValueRecord& value : pkg.values) count += value.source == ValueSource::initializer ? 1 : 0;
    // Room for every id first: a tensor once made is always recorded.
    TZ_TRY(made.reserve(count));
    for (size_t v = 0; v < pkg.values.size(); ++v) {
        const ValueRecord& value = pkg.values[v];
        if (value.source != ValueSource::initializer) continue;
        TZ_ENSURE(value.initializer_index && *value.initializer_index < pkg.initializers.size(),
                  Error::InvalidArgument);
        const uint32_t index = *value.initializer_index;
        const Initializer& init = pkg.initializers[index];
        const bool quantized = init.encoding.isQuantized();
        const std::optional<int32_t> axis =
            quantized ? std::optional<int32_t>(init.encoding.quantized.quant_axis) : std::nullopt;
        const uint32_t id = TZ_TRY(createInitializerTensor(a, store, policy, pkg, value, axis));
        TZ_TRY(made.push(id));
        const std::span<const uint8_t> bytes = TZ_TRY(read(index));
        TZ_ENSURE(id < store.tensorCount(), Error::InvalidArgument);
        if (quantized) TZ_TRY(store.writeFromPackedQuant(id, bytes));
        else TZ_TRY(store.writeFromPackedScalar(id, bytes));
        params[v] = id;
    }
    return ok();
}

struct Span {
    uint64_t off = 0;
    size_t len = 0;
};

}  // namespace

Result<Vec<uint32_t>> importInitializers(Allocator& a, int fd, const tazu_file::FileStamp& stamp, Package& pkg,
                                         StorageManager& store, const TilePolicy& policy) noexcept {
    Vec<uint32_t> params(a);
    TZ_TRY(params.resize(pkg.values.size()));
    for (uint32_t& p : params) p = kNoParam;
    Vec<uint32_t> made(a);

    // File ranges of the weights, while the image still holds them.
    Vec<Span> spans(a);
    bool streaming = pkg.hasSourceBytes();
    size_t scratch_len = 1;
    if (streaming) {
        TZ_TRY(spans.reserve(pkg.initializers.size()));
        const uint8_t* base = pkg.source_bytes.data();
        for (const Initializer& init : pkg.initializers) {
            const uint8_t* d = init.data.data();
            const bool inside = init.data.empty() || (d >= base && d <= base + pkg.source_bytes.size() &&
                                                      init.data.size() <= size_t(base + pkg.source_bytes.size() - d));
            if (!inside) {
                streaming = false;
                break;
            }
            TZ_TRY(spans.push(Span{init.data.empty() ? 0 : uint64_t(d - base), init.data.size()}));
            scratch_len = std::max(scratch_len, init.data.size());
        }
    }

    Status st = ok();
    if (streaming) {
        pkg.releaseSourceBytes();
        uint8_t* scratch = a.alloc<uint8_t>(scratch_len);
        if (!scratch) return fail(Error::OutOfMemory);
        // The weights must come from the very file that was hashed and validated.
        auto unchanged = [&]() -> Status {
            const tazu_file::FileStamp now = TZ_TRY(tazu_file::fileStamp(fd));
            TZ_ENSURE(now == stamp, Error::IoFailure);
            return ok();
        };
        st = unchanged();
        if (st) {
            st = importEach(a, pkg, store, policy, params, made, [&](uint32_t i) -> Result<std::span<const uint8_t>> {
                const std::span<uint8_t> buf(scratch, spans[i].len);
                TZ_TRY(tazu_file::readExactAt(fd, spans[i].off, buf));
                return std::span<const uint8_t>(buf);
            });
        }
        if (st) st = unchanged();
        a.free(scratch, scratch_len);
    } else {
        st = importEach(a, pkg, store, policy, params, made,
                        [&](uint32_t i) -> Result<std::span<const uint8_t>> { return pkg.initializers[i].data; });
    }
    if (!st) {
        for (uint32_t id : made) store.releaseTensorData(id);
        return fail(st.error());
    }
    return params;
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
    Vec<uint32_t> params = TZ_TRY(importInitializers(a, fd, file.stamp, file.package, store, policy));
    return LoadedPackage{std::move(file.package), std::move(params), file.hash};
}

}  // namespace tazu::package_load
