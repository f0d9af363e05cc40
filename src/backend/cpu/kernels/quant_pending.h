// Entry points of the quantized GEMM and matrix-vector sets until the
// quantized kernels land: the sets carry their tuning values, and every entry
// refuses with Unsupported.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "core/errors.h"

#ifndef TAZU_KNS
#error "quant_pending.h belongs to the kernel builds (TAZU_KNS undefined)"
#endif

namespace tazu::TAZU_KNS::quant_pending {

ErrCode packBTile(uint8_t* scratch, size_t scratch_len, size_t k, size_t n, const uint8_t* b,
                  size_t b_len);
ErrCode matmulPackedB(uint8_t* scratch, size_t scratch_len, const uint8_t* packed_b,
                      size_t packed_b_len, MatMulParams params, uint8_t* c, size_t c_len,
                      const uint8_t* a, size_t a_len);
ErrCode matvecQ8_0KMajor(MatMulParams params, uint8_t* c, size_t c_len, const uint8_t* a,
                         size_t a_len, const uint8_t* b, size_t b_len);
ErrCode matvecQ8_0KMajorAccumulate(MatMulParams params, uint8_t* c, size_t c_len,
                                   const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len,
                                   uint8_t* partial, size_t partial_len, uint8_t* aux,
                                   size_t aux_len, bool first, bool init, bool finish);
ErrCode matmulNtQ8_0(MatMulParams params, uint8_t* c, size_t c_len, const uint8_t* a,
                     size_t a_len, const uint8_t* b, size_t b_len);

}  // namespace tazu::TAZU_KNS::quant_pending
