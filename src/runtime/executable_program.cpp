/*
 * Looks up where a tensor lives and checks a compiled program's steps against that table.
 * validatePlacements passes the top-level steps and then each block to validateStepList, which
 * asks placementOf about the tensors a step names and returns at the first error. The lookup
 * relies on tensor_placements being in ascending id order.
 */
#include "runtime/executable_program.h"

namespace tazu {

Result<Placement> ExecutableProgram::placementOf(uint32_t id) const noexcept {
    size_t lo = 0;
    size_t hi = tensor_placements.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        uint32_t key = tensor_placements[mid].id;
        if (key == id) return tensor_placements[mid].placement;
        // With ids 2, 5, 7, 9 and a search for 6, mid 2 (7) sets hi to 2, mid 1 (5) sets lo to 2,
        // and the loop ends without a match.
        if (key < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return fail(Error::MissingPlacement);
}

Status ExecutableProgram::validateStepList(std::span<const PlacedStep> list) const noexcept {
    for (const PlacedStep& ps : list) {
        if (ps.op.tag == StepTag::Transfer) {
            const StepTransfer& t = ps.op.transfer;
            // A transfer must be placed at its destination; its source may be elsewhere, so the
            // general write rule below is skipped.
            TZ_ENSURE(t.destination == ps.placement, Error::PlacementMismatch);
            Placement src = TZ_TRY(placementOf(t.src));
            Placement dst = TZ_TRY(placementOf(t.dst));
            TZ_ENSURE(t.source == src && t.destination == dst, Error::PlacementMismatch);
            continue;
        }
        ConstTensorUses uses = tensorUses(ps.op);
        for (size_t i = 0; i < uses.len; ++i) {
            // Looked up even for plain reads, so an operand without a table entry fails here.
            Placement where = TZ_TRY(placementOf(*uses.items[i].id));
            if (ps.readsOperandOnHost(i)) {
                TZ_ENSURE(where.backend == BackendKind::cpu, Error::PlacementMismatch);
            } else if (uses.items[i].access != Access::read) {
                // A write must land where the step runs; reads may cross.
                TZ_ENSURE(where == ps.placement, Error::MissingTransfer);
            }
        }
    }
    return ok();
}

Status ExecutableProgram::validatePlacements() const noexcept {
    TZ_TRY(validateStepList({steps.data(), steps.size()}));
    for (const Block& b : blocks) TZ_TRY(validateStepList({b.steps.data(), b.steps.size()}));
    return ok();
}

void ExecutableProgram::deinit() noexcept {
    steps.reset();
    blocks.reset();  // each block's steps, then the array
    outputs.reset();
    tensor_placements.reset();
    owned_tensors.reset();
    workspace_slots.reset();  // each slot's members and capacities, then the array
    // Cleared with the slots so the total doesn't outlive them.
    workspace_bytes = 0;
}

}  // namespace tazu
