// The CPU step executors as the step dispatcher calls them: one function per
// step kind (family), each given what it needs of the backend, the step's
// payload record and the run's tensor store, in that order.
//
// Shared rules: `pool` is null when the backend runs on one thread;
// `thread_count` counts the calling thread (worker 0). Executors reach tensor
// data only through the store, give back every tile they borrow, and return
// InvalidArgument for unusable tensors, Unsupported for element-type
// combinations without a kernel, and store and kernel errors unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "backend/cpu/registry/kernel_sets.h"
#include "core/errors.h"
#include "runtime/step.h"
#include "core/tensor_store.h"
#include "runtime/thread_pool.h"

namespace tazu {
struct DispatchTable;
}

namespace tazu::cpu {

// One GEMM packing buffer per worker index (32-byte aligned), owned by the
// backend and lent to one step at a time.
using MatmulScratch = std::span<const std::span<uint8_t>>;

// A buffer kept by the backend between steps and grown on demand: the packed
// B panels the workers of one product share.
struct PackArea {
    uint8_t* data = nullptr;
    size_t size = 0;

    // At least `bytes`, 64-byte aligned; ExecutionFailed when it cannot grow.
    Result<uint8_t*> reserve(Allocator& allocator, size_t bytes) noexcept;
    void release(Allocator& allocator) noexcept;
};

// What the convolution and LSTM executors receive, filled from the backend per step.
struct ConvExecCtx {
    Allocator* allocator = nullptr;
    ThreadPool* pool = nullptr;
    size_t thread_count = 1;
    F32Kernels matmul_f32{};
    Conv1dKernels depthwise_conv1d{};
    Conv2dKernels depthwise_conv2d{};
    MatmulScratch matmul_scratch;
};

// ---- matrix products ---------------------------------------------------------

// C = alpha·A·B + beta·C; B f32, f16, q4_0 or q8_0; C of rank 3..8 is batched.
Status execMatMulTiled(Allocator& allocator, ThreadPool* pool, size_t thread_count, const F32Kernels& matmul_f32,
                       const QuantKernels& matmul_qx0, const MatvecKernels& matvec, MatmulScratch matmul_scratch,
                       const StepMatMulTiled& step, TensorStore store, PackArea* pack = nullptr,
                       const DispatchTable* tier = nullptr, bool stream_b = false) noexcept;

// Most products one job runs together (q, k and v of an attention layer).
inline constexpr size_t kMaxProductGroup = 4;

// Products of one A that each stream quantized weights over the pool, or
// that each take the grouped f16 walk over it (an f16 prompt's), run as one
// job (the bits of each are those it gets alone); false, with nothing run,
// when any of them takes another path.
Result<bool> execMatMulTiledGroup(Allocator& allocator, ThreadPool* pool, size_t thread_count,
                                  const F32Kernels& matmul_f32, const QuantKernels& matmul_qx0,
                                  const MatvecKernels& matvec, MatmulScratch matmul_scratch,
                                  std::span<const StepMatMulTiled> steps, TensorStore store,
                                  PackArea* pack = nullptr, const DispatchTable* tier = nullptr,
                                  bool stream_b = false) noexcept;

// C = alpha·A·Bᵀ + beta·C with B [N, K] in f32 or q8_0.
Status execMatMulNTTiled(ThreadPool* pool, size_t thread_count, MatmulNtFn* matmul_nt_f32, MatmulNtFn* matmul_nt_q8_0,
                         const StepMatMulNTTiled& step, TensorStore store) noexcept;

// ---- reductions --------------------------------------------------------------

// `scratch`: one partial sum per worker (thread_count values).
Status reduceAllScalar(ThreadPool* pool, size_t thread_count, std::span<float> scratch, const StepReduceAll& step,
                       TensorStore store) noexcept;

// `scratch_len`: length of the backend's reduce scratch; gates the parallel path.
Status reduceAxisScalar(ThreadPool* pool, size_t thread_count, size_t scratch_len, const StepReduceAxis& step,
                        TensorStore store) noexcept;

// ---- layout copies (serial, nothing from the backend) -------------------------

Status concatScalar(const StepConcatScalar& step, TensorStore store) noexcept;
// Tiles are shared out over `pool` when one is given; `a` gives a staging
// buffer when both tensors have several tiles.
Status retileCopyScalar(Allocator& a, TensorStore store, uint32_t dst, uint32_t src, ThreadPool* pool = nullptr,
                        size_t thread_count = 1) noexcept;
Status reshapeCopyScalar(Allocator& a, TensorStore store, uint32_t dst, uint32_t src, ThreadPool* pool = nullptr,
                         size_t thread_count = 1) noexcept;
Status transpose2DCopyScalar(TensorStore store, uint32_t dst, uint32_t src) noexcept;
// `starts` holds MAX_RANK entries; the first `rank` are used.
Status sliceNDCopyScalar(TensorStore store, uint32_t dst, uint32_t src, uint8_t rank,
                         std::span<const size_t> starts) noexcept;

// ---- attention, norms, element-wise and row steps ------------------------------

// `activations`: the context's f32 activation set (null: the main build's);
// the gate step takes its activation from it.
Status execElemwiseBinaryTiled(ThreadPool* pool, size_t thread_count, const StepElemwiseBinaryTiled& step,
                               TensorStore store, const ActivationKernels* activations = nullptr) noexcept;
Status execUnaryTiled(ThreadPool* pool, size_t thread_count, const StepUnaryTiled& step, TensorStore store,
                      const ActivationKernels* activations = nullptr) noexcept;
// `scratch`: 2 × thread_count values. `line`: the context's f32 line kernel
// (null: the 8-lane one).
Status execSoftmaxTiled(ThreadPool* pool, size_t thread_count, std::span<float> scratch, const StepSoftmaxTiled& step,
                        TensorStore store, SoftmaxLinesF32Fn* lines = nullptr) noexcept;
Status execLayerNormTiled(ThreadPool* pool, size_t thread_count, const StepLayerNormTiled& step,
                          TensorStore store) noexcept;
// RMS norm, then the residual (when the step names one) added into `out`.
Status execRMSNormTiled(ThreadPool* pool, size_t thread_count, const StepRMSNormTiled& step,
                        TensorStore store) noexcept;
// `scratch`: the workers' GEMM buffers, which long sequences are gathered
// into when they hold them (else the allocator gives the slots).
Status execAttentionTiled(Allocator& allocator, ThreadPool* pool, size_t thread_count,
                          const AttentionKernels& attention_kernels, const StepAttentionTiled& step,
                          TensorStore store, MatmulScratch scratch = {}) noexcept;
Status execRelPosMHATiled(Allocator& allocator, ThreadPool* pool, size_t thread_count,
                          const AttentionKernels& relpos_mha_kernels, const StepRelPosMHATiled& step,
                          TensorStore store) noexcept;
Status execArgMax(Allocator& allocator, const StepArgMax& step, TensorStore store) noexcept;
Status execTopK(Allocator& allocator, ThreadPool* pool, size_t thread_count, const StepTopK& step,
                TensorStore store) noexcept;
Status execScatterRow(const StepScatterRow& step, TensorStore store) noexcept;
Status execCopyTiled(ThreadPool* pool, size_t thread_count, const StepCopyTiled& step, TensorStore store) noexcept;
Status execGatherRowsTiled(ThreadPool* pool, size_t thread_count, const StepGatherRowsTiled& step,
                           TensorStore store) noexcept;
// The dispatcher has already refused an `axis` or `batch_dims` other than 1.
Status execGatherTiled(const StepGatherTiled& step, TensorStore store) noexcept;
Status execRoPE1DTiled(ThreadPool* pool, size_t thread_count, const StepRoPE1DTiled& step, TensorStore store) noexcept;
Status execSequenceAppendTiled(ThreadPool* pool, size_t thread_count, const StepSequenceAppendTiled& step,
                               TensorStore store) noexcept;
Status execCastTiled(ThreadPool* pool, size_t thread_count, const StepCastTiled& step, TensorStore store) noexcept;

// ---- convolutions and signal steps ----------------------------------------------

Status execConv1DTiled(const ConvExecCtx& ctx, const StepConv1DTiled& step, TensorStore store) noexcept;
Status execConv2DTiled(const ConvExecCtx& ctx, const StepConv2DTiled& step, TensorStore store) noexcept;
// `ctx` gives the GEMM kernels for batches of several rows.
Status execLSTMCellFused(const ConvExecCtx& ctx, const StepLSTMCellFused& step, TensorStore store) noexcept;
// `plan` is the backend's cached plan for step.n_fft; `lanes` frames per
// `process_group` call.
Status execRFFT(Allocator& allocator, const fft::Plan& plan, size_t lanes, FftProcessGroupFn* process_group,
                const StepRFFT& step, TensorStore store) noexcept;
Status execSTFT(Allocator& allocator, ThreadPool* pool, size_t thread_count, const FftKernels& fft,
                const fft::Plan& plan, const StepSTFT& step, TensorStore store) noexcept;

}  // namespace tazu::cpu
