// Tensors made for a model: initializers, automatic inputs, role tensors,
// state slots and host mirrors; and the layout comparison of two tensors.
#include "api/loaded_model.h"
#include "api/loaded_model/internal.h"

namespace tazu {

namespace initializers {

// Creates tensors for a model and checks shapes. A new tensor gets its whole shape as its tile
// shape, so it is one tile. The plan cache makes device input slots this way, and compares layouts
// before it lets a compiled plan take another input tensor. Shape terms are matched against real
// dimensions one at a time, with the symbol values shared between calls.
Result<uint32_t> createTensorSingleTile(StorageManager& store, DType dtype, std::span<const size_t> shape,
                                        size_t tile_alignment) noexcept {
    TZ_ENSURE(shape.size() >= 1 && shape.size() <= 8, Error::InvalidArgument);
    TZ_ENSURE(!dtypeInfo(dtype).is_quantized, Error::InvalidArgument);
    return store.createTiledTensor(dtype, shape, shape,
                                   TiledTensor::InitOptions{.tile_alignment = tile_alignment, .quant_axis = 0});
}

}  // namespace initializers

namespace signatures {

// Tile shape and tile counts are compared too, since tensors of equal shape may be cut
// differently. An id the store cannot resolve is an error, not false.
Result<bool> tensorsHaveCompatibleLayout(const StorageManager& store, uint32_t a, uint32_t b) noexcept {
    const TiledTensor* x = TZ_TRY(store.getConst(a));
    const TiledTensor* y = TZ_TRY(store.getConst(b));
    auto same = [](std::span<const size_t> p, std::span<const size_t> q) {
        if (p.size() != q.size()) return false;
        for (size_t i = 0; i < p.size(); ++i)
            if (p[i] != q[i]) return false;
        return true;
    };
    return x->dtype == y->dtype && x->rank == y->rank && same(x->shape, y->shape) &&
           same(x->tile_shape, y->tile_shape) && same(x->tile_counts, y->tile_counts);
}

Status bindInputDimExprs(std::span<const DimExpr> exprs, ShapeTerm term, size_t dim,
                         std::span<std::optional<uint64_t>> bindings) noexcept {
    if (!term.isExpr()) {
        TZ_ENSURE(term.value == dim, Error::InvalidArgument);
        return ok();
    }
    const uint64_t e = term.value;
    TZ_ENSURE(e < exprs.size(), Error::InvalidArgument);
    const DimExpr& x = exprs[e];
    TZ_ENSURE(x.kind == DimExpr::Kind::symbol && x.symbol < bindings.size(), Error::InvalidArgument);
    std::optional<uint64_t>& slot = bindings[x.symbol];
    // The first use of a symbol records the dimension and later uses must agree: one symbol met
    // with 4 and then 6 fails at the 6.
    if (slot) {
        TZ_ENSURE(*slot == dim, Error::InvalidArgument);
    } else {
        slot = dim;
    }
    return ok();
}

}  // namespace signatures

}  // namespace tazu
