// If and Loop (their regions become blocks) and the compile-time index values
// Dim and Iota.
#include <climits>

#include "core/utils.h"
#include "graph/program/lower_internal.h"


namespace tazu {
namespace {

bool definedInRegion(const Region& region, uint32_t value) noexcept {
    for (const Node& n : region.nodes) {
        if (n.output == value) return true;
        for (uint32_t x : n.extra_outputs)
            if (x == value) return true;
    }
    return false;
}

// The context's value tables as they were when a region was entered.
class Snapshot {
public:
    explicit Snapshot(Allocator& a) noexcept : alloc_(a) {}
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
        if (tensor_) alloc_.free(tensor_, n_);
        if (has_) alloc_.free(has_, n_);
    }

    Status take(const allocation::Context& ctx) noexcept {
        n_ = ctx.value_tensor.size() < ctx.value_has_tensor.size() ? ctx.value_tensor.size()
                                                                   : ctx.value_has_tensor.size();
        if (n_ == 0) return ok();
        if (n_ > SIZE_MAX / sizeof(uint32_t)) return fail(Error::OutOfMemory);
        tensor_ = alloc_.alloc<uint32_t>(n_);
        has_ = alloc_.alloc<bool>(n_);
        if (!tensor_ || !has_) return fail(Error::OutOfMemory);
        for (size_t v = 0; v < n_; ++v) {
            tensor_[v] = ctx.value_tensor[v];
            has_[v] = ctx.value_has_tensor[v];
        }
        return ok();
    }

    // Values that had a tensor before point at it again; values that first got
    // one inside keep theirs.
    void restore(allocation::Context& ctx) const noexcept {
        for (size_t v = 0; v < n_; ++v)
            if (has_[v]) ctx.value_tensor[v] = tensor_[v];
    }

private:
    Allocator& alloc_;
    uint32_t* tensor_ = nullptr;
    bool* has_ = nullptr;
    size_t n_ = 0;
};

// Copies of outputs made inside a block serve that block alone: its steps
// may not run. Outside copies are not shared into it either.
class OutputViewScope {
public:
    OutputViewScope(Allocator& a, allocation::Context& ctx) noexcept
        : ctx_(ctx), outer_(ctx.output_views), inner_(a) {
        if (outer_) ctx.output_views = &inner_;
    }
    OutputViewScope(const OutputViewScope&) = delete;
    OutputViewScope& operator=(const OutputViewScope&) = delete;
    ~OutputViewScope() { ctx_.output_views = outer_; }

private:
    allocation::Context& ctx_;
    IdMap* outer_;
    IdMap inner_;
};

}  // namespace

Result<uint32_t> lowerRegionBlock(Allocator& allocator, const Graph& graph, uint32_t region, StorageManager& mgr,
                                  const TilePolicy& policy, allocation::Context& ctx, Vec<Block>& blocks,
                                  std::optional<std::span<const uint32_t>> aliases,
                                  std::span<uint32_t> out_tensors) noexcept {
    TZ_ENSURE(region < graph.regions.size(), Error::InvalidArgument);
    const Region& reg = graph.regions[region];
    TZ_ENSURE(out_tensors.size() == reg.outputs.size(), Error::InvalidArgument);
    if (aliases) TZ_ENSURE(aliases->size() == reg.outputs.size(), Error::InvalidArgument);

    Vec<PlacedStep> steps(allocator);
    Snapshot snap(allocator);
    TZ_TRY(snap.take(ctx));
    const OutputViewScope views(allocator, ctx);

    for (const Node& n : reg.nodes) TZ_TRY(lowerTraced(allocator, graph, n, mgr, policy, ctx, steps, blocks));

    for (size_t i = 0; i < reg.outputs.size(); ++i) {
        const uint32_t ov = reg.outputs[i];
        TZ_ENSURE(ov < graph.values.size() && graph.values[ov].dtype, Error::InvalidArgument);
        const DType dtype = *graph.values[ov].dtype;
        const std::span<const uint64_t> shape = graph.values[ov].shape;
        const uint32_t cur = TZ_TRY(allocation::ensureAnyTensor(ctx, ov));
        const TiledTensor* cur_rec = TZ_TRY(mgr.getConst(cur));
        std::span<const size_t> want = cur_rec->tile_shape;
        if (aliases) want = TZ_TRY(mgr.getConst((*aliases)[i]))->tile_shape;

        // An outer value, a tensor an earlier output already hands out, or a
        // tensor holding compile-time data is copied into a tensor of the
        // block's own: the block's results must never be storage that lives
        // on outside it (a loop swaps them with its carried tensors, an If
        // branch must yield the alias's tiling).
        bool copy = !definedInRegion(reg, ov) || StorageManager::tensorHasBacking(*cur_rec);
        for (size_t j = 0; j < i && !copy; ++j) copy = out_tensors[j] == cur;
        if (copy) {
            const uint32_t fresh = TZ_TRY(ctx.allocTensor(dtype, shape, want));
            const Step s = sameSizes(cur_rec->tile_shape, want) ? Step(StepCopyTiled{.dst = fresh, .src = cur})
                                                                : Step(StepReTileCopyScalar{.dst = fresh, .src = cur});
            TZ_TRY(allocation::appendStepChecked(allocator, mgr, steps, s));
            out_tensors[i] = fresh;
        } else if (aliases) {
            out_tensors[i] =
                TZ_TRY(ensureTilingScalarMaybeRetile(allocator, steps, mgr, policy, ctx, ov, dtype, shape, want));
        } else {
            out_tensors[i] = cur;
        }
    }

    snap.restore(ctx);
    const uint32_t index = uint32_t(blocks.size());
    Block block(allocator);
    block.steps = std::move(steps);
    TZ_TRY(blocks.push(std::move(block)));
    return index;
}

namespace lowering {
namespace {

bool readsValue(const Node& n, uint32_t v) noexcept {
    for (uint32_t x : n.inputs)
        if (x == v) return true;
    return false;
}

bool referencesRegion(const Node& n, uint32_t region) noexcept {
    if (n.op.tag == OpTag::Loop) return n.op.loop.body_region == region;
    if (n.op.tag == OpTag::If) return n.op.if_.then_region == region || n.op.if_.else_region == region;
    return false;
}

// True when carried input `slot` of the loop is read anywhere but by the loop
// itself and its own body: a graph output, another carried slot of the loop,
// any other node, or a region output elsewhere. A body region that another
// If or Loop also uses counts as elsewhere.
bool readElsewhere(const Env& e, size_t slot) noexcept {
    const uint32_t v = e.node.inputs[slot];
    const uint32_t self = e.node.output;
    const uint32_t body = e.node.op.loop.body_region;
    for (uint32_t o : e.graph.outputs)
        if (o == v) return true;
    for (size_t j = 0; j < e.node.inputs.size(); ++j)
        if (j != slot && e.node.inputs[j] == v) return true;

    size_t body_users = 0;
    auto countUsers = [&](std::span<const Node> nodes) {
        for (const Node& n : nodes)
            if (referencesRegion(n, body)) ++body_users;
    };
    countUsers(std::span<const Node>(e.graph.nodes.data(), e.graph.nodes.size()));
    for (const Region& r : e.graph.regions) countUsers(r.nodes);
    const bool body_private = body_users <= 1;

    for (const Node& n : e.graph.nodes)
        if (n.output != self && readsValue(n, v)) return true;
    for (size_t ri = 0; ri < e.graph.regions.size(); ++ri) {
        if (ri == body && body_private) continue;
        const Region& r = e.graph.regions[ri];
        for (const Node& n : r.nodes)
            if (n.output != self && readsValue(n, v)) return true;
        for (uint32_t o : r.outputs)
            if (o == v) return true;
    }
    return false;
}

// A loop swaps its carried tensors' storage with the body's results, so a
// carried tensor must be one the loop may overwrite: a compiler-made
// intermediate, computed at run time (no compile-time data), held by no other
// value and read by nothing but this loop. Anything else (a weight, a shared
// constant, a caller's input) is copied first.
bool needsCarriedCopy(const Env& e, size_t slot, uint32_t tensor) noexcept {
    if (!e.ctx.owns(tensor)) return true;
    auto rec = e.mgr.getConst(tensor);
    if (!rec || StorageManager::tensorHasBacking(**rec) || (*rec)->backing_owner) return true;
    const uint32_t v = e.node.inputs[slot];
    const size_t nv = e.ctx.value_tensor.size() < e.ctx.value_has_tensor.size() ? e.ctx.value_tensor.size()
                                                                               : e.ctx.value_has_tensor.size();
    for (size_t w = 0; w < nv; ++w)
        if (w != v && e.ctx.value_has_tensor[w] && e.ctx.value_tensor[w] == tensor) return true;
    return readElsewhere(e, slot);
}

// Clears the constant marks of a loop's carried values for as long as its
// body is lowered (restore(), or the end of the scope on a failure).
class CarriedMarks {
public:
    CarriedMarks(allocation::Context& ctx, std::span<const uint32_t> values) noexcept : ctx_(ctx) {
        for (size_t i = 0; i < values.size() && i < MAX_LOOP_CARRIED; ++i) {
            const uint32_t v = values[i];
            if (!ctx.isConstant(v)) continue;
            ctx.value_constant[v] = false;
            cleared_[count_++] = v;
        }
    }
    CarriedMarks(const CarriedMarks&) = delete;
    CarriedMarks& operator=(const CarriedMarks&) = delete;
    ~CarriedMarks() { restore(); }
    void restore() const noexcept {
        for (size_t i = 0; i < count_; ++i) ctx_.value_constant[cleared_[i]] = true;
    }

private:
    allocation::Context& ctx_;
    uint32_t cleared_[MAX_LOOP_CARRIED] = {};
    size_t count_ = 0;
};

}  // namespace

Status lowerIf(Env& e) noexcept {
    const IfAttrs& p = e.node.op.if_;
    const ValueInfo out = TZ_TRY(e.output());
    TZ_ENSURE(p.then_region < e.graph.regions.size() && p.else_region < e.graph.regions.size(),
              Error::InvalidArgument);
    TZ_ENSURE(e.graph.regions[p.then_region].outputs.size() == 1 &&
                  e.graph.regions[p.else_region].outputs.size() == 1,
              Error::InvalidArgument);

    uint32_t then_out[1] = {};
    const uint32_t then_block =
        TZ_TRY(lowerRegionBlock(e.alloc, e.graph, p.then_region, e.mgr, e.policy, e.ctx, e.blocks, std::nullopt,
                                then_out));
    const uint32_t cond = TZ_TRY(e.asIs(TZ_TRY(e.input(0))));
    const uint32_t t = then_out[0];

    uint32_t else_out[1] = {};
    const uint32_t aliases[1] = {t};
    const uint32_t else_block =
        TZ_TRY(lowerRegionBlock(e.alloc, e.graph, p.else_region, e.mgr, e.policy, e.ctx, e.blocks,
                                std::span<const uint32_t>(aliases), else_out));
    const uint32_t el = else_out[0];

    const TiledTensor* trec = TZ_TRY(e.recordOfTensor(t));
    const Tile tile = TZ_TRY(tileOf(*trec));
    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));
    const uint32_t outs[1] = {o};
    const uint32_t thens[1] = {t};
    const uint32_t elses[1] = {el};
    return e.append(TZ_TRY(StepIf::make(cond, then_block, else_block, outs, thens, elses)));
}

Status lowerLoop(Env& e) noexcept {
    const LoopAttrs& p = e.node.op.loop;
    const size_t n = e.node.inputs.size();
    // Checked before any fixed-size array below is filled.
    TZ_ENSURE(n >= 1 && n <= MAX_LOOP_CARRIED, Error::InvalidArgument);
    TZ_ENSURE(e.node.extra_outputs.size() == n - 1, Error::InvalidArgument);
    TZ_ENSURE(p.body_region < e.graph.regions.size() && e.graph.regions[p.body_region].outputs.size() == n,
              Error::InvalidArgument);
    TZ_ENSURE(!p.cond_carry || *p.cond_carry < n, Error::InvalidArgument);

    uint32_t carried[MAX_LOOP_CARRIED] = {};
    uint32_t original[MAX_LOOP_CARRIED] = {};
    bool copied[MAX_LOOP_CARRIED] = {};
    for (size_t i = 0; i < n; ++i) original[i] = carried[i] = TZ_TRY(e.asIs(TZ_TRY(e.input(i))));

    for (size_t i = 0; i < n; ++i) {
        if (!needsCarriedCopy(e, i, original[i])) continue;
        const ValueInfo v = TZ_TRY(e.input(i));
        const TiledTensor* rec = TZ_TRY(e.recordOfTensor(original[i]));
        const Tile tile = TZ_TRY(tileOf(*rec));
        const uint32_t fresh = TZ_TRY(e.ctx.allocTensor(v.dtype, v.shape, tile.span()));
        TZ_TRY(e.append(StepCopyTiled{.dst = fresh, .src = original[i]}));
        carried[i] = fresh;
        copied[i] = true;
    }
    // Inside the body a carried value reads the loop's own tensor; the first
    // slot wins when one value is carried twice. That tensor changes every
    // iteration, so a carried weight is no constant there: its tilings are
    // copies made by the body's steps, not weights derived at compile time.
    for (size_t i = n; i-- > 0;)
        if (copied[i]) TZ_TRY(e.ctx.setValueTensor(e.node.inputs[i], carried[i]));
    const CarriedMarks marks(e.ctx, std::span<const uint32_t>(e.node.inputs.data(), n));

    uint32_t body_out[MAX_LOOP_CARRIED] = {};
    const uint32_t body_block = TZ_TRY(lowerRegionBlock(e.alloc, e.graph, p.body_region, e.mgr, e.policy, e.ctx,
                                                        e.blocks, std::span<const uint32_t>(carried, n),
                                                        std::span<uint32_t>(body_out, n)));
    marks.restore();
    // Readers outside the loop still see the values as they were before it.
    for (size_t i = 0; i < n; ++i)
        if (copied[i]) TZ_TRY(e.ctx.setValueTensor(e.node.inputs[i], original[i]));

    // The loop's results are its carried tensors.
    TZ_TRY(e.ctx.setValueTensor(e.node.output, carried[0]));
    for (size_t i = 1; i < n; ++i) TZ_TRY(e.ctx.setValueTensor(e.node.extra_outputs[i - 1], carried[i]));

    const OptId cond = p.cond_carry ? OptId(carried[*p.cond_carry]) : std::nullopt;
    return e.append(TZ_TRY(StepLoop::make(p.static_max_trip_count, std::nullopt, cond, body_block,
                                          std::span<const uint32_t>(carried, n),
                                          std::span<const uint32_t>(body_out, n), p.check_before)));
}

Status lowerDimOrIota(Env& e) noexcept {
    const bool is_dim = e.node.op.tag == OpTag::Dim;
    const ValueInfo x = TZ_TRY(e.input(0));
    const ValueInfo out = TZ_TRY(e.output());

    Tile tile;
    const TiledTensor* xt = is_dim ? nullptr : e.record(x.id);
    if (is_dim) tile = TZ_TRY(Tile::copyOf(out.shape));
    else if (xt && xt->tile_shape.size() == out.rank()) tile = TZ_TRY(tileOf(*xt));
    else tile = TZ_TRY(e.defaultTile(out.dtype, out.shape));
    const uint32_t o = TZ_TRY(e.makeOutput(out, tile.span()));

    uint64_t count = 1;
    for (uint64_t d : out.shape)
        if (__builtin_mul_overflow(count, d, &count)) return fail(Error::InvalidArgument);
    if (count > SIZE_MAX / sizeof(int32_t)) return fail(Error::OutOfMemory);
    if (count == 0) return ok();

    struct Buffer {
        Allocator& a;
        int32_t* p;
        size_t n;
        ~Buffer() {
            if (p) a.free(p, n);
        }
    } buf{e.alloc, e.alloc.alloc<int32_t>(count), count};
    if (!buf.p) return fail(Error::OutOfMemory);
    for (size_t i = 0; i < count; ++i) buf.p[i] = 0;

    const int32_t axis_attr = is_dim ? e.node.op.dim.axis : e.node.op.iota.axis;
    const uint32_t a = TZ_TRY(allocation::normalizeAxis(axis_attr, x.rank()));
    const uint64_t extent = x.shape[a];
    if (is_dim) {
        TZ_ENSURE(extent <= uint64_t(INT32_MAX), Error::InvalidArgument);
        buf.p[0] = int32_t(extent);
    } else {
        uint64_t stride = 1;
        for (size_t i = a + 1; i < x.rank(); ++i)
            if (__builtin_mul_overflow(stride, x.shape[i], &stride)) return fail(Error::InvalidArgument);
        TZ_ENSURE(stride != 0 && extent != 0, Error::InvalidArgument);
        for (size_t i = 0; i < count; ++i) {
            const uint64_t coord = (uint64_t(i) / stride) % extent;
            TZ_ENSURE(coord <= uint64_t(INT32_MAX), Error::InvalidArgument);
            buf.p[i] = int32_t(coord);
        }
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(buf.p);
    return e.mgr.writeFromPackedScalar(o, std::span<const uint8_t>(bytes, count * sizeof(int32_t)));
}

}  // namespace lowering
}  // namespace tazu
