// The GPU step executors, one entry per step kind the runner hands out.
// Each records its work into the frame and submits nothing.
#pragma once
#include <cstdint>

#include "backend/gpu/context.h"
#include "backend/gpu/frame.h"
#include "runtime/step.h"

namespace tazu::gpu_exec {

// Declares the functions that turn one planned step into recorded GPU commands. They share one
// calling form: the context, the frame that collects the commands, and the step's description or
// bare tensor numbers. As they are noexcept and return a Status, a failure reaches the caller as a
// value and has to be checked there.
Status execMatMul(const Ctx&, Frame&, const StepMatMulTiled&) noexcept;
Status execMatMulNT(const Ctx&, Frame&, const StepMatMulNTTiled&) noexcept;
// Both operands must already have the output's element type; no conversion happens inside the
// step.
Status execElemwiseBinary(const Ctx&, Frame&, const StepElemwiseBinaryTiled&) noexcept;
Status execUnary(const Ctx&, Frame&, const StepUnaryTiled&) noexcept;
// Converts between f32 and f16 and between f32 and i32, in both directions. Other pairs return
// Unsupported, so f16 to i32 takes two steps through f32.
Status execCast(const Ctx&, Frame&, const StepCastTiled&) noexcept;
Status execSoftmax(const Ctx&, Frame&, const StepSoftmaxTiled&) noexcept;
Status execConv1D(const Ctx&, Frame&, const StepConv1DTiled&) noexcept;
Status execConv2D(const Ctx&, Frame&, const StepConv2DTiled&) noexcept;
Status execLayerNorm(const Ctx&, Frame&, const StepLayerNormTiled&) noexcept;
Status execRMSNorm(const Ctx&, Frame&, const StepRMSNormTiled&) noexcept;
Status execAttention(const Ctx&, Frame&, const StepAttentionTiled&) noexcept;
Status execRelPosMHA(const Ctx&, Frame&, const StepRelPosMHATiled&) noexcept;
Status execArgMax(const Ctx&, Frame&, const StepArgMax&) noexcept;
Status execTopK(const Ctx&, Frame&, const StepTopK&) noexcept;
Status execScatterRow(const Ctx&, Frame&, const StepScatterRow&) noexcept;
Status execReduceAll(const Ctx&, Frame&, const StepReduceAll&) noexcept;
Status execReduceAxis(const Ctx&, Frame&, const StepReduceAxis&) noexcept;
Status execGatherRows(const Ctx&, Frame&, const StepGatherRowsTiled&) noexcept;
Status execGather(const Ctx&, Frame&, const StepGatherTiled&) noexcept;
Status execRoPE(const Ctx&, Frame&, const StepRoPE1DTiled&) noexcept;
Status execSequenceAppend(const Ctx&, Frame&, const StepSequenceAppendTiled&) noexcept;
Status execLSTMCell(const Ctx&, Frame&, const StepLSTMCellFused&) noexcept;
Status execRFFT(const Ctx&, Frame&, const StepRFFT&) noexcept;
Status execSTFT(const Ctx&, Frame&, const StepSTFT&) noexcept;

// View and copy steps (view_ops.cpp).
Status execCopy(const Ctx&, Frame&, const StepCopyTiled&) noexcept;
// The destination comes before the source here and in execTranspose2D. Both are plain uint32_t, so
// the compiler accepts swapped arguments.
Status execPackedCopy(const Ctx&, Frame&, uint32_t dst, uint32_t src) noexcept;
Status execTranspose2D(const Ctx&, Frame&, uint32_t dst, uint32_t src) noexcept;
Status execSliceND(const Ctx&, Frame&, const StepSliceNDScalar&) noexcept;
Status execConcat(const Ctx&, Frame&, const StepConcatScalar&) noexcept;

}  // namespace tazu::gpu_exec
