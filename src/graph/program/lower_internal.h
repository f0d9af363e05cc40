// Shared plumbing of the per-family lowering files: the arguments of one
// lowerNode call, graph value lookups and fixed-size tile arrays.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "graph/program/lower.h"
#include "graph/program/retile.h"
#include "storage/storage_manager.h"

namespace tazu::lowering {

inline constexpr size_t kMaxRank = Graph::MAX_RANK;

// A tile shape of up to eight extents.
struct Tile {
    uint64_t v[kMaxRank] = {};
    size_t n = 0;

    static Result<Tile> ofRank(size_t r) noexcept {
        TZ_ENSURE(r <= kMaxRank, Error::InvalidArgument);
        Tile t;
        t.n = r;
        return t;
    }
    static Result<Tile> copyOf(std::span<const uint64_t> xs) noexcept {
        Tile t = TZ_TRY(ofRank(xs.size()));
        for (size_t i = 0; i < xs.size(); ++i) t.v[i] = xs[i];
        return t;
    }
    uint64_t& operator[](size_t i) noexcept { return v[i]; }
    uint64_t operator[](size_t i) const noexcept { return v[i]; }
    std::span<const uint64_t> span() const noexcept { return {v, n}; }
    std::span<uint64_t> mut() noexcept { return {v, n}; }
};

// A typed graph value.
struct ValueInfo {
    uint32_t id = 0;
    DType dtype = DType::f32;
    std::span<const uint64_t> shape;

    size_t rank() const noexcept { return shape.size(); }
};

inline bool isQuantized(DType t) noexcept { return t == DType::q4_0 || t == DType::q8_0; }
inline bool isFloat(DType t) noexcept { return t == DType::f32 || t == DType::f16; }

// The arguments of one lowerNode call.
struct Env {
    Allocator& alloc;
    const Graph& graph;
    const Node& node;
    StorageManager& mgr;
    const TilePolicy& policy;
    allocation::Context& ctx;
    Vec<PlacedStep>& steps;
    Vec<Block>& blocks;

    // A value with an element type and a rank of at most eight.
    Result<ValueInfo> value(uint32_t id) const noexcept {
        TZ_ENSURE(id < graph.values.size(), Error::InvalidArgument);
        const Value& v = graph.values[id];
        TZ_ENSURE(v.dtype.has_value() && v.shape.size() <= kMaxRank, Error::InvalidArgument);
        return ValueInfo{id, *v.dtype, v.shape};
    }
    Result<ValueInfo> input(size_t i) const noexcept {
        TZ_ENSURE(i < node.inputs.size(), Error::InvalidArgument);
        return value(node.inputs[i]);
    }
    Result<ValueInfo> output() const noexcept { return value(node.output); }

    // The stored record of the value's tensor, or null when it has none.
    const TiledTensor* record(uint32_t value_id) const noexcept {
        auto t = ctx.tensorOf(value_id);
        if (!t) return nullptr;
        auto rec = mgr.getConst(*t);
        return rec ? *rec : nullptr;
    }
    Result<const TiledTensor*> recordOfTensor(uint32_t tensor) const noexcept { return mgr.getConst(tensor); }
    // The record of the value's tensor as it stands, to choose tiles by; an
    // operand is then taken with asIs or retile.
    Result<const TiledTensor*> current(const ValueInfo& v) const noexcept {
        return mgr.getConst(TZ_TRY(allocation::ensureAnyTensor(ctx, v.id)));
    }

    // Whether the policy refuses the copy of `v` into one tile (a product's
    // output of many rows, past the limits on large or many-tile copies).
    Result<bool> wholeRefused(const ValueInfo& v) const noexcept {
        return retileLimit(policy, v.shape, *TZ_TRY(current(v)), v.shape) != RetileLimit::none;
    }

    Result<uint32_t> makeOutput(const ValueInfo& v, std::span<const uint64_t> tile) noexcept {
        return ctx.ensureValueTensor(v.id, v.dtype, v.shape, tile);
    }
    Result<uint32_t> makeOutputAs(const ValueInfo& v, DType dtype, std::span<const uint64_t> tile) noexcept {
        return ctx.ensureValueTensor(v.id, dtype, v.shape, tile);
    }
    // The operand getters pin what they hand out (allocation::OperandPins).
    Result<uint32_t> retile(const ValueInfo& v, std::span<const uint64_t> want) noexcept {
        return pinned(ensureTilingScalarMaybeRetile(alloc, steps, mgr, policy, ctx, v.id, v.dtype, v.shape, want));
    }
    Result<uint32_t> retileAs(const ValueInfo& v, DType dtype, std::span<const uint64_t> want) noexcept {
        return pinned(ensureTilingScalarMaybeRetile(alloc, steps, mgr, policy, ctx, v.id, dtype, v.shape, want));
    }
    // Never copies a quantized operand.
    Result<uint32_t> retileKeepQuant(const ValueInfo& v, std::span<const uint64_t> want) noexcept {
        return pinned(ensureTilingMaybeRetile(alloc, steps, mgr, policy, ctx, v.id, v.dtype, v.shape, want));
    }
    Result<uint32_t> asIs(const ValueInfo& v) const noexcept {
        return pinned(allocation::ensureAnyTensor(ctx, v.id));
    }
    Status append(const Step& step) noexcept { return allocation::appendStepChecked(alloc, mgr, steps, step); }

    Result<uint32_t> pinned(Result<uint32_t> id) const noexcept {
        if (id) ctx.pins.pin(*id);
        return id;
    }

    // Tile choosers that fail make the node fail with InvalidArgument.
    Result<Tile> defaultTile(DType dtype, std::span<const uint64_t> shape) const noexcept {
        Tile t = TZ_TRY(Tile::ofRank(shape.size()));
        if (!fillTileShapeDefault(policy, dtype, shape, t.mut())) return fail(Error::InvalidArgument);
        return t;
    }
    // The tiling an output of `shape` takes over from the input `from`: the
    // input's own, or the default one when, on the CPU, the input is a
    // result of this compilation and both tilings are packed row-major chunks
    // in every one of `dtypes` (the output's first, then its operands'). Such
    // tilings hold the same bytes, so the copies to the default become views,
    // and its fewer tiles cost less per step.
    Result<Tile> borrowedTile(const TiledTensor& from, uint32_t from_value, std::span<const uint64_t> shape,
                              std::initializer_list<DType> dtypes) const noexcept {
        const Tile have = TZ_TRY(Tile::copyOf(from.tile_shape));
        const std::optional<uint32_t> t = ctx.tensorOf(from_value);
        if (!policy.isCpu() || dtypes.size() == 0 || !t || !ctx.owns(*t)) return have;
        const Tile d = TZ_TRY(defaultTile(*dtypes.begin(), shape));
        for (DType t : dtypes)
            if (!tilesPackRowMajor(policy, t, shape, have.span()) || !tilesPackRowMajor(policy, t, shape, d.span()))
                return have;
        // The operand keeps its tiling where the policy would refuse the
        // copy (a view here, but the limits are the copy's).
        if (retileLimit(policy, shape, from, d.span()) != RetileLimit::none) return have;
        return d;
    }
    Result<Tile> singleOnGpuTile(DType dtype, std::span<const uint64_t> shape) const noexcept {
        Tile t = TZ_TRY(Tile::ofRank(shape.size()));
        if (!fillTileShapeSingleOnGpu(policy, dtype, shape, t.mut())) return fail(Error::InvalidArgument);
        return t;
    }
};

// A tensor's tile shape as a Tile (rank above eight is InvalidArgument).
inline Result<Tile> tileOf(const TiledTensor& t) noexcept { return Tile::copyOf(t.tile_shape); }

// Per-family lowering entries, dispatched by lowerNode.
Status lowerMatMul(Env& e) noexcept;
Status lowerMatMulNT(Env& e) noexcept;
Status lowerElemwiseBinary(Env& e) noexcept;
Status lowerUnaryOrCast(Env& e) noexcept;
Status lowerCopy(Env& e) noexcept;
Status lowerReshapeView(Env& e) noexcept;  // ViewReshape, ViewSqueeze, ViewUnsqueeze
Status lowerTranspose2D(Env& e) noexcept;
Status lowerSliceND(Env& e) noexcept;
Status lowerSoftmax(Env& e) noexcept;
Status lowerNorm(Env& e) noexcept;
Status lowerArgMax(Env& e) noexcept;
Status lowerTopK(Env& e) noexcept;
Status lowerReduce(Env& e) noexcept;
Status lowerConcat(Env& e) noexcept;
Status lowerConv1D(Env& e) noexcept;
Status lowerConv2D(Env& e) noexcept;
Status lowerAttention(Env& e) noexcept;
Status lowerRelPosMHA(Env& e) noexcept;
Status lowerRoPE1D(Env& e) noexcept;
Status lowerSequenceAppend(Env& e) noexcept;
Status lowerScatterRow(Env& e) noexcept;
Status lowerGather(Env& e) noexcept;
Status lowerRFFT(Env& e) noexcept;
Status lowerSTFT(Env& e) noexcept;
Status lowerLSTMCell(Env& e) noexcept;
Status lowerIf(Env& e) noexcept;
Status lowerLoop(Env& e) noexcept;
Status lowerDimOrIota(Env& e) noexcept;

}  // namespace tazu::lowering
