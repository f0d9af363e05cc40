// Steps that touch every element of a tile once: binary arithmetic,
// comparisons and gates with broadcasting, unary activations, and casts.
// One dispatch per output tile; nothing is read back.
#include <cstring>

#include "backend/gpu/exec/elementwise_kernels.h"
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/exec/view_kernels.h"

namespace tazu::gpu_exec {

namespace {

using Op = ElemwiseBinaryOp;
using Kind = ElementwiseBroadcastKind;

// Records one compute dispatch per output tile for binary, unary and cast steps. The three exec
// functions at the bottom follow the same path: read the tensors' metadata, settle the element
// types, choose a kernel and entry point, fetch the built pipeline once, then loop over the tiles.
// The type checks come first because the entry-point tables are indexed by operator and rely on
// them. For each tile the operands and the output are held as LentTile objects while recordTile
// binds them, operands first and output last, with a small uniform behind them.
bool isArithmetic(Op op) noexcept { return op == Op::add || op == Op::sub || op == Op::mul || op == Op::div; }

// Uniform of the strided walk: a 16-byte header, then three arrays of eight words, 16 + 3 * 32 =
// 112 bytes. Axes beyond `rank` keep shape 1 and stride 0, so they add nothing to an index.
struct BroadcastParams {
    uint32_t n = 0, rank = 0, pad0 = 0, pad1 = 0;
    uint32_t shape[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    uint32_t a_stride[8] = {};
    uint32_t b_stride[8] = {};
};
static_assert(sizeof(BroadcastParams) == 112);

// Uniform of the cast kernels, eight words. execCast fills in `count` alone and the other fields
// reach the shader as zeros.
struct CastParams {
    uint32_t n = 0, k = 0, src_wpr = 0, dst_row = 0, count = 0, p0 = 0, p1 = 0, p2 = 0;
};
static_assert(sizeof(CastParams) == 32);

// Both pointers refer to static storage, a kernel descriptor and a string literal, so a Route can
// be copied and kept freely.
struct Route {
    const KernelDesc* kernel = nullptr;
    const char* entry = nullptr;
};

// Gives null for a value outside the listed activations, which binaryRoute turns into Unsupported.
const char* gateEntry(UnaryOp act) noexcept {
    switch (act) {
        case UnaryOp::relu: return "gate_relu";
        case UnaryOp::gelu: return "gate_gelu";
        case UnaryOp::silu: return "gate_silu";
        case UnaryOp::sigmoid: return "gate_sigmoid";
        case UnaryOp::tanh: return "gate_tanh";
        case UnaryOp::sqrt: return "gate_sqrt";
        case UnaryOp::log: return "gate_log";
    }
    return nullptr;
}

// The kernel and entry point of a binary step whose types were checked.
Result<Route> binaryRoute(const StepElemwiseBinaryTiled& s, DType out, bool suffix) noexcept {
    // checkBinaryTypes has limited gates to f32 with identical shapes, so the plain f32 module is
    // the one needed here.
    if (s.op == Op::gate) {
        const char* e = gateEntry(s.act);
        TZ_ENSURE(e != nullptr, Error::Unsupported);
        return Route{&elementwise_kernel, e};
    }
    // The tables are indexed by the operator's numeric value, so their order has to follow the
    // enum. The f16 and suffix tables stop after the four arithmetic operators.
    static const char* const kPlain[] = {"add", "sub", "mul", "divide", "eq", "ne", "lt", "gt", "le", "ge"};
    static const char* const kPlainF16[] = {"add_f16", "sub_f16", "mul_f16", "divide_f16"};
    static const char* const kSuffix[] = {"suffix_add", "suffix_sub", "suffix_mul", "suffix_div"};
    static const char* const kSuffixF16[] = {"suffix_add_f16", "suffix_sub_f16", "suffix_mul_f16", "suffix_div_f16"};
    const size_t o = size_t(s.op);
    // Keeps the index inside the ten entries of kPlain. The shorter tables depend on the callers
    // instead: comparisons are refused for f16 by checkBinaryTypes, and `suffix` is set for
    // arithmetic alone.
    TZ_ENSURE(o < 10, Error::Unsupported);
    const bool f16 = out == DType::f16, i32 = out == DType::i32;
    if (suffix)
        return Route{i32 ? &elementwise_suffix_i32_kernel : f16 ? &elementwise_suffix_f16_kernel : &elementwise_suffix_kernel,
                     f16 ? kSuffixF16[o] : kSuffix[o]};
    const char* entry = f16 ? kPlainF16[o] : kPlain[o];
    if (s.broadcast.kind == Kind::identical)
        return Route{i32 ? &elementwise_i32_kernel : f16 ? &elementwise_f16_kernel : &elementwise_kernel, entry};
    // Takes what is neither identical nor suffix, including a comparison against a scalar b, which
    // has no suffix entry point.
    return Route{i32 ? &elementwise_broadcast_i32_kernel
                     : f16 ? &elementwise_broadcast_f16_kernel : &elementwise_broadcast_kernel,
                 entry};
}

// Both operands must hold the output's element type: a mismatched operand
// would otherwise be read as raw words of another type.
Status checkBinaryTypes(const StepElemwiseBinaryTiled& s, DType out, DType a, DType b) noexcept {
    if (s.op == Op::gate) TZ_ENSURE(out == DType::f32 && s.broadcast.kind == Kind::identical, Error::Unsupported);
    TZ_ENSURE(out == DType::f32 || out == DType::f16 || out == DType::i32, Error::Unsupported);
    // A comparison writes i32, and since the operands must match the output's type, it also
    // compares i32 operands.
    TZ_ENSURE(out == DType::i32 || !isComparison(s.op), Error::Unsupported);
    TZ_ENSURE(a == out && b == out, Error::Unsupported);
    return ok();
}

// Counts end up in u32 uniform fields, so one that needs more than 32 bits yields nothing here
// instead of being cut short by the casts in binaryTile.
std::optional<size_t> packedCount(const DeviceStore::TileRef& t, size_t e) noexcept {
    const auto n = tileElems(t, e);
    if (!n || !fitsU32(*n)) return std::nullopt;
    return n;
}

// Element strides of operand X on the output's axes; a masked axis, or one
// the operand's rank does not reach, stays 0.
Status broadcastStrides(const DeviceStore::TileRef& x, uint8_t mask, size_t rank, size_t e, uint32_t* out) noexcept {
    // Axes are aligned from the right. With an output of rank 3 and an operand of rank 2, d runs
    // over 1 and 2 and reads operand strides 0 and 1, while out[0] is left alone. Skipped entries
    // are not written, so the caller must pass a zeroed array.
    const size_t r = x.rank;
    TZ_ENSURE(r <= rank, Error::Unsupported);
    for (size_t d = rank - r; d < rank; ++d) {
        if (mask & (1u << d)) continue;
        const int64_t bytes = x.strides_mem[d - (rank - r)];
        // Strides are stored in bytes and the shader counts elements: 64 bytes of a 4-byte type
        // become 16. Negative strides and those that split an element are refused.
        TZ_ENSURE(bytes >= 0 && uint64_t(bytes) % e == 0 && fitsU32(uint64_t(bytes) / e), Error::Unsupported);
        out[d] = uint32_t(uint64_t(bytes) / e);
    }
    return ok();
}

// Binds the tiles in the order given, at full length, so that order must match the kernel's
// binding numbers. The workgroup count follows from n, the number of elements.
Status recordTile(const Ctx& c, Frame& f, const Built& b, std::span<const LentTile* const> tiles,
                  std::span<const uint8_t> uniform, uint64_t n) noexcept {
    // Room for the three tiles of a binary step, the largest span passed in; unary and cast steps
    // pass two.
    BufRef bufs[3];
    uint64_t sizes[3];
    for (size_t i = 0; i < tiles.size(); ++i) {
        TZ_ENSURE(storageBindingFits(*c.gpu, (*tiles[i])->len), Error::Unsupported);
        bufs[i] = tiles[i]->ref();
        sizes[i] = (*tiles[i])->len;
    }
    const uint32_t groups[3] = {groups1D(n), 1, 1};
    return f.recordCompute(b, {bufs, tiles.size()}, {sizes, tiles.size()}, uniform, groups);
}

// The span points at the caller's object, so that object must live until the recording call
// returns. For a uint32_t[4] argument P is the array type and the span covers all 16 bytes.
template <typename P>
std::span<const uint8_t> bytesOf(const P& p) noexcept {
    return {reinterpret_cast<const uint8_t*>(&p), sizeof p};
}

// Turns the flat output tile index into grid coordinates and projects these onto each operand with
// its broadcast mask, so one operand tile can serve several output tiles.
Status binaryTile(const Ctx& c, Frame& f, const StepElemwiseBinaryTiled& s, const TensorMeta& om,
                  const TensorMeta& am, const TensorMeta& bm, const Built& b, bool suffix, size_t ti) noexcept {
    size_t coords[8];
    const size_t rank = om.tile_counts.size();
    TZ_ENSURE(rank >= 1 && rank <= 8, Error::ExecutionFailed);
    const std::span<size_t> oc(coords, rank);
    TZ_ENSURE(decodeTileCoords(om, ti, oc).has_value(), Error::ExecutionFailed);
    auto ta = projectTileIndex(am, oc, {}, s.broadcast.a_broadcast_axes);
    auto tb = projectTileIndex(bm, oc, {}, s.broadcast.b_broadcast_axes);
    TZ_ENSURE(ta && tb, Error::ExecutionFailed);
    const LentTile a(c, s.a, *ta, false), bt(c, s.b, *tb, false), o(c, s.out, ti, true);
    TZ_ENSURE(a.held() && bt.held() && o.held(), Error::ExecutionFailed);
    const LentTile* tiles[3] = {&a, &bt, &o};
    const size_t e = scalarBytes(om.dtype);
    const auto n = packedCount(*o, e);
    TZ_ENSURE(n.has_value(), Error::Unsupported);
    if (suffix) {
        const auto cols = packedCount(*bt, e), an = packedCount(*a, e);
        // The shader reads b at i mod cols, so a must match the output element for element and b
        // must repeat a whole number of times. An output of 24 elements with 6 in b passes, one
        // with 7 does not. The zero test has to stand before the modulo.
        TZ_ENSURE(cols && an && *an == *n && *cols != 0 && *n % *cols == 0, Error::Unsupported);
        const uint32_t p[4] = {uint32_t(*n), uint32_t(*cols), 0, 0};
        return recordTile(c, f, b, tiles, bytesOf(p), *n);
    }
    if (s.broadcast.kind == Kind::identical) {
        const uint32_t p[4] = {uint32_t(*n), 0, 0, 0};
        return recordTile(c, f, b, tiles, bytesOf(p), *n);
    }
    BroadcastParams p;
    p.n = uint32_t(*n);
    const size_t orank = o->rank;
    // The tile's own rank is checked apart from the grid rank above, because it indexes the
    // eight-entry arrays of BroadcastParams.
    TZ_ENSURE(orank >= 1 && orank <= 8, Error::Unsupported);
    p.rank = uint32_t(orank);
    for (size_t d = 0; d < orank; ++d) {
        TZ_ENSURE(fitsU32(o->shape_mem[d]), Error::Unsupported);
        p.shape[d] = uint32_t(o->shape_mem[d]);
    }
    TZ_TRY(broadcastStrides(*a, s.broadcast.a_broadcast_axes, orank, e, p.a_stride));
    TZ_TRY(broadcastStrides(*bt, s.broadcast.b_broadcast_axes, orank, e, p.b_stride));
    return recordTile(c, f, b, tiles, bytesOf(p), *n);
}

// Pairs not listed are refused, and that includes a cast to the same type.
Result<Route> castRoute(DType from, DType to) noexcept {
    if (from == DType::f16 && to == DType::f32) return Route{&cast_f16_to_f32_kernel, "f16_to_f32_elem"};
    if (from == DType::f32 && to == DType::f16) return Route{&cast_f32_to_f16_kernel, "f32_to_f16_elem"};
    if (from == DType::f32 && to == DType::i32) return Route{&cast_f32_to_i32_kernel, "f32_to_i32"};
    if (from == DType::i32 && to == DType::f32) return Route{&cast_i32_to_f32_kernel, "i32_to_f32"};
    return fail(Error::Unsupported);
}

// The tables follow the order of UnaryOp. Entries such as tanh_ differ from the WGSL built-ins by
// their trailing underscore, which is why the f16 names hold two in a row.
const char* unaryEntry(UnaryOp op, bool f16) noexcept {
    static const char* const kF32[] = {"relu", "gelu", "silu", "sigmoid", "tanh_", "sqrt_", "log_"};
    static const char* const kF16[] = {"relu_f16", "gelu_f16", "silu_f16", "sigmoid_f16",
                                       "tanh__f16", "sqrt__f16", "log__f16"};
    const size_t i = size_t(op);
    if (i >= 7) return nullptr;
    return f16 ? kF16[i] : kF32[i];
}

}  // namespace

Status execElemwiseBinary(const Ctx& c, Frame& f, const StepElemwiseBinaryTiled& s) noexcept {
    auto om = c.store.meta(s.out);
    TZ_ENSURE(om, Error::ExecutionFailed);
    auto am = c.store.meta(s.a);
    TZ_ENSURE(am, Error::ExecutionFailed);
    auto bm = c.store.meta(s.b);
    TZ_ENSURE(bm, Error::ExecutionFailed);
    const Kind k = s.broadcast.kind;
    // A scalar b is a suffix of length one, so both kinds share the modulo kernels. Other
    // operators fall through to the strided kernels.
    const bool suffix = (k == Kind::scalar_b || k == Kind::contiguous_suffix_b) && isArithmetic(s.op);
    TZ_TRY(checkBinaryTypes(s, om->dtype, am->dtype, bm->dtype));
    const Route r = TZ_TRY(binaryRoute(s, om->dtype, suffix));
    const Built b = TZ_TRY(c.pipes->get(*r.kernel, r.entry));
    const auto tiles = totalTiles(*om);
    TZ_ENSURE(tiles.has_value(), Error::ExecutionFailed);
    for (size_t ti = 0; ti < *tiles; ++ti) TZ_TRY(binaryTile(c, f, s, *om, *am, *bm, b, suffix, ti));
    return ok();
}

Status execUnary(const Ctx& c, Frame& f, const StepUnaryTiled& s) noexcept {
    auto om = c.store.meta(s.out);
    TZ_ENSURE(om, Error::ExecutionFailed);
    TZ_ENSURE(om->dtype == DType::f32 || om->dtype == DType::f16, Error::Unsupported);
    auto am = c.store.meta(s.a);
    TZ_ENSURE(am, Error::ExecutionFailed);
    TZ_ENSURE(am->dtype == om->dtype, Error::Unsupported);
    const bool f16 = om->dtype == DType::f16;
    const char* entry = unaryEntry(s.op, f16);
    TZ_ENSURE(entry != nullptr, Error::Unsupported);
    const Built b = TZ_TRY(c.pipes->get(f16 ? unary_f16_kernel : unary_kernel, entry));
    const auto tiles = totalTiles(*om);
    TZ_ENSURE(tiles.has_value(), Error::ExecutionFailed);
    const size_t e = f16 ? 2 : 4;
    for (size_t ti = 0; ti < *tiles; ++ti) {
        const LentTile a(c, s.a, ti, false), o(c, s.out, ti, true);
        TZ_ENSURE(a.held() && o.held(), Error::ExecutionFailed);
        // The count comes from the output's byte length, not its shape: 4096 bytes are 1024 f32 or
        // 2048 f16 elements.
        const uint64_t n = o->len / e;
        TZ_ENSURE(fitsU32(n), Error::Unsupported);
        const uint32_t p[4] = {uint32_t(n), 0, 0, 0};
        const LentTile* both[2] = {&a, &o};
        TZ_TRY(recordTile(c, f, b, both, bytesOf(p), n));
    }
    return ok();
}

Status execCast(const Ctx& c, Frame& f, const StepCastTiled& s) noexcept {
    auto om = c.store.meta(s.out);
    TZ_ENSURE(om, Error::ExecutionFailed);
    auto xm = c.store.meta(s.x);
    TZ_ENSURE(xm, Error::ExecutionFailed);
    const Route r = TZ_TRY(castRoute(xm->dtype, om->dtype));
    const Built b = TZ_TRY(c.pipes->get(*r.kernel, r.entry));
    const size_t se = scalarBytes(xm->dtype), de = scalarBytes(om->dtype);
    const auto tiles = totalTiles(*om);
    TZ_ENSURE(tiles.has_value(), Error::ExecutionFailed);
    for (size_t ti = 0; ti < *tiles; ++ti) {
        const LentTile x(c, s.x, ti, false), o(c, s.out, ti, true);
        TZ_ENSURE(x.held() && o.held(), Error::ExecutionFailed);
        // Source and destination differ in byte length for some casts, so elements are counted
        // from the shape. Starting at 1 gives a tile of rank 0 one element.
        uint64_t count = 1;
        for (size_t d = 0; d < o->rank; ++d)
            TZ_ENSURE(!__builtin_mul_overflow(count, o->shape_mem[d], &count), Error::Unsupported);
        TZ_ENSURE(fitsU32(count), Error::Unsupported);
        // Both tiles must hold the whole count in their own type: 10 elements need 20 bytes as f16
        // and 40 as f32.
        TZ_ENSURE(x->len / se >= count && o->len / de >= count, Error::Unsupported);
        CastParams p;
        p.count = uint32_t(count);
        const LentTile* both[2] = {&x, &o};
        TZ_TRY(recordTile(c, f, b, both, bytesOf(p), count));
    }
    return ok();
}

}  // namespace tazu::gpu_exec
