/*
 * Gives each step its backend, then rewrites step lists so that control steps read device values
 * through host mirrors. place stamps the target, gathers the ids that steps write, hoists the
 * block lists and then the main list, and appends the queued loop condition transfers last. One
 * HoistCtx is shared by these passes, so a source tensor gets one mirror however many lists read
 * it. The placement list is built from the rewritten steps, and pruneOrphaned filters it with the
 * same operand walk.
 */
#include "graph/program/placement.h"

#include <cstring>

#include "graph/program/id_table.h"
#include "storage/storage_manager.h"

namespace tazu::placement {
namespace {

constexpr Placement kHost{BackendKind::cpu};

// A transfer held back until hoisting is over; block indexes prog.blocks and is bounds-checked
// before use.
struct LoopCondRefresh {
    uint32_t block = 0;
    StepTransfer transfer;
};

// The tensor holding the loop's next condition when the body ends: the body
// output carried back into the condition. The carry-back happens after the
// body, so refreshing the mirror from the condition itself would copy the
// value the iteration started with.
uint32_t nextCondSource(const StepLoop& loop, uint32_t cond) noexcept {
    const size_t n = loop.carried_count < MAX_LOOP_CARRIED ? loop.carried_count : MAX_LOOP_CARRIED;
    // With carried {7, 9}, body_carried_outputs {12, 15} and cond 9, the match at index 1 returns
    // 15.
    for (size_t i = 0; i < n; ++i)
        if (loop.carried[i] == cond) return loop.body_carried_outputs[i];
    // A condition that is not carried has no carry-back to run ahead of, so its own tensor is the
    // source.
    return cond;
}

struct HoistCtx {
    Allocator* allocator;
    StorageManager* mgr;
    Vec<uint32_t>* owned;
    // Source tensor id to the id of its host mirror.
    IdMap mirrors;
    Vec<LoopCondRefresh> refreshes;
    // Must be complete before the first hoist, because a step in one list may write what a control
    // step in another reads.
    IdSet written;
    // Tensors that control steps read in place, neither written by a step nor on a device;
    // collectPlacements keeps them on the cpu.
    IdSet host_inputs;
    Placement target;

    HoistCtx(Allocator& a, StorageManager& m, Vec<uint32_t>& o, Placement t) noexcept
        : allocator(&a), mgr(&m), owned(&o), mirrors(a), refreshes(a), written(a), host_inputs(a), target(t) {}

    Result<uint32_t> transferToHost(Vec<PlacedStep>& out, uint32_t s) noexcept;
    Status hoist(Vec<PlacedStep>& list) noexcept;
};

// Reuses the mirror of s if there is one, but appends a transfer on each call, since a step may
// have written s after the previous copy.
Result<uint32_t> HoistCtx::transferToHost(Vec<PlacedStep>& out, uint32_t s) noexcept {
    uint32_t mirror;
    if (auto m = mirrors.get(s)) {
        mirror = *m;
    } else {
        auto rec = mgr->getConst(s);
        if (!rec) return fail(Error::InvalidArgument);
        const TiledTensor& t = **rec;
        size_t shape[kMaxTileRank + 1] = {};
        size_t tile[kMaxTileRank + 1] = {};
        // Bounding the rank keeps both copies inside the local arrays, and equal ranks let one
        // length describe both spans below.
        TZ_ENSURE(t.shape.size() <= kMaxTileRank && t.tile_shape.size() == t.shape.size(), Error::InvalidArgument);
        std::memcpy(shape, t.shape.data(), t.shape.size() * sizeof(size_t));
        std::memcpy(tile, t.tile_shape.data(), t.tile_shape.size() * sizeof(size_t));
        const size_t rank = t.shape.size();
        auto made = mgr->createTiledTensor(t.dtype, {shape, rank}, {tile, rank}, {t.tile_alignment, t.quant_axis});
        if (!made) return fail(made.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidArgument);
        mirror = *made;
        // Until the id is in the owned list nobody else would release the mirror, so a failed push
        // drops it here. A later failure leaves that to the owner of the list.
        if (!owned->push(mirror)) {
            mgr->dropTensor(mirror);
            return fail(Error::OutOfMemory);
        }
        TZ_TRY(mirrors.put(s, mirror));
    }
    PlacedStep ps;
    ps.host_operands = 0;
    ps.op = StepTransfer{.dst = mirror, .src = s, .source = target, .destination = kHost};
    ps.placement = kHost;
    TZ_TRY(out.push(ps));
    return mirror;
}

// Builds a new list with the transfers placed ahead of the control step that needs them. The old
// list is replaced by the move at the end, so an error part way keeps it.
Status HoistCtx::hoist(Vec<PlacedStep>& list) noexcept {
    Vec<PlacedStep> out(list.allocator() ? *list.allocator() : *allocator);
    TZ_TRY(out.reserve(list.size()));
    for (const PlacedStep& original : list) {
        PlacedStep copy = original;
        const uint64_t mask = controlHostOperands(copy.op);
        if (mask != 0 && target.backend != BackendKind::cpu) {
            TensorUses uses = tensorUses(copy.op);
            const bool loop_with_cond = copy.op.tag == StepTag::Loop && copy.op.loop.cond.has_value();
            // Bit i of the mask stands for operand i in tensorUses order: mask 5 selects operands
            // 0 and 2. The limit of 64 keeps the shift defined.
            for (size_t i = 0; i < uses.len && i < 64; ++i) {
                if (((mask >> i) & 1u) == 0) continue;
                uint32_t* field = uses.items[i].id;
                const uint32_t s = *field;
                // A written tensor needs a mirror whatever its record says: one created as
                // metadata still carries a host device reference before the run.
                bool needs = written.contains(s);
                if (!needs) {
                    auto dev = mgr->tensorDevice(s);
                    needs = dev.has_value() && isDeviceRef(*dev);
                }
                if (!needs) {
                    TZ_TRY(host_inputs.insert(s));
                    continue;
                }
                const uint32_t m = TZ_TRY(transferToHost(out, s));
                *field = m;
                // Compared by address, not id, because another operand of the loop may name the
                // same tensor. If condition 9 is carried from 15 and its mirror is 40, 9 is copied
                // to 40 before the loop and 15 to 40 at the end of the body.
                if (loop_with_cond && field == &*copy.op.loop.cond) {
                    LoopCondRefresh r;
                    r.block = copy.op.loop.body_block;
                    r.transfer = StepTransfer{
                        .dst = m, .src = nextCondSource(copy.op.loop, s), .source = target, .destination = kHost};
                    TZ_TRY(refreshes.push(r));
                }
            }
        }
        // Recorded for a cpu target too, where no operand is replaced.
        copy.host_operands = mask;
        TZ_TRY(out.push(copy));
    }
    list = std::move(out);
    return ok();
}

Status noteWritten(IdSet& written, const Vec<PlacedStep>& list) noexcept {
    for (const PlacedStep& ps : list) {
        ConstTensorUses uses = tensorUses(ps.op);
        for (const ConstTensorUse& u : uses)
            if (u.access != Access::read) TZ_TRY(written.insert(*u.id));
    }
    return ok();
}

Status collectWritten(const ExecutableProgram& prog, IdSet& written) noexcept {
    TZ_TRY(noteWritten(written, prog.steps));
    for (const Block& b : prog.blocks) TZ_TRY(noteWritten(written, b.steps));
    return ok();
}

// Operand ids of every step, first-seen order in `order`, membership in `set`.
Status noteTensors(IdSet& set, Vec<uint32_t>& order, const Vec<PlacedStep>& list) noexcept {
    for (const PlacedStep& ps : list) {
        ConstTensorUses uses = tensorUses(ps.op);
        for (const ConstTensorUse& u : uses) {
            if (set.contains(*u.id)) continue;
            TZ_TRY(set.insert(*u.id));
            TZ_TRY(order.push(*u.id));
        }
    }
    return ok();
}

Status operandSet(const ExecutableProgram& prog, IdSet& set, Vec<uint32_t>& order) noexcept {
    TZ_TRY(noteTensors(set, order, prog.steps));
    for (const Block& b : prog.blocks) TZ_TRY(noteTensors(set, order, b.steps));
    return ok();
}

// Host membership wins over the target, so a host input that a device step also reads is still
// listed on the cpu.
Status collectPlacements(Allocator& a, ExecutableProgram& prog, const IdMap& mirrors, const IdSet& host_inputs,
                         Placement target) noexcept {
    IdSet host(a);
    for (uint32_t id = 0; id < mirrors.bound(); ++id)
        if (auto m = mirrors.get(id)) TZ_TRY(host.insert(*m));
    for (uint32_t id = 0; id < host_inputs.bound(); ++id)
        if (host_inputs.contains(id)) TZ_TRY(host.insert(id));

    IdSet seen(a);
    Vec<uint32_t> order(a);
    TZ_TRY(operandSet(prog, seen, order));

    // The list stays with the program, so it prefers the program's allocator; the sets above are
    // scratch.
    Vec<TensorPlacement> list(prog.allocator ? *prog.allocator : a);
    TZ_TRY(list.reserve(order.size()));
    for (uint32_t id : order) TZ_TRY(list.push({id, host.contains(id) ? kHost : target}));
    TZ_TRY(sortTensorPlacements(a, {list.data(), list.size()}));
    prog.tensor_placements = std::move(list);
    return ok();
}

}  // namespace

Status sortTensorPlacements(Allocator& a, std::span<TensorPlacement> items) noexcept {
    const size_t n = items.size();
    if (n < 2) return ok();
    TensorPlacement* tmp = a.alloc<TensorPlacement>(n);
    if (!tmp) return fail(Error::OutOfMemory);
    // Bottom-up merge; a tie keeps the left run's item first.
    TensorPlacement* src = items.data();
    TensorPlacement* dst = tmp;
    // Ids 5 2 9 1 4 become 2 5 1 9 4, then 1 2 5 9 4, then 1 2 4 5 9.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            // Clamping lets a short last run pass through: with n 5, width 2 and lo 4, mid and hi
            // are both 5 and the one item is copied.
            const size_t mid = lo + width < n ? lo + width : n;
            const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) dst[k++] = src[j].id < src[i].id ? src[j++] : src[i++];
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        TensorPlacement* t = src;
        src = dst;
        dst = t;
    }
    // The buffers swap after each pass, so an odd number of passes, such as the three for five
    // items, ends in tmp.
    if (src != items.data()) std::memcpy(items.data(), src, n * sizeof(TensorPlacement));
    a.free(tmp, n);
    return ok();
}

// Changes prog as it goes, with no rollback: after an error the target may be set and some lists
// already hoisted.
Status place(Allocator& a, ExecutableProgram& prog, StorageManager& mgr, Vec<uint32_t>& owned,
             BackendKind target_kind) noexcept {
    const Placement target{target_kind};
    prog.target = target;
    for (PlacedStep& ps : prog.steps) ps.placement = target;
    for (Block& b : prog.blocks)
        for (PlacedStep& ps : b.steps) ps.placement = target;

    HoistCtx ctx(a, mgr, owned, target);
    TZ_TRY(collectWritten(prog, ctx.written));

    for (Block& b : prog.blocks) TZ_TRY(ctx.hoist(b.steps));
    TZ_TRY(ctx.hoist(prog.steps));

    // Appending waits until the lists are rebuilt, so each refresh follows the body's own steps
    // and sees the value they computed.
    for (const LoopCondRefresh& r : ctx.refreshes) {
        TZ_ENSURE(r.block < prog.blocks.size(), Error::InvalidArgument);
        PlacedStep ps;
        ps.host_operands = 0;
        ps.op = r.transfer;
        ps.placement = kHost;
        TZ_TRY(prog.blocks[r.block].steps.push(ps));
    }
    return collectPlacements(a, prog, ctx.mirrors, ctx.host_inputs, target);
}

Status pruneOrphaned(Allocator& a, ExecutableProgram& prog) noexcept {
    if (prog.tensor_placements.empty()) return ok();
    IdSet seen(a);
    Vec<uint32_t> order(a);
    TZ_TRY(operandSet(prog, seen, order));
    size_t keep = 0;
    // Counting first avoids an allocation and a rebuild when no placement is orphaned.
    for (const TensorPlacement& tp : prog.tensor_placements) keep += seen.contains(tp.id) ? 1 : 0;
    if (keep == prog.tensor_placements.size()) return ok();
    Vec<TensorPlacement> list(prog.allocator ? *prog.allocator : a);
    TZ_TRY(list.reserve(keep));
    for (const TensorPlacement& tp : prog.tensor_placements)
        if (seen.contains(tp.id)) TZ_TRY(list.push(tp));
    prog.tensor_placements = std::move(list);
    return ok();
}

}  // namespace tazu::placement
