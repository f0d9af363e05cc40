// Tile driver of the quantized GEMM: checks the arguments, copies row blocks
// of A behind the packed B in the scratch, and runs every micro-tile of C with
// the variant that fits its shape.
#include <cstring>

#include "backend/cpu/kernels/qgemm.h"
#include "backend/cpu/kernels/qgemm_microkernel.h"
#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::qgemm {

namespace {

constexpr ErrCode kInvalid = code(Error::InvalidArgument);

// True when a buffer of `len` bytes holds rows * cols whole f32 values; an
// overflowing product counts as too short.
[[maybe_unused]] TZ_INLINE bool holdsFloats(size_t len, size_t rows, size_t cols) {
    size_t need;
    return mulOk(rows, cols, &need) && len / 4 >= need;
}

}  // namespace

template <int L, size_t KC, size_t MC, size_t NC>
ErrCode Kernel<L, KC, MC, NC>::matmulQx0PackedB(uint8_t* scratch, size_t scratch_len,
                                                const uint8_t* packed_b, size_t packed_b_len,
                                                MatMulParams params, uint8_t* c, size_t c_len,
                                                const uint8_t* a, size_t a_len) {
    using MK = QMicro<L, KC>;
    const size_t m = params.m, n = params.n, k = params.k;
    // The micro-kernels load the scales with aligned loads, so a misaligned
    // packed B is refused rather than faulting.
    if (k % kBlockElems != 0 || packed_b_len < PB_TOTAL_BYTES || n > NC || k > KC ||
        !aligned32(packed_b))
        return kInvalid;
    if (!holdsFloats(c_len, m, n) || !holdsFloats(a_len, m, k)) return kInvalid;
    if (!aligned32(scratch) || scratch_len < SCRATCH_BYTES) return kInvalid;
    if (m == 0) return kOk;

    const float alpha = params.alpha, beta = params.beta;
    float* const pa = reinterpret_cast<float*>(scratch + PB_TOTAL_BYTES);
    // A full panel's weights widened once serve every micro-panel of a row
    // block; a block of one micro-panel lets the variants widen as they go.
    alignas(64) float weights[KC * NR];
    for (size_t ic = 0; ic < m; ic += MC) {
        const size_t mc = minSz(MC, m - ic);
        if (k != 0) {
            for (size_t r = 0; r < mc; ++r) std::memcpy(pa + r * KC, a + (ic + r) * k * 4, k * 4);
        }
        for (size_t jr = 0; jr < n; jr += NR) {
            const size_t nr = minSz(NR, n - jr);
            const uint8_t* panel = packed_b + jr / NR * PANEL_BYTES;
            const bool widened = nr == NR && mc > kMR;
            if (widened) MK::dequantPanel(k, panel, weights);
            for (size_t ir = 0; ir < mc; ir += kMR) {
                const size_t mr = minSz(kMR, mc - ir);
                const float* ap = pa + ir * KC;
                if (widened && mr == kMR)
                    MK::template tileFromWeights<kMR>(k, alpha, beta, ap, weights, c, n, ic + ir, jr);
                else if (widened)
                    MK::partialFromWeights(k, alpha, beta, ap, weights, c, n, ic + ir, jr, mr);
                else if (mr == kMR && nr == NR)
                    MK::microKernel_Qx0_Fast(k, alpha, beta, ap, panel, c, n, ic + ir, jr);
                else if (mr == 1 && nr == NR)
                    MK::microKernel_Qx0_MR1_Fast(k, alpha, beta, ap, panel, c, n, ic + ir, jr);
                else if (mr == 1)
                    MK::microKernel_Qx0_MR1(k, alpha, beta, ap, panel, c, n, ic + ir, jr, nr);
                else
                    MK::microKernel_Qx0(k, alpha, beta, ap, panel, c, n, ic + ir, jr, mr, nr);
            }
        }
    }
    return kOk;
}

#define TZ_INST(L, KC, MC, NC) template struct Kernel<L, KC, MC, NC>;
TZ_QGEMM_INSTANCES(TZ_INST)
#undef TZ_INST

}  // namespace tazu::TAZU_KNS::qgemm
