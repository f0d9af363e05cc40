/*
 * Edits the step lists of a placed program in place: it merges pairs of steps, pulls related
 * products together and drops copies whose result can share its source's storage. For fusion and
 * view elision, each list gets an Editor that first summarizes tensor uses over the whole program;
 * the pass then rewrites consumers, marks steps as dropped, and a final commit compacts the list.
 * Marked steps keep their slots until that commit, so the positions in the summary stay valid
 * during a pass. Product hoisting works without an Editor and permutes the list directly.
 * stepPasses fixes the order, and elision comes last because its checks depend on final step
 * positions.
 */
#include "graph/opt/step_fusion.h"
#include "graph/tile_regroup.h"

#include <algorithm>
#include <cstring>

#include "graph/program/placement.h"
#include "storage/storage_manager.h"

namespace tazu::opt {

// ---- editor -------------------------------------------------------------------

Editor::Editor(Allocator& gpa, StorageManager& mgr, ExecutableProgram& prog, size_t list) noexcept
    : gpa_(&gpa), mgr_(&mgr), prog_(&prog), list_(list),
      steps_(list == 0 ? &prog.steps : &prog.blocks[list - 1].steps), uses_(gpa), has_use_(gpa), owned_(gpa),
      drop_(gpa) {}

void Editor::deinit() noexcept {
    uses_.reset();
    has_use_.reset();
    owned_ = IdSet();
    drop_.reset();
}

// Positions are indices within one list, so they mean nothing once a tensor appears in two. A
// tensor seen at steps 2 and 5 of list 0 gets first_touch 2 and last_touch 5; if list 3 then names
// it, `list` is cleared and later sightings skip the counters.
Status Editor::note(const Vec<PlacedStep>& steps, size_t list) noexcept {
    for (size_t i = 0; i < steps.size(); ++i) {
        ConstTensorUses uses = tensorUses(steps[i].op);
        for (const ConstTensorUse& u : uses) {
            const uint32_t t = *u.id;
            // An id beyond the count the tables were sized for still gets a slot, and both tables
            // grow together so that one bounds check serves for both.
            if (t >= uses_.size()) {
                TZ_TRY(uses_.resize(size_t(t) + 1));
                TZ_TRY(has_use_.resize(size_t(t) + 1));
            }
            Use& use = uses_[t];
            if (!has_use_[t]) {
                has_use_[t] = 1;
                // last_write starts at 0, which is also a real position, so it carries meaning
                // only when writes is not 0. Readers of the summary have to test writes first.
                use = Use{0, 0, i, i, 0, list};
            } else if (!use.list) {
                continue;
            } else if (*use.list != list) {
                use.list.reset();
                continue;
            } else {
                use.first_touch = std::min(use.first_touch, i);
                use.last_touch = std::max(use.last_touch, i);
            }
            // Uses are counted per operand, not per step: an addition of a tensor to itself counts
            // two reads. An access that is neither purely read nor purely write raises both
            // counters.
            if (u.access != Access::write) ++use.reads;
            if (u.access != Access::read) {
                ++use.writes;
                use.last_write = std::max(use.last_write, i);
            }
        }
    }
    return ok();
}

// The lambda gathers each early return into one status, so a failure at any stage releases the
// tables in a single place. The other lists are noted as well as the edited one, since confined()
// can only rule out outside uses if they were recorded.
Status Editor::init(std::span<const uint32_t> owned) noexcept {
    Status s = [&]() -> Status {
        for (uint32_t id : owned) TZ_TRY(owned_.insert(id));
        any_owned_ = !owned.empty();
        // Sized once: grown one id at a time the tables are copied per new id.
        TZ_TRY(uses_.resize(mgr_->tensorCount()));
        TZ_TRY(has_use_.resize(mgr_->tensorCount()));
        TZ_TRY(note(prog_->steps, 0));
        for (size_t b = 0; b < prog_->blocks.size(); ++b) TZ_TRY(note(prog_->blocks[b].steps, b + 1));
        TZ_TRY(drop_.resize(steps_->size()));
        return ok();
    }();
    if (!s) deinit();
    return s;
}

// Null means that no step named the id when the summary was taken. The pointer refers into the
// table and the summary is not updated by later edits of the steps.
const Use* Editor::use(uint32_t id) const noexcept {
    return id < has_use_.size() && has_use_[id] ? &uses_[id] : nullptr;
}

// A tensor that no step names is not confined either, so a true result also guarantees that
// use(id) is not null. Callers dereference it on that basis.
bool Editor::confined(uint32_t id) const noexcept {
    const Use* u = use(id);
    return u && u->list && *u->list == list_;
}

// A tensor without a recorded placement counts as being on the program's default target.
bool Editor::onHost(uint32_t id) const noexcept {
    const Result<Placement> p = prog_->placementOf(id);
    return (p ? *p : prog_->target).backend == BackendKind::cpu;
}

bool Editor::isOutput(uint32_t id) const noexcept {
    return std::find(prog_->outputs.begin(), prog_->outputs.end(), id) != prog_->outputs.end();
}

static bool names(const Step& s, uint32_t id) noexcept {
    ConstTensorUses uses = tensorUses(s);
    for (const ConstTensorUse& u : uses)
        if (*u.id == id) return true;
    return false;
}

// Finds the one step that reads v after step p wrote it, or nothing if v is visible elsewhere: not
// owned, a program output, or used in another list. With a write at 4 and a read at 6, the summary
// holds writes 1, last_write 4, first_touch 4 and reads 1, and the scan over 5 and 6 returns 6.
std::optional<size_t> Editor::soleReader(uint32_t v, size_t p) const noexcept {
    if (!owned_.contains(v) || isOutput(v)) return std::nullopt;
    const Use* u = use(v);
    if (!u || !u->list || *u->list != list_) return std::nullopt;
    if (u->writes != 1 || u->last_write != p || u->reads != 1 || u->first_touch != p) return std::nullopt;
    // No step past the last touch names it.
    const size_t end = std::min(u->last_touch + 1, steps_->size());
    for (size_t j = p + 1; j < end; ++j)
        if (names((*steps_)[j].op, v)) return j;
    // Reached when the single read and the single write belong to step p itself, as with a
    // read-write operand: no later step names v.
    return std::nullopt;
}

// Only marks the step. Repeated calls for one index count once, which keeps dropped_ equal to the
// number of marks that commit subtracts when it reserves.
void Editor::kill(size_t i) noexcept {
    if (i >= drop_.size() || drop_[i]) return;
    drop_[i] = 1;
    ++dropped_;
}

// Builds the shortened list aside and moves it in at the end, so a failed allocation leaves the
// old steps in place. Afterwards the use summary still holds the old positions, so another pass
// over the list needs a new Editor.
Status Editor::commit() noexcept {
    if (dropped_ == 0) return ok();
    Vec<PlacedStep> kept(*gpa_);
    TZ_TRY(kept.reserve(steps_->size() - dropped_));
    for (size_t i = 0; i < steps_->size(); ++i)
        if (!drop_[i]) TZ_TRY(kept.push((*steps_)[i]));
    *steps_ = std::move(kept);
    drop_.clear();
    TZ_TRY(drop_.resize(steps_->size()));
    dropped_ = 0;
    return ok();
}

// ---- conditions -----------------------------------------------------------------

bool sameTiling(const TiledTensor& a, const TiledTensor& b) noexcept {
    return std::ranges::equal(a.tile_shape, b.tile_shape) && std::ranges::equal(a.tile_counts, b.tile_counts);
}

// Looks for the innermost dimension that is split; the dimensions outside it must then have tile
// size 1. For shape {4, 6}, tiles {1, 3} and {2, 6} pass, while {2, 3} fails because a tile would
// take half of two separate rows. An unsplit tensor passes, as does one of rank 0.
bool rowMajorChunked(const TiledTensor& t) noexcept {
    const size_t r = t.shape.size();
    for (size_t k = r; k-- > 0;) {
        if (t.tile_shape[k] >= t.shape[k]) continue;
        if (k == 0) return true;
        for (size_t j = 0; j < k; ++j)
            if (t.tile_shape[j] != 1) return false;
        return true;
    }
    return true;
}

// The merged step runs where the consumer stood, so the producer's inputs must still hold the same
// values there. Both steps must share a placement and have no host operands.
bool movable(const Editor& ed, const PlacedStep& producer, const PlacedStep& consumer,
             std::span<const uint32_t> producer_inputs, uint32_t consumer_out, size_t producer_index) noexcept {
    if (!(producer.placement == consumer.placement)) return false;
    if (producer.host_operands != 0 || consumer.host_operands != 0) return false;
    for (uint32_t x : producer_inputs) {
        // Otherwise the merged step would write its result over a tensor it is still reading.
        if (x == consumer_out) return false;
        // A use in another list has no position comparable with producer_index, so a write there
        // could not be ordered against the move.
        if (!ed.confined(x)) return false;
        const Use* u = ed.use(x);
        // Rejects a write anywhere after the producer, even one past the consumer. This is
        // stricter than the move needs but takes only one comparison. Inputs that no step writes
        // pass.
        if (u->writes != 0 && u->last_write > producer_index) return false;
    }
    return true;
}

namespace {

// Turns a failed lookup into null, which the checks below treat as a reason not to rewrite.
const TiledTensor* record(const StorageManager& mgr, uint32_t id) noexcept {
    auto r = mgr.getConst(id);
    return r ? *r : nullptr;
}

bool sameShape(const TiledTensor& a, const TiledTensor& b) noexcept {
    return a.rank == b.rank && std::ranges::equal(a.shape, b.shape);
}

bool fusableAddNorm(StorageManager& mgr, uint32_t o_id, uint32_t r_id, uint32_t gamma_id) noexcept {
    const TiledTensor* o = record(mgr, o_id);
    const TiledTensor* r = record(mgr, r_id);
    const TiledTensor* gamma = record(mgr, gamma_id);
    if (!o || !r || !gamma) return false;
    if (o->dtype != DType::f32 || r->dtype != DType::f32) return false;
    if (!sameShape(*o, *r) || !sameTiling(*o, *r)) return false;
    // These rank checks must come before back() and tile_shape[0] are read.
    if (gamma->shape.size() != 1 || o->shape.empty()) return false;
    const size_t d = o->shape.back();
    // Neither gamma nor the last dimension of the output may be split. With d = 512, an output
    // tiled {2, 512} and a gamma tile of 512 pass; an output tiled {2, 256} does not.
    return gamma->tile_shape[0] == d && o->tile_shape.back() == d;
}

bool fusableGate(StorageManager& mgr, uint32_t o_id, uint32_t x_id, uint32_t y_id) noexcept {
    const TiledTensor* o = record(mgr, o_id);
    const TiledTensor* x = record(mgr, x_id);
    const TiledTensor* y = record(mgr, y_id);
    if (!o || !x || !y) return false;
    if (o->dtype != DType::f32 || x->dtype != DType::f32 || y->dtype != DType::f32) return false;
    // Comparing o with x and x with y is enough to make all three shapes equal.
    if (!sameShape(*o, *x) || !sameShape(*x, *y)) return false;
    return sameTiling(*o, *x) && sameTiling(*o, *y);
}

// The end of the last tile when every tile starts where the one before it
// ends (no alignment gap); nothing otherwise.
std::optional<size_t> packedEnd(const TiledTensor& t) noexcept {
    size_t end = 0;
    for (size_t i = 0; i < t.tile_offsets.size(); ++i) {
        // Offsets 0, 64, 128 with lengths of 64 give 192; offsets 0, 128 with the same lengths
        // give nothing, because bytes 64 to 127 belong to no tile.
        if (t.tile_offsets[i] != end) return std::nullopt;
        end += t.tile_lens[i];
    }
    return end;
}

// Host tensors live in one buffer each, so two tilings whose tiles are packed
// row-major chunks hold the same bytes whatever their tile counts; device
// tensors keep a buffer per tile and must match tile for tile.
bool layoutsIdentical(const TiledTensor& a, const TiledTensor& b, bool host) noexcept {
    if (a.dtype != b.dtype || !rowMajorChunked(a) || !rowMajorChunked(b)) return false;
    if (std::ranges::equal(a.tile_lens, b.tile_lens) && std::ranges::equal(a.tile_offsets, b.tile_offsets))
        return true;
    // Past this point the tiles differ, which only a single host buffer tolerates. For example, 24
    // bytes packed as two tiles of 12 or as three of 8 both end at 24 and count as identical.
    if (!host) return false;
    const std::optional<size_t> ea = packedEnd(a), eb = packedEnd(b);
    return ea && eb && *ea == *eb;
}

// A reshape whose destination tiles hold its source tiles one for one (the
// tiling regroupTile gives), tile for tile at the same bytes.
bool regroupedAlike(const TiledTensor& d, const TiledTensor& s) noexcept {
    // The rank limit keeps the span below within the eight-element array.
    if (d.dtype != s.dtype || d.shape.size() > 8) return false;
    uint64_t tile[8];
    if (!regroupTile(s.shape, s.tile_shape, d.shape, std::span<uint64_t>(tile, d.shape.size()))) return false;
    return std::ranges::equal(std::span<const uint64_t>(tile, d.shape.size()), d.tile_shape) &&
           std::ranges::equal(d.tile_lens, s.tile_lens) && std::ranges::equal(d.tile_offsets, s.tile_offsets);
}

// Whether the step names a tensor other than `d` that is `root` or a view of it.
bool namesOtherView(const Step& st, uint32_t d, uint32_t root, const TensorAliasMap& alias) noexcept {
    for (const ConstTensorUse& u : tensorUses(st)) {
        const uint32_t t = *u.id;
        // An id without an alias yields an empty optional, which never equals root, so the root
        // itself needs its own comparison.
        if (t != d && (t == root || alias.get(t) == root)) return true;
    }
    return false;
}

bool eligible(Editor& ed, const TensorAliasMap& alias, size_t i, uint32_t d, uint32_t s, bool reshape) noexcept {
    // A destination already in the map is refused, so an existing alias is not replaced by
    // another.
    if (d == s || !ed.isOwned(d) || !ed.isOwned(s) || ed.isOutput(d) || alias.contains(d)) return false;
    // A view may read a host output: the output keeps its own storage, which
    // then lives to the end of the run. (An output is read through its own
    // record after the run, so it is never made a view itself.)
    const bool host = ed.onHost(d) && ed.onHost(s);
    if (ed.isOutput(s) && !host) return false;
    const TiledTensor* dt = record(ed.mgr(), d);
    const TiledTensor* st = record(ed.mgr(), s);
    if (!dt || !st || !(layoutsIdentical(*dt, *st, host) || (reshape && regroupedAlike(*dt, *st)))) return false;
    if (!ed.confined(d) || !ed.confined(s)) return false;
    const Use* du = ed.use(d);
    const Use* su = ed.use(s);
    // The copy must be the only write of d and nothing may name d before it: after elision d has
    // the source's bytes from the start, not from step i on.
    if (du->writes != 1 || du->last_write != i || du->first_touch < i) return false;
    // A later write to the source would show through d, which was meant to keep the value copied
    // at step i.
    if (su->writes != 0 && su->last_write > i) return false;
    // No later step may name d beside another tensor of the same storage:
    // the source, or another view of it (two views of one value read by one
    // step).
    const uint32_t root = alias.get(s).value_or(s);
    const Vec<PlacedStep>& steps = ed.steps();
    const size_t end = std::min(du->last_touch + 1, steps.size());
    // For instance, with d a reshape of s, a later step taking both s and d as operands keeps the
    // copy.
    for (size_t j = i + 1; j < end; ++j)
        if (names(steps[j].op, d) && namesOtherView(steps[j].op, d, root, alias)) return false;
    return true;
}

}  // namespace

// ---- passes ------------------------------------------------------------------------

size_t fuseAddNorm(Editor& ed) noexcept {
    Vec<PlacedStep>& steps = ed.steps();
    // The editor may already hold marks, so the result is the difference rather than the total.
    const size_t before = ed.dropped();
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].op.tag != StepTag::RMSNormTiled) continue;
        const StepRMSNormTiled norm = steps[i].op.rms_norm_tiled;
        // A norm step holds one residual, so one that already has it cannot take another addition.
        if (norm.residual) continue;
        auto j = ed.soleReader(norm.out, i);
        if (!j) continue;
        PlacedStep& cons = steps[*j];
        if (cons.op.tag != StepTag::ElemwiseBinaryTiled) continue;
        const StepElemwiseBinaryTiled add = cons.op.elemwise_binary_tiled;
        if (add.op != ElemwiseBinaryOp::add || add.broadcast.kind != ElementwiseBroadcastKind::identical) continue;
        // Addition commutes, so the norm may stand on either side. The other operand is left out
        // of the movable() inputs because the consumer already reads it at this same position.
        const uint32_t r = add.a == norm.out ? add.b : add.a;
        if (r == norm.out) continue;
        const uint32_t inputs[] = {norm.x, norm.gamma, norm.beta};
        if (!movable(ed, steps[i], cons, inputs, add.out, i)) continue;
        if (!fusableAddNorm(ed.mgr(), add.out, r, norm.gamma)) continue;
        // n = norm(x) followed by o = n + r becomes o = norm(x) + r in the consumer's slot. No
        // remaining step then names n.
        cons.op = StepRMSNormTiled{
            .out = add.out, .x = norm.x, .gamma = norm.gamma, .beta = norm.beta, .eps = norm.eps, .residual = r};
        ed.kill(i);
    }
    return ed.dropped() - before;
}

size_t fuseGate(Editor& ed) noexcept {
    Vec<PlacedStep>& steps = ed.steps();
    const size_t before = ed.dropped();
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].op.tag != StepTag::UnaryTiled) continue;
        const StepUnaryTiled un = steps[i].op.unary_tiled;
        auto j = ed.soleReader(un.out, i);
        if (!j) continue;
        PlacedStep& cons = steps[*j];
        if (cons.op.tag != StepTag::ElemwiseBinaryTiled) continue;
        StepElemwiseBinaryTiled mul = cons.op.elemwise_binary_tiled;
        if (mul.op != ElemwiseBinaryOp::mul || mul.broadcast.kind != ElementwiseBroadcastKind::identical) continue;
        // The multiplication may have the unary result on either side, but in the fused step
        // operand a is the activation's input and b the plain factor. So s = act(u), o = y·s
        // becomes a = u, b = y.
        const uint32_t y = mul.a == un.out ? mul.b : mul.a;
        if (y == un.out) continue;
        const uint32_t inputs[] = {un.a};
        if (!movable(ed, steps[i], cons, inputs, mul.out, i)) continue;
        if (!fusableGate(ed.mgr(), mul.out, un.a, y)) continue;
        // The new operation also keeps this step from being matched again, since a second unary
        // feeding it would look for a plain mul.
        mul.op = ElemwiseBinaryOp::gate;
        mul.act = un.op;
        mul.a = un.a;
        mul.b = y;
        mul.broadcast.kind = ElementwiseBroadcastKind::identical;
        cons.op = mul;
        ed.kill(i);
    }
    return ed.dropped() - before;
}

Status elide(Editor& ed, TensorAliasMap& alias) noexcept {
    // Without owned tensors no destination can qualify, so the scan is skipped.
    if (!ed.anyOwned()) return ok();
    Vec<PlacedStep>& steps = ed.steps();
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i].op;
        uint32_t d, s;
        if (st.tag == StepTag::ReTileCopyScalar) {
            d = st.retile_copy_scalar.dst;
            s = st.retile_copy_scalar.src;
        } else if (st.tag == StepTag::ReshapeScalar) {
            d = st.reshape_scalar.dst;
            s = st.reshape_scalar.src;
        } else {
            continue;
        }
        // Only a reshape may also match through regrouped tiles; a re-tiling copy needs identical
        // layouts.
        if (!eligible(ed, alias, i, d, s, st.tag == StepTag::ReshapeScalar)) continue;
        // Aliases point straight at the root, not at another view. If b is a reshape of a and c a
        // reshape of b, the forward scan records b → a and then c → a.
        const uint32_t root = alias.get(s).value_or(s);
        // Later steps go on naming d, so this entry is the only link to the storage that holds its
        // data once the copy is gone. It is stored before the step is marked, so a failed
        // insertion does not lose the copy.
        TZ_TRY(alias.put(d, root));
        ed.kill(i);
    }
    return ok();
}

// ---- sibling products --------------------------------------------------------------

namespace {

// Steps past a product searched for a later one of its A (gate, its SiLU,
// up: one between), and how many join it (the CPU runs at most four as one).
constexpr size_t kSiblingSearch = 4;
// Together with the product they join, three make a group of four.
constexpr size_t kSiblingsMoved = 3;

// The tensor whose storage `id` uses (itself unless it borrows).
uint32_t storageOf(const StorageManager& mgr, uint32_t id) noexcept {
    const Result<uint32_t> b = mgr.backingId(id);
    return b ? *b : id;
}

// Products the CPU runs as one job with their siblings (the dispatcher's
// groupableProduct and its routes): one row by quantized weights (a decoding
// step; the routes also join up to four rows, left where they are) or several
// rows of a batched product by f16 ones (a prompt). Moving others would only
// keep more outputs alive.
bool joinsJobs(const StorageManager& mgr, const StepMatMulTiled& s) noexcept {
    const TiledTensor* b = record(mgr, s.b);
    const TiledTensor* c = record(mgr, s.c);
    if (!b || !c || c->rank < 2) return false;
    // The second-last dimension counts rows. By quantized weights an output of {1, 512} qualifies
    // and {16, 512} does not; by f16 weights {2, 16, 512} qualifies but {16, 512} lacks the batch
    // dimension.
    const bool one_row = c->shape[c->rank - 2] == 1;
    if (b->dtype == DType::q8_0 || b->dtype == DType::q4_0) return one_row;
    return b->dtype == DType::f16 && c->rank >= 3 && !one_row;
}

// Whether `later` may run before `early`: neither writes storage the other names.
bool commute(const StorageManager& mgr, const Step& early, const Step& later) noexcept {
    // Ids are compared by backing storage, so a write through a borrowing tensor conflicts with a
    // read of its owner. Two reads of the same storage do not conflict.
    for (const ConstTensorUse& u : tensorUses(early))
        for (const ConstTensorUse& v : tensorUses(later))
            if ((u.access != Access::read || v.access != Access::read) &&
                storageOf(mgr, *u.id) == storageOf(mgr, *v.id))
                return false;
    return true;
}

}  // namespace

// Gathers siblings directly behind each product. From P0 X P1 Y P2, with all products reading one
// A and nothing conflicting, P1 moves to slot 1 and P2 to slot 2, giving P0 P1 P2 X Y and a result
// of 2.
size_t hoistSiblingProducts(const StorageManager& mgr, Vec<PlacedStep>& steps) noexcept {
    size_t moved = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const PlacedStep& first = steps[i];
        if (first.op.tag != StepTag::MatMulTiled || !joinsJobs(mgr, first.op.matmul_tiled)) continue;
        const uint32_t a = first.op.matmul_tiled.a;
        // `at` is the slot just behind the group and so the next sibling's destination. Rotations
        // start there, which leaves steps[i], and the reference to it, untouched.
        size_t at = i + 1, taken = 0;
        const size_t end = std::min(steps.size(), i + 1 + kSiblingSearch);
        // A control step ends the search, so no product moves across one.
        for (size_t j = at; j < end && taken < kSiblingsMoved && !isControlStep(steps[j].op.tag); ++j) {
            const PlacedStep& s = steps[j];
            if (s.op.tag != StepTag::MatMulTiled || s.op.matmul_tiled.a != a || !joinsJobs(mgr, s.op.matmul_tiled))
                continue;
            if (!(s.placement == first.placement) || s.host_operands != 0) continue;
            bool free = true;
            // Only the steps that the sibling would jump over are tested; it stays behind the
            // members already gathered.
            for (size_t k = at; k < j && free; ++k) free = commute(mgr, steps[k].op, s.op);
            if (!free) continue;
            if (j != at) {
                // Brings step j to slot `at` and shifts the steps between back by one, keeping
                // their relative order. A sibling already in that slot joins the group but is not
                // counted as moved.
                std::rotate(steps.begin() + at, steps.begin() + j, steps.begin() + j + 1);
                ++moved;
            }
            ++at, ++taken;
        }
        // The next search starts past the group: its members are taken.
        i = at - 1;
    }
    return moved;
}

namespace {

size_t listCount(const ExecutableProgram& prog) noexcept { return prog.blocks.size() + 1; }

}  // namespace

Result<size_t> fuseSteps(Allocator& gpa, StorageManager& mgr, ExecutableProgram& prog,
                         std::span<const uint32_t> owned, Pass pass) noexcept {
    size_t total = 0;
    for (size_t list = 0; list < listCount(prog); ++list) {
        // Each list gets a new Editor because the commits change positions and uses. On a failure,
        // lists committed earlier stay edited.
        Editor ed(gpa, mgr, prog, list);
        TZ_TRY(ed.init(owned));
        total += pass == Pass::add_norm ? fuseAddNorm(ed) : fuseGate(ed);
        TZ_TRY(ed.commit());
    }
    return total;
}

Status stepPasses(Allocator& gpa, StorageManager& mgr, ExecutableProgram& prog, std::span<const uint32_t> owned,
                  PassSet passes, TensorAliasMap& view_alias) noexcept {
    size_t fused = 0;
    if (passes.has(Pass::add_norm)) fused += TZ_TRY(fuseSteps(gpa, mgr, prog, owned, Pass::add_norm));
    if (passes.has(Pass::gate)) fused += TZ_TRY(fuseSteps(gpa, mgr, prog, owned, Pass::gate));
    // A fusion leaves the producer's old output named by no step, which is why pruning is needed
    // only when something was dropped.
    if (fused > 0) TZ_TRY(placement::pruneOrphaned(gpa, prog));
    if (passes.has(Pass::sibling_products)) {
        hoistSiblingProducts(mgr, prog.steps);
        for (Block& b : prog.blocks) hoistSiblingProducts(mgr, b.steps);
    }
    // This has to follow the hoisting: commute() consults the storage manager and not view_alias,
    // so it would miss conflicts between a new view and its source, and moving steps afterwards
    // would undo the position checks made in eligible().
    if (passes.has(Pass::alias_views)) {
        for (size_t list = 0; list < listCount(prog); ++list) {
            Editor ed(gpa, mgr, prog, list);
            TZ_TRY(ed.init(owned));
            TZ_TRY(elide(ed, view_alias));
            TZ_TRY(ed.commit());
        }
    }
    return ok();
}

}  // namespace tazu::opt
