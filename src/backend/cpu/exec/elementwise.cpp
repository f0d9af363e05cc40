// Element-wise binary steps: out = a op b over the output's tiles, with the
// broadcasting the compiler planned, for f32, f16 and i32; and the gated
// product out = act(a) × b. Every operand is checked to be of the type it is
// read as, and every operand tile to cover what is read of it. Every form
// runs in vectors over runs of elements however the tile grids fall, and
// large tiles are cut into blocks of whole runs for the workers.
#include "backend/cpu/exec/broadcast_walk.h"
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

// The output tile seen as `outer` runs of `inner` elements (split after
// axis k), and how each operand steps through it: per run and per element,
// in elements.
struct TwoLevel {
    size_t outer = 1, inner = 1;
    size_t a_step[2] = {}, b_step[2] = {};
};

// Elements an operand of these steps reads.
size_t twoLevelReach(const TwoLevel& t, const size_t* step) noexcept {
    if (t.outer == 0 || t.inner == 0) return 0;
    return (t.outer - 1) * step[0] + (t.inner - 1) * step[1] + 1;
}

TwoLevelFn twoLevelFor(DType dt) noexcept {
    if (dt == DType::f32) return ew::twoLevelBinaryF32;
    if (dt == DType::f16) return ew::twoLevelBinaryF16;
    return ew::twoLevelBinaryI32;
}

// Left-hand, column, outer, scalar and any other broadcast over the tile's
// loop nest, in runs of vectors: block `block` of `blocks` takes whole runs.
// Tiles whose runs are not packed (strided views) go element by element
// through the generic kernels, whole, in their first block.
ErrCode walkedRun(const StepElemwiseBinaryTiled& s, DType dt, const TileRefMut& o, const TileRefConst& a,
                  const TileRefConst& b, size_t block, size_t blocks, bool stream) noexcept {
    const size_t elem = dt == DType::f16 ? 2 : 4;
    const uint8_t am = s.broadcast.a_broadcast_axes, bm = s.broadcast.b_broadcast_axes;
    const auto w = broadcastWalk(o, a, am, b, bm, elem);
    if (!w) return code(w.error());
    if (!w->vectorRuns()) return block == 0 ? broadcastRun(s, dt, o, a, b) : kOk;
    const ElemBlock e = elemBlock(w->count, w->inner(), block, blocks);
    const size_t inner = w->inner();
    if (inner == 0) return kOk;
    return runWalk(*w, twoLevelFor(dt), s.op, elem, o.bytes.data(), a.bytes.data(), b.bytes.data(), e.first / inner,
                   e.end / inner, stream);
}

// act(a) into the output, then the output times b.
Status gateRun(const ActivationKernels* kernels, UnaryOp act, std::span<uint8_t> o, std::span<const uint8_t> a,
               std::span<const uint8_t> b, size_t count) noexcept {
    TZ_TRY(unaryDispatchF32(kernels, act, o, a, count));
    const ErrCode rc =
        ew::elemwiseBinaryF32(Op::mul, o.data(), o.size(), o.data(), o.size(), b.data(), b.size(), count);
    TZ_ENSURE(rc == 0, Error::InvalidArgument);
    return ok();
}

struct Operands {
    const TensorMeta& out;
    const TensorMeta& a;
    const TensorMeta& b;
};

// The bytes of an output tile and of its operands that one block of it
// reads and writes: a and (when it is not the repeated suffix) b move with
// the output.
struct BlockBytes {
    std::span<uint8_t> o;
    std::span<const uint8_t> a, b;
};

// Same-shape and row-suffix f32 data in the two-level form, so that the
// output can be streamed; checks every operand's reach.
ErrCode streamedRun(const StepElemwiseBinaryTiled& s, const BlockBytes& x, size_t count, size_t suffix) noexcept {
    if (suffix == 0 || count % suffix != 0) return ErrCode(Error::InvalidArgument);
    TwoLevel t;
    t.outer = count / suffix;
    t.inner = suffix;
    t.a_step[0] = suffix;
    t.a_step[1] = 1;
    t.b_step[0] = s.broadcast.kind == Kind::identical ? suffix : 0;
    t.b_step[1] = 1;
    if (x.o.size() / 4 < count || x.a.size() / 4 < twoLevelReach(t, t.a_step) ||
        x.b.size() / 4 < twoLevelReach(t, t.b_step))
        return ErrCode(Error::InvalidArgument);
    return ew::twoLevelBinaryF32(s.op, x.o.data(), x.a.data(), t.a_step[0], t.a_step[1], x.b.data(), t.b_step[0],
                                 t.b_step[1], t.outer, t.inner, true);
}

// Fills ranges of work items, keeping an operand tile lent while
// neighbouring output tiles read the same one (a broadcast column or row).
// An item is block b of `blocks` of an output tile.
struct TileRunner {
    const TensorStore& store;
    const Operands& m;
    const StepElemwiseBinaryTiled& s;
    bool stream;
    const ActivationKernels* activations;
    size_t blocks = 1;

    Status runRange(size_t first, size_t end) const noexcept;
    Status runTile(size_t t, size_t block, std::span<const size_t> oc, HeldConstTile& a, size_t& held_a,
                   HeldConstTile& b, size_t& held_b) const noexcept;
};

Status TileRunner::runRange(size_t first, size_t end) const noexcept {
    size_t coords[kMaxRank];
    const size_t r = m.out.tile_counts.size();
    TZ_ENSURE(r >= 1 && r <= kMaxRank, Error::InvalidArgument);
    const std::span<size_t> oc(coords, r);
    TZ_TRY(decodeTileCoords(m.out, first / blocks, oc));
    const StreamFence fence{stream};
    HeldConstTile a(store), b(store);
    size_t held_a = SIZE_MAX, held_b = SIZE_MAX;
    for (size_t i = first; i < end; ++i) {
        TZ_TRY(runTile(i / blocks, i % blocks, oc, a, held_a, b, held_b));
        if (i % blocks + 1 < blocks) continue;
        // Next tile in linear order: the last axis moves fastest.
        for (size_t d = r; d-- > 0;) {
            if (++coords[d] < m.out.tile_counts[d]) break;
            coords[d] = 0;
        }
    }
    return ok();
}

Status TileRunner::runTile(size_t t, size_t block, std::span<const size_t> oc, HeldConstTile& a, size_t& held_a,
                           HeldConstTile& b, size_t& held_b) const noexcept {
    const size_t ta = TZ_TRY(projectTileIndex(m.a, oc, {}, s.broadcast.a_broadcast_axes));
    const size_t tb = TZ_TRY(projectTileIndex(m.b, oc, {}, s.broadcast.b_broadcast_axes));

    HeldMutTile out(store);
    TZ_TRY(out.acquireLinear(s.out, t));
    if (!a.held() || held_a != ta) {
        held_a = SIZE_MAX;
        TZ_TRY(a.acquireLinear(s.a, ta));
        held_a = ta;
    }
    if (!b.held() || held_b != tb) {
        held_b = SIZE_MAX;
        TZ_TRY(b.acquireLinear(s.b, tb));
        held_b = tb;
    }
    const TileRefMut& o = out.ref();
    const DType dt = m.out.dtype;
    TZ_ENSURE(o.dtype == dt && a.ref().dtype == m.a.dtype && b.ref().dtype == m.b.dtype, Error::InvalidArgument);
    const size_t count = TZ_TRY(tileElems(o.rank, o.shape_mem));
    const size_t elem = dt == DType::f16 ? 2 : 4;
    const bool identical = s.op == Op::gate || s.broadcast.kind == Kind::identical;
    const bool suffix_b = s.broadcast.kind == Kind::scalar_b || s.broadcast.kind == Kind::contiguous_suffix_b;
    if (!identical && !suffix_b) {
        TZ_ENSURE(walkedRun(s, dt, o, a.ref(), b.ref(), block, blocks, stream) == 0, Error::InvalidArgument);
        return ok();
    }
    size_t suffix = count;
    if (!identical && suffix_b) suffix = TZ_TRY(suffixBlock(o, b.ref(), s.broadcast.b_broadcast_axes));
    // A cut falls on a whole repeated suffix of b, else on kElemBlockUnit.
    const ElemBlock e = elemBlock(count, identical ? kElemBlockUnit : suffix, block, blocks);
    if (e.first == e.end && blocks > 1) return ok();
    const size_t n = e.end - e.first;
    const BlockBytes x{elemSpan(o.bytes, e, elem), elemSpan(a.bytes(), e, elem),
                       suffix_b && !identical ? b.bytes() : elemSpan(b.bytes(), e, elem)};

    if (s.op == Op::gate) return gateRun(activations, s.act, x.o, x.a, x.b, n);
    ErrCode rc = ErrCode(Error::InvalidArgument);
    switch (s.broadcast.kind) {
        case Kind::identical:
            if (stream) rc = streamedRun(s, x, n, n);
            else rc = identicalRun(s.op, dt, x.o.data(), x.o.size(), x.a.data(), x.a.size(), x.b.data(), x.b.size(), n);
            break;
        case Kind::scalar_b:
        case Kind::contiguous_suffix_b:
            if (stream) rc = streamedRun(s, x, n, suffix);
            else
                rc = suffixRun(s.op, dt, x.o.data(), x.o.size(), x.a.data(), x.a.size(), x.b.data(), x.b.size(), n,
                               suffix);
            break;
        default: break;  // the other kinds are walked above
    }
    TZ_ENSURE(rc == 0, Error::InvalidArgument);
    return ok();
}

}  // namespace

Status execElemwiseBinaryTiled(ThreadPool* pool, size_t thread_count, const StepElemwiseBinaryTiled& step,
                               TensorStore store, const ActivationKernels* activations) noexcept {
    const TensorMeta out_meta = TZ_TRY(store.meta(step.out));
    const TensorMeta a_meta = TZ_TRY(store.meta(step.a));
    const TensorMeta b_meta = TZ_TRY(store.meta(step.b));
    TZ_TRY(checkTypes(step, out_meta.dtype, a_meta.dtype, b_meta.dtype));
    const size_t tiles = TZ_TRY(tileTotal(out_meta));
    const Operands m{out_meta, a_meta, b_meta};
    TileRunner runner{store, m, step, streamsOutput(out_meta) && isArithmetic(step.op), activations};
    const size_t tile_bytes = tileByteSize(out_meta);
    const bool parallel = pool && shouldParallelLight(thread_count, tiles, tile_bytes);
    runner.blocks = tileBlocks(thread_count, tiles, tile_bytes, parallel);
    const size_t items = TZ_TRY(checkedMul(tiles, runner.blocks));
    return runTileRanges(pool, thread_count, runner, items, tile_bytes / runner.blocks);
}

}  // namespace tazu::cpu
