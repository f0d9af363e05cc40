// Element-wise binary steps: out = a op b over the output's tiles, with the
// broadcasting the compiler planned, for f32, f16 and i32; and the gated
// product out = act(a) × b. Every operand is checked to be of the type it is
// read as, and every operand tile to cover what is read of it.
#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_loop.h"
#include "core/utils.h"
#include "backend/cpu/exec/unary_dispatch.h"
#include "backend/cpu/kernels/elementwise.h"

namespace tazu::cpu {

namespace ew = ::tazu::k_lib::elemwise;
using Op = ElemwiseBinaryOp;
using Kind = ElementwiseBroadcastKind;

namespace {

bool isArithmetic(Op op) noexcept { return op == Op::add || op == Op::sub || op == Op::mul || op == Op::div; }

// Refuses, before any tile is lent, operand types the step would misread.
Status checkTypes(const StepElemwiseBinaryTiled& s, DType out, DType a, DType b) noexcept {
    TZ_ENSURE(a == b && out == a, Error::InvalidArgument);
    if (s.op == Op::gate) {
        TZ_ENSURE(out == DType::f32 && s.broadcast.kind == Kind::identical, Error::InvalidArgument);
        return ok();
    }
    TZ_ENSURE(out == DType::f32 || out == DType::f16 || out == DType::i32, Error::InvalidArgument);
    TZ_ENSURE(out == DType::i32 || isArithmetic(s.op), Error::InvalidArgument);
    TZ_ENSURE(uint8_t(s.op) <= uint8_t(Op::ge), Error::InvalidArgument);
    return ok();
}

// The `b` tile must be exactly the trailing block of the output tile that
// the row-suffix kernels repeat: on the output's last axes b has the output
// tile's extents, and on every axis before them b is broadcast (or both have
// extent 1). Returns that block's element count.
Result<size_t> suffixBlock(const TileRefMut& o, const TileRefConst& b, uint8_t b_mask) noexcept {
    const size_t r = o.rank, q = b.rank;
    TZ_ENSURE(r >= 1 && r <= kMaxRank && q <= r, Error::InvalidArgument);
    size_t block = 1;
    bool in_suffix = true;
    for (size_t ax = r; ax-- > 0;) {
        const bool present = ax >= r - q;
        const size_t be = present ? b.shape_mem[ax - (r - q)] : 1;
        const bool broadcast = !present || ((b_mask >> ax) & 1u) != 0;
        if (broadcast) {
            TZ_ENSURE(be == 1, Error::InvalidArgument);
            if (o.shape_mem[ax] != 1) in_suffix = false;
            continue;
        }
        TZ_ENSURE(be == o.shape_mem[ax], Error::InvalidArgument);
        TZ_ENSURE(in_suffix || be == 1, Error::InvalidArgument);
        block = TZ_TRY(checkedMul(block, be));
    }
    return block;
}

template <Op O>
ErrCode suffixFloat(DType dt, uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                    size_t b_len, uint64_t count, uint64_t suffix) noexcept {
    if (dt == DType::f32) return ew::contiguousSuffixBinaryF32Packed<O>(out, out_len, a, a_len, b, b_len, count, suffix);
    return ew::contiguousSuffixBinaryF16Packed<O>(out, out_len, a, a_len, b, b_len, count, suffix);
}

ErrCode suffixRun(Op op, DType dt, uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                  size_t b_len, uint64_t count, uint64_t suffix) noexcept {
    if (dt == DType::i32) return ew::contiguousSuffixBinaryI32Packed(op, out, out_len, a, a_len, b, b_len, count, suffix);
    if (op == Op::add) return suffixFloat<Op::add>(dt, out, out_len, a, a_len, b, b_len, count, suffix);
    if (op == Op::sub) return suffixFloat<Op::sub>(dt, out, out_len, a, a_len, b, b_len, count, suffix);
    if (op == Op::mul) return suffixFloat<Op::mul>(dt, out, out_len, a, a_len, b, b_len, count, suffix);
    if (op == Op::div) return suffixFloat<Op::div>(dt, out, out_len, a, a_len, b, b_len, count, suffix);
    return ErrCode(Error::InvalidArgument);
}

ErrCode identicalRun(Op op, DType dt, uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len,
                     const uint8_t* b, size_t b_len, uint64_t count) noexcept {
    if (dt == DType::f32) return ew::elemwiseBinaryF32(op, out, out_len, a, a_len, b, b_len, count);
    if (dt == DType::f16) return ew::elemwiseBinaryF16(op, out, out_len, a, a_len, b, b_len, count);
    return ew::elemwiseBinaryI32(op, out, out_len, a, a_len, b, b_len, count);
}

ErrCode broadcastRun(const StepElemwiseBinaryTiled& s, DType dt, const TileRefMut& o, const TileRefConst& a,
                     const TileRefConst& b) noexcept {
    const uint8_t am = s.broadcast.a_broadcast_axes, bm = s.broadcast.b_broadcast_axes;
    if (dt == DType::f32) return ew::elemwiseBroadcastF32(s.op, o.bufferView(), a.bufferView(), b.bufferView(), am, bm);
    if (dt == DType::f16) return ew::elemwiseBroadcastF16(s.op, o.bufferView(), a.bufferView(), b.bufferView(), am, bm);
    return ew::elemwiseBroadcastI32(s.op, o.bufferView(), a.bufferView(), b.bufferView(), am, bm);
}

// act(a) into the output, then the output times b.
Status gateRun(UnaryOp act, const TileRefMut& o, const TileRefConst& a, const TileRefConst& b,
               size_t count) noexcept {
    TZ_TRY(unaryDispatchF32(act, o.bytes, a.bytes, count));
    const ErrCode rc =
        ew::elemwiseBinaryF32(Op::mul, o.bytes.data(), o.bytes.size(), o.bytes.data(), o.bytes.size(),
                              b.bytes.data(), b.bytes.size(), count);
    TZ_ENSURE(rc == 0, Error::InvalidArgument);
    return ok();
}

struct Operands {
    const TensorMeta& out;
    const TensorMeta& a;
    const TensorMeta& b;
};

Status runTile(const TensorStore& store, const Operands& m, const StepElemwiseBinaryTiled& s, size_t t) noexcept {
    size_t coords[kMaxRank];
    const size_t r = m.out.tile_counts.size();
    TZ_ENSURE(r >= 1 && r <= kMaxRank, Error::InvalidArgument);
    const std::span<size_t> oc(coords, r);
    TZ_TRY(decodeTileCoords(m.out, t, oc));
    const size_t ta = TZ_TRY(projectTileIndex(m.a, oc, {}, s.broadcast.a_broadcast_axes));
    const size_t tb = TZ_TRY(projectTileIndex(m.b, oc, {}, s.broadcast.b_broadcast_axes));

    HeldMutTile out(store);
    TZ_TRY(out.acquireLinear(s.out, t));
    HeldConstTile a(store);
    TZ_TRY(a.acquireLinear(s.a, ta));
    HeldConstTile b(store);
    TZ_TRY(b.acquireLinear(s.b, tb));
    const TileRefMut& o = out.ref();
    const DType dt = m.out.dtype;
    TZ_ENSURE(o.dtype == dt && a.ref().dtype == m.a.dtype && b.ref().dtype == m.b.dtype, Error::InvalidArgument);
    const size_t count = TZ_TRY(tileElems(o.rank, o.shape_mem));

    if (s.op == Op::gate) return gateRun(s.act, o, a.ref(), b.ref(), count);
    ErrCode rc = ErrCode(Error::InvalidArgument);
    switch (s.broadcast.kind) {
        case Kind::identical:
            rc = identicalRun(s.op, dt, o.bytes.data(), o.bytes.size(), a.bytes().data(), a.bytes().size(),
                              b.bytes().data(), b.bytes().size(), count);
            break;
        case Kind::scalar_b:
        case Kind::contiguous_suffix_b: {
            const size_t suffix = TZ_TRY(suffixBlock(o, b.ref(), s.broadcast.b_broadcast_axes));
            rc = suffixRun(s.op, dt, o.bytes.data(), o.bytes.size(), a.bytes().data(), a.bytes().size(),
                           b.bytes().data(), b.bytes().size(), count, suffix);
            break;
        }
        case Kind::scalar_a:
        case Kind::contiguous_suffix_a:
        case Kind::generic: rc = broadcastRun(s, dt, o, a.ref(), b.ref()); break;
    }
    TZ_ENSURE(rc == 0, Error::InvalidArgument);
    return ok();
}

}  // namespace

Status execElemwiseBinaryTiled(ThreadPool* pool, size_t thread_count, const StepElemwiseBinaryTiled& step,
                               TensorStore store) noexcept {
    const TensorMeta out_meta = TZ_TRY(store.meta(step.out));
    const TensorMeta a_meta = TZ_TRY(store.meta(step.a));
    const TensorMeta b_meta = TZ_TRY(store.meta(step.b));
    TZ_TRY(checkTypes(step, out_meta.dtype, a_meta.dtype, b_meta.dtype));
    const size_t tiles = TZ_TRY(tileTotal(out_meta));
    const Operands m{out_meta, a_meta, b_meta};
    auto one = [&](size_t t, size_t) { return runTile(store, m, step, t); };
    return forEachTile(pool, thread_count, tiles, tileByteSize(out_meta), 32, one);
}

}  // namespace tazu::cpu
