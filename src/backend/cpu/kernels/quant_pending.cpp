/*
 * Both entries ignore their arguments and return the refusal at once, so the output and scratch
 * buffers are left untouched when a caller sees it.
 */
#include "backend/cpu/kernels/quant_pending.h"

namespace tazu::TAZU_KNS::quant_pending {

namespace {
constexpr ErrCode kUnsupported = code(Error::Unsupported);
}

ErrCode packBTile(uint8_t*, size_t, size_t, size_t, const uint8_t*, size_t) { return kUnsupported; }
ErrCode matmulPackedB(uint8_t*, size_t, const uint8_t*, size_t, MatMulParams, uint8_t*, size_t,
                      const uint8_t*, size_t) {
    return kUnsupported;
}

}  // namespace tazu::TAZU_KNS::quant_pending
