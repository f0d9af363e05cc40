/*
 * Keeps the table from graph values to tensor ids while a plan is built, creates the tensors'
 * metadata and adds steps to the plan. The two value arrays are read as a pair: an id counts only
 * where its flag is set. Tensors created through the context are also listed as owned, which is
 * how a lowering tells them from tensors bound by other means. A step's tensors have to be in the
 * storage manager before the step is appended, because it is validated against their records. When
 * tracing is on, a refused step is described on fixed-size text lines built without allocating.
 */
#include "graph/program/lowering_context.h"

#include <cstring>

#include "core/diag.h"
#include "core/env.h"
#include "graph/program/validate_step.h"
#include "storage/storage_manager.h"

namespace tazu::allocation {

// ---- Context ----------------------------------------------------------------

std::optional<uint32_t> Context::tensorOf(uint32_t value) const noexcept {
    if (value >= value_tensor.size() || value >= value_has_tensor.size()) return std::nullopt;
    if (!value_has_tensor[value]) return std::nullopt;
    return value_tensor[value];
}

// Replaces whatever tensor the value had and leaves owned_tensors alone, so a tensor bound this
// way counts as owned only if allocTensor created it.
Status Context::setValueTensor(uint32_t value, uint32_t tensor) noexcept {
    TZ_ENSURE(value < value_tensor.size() && value < value_has_tensor.size(), Error::InvalidArgument);
    value_tensor[value] = tensor;
    value_has_tensor[value] = true;
    return ok();
}

// Marks the ids appended to owned_tensors since the last call (all of them
// again after the list shrank); false without room for the marks.
static bool syncOwnedMarks(const Vec<uint32_t>& owned, Vec<uint8_t>& marks, size_t& marked) noexcept {
    // With 5 ids marked and only 3 left in the list, every mark is cleared and the 3 are marked
    // again; otherwise ids that were dropped would still read as owned.
    if (owned.size() < marked) {
        for (uint8_t& m : marks) m = 0;
        marked = 0;
    }
    for (; marked < owned.size(); ++marked) {
        const uint32_t id = owned[marked];
        // Marks are indexed by tensor id, so the array must reach the id itself: id 9 with 4 marks
        // reserves 6 more and resizes to 10. On failure `marked` stays at this entry, and the next
        // call resumes from it.
        if (id >= marks.size() &&
            (!marks.reserveMore(size_t(id) + 1 - marks.size()) || !marks.resize(size_t(id) + 1)))
            return false;
        marks[id] = 1;
    }
    return true;
}

// Answers from the marks once they have caught up with the list, which means this const call may
// write to them. Without marks, or without memory to grow them, it scans the list and gives the
// same answer more slowly. A context with no list owns nothing.
bool Context::owns(uint32_t tensor) const noexcept {
    if (!owned_tensors) return false;
    if (owned_marks && syncOwnedMarks(*owned_tensors, *owned_marks, owned_marked))
        return tensor < owned_marks->size() && (*owned_marks)[tensor];
    for (uint32_t id : *owned_tensors)
        if (id == tensor) return true;
    return false;
}

// Creates the tensor's metadata with the policy's tile alignment and records its id as owned.
Result<uint32_t> Context::allocTensor(DType dtype, std::span<const uint64_t> shape, std::span<const uint64_t> tile,
                                      uint8_t quant_axis) noexcept {
    TZ_ENSURE(mgr && owned_tensors, Error::InvalidArgument);
    TiledTensor::InitOptions opts;
    opts.tile_alignment = size_t(policy.tile_alignment);
    opts.quant_axis = quant_axis;
    const uint32_t id = TZ_TRY(mgr->createTiledTensorMetadata(dtype, shape, tile, opts));
    // An id that cannot be recorded is dropped from the manager again, so no tensor is left behind
    // that the owned list does not know.
    if (!owned_tensors->push(id)) {
        mgr->dropTensor(id);
        return fail(Error::OutOfMemory);
    }
    return id;
}

Result<uint32_t> Context::ensureValueTensor(uint32_t value, DType dtype, std::span<const uint64_t> shape,
                                            std::span<const uint64_t> tile, uint8_t quant_axis) noexcept {
    TZ_ENSURE(value < value_tensor.size() && value < value_has_tensor.size(), Error::InvalidArgument);
    // A value that already has a tensor keeps it, and the dtype, shape, tile and quant axis passed
    // in are ignored. A caller that depends on a certain tiling must check the record of the
    // returned id.
    if (value_has_tensor[value]) return value_tensor[value];
    const uint32_t id = TZ_TRY(allocTensor(dtype, shape, tile, quant_axis));
    value_tensor[value] = id;
    value_has_tensor[value] = true;
    return id;
}

// ---- helpers ------------------------------------------------------------------

Result<uint32_t> ensureAnyTensor(const Context& ctx, uint32_t value) noexcept {
    std::optional<uint32_t> t = ctx.tensorOf(value);
    TZ_ENSURE(t.has_value(), Error::InvalidArgument);
    return *t;
}

// Negative axes count from the end: for rank 4, -1 becomes 3, while -5 becomes -1 and is refused,
// as is 4. Rank 0 has no valid axis. The upper bound on rank keeps its cast to int64_t from
// turning negative.
Result<uint32_t> normalizeAxis(int64_t axis, uint64_t rank) noexcept {
    TZ_ENSURE(rank != 0 && rank <= uint64_t(INT64_MAX), Error::InvalidArgument);
    int64_t a = axis;
    if (a < 0) a += int64_t(rank);
    TZ_ENSURE(a >= 0 && uint64_t(a) < rank, Error::InvalidArgument);
    return uint32_t(a);
}

bool traceEnabled() noexcept { return env::flagEnabled("TAZU_TRACE"); }

// ---- trace lines ---------------------------------------------------------------

TraceLine& TraceLine::text(const char* s) noexcept {
    while (*s && len_ < sizeof buf_) buf_[len_++] = *s++;
    return *this;
}

// Digits are produced lowest first and copied out backwards: 305 is stored as 5, 0, 3. The
// do-while makes zero print as "0", and 24 chars exceed the 20 digits of the largest uint64_t.
// Like text(), it cuts the line off silently once the buffer is full.
TraceLine& TraceLine::num(uint64_t v) noexcept {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n && len_ < sizeof buf_) buf_[len_++] = tmp[--n];
    return *this;
}

TraceLine& TraceLine::extents(std::span<const uint64_t> xs) noexcept {
    text("{ ");
    for (size_t i = 0; i < xs.size(); ++i) {
        if (i) text(", ");
        num(xs[i]);
    }
    return text(" }");
}

TraceLine& TraceLine::dtype(std::optional<DType> t) noexcept { return text(t ? dtypeName(*t) : "null"); }

void TraceLine::write() const noexcept { diag::writeLocked(buf_, len_); }

// An unknown id gets a line of its own instead of an error, since a refused step may be refused
// for exactly that id.
void debugDumpTensorMeta(const StorageManager& mgr, uint32_t id, const char* label) noexcept {
    if (!traceEnabled()) return;
    TraceLine line;
    line.text("  ").text(label).text(": ");
    auto rec = mgr.getConst(id);
    if (!rec) {
        line.text("<invalid tensor id ").num(id).text(">\n").write();
        return;
    }
    const TiledTensor& t = **rec;
    line.text("id=").num(id).text(" dtype=").text(dtypeName(t.dtype)).text(" rank=").num(t.rank);
    line.text(" shape=").extents(t.shape).text(" tile_shape=").extents(t.tile_shape);
    line.text(" tile_counts=").extents(t.tile_counts).text(" quant_axis=").num(t.quant_axis).text("\n").write();
}

namespace {

struct Operand {
    const char* label;
    uint32_t id;
};

// The operands a refused step is described by, in the order they are dumped.
size_t dumpOperands(const Step& s, Operand (&out)[6]) noexcept {
    size_t n = 0;
    // Nothing here checks the bound of `out`. Attention is the largest case, with four fixed and
    // two optional operands filling all 6 slots; a case with more needs a larger array here and in
    // appendStepChecked.
    auto add = [&](const char* label, uint32_t id) { out[n++] = {label, id}; };
    switch (s.tag) {
        case StepTag::MatMulTiled:
            add("a", s.matmul_tiled.a);
            add("b", s.matmul_tiled.b);
            add("c", s.matmul_tiled.c);
            break;
        case StepTag::MatMulNTTiled:
            add("a", s.matmul_nt_tiled.a);
            add("b", s.matmul_nt_tiled.b);
            add("c", s.matmul_nt_tiled.c);
            break;
        case StepTag::AttentionTiled: {
            const StepAttentionTiled& at = s.attention_tiled;
            add("q", at.q);
            add("k", at.k);
            add("v", at.v);
            if (at.query_positions) add("query_positions", *at.query_positions);
            if (at.kv_lengths) add("kv_lengths", *at.kv_lengths);
            add("out", at.out);
            break;
        }
        case StepTag::GatherRowsTiled:
            add("table", s.gather_rows_tiled.table);
            add("indices", s.gather_rows_tiled.indices);
            add("out", s.gather_rows_tiled.out);
            break;
        case StepTag::GatherTiled:
            add("data", s.gather_tiled.data);
            add("indices", s.gather_tiled.indices);
            add("out", s.gather_tiled.out);
            break;
        case StepTag::RoPE1DTiled:
            add("x", s.rope1d_tiled.x);
            add("positions", s.rope1d_tiled.positions);
            add("out", s.rope1d_tiled.out);
            break;
        case StepTag::SequenceAppendTiled:
            add("cache", s.sequence_append_tiled.cache);
            add("new_kv", s.sequence_append_tiled.new_kv);
            add("end_index", s.sequence_append_tiled.end_index);
            break;
        // These steps list no operands, so a refusal shows just the failure line. Naming each tag
        // instead of using a default lets a compiler warn when a new one is not handled.
        case StepTag::ElemwiseBinaryTiled:
        case StepTag::UnaryTiled:
        case StepTag::SoftmaxTiled:
        case StepTag::Conv1DTiled:
        case StepTag::Conv2DTiled:
        case StepTag::LayerNormTiled:
        case StepTag::RMSNormTiled:
        case StepTag::RelPosMHATiled:
        case StepTag::ArgMax:
        case StepTag::TopK:
        case StepTag::ScatterRow:
        case StepTag::ReduceAll:
        case StepTag::ReduceAxis:
        case StepTag::ConcatScalar:
        case StepTag::CopyTiled:
        case StepTag::LSTMCellFused:
        case StepTag::If:
        case StepTag::Loop:
        case StepTag::RFFT:
        case StepTag::STFT:
        case StepTag::ReTileCopyScalar:
        case StepTag::ReshapeScalar:
        case StepTag::Transpose2DScalar:
        case StepTag::SliceNDScalar:
        case StepTag::CastTiled:
        case StepTag::Transfer: break;
    }
    return n;
}

}  // namespace

// Validates before pushing, so a refused step leaves the list as it was. The validator's error is
// returned unchanged whether or not tracing is on.
Status appendStepChecked(Allocator& allocator, const StorageManager& mgr, Vec<PlacedStep>& steps,
                         const Step& step) noexcept {
    (void)allocator;  // the list grows through its own allocator
    Status checked = validateStep(mgr, step);
    if (!checked) {
        if (traceEnabled()) {
            TraceLine()
                .text("[tazu][compile] validateStep failed: step=")
                .text(stepTagName(step.tag))
                .text(" err=")
                .text(errorName(checked.error()))
                .text("\n")
                .write();
            Operand ops[6];
            const size_t n = dumpOperands(step, ops);
            for (size_t i = 0; i < n; ++i) debugDumpTensorMeta(mgr, ops[i].id, ops[i].label);
        }
        return fail(checked.error());
    }
    PlacedStep placed;
    placed.host_operands = 0;
    placed.op = step;
    // Every step enters the list placed on the CPU with no host operands marked, whatever its tag.
    placed.placement = Placement{BackendKind::cpu};
    return steps.push(placed);
}

}  // namespace tazu::allocation
