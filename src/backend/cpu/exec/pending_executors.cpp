// Placeholders for the step executors still to be built (convolution and
// signal steps); each answers
// Unsupported, so a program using them fails cleanly at that step.
#include "backend/cpu/exec/executors.h"

namespace tazu::cpu {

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
