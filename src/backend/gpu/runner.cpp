// The step runner: hands each step to its executor, runs If, Loop and
// Transfer itself, and traces failing steps.
#include <cstring>

#include "backend/gpu/exec/executors.h"
#include "backend/gpu/gpu_backend.h"
#include "core/diag.h"
#include "core/env.h"

namespace tazu {

namespace {

// "{ 1, 2, 3 }" into buf.
const char* listText(std::span<const size_t> v, char* buf, size_t cap) noexcept {
    // snprintf returns the length it wanted to write, so at can pass cap. Each later write first
    // checks at < cap, which cuts a long list short but keeps it terminated. An empty list gives
    // "{ }".
    size_t at = size_t(snprintf(buf, cap, "{ "));
    for (size_t i = 0; i < v.size() && at < cap; ++i)
        at += size_t(snprintf(buf + at, cap - at, i ? ", %zu" : "%zu", v[i]));
    if (at < cap) snprintf(buf + at, cap - at, v.empty() ? "}" : " }");
    return buf;
}

// Prints nothing when the metadata cannot be read, so tracing a failure adds no failure of its
// own. The tail appears only in the form with tiles.
void traceTensor(const DeviceStore& store, const char* role, uint32_t id, bool tiles, const char* tail) noexcept {
    auto m = store.meta(id);
    if (!m) return;
    char s[256], ts[256], tc[256];
    if (tiles)
        diag::printf("[gpu]   %s id=%u dtype=%s shape=%s tile_shape=%s tile_counts=%s%s\n", role, id,
                     dtypeName(m->dtype), listText(m->shape, s, sizeof s), listText(m->tile_shape, ts, sizeof ts),
                     listText(m->tile_counts, tc, sizeof tc), tail);
    else
        diag::printf("[gpu]   %s id=%u dtype=%s shape=%s\n", role, id, dtypeName(m->dtype),
                     listText(m->shape, s, sizeof s));
}

// Two tensors match only if type, rank, shape and tiling all agree, which lets copyLists pair
// tiles by their linear index.
bool sameLayout(const TensorMeta& a, const TensorMeta& b) noexcept {
    auto same = [](std::span<const size_t> x, std::span<const size_t> y) {
        // Empty spans may carry a null pointer, so they are settled by size before memcmp.
        return x.size() == y.size() && (x.empty() || memcmp(x.data(), y.data(), x.size() * sizeof(size_t)) == 0);
    };
    return a.dtype == b.dtype && a.rank == b.rank && same(a.shape, b.shape) && same(a.tile_shape, b.tile_shape) &&
           same(a.tile_counts, b.tile_counts);
}

}  // namespace

bool gpuTraceEnabled() noexcept { return env::flagEnabled("TAZU_TRACE") || env::flagEnabled("TAZU_GPU_TRACE"); }

void GpuRunner::traceFailure(const Step& step, Error e) noexcept {
    diag::printf("[gpu] step %s failed: %s\n", stepTagName(step.tag), errorName(e));
    const DeviceStore& st = op_ctx.store;
    if (step.tag == StepTag::ReduceAxis) {
        const StepReduceAxis& r = step.reduce_axis;
        traceTensor(st, "input", r.a, true, "");
        char tail[64];
        // The longest text, with a 20-digit axis, takes 34 characters, so it fits in 64.
        snprintf(tail, sizeof tail, " axis=%zu op=%s", r.axis, r.op == ReduceOp::sum ? "sum" : "mean");
        traceTensor(st, "output", r.out, true, tail);
    } else if (step.tag == StepTag::LayerNormTiled) {
        const StepLayerNormTiled& n = step.layer_norm_tiled;
        traceTensor(st, "x", n.x, true, "");
        traceTensor(st, "gamma", n.gamma, false, "");
        traceTensor(st, "beta", n.beta, false, "");
        traceTensor(st, "output", n.out, true, "");
    } else {
        // Every other step: its operands in order, by how it uses them.
        for (const ConstTensorUse& u : tensorUses(step)) {
            const char* role = u.access == Access::read ? "input" : u.access == Access::write ? "output" : "in-out";
            traceTensor(st, role, *u.id, true, "");
        }
    }
}

// Runs a step at the top level or inside a block, where If and Loop come back here through
// runBlock. It adds the label, error check, trace and timing around dispatchStep.
Status GpuRunner::runStep(const Step& step) noexcept {
    // A nested step sets its own label, so the outer one is put back afterwards for work an If or
    // Loop still records, such as its output copies.
    const char* saved = frame.profile_op;
    frame.profile_op = stepTagName(step.tag);
    // Only top-level steps are timed. Steps inside a block fall within the span of their If or
    // Loop and would otherwise be counted twice.
    const uint64_t t0 = profiler && depth == 0 ? profile::nowNs() : 0;
    const uint64_t errors_before = op_ctx.gpu->error_count;
    Status s = dispatchStep(step);
    // A device error raised while this step recorded its work fails the step.
    const bool device_error = op_ctx.gpu->error_count != errors_before;
    // An error reported by the executor keeps its own code; a device error only replaces a
    // success.
    if (s && device_error) s = fail(Error::ExecutionFailed);
    frame.profile_op = saved;
    // A failure inside a block is traced once per level, first for the inner step and then for the
    // If or Loop around it.
    if (!s && gpuTraceEnabled()) {
        traceFailure(step, s.error());
        if (device_error) diag::printf("[gpu]   device error: %s\n", op_ctx.gpu->last_error);
    }
    if (s && profiler && depth == 0 && cpu_track) {
        const uint64_t t1 = profile::nowNs();
        // The duration is held at 0 if the clock did not advance, since the unsigned subtraction
        // would wrap.
        profiler->record(profile::Event{stepTagName(step.tag), std::nullopt, t0, t1 > t0 ? t1 - t0 : 0, {}, *cpu_track,
                                        profile::Category::operation});
    }
    return s;
}

// Most steps go to an executor that receives the shared context and the frame. If, Loop and
// Transfer are handled by this runner because they run other steps or have to submit the frame
// midway.
Status GpuRunner::dispatchStep(const Step& step) noexcept {
    using namespace gpu_exec;
    const Ctx& c = op_ctx;
    switch (step.tag) {
        case StepTag::MatMulTiled: return execMatMul(c, frame, step.matmul_tiled);
        case StepTag::ElemwiseBinaryTiled: return execElemwiseBinary(c, frame, step.elemwise_binary_tiled);
        case StepTag::UnaryTiled: return execUnary(c, frame, step.unary_tiled);
        case StepTag::SoftmaxTiled: return execSoftmax(c, frame, step.softmax_tiled);
        case StepTag::Conv1DTiled: return execConv1D(c, frame, step.conv1d_tiled);
        case StepTag::Conv2DTiled: return execConv2D(c, frame, step.conv2d_tiled);
        case StepTag::LayerNormTiled: return execLayerNorm(c, frame, step.layer_norm_tiled);
        case StepTag::RMSNormTiled: return execRMSNorm(c, frame, step.rms_norm_tiled);
        case StepTag::AttentionTiled: return execAttention(c, frame, step.attention_tiled);
        case StepTag::RelPosMHATiled: return execRelPosMHA(c, frame, step.relpos_mha_tiled);
        case StepTag::ArgMax: return execArgMax(c, frame, step.argmax);
        case StepTag::TopK: return execTopK(c, frame, step.topk);
        case StepTag::ScatterRow: return execScatterRow(c, frame, step.scatter_row);
        case StepTag::ReduceAll: return execReduceAll(c, frame, step.reduce_all);
        case StepTag::ReduceAxis: return execReduceAxis(c, frame, step.reduce_axis);
        case StepTag::ConcatScalar: return execConcat(c, frame, step.concat_scalar);
        case StepTag::CopyTiled: return execCopy(c, frame, step.copy_tiled);
        case StepTag::GatherRowsTiled: return execGatherRows(c, frame, step.gather_rows_tiled);
        case StepTag::GatherTiled: return execGather(c, frame, step.gather_tiled);
        case StepTag::RoPE1DTiled: return execRoPE(c, frame, step.rope1d_tiled);
        case StepTag::SequenceAppendTiled: return execSequenceAppend(c, frame, step.sequence_append_tiled);
        case StepTag::LSTMCellFused: return execLSTMCell(c, frame, step.lstm_cell_fused);
        case StepTag::If: return runIf(step.if_);
        case StepTag::Loop: return runLoop(step.loop);
        case StepTag::RFFT: return execRFFT(c, frame, step.rfft);
        case StepTag::STFT: return execSTFT(c, frame, step.stft);
        case StepTag::ReTileCopyScalar:
            return execPackedCopy(c, frame, step.retile_copy_scalar.dst, step.retile_copy_scalar.src);
        case StepTag::ReshapeScalar: return execPackedCopy(c, frame, step.reshape_scalar.dst, step.reshape_scalar.src);
        case StepTag::Transpose2DScalar:
            return execTranspose2D(c, frame, step.transpose2d_scalar.dst, step.transpose2d_scalar.src);
        case StepTag::SliceNDScalar: return execSliceND(c, frame, step.slice_nd_scalar);
        case StepTag::CastTiled: return execCast(c, frame, step.cast_tiled);
        case StepTag::MatMulNTTiled: return execMatMulNT(c, frame, step.matmul_nt_tiled);
        case StepTag::Transfer: return runTransfer(step.transfer);
    }
    // A tag byte outside the 33 kinds can only come from a corrupt record.
    return fail(Error::InvalidArgument);
}

// Reads the first element of a tensor for a branch or loop decision. An empty tensor is an error,
// and the lease is released on both paths.
Result<int32_t> GpuRunner::readI32Scalar(uint32_t id) noexcept {
    I32Lease lease = TZ_TRY(op_ctx.control.readI32(id));
    if (lease.len == 0) {
        lease.release();
        return fail(Error::ExecutionFailed);
    }
    int32_t v;
    // The value is copied out before the release, after which lease.vals must not be used.
    memcpy(&v, lease.vals, 4);
    lease.release();
    return v;
}

// Stops at the first failing step. Steps in a block do not count towards the chunks of
// GpuSession::run, so a long block adds its work to the current frame.
Status GpuRunner::runBlock(uint32_t block) noexcept {
    TZ_ENSURE(block < prog->blocks.size(), Error::ExecutionFailed);
    const Block& b = prog->blocks[block];
    // depth must return to its old value on both exits, or later top-level steps would lose their
    // timing spans.
    depth += 1;
    for (size_t i = 0; i < b.steps.size(); ++i) {
        Status s = runStep(b.steps[i].op);
        if (!s) {
            depth -= 1;
            return s;
        }
    }
    depth -= 1;
    return ok();
}

// Any non-zero condition selects the then block. The chosen block's results are copied into the
// If's own outputs, so later steps read the same ids whichever branch ran.
Status GpuRunner::runIf(const StepIf& s) noexcept {
    const int32_t c = TZ_TRY(readI32Scalar(s.cond));
    // Checked before a block runs, so a record with too many outputs fails before it changes any
    // tensor.
    TZ_ENSURE(s.output_count <= MAX_CONTROL_OUTPUTS, Error::ExecutionFailed);
    if (c != 0) {
        TZ_TRY(runBlock(s.then_block));
        return copyLists(s.outputs, s.output_count, s.then_outputs);
    }
    TZ_TRY(runBlock(s.else_block));
    return copyLists(s.outputs, s.output_count, s.else_outputs);
}

Status GpuRunner::runLoop(const StepLoop& s) noexcept {
    TZ_ENSURE(s.carried_count <= MAX_LOOP_CARRIED, Error::ExecutionFailed);
    // The run-time count can only lower the static maximum: with a maximum of 10, a count of 4
    // gives 4 rounds, 25 gives 10 and 0 gives none.
    size_t max = s.static_max_trip_count;
    if (s.trip_count) {
        const int32_t n = TZ_TRY(readI32Scalar(*s.trip_count));
        // The sign is tested before the cast, because -1 as size_t would be huge and pass as no
        // limit at all.
        TZ_ENSURE(n >= 0, Error::ExecutionFailed);
        if (size_t(n) < max) max = size_t(n);
    }
    for (size_t it = 0; it < max; ++it) {
        // With check_before a condition that starts at zero skips the body altogether; without it
        // the body runs once before the first test. With no condition the loop runs to max.
        if (s.check_before && s.cond && TZ_TRY(readI32Scalar(*s.cond)) == 0) break;
        TZ_TRY(runBlock(s.body_block));
        // The carried values are updated before the late test, so a condition that is itself
        // carried is read with its new value, and the next round starts from this round's results.
        TZ_TRY(copyLists(s.carried, s.carried_count, s.body_carried_outputs));
        if (!s.check_before && s.cond && TZ_TRY(readI32Scalar(*s.cond)) == 0) break;
    }
    return ok();
}

// Records copies of whole tensors into the frame, tile by tile. They run on the device with the
// rest of the frame, not during this call.
Status GpuRunner::copyLists(const uint32_t* dsts, size_t count, const uint32_t* srcs) noexcept {
    const DeviceStore& st = op_ctx.store;
    WgpuDeviceMemory& mem = *op_ctx.devmem;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t d = dsts[i], s = srcs[i];
        if (d == s) continue;
        auto dm = st.meta(d);
        auto sm = st.meta(s);
        // Tile t of the source goes to tile t of the destination with no conversion, so the
        // layouts must be identical.
        TZ_ENSURE(dm && sm && sameLayout(*dm, *sm), Error::ExecutionFailed);
        const size_t tiles = totalTiles(*dm).value_or(0);
        for (size_t t = 0; t < tiles; ++t) {
            auto src = st.acquireTileDeviceConstLinear(s, t);
            TZ_ENSURE(src, Error::ExecutionFailed);
            auto dst = st.acquireTileDeviceMutLinear(d, t);
            if (!dst) {
                // The source tile is already held here, so it is given back before leaving.
                st.releaseConst(src->token);
                return fail(Error::ExecutionFailed);
            }
            // WebGPU copies buffers in multiples of 4 bytes, so a 6-byte tile is Unsupported here,
            // as is a pair of unequal lengths.
            Status r = src->len % 4 == 0 && src->len == dst->len ? ok() : fail(Error::Unsupported);
            if (r)
                r = frame.recordCopy(mem.bufFor(src->handle), alignUp4(mem.sizeOf(src->handle)), src->offset,
                                     mem.bufFor(dst->handle), alignUp4(mem.sizeOf(dst->handle)), dst->offset,
                                     src->len);
            // Releasing before the device has run the copy is fine with this store, whose release
            // entries do nothing.
            st.releaseMut(dst->token);
            st.releaseConst(src->token);
            // Unsupported is kept for the caller to tell apart; every other cause becomes
            // ExecutionFailed.
            if (!r) return fail(r.error() == Error::Unsupported ? Error::Unsupported : Error::ExecutionFailed);
        }
    }
    return ok();
}

// Moves a tensor between host and device at once, tile by tile, instead of recording the move into
// the frame.
Status GpuRunner::runTransfer(const StepTransfer& t) noexcept {
    // Work recorded so far must reach the queue first: a download would otherwise miss the results
    // of earlier steps, and an upload could overwrite bytes they still have to read. An empty
    // frame needs no flush.
    if (frame.records > 0) TZ_ENSURE(frame.flushInPlace().has_value(), Error::ExecutionFailed);
    const TensorStore& host = op_ctx.control.host;
    const DeviceStore& dev = op_ctx.store;
    auto sm = host.meta(t.src);
    auto dm = host.meta(t.dst);
    TZ_ENSURE(sm && dm, Error::ExecutionFailed);
    const auto sn = totalTiles(*sm), dn = totalTiles(*dm);
    // Only type and tile count are compared here; the byte length of each tile is checked in the
    // loop.
    TZ_ENSURE(sm->dtype == dm->dtype && sn && dn && *sn == *dn, Error::ExecutionFailed);
    const size_t n = *sn;
    // A tensor without tiles succeeds before the direction is even looked at.
    if (n == 0) return ok();
    // Exactly one side must be webgpu and the other cpu; any other pairing is Unsupported.
    const bool d2h = t.source.backend == BackendKind::webgpu && t.destination.backend == BackendKind::cpu;
    const bool h2d = t.source.backend == BackendKind::cpu && t.destination.backend == BackendKind::webgpu;
    TZ_ENSURE(d2h || h2d, Error::Unsupported);
    WgpuDeviceMemory& mem = *op_ctx.devmem;
    for (size_t i = 0; i < n; ++i) {
        if (d2h) {
            auto src = dev.acquireTileDeviceConstLinear(t.src, i);
            TZ_ENSURE(src, Error::ExecutionFailed);
            auto dst = host.acquireTileMutLinear(t.dst, i);
            if (!dst) {
                dev.releaseConst(src->token);
                return fail(Error::ExecutionFailed);
            }
            // The status is held back until both tiles are released, so a size mismatch or failed
            // copy leaks neither. Whatever the cause, it is reported as ExecutionFailed.
            Status s = dst->bytes.size() == src->len ? mem.copyD2H(dst->bytes, src->handle, src->offset)
                                                     : fail(Error::ExecutionFailed);
            host.releaseMut(dst->token);
            dev.releaseConst(src->token);
            TZ_ENSURE(s.has_value(), Error::ExecutionFailed);
        } else {
            auto src = host.acquireTileConstLinear(t.src, i);
            TZ_ENSURE(src, Error::ExecutionFailed);
            auto dst = dev.acquireTileDeviceMutLinear(t.dst, i);
            // Mirrors the download: the host tile is acquired first, so it is the one to give back
            // when the device tile cannot be had.
            if (!dst) {
                host.releaseConst(src->token);
                return fail(Error::ExecutionFailed);
            }
            // The upload needs equal sizes as well, so no tile is ever filled only in part.
            Status s = src->bytes.size() == dst->len ? mem.copyH2D(dst->handle, dst->offset, src->bytes)
                                                     : fail(Error::ExecutionFailed);
            dev.releaseMut(dst->token);
            host.releaseConst(src->token);
            TZ_ENSURE(s.has_value(), Error::ExecutionFailed);
        }
    }
    return ok();
}

}  // namespace tazu
