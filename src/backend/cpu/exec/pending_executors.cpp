// Placeholders for the step executors still to be built (gathers, rotary
// embedding, top-k, arg-max, row scatter, sequence append, convolution and
// signal steps); each answers
// Unsupported, so a program using them fails cleanly at that step.
#include "backend/cpu/exec/executors.h"

namespace tazu::cpu {

Status execArgMax(const StepArgMax&, TensorStore) noexcept { return fail(Error::Unsupported); }
Status execTopK(Allocator&, ThreadPool*, size_t, const StepTopK&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
Status execScatterRow(const StepScatterRow&, TensorStore) noexcept { return fail(Error::Unsupported); }
Status execGatherRowsTiled(ThreadPool*, size_t, const StepGatherRowsTiled&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
Status execGatherTiled(const StepGatherTiled&, TensorStore) noexcept { return fail(Error::Unsupported); }
Status execRoPE1DTiled(ThreadPool*, size_t, const StepRoPE1DTiled&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
Status execSequenceAppendTiled(const StepSequenceAppendTiled&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
Status execConv1DTiled(const ConvExecCtx&, const StepConv1DTiled&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
Status execConv2DTiled(const ConvExecCtx&, const StepConv2DTiled&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
Status execLSTMCellFused(const StepLSTMCellFused&, TensorStore) noexcept { return fail(Error::Unsupported); }
Status execRFFT(Allocator&, const fft::Plan&, size_t, FftProcessGroupFn*, const StepRFFT&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
Status execSTFT(Allocator&, ThreadPool*, size_t, const FftKernels&, const fft::Plan&, const StepSTFT&,
                TensorStore) noexcept {
    return fail(Error::Unsupported);
}

}  // namespace tazu::cpu
