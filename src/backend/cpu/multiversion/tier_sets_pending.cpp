// Placeholder entry points of the attention, depthwise-convolution and FFT
// families until their kernels land: the FFT refuses with Unsupported, and the
// entries that cannot report an error stop the process rather than leave
// their outputs unwritten. This file goes away with the real kernels.
#include "backend/cpu/multiversion/tier_sets.h"

namespace tazu::TAZU_KNS {

namespace attention {
void packQBlock(size_t, size_t, const float*, size_t, size_t, float*, size_t) { __builtin_trap(); }
void packKBlock(size_t, size_t, const float*, size_t, size_t, float*, size_t) { __builtin_trap(); }
void calcScoresF32(size_t, size_t, size_t, const float*, size_t, size_t, const float*, size_t,
                   size_t, const float*, size_t, float*, size_t, float*, size_t, size_t) {
    __builtin_trap();
}
void calcScoresNarrowF32(size_t, size_t, size_t, const float*, size_t, size_t, const float*,
                         size_t, size_t, float*, size_t, size_t) {
    __builtin_trap();
}
void accumulateValuesF32(size_t, size_t, size_t, const float*, size_t, size_t, const float*,
                         size_t, size_t, float*, size_t, size_t) {
    __builtin_trap();
}
float expSoftmax(float) { __builtin_trap(); }
void rowMaxF32(const float*, size_t, size_t, size_t, float*, size_t) { __builtin_trap(); }
void expNormalizeScoresF32(float*, size_t, size_t, size_t, const float*, size_t, float*, size_t) {
    __builtin_trap();
}
void rowMaxRangeF32(const float*, size_t, size_t, size_t, const uint32_t*, size_t,
                    const uint32_t*, size_t, float*, size_t) {
    __builtin_trap();
}
void expNormalizeRangeF32(float*, size_t, size_t, size_t, size_t, const uint32_t*, size_t,
                          const uint32_t*, size_t, const float*, size_t, float*, size_t) {
    __builtin_trap();
}
void softCapRangeF32(float*, size_t, size_t, size_t, const uint32_t*, size_t, const uint32_t*,
                     size_t, float) {
    __builtin_trap();
}
void rescaleRowsF32(float*, size_t, size_t, size_t, size_t, const float*, size_t) {
    __builtin_trap();
}
}  // namespace attention

namespace conv1d {
void runItems(void*, size_t, size_t, size_t) { __builtin_trap(); }
void runItemRange(const ::tazu::DepthwiseConv1DTask*, size_t, size_t) { __builtin_trap(); }
}  // namespace conv1d

namespace conv2d {
void runItems(void*, size_t, size_t, size_t) { __builtin_trap(); }
void runItemRange(const ::tazu::DepthwiseConv2DTask*, size_t, size_t) { __builtin_trap(); }
}  // namespace conv2d

namespace fft {
ErrCode processGroup(const ::tazu::fft::Plan*, const float*, size_t, float*, size_t, size_t,
                     uint8_t*, size_t) {
    return code(Error::Unsupported);
}
}  // namespace fft

}  // namespace tazu::TAZU_KNS
