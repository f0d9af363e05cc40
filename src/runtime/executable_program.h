// The compiled, placed form of a graph: top-level steps, the blocks of If
// branches and Loop bodies, the program's outputs, where every tensor lives,
// which tensors the compiler created, and the shared workspace slots.
//
// The program owns its arrays and nothing else: the tensors named by id, the
// workspace storage and the owned tensors live in the storage manager and
// are released by the program's holder. Immutable once compiled; executors
// only read it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "core/types.h"
#include "core/errors.h"
#include "runtime/step.h"
#include "core/vec.h"

namespace tazu {

struct PlacedStep {
    // Bit i: operand i (tensorUses order) is read from host memory although
    // the step may run elsewhere. Only operands 0..63 can be marked.
    uint64_t host_operands = 0;
    Step op;
    Placement placement;

    bool readsOperandOnHost(size_t i) const noexcept { return i <= 63 && ((host_operands >> i) & 1u) != 0; }
};

// The steps of one If branch or Loop body, in execution order.
struct Block {
    Vec<PlacedStep> steps;

    Block() noexcept = default;
    explicit Block(Allocator& a) noexcept : steps(a) {}
};

struct TensorPlacement {
    uint32_t id = 0;
    Placement placement;
};

struct WorkspaceSlot {
    Vec<uint32_t> members;        // tensors sharing the slot
    Vec<size_t> tile_capacities;  // per-tile byte capacities
    size_t host_bytes = 0;
    uint32_t owner = 0;  // tensor that owns the slot's storage
    Placement placement;
    bool preserve_contents = false;

    WorkspaceSlot() noexcept = default;
    explicit WorkspaceSlot(Allocator& a) noexcept : members(a), tile_capacities(a) {}
    WorkspaceSlot(WorkspaceSlot&&) noexcept = default;
    WorkspaceSlot& operator=(WorkspaceSlot&&) noexcept = default;
    // Members first, then capacities.
    ~WorkspaceSlot() {
        members.reset();
        tile_capacities.reset();
    }
};

struct ExecutableProgram {
    // Owns every array below, nested ones included (each Vec is made over it).
    Allocator* allocator = nullptr;
    Vec<PlacedStep> steps;
    Vec<Block> blocks;  // If branches and Loop bodies, by index from those steps
    Vec<uint32_t> outputs;
    Vec<TensorPlacement> tensor_placements;  // ascending id
    Vec<uint32_t> owned_tensors;             // tensors the compiler created
    Vec<WorkspaceSlot> workspace_slots;
    size_t workspace_bytes = 0;
    Placement target;
    // Bytes of the products' B operands (their weights, mostly), worked out
    // by the CPU backend on the program's first run; UINT64_MAX until then.
    // Read and written through atomic_ref: runs may share the program.
    mutable uint64_t product_b_bytes = UINT64_MAX;

    ExecutableProgram() noexcept = default;
    explicit ExecutableProgram(Allocator& a) noexcept
        : allocator(&a), steps(a), blocks(a), outputs(a), tensor_placements(a), owned_tensors(a),
          workspace_slots(a) {}
    ExecutableProgram(const ExecutableProgram&) = delete;
    ExecutableProgram& operator=(const ExecutableProgram&) = delete;
    ExecutableProgram(ExecutableProgram&&) noexcept = default;
    ExecutableProgram& operator=(ExecutableProgram&&) noexcept = default;
    ~ExecutableProgram() { deinit(); }

    // Binary search of tensor_placements; MissingPlacement when absent.
    Result<Placement> placementOf(uint32_t id) const noexcept;
    // Checks one step list against the placement table: MissingPlacement,
    // PlacementMismatch or MissingTransfer at the first offending step.
    Status validateStepList(std::span<const PlacedStep> list) const noexcept;
    // The top-level steps, then every block in order; first failure wins.
    Status validatePlacements() const noexcept;
    // Frees the arrays: steps, each block's steps then blocks, outputs,
    // placements, owned tensors, each slot's members and capacities then the
    // slots. Empty arrays are not freed; safe to repeat.
    void deinit() noexcept;
};

}  // namespace tazu
