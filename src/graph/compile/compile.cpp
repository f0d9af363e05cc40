/*
 * Turns a graph and a target into an executable step program. After the graph passes, a backward
 * walk flags the nodes and values the outputs need; these flags drive both the size check and the
 * lowering loop. Lowering works through one shared context over tables indexed by value id, then
 * placement, step passes and workspace planning work on the program in that order. Tensors created
 * on the way gather in one list, so a failure in these phases can hand them back to the storage
 * manager.
 */
#include "graph/compile/compile.h"

#include <algorithm>

#include "core/diag.h"
#include "core/error_note.h"
#include "core/process_memory.h"
#include "graph/infer.h"
#include "graph/opt/graph_rewrite.h"
#include "graph/opt/step_fusion.h"
#include "graph/program/id_table.h"
#include "graph/program/lower.h"
#include "graph/program/lowering_context.h"
#include "graph/program/placement.h"
#include "graph/program/workspace.h"
#include "storage/storage_manager.h"

namespace tazu {
namespace {

// Ids past the table are ignored, not refused, so a bad id never writes outside the flags.
void markValue(Vec<uint8_t>& live, uint32_t id) noexcept {
    if (id < live.size()) live[id] = 1;
}

void markResults(const Node& n, Vec<uint8_t>& live) noexcept {
    markValue(live, n.output);
    for (uint32_t id : n.extra_outputs) markValue(live, id);
}

// Marks every value read or made inside `region` and inside the regions of
// the If and Loop nodes it holds, however deep: a nested body can read an
// outer value that nothing else reads, and everything a kept region makes is
// part of the plan. Each region is walked once.
Status markRegionValues(const Graph& g, uint32_t region, Vec<uint8_t>& live, Vec<uint8_t>& region_seen,
                        Vec<uint32_t>& pending) noexcept {
    // A worklist takes the place of recursion, so deep nesting costs entries in `pending` and not
    // stack. It is empty again after a successful return, ready for the next call.
    TZ_TRY(pending.push(region));
    while (!pending.empty()) {
        const uint32_t r = pending.back();
        pending.pop();
        // The seen flags outlive one call, so a body shared by two nodes is scanned the first time
        // only. A region id out of range is skipped.
        if (r >= g.regions.size() || region_seen[r]) continue;
        region_seen[r] = 1;
        const Region& reg = g.regions[r];
        for (const Node& n : reg.nodes) {
            for (uint32_t id : n.inputs) markValue(live, id);
            markResults(n, live);
            if (n.op.tag == OpTag::If) {
                TZ_TRY(pending.push(n.op.if_.then_region));
                TZ_TRY(pending.push(n.op.if_.else_region));
            } else if (n.op.tag == OpTag::Loop) {
                TZ_TRY(pending.push(n.op.loop.body_region));
            }
        }
        for (uint32_t id : reg.outputs) markValue(live, id);
    }
    return ok();
}

// Sets the flag of every top-level node whose results reach a graph output,
// and marks every value the kept nodes and their regions read or make.
Status findLive(Allocator& a, const Graph& g, Vec<uint8_t>& value_live, Vec<uint8_t>& node_live) noexcept {
    Vec<uint8_t> region_seen(a);
    Vec<uint32_t> pending(a);
    // The flags are read without being cleared first, so resize has to hand out zeroed entries.
    TZ_TRY(value_live.resize(g.values.size()));
    TZ_TRY(node_live.resize(g.nodes.size()));
    TZ_TRY(region_seen.resize(g.regions.size()));
    for (uint32_t id : g.outputs) markValue(value_live, id);
    // Going backwards makes one pass enough, provided each node comes after the producers of its
    // inputs. If node 0 makes value 5, node 1 makes 6 from 5, and 6 is the output, node 1 marks 5
    // before node 0 is looked at.
    for (size_t i = g.nodes.size(); i-- > 0;) {
        const Node& n = g.nodes[i];
        // One live result keeps the whole node. In-place writes get no special treatment: they too
        // are kept for a live output value.
        bool live = n.output < value_live.size() && value_live[n.output];
        for (uint32_t id : n.extra_outputs) live = live || (id < value_live.size() && value_live[id]);
        if (!live) continue;
        node_live[i] = 1;
        // A kept node makes its unread results as well, so these must also go through the size
        // check.
        markResults(n, value_live);
        for (uint32_t id : n.inputs) markValue(value_live, id);
        if (n.op.tag == OpTag::If) {
            // Outer values read by the regions are marked now, before the walk reaches the earlier
            // nodes that make them.
            TZ_TRY(markRegionValues(g, n.op.if_.then_region, value_live, region_seen, pending));
            TZ_TRY(markRegionValues(g, n.op.if_.else_region, value_live, region_seen, pending));
        } else if (n.op.tag == OpTag::Loop) {
            TZ_TRY(markRegionValues(g, n.op.loop.body_region, value_live, region_seen, pending));
        }
    }
    return ok();
}

bool traceEnabled() noexcept { return allocation::traceEnabled(); }

// Bytes of a value's shape and dtype; saturates instead of wrapping.
uint64_t valueBytes(const Value& v) noexcept {
    // A value without dtype or shape counts as 0 bytes and so passes any limit.
    if (!v.dtype || v.shape.empty()) return 0;
    const DTypeInfo info = dtypeInfo(*v.dtype);
    uint64_t elems = 1;
    for (uint64_t d : v.shape)
        if (__builtin_mul_overflow(elems, d, &elems)) return UINT64_MAX;
    uint64_t bytes;
    // Rounds up to whole blocks: with 32 elements to a block of 18 bytes, 33 elements give (33 +
    // 31) / 32 = 2 blocks, 36 bytes.
    if (__builtin_mul_overflow((elems + info.block_elems - 1) / info.block_elems, info.block_bytes, &bytes))
        return UINT64_MAX;
    return bytes;
}

// Every value the plan keeps (`kept`) fits this process; a value only
// unused nodes make is never computed, whatever its size.
Status checkValueSizes(const Graph& g, std::span<const uint8_t> kept, const MemoryLimit& limit) noexcept {
    for (size_t i = 0; i < g.values.size(); ++i) {
        const Value& v = g.values[i];
        const uint64_t bytes = valueBytes(v);
        // External values already have their tensor and are exempt. A size equal to the limit
        // still passes.
        if (i >= kept.size() || !kept[i] || v.external || bytes <= limit.bytes) continue;
        noteError(Error::OutOfMemory, "one value of the plan takes %llu bytes, past the %llu bytes of %s",
                  (unsigned long long)bytes, (unsigned long long)limit.bytes, limit.what);
        if (traceEnabled())
            diag::printf("[tazu][compile] a value of %llu bytes is past the %llu bytes of %s\n",
                         (unsigned long long)bytes, (unsigned long long)limit.bytes, limit.what);
        return fail(Error::OutOfMemory);
    }
    return ok();
}

// Ties each external value to its stored tensor. Other values keep a false `value_has_tensor`,
// which after lowering is what exposes an output nothing produced.
Status bindExternals(const Graph& g, const StorageManager& mgr, Vec<uint32_t>& value_tensor,
                     Vec<bool>& value_has_tensor) noexcept {
    for (size_t i = 0; i < g.values.size(); ++i) {
        const Value& v = g.values[i];
        if (!v.external) continue;
        const uint32_t t = *v.external;
        // Must come first: the id is used to fetch the tensor record on the next line.
        TZ_ENSURE(t < mgr.tensorCount(), Error::InvalidArgument);
        const TiledTensor& rec = **mgr.getConst(t);
        TZ_ENSURE(v.dtype && *v.dtype == rec.dtype, Error::InvalidArgument);
        TZ_ENSURE(std::ranges::equal(v.shape, rec.shape), Error::InvalidArgument);
        value_tensor[i] = t;
        value_has_tensor[i] = true;
    }
    return ok();
}

// Marks the values whose tensor a step writes in place (a cache appended to,
// a buffer scattered into), at the top level or in any region.
void markWrittenInPlace(std::span<const Node> nodes, Vec<bool>& constant) noexcept {
    for (const Node& n : nodes) {
        // Input 0 is the tensor written to; Graph::addSequenceAppend and Graph::addScatterRow put
        // the cache or buffer there.
        const bool writes_first = n.op.tag == OpTag::SequenceAppend || n.op.tag == OpTag::ScatterRow;
        if (writes_first && !n.inputs.empty() && n.inputs[0] < constant.size()) constant[n.inputs[0]] = false;
    }
}

// Takes the graph's constant flags first and then withdraws them from written values. In the
// reverse order the assignment would restore a flag just cleared.
Status findConstants(const Graph& g, Vec<bool>& constant) noexcept {
    TZ_TRY(constant.resize(g.values.size()));
    for (size_t i = 0; i < g.values.size(); ++i) constant[i] = g.values[i].external && g.values[i].constant;
    markWrittenInPlace(g.nodes, constant);
    for (const Region& r : g.regions) markWrittenInPlace(r.nodes, constant);
    return ok();
}

// Everything after the value tables exist; `owned` collects the tensors the
// compilation creates, for the caller to release on failure.
Status compileLowered(Allocator& a, Graph& g, StorageManager& mgr, const Target& target, ExecutableProgram& prog,
                      Vec<uint32_t>& owned, const MemoryLimit& limit, std::span<const uint8_t> live) noexcept {
    Vec<uint32_t> value_tensor(a);
    Vec<bool> value_has_tensor(a);
    TZ_TRY(value_tensor.resize(g.values.size()));
    TZ_TRY(value_has_tensor.resize(g.values.size()));
    TZ_TRY(bindExternals(g, mgr, value_tensor, value_has_tensor));
    Vec<bool> value_constant(a);
    TZ_TRY(findConstants(g, value_constant));

    // The context holds spans over the three value tables, so these must not be resized while
    // lowering uses it.
    allocation::Context ctx;
    ctx.allocator = &a;
    ctx.mgr = &mgr;
    ctx.policy = target.tiles;
    ctx.value_tensor = {value_tensor.data(), value_tensor.size()};
    ctx.value_has_tensor = {value_has_tensor.data(), value_has_tensor.size()};
    ctx.value_constant = {value_constant.data(), value_constant.size()};
    ctx.outputs = {g.outputs.data(), g.outputs.size()};
    ctx.device = target.device;
    ctx.owned_tensors = &owned;
    Vec<uint8_t> owned_marks(a);
    ctx.owned_marks = &owned_marks;
    IdMap output_views(a);
    ctx.output_views = &output_views;

    for (size_t i = 0; i < g.nodes.size() && i < live.size(); ++i) {
        if (!live[i]) continue;
        // A copy, so the node does not depend on g.nodes staying in place while the graph itself
        // is handed to the lowering.
        const Node node = g.nodes[i];
        TZ_TRY(lowerTraced(a, g, node, mgr, target.tiles, ctx, prog.steps, prog.blocks));
    }

    TZ_TRY(prog.outputs.reserve(g.outputs.size()));
    // Order and duplicates of the graph outputs are kept: a value listed twice yields its tensor
    // twice.
    for (uint32_t v : g.outputs) {
        TZ_ENSURE(v < value_has_tensor.size() && value_has_tensor[v], Error::InvalidArgument);
        TZ_TRY(prog.outputs.push(value_tensor[v]));
    }
    // Lowering is over and the context is not used again, so the tables behind its spans can go
    // before the later phases.
    value_tensor.reset();
    value_has_tensor.reset();

    TZ_TRY(placement::place(a, prog, mgr, owned, target.tiles.target_kind));
    // The step passes receive this map empty and workspace planning receives it after them, so the
    // two calls cannot be swapped.
    TensorAliasMap view_alias(a);
    TZ_TRY(opt::stepPasses(a, mgr, prog, {owned.data(), owned.size()}, target.passes, view_alias));
    TZ_TRY(workspace::plan(a, prog, mgr, {owned.data(), owned.size()}, view_alias, limit));
    prog.owned_tensors = std::move(owned);
    return prog.validatePlacements();
}

}  // namespace

Result<Vec<uint8_t>> liveNodes(Allocator& a, const Graph& g) noexcept {
    Vec<uint8_t> value_live(a);
    Vec<uint8_t> node_live(a);
    TZ_TRY(findLive(a, g, value_live, node_live));
    return node_live;
}

Result<ExecutableProgram> compileGraph(Allocator& a, Graph* graph, StorageManager& mgr, Target target) noexcept {
    if (Status s = infer(*graph); !s) {
        if (traceEnabled()) diag::printf("[tazu][compile] infer failed: %s\n", errorName(s.error()));
        return fail(s.error());
    }
    return compileInferred(a, graph, mgr, target);
}

Result<ExecutableProgram> compileInferred(Allocator& a, Graph* graph, StorageManager& mgr, Target target) noexcept {
    Graph& g = *graph;
    opt::Ctx octx{&a, &mgr, target};
    // Rewrites precede the liveness walk because flags are kept by node index and would not fit a
    // node list changed afterwards.
    TZ_TRY(opt::graphPasses(octx, g));
    Vec<uint8_t> value_live(a);
    Vec<uint8_t> node_live(a);
    TZ_TRY(findLive(a, g, value_live, node_live));
    const MemoryLimit limit = processMemoryLimit();
    TZ_TRY(checkValueSizes(g, {value_live.data(), value_live.size()}, limit));
    value_live.reset();

    ExecutableProgram prog(a);
    Vec<uint32_t> owned(a);
    const std::span<const uint8_t> live(node_live.data(), node_live.size());
    if (Status s = compileLowered(a, g, mgr, target, prog, owned, limit, live); !s) {
        // Whatever the failing phase, every tensor made so far is given up;
        // the list may already have moved into the program.
        for (uint32_t id : owned) mgr.dropTensor(id);
        for (uint32_t id : prog.owned_tensors) mgr.dropTensor(id);
        return fail(s.error());
    }
    return prog;
}

}  // namespace tazu
