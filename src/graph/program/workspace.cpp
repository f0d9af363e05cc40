/*
 * Turns the tick at which each owned tensor is first and last used into a list of shared storage
 * slots. plan() builds one interval per owned tensor, and Liveness walks the steps to fill them
 * in; program outputs and view aliases then adjust them. The intervals are sorted by first use and
 * given one by one to assign(), which joins a tensor to an existing slot or opens a new one. Sizes
 * are totalled against the limit before any storage is reserved. Only then are members aliased to
 * their owner and the slots stored in the program, which validateAliases() checks last.
 */
#include "graph/program/workspace.h"

#include <algorithm>
#include <optional>

#include "core/utils.h"
#include "core/diag.h"
#include "core/env.h"
#include "core/error_note.h"
#include "storage/storage_manager.h"

namespace tazu::workspace {
namespace {

// Above any tick the walk reaches, so intervals that no step touched sort behind the rest.
constexpr uint64_t kUnseen = UINT64_MAX;

// Lifetime of one owned tensor, in ticks of the walk, both ends included.
struct Interval {
    uint64_t first = kUnseen;
    uint64_t last = 0;
    uint32_t id = 0;
    // Index of the innermost loop body around the first use; empty outside loops.
    std::optional<uint32_t> domain;
    bool seen = false;
    // Starts true only for a tensor without storage. Later code only ever clears it, so the order
    // in which the exclusions are applied does not matter.
    bool reusable = false;
    bool preserve_contents = false;
    // Tells "first used outside any loop" apart from "not used yet", since domain is empty in both
    // cases.
    bool domain_set = false;
};

// State of the lifetime walk. by_id maps a tensor id to its index in intervals, so find() is valid
// only until plan() sorts them. Ids that are not owned have no entry and are passed over.
struct Liveness {
    const ExecutableProgram* prog;
    IdMap by_id;
    Vec<Interval> intervals;
    Vec<uint8_t> visiting;
    uint64_t tick = 0;
    std::optional<uint32_t> domain;

    explicit Liveness(Allocator& a, const ExecutableProgram& p) noexcept
        : prog(&p), by_id(a), intervals(a), visiting(a) {}

    Interval* find(uint32_t id) noexcept {
        auto at = by_id.get(id);
        return at ? &intervals[*at] : nullptr;
    }
    void exclude(uint32_t id) noexcept {
        if (Interval* iv = find(id)) iv->reusable = false;
    }
    // A loop body is walked once but may run many times, so ticks understate the life of a tensor
    // used both inside and outside it. Say x is written at tick 1 and read in a body at tick 3: a
    // body tensor starting at tick 4 looks free to take its storage, yet the next iteration reads
    // x again. Such a tensor therefore gets a slot of its own.
    void observeDomain(Interval& iv) noexcept {
        if (!iv.domain_set) {
            iv.domain = domain;
            iv.domain_set = true;
        } else if (iv.domain != domain) {
            iv.reusable = false;
        }
    }
    Status visitBlock(uint32_t k, bool loop) noexcept;
    Status visitSteps(const Vec<PlacedStep>& list) noexcept;
};

Status Liveness::visitBlock(uint32_t k, bool loop) noexcept {
    TZ_ENSURE(k < prog->blocks.size() && k < visiting.size(), Error::InvalidArgument);
    // Refuses a block that contains itself, which would recurse without end. The mark is cleared
    // on the way out, so two steps may still name the same block one after the other.
    TZ_ENSURE(!visiting[k], Error::InvalidArgument);
    visiting[k] = 1;
    const std::optional<uint32_t> saved = domain;
    // Only loops open a new domain; a branch keeps the one around it. The saved value comes back
    // afterwards, so nested loops return to the outer body's domain.
    if (loop) domain = k;
    Status s = visitSteps(prog->blocks[k].steps);
    domain = saved;
    visiting[k] = 0;
    return s;
}

Status Liveness::visitSteps(const Vec<PlacedStep>& list) noexcept {
    for (const PlacedStep& ps : list) {
        const Step& st = ps.op;
        if (st.tag == StepTag::If) {
            const StepIf& p = st.if_;
            TZ_TRY(visitBlock(p.then_block, false));
            TZ_TRY(visitBlock(p.else_block, false));
            // Clamped to the array size, so an oversized count cannot read past the operand
            // arrays.
            const size_t n = std::min<size_t>(p.output_count, MAX_CONTROL_OUTPUTS);
            for (size_t i = 0; i < n; ++i) exclude(p.outputs[i]);
            for (size_t i = 0; i < n; ++i) exclude(p.then_outputs[i]);
            for (size_t i = 0; i < n; ++i) exclude(p.else_outputs[i]);
        } else if (st.tag == StepTag::Loop) {
            const StepLoop& p = st.loop;
            TZ_TRY(visitBlock(p.body_block, true));
            const size_t n = std::min<size_t>(p.carried_count, MAX_LOOP_CARRIED);
            for (size_t i = 0; i < n; ++i) exclude(p.carried[i]);
            for (size_t i = 0; i < n; ++i) exclude(p.body_carried_outputs[i]);
        }
        ConstTensorUses uses = tensorUses(st);
        for (const ConstTensorUse& u : uses) {
            Interval* iv = find(*u.id);
            if (!iv) continue;
            observeDomain(*iv);
            if (!iv->seen) {
                iv->first = tick;
                iv->seen = true;
            }
            // Read before (or in the step of) its first write: contents matter.
            if (iv->first == tick && u.access != Access::write) iv->reusable = false;
            iv->last = tick;
        }
        // One tick per step, and a control step takes its own after its blocks. For A, If(then B,
        // else C), D the ticks are A 0, B 1, C 2, If 3, D 4.
        ++tick;
    }
    return ok();
}

// A slot while it is being filled. The owner is its first member; domain and placement are fixed
// by that member, while capacities, host_bytes and last_end follow the later ones.
struct PendingSlot {
    Vec<uint32_t> members;
    Vec<size_t> capacities;
    size_t host_bytes = 0;
    uint64_t last_end = 0;
    uint32_t owner = 0;
    std::optional<uint32_t> domain;
    Placement placement;
    bool reusable = false;
    bool preserve_contents = false;

    explicit PendingSlot(Allocator& a) noexcept : members(a), capacities(a) {}
    PendingSlot(PendingSlot&&) noexcept = default;
    PendingSlot& operator=(PendingSlot&&) noexcept = default;

    // Each capacity becomes the largest tile length seen at its index.
    Status widen(const TiledTensor& t) noexcept {
        if (capacities.size() < t.tile_lens.size()) TZ_TRY(capacities.resize(t.tile_lens.size()));
        for (size_t j = 0; j < t.tile_lens.size(); ++j) capacities[j] = std::max(capacities[j], t.tile_lens[j]);
        return ok();
    }
};

// Bytes a slot takes: its host bytes, or on a device the sum of its tile
// capacities.
Result<size_t> slotBytes(const PendingSlot& s) noexcept {
    if (s.placement.backend == BackendKind::cpu) return s.host_bytes;
    size_t size = 0;
    for (size_t c : s.capacities) size = TZ_TRY(checkedAdd(size, c));
    return size;
}

// Stable bottom-up merge sort by (first, id).
Status sortIntervals(Allocator& a, Vec<Interval>& v) noexcept {
    const size_t n = v.size();
    if (n < 2) return ok();
    Interval* tmp = a.alloc<Interval>(n);
    if (!tmp) return fail(Error::OutOfMemory);
    // Tensors first used in the same step are ordered by id, so the order of the owned list does
    // not decide which one picks a slot first.
    auto before = [](const Interval& x, const Interval& y) {
        return x.first != y.first ? x.first < y.first : x.id < y.id;
    };
    Interval* src = v.data();
    Interval* dst = tmp;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n);
            const size_t hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) dst[k++] = before(src[j], src[i]) ? src[j++] : src[i++];
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        std::swap(src, dst);
    }
    // Each pass swaps the buffers, so the result may end in tmp. With 5 elements the widths are 1,
    // 2 and 4; three swaps leave it there and it is copied back.
    if (src != v.data()) std::copy(src, src + n, v.data());
    a.free(tmp, n);
    return ok();
}

// A tensor without a placement of its own counts as placed on the program's target.
Placement placementIn(const ExecutableProgram& prog, uint32_t id) noexcept {
    auto p = prog.placementOf(id);
    return p ? *p : prog.target;
}

// Extra bytes the slot would need to hold t as well. On a device this is counted tile by tile:
// capacities {100, 50} against tile lengths {80, 70, 10} grow by 0 + 20 + 10 = 30.
Result<size_t> growthFor(const PendingSlot& slot, const TiledTensor& t, size_t need, Placement p) noexcept {
    if (p.backend == BackendKind::cpu) return need > slot.host_bytes ? need - slot.host_bytes : 0;
    size_t g = 0;
    for (size_t j = 0; j < t.tile_lens.size(); ++j) {
        const size_t cap = j < slot.capacities.size() ? slot.capacities[j] : 0;
        if (t.tile_lens[j] > cap) g = TZ_TRY(checkedAdd(g, t.tile_lens[j] - cap));
    }
    return g;
}

// Places one interval. This relies on intervals arriving in order of first use, since a slot
// remembers only the end of its latest member.
Status assign(StorageManager& mgr, const ExecutableProgram& prog, Allocator& a, Vec<PendingSlot>& slots,
              const Interval& iv) noexcept {
    // Covers tensors no step uses and views folded into their base; plan() adds the latter to the
    // base's slot afterwards.
    if (!iv.seen) {
        mgr.releaseTensorData(iv.id);
        return ok();
    }
    auto rec = mgr.getConst(iv.id);
    if (!rec) return fail(Error::InvalidArgument);
    const TiledTensor& t = **rec;
    const Placement p = placementIn(prog, iv.id);
    auto need_r = StorageManager::tensorLogicalBackingBytes(t);
    if (!need_r) return fail(Error::InvalidArgument);
    const size_t need = *need_r;

    PendingSlot* best = nullptr;
    if (iv.reusable) {
        size_t best_growth = 0;
        for (PendingSlot& s : slots) {
            // The comparison is strict: a slot last used at tick 5 can take a tensor first used at
            // 6 but not at 5, because one step would then name two tensors on the same storage.
            if (!s.reusable || !(s.last_end < iv.first) || !(s.placement == p) || s.domain != iv.domain) continue;
            auto g = growthFor(s, t, need, p);
            if (!g) return fail(Error::InvalidArgument);
            // The smallest growth wins, and the earliest slot on a tie.
            if (!best || *g < best_growth) {
                best = &s;
                best_growth = *g;
            }
        }
    }
    if (best) {
        TZ_TRY(best->members.push(iv.id));
        TZ_TRY(best->widen(t));
        best->host_bytes = std::max(best->host_bytes, need);
        best->last_end = iv.last;
        return ok();
    }
    PendingSlot s(a);
    TZ_TRY(s.members.push(iv.id));
    TZ_TRY(s.widen(t));
    s.host_bytes = need;
    s.last_end = iv.last;
    s.owner = iv.id;
    s.domain = iv.domain;
    s.placement = p;
    s.reusable = iv.reusable;
    // Set only for tensors that already had storage. Those are never reusable, so no later
    // interval is packed over their contents.
    s.preserve_contents = iv.preserve_contents;
    return slots.push(std::move(s));
}

Status checkList(const StorageManager& mgr, const Vec<PlacedStep>& list) noexcept {
    for (const PlacedStep& ps : list) {
        ConstTensorUses uses = tensorUses(ps.op);
        uint32_t backing[MAX_TENSOR_USES];
        for (size_t i = 0; i < uses.len; ++i) {
            const uint32_t id = *uses.items[i].id;
            auto b = mgr.physicalBackingId(id);
            if (!b) return fail(Error::InvalidArgument);
            backing[i] = *b;
            // Naming the same tensor twice in a step is allowed; only different ids on one storage
            // are refused.
            for (size_t j = 0; j < i; ++j)
                if (*uses.items[j].id != id && backing[j] == backing[i]) return fail(Error::InvalidArgument);
        }
    }
    return ok();
}

}  // namespace

Status validateAliases(const StorageManager& mgr, const ExecutableProgram& prog) noexcept {
    TZ_TRY(checkList(mgr, prog.steps));
    // Blocks are checked as a flat list, so nested steps need no recursion here.
    for (const Block& b : prog.blocks) TZ_TRY(checkList(mgr, b.steps));
    return ok();
}

Status plan(Allocator& a, ExecutableProgram& prog, StorageManager& mgr, std::span<const uint32_t> owned,
            const TensorAliasMap& view_alias, const MemoryLimit& limit) noexcept {
    if (owned.empty()) return ok();

    // Intervals, one per owned tensor; a tensor that already has storage
    // keeps it and its contents.
    Liveness live(a, prog);
    TZ_TRY(live.intervals.reserve(owned.size()));
    for (size_t i = 0; i < owned.size(); ++i) {
        const uint32_t id = owned[i];
        auto backing = mgr.backingConst(id);
        if (!backing) return fail(Error::InvalidArgument);
        const bool has = StorageManager::tensorHasBacking(**backing);
        Interval iv;
        iv.id = id;
        iv.reusable = !has;
        iv.preserve_contents = has;
        TZ_TRY(live.intervals.push(iv));
        TZ_TRY(mgr.markWorkspaceTensor(id));
        TZ_TRY(live.by_id.put(id, uint32_t(i)));
    }

    TZ_TRY(live.visiting.resize(prog.blocks.size()));
    TZ_TRY(live.visitSteps(prog.steps));

    for (uint32_t out : prog.outputs) {
        Interval* iv = live.find(out);
        if (!iv) continue;
        iv->reusable = false;
        // An output no step touches is given the whole program as its lifetime; left unseen,
        // assign() would release its data.
        if (!iv->seen) {
            iv->seen = true;
            iv->first = 0;
            iv->last = live.tick;
        }
    }
    // The key is the view and the value its base. The base takes over the view's last use and
    // leaves the reuse pool, so no other interval is packed into its storage while the view is
    // read.
    for (const TensorAliasMap::Entry& e : view_alias) {
        Interval* va = live.find(e.key);
        Interval* vb = live.find(e.value);
        if (!va || !vb) continue;
        vb->reusable = false;
        if (va->seen) {
            vb->last = std::max(vb->last, va->last);
            if (!vb->seen) {
                vb->seen = true;
                vb->first = va->first;
            }
        }
        va->seen = false;
    }

    // From here on by_id no longer matches the positions in intervals, so find() must not be
    // called again.
    TZ_TRY(sortIntervals(a, live.intervals));

    Vec<PendingSlot> slots(a);
    for (const Interval& iv : live.intervals) TZ_TRY(assign(mgr, prog, a, slots, iv));

    for (const TensorAliasMap::Entry& e : view_alias) {
        PendingSlot* home = nullptr;
        for (PendingSlot& s : slots) {
            if (std::find(s.members.begin(), s.members.end(), e.value) != s.members.end()) {
                home = &s;
                break;
            }
        }
        // Every base must have received a slot by now; a base that is not owned, or that neither
        // it nor its view is used, ends here.
        TZ_ENSURE(home != nullptr, Error::InvalidArgument);
        auto rec = mgr.getConst(e.key);
        if (!rec) return fail(Error::InvalidArgument);
        TZ_TRY(home->members.push(e.key));
        TZ_TRY(home->widen(**rec));
    }

    // The whole size first: nothing is reserved for a workspace this process
    // cannot hold.
    size_t total = 0;
    for (const PendingSlot& s : slots) total = TZ_TRY(checkedAdd(total, TZ_TRY(slotBytes(s))));
    if (total > limit.bytes) {
        noteError(Error::OutOfMemory, "the plan's workspace takes %zu bytes, past the %llu bytes of %s", total,
                  (unsigned long long)limit.bytes, limit.what);
        if (env::flagEnabled("TAZU_TRACE"))
            diag::printf("[tazu][workspace] %zu bytes past the %llu bytes of %s\n", total,
                         (unsigned long long)limit.bytes, limit.what);
        return fail(Error::OutOfMemory);
    }

    // The slots outlive this call, so they come from the program's allocator when it has one, not
    // from the scratch allocator.
    Allocator& pa = prog.allocator ? *prog.allocator : a;
    Vec<WorkspaceSlot> result(pa);
    TZ_TRY(result.reserve(slots.size()));
    for (PendingSlot& s : slots) {
        // Starts at 1 because member 0 is the owner itself.
        for (size_t i = 1; i < s.members.size(); ++i)
            if (!mgr.aliasTensorBacking(s.members[i], s.owner)) return fail(Error::InvalidArgument);
        // The run writes the slots; faulting their pages in here made up most
        // of a compile, and the first run's writes fault them in as cheaply.
        if (Status r = mgr.reserveHostBacking(s.owner, s.host_bytes, /*fault_in=*/false); !r)
            return fail(r.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidArgument);

        WorkspaceSlot w(pa);
        TZ_TRY(w.members.appendSlice(s.members.data(), s.members.size()));
        TZ_TRY(w.tile_capacities.appendSlice(s.capacities.data(), s.capacities.size()));
        w.host_bytes = s.host_bytes;
        w.owner = s.owner;
        w.placement = s.placement;
        w.preserve_contents = s.preserve_contents;
        TZ_TRY(result.push(std::move(w)));
    }
    // Stored only once every slot is built, so an earlier failure leaves the program's slot list
    // as it was, though changes already made in the storage manager remain.
    prog.workspace_slots = std::move(result);
    prog.workspace_bytes = total;

    if (env::flagEnabled("TAZU_TRACE"))
        diag::printf("[tazu][workspace] logical=%zu slots=%zu bytes=%zu\n", owned.size(),
                     prog.workspace_slots.size(), prog.workspace_bytes);

    return validateAliases(mgr, prog);
}

}  // namespace tazu::workspace
