// Unary steps: out = f(a) tile by tile, for the seven functions on f32 and f16
// data; output tile t reads input tile t.
#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_loop.h"
#include "backend/cpu/exec/unary_dispatch.h"
#include "backend/cpu/kernels/activation.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace act = ::tazu::k_lib::activation;

namespace {

// Takes the output pointer and its length, the input pointer and its length, then the element
// count. Lengths are in elements of T, not bytes, and a return of 0 means success.
template <class T>
using Kernel = ErrCode (*)(T*, size_t, const T*, size_t, uint64_t);

// The main build's f32 functions, for callers without a context's set.
constexpr ActivationKernels kMainBuildF32{act::reluF32, act::geluF32,  act::siluF32, act::sigmoidF32,
                                          act::tanhF32, act::sqrtF32, act::logF32};

// An op that matches no case falls out of the switch and yields null, which dispatch turns into
// InvalidArgument instead of calling through it.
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

// Turns byte spans into typed pointers and element lengths for the kernel. The division rounds
// down, so a 10-byte f32 span is passed as 2 elements. Every nonzero kernel code comes back as
// InvalidArgument, so callers can't tell one kernel failure from another.
template <class T>
Status dispatch(Kernel<T> k, std::span<uint8_t> dst, std::span<const uint8_t> src, size_t count) noexcept {
    TZ_ENSURE(k != nullptr, Error::InvalidArgument);
    const ErrCode rc = k(reinterpret_cast<T*>(dst.data()), dst.size() / sizeof(T),
                         reinterpret_cast<const T*>(src.data()), src.size() / sizeof(T), count);
    TZ_ENSURE(rc == 0, Error::InvalidArgument);
    return ok();
}

}  // namespace

// A null `kernels` selects the main build's table; the f16 variant below takes no table and uses
// its fixed functions.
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
    const size_t tile_bytes = tileByteSize(out_meta);
    // Too few tiles to share are cut into blocks; a cut falls on a multiple
    // of kElemBlockUnit elements, so the bits stay the same.
    const size_t blocks =
        tileBlocks(thread_count, tiles, tile_bytes, pool && shouldParallelLight(thread_count, tiles, tile_bytes));
    // The work is numbered by block, not by tile: item i is block i % blocks of tile i / blocks.
    // With 3 tiles of 4 blocks there are 12 items, and item 10 is block 2 of tile 2.
    const size_t items = TZ_TRY(checkedMul(tiles, blocks));
    const size_t elem = out_meta.dtype == DType::f16 ? 2 : 4;
    auto one = [&](size_t i, size_t piece_end) -> Status {
        const size_t t = i / blocks;
        // Asks for the next input tile once per tile, at its first block, and only if this piece
        // reaches that tile. With 4 blocks and a piece ending at 12, item 4 prefetches tile 2,
        // while item 8 prefetches nothing, so the index never passes the last tile.
        if (i % blocks == 0 && i + blocks < piece_end) store.prefetchLinear(step.a, t + 1);
        // Each item takes its own hold on both tiles, so with several blocks per tile the same
        // output tile may be held by several items at once, each writing its own block.
        HeldMutTile out(store);
        TZ_TRY(out.acquireLinear(step.out, t));
        HeldConstTile a(store);
        TZ_TRY(a.acquireLinear(step.a, t));
        const TileRefMut& o = out.ref();
        TZ_ENSURE(a.ref().dtype == o.dtype, Error::InvalidArgument);
        // The count comes from this output tile's own shape, and the block bounds are then cut
        // from it.
        const size_t count = TZ_TRY(tileElems(o.rank, o.shape_mem));
        const ElemBlock e = elemBlock(count, kElemBlockUnit, i % blocks, blocks);
        const std::span<uint8_t> ob = elemSpan(o.bytes, e, elem);
        const std::span<const uint8_t> ab = elemSpan(a.bytes(), e, elem);
        if (o.dtype == DType::f32) return unaryDispatchF32(kernels, step.op, ob, ab, e.end - e.first);
        if (o.dtype == DType::f16) return unaryDispatchF16(step.op, ob, ab, e.end - e.first);
        return fail(Error::InvalidArgument);
    };
    // The grain is worked out from the bytes of one block, since an item is a block here.
    return forEachItem(pool, pool && shouldParallelLight(thread_count, tiles, tile_bytes), items,
                       tilePieceGrain(items, tile_bytes / blocks, 32, thread_count), one);
}

}  // namespace tazu::cpu
