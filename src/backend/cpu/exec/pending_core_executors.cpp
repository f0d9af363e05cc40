// Placeholders for the matrix-product, reduction and layout-copy executors
// until their own files land; each answers Unsupported.
#include "backend/cpu/exec/executors.h"

namespace tazu::cpu {

// Each function ignores its unnamed arguments and returns at once: no tile is borrowed, no pool
// work starts and the output tensors keep what they held, so the returned Status is the caller's
// only sign that nothing was computed.
Status execMatMulTiled(Allocator&, ThreadPool*, size_t, const F32Kernels&, const QuantKernels&, const MatvecKernels&,
                       MatmulScratch, const StepMatMulTiled&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
Status execMatMulNTTiled(ThreadPool*, size_t, MatmulNtFn, MatmulNtFn, const StepMatMulNTTiled&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
// The partials span is left unwritten, so a caller must not read sums from it after this call.
Status reduceAllScalar(ThreadPool*, size_t, std::span<float>, const StepReduceAll&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
Status reduceAxisScalar(ThreadPool*, size_t, size_t, const StepReduceAxis&, TensorStore) noexcept {
    return fail(Error::Unsupported);
}
// The step is not validated first, so a malformed one also gets Unsupported, not InvalidArgument.
Status concatScalar(const StepConcatScalar&, TensorStore) noexcept { return fail(Error::Unsupported); }
Status retileCopyScalar(TensorStore, uint32_t, uint32_t) noexcept { return fail(Error::Unsupported); }
Status reshapeCopyScalar(TensorStore, uint32_t, uint32_t) noexcept { return fail(Error::Unsupported); }
Status transpose2DCopyScalar(TensorStore, uint32_t, uint32_t) noexcept { return fail(Error::Unsupported); }
Status sliceNDCopyScalar(TensorStore, uint32_t, uint32_t, uint8_t, std::span<const size_t>) noexcept {
    return fail(Error::Unsupported);
}

}  // namespace tazu::cpu
