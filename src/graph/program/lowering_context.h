// The state lowering shares across one compilation: which stored tensor holds
// each graph value, and which tensors the compilation created. Also the one
// way steps join a step list (after the step check), and the compiler's trace
// line builder.
//
// Trace lines go to standard error only while TAZU_TRACE is on, read at the
// moment each line would be written; every line is built first and written
// whole. Lines continuing a failure report start with two spaces and no tag.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/types.h"
#include "core/errors.h"
#include "graph/program/id_table.h"
#include "graph/tile_policy.h"
#include "runtime/executable_program.h"
#include "core/vec.h"

namespace tazu {

class StorageManager;

namespace allocation {

// The tensors the node being lowered has taken as its operands so far (and,
// while a node lowers a region, those of the nodes around it). Taking one
// pins its tiling: a reshape's output is re-tiled in place only while no
// operand holds it, since one value read twice by a step (matmul(r, r) of a
// reshape r) would otherwise change under the operand taken first. Beyond
// the room here every tensor counts as pinned.
struct OperandPins {
    static constexpr size_t kRoom = 32;
    struct Mark {
        size_t count;
        bool overflowed;
    };

    void pin(uint32_t tensor) noexcept {
        if (count < kRoom) ids[count++] = tensor;
        else overflowed = true;
    }
    bool pinned(uint32_t tensor) const noexcept {
        if (overflowed) return true;
        for (size_t i = 0; i < count; ++i)
            if (ids[i] == tensor) return true;
        return false;
    }
    Mark mark() const noexcept { return {count, overflowed}; }
    void release(Mark m) noexcept {
        count = m.count;
        overflowed = m.overflowed;
    }

    uint32_t ids[kRoom] = {};
    size_t count = 0;
    bool overflowed = false;
};

// One per compilation. The value tables and the owned list belong to the
// compiler driver; the context only refers to them.
struct Context {
    Allocator* allocator = nullptr;
    StorageManager* mgr = nullptr;
    TilePolicy policy;
    // Element v names the tensor of value v when value_has_tensor[v] is set.
    std::span<uint32_t> value_tensor;
    std::span<bool> value_has_tensor;
    // Values bound to a weight that no step of the program writes; a new
    // tiling of one is made once, kept in the derived table and shared by
    // plans instead of being copied at every run. May be empty. A loop
    // clears its carried values' marks while its body is lowered: there
    // they name the loop's own tensors, which every iteration writes.
    std::span<bool> value_constant;
    // The program's output values. May be empty.
    std::span<const uint32_t> outputs;
    // Output value -> its latest host copy that becomes a view of the output
    // (the value keeps naming its producer's tensor), so operands asking for
    // that tiling again share the copy. Without it outputs are copied as
    // any value is.
    IdMap* output_views = nullptr;
    // Where the program runs; derived tilings are kept per device.
    DeviceRef device = kHostDevice;
    // Every tensor this compilation creates, in creation order.
    Vec<uint32_t>* owned_tensors = nullptr;
    // Optional: one mark per tensor id for `owns`, brought up to date with
    // owned_tensors as it grows, so the question costs no walk of the list.
    Vec<uint8_t>* owned_marks = nullptr;
    mutable size_t owned_marked = 0;
    OperandPins pins;

    // The value's tensor when it has one (shape and tiling are not compared),
    // otherwise a new metadata-only tensor recorded for the value. A value
    // outside the tables is InvalidArgument.
    Result<uint32_t> ensureValueTensor(uint32_t value, DType dtype, std::span<const uint64_t> shape,
                                       std::span<const uint64_t> tile, uint8_t quant_axis = 0) noexcept;
    // A new tensor with geometry only (no data, host device reference), added
    // to owned_tensors. If the id cannot be recorded the tensor's data is
    // released and the result is OutOfMemory.
    Result<uint32_t> allocTensor(DType dtype, std::span<const uint64_t> shape, std::span<const uint64_t> tile,
                                 uint8_t quant_axis = 0) noexcept;

    // The value's tensor, if any (nothing for a value outside the tables).
    std::optional<uint32_t> tensorOf(uint32_t value) const noexcept;
    // Points the value at `tensor`; a value outside the tables is InvalidArgument.
    Status setValueTensor(uint32_t value, uint32_t tensor) noexcept;
    bool isConstant(uint32_t value) const noexcept {
        return value < value_constant.size() && value_constant[value];
    }
    bool isOutput(uint32_t value) const noexcept {
        for (uint32_t v : outputs)
            if (v == value) return true;
        return false;
    }
    // True when the compilation created `tensor`.
    bool owns(uint32_t tensor) const noexcept;
};

// The value's tensor for an operand a step takes as it is; InvalidArgument
// when the value has none.
Result<uint32_t> ensureAnyTensor(const Context& ctx, uint32_t value) noexcept;

// A negative axis has the rank added; the result lies in [0, rank). Rank 0 or
// an axis outside is InvalidArgument.
Result<uint32_t> normalizeAxis(int64_t axis, uint64_t rank) noexcept;

// Runs the step check and appends the step (no host operands, cpu placement)
// only when it passes. A refused step returns the check's error and, with
// TAZU_TRACE on, describes the step's operands on standard error.
Status appendStepChecked(Allocator& allocator, const StorageManager& mgr, Vec<PlacedStep>& steps,
                         const Step& step) noexcept;

// One line describing a stored tensor under `label` (or that the id is
// unknown), written only while TAZU_TRACE is on.
void debugDumpTensorMeta(const StorageManager& mgr, uint32_t id, const char* label) noexcept;

// Whether compiler trace lines are wanted right now.
bool traceEnabled() noexcept;

// A diagnostic line built in a fixed buffer and written whole. Text beyond
// the buffer is cut.
class TraceLine {
public:
    TraceLine& text(const char* s) noexcept;
    TraceLine& num(uint64_t v) noexcept;
    // "{ 1, 2 }"; an empty array prints "{  }".
    TraceLine& extents(std::span<const uint64_t> xs) noexcept;
    // The element type's name, or "null" when absent.
    TraceLine& dtype(std::optional<DType> t) noexcept;
    // Writes the line under the standard-error lock (no newline is added).
    void write() const noexcept;
    std::span<const char> view() const noexcept { return {buf_, len_}; }

private:
    char buf_[1024];
    size_t len_ = 0;
};

}  // namespace allocation
}  // namespace tazu
