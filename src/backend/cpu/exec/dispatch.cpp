// The one place where the 33 step kinds meet their CPU executors. Each
// executor gets the step's payload, the run's tensor store and only the parts
// of the backend it uses; its result is the step's result. Placements and
// host-operand masks play no part: on the CPU every step runs in host memory.
#include "backend/cpu/cpu_backend.h"
#include "backend/cpu/exec/control_flow.h"
#include "backend/cpu/exec/executors.h"

namespace tazu {

namespace {

// Only products of quantized weights, and an f16 prompt's (rows of more
// than one by f16 weights), run as one job: a look at B and C spares the
// rest the search for siblings.
bool groupableProduct(const TensorStore& store, const StepMatMulTiled& s) noexcept {
    // A failed lookup answers false instead of an error: the step then takes the ordinary path,
    // and the failure is left to its own executor.
    const Result<TensorMeta> b = store.meta(s.b);
    if (!b) return false;
    if (b->dtype == DType::q8_0 || b->dtype == DType::q4_0) return true;
    if (b->dtype != DType::f16) return false;
    // C's rank is tested before its shape is indexed, so `rank - 2` cannot wrap. A C of [1, 7, 64]
    // has 7 rows and qualifies; [1, 1, 64] does not, nor does any C of rank 2.
    const Result<TensorMeta> c = store.meta(s.c);
    return c && c->rank >= 3 && c->shape[c->rank - 2] != 1;
}

}  // namespace

// Runs step `i` unless an earlier call already ran it as part of a product group. Calls must share
// one `ran` across the same `steps`, since it holds indices into that span; without it the grouped
// products would run twice.
Status CpuBackend::execStepAt(const ExecutableProgram& program, std::span<const PlacedStep> steps, size_t i,
                              TensorStore store, RanEarly& ran, uint32_t depth) noexcept {
    if (ran.take(i)) return ok();
    const Step& step = steps[i].op;
    // A new group is sought only while no early-run step is pending, so the entries of two groups
    // never mix in `ran`. The test of `groupableProduct` comes last because it looks up tensor
    // metadata.
    if (step.tag == StepTag::MatMulTiled && pool && ran.count == 0 && groupableProduct(store, step.matmul_tiled)) {
        const ProductGroup g = productGroup(store, steps, {program.outputs.data(), program.outputs.size()}, i);
        if (g.count > 1) {
            // The members need not be neighbours in `steps`, so their payloads are copied side by
            // side for the span the executor takes. `g.count` must stay within kMaxProductGroup.
            StepMatMulTiled group[cpu::kMaxProductGroup];
            for (size_t k = 0; k < g.count; ++k) group[k] = steps[g.at[k]].op.matmul_tiled;
            const bool done = TZ_TRY(cpu::execMatMulTiledGroup(*allocator, poolPtr(), thread_count, matmul_f32,
                                                               matmul_qx0, matvec, matmul_scratch_f32,
                                                               {group, g.count}, store, &matmul_pack, tier_table,
                                                               streamsWeights(program)));
            // False means that nothing was run: step `i` falls through to run alone and its
            // siblings wait for their own turn. An error has already returned above, with nothing
            // recorded in `ran`.
            if (done) {
                // Entry 0 is step `i` itself, finished by this call, so recording starts at 1.
                // With `g.at` = {5, 6, 8}, 6 and 8 are recorded, and the later calls for them
                // return at once.
                for (size_t k = 1; k < g.count; ++k) ran.at[ran.count++] = g.at[k];
                return ok();
            }
        }
    }
    return execStep(program, step, store, depth);
}

// Runs one step by its tag, without grouping. The scratch buffers and `matmul_pack` handed out
// below belong to the backend and serve one step at a time, so two steps must not run at once on
// the same backend.
Status CpuBackend::execStep(const ExecutableProgram& program, const Step& step, TensorStore store,
                            uint32_t depth) noexcept {
    using namespace cpu;
    ThreadPool* p = poolPtr();
    const size_t tc = thread_count;
    // There is no default label, so a compiler that checks enum switches can report a kind without
    // a case.
    switch (step.tag) {
        case StepTag::MatMulTiled:
            return execMatMulTiled(*allocator, p, tc, matmul_f32, matmul_qx0, matvec, matmul_scratch_f32,
                                   step.matmul_tiled, store, &matmul_pack, tier_table, streamsWeights(program));
        case StepTag::ElemwiseBinaryTiled:
            return execElemwiseBinaryTiled(p, tc, step.elemwise_binary_tiled, store, &activations);
        case StepTag::UnaryTiled: return execUnaryTiled(p, tc, step.unary_tiled, store, &activations);
        case StepTag::SoftmaxTiled: return execSoftmaxTiled(p, tc, softmax_scratch_f32, step.softmax_tiled, store,
                                                     attention_kernels.softmax_lines_f32);
        case StepTag::Conv1DTiled:
        case StepTag::Conv2DTiled:
        case StepTag::LSTMCellFused: {
            // Filled by position, so the order must match the fields of ConvExecCtx. The braces
            // around the case keep `ctx` out of the later labels, which could not legally jump
            // past its initialisation.
            const ConvExecCtx ctx{allocator, p, tc, matmul_f32, depthwise_conv1d, depthwise_conv2d, matmul_scratch_f32};
            if (step.tag == StepTag::Conv1DTiled) return execConv1DTiled(ctx, step.conv1d_tiled, store);
            if (step.tag == StepTag::Conv2DTiled) return execConv2DTiled(ctx, step.conv2d_tiled, store);
            return execLSTMCellFused(ctx, step.lstm_cell_fused, store);
        }
        case StepTag::LayerNormTiled: return execLayerNormTiled(p, tc, step.layer_norm_tiled, store);
        case StepTag::RMSNormTiled: return execRMSNormTiled(p, tc, step.rms_norm_tiled, store);
        case StepTag::AttentionTiled:
            return execAttentionTiled(*allocator, p, tc, attention_kernels, step.attention_tiled, store,
                                      matmul_scratch_f32);
        case StepTag::RelPosMHATiled:
            return execRelPosMHATiled(*allocator, p, tc, relpos_mha_kernels, step.relpos_mha_tiled, store);
        case StepTag::ArgMax: return execArgMax(*allocator, step.argmax, store);
        case StepTag::TopK: return execTopK(*allocator, p, tc, step.topk, store);
        case StepTag::ScatterRow: return execScatterRow(step.scatter_row, store);
        case StepTag::ReduceAll: return reduceAllScalar(p, tc, reduce_scratch_f32, step.reduce_all, store);
        // Only the scratch length is passed, as a gate for the parallel path; ReduceAll above gets
        // the buffer itself for its partial sums.
        case StepTag::ReduceAxis: return reduceAxisScalar(p, tc, reduce_scratch_f32.size(), step.reduce_axis, store);
        case StepTag::ConcatScalar: return concatScalar(step.concat_scalar, store);
        case StepTag::CopyTiled: return execCopyTiled(p, tc, step.copy_tiled, store);
        case StepTag::GatherRowsTiled: return execGatherRowsTiled(p, tc, step.gather_rows_tiled, store);
        case StepTag::GatherTiled:
            // `execGatherTiled` relies on this refusal. A step with axis 1 and batch_dims 0, for
            // example, ends here before the executor is called.
            TZ_ENSURE(step.gather_tiled.axis == 1 && step.gather_tiled.batch_dims == 1, Error::InvalidArgument);
            return execGatherTiled(step.gather_tiled, store);
        case StepTag::RoPE1DTiled: return execRoPE1DTiled(p, tc, step.rope1d_tiled, store);
        case StepTag::SequenceAppendTiled: return execSequenceAppendTiled(p, tc, step.sequence_append_tiled, store);
        // If and Loop alone receive the backend itself and `depth`, which this switch neither
        // checks nor raises.
        case StepTag::If: return execIf(*this, program, step.if_, store, depth);
        case StepTag::Loop: return execLoop(*this, program, step.loop, store, depth);
        case StepTag::RFFT: {
            // A plan that cannot be had ends the step here, so the pointer is dereferenced only
            // after success.
            const ::tazu::fft::Plan* plan = TZ_TRY(fftPlanFor(step.rfft.n_fft));
            return execRFFT(*allocator, *plan, fft.lanes, fft.process_group, step.rfft, store);
        }
        case StepTag::STFT: {
            const ::tazu::fft::Plan* plan = TZ_TRY(fftPlanFor(step.stft.n_fft));
            return execSTFT(*allocator, p, tc, fft, *plan, step.stft, store);
        }
        case StepTag::ReTileCopyScalar:
            // `dst` comes before `src` in these copies. Both are plain uint32_t ids, so a swap
            // would compile without complaint and reverse the copy.
            return retileCopyScalar(*allocator, store, step.retile_copy_scalar.dst, step.retile_copy_scalar.src, p, tc);
        case StepTag::ReshapeScalar:
            return reshapeCopyScalar(*allocator, store, step.reshape_scalar.dst, step.reshape_scalar.src, p, tc);
        case StepTag::Transpose2DScalar:
            return transpose2DCopyScalar(store, step.transpose2d_scalar.dst, step.transpose2d_scalar.src);
        case StepTag::SliceNDScalar:
            return sliceNDCopyScalar(store, step.slice_nd_scalar.dst, step.slice_nd_scalar.src,
                                     step.slice_nd_scalar.rank, step.slice_nd_scalar.starts);
        case StepTag::CastTiled: return execCastTiled(p, tc, step.cast_tiled, store);
        case StepTag::MatMulNTTiled:
            // Both kernels go along because B's element type, f32 or q8_0, is not looked at here.
            return execMatMulNTTiled(p, tc, matmul_nt.matmul_f32, matmul_nt.matmul_q8_0, step.matmul_nt_tiled, store);
        case StepTag::Transfer: return execTransfer(step.transfer, store);
    }
    // A tag byte outside the 33 kinds can only come from a corrupt record.
    return fail(Error::InvalidArgument);
}

}  // namespace tazu
