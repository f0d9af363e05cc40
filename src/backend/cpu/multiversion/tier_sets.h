// The attention, depthwise-convolution, FFT and activation records of one build, built at
// compile time from the addresses of this build's instances (the tier table
// is constant data). The instances' signatures come from kernels/signatures.h
// and their compile-time parameters from each kernel's header (kBuildTuning,
// BuildKernel); the attention blocking values are the set's own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "backend/cpu/kernels/activation.h"
#include "backend/cpu/kernels/attention.h"
#include "backend/cpu/kernels/depthwise_conv.h"
#include "backend/cpu/kernels/fft.h"
#include "backend/cpu/kernels/relpos.h"
#include "backend/cpu/registry/kernel_sets.h"

#ifndef TAZU_KNS
#error "tier_sets.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS {

constexpr AttentionKernels attentionSet(SoftmaxLineF32Fn* softmax_line, SoftmaxLinesF32Fn* softmax_lines) {
    using K = attention::BuildKernel;
    using R = attention::BuildRangedOps;
    constexpr attention::Tuning t = attention::kBuildTuning;
    return AttentionKernels{
        AttentionTuning{t.mr, t.nr, t.mr_acc, t.vec_lanes, 32, 256, 256, 64, uint64_t(1) << 15},
        &K::packQBlock,
        &K::packKBlock,
        &K::calcScoresF32,
        &K::calcScoresNarrowF32,
        &K::accumulateValuesF32,
        &K::expSoftmax,
        &R::rowMaxF32,
        &R::expNormalizeScoresF32,
        &R::rowMaxRangeF32,
        &R::expNormalizeRangeF32,
        &R::softCapRangeF32,
        &R::rescaleRowsF32,
        &K::calcScoresFusedF32,
        &K::calcScoresGroupedF32,
        &K::accumulateValuesFusedF32,
        &K::calcScoresGroupedF16,
        &K::accumulateValuesFusedF16,
        &K::attendSequenceF32,
        &attention::relPosScoresF32,
        &attention::relPosSoftmaxF32,
        softmax_line,
        softmax_lines,
    };
}
constexpr Conv1dKernels conv1dSet() {
    using K = conv1d::BuildKernel;
    return Conv1dKernels{conv1d::kBuildTuning, &K::runItems, &K::runItemRange};
}
constexpr Conv2dKernels conv2dSet() {
    using K = conv2d::BuildKernel;
    return Conv2dKernels{conv2d::kBuildTuning, &K::runItems, &K::runItemRange};
}
constexpr ActivationKernels activationSet() {
    using namespace activation;
    return ActivationKernels{&reluF32, &geluF32, &siluF32, &sigmoidF32, &tanhF32, &sqrtF32, &logF32};
}
constexpr FftKernels fftSet() {
    using K = fft::BuildKernel;
    return FftKernels{K::kLanes, K::kScratchAlignment, &K::processGroup};
}

}  // namespace tazu::TAZU_KNS
