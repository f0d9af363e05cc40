/*
 * Rewrites a graph's node lists in place: Conv1D nodes that mix a single position become MatMul,
 * and MatMuls that share an input and use quantised stored weights are merged into one wide
 * product that is sliced apart again. Both rules run through one driver, which visits the
 * top-level list and then each region's list. A rule reads the old list while staging its
 * replacement in the Rewriter, and install then swaps the lists. Redirects collected on the way
 * are applied to the whole graph once, at the end, before inference runs again.
 */
#include "graph/opt/graph_rewrite.h"

#include <algorithm>
#include <cstring>

#include "core/utils.h"
#include "graph/infer.h"
#include "storage/storage_manager.h"

namespace tazu::opt {

// ---- rewriter -----------------------------------------------------------------

Rewriter::Rewriter(Allocator& a, Graph& graph) noexcept : gpa(&a), g(&graph), remap(a), out(a) {}

void Rewriter::deinit() noexcept {
    out.reset();
    remap = IdMap();
}

// Position 0 is the graph's top-level list and position i is region i - 1, so a graph with two
// regions has positions 0, 1 and 2. The span views the live list, which install replaces, so it
// must not be used after that.
std::span<const Node> Rewriter::input() const noexcept {
    if (at == 0) return {g->nodes.data(), g->nodes.size()};
    const Region& r = g->regions[at - 1];
    return {r.nodes.data(), r.nodes.size()};
}

// Once a rule adds one node it must also add every old node it wants to keep, because install then
// replaces the whole list. Adding nothing leaves the old list in place.
Status Rewriter::add(const Node& node) noexcept {
    TZ_TRY(out.push(node));
    emitted = true;
    return ok();
}

// Creates a value with no producer yet; the caller has to add a node that outputs it or bind it to
// a stored tensor. The shape goes through dupeShape first, so callers may pass a stack array, as
// fuse does.
Result<uint32_t> Rewriter::value(DType dtype, std::span<const uint64_t> shape) noexcept {
    TZ_ENSURE(!shape.empty() && shape.size() <= Graph::MAX_RANK, Error::InvalidArgument);
    std::span<const uint64_t> copy = TZ_TRY(g->dupeShape(shape));
    const uint32_t id = TZ_TRY(g->addValue());
    Value& v = g->values[id];
    v.shape = copy;
    v.dtype = dtype;
    return id;
}

// Copies ids into the graph's arena, because a node keeps only a span of its inputs and the
// callers build theirs in local arrays. An empty list may yield a null pointer, which is not
// treated as a failed allocation.
Result<std::span<uint32_t>> Rewriter::ids(std::span<const uint32_t> items) noexcept {
    uint32_t* p = g->arena.array<uint32_t>(items.size());
    if (!p && !items.empty()) return fail(Error::OutOfMemory);
    if (!items.empty()) std::memcpy(p, items.data(), items.size() * sizeof(uint32_t));
    return std::span<uint32_t>(p, items.size());
}

Result<std::span<const uint64_t>> Rewriter::dims(std::span<const uint64_t> items) noexcept {
    uint64_t* p = g->arena.array<uint64_t>(items.size());
    if (!p && !items.empty()) return fail(Error::OutOfMemory);
    if (!items.empty()) std::memcpy(p, items.data(), items.size() * sizeof(uint64_t));
    return std::span<const uint64_t>(p, items.size());
}

// Only records the change; readers of old_id are rewired in finish. Until then the graph still
// refers to the old id.
Status Rewriter::redirect(uint32_t old_id, uint32_t new_id) noexcept { return remap.put(old_id, new_id); }

Status Rewriter::install() noexcept {
    // The lambda turns an early return into a status, so the staging state below is reset on
    // failure too and the next list starts empty.
    Status s = [&]() -> Status {
        if (!emitted) return ok();
        // Node arrays belong to the graph and are freed with its allocator.
        Allocator& ga = *g->allocator;
        if (at == 0) {
            Vec<Node> fresh(ga);
            TZ_TRY(fresh.reserve(out.size()));
            TZ_TRY(fresh.appendSlice(out.data(), out.size()));
            g->nodes = std::move(fresh);
        } else {
            // A region holds its nodes as a plain span, so the old array is freed by hand. That
            // happens only after the new allocation has succeeded, which leaves the region's list
            // intact when memory runs out.
            Region& r = g->regions[at - 1];
            Node* fresh = ga.alloc<Node>(out.size());
            if (!fresh && !out.empty()) return fail(Error::OutOfMemory);
            for (size_t i = 0; i < out.size(); ++i) new (fresh + i) Node(out[i]);
            ga.free(r.nodes.data(), r.nodes.size());
            r.nodes = std::span<Node>(fresh, out.size());
        }
        return ok();
    }();
    out.clear();
    emitted = false;
    kept = false;
    return s;
}

// Rewires inputs, region outputs and graph outputs, but not the ids that nodes produce. Each id is
// looked up once and chains are not followed, so the target of a redirect must not itself be
// redirected; fuse keeps to this by redirecting to newly created slices.
Status Rewriter::finish() noexcept {
    if (remap.bound() != 0) {
        auto fix = [&](uint32_t& id) {
            if (auto to = remap.get(id)) id = *to;
        };
        for (Node& n : g->nodes)
            for (uint32_t& id : n.inputs) fix(id);
        for (Region& r : g->regions) {
            for (Node& n : r.nodes)
                for (uint32_t& id : n.inputs) fix(id);
            for (uint32_t& id : r.outputs) fix(id);
        }
        for (uint32_t& id : g->outputs) fix(id);
    }
    return infer(*g);
}

namespace {

// Redirects wait until all lists are installed because a value produced in one list may be read in
// another, for example by a region or by the graph outputs.
template <class Rule>
Status rewrite(Ctx& ctx, Graph& g, Rule&& rule) noexcept {
    Rewriter rw(*ctx.gpa, g);
    for (rw.at = 0; rw.at <= g.regions.size(); ++rw.at) {
        TZ_TRY(rule(rw, rw.input()));
        TZ_TRY(rw.install());
    }
    return rw.finish();
}

// ---- pointwise_conv ------------------------------------------------------------

bool isQuant(DType t) noexcept { return t == DType::q4_0 || t == DType::q8_0; }

// With one group, unit stride and dilation, no padding and a leading weight extent of 1, each
// output position depends on one input position, which is a plain matrix product. Quantised
// weights are left as Conv1D.
bool qualifiesPointwise(const Graph& g, const Node& n) noexcept {
    if (n.op.tag != OpTag::Conv1D) return false;
    const Conv1DAttrs& c = n.op.conv1d;
    if (c.groups != 1 || c.stride != 1 || c.dilation != 1 || c.pad_left != 0 || c.pad_right != 0) return false;
    if (n.inputs.size() != 2 && n.inputs.size() != 3) return false;
    for (uint32_t id : n.inputs.first(2))
        if (id >= g.values.size()) return false;
    const Value& x = g.values[n.inputs[0]];
    const Value& w = g.values[n.inputs[1]];
    if (x.shape.size() != 3 || w.shape.size() != 3 || w.shape[0] != 1) return false;
    return w.dtype.has_value() && !isQuant(*w.dtype);
}

Status lowerList(Rewriter& rw, std::span<const Node> nodes) noexcept {
    const Graph& g = *rw.g;
    if (std::none_of(nodes.begin(), nodes.end(), [&](const Node& n) { return qualifiesPointwise(g, n); })) {
        rw.keepAll();
        return ok();
    }
    for (const Node& n : nodes) {
        if (!qualifiesPointwise(*rw.g, n)) {
            TZ_TRY(rw.add(n));
            continue;
        }
        // Alpha 1 and beta 0 give the bare product. Without a bias, the MatMul takes over the
        // convolution's own output id, so no reader has to change.
        const uint32_t xw[] = {n.inputs[0], n.inputs[1]};
        Op mm = Op::make(OpTag::MatMul);
        mm.matmul = {1.0f, 0.0f};
        if (n.inputs.size() == 2) {
            TZ_TRY(rw.add(Node{mm, TZ_TRY(rw.ids(xw)), n.extra_outputs, n.output}));
            continue;
        }
        const Value& o = rw.g->values[n.output];
        TZ_ENSURE(o.dtype.has_value(), Error::InvalidArgument);
        // The type and shape are taken out before value() adds to the graph's values, so nothing
        // depends on the reference o staying valid across that call.
        const DType odt = *o.dtype;
        const std::span<const uint64_t> oshape = o.shape;
        const uint32_t t = TZ_TRY(rw.value(odt, oshape));
        TZ_TRY(rw.add(Node{mm, TZ_TRY(rw.ids(xw)), {}, t}));
        Op addop = Op::make(OpTag::ElemwiseBinary);
        addop.elemwise_binary.op = ElemwiseBinaryOp::add;
        // With a bias, the product goes to the temporary t and the addition produces the original
        // output id, so readers stay as they are here too.
        const uint32_t tb[] = {t, n.inputs[2]};
        TZ_TRY(rw.add(Node{addop, TZ_TRY(rw.ids(tb)), n.extra_outputs, n.output}));
    }
    return ok();
}

// ---- horizontal_matmul ------------------------------------------------------------

struct Cand {
    // Index into the node list being rewritten, used to find the node's owner again in fuseList.
    size_t node = 0;
    size_t rank = 0;
    // The weight's last two extents: k is the inner size that all members of a group share, n is
    // the column count that each member contributes.
    size_t k = 0;
    size_t n = 0;
    size_t lead[Graph::MAX_RANK] = {};
    uint32_t a = 0;
    uint32_t out = 0;
    // A tensor id in the storage manager, unlike a and out, which are graph value ids.
    uint32_t b_tid = 0;
    float alpha = 1.0f;
    float beta = 0.0f;
    DType dtype = DType::q8_0;
    bool taken = false;

    // Needs rank to be at least 2, or the subtraction wraps around; weightFacts rejects smaller
    // ranks. For rank 2 the span is empty.
    std::span<const size_t> leadSpan() const noexcept { return {lead, rank - 2}; }
};

// The members are in node order, and slices[j] is the value that replaces the output of
// members[j]. The ids are filled in by fuse and read by emit.
struct Group {
    size_t anchor = 0;
    Vec<Cand> members;
    Vec<uint32_t> slices;
    uint32_t weight = 0;
    uint32_t wide = 0;

    explicit Group(Allocator& a) noexcept : members(a), slices(a) {}
};

// The stored weight's facts when it can take part in a merge.
std::optional<Cand> weightFacts(StorageManager& mgr, uint32_t tid) noexcept {
    if (tid >= mgr.tensorCount()) return std::nullopt;
    const TiledTensor& t = **mgr.getConst(tid);
    const size_t r = t.shape.size();
    // Blocks of 32 values run along the second-to-last axis, so one block lies within one column.
    // That is what lets columns of different weights be joined by copying bytes, without
    // requantising.
    if (!isQuant(t.dtype) || r < 2 || r > Graph::MAX_RANK || t.quant_axis != r - 2) return std::nullopt;
    if (t.shape[r - 2] % 32 != 0) return std::nullopt;
    Cand c;
    c.rank = r;
    c.k = t.shape[r - 2];
    c.n = t.shape[r - 1];
    std::copy(t.shape.begin(), t.shape.begin() + (r - 2), c.lead);
    c.b_tid = tid;
    c.dtype = t.dtype;
    return c;
}

// Fills in the graph side of a candidate. The weight must be bound to a stored tensor, since
// merging reads its packed bytes.
std::optional<Cand> candidate(StorageManager& mgr, const Graph& g, const Node& n, size_t index) noexcept {
    if (n.op.tag != OpTag::MatMul || n.inputs.size() != 2) return std::nullopt;
    const uint32_t b = n.inputs[1];
    if (b >= g.values.size() || !g.values[b].external) return std::nullopt;
    std::optional<Cand> c = weightFacts(mgr, *g.values[b].external);
    if (!c) return std::nullopt;
    c->node = index;
    c->a = n.inputs[0];
    c->out = n.output;
    c->alpha = n.op.matmul.alpha;
    c->beta = n.op.matmul.beta;
    return c;
}

// Everything but the column count must match, as one product has a single left input, alpha and
// beta. These are all equalities, so comparing with the anchor alone is enough for the whole
// group.
bool fusable(const Cand& anchor, const Cand& c) noexcept {
    return c.a == anchor.a && c.alpha == anchor.alpha && c.beta == anchor.beta && c.dtype == anchor.dtype &&
           c.rank == anchor.rank && c.k == anchor.k && std::ranges::equal(c.leadSpan(), anchor.leadSpan());
}

// The column concatenation of the members' weights: found through the derived
// table, or built, stored and recorded there.
Result<uint32_t> concatColumns(Ctx& ctx, const Group& grp, size_t total_n) noexcept {
    StorageManager& mgr = *ctx.mgr;
    const Cand& first = grp.members[0];
    for (const Cand& m : grp.members) {
        std::optional<Cand> f = weightFacts(mgr, m.b_tid);
        TZ_ENSURE(f && f->dtype == first.dtype && f->rank == first.rank && f->k == first.k &&
                      std::ranges::equal(f->leadSpan(), first.leadSpan()),
                  Error::InvalidArgument);
    }
    const size_t r = first.rank;
    size_t shape[Graph::MAX_RANK];
    size_t tile[Graph::MAX_RANK];
    for (size_t i = 0; i + 2 < r; ++i) {
        shape[i] = first.lead[i];
        tile[i] = 1;
    }
    shape[r - 2] = first.k;
    shape[r - 1] = total_n;
    const TilePolicy& pol = ctx.target.tiles;
    // Tile sizes are chosen for the merged width, not taken from the members, and are part of the
    // key for the lookup below. Leading axes always get tile size 1.
    const MatMulTiles mt = chooseMatMulTiles(pol, matMulMHint(pol), total_n, first.k, first.dtype);
    tile[r - 2] = mt.tk;
    tile[r - 1] = mt.tn;

    Vec<uint32_t> wids(*ctx.gpa);
    TZ_TRY(wids.reserve(grp.members.size()));
    for (const Cand& m : grp.members) TZ_TRY(wids.push(m.b_tid));

    if (auto found = mgr.derivedFind({wids.data(), wids.size()}, {tile, r}, ctx.target.device)) {
        TZ_ENSURE(*found < mgr.tensorCount(), Error::InvalidArgument);
        return *found;
    }
    // Reached only when no stored concatenation was found; a weight that is itself derived is
    // refused as a source.
    for (uint32_t w : wids) TZ_ENSURE(!mgr.derived.isDerived(w), Error::InvalidArgument);

    // bb is the byte size of one block of 32 values. For q4_0 with k = 64 and members of 3 and 5
    // columns, there are 2 rows of 8 * 18 = 144 bytes, 288 in total. The second member's 90-byte
    // rows are copied to offset 3 * 18 = 54 in each row.
    const size_t bb = first.dtype == DType::q4_0 ? 18 : 34;
    size_t rows = first.k / 32;
    for (size_t i = 0; i + 2 < r; ++i) rows = TZ_TRY(checkedMul(rows, first.lead[i]));
    const size_t row_bytes = TZ_TRY(checkedMul(total_n, bb));
    const size_t total = TZ_TRY(checkedMul(rows, row_bytes));

    Vec<uint8_t> packed(*ctx.gpa);
    Vec<uint8_t> part(*ctx.gpa);
    Vec<derived::Source> sources(*ctx.gpa);
    TZ_TRY(packed.resize(total));
    TZ_TRY(sources.reserve(grp.members.size()));
    size_t col = 0;
    for (const Cand& m : grp.members) {
        const size_t member_row = m.n * bb;
        TZ_TRY(part.resize(TZ_TRY(checkedMul(rows, member_row))));
        TZ_TRY(mgr.readPackedAtPlacement(m.b_tid, {part.data(), part.size()}));
        for (size_t i = 0; i < rows; ++i)
            std::memcpy(packed.data() + i * row_bytes + col * bb, part.data() + i * member_row, member_row);
        TZ_TRY(sources.push(derived::Source{{rows, total_n, col, m.n, bb}, m.b_tid}));
        col += m.n;
    }
    // The scratch buffer is done with before storage for the merged tensor is requested.
    part.reset();

    const size_t align = pol.tile_alignment ? pol.tile_alignment : kDataAlignment;
    const uint32_t id =
        TZ_TRY(mgr.createTiledTensor(first.dtype, {shape, r}, {tile, r}, {align, uint8_t(r - 2)}));
    // A weight-sized tensor that could not be filled or recorded would never
    // be found again: give its storage back.
    Status s = mgr.scatterPackedResident(*TZ_TRY(mgr.getMut(id)), {packed.data(), packed.size()});
    if (s) s = mgr.derivedRecord({tile, r}, {sources.data(), sources.size()}, id, ctx.target.device);
    if (!s) {
        mgr.dropTensor(id);
        return fail(s.error());
    }
    return id;
}

// Creates the values of a merge and records the redirects, but adds no nodes; emit does that
// later, when the anchor's position is reached. The group must have at least one member.
Status fuse(Ctx& ctx, Rewriter& rw, Group& grp) noexcept {
    size_t total_n = 0;
    for (const Cand& m : grp.members) total_n = TZ_TRY(checkedAdd(total_n, m.n));
    const uint32_t tid = TZ_TRY(concatColumns(ctx, grp, total_n));

    const TiledTensor& wt = **ctx.mgr->getConst(tid);
    uint64_t wshape[Graph::MAX_RANK];
    TZ_ENSURE(!wt.shape.empty() && wt.shape.size() <= Graph::MAX_RANK, Error::InvalidArgument);
    std::copy(wt.shape.begin(), wt.shape.end(), wshape);
    grp.weight = TZ_TRY(rw.value(wt.dtype, {wshape, wt.shape.size()}));
    rw.g->values[grp.weight].external = tid;
    rw.g->values[grp.weight].constant = true;

    const Value& anchor_out = rw.g->values[grp.members[0].out];
    TZ_ENSURE(anchor_out.dtype && !anchor_out.shape.empty() && anchor_out.shape.size() <= Graph::MAX_RANK,
              Error::InvalidArgument);
    uint64_t wide_shape[Graph::MAX_RANK];
    const size_t wr = anchor_out.shape.size();
    std::copy(anchor_out.shape.begin(), anchor_out.shape.end(), wide_shape);
    // Only the last extent changes: with columns 10 and 6, an anchor output of [2, 10] gives a
    // wide output of [2, 16].
    wide_shape[wr - 1] = total_n;
    const DType wide_dt = *anchor_out.dtype;
    grp.wide = TZ_TRY(rw.value(wide_dt, {wide_shape, wr}));

    for (const Cand& m : grp.members) {
        const Value& mo = rw.g->values[m.out];
        TZ_ENSURE(mo.dtype.has_value(), Error::InvalidArgument);
        const DType dt = *mo.dtype;
        const std::span<const uint64_t> shape = mo.shape;
        const uint32_t slice = TZ_TRY(rw.value(dt, shape));
        TZ_TRY(grp.slices.push(slice));
        TZ_TRY(rw.redirect(m.out, slice));
    }
    return ok();
}

// The running column offset must follow the order in which concatColumns laid out the members.
// With columns 10 and 6 the slices start at 0 and 10 on the last axis and at 0 on the others.
Status emit(Rewriter& rw, const Group& grp) noexcept {
    const Cand& anchor = grp.members[0];
    Op mm = Op::make(OpTag::MatMul);
    mm.matmul = {anchor.alpha, anchor.beta};
    const uint32_t ins[] = {anchor.a, grp.weight};
    TZ_TRY(rw.add(Node{mm, TZ_TRY(rw.ids(ins)), {}, grp.wide}));
    const uint32_t wide_in[] = {grp.wide};
    uint64_t col = 0;
    for (size_t j = 0; j < grp.members.size(); ++j) {
        const Value& mo = rw.g->values[grp.members[j].out];
        const size_t r = mo.shape.size();
        uint64_t starts[Graph::MAX_RANK] = {};
        starts[r - 1] = col;
        Op sl = Op::make(OpTag::ViewSliceND);
        sl.view_slice_nd.starts = TZ_TRY(rw.dims({starts, r}));
        sl.view_slice_nd.lens = TZ_TRY(rw.dims(mo.shape));
        sl.view_slice_nd.free_dims = {};
        TZ_TRY(rw.add(Node{sl, TZ_TRY(rw.ids(wide_in)), {}, grp.slices[j]}));
        col += grp.members[j].n;
    }
    return ok();
}

Status fuseList(Ctx& ctx, Rewriter& rw, std::span<const Node> nodes) noexcept {
    Vec<Cand> cands(*ctx.gpa);
    for (size_t i = 0; i < nodes.size(); ++i)
        if (auto c = candidate(*ctx.mgr, *rw.g, nodes[i], i)) TZ_TRY(cands.push(*c));
    if (cands.size() < 2) {
        rw.keepAll();
        return ok();
    }

    Vec<Group> groups(*ctx.gpa);
    for (size_t i = 0; i < cands.size(); ++i) {
        if (cands[i].taken) continue;
        // Marked even if no partner turns up. A candidate left alone gets no owner and is copied
        // through unchanged.
        cands[i].taken = true;
        Group grp(*ctx.gpa);
        grp.anchor = cands[i].node;
        TZ_TRY(grp.members.push(cands[i]));
        for (size_t j = i + 1; j < cands.size(); ++j) {
            if (cands[j].taken || !fusable(cands[i], cands[j])) continue;
            cands[j].taken = true;
            TZ_TRY(grp.members.push(cands[j]));
        }
        if (grp.members.size() < 2) continue;
        TZ_TRY(fuse(ctx, rw, grp));
        TZ_TRY(groups.push(std::move(grp)));
    }
    if (groups.empty()) {
        rw.keepAll();
        return ok();
    }

    // Which group (if any) each node belongs to; members vanish, and each
    // group's nodes appear where its anchor stood.
    Vec<uint32_t> owner(*ctx.gpa);
    // Zero stands for no group, so group indices are stored plus one and the new entries have to
    // start at zero.
    TZ_TRY(owner.resize(nodes.size()));
    for (size_t gi = 0; gi < groups.size(); ++gi)
        for (const Cand& m : groups[gi].members) owner[m.node] = uint32_t(gi + 1);
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (owner[i] == 0) {
            TZ_TRY(rw.add(nodes[i]));
            continue;
        }
        const Group& grp = groups[owner[i] - 1];
        // The anchor is the earliest member, and the merged product needs only the input the
        // anchor already read plus a stored weight. Placing it here therefore puts the slices
        // ahead of every reader of a later member.
        if (grp.anchor == i) TZ_TRY(emit(rw, grp));
    }
    return ok();
}

}  // namespace

Status pointwiseConv(Ctx& ctx, Graph& g) noexcept {
    return rewrite(ctx, g, [](Rewriter& rw, std::span<const Node> nodes) { return lowerList(rw, nodes); });
}

Status horizontalMatmul(Ctx& ctx, Graph& g) noexcept {
    return rewrite(ctx, g, [&](Rewriter& rw, std::span<const Node> nodes) { return fuseList(ctx, rw, nodes); });
}

// Each pass finishes with its own inference run, so the second one starts from freshly inferred
// shapes. The first error stops the sequence.
Status graphPasses(Ctx& ctx, Graph& g) noexcept {
    if (ctx.target.runs(Pass::pointwise_conv)) TZ_TRY(pointwiseConv(ctx, g));
    if (ctx.target.runs(Pass::horizontal_matmul)) TZ_TRY(horizontalMatmul(ctx, g));
    return ok();
}

}  // namespace tazu::opt
