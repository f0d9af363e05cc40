// The plan cache: its own bookkeeping (keys, clock, byte accounting and
// least-recently-used eviction), and the model's side of it: lookup, input
// preparation (rebinding a CPU plan to the caller's tensors), builds from the
// template, admission, placement on a GPU device, and memory accounting lines.
#include <algorithm>

#include "api/loaded_model.h"
#include "api/loaded_model/internal.h"
#include "core/utils.h"
#include "core/env.h"
#include "core/error_note.h"
#include "graph/compile/compile.h"
#include "graph/infer.h"
#include "graph/program/lease.h"
#include "graph/program/workspace_materialize.h"

namespace tazu {

// ---- program rebinding ------------------------------------------------------------

namespace retarget {

// Keeps compiled plans keyed by symbol values and input shapes, and builds one when none fits.
// ensureCacheEntry drives this: it looks for an equal key and lets prepareCacheEntryInputs point
// that plan at the tensors now bound; failing that, it specializes, infers and compiles the
// template, makes room, places the plan and admits it. An entry keeps its placement leases, its
// device input slots and its program's tensors until PlanCache::destroy gives them back. Plans are
// named by index, so removing one shifts the later ones and the last-run record must be told.
void retargetStepTensorIds(Step& step, uint32_t old_id, uint32_t new_id) noexcept {
    const TensorUses uses = tensorUses(step);
    for (const TensorUse& u : uses) retargetTensorId(*u.id, old_id, new_id);
}

void retargetProgramTensorIds(ExecutableProgram& program, uint32_t old_id, uint32_t new_id) noexcept {
    for (PlacedStep& s : program.steps) retargetStepTensorIds(s.op, old_id, new_id);
    for (Block& b : program.blocks)
        for (PlacedStep& s : b.steps) retargetStepTensorIds(s.op, old_id, new_id);
    for (uint32_t& id : program.outputs) retargetTensorId(id, old_id, new_id);
    for (TensorPlacement& p : program.tensor_placements) retargetTensorId(p.id, old_id, new_id);
    // Stable insertion by id: the list was in order and only the retargeted
    // entries move (std::stable_sort's buffer trips a deprecation in
    // libstdc++ 12 under clang).
    auto by_id = [](const TensorPlacement& a, const TensorPlacement& b) { return a.id < b.id; };
    TensorPlacement* first = program.tensor_placements.begin();
    // Changing 5 to 12 in 3, 5, 9 leaves 3, 12, 9; at the 9, upper_bound finds the place of 12 and
    // the rotation gives 3, 9, 12. Equal ids keep their order.
    for (TensorPlacement* it = first; it != program.tensor_placements.end(); ++it)
        std::rotate(std::upper_bound(first, it, *it, by_id), it, it + 1);
}

}  // namespace retarget

// ---- the cache's own bookkeeping ------------------------------------------------------

void PlanCache::init(Allocator& a, StorageManager& store, size_t budget_bytes) noexcept {
    store_ = &store;
    entries_ = Vec<CacheEntry>(a);
    budget_ = budget_bytes;
    bytes_ = 0;
    clock_ = builds_ = evictions_ = 0;
}

void PlanCache::deinit() noexcept {
    for (CacheEntry& e : entries_) destroy(e);
    entries_.reset();
    bytes_ = 0;
}

namespace {

template <class A, class B>
bool sameSeq(std::span<const A> a, std::span<const B> b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

// The flat shape list is unambiguous because the signatures fix each input's rank: 2, 3, 4 always
// splits at the same places for one model.
bool PlanCache::keyIs(size_t k, std::span<const uint64_t> symbol_values,
                      std::span<const size_t> input_shapes) const noexcept {
    const CacheEntry& e = entries_[k];
    return sameSeq<uint64_t, uint64_t>({e.symbol_values.data(), e.symbol_values.size()}, symbol_values) &&
           sameSeq<size_t, size_t>({e.input_shapes.data(), e.input_shapes.size()}, input_shapes);
}

// An empty cache never needs room, so a plan larger than the whole budget can still be admitted
// alone. A sum that overflows counts as over budget. With a budget of 100 and 70 in use, a plan of
// 40 needs room; with 20 in use it does not.
bool PlanCache::needsRoomFor(const CacheEntry& fresh) const noexcept {
    size_t total;
    return !entries_.empty() &&
           (__builtin_add_overflow(bytes_, fresh.workspace_bytes, &total) || total > budget_);
}

// Needs at least one entry, as index 0 is the first candidate. On a tie the lower index goes. The
// returned index lets the caller correct the plan indexes it keeps.
size_t PlanCache::evictLeastRecent() noexcept {
    size_t victim = 0;
    for (size_t k = 1; k < entries_.size(); ++k)
        if (entries_[k].last_used < entries_[victim].last_used) victim = k;
    bytes_ -= entries_[victim].workspace_bytes;
    // Moved out before the shift, which overwrites its place.
    CacheEntry gone = std::move(entries_[victim]);
    // The others keep their order, so an index past the victim just drops by one: with plan 1
    // removed, plans 2 and 3 become 1 and 2. Outputs::planRemoved relies on this.
    for (size_t k = victim; k + 1 < entries_.size(); ++k) entries_[k] = std::move(entries_[k + 1]);
    entries_.pop();
    destroy(gone);
    ++evictions_;
    return victim;
}

// Takes the entry over in either outcome: when there is no room for it, it is destroyed here and
// the caller has nothing to clean up.
Result<size_t> PlanCache::admit(CacheEntry&& fresh) noexcept {
    // Room first: a failed push would take the entry with it.
    if (entries_.size() == entries_.capacity()) {
        // Asks for 4 places at first, then 12, then 28, as the cache fills.
        if (Status s = entries_.reserve(entries_.size() * 2 + 4); !s) {
            destroy(fresh);
            return fail(Error::OutOfMemory);
        }
    }
    (void)entries_.push(std::move(fresh));
    bytes_ += entries_.back().workspace_bytes;
    return entries_.size() - 1;
}

// Leaves bytes_ alone, so it also serves an entry that was never admitted. The leases and owned
// tensors are given back before program.deinit, because their ids are listed in the program.
void PlanCache::destroy(CacheEntry& e) noexcept {
    lease::release(*store_, {e.program.tensor_placements.data(), e.program.tensor_placements.size()});
    for (uint32_t id : e.owned_input_slots) store_->dropTensor(id);
    e.owned_input_slots.reset();
    for (uint32_t id : e.program.owned_tensors) store_->dropTensor(id);
    e.program.deinit();
    e.symbol_values.reset();
    e.input_shapes.reset();
    e.input_slots.reset();
    e.direct_input_ids.reset();
}

// ---- input preparation ---------------------------------------------------------------

Result<bool> Model::prepareCacheEntryInputs(CacheEntry& entry, std::span<const uint32_t> direct) noexcept {
    // False means this plan cannot serve the run, and the lookup goes on. Inputs switched before
    // that stay switched, which leaves the entry consistent because each switch updates everything
    // that names the tensor. The cursor walks the flat key, rank by rank.
    size_t cursor = 0;
    const bool on_host = target_.device == kHostDevice;
    for (size_t i = 0; i < signatures_.inputs().size(); ++i) {
        const SignatureInfo& sig = signatures_.inputs()[i];
        if (!bindings_[i] || bindings_[i]->dtype != sig.dtype || bindings_[i]->rank != sig.rank)
            return false;
        const BoundTensor& b = *bindings_[i];
        std::span<const size_t> shape = TZ_TRY(storedShape(b.id));
        if (shape.size() != sig.rank) return false;
        std::span<const size_t> capacity;
        if (shape.size() >= 2) capacity = TZ_TRY(capacityShape(i));
        if (!capacity.empty() && capacity.size() != shape.size()) return false;
        // Guards the reads of the key just below.
        if (cursor + shape.size() > entry.input_shapes.size()) return false;
        for (size_t d = 0; d < shape.size(); ++d)
            if (entry.input_shapes[cursor + d] != planDim(shape, capacity, d)) return false;
        cursor += shape.size();

        // An aliased input reads the model's state slot, not the bound tensor, so there is nothing
        // to switch.
        if (signatures_.inputIsAliased(i)) continue;
        const uint32_t desired = i < direct.size() ? direct[i] : kNone;
        const uint32_t old = entry.direct_input_ids[i];
        if (desired == kNone || old == kNone) return false;
        if (desired == old) continue;
        if (!on_host) {
            // The program goes on reading the slot it was built with; only the recorded source
            // tensor changes, so that tensor must have the slot's layout.
            if (!TZ_TRY(signatures::tensorsHaveCompatibleLayout(*store_, entry.input_slots[i], desired))) return false;
            entry.direct_input_ids[i] = desired;
            continue;
        }
        if (!TZ_TRY(signatures::tensorsHaveCompatibleLayout(*store_, old, desired))) return false;
        retarget::retargetProgramTensorIds(entry.program, old, desired);
        // The reference held on the old tensor moves to the new one. lease::release later walks
        // the retargeted placements, so without this it would release a tensor the plan never
        // retained.
        store_->releaseTensor(old);
        store_->retainTensor(desired);
        entry.direct_input_ids[i] = desired;
        entry.input_slots[i] = desired;
    }
    return cursor == entry.input_shapes.size();
}

// ---- builds -----------------------------------------------------------------------------

namespace {

// Used only as the condition of top-level If nodes: read on the host.
bool inputIsHostOnly(const Graph& g, uint32_t value, std::span<const uint32_t> outputs) noexcept {
    bool cond = false;
    for (const Node& n : g.nodes) {
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            if (n.inputs[k] != value) continue;
            if (n.op.tag == OpTag::If && k == 0) {
                cond = true;
            } else {
                return false;
            }
        }
    }
    // A use inside a region rules the input out, even as the condition of a nested If.
    for (const Region& r : g.regions)
        for (const Node& n : r.nodes)
            for (uint32_t in : n.inputs)
                if (in == value) return false;
    for (uint32_t o : outputs)
        if (o == value) return false;
    // An input nobody uses gives false. One that is the condition of two top-level Ifs gives true,
    // and a single other use of it gives false.
    return cond;
}

}  // namespace

Result<CacheEntry> Model::buildCacheEntry(std::span<const uint64_t> symbol_values, std::span<const size_t> input_shapes,
                                          std::span<const uint32_t> direct_input_ids) noexcept {
    Vec<uint32_t> input_ids(*allocator_);
    Vec<uint32_t> output_ids(*allocator_);
    // Sized first, since specialize gets spans over these vectors to write the graph's ids into.
    TZ_TRY(input_ids.resize(signatures_.inputs().size()));
    TZ_TRY(output_ids.resize(signatures_.outputs().size()));
    auto graph = template_.specialize(*allocator_, symbol_values, {input_shapes.data(), input_shapes.size()},
                                      {params_.by_value.data(), params_.by_value.size()},
                                      {input_ids.data(), input_ids.size()}, {output_ids.data(), output_ids.size()});
    // Apart from lack of memory, every refusal to specialize is reported as an argument fault.
    if (!graph) return fail(graph.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidArgument);
    return finishCacheEntry(*graph, {input_ids.data(), input_ids.size()}, {output_ids.data(), output_ids.size()},
                            symbol_values, input_shapes, direct_input_ids);
}

// Binds a tensor to each graph input, then infers, compiles and leases. Cleanup follows the same
// stages: until the program exists only the slots need undoing, which the guard does; later
// failures also release the program, and the lease once it is held.
Result<CacheEntry> Model::finishCacheEntry(Graph& graph, std::span<const uint32_t> input_ids,
                                           std::span<const uint32_t> output_ids,
                                           std::span<const uint64_t> symbol_values,
                                           std::span<const size_t> input_shapes,
                                           std::span<const uint32_t> direct_input_ids) noexcept {
    CacheEntry e;
    e.input_slots = Vec<uint32_t>(*allocator_);
    e.direct_input_ids = Vec<uint32_t>(*allocator_);
    e.owned_input_slots = Vec<uint32_t>(*allocator_);
    e.symbol_values = Vec<uint64_t>(*allocator_);
    e.input_shapes = Vec<size_t>(*allocator_);
    // Gives up the slots made so far when the build fails.
    struct SlotGuard {
        StorageManager* store;
        Vec<uint32_t>* slots;
        bool armed = true;
        // The guard is declared after e and so is destroyed before it, while the slot list it
        // points to still exists.
        ~SlotGuard() {
            if (armed)
                for (uint32_t id : *slots) store->dropTensor(id);
        }
    } slot_guard{store_, &e.owned_input_slots};

    TZ_TRY(e.direct_input_ids.appendSlice(direct_input_ids.data(), direct_input_ids.size()));
    // Gives input_slots its length; the loop then overwrites each element. The caller must
    // therefore pass one id, or kNone, for each input.
    TZ_TRY(e.input_slots.appendSlice(direct_input_ids.data(), direct_input_ids.size()));
    const bool on_host = target_.device == kHostDevice;
    size_t cursor = 0;
    for (size_t i = 0; i < signatures_.inputs().size(); ++i) {
        const SignatureInfo& sig = signatures_.inputs()[i];
        TZ_ENSURE(cursor + sig.rank <= input_shapes.size(), Error::InvalidArgument);
        const std::span<const size_t> shape = input_shapes.subspan(cursor, sig.rank);
        cursor += sig.rank;
        uint32_t slot;
        if (signatures_.inputIsAliased(i)) {
            // This slot belongs to the model's state and outlives the plan, so it is not listed
            // among the entry's own slots.
            slot = TZ_TRY(ensureAliasedStateSlot(i, shape));
        } else if (!on_host && !inputIsHostOnly(graph, input_ids[i], output_ids)) {
            slot = TZ_TRY(initializers::createTensorSingleTile(*store_, sig.dtype, shape, target_.tiles.tile_alignment));
            TZ_TRY(e.owned_input_slots.push(slot));
            migrateStateSlotToDevice(slot, sig.dtype, shape);
            // The migration call hands back no result that is used here, so the slot's device is
            // checked instead: a slot still on the host fails the build.
            TZ_ENSURE(TZ_TRY(store_->tensorDevice(slot)) != kHostDevice, Error::InvalidArgument);
        } else {
            slot = i < direct_input_ids.size() ? direct_input_ids[i] : kNone;
            TZ_ENSURE(slot != kNone, Error::InvalidArgument);
        }
        e.input_slots[i] = slot;
        TZ_ENSURE(graph.bindExternal(input_ids[i], slot).has_value(), Error::InvalidArgument);
    }
    TZ_TRY(graph.setOutputs(output_ids));

    // The shapes are the caller's, and a package's graph passed the checks
    // that hold at every size at load: a graph that cannot be inferred for
    // these shapes is an argument fault, whatever inference calls it. The
    // first node left without a result is the one that refused them.
    if (Status s = infer(graph); !s) {
        if (s.error() == Error::OutOfMemory) return fail(s.error());
        size_t at = 0;
        while (at < graph.nodes.size() && graph.values[graph.nodes[at].output].dtype) ++at;
        if (at < graph.nodes.size())
            noteError(Error::InvalidArgument, "the model cannot be inferred for these input shapes: node %zu (%s): %s",
                      at, opTagName(graph.nodes[at].op.tag), errorName(s.error()));
        else
            noteError(Error::InvalidArgument, "the model cannot be inferred for these input shapes: %s",
                      errorName(s.error()));
        return fail(Error::InvalidArgument);
    }
    e.program = TZ_TRY(compileInferred(*allocator_, &graph, *store_, target_));
    auto releaseProgram = [&] {
        // The ids are read from the program, so they are dropped before it is ended.
        for (uint32_t id : e.program.owned_tensors) store_->dropTensor(id);
        e.program.deinit();
    };
    if (Status s = lease::acquire(*store_, {e.program.tensor_placements.data(), e.program.tensor_placements.size()});
        !s) {
        releaseProgram();
        return fail(s.error());
    }
    traceStorageTotals("leased");

    // The entry is charged for its workspace and its own input slots: 1000 bytes with slots of 256
    // and 64 make 1320. State slots and directly read tensors are not added here.
    size_t bytes = e.program.workspace_bytes;
    bool overflow = false;
    for (uint32_t id : e.owned_input_slots) {
        auto b = store_->tensorBackingBytes(id);
        // A slot whose size cannot be read is treated like an overflow, as the entry could not be
        // charged correctly.
        if (!b || __builtin_add_overflow(bytes, *b, &bytes)) overflow = true;
    }
    Status key = overflow ? Status(fail(Error::InvalidArgument)) : e.symbol_values.appendSlice(symbol_values.data(), symbol_values.size());
    if (key) key = e.input_shapes.appendSlice(input_shapes.data(), input_shapes.size());
    if (!key) {
        lease::release(*store_, {e.program.tensor_placements.data(), e.program.tensor_placements.size()});
        releaseProgram();
        return fail(key.error());
    }
    e.workspace_bytes = bytes;
    // From here the entry answers for its slots, and PlanCache::destroy drops them.
    slot_guard.armed = false;
    return e;
}

Status Model::placeProgram(CacheEntry& e) noexcept {
    if (target_.device == kHostDevice) return ok();
    const auto mem = store_->deviceMemoryFor(target_.device);
    // Two things can be absent: the lookup itself may fail, or it may succeed and hold no memory
    // for the device.
    TZ_ENSURE(mem.has_value() && mem->has_value(), Error::InvalidArgument);
    TZ_TRY(materializePlacements(*store_, e.program, target_.device, **mem));
    traceStorageTotals("placed");
    return ok();
}

// ---- lookup and admission -------------------------------------------------------------------

Result<size_t> Model::ensureCacheEntry(std::span<const uint64_t> symbol_values, std::span<const size_t> input_shapes,
                                       std::span<const uint32_t> direct_input_ids) noexcept {
    for (size_t k = 0; k < plans_.size(); ++k) {
        if (!plans_.keyIs(k, symbol_values, input_shapes)) continue;
        // An equal key is not enough: the bound tensor may be tiled differently from the one the
        // plan was built for. The search then goes on, so several entries may share one key.
        if (!TZ_TRY(prepareCacheEntryInputs(plans_[k], direct_input_ids))) continue;
        plans_.touch(k);
        return k;
    }

    // Built before anything is evicted, since its workspace_bytes decides whether room is needed.
    CacheEntry fresh = TZ_TRY(buildCacheEntry(symbol_values, input_shapes, direct_input_ids));
    plans_.stampBuilt(fresh);
    // Room is made before placeProgram, so evicted plans have given up their tensors before the
    // new plan's placements are materialized. Each removed index is passed on to the last-run
    // record.
    const size_t evicted = plans_.makeRoomFor(
        fresh, [&] { session_.retireResources(); }, [&](size_t k) { outputs_.planRemoved(k); });
    // An evicted plan may have been the last reader of a replaced tensor.
    if (evicted) releaseAbandoned();

    if (Status s = placeProgram(fresh); !s) {
        // The entry is not in the cache yet, so nothing else would give back its leases and slots.
        plans_.destroy(fresh);
        return fail(s.error());
    }
    const size_t k = TZ_TRY(plans_.admit(std::move(fresh)));
    traceDeviceBreakdown(plans_[k]);
    return k;
}

// ---- memory accounting lines -------------------------------------------------------------------

namespace {

void addSat(uint64_t& sum, uint64_t x) noexcept {
    // The builtin stores the wrapped sum even on overflow: UINT64_MAX - 1 plus 5 leaves 3, which
    // is then replaced by the maximum.
    if (__builtin_add_overflow(sum, x, &sum)) sum = UINT64_MAX;
}

}  // namespace

void Model::traceStorageTotals(const char* label) const noexcept {
    if (!env::flagEnabled("TAZU_TRACE_MEMORY")) return;
    uint64_t cpu = 0, gpu = 0;
    for (const TiledTensor* t : store_->tensors) {
        // A tensor backed by another one is skipped, so shared bytes are not counted twice.
        if (t->backing_owner) continue;
        addSat(t->device == kHostDevice ? cpu : gpu, t->backing_bytes);
    }
    TraceLine()
        .text("[tazu][storage] ")
        .text(label)
        .text(" cpu_backing=")
        .num(cpu)
        .text(" gpu_backing=")
        .num(gpu)
        .end();
}

void Model::traceDeviceBreakdown(const CacheEntry& e) const noexcept {
    if (!env::flagEnabled("TAZU_TRACE_MEMORY")) return;
    uint64_t init = 0, workspace = 0, n = 0, slots = 0, other = 0;
    const std::span<const uint32_t> by_value{params_.by_value.data(), params_.by_value.size()};
    const std::span<const uint32_t> owned{e.program.owned_tensors.data(), e.program.owned_tensors.size()};
    const std::span<const uint32_t> owned_slots{e.owned_input_slots.data(), e.owned_input_slots.size()};
    // A tensor's id is its index in the store's list. The first matching group takes it, so its
    // bytes are counted once; whatever belongs to neither the parameters nor this entry, such as
    // another plan's workspace, falls under other.
    for (size_t id = 0; id < store_->tensors.size(); ++id) {
        const TiledTensor* t = store_->tensors[id];
        if (t->backing_owner || t->device == kHostDevice) continue;
        const uint32_t tid = uint32_t(id);
        if (contains(by_value, tid)) {
            addSat(init, t->backing_bytes);
        } else if (contains(owned, tid)) {
            addSat(workspace, t->backing_bytes);
            ++n;
        } else if (contains(owned_slots, tid)) {
            addSat(slots, t->backing_bytes);
        } else {
            addSat(other, t->backing_bytes);
        }
    }
    TraceLine()
        .text("[tazu][storage] breakdown init=")
        .num(init)
        .text(" workspace=")
        .num(workspace)
        .text(" (n=")
        .num(n)
        .text(") slots=")
        .num(slots)
        .text(" other=")
        .num(other)
        .end();
}

}  // namespace tazu
