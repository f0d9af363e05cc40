/*
 * Runs the blocks of a program and the steps that choose or repeat them. CpuBackend::execBlock
 * runs one block's steps in order, and execIf and execLoop call it again with a larger depth, so
 * nested control flow is plain recursion that the depth check ends. Conditions and trip counts are
 * read from the tensor store at the moment they are needed. Results leave a branch by copying,
 * while a loop passes its values to the next iteration by swapping storage.
 */
#include "backend/cpu/exec/control_flow.h"

#include <cstring>

#include "backend/cpu/cpu_backend.h"

namespace tazu::cpu {

Result<int32_t> readI32Scalar(TensorStore store, uint32_t id) noexcept {
    const TensorMeta m = TZ_TRY(store.meta(id));
    TZ_ENSURE(m.dtype == DType::i32 && m.rank == 1 && m.shape.size() == 1 && m.shape[0] == 1,
              Error::InvalidArgument);
    const TileRefConst tile = TZ_TRY(store.acquireTileConstLinear(id, 0));
    // The tile is held by a bare token, so each way out after the acquire has to release it, this
    // error path included.
    if (tile.bytes.size() < 4) {
        store.releaseConst(tile.token);
        return fail(Error::InvalidArgument);
    }
    const uint8_t* p = tile.bytes.data();
    // Assembled byte by byte, so neither host byte order nor alignment matters: bytes 1, 2, 0, 0
    // give 513.
    const uint32_t raw = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    store.releaseConst(tile.token);
    return int32_t(raw);
}

Result<bool> readPredicate(TensorStore store, uint32_t id) noexcept {
    return TZ_TRY(readI32Scalar(store, id)) != 0;
}

Status swapTensorLists(TensorStore store, std::span<const uint32_t> a, std::span<const uint32_t> b) noexcept {
    TZ_ENSURE(a.size() == b.size(), Error::InvalidArgument);
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        TZ_TRY(store.swapTensors(a[i], b[i]));
    }
    return ok();
}

Status execIf(CpuBackend& cpu, const ExecutableProgram& program, const StepIf& step, TensorStore store,
              uint32_t depth) noexcept {
    // Read once before the branch runs; the same value then picks the output list, even if the
    // branch overwrites the condition tensor.
    const bool taken = TZ_TRY(readPredicate(store, step.cond));
    TZ_ENSURE(step.output_count <= MAX_CONTROL_OUTPUTS, Error::InvalidArgument);
    TZ_TRY(cpu.execBlock(program, taken ? step.then_block : step.else_block, store, depth + 1));
    const size_t n = step.output_count;
    return CpuBackend::copyTensorLists(store, {step.outputs, n}, {taken ? step.then_outputs : step.else_outputs, n});
}

Status execLoop(CpuBackend& cpu, const ExecutableProgram& program, const StepLoop& step, TensorStore store,
                uint32_t depth) noexcept {
    TZ_ENSURE(step.carried_count <= MAX_LOOP_CARRIED, Error::InvalidArgument);
    size_t trips = step.static_max_trip_count;
    // The runtime count can only lower the static maximum: with a maximum of 10, a count of 4
    // gives 4 trips and a count of 50 gives 10.
    if (step.trip_count) {
        const size_t runtime = TZ_TRY(CpuBackend::readUsizeScalar(store, *step.trip_count));
        if (runtime < trips) trips = runtime;
    }
    const std::span<const uint32_t> carried{step.carried, step.carried_count};
    const std::span<const uint32_t> body_out{step.body_carried_outputs, step.carried_count};
    for (size_t it = 0; it < trips; ++it) {
        if (step.cond && step.check_before && !TZ_TRY(readPredicate(store, *step.cond))) return ok();
        TZ_TRY(cpu.execBlock(program, step.body_block, store, depth + 1));
        // After the swap the carried ids hold what the body just produced, and the body's output
        // ids hold the old storage for the next pass to overwrite. The check-after condition is
        // read only once this is done.
        TZ_TRY(swapTensorLists(store, carried, body_out));
        if (step.cond && !step.check_before && !TZ_TRY(readPredicate(store, *step.cond))) return ok();
    }
    return ok();
}

}  // namespace tazu::cpu

namespace tazu {

Result<size_t> CpuBackend::readUsizeScalar(TensorStore store, uint32_t id) noexcept {
    const int32_t v = TZ_TRY(cpu::readI32Scalar(store, id));
    TZ_ENSURE(v >= 0, Error::InvalidArgument);
    return size_t(v);
}

Status CpuBackend::execBlock(const ExecutableProgram& program, uint32_t block, TensorStore store,
                             uint32_t depth) noexcept {
    TZ_ENSURE(block < program.blocks.size(), Error::InvalidArgument);
    TZ_ENSURE(depth <= kMaxBlockDepth, Error::InvalidArgument);
    const Vec<PlacedStep>& steps = program.blocks[block].steps;
    // Fresh for each run of the block, so a loop body starts every iteration with no record from
    // the one before.
    RanEarly ran;
    for (size_t i = 0; i < steps.size(); ++i)
        TZ_TRY(execStepAt(program, {steps.data(), steps.size()}, i, store, ran, depth));
    return ok();
}

}  // namespace tazu
