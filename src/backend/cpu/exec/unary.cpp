// Unary steps: out = f(a) tile by tile, for the seven functions on f32 and f16
// data; output tile t reads input tile t.
#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_loop.h"
#include "backend/cpu/exec/unary_dispatch.h"
#include "backend/cpu/kernels/activation.h"

namespace tazu::cpu {

namespace act = ::tazu::k_lib::activation;

namespace {

template <class T>
using Kernel = ErrCode (*)(T*, size_t, const T*, size_t, uint64_t);

// The main build's f32 functions, for callers without a context's set.
constexpr ActivationKernels kMainBuildF32{act::reluF32, act::geluF32,  act::siluF32, act::sigmoidF32,
                                          act::tanhF32, act::sqrtF32, act::logF32};

Kernel<float> kernelF32(const ActivationKernels& k, UnaryOp op) noexcept {
    switch (op) {
        case UnaryOp::relu: return k.relu;
        case UnaryOp::gelu: return k.gelu;
        case UnaryOp::silu: return k.silu;
        case UnaryOp::sigmoid: return k.sigmoid;
        case UnaryOp::tanh: return k.tanh;
        case UnaryOp::sqrt: return k.sqrt;
        case UnaryOp::log: return k.log;
    }
    return nullptr;
}

Kernel<uint16_t> kernelF16(UnaryOp op) noexcept {
    switch (op) {
        case UnaryOp::relu: return act::reluF16;
        case UnaryOp::gelu: return act::geluF16;
        case UnaryOp::silu: return act::siluF16;
        case UnaryOp::sigmoid: return act::sigmoidF16;
        case UnaryOp::tanh: return act::tanhF16;
        case UnaryOp::sqrt: return act::sqrtF16;
        case UnaryOp::log: return act::logF16;
    }
    return nullptr;
}

template <class T>
Status dispatch(Kernel<T> k, std::span<uint8_t> dst, std::span<const uint8_t> src, size_t count) noexcept {
    TZ_ENSURE(k != nullptr, Error::InvalidArgument);
    const ErrCode rc = k(reinterpret_cast<T*>(dst.data()), dst.size() / sizeof(T),
                         reinterpret_cast<const T*>(src.data()), src.size() / sizeof(T), count);
    TZ_ENSURE(rc == 0, Error::InvalidArgument);
    return ok();
}

}  // namespace

Status unaryDispatchF32(const ActivationKernels* kernels, UnaryOp op, std::span<uint8_t> dst,
                        std::span<const uint8_t> src, size_t count) noexcept {
    return dispatch<float>(kernelF32(kernels ? *kernels : kMainBuildF32, op), dst, src, count);
}
Status unaryDispatchF16(UnaryOp op, std::span<uint8_t> dst, std::span<const uint8_t> src, size_t count) noexcept {
    return dispatch<uint16_t>(kernelF16(op), dst, src, count);
}

Status execUnaryTiled(ThreadPool* pool, size_t thread_count, const StepUnaryTiled& step, TensorStore store,
                      const ActivationKernels* kernels) noexcept {
    const TensorMeta out_meta = TZ_TRY(store.meta(step.out));
    const TensorMeta a_meta = TZ_TRY(store.meta(step.a));
    // The input is read as the output's element type: refuse any other.
    TZ_ENSURE(out_meta.dtype == DType::f32 || out_meta.dtype == DType::f16, Error::InvalidArgument);
    TZ_ENSURE(a_meta.dtype == out_meta.dtype, Error::InvalidArgument);
    const size_t tiles = TZ_TRY(tileTotal(out_meta));
    auto one = [&](size_t t, size_t piece_end) -> Status {
        if (t + 1 < piece_end) store.prefetchLinear(step.a, t + 1);
        HeldMutTile out(store);
        TZ_TRY(out.acquireLinear(step.out, t));
        HeldConstTile a(store);
        TZ_TRY(a.acquireLinear(step.a, t));
        const TileRefMut& o = out.ref();
        TZ_ENSURE(a.ref().dtype == o.dtype, Error::InvalidArgument);
        const size_t count = TZ_TRY(tileElems(o.rank, o.shape_mem));
        if (o.dtype == DType::f32) return unaryDispatchF32(kernels, step.op, o.bytes, a.bytes(), count);
        if (o.dtype == DType::f16) return unaryDispatchF16(step.op, o.bytes, a.bytes(), count);
        return fail(Error::InvalidArgument);
    };
    return forEachTile(pool, thread_count, tiles, tileByteSize(out_meta), 32, one);
}

}  // namespace tazu::cpu
